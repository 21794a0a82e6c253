#include "sha1.h"

#include <bit>
#include <cstring>

#include "util.h"

static constexpr uint32_t SHA1_K0 = 0x5A827999;
static constexpr uint32_t SHA1_K1 = 0x6ED9EBA1;
static constexpr uint32_t SHA1_K2 = 0x8F1BBCDC;
static constexpr uint32_t SHA1_K3 = 0xCA62C1D6;

// The round functions, one per stage of twenty rounds; choose and majority
// in forms that need one operation fewer than the textbook ones.
enum : uint8_t { SHA1_CHOOSE, SHA1_PARITY, SHA1_MAJORITY };

template <int F>
static inline uint32_t sha1F(uint32_t b, uint32_t c, uint32_t d) {
    if constexpr (F == SHA1_CHOOSE) {
        return d ^ (b & (c ^ d));
    } else if constexpr (F == SHA1_MAJORITY) {
        return (b & c) | (d & (b | c));
    } else {
        return b ^ c ^ d;
    }
}

// The message schedule as a sliding window of sixteen words: word t
// replaces word t - 16, the oldest one it depends on, so the schedule takes
// 64 bytes instead of 320.
static inline uint32_t sha1Expand(uint32_t w[16], int t) {
    uint32_t v = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
}

// Five rounds starting at round t. Rather than shifting a..e along after
// every round, each round rotates the roles of the five variables; after
// five rounds they are back in their starting roles, so nothing is moved.
template <int F, uint32_t K>
static inline void sha1FiveRounds(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                  uint32_t w[16], int t) {
    e += std::rotl(a, 5) + sha1F<F>(b, c, d) + K + (t < 16 ? w[t] : sha1Expand(w, t));
    b = std::rotl(b, 30);
    d += std::rotl(e, 5) + sha1F<F>(a, b, c) + K + (t + 1 < 16 ? w[t + 1] : sha1Expand(w, t + 1));
    a = std::rotl(a, 30);
    c += std::rotl(d, 5) + sha1F<F>(e, a, b) + K + (t + 2 < 16 ? w[t + 2] : sha1Expand(w, t + 2));
    e = std::rotl(e, 30);
    b += std::rotl(c, 5) + sha1F<F>(d, e, a) + K + (t + 3 < 16 ? w[t + 3] : sha1Expand(w, t + 3));
    d = std::rotl(d, 30);
    a += std::rotl(b, 5) + sha1F<F>(c, d, e) + K + (t + 4 < 16 ? w[t + 4] : sha1Expand(w, t + 4));
    c = std::rotl(c, 30);
}

void SHA1Transform(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]) {
    uint32_t w[16];
    for (int t = 0; t < 16; t++) {
        w[t] = readU32BE(buffer + 4 * t);
    }

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    // Written out so every round index is a constant: the schedule
    // test folds away and the rounds need no loop.
    sha1FiveRounds<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 0);
    sha1FiveRounds<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 5);
    sha1FiveRounds<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 10);
    sha1FiveRounds<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 15);
    sha1FiveRounds<SHA1_PARITY, SHA1_K1>(a, b, c, d, e, w, 20);
    sha1FiveRounds<SHA1_PARITY, SHA1_K1>(a, b, c, d, e, w, 25);
    sha1FiveRounds<SHA1_PARITY, SHA1_K1>(a, b, c, d, e, w, 30);
    sha1FiveRounds<SHA1_PARITY, SHA1_K1>(a, b, c, d, e, w, 35);
    sha1FiveRounds<SHA1_MAJORITY, SHA1_K2>(a, b, c, d, e, w, 40);
    sha1FiveRounds<SHA1_MAJORITY, SHA1_K2>(a, b, c, d, e, w, 45);
    sha1FiveRounds<SHA1_MAJORITY, SHA1_K2>(a, b, c, d, e, w, 50);
    sha1FiveRounds<SHA1_MAJORITY, SHA1_K2>(a, b, c, d, e, w, 55);
    sha1FiveRounds<SHA1_PARITY, SHA1_K3>(a, b, c, d, e, w, 60);
    sha1FiveRounds<SHA1_PARITY, SHA1_K3>(a, b, c, d, e, w, 65);
    sha1FiveRounds<SHA1_PARITY, SHA1_K3>(a, b, c, d, e, w, 70);
    sha1FiveRounds<SHA1_PARITY, SHA1_K3>(a, b, c, d, e, w, 75);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count = 0;
}

void SHA1Update(SHA1_CTX *context, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t used = static_cast<size_t>(context->count % SHA1_BLOCK_SIZE);
    context->count += len;

    if (used > 0) {
        size_t take = SHA1_BLOCK_SIZE - used;
        if (take > len) {
            take = len;
        }
        memcpy(context->buffer + used, p, take);
        p += take;
        len -= take;
        if (used + take < SHA1_BLOCK_SIZE) {
            return;
        }
        SHA1Transform(context->state, context->buffer);
    }
    // Whole blocks straight from the input, without copying.
    while (len >= SHA1_BLOCK_SIZE) {
        SHA1Transform(context->state, p);
        p += SHA1_BLOCK_SIZE;
        len -= SHA1_BLOCK_SIZE;
    }
    if (len > 0) {
        memcpy(context->buffer, p, len);
    }
}

void SHA1Final(unsigned char digest[SHA1_DIGEST_SIZE], SHA1_CTX *context) {
    // Padding: one 1 bit, zeros up to 56 bytes into a block, then the
    // message length in bits as a big-endian 64-bit number.
    uint64_t bits = context->count * 8;
    unsigned char pad[SHA1_BLOCK_SIZE * 2];
    size_t used = static_cast<size_t>(context->count % SHA1_BLOCK_SIZE);
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    memset(pad, 0, padlen);
    pad[0] = 0x80;
    writeU64BE(pad + padlen, bits);
    SHA1Update(context, pad, padlen + 8);

    for (int i = 0; i < 5; i++) {
        writeU32BE(digest + 4 * i, context->state[i]);
    }
    // The context held the message's last bytes; leave nothing behind.
    memset(context, 0, sizeof(*context));
}
