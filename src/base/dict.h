#pragma once
// Chained hash table with power-of-two bucket arrays and per-type callbacks.
//
// Resizing is incremental: growth allocates a second array and every lookup,
// insertion, deletion and random draw moves at most one non-empty bucket into
// it (visiting at most ten empty ones), so no single operation pays for
// rehashing the whole table. A table owns its entries; keys and values are
// released only through the type's destructors, when they are set.
//
// Thread safety: none. A table is used by one thread only.

#include <cstdint>

inline constexpr int DICT_OK = 0;
inline constexpr int DICT_ERR = 1;

// Size of the first bucket array of a table, and the floor of every resize.
inline constexpr unsigned long DICT_HT_INITIAL_SIZE = 4;

// One key/value pair, linked into the chain of its bucket.
struct dictEntry {
    void *key;
    union {
        void *val;
        uint64_t u64;
        int64_t s64;
        double d;
    } v;
    dictEntry *next;  // next entry of the same bucket
    // The key's hash, kept so that moving the entry during a rehash and
    // walking past it in a chain never touch the key itself: keys are often
    // records elsewhere in memory, and reaching them is a cache miss. The
    // field fills what the allocator's size class would waste anyway.
    uint32_t hash;
};

// Behaviour of one kind of table. A null callback means: hash is required;
// no dup stores the pointer as given; no compare means pointer equality; no
// destructor means nothing is released.
struct dictType {
    uint32_t (*hashFunction)(const void *key) = nullptr;
    void *(*keyDup)(void *privdata, const void *key) = nullptr;
    void *(*valDup)(void *privdata, const void *obj) = nullptr;
    // Non-zero when the two keys are equal.
    int (*keyCompare)(void *privdata, const void *key1, const void *key2) = nullptr;
    void (*keyDestructor)(void *privdata, void *key) = nullptr;
    void (*valDestructor)(void *privdata, void *obj) = nullptr;
};

// One bucket array. size is a power of two, or 0 before first use.
struct dictht {
    dictEntry **table;
    unsigned long size;
    unsigned long sizemask;  // size - 1
    unsigned long used;      // entries in this array
};

// Invariants: an entry lives in exactly one of the two arrays; ht[1] has an
// array only while a rehash is in progress, and new entries go there; during
// a rehash the buckets of ht[0] below rehashidx are empty.
struct dict {
    dictType *type;
    void *privdata;  // passed to every callback
    dictht ht[2];
    long rehashidx;  // -1 when not rehashing, else next bucket of ht[0] to move
    int iterators;   // safe iterators currently running
};

// A safe iterator stops the table's own rehash steps while it runs, so the
// caller may add, delete and look up entries between calls to dictNext. An
// unsafe iterator only allows dictNext on the table until it is released;
// any other use is caught at release by the fingerprint check.
struct dictIterator {
    dict *d;
    long index;  // current bucket, -1 before the first step
    int table;   // 0 or 1
    int safe;
    dictEntry *entry;
    dictEntry *nextEntry;  // saved successor, so entry may be deleted
    long long fingerprint;  // unsafe iterators only
};

using dictScanFunction = void(void *privdata, const dictEntry *de);

// ---- accessors --------------------------------------------------------------

inline void dictFreeVal(dict *d, dictEntry *entry) {
    if (d->type->valDestructor) {
        d->type->valDestructor(d->privdata, entry->v.val);
    }
}

inline void dictSetVal(dict *d, dictEntry *entry, void *val) {
    if (d->type->valDup) {
        entry->v.val = d->type->valDup(d->privdata, val);
    } else {
        entry->v.val = val;
    }
}

inline void dictSetSignedIntegerVal(dictEntry *entry, int64_t val) { entry->v.s64 = val; }
inline void dictSetUnsignedIntegerVal(dictEntry *entry, uint64_t val) { entry->v.u64 = val; }
inline void dictSetDoubleVal(dictEntry *entry, double val) { entry->v.d = val; }

inline void dictFreeKey(dict *d, dictEntry *entry) {
    if (d->type->keyDestructor) {
        d->type->keyDestructor(d->privdata, entry->key);
    }
}

inline void dictSetKey(dict *d, dictEntry *entry, void *key) {
    if (d->type->keyDup) {
        entry->key = d->type->keyDup(d->privdata, key);
    } else {
        entry->key = key;
    }
}

inline bool dictCompareKeys(dict *d, const void *key1, const void *key2) {
    if (d->type->keyCompare) {
        return d->type->keyCompare(d->privdata, key1, key2) != 0;
    }
    return key1 == key2;
}

