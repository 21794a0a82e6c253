#pragma once
// Node sets: the sets of cluster nodes a job keeps (the nodes that may hold
// a copy, the nodes that confirmed a copy or an acknowledgement). Most jobs
// are held by one to three nodes, so a set of up to NODESET_INLINE nodes
// lives in the set's own 8 bytes, as node indices; a larger one moves to a
// hash table of clusterNodesDictType and comes back inline when it shrinks
// again.
//
// Members are compared by their 40-byte node names, so a bare name serves as
// a lookup key. The set never owns the nodes. Iteration order is unspecified.
//
// Node indices: a set names an inline member by a small number instead of
// a pointer. This module keeps the table from index to record; the cluster
// module gives a record its index (nodeSetIndexNode) when it creates the
// record, and takes it back (nodeSetUnindexNode) only when the record
// itself is released. A record that leaves the node table is kept, index
// and all, for the life of the process, so an index a set holds always
// leads to the record it was added as.
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>

#include "dict.h"

struct clusterNode;

inline constexpr int NODESET_INLINE = 3;
// Indices are 1..NODESET_MAX_INDEX; 0 means "no index".
inline constexpr int NODESET_INDEX_BITS = 21;
inline constexpr uint32_t NODESET_MAX_INDEX = (1u << NODESET_INDEX_BITS) - 1;

// One 64-bit word. Bit 0 set: table form, the other bits are the dict's
// address. Bit 0 clear: inline form, member i's index in bits 1 + 21 * i up
// to 21 + 21 * i, members packed from the first field, an unused field 0.
// Zero-filled means empty.
struct nodeSet {
    uint64_t word;
};
static_assert(sizeof(nodeSet) == 8, "a node set takes one word of its job");
static_assert(1 + NODESET_INLINE * NODESET_INDEX_BITS <= 64, "the inline indices fit the word");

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
// REQUIRES: the node has an index.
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

// Gives the record an index (node->set_index), reusing a released one
// first; true at once when it has one. False, changing nothing, when all
// NODESET_MAX_INDEX are held (only records in handshake give theirs back,
// so that takes as many nodes over the life of the process, or a flood of
// handshakes).
[[nodiscard]] bool nodeSetIndexNode(clusterNode *node);
// Takes the record's index back for reuse, if it has one.
// REQUIRES: no set holds the record (true of a record still in handshake,
// which no job takes, and of every record once no job is left).
void nodeSetUnindexNode(clusterNode *node);
