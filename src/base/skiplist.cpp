#include "skiplist.h"

#include <cstdlib>

#include "assertion.h"
#include "util.h"
#include "zmalloc.h"

namespace {

size_t nodeSize(int level) {
    return sizeof(skiplistNode) + static_cast<size_t>(level) * sizeof(skiplistLevel);
}

// In a keyed set the element's key sits just before the node, in the same
// allocation; zmalloc's 16-byte alignment carries over to the node.
skiplistKey *nodeKey(skiplistNode *node) {
    return reinterpret_cast<skiplistKey *>(reinterpret_cast<char *>(node) - sizeof(skiplistKey));
}
const skiplistKey *nodeKey(const skiplistNode *node) {
    return reinterpret_cast<const skiplistKey *>(reinterpret_cast<const char *>(node) -
                                                 sizeof(skiplistKey));
}

// What a search compares nodes with: the element, and its key when the set
// keeps keys (computed once per operation, not once per step).
struct probe {
    const void *obj;
    skiplistKey key;
};

probe makeProbe(const skiplist *sl, const void *obj) {
    return {obj, sl->keyOf != nullptr ? sl->keyOf(obj) : skiplistKey{0, 0}};
}

// The set's order between a node's element and the probe: the kept keys
// first, the element itself only when they tie.
int compareNode(const skiplist *sl, const skiplistNode *node, const probe &p) {
    if (sl->keyOf != nullptr) {
        const skiplistKey *k = nodeKey(node);
        if (k->primary != p.key.primary) {
            return k->primary < p.key.primary ? -1 : 1;
        }
        if (k->secondary != p.key.secondary) {
            return k->secondary < p.key.secondary ? -1 : 1;
        }
    }
    return sl->compare(node->obj, p.obj);
}

// key is the element's key, already computed by the caller (zero for the
// header, which has no element and is never compared).
skiplistNode *createNodeIn(const skiplist *sl, int level, void *obj, const skiplistKey &key) {
    if (sl->keyOf == nullptr) {
        return skiplistCreateNode(level, obj);
    }
    serverAssert(level >= 1 && level <= SKIPLIST_MAXLEVEL);
    char *block = static_cast<char *>(zmalloc(sizeof(skiplistKey) + nodeSize(level)));
    skiplistNode *node = reinterpret_cast<skiplistNode *>(block + sizeof(skiplistKey));
    *nodeKey(node) = key;
    node->obj = obj;
    node->backward = nullptr;
    return node;
}

void freeNodeIn(const skiplist *sl, skiplistNode *node) {
    if (sl->keyOf == nullptr) {
        skiplistFreeNode(node);
    } else {
        zfree(nodeKey(node));
    }
}

} // namespace

skiplistNode *skiplistCreateNode(int level, void *obj) {
    serverAssert(level >= 1 && level <= SKIPLIST_MAXLEVEL);
    // One block: the node and its level links.
    skiplistNode *node = static_cast<skiplistNode *>(zmalloc(nodeSize(level)));
    node->obj = obj;
    node->backward = nullptr;
    return node;
}

void skiplistFreeNode(skiplistNode *node) {
    zfree(node);
}

namespace {

// The header's block: [key, when keyed] node, levels, then one pointer per
// level to the last node at that level (the header itself while the level
// is empty), so an append finds its predecessors without walking.
size_t headerPrefix(const skiplist *sl) {
    return sl->keyOf != nullptr ? sizeof(skiplistKey) : 0;
}

size_t headerSize(int levels) {
    return nodeSize(levels) + static_cast<size_t>(levels) * sizeof(skiplistNode *);
}

skiplistNode **lastNodes(const skiplist *sl) {
    return reinterpret_cast<skiplistNode **>(reinterpret_cast<char *>(sl->header) +
                                             nodeSize(sl->header_levels));
}

} // namespace

