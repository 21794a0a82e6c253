#pragma once
// Small shared helpers: strict number conversions, glob matching, random
// identifiers, path helpers and the wall clock; the byte-order helpers every
// binary format is written and read through come with it (byteorder.h).
// Nothing here keeps state except the random-identifier seed.
//
// Thread safety: the conversions, the matcher and the byte-order helpers are
// pure and safe anywhere; getRandomHexChars keeps an unlocked process-wide
// seed and counter and is for the main thread only.

#include <cstddef>
#include <cstdint>

#include "byteorder.h"
#include "sds.h"

// Milliseconds since the epoch.
typedef int64_t mstime_t;

// Microseconds and milliseconds since the epoch, from the real-time clock.
long long ustime();
long long mstime();

// ---- Number conversions ----------------------------------------------------

// Room for the text of any 64-bit integer, sign and terminator included.
inline constexpr size_t LONG_STR_SIZE = 21;

// Number of decimal digits of v (1 for 0).
uint32_t digits10(uint64_t v);
// Number of characters of the decimal text of v: one more when negative.
uint32_t sdigits10(int64_t v);

// Writes the decimal text of value and a NUL into dst and returns the text's
// length. Returns 0 when dst (dstlen bytes) cannot hold text and terminator;
// dst's content is then unspecified.
int ll2string(char *dst, size_t dstlen, long long value);

// Strict parse of exactly slen bytes: an optional '-', then a digit 1-9 and
// more digits, or the single "0". No spaces, no '+', no leading zeros, no
// "-0", nothing after the digits, no overflow. Returns 1 and stores the
// result into *value (if not null), or returns 0 leaving *value untouched.
[[nodiscard]] int string2ll(const char *s, size_t slen, long long *value);
// The same for a long.
[[nodiscard]] int string2l(const char *s, size_t slen, long *lval);

// Parses a memory size: an optional '-', decimal digits, and an optional
// unit (case-insensitive) b = 1, k = 1000, kb = 1024, m = 10^6, mb = 2^20,
// g = 10^9, gb = 2^30. *err (if not null) is 0 on success, 1 for an unknown
// unit (the number is then taken with multiplier 1), for a number part of
// 128 bytes or more (result LLONG_MAX), and for a number or product that does
// not fit in 64 bits (result saturated at LLONG_MAX or LLONG_MIN). An empty
// number part gives 0.
[[nodiscard]] long long memtoll(const char *p, int *err);

// ---- Glob matching -----------------------------------------------------------

// Glob-style match of the whole string: '*' any run, '?' any one byte,
// "[...]" a set ('^' negates, "a-z" ranges in either order, '\' escapes),
// '\' outside a set makes the next byte literal. With nocase, letters compare
// lowered (escaped bytes inside a set compare exactly). Returns 1 or 0.
// Patterns with more than STRINGMATCH_MAX_NESTING non-adjacent stars do not
// match, so a hostile pattern cannot exhaust the stack.
inline constexpr int STRINGMATCH_MAX_NESTING = 1000;
[[nodiscard]] int stringmatchlen(const char *pattern, size_t plen, const char *string, size_t slen,
                                 int nocase);
// The same on NUL-terminated texts.
[[nodiscard]] int stringmatch(const char *pattern, const char *string, int nocase);

// ---- Fast pseudo-random numbers ----------------------------------------------

// xorshift64* for choices that need spread, not secrecy (skiplist levels,
// sampling): no lock and no system call, unlike random(). Main thread only;
// fastRandomSeed() at start makes runs differ.
inline uint64_t fast_random_state = 0x9E3779B97F4A7C15ULL;

inline void fastRandomSeed(uint64_t seed) {
    fast_random_state = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
}

[[nodiscard]] inline uint64_t fastRandom() {
    uint64_t x = fast_random_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    fast_random_state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

// ---- Random identifiers and paths --------------------------------------------

// Fills p with len random lower-case hexadecimal characters, no terminator.
// Each character carries 4 bits from a SHA-1 stream seeded once from
// /dev/urandom; while the seed is unavailable, from the time, the pid and
// rand(). Main thread only.
void getRandomHexChars(char *p, size_t len);

// New sds with an absolute form of filename: surrounding spaces, CR, LF and
// tabs trimmed; a relative name is appended to the current directory after
// resolving only its leading "../" components (inner "..", "." are kept as
// written). Null when the current directory cannot be read. The caller frees
// the result with sdsfree.
[[nodiscard]] sds getAbsolutePath(const char *filename);

// True when path contains neither '/' nor '\'.
[[nodiscard]] int pathIsBaseName(const char *path);

// Makes the directory entry of path durable: fsyncs the directory holding it
// (the current one for a base name), so that a file just created or renamed
// into place keeps its name across a power loss. Returns 0, or -1 with errno
// set by the failed open or fsync.
[[nodiscard]] int fsyncParentDir(const char *path);
