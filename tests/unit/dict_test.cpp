/*
 * Exercises a hash table that resizes a little at a time, checking both what calls return and how
 * entries lie in ht[0] and ht[1]. During a rehash, entries move from ht[0] to ht[1] in bucket
 * order, rehashidx marks the progress, and new keys go straight to ht[1]. Lookups, adds and random
 * draws push the rehash on, so checkInvariants and tableOf read the arrays directly and leave it
 * where it was. The hash function is chosen per test: the key itself for exact placement, a mixed
 * one for spread, a constant for collisions.
 */
#include "dict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "zmalloc.h"

namespace {

// Integer keys stored in the key pointer itself.
void *K(uint64_t k) { return reinterpret_cast<void *>(static_cast<uintptr_t>(k)); }
// Undoes K, so it suits just the tables whose keys are such integers. Key 0 is a null pointer and
// is still an ordinary key there.
uint64_t keyOf(const dictEntry *de) { return reinterpret_cast<uintptr_t>(dictGetKey(de)); }

// The key is its own bucket index, so a test places entries exactly.
uint32_t identityHash(const void *key) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)); }
// The callbacks not named here are null: keys are compared as pointers, which for K keys means as
// integers, and nothing is copied or freed.
dictType identityType = {.hashFunction = identityHash};

// Hashes the bytes of a local copy, since the key pointer holds a number and must not be followed.
uint32_t mixedHash(const void *key) {
    uint64_t k = reinterpret_cast<uintptr_t>(key);
    return dictGenHashFunction(&k, sizeof(k));
}
dictType mixedType = {.hashFunction = mixedHash};

// Walks both arrays without touching the table's rehash state: checks the
// invariants and counts where a key lives (-1 when absent).
int tableOf(const dict *d, uint64_t key) {
    for (int t = 0; t <= 1; t++) {
        for (unsigned long i = 0; i < d->ht[t].size; i++) {
            for (dictEntry *de = d->ht[t].table[i]; de; de = de->next) {
                if (keyOf(de) == key) {
                    return t;
                }
            }
        }
    }
    return -1;
}

// A failed ASSERT returns from this helper alone; the calling test is marked as failed but carries
// on after the call.
void checkInvariants(const dict *d) {
    for (int t = 0; t <= 1; t++) {
        unsigned long n = 0;
        for (unsigned long i = 0; i < d->ht[t].size; i++) {
            for (dictEntry *de = d->ht[t].table[i]; de; de = de->next) {
                ASSERT_EQ(de->hash, dictHashKey(d, de->key)) << "kept hash is stale";
                // The bucket is the low bits of the hash: with 8 buckets the mask is 7, so hash 13
                // belongs in bucket 13 & 7 = 5.
                ASSERT_EQ(dictHashKey(d, de->key) & d->ht[t].sizemask, i);
                n++;
            }
            if (t == 0 && dictIsRehashing(d) && static_cast<long>(i) < d->rehashidx) {
                ASSERT_EQ(d->ht[0].table[i], nullptr) << "bucket " << i << " below rehashidx";
            }
        }
        // Comparing the walked count with the kept one catches an entry lost, or linked twice,
        // while it was moved.
        ASSERT_EQ(n, d->ht[t].used);
    }
    if (!dictIsRehashing(d)) {
        // Once a rehash ends, the new array has become ht[0] and ht[1] is blank again.
        ASSERT_EQ(d->ht[1].table, nullptr);
        ASSERT_EQ(d->ht[1].size, 0u);
    }
}

// dictRehash returns 1 while buckets are left and 0 when done or when no rehash is running, so
// this is harmless on a stable table.
void finishRehash(dict *d) {
    while (dictRehash(d, 100)) {
    }
}

// A table that is mid-way through growing, with keys 0..n-1.
dict *rehashingTable(unsigned long n) {
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. n must
    // be large enough for three rehash steps to leave work over; a very small table would finish
    // and fail the last check.
    dict *d = dictCreate(&mixedType, nullptr);
    for (uint64_t k = 0; k < n; k++) {
        EXPECT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    // Adding the keys may have left a rehash running, and dictExpand refuses to start another.
    finishRehash(d);
    EXPECT_EQ(dictExpand(d, d->ht[0].size * 2), DICT_OK);
    dictRehash(d, 3);
    EXPECT_TRUE(dictIsRehashing(d));
    return d;
}

}  // namespace

TEST(Dict, FirstInsertAllocatesFourBucketsAndFifthStartsRehash) {
    dict *d = dictCreate(&identityType, nullptr);
    EXPECT_EQ(d->ht[0].table, nullptr);
    EXPECT_EQ(dictSlots(d), 0u);
    EXPECT_FALSE(dictIsRehashing(d));

    ASSERT_EQ(dictAdd(d, K(1), nullptr), DICT_OK);
    EXPECT_EQ(d->ht[0].size, DICT_HT_INITIAL_SIZE);
    for (uint64_t k = 2; k <= 4; k++) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));

    ASSERT_EQ(dictAdd(d, K(5), nullptr), DICT_OK);
    EXPECT_TRUE(dictIsRehashing(d));
    // The fifth insert finds 4 entries in 4 buckets and starts the growth, but no bucket has been
    // moved yet.
    EXPECT_EQ(d->rehashidx, 0);
    EXPECT_EQ(d->ht[1].size, 8u);
    EXPECT_EQ(dictSlots(d), 12u);
    EXPECT_EQ(dictSize(d), 5u);
    EXPECT_EQ(tableOf(d, 5), 1);
    // 5 & 7 = 5 in the new array; in the old one the key would have gone to bucket 5 & 3 = 1.
    ASSERT_NE(d->ht[1].table[5], nullptr);
    EXPECT_EQ(keyOf(d->ht[1].table[5]), 5u);
    checkInvariants(d);
    dictRelease(d);
}

