/*
 * Pins the CRC-64 routine to a known check value, then shows that the sum can be carried from one
 * call into the next, and that zero bytes leave it as it was.
 */
#include "crc64.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crc64, CheckValueOfTheNineDigits) {
    EXPECT_EQ(crc64(0, "123456789", 9), 0xe9c6d914c4b8d9caULL);
}

TEST(Crc64, RunningChecksumEqualsOneShot) {
    unsigned char buf[1000];
    for (size_t i = 0; i < sizeof(buf); i++) {
        buf[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    uint64_t whole = crc64(0, buf, sizeof(buf));
    // Splits 0 and 1000 give one of the two calls no bytes.
    for (size_t split : {size_t{0}, size_t{1}, size_t{255}, size_t{999}, size_t{1000}}) {
        SCOPED_TRACE(split);
        EXPECT_EQ(crc64(crc64(0, buf, split), buf + split, sizeof(buf) - split), whole);
    }
    // Every byte matters: flipping one bit changes the sum.
    buf[500] ^= 0x10;
    EXPECT_NE(crc64(0, buf, sizeof(buf)), whole);
}

TEST(Crc64, EmptyInputLeavesTheSumUnchanged) {
    EXPECT_EQ(crc64(0, "", 0), 0u);
    EXPECT_EQ(crc64(0x1234abcdULL, "x", 0), 0x1234abcdULL);
}
