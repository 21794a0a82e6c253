// Hash table micro-benchmarks on 40-byte identifier keys, the shape of the
// job and node registries: add, find and delete at 1k, 100k and 1M keys, and
// the latency of single insertions across a growth to 1M keys, to show that
// incremental rehashing spreads each resize over later operations.

#include "dict.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

inline constexpr int KEY_LEN = 40;

uint32_t idHash(const void *key) { return dictGenHashFunction(key, KEY_LEN); }
int idCompare(void *, const void *a, const void *b) { return memcmp(a, b, KEY_LEN) == 0; }
dictType idType = {.hashFunction = idHash, .keyCompare = idCompare};

// n distinct job-ID-like keys in one block, plus a shuffled probe order so
// lookups touch the table in no particular memory order.
struct KeySet {
    std::vector<char> bytes;
    std::vector<uint32_t> order;

    explicit KeySet(size_t n) : bytes(n * KEY_LEN), order(n) {
        static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static const char hex[] = "0123456789abcdef";
        static const char prefix[] = "T-a1b2c3d4-";
        std::mt19937_64 rng(n);
        for (size_t i = 0; i < n; i++) {
            char *k = &bytes[i * KEY_LEN];
            memcpy(k, prefix, 11);
            // The first four Base64 characters carry the index, so keys are
            // distinct whatever the random part draws.
            for (int j = 0; j < 4; j++) {
                k[11 + j] = b64[(i >> (6 * j)) & 63];
            }
            for (int j = 15; j < 35; j++) {
                k[j] = b64[rng() % 64];
            }
            k[35] = '-';
            for (int j = 36; j < 40; j++) {
                k[j] = hex[rng() % 16];
            }
            order[i] = static_cast<uint32_t>(i);
        }
        std::shuffle(order.begin(), order.end(), rng);
    }
    void *key(size_t i) { return &bytes[i * KEY_LEN]; }
    size_t size() const { return order.size(); }
};

KeySet &keysFor(size_t n) {
    // Built once per size and kept, so no benchmark pays for key generation.
    static std::vector<std::pair<size_t, KeySet *>> cache;
    for (auto &[size, set] : cache) {
        if (size == n) {
            return *set;
        }
    }
    KeySet *set = new KeySet(n);
    cache.emplace_back(n, set);
    return *set;
}

dict *buildTable(KeySet &keys) {
    dict *d = dictCreate(&idType, nullptr);
    for (size_t i = 0; i < keys.size(); i++) {
        dictAdd(d, keys.key(i), nullptr);
    }
    while (dictRehash(d, 1000)) {
    }
    return d;
}

void perOp(benchmark::State &state, size_t ops) {
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DictAdd(benchmark::State &state) {
    KeySet &keys = keysFor(static_cast<size_t>(state.range(0)));
    size_t ops = 0;
    for (auto _ : state) {
        dict *d = dictCreate(&idType, nullptr);
        for (size_t i = 0; i < keys.size(); i++) {
            dictAdd(d, keys.key(keys.order[i]), nullptr);
        }
        ops += keys.size();
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    perOp(state, ops);
}

void BM_DictFind(benchmark::State &state) {
    KeySet &keys = keysFor(static_cast<size_t>(state.range(0)));
    dict *d = buildTable(keys);
    size_t i = 0;
    size_t n = keys.size();
    for (auto _ : state) {
        dictEntry *de = dictFind(d, keys.key(keys.order[i]));
        benchmark::DoNotOptimize(de);
        if (++i == n) {
            i = 0;
        }
    }
    perOp(state, state.iterations());
    dictRelease(d);
}

// Lookups confined to the first range(1) keys of the probe order. With 100
// keys their buckets, entries and key bytes stay in cache and in the TLB, so
// this is the table's own per-lookup work at that size, apart from the memory
// latency random probes of a large table pay (see BM_DependentLoad); 1000
// keys of a 1M table already span more pages than the TLB holds.
void BM_DictFindHot(benchmark::State &state) {
    KeySet &keys = keysFor(static_cast<size_t>(state.range(0)));
    dict *d = buildTable(keys);
    const size_t hot = static_cast<size_t>(state.range(1));
    size_t i = 0;
    for (auto _ : state) {
        dictEntry *de = dictFind(d, keys.key(keys.order[i]));
        benchmark::DoNotOptimize(de);
        if (++i == hot) {
            i = 0;
        }
    }
    perOp(state, state.iterations());
    dictRelease(d);
}

// One dependent load at a random place in 64 MB (about the footprint of the
// 1M-key table with its keys): the floor under a random probe of it.
void BM_DependentLoad(benchmark::State &state) {
    const size_t n = (64u << 20) / sizeof(uint32_t);
    std::vector<uint32_t> next(n);
    std::vector<uint32_t> perm(n);
    for (size_t i = 0; i < n; i++) {
        perm[i] = static_cast<uint32_t>(i);
    }
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(1));
    for (size_t i = 0; i < n; i++) {
        next[perm[i]] = perm[(i + 1) % n];
    }
    uint32_t p = 0;
    for (auto _ : state) {
        p = next[p];
        benchmark::DoNotOptimize(p);
    }
    perOp(state, state.iterations());
}

void BM_DictFindMissing(benchmark::State &state) {
    KeySet &keys = keysFor(static_cast<size_t>(state.range(0)));
    dict *d = buildTable(keys);
    // Same keys with one byte changed: same length, never present.
    std::vector<char> missing(keys.bytes);
    for (size_t i = 0; i < keys.size(); i++) {
        missing[i * KEY_LEN] = 'X';
    }
    size_t i = 0;
    size_t n = keys.size();
    for (auto _ : state) {
        dictEntry *de = dictFind(d, &missing[keys.order[i] * KEY_LEN]);
        benchmark::DoNotOptimize(de);
        if (++i == n) {
            i = 0;
        }
    }
    perOp(state, state.iterations());
    dictRelease(d);
}

void BM_DictDelete(benchmark::State &state) {
    KeySet &keys = keysFor(static_cast<size_t>(state.range(0)));
    size_t ops = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dict *d = buildTable(keys);
        state.ResumeTiming();
        for (size_t i = 0; i < keys.size(); i++) {
            dictDelete(d, keys.key(keys.order[i]));
        }
        ops += keys.size();
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    perOp(state, ops);
}

using Clock = std::chrono::steady_clock;

int64_t nsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

double percentile(std::vector<int64_t> sorted, double p) {
    size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[idx]);
}

