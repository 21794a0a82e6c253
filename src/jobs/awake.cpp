#include "awake.h"

#include <cstring>

#include "debug.h"
#include "dict.h"
#include "job.h"
#include "registry.h"
#include "skiplist.h"
#include "zmalloc.h"

// The jobs due in one millisecond. `at` comes first so that a bare
// mstime_t serves as the bucket table's lookup key.
struct awakeBucket {
    mstime_t at;
    job *head;          // smallest (ctime, ID)
    job *tail;          // largest
    uint64_t tail_ctime; // tail->ctime, so that appending need not read the tail
    union {
        skiplistNode *node;      // in use: this bucket's node in awakeList.order
        awakeBucket *next_spare; // spare: the next spare bucket
    };
};

struct awakeList {
    registry *buckets;  // at -> bucket (the key is the bucket)
    // Buckets the table refused (only for times made to collide under its
    // seeded hash): found through `order` instead.
    unsigned long unindexed;
    skiplist *order;    // buckets by at, the key kept in each node
    size_t length;      // jobs
    // The bucket last inserted into: jobs added in one event-loop pass
    // share their awake time, so most insertions find it here.
    awakeBucket *last;
    // Emptied buckets kept for reuse, so that jobs due in a millisecond of
    // their own each do not allocate a bucket.
    awakeBucket *spare;
    size_t spare_count;
};

// Bounds the spare buckets: enough for a burst, little when idle.
static constexpr size_t AWAKE_SPARE_BUCKETS = 64;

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
    mstime_t x = static_cast<const awakeBucket *>(a)->at;
    mstime_t y = static_cast<const awakeBucket *>(b)->at;
    return x < y ? -1 : (x > y ? 1 : 0);
}

static skiplistKey bucketKey(const void *obj) {
    return {.primary = static_cast<const awakeBucket *>(obj)->at, .secondary = 0};
}

awakeList *awakeListCreate() {
    awakeList *al = static_cast<awakeList *>(zmalloc(sizeof(awakeList)));
    al->buckets = registryCreate(&bucketDictType);
    al->unindexed = 0;
    al->order = skiplistCreateKeyed(compareBuckets, bucketKey);
    al->length = 0;
    al->last = nullptr;
    al->spare = nullptr;
    al->spare_count = 0;
    return al;
}

void awakeListFree(awakeList *al) {
    for (skiplistNode *n = skiplistFirst(al->order); n != nullptr; n = n->level[0].forward) {
        zfree(n->obj);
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

static awakeBucket *findBucket(const awakeList *al, mstime_t at) {
    auto *b = static_cast<awakeBucket *>(registryFind(al->buckets, &at));
    if (b == nullptr && al->unindexed > 0) {
        awakeBucket probe{};
        probe.at = at;
        skiplistNode *n = skiplistFind(al->order, &probe);
        b = n != nullptr ? static_cast<awakeBucket *>(n->obj) : nullptr;
    }
    return b;
}

// The bucket of `at`, trying the one last inserted into first.
static awakeBucket *lookupBucket(const awakeList *al, mstime_t at) {
    return al->last != nullptr && al->last->at == at ? al->last : findBucket(al, at);
}

void awakeListInsert(awakeList *al, job *j) {
    awakeBucket *b = lookupBucket(al, j->awakeme);
    if (b == nullptr) {
        if (al->spare != nullptr) {
            b = al->spare;
            al->spare = b->next_spare;
            al->spare_count--;
        } else {
            b = static_cast<awakeBucket *>(zmalloc(sizeof(awakeBucket)));
        }
        b->at = j->awakeme;
        b->head = b->tail = j;
        b->tail_ctime = j->ctime;
        j->awake_prev = j->awake_next = nullptr;
        if (registryAdd(al->buckets, b) != REGISTRY_OK) {
            al->unindexed++;
        }
        b->node = skiplistInsert(al->order, b);
        al->last = b;
        al->length++;
        return;
    }
    al->last = b;
    al->length++;
    if (j->ctime > b->tail_ctime) {
        // Jobs made here arrive in ctime order, so the new one nearly always
        // goes last; the old tail is written, never read.
        j->awake_prev = b->tail;
        j->awake_next = nullptr;
        b->tail->awake_next = j;
        b->tail = j;
        b->tail_ctime = j->ctime;
        return;
    }
    // Otherwise walk back from the tail.
    job *after = b->tail;
    while (after != nullptr && skiplistCompareJobsToAwake(j, after) < 0) {
        after = after->awake_prev;
    }
    j->awake_prev = after;
    j->awake_next = after != nullptr ? after->awake_next : b->head;
    if (j->awake_prev != nullptr) {
        j->awake_prev->awake_next = j;
    } else {
        b->head = j;
    }
    if (j->awake_next != nullptr) {
        j->awake_next->awake_prev = j;
    } else {
        b->tail = j;
        b->tail_ctime = j->ctime;
    }
}

bool awakeListRemove(awakeList *al, job *j) {
    awakeBucket *b = lookupBucket(al, j->awakeme);
    if (b == nullptr) {
        return false;
    }
    if (j->awake_prev == nullptr ? b->head != j : j->awake_prev->awake_next != j) {
        return false;
    }
    if (j->awake_prev != nullptr) {
        j->awake_prev->awake_next = j->awake_next;
    } else {
        b->head = j->awake_next;
    }
    if (j->awake_next != nullptr) {
        j->awake_next->awake_prev = j->awake_prev;
    } else {
        b->tail = j->awake_prev;
        b->tail_ctime = b->tail != nullptr ? b->tail->ctime : 0;
    }
    j->awake_prev = j->awake_next = nullptr;
    al->length--;
    if (b->head == nullptr) {
        serverAssert(skiplistDelete(al->order, b));
        if (registryDelete(al->buckets, &b->at) == nullptr) {
            al->unindexed--;
        }
        if (al->last == b) {
            al->last = nullptr;
        }
        if (al->spare_count < AWAKE_SPARE_BUCKETS) {
            b->next_spare = al->spare;
            al->spare = b;
            al->spare_count++;
        } else {
            zfree(b);
        }
    }
    return true;
}

job *awakeListFirst(const awakeList *al) {
    skiplistNode *first = skiplistFirst(al->order);
    return first != nullptr ? static_cast<awakeBucket *>(first->obj)->head : nullptr;
}

job *awakeListNext(const awakeList *al, const job *j) {
    if (j->awake_next != nullptr) {
        return j->awake_next;
    }
    awakeBucket *b = lookupBucket(al, j->awakeme);
    serverAssert(b != nullptr);
    skiplistNode *next = b->node->level[0].forward;
    return next != nullptr ? static_cast<awakeBucket *>(next->obj)->head : nullptr;
}

size_t awakeListLength(const awakeList *al) {
    return al->length;
}
