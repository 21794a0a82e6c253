#include "skiplist.h"

#include <cstdlib>

#include "debug.h"
#include "zmalloc.h"

skiplistNode *skiplistCreateNode(int level, void *obj) {
    serverAssert(level >= 1 && level <= SKIPLIST_MAXLEVEL);
    // One block: the node and its level links.
    skiplistNode *node = static_cast<skiplistNode *>(
        zmalloc(sizeof(skiplistNode) + static_cast<size_t>(level) * sizeof(skiplistLevel)));
    node->obj = obj;
    node->backward = nullptr;
    return node;
}

void skiplistFreeNode(skiplistNode *node) {
    zfree(node);
}

skiplist *skiplistCreate(skiplistCompareFn compare) {
    skiplist *sl = static_cast<skiplist *>(zmalloc(sizeof(skiplist)));
    // The header is built at full height once, so raising the level never
    // reallocates it.
    sl->header = skiplistCreateNode(SKIPLIST_MAXLEVEL, nullptr);
    for (int j = 0; j < SKIPLIST_MAXLEVEL; j++) {
        sl->header->level[j].forward = nullptr;
        sl->header->level[j].span = 0;
    }
    sl->tail = nullptr;
    sl->compare = compare;
    sl->length = 0;
    sl->level = 1;
    return sl;
}

void skiplistFree(skiplist *sl) {
    skiplistNode *node = sl->header->level[0].forward;
    skiplistFreeNode(sl->header);
    while (node != nullptr) {
        skiplistNode *next = node->level[0].forward;
        skiplistFreeNode(node);
        node = next;
    }
    zfree(sl);
}

int skiplistRandomLevel() {
    // Low 16 bits below a quarter of their range: one draw in four goes up.
    int level = 1;
    while ((random() & 0xFFFF) < (SKIPLIST_P * 0xFFFF)) {
        level += 1;
    }
    return level < SKIPLIST_MAXLEVEL ? level : SKIPLIST_MAXLEVEL;
}

// Fills update[i] with the last node at level i whose element sorts before
// obj, and rank[i] (when asked) with its level-0 position. Returns the
// candidate: update[0]'s successor, which holds obj if anything does.
static skiplistNode *skiplistSearch(skiplist *sl, const void *obj, skiplistNode **update,
                                    uint32_t *rank) {
    skiplistNode *x = sl->header;
    // The node that stopped the walk one level up is known not to sort
    // before obj; meeting it again below needs no second comparison.
    const skiplistNode *stop = nullptr;
    for (int i = sl->level - 1; i >= 0; i--) {
        if (rank != nullptr) {
            rank[i] = i == sl->level - 1 ? 0 : rank[i + 1];
        }
        skiplistNode *next;
        while ((next = x->level[i].forward) != nullptr && next != stop) {
            // In a large set every step is a cache miss on the node and
            // another on its element. The two nodes that may come next, to
            // the right and one level down, are fetched while the element
            // is compared, so their misses overlap instead of queueing.
            __builtin_prefetch(next->level[i].forward);
            if (i > 0) {
                __builtin_prefetch(x->level[i - 1].forward);
            }
            if (sl->compare(next->obj, obj) >= 0) {
                break;
            }
            if (rank != nullptr) {
                rank[i] += x->level[i].span;
            }
            x = next;
        }
        stop = next;
        update[i] = x;
    }
    return x->level[0].forward;
}

// skiplistSearch for an element known to sort after the tail: every node
// precedes it, so each level is followed to its end without comparing.
static void skiplistSearchPastTail(skiplist *sl, skiplistNode **update, uint32_t *rank) {
    skiplistNode *x = sl->header;
    uint32_t r = 0;
    for (int i = sl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr) {
            r += x->level[i].span;
            x = x->level[i].forward;
        }
        rank[i] = r;
        update[i] = x;
    }
}

