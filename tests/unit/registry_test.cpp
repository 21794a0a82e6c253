#include "registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util.h"

namespace {

// A record is its own key: the 64-bit number it starts with.
struct rec {
    uint64_t key;
};

// How keys hash in the running case: spread, a handful of runs that collide
// on their whole hash, or clustered at the very top of hash space so that
// runs wrap from the last slot to the first.
enum HashMode { SPREAD, FEW_HASHES, TABLE_END };
HashMode hash_mode = SPREAD;

uint32_t recHash(const void *key) {
    uint64_t k = static_cast<const rec *>(key)->key;
    switch (hash_mode) {
    case FEW_HASHES:
        return static_cast<uint32_t>((k % 5) * 0x33333333U);
    case TABLE_END:
        return 0xFFFFFFFFU - static_cast<uint32_t>(k % 256) * 0x10000U;
    default:
        return dictGenHashFunction(&k, sizeof(k));
    }
}

int recCompare(void *, const void *a, const void *b) {
    return static_cast<const rec *>(a)->key == static_cast<const rec *>(b)->key;
}

dictType recType = {.hashFunction = recHash, .keyCompare = recCompare};

// Records with stable addresses, one per key 0..n-1.
struct Pool {
    explicit Pool(size_t n) : recs(n) {
        for (size_t i = 0; i < n; i++) {
            recs[i].key = i;
        }
    }
    rec *operator[](size_t i) { return &recs[i]; }
    std::vector<rec> recs;
};

struct ScanSeen {
    std::map<uint64_t, int> times;
};

void noteSeen(void *privdata, void *record) {
    static_cast<ScanSeen *>(privdata)->times[static_cast<rec *>(record)->key]++;
}

class Registry : public ::testing::TestWithParam<HashMode> {
  protected:
    void SetUp() override {
        hash_mode = GetParam();
        r = registryCreate(&recType);
    }
    void TearDown() override {
        registryRelease(r);
        hash_mode = SPREAD;
    }
    // Every key in `in` is found as its own record, and refused as a
    // duplicate, every other one is not found.
    void expectHolds(Pool &pool, const std::set<uint64_t> &in) {
        ASSERT_EQ(registrySize(r), in.size());
        for (size_t k = 0; k < pool.recs.size(); k++) {
            rec probe{k};
            void *found = registryFind(r, &probe);
            if (in.count(k)) {
                ASSERT_EQ(found, pool[k]) << "key " << k;
                ASSERT_EQ(registryAdd(r, &probe), REGISTRY_EXISTS) << "key " << k;
            } else {
                ASSERT_EQ(found, nullptr) << "key " << k;
            }
        }
        ASSERT_EQ(registrySize(r), in.size());
    }
    registry *r = nullptr;
};

// Sizes that keep the colliding modes' runs below the refusal distance.
size_t poolSizeFor(HashMode m) {
    return m == SPREAD ? 3000 : m == FEW_HASHES ? 900 : 600;
}

TEST_P(Registry, MatchesAModelThroughGrowthDeletionAndShrinking) {
    Pool pool(poolSizeFor(GetParam()));
    std::set<uint64_t> in;
    std::mt19937 rng(7);
    // Fill (growing through several resizes), then churn, then empty most of
    // it and let the cron shrink it; compare with the model at each phase.
    for (size_t k = 0; k < pool.recs.size(); k++) {
        ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK);
        in.insert(k);
    }
    rec dup{3};
    EXPECT_EQ(registryAdd(r, &dup), REGISTRY_EXISTS);
    expectHolds(pool, in);

    for (int i = 0; i < 20000; i++) {
        uint64_t k = rng() % pool.recs.size();
        rec probe{k};
        if (in.count(k)) {
            ASSERT_EQ(registryDelete(r, &probe), pool[k]);
            in.erase(k);
        } else {
            ASSERT_EQ(registryDelete(r, &probe), nullptr);
            ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK);
            in.insert(k);
        }
    }
    expectHolds(pool, in);

    for (size_t k = 0; k < pool.recs.size(); k += 1) {
        if (k % 50 != 0 && in.count(k)) {
            rec probe{k};
            ASSERT_EQ(registryDelete(r, &probe), pool[k]);
            in.erase(k);
        }
    }
    uint64_t before = registrySlots(r);
    while (registryCron(r, true, 1)) {
    }
    registryCron(r, true, 1);
    while (registryCron(r, true, 1)) {
    }
    EXPECT_LT(registrySlots(r), before);
    expectHolds(pool, in);
    EXPECT_FALSE(registryCron(r, false, 1));
}

TEST_P(Registry, ShrinkingWaitsUntilTheTableHasStayedEmptyForTheDelay) {
    Pool pool(poolSizeFor(GetParam()));
    for (size_t k = 0; k < pool.recs.size(); k++) {
        ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK);
    }
    while (registryCron(r, true, 1)) {
    }
    for (size_t k = 1; k < pool.recs.size(); k++) {
        rec probe{k};
        ASSERT_EQ(registryDelete(r, &probe), pool[k]);
    }
    uint64_t full = registrySlots(r);

    // An hour's delay: however often the cron runs now, the table stays.
    registrySetShrinkDelay(r, 3600 * 1000);
    for (int i = 0; i < 50; i++) {
        EXPECT_FALSE(registryCron(r, true, 1));
    }
    EXPECT_EQ(registrySlots(r), full);

    // A short one: the cron shrinks it once that much time has passed.
    registrySetShrinkDelay(r, 20);
    long long deadline = mstime() + 10000;
    while (registrySlots(r) == full && mstime() < deadline) {
        registryCron(r, true, 1);
        usleep(1000);
    }
    EXPECT_LT(registrySlots(r), full);
    rec probe{0};
    EXPECT_EQ(registryFind(r, &probe), pool[0]);
}

