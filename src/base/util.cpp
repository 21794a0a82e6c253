/*
 * Helpers for reading the clock, converting integers and sizes to and from text, matching glob
 * patterns, making random hex strings and handling paths. The number writers share one digit count
 * and one overflow-free magnitude, and the narrower parser builds on the wider one. Both public
 * matchers end in one recursive function that works on byte ranges. Failures are reported through
 * return values or an optional error flag. The only changing state kept here between calls is the
 * seed and counter behind the random strings.
 */
#include "util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "sha1.h"

// Microseconds of wall-clock time, so the value can jump when the system clock is set. The seconds
// are widened before the multiplication so that it is done in 64 bits.
long long ustime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

long long mstime() {
    return ustime() / 1000;
}

// ---- Number conversions ----------------------------------------------------

uint32_t digits10(uint64_t v) {
    // Four digits per division keeps the common short values to a few compares.
    uint32_t result = 1;
    // Each pass that finds no answer drops four digits: 123456 becomes 12 with result 5, and the
    // next pass returns 6. Zero counts as one digit.
    for (;;) {
        if (v < 10) {
            return result;
        }
        if (v < 100) {
            return result + 1;
        }
        if (v < 1000) {
            return result + 2;
        }
        if (v < 10000) {
            return result + 3;
        }
        v /= 10000U;
        result += 4;
    }
}

// Magnitude of a signed value, correct for the most negative one.
static inline uint64_t magnitude(int64_t v) {
    // Negating the most negative value directly would overflow. Adding 1 first makes it
    // representable when negated, and the 1 is given back in unsigned arithmetic.
    return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
}

uint32_t sdigits10(int64_t v) {
    return digits10(magnitude(v)) + (v < 0 ? 1 : 0);
}

// Writes svalue in decimal with a terminating null and returns the length without it. Returns 0
// with dst untouched unless dstlen exceeds the length: -1234 takes 5 characters and needs 6 bytes.
// 21 bytes hold any 64-bit value.
int ll2string(char *dst, size_t dstlen, long long svalue) {
    static const char digits[201] =
        "0001020304050607080910111213141516171819"
        "2021222324252627282930313233343536373839"
        "4041424344454647484950515253545556575859"
        "6061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

    int negative = svalue < 0;
    uint64_t value = magnitude(svalue);
    uint32_t length = digits10(value) + static_cast<uint32_t>(negative);
    if (length >= dstlen) {
        return 0;
    }

    // Fill from the end, two digits per division.
    dst[length] = '\0';
    uint32_t next = length - 1;
    // For -1234, next starts at 4: the pair 34 fills positions 4 and 3, then 12 is left for
    // positions 2 and 1, and the sign goes to 0. Stopping below 100 leaves one or two digits, so
    // next cannot wrap below zero.
    while (value >= 100) {
        uint32_t i = static_cast<uint32_t>(value % 100) * 2;
        value /= 100;
        dst[next] = digits[i + 1];
        dst[next - 1] = digits[i];
        next -= 2;
    }
    if (value < 10) {
        dst[next] = static_cast<char>('0' + value);
    } else {
        uint32_t i = static_cast<uint32_t>(value) * 2;
        dst[next] = digits[i + 1];
        dst[next - 1] = digits[i];
    }
    if (negative) {
        dst[0] = '-';
    }
    return static_cast<int>(length);
}

// Strict inverse of ll2string: the whole of s must be the one canonical spelling of a number, so
// "+5", " 5", "05" and "12a" all fail. Returns 1 on success; on failure it returns 0 and leaves
// *value alone. A null value just checks the text.
int string2ll(const char *s, size_t slen, long long *value) {
    if (slen == 0) {
        return 0;
    }
    if (slen == 1 && s[0] == '0') {
        if (value != nullptr) {
            *value = 0;
        }
        return 1;
    }

    size_t pos = 0;
    int negative = 0;
    if (s[0] == '-') {
        negative = 1;
        pos++;
        if (pos == slen) {
            return 0;
        }
    }

    // The first digit must be 1-9: this rejects leading zeros and "-0".
    if (s[pos] < '1' || s[pos] > '9') {
        return 0;
    }
    unsigned long long v = static_cast<unsigned long long>(s[pos] - '0');
    pos++;

    while (pos < slen && s[pos] >= '0' && s[pos] <= '9') {
        // Both tests come before the operation they guard, since unsigned overflow wraps silently.
        // 18446744073709551616 passes this one at its last digit, and the test before the addition
        // then rejects it.
        if (v > ULLONG_MAX / 10) {
            return 0;
        }
        v *= 10;
        unsigned long long digit = static_cast<unsigned long long>(s[pos] - '0');
        if (v > ULLONG_MAX - digit) {
            return 0;
        }
        v += digit;
        pos++;
    }
    if (pos < slen) {
        return 0;
    }

    long long result;
    if (negative) {
        // The negative range reaches one further than the positive one, so LLONG_MIN cannot be
        // made by casting its magnitude and negating.
        constexpr unsigned long long min_magnitude = static_cast<unsigned long long>(LLONG_MAX) + 1;
        if (v > min_magnitude) {
            return 0;
        }
        result = v == min_magnitude ? LLONG_MIN : -static_cast<long long>(v);
    } else {
        if (v > static_cast<unsigned long long>(LLONG_MAX)) {
            return 0;
        }
        result = static_cast<long long>(v);
    }
    if (value != nullptr) {
        *value = result;
    }
    return 1;
}