TEST(Dict, EachOperationMovesOneBucketAndFindsEveryKey) {
    // 64 keys in 64 buckets, one per bucket, so every step moves exactly one.
    dict *d = dictCreate(&identityType, nullptr);
    // Sized in advance so that the 64 inserts cause no growth: the last one still finds 63 entries
    // in 64 buckets.
    ASSERT_EQ(dictExpand(d, 64), DICT_OK);
    for (uint64_t k = 0; k < 64; k++) {
        ASSERT_EQ(dictAdd(d, K(k), K(k + 100)), DICT_OK);
    }
    ASSERT_EQ(d->ht[0].size, 64u);
    ASSERT_FALSE(dictIsRehashing(d));
    ASSERT_EQ(dictExpand(d, 128), DICT_OK);
    ASSERT_EQ(d->rehashidx, 0);

    std::mt19937 rng(7);
    uint64_t next_new = 1000;
    for (long step = 1; step <= 64; step++) {
        SCOPED_TRACE(step);
        uint64_t probe = rng() % 64;
        // The four kinds of call take turns, and each must advance the rehash by exactly one
        // bucket. The last add is step 62, so a rehash is still running whenever a new key is
        // placed.
        switch (step % 4) {
        case 0: {
            dictEntry *de = dictFind(d, K(probe));
            ASSERT_NE(de, nullptr);
            EXPECT_EQ(keyOf(de), probe);
            break;
        }
        case 1:
            EXPECT_EQ(dictFetchValue(d, K(probe)), K(probe + 100));
            break;
        case 2:
            ASSERT_EQ(dictAdd(d, K(next_new), nullptr), DICT_OK);
            EXPECT_EQ(tableOf(d, next_new), 1) << "new keys go to the new array";
            next_new++;
            break;
        case 3:
            ASSERT_NE(dictGetRandomKey(d), nullptr);
            break;
        }
        checkInvariants(d);
        // Step 64 moves the last bucket and ends the rehash, which swaps the arrays, so these two
        // checks hold only before it. New keys do not disturb the count, as they never enter
        // ht[0].
        if (step < 64) {
            EXPECT_EQ(d->rehashidx, step);
            EXPECT_EQ(d->ht[0].used, static_cast<unsigned long>(64 - step));
        }
        for (uint64_t k = 0; k < 64; k++) {
            ASSERT_NE(tableOf(d, k), -1) << "key " << k;
        }
    }
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 128u);
    // Steps 2, 6, up to 62 add 16 keys, which makes 80.
    EXPECT_EQ(dictSize(d), 64u + (next_new - 1000));
    checkInvariants(d);
    dictRelease(d);
}

// Every key hashes to one value, or keys share a bucket with different
// hashes: the kept hash only short-cuts the key comparison, it never decides
// equality on its own, and it still places entries right across a rehash.
uint32_t constantHash(const void *) { return 0x9e3779b9u; }
dictType constantType = {.hashFunction = constantHash};

TEST(Dict, CollidingKeysStayDistinctThroughRehash) {
    // With constantType the kept hashes all match, so the key comparison alone must tell entries
    // apart. With identityType the hashes differ but the chain is shared, so lookups must step
    // over the other entries.
    for (dictType *type : {&constantType, &identityType}) {
        SCOPED_TRACE(type == &constantType ? "one hash" : "one bucket, many hashes");
        dict *d = dictCreate(type, nullptr);
        // Multiples of 64 share bucket 0 of every array up to 64 buckets.
        auto key = [](uint64_t i) { return i * 64; };
        for (uint64_t i = 0; i < 40; i++) {
            ASSERT_EQ(dictAdd(d, K(key(i)), K(i)), DICT_OK);
            ASSERT_EQ(dictAdd(d, K(key(i)), nullptr), DICT_ERR) << "duplicate of " << i;
        }
        while (dictRehash(d, 100)) {
        }
        checkInvariants(d);
        // Removing every second key takes entries out from between others that stay, so a badly
        // relinked chain would lose its odd keys in the check below.
        for (uint64_t i = 0; i < 40; i += 2) {
            ASSERT_EQ(dictDelete(d, K(key(i))), DICT_OK);
        }
        ASSERT_EQ(dictDelete(d, K(key(0))), DICT_ERR);
        for (uint64_t i = 0; i < 40; i++) {
            dictEntry *de = dictFind(d, K(key(i)));
            if (i % 2) {
                ASSERT_NE(de, nullptr) << i;
                EXPECT_EQ(dictGetVal(de), K(i));
            } else {
                EXPECT_EQ(de, nullptr) << i;
            }
        }
        // Key 40 was never added but shares the hash or the bucket of the others, so the lookup
        // has to walk a filled chain and still come back empty.
        EXPECT_EQ(dictFind(d, K(key(40))), nullptr);
        checkInvariants(d);
        dictRelease(d);
    }
}

