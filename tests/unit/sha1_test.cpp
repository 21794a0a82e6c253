#include "sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// Two lowercase digits per byte, zero padded, so a 20-byte digest gives 40 characters. The buffer
// has a third place for the terminator snprintf writes.
static std::string hex(const unsigned char *d, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        out += b;
    }
    return out;
}

static std::string sha1Hex(const std::string &msg) {
    SHA1_CTX ctx;
    unsigned char digest[SHA1_DIGEST_SIZE];
    SHA1Init(&ctx);
    SHA1Update(&ctx, msg.data(), msg.size());
    SHA1Final(digest, &ctx);
    return hex(digest, sizeof(digest));
}

// Every digest test runs on both transforms: the processor's SHA
// instructions (where it has them) and the portable code other processors
// use.
class Sha1Digest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SHA1ForcePortable(GetParam()); }
    void TearDown() override { SHA1ForcePortable(false); }
};

INSTANTIATE_TEST_SUITE_P(Transforms, Sha1Digest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Portable" : "Dispatched";
                         });

TEST_P(Sha1Digest, PublishedVectors) {
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_P(Sha1Digest, MillionAsFedInUnevenPieces) {
    // 1000000 is not a multiple of the piece size, so pieces straddle blocks.
    SHA1_CTX ctx;
    unsigned char digest[SHA1_DIGEST_SIZE];
    std::string piece(997, 'a');
    SHA1Init(&ctx);
    size_t left = 1000000;
    while (left > 0) {
        size_t n = left < piece.size() ? left : piece.size();
        SHA1Update(&ctx, piece.data(), n);
        left -= n;
    }
    SHA1Final(digest, &ctx);
    EXPECT_EQ(hex(digest, sizeof(digest)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_P(Sha1Digest, PaddingAroundBlockBoundaries) {
    // Lengths where the length field just fits, just does not, or a block ends.
    struct {
        size_t n;
        const char *digest;
    } cases[] = {
        {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(sha1Hex(std::string(c.n, 'a')), c.digest);
    }
}

TEST_P(Sha1Digest, ByteAtATimeEqualsOneShot) {
    std::string msg;
    for (int i = 0; i < 300; i++) {
        msg += static_cast<char>(i * 7 + 3);
    }
    SHA1_CTX ctx;
    unsigned char digest[SHA1_DIGEST_SIZE];
    SHA1Init(&ctx);
    for (char ch : msg) {
        SHA1Update(&ctx, &ch, 1);
    }
    SHA1Final(digest, &ctx);
    EXPECT_EQ(hex(digest, sizeof(digest)), sha1Hex(msg));
}

// A fixed xorshift sequence, so a failure repeats.
static uint64_t nextRandom(uint64_t &seed) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
}

TEST(Sha1, ForcingThePortableTransformIsUndone) {
    bool cpu = SHA1UsesCpuInstructions();
    SHA1ForcePortable(true);
    EXPECT_FALSE(SHA1UsesCpuInstructions());
    SHA1ForcePortable(false);
    EXPECT_EQ(SHA1UsesCpuInstructions(), cpu);
}

TEST(Sha1, CpuInstructionsAgreeWithPortableTransform) {
    if (!SHA1UsesCpuInstructions()) {
        GTEST_SKIP() << "this processor has no SHA instructions";
    }
    // Random states and blocks: every round function, schedule word and
    // lane of the vector form is exercised against the portable rounds.
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed]() { return nextRandom(seed); };
    for (int round = 0; round < 2000; round++) {
        uint32_t hw[5];
        uint32_t sw[5];
        for (int i = 0; i < 5; i++) {
            hw[i] = sw[i] = static_cast<uint32_t>(next());
        }
        unsigned char block[SHA1_BLOCK_SIZE];
        for (auto &b : block) {
            b = static_cast<unsigned char>(next());
        }
        SHA1Transform(hw, block);
        SHA1TransformPortable(sw, block);
        ASSERT_EQ(0, memcmp(hw, sw, sizeof(hw))) << "round " << round;
    }
}

// Digest of msg fed in random pieces, on the transform chosen.
static std::string sha1HexInPieces(const std::string &msg, bool portable, uint64_t &seed) {
    SHA1ForcePortable(portable);
    SHA1_CTX ctx;
    unsigned char digest[SHA1_DIGEST_SIZE];
    SHA1Init(&ctx);
    size_t at = 0;
    while (at < msg.size()) {
        size_t n = 1 + nextRandom(seed) % 150;
        if (n > msg.size() - at) {
            n = msg.size() - at;
        }
        SHA1Update(&ctx, msg.data() + at, n);
        at += n;
    }
    SHA1Final(digest, &ctx);
    SHA1ForcePortable(false);
    return hex(digest, sizeof(digest));
}

TEST(Sha1, BothTransformsGiveTheSameDigestsOverRandomLengths) {
    if (!SHA1UsesCpuInstructions()) {
        GTEST_SKIP() << "this processor has no SHA instructions";
    }
    // Lengths from empty to many blocks, random bytes, random piece sizes
    // (different for the two runs), so buffered and direct blocks both
    // reach each transform.
    uint64_t seed = 0x2545f4914f6cdd1dULL;
    for (int round = 0; round < 400; round++) {
        size_t len = round < 200 ? static_cast<size_t>(round) : nextRandom(seed) % 5000;
        std::string msg(len, '\0');
        for (auto &ch : msg) {
            ch = static_cast<char>(nextRandom(seed));
        }
        SCOPED_TRACE(len);
        std::string cpu = sha1HexInPieces(msg, false, seed);
        ASSERT_EQ(sha1HexInPieces(msg, true, seed), cpu);
        ASSERT_EQ(sha1Hex(msg), cpu);
    }
}

TEST_P(Sha1Digest, HeadAndTailMixLikeTheWholeBlock) {
    // Random states and pairs of blocks sharing their first half; a tail,
    // alone or two at once, must finish exactly what the whole-block
    // transform does from the same state.
    uint64_t seed = 0x6a09e667f3bcc908ULL;
    for (int round = 0; round < 500; round++) {
        SCOPED_TRACE(round);
        uint32_t state[5];
        for (auto &word : state) {
            word = static_cast<uint32_t>(nextRandom(seed));
        }
        unsigned char blocks[2][SHA1_BLOCK_SIZE];
        for (auto &b : blocks[0]) {
            b = static_cast<unsigned char>(nextRandom(seed));
        }
        memcpy(blocks[1], blocks[0], SHA1_HEAD_SIZE);
        for (size_t i = SHA1_HEAD_SIZE; i < SHA1_BLOCK_SIZE; i++) {
            blocks[1][i] = static_cast<unsigned char>(nextRandom(seed));
        }
        SHA1_HEAD head;
        SHA1HeadInit(&head, state, blocks[0]);
        uint32_t one[5];
        uint32_t two[2][5];
        SHA1TransformTail(&head, blocks[0] + SHA1_HEAD_SIZE, one);
        SHA1TransformTailTwice(&head, blocks[0] + SHA1_HEAD_SIZE, blocks[1] + SHA1_HEAD_SIZE, two[0], two[1]);
        uint32_t whole[2][5];
        for (int k = 0; k < 2; k++) {
            memcpy(whole[k], state, sizeof(state));
            SHA1Transform(whole[k], blocks[k]);
        }
        ASSERT_EQ(0, memcmp(one, whole[0], sizeof(one)));
        ASSERT_EQ(0, memcmp(two[0], whole[0], sizeof(one)));
        ASSERT_EQ(0, memcmp(two[1], whole[1], sizeof(one)));
    }
}

TEST(Sha1, HeadServesBothTransformsWhicheverWasChosenWhenItWasMade) {
    // A 40-byte message in one padded block, its head prepared under one
    // choice of transform and its tail mixed under the other.
    std::string msg = "0123456789abcdef0123456789abcdef01234567";
    unsigned char block[SHA1_BLOCK_SIZE] = {};
    memcpy(block, msg.data(), msg.size());
    block[msg.size()] = 0x80;
    block[SHA1_BLOCK_SIZE - 2] = static_cast<unsigned char>((msg.size() * 8) >> 8);
    block[SHA1_BLOCK_SIZE - 1] = static_cast<unsigned char>(msg.size() * 8);
    for (bool portable_first : {true, false}) {
        SCOPED_TRACE(portable_first);
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1ForcePortable(portable_first);
        SHA1_HEAD head;
        SHA1HeadInit(&head, ctx.state, block);
        SHA1ForcePortable(!portable_first);
        uint32_t out[5];
        SHA1TransformTail(&head, block + SHA1_HEAD_SIZE, out);
        SHA1ForcePortable(false);
        unsigned char digest[SHA1_DIGEST_SIZE];
        for (int i = 0; i < 5; i++) {
            for (int k = 0; k < 4; k++) {
                digest[4 * i + k] = static_cast<unsigned char>(out[i] >> (24 - 8 * k));
            }
        }
        EXPECT_EQ(hex(digest, sizeof(digest)), sha1Hex(msg));
    }
}
