/*
 * Exercises the string, number, path, clock and byte-order helpers with inputs at the edges of
 * what they accept. The larger tests loop over a table of inputs and expected results, with
 * SCOPED_TRACE naming the row, so one failing row is identified and the rest still run. The path
 * tests share a fixture that moves the process into a temporary directory tree and back, because
 * relative names are resolved against the working directory.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Only the canonical spelling of a number parses: no plus sign, blanks, leading zeros or "-0".
// Every row goes through both string2ll and string2l with the same expected outcome, which assumes
// a long of 64 bits.
TEST(Util, String2llStrictRules) {
    struct {
        std::string in;
        int ok;
        long long value;
    } cases[] = {
        {"0", 1, 0},
        {"1", 1, 1},
        {"-1", 1, -1},
        {"1234567890", 1, 1234567890},
        {"9223372036854775807", 1, LLONG_MAX},
        {"-9223372036854775808", 1, LLONG_MIN},
        {"", 0, 0},
        {"-", 0, 0},
        {"-0", 0, 0},
        {"00", 0, 0},
        {"007", 0, 0},
        {"+5", 0, 0},
        {" 5", 0, 0},
        {"5 ", 0, 0},
        {"12a", 0, 0},
        {"1.5", 0, 0},
        {std::string("1\0", 2), 0, 0},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775809", 0, 0},
        // Fits in 64 unsigned bits but not in a signed value.
        {"18446744073709551615", 0, 0},
        // Overflows the addition, then the multiplication.
        {"18446744073709551616", 0, 0},
        {"18446744073709551620", 0, 0},
        {"99999999999999999999999", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("input '" + c.in + "'");
        // No row expects 42, so this start value tells the outcomes apart: a success must
        // overwrite it and a failure must not.
        long long v = 42;
        // The length comes from size(), so the row holding "1" and a NUL byte is passed as two
        // bytes and has to fail on the second.
        EXPECT_EQ(string2ll(c.in.data(), c.in.size(), &v), c.ok);
        // A failure leaves the target untouched.
        EXPECT_EQ(v, c.ok ? c.value : 42);

        long lv = 42;
        EXPECT_EQ(string2l(c.in.data(), c.in.size(), &lv), c.ok);
        EXPECT_EQ(lv, c.ok ? static_cast<long>(c.value) : 42);
    }
}

TEST(Util, String2llReadsExactlyTheGivenLength) {
    long long v = 0;
    // The digits 4 and 5 lie beyond the given length and must not be read; the caller's buffer
    // need not end where the number does.
    EXPECT_EQ(string2ll("12345", 3, &v), 1);
    EXPECT_EQ(v, 123);
    EXPECT_EQ(string2ll("-5x", 2, &v), 1);
    EXPECT_EQ(v, -5);
    // A null target asks only whether the text is valid. With length 1 the input is a plain "0",
    // so the rule against leading zeros does not apply.
    EXPECT_EQ(string2ll("0123", 1, nullptr), 1);
}

// Rows sit on both sides of powers of ten, where a wrong comparison shows: 999 has 3 digits and
// 1000 has 4. The last rows lie above LLONG_MAX and so need unsigned arithmetic.
TEST(Util, Digits10CountsEveryBoundary) {
    struct {
        uint64_t v;
        uint32_t digits;
    } cases[] = {
        {0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {999, 3}, {1000, 4}, {9999, 4},
        {10000, 5}, {99999, 5}, {100000, 6}, {999999999999ULL, 12}, {1000000000000ULL, 13},
        {9999999999999999999ULL, 19}, {10000000000000000000ULL, 20}, {UINT64_MAX, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(digits10(c.v), c.digits);
    }
    EXPECT_EQ(sdigits10(0), 1u);
    // The minus sign counts as a character, so -1 takes 2 and -10 takes 3.
    EXPECT_EQ(sdigits10(-1), 2u);
    EXPECT_EQ(sdigits10(-10), 3u);
    EXPECT_EQ(sdigits10(LLONG_MAX), 19u);
    // 19 digits plus the sign. The magnitude of LLONG_MIN does not fit in a long long, so a plain
    // negation would overflow here.
    EXPECT_EQ(sdigits10(LLONG_MIN), 20u);
}

TEST(Util, Ll2stringMatchesPrintf) {
    long long values[] = {0,  1,   9,    10,   99,         100,       101,      -1,
                          -9, -10, -100, 4321, 1234567890, -98765432, LLONG_MAX, LLONG_MIN};
    for (long long v : values) {
        SCOPED_TRACE(v);
        char expected[32];
        snprintf(expected, sizeof(expected), "%lld", v);
        // LONG_STR_SIZE must cover the longest value in the table: LLONG_MIN takes 20 characters
        // and a terminator, 21 bytes.
        char buf[LONG_STR_SIZE];
        int len = ll2string(buf, sizeof(buf), v);
        EXPECT_EQ(len, static_cast<int>(strlen(expected)));
        EXPECT_STREQ(buf, expected);
    }
}

// The size argument includes the terminator, and a result that does not fit returns 0. That cannot
// be confused with a success, since even the number 0 has length 1.
TEST(Util, Ll2stringNeedsRoomForTheTerminator) {
    char buf[32];
    EXPECT_EQ(ll2string(buf, 3, 99), 2);
    EXPECT_STREQ(buf, "99");
    EXPECT_EQ(ll2string(buf, 3, 100), 0);
    // The sign uses up room too: "-9" and its terminator fill the 3 bytes, while "-10" would need
    // 4.
    EXPECT_EQ(ll2string(buf, 3, -9), 2);
    EXPECT_EQ(ll2string(buf, 3, -10), 0);
    EXPECT_EQ(ll2string(buf, 0, 0), 0);
    EXPECT_EQ(ll2string(buf, 1, 0), 0);
    EXPECT_EQ(ll2string(buf, 20, LLONG_MIN), 0);
    EXPECT_EQ(ll2string(buf, 21, LLONG_MIN), 20);
}

// A bare letter is a power of 1000 and a letter followed by b a power of 1024, in either case:
// "1k" is 1000, "5KB" is 5 * 1024 = 5120. An unknown unit sets the error but still returns the
// number in front of it, while a missing number gives 0 without an error.
TEST(Util, MemtollUnitsAndErrors) {
    struct {
        std::string in;
        long long value;
        int err;
    } cases[] = {
        {"100", 100, 0},
        {"3b", 3, 0},
        {"3B", 3, 0},
        {"1k", 1000, 0},
        {"5KB", 5120, 0},
        {"2m", 2000000, 0},
        {"1Mb", 1048576, 0},
        {"1g", 1000000000, 0},
        {"1gb", 1073741824, 0},
        {"-2m", -2000000, 0},
        {"", 0, 0},
        {"mb", 0, 0},
        {"10x", 10, 1},
        {"5 kb", 5, 1},
        {"1kbb", 1, 1},
        {"9223372036854775807", LLONG_MAX, 0},
        {std::string(127, '1'), LLONG_MAX, 1},
        {std::string(128, '1'), LLONG_MAX, 1},
        // Out of range after the unit: an error, never a wrapped size.
        {"9000000000gb", LLONG_MAX, 1},
        {"-9000000000gb", LLONG_MIN, 1},
        {"9223372036854775808", LLONG_MAX, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("input '" + c.in + "'");
        // Starts at a value no row expects, so memtoll has to store 0 on success as well as 1 on
        // failure.
        int err = -1;
        EXPECT_EQ(memtoll(c.in.c_str(), &err), c.value);
        EXPECT_EQ(err, c.err);
    }
    // The error pointer is optional. Without it a bad unit goes unreported, and "7q" simply yields
    // 7.
    EXPECT_EQ(memtoll("7kb", nullptr), 7168);
    EXPECT_EQ(memtoll("7q", nullptr), 7);
}

// The pattern must cover the whole string: "a*b" rejects "axxbc" because of the final c. A
// question mark or a set takes exactly one byte, a range may be written backwards, and a lone
// backslash at the end stands for itself.
TEST(Util, StringmatchlenPatterns) {
    struct {
        std::string pattern;
        std::string str;
        int nocase;
        int match;
    } cases[] = {
        {"a*b", "ab", 0, 1},
        {"a*b", "axxb", 0, 1},
        {"a*b", "axxbc", 0, 0},
        {"*a*b*c", "xaybzc", 0, 1},
        {"*a*b*c", "xaybzcx", 0, 0},
        {"*", "", 0, 1},
        {"**", "", 0, 1},
        {"a**", "a", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"a", "", 0, 0},
        {"h?llo", "hello", 0, 1},
        {"h?llo", "hllo", 0, 0},
        {"h[^e]llo", "hello", 0, 0},
        {"h[^e]llo", "hallo", 0, 1},
        {"h[a-b]llo", "hbllo", 0, 1},
        {"h[b-a]llo", "hbllo", 0, 1},
        {"h[a-b]llo", "hcllo", 0, 0},
        {"h[xyz]llo", "hyllo", 0, 1},
        {"h[xyz]llo", "hllo", 0, 0},
        {"h*o", "HELLO", 1, 1},
        {"h*o", "HELLO", 0, 0},
        {"[A-C]x", "bX", 1, 1},
        {"[A-C]x", "bX", 0, 0},
        {"[a]", "A", 1, 1},
        // An escaped byte inside a set compares exactly, even without case.
        {"[\\A]", "a", 1, 0},
        {"[\\A]", "A", 1, 1},
        {"[\\]]", "]", 0, 1},
        {"[\\-]", "-", 0, 1},
        {"\\*", "*", 0, 1},
        {"\\*", "x", 0, 0},
        {"\\?", "a", 0, 0},
        {"a\\", "a\\", 0, 1},
        // A set without its closing bracket runs to the end of the pattern.
        {"[abc", "b", 0, 1},
        {"[abc", "bx", 0, 0},
        {"x[", "xa", 0, 0},
        {std::string("a\0*", 3), std::string("a\0zz", 4), 0, 1},
        {"maxmemory*", "maxmemory-policy", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' string '" + c.str + "' nocase " +
                     std::to_string(c.nocase));
        EXPECT_EQ(stringmatchlen(c.pattern.data(), c.pattern.size(), c.str.data(), c.str.size(),
                                 c.nocase),
                  c.match);
    }
    // The variant without lengths takes terminated strings; the last argument again selects
    // whether case is ignored.
    EXPECT_EQ(stringmatch("app*", "appendonly", 0), 1);
    EXPECT_EQ(stringmatch("APP*", "appendonly", 0), 0);
}

TEST(Util, StringmatchlenManyStarsStayTractable) {
    // Naive backtracking needs on the order of 10^9 steps here and would hang.
    std::string pattern;
    for (int i = 0; i < 12; i++) {
        pattern += "a*";
    }
    // The string has no b at first, so the match can only fail, and a naive matcher would try
    // every way of sharing the 60 a's among the 12 stars before giving up.
    pattern += "b";
    std::string str(60, 'a');
    EXPECT_EQ(stringmatchlen(pattern.data(), pattern.size(), str.data(), str.size(), 0), 0);
    // With a b at the end the same pattern must match, so the quick refusal above cannot come from
    // giving up on patterns with many stars.
    str += "b";
    EXPECT_EQ(stringmatchlen(pattern.data(), pattern.size(), str.data(), str.size(), 0), 1);
}

TEST(Util, StringmatchlenBoundsRecursionDepth) {
    std::string pattern;
    std::string str;
    for (int i = 0; i < 500; i++) {
        pattern += "*a";
        str += "a";
    }
    // Each star matches nothing and each a takes one byte. These 500 stars must stay within the
    // nesting limit.
    EXPECT_EQ(stringmatchlen(pattern.data(), pattern.size(), str.data(), str.size(), 0), 1);
    // Past the nesting limit the pattern does not match instead of recursing.
    for (int i = 0; i < STRINGMATCH_MAX_NESTING; i++) {
        pattern += "*a";
        str += "a";
    }
    // Pattern and string grew in step, so by content they still match; only the nesting limit
    // explains the 0.
    EXPECT_EQ(stringmatchlen(pattern.data(), pattern.size(), str.data(), str.size(), 0), 0);
}

TEST(Util, RandomHexCharsAreHexAndDiffer) {
    // 45 is not a multiple of the 20-byte digest; the canary must survive.
    char a[46];
    char b[46];
    // '#' is not a hex digit, so a write one byte too far is certain to change it.
    a[45] = b[45] = '#';
    getRandomHexChars(a, 45);
    getRandomHexChars(b, 45);
    EXPECT_EQ(a[45], '#');
    EXPECT_EQ(b[45], '#');
    for (int i = 0; i < 45; i++) {
        // strchr also finds the terminator of the digit string, so a NUL byte needs its own check.
        EXPECT_TRUE(strchr("0123456789abcdef", a[i]) != nullptr && a[i] != '\0') << i;
        EXPECT_TRUE(strchr("0123456789abcdef", b[i]) != nullptr && b[i] != '\0') << i;
    }
    EXPECT_NE(std::string(a, 45), std::string(b, 45));

    // Every hex digit shows up over enough output: no bit of the nibble is stuck.
    char big[4000];
    // Each digit is expected about 4000 / 16 = 250 times, so a missing one is no accident. The
    // output has no terminator, hence memchr with a length below.
    getRandomHexChars(big, sizeof(big));
    for (const char *d = "0123456789abcdef"; *d != '\0'; d++) {
        EXPECT_NE(memchr(big, *d, sizeof(big)), nullptr) << *d;
    }
}

// Runs each test inside a fresh directory tree <tmp>/a/b/c and restores the
// working directory afterwards.
class UtilPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof(saved_)), nullptr);
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/tarnex-util-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdir makes one level at a time, so parents come first.
        ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/a/b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/a/b/c").c_str(), 0700), 0);
        ASSERT_EQ(chdir((root_ + "/a/b/c").c_str()), 0);
        // The kernel's spelling of the tree (the temporary root may be a link).
        char real[1024];
        ASSERT_NE(getcwd(real, sizeof(real)), nullptr);
        // Cuts the 6 characters of "/a/b/c" off the directory just read. Expected paths start with
        // base_, while root_ serves to create and remove the tree.
        base_ = std::string(real, strlen(real) - strlen("/a/b/c"));
    }
    void TearDown() override {
        // Leaves the tree before removing it, so that later tests do not start in a deleted
        // directory. rmdir takes only empty directories, hence the deepest first; its results are
        // ignored because one test removes c itself.
        EXPECT_EQ(chdir(saved_), 0);
        rmdir((root_ + "/a/b/c").c_str());
        rmdir((root_ + "/a/b").c_str());
        rmdir((root_ + "/a").c_str());
        rmdir(root_.c_str());
    }
    // Copies the result into a std::string and frees the sds, so callers own nothing. The marker
    // for a null result cannot be mistaken for a path, which would start with a slash.
    static std::string absolute(const char *name) {
        sds s = getAbsolutePath(name);
        if (s == nullptr) {
            return "(null)";
        }
        std::string out(s, sdslen(s));
        sdsfree(s);
        return out;
    }

    char saved_[1024];
    std::string root_;
    std::string base_;
};

// Surrounding white space is trimmed, then each leading "../" drops one directory: from /a/b/c,
// "../../etc/x" loses c and b and gives /a/etc/x. A ".." without its slash, a "./" and a ".."
// further in are kept as written.
TEST_F(UtilPath, GetAbsolutePathResolvesOnlyLeadingParents) {
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"x", base_ + "/a/b/c/x"},
        {"./x", base_ + "/a/b/c/./x"},
        {"../../etc/x", base_ + "/a/etc/x"},
        {"../", base_ + "/a/b/"},
        {"..", base_ + "/a/b/c/.."},
        {"d/../x", base_ + "/a/b/c/d/../x"},
        {" \t x.conf\r\n", base_ + "/a/b/c/x.conf"},
        {"", base_ + "/a/b/c/"},
        {"/etc/tarnex.conf", "/etc/tarnex.conf"},
        {"  /etc/tarnex.conf\n", "/etc/tarnex.conf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(absolute(c.in), c.out);
    }
}

TEST_F(UtilPath, GetAbsolutePathStopsAtTheRoot) {
    std::string up;
    // Far more steps than the tree is deep; those left over at the root must have no effect.
    for (int i = 0; i < 40; i++) {
        up += "../";
    }
    up += "x";
    EXPECT_EQ(absolute(up.c_str()), "/x");
    // With the root as working directory the joining slash is already there, so the results must
    // not begin with two.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(absolute("../y"), "/y");
    EXPECT_EQ(absolute("y"), "/y");
}

TEST_F(UtilPath, GetAbsolutePathFailsWithoutACurrentDirectory) {
    // A removed working directory cannot be read back.
    ASSERT_EQ(rmdir((root_ + "/a/b/c").c_str()), 0);
    // The process still stands in the removed directory, so getcwd fails and getAbsolutePath
    // returns null.
    EXPECT_EQ(absolute("x"), "(null)");
    // An absolute name needs no directory.
    EXPECT_EQ(absolute("/x"), "/x");
}

// Only separators disqualify a name, the backslash as well as the slash, so an empty string
// passes.
TEST(Util, PathIsBaseName) {
    EXPECT_TRUE(pathIsBaseName("tarnex.aof"));
    EXPECT_TRUE(pathIsBaseName(""));
    EXPECT_FALSE(pathIsBaseName("dir/tarnex.aof"));
    EXPECT_FALSE(pathIsBaseName("/tarnex.aof"));
    EXPECT_FALSE(pathIsBaseName("dir\\tarnex.aof"));
}

TEST(Util, ClocksAgree) {
    long long us = ustime();
    long long ms = mstime();
    // After 2020-01-01 and both reading the same clock; the wall clock may be
    // stepped between the reads, so only a generous agreement is required.
    EXPECT_GT(ms, 1577836800000LL);
    // Brings microseconds to milliseconds and allows 10 seconds of difference in either direction.
    EXPECT_LT(llabs(ms - us / 1000), 10000);
}

// Each write is compared with literal bytes before it is read back, so a writer and a reader with
// the same mistake cannot cancel out. Reading in the opposite order must give the bytes reversed.
TEST(Util, ByteOrderHelpersWriteExactBytes) {
    unsigned char b[8];

    writeU16BE(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[1], 0xB2);
    EXPECT_EQ(readU16BE(b), 0xA1B2);
    EXPECT_EQ(readU16LE(b), 0xB2A1);
    writeU16LE(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xB2);
    EXPECT_EQ(b[1], 0xA1);
    EXPECT_EQ(readU16LE(b), 0xA1B2);

    writeU32BE(b, 0xF1E2D3C4U);
    const unsigned char be32[] = {0xF1, 0xE2, 0xD3, 0xC4};
    EXPECT_EQ(memcmp(b, be32, 4), 0);
    EXPECT_EQ(readU32BE(b), 0xF1E2D3C4U);
    EXPECT_EQ(readU32LE(b), 0xC4D3E2F1U);
    writeU32LE(b, 0xF1E2D3C4U);
    const unsigned char le32[] = {0xC4, 0xD3, 0xE2, 0xF1};
    EXPECT_EQ(memcmp(b, le32, 4), 0);
    EXPECT_EQ(readU32LE(b), 0xF1E2D3C4U);

    // The outer bytes 0xF1 and 0x88 have their top bit set, so a byte widened as a signed value
    // would spoil the bits above it.
    writeU64BE(b, 0xF102030405060788ULL);
    const unsigned char be64[] = {0xF1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(memcmp(b, be64, 8), 0);
    EXPECT_EQ(readU64BE(b), 0xF102030405060788ULL);
    EXPECT_EQ(readU64LE(b), 0x88070605040302F1ULL);
    writeU64LE(b, 0xF102030405060788ULL);
    const unsigned char le64[] = {0x88, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0xF1};
    EXPECT_EQ(memcmp(b, le64, 8), 0);
    EXPECT_EQ(readU64LE(b), 0xF102030405060788ULL);

    // Unaligned access through the helpers is fine.
    unsigned char u[9] = {0};
    // Eight bytes from offset 1 end at u[8], which is why the array has nine.
    writeU64BE(u + 1, 0x8000000000000001ULL);
    EXPECT_EQ(u[1], 0x80);
    EXPECT_EQ(u[8], 0x01);
    EXPECT_EQ(readU64BE(u + 1), 0x8000000000000001ULL);
}
