#include "registry.h"

#include <cstdlib>
#include <initializer_list>
#include <sys/mman.h>

#include "assertion.h"
#include "util.h"
#include "zmalloc.h"

// Slot layout, lowest bits first: the record pointer shifted right by 3 (45
// bits: records are 8-aligned and user addresses fit in 48 bits), 8 bits of
// the hash, and 11 bits of distance from the home slot. 0 is an empty slot.
static constexpr int SLOT_PTR_BITS = 45;
static constexpr int SLOT_TAG_SHIFT = SLOT_PTR_BITS;
static constexpr int SLOT_DIST_SHIFT = SLOT_PTR_BITS + 8;
static constexpr uint64_t SLOT_PTR_MASK = (1ULL << SLOT_PTR_BITS) - 1;
static constexpr uint32_t SLOT_DIST_MAX = (1U << (64 - SLOT_DIST_SHIFT)) - 1;
// The farthest a resize places a record. One short of what the bits hold,
// so that a walk's bound, one past the farthest distance present, still
// fits them too.
static constexpr uint32_t SLOT_DIST_LIMIT = SLOT_DIST_MAX - 1;
static_assert(REGISTRY_MAX_INSERT_DISTANCE < SLOT_DIST_LIMIT);

static uint64_t packSlot(void *record, uint32_t hash, uint32_t dist) {
    uintptr_t p = reinterpret_cast<uintptr_t>(record);
    serverAssert((p & 7) == 0 && (p >> 3) <= SLOT_PTR_MASK);
    return static_cast<uint64_t>(p >> 3) | (static_cast<uint64_t>(hash & 0xff) << SLOT_TAG_SHIFT) |
           (static_cast<uint64_t>(dist) << SLOT_DIST_SHIFT);
}

static void *slotRecord(uint64_t s) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>((s & SLOT_PTR_MASK) << 3));
}

static uint32_t slotDist(uint64_t s) {
    return static_cast<uint32_t>(s >> SLOT_DIST_SHIFT);
}

// The home slot is the top bits of the hash: records lie in hash order.
static uint64_t homeOf(const registryTable *t, uint32_t hash) {
    return static_cast<uint64_t>(hash) >> (32 - t->bits);
}

// Lookups land on random slots: in a table of many megabytes nearly every
// one also misses the TLB with small pages. Asking for huge pages where the
// kernel hands them out on request makes that miss rare; the table's pages
// are all touched soon anyway, so this costs no memory. Smaller tables fit
// the TLB already.
static constexpr size_t HUGE_PAGE = size_t{2} << 20;
static constexpr size_t HUGE_PAGE_TABLE_MIN = 2 * HUGE_PAGE;

static void adviseHugePages(void *p, size_t len) {
#ifdef MADV_HUGEPAGE
    if (len < HUGE_PAGE_TABLE_MIN) {
        return;
    }
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + len) & ~(HUGE_PAGE - 1);
    if (to > from) {
        // Advice only: where the kernel has no huge pages the table works
        // as before.
        (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)len;
#endif
}

static void tableInit(registryTable *t, uint64_t size) {
    int bits = 0;
    while ((1ULL << bits) < size) {
        bits++;
    }
    serverAssert((1ULL << bits) == size && bits <= 32);
    t->slots = static_cast<uint64_t *>(zcalloc(size * sizeof(uint64_t)));
    adviseHugePages(t->slots, size * sizeof(uint64_t));
    t->size = size;
    t->used = 0;
    t->bits = bits;
}

static void tableFree(registryTable *t) {
    zfree(t->slots);
    *t = registryTable{.slots = nullptr, .size = 0, .used = 0, .bits = 0};
}

static constexpr uint64_t SLOT_DIST_ONE = 1ULL << SLOT_DIST_SHIFT;
static constexpr uint64_t SLOT_META_MASK = ~SLOT_PTR_MASK;

// Slot index of the record with this key, or -1.
//
// The distance sits in the slot's top bits, so a slot holds a record nearer
// its home than d exactly when it is below d << SLOT_DIST_SHIFT, and a
// record that may be the key's has the very distance and tag bits `meta`
// counts along; an empty slot, 0, is below the bound from d = 1 on.
static inline int64_t tableFind(const registryTable *t, const dictType *type, const void *key, uint32_t hash) {
    if (t->size == 0) {
        return -1;
    }
    const uint64_t *slots = t->slots;
    uint64_t mask = t->size - 1;
    uint64_t pos = homeOf(t, hash);
    uint64_t s = slots[pos];
    if (s == 0) {
        return -1;
    }
    uint64_t meta = static_cast<uint64_t>(hash & 0xff) << SLOT_TAG_SHIFT;
    uint64_t nearer = 0; // d << SLOT_DIST_SHIFT
    for (;;) {
        if ((s & SLOT_META_MASK) == meta && type->keyCompare(nullptr, key, slotRecord(s))) {
            return static_cast<int64_t>(pos);
        }
        pos = (pos + 1) & mask;
        meta += SLOT_DIST_ONE;
        nearer += SLOT_DIST_ONE;
        s = slots[pos];
        // A record nearer its home than we are to ours would have been
        // displaced by ours: the key is absent.
        if (s < nearer) {
            return -1;
        }
    }
}

