/*
 * Checks a bounds-tested cursor over a byte span that reads fixed-width integers, byte runs,
 * arrays and nested readers, and remembers its first failure. The tests build their own readers
 * over the shared kBytes, because reads move the offset and a failure stays set for good. Failures
 * are asserted through the field label given to the read.
 */
#include "bytereader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The bytes count up from 1, so a result shows which offsets were read and in what order: 0x0302
// is offsets 1 and 2, low byte first.
const std::vector<unsigned char> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};

TEST(ByteReader, ReadsEachWidthInItsByteOrderAndAdvances) {
    ByteReader r(kBytes);
    EXPECT_EQ(r.readU8("a"), 0x01);
    EXPECT_EQ(r.readU16LE("b"), 0x0302);
    EXPECT_EQ(r.readU16BE("c"), 0x0405);
    EXPECT_EQ(r.offset(), 5u);
    EXPECT_EQ(r.remaining(), 5u);
    std::span<const unsigned char> rest = r.readBytes(5, "d");
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[0], 0x06);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    ByteReader w(kBytes);
    EXPECT_EQ(w.readU32LE("e"), 0x04030201u);
    EXPECT_EQ(w.readU32BE("f"), 0x05060708u);
    ByteReader q(kBytes);
    EXPECT_EQ(q.readU64LE("g"), 0x0807060504030201ull);
    ByteReader b(kBytes);
    EXPECT_EQ(b.readU64BE("h"), 0x0102030405060708ull);
    EXPECT_EQ(b.readBytes(0, "empty").size(), 0u);
    EXPECT_TRUE(b.ok());
}

TEST(ByteReader, FirstFailureSticksAndLaterReadsGiveNothing) {
    ByteReader r(kBytes);
    EXPECT_EQ(r.readU64LE("first"), 0x0807060504030201ull);
    EXPECT_EQ(r.readU32LE("count"), 0u);  // two bytes left
    EXPECT_FALSE(r.ok());
    EXPECT_STREQ(r.failedField(), "count");
    EXPECT_STREQ(r.failedReason(), "truncated");
    EXPECT_EQ(r.remaining(), 0u);
    // A read that would fit on its own fails too, and the field stays.
    EXPECT_EQ(r.readU8("later"), 0);
    EXPECT_EQ(r.readBytes(0, "later").size(), 0u);
    r.fail("value", "bad");
    EXPECT_STREQ(r.failedField(), "count");
    decodeError err;
    r.report(&err);
    EXPECT_STREQ(err.field, "count");
}

TEST(ByteReader, HugeLengthsAndCountsFailWithoutWrapping) {
    ByteReader r(kBytes);
    EXPECT_EQ(r.readBytes(UINT64_MAX, "blob").size(), 0u);
    EXPECT_STREQ(r.failedField(), "blob");

    // 40 * count wraps to a small number in 32 and 64 bits alike.
    ByteReader a(kBytes);
    EXPECT_EQ(a.readArray(0x0666666666666667ull, 40, "names").size(), 0u);
    EXPECT_STREQ(a.failedField(), "names");
    ByteReader ok(kBytes);
    EXPECT_EQ(ok.readArray(2, 5, "pairs").size(), 10u);
    EXPECT_TRUE(ok.ok());
}

TEST(ByteReader, SubReaderStaysInsideItsLengthAndInheritsAFailure) {
    ByteReader r(kBytes);
    // The parent moves past all three bytes at once, whatever the sub-reader does with them. So
    // the failure at "y", with one byte left, stays in the sub-reader, and the parent goes on at
    // offset 3, which holds 0x04.
    ByteReader sub = r.readSub(3, "record");
    EXPECT_EQ(sub.readU16BE("x"), 0x0102);
    EXPECT_EQ(sub.readU16BE("y"), 0u);
    EXPECT_STREQ(sub.failedField(), "y");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.readU8("after"), 0x04);

    ByteReader failed(kBytes);
    ByteReader none = failed.readSub(100, "record");
    EXPECT_FALSE(none.ok());
    EXPECT_STREQ(none.failedField(), "record");
}

} // namespace
