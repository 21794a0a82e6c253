#include "siphash.h"

#include "util.h"

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sipState {
    uint64_t v0, v1, v2, v3;
};

inline void sipRound(sipState &s) {
    s.v0 += s.v1;
    s.v1 = rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotl(s.v2, 32);
}

inline unsigned char lowerAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// One word of input, folded to lower case when asked: the eight bytes are
// mapped at once, each byte with its top bit clear and in 'A'..'Z' gaining
// 0x20.
inline uint64_t readWord(const unsigned char *p, bool nocase) {
    uint64_t w = readU64LE(p);
    if (nocase) {
        const uint64_t ones = 0x0101010101010101ULL;
        const uint64_t high = 0x8080808080808080ULL;
        uint64_t ascii = ~w & high;                             // bytes below 0x80
        uint64_t ge_a = (w & ~high) + ones * (0x80 - 'A');      // top bit set iff byte >= 'A'
        uint64_t gt_z = (w & ~high) + ones * (0x80 - 'Z' - 1);  // top bit set iff byte > 'Z'
        uint64_t upper = ascii & ge_a & ~gt_z;
        w |= upper >> 2;                                        // 0x80 >> 2 == 0x20
    }
    return w;
}

template <int C, int D, bool NoCase>
uint64_t sipHash(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]) {
    uint64_t k0 = readU64LE(key);
    uint64_t k1 = readU64LE(key + 8);
    sipState s = {
        .v0 = 0x736f6d6570736575ULL ^ k0,
        .v1 = 0x646f72616e646f6dULL ^ k1,
        .v2 = 0x6c7967656e657261ULL ^ k0,
        .v3 = 0x7465646279746573ULL ^ k1,
    };
    const unsigned char *end = in + (len - len % 8);
    for (const unsigned char *p = in; p != end; p += 8) {
        uint64_t m = readWord(p, NoCase);
        s.v3 ^= m;
#pragma GCC unroll 4
        for (int i = 0; i < C; i++) {
            sipRound(s);
        }
        s.v0 ^= m;
    }
    // The last word: the remaining bytes, then the length's low byte on top.
    // A switch, not a loop: short names are common, and each byte lands at
    // a constant shift.
    auto at = [&](int i) {
        unsigned char c = end[i];
        return static_cast<uint64_t>(NoCase ? lowerAscii(c) : c) << (8 * i);
    };
    uint64_t b = static_cast<uint64_t>(len) << 56;
    switch (len % 8) {
    case 7: b |= at(6); [[fallthrough]];
    case 6: b |= at(5); [[fallthrough]];
    case 5: b |= at(4); [[fallthrough]];
    case 4: b |= at(3); [[fallthrough]];
    case 3: b |= at(2); [[fallthrough]];
    case 2: b |= at(1); [[fallthrough]];
    case 1: b |= at(0); break;
    default: break;
    }
    s.v3 ^= b;
#pragma GCC unroll 4
    for (int i = 0; i < C; i++) {
        sipRound(s);
    }
    s.v0 ^= b;
    s.v2 ^= 0xff;
#pragma GCC unroll 4
    for (int i = 0; i < D; i++) {
        sipRound(s);
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

uint64_t siphash13(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]) {
    return sipHash<1, 3, false>(in, len, key);
}

uint64_t siphash13NoCase(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]) {
    return sipHash<1, 3, true>(in, len, key);
}

uint64_t siphash24(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]) {
    return sipHash<2, 4, false>(in, len, key);
}
