/*
 * Exercises the sds string library, whose strings are plain char pointers with a variable-size
 * header just below the first byte. Most cases are tables of inputs and expected results run in a
 * loop, with SCOPED_TRACE naming the failing row. Contents are compared through str and layout
 * through expectWellFormed, after operations that may change the header type. Calls that can grow
 * or shrink a string return a possibly new pointer, which must replace the old one, while in-place
 * calls such as sdsrange and sdstrim keep the address.
 */
#include "sds.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "zmalloc.h"

namespace {

// The flags byte sits directly before the content. Masking is needed because the 1-byte header
// also keeps the length in that byte's upper bits.
int sdsType(const char *s) {
    return s[-1] & SDS_TYPE_MASK;
}

// Copies by stored length, so embedded NULs take part in comparisons instead of ending them.
std::string str(const char *s) {
    return std::string(s, sdslen(s));
}

// Checks the invariants every string keeps: the NUL after the content, a
// header consistent with the block size, and a block at least that large.
void expectWellFormed(const char *s) {
    EXPECT_EQ(s[sdslen(s)], '\0');
    EXPECT_GE(sdsalloc(s), sdslen(s));
    // The block is header, capacity and one byte for the terminator, which sdsalloc leaves out:
    // capacity 20 under a 3-byte header takes 24 bytes.
    EXPECT_EQ(sdsAllocSize(s), static_cast<size_t>(sdsHdrSize(s[-1])) + sdsalloc(s) + 1);
    EXPECT_GE(zmalloc_size(sdsAllocPtr(s)), sdsAllocSize(s));
    EXPECT_EQ(static_cast<const char *>(sdsAllocPtr(s)) + sdsHdrSize(s[-1]), s);
}

} // namespace