skiplist *skiplistCreateKeyed(skiplistCompareFn compare, skiplistKeyFn keyOf) {
    skiplist *sl = static_cast<skiplist *>(zmalloc(sizeof(skiplist)));
    sl->compare = compare;
    sl->keyOf = keyOf;
    char *block = static_cast<char *>(zcalloc(headerPrefix(sl) + headerSize(SKIPLIST_HEADER_LEVELS)));
    sl->header = reinterpret_cast<skiplistNode *>(block + headerPrefix(sl));
    sl->header_levels = SKIPLIST_HEADER_LEVELS;
    for (int j = 0; j < SKIPLIST_HEADER_LEVELS; j++) {
        sl->header->level[j].forward = nullptr;
        sl->header->level[j].span = 0;
        lastNodes(sl)[j] = sl->header;
    }
    sl->tail = nullptr;
    sl->length = 0;
    sl->level = 1;
    return sl;
}

skiplist *skiplistCreate(skiplistCompareFn compare) {
    return skiplistCreateKeyed(compare, nullptr);
}

void skiplistFree(skiplist *sl) {
    skiplistNode *node = sl->header->level[0].forward;
    freeNodeIn(sl, sl->header);
    while (node != nullptr) {
        skiplistNode *next = node->level[0].forward;
        freeNodeIn(sl, node);
        node = next;
    }
    zfree(sl);
}

int skiplistRandomLevel() {
    // Two bits of one draw per step, both zero one time in four: enough
    // bits for every level up to the cap.
    static_assert(SKIPLIST_P == 0.25 && 2 * SKIPLIST_MAXLEVEL <= 64);
    uint64_t bits = fastRandom();
    int level = 1;
    while ((bits & 3) == 0 && level < SKIPLIST_MAXLEVEL) {
        level += 1;
        bits >>= 2;
    }
    return level;
}

