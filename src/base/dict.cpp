#include "dict.h"

#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "siphash.h"
#include "zmalloc.h"

static_assert(sizeof(unsigned long) == 8, "scan cursors and table sizes are 64-bit");

// The key of every table's hash. Zero until the server sets its random key
// at start; tests and tools that never set one still get a working table.
static unsigned char dict_hash_key[SIPHASH_KEY_LEN] = {};

// Cleared while a child process shares our pages: moving entries would make
// the kernel copy every page the rehash touches.
static int dict_can_resize = 1;

// Load factor past which a table grows even while resizing is disabled, so
// chains stay short when a child process lives for long.
static constexpr unsigned long dict_force_resize_ratio = 5;

// Each empty bucket visited by a rehash call costs as little as a pointer
// read, but a sparse array could still make one call walk most of it.
static constexpr int DICT_REHASH_EMPTY_VISITS = 10;

// Buckets moved per batch of the time-boxed rehash, between clock reads.
static constexpr int DICT_REHASH_BATCH = 100;

// dictEmpty yields to its callback every this many buckets.
static constexpr unsigned long DICT_EMPTY_CALLBACK_BLOCK = 65536;

// ---- hashing ----------------------------------------------------------------

void dictSetHashKey(const unsigned char key[SIPHASH_KEY_LEN]) {
    memcpy(dict_hash_key, key, SIPHASH_KEY_LEN);
}

uint32_t dictGenHashFunction(const void *key, int len) {
    return static_cast<uint32_t>(
        siphash13(static_cast<const unsigned char *>(key), static_cast<size_t>(len), dict_hash_key));
}

uint32_t dictGenCaseHashFunction(const unsigned char *buf, int len) {
    return static_cast<uint32_t>(siphash13NoCase(buf, static_cast<size_t>(len), dict_hash_key));
}

// ---- tables -----------------------------------------------------------------

static void dictResetHt(dictht *ht) {
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

dict *dictCreate(dictType *type, void *privdata) {
    dict *d = static_cast<dict *>(zmalloc(sizeof(*d)));
    d->type = type;
    d->privdata = privdata;
    dictResetHt(&d->ht[0]);
    dictResetHt(&d->ht[1]);
    d->rehashidx = -1;
    d->iterators = 0;
    return d;
}

// Frees every entry of one array and the array itself.
static void dictClearHt(dict *d, dictht *ht, void (*callback)(void *)) {
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        if (callback && (i % DICT_EMPTY_CALLBACK_BLOCK) == 0) {
            callback(d->privdata);
        }
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = he->next;
            dictFreeKey(d, he);
            dictFreeVal(d, he);
            zfree(he);
            ht->used--;
            he = next;
        }
        ht->table[i] = nullptr;
    }
    zfree(ht->table);
    dictResetHt(ht);
}

void dictRelease(dict *d) {
    dictClearHt(d, &d->ht[0], nullptr);
    dictClearHt(d, &d->ht[1], nullptr);
    zfree(d);
}

void dictEmpty(dict *d, void (*callback)(void *)) {
    dictClearHt(d, &d->ht[0], callback);
    dictClearHt(d, &d->ht[1], callback);
    d->rehashidx = -1;
    d->iterators = 0;
}

// Smallest power of two >= size, at least DICT_HT_INITIAL_SIZE; 0 when none
// fits in an array the allocator could be asked for.
static unsigned long dictNextPower(unsigned long size) {
    const unsigned long max = (ULONG_MAX / sizeof(dictEntry *) / 2) + 1;
    if (size > max) {
        return 0;
    }
    unsigned long i = DICT_HT_INITIAL_SIZE;
    while (i < size) {
        i *= 2;
    }
    return i;
}

int dictExpand(dict *d, unsigned long size) {
    if (dictIsRehashing(d) || d->ht[0].used > size) {
        return DICT_ERR;
    }
    unsigned long realsize = dictNextPower(size);
    if (realsize == 0 || realsize == d->ht[0].size) {
        return DICT_ERR;
    }

    dictht n;
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.table = static_cast<dictEntry **>(zcalloc(realsize * sizeof(dictEntry *)));
    n.used = 0;

    if (d->ht[0].table == nullptr) {
        d->ht[0] = n;
        return DICT_OK;
    }
    d->ht[1] = n;
    d->rehashidx = 0;
    return DICT_OK;
}

