// Registry micro-benchmarks on records shaped like job records: a 24-byte
// key at the start of a 128-byte record, hashed by a keyed multiply-fold as
// the job registry's is. Filling an empty registry (every growth and its
// moves included), filling one that kept its size after being emptied (the
// load of producers that drain and refill), and lookups and deletions in
// shuffled order, at 10k and 1M records.

#include "registry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

inline constexpr size_t KEY_LEN = 24;

struct alignas(16) benchRecord {
    unsigned char key[KEY_LEN];
    unsigned char rest[128 - KEY_LEN];
};

uint64_t readWord(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t fold(uint64_t a, uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t HASH_KEY[4] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
                                  0x27d4eb2f165667c5ULL};

uint32_t recordHash(const void *key) {
    const auto *p = static_cast<const unsigned char *>(key);
    uint64_t h = fold(readWord(p) ^ HASH_KEY[0], readWord(p + 8) ^ HASH_KEY[1]);
    h = fold(h ^ readWord(p + 16) ^ HASH_KEY[2], HASH_KEY[3]);
    return static_cast<uint32_t>(h >> 32);
}

int recordCompare(void *, const void *a, const void *b) {
    return memcmp(a, b, KEY_LEN) == 0;
}

dictType recordType = {.hashFunction = recordHash, .keyCompare = recordCompare};

// n records with distinct random keys, laid out in the order they are
// added (as successive allocations are), and a shuffled order for lookups.
struct RecordSet {
    std::vector<benchRecord> recs;
    std::vector<uint32_t> order;

    explicit RecordSet(size_t n) : recs(n), order(n) {
        std::mt19937_64 rng(n);
        for (size_t i = 0; i < n; i++) {
            uint64_t words[3] = {rng(), rng(), i};
            memcpy(recs[i].key, words, KEY_LEN);
            order[i] = static_cast<uint32_t>(i);
        }
        std::shuffle(order.begin(), order.end(), rng);
    }
};

RecordSet &recordsFor(size_t n) {
    static std::vector<std::pair<size_t, RecordSet *>> cache;
    for (auto &[size, set] : cache) {
        if (size == n) {
            return *set;
        }
    }
    auto *set = new RecordSet(n);
    cache.emplace_back(n, set);
    return *set;
}

registry *filled(RecordSet &set) {
    registry *r = registryCreate(&recordType);
    for (auto &rec : set.recs) {
        if (registryAdd(r, &rec) != REGISTRY_OK) {
            abort();
        }
    }
    while (registryCron(r, false, 100)) {
    }
    return r;
}

void BM_RegistryFillFromEmpty(benchmark::State &state) {
    RecordSet &set = recordsFor(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        registry *r = registryCreate(&recordType);
        for (auto &rec : set.recs) {
            benchmark::DoNotOptimize(registryAdd(r, &rec));
        }
        state.PauseTiming();
        registryRelease(r);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RegistryRefillKeptSize(benchmark::State &state) {
    RecordSet &set = recordsFor(static_cast<size_t>(state.range(0)));
    registry *r = filled(set);
    registrySetShrinkDelay(r, 1LL << 40);
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i : set.order) {
            registryDelete(r, set.recs[i].key);
        }
        state.ResumeTiming();
        for (auto &rec : set.recs) {
            benchmark::DoNotOptimize(registryAdd(r, &rec));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    registryRelease(r);
}

void BM_RegistryFind(benchmark::State &state) {
    RecordSet &set = recordsFor(static_cast<size_t>(state.range(0)));
    registry *r = filled(set);
    for (auto _ : state) {
        for (uint32_t i : set.order) {
            benchmark::DoNotOptimize(registryFind(r, set.recs[i].key));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    registryRelease(r);
}

void BM_RegistryDelete(benchmark::State &state) {
    RecordSet &set = recordsFor(static_cast<size_t>(state.range(0)));
    registry *r = filled(set);
    registrySetShrinkDelay(r, 1LL << 40);
    for (auto _ : state) {
        for (uint32_t i : set.order) {
            benchmark::DoNotOptimize(registryDelete(r, set.recs[i].key));
        }
        state.PauseTiming();
        for (auto &rec : set.recs) {
            registryAdd(r, &rec);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    registryRelease(r);
}

} // namespace

BENCHMARK(BM_RegistryFillFromEmpty)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryRefillKeptSize)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryFind)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryDelete)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