skiplistNode *skiplistInsert(skiplist *sl, void *obj) {
    skiplistNode *update[SKIPLIST_MAXLEVEL];
    uint32_t rank[SKIPLIST_MAXLEVEL];

    skiplistNode *x;
    // Queues are ordered by creation time, so their insertions land after
    // the tail: one comparison then replaces one per node on the path.
    if (sl->tail != nullptr && sl->compare(sl->tail->obj, obj) < 0) {
        skiplistSearchPastTail(sl, update, rank);
        x = nullptr;
    } else {
        x = skiplistSearch(sl, obj, update, rank);
    }
    // Refused before a level is drawn, so a duplicate leaves no trace.
    if (x != nullptr && sl->compare(x->obj, obj) == 0) {
        return nullptr;
    }

    int level = skiplistRandomLevel();
    if (level > sl->level) {
        for (int i = sl->level; i < level; i++) {
            rank[i] = 0;
            update[i] = sl->header;
            update[i]->level[i].span = static_cast<uint32_t>(sl->length);
        }
        sl->level = level;
    }

    x = skiplistCreateNode(level, obj);
    for (int i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        // The new node splits update[i]'s link at the insertion point.
        x->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
        update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    // Links above the new node now jump over one more position.
    for (int i = level; i < sl->level; i++) {
        update[i]->level[i].span++;
    }

    x->backward = update[0] == sl->header ? nullptr : update[0];
    if (x->level[0].forward != nullptr) {
        x->level[0].forward->backward = x;
    } else {
        sl->tail = x;
    }
    sl->length++;
    return x;
}

// Unlinks x given the nodes that precede it at every level (update).
static void skiplistDeleteNode(skiplist *sl, skiplistNode *x, skiplistNode **update) {
    for (int i = 0; i < sl->level; i++) {
        if (update[i]->level[i].forward == x) {
            update[i]->level[i].span += x->level[i].span - 1;
            update[i]->level[i].forward = x->level[i].forward;
        } else {
            update[i]->level[i].span -= 1;
        }
    }
    if (x->level[0].forward != nullptr) {
        x->level[0].forward->backward = x->backward;
    } else {
        sl->tail = x->backward;
    }
    while (sl->level > 1 && sl->header->level[sl->level - 1].forward == nullptr) {
        sl->level--;
    }
    sl->length--;
}

int skiplistDelete(skiplist *sl, void *obj) {
    skiplistNode *update[SKIPLIST_MAXLEVEL];
    skiplistNode *x = skiplistSearch(sl, obj, update, nullptr);
    if (x == nullptr || sl->compare(x->obj, obj) != 0) {
        return 0;
    }
    skiplistDeleteNode(sl, x, update);
    skiplistFreeNode(x);
    return 1;
}

skiplistNode *skiplistFind(skiplist *sl, void *obj) {
    skiplistNode *x = sl->header;
    const skiplistNode *stop = nullptr;
    for (int i = sl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && x->level[i].forward != stop &&
               sl->compare(x->level[i].forward->obj, obj) < 0) {
            x = x->level[i].forward;
        }
        stop = x->level[i].forward;
    }
    x = x->level[0].forward;
    if (x != nullptr && sl->compare(x->obj, obj) == 0) {
        return x;
    }
    return nullptr;
}

void *skiplistPopHead(skiplist *sl) {
    skiplistNode *x = sl->header->level[0].forward;
    if (x == nullptr) {
        return nullptr;
    }
    // Nothing sorts before the first node, so the header precedes it at every
    // level: the unlink needs no search and no comparison.
    skiplistNode *update[SKIPLIST_MAXLEVEL];
    for (int i = 0; i < sl->level; i++) {
        update[i] = sl->header;
    }
    void *obj = x->obj;
    skiplistDeleteNode(sl, x, update);
    skiplistFreeNode(x);
    return obj;
}

void *skiplistPopTail(skiplist *sl) {
    skiplistNode *x = sl->tail;
    if (x == nullptr) {
        return nullptr;
    }
    void *obj = x->obj;
    int deleted = skiplistDelete(sl, obj);
    // The comparison contract says an element compares 0 only with itself.
    serverAssert(deleted == 1);
    return obj;
}