enum : uint8_t { INSERT_DONE, INSERT_EXISTS, INSERT_REFUSED };

// Robin Hood insertion in one walk over the key's run. Records lie in home
// order, so the record goes before the first one nearer its home than it
// would be there, and the rest of the run, up to the empty slot that ends
// it, moves one slot on (each one step farther from its home).
//
// With check_dup the walk answers the lookup too: a record with the key can
// lie only where a lookup walks, before that first nearer record, and those
// are the slots walked first. The lookup's answer comes first: a key that
// is there is never refused. Refused, changing nothing: a record would land
// farther than max_dist from its home.
template <bool check_dup>
static int tableInsertRun(registryTable *t, const dictType *type, void *record, uint32_t hash, uint32_t max_dist) {
    uint64_t *slots = t->slots;
    uint64_t mask = t->size - 1;
    uint64_t pos = homeOf(t, hash);
    uint32_t d = 0;
    uint64_t s = slots[pos];
    // The lookup's part: records at least as far from their homes (the
    // bounds as in tableFind).
    if (s != 0) {
        uint64_t meta = static_cast<uint64_t>(hash & 0xff) << SLOT_TAG_SHIFT;
        uint64_t nearer = 0;
        do {
            if (check_dup && (s & SLOT_META_MASK) == meta && type->keyCompare(nullptr, record, slotRecord(s))) {
                return INSERT_EXISTS;
            }
            pos = (pos + 1) & mask;
            d++;
            meta += SLOT_DIST_ONE;
            nearer += SLOT_DIST_ONE;
            s = slots[pos];
        } while (s >= nearer);
    }
    if (d > max_dist) {
        return INSERT_REFUSED;
    }
    uint64_t placed = packSlot(record, hash, d);
    if (s == 0) {
        // The common case at this load: the run ends where the record goes.
        slots[pos] = placed;
        t->used++;
        return INSERT_DONE;
    }
    // The records from pos on move one slot on, each carried to the next
    // slot until the empty one that ends the run; s - 1 below the bound is
    // a record that may move (an empty slot wraps to the top), one
    // comparison a slot. A record that would land too far undoes the moves
    // made so far: only keys made to collide get there.
    uint64_t too_far = static_cast<uint64_t>(max_dist) << SLOT_DIST_SHIFT;
    uint64_t carried = placed;
    uint64_t q = pos;
    while (s - 1 < too_far - 1) {
        slots[q] = carried;
        carried = s + SLOT_DIST_ONE;
        q = (q + 1) & mask;
        s = slots[q];
    }
    if (s != 0) {
        for (uint64_t i = pos; i != q; i = (i + 1) & mask) {
            uint64_t next = (i + 1) & mask;
            slots[i] = (next == q ? carried : slots[next]) - SLOT_DIST_ONE;
        }
        return INSERT_REFUSED;
    }
    slots[q] = carried;
    t->used++;
    return INSERT_DONE;
}

// Backward shift: the records after pos that are not at home move one slot
// back, so no tombstone is left and lookups stay short.
static void tableRemoveAt(registryTable *t, uint64_t pos) {
    uint64_t mask = t->size - 1;
    uint64_t *slots = t->slots;
    uint64_t next = (pos + 1) & mask;
    // At least one step from home, so not empty either.
    while (slots[next] >= SLOT_DIST_ONE) {
        slots[pos] = slots[next] - SLOT_DIST_ONE;
        pos = next;
        next = (next + 1) & mask;
    }
    slots[pos] = 0;
    t->used--;
}

static uint32_t hashOf(const registry *r, const void *key) {
    return r->type->hashFunction(key);
}

// ---------------------------------------------------------------------------
// Resizing. The old table is emptied one cluster (run of full slots) at a
// time, starting after an empty slot, so what is left of it is always whole
// clusters: a valid table that lookups and deletions use as before.

static constexpr uint64_t MOVE_PREFETCH_DISTANCE = 16;

