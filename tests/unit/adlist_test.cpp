/*
 * Exercises the doubly linked list through its public calls, with heap integers as values. The
 * fixture gives each test an empty list whose free callback counts releases, and releases that
 * list afterwards. Most checks go through one helper that walks the list both ways, so each step
 * is judged on its links, ends and length as well as its contents. The callback counters are plain
 * globals reset before each test, since the callbacks receive nothing but value pointers. Leak
 * checks compare the process-wide allocation total before and after.
 */
#include "adlist.h"

#include <gtest/gtest.h>

#include <vector>

#include "zmalloc.h"

namespace {

// Values are small heap integers so that the free callback can be counted and
// leaks show up in the allocation total.
int freed = 0;
int dups_left = 0; // dup fails once this reaches 0 (negative: never)

// Allocates with zmalloc because freeInt hands the value to zfree and the leak test reads
// zmalloc's total.
void *newInt(int v) {
    int *p = static_cast<int *>(zmalloc(sizeof(int)));
    *p = v;
    return p;
}
void freeInt(void *p) {
    freed++;
    zfree(p);
}
// Counts down to a failure: with dups_left at 2, two calls succeed and the third returns null, as
// does each later one. A negative count is never changed, so copying then keeps working.
void *dupInt(void *p) {
    if (dups_left == 0) {
        return nullptr;
    }
    if (dups_left > 0) {
        dups_left--;
    }
    return newInt(*static_cast<int *>(p));
}
// Nonzero means equal, the reverse of a strcmp-style comparison.
int matchInt(void *p, void *key) {
    return *static_cast<int *>(p) == *static_cast<int *>(key);
}

int valueOf(listNode *n) {
    return *static_cast<int *>(listNodeValue(n));
}

class Adlist : public testing::Test {
protected:
    void SetUp() override {
        freed = 0;
        dups_left = -1;
        l = listCreate();
        listSetFreeMethod(l, freeInt);
    }
    void TearDown() override {
        if (l != nullptr) {
            listRelease(l);
        }
    }
    // Appends to whatever the list already holds, so successive calls build on each other.
    void fill(std::initializer_list<int> vals) {
        for (int v : vals) {
            listAddNodeTail(l, newInt(v));
        }
    }
    // Values head to tail, checked against the tail-to-head walk so that a
    // broken prev link or len is caught too.
    std::vector<int> values(list *from = nullptr) {
        list *x = from ? from : l;
        std::vector<int> fwd, back;
        listIter it;
        listRewind(x, &it);
        for (listNode *n; (n = listNext(&it)) != nullptr;) {
            fwd.push_back(valueOf(n));
        }
        listRewindTail(x, &it);
        for (listNode *n; (n = listNext(&it)) != nullptr;) {
            // Inserting at the front turns the tail-to-head walk back into head-to-tail order, so
            // the two vectors compare directly.
            back.insert(back.begin(), valueOf(n));
        }
        EXPECT_EQ(fwd, back);
        EXPECT_EQ(listLength(x), fwd.size());
        if (fwd.empty()) {
            EXPECT_EQ(listFirst(x), nullptr);
            EXPECT_EQ(listLast(x), nullptr);
        } else {
            EXPECT_EQ(listPrevNode(listFirst(x)), nullptr);
            EXPECT_EQ(listNextNode(listLast(x)), nullptr);
        }
        return fwd;
    }

    list *l = nullptr;
};

using V = std::vector<int>;

} // namespace

TEST_F(Adlist, AddAndInsertKeepBothDirectionsLinked) {
    EXPECT_EQ(values(), V{});
    listAddNodeTail(l, newInt(2));
    listAddNodeHead(l, newInt(1));
    listAddNodeTail(l, newInt(4));
    EXPECT_EQ(values(), (V{1, 2, 4}));
    // Index 1 of 1, 2, 4 is the node holding 2, so 3 lands before 4. By the last insertion 0 has
    // become the head, index 1 holds 1, and 9 goes between them.
    listInsertNode(l, listIndex(l, 1), newInt(3), 1);  // after a middle node
    listInsertNode(l, listFirst(l), newInt(0), 0);     // before the head
    listInsertNode(l, listLast(l), newInt(5), 1);      // after the tail
    listInsertNode(l, listIndex(l, 1), newInt(9), 0);  // before a middle node
    EXPECT_EQ(values(), (V{0, 9, 1, 2, 3, 4, 5}));
    EXPECT_EQ(valueOf(listFirst(l)), 0);
    EXPECT_EQ(valueOf(listLast(l)), 5);
}

