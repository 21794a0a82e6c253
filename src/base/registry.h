#pragma once
// Registry: a set of records found by a key they carry, kept in one
// open-addressing table (Robin Hood probing over an array of 8-byte slots).
// A slot packs the record pointer, the record's distance from its home slot
// and 8 bits of its hash, so a lookup reads one run of slots and touches a
// record only when those 8 bits match: one cache miss in the table, then
// the record the caller wanted anyway.
//
// A record is its own key: the type's hashFunction and keyCompare are given
// either a bare key or a record, and must agree on both (the job registry
// hashes the packed ID every job starts with). Records are never owned or
// freed by the registry.
//
// Growth and shrinking move the records into a new table a bounded number
// of slots at a time, on each insertion and deletion and from the server's
// cron, so no single operation stalls the loop. While a move runs both
// tables are searched.
//
// The home slot of a record is the top bits of its 32-bit hash, so records
// lie in the table in hash order (cyclically), whatever its size. The scan
// cursor is therefore a position in hash space, not a slot: every record
// present for the whole of a scan is returned at least once, across growth,
// shrinking and deletions.
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>

#include "dict.h"

inline constexpr int REGISTRY_OK = 0;
inline constexpr int REGISTRY_EXISTS = 1;  // a record with that key is registered
inline constexpr int REGISTRY_REFUSED = 2; // too many records share the key's hash

// Smallest table, in slots.
inline constexpr uint64_t REGISTRY_MIN_SLOTS = 16;
// Slots moved to the new table by each insertion or deletion while a resize
// runs: enough to finish a doubling long before the new table fills.
inline constexpr uint64_t REGISTRY_MOVE_STEP = 32;
// Records farther than this from their home slot are refused at insertion.
// Honest hashes stay within a few tens at the highest load; only keys made to
// collide get here, and refusing them keeps every lookup short.
inline constexpr uint32_t REGISTRY_MAX_INSERT_DISTANCE = 1023;

// One table: slot count a power of two, 0 = empty slot.
struct registryTable {
    uint64_t *slots;
    uint64_t size;  // slots
    uint64_t used;  // records held
    int bits;       // log2(size)
};

struct registry {
    const dictType *type;
    registryTable cur;    // insertions go here
    registryTable old;    // being emptied into cur while a resize runs; size 0 otherwise
    uint64_t move_pos;    // next slot of old to move
    uint64_t move_left;   // slots of old not yet visited
    long long shrink_delay_ms;   // see registrySetShrinkDelay
    long long underused_since;   // ms when the cron first found cur mostly empty, 0 = it is not
};

typedef void registryScanFn(void *privdata, void *record);

[[nodiscard]] registry *registryCreate(const dictType *type);
// Frees the tables; the records are left alone.
void registryRelease(registry *r);
// Adds the record. REGISTRY_EXISTS when its key is registered, REGISTRY_REFUSED
// (nothing changed) when its hash run is full; REGISTRY_OK otherwise.
int registryAdd(registry *r, void *record);
// The record with this key, or null.
[[nodiscard]] void *registryFind(const registry *r, const void *key);
// Asks the memory system for the slots a lookup of this key reads first, so
// that one made soon after need not wait for them. Changes nothing.
void registryPrefetch(const registry *r, const void *key);
// Removes and returns the record with this key, or null when there is none.
void *registryDelete(registry *r, const void *key);
[[nodiscard]] uint64_t registrySize(const registry *r);
// Slots allocated in both tables.
[[nodiscard]] uint64_t registrySlots(const registry *r);
[[nodiscard]] bool registryIsResizing(const registry *r);
// A record drawn at random (slots drawn uniformly until one is full), or null
// when the registry is empty.
[[nodiscard]] void *registryRandom(const registry *r);
// One scan step: calls fn for every record whose hash lies in the slice of
// hash space starting at cursor, and returns the cursor of the next slice, 0
// after the last one. Start with 0. fn must not change the registry.
uint64_t registryScan(const registry *r, uint64_t cursor, registryScanFn *fn, void *privdata);
// Up to `count` records into out (no order); returns how many. For callers
// that change the registry while walking it: copy first, then act.
uint64_t registryCollect(const registry *r, void **out, uint64_t count);
// The cron shrinks a mostly empty table only once it has stayed so for this
// long (0, the default: at once). A registry that empties and fills again in
// bursts then keeps its size instead of moving every record down and up
// again each time.
void registrySetShrinkDelay(registry *r, long long ms);
// Cron step: starts shrinking a table that is mostly empty (see
// registrySetShrinkDelay) (unless
// allow_shrink is false, e.g. while a child process shares the memory) and
// moves records of a running resize for about `ms` milliseconds. Returns true
// while a resize runs.
bool registryCron(registry *r, bool allow_shrink, int ms);
