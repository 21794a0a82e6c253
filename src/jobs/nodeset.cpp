#include "nodeset.h"

#include <cstdlib>
#include <cstring>

#include "cluster.h"
#include "debug.h"
#include "zmalloc.h"

// Stored in the last slot of a set in table form: its address is no node's.
static char table_marker;

static bool isTable(const nodeSet *s) {
    return s->slot[NODESET_INLINE - 1] == &table_marker;
}

static dict *tableOf(const nodeSet *s) {
    return static_cast<dict *>(s->slot[0]);
}

static int inlineCount(const nodeSet *s) {
    int n = 0;
    while (n < NODESET_INLINE && s->slot[n] != nullptr) {
        n++;
    }
    return n;
}

static bool sameName(const void *node, const char *name) {
    return memcmp(static_cast<const clusterNode *>(node)->name, name, CLUSTER_NAMELEN) == 0;
}

void nodeSetInit(nodeSet *s) {
    for (void *&slot : s->slot) {
        slot = nullptr;
    }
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

bool nodeSetAdd(nodeSet *s, clusterNode *node) {
    if (isTable(s)) {
        return dictAdd(tableOf(s), node, node) == DICT_OK;
    }
    int n = inlineCount(s);
    for (int i = 0; i < n; i++) {
        if (sameName(s->slot[i], node->name)) {
            return false;
        }
    }
    if (n < NODESET_INLINE) {
        s->slot[n] = node;
        return true;
    }
    // Full: the members move to a table.
    dict *d = dictCreate(&clusterNodesDictType, nullptr);
    for (void *member : s->slot) {
        dictAdd(d, member, member);
    }
    dictAdd(d, node, node);
    nodeSetInit(s);
    s->slot[0] = d;
    s->slot[NODESET_INLINE - 1] = &table_marker;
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
            nodeSetInit(s);
            int n = 0;
            dictIterator *di = dictGetIterator(d);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                s->slot[n++] = dictGetVal(de);
            }
            dictReleaseIterator(di);
            dictRelease(d);
        }
        return true;
    }
    int n = inlineCount(s);
    for (int i = 0; i < n; i++) {
        if (sameName(s->slot[i], node->name)) {
            s->slot[i] = s->slot[n - 1];
            s->slot[n - 1] = nullptr;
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
    for (int i = 0; i < NODESET_INLINE && s->slot[i] != nullptr; i++) {
        if (sameName(s->slot[i], name)) {
            return static_cast<clusterNode *>(s->slot[i]);
        }
    }
    return nullptr;
}

size_t nodeSetSize(const nodeSet *s) {
    return isTable(s) ? dictSize(tableOf(s)) : static_cast<size_t>(inlineCount(s));
}

clusterNode *nodeSetRandom(const nodeSet *s) {
    if (isTable(s)) {
        dictEntry *de = dictGetRandomKey(tableOf(s));
        return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
    }
    int n = inlineCount(s);
    return n == 0 ? nullptr : static_cast<clusterNode *>(s->slot[random() % n]);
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
    it->count = inlineCount(s);
    for (int i = 0; i < NODESET_INLINE; i++) {
        it->inl[i] = static_cast<clusterNode *>(s->slot[i]);
    }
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