int string2l(const char *s, size_t slen, long *lval) {
    long long llval;
    if (!string2ll(s, slen, &llval)) {
        return 0;
    }
    // Matters where long is narrower than long long; where both have 64 bits it never fails.
    if (llval < LONG_MIN || llval > LONG_MAX) {
        return 0;
    }
    if (lval != nullptr) {
        *lval = static_cast<long>(llval);
    }
    return 1;
}

// Parses a size with an optional unit in either case. A bare letter is decimal and the form with
// "b" is binary: "1k" is 1000, "1kb" is 1024. An unknown unit sets *err but still returns the
// number, so "10x" gives 10; callers have to look at err, not at the result.
long long memtoll(const char *p, int *err) {
    if (err != nullptr) {
        *err = 0;
    }

    const char *u = p;
    if (*u == '-') {
        u++;
    }
    while (*u != '\0' && isdigit(static_cast<unsigned char>(*u))) {
        u++;
    }

    long long mul;
    if (*u == '\0' || strcasecmp(u, "b") == 0) {
        mul = 1;
    } else if (strcasecmp(u, "k") == 0) {
        mul = 1000;
    } else if (strcasecmp(u, "kb") == 0) {
        mul = 1024;
    } else if (strcasecmp(u, "m") == 0) {
        mul = 1000 * 1000;
    } else if (strcasecmp(u, "mb") == 0) {
        mul = 1024 * 1024;
    } else if (strcasecmp(u, "g") == 0) {
        mul = 1000LL * 1000 * 1000;
    } else if (strcasecmp(u, "gb") == 0) {
        mul = 1024LL * 1024 * 1024;
    } else {
        if (err != nullptr) {
            *err = 1;
        }
        mul = 1;
    }

    // Only the sign and digits are copied, so strtoll sees a terminated number without its unit.
    size_t numlen = static_cast<size_t>(u - p);
    char buf[128];
    if (numlen >= sizeof(buf)) {
        if (err != nullptr) {
            *err = 1;
        }
        return LLONG_MAX;
    }
    memcpy(buf, p, numlen);
    buf[numlen] = '\0';

    // strtoll sets errno only on failure, so an old ERANGE left there would be taken for an
    // overflow.
    errno = 0;
    long long val = strtoll(buf, nullptr, 10);
    // A size that does not fit is an error, not a silently wrapped or
    // clamped value that an option would then accept.
    long long result;
    if (errno == ERANGE || __builtin_mul_overflow(val, mul, &result)) {
        if (err != nullptr) {
            *err = 1;
        }
        return val < 0 ? LLONG_MIN : LLONG_MAX;
    }
    return result;
}

// ---- Glob matching -----------------------------------------------------------

static inline unsigned char lowerByte(unsigned char c) {
    return static_cast<unsigned char>(tolower(c));
}