TEST(Dict, RehashStepStopsAfterTenEmptyBuckets) {
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 64), DICT_OK);
    ASSERT_EQ(dictAdd(d, K(0), nullptr), DICT_OK);
    ASSERT_EQ(dictAdd(d, K(40), nullptr), DICT_OK);
    ASSERT_EQ(dictExpand(d, 128), DICT_OK);

    EXPECT_EQ(dictRehash(d, 1), 1);  // moves bucket 0
    EXPECT_EQ(d->rehashidx, 1);
    EXPECT_EQ(d->ht[0].used, 1u);
    EXPECT_EQ(dictRehash(d, 1), 1);  // visits buckets 1..10, all empty
    EXPECT_EQ(d->rehashidx, 11);
    EXPECT_EQ(d->ht[0].used, 1u);
    // The rehash stands at bucket 11, so 29 empty buckets (11 to 39) come before key 40, within
    // the allowance. Moving that key empties ht[0], which ends the rehash without a visit to
    // buckets 41 to 63.
    EXPECT_EQ(dictRehash(d, 4), 0);  // 40 allowed: reaches bucket 40 and ends
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 128u);
    EXPECT_EQ(dictRehash(d, 1), 0) << "no rehash in progress";
    checkInvariants(d);
    dictRelease(d);
}

TEST(Dict, ExpandRefusesBadSizes) {
    dict *d = dictCreate(&identityType, nullptr);
    EXPECT_EQ(dictExpand(d, ~0UL), DICT_ERR) << "array size not representable";
    EXPECT_EQ(d->ht[0].table, nullptr);

    ASSERT_EQ(dictExpand(d, 5), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 8u) << "rounded up to a power of two";
    EXPECT_FALSE(dictIsRehashing(d)) << "the first array needs no rehash";
    EXPECT_EQ(dictExpand(d, 7), DICT_ERR) << "rounds to the current size";
    EXPECT_FALSE(dictIsRehashing(d));

    // Six entries in 8 buckets stay below the growth limit, so the calls below meet a stable
    // table.
    for (uint64_t k = 0; k < 6; k++) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    EXPECT_EQ(dictExpand(d, 5), DICT_ERR) << "below the element count";
    EXPECT_EQ(dictExpand(d, 6), DICT_ERR) << "fits, but rounds to the current size";
    // 9 is the smallest request that rounds up past the current 8 buckets, so it is the first to
    // start a rehash.
    ASSERT_EQ(dictExpand(d, 9), DICT_OK);
    EXPECT_EQ(d->ht[1].size, 16u);
    EXPECT_EQ(dictExpand(d, 64), DICT_ERR) << "rehash in progress";
    EXPECT_EQ(d->ht[1].size, 16u);
    checkInvariants(d);
    dictRelease(d);
}

// The resize switch is shared by all tables in the process. Turning it back on in TearDown also
// covers a test that an ASSERT ended early; otherwise later tests would find tables that do not
// grow.
class DictResizePolicy : public ::testing::Test {
  protected:
    void TearDown() override { dictEnableResize(); }
};

TEST_F(DictResizePolicy, DisabledGrowsOnlyPastForceRatio) {
    dictDisableResize();
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictAdd(d, K(0), nullptr), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 4u) << "the first array is allocated regardless";
    // When key k is added, k entries are present. The ratio is an integer division, so even 23 / 4
    // gives 5, which does not exceed the limit of 5.
    for (uint64_t k = 1; k < 24; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
        EXPECT_EQ(d->ht[0].size, 4u);
        EXPECT_FALSE(dictIsRehashing(d));
    }
    EXPECT_EQ(dictResize(d), DICT_ERR);
    // 24 present: 24 / 4 = 6 exceeds the ratio of 5.
    ASSERT_EQ(dictAdd(d, K(24), nullptr), DICT_OK);
    EXPECT_TRUE(dictIsRehashing(d));
    // Growth is sized by the entries, not the old array: 24 doubled is 48, rounded up to 64.
    EXPECT_EQ(d->ht[1].size, 64u);
    EXPECT_EQ(tableOf(d, 24), 1);
    checkInvariants(d);
    dictRelease(d);
}

TEST_F(DictResizePolicy, ResizeShrinksToFitButNotBelowFour) {
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 128), DICT_OK);
    for (uint64_t k = 0; k < 12; k++) {
        ASSERT_EQ(dictAdd(d, K(k * 10), nullptr), DICT_OK);
    }
    dictDisableResize();
    EXPECT_EQ(dictResize(d), DICT_ERR);
    EXPECT_FALSE(dictIsRehashing(d));
    dictEnableResize();
    ASSERT_EQ(dictResize(d), DICT_OK);
    // 12 entries fit in 16 buckets, the next power of two.
    EXPECT_EQ(d->ht[1].size, 16u);
    EXPECT_EQ(dictResize(d), DICT_ERR) << "rehash in progress";
    finishRehash(d);
    EXPECT_EQ(d->ht[0].size, 16u);
    EXPECT_EQ(dictSize(d), 12u);
    checkInvariants(d);
    dictRelease(d);

    d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictAdd(d, K(1), nullptr), DICT_OK);
    // One entry would fit in fewer buckets, but 4 is the minimum, so the wanted size equals the
    // current one and there is nothing to do.
    EXPECT_EQ(dictResize(d), DICT_ERR) << "a 4-bucket table does not shrink";
    EXPECT_EQ(d->ht[0].size, 4u);
    dictRelease(d);
}

