#include "sha1.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "byteorder.h"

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
[[gnu::always_inline]] static inline uint32_t sha1Expand(uint32_t w[16], int t) {
    uint32_t v = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
}

// One round t: e takes the new value, b is rotated.
template <int F, uint32_t K>
[[gnu::always_inline]] static inline void sha1Round(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e,
                                                   uint32_t w[16], int t) {
    e += std::rotl(a, 5) + sha1F<F>(b, c, d) + K + (t < 16 ? w[t] : sha1Expand(w, t));
    b = std::rotl(b, 30);
}

// Five rounds starting at round t. Rather than shifting a..e along after
// every round, each round rotates the roles of the five variables; after
// five rounds they are back in their starting roles, so nothing is moved.
template <int F, uint32_t K>
[[gnu::always_inline]] static inline void sha1FiveRounds(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                  uint32_t w[16], int t) {
    sha1Round<F, K>(a, b, c, d, e, w, t);
    sha1Round<F, K>(e, a, b, c, d, w, t + 1);
    sha1Round<F, K>(d, e, a, b, c, w, t + 2);
    sha1Round<F, K>(c, d, e, a, b, w, t + 3);
    sha1Round<F, K>(b, c, d, e, a, w, t + 4);
}

// Rounds 10 to 79, the variables in their starting roles. Written out so
// every round index is a constant: the schedule test folds away and the
// rounds need no loop.
[[gnu::always_inline]] static inline void sha1RoundsFrom10(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                                          uint32_t &e, uint32_t w[16]) {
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
}

// Rounds 0 to 7 read only the block's first eight words. After them the
// variables' roles have turned by three, which rounds 8 and 9 undo.
[[gnu::always_inline]] static inline void sha1RoundsTo8(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                                       uint32_t &e, uint32_t w[16]) {
    sha1FiveRounds<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 0);
    sha1Round<SHA1_CHOOSE, SHA1_K0>(a, b, c, d, e, w, 5);
    sha1Round<SHA1_CHOOSE, SHA1_K0>(e, a, b, c, d, w, 6);
    sha1Round<SHA1_CHOOSE, SHA1_K0>(d, e, a, b, c, w, 7);
}

[[gnu::always_inline]] static inline void sha1Rounds8And9(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                                         uint32_t &e, uint32_t w[16]) {
    sha1Round<SHA1_CHOOSE, SHA1_K0>(c, d, e, a, b, w, 8);
    sha1Round<SHA1_CHOOSE, SHA1_K0>(b, c, d, e, a, w, 9);
}

