#include "nodeset.h"

#include <cstdlib>
#include <cstring>

#include "cluster.h"
#include "debug.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------
// The index table.

// index_nodes[i] is the record holding index i (null when i is free);
// index_nodes[0] stays null, for the unused fields of a set. Indices below index_top were handed out at
// least once; the free ones wait in index_free for reuse.
static clusterNode **index_nodes = nullptr;
static uint32_t index_cap = 0;
static uint32_t index_top = 1;
static uint32_t *index_free = nullptr;
static uint32_t index_free_len = 0;
static uint32_t index_free_cap = 0;

static clusterNode *nodeAt(uint32_t idx) {
    return index_nodes[idx];
}

bool nodeSetIndexNode(clusterNode *node) {
    if (node->set_index != 0) {
        return true;
    }
    uint32_t idx;
    if (index_free_len > 0) {
        idx = index_free[--index_free_len];
    } else {
        if (index_top > NODESET_MAX_INDEX) {
            return false;
        }
        idx = index_top++;
        if (idx >= index_cap) {
            bool first = index_cap == 0;
            index_cap = first ? 64 : index_cap * 2;
            index_nodes = static_cast<clusterNode **>(zrealloc(index_nodes, sizeof(clusterNode *) * index_cap));
            if (first) {
                index_nodes[0] = nullptr;
            }
        }
    }
    index_nodes[idx] = node;
    node->set_index = idx;
    return true;
}

void nodeSetUnindexNode(clusterNode *node) {
    uint32_t idx = node->set_index;
    if (idx == 0) {
        return;
    }
    serverAssert(idx < index_top && index_nodes[idx] == node);
    index_nodes[idx] = nullptr;
    if (index_free_len == index_free_cap) {
        index_free_cap = index_free_cap == 0 ? 16 : index_free_cap * 2;
        index_free = static_cast<uint32_t *>(zrealloc(index_free, sizeof(uint32_t) * index_free_cap));
    }
    index_free[index_free_len++] = idx;
    node->set_index = 0;
}

// ---------------------------------------------------------------------------
// The set word.

static constexpr uint64_t TABLE_TAG = 1;
static constexpr uint64_t INDEX_MASK = NODESET_MAX_INDEX;

static bool isTable(const nodeSet *s) {
    return (s->word & TABLE_TAG) != 0;
}

static dict *tableOf(const nodeSet *s) {
    return reinterpret_cast<dict *>(static_cast<uintptr_t>(s->word & ~TABLE_TAG));
}

static int shiftOf(int i) {
    return 1 + NODESET_INDEX_BITS * i;
}

// Shift of the field after the last one.
static constexpr int SHIFT_END = 1 + NODESET_INDEX_BITS * NODESET_INLINE;

static uint32_t indexAt(uint64_t word, int i) {
    return static_cast<uint32_t>((word >> shiftOf(i)) & INDEX_MASK);
}

// Members are packed from the first field, so a later field is set only
// when every earlier one is, and the bits above the last member are 0:
// the word reaches a field's lowest bit only when that field is set.
static int inlineCount(uint64_t word) {
    if (word < (uint64_t{1} << shiftOf(1))) {
        return word != 0;
    }
    return word < (uint64_t{1} << shiftOf(2)) ? 2 : 3;
}

static bool sameName(const clusterNode *node, const char *name) {
    return memcmp(node->name, name, CLUSTER_NAMELEN) == 0;
}

void nodeSetInit(nodeSet *s) {
    s->word = 0;
}

void nodeSetClear(nodeSet *s) {
    if (isTable(s)) {
        dictRelease(tableOf(s));
    }
    nodeSetInit(s);
}

nodeSet *nodeSetCreate() {
    nodeSet *s = static_cast<nodeSet *>(zmalloc(sizeof(nodeSet)));
    nodeSetInit(s);
    return s;
}

void nodeSetRelease(nodeSet *s) {
    if (s == nullptr) {
        return;
    }
    nodeSetClear(s);
    zfree(s);
}

// Out of line, so that the common add keeps a short frame.
[[gnu::noinline]] static bool moveToTable(nodeSet *s, clusterNode *node) {
    uint64_t word = s->word;
    dict *d = dictCreate(&clusterNodesDictType, nullptr);
    for (int i = 0; i < NODESET_INLINE; i++) {
        clusterNode *member = nodeAt(indexAt(word, i));
        dictAdd(d, member, member);
    }
    dictAdd(d, node, node);
    auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
    serverAssert((addr & TABLE_TAG) == 0);
    s->word = addr | TABLE_TAG;
    return true;
}

