#pragma once
// SHA-1 message digest (FIPS 180-1): 20-byte digests over byte strings of any
// length, fed in pieces. Used for random identifiers and job IDs, where it
// spreads a seed and a counter; nothing relies on it for security.
//
// Thread safety: a context belongs to one thread; the functions keep no
// state but the choice of transform, made once (SHA1ForcePortable changes it
// for every thread).

#include <cstddef>
#include <cstdint>

inline constexpr size_t SHA1_BLOCK_SIZE = 64;
inline constexpr size_t SHA1_DIGEST_SIZE = 20;

struct SHA1_CTX {
    uint32_t state[5];                  // H0..H4, the running hash
    uint64_t count;                     // bytes fed so far
    unsigned char buffer[SHA1_BLOCK_SIZE]; // the incomplete block, count % 64 bytes
};

// Blocks that share their first half (a fixed seed, say, followed by a
// counter): the eight rounds that read only the first half are done once,
// by SHA1HeadInit, and each block then costs the other 72.
inline constexpr size_t SHA1_HEAD_SIZE = 32;

struct SHA1_HEAD {
    uint32_t start[5];             // the state the blocks are mixed into
    uint32_t mid[5];               // portable rounds: the variables after round 7
    uint32_t w[8];                 // the first half's words
    alignas(16) uint32_t lanes[4][4]; // the SHA instructions' state after round 7
    bool lanes_set;                // lanes are filled (the processor has the instructions)
};

// Starts a new digest.
void SHA1Init(SHA1_CTX *context);
// Feeds len bytes of data.
void SHA1Update(SHA1_CTX *context, const void *data, size_t len);
// Pads the message, writes the 20-byte digest and wipes the context, which
// must be initialised again before reuse.
void SHA1Final(unsigned char digest[SHA1_DIGEST_SIZE], SHA1_CTX *context);
// Mixes one 64-byte block into the five state words, with the processor's
// SHA instructions when it has them (checked once), else in portable code.
void SHA1Transform(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]);
// The portable form, whatever the processor offers.
void SHA1TransformPortable(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]);
// Prepares head for blocks that start with these 32 bytes, to be mixed
// into state (kept in the head; state itself is not changed).
void SHA1HeadInit(SHA1_HEAD *head, const uint32_t state[5], const unsigned char bytes[SHA1_HEAD_SIZE]);
// Writes to out what SHA1Transform leaves in the head's state for the block
// of the head's 32 bytes followed by these 32.
void SHA1TransformTail(const SHA1_HEAD *head, const unsigned char tail[SHA1_HEAD_SIZE], uint32_t out[5]);
// SHA1TransformTail for two blocks of one head at once: with the SHA
// instructions, in little more than the time of one.
void SHA1TransformTailTwice(const SHA1_HEAD *head, const unsigned char tail0[SHA1_HEAD_SIZE],
                            const unsigned char tail1[SHA1_HEAD_SIZE], uint32_t out0[5], uint32_t out1[5]);
// True when SHA1Transform runs on the processor's SHA instructions.
bool SHA1UsesCpuInstructions();
// For tests and benchmarks: makes SHA1Transform (and so every digest) use
// the portable form when true, or choose by the processor again when false.
void SHA1ForcePortable(bool portable);