int dictResize(dict *d) {
    if (!dict_can_resize || dictIsRehashing(d)) {
        return DICT_ERR;
    }
    unsigned long minimal = d->ht[0].used;
    if (minimal < DICT_HT_INITIAL_SIZE) {
        minimal = DICT_HT_INITIAL_SIZE;
    }
    return dictExpand(d, minimal);
}

int dictRehash(dict *d, int n) {
    if (!dictIsRehashing(d)) {
        return 0;
    }
    long empty_visits = static_cast<long>(n) * DICT_REHASH_EMPTY_VISITS;

    while (n-- > 0 && d->ht[0].used != 0) {
        serverAssert(d->ht[0].size > (unsigned long)d->rehashidx);
        while (d->ht[0].table[d->rehashidx] == nullptr) {
            d->rehashidx++;
            if (--empty_visits == 0) {
                return 1;
            }
            // used != 0 guarantees a non-empty bucket at or after rehashidx;
            // running past the end means the counts are wrong.
            serverAssert(d->ht[0].size > (unsigned long)d->rehashidx);
        }
        dictEntry *de = d->ht[0].table[d->rehashidx];
        while (de) {
            dictEntry *next = de->next;
            unsigned long h = de->hash & d->ht[1].sizemask;
            de->next = d->ht[1].table[h];
            d->ht[1].table[h] = de;
            d->ht[0].used--;
            d->ht[1].used++;
            de = next;
        }
        d->ht[0].table[d->rehashidx] = nullptr;
        d->rehashidx++;
    }

    if (d->ht[0].used == 0) {
        zfree(d->ht[0].table);
        d->ht[0] = d->ht[1];
        dictResetHt(&d->ht[1]);
        d->rehashidx = -1;
        return 0;
    }
    return 1;
}

static long long timeInMilliseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (static_cast<long long>(tv.tv_sec) * 1000) + (tv.tv_usec / 1000);
}

int dictRehashMilliseconds(dict *d, int ms) {
    long long start = timeInMilliseconds();
    int rehashes = 0;
    while (dictRehash(d, DICT_REHASH_BATCH)) {
        rehashes += DICT_REHASH_BATCH;
        if (timeInMilliseconds() - start > ms) {
            break;
        }
    }
    return rehashes;
}

void dictEnableResize() { dict_can_resize = 1; }

void dictDisableResize() { dict_can_resize = 0; }

// One bucket move per operation spreads a rehash over the table's normal
// use. Skipped while a safe iterator runs: moving entries under it would make
// it skip or repeat them.
static void dictRehashStep(dict *d) {
    if (d->iterators == 0) {
        dictRehash(d, 1);
    }
}

// ---- entries ----------------------------------------------------------------

static int dictExpandIfNeeded(dict *d) {
    if (dictIsRehashing(d)) {
        return DICT_OK;
    }
    if (d->ht[0].size == 0) {
        return dictExpand(d, DICT_HT_INITIAL_SIZE);
    }
    // Growth starts at a load factor of 1; while resizing is disabled chains
    // may grow to the force ratio before we pay for moving entries.
    if (d->ht[0].used >= d->ht[0].size &&
        (dict_can_resize || d->ht[0].used / d->ht[0].size > dict_force_resize_ratio)) {
        return dictExpand(d, d->ht[0].used * 2);
    }
    return DICT_OK;
}

// Bucket index for a new key in the array it would go to, or -1 if the key
// exists (or the table could not be given an array). The key's hash is left
// in *hash.
static long dictKeyIndex(dict *d, const void *key, uint32_t *hash) {
    if (dictExpandIfNeeded(d) == DICT_ERR) {
        return -1;
    }
    uint32_t h = dictHashKey(d, key);
    *hash = h;
    unsigned long idx = 0;
    for (int table = 0; table <= 1; table++) {
        idx = h & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (he->hash == h && dictCompareKeys(d, key, he->key)) {
                return -1;
            }
        }
        if (!dictIsRehashing(d)) {
            break;
        }
    }
    return static_cast<long>(idx);
}