bool nodeSetAdd(nodeSet *s, clusterNode *node) {
    uint32_t idx = node->set_index;
    // Only a record in handshake can lack an index, and no job takes one;
    // a table member comes back inline by its index too.
    serverAssert(idx != 0);
    uint64_t word = s->word;
    if (word & TABLE_TAG) {
        return dictAdd(tableOf(s), node, node) == DICT_OK;
    }
    int shift = 1;
    for (uint64_t rest = word >> 1; rest != 0; rest >>= NODESET_INDEX_BITS, shift += NODESET_INDEX_BITS) {
        auto member = static_cast<uint32_t>(rest & INDEX_MASK);
        if (member == idx || sameName(nodeAt(member), node->name)) {
            return false;
        }
    }
    if (shift == SHIFT_END) {
        // Full: the members move to a table, in field order.
        return moveToTable(s, node);
    }
    s->word = word | (static_cast<uint64_t>(idx) << shift);
    return true;
}

bool nodeSetRemove(nodeSet *s, const clusterNode *node) {
    if (isTable(s)) {
        dict *d = tableOf(s);
        if (dictDelete(d, node->name) != DICT_OK) {
            return false;
        }
        if (dictSize(d) <= static_cast<unsigned long>(NODESET_INLINE)) {
            // Small again: back inline, so the table's memory goes.
            uint64_t word = 0;
            int n = 0;
            dictIterator *di = dictGetIterator(d);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                auto *member = static_cast<clusterNode *>(dictGetVal(de));
                word |= static_cast<uint64_t>(member->set_index) << shiftOf(n++);
            }
            dictReleaseIterator(di);
            dictRelease(d);
            s->word = word;
        }
        return true;
    }
    uint64_t word = s->word;
    int last = inlineCount(word) - 1;
    for (int i = 0; i <= last; i++) {
        uint32_t member = indexAt(word, i);
        if (member == node->set_index || sameName(nodeAt(member), node->name)) {
            // The last member takes the removed one's field.
            uint64_t moved = indexAt(word, last);
            word &= ~(INDEX_MASK << shiftOf(last));
            word &= ~(INDEX_MASK << shiftOf(i));
            if (i != last) {
                word |= moved << shiftOf(i);
            }
            s->word = word;
            return true;
        }
    }
    return false;
}

clusterNode *nodeSetFind(const nodeSet *s, const char *name) {
    if (isTable(s)) {
        dictEntry *de = dictFind(tableOf(s), name);
        return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
    }
    for (uint64_t rest = s->word >> 1; rest != 0; rest >>= NODESET_INDEX_BITS) {
        clusterNode *member = nodeAt(static_cast<uint32_t>(rest & INDEX_MASK));
        if (sameName(member, name)) {
            return member;
        }
    }
    return nullptr;
}

size_t nodeSetSize(const nodeSet *s) {
    return isTable(s) ? dictSize(tableOf(s)) : static_cast<size_t>(inlineCount(s->word));
}

clusterNode *nodeSetRandom(const nodeSet *s) {
    if (isTable(s)) {
        dictEntry *de = dictGetRandomKey(tableOf(s));
        return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
    }
    int n = inlineCount(s->word);
    return n == 0 ? nullptr : nodeAt(indexAt(s->word, static_cast<int>(random() % n)));
}

bool nodeSetIsInline(const nodeSet *s) {
    return !isTable(s);
}

void nodeSetIterInit(nodeSetIterator *it, const nodeSet *s) {
    it->pos = 0;
    it->count = 0;
    it->di = nullptr;
    if (isTable(s)) {
        it->di = dictGetSafeIterator(tableOf(s));
        return;
    }
    uint64_t word = s->word;
    if (word == 0) {
        return;
    }
    // Unused fields read index 0, whose entry is null.
    for (int i = 0; i < NODESET_INLINE; i++) {
        it->inl[i] = nodeAt(indexAt(word, i));
    }
    it->count = inlineCount(word);
}

clusterNode *nodeSetNext(nodeSetIterator *it) {
    if (it->di != nullptr) {
        dictEntry *de = dictNext(it->di);
        return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
    }
    return it->pos < it->count ? it->inl[it->pos++] : nullptr;
}

void nodeSetIterRelease(nodeSetIterator *it) {
    if (it->di != nullptr) {
        dictReleaseIterator(it->di);
        it->di = nullptr;
    }
}