// Fills update[i] with the last node at level i whose element sorts before
// obj, and rank[i] (when asked) with its level-0 position. Returns the
// candidate: update[0]'s successor, which holds obj if anything does.
static skiplistNode *skiplistSearch(skiplist *sl, const probe &p, skiplistNode **update,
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
            // In a large set every step is a cache miss on the node and,
            // unless the set keeps keys, another on its element. The two
            // nodes that may come next, to the right and one level down,
            // are fetched during the comparison, so their misses overlap
            // instead of queueing.
            skiplistNode *right = next->level[i].forward;
            __builtin_prefetch(right);
            if (i > 0) {
                __builtin_prefetch(x->level[i - 1].forward);
            }
            if (sl->keyOf != nullptr && right != nullptr) {
                __builtin_prefetch(nodeKey(right));
            }
            if (compareNode(sl, next, p) >= 0) {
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
// precedes it, so the predecessor at each level is that level's last node,
// and its position follows from its link spanning the distance to the end.
static void skiplistSearchPastTail(skiplist *sl, skiplistNode **update, uint32_t *rank) {
    skiplistNode **last = lastNodes(sl);
    for (int i = 0; i < sl->level; i++) {
        update[i] = last[i];
        rank[i] = static_cast<uint32_t>(sl->length) - last[i]->level[i].span;
    }
}

namespace {

// Makes room in the header for `level` links, doubling its height at least.
// Nothing points at the header but sl->header and the caller's update
// array (the first node's backward link is null), so update is mended.
void growHeader(skiplist *sl, int level, skiplistNode **update) {
    if (level <= sl->header_levels) {
        return;
    }
    int levels = sl->header_levels * 2;
    if (levels < level) {
        levels = level;
    }
    if (levels > SKIPLIST_MAXLEVEL) {
        levels = SKIPLIST_MAXLEVEL;
    }
    // Which references are the header, noted before it moves.
    bool is_header[SKIPLIST_MAXLEVEL];
    skiplistNode *last[SKIPLIST_MAXLEVEL];
    for (int i = 0; i < sl->header_levels; i++) {
        last[i] = lastNodes(sl)[i];
        if (last[i] == sl->header) {
            last[i] = nullptr;
        }
    }
    for (int i = 0; i < sl->level; i++) {
        is_header[i] = update[i] == sl->header;
    }
    size_t prefix = headerPrefix(sl);
    char *block = reinterpret_cast<char *>(sl->header) - prefix;
    block = static_cast<char *>(zrealloc(block, prefix + headerSize(levels)));
    sl->header = reinterpret_cast<skiplistNode *>(block + prefix);
    int old_levels = sl->header_levels;
    sl->header_levels = levels;
    for (int j = 0; j < levels; j++) {
        if (j >= old_levels) {
            sl->header->level[j].forward = nullptr;
            sl->header->level[j].span = 0;
        }
        skiplistNode *l = j < old_levels ? last[j] : nullptr;
        lastNodes(sl)[j] = l != nullptr ? l : sl->header;
    }
    for (int i = 0; i < sl->level; i++) {
        if (is_header[i]) {
            update[i] = sl->header;
        }
    }
}

} // namespace

skiplistNode *skiplistInsert(skiplist *sl, void *obj) {
    skiplistNode *update[SKIPLIST_MAXLEVEL];
    uint32_t rank[SKIPLIST_MAXLEVEL];

    const probe p = makeProbe(sl, obj);
    skiplistNode *x;
    // Queues are ordered by creation time, so their insertions land after
    // the tail: one comparison then replaces one per node on the path.
    if (sl->tail != nullptr && compareNode(sl, sl->tail, p) < 0) {
        skiplistSearchPastTail(sl, update, rank);
        x = nullptr;
    } else {
        x = skiplistSearch(sl, p, update, rank);
    }
    // Refused before a level is drawn, so a duplicate leaves no trace.
    if (x != nullptr && compareNode(sl, x, p) == 0) {
        return nullptr;
    }

    int level = skiplistRandomLevel();
    growHeader(sl, level, update);
    if (level > sl->level) {
        for (int i = sl->level; i < level; i++) {
            rank[i] = 0;
            update[i] = sl->header;
            update[i]->level[i].span = static_cast<uint32_t>(sl->length);
        }
        sl->level = level;
    }

    x = createNodeIn(sl, level, obj, p.key);
    skiplistNode **last = lastNodes(sl);
    for (int i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        if (x->level[i].forward == nullptr) {
            last[i] = x;
        }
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
    skiplistNode **last = lastNodes(sl);
    for (int i = 0; i < sl->level; i++) {
        if (update[i]->level[i].forward == x) {
            if (x->level[i].forward == nullptr) {
                last[i] = update[i];
            }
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
    const probe p = makeProbe(sl, obj);
    skiplistNode *x = skiplistSearch(sl, p, update, nullptr);
    if (x == nullptr || compareNode(sl, x, p) != 0) {
        return 0;
    }
    skiplistDeleteNode(sl, x, update);
    freeNodeIn(sl, x);
    return 1;
}

skiplistNode *skiplistFind(skiplist *sl, void *obj) {
    const probe p = makeProbe(sl, obj);
    skiplistNode *x = sl->header;
    const skiplistNode *stop = nullptr;
    for (int i = sl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && x->level[i].forward != stop &&
               compareNode(sl, x->level[i].forward, p) < 0) {
            x = x->level[i].forward;
        }
        stop = x->level[i].forward;
    }
    x = x->level[0].forward;
    if (x != nullptr && compareNode(sl, x, p) == 0) {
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
    freeNodeIn(sl, x);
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

skiplistNode *skiplistLastBefore(const skiplist *sl, const void *obj) {
    skiplistNode *x = sl->header;
    for (int i = sl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && sl->compare(x->level[i].forward->obj, obj) < 0) {
            x = x->level[i].forward;
        }
    }
    return x == sl->header ? nullptr : x;
}