TEST(Dict, SafeIteratorAllowsDeleteAddAndFind) {
    for (bool rehashing : {false, true}) {
        SCOPED_TRACE(rehashing ? "rehashing" : "stable");
        const uint64_t n = 300;
        dict *d = dictCreate(&mixedType, nullptr);
        for (uint64_t k = 0; k < n; k++) {
            ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
        }
        finishRehash(d);
        if (rehashing) {
            ASSERT_EQ(dictExpand(d, d->ht[0].size * 2), DICT_OK);
            dictRehash(d, 5);
        }
        // Kept so that the loop can tell whether a delete, add or find moved a bucket. A moved
        // bucket could make the iterator skip entries or return them twice.
        long rehashidx = d->rehashidx;

        std::vector<int> seen(n, 0);
        std::vector<uint64_t> added;
        dictIterator *it = dictGetSafeIterator(d);
        dictEntry *de;
        int i = 0;
        while ((de = dictNext(it)) != nullptr) {
            uint64_t k = keyOf(de);
            // Keys added during the walk start above 100000 and may or may not be returned, so
            // only the original ones are counted.
            if (k < n) {
                seen[k]++;
                if (k % 2 == 0) {
                    // This frees the entry just returned, so the iterator must already know where
                    // to go next without reading it again.
                    ASSERT_EQ(dictDelete(d, K(k)), DICT_OK);
                }
            }
            if (++i % 7 == 0) {
                uint64_t nk = 100000 + i;
                ASSERT_EQ(dictAdd(d, K(nk), nullptr), DICT_OK);
                added.push_back(nk);
            }
            EXPECT_NE(dictFind(d, K(1)), nullptr);
            if (rehashing) {
                ASSERT_EQ(d->rehashidx, rehashidx) << "no rehash step under a safe iterator";
            }
        }
        // Reaching the end does not drop the count; only the release does. Until then the rehash
        // stays on hold.
        EXPECT_EQ(d->iterators, 1);
        dictReleaseIterator(it);
        EXPECT_EQ(d->iterators, 0);

        for (uint64_t k = 0; k < n; k++) {
            ASSERT_EQ(seen[k], 1) << "key " << k;
            EXPECT_EQ(dictFind(d, K(k)) != nullptr, k % 2 == 1) << "key " << k;
        }
        for (uint64_t k : added) {
            EXPECT_NE(dictFind(d, K(k)), nullptr);
        }
        // The 150 odd keys survive, plus whatever was added on the way.
        EXPECT_EQ(dictSize(d), n / 2 + added.size());
        checkInvariants(d);
        dictRelease(d);
    }
}

TEST(Dict, IteratorReleasedBeforeFirstStepLeavesTableAlone) {
    dict *d = rehashingTable(100);
    dictIterator *safe = dictGetSafeIterator(d);
    dictReleaseIterator(safe);
    // A count that did not return to 0 would upset later calls, which hold back their rehash step
    // while a safe iterator is counted.
    EXPECT_EQ(d->iterators, 0);

    // No fingerprint was taken, so a changed table is not a violation.
    dictIterator *unsafe = dictGetIterator(d);
    long before = d->rehashidx;
    EXPECT_NE(dictFind(d, K(3)), nullptr);
    // The find really did move the rehash, so the release below meets a table that changed after
    // the iterator was made.
    EXPECT_NE(d->rehashidx, before);
    dictReleaseIterator(unsafe);
    dictRelease(d);
}

TEST(Dict, UnsafeIteratorVisitsEveryEntryOnceAcrossBothArrays) {
    const uint64_t n = 500;
    dict *d = rehashingTable(n);
    // Both arrays must hold entries, or the walk would not show that the iterator crosses from one
    // to the other.
    ASSERT_GT(d->ht[0].used, 0u);
    ASSERT_GT(d->ht[1].used, 0u);
    std::vector<int> seen(n, 0);
    dictIterator *it = dictGetIterator(d);
    dictEntry *de;
    // The loop body only reads the entry. A find here would step the rehash and make the release
    // fail its fingerprint check.
    while ((de = dictNext(it)) != nullptr) {
        seen[keyOf(de)]++;
    }
    EXPECT_EQ(dictNext(it), nullptr) << "stays finished";
    dictReleaseIterator(it);
    for (uint64_t k = 0; k < n; k++) {
        ASSERT_EQ(seen[k], 1) << "key " << k;
    }
    dictRelease(d);
}

TEST(DictDeathTest, UnsafeIteratorReleaseCatchesRehashStep) {
    // The first dictNext records the fingerprint, dictFind then moves a bucket, and the release
    // compares the two. The message is matched as a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH(
        {
            dict *d = rehashingTable(100);
            dictIterator *it = dictGetIterator(d);
            (void)dictNext(it);
            (void)dictFind(d, K(1));
            dictReleaseIterator(it);
        },
        "'iter->fingerprint == dictFingerprint\\(iter->d\\)' is not true");
}

