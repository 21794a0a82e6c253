#pragma once
// Byte-order helpers: every binary format of the system (bus messages, job
// records, digests) is written and read through these, one field at a time.
// Pure and safe from any thread; includes nothing of ours, so the digests
// below util can use them.

#include <cstdint>

// ---- Byte order --------------------------------------------------------------
// Fields of binary formats go through these one at a time: one shifted byte per
// statement, which the compiler folds into a single move or byte swap, and
// never depends on the host's layout.

inline void writeU16BE(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void writeU16LE(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void writeU32BE(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void writeU32LE(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void writeU64BE(unsigned char *p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 56);
    p[1] = static_cast<unsigned char>(v >> 48);
    p[2] = static_cast<unsigned char>(v >> 40);
    p[3] = static_cast<unsigned char>(v >> 32);
    p[4] = static_cast<unsigned char>(v >> 24);
    p[5] = static_cast<unsigned char>(v >> 16);
    p[6] = static_cast<unsigned char>(v >> 8);
    p[7] = static_cast<unsigned char>(v);
}

inline void writeU64LE(unsigned char *p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    p[4] = static_cast<unsigned char>(v >> 32);
    p[5] = static_cast<unsigned char>(v >> 40);
    p[6] = static_cast<unsigned char>(v >> 48);
    p[7] = static_cast<unsigned char>(v >> 56);
}

[[nodiscard]] inline uint16_t readU16BE(const unsigned char *p) {
    uint16_t v = static_cast<uint16_t>(p[0]) << 8;
    v |= static_cast<uint16_t>(p[1]);
    return v;
}

[[nodiscard]] inline uint16_t readU16LE(const unsigned char *p) {
    uint16_t v = static_cast<uint16_t>(p[0]);
    v |= static_cast<uint16_t>(p[1]) << 8;
    return v;
}

[[nodiscard]] inline uint32_t readU32BE(const unsigned char *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) << 24;
    v |= static_cast<uint32_t>(p[1]) << 16;
    v |= static_cast<uint32_t>(p[2]) << 8;
    v |= static_cast<uint32_t>(p[3]);
    return v;
}

[[nodiscard]] inline uint32_t readU32LE(const unsigned char *p) {
    uint32_t v = static_cast<uint32_t>(p[0]);
    v |= static_cast<uint32_t>(p[1]) << 8;
    v |= static_cast<uint32_t>(p[2]) << 16;
    v |= static_cast<uint32_t>(p[3]) << 24;
    return v;
}

[[nodiscard]] inline uint64_t readU64BE(const unsigned char *p) {
    uint64_t v = static_cast<uint64_t>(p[0]) << 56;
    v |= static_cast<uint64_t>(p[1]) << 48;
    v |= static_cast<uint64_t>(p[2]) << 40;
    v |= static_cast<uint64_t>(p[3]) << 32;
    v |= static_cast<uint64_t>(p[4]) << 24;
    v |= static_cast<uint64_t>(p[5]) << 16;
    v |= static_cast<uint64_t>(p[6]) << 8;
    v |= static_cast<uint64_t>(p[7]);
    return v;
}

[[nodiscard]] inline uint64_t readU64LE(const unsigned char *p) {
    uint64_t v = static_cast<uint64_t>(p[0]);
    v |= static_cast<uint64_t>(p[1]) << 8;
    v |= static_cast<uint64_t>(p[2]) << 16;
    v |= static_cast<uint64_t>(p[3]) << 24;
    v |= static_cast<uint64_t>(p[4]) << 32;
    v |= static_cast<uint64_t>(p[5]) << 40;
    v |= static_cast<uint64_t>(p[6]) << 48;
    v |= static_cast<uint64_t>(p[7]) << 56;
    return v;
}
