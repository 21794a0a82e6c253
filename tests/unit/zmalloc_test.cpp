#include "zmalloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(Zmalloc, AllocationAddsUsableSizeAndFreeRestores) {
    size_t before = zmalloc_used_memory();
    void *p = zmalloc(1);
    size_t during = zmalloc_used_memory();
    EXPECT_EQ(during - before, zmalloc_size(p));
    // The count follows the block and not the request: 1 byte asked for occupies at least 8, in
    // multiples of 8.
    EXPECT_GE(zmalloc_size(p), 8u);
    EXPECT_EQ(zmalloc_size(p) % 8, 0u);
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, CountedSizeMatchesTheBlockAtEverySizeClass) {
    // The size counted at allocation comes from the request, the size
    // counted at free from the block (or the request, for a sized free):
    // they must agree, or used_memory drifts. Sizes step through small,
    // large and huge classes and their edges; realloc grows and shrinks
    // across them.
    std::vector<size_t> sizes;
    for (size_t s = 1; s <= 4 << 20; s = s < 64 ? s + 1 : s + s / 7 + 1) {
        sizes.push_back(s);
    }
    for (size_t s : sizes) {
        SCOPED_TRACE(s);
        size_t base = zmalloc_used_memory();
        void *p = zmalloc(s);
        ASSERT_EQ(zmalloc_used_memory() - base, zmalloc_size(p));
        void *q = zcalloc(s);
        ASSERT_EQ(zmalloc_used_memory() - base, zmalloc_size(p) + zmalloc_size(q));
        q = zrealloc(q, s * 3 + 5);
        ASSERT_EQ(zmalloc_used_memory() - base, zmalloc_size(p) + zmalloc_size(q));
        q = zrealloc(q, s / 2 + 1);
        ASSERT_EQ(zmalloc_used_memory() - base, zmalloc_size(p) + zmalloc_size(q));
        // A sized free gives back what the block counted, from the size
        // last asked for alone.
        zfree(p);
        zfree_sized(q, s / 2 + 1);
        ASSERT_EQ(zmalloc_used_memory(), base);
        void *r = zcalloc(s);
        zfree_sized(r, s);
        ASSERT_EQ(zmalloc_used_memory(), base);
    }
}

TEST(Zmalloc, ReallocOfNullAllocatesAndFreeOfNullIsIgnored) {
    size_t before = zmalloc_used_memory();
    zfree(nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
    void *p = zrealloc(nullptr, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(p));
    memset(p, 'x', 100);
    p = zrealloc(p, 5000);
    // Byte 99 is the last one written before the growth, so the old contents must have been
    // carried over to their end.
    EXPECT_EQ(static_cast<char *>(p)[99], 'x');
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(p));
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, CallocZeroFillsAndStrdupCopiesTerminator) {
    unsigned char *p = static_cast<unsigned char *>(zcalloc(64));
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(p[i], 0);
    }
    zfree(p);
    char *s = zstrdup("tarnex");
    EXPECT_STREQ(s, "tarnex");
    zfree(s);
}

TEST(Zmalloc, StandardContainersAreCounted) {
    size_t before = zmalloc_used_memory();
    {
        // The inner scope destroys the vector before the final reading, which must be back at the
        // start value.
        std::vector<long> v(100000);
        EXPECT_GE(zmalloc_used_memory() - before, 100000 * sizeof(long));
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, ThreadSafeModeKeepsCounting) {
    zmalloc_enable_thread_safeness();
    size_t before = zmalloc_used_memory();
    void *p = zmalloc(300);
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(p));
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);

    // Blocks cross threads both ways, while both threads allocate: the
    // enabling thread counts apart from the others, and only the sum is
    // exact, so the total must come back to where it was.
    std::vector<void *> made_here;
    std::vector<void *> made_there;
    made_here.reserve(200);
    made_there.reserve(200);
    before = zmalloc_used_memory();
    for (size_t s = 1; s <= 5000; s += 37) {
        made_here.push_back(zmalloc(s));
    }
    std::thread other([&] {
        for (void *q : made_here) {
            zfree(q);
        }
        for (size_t s = 1; s <= 5000; s += 41) {
            made_there.push_back(zmalloc(s));
        }
    });
    for (int i = 0; i < 1000; i++) {
        zfree(zmalloc(static_cast<size_t>(i) * 13 + 1));
    }
    other.join();
    EXPECT_GT(zmalloc_used_memory(), before);
    for (void *q : made_there) {
        zfree(q);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, StatParsingTakesTheTwentyFourthField) {
    std::string line = "1234 (tarnex-server) S";
    // Fields 4 to 23 hold their own position, so a parser that is off by one returns 23 or 25 and
    // not 777.
    for (int i = 4; i <= 23; i++) {
        line += " " + std::to_string(i);
    }
    line += " 777 25 26\n";
    EXPECT_EQ(zmallocParseStatRssPages(line.data(), line.size()), 777u);
    const char *short_line = "1 (x) S 4 5";
    // A line that ends before the wanted field gives 0.
    EXPECT_EQ(zmallocParseStatRssPages(short_line, strlen(short_line)), 0u);
}

TEST(Zmalloc, ProcFiguresAreReadFromTheRunningProcess) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_private_dirty(), 0u);
}

TEST(Zmalloc, LibraryNameNamesTheLinkedAllocator) {
    std::string name = zmalloc_lib_name();
    if (ZMALLOC_JEMALLOC) {
        // rfind limited to position 0 is a prefix test. The prefix is 9 characters long, so the
        // search from index 9 below requires a version without any further dash.
        ASSERT_EQ(name.rfind("jemalloc-", 0), 0u) << name;
        EXPECT_NE(name.find('.'), std::string::npos) << name;
        EXPECT_EQ(name.find('-', 9), std::string::npos) << name;
    } else {
        EXPECT_EQ(name, "libc");
    }
}
