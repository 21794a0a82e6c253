// Cost of one compression of a 64-byte block, and of a whole digest of the
// size job IDs hash: the 40-byte seed plus an eight-byte counter.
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
