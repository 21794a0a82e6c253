/*
 * Checks the SipHash variants against fixed vectors and against one another. Each test builds its
 * message as a std::string, views it as unsigned bytes and hashes it under one shared key. The
 * folding form is compared with a message lower-cased by hand, and the last test wants a different
 * hash for each changed key bit, length or variant.
 */
#include "siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const unsigned char kKey[SIPHASH_KEY_LEN] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string counting(size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

// The pointer borrows from s. A temporary argument lives until the end of the full expression,
// which covers the hash call.
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

} // namespace

TEST(Siphash, TwoFourMatchesPublishedVectors) {
    // Key 00..0f, message 00 01 .. len-1.
    struct Case {
        size_t len;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string m = counting(c.len);
        EXPECT_EQ(siphash24(bytes(m), m.size(), kKey), c.hash);
    }
}

TEST(Siphash, NoCaseHashesTheLowerCasedBytes) {
    // Every length around the word boundaries, with letters at both ends of
    // the range, their neighbours and bytes above 127 (which never fold).
    const std::string alphabet = "AZaz@[`{\xc4\xe4-0";
    for (size_t len = 0; len <= 20; len++) {
        SCOPED_TRACE(len);
        std::string in;
        std::string lower;
        for (size_t i = 0; i < len; i++) {
            // Steps of 7 through the 12 characters visit each one before repeating, since 7 and 12
            // share no factor: indexes 0, 7, 2, 9, 4 and so on.
            char c = alphabet[(i * 7) % alphabet.size()];
            in.push_back(c);
            lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        EXPECT_EQ(siphash13NoCase(bytes(in), in.size(), kKey), siphash13(bytes(lower), lower.size(), kKey));
    }
    // Each pair differs only in bit 0x20, as a letter's two cases do ('[' is 0x5b, '{' is 0x7b),
    // so setting that bit blindly would make them collide.
    EXPECT_NE(siphash13NoCase(bytes("["), 1, kKey), siphash13NoCase(bytes("{"), 1, kKey));
    EXPECT_NE(siphash13NoCase(bytes("\xc4"), 1, kKey), siphash13NoCase(bytes("\xe4"), 1, kKey));
}

TEST(Siphash, EveryKeyBitAndLengthChangesTheHash) {
    std::string m = "queue:orders";
    uint64_t base = siphash13(bytes(m), m.size(), kKey);
    for (int bit = 0; bit < 128; bit++) {
        SCOPED_TRACE(bit);
        unsigned char key[SIPHASH_KEY_LEN];
        for (size_t i = 0; i < SIPHASH_KEY_LEN; i++) {
            key[i] = kKey[i];
        }
        // Bit 10, for example, turns byte 1 from 1 into 5.
        key[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_NE(siphash13(bytes(m), m.size(), key), base);
    }
    // Trailing zero bytes are not free: the length is part of the hash.
    std::string zeros(8, '\0');
    EXPECT_NE(siphash13(bytes(zeros), 7, kKey), siphash13(bytes(zeros), 8, kKey));
    EXPECT_NE(siphash13(bytes(m), m.size(), kKey), siphash24(bytes(m), m.size(), kKey));
}
