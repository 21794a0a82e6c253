#include "awake.h"

#include <cstring>

#include "debug.h"
#include "dict.h"
#include "job.h"
#include "registry.h"
#include "skiplist.h"
#include "zmalloc.h"

// A bucket holds the jobs due in one span of AWAKE_SPAN milliseconds,
// linked through their awake_prev/awake_next fields. Spans are wider than
// the re-queue jitter, so a burst of jobs whose awake times the jitter
// scatters lands in a handful of buckets instead of one bucket (and one
// skiplist node) each.
//
// A bucket no walk has reached yet is closed: its chain is in insertion
// order, an insertion appends and a removal unlinks, so the neighbours
// touched are jobs added just before and after, usually still in cache when
// jobs are acknowledged in the order they came. The first walk to reach a
// bucket (awakeListFirst, awakeListNext) opens it, putting the chain in the
// list's exact order once; most jobs are acknowledged before their bucket
// is due and never pay for that.
//
// An open bucket keeps the exact order as jobs come and go. While small, an
// insertion walks back from its tail, a few steps at most. Past
// AWAKE_INDEX_AT jobs it gets an index: the last job of each of its
// milliseconds and a bitmap of the ones in use, so an insertion starts at
// the tail of its own millisecond (or of the nearest earlier one) and, since
// ctime grows on the creating node, nearly always links there without a
// step.
static constexpr int AWAKE_SPAN_BITS = 8;
static constexpr mstime_t AWAKE_SPAN = mstime_t{1} << AWAKE_SPAN_BITS;
static constexpr int AWAKE_WORDS = AWAKE_SPAN / 64;
// Indexed above this many jobs; the index goes below a quarter of it, so a
// bucket hovering at the threshold does not build and drop it by turns.
static constexpr uint32_t AWAKE_INDEX_AT = 32;
static constexpr uint32_t AWAKE_UNINDEX_AT = AWAKE_INDEX_AT / 4;

struct awakeIndex {
    uint64_t used[AWAKE_WORDS]; // bit m: the bucket has a job due at millisecond m of its span
    job *tail[AWAKE_SPAN];      // the last job of millisecond m, when its bit is set
};

// `span` comes first so that a bare mstime_t serves as the bucket table's
// lookup key.
struct awakeBucket {
    mstime_t span;      // awakeme >> AWAKE_SPAN_BITS of every job in it
    job *head;          // first in order
    job *tail;          // last in order
    uint32_t count;     // jobs
    bool open;          // the chain is in exact order (else insertion order)
    awakeIndex *index;  // open and not small: the index, else null
    union {
        skiplistNode *node;      // in use: this bucket's node in awakeList.order
        awakeBucket *next_spare; // spare: the next spare bucket
    };
};

// Bounds the spare buckets: enough for a burst, little when idle.
static constexpr size_t AWAKE_SPARE_BUCKETS = 64;
// Slots of the recent-bucket cache: with 256 ms spans, the last 16 seconds.
static constexpr size_t AWAKE_RECENT = 64;

struct awakeList {
    registry *buckets;  // span -> bucket (the key is the bucket)
    // Buckets the table refused (only for spans made to collide under its
    // seeded hash): found through `order` instead.
    unsigned long unindexed;
    skiplist *order;    // buckets by span, the key kept in each node
    size_t length;      // jobs
    // Buckets recently looked up, created or walked, by their span modulo
    // AWAKE_RECENT: the jitter scatters the jobs of one burst over a few
    // neighbouring spans, and a new job (or an acknowledged one) nearly
    // always falls in one of them, so most lookups skip the table's hash.
    // A slot is cleared when its bucket is dropped. The walks of a const
    // list fill it too.
    mutable awakeBucket *recent[AWAKE_RECENT];
    // Emptied buckets kept for reuse, without their index.
    awakeBucket *spare;
    size_t spare_count;
};

static mstime_t spanOf(mstime_t at) {
    return at >> AWAKE_SPAN_BITS;
}

static uint32_t msInSpan(mstime_t at) {
    return static_cast<uint32_t>(at & (AWAKE_SPAN - 1));
}

static uint32_t bucketHash(const void *key) {
    return dictGenHashFunction(key, sizeof(mstime_t));
}

static int bucketKeyCompare(void * /*privdata*/, const void *a, const void *b) {
    return *static_cast<const mstime_t *>(a) == *static_cast<const mstime_t *>(b);
}

static dictType bucketDictType = {
    .hashFunction = bucketHash,
    .keyCompare = bucketKeyCompare,
};

static int compareBuckets(const void *a, const void *b) {
    mstime_t x = static_cast<const awakeBucket *>(a)->span;
    mstime_t y = static_cast<const awakeBucket *>(b)->span;
    return x < y ? -1 : (x > y ? 1 : 0);
}

static skiplistKey bucketKey(const void *obj) {
    return {.primary = static_cast<const awakeBucket *>(obj)->span, .secondary = 0};
}