TEST(DictDeathTest, RehashIndexPastArrayStops) {
    // An index equal to the size is the first one past the array. Entries are still waiting in
    // ht[0], so without the assertion the search for the next filled bucket would read beyond its
    // end.
    EXPECT_DEATH(
        {
            dict *d = rehashingTable(100);
            d->rehashidx = static_cast<long>(d->ht[0].size);
            dictRehash(d, 1);
        },
        "'d->ht\\[0\\].size > \\(unsigned long\\)d->rehashidx' is not true");
}

TEST(Dict, RandomKeyReturnsOnlyPresentEntries) {
    dict *d = dictCreate(&mixedType, nullptr);
    EXPECT_EQ(dictGetRandomKey(d), nullptr);

    srandom(12345);
    const uint64_t n = 60;
    for (uint64_t k = 0; k < n; k++) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    finishRehash(d);
    ASSERT_EQ(dictExpand(d, d->ht[0].size * 2), DICT_OK);

    // Draws step the rehash forward, so they cover both arrays and the end.
    std::vector<int> seen(n, 0);
    // 20000 draws over 60 keys average about 333 each, so a key that is never seen points to a
    // bucket or chain position that cannot be reached, not to bad luck.
    for (int i = 0; i < 20000; i++) {
        dictEntry *de = dictGetRandomKey(d);
        ASSERT_NE(de, nullptr);
        ASSERT_LT(keyOf(de), n);
        seen[keyOf(de)]++;
    }
    EXPECT_FALSE(dictIsRehashing(d));
    for (uint64_t k = 0; k < n; k++) {
        EXPECT_GT(seen[k], 0) << "key " << k << " never drawn";
    }

    for (uint64_t k = 0; k < n; k += 2) {
        ASSERT_EQ(dictDelete(d, K(k)), DICT_OK);
    }
    // With half the keys gone many buckets are empty, so a draw has to go on until it hits a
    // filled one.
    for (int i = 0; i < 2000; i++) {
        dictEntry *de = dictGetRandomKey(d);
        ASSERT_NE(de, nullptr);
        ASSERT_EQ(keyOf(de) % 2, 1u);
    }
    for (uint64_t k = 1; k < n; k += 2) {
        ASSERT_EQ(dictDelete(d, K(k)), DICT_OK);
    }
    // The arrays still exist but hold nothing, so the call must check for this first; looking for
    // a filled bucket would never end.
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    dictRelease(d);
}

namespace {

// Scan callback: privdata is the vector given to dictScan. Keys are appended as they come, so
// repeats stay visible and results add up over several calls.
void collectKey(void *privdata, const dictEntry *de) {
    static_cast<std::vector<uint64_t> *>(privdata)->push_back(keyOf(de));
}

}  // namespace

TEST(Dict, ScanOfEmptyTableEndsAtOnce) {
    std::vector<uint64_t> got;
    dict *d = dictCreate(&identityType, nullptr);
    // A returned cursor of 0 means the scan is complete.
    EXPECT_EQ(dictScan(d, 0, collectKey, &got), 0u);
    ASSERT_EQ(dictAdd(d, K(1), nullptr), DICT_OK);
    ASSERT_EQ(dictDelete(d, K(1)), DICT_OK);
    EXPECT_EQ(dictScan(d, 5, collectKey, &got), 0u) << "buckets but no elements";
    EXPECT_TRUE(got.empty());
    dictRelease(d);
}

TEST(Dict, ScanCursorAdvancesInReversedBitOrder) {
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 8), DICT_OK);
    for (uint64_t k = 0; k < 8; k++) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    ASSERT_EQ(d->ht[0].size, 8u);
    // The cursor counts up from its highest bit: 000, 100, 010, 110, 001 and so on. Buckets that
    // share low bits, such as 0 and 4, come one after the other. They are the two halves of one
    // bucket in a table of half the size, so a resize between calls does not lose what is still
    // due.
    const unsigned long expected[] = {4, 2, 6, 1, 5, 3, 7, 0};
    unsigned long cursor = 0;
    for (unsigned long want : expected) {
        SCOPED_TRACE(cursor);
        std::vector<uint64_t> got;
        unsigned long next = dictScan(d, cursor, collectKey, &got);
        // Each bucket holds one key equal to its index, so the single key reported names the
        // bucket that was visited.
        ASSERT_EQ(got, std::vector<uint64_t>{cursor}) << "bucket of the cursor";
        EXPECT_EQ(next, want);
        cursor = next;
    }
    dictRelease(d);
}