static void moveStep(registry *r, uint64_t min_slots) {
    registryTable *old = &r->old;
    if (old->size == 0) {
        return;
    }
    // Kept in locals: the hash is called through a pointer, which the
    // compiler must assume may change the registry's fields.
    uint64_t *slots = old->slots;
    uint64_t mask = old->size - 1;
    uint64_t pos = r->move_pos;
    uint64_t left = r->move_left;
    uint64_t moved = 0;
    uint64_t visited = 0;
    while (left > 0) {
        // Each move hashes the record again, a cold read: ask for the one
        // some slots ahead now, so these reads overlap instead of queueing.
        uint64_t ahead = slots[(pos + MOVE_PREFETCH_DISTANCE) & mask];
        if (ahead != 0) {
            __builtin_prefetch(slotRecord(ahead));
        }
        uint64_t s = slots[pos];
        if (s != 0) {
            void *record = slotRecord(s);
            if (tableInsertRun<false>(&r->cur, r->type, record, hashOf(r, record), SLOT_DIST_LIMIT) != INSERT_DONE) {
                serverPanic("registry: a hash run overflows the slot distance while resizing");
            }
            slots[pos] = 0;
            moved++;
        }
        pos = (pos + 1) & mask;
        left--;
        visited++;
        if (visited >= min_slots && s == 0) {
            break;
        }
    }
    old->used -= moved;
    r->move_pos = pos;
    r->move_left = left;
    if (left == 0) {
        serverAssert(old->used == 0);
        tableFree(old);
    }
}

static void startResize(registry *r, uint64_t size) {
    if (r->old.size != 0) {
        moveStep(r, UINT64_MAX);
    }
    r->old = r->cur;
    tableInit(&r->cur, size);
    if (r->old.used == 0) {
        tableFree(&r->old);
        return;
    }
    uint64_t e = 0;
    while (r->old.slots[e] != 0) {
        e++;
    }
    r->move_pos = (e + 1) & (r->old.size - 1);
    r->move_left = r->old.size;
}

// ---------------------------------------------------------------------------

registry *registryCreate(const dictType *type) {
    registry *r = static_cast<registry *>(zmalloc(sizeof(registry)));
    r->type = type;
    tableInit(&r->cur, REGISTRY_MIN_SLOTS);
    r->old = registryTable{.slots = nullptr, .size = 0, .used = 0, .bits = 0};
    r->move_pos = 0;
    r->move_left = 0;
    r->shrink_delay_ms = 0;
    r->underused_since = 0;
    return r;
}

void registryRelease(registry *r) {
    if (r == nullptr) {
        return;
    }
    tableFree(&r->cur);
    tableFree(&r->old);
    zfree(r);
}

int registryAdd(registry *r, void *record) {
    uint32_t hash = hashOf(r, record);
    if (r->old.size != 0 && tableFind(&r->old, r->type, record, hash) >= 0) {
        return REGISTRY_EXISTS;
    }
    // Grown at 7/8 full: Robin Hood runs stay short up to there. The records
    // still in the old table count, as they all end up in this one. A key
    // that is there already starts no resize.
    if ((registrySize(r) + 1) * 8 > r->cur.size * 7) {
        if (tableFind(&r->cur, r->type, record, hash) >= 0) {
            return REGISTRY_EXISTS;
        }
        startResize(r, r->cur.size * 2);
    }
    switch (tableInsertRun<true>(&r->cur, r->type, record, hash, REGISTRY_MAX_INSERT_DISTANCE)) {
    case INSERT_EXISTS:
        return REGISTRY_EXISTS;
    case INSERT_REFUSED:
        return REGISTRY_REFUSED;
    default:
        break;
    }
    if (r->old.size != 0) {
        moveStep(r, REGISTRY_MOVE_STEP);
    }
    return REGISTRY_OK;
}

void *registryFind(const registry *r, const void *key) {
    uint32_t hash = hashOf(r, key);
    int64_t pos = tableFind(&r->cur, r->type, key, hash);
    if (pos >= 0) {
        return slotRecord(r->cur.slots[pos]);
    }
    if (r->old.size == 0) {
        return nullptr;
    }
    pos = tableFind(&r->old, r->type, key, hash);
    return pos >= 0 ? slotRecord(r->old.slots[pos]) : nullptr;
}

void registryPrefetch(const registry *r, const void *key) {
    uint32_t hash = hashOf(r, key);
    __builtin_prefetch(&r->cur.slots[homeOf(&r->cur, hash)]);
    if (r->old.size != 0) {
        __builtin_prefetch(&r->old.slots[homeOf(&r->old, hash)]);
    }
}

void *registryDelete(registry *r, const void *key) {
    uint32_t hash = hashOf(r, key);
    registryTable *t = &r->cur;
    int64_t pos = tableFind(t, r->type, key, hash);
    if (pos < 0 && r->old.size != 0) {
        t = &r->old;
        pos = tableFind(t, r->type, key, hash);
    }
    if (pos < 0) {
        return nullptr;
    }
    void *record = slotRecord(t->slots[pos]);
    tableRemoveAt(t, static_cast<uint64_t>(pos));
    if (r->old.size != 0) {
        moveStep(r, REGISTRY_MOVE_STEP);
    }
    return record;
}