// skip_longer is set once a star has tried every remaining suffix in vain:
// an outer star that consumed more would only start that inner star later,
// over suffixes already tried, so the outer stars give up at once. This keeps
// patterns with many stars polynomial instead of exponential.
static int stringmatchlenImpl(const unsigned char *pattern, size_t plen, const unsigned char *string,
                              size_t slen, int nocase, int *skip_longer, int nesting) {
    // Each star followed by more pattern adds a level of recursion. Past the limit the attempt
    // counts as no match, which bounds the stack.
    if (nesting > STRINGMATCH_MAX_NESTING) {
        return 0;
    }

    while (plen > 0 && slen > 0) {
        switch (pattern[0]) {
        case '*': {
            while (plen > 1 && pattern[1] == '*') {
                pattern++;
                plen--;
            }
            if (plen == 1) {
                return 1;
            }
            // Lets the star take 0, 1, 2 and more bytes, matching the rest of the pattern each
            // time: for "a*c" and "abbc", "c" is tried at "bbc", "bc" and "c". An empty remainder
            // needs no try, because what follows the star is not another star and so needs a byte.
            while (slen > 0) {
                if (stringmatchlenImpl(pattern + 1, plen - 1, string, slen, nocase, skip_longer,
                                       nesting + 1)) {
                    return 1;
                }
                if (*skip_longer) {
                    return 0;
                }
                string++;
                slen--;
            }
            *skip_longer = 1;
            return 0;
        }
        case '?':
            pattern++;
            plen--;
            string++;
            slen--;
            break;
        case '[': {
            pattern++;
            plen--;
            int negate = plen > 0 && pattern[0] == '^';
            if (negate) {
                pattern++;
                plen--;
            }
            // A hit does not end the scan, because pattern still has to move past the closing
            // bracket. "[^a-c]" against "b" sets match in the range, and the negation then turns
            // it into a failure.
            int match = 0;
            unsigned char c = string[0];
            // The set ends at its closing bracket, or at the end of the pattern
            // when the bracket is missing.
            while (plen > 0 && pattern[0] != ']') {
                if (pattern[0] == '\\' && plen >= 2) {
                    pattern++;
                    plen--;
                    if (pattern[0] == c) {
                        match = 1;
                    }
                } else if (plen >= 3 && pattern[1] == '-') {
                    unsigned char start = pattern[0];
                    unsigned char end = pattern[2];
                    unsigned char x = c;
                    // The ends of a range may come in either order: "z-a" means the same as "a-z".
                    if (start > end) {
                        unsigned char t = start;
                        start = end;
                        end = t;
                    }
                    if (nocase) {
                        start = lowerByte(start);
                        end = lowerByte(end);
                        x = lowerByte(x);
                    }
                    if (x >= start && x <= end) {
                        match = 1;
                    }
                    pattern += 2;
                    plen -= 2;
                } else if (nocase ? lowerByte(pattern[0]) == lowerByte(c) : pattern[0] == c) {
                    match = 1;
                }
                pattern++;
                plen--;
            }
            if (plen > 0) {
                // The closing bracket.
                pattern++;
                plen--;
            }
            if (negate) {
                match = !match;
            }
            if (!match) {
                return 0;
            }
            string++;
            slen--;
            break;
        }
        case '\\':
            // A trailing backslash stands for itself.
            if (plen >= 2) {
                // The escaped byte is now first and is compared literally below, so "\*" matches
                // just a star.
                pattern++;
                plen--;
            }
            [[fallthrough]];
        default:
            if (nocase ? lowerByte(pattern[0]) != lowerByte(string[0]) : pattern[0] != string[0]) {
                return 0;
            }
            pattern++;
            plen--;
            string++;
            slen--;
            break;
        }
    }

    // Stars left over can match nothing, so "ab*" matches "ab". A string left over when the
    // pattern runs out is a failure: "ab" does not match "abc".
    if (slen == 0) {
        while (plen > 0 && pattern[0] == '*') {
            pattern++;
            plen--;
        }
    }
    return plen == 0 && slen == 0;
}

// Lengths are explicit, so both arguments may contain null bytes. skip_longer starts at 0 for each
// match because it describes one search only.
int stringmatchlen(const char *pattern, size_t plen, const char *string, size_t slen, int nocase) {
    int skip_longer = 0;
    return stringmatchlenImpl(reinterpret_cast<const unsigned char *>(pattern), plen,
                              reinterpret_cast<const unsigned char *>(string), slen, nocase,
                              &skip_longer, 0);
}

int stringmatch(const char *pattern, const char *string, int nocase) {
    return stringmatchlen(pattern, strlen(pattern), string, strlen(string), nocase);
}

// ---- Random identifiers and paths --------------------------------------------

// Reads exactly len bytes from /dev/urandom; 0 on any failure or short read.
static int readUrandom(unsigned char *buf, size_t len) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return 0;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        // A signal may interrupt the read before any byte arrives; that is retried. End of file or
        // another error stops the loop, and the final length test reports it.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == len;
}