TEST(Dict, ScanDuringRehashCoversSplitBuckets) {
    // Growing 4 -> 8: small bucket 0 expands into large buckets 0 and 4.
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 4), DICT_OK);
    // Keys 0 and 4 share bucket 0 (4 & 3 = 0). The fourth insert finds 3 entries in 4 buckets, so
    // no growth starts by itself.
    for (uint64_t k : {0, 4, 1, 2}) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    ASSERT_EQ(dictExpand(d, 8), DICT_OK);
    // A running safe iterator holds the rehash, so these land in ht[1] while
    // bucket 0 of ht[0] is still unmoved.
    dictIterator *it = dictGetSafeIterator(d);
    // The first dictNext is what makes the iterator count as running, so it must come before the
    // adds.
    ASSERT_NE(dictNext(it), nullptr);
    ASSERT_EQ(dictAdd(d, K(8), nullptr), DICT_OK);
    ASSERT_EQ(dictAdd(d, K(12), nullptr), DICT_OK);
    dictReleaseIterator(it);
    ASSERT_EQ(d->rehashidx, 0);

    std::vector<uint64_t> got;
    // Keys 0 and 4 come from the small bucket, 8 and 12 from large buckets 8 & 7 = 0 and 12 & 7 =
    // 4. The cursor then moves on in the small array's two-bit order, from 00 to 10, which is 2.
    EXPECT_EQ(dictScan(d, 0, collectKey, &got), 2u);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{0, 4, 8, 12}));
    // The set above hides repeats; the plain count shows that each key was reported once.
    EXPECT_EQ(got.size(), 4u);
    dictRelease(d);

    // Shrinking 8 -> 4: the smaller array is ht[1] now.
    d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 8), DICT_OK);
    for (uint64_t k : {0, 4, 1}) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    ASSERT_EQ(dictResize(d), DICT_OK);
    ASSERT_EQ(d->ht[1].size, 4u);
    got.clear();
    // Nothing has been moved yet, so both keys are still in the larger array, in buckets 0 and 4,
    // and one call must cover the two.
    EXPECT_EQ(dictScan(d, 0, collectKey, &got), 2u);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{0, 4}));
    dictRelease(d);
}

TEST(Dict, ScanCursorFromLargerTableCoversEveryExpansionWhenShrinking) {
    // 16 buckets visited in the order 0, 8, 4, 12, ...; after the first call
    // the table starts shrinking to 4, so the cursor 8 meets a rehash whose
    // masks differ by two bits. Large buckets 8, 4 and 12 are still due.
    dict *d = dictCreate(&identityType, nullptr);
    ASSERT_EQ(dictExpand(d, 16), DICT_OK);
    for (uint64_t k : {0, 4, 8, 12}) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    std::vector<uint64_t> got;
    unsigned long cursor = dictScan(d, 0, collectKey, &got);
    ASSERT_EQ(cursor, 8u);
    ASSERT_EQ(dictResize(d), DICT_OK);
    ASSERT_EQ(d->ht[1].size, 4u);
    // 8 & 3 = 0, so the call covers small bucket 0 and the large buckets that fold into it. From 8
    // the order runs on to 4 and 12; the next bucket, 2, belongs to another small bucket and ends
    // the call. Bucket 0 was reported by the first call.
    cursor = dictScan(d, cursor, collectKey, &got);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{0, 4, 8, 12}));
    EXPECT_EQ(cursor, 2u) << "on to the next bucket of the small array";
    dictRelease(d);
}

TEST(Dict, ScanReturnsEveryKeyWhileResizing) {
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        dict *d = dictCreate(&mixedType, nullptr);
        // The stable keys, 1 to 400 of them, stay in the table for the whole scan. They are the
        // ones the scan must report whatever the resizing does.
        const uint64_t stable = 1 + rng() % 400;
        for (uint64_t k = 0; k < stable; k++) {
            ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
        }
        std::vector<uint64_t> transient;
        // Transient keys start far above the stable range, so the two can never be confused.
        uint64_t next_transient = 1000000;
        std::set<uint64_t> ever;

        std::vector<uint64_t> got;
        unsigned long cursor = 0;
        long calls = 0;
        do {
            cursor = dictScan(d, cursor, collectKey, &got);
            ASSERT_LT(++calls, 1000000) << "scan does not terminate";
            switch (rng() % 5) {
            case 0: {  // grow
                uint64_t add = rng() % 600;
                for (uint64_t i = 0; i < add && transient.size() < 6000; i++) {
                    ASSERT_EQ(dictAdd(d, K(next_transient), nullptr), DICT_OK);
                    ever.insert(next_transient);
                    transient.push_back(next_transient++);
                }
                break;
            }
            case 1: {  // shrink: drop most transient keys, then fit the table
                // At most an eighth is kept, which usually leaves the table much too big for its
                // entries. The resize that follows may still be refused, for instance while a
                // rehash runs, so its result is ignored.
                size_t keep = transient.empty() ? 0 : rng() % (transient.size() / 8 + 1);
                while (transient.size() > keep) {
                    ASSERT_EQ(dictDelete(d, K(transient.back())), DICT_OK);
                    transient.pop_back();
                }
                (void)dictResize(d);
                break;
            }
            case 2:
                // The count can be 0, which asks for no step at all.
                dictRehash(d, static_cast<int>(rng() % 8));
                break;
            default:  // lookups step any running rehash
                for (int i = 0; i < 3; i++) {
                    (void)dictFind(d, K(rng() % stable));
                }
                break;
            }
        } while (cursor != 0);

        // A set, because a scan may report a key more than once when the table changes size; only
        // a missing key is an error.
        std::set<uint64_t> reported(got.begin(), got.end());
        for (uint64_t k = 0; k < stable; k++) {
            ASSERT_TRUE(reported.count(k)) << "stable key " << k << " missed after " << calls << " calls";
        }
        // A transient key may have been deleted since it was reported, so it is looked up among
        // those ever added, not in the table.
        for (uint64_t k : reported) {
            ASSERT_TRUE(k < stable || ever.count(k)) << "reported a key never added: " << k;
        }
        dictRelease(d);
    }
}