awakeList *awakeListCreate() {
    awakeList *al = static_cast<awakeList *>(zmalloc(sizeof(awakeList)));
    al->buckets = registryCreate(&bucketDictType);
    al->unindexed = 0;
    al->order = skiplistCreateKeyed(compareBuckets, bucketKey);
    al->length = 0;
    for (awakeBucket *&slot : al->recent) {
        slot = nullptr;
    }
    al->spare = nullptr;
    al->spare_count = 0;
    return al;
}

void awakeListFree(awakeList *al) {
    for (skiplistNode *n = skiplistFirst(al->order); n != nullptr; n = n->level[0].forward) {
        auto *b = static_cast<awakeBucket *>(n->obj);
        zfree(b->index);
        zfree(b);
    }
    while (al->spare != nullptr) {
        awakeBucket *b = al->spare;
        al->spare = b->next_spare;
        zfree(b);
    }
    registryRelease(al->buckets);
    skiplistFree(al->order);
    zfree(al);
}

void awakeListCron(awakeList *al) {
    registryCron(al->buckets, true, 0);
}

static awakeBucket *findBucket(const awakeList *al, mstime_t span) {
    auto *b = static_cast<awakeBucket *>(registryFind(al->buckets, &span));
    if (b == nullptr && al->unindexed > 0) {
        awakeBucket probe{};
        probe.span = span;
        skiplistNode *n = skiplistFind(al->order, &probe);
        b = n != nullptr ? static_cast<awakeBucket *>(n->obj) : nullptr;
    }
    return b;
}

static awakeBucket *&recentSlot(const awakeList *al, mstime_t span) {
    return al->recent[static_cast<uint64_t>(span) % AWAKE_RECENT];
}

// lookupBucket past a miss of the recent cache: out of line, so the hit
// stays a few instructions in its callers.
[[gnu::noinline]] static awakeBucket *lookupBucketSlow(const awakeList *al, mstime_t span) {
    awakeBucket *b = findBucket(al, span);
    if (b != nullptr) {
        recentSlot(al, span) = b;
    }
    return b;
}

// The bucket of `at`, trying the recent ones first.
static inline awakeBucket *lookupBucket(const awakeList *al, mstime_t at) {
    mstime_t span = spanOf(at);
    awakeBucket *slot = recentSlot(al, span);
    if (slot != nullptr && slot->span == span) [[likely]] {
        return slot;
    }
    return lookupBucketSlow(al, span);
}

static awakeBucket *newBucket(awakeList *al, mstime_t span) {
    awakeBucket *b;
    if (al->spare != nullptr) {
        b = al->spare;
        al->spare = b->next_spare;
        al->spare_count--;
    } else {
        b = static_cast<awakeBucket *>(zmalloc(sizeof(awakeBucket)));
    }
    b->span = span;
    b->head = b->tail = nullptr;
    b->count = 0;
    b->open = false;
    b->index = nullptr;
    if (registryAdd(al->buckets, b) != REGISTRY_OK) {
        al->unindexed++;
    }
    b->node = skiplistInsert(al->order, b);
    recentSlot(al, span) = b;
    return b;
}

static void dropBucket(awakeList *al, awakeBucket *b) {
    serverAssert(skiplistDelete(al->order, b));
    if (registryDelete(al->buckets, &b->span) == nullptr) {
        al->unindexed--;
    }
    awakeBucket *&slot = recentSlot(al, b->span);
    if (slot == b) {
        slot = nullptr;
    }
    zfree(b->index);
    b->index = nullptr;
    if (al->spare_count < AWAKE_SPARE_BUCKETS) {
        b->next_spare = al->spare;
        al->spare = b;
        al->spare_count++;
    } else {
        zfree(b);
    }
}

static void buildIndex(awakeBucket *b) {
    awakeIndex *x = static_cast<awakeIndex *>(zmalloc(sizeof(awakeIndex)));
    memset(x->used, 0, sizeof(x->used));
    for (job *j = b->head; j != nullptr; j = j->awake_next) {
        uint32_t m = msInSpan(j->awakeme);
        x->used[m / 64] |= uint64_t{1} << (m % 64);
        x->tail[m] = j; // the chain is sorted: the last one written stays
    }
    b->index = x;
}

// The last job due before millisecond m of the span, or null.
static job *tailBefore(const awakeIndex *x, uint32_t m) {
    int w = static_cast<int>(m / 64);
    uint64_t bits = x->used[w] & ((uint64_t{1} << (m % 64)) - 1);
    for (;;) {
        if (bits != 0) {
            return x->tail[w * 64 + 63 - __builtin_clzll(bits)];
        }
        if (--w < 0) {
            return nullptr;
        }
        bits = x->used[w];
    }
}

