#pragma once
// Ordered set of opaque element pointers, ordered by a comparison supplied at
// creation, with expected O(log n) insert, delete, find and pop and O(1)
// access to both ends. Holds the awake list of all jobs and the jobs of each
// queue. The set never owns its elements: freeing a node or the whole set
// leaves the elements alone.
//
// Callers walk it directly: ascending from header->level[0].forward along
// level[0].forward, descending from tail along backward.
//
// Thread safety: none; main thread only.

#include <cstdint>

inline constexpr int SKIPLIST_MAXLEVEL = 32; // the cap of any node's level
// Links a new header has; it grows when a taller node arrives, so a small
// set (a queue of a few jobs) does not carry the full height.
inline constexpr int SKIPLIST_HEADER_LEVELS = 1;
inline constexpr double SKIPLIST_P = 0.25;   // chance that a node reaches the next level

// Returns < 0 when a sorts before b, 0 only when a and b are the same
// element, > 0 otherwise. The set passes an element already present as a and
// the probe as b. Distinct elements must never compare 0.
typedef int (*skiplistCompareFn)(const void *a, const void *b);

// A copy of the leading part of an element's sort order, kept in the node so
// that a search compares what it finds in the node and reaches the element
// only when the two keys are equal. primary (signed) then secondary
// (unsigned) must order elements exactly as the comparison does; the
// comparison settles equal keys.
struct skiplistKey {
    int64_t primary;
    uint64_t secondary;
};
typedef skiplistKey (*skiplistKeyFn)(const void *obj);

struct skiplistLevel {
    struct skiplistNode *forward; // next node at this level, null at the end
    uint32_t span;                // level-0 positions this link skips (1 = next node)
};

struct skiplistNode {
    void *obj;                     // the element; null only in the header
    skiplistNode *backward;        // previous node at level 0; null for the first node
    skiplistLevel level[];         // as many links as the node's level, same allocation
};

// Invariants: level 0 is strictly ascending from header->level[0].forward to
// tail, backward mirrors it; every span equals the level-0 distance its link
// covers (the header is position 0); header links at or above level are null;
// level <= header_levels <= SKIPLIST_MAXLEVEL.
struct skiplist {
    skiplistNode *header;          // sentinel with header_levels links
    skiplistNode *tail;            // last node, null when empty
    skiplistCompareFn compare;
    // Null for a plain set. Otherwise every node, the header included, is
    // preceded in its allocation by the skiplistKey of its element.
    skiplistKeyFn keyOf;
    unsigned long length;          // number of elements
    int level;                     // highest level in use, at least 1
    int header_levels;             // links the header has room for, >= level
};

static_assert(sizeof(skiplistLevel) == 16 && sizeof(skiplistNode) == 16,
              "a node of level n must take (n + 1) * 16 bytes");

// New empty set ordered by compare.
[[nodiscard]] skiplist *skiplistCreate(skiplistCompareFn compare);
// Same, with each element's key kept in its node (16 bytes more per node).
// An element's key must not change while it is in the set: take it out,
// change it, put it back. Worth it where the set is large and its elements
// are cold, so that a search costs one cache miss per step instead of two.
[[nodiscard]] skiplist *skiplistCreateKeyed(skiplistCompareFn compare, skiplistKeyFn keyOf);
// Frees every node and the set; elements untouched.
void skiplistFree(skiplist *sl);

// New node with level links (1..SKIPLIST_MAXLEVEL) holding obj; links unset.
[[nodiscard]] skiplistNode *skiplistCreateNode(int level, void *obj);
void skiplistFreeNode(skiplistNode *node);
// Level in 1..SKIPLIST_MAXLEVEL, each further level with probability
// SKIPLIST_P, drawn from fastRandom() (util.h).
int skiplistRandomLevel();

// Inserts obj and returns its node, or returns null, changing nothing, when an
// element comparing equal is present.
skiplistNode *skiplistInsert(skiplist *sl, void *obj);
// Removes the element comparing equal to obj: 1 if found (its node freed), 0 if not.
int skiplistDelete(skiplist *sl, void *obj);
// Node of the element comparing equal to obj, or null.
[[nodiscard]] skiplistNode *skiplistFind(skiplist *sl, void *obj);
// Node of the last element sorting before obj, or null when none does.
[[nodiscard]] skiplistNode *skiplistLastBefore(const skiplist *sl, const void *obj);
// Remove and return the first / last element, or null when empty.
void *skiplistPopHead(skiplist *sl);
void *skiplistPopTail(skiplist *sl);

[[nodiscard]] inline unsigned long skiplistLength(const skiplist *sl) {
    return sl->length;
}
// First / last node, or null when empty.
[[nodiscard]] inline skiplistNode *skiplistFirst(const skiplist *sl) {
    return sl->header->level[0].forward;
}
[[nodiscard]] inline skiplistNode *skiplistLast(const skiplist *sl) {
    return sl->tail;
}