// Each scan step goes with inserts that push the table through resizes and
// deletions that shift records back across the cursor's slot.
TEST_P(Registry, ScanReturnsEveryRecordPresentThroughoutWhileResizing) {
    Pool pool(poolSizeFor(GetParam()) * 2);
    size_t half = pool.recs.size() / 2;
    for (size_t k = 0; k < half; k++) {
        ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK);
    }
    // Keys below half/2 stay throughout; the rest of the first half goes
    // during the scan, the second half arrives during it.
    ScanSeen seen;
    uint64_t cursor = 0;
    size_t next_add = half, next_del = half / 2;
    int steps = 0;
    do {
        cursor = registryScan(r, cursor, noteSeen, &seen);
        for (int i = 0; i < 3 && next_add < pool.recs.size(); i++) {
            ASSERT_EQ(registryAdd(r, pool[next_add++]), REGISTRY_OK);
        }
        if (next_del < half) {
            rec probe{next_del++};
            ASSERT_NE(registryDelete(r, &probe), nullptr);
        }
        steps++;
        ASSERT_LT(steps, 1 << 24) << "the scan does not end";
    } while (cursor != 0);
    for (size_t k = 0; k < half / 2; k++) {
        ASSERT_GE(seen.times[k], 1) << "key " << k << " was present throughout and never returned";
    }
}

TEST_P(Registry, RandomDrawsOnlyRegisteredRecords) {
    Pool pool(200);
    EXPECT_EQ(registryRandom(r), nullptr);
    for (size_t k = 0; k < pool.recs.size(); k += 2) {
        ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK);
    }
    std::set<uint64_t> drawn;
    for (int i = 0; i < 2000; i++) {
        rec *x = static_cast<rec *>(registryRandom(r));
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(x->key % 2, 0u);
        drawn.insert(x->key);
    }
    EXPECT_GT(drawn.size(), 50u) << "draws are not spread over the table";
}

std::string hashModeName(const ::testing::TestParamInfo<HashMode> &info) {
    static const char *const names[] = {"Spread", "FewHashes", "TableEnd"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(HashModes, Registry, ::testing::Values(SPREAD, FEW_HASHES, TABLE_END), hashModeName);

TEST(RegistryLimits, RefusesARecordWhoseHashRunIsFull) {
    hash_mode = FEW_HASHES; // key k and k+5 share a whole hash
    registry *r = registryCreate(&recType);
    Pool pool(6000);
    size_t added = 0, refused = 0;
    for (size_t k = 0; k < pool.recs.size(); k += 5) {
        int res = registryAdd(r, pool[k]);
        ASSERT_NE(res, REGISTRY_EXISTS);
        (res == REGISTRY_OK ? added : refused)++;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(registrySize(r), added);
    // What was taken is still found; what was refused is absent.
    size_t found = 0;
    for (size_t k = 0; k < pool.recs.size(); k += 5) {
        rec probe{k};
        void *f = registryFind(r, &probe);
        ASSERT_TRUE(f == nullptr || f == pool[k]);
        found += f != nullptr;
    }
    EXPECT_EQ(found, added);
    // A key that is there is a duplicate, however long its run.
    for (size_t k = 0; k < pool.recs.size(); k += 5) {
        rec probe{k};
        if (registryFind(r, &probe) != nullptr) {
            ASSERT_EQ(registryAdd(r, &probe), REGISTRY_EXISTS) << "key " << k;
        }
    }
    registryRelease(r);
    hash_mode = SPREAD;
}

// Keys 0 and 1 share a home slot; every other key shares the next one, so a
// second record of the first home must push the whole run of the second one
// a slot on.
uint32_t twoRunsHash(const void *key) {
    return static_cast<const rec *>(key)->key < 2 ? 0x80000000U - (1U << 21) : 0x80000000U;
}

dictType twoRunsType = {.hashFunction = twoRunsHash, .keyCompare = recCompare};

TEST(RegistryLimits, ARefusalThatWouldPushARunTooFarChangesNothing) {
    registry *r = registryCreate(&twoRunsType);
    Pool pool(2 + REGISTRY_MAX_INSERT_DISTANCE + 1);
    ASSERT_EQ(registryAdd(r, pool[0]), REGISTRY_OK);
    // The second run fills up to the farthest distance a record may have.
    for (size_t k = 2; k < pool.recs.size(); k++) {
        ASSERT_EQ(registryAdd(r, pool[k]), REGISTRY_OK) << "key " << k;
    }
    while (registryCron(r, true, 1)) {
    }
    ASSERT_EQ(registrySlots(r), 2048u) << "the homes are one slot apart only in a table of 2048";
    uint64_t size = registrySize(r);

    // Key 1 goes right after key 0, where the second run starts: its last
    // record would land one past the limit.
    EXPECT_EQ(registryAdd(r, pool[1]), REGISTRY_REFUSED);
    EXPECT_EQ(registrySize(r), size);
    for (size_t k = 0; k < pool.recs.size(); k++) {
        rec probe{k};
        ASSERT_EQ(registryFind(r, &probe), k == 1 ? nullptr : pool[k]) << "key " << k;
    }

    // With one record of the run gone, the push fits.
    rec probe{pool.recs.size() - 1};
    ASSERT_EQ(registryDelete(r, &probe), pool[pool.recs.size() - 1]);
    EXPECT_EQ(registryAdd(r, pool[1]), REGISTRY_OK);
    for (size_t k = 0; k + 1 < pool.recs.size(); k++) {
        rec p{k};
        ASSERT_EQ(registryFind(r, &p), pool[k]) << "key " << k;
    }
    registryRelease(r);
}

} // namespace
