#pragma once
// Doubly linked list. The list owns its nodes; a value is released only
// through the free callback, when one is set (on listRelease and listDelNode).
// Used for the client lists, reply chunks, blocked consumers, the slow log and
// the rewrite buffer blocks.
//
// Thread safety: none; a list is used by one thread at a time.

struct listNode {
    listNode *prev; // null at the head
    listNode *next; // null at the tail
    void *value;
};

// Direction of an iterator.
inline constexpr int AL_START_HEAD = 0;
inline constexpr int AL_START_TAIL = 1;

struct listIter {
    listNode *next; // the node the next listNext call returns, or null
    int direction;  // AL_START_HEAD or AL_START_TAIL
};

struct list {
    listNode *head; // null when empty
    listNode *tail; // null when empty
    void *(*dup)(void *ptr);          // optional: copies a value, null on failure
    void (*free)(void *ptr);          // optional: releases a value
    int (*match)(void *ptr, void *key); // optional: non-zero when value matches key
    unsigned long len;
};

// ---- Accessors ----------------------------------------------------------------

inline unsigned long listLength(const list *l) {
    return l->len;
}
inline listNode *listFirst(const list *l) {
    return l->head;
}
inline listNode *listLast(const list *l) {
    return l->tail;
}
inline listNode *listPrevNode(const listNode *n) {
    return n->prev;
}
inline listNode *listNextNode(const listNode *n) {
    return n->next;
}
inline void *listNodeValue(const listNode *n) {
    return n->value;
}
inline void listSetDupMethod(list *l, void *(*m)(void *)) {
    l->dup = m;
}
inline void listSetFreeMethod(list *l, void (*m)(void *)) {
    l->free = m;
}
inline void listSetMatchMethod(list *l, int (*m)(void *, void *)) {
    l->match = m;
}
inline void *(*listGetDupMethod(const list *l))(void *) {
    return l->dup;
}
inline void (*listGetFree(const list *l))(void *) {
    return l->free;
}
inline int (*listGetMatchMethod(const list *l))(void *, void *) {
    return l->match;
}

// ---- Creation and release -------------------------------------------------------

// New empty list without callbacks; null only if allocation fails.
list *listCreate();
// Frees every node from the head (calling free on each value when set), then
// the list.
void listRelease(list *l);

// ---- Adding and removing nodes ----------------------------------------------------

// Add a node holding value at the head / tail. Return the list, or null when
// the node cannot be allocated (the list is then unchanged).
list *listAddNodeHead(list *l, void *value);
list *listAddNodeTail(list *l, void *value);
// Adds a node holding value right after old_node when after is non-zero, right
// before it otherwise. Returns the list, or null (list unchanged).
list *listInsertNode(list *l, listNode *old_node, void *value, int after);
// Unlinks and frees node, calling free on its value when set.
// REQUIRES: node belongs to l.
void listDelNode(list *l, listNode *node);
// Links a node the caller owns at the head, and unlinks one without freeing
// it or calling free on its value (its prev/next are cleared). For nodes
// embedded in the record they point at, so queueing that record never
// allocates. REQUIRES for listUnlinkNode: node belongs to l.
void listLinkNodeHead(list *l, listNode *node);
void listUnlinkNode(list *l, listNode *node);

// ---- Iteration -----------------------------------------------------------------------

// New iterator at the head (AL_START_HEAD) or the tail (AL_START_TAIL); null
// only if allocation fails. Free with listReleaseIterator.
listIter *listGetIterator(list *l, int direction);
void listReleaseIterator(listIter *iter);
// Reset a caller-owned iterator to the head, forwards / to the tail, backwards.
void listRewind(list *l, listIter *li);
void listRewindTail(list *l, listIter *li);
// Returns the current node, or null at the end. Advances before returning, so
// the caller may delete the returned node (but no other node) during the walk.
listNode *listNext(listIter *iter);

// ---- Whole-list operations --------------------------------------------------------------

// Copy with the same callbacks; values copied with dup when set, shared
// otherwise. Null when dup fails or memory runs out: the partial copy is then
// released (freeing only values that were copied) and the source is unchanged.
list *listDup(list *orig);
// First node from the head whose value matches key: by match when set, by
// pointer equality otherwise. Null if none.
listNode *listSearchKey(list *l, void *key);
// Node at a zero-based index from the head; a negative index counts from the
// tail (-1 is the tail). Null when out of range.
listNode *listIndex(list *l, long index);
// With at least two nodes, moves the tail node to the head.
void listRotate(list *l);