// Fills p with exactly len hex characters and no terminating null. Each SHA-1 of seed and counter
// yields 20 characters, one from the low four bits of each byte, so 45 characters take three
// digests, the last giving 5. The static state has no lock, so calls must not overlap.
void getRandomHexChars(char *p, size_t len) {
    static const char charset[] = "0123456789abcdef";
    // Process-wide: the seed is read once, the counter makes every digest new.
    static int seed_initialized = 0;
    static unsigned char seed[20];
    static uint64_t counter = 0;

    if (!seed_initialized) {
        // A failed read leaves the flag at 0, so the next call tries again.
        seed_initialized = readUrandom(seed, sizeof(seed));
    }

    if (seed_initialized) {
        while (len > 0) {
            unsigned char digest[20];
            SHA1_CTX ctx;
            SHA1Init(&ctx);
            SHA1Update(&ctx, seed, sizeof(seed));
            // The counter is hashed input only, so its host layout is fine.
            SHA1Update(&ctx, &counter, sizeof(counter));
            SHA1Final(digest, &ctx);
            counter++;

            size_t copylen = len > sizeof(digest) ? sizeof(digest) : len;
            for (size_t j = 0; j < copylen; j++) {
                p[j] = charset[digest[j] & 0x0F];
            }
            len -= copylen;
            p += copylen;
        }
        return;
    }

    // No seed: weak but always available. Time and pid keep two processes
    // apart; rand() spreads them over every byte.
    unsigned char *x = reinterpret_cast<unsigned char *>(p);
    // The fields below are copied only where they fit whole; clearing first gives the remaining
    // bytes a defined value for the XOR.
    memset(x, 0, len);
    size_t l = len;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    pid_t pid = getpid();
    if (l >= sizeof(tv.tv_usec)) {
        memcpy(x, &tv.tv_usec, sizeof(tv.tv_usec));
        l -= sizeof(tv.tv_usec);
        x += sizeof(tv.tv_usec);
    }
    if (l >= sizeof(tv.tv_sec)) {
        memcpy(x, &tv.tv_sec, sizeof(tv.tv_sec));
        l -= sizeof(tv.tv_sec);
        x += sizeof(tv.tv_sec);
    }
    if (l >= sizeof(pid)) {
        memcpy(x, &pid, sizeof(pid));
    }
    for (size_t j = 0; j < len; j++) {
        unsigned char b = static_cast<unsigned char>(p[j]) ^ static_cast<unsigned char>(rand());
        p[j] = charset[b & 0x0F];
    }
}

// Works on the text alone: symbolic links are not resolved, and ".." is folded only in leading
// "../" parts. The caller owns the returned string; null means the current directory could not be
// read or did not fit in cwd.
sds getAbsolutePath(const char *filename) {
    sds relpath = sdsnew(filename);
    relpath = sdstrim(relpath, " \r\n\t");
    if (relpath[0] == '/') {
        return relpath;
    }

    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        sdsfree(relpath);
        return nullptr;
    }
    sds abspath = sdsnew(cwd);
    // The loop below relies on the trailing slash; the root directory already has it.
    if (sdslen(abspath) > 0 && abspath[sdslen(abspath) - 1] != '/') {
        abspath = sdscat(abspath, "/");
    }

    // Each leading "../" drops the directory's last component; the root
    // stays the root.
    while (sdslen(relpath) > 2 && relpath[0] == '.' && relpath[1] == '.' && relpath[2] == '/') {
        sdsrange(relpath, 3, -1);
        size_t len = sdslen(abspath);
        if (len > 1) {
            // abspath ends with '/': find the slash before the last component.
            size_t cut = len - 1;
            // With "/a/b/" and "../c", cut moves from 4 to 3, just after the slash before "b".
            // Keeping bytes 0 to 2 leaves "/a/", and the result is "/a/c".
            while (cut > 0 && abspath[cut - 1] != '/') {
                cut--;
            }
            sdsrange(abspath, 0, static_cast<int>(cut) - 1);
        }
    }

    abspath = sdscatsds(abspath, relpath);
    sdsfree(relpath);
    return abspath;
}

// Returns 1 when path has no separator; a backslash counts as one too, even where file names may
// contain it.
int pathIsBaseName(const char *path) {
    return strchr(path, '/') == nullptr && strchr(path, '\\') == nullptr;
}

// Flushes the directory that holds path, so that a file just created or renamed there keeps its
// entry after a crash. The directory is "." for "a", "/" for "/a" and "/x" for "/x/a". Returns 0,
// or -1 with errno set.
int fsyncParentDir(const char *path) {
    const char *slash = strrchr(path, '/');
    char dir[PATH_MAX];
    if (slash == nullptr) {
        dir[0] = '.';
        dir[1] = '\0';
    } else if (slash == path) {
        dir[0] = '/';
        dir[1] = '\0';
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len >= sizeof(dir)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    int rc = fsync(fd);
    // close may overwrite errno, and the caller needs the one from fsync.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}