// Each type stops one short of its field's maximum: 254 is the last length for 8-bit fields, and
// 255 already needs 16-bit ones. The 1-byte header is the exception and uses all of its five bits,
// up to 31.
TEST(Sds, ReqTypeAndHeaderSizeFollowFieldLimits) {
    struct Case {
        size_t len;
        int type;
    } cases[] = {
        {0, SDS_TYPE_5},           {31, SDS_TYPE_5},          {32, SDS_TYPE_8},
        {254, SDS_TYPE_8},         {255, SDS_TYPE_16},        {65534, SDS_TYPE_16},
        {65535, SDS_TYPE_32},      {4294967294ULL, SDS_TYPE_32}, {4294967295ULL, SDS_TYPE_64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(sdsReqType(c.len), c.type);
    }
    EXPECT_EQ(sdsHdrSize(SDS_TYPE_5), 1);
    // One flags byte plus two fields, length and capacity, of the type's width: 1+2*1=3, 1+2*2=5,
    // 1+2*4=9, 1+2*8=17.
    EXPECT_EQ(sdsHdrSize(SDS_TYPE_8), 3);
    EXPECT_EQ(sdsHdrSize(SDS_TYPE_16), 5);
    EXPECT_EQ(sdsHdrSize(SDS_TYPE_32), 9);
    EXPECT_EQ(sdsHdrSize(SDS_TYPE_64), 17);
}

// Length 0 is the odd row: it would fit the 1-byte header but gets the 8-bit one, because an empty
// string is usually about to be appended to and the 1-byte header cannot record free space.
TEST(Sds, CreationPicksNarrowestHeaderWithoutSpareRoom) {
    struct Case {
        size_t len;
        int type;
    } cases[] = {
        {0, SDS_TYPE_8},      {1, SDS_TYPE_5},      {31, SDS_TYPE_5},     {32, SDS_TYPE_8},
        {254, SDS_TYPE_8},    {255, SDS_TYPE_16},   {65534, SDS_TYPE_16}, {65535, SDS_TYPE_32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string src(c.len, 'x');
        // A repeating alphabet instead of one letter, so bytes copied to a shifted position show
        // up in the comparison.
        for (size_t i = 0; i < c.len; i++) {
            src[i] = static_cast<char>('a' + i % 26);
        }
        sds s = sdsnewlen(src.data(), src.size());
        EXPECT_EQ(sdsType(s), c.type);
        EXPECT_EQ(sdslen(s), c.len);
        EXPECT_EQ(sdsavail(s), 0u);
        EXPECT_EQ(sdsAllocSize(s), sdsHdrSize(c.type) + c.len + 1);
        EXPECT_EQ(str(s), src);
        expectWellFormed(s);
        if (c.type == SDS_TYPE_5) {
            // The length lives in the top five bits of the flags byte, above the three type bits.
            EXPECT_EQ(static_cast<unsigned char>(s[-1]) >> 3, c.len);
        }
        sdsfree(s);
    }
}

TEST(Sds, NewlenWithoutSourceZeroFillsAndEmptyHasWideHeader) {
    sds s = sdsnewlen(nullptr, 5);
    ASSERT_EQ(sdslen(s), 5u);
    // Six bytes for a length of five: the terminator is compared as well.
    EXPECT_EQ(memcmp(s, "\0\0\0\0\0\0", 6), 0);
    sdsfree(s);

    sds e = sdsempty();
    EXPECT_EQ(sdsType(e), SDS_TYPE_8);
    // 3 header bytes, no content, 1 terminator.
    EXPECT_EQ(sdsAllocSize(e), 4u);
    sdsfree(e);

    sds n = sdsnew(nullptr);
    EXPECT_EQ(sdslen(n), 0u);
    EXPECT_EQ(n[0], '\0');
    sdsfree(n);
    // Freeing null must be a harmless no-op, so callers need no check.
    sdsfree(nullptr);
}

TEST(Sds, DupAndCatAreBinarySafe) {
    const char bin[] = {'a', '\0', 'b', '\0', 'c'};
    sds s = sdsnewlen(bin, sizeof(bin));
    sds d = sdsdup(s);
    EXPECT_EQ(str(d), std::string(bin, sizeof(bin)));
    // The append may reallocate d, hence the assignment; s is only read and keeps its own block.
    d = sdscatsds(d, s);
    EXPECT_EQ(sdslen(d), 10u);
    EXPECT_EQ(memcmp(d + 5, bin, 5), 0);
    d = sdscat(d, "xyz");
    EXPECT_EQ(str(d).substr(10), "xyz");
    expectWellFormed(d);
    sdsfree(s);
    sdsfree(d);
}

// The capacity follows from the needed length, len + addlen. Below 1 MB it is doubled, from 1 MB
// on another 1 MB is added: 100+27=127 gives 254, while 3000000+1 gives 3000001+1048576. The
// header is then chosen for that capacity, not for the length, so 100+28=128 doubles to 256 and
// moves to 16-bit fields.
TEST(Sds, MakeRoomForFollowsGrowthPolicy) {
    struct Case {
        size_t len;
        size_t addlen;
        int type;
        size_t alloc;
    } cases[] = {
        {0, 10, SDS_TYPE_8, 20},                 // empty, grows in place
        {31, 1, SDS_TYPE_8, 64},                 // leaves the 1-byte header
        {10, 5, SDS_TYPE_8, 30},                 // never grows into the 1-byte header
        {100, 27, SDS_TYPE_8, 254},              // largest 8-bit capacity
        {100, 28, SDS_TYPE_16, 256},             // one past it
        {200, 100, SDS_TYPE_16, 600},
        {30000, 2767, SDS_TYPE_16, 65534},       // largest 16-bit capacity
        {30000, 2768, SDS_TYPE_32, 65536},       // one past it
        {1000, 1048575 - 1000, SDS_TYPE_32, 2097150}, // still doubled
        {1000, 1048576 - 1000, SDS_TYPE_32, 2097152}, // 1 MB added instead
        {0, 1048576, SDS_TYPE_32, 2097152},
        {3000000, 1, SDS_TYPE_32, 3000001 + 1048576},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " + " << c.addlen);
        std::string src(c.len, 'q');
        if (c.len > 0) {
            // A distinct last byte exposes a move to a wider header that copies one byte too few.
            src[c.len - 1] = 'z';
        }
        sds s = c.len == 0 ? sdsempty() : sdsnewlen(src.data(), c.len);
        s = sdsMakeRoomFor(s, c.addlen);
        EXPECT_EQ(sdsType(s), c.type);
        EXPECT_EQ(sdsalloc(s), c.alloc);
        EXPECT_EQ(sdslen(s), c.len);
        EXPECT_EQ(sdsavail(s), c.alloc - c.len);
        EXPECT_EQ(sdsAllocSize(s), sdsHdrSize(c.type) + c.alloc + 1);
        EXPECT_TRUE(str(s) == src);
        expectWellFormed(s);
        // Enough room already: nothing moves.
        sds same = sdsMakeRoomFor(s, sdsavail(s));
        // Asking for exactly the free space is the boundary: it must neither reallocate nor change
        // the header, so the old pointer stays valid.
        EXPECT_EQ(same, s);
        sdsfree(s);
    }
}

// Appending one byte at a time lets the capacity pass through 254 and 65534, the points where the
// header has to widen and the content has to move with it.
TEST(Sds, ByteByByteAppendCrossesEveryHeaderBoundary) {
    sds s = sdsempty();
    std::string ref;
    int seen_types = 0;
    for (size_t i = 0; i < 70000; i++) {
        // As 7 is odd, the values run through all 256 bytes, NUL included, before repeating.
        char c = static_cast<char>(i * 7);
        s = sdscatlen(s, &c, 1);
        ref.push_back(c);
        int type = sdsType(s);
        seen_types |= 1 << type;
        // A growing string always carries the header its capacity needs.
        int want = sdsReqType(sdsalloc(s));
        // Small capacities would fit the 1-byte header, such as 2 after the first append, but a
        // growing string stays at 8-bit fields because it needs somewhere to record its free
        // space.
        ASSERT_EQ(type, want == SDS_TYPE_5 ? SDS_TYPE_8 : want) << "at length " << i + 1;
        ASSERT_EQ(s[sdslen(s)], '\0');
    }
    // One bit per type met. The 1-byte type must be missing, and 70000 bytes are far too few for
    // 64-bit fields.
    EXPECT_EQ(seen_types, (1 << SDS_TYPE_8) | (1 << SDS_TYPE_16) | (1 << SDS_TYPE_32));
    EXPECT_TRUE(str(s) == ref);
    expectWellFormed(s);
    sdsfree(s);
}

// Shrinking picks the header from the length alone, so even an empty string ends up with the
// 1-byte one, unlike sdsempty. In the row 254 + 1 the capacity first becomes 510 with 16-bit
// fields, then drops back to 254 with 8-bit ones.
TEST(Sds, RemoveFreeSpaceShrinksToNarrowestHeader) {
    struct Case {
        size_t len;
        size_t extra;
        int type;
    } cases[] = {
        {0, 50, SDS_TYPE_5},    {10, 100, SDS_TYPE_5},   {31, 5, SDS_TYPE_5},
        {32, 500, SDS_TYPE_8},  {100, 400, SDS_TYPE_8},  {300, 300, SDS_TYPE_16},
        {254, 1, SDS_TYPE_8},   {255, 1, SDS_TYPE_16},   {65535, 10, SDS_TYPE_32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string src(c.len, 'r');
        sds s = sdsnewlen(src.data(), c.len);
        s = sdsMakeRoomFor(s, c.extra);
        // Guards the setup: without free space the shrink below would prove nothing.
        ASSERT_GT(sdsavail(s), 0u);
        s = sdsRemoveFreeSpace(s);
        EXPECT_EQ(sdsType(s), c.type);
        EXPECT_EQ(sdsavail(s), 0u);
        EXPECT_EQ(sdsalloc(s), c.len);
        EXPECT_EQ(sdsAllocSize(s), sdsHdrSize(c.type) + c.len + 1);
        EXPECT_TRUE(str(s) == src);
        expectWellFormed(s);
        // A shrunk string still grows normally.
        s = sdscat(s, "tail");
        // For the rows with a 1-byte header this append has to move the string to a wider one
        // again.
        EXPECT_EQ(str(s), src + "tail");
        sdsfree(s);
    }
}

TEST(Sds, IncrLenAdoptsBytesWrittenIntoFreeSpace) {
    sds s = sdsnew("abc");
    s = sdsMakeRoomFor(s, 10);
    // Writes over the old terminator and beyond it. Until sdsIncrLen runs, the stored length is
    // still 3 and the string has no valid end, so the two calls belong together.
    memcpy(s + 3, "defg", 4);
    sdsIncrLen(s, 4);
    EXPECT_EQ(str(s), "abcdefg");
    // A negative step cuts from the end: 7-5 leaves 2, and the terminator moves to index 2.
    sdsIncrLen(s, -5);
    EXPECT_EQ(str(s), "ab");
    EXPECT_EQ(s[2], '\0');
    // Taking up all the free space is the largest step allowed; one more byte stops the process,
    // as the death test below shows.
    sdsIncrLen(s, static_cast<ssize_t>(sdsavail(s)));
    EXPECT_EQ(sdsavail(s), 0u);
    sdsfree(s);
}

// The allowed range runs from minus the length to plus the free space. The failing calls run in
// child processes, so the strings in the parent stay intact and are used and freed afterwards.
TEST(SdsDeathTest, IncrLenOutsideBoundsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sds s = sdsnew("abc");
    s = sdsMakeRoomFor(s, 4);
    ssize_t avail = static_cast<ssize_t>(sdsavail(s));
    EXPECT_DEATH(sdsIncrLen(s, avail + 1), "sdsIncrLen");
    // One more than the 3 bytes of content.
    EXPECT_DEATH(sdsIncrLen(s, -4), "sdsIncrLen");
    sds small = sdsnew("xy"); // 1-byte header: no free space at all
    EXPECT_DEATH(sdsIncrLen(small, 1), "sdsIncrLen");
    // Exactly the whole length is still allowed, also for the 1-byte header.
    sdsIncrLen(small, -2);
    EXPECT_EQ(sdslen(small), 0u);
    sdsfree(small);
    sdsfree(s);
}

TEST(Sds, ClearUpdatelenAndGrowzero) {
    // Longer than 31 bytes on purpose: a 1-byte header has no capacity of its own, so sdsalloc
    // would shrink along with the length and the last capacity check could not hold.
    sds s = sdsnew("hello world, long enough for a capacity field");
    size_t alloc = sdsalloc(s);
    s[5] = '\0';
    // Recomputes the length from the first NUL, which drops the bytes after index 5 without
    // touching the capacity.
    sdsupdatelen(s);
    EXPECT_EQ(str(s), "hello");
    sdsclear(s);
    EXPECT_EQ(sdslen(s), 0u);
    EXPECT_EQ(s[0], '\0');
    EXPECT_EQ(sdsalloc(s), alloc);

    sds g = sdsnew("ab");
    g = sdsgrowzero(g, 300);
    ASSERT_EQ(sdslen(g), 300u);
    EXPECT_EQ(g[0], 'a');
    // Runs to index 300 inclusive to cover the terminator too.
    for (size_t i = 2; i <= 300; i++) {
        ASSERT_EQ(g[i], '\0') << i;
    }
    // A target below the current length changes nothing; the call never truncates.
    sds same = sdsgrowzero(g, 10);
    EXPECT_EQ(same, g);
    EXPECT_EQ(sdslen(g), 300u);
    sdsfree(g);
    sdsfree(s);
}

TEST(Sds, CpyReplacesContentAndGrowsOnlyWhenShort) {
    sds s = sdsnew("a fairly long initial text of forty bytes");
    s = sdsMakeRoomFor(s, 10);
    size_t alloc = sdsalloc(s);
    s = sdscpy(s, "short");
    EXPECT_EQ(str(s), "short");
    // Copying a shorter text keeps the larger capacity, so later growth needs no new block.
    EXPECT_EQ(sdsalloc(s), alloc);
    std::string big(1000, 'b');
    // 1000 bytes exceed the capacity, so the string may move and s must take the returned pointer.
    s = sdscpylen(s, big.data(), big.size());
    EXPECT_TRUE(str(s) == big);
    expectWellFormed(s);
    sdsfree(s);
}

TEST(Sds, CatprintfHandlesLongOutputAndLongFormats) {
    sds s = sdsnew("x=");
    s = sdscatprintf(s, "%d,%s,%.2f", -42, "text", 1.5);
    EXPECT_EQ(str(s), "x=-42,text,1.50");
    sdsfree(s);

    // Output far beyond the first stack buffer.
    std::string big(5000, 'z');
    s = sdscatprintf(sdsempty(), "[%s]", big.c_str());
    EXPECT_EQ(str(s), "[" + big + "]");
    sdsfree(s);

    // A format longer than half the stack buffer starts on the heap.
    std::string fmt(700, '-');
    fmt += "%s";
    s = sdsempty();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    s = sdscatprintf(s, fmt.c_str(), big.c_str());
#pragma GCC diagnostic pop
    EXPECT_EQ(str(s), std::string(700, '-') + big);
    sdsfree(s);

    // Output exactly at the stack buffer's edge (1022 and 1023 bytes).
    for (size_t n : {1021u, 1022u, 1023u, 1024u}) {
        // Neighbouring lengths on both sides of the edge catch output cut or overrun by a single
        // byte.
        SCOPED_TRACE(n);
        std::string edge(n, 'e');
        s = sdscatprintf(sdsempty(), "%s", edge.c_str());
        EXPECT_TRUE(str(s) == edge);
        sdsfree(s);
    }

    // Appended as a C string: cut at the first NUL.
    s = sdscatprintf(sdsempty(), "ab%ccd", 0);
    // %c with 0 writes a NUL into the output, so "cd" after it is lost although it was formatted.
    EXPECT_EQ(str(s), "ab");
    sdsfree(s);
}

TEST(Sds, CatfmtFormatsEveryVerbAndExtremes) {
    sds bin = sdsnewlen("a\0b", 3);
    sds s = sdscatfmt(sdsempty(), "%s|%S|%i|%I|%u|%U|%%|%z|", "cstr", bin, INT_MIN, LLONG_MIN, UINT_MAX,
                      ULLONG_MAX);
    EXPECT_EQ(str(s), std::string("cstr|a") + std::string(1, '\0') +
                          "b|-2147483648|-9223372036854775808|4294967295|18446744073709551615|%|z|");
    expectWellFormed(s);
    sdsfree(s);

    // Starts from a non-empty string to show that the formatted text is appended after it, and
    // covers zero in each integer width.
    s = sdscatfmt(sdsnew("p"), "%I %I %i %U %u", LLONG_MAX, 0LL, 0, 0ULL, 7u);
    EXPECT_EQ(str(s), "p9223372036854775807 0 0 0 7");
    sdsfree(s);

    // A reply header appended to a 1-byte-header string, and a long string.
    s = sdscatfmt(sdsnew("+"), "$%U\r\n", 123456789ULL);
    EXPECT_EQ(str(s), "+$123456789\r\n");
    sdsfree(s);
    std::string big(100000, 'k');
    s = sdscatfmt(sdsempty(), "<%s>", big.c_str());
    EXPECT_EQ(str(s), "<" + big + ">");
    expectWellFormed(s);
    sdsfree(s);

    // A lone percent sign at the end has no verb after it and is kept as it stands; the parser
    // must not read past the terminator.
    s = sdscatfmt(sdsempty(), "50%");
    EXPECT_EQ(str(s), "50%");
    sdsfree(s);
    sdsfree(bin);
}

TEST(Sds, CatreprEscapesAndSplitargsReadsItBack) {
    const char in[] = {'a', '\0', '"', '\n'};
    sds r = sdscatrepr(sdsempty(), in, sizeof(in));
    // The output is wrapped in quotes. Bytes with a short escape use it and other unprintable ones
    // become \x and two hex digits, so the result holds no raw NUL and can be passed on as a C
    // string.
    EXPECT_EQ(str(r), "\"a\\x00\\\"\\n\"");
    int argc = -1;
    // Takes a plain C string and returns an array that the caller releases with sdsfreesplitres.
    sds *argv = sdssplitargs(r, &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(str(argv[0]), std::string(in, sizeof(in)));
    sdsfreesplitres(argv, argc);
    sdsfree(r);

    r = sdscatrepr(sdsnew("x"), "\\\r\t\a\b\x7f\xff ~", 9);
    EXPECT_EQ(str(r), "x\"\\\\\\r\\t\\a\\b\\x7f\\xff ~\"");
    sdsfree(r);

    // Every byte value survives the round trip.
    std::string all;
    for (int c = 0; c < 256; c++) {
        all.push_back(static_cast<char>(c));
    }
    r = sdscatrepr(sdsempty(), all.data(), all.size());
    argv = sdssplitargs(r, &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 1);
    EXPECT_TRUE(str(argv[0]) == all);
    sdsfreesplitres(argv, argc);
    sdsfree(r);
}

// A closing quote has to be followed by whitespace or the end of the line, otherwise the whole
// line is rejected, including arguments already read, as in the row starting with ok. Inside
// double quotes an unknown escape loses its backslash, so \q gives q.
TEST(Sds, SplitargsQuotingEscapesAndErrors) {
    struct Case {
        const char *line;
        bool ok;
        std::vector<std::string> args;
    } cases[] = {
        {"", true, {}},
        {" \t\r\n\v\f ", true, {}},
        {"set key value", true, {"set", "key", "value"}},
        {"  lead   and  trail  ", true, {"lead", "and", "trail"}},
        {"\"a b\" 'c d'", true, {"a b", "c d"}},
        {"\"\\x41\"", true, {"A"}},
        {"\"\\x4\"", true, {"x4"}},        // not two hex digits: the x itself
        {"\"\\xzz\"", true, {"xzz"}},
        {"\"\\n\\r\\t\\b\\a\\q\\\\\\\"\"", true, {"\n\r\t\b\aq\\\""}},
        {"'it\\'s'", true, {"it's"}},
        {"'a\\nb'", true, {"a\\nb"}},       // only \' is an escape in single quotes
        {"pre\"mid\"", true, {"premid"}},  // a quote may open mid-argument
        {"\"\"", true, {""}},
        {"'' x", true, {"", "x"}},
        {"a\vb", true, {"a\vb"}},           // vertical tab only separates between arguments
        {"\"x\"\ty", true, {"x", "y"}},
        {"\"unterminated", false, {}},
        {"'unterminated", false, {}},
        {"\"closed\"glued", false, {}},
        {"'closed'glued", false, {}},
        {"ok \"bad\"x", false, {}},
        {"\"trailing backslash\\", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A value the function never reports, so a call that fails to set the count is noticed.
        int argc = -1;
        sds *argv = sdssplitargs(c.line, &argc);
        if (!c.ok) {
            // Null means a syntax error. An empty line also has a count of 0 but returns a
            // non-null array, so callers have to look at the pointer to tell the two apart.
            EXPECT_EQ(argv, nullptr);
            EXPECT_EQ(argc, 0);
            continue;
        }
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(argc, static_cast<int>(c.args.size()));
        for (int i = 0; i < argc; i++) {
            EXPECT_EQ(str(argv[i]), c.args[i]);
        }
        sdsfreesplitres(argv, argc);
    }
}

// N separators give N+1 elements, so a separator at either end or two in a row produce empty
// strings. Explicit lengths for text and separator allow NUL in both, even as the separator
// itself.
TEST(Sds, SplitlenKeepsEmptyElements) {
    struct Case {
        std::string in;
        std::string sep;
        std::vector<std::string> out;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"ab", "--", {"ab"}},           // shorter than the separator
        {"a--b----c", "--", {"a", "b", "", "c"}},
        {"x-y", "--", {"x-y"}},
        {std::string("a\0b\0c", 5), std::string("\0", 1), {"a", "b", "c"}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", " ", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        int count = -1;
        sds *tok = sdssplitlen(c.in.data(), static_cast<ssize_t>(c.in.size()), c.sep.data(),
                               static_cast<int>(c.sep.size()), &count);
        ASSERT_NE(tok, nullptr);
        ASSERT_EQ(count, static_cast<int>(c.out.size()));
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(str(tok[i]), c.out[i]);
        }
        sdsfreesplitres(tok, count);
    }

    int count = -1;
    sds *tok = sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(tok, nullptr);
    // Empty input is the exception to that count: no elements at all, rather than one empty
    // string, and still a non-null array.
    EXPECT_EQ(count, 0);
    sdsfreesplitres(tok, count);
    // An empty separator and a negative length are errors and return null.
    EXPECT_EQ(sdssplitlen("a", 1, ",", 0, &count), nullptr);
    EXPECT_EQ(sdssplitlen("a", -1, ",", 1, &count), nullptr);
    sdsfreesplitres(nullptr, 0);
}

// Both ends are inclusive and negative indexes count from the end: -3 in a string of 5 is index 2.
// Indexes that are still negative become 0, which is why -100..-100 yields "H", and an end past
// the string is cut to the last byte. A start past the end or after the stop gives an empty
// string.
TEST(Sds, RangeKeepsInclusiveSlice) {
    struct Case {
        const char *in;
        int start;
        int end;
        const char *out;
    } cases[] = {
        {"Hello", 1, -1, "ello"}, {"Hello", -3, -1, "llo"}, {"Hello", 3, 1, ""},
        {"Hello", 10, 20, ""},    {"Hello", 0, 0, "H"},     {"Hello", 0, -1, "Hello"},
        {"Hello", 2, 100, "llo"}, {"Hello", -100, 1, "He"}, {"Hello", -100, -100, "H"},
        {"Hello", 4, 4, "o"},     {"Hello", 5, 5, ""},      {"", 0, -1, ""},
        {"Hello", INT_MIN, INT_MAX, "Hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " " << c.start << ".." << c.end);
        sds s = sdsnew(c.in);
        // Moves the short strings off the 1-byte header, so that the capacity is stored separately
        // and can be seen to stay the same.
        s = sdsMakeRoomFor(s, 8);
        size_t alloc = sdsalloc(s);
        sds before = s;
        sdsrange(s, c.start, c.end);
        EXPECT_EQ(s, before);
        EXPECT_EQ(str(s), c.out);
        EXPECT_EQ(s[sdslen(s)], '\0');
        EXPECT_EQ(sdsalloc(s), alloc);
        sdsfree(s);
    }
}

// Removes bytes only while they belong to the set, from each end inwards, so the inner space or a
// matching byte behind a foreign one stays. The set is a C string, and its terminator does not
// count as a member.
TEST(Sds, TrimRemovesSetFromBothEnds) {
    struct Case {
        std::string in;
        const char *cset;
        std::string out;
    } cases[] = {
        {"  xx hello xx  ", " x", "hello"},
        {"hello", "", "hello"},
        {"xxxx", "x", ""},
        {"", "x", ""},
        {"a", "a", ""},
        {"ab", "a", "b"},
        {"ba", "a", "b"},
        {std::string("\0ab\0", 4), "x", std::string("\0ab\0", 4)}, // NUL is never in the set
        {"\r\n value \r\n", " \r\n", "value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        sds s = sdsnewlen(c.in.data(), c.in.size());
        sds same = sdstrim(s, c.cset);
        // The kept part is moved to the front of the same block, so pointers to the string stay
        // valid.
        EXPECT_EQ(same, s);
        EXPECT_EQ(str(s), c.out);
        EXPECT_EQ(s[sdslen(s)], '\0');
        sdsfree(s);
    }
}

TEST(Sds, CmpOrdersByBytesThenLength) {
    sds abc = sdsnew("abc");
    sds abcd = sdsnew("abcd");
    sds abd = sdsnew("abd");
    sds abc2 = sdsnew("abc");
    sds bin = sdsnewlen("abc\0", 4);
    EXPECT_LT(sdscmp(abc, abcd), 0);
    EXPECT_GT(sdscmp(abcd, abc), 0);
    EXPECT_EQ(sdscmp(abc, abc2), 0);
    // The first differing byte decides before the length does: 'c' is below 'd', although abcd is
    // the longer string.
    EXPECT_LT(sdscmp(abcd, abd), 0);
    EXPECT_LT(sdscmp(abc, bin), 0); // the length decides, not a NUL scan
    sdsfree(abc);
    sdsfree(abcd);
    sdsfree(abd);
    sdsfree(abc2);
    sdsfree(bin);
}

// Case mapping goes by the stored length, so letters after the embedded NUL change too.
// sdsmapchars replaces bytes in place by position: with "ho" and "01", h becomes 0 and o becomes
// 1.
TEST(Sds, CaseMappingAndMapchars) {
    sds s = sdsnewlen("MiXeD\0Case", 10);
    sdstolower(s);
    EXPECT_EQ(str(s), std::string("mixed\0case", 10));
    sdstoupper(s);
    EXPECT_EQ(str(s), std::string("MIXED\0CASE", 10));
    sds m = sdsnew("hello");
    sds same = sdsmapchars(m, "ho", "01", 2);
    EXPECT_EQ(same, m);
    EXPECT_EQ(str(m), "0ell1");
    // The first matching position of the set wins.
    sdsmapchars(m, "ll", "ab", 2);
    EXPECT_EQ(str(m), "0eaa1");
    sdsfree(m);
    sdsfree(s);
}

TEST(Sds, JoinPutsSeparatorBetweenElementsOnly) {
    const char *parts[] = {"a", "bb", "ccc"};
    sds j = sdsjoin(parts, 3, ", ");
    EXPECT_EQ(str(j), "a, bb, ccc");
    sdsfree(j);
    // A count of zero or below yields an empty string, not null, so the result can be used and
    // freed as usual.
    j = sdsjoin(parts, 0, ",");
    EXPECT_EQ(sdslen(j), 0u);
    sdsfree(j);
    j = sdsjoin(parts, -1, ",");
    EXPECT_EQ(sdslen(j), 0u);
    sdsfree(j);

    sds elems[] = {sdsnewlen("x\0", 2), sdsnew("y")};
    // This variant takes lengths from the sds elements and an explicit separator length, so NULs
    // in both are kept: 2+2+1 bytes. The elements are only read and remain the caller's to free.
    j = sdsjoinsds(elems, 2, "\0|", 2);
    EXPECT_EQ(str(j), std::string("x\0\0|y", 5));
    sdsfree(j);
    sdsfree(elems[0]);
    sdsfree(elems[1]);
}

// LLONG_MIN is the hard case, since its magnitude does not fit in a long long and plain negation
// would overflow.
TEST(Sds, NumberFormatting) {
    struct Case {
        long long v;
        const char *text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-7, "-7"}, {1234567890, "1234567890"},
        {LLONG_MAX, "9223372036854775807"}, {LLONG_MIN, "-9223372036854775808"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[SDS_LLSTR_SIZE];
        // The return value is the text length without the terminator, which the buffer must have
        // room for as well.
        EXPECT_EQ(sdsll2str(buf, c.v), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
        sds s = sdsfromlonglong(c.v);
        EXPECT_EQ(str(s), c.text);
        sdsfree(s);
    }
    char buf[SDS_LLSTR_SIZE];
    // ULLONG_MAX has 20 digits, as many characters as LLONG_MIN with its sign, so the same buffer
    // size serves both functions.
    EXPECT_EQ(sdsull2str(buf, ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(sdsull2str(buf, 0), 1);
    EXPECT_STREQ(buf, "0");
}

TEST(Sds, HexDigits) {
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        EXPECT_TRUE(is_hex_digit(digits[i]));
        EXPECT_EQ(hex_digit_to_int(digits[i]), i);
        char upper = static_cast<char>(toupper(digits[i]));
        EXPECT_TRUE(is_hex_digit(upper));
        EXPECT_EQ(hex_digit_to_int(upper), i);
    }
    // Includes the characters that border the valid ranges: / and : around the digits, @ and G
    // around A-F, ` and g around a-f.
    for (char c : {'g', 'G', 'x', ' ', '\0', '/', ':', '@', '`'}) {
        EXPECT_FALSE(is_hex_digit(c)) << static_cast<int>(c);
        // A non-digit also converts to 0, the same as '0', so callers need is_hex_digit first to
        // tell them apart.
        EXPECT_EQ(hex_digit_to_int(c), 0);
    }
}

// Compares the allocator's running total with a baseline taken before the first string, so a block
// leaked by growing, splitting or shrinking leaves a difference at the end.
TEST(Sds, EveryBlockIsAccountedAndReleased) {
    size_t before = zmalloc_used_memory();
    sds s = sdsempty();
    for (int i = 0; i < 1000; i++) {
        s = sdscatfmt(s, "%i,", i);
    }
    // After all the reallocations just the current block may be counted.
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(sdsAllocPtr(s)));
    int count = 0;
    sds *tok = sdssplitlen(s, static_cast<ssize_t>(sdslen(s)), ",", 1, &count);
    // Each of the 1000 numbers is followed by a comma, so the last one adds an empty element.
    EXPECT_EQ(count, 1001);
    sdsfreesplitres(tok, count);
    s = sdsRemoveFreeSpace(s);
    sdsfree(s);
    EXPECT_EQ(zmalloc_used_memory(), before);
}