inline uint32_t dictHashKey(const dict *d, const void *key) { return d->type->hashFunction(key); }
inline void *dictGetKey(const dictEntry *entry) { return entry->key; }
inline void *dictGetVal(const dictEntry *entry) { return entry->v.val; }
inline int64_t dictGetSignedIntegerVal(const dictEntry *entry) { return entry->v.s64; }
inline uint64_t dictGetUnsignedIntegerVal(const dictEntry *entry) { return entry->v.u64; }
inline double dictGetDoubleVal(const dictEntry *entry) { return entry->v.d; }
// Bucket count of both arrays.
inline unsigned long dictSlots(const dict *d) { return d->ht[0].size + d->ht[1].size; }
// Element count of both arrays.
inline unsigned long dictSize(const dict *d) { return d->ht[0].used + d->ht[1].used; }
inline bool dictIsRehashing(const dict *d) { return d->rehashidx != -1; }

// ---- tables -----------------------------------------------------------------

// New empty table; no bucket array is allocated until the first insertion.
[[nodiscard]] dict *dictCreate(dictType *type, void *privdata);
// Frees every entry (destructors called, key first), the arrays and the table.
void dictRelease(dict *d);
// Frees every entry and returns the table to its just-created state. When
// callback is set it is called with privdata before bucket 0 of each array
// and before every further block of 65536 buckets, so a long release can
// let other work proceed.
void dictEmpty(dict *d, void (*callback)(void *privdata));

// Makes an array of the next power of two at or above size (at least 4).
// DICT_ERR when a rehash is in progress, when size is below the element
// count, when the rounded size equals the current one, or when it cannot be
// represented. The first array becomes ht[0]; later ones start a rehash.
int dictExpand(dict *d, unsigned long size);
// Shrinks to fit the element count (at least 4). DICT_ERR while resizing is
// disabled or a rehash is in progress.
int dictResize(dict *d);
// Moves up to n non-empty buckets of a running rehash, visiting at most
// n * 10 empty ones. Returns 1 while work remains, 0 when the rehash is
// complete or none was in progress.
int dictRehash(dict *d, int n);
// Rehashes in batches of 100 buckets until done or until more than ms
// milliseconds have passed. Returns 100 times the number of batches after
// which work remained.
int dictRehashMilliseconds(dict *d, int ms);

// Resizing policy shared by all tables. While disabled, tables never shrink
// and grow only once their load factor exceeds 5 (used while a child process
// shares the memory pages, so that rehashing does not copy them).
void dictEnableResize();
void dictDisableResize();

// ---- entries ----------------------------------------------------------------

// Adds key -> val. DICT_ERR, with the table unchanged, if the key exists.
int dictAdd(dict *d, void *key, void *val);
// Adds an entry with the key only (value zeroed) and returns it so the caller
// sets the value; null, with the table unchanged, if the key exists.
dictEntry *dictAddRaw(dict *d, void *key);
// The entry of key, or null.
[[nodiscard]] dictEntry *dictFind(dict *d, const void *key);
// The val of key's entry, or null when absent.
[[nodiscard]] void *dictFetchValue(dict *d, const void *key);
// Unlinks the entry, calls the key then the value destructor, frees it.
// DICT_ERR if the key is absent.
int dictDelete(dict *d, const void *key);
// A random entry (chains are drawn uniformly, then an element of the chain,
// so entries of long chains are less likely), or null when the table is empty.
[[nodiscard]] dictEntry *dictGetRandomKey(dict *d);

// ---- iteration --------------------------------------------------------------

[[nodiscard]] dictIterator *dictGetIterator(dict *d);
[[nodiscard]] dictIterator *dictGetSafeIterator(dict *d);
// Next entry, or null when done. The returned entry may be deleted.
dictEntry *dictNext(dictIterator *iter);
// Ends the iteration and frees the iterator. For an unsafe iterator that has
// stepped, a table changed meanwhile stops the process.
void dictReleaseIterator(dictIterator *iter);
// 64-bit mix of both arrays' addresses, sizes and counts.
[[nodiscard]] long long dictFingerprint(const dict *d);

// Calls fn for the entries of the buckets addressed by cursor and returns the
// next cursor; start with 0, and 0 returned means the scan is complete. Every
// entry present for the whole scan is reported at least once, even when the
// table grows or shrinks between calls; some may be reported twice. The
// cursor is the only state. fn must not add or delete entries.
[[nodiscard]] unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, void *privdata);

// ---- hashing ----------------------------------------------------------------

// Keyed hash (SipHash-1-3, low 32 bits) of len bytes. Keys of many tables
// come from clients and peers: without the key nobody can choose keys that
// share a bucket, so no chain grows longer than chance makes it.
[[nodiscard]] uint32_t dictGenHashFunction(const void *key, int len);
// The same over the bytes mapped to lower case (ASCII), for tables whose
// keys compare without regard to case.
[[nodiscard]] uint32_t dictGenCaseHashFunction(const unsigned char *buf, int len);
// Sets the key of both functions. The server sets 16 random bytes at start,
// before any table exists: hash values are not kept across a change, and
// the key must never leave the process (not in a log, a reply or a file).
void dictSetHashKey(const unsigned char key[16]);
