/*
 * Fills a large allocated area with patterns, reads it back and exits with status 1 at the first
 * mismatch. A pass first checks addressing, then runs three fills, each followed by four
 * comparisons. Every fill stores the same value at matching places of both halves, so a comparison
 * needs no record of the pattern. The progress display lives in file-level state: the window size
 * has to be set before a bar is started, and starting a bar resets the counters that its steps
 * advance.
 */
#include "memtest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

static_assert(sizeof(unsigned long) == 8, "the patterns below assume 64-bit words");

inline constexpr size_t MEMTEST_PAGE = 4096;
inline constexpr size_t MEMTEST_PAGE_WORDS = MEMTEST_PAGE / sizeof(unsigned long);
// The two patterns are complements, so under the checkerboard fill neighbouring words differ in
// every bit.
inline constexpr unsigned long ULONG_ONEZERO = 0xaaaaaaaaaaaaaaaaUL;
inline constexpr unsigned long ULONG_ZEROONE = 0x5555555555555555UL;

static struct winsize ws;
static size_t progress_printed;
static size_t progress_full;

// The fills and comparisons walk whole pages of both halves.
static void memtestCheckPages(size_t bytes) {
    // The low twelve bits are zero only for a multiple of 4096. The test's whole megabytes always
    // pass: 1 MB gives 128 pages in each half.
    if ((bytes & 4095) != 0) {
        fprintf(stderr, "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true\n", __FILE__, __LINE__,
                "(bytes & 4095) == 0");
        exit(1);
    }
}

void memtest_progress_start(const char *title, int pass) {
    printf("\x1b[H\x1b[2J");
    for (int j = 0; j < ws.ws_col * (ws.ws_row - 2); j++) {
        printf(".");
    }
    printf("Please keep the test running several minutes per GB of memory.\n");
    printf("Also check memtest86 (https://www.memtest86.com/) and memtester (https://pyropus.ca/software/memtester/)\n");
    printf("\x1b[H\x1b[2K");
    printf("%s [%d]\n", title, pass);
    progress_printed = 0;
    // One row fewer than the dots drawn above, because the title replaces the first row of them.
    // At 80 by 20 that is 1440 dots drawn and 1360 left to fill.
    progress_full = static_cast<size_t>(ws.ws_col) * static_cast<size_t>(ws.ws_row - 3);
    fflush(stdout);
}

void memtest_progress_end() {
    printf("\x1b[H\x1b[2J");
}

void memtest_progress_step(size_t curr, size_t size, char c) {
    // Multiplying before dividing keeps the fraction: halfway through, a 1360-character bar stands
    // at 680. Only the difference from what is already printed goes out.
    size_t chars = static_cast<size_t>(static_cast<unsigned long long>(curr) * progress_full / size);
    while (progress_printed < chars) {
        putchar(c);
        progress_printed++;
    }
    fflush(stdout);
}

void memtest_addressing(unsigned long *l, size_t bytes) {
    size_t words = bytes / sizeof(unsigned long);
    unsigned long *p = l;
    for (size_t j = 0; j < words; j++) {
        *p = reinterpret_cast<unsigned long>(p);
        p++;
        // Reports once per 65536 words, or 512 KB. The total is words * 2 because writing fills
        // the first half of the bar and reading back the second.
        if ((j & 0xffff) == 0) {
            memtest_progress_step(j, words * 2, 'A');
        }
    }
    p = l;
    // Reading starts only after the whole area is written, so if two addresses reach the same
    // cell, the later write has replaced the earlier value and the mismatch shows.
    for (size_t j = 0; j < words; j++) {
        if (*p != reinterpret_cast<unsigned long>(p)) {
            printf("\n*** MEMORY ADDRESSING ERROR: %p contains %lu\n", static_cast<void *>(p), *p);
            exit(1);
        }
        p++;
        if ((j & 0xffff) == 0) {
            memtest_progress_step(j + words, words * 2, 'A');
        }
    }
}

static unsigned long memtestRandomWord() {
    unsigned long r = 0;
    for (int j = 0; j < 4; j++) {
        // The first draw ends up shifted by 48 bits, so four draws reach every 16-bit lane of the
        // word.
        r = (r << 16) ^ static_cast<unsigned long>(rand());
    }
    return r;
}

// Writes word `off` of every page of the first half and of the matching page
// of the second half before moving to the next offset: the page stride
// keeps the caches from hiding the memory.
template <typename NextValue>
static void memtestFillPages(unsigned long *l, size_t bytes, char sym, NextValue next) {
    memtestCheckPages(bytes);
    size_t half_words = bytes / sizeof(unsigned long) / 2;
    // Pages in one half. For 1 MB, half_words is 65536 and this is 128, so the loops below make
    // 512 * 128 steps.
    size_t iwords = half_words / MEMTEST_PAGE_WORDS;
    unsigned long *l1 = l;
    unsigned long *l2 = l + half_words;
    size_t step = 0;
    for (size_t off = 0; off < MEMTEST_PAGE_WORDS; off++) {
        unsigned long v = next(off);
        unsigned long *p1 = l1 + off;
        unsigned long *p2 = l2 + off;
        for (size_t w = 0; w < iwords; w++) {
            *p1 = v;
            *p2 = v;
            p1 += MEMTEST_PAGE_WORDS;
            p2 += MEMTEST_PAGE_WORDS;
            if ((step & 0xffff) == 0) {
                memtest_progress_step(step, iwords * MEMTEST_PAGE_WORDS, sym);
            }
            step++;
            // The symbol also selects the mode: 'R' draws a new value after each pair of writes,
            // while other fills keep one value per page offset. The draw comes after both halves
            // are written, so they still match.
            if (sym == 'R') {
                v = next(off);
            }
        }
    }
}