uint64_t registrySize(const registry *r) {
    return r->cur.used + r->old.used;
}

uint64_t registrySlots(const registry *r) {
    return r->cur.size + r->old.size;
}

bool registryIsResizing(const registry *r) {
    return r->old.size != 0;
}

void *registryRandom(const registry *r) {
    if (registrySize(r) == 0) {
        return nullptr;
    }
    uint64_t total = r->cur.size + r->old.size;
    auto slotAt = [r](uint64_t i) {
        return i < r->cur.size ? r->cur.slots[i] : r->old.slots[i - r->cur.size];
    };
    // Tables are at least 1/8 full outside a resize, so this rarely runs out;
    // the walk after it bounds the rest.
    uint64_t i = 0;
    for (int tries = 0; tries < 64; tries++) {
        i = ((static_cast<uint64_t>(random()) << 31) ^ static_cast<uint64_t>(random())) % total;
        if (slotAt(i) != 0) {
            return slotRecord(slotAt(i));
        }
    }
    while (slotAt(i) == 0) {
        i = (i + 1) % total;
    }
    return slotRecord(slotAt(i));
}

// Calls fn for the records of t whose hash lies in [from, to).
static void scanTable(const registry *r, const registryTable *t, uint64_t from, uint64_t to, bool exact,
                      registryScanFn *fn, void *privdata) {
    if (t->used == 0) {
        return;
    }
    uint64_t mask = t->size - 1;
    uint64_t start = homeOf(t, static_cast<uint32_t>(from));
    uint64_t span = homeOf(t, static_cast<uint32_t>(to - 1)) - start;
    for (uint64_t k = 0; k < t->size; k++) {
        uint64_t s = t->slots[(start + k) & mask];
        if (s == 0) {
            return;
        }
        uint64_t d = slotDist(s);
        if (d > k) {
            continue; // home before the slice, displaced into it
        }
        if (k - d > span) {
            return; // records are in home order: the rest lie past the slice
        }
        void *record = slotRecord(s);
        if (exact) {
            uint64_t h = hashOf(r, record);
            if (h < from || h >= to) {
                continue;
            }
        }
        fn(privdata, record);
    }
}

uint64_t registryScan(const registry *r, uint64_t cursor, registryScanFn *fn, void *privdata) {
    if (cursor > UINT32_MAX) {
        return 0;
    }
    int bits = r->cur.bits;
    if (r->old.size != 0 && r->old.bits > bits) {
        bits = r->old.bits;
    }
    // One home slot of the larger table per step; in the smaller one a slot
    // covers more hash space, so its records are checked against the slice.
    uint64_t width = 1ULL << (32 - bits);
    uint64_t from = cursor & ~(width - 1);
    uint64_t to = from + width;
    scanTable(r, &r->cur, from, to, r->cur.bits < bits, fn, privdata);
    scanTable(r, &r->old, from, to, r->old.bits < bits, fn, privdata);
    return to > UINT32_MAX ? 0 : to;
}

uint64_t registryCollect(const registry *r, void **out, uint64_t count) {
    uint64_t n = 0;
    for (const registryTable *t : {&r->cur, &r->old}) {
        for (uint64_t i = 0; i < t->size && n < count; i++) {
            if (t->slots[i] != 0) {
                out[n++] = slotRecord(t->slots[i]);
            }
        }
    }
    return n;
}

void registrySetShrinkDelay(registry *r, long long ms) {
    r->shrink_delay_ms = ms;
}

// True when a mostly empty table has stayed so for the shrink delay.
static bool shrinkDue(registry *r) {
    if (r->old.size != 0 || r->cur.size <= REGISTRY_MIN_SLOTS || r->cur.used * 8 >= r->cur.size) {
        r->underused_since = 0;
        return false;
    }
    if (r->shrink_delay_ms <= 0) {
        return true;
    }
    long long now = mstime();
    if (r->underused_since == 0) {
        r->underused_since = now;
    }
    return now - r->underused_since >= r->shrink_delay_ms;
}

bool registryCron(registry *r, bool allow_shrink, int ms) {
    if (shrinkDue(r) && allow_shrink) {
        r->underused_since = 0;
        uint64_t size = REGISTRY_MIN_SLOTS;
        while (size < r->cur.used * 2) {
            size *= 2;
        }
        startResize(r, size);
    }
    if (r->old.size == 0) {
        return false;
    }
    long long deadline = ustime() + static_cast<long long>(ms) * 1000;
    do {
        moveStep(r, 1024);
    } while (r->old.size != 0 && ustime() < deadline);
    return r->old.size != 0;
}