dictEntry *dictAddRaw(dict *d, void *key) {
    if (dictIsRehashing(d)) {
        dictRehashStep(d);
    }
    uint32_t hash;
    long index = dictKeyIndex(d, key, &hash);
    if (index == -1) {
        return nullptr;
    }
    dictht *ht = dictIsRehashing(d) ? &d->ht[1] : &d->ht[0];
    dictEntry *entry = static_cast<dictEntry *>(zmalloc(sizeof(*entry)));
    entry->next = ht->table[index];
    entry->hash = hash;
    // Zeroed so a table used as a set never holds an indeterminate value a
    // destructor or a later reader could trip over.
    entry->v.val = nullptr;
    ht->table[index] = entry;
    ht->used++;
    dictSetKey(d, entry, key);
    return entry;
}

int dictAdd(dict *d, void *key, void *val) {
    dictEntry *entry = dictAddRaw(d, key);
    if (!entry) {
        return DICT_ERR;
    }
    dictSetVal(d, entry, val);
    return DICT_OK;
}

dictEntry *dictFind(dict *d, const void *key) {
    if (d->ht[0].size == 0) {
        return nullptr;
    }
    if (dictIsRehashing(d)) {
        dictRehashStep(d);
    }
    uint32_t h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        unsigned long idx = h & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (he->hash == h && dictCompareKeys(d, key, he->key)) {
                return he;
            }
        }
        if (!dictIsRehashing(d)) {
            break;
        }
    }
    return nullptr;
}

void *dictFetchValue(dict *d, const void *key) {
    dictEntry *he = dictFind(d, key);
    return he ? dictGetVal(he) : nullptr;
}

int dictDelete(dict *d, const void *key) {
    if (d->ht[0].size == 0) {
        return DICT_ERR;
    }
    if (dictIsRehashing(d)) {
        dictRehashStep(d);
    }
    uint32_t h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        unsigned long idx = h & d->ht[table].sizemask;
        dictEntry *prev = nullptr;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (he->hash == h && dictCompareKeys(d, key, he->key)) {
                if (prev) {
                    prev->next = he->next;
                } else {
                    d->ht[table].table[idx] = he->next;
                }
                dictFreeKey(d, he);
                dictFreeVal(d, he);
                zfree(he);
                d->ht[table].used--;
                return DICT_OK;
            }
            prev = he;
        }
        if (!dictIsRehashing(d)) {
            break;
        }
    }
    return DICT_ERR;
}

dictEntry *dictGetRandomKey(dict *d) {
    if (dictSize(d) == 0) {
        return nullptr;
    }
    if (dictIsRehashing(d)) {
        dictRehashStep(d);
    }

    dictEntry *he = nullptr;
    if (dictIsRehashing(d)) {
        // Buckets of ht[0] below rehashidx are empty: never draw them.
        unsigned long span = d->ht[0].size + d->ht[1].size - static_cast<unsigned long>(d->rehashidx);
        do {
            unsigned long h = static_cast<unsigned long>(d->rehashidx) +
                              (static_cast<unsigned long>(random()) % span);
            he = (h >= d->ht[0].size) ? d->ht[1].table[h - d->ht[0].size] : d->ht[0].table[h];
        } while (he == nullptr);
    } else {
        do {
            unsigned long h = static_cast<unsigned long>(random()) & d->ht[0].sizemask;
            he = d->ht[0].table[h];
        } while (he == nullptr);
    }

    // A uniform bucket, then a uniform element of its chain.
    unsigned long listlen = 0;
    for (dictEntry *e = he; e; e = e->next) {
        listlen++;
    }
    unsigned long listele = static_cast<unsigned long>(random()) % listlen;
    while (listele--) {
        he = he->next;
    }
    return he;
}

// ---- iteration --------------------------------------------------------------

dictIterator *dictGetIterator(dict *d) {
    dictIterator *iter = static_cast<dictIterator *>(zmalloc(sizeof(*iter)));
    iter->d = d;
    iter->table = 0;
    iter->index = -1;
    iter->safe = 0;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    iter->fingerprint = 0;
    return iter;
}

dictIterator *dictGetSafeIterator(dict *d) {
    dictIterator *iter = dictGetIterator(d);
    iter->safe = 1;
    return iter;
}