void memtest_fill_random(unsigned long *l, size_t bytes) {
    memtestFillPages(l, bytes, 'R', [](size_t) { return memtestRandomWord(); });
}

void memtest_fill_value(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2, char sym) {
    // Spread as 16-bit lanes, so a short pattern covers the whole word.
    unsigned long w1 = v1 | (v1 << 16) | (v1 << 32) | (v1 << 48);
    unsigned long w2 = v2 | (v2 << 16) | (v2 << 32) | (v2 << 48);
    // A page holds 512 words, an even number, so the parity of the offset within a page is also
    // the parity within the half.
    memtestFillPages(l, bytes, sym, [w1, w2](size_t off) { return (off & 1) ? w2 : w1; });
}

void memtest_compare(unsigned long *l, size_t bytes) {
    memtestCheckPages(bytes);
    size_t half_words = bytes / sizeof(unsigned long) / 2;
    unsigned long *l1 = l;
    unsigned long *l2 = l + half_words;
    // Walks the words in address order, unlike the fills, and only reads, so the same fill can be
    // compared repeatedly.
    for (size_t w = 0; w < half_words; w++) {
        if (*l1 != *l2) {
            printf("\n*** MEMORY ERROR DETECTED: %p != %p (%lu vs %lu)\n", static_cast<void *>(l1),
                   static_cast<void *>(l2), *l1, *l2);
            exit(1);
        }
        l1++;
        l2++;
        if ((w & 0xffff) == 0) {
            memtest_progress_step(w, half_words, '=');
        }
    }
}

void memtest_compare_times(unsigned long *m, size_t bytes, int pass, int times) {
    for (int j = 0; j < times; j++) {
        memtest_progress_start("Compare", pass);
        memtest_compare(m, bytes);
        memtest_progress_end();
    }
}

void memtest_non_destructive_invert(void *addr, size_t size) {
    // volatile makes every load and store really happen; otherwise the compiler could merge or
    // drop accesses whose result it can predict.
    auto *p = static_cast<volatile unsigned long *>(addr);
    size_t words = size / sizeof(unsigned long);
    for (size_t j = 0; j < words; j++) {
        p[j] = ~p[j];
    }
}

void memtest_non_destructive_swap(void *addr, size_t size) {
    auto *p = static_cast<volatile unsigned long *>(addr);
    size_t words = size / sizeof(unsigned long);
    // The bound j + 1 < words leaves an unpaired last word alone and also holds for zero words.
    // With 5 words, pairs 0-1 and 2-3 are exchanged and word 4 stays.
    for (size_t j = 0; j + 1 < words; j += 2) {
        unsigned long a = p[j];
        unsigned long b = p[j + 1];
        p[j] = b;
        p[j + 1] = a;
    }
}

void memtest_test(size_t megabytes, int passes) {
    size_t bytes = megabytes * 1024 * 1024;
    auto *m = static_cast<unsigned long *>(malloc(bytes));
    if (m == nullptr) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s\n", megabytes, strerror(errno));
        exit(1);
    }
    for (int pass = 1; pass <= passes; pass++) {
        memtest_progress_start("Addressing test", pass);
        memtest_addressing(m, bytes);
        memtest_progress_end();

        memtest_progress_start("Random fill", pass);
        memtest_fill_random(m, bytes);
        memtest_progress_end();
        memtest_compare_times(m, bytes, pass, 4);

        memtest_progress_start("Solid fill", pass);
        memtest_fill_value(m, bytes, 0, static_cast<unsigned long>(-1), 'S');
        memtest_progress_end();
        memtest_compare_times(m, bytes, pass, 4);

        memtest_progress_start("Checkerboard fill", pass);
        memtest_fill_value(m, bytes, ULONG_ONEZERO, ULONG_ZEROONE, 'C');
        memtest_progress_end();
        memtest_compare_times(m, bytes, pass, 4);
    }
    free(m);
}

void memtest(size_t megabytes, int passes) {
    // Falls back to 80 by 20 when the output is no terminal or reports an unusable size. Four rows
    // is the least that leaves the bar a row: with 2, ws_row - 3 would be -1 and turn into a huge
    // unsigned count.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == -1 || ws.ws_col == 0 || ws.ws_row < 4) {
        ws.ws_col = 80;
        ws.ws_row = 20;
    }
    memtest_test(megabytes, passes);
    printf("\nYour memory passed this test.\n");
    printf("Please if you are still in doubt use the following two tools:\n");
    printf("1) memtest86: https://www.memtest86.com/\n");
    printf("2) memtester: https://pyropus.ca/software/memtester/\n");
    // Reached only when all passes matched, since each check exits with status 1 itself.
    exit(0);
}
