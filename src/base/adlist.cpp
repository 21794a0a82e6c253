/*
 * Implements a doubly linked list whose nodes carry untyped value pointers. The add functions
 * allocate a node and splice it in, while the link and unlink pair only rewires pointers, so a
 * caller can supply its own node. Head, tail and len are updated together in every splice, because
 * release counts nodes by len while lookups follow the links. Copying and searching walk the list
 * through an iterator on the stack, and the optional dup, free and match callbacks decide how
 * values are copied, released and compared.
 */
#include "adlist.h"

#include "zmalloc.h"

list *listCreate() {
    list *l = static_cast<list *>(zmalloc(sizeof(*l)));
    if (l == nullptr) {
        return nullptr;
    }
    l->head = nullptr;
    l->tail = nullptr;
    l->dup = nullptr;
    l->free = nullptr;
    l->match = nullptr;
    l->len = 0;
    return l;
}

void listRelease(list *l) {
    listNode *current = l->head;
    unsigned long len = l->len;
    // The walk is bounded by len, not by a null link, so a len larger than the real chain would
    // dereference null here.
    while (len-- > 0) {
        // Read before the node is freed, since its links are gone afterwards.
        listNode *next = current->next;
        if (l->free != nullptr) {
            l->free(current->value);
        }
        zfree(current);
        current = next;
    }
    zfree(l);
}

list *listAddNodeHead(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->value = value;
    listLinkNodeHead(l, node);
    return l;
}

list *listAddNodeTail(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    node->prev = l->tail;
    if (l->tail != nullptr) {
        l->tail->next = node;
    } else {
        l->head = node;
    }
    l->tail = node;
    l->len++;
    return l;
}

list *listInsertNode(list *l, listNode *old_node, void *value, int after) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->value = value;
    if (after) {
        node->prev = old_node;
        node->next = old_node->next;
        if (l->tail == old_node) {
            l->tail = node;
        }
    } else {
        node->next = old_node;
        node->prev = old_node->prev;
        if (l->head == old_node) {
            l->head = node;
        }
    }
    // The new node's own links are final by now, so both directions share this step. Inserting X
    // after A in A, B gives X prev A and next B; then A's next and B's prev are pointed at X.
    if (node->prev != nullptr) {
        node->prev->next = node;
    }
    if (node->next != nullptr) {
        node->next->prev = node;
    }
    l->len++;
    return l;
}

void listLinkNodeHead(list *l, listNode *node) {
    node->prev = nullptr;
    node->next = l->head;
    if (l->head != nullptr) {
        l->head->prev = node;
    } else {
        l->tail = node;
    }
    l->head = node;
    l->len++;
}

void listUnlinkNode(list *l, listNode *node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        l->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        l->tail = node->prev;
    }
    // Cleared only after both neighbours, or head and tail, have taken over these links.
    node->prev = nullptr;
    node->next = nullptr;
    l->len--;
}

void listDelNode(list *l, listNode *node) {
    listUnlinkNode(l, node);
    // The node is already out of the list when the callback runs, so the callback sees the
    // shortened list.
    if (l->free != nullptr) {
        l->free(node->value);
    }
    zfree(node);
}

listIter *listGetIterator(list *l, int direction) {
    listIter *iter = static_cast<listIter *>(zmalloc(sizeof(*iter)));
    if (iter == nullptr) {
        return nullptr;
    }
    iter->next = (direction == AL_START_HEAD) ? l->head : l->tail;
    iter->direction = direction;
    return iter;
}

void listReleaseIterator(listIter *iter) {
    zfree(iter);
}

void listRewind(list *l, listIter *li) {
    li->next = l->head;
    li->direction = AL_START_HEAD;
}

void listRewindTail(list *l, listIter *li) {
    li->next = l->tail;
    li->direction = AL_START_TAIL;
}

listNode *listNext(listIter *iter) {
    listNode *current = iter->next;
    if (current != nullptr) {
        iter->next = (iter->direction == AL_START_HEAD) ? current->next : current->prev;
    }
    return current;
}

list *listDup(list *orig) {
    list *copy = listCreate();
    if (copy == nullptr) {
        return nullptr;
    }
    copy->dup = orig->dup;
    copy->free = orig->free;
    copy->match = orig->match;
    listIter iter;
    listRewind(orig, &iter);
    listNode *node;
    while ((node = listNext(&iter)) != nullptr) {
        void *value = node->value;
        if (copy->dup != nullptr) {
            value = copy->dup(node->value);
            if (value == nullptr) {
                // Every value already in the copy came from dup, so releasing them with the free
                // callback leaves the source's values alone.
                listRelease(copy);
                return nullptr;
            }
        }
        if (listAddNodeTail(copy, value) == nullptr) {
            if (copy->dup != nullptr) {
                // The fresh copy never made it into the list.
                if (copy->free != nullptr) {
                    copy->free(value);
                }
            } else {
                // Without dup the copy shares the source's values: releasing
                // them here would free what the source still holds.
                copy->free = nullptr;
            }
            listRelease(copy);
            return nullptr;
        }
    }
    return copy;
}

listNode *listSearchKey(list *l, void *key) {
    listIter iter;
    listRewind(l, &iter);
    listNode *node;
    while ((node = listNext(&iter)) != nullptr) {
        // The stored value is passed first and the key second, which matters when the two have
        // different types.
        if (l->match != nullptr) {
            if (l->match(node->value, key)) {
                return node;
            }
        } else if (key == node->value) {
            return node;
        }
    }
    return nullptr;
}

listNode *listIndex(list *l, long index) {
    listNode *n;
    if (index < 0) {
        // -1 is the tail: walk (-index - 1) steps back, computed without
        // negating the most negative value.
        unsigned long steps = static_cast<unsigned long>(-(index + 1));
        n = l->tail;
        // Index -3 gives 2 steps, tail to its second predecessor. Running off the head leaves n
        // null and ends the loop early.
        while (steps-- > 0 && n != nullptr) {
            n = n->prev;
        }
    } else {
        unsigned long steps = static_cast<unsigned long>(index);
        n = l->head;
        while (steps-- > 0 && n != nullptr) {
            n = n->next;
        }
    }
    return n;
}

void listRotate(list *l) {
    // A single node has no predecessor, so the detach below would write through null.
    if (l->len <= 1) {
        return;
    }
    listNode *tail = l->tail;
    // Detach the tail...
    l->tail = tail->prev;
    l->tail->next = nullptr;
    // ...and move it to the head.
    l->head->prev = tail;
    tail->prev = nullptr;
    // Must come before head is reassigned, or the node would point at itself. With A, B, C the
    // result is C, A, B, and len does not change.
    tail->next = l->head;
    l->head = tail;
}