// Times every single dictAdd while a table grows from empty to 1M keys (20
// resizes), several rounds, and sets that against one full rehash of the
// 1M-key table done at once, which is what a non-incremental resize would
// cost the one insertion that triggers it.
void BM_DictAddLatencyAcrossGrowth(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int rounds = 5;
    KeySet &keys = keysFor(n);
    std::vector<int64_t> all;
    all.reserve(n * rounds);
    int64_t max_at_resize = 0;
    int64_t max_overall = 0;
    std::vector<int64_t> round_max;
    int64_t full_rehash_ns = 0;
    int64_t clock_ns = 0;

    for (auto _ : state) {
        // Cost of reading the clock itself, to read the figures against.
        std::vector<int64_t> probe(1000);
        for (auto &p : probe) {
            Clock::time_point a = Clock::now();
            p = nsBetween(a, Clock::now());
        }
        std::sort(probe.begin(), probe.end());
        clock_ns = probe[probe.size() / 2];

        for (int r = 0; r < rounds; r++) {
            dict *d = dictCreate(&idType, nullptr);
            int64_t rmax = 0;
            for (size_t i = 0; i < n; i++) {
                bool was_rehashing = dictIsRehashing(d);
                Clock::time_point a = Clock::now();
                dictAdd(d, keys.key(keys.order[i]), nullptr);
                Clock::time_point b = Clock::now();
                int64_t ns = nsBetween(a, b);
                all.push_back(ns);
                rmax = std::max(rmax, ns);
                if (!was_rehashing && dictIsRehashing(d)) {
                    max_at_resize = std::max(max_at_resize, ns);
                }
            }
            round_max.push_back(rmax);
            max_overall = std::max(max_overall, rmax);

            if (r == rounds - 1) {
                while (dictRehash(d, 1000)) {
                }
                unsigned long size = d->ht[0].size;
                Clock::time_point a = Clock::now();
                dictExpand(d, size * 2);
                while (dictRehash(d, 1000)) {
                }
                full_rehash_ns = nsBetween(a, Clock::now());
            }
            dictRelease(d);
        }
    }

    std::sort(all.begin(), all.end());
    std::sort(round_max.begin(), round_max.end());
    state.counters["median_ns"] = percentile(all, 0.5);
    state.counters["p99_ns"] = percentile(all, 0.99);
    state.counters["p99.99_ns"] = percentile(all, 0.9999);
    state.counters["max_ns"] = static_cast<double>(max_overall);
    state.counters["median_round_max_ns"] = static_cast<double>(round_max[round_max.size() / 2]);
    state.counters["max_resizing_add_ns"] = static_cast<double>(max_at_resize);
    state.counters["full_rehash_ns"] = static_cast<double>(full_rehash_ns);
    state.counters["clock_ns"] = static_cast<double>(clock_ns);
}

}  // namespace

BENCHMARK(BM_DictAdd)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictFind)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DictFindHot)->Args({1000, 1000})->Args({1000000, 1000})->Args({1000, 100})->Args({1000000, 100});
BENCHMARK(BM_DependentLoad);
BENCHMARK(BM_DictFindMissing)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DictDelete)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictAddLatencyAcrossGrowth)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
