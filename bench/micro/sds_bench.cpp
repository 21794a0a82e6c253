// Append and formatting costs of dynamic strings: the query buffer and reply
// paths append many small pieces and format a header per reply.

#include <benchmark/benchmark.h>

#include "sds.h"

namespace {

// Appends piece-sized chunks from empty up to the target size; reports the
// time per append, so the amortised growth (doubling, then 1 MB steps) shows
// as a flat figure across sizes.
void BM_SdsCatlenSmallPieces(benchmark::State &state) {
    const size_t target = static_cast<size_t>(state.range(0));
    const size_t piece = static_cast<size_t>(state.range(1));
    char chunk[256];
    for (size_t i = 0; i < sizeof(chunk); i++) {
        chunk[i] = static_cast<char>('a' + i % 26);
    }
    const size_t appends = target / piece;
    for (auto _ : state) {
        sds s = sdsempty();
        for (size_t i = 0; i < appends; i++) {
            s = sdscatlen(s, chunk, piece);
        }
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appends * piece));
    state.counters["per_append"] = benchmark::Counter(
        static_cast<double>(appends), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SdsCatlenSmallPieces)
    ->ArgsProduct({{64 << 10, 1 << 20, 4 << 20}, {16, 100}})
    ->Unit(benchmark::kMillisecond);

// Typical bulk lengths: a short job ID field, a body, a large body.
constexpr unsigned long long kReplyLens[] = {5, 40, 1000, 65536, 1048576, 7, 300, 12};
constexpr size_t kReplyLensCount = sizeof(kReplyLens) / sizeof(kReplyLens[0]);

// A bulk reply header ("$<len>\r\n") formatted into a reused buffer, as the
// reply path does per value. Argument 1 uses 20-digit lengths, the worst case.
void BM_SdsCatfmtReplyHeader(benchmark::State &state) {
    const bool widest = state.range(0) != 0;
    sds s = sdsMakeRoomFor(sdsempty(), 64);
    size_t i = 0;
    for (auto _ : state) {
        unsigned long long len = widest ? 18446744073709551615ULL - i : kReplyLens[i % kReplyLensCount];
        sdsclear(s);
        s = sdscatfmt(s, "$%U\r\n", len);
        benchmark::DoNotOptimize(s);
        i++;
    }
    sdsfree(s);
}
BENCHMARK(BM_SdsCatfmtReplyHeader)->Arg(0)->Arg(1);

// The same header through vsnprintf, for comparison.
void BM_SdsCatprintfReplyHeader(benchmark::State &state) {
    const bool widest = state.range(0) != 0;
    sds s = sdsMakeRoomFor(sdsempty(), 64);
    size_t i = 0;
    for (auto _ : state) {
        unsigned long long len = widest ? 18446744073709551615ULL - i : kReplyLens[i % kReplyLensCount];
        sdsclear(s);
        s = sdscatprintf(s, "$%llu\r\n", len);
        benchmark::DoNotOptimize(s);
        i++;
    }
    sdsfree(s);
}
BENCHMARK(BM_SdsCatprintfReplyHeader)->Arg(0)->Arg(1);

// A multi-field line (client description style) built from a fresh string.
void BM_SdsCatfmtClientLine(benchmark::State &state) {
    sds name = sdsnew("worker-17");
    for (auto _ : state) {
        sds s = sdscatfmt(sdsempty(), "id=%U addr=%s:%i fd=%i name=%S age=%I idle=%I\n", 123456ULL, "127.0.0.1",
                          54321, 17, name, 3600LL, 2LL);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    sdsfree(name);
}
BENCHMARK(BM_SdsCatfmtClientLine);

} // namespace

BENCHMARK_MAIN();