// Links j after `after` (at the head when null).
static void linkAfter(awakeBucket *b, job *j, job *after) {
    j->awake_prev = after;
    j->awake_next = after != nullptr ? after->awake_next : b->head;
    if (after != nullptr) {
        after->awake_next = j;
    } else {
        b->head = j;
    }
    if (j->awake_next != nullptr) {
        j->awake_next->awake_prev = j;
    } else {
        b->tail = j;
    }
}

// Walks back from `from` to the last job ordered before j.
static job *walkBack(const job *j, job *from) {
    while (from != nullptr && skiplistCompareJobsToAwake(j, from) < 0) {
        from = from->awake_prev;
    }
    return from;
}

// Links j into the open bucket b at its place in the exact order.
static void insertInOrder(awakeBucket *b, job *j) {
    awakeIndex *x = b->index;
    if (x == nullptr) {
        linkAfter(b, j, walkBack(j, b->tail));
        return;
    }
    uint32_t m = msInSpan(j->awakeme);
    uint64_t bit = uint64_t{1} << (m % 64);
    if (!(x->used[m / 64] & bit)) {
        // First of its millisecond: right after the jobs of earlier ones.
        linkAfter(b, j, tailBefore(x, m));
        x->used[m / 64] |= bit;
        x->tail[m] = j;
        return;
    }
    job *tail = x->tail[m];
    job *after = walkBack(j, tail);
    linkAfter(b, j, after);
    if (after == tail) {
        x->tail[m] = j;
    }
}

// Puts a closed bucket's chain in exact order. The chain is in insertion
// order, which for jobs made here is ctime order, so each job links after
// the tail of its millisecond without a step.
static void openBucket(awakeBucket *b) {
    job *j = b->head;
    b->head = b->tail = nullptr;
    b->open = true;
    if (b->count > AWAKE_INDEX_AT) {
        b->index = static_cast<awakeIndex *>(zmalloc(sizeof(awakeIndex)));
        memset(b->index->used, 0, sizeof(b->index->used));
    }
    while (j != nullptr) {
        job *next = j->awake_next;
        insertInOrder(b, j);
        j = next;
    }
}

// The bucket of j, opened. The list is not changed in what it holds or in
// the order it gives, only in how a bucket keeps it: the walks of a const
// list may do this.
static awakeBucket *walkBucket(const awakeList *al, const job *j) {
    awakeBucket *b = lookupBucket(al, j->awakeme);
    serverAssert(b != nullptr);
    if (!b->open) {
        openBucket(b);
    }
    return b;
}

// The first job of the bucket in node n (opened), or null for no node.
static job *headOf(const awakeList *al, skiplistNode *n) {
    if (n == nullptr) {
        return nullptr;
    }
    auto *b = static_cast<awakeBucket *>(n->obj);
    if (!b->open) {
        openBucket(b);
    }
    recentSlot(al, b->span) = b;
    return b->head;
}

void awakeListInsert(awakeList *al, job *j) {
    awakeBucket *b = lookupBucket(al, j->awakeme);
    if (b == nullptr) {
        b = newBucket(al, spanOf(j->awakeme));
    }
    al->length++;
    b->count++;
    if (!b->open) {
        linkAfter(b, j, b->tail);
        return;
    }
    if (b->index == nullptr && b->count > AWAKE_INDEX_AT) {
        buildIndex(b);
    }
    insertInOrder(b, j);
}

bool awakeListRemove(awakeList *al, job *j) {
    awakeBucket *b = lookupBucket(al, j->awakeme);
    if (b == nullptr) {
        return false;
    }
    job *prev = j->awake_prev;
    job *next = j->awake_next;
    if (prev == nullptr ? b->head != j : prev->awake_next != j) {
        return false;
    }
    if (b->index != nullptr) {
        uint32_t m = msInSpan(j->awakeme);
        if (b->index->tail[m] == j) {
            if (prev != nullptr && prev->awakeme == j->awakeme) {
                b->index->tail[m] = prev;
            } else {
                b->index->used[m / 64] &= ~(uint64_t{1} << (m % 64));
            }
        }
    }
    if (prev != nullptr) {
        prev->awake_next = next;
    } else {
        b->head = next;
    }
    if (next != nullptr) {
        next->awake_prev = prev;
    } else {
        b->tail = prev;
    }
    j->awake_prev = j->awake_next = nullptr;
    al->length--;
    if (--b->count == 0) {
        dropBucket(al, b);
    } else if (b->count < AWAKE_UNINDEX_AT && b->index != nullptr) {
        zfree(b->index);
        b->index = nullptr;
    }
    return true;
}

job *awakeListFirst(const awakeList *al) {
    return headOf(al, skiplistFirst(al->order));
}

job *awakeListNext(const awakeList *al, const job *j) {
    awakeBucket *b = walkBucket(al, j);
    if (j->awake_next != nullptr) {
        return j->awake_next;
    }
    return headOf(al, b->node->level[0].forward);
}

size_t awakeListLength(const awakeList *al) {
    return al->length;
}