TEST_F(Adlist, DeletingEachReturnedNodeEmptiesTheList) {
    for (int direction : {AL_START_HEAD, AL_START_TAIL}) {
        SCOPED_TRACE(direction);
        freed = 0;
        fill({1, 2, 3, 4, 5});
        listIter *it = listGetIterator(l, direction);
        std::vector<int> seen;
        for (listNode *n; (n = listNext(it)) != nullptr;) {
            seen.push_back(valueOf(n));
            // Deleting the node just returned works only if the iterator took its next position
            // before handing the node out; otherwise the following listNext would read freed
            // memory.
            listDelNode(l, n);
        }
        listReleaseIterator(it);
        EXPECT_EQ(seen, direction == AL_START_HEAD ? (V{1, 2, 3, 4, 5}) : (V{5, 4, 3, 2, 1}));
        EXPECT_EQ(freed, 5);
        EXPECT_EQ(values(), V{});
    }
}

// Removes in turn a middle node, the head, the tail and finally the sole node, where both ends
// must become null.
TEST_F(Adlist, DelNodeRelinksNeighboursAndEnds) {
    fill({1, 2, 3, 4});
    listDelNode(l, listIndex(l, 1));
    EXPECT_EQ(values(), (V{1, 3, 4}));
    listDelNode(l, listFirst(l));
    EXPECT_EQ(values(), (V{3, 4}));
    listDelNode(l, listLast(l));
    EXPECT_EQ(values(), (V{3}));
    listDelNode(l, listFirst(l));
    EXPECT_EQ(values(), V{});
    EXPECT_EQ(freed, 4);
}

