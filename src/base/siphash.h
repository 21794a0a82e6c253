#pragma once
// SipHash: a keyed 64-bit hash, the hash of every table whose keys come from
// outside. Without the 128-bit key, nobody can build inputs that share a
// hash, so a client choosing queue names (or a peer choosing node names)
// cannot pile them into one bucket chain.
//
// Two round counts: 1-3 (one compression round per 8-byte word, three at the
// end), the one the tables use for speed on short keys, and 2-4, the
// original parameters, kept so the implementation is checked against the
// published test vectors. Words are read little-endian, so a value is the
// same on every host. Pure functions; safe on any thread.

#include <cstddef>
#include <cstdint>

inline constexpr size_t SIPHASH_KEY_LEN = 16;

// SipHash-1-3 of len bytes under key.
[[nodiscard]] uint64_t siphash13(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]);
// The same over the bytes mapped to lower case (ASCII only, whatever the
// locale), so keys equal without regard to case hash alike.
[[nodiscard]] uint64_t siphash13NoCase(const unsigned char *in, size_t len,
                                       const unsigned char key[SIPHASH_KEY_LEN]);
// SipHash-2-4 of len bytes under key.
[[nodiscard]] uint64_t siphash24(const unsigned char *in, size_t len, const unsigned char key[SIPHASH_KEY_LEN]);