dictEntry *dictNext(dictIterator *iter) {
    while (true) {
        if (iter->entry == nullptr) {
            dictht *ht = &iter->d->ht[iter->table];
            if (iter->index == -1 && iter->table == 0) {
                if (iter->safe) {
                    iter->d->iterators++;
                } else {
                    iter->fingerprint = dictFingerprint(iter->d);
                }
            }
            iter->index++;
            if (iter->index >= static_cast<long>(ht->size)) {
                if (dictIsRehashing(iter->d) && iter->table == 0) {
                    iter->table++;
                    iter->index = 0;
                    ht = &iter->d->ht[1];
                } else {
                    return nullptr;
                }
            }
            iter->entry = ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
}

void dictReleaseIterator(dictIterator *iter) {
    if (!(iter->index == -1 && iter->table == 0)) {
        if (iter->safe) {
            iter->d->iterators--;
        } else {
            serverAssert(iter->fingerprint == dictFingerprint(iter->d));
        }
    }
    zfree(iter);
}

long long dictFingerprint(const dict *d) {
    uint64_t integers[6];
    integers[0] = reinterpret_cast<uintptr_t>(d->ht[0].table);
    integers[1] = d->ht[0].size;
    integers[2] = d->ht[0].used;
    integers[3] = reinterpret_cast<uintptr_t>(d->ht[1].table);
    integers[4] = d->ht[1].size;
    integers[5] = d->ht[1].used;

    // Each value is added, then mixed, so the result depends on the order
    // and two tables that differ in one field do not collide by a swap.
    uint64_t hash = 0;
    for (uint64_t x : integers) {
        hash += x;
        hash = (~hash) + (hash << 21);
        hash = hash ^ (hash >> 24);
        hash = hash * 265;
        hash = hash ^ (hash >> 14);
        hash = hash * 21;
        hash = hash ^ (hash >> 28);
        hash = hash + (hash << 31);
    }
    return static_cast<long long>(hash);
}

// ---- scan -------------------------------------------------------------------

static unsigned long rev(unsigned long v) {
    unsigned long s = 8 * sizeof(v);
    unsigned long mask = ~0UL;
    while ((s >>= 1) > 0) {
        mask ^= (mask << s);
        v = ((v >> s) & mask) | ((v << s) & ~mask);
    }
    return v;
}

static void dictScanBucket(const dictht *t, unsigned long idx, dictScanFunction *fn, void *privdata) {
    const dictEntry *de = t->table[idx];
    while (de) {
        const dictEntry *next = de->next;
        fn(privdata, de);
        de = next;
    }
}

// The cursor counts up in bit-reversed order: the high bits of the bucket
// index advance first. Growing a table splits bucket i into i and
// i + oldsize, which are the next cursors to come in that order, and shrinking
// folds them back; so the buckets already visited stay visited across resizes.
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, void *privdata) {
    if (dictSize(d) == 0) {
        return 0;
    }

    unsigned long m0;
    if (!dictIsRehashing(d)) {
        const dictht *t0 = &d->ht[0];
        m0 = t0->sizemask;
        dictScanBucket(t0, v & m0, fn, privdata);
    } else {
        const dictht *t0 = &d->ht[0];
        const dictht *t1 = &d->ht[1];
        if (t0->size > t1->size) {
            t0 = &d->ht[1];
            t1 = &d->ht[0];
        }
        m0 = t0->sizemask;
        unsigned long m1 = t1->sizemask;

        dictScanBucket(t0, v & m0, fn, privdata);
        // The buckets of the larger array that the smaller one's bucket
        // expands into, from the cursor's own high bits onwards. Those bits
        // advance in the same reversed order as the cursor: a cursor carried
        // over from a larger table has covered exactly the expansions before
        // it in that order, and counting them upwards instead would skip some
        // of the ones after it when the masks differ by two bits or more.
        const unsigned long high = m0 ^ m1;
        do {
            dictScanBucket(t1, v & m1, fn, privdata);
            // Low bits cleared, so the carry out of the high bits stops at
            // the top low bit and is masked away, ending the loop.
            unsigned long h = (v & high) | ~m1;
            h = rev(rev(h) + 1);
            v = (h & high) | (v & m0);
        } while (v & high);
    }

    v |= ~m0;
    v = rev(v);
    v++;
    v = rev(v);
    return v;
}