// Negative indexes count from the tail, -1 being the last node. The 1L << 40 cases catch narrowing
// to 32 bits: the low bits are all zero, so a truncated index would wrongly find 10.
TEST_F(Adlist, IndexCountsFromEitherEnd) {
    fill({10, 11, 12});
    struct Case {
        long index;
        int value; // -1: out of range
    } cases[] = {{0, 10}, {1, 11}, {2, 12}, {-1, 12}, {-2, 11}, {-3, 10},
                 {3, -1}, {-4, -1}, {1L << 40, -1}, {-(1L << 40), -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        listNode *n = listIndex(l, c.index);
        if (c.value < 0) {
            EXPECT_EQ(n, nullptr);
        } else {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(valueOf(n), c.value);
        }
    }
}

TEST_F(Adlist, RotateMovesTailToHead) {
    listRotate(l);
    EXPECT_EQ(values(), V{});
    fill({1});
    listRotate(l);
    EXPECT_EQ(values(), V{1});
    fill({2, 3});
    listRotate(l);
    EXPECT_EQ(values(), (V{3, 1, 2}));
    // Two more turns take 3, 1, 2 through 2, 3, 1 back to 1, 2, 3.
    listRotate(l);
    listRotate(l);
    EXPECT_EQ(values(), (V{1, 2, 3}));
}

TEST_F(Adlist, SearchKeyByPointerOrByMatch) {
    fill({7, 8, 7});
    int key = 7;
    // Without match only the very pointer is found.
    EXPECT_EQ(listSearchKey(l, &key), nullptr);
    // The value 7 occurs twice, so finding the third node proves that addresses were compared.
    // With matchInt set, the same number finds the first node instead.
    void *third = listNodeValue(listIndex(l, 2));
    EXPECT_EQ(listSearchKey(l, third), listIndex(l, 2));
    listSetMatchMethod(l, matchInt);
    EXPECT_EQ(listGetMatchMethod(l), matchInt);
    EXPECT_EQ(listSearchKey(l, &key), listFirst(l));
    key = 8;
    EXPECT_EQ(listSearchKey(l, &key), listIndex(l, 1));
    key = 9;
    EXPECT_EQ(listSearchKey(l, &key), nullptr);
}

TEST_F(Adlist, DupCopiesValuesAndCallbacks) {
    fill({1, 2, 3});
    listSetDupMethod(l, dupInt);
    listSetMatchMethod(l, matchInt);
    list *copy = listDup(l);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(values(copy), (V{1, 2, 3}));
    EXPECT_EQ(listGetDupMethod(copy), dupInt);
    EXPECT_EQ(listGetFree(copy), freeInt);
    EXPECT_EQ(listGetMatchMethod(copy), matchInt);
    EXPECT_NE(listNodeValue(listFirst(copy)), listNodeValue(listFirst(l)));
    // The copy carries freeInt along, so its release frees its own three integers and leaves the
    // source's alone.
    listRelease(copy);
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(values(), (V{1, 2, 3}));
}

TEST_F(Adlist, DupWithoutDupMethodSharesValues) {
    fill({1, 2});
    list *copy = listDup(l);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(listNodeValue(listFirst(copy)), listNodeValue(listFirst(l)));
    EXPECT_EQ(listNodeValue(listLast(copy)), listNodeValue(listLast(l)));
    // The values belong to the source: drop the copy without freeing them.
    listSetFreeMethod(copy, nullptr);
    // Had the copy kept freeInt, the shared integers would be freed here and again in TearDown.
    listRelease(copy);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(values(), (V{1, 2}));
}

TEST_F(Adlist, FailedDupReleasesPartialCopyAndKeepsSource) {
    fill({1, 2, 3, 4});
    listSetDupMethod(l, dupInt);
    dups_left = 2; // the third value fails to copy
    EXPECT_EQ(listDup(l), nullptr);
    EXPECT_EQ(freed, 2); // exactly the two copies made
    EXPECT_EQ(values(), (V{1, 2, 3, 4}));
}

TEST_F(Adlist, ReleaseWithoutFreeMethodLeavesValues) {
    // These integers live on the stack, so passing them to zfree would be invalid; the list must
    // have no free callback.
    int a = 1, b = 2;
    list *plain = listCreate();
    EXPECT_EQ(listGetFree(plain), nullptr);
    listAddNodeTail(plain, &a);
    listAddNodeHead(plain, &b);
    EXPECT_EQ(listNodeValue(listFirst(plain)), &b);
    listRelease(plain);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(freed, 0);
}

TEST_F(Adlist, IteratorOnEmptyListEndsAtOnce) {
    for (int direction : {AL_START_HEAD, AL_START_TAIL}) {
        listIter *it = listGetIterator(l, direction);
        EXPECT_EQ(listNext(it), nullptr);
        // An exhausted iterator has to stay exhausted when asked again.
        EXPECT_EQ(listNext(it), nullptr);
        listReleaseIterator(it);
    }
}

TEST_F(Adlist, ReleaseFreesEveryNodeAndValue) {
    // Taken before listCreate, so the list header must be returned too, along with nodes, values
    // and iterator.
    size_t before = zmalloc_used_memory();
    list *x = listCreate();
    listSetFreeMethod(x, freeInt);
    for (int i = 0; i < 100; i++) {
        listAddNodeTail(x, newInt(i));
    }
    listIter *it = listGetIterator(x, AL_START_TAIL);
    EXPECT_GT(zmalloc_used_memory(), before);
    listReleaseIterator(it);
    listRelease(x);
    EXPECT_EQ(freed, 100);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST_F(Adlist, EmbeddedNodesLinkAndUnlinkWithoutAllocating) {
    int a = 1;
    int b = 2;
    int c = 3;
    listNode na{nullptr, nullptr, &a};
    listNode nb{nullptr, nullptr, &b};
    listNode nc{nullptr, nullptr, &c};
    list *e = listCreate();
    // Taken after listCreate, so the header is not counted and linking must leave the total
    // unchanged.
    size_t before = zmalloc_used_memory();
    listLinkNodeHead(e, &nc);
    listLinkNodeHead(e, &nb);
    listLinkNodeHead(e, &na);
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(values(e), (V{1, 2, 3}));
    listUnlinkNode(e, &nb);
    EXPECT_EQ(nb.prev, nullptr);
    EXPECT_EQ(nb.next, nullptr);
    EXPECT_EQ(values(e), (V{1, 3}));
    listUnlinkNode(e, &nc);
    listUnlinkNode(e, &na);
    EXPECT_EQ(values(e), V{});
    EXPECT_EQ(zmalloc_used_memory(), before);
    // The nodes are on the stack, so all are unlinked first and just the header is freed.
    zfree(e);
}
