// Per-operation cost of the skiplist at 1k, 100k and 1M elements. Each timed
// iteration is one operation; every 256 operations the timer pauses while
// the set is restored, so its size stays within 256 of the nominal size.
#include "skiplist.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

// Shaped like the system's elements: a time, then an identifier that keeps
// distinct elements apart.
struct BenchElem {
    uint64_t key;
    uint64_t id;
};

// The same, spaced like job records in memory (one allocation of about 200
// bytes each), so that reaching an element is a cache miss of its own: the
// case a set that keeps its keys in the nodes is for.
struct JobLikeElem {
    uint64_t key;
    uint64_t id;
    char rest[176];
};

// Comparisons made by the timed operations: the algorithmic cost, free of
// the cache misses that dominate the time of large sets. A keyed set calls
// the comparison only when the kept keys tie.
static uint64_t compares = 0;

template <typename Elem>
static int compareElems(const void *a, const void *b) {
    compares++;
    const Elem *x = static_cast<const Elem *>(a);
    const Elem *y = static_cast<const Elem *>(b);
    if (x->key != y->key) {
        return x->key < y->key ? -1 : 1;
    }
    if (x->id != y->id) {
        return x->id < y->id ? -1 : 1;
    }
    return 0;
}
// Keys in the elements' order: the time (its top bit flipped, which maps
// unsigned order onto signed order), then the identifier.
template <typename Elem>
static skiplistKey keyOfElem(const void *obj) {
    const Elem *e = static_cast<const Elem *>(obj);
    return {static_cast<int64_t>(e->key ^ (uint64_t{1} << 63)), e->id};
}

static constexpr size_t BATCH = 256;

template <typename Elem = BenchElem>
static std::vector<Elem> makeElems(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Elem> elems(count);
    for (size_t i = 0; i < count; i++) {
        elems[i].key = rng();
        elems[i].id = i;
    }
    return elems;
}

static void reportCompares(benchmark::State &state, uint64_t start) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["cmp/op"] =
        static_cast<double>(compares - start) / static_cast<double>(state.iterations());
}

template <typename Elem = BenchElem, bool KEYED = false>
static skiplist *buildSet(std::vector<Elem> &elems, size_t n) {
    srandom(1);
    skiplist *sl = KEYED ? skiplistCreateKeyed(compareElems<Elem>, keyOfElem<Elem>)
                         : skiplistCreate(compareElems<Elem>);
    for (size_t i = 0; i < n; i++) {
        skiplistInsert(sl, &elems[i]);
    }
    return sl;
}

template <typename Elem, bool KEYED>
static void BM_SkiplistInsertOf(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    // Fresh keys come from a pool as large as the set, so the paths they take
    // are not kept warm by the previous batch.
    size_t pool = std::max<size_t>(n, 64 * BATCH);
    std::vector<Elem> elems = makeElems<Elem>(n + pool, 42);
    skiplist *sl = buildSet<Elem, KEYED>(elems, n);
    size_t next = 0;
    size_t in_batch = 0;
    uint64_t start_compares = compares;
    for (auto _ : state) {
        benchmark::DoNotOptimize(skiplistInsert(sl, &elems[n + next + in_batch]));
        if (++in_batch == BATCH) {
            state.PauseTiming();
            uint64_t timed_compares = compares;
            for (size_t i = 0; i < BATCH; i++) {
                skiplistDelete(sl, &elems[n + next + i]);
            }
            next = (next + BATCH) % (pool - pool % BATCH);
            in_batch = 0;
            compares = timed_compares;
            state.ResumeTiming();
        }
    }
    reportCompares(state, start_compares);
    skiplistFree(sl);
}

static void BM_SkiplistDelete(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<BenchElem> elems = makeElems(n, 43);
    skiplist *sl = buildSet(elems, n);
    // Victims in random order across the whole set; each batch is put back.
    std::vector<BenchElem *> order(n);
    for (size_t i = 0; i < n; i++) {
        order[i] = &elems[i];
    }
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    size_t next = 0;
    size_t in_batch = 0;
    uint64_t start_compares = compares;
    for (auto _ : state) {
        benchmark::DoNotOptimize(skiplistDelete(sl, order[next + in_batch]));
        if (++in_batch == BATCH) {
            state.PauseTiming();
            uint64_t timed_compares = compares;
            for (size_t i = 0; i < BATCH; i++) {
                skiplistInsert(sl, order[next + i]);
            }
            next = (next + BATCH) % (n - n % BATCH);
            in_batch = 0;
            compares = timed_compares;
            state.ResumeTiming();
        }
    }
    reportCompares(state, start_compares);
    skiplistFree(sl);
}

template <bool HEAD>
static void BM_SkiplistPop(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<BenchElem> elems = makeElems(n, 44);
    skiplist *sl = buildSet(elems, n);
    void *popped[BATCH];
    size_t in_batch = 0;
    uint64_t start_compares = compares;
    for (auto _ : state) {
        popped[in_batch] = HEAD ? skiplistPopHead(sl) : skiplistPopTail(sl);
        benchmark::DoNotOptimize(popped[in_batch]);
        if (++in_batch == BATCH) {
            state.PauseTiming();
            uint64_t timed_compares = compares;
            for (size_t i = 0; i < BATCH; i++) {
                skiplistInsert(sl, popped[i]);
            }
            in_batch = 0;
            compares = timed_compares;
            state.ResumeTiming();
        }
    }
    reportCompares(state, start_compares);
    skiplistFree(sl);
}

static void BM_SkiplistInsert(benchmark::State &state) {
    BM_SkiplistInsertOf<BenchElem, false>(state);
}

BENCHMARK(BM_SkiplistInsert)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_SkiplistInsertOf, JobLikeElem, false)
    ->Name("BM_SkiplistInsertJobLike")->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_SkiplistInsertOf, JobLikeElem, true)
    ->Name("BM_SkiplistInsertJobLikeKeyed")->Arg(100000)->Arg(1000000);
BENCHMARK(BM_SkiplistDelete)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_SkiplistPop, true)->Name("BM_SkiplistPopHead")->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_SkiplistPop, false)->Name("BM_SkiplistPopTail")->Arg(1000)->Arg(100000)->Arg(1000000);

BENCHMARK_MAIN();