TEST(Dict, HashesDependOnTheKeyAndOnlyOnLenBytes) {
    const unsigned char key_a[16] = {1};
    const unsigned char key_b[16] = {2};
    auto h = [](const char *s, int len) { return dictGenHashFunction(s, len); };
    auto ch = [](const char *s) {
        return dictGenCaseHashFunction(reinterpret_cast<const unsigned char *>(s), static_cast<int>(strlen(s)));
    };
    // The hash key is shared by the whole process, and entries keep the hash they were stored
    // with. No table may live across a change of key, or its kept hashes would no longer match.
    dictSetHashKey(key_a);
    uint32_t plain_a = h("orders", 6);
    uint32_t case_a = ch("GetJob");
    EXPECT_EQ(h("ordersXYZ", 6), plain_a) << "only len bytes are read";
    EXPECT_EQ(ch("GETJOB"), ch("getjob"));
    EXPECT_EQ(ch("HeLLo-World"), ch("hello-world"));
    // These two differ by 0x20, just as A and a do, so folding by setting that bit without a range
    // check would make them equal. The pair below differs by the same bit.
    EXPECT_NE(ch("["), ch("{")) << "only A-Z fold";
    EXPECT_NE(ch("\xc4"), ch("\xe4")) << "bytes above 127 do not fold";
    dictSetHashKey(key_b);
    EXPECT_NE(h("orders", 6), plain_a);
    EXPECT_NE(ch("GetJob"), case_a);
    const unsigned char zero[16] = {};
    dictSetHashKey(zero);
}

