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

inline constexpr int SKIPLIST_MAXLEVEL = 32; // header height, and the cap of any node
inline constexpr double SKIPLIST_P = 0.25;   // chance that a node reaches the next level

// Returns < 0 when a sorts before b, 0 only when a and b are the same
// element, > 0 otherwise. The set passes an element already present as a and
// the probe as b. Distinct elements must never compare 0.
typedef int (*skiplistCompareFn)(const void *a, const void *b);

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
// covers (the header is position 0); header links at or above level are null.
struct skiplist {
    skiplistNode *header;          // sentinel with SKIPLIST_MAXLEVEL links
    skiplistNode *tail;            // last node, null when empty
    skiplistCompareFn compare;
    unsigned long length;          // number of elements
    int level;                     // highest level in use, at least 1
};

static_assert(sizeof(skiplistLevel) == 16 && sizeof(skiplistNode) == 16,
              "a node of level n must take (n + 1) * 16 bytes");

// New empty set ordered by compare.
[[nodiscard]] skiplist *skiplistCreate(skiplistCompareFn compare);
// Frees every node and the set; elements untouched.
void skiplistFree(skiplist *sl);

// New node with level links (1..SKIPLIST_MAXLEVEL) holding obj; links unset.
[[nodiscard]] skiplistNode *skiplistCreateNode(int level, void *obj);
void skiplistFreeNode(skiplistNode *node);
// Level in 1..SKIPLIST_MAXLEVEL, each further level with probability
// SKIPLIST_P, drawn from random().
int skiplistRandomLevel();

// Inserts obj and returns its node, or returns null, changing nothing, when an
// element comparing equal is present.
skiplistNode *skiplistInsert(skiplist *sl, void *obj);
// Removes the element comparing equal to obj: 1 if found (its node freed), 0 if not.
int skiplistDelete(skiplist *sl, void *obj);
// Node of the element comparing equal to obj, or null.
[[nodiscard]] skiplistNode *skiplistFind(skiplist *sl, void *obj);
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
