#pragma once
// Node sets: the sets of cluster nodes a job keeps (the nodes that may hold
// a copy, the nodes that confirmed a copy or an acknowledgement). Most jobs
// are held by one to three nodes, so a set of up to NODESET_INLINE nodes
// lives in the set record itself; a larger one moves to a hash table of
// clusterNodesDictType and comes back inline when it shrinks again.
//
// Members are compared by their 40-byte node names, so a bare name serves as
// a lookup key. The set never owns the nodes. Iteration order is unspecified.
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>

#include "dict.h"

struct clusterNode;

inline constexpr int NODESET_INLINE = 3;

// Inline form: slot[0..n-1] hold the members, the others are null.
// Table form: slot[0] holds the dict, slot[NODESET_INLINE - 1] a marker no
// node can be. Zero-filled means empty.
struct nodeSet {
    void *slot[NODESET_INLINE];
};

// Walks a set. The inline members are copied when the walk starts, so the
// set may change during the walk; a table is walked with a safe iterator.
struct nodeSetIterator {
    clusterNode *inl[NODESET_INLINE];
    int pos;
    int count;
    dictIterator *di;  // table form only
};

// An empty set.
void nodeSetInit(nodeSet *s);
// Empties the set, releasing its table if it has one.
void nodeSetClear(nodeSet *s);
// A new empty set on the heap, and its release (null ignored).
[[nodiscard]] nodeSet *nodeSetCreate();
void nodeSetRelease(nodeSet *s);
// Adds the node; false, changing nothing, when a node of that name is in.
bool nodeSetAdd(nodeSet *s, clusterNode *node);
// Removes the member with the node's name; false when there is none.
// REQUIRES: no walk of this set is running (a table may be released).
bool nodeSetRemove(nodeSet *s, const clusterNode *node);
// The member whose name is the 40 bytes at name, or null.
[[nodiscard]] clusterNode *nodeSetFind(const nodeSet *s, const char *name);
[[nodiscard]] size_t nodeSetSize(const nodeSet *s);
// A member drawn with random(), or null for an empty set.
[[nodiscard]] clusterNode *nodeSetRandom(const nodeSet *s);
// True while the set keeps its members inline (no table allocated).
[[nodiscard]] bool nodeSetIsInline(const nodeSet *s);

void nodeSetIterInit(nodeSetIterator *it, const nodeSet *s);
// The next member, or null at the end.
[[nodiscard]] clusterNode *nodeSetNext(nodeSetIterator *it);
void nodeSetIterRelease(nodeSetIterator *it);