namespace {

// Records destructor calls and owns copies of its keys.
struct Tracker {
    int key_dups = 0;
    int key_frees = 0;
    int val_frees = 0;
    // Holds one letter per destructor call, in order. Writes stop at 63, so the last byte stays
    // zero and the array can be compared as a string.
    char order[64] = {};
    int n = 0;
};

uint32_t strHash(const void *key) {
    return dictGenHashFunction(key, static_cast<int>(strlen(static_cast<const char *>(key))));
}
// The copy comes from zmalloc, so it is counted in zmalloc_used_memory and keyFree can release it
// with zfree.
void *strDup(void *privdata, const void *key) {
    static_cast<Tracker *>(privdata)->key_dups++;
    return zstrdup(static_cast<const char *>(key));
}
// Returns nonzero for equal keys, the opposite of what strcmp does.
int strCompare(void *, const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
void keyFree(void *privdata, void *key) {
    Tracker *t = static_cast<Tracker *>(privdata);
    t->key_frees++;
    if (t->n < 63) {
        t->order[t->n++] = 'k';
    }
    zfree(key);
}
void valFree(void *privdata, void *val) {
    Tracker *t = static_cast<Tracker *>(privdata);
    t->val_frees++;
    if (t->n < 63) {
        t->order[t->n++] = 'v';
    }
    zfree(val);
}
// Keys are copied on insert but values are not, as valDup is null. The table keeps the value
// pointer it is given and valFree frees it, so a value must be a zmalloc block or null.
dictType trackedType = {
    .hashFunction = strHash,
    .keyDup = strDup,
    .valDup = nullptr,
    .keyCompare = strCompare,
    .keyDestructor = keyFree,
    .valDestructor = valFree,
};

}  // namespace

TEST(Dict, CallbacksOwnKeysAndValues) {
    Tracker t;
    // Taken before the table exists; the same figure after the release shows that no key, value,
    // entry or array was leaked.
    size_t baseline = zmalloc_used_memory();
    dict *d = dictCreate(&trackedType, &t);
    char name[16];
    for (int i = 0; i < 40; i++) {
        // The buffer is overwritten on each pass, so the table depends on keyDup; keeping the
        // pointer itself would give 40 entries the same text.
        snprintf(name, sizeof(name), "job-%d", i);
        ASSERT_EQ(dictAdd(d, name, zstrdup(name)), DICT_OK);
    }
    EXPECT_EQ(t.key_dups, 40);
    EXPECT_NE(dictFind(d, "job-7")->key, static_cast<void *>(name)) << "stored through keyDup";
    EXPECT_STREQ(static_cast<char *>(dictFetchValue(d, "job-7")), "job-7");
    EXPECT_EQ(dictFetchValue(d, "job-99"), nullptr);

    // A duplicate fails before anything is copied or replaced.
    void *val = zstrdup("other");
    EXPECT_EQ(dictAdd(d, const_cast<char *>("job-3"), val), DICT_ERR);
    // The failed add did not take the value over, so it is still the caller's to free.
    zfree(val);
    EXPECT_EQ(dictAddRaw(d, const_cast<char *>("job-3")), nullptr);
    EXPECT_EQ(t.key_dups, 40);
    EXPECT_EQ(dictSize(d), 40u);
    EXPECT_STREQ(static_cast<char *>(dictFetchValue(d, "job-3")), "job-3");

    EXPECT_EQ(dictDelete(d, "job-3"), DICT_OK);
    // The whole string is compared, so this also shows that nothing had been destroyed before this
    // delete.
    EXPECT_STREQ(t.order, "kv") << "key destructor first";
    EXPECT_EQ(dictDelete(d, "job-3"), DICT_ERR);
    EXPECT_EQ(dictFind(d, "job-3"), nullptr);
    EXPECT_EQ(dictSize(d), 39u);

    // A raw entry starts with a zero value; integers live in the value slot.
    dictEntry *de = dictAddRaw(d, const_cast<char *>("counter"));
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(dictGetVal(de), nullptr);
    // The integer overwrites the pointer in the same slot. Left there, -42 would be passed to
    // zfree as an address.
    dictSetSignedIntegerVal(de, -42);
    EXPECT_EQ(dictGetSignedIntegerVal(dictFind(d, "counter")), -42);
    // Back to a pointer before release, since the value destructor frees it.
    dictSetVal(d, de, nullptr);

    // Release mid-rehash frees the entries of both arrays.
    if (!dictIsRehashing(d)) {
        // Done only when no rehash is running, since dictExpand would refuse a second one.
        ASSERT_EQ(dictExpand(d, d->ht[0].size * 2), DICT_OK);
    }
    dictRehash(d, 2);
    ASSERT_TRUE(dictIsRehashing(d));
    dictRelease(d);
    // The deleted job-3, the 39 jobs left and counter make 41. The null value of counter counts
    // too, as valFree is called for it and zfree accepts null.
    EXPECT_EQ(t.key_frees, 41);
    EXPECT_EQ(t.val_frees, 41);
    EXPECT_EQ(zmalloc_used_memory(), baseline);

    // This table never got an array, so delete and find must answer before they compute a bucket.
    dict *empty = dictCreate(&trackedType, &t);
    EXPECT_EQ(dictDelete(empty, "x"), DICT_ERR);
    EXPECT_EQ(dictFind(empty, "x"), nullptr);
    dictRelease(empty);
}

namespace {

void countCallback(void *privdata) { (*static_cast<int *>(privdata))++; }

}  // namespace

TEST(Dict, EmptyResetsTableAndYieldsEveryBlock) {
    int calls = 0;
    size_t baseline = zmalloc_used_memory();
    // The table's privdata is the counter, and that is what dictEmpty hands to the callback.
    dict *d = dictCreate(&identityType, &calls);
    ASSERT_EQ(dictExpand(d, 262144), DICT_OK);
    ASSERT_EQ(dictAdd(d, K(0), nullptr), DICT_OK);
    ASSERT_EQ(dictAdd(d, K(262143), nullptr), DICT_OK);  // last bucket: the whole array is walked
    ASSERT_EQ(dictExpand(d, 524288), DICT_OK);

    dictEmpty(d, countCallback);
    // Calls come once per 65536 buckets, and 262144 / 65536 = 4. The larger ht[1] adds none, since
    // it has no entries to look for.
    EXPECT_EQ(calls, 4) << "before buckets 0, 65536, 131072 and 196608";
    EXPECT_EQ(dictSize(d), 0u);
    EXPECT_EQ(dictSlots(d), 0u);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].table, nullptr);
    EXPECT_EQ(d->ht[1].table, nullptr);

    // The emptied table is still usable and starts again from the smallest array.
    ASSERT_EQ(dictAdd(d, K(9), nullptr), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 4u);
    dictRelease(d);
    EXPECT_EQ(zmalloc_used_memory(), baseline);
}

TEST(Dict, RehashMillisecondsReportsBatchesWithWorkLeft) {
    dict *d = dictCreate(&mixedType, nullptr);
    const uint64_t n = 20000;
    for (uint64_t k = 0; k < n; k++) {
        ASSERT_EQ(dictAdd(d, K(k), nullptr), DICT_OK);
    }
    finishRehash(d);
    EXPECT_EQ(dictRehashMilliseconds(d, 1), 0) << "nothing to do";
    ASSERT_EQ(dictExpand(d, d->ht[0].size * 2), DICT_OK);
    // Filled buckets set the least amount of work. With 250 of them, batches of 100 need at least
    // 3 rounds; the last one is not counted, so the total must reach 200. Empty buckets can only
    // add rounds.
    unsigned long nonempty = 0;
    for (unsigned long i = 0; i < d->ht[0].size; i++) {
        nonempty += d->ht[0].table[i] != nullptr;
    }

    long total = 0;
    int calls = 0;
    while (dictIsRehashing(d)) {
        // The result grows by 100 for each batch that leaves work over, so the call that finishes
        // the rehash may return 0 although it moved buckets.
        int r = dictRehashMilliseconds(d, 1);
        EXPECT_EQ(r % 100, 0);
        total += r;
        // Turns a rehash that stops making progress into a failure instead of an endless loop.
        ASSERT_LT(++calls, 100000);
    }
    // Each batch moves at most 100 buckets, and only the last batch ends it.
    EXPECT_GE(total, static_cast<long>(100 * ((nonempty + 99) / 100 - 1)));
    for (uint64_t k = 0; k < n; k++) {
        ASSERT_NE(dictFind(d, K(k)), nullptr);
    }
    checkInvariants(d);
    dictRelease(d);
}