void SHA1TransformPortable(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]) {
    uint32_t w[16];
    for (int t = 0; t < 16; t++) {
        w[t] = readU32BE(buffer + 4 * t);
    }

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    sha1RoundsTo8(a, b, c, d, e, w);
    sha1Rounds8And9(a, b, c, d, e, w);
    sha1RoundsFrom10(a, b, c, d, e, w);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

static void sha1HeadPortable(SHA1_HEAD *head, const uint32_t state[5], const unsigned char bytes[SHA1_HEAD_SIZE]) {
    uint32_t w[16] = {};
    for (int t = 0; t < 8; t++) {
        w[t] = readU32BE(bytes + 4 * t);
        head->w[t] = w[t];
    }
    uint32_t v[5];
    memcpy(v, state, sizeof(v));
    sha1RoundsTo8(v[0], v[1], v[2], v[3], v[4], w);
    memcpy(head->mid, v, sizeof(v));
}

static void sha1TailPortable(const SHA1_HEAD *head, const unsigned char tail[SHA1_HEAD_SIZE], uint32_t out[5]) {
    uint32_t w[16];
    for (int t = 0; t < 8; t++) {
        w[t] = head->w[t];
        w[t + 8] = readU32BE(tail + 4 * t);
    }
    uint32_t a = head->mid[0];
    uint32_t b = head->mid[1];
    uint32_t c = head->mid[2];
    uint32_t d = head->mid[3];
    uint32_t e = head->mid[4];
    sha1Rounds8And9(a, b, c, d, e, w);
    sha1RoundsFrom10(a, b, c, d, e, w);
    out[0] = head->start[0] + a;
    out[1] = head->start[1] + b;
    out[2] = head->start[2] + c;
    out[3] = head->start[3] + d;
    out[4] = head->start[4] + e;
}

#if defined(__x86_64__)
// The SHA extensions do four rounds per instruction. The state is kept as
// ABCD in one register (A in the top lane) and E in the top lane of another;
// the schedule lives in four registers of four words, each group of four
// rounds advancing it by one register's worth.
namespace {

struct Sha1Lanes {
    __m128i abcd;
    __m128i e0;
    __m128i e1;
    __m128i msg[4];
};

// Group G covers rounds 4G to 4G + 3; its words are msg[G % 4].
template <int G>
[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1Group(Sha1Lanes &s) {
    constexpr int FUNC = G / 5;
    __m128i &cur = (G % 2 == 0) ? s.e0 : s.e1;
    __m128i &other = (G % 2 == 0) ? s.e1 : s.e0;
    if constexpr (G == 0) {
        cur = _mm_add_epi32(cur, s.msg[0]);
    } else {
        cur = _mm_sha1nexte_epu32(cur, s.msg[G % 4]);
    }
    other = s.abcd;
    if constexpr (G >= 3 && G <= 18) {
        s.msg[(G + 1) % 4] = _mm_sha1msg2_epu32(s.msg[(G + 1) % 4], s.msg[G % 4]);
    }
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, cur, FUNC);
    if constexpr (G >= 1 && G <= 16) {
        s.msg[(G + 3) % 4] = _mm_sha1msg1_epu32(s.msg[(G + 3) % 4], s.msg[G % 4]);
    }
    if constexpr (G >= 2 && G <= 17) {
        s.msg[(G + 2) % 4] = _mm_xor_si128(s.msg[(G + 2) % 4], s.msg[G % 4]);
    }
}

template <int FROM, size_t... G>
[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1GroupsFrom(Sha1Lanes &s,
                                                                          std::index_sequence<G...>) {
    (sha1Group<FROM + static_cast<int>(G)>(s), ...);
}

// Words are big-endian in the block: reverse the bytes of each lane and
// the order of the lanes, so the first word sits in the top lane.
[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline __m128i sha1LoadWords(const unsigned char *p) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), byte_swap);
}

[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1LanesStart(Sha1Lanes &s, const uint32_t state[5]) {
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    s.e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    s.e1 = _mm_setzero_si128();
}

// After the last (odd) group e0 holds the ABCD from which E is derived.
[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1LanesFinish(Sha1Lanes &s, __m128i abcd_start,
                                                                           __m128i e_start, uint32_t out[5]) {
    s.e0 = _mm_sha1nexte_epu32(s.e0, e_start);
    s.abcd = _mm_add_epi32(s.abcd, abcd_start);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi32(s.abcd, 0x1B));
    out[4] = static_cast<uint32_t>(_mm_extract_epi32(s.e0, 3));
}

[[gnu::target("sha,sse4.1")]] void sha1TransformCpu(uint32_t state[5],
                                                   const unsigned char buffer[SHA1_BLOCK_SIZE]) {
    Sha1Lanes s;
    sha1LanesStart(s, state);
    for (int i = 0; i < 4; i++) {
        s.msg[i] = sha1LoadWords(buffer + 16 * i);
    }
    const __m128i abcd_start = s.abcd;
    const __m128i e_start = s.e0;
    sha1GroupsFrom<0>(s, std::make_index_sequence<20>{});
    sha1LanesFinish(s, abcd_start, e_start, state);
}

[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1LanesFromHead(Sha1Lanes &s, const SHA1_HEAD *head,
                                                                             const unsigned char *tail) {
    const auto *lanes = reinterpret_cast<const __m128i *>(head->lanes);
    s.abcd = _mm_load_si128(lanes + 0);
    s.e0 = _mm_load_si128(lanes + 1);
    s.e1 = _mm_setzero_si128();
    s.msg[0] = _mm_load_si128(lanes + 2);
    s.msg[1] = _mm_load_si128(lanes + 3);
    s.msg[2] = sha1LoadWords(tail);
    s.msg[3] = sha1LoadWords(tail + 16);
}

// Groups 2 to 19 of two blocks, a group of one then of the other: each
// waits on its own previous group alone, so the two run in the time of
// little more than one. Fourteen registers, so no more than two fit.
template <size_t... G>
[[gnu::always_inline, gnu::target("sha,sse4.1")]] inline void sha1GroupsFrom2Twice(Sha1Lanes &s, Sha1Lanes &t,
                                                                               std::index_sequence<G...>) {
    ((sha1Group<2 + static_cast<int>(G)>(s), sha1Group<2 + static_cast<int>(G)>(t)), ...);
}

// Groups 0 and 1 (rounds 0 to 7) read the first two schedule registers
// alone; after them the state is ABCD, the E that group 2 derives its own
// from, and those two registers (the first advanced by group 1).
[[gnu::target("sha,sse4.1")]] void sha1HeadCpu(SHA1_HEAD *head, const uint32_t state[5],
                                              const unsigned char bytes[SHA1_HEAD_SIZE]) {
    Sha1Lanes s;
    sha1LanesStart(s, state);
    s.msg[0] = sha1LoadWords(bytes);
    s.msg[1] = sha1LoadWords(bytes + 16);
    s.msg[2] = s.msg[3] = _mm_setzero_si128();
    sha1GroupsFrom<0>(s, std::make_index_sequence<2>{});
    auto *lanes = reinterpret_cast<__m128i *>(head->lanes);
    _mm_store_si128(lanes + 0, s.abcd);
    _mm_store_si128(lanes + 1, s.e0);
    _mm_store_si128(lanes + 2, s.msg[0]);
    _mm_store_si128(lanes + 3, s.msg[1]);
}

[[gnu::target("sha,sse4.1")]] void sha1TailCpu(const SHA1_HEAD *head, const unsigned char tail[SHA1_HEAD_SIZE],
                                              uint32_t out[5]) {
    Sha1Lanes s;
    sha1LanesFromHead(s, head, tail);
    sha1GroupsFrom<2>(s, std::make_index_sequence<18>{});
    Sha1Lanes start;
    sha1LanesStart(start, head->start);
    sha1LanesFinish(s, start.abcd, start.e0, out);
}

[[gnu::target("sha,sse4.1")]] void sha1TailCpuTwice(const SHA1_HEAD *head, const unsigned char *tail0,
                                                   const unsigned char *tail1, uint32_t out0[5], uint32_t out1[5]) {
    Sha1Lanes s;
    Sha1Lanes t;
    sha1LanesFromHead(s, head, tail0);
    sha1LanesFromHead(t, head, tail1);
    sha1GroupsFrom2Twice(s, t, std::make_index_sequence<18>{});
    Sha1Lanes start;
    sha1LanesStart(start, head->start);
    sha1LanesFinish(s, start.abcd, start.e0, out0);
    sha1LanesFinish(t, start.abcd, start.e0, out1);
}

bool cpuHasShaInstructions() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    bool ssse3 = (ecx & bit_SSSE3) != 0;
    bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

} // namespace
#endif

using Sha1TransformFn = void (*)(uint32_t *, const unsigned char *);

static Sha1TransformFn pickSha1Transform() {
#if defined(__x86_64__)
    if (cpuHasShaInstructions()) {
        return sha1TransformCpu;
    }
#endif
    return SHA1TransformPortable;
}

// Chosen on first use (so no static constructor order matters); job IDs
// hash one block each, so this is on the ADDJOB path.
// Relaxed atomics: threads racing on the first use store the same value,
// and a load is a plain move.
static std::atomic<Sha1TransformFn> sha1_transform{nullptr};

static Sha1TransformFn sha1TransformImpl() {
    Sha1TransformFn fn = sha1_transform.load(std::memory_order_relaxed);
    if (fn == nullptr) [[unlikely]] {
        fn = pickSha1Transform();
        sha1_transform.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

void SHA1Transform(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]) {
    sha1TransformImpl()(state, buffer);
}

bool SHA1UsesCpuInstructions() {
    return sha1TransformImpl() != SHA1TransformPortable;
}

void SHA1ForcePortable(bool portable) {
    sha1_transform.store(portable ? SHA1TransformPortable : pickSha1Transform(), std::memory_order_relaxed);
}

void SHA1HeadInit(SHA1_HEAD *head, const uint32_t state[5], const unsigned char bytes[SHA1_HEAD_SIZE]) {
    memcpy(head->start, state, sizeof(head->start));
    sha1HeadPortable(head, state, bytes);
    head->lanes_set = false;
#if defined(__x86_64__)
    if (pickSha1Transform() == sha1TransformCpu) {
        sha1HeadCpu(head, state, bytes);
        head->lanes_set = true;
    }
#endif
}

void SHA1TransformTail(const SHA1_HEAD *head, const unsigned char tail[SHA1_HEAD_SIZE], uint32_t out[5]) {
#if defined(__x86_64__)
    if (head->lanes_set && sha1TransformImpl() == sha1TransformCpu) {
        sha1TailCpu(head, tail, out);
        return;
    }
#endif
    sha1TailPortable(head, tail, out);
}

void SHA1TransformTailTwice(const SHA1_HEAD *head, const unsigned char tail0[SHA1_HEAD_SIZE],
                            const unsigned char tail1[SHA1_HEAD_SIZE], uint32_t out0[5], uint32_t out1[5]) {
#if defined(__x86_64__)
    if (head->lanes_set && sha1TransformImpl() == sha1TransformCpu) {
        sha1TailCpuTwice(head, tail0, tail1, out0, out1);
        return;
    }
#endif
    sha1TailPortable(head, tail0, out0);
    sha1TailPortable(head, tail1, out1);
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
