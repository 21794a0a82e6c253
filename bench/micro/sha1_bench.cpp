// Cost of one compression of a 64-byte block, of a job-ID-shaped block
// whole or after its first half prepared once, and of a whole digest of
// the size job IDs hash: the 40-byte seed plus an eight-byte counter.
#include "sha1.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

// The dispatching transform (the processor's SHA instructions where it has
// them) and the portable one.
template <void (*TRANSFORM)(uint32_t *, const unsigned char *)>
static void BM_SHA1Transform(benchmark::State &state) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    unsigned char block[SHA1_BLOCK_SIZE];
    for (size_t i = 0; i < sizeof(block); i++) {
        block[i] = static_cast<unsigned char>(i * 7);
    }
    for (auto _ : state) {
        TRANSFORM(h, block);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SHA1_BLOCK_SIZE);
    state.SetLabel(TRANSFORM == SHA1TransformPortable ? "portable"
                   : SHA1UsesCpuInstructions()        ? "cpu instructions"
                                                      : "portable (no cpu instructions)");
}
BENCHMARK_TEMPLATE(BM_SHA1Transform, SHA1Transform)->Name("BM_SHA1Transform");
BENCHMARK_TEMPLATE(BM_SHA1Transform, SHA1TransformPortable)->Name("BM_SHA1TransformPortable");

// The SHA-1 start state, a job-ID-shaped 40-byte seed, and the first half
// of its block prepared once.
struct idBlockSeed {
    uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    unsigned char seed[40];
    SHA1_HEAD head;
    idBlockSeed() {
        for (size_t i = 0; i < sizeof(seed); i++) {
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        SHA1HeadInit(&head, iv, seed);
    }
};

// One job-ID-shaped block (a 40-byte seed, an eight-byte counter, the
// padding): built whole and compressed (arg 0), or only its second half
// built and mixed after the first half prepared once (arg 1). Each counter
// is taken from the previous digest, so the figure is the latency of
// building and compressing, as an ID made ahead waits for it.
static void BM_SHA1IdBlock(benchmark::State &state) {
    idBlockSeed ids;
    const uint32_t *iv = ids.iv;
    const unsigned char *seed = ids.seed;
    const SHA1_HEAD &head = ids.head;
    bool tail_only = state.range(0) != 0;
    uint32_t out[5] = {};
    for (auto _ : state) {
        uint64_t counter = out[0];
        if (tail_only) {
            unsigned char tail[SHA1_HEAD_SIZE] = {};
            memcpy(tail, seed + SHA1_HEAD_SIZE, 8);
            memcpy(tail + 8, &counter, 8);
            tail[16] = 0x80;
            tail[SHA1_HEAD_SIZE - 2] = 0x01; // 384 bits
            tail[SHA1_HEAD_SIZE - 1] = 0x80;
            SHA1TransformTail(&head, tail, out);
        } else {
            unsigned char block[SHA1_BLOCK_SIZE] = {};
            memcpy(block, seed, sizeof(ids.seed));
            memcpy(block + 40, &counter, 8);
            block[48] = 0x80;
            block[SHA1_BLOCK_SIZE - 2] = 0x01;
            block[SHA1_BLOCK_SIZE - 1] = 0x80;
            memcpy(out, iv, sizeof(out));
            SHA1Transform(out, block);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(tail_only ? "second half" : "whole block");
}
BENCHMARK(BM_SHA1IdBlock)->Arg(0)->Arg(1);

// Two such second halves mixed at once, each counter from the digest
// before: the time per ID is half the figure.
static void BM_SHA1IdBlockTwice(benchmark::State &state) {
    idBlockSeed ids;
    const unsigned char *seed = ids.seed;
    const SHA1_HEAD &head = ids.head;
    uint32_t out[2][5] = {};
    for (auto _ : state) {
        unsigned char tail[2][SHA1_HEAD_SIZE] = {};
        for (int k = 0; k < 2; k++) {
            uint64_t counter = out[1][0] + static_cast<uint64_t>(k);
            memcpy(tail[k], seed + SHA1_HEAD_SIZE, 8);
            memcpy(tail[k] + 8, &counter, 8);
            tail[k][16] = 0x80;
            tail[k][SHA1_HEAD_SIZE - 2] = 0x01;
            tail[k][SHA1_HEAD_SIZE - 1] = 0x80;
        }
        SHA1TransformTailTwice(&head, tail[0], tail[1], out[0], out[1]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SHA1IdBlockTwice);

static void BM_SHA1Digest(benchmark::State &state) {
    unsigned char input[64];
    memset(input, 0x5a, sizeof(input));
    size_t len = static_cast<size_t>(state.range(0));
    uint64_t counter = 0;
    for (auto _ : state) {
        counter++;
        memcpy(input, &counter, sizeof(counter));
        SHA1_CTX ctx;
        unsigned char digest[SHA1_DIGEST_SIZE];
        SHA1Init(&ctx);
        SHA1Update(&ctx, input, len);
        SHA1Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_SHA1Digest)->Arg(48)->Arg(64);

BENCHMARK_MAIN();
