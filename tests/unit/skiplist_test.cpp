/*
 * Runs the skip list against standard ordered containers and checks its links after the
 * operations. The elements are ints owned by the tests, and the list holds only pointers to them,
 * so their storage must stay put while the list lives. A structural checker walks each level and
 * returns the values in order, which the tests compare with a model changed in step with the list.
 * The comparator also watches its argument order through two file-level variables, which a test
 * has to set before its operations and clear before its locals go away.
 */
#include "skiplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "zmalloc.h"

// Elements are pointers to ints ordered by value, so two distinct pointers to
// equal values stand for "the same element" as far as the set can tell.
static std::set<const void *> *members = nullptr;
// A comparator cannot report a failure through its result, so it leaves a mark here. Tests reset
// it at the start and check it at the end.
static bool probe_order_violated = false;

static int compareInts(const void *a, const void *b) {
    // The set promises its own element first and the probe second.
    if (members != nullptr && members->count(a) == 0) {
        probe_order_violated = true;
    }
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Checks every structural invariant; returns the level-0 values in order.
static std::vector<int> checkInvariants(const skiplist *sl) {
    std::vector<int> values;
    // Non-fatal checks are used throughout because the function returns a value, and the fatal
    // ones of gtest work only in functions returning void.
    EXPECT_GE(sl->level, 1);
    EXPECT_LE(sl->level, SKIPLIST_MAXLEVEL);

    // Level 0: ascending, backward mirrors forward, tail is the last node.
    std::vector<const skiplistNode *> nodes;
    const skiplistNode *prev = nullptr;
    for (const skiplistNode *x = sl->header->level[0].forward; x != nullptr;
         x = x->level[0].forward) {
        EXPECT_EQ(x->backward, prev);
        if (prev != nullptr) {
            // Strictly less, so two equal values side by side fail as well as two in the wrong
            // order.
            EXPECT_LT(*static_cast<const int *>(prev->obj), *static_cast<const int *>(x->obj));
        }
        values.push_back(*static_cast<const int *>(x->obj));
        nodes.push_back(x);
        prev = x;
    }
    // On an empty list prev is still null, so the tail has to be null too.
    EXPECT_EQ(sl->tail, prev);
    EXPECT_EQ(values.size(), sl->length);

    // Every link's span is the level-0 distance it covers; the header is
    // position 0 and node k is position k + 1.
    auto position = [&](const skiplistNode *x) -> size_t {
        if (x == sl->header) {
            return 0;
        }
        // A linear search for each link makes the whole check quadratic in the length, which is
        // why callers run it only every few hundred steps.
        for (size_t k = 0; k < nodes.size(); k++) {
            if (nodes[k] == x) {
                return k + 1;
            }
        }
        ADD_FAILURE() << "node reachable at a higher level but not at level 0";
        return 0;
    };
    for (int i = 1; i < sl->level; i++) {
        for (const skiplistNode *x = sl->header; x->level[i].forward != nullptr;
             x = x->level[i].forward) {
            // A link from the second node to the fifth must have span 5 - 2 = 3. A link from the
            // header to the fifth must have span 5.
            EXPECT_EQ(x->level[i].span, position(x->level[i].forward) - position(x)) << "level " << i;
        }
    }
    for (const skiplistNode *x = sl->header; x->level[0].forward != nullptr; x = x->level[0].forward) {
        EXPECT_EQ(x->level[0].span, 1u);
    }
    // The last link of each level spans the distance to the end.
    for (int i = 0; i < sl->level; i++) {
        const skiplistNode *x = sl->header;
        while (x->level[i].forward != nullptr) {
            x = x->level[i].forward;
        }
        // If the last node on a level is at position 7 of 10, its span must be 3. On an empty list
        // the header is the last stop at position 0, so its span must be 0.
        EXPECT_EQ(position(x) + x->level[i].span, sl->length) << "level " << i;
    }
    EXPECT_LE(sl->level, sl->header_levels);
    EXPECT_LE(sl->header_levels, SKIPLIST_MAXLEVEL);
    // Slots the header has but the list does not use must stay null, or a later rise in level
    // would follow a stale link.
    for (int i = sl->level; i < sl->header_levels; i++) {
        EXPECT_EQ(sl->header->level[i].forward, nullptr) << "level " << i;
    }
    return values;
}

TEST(Skiplist, NewSetIsEmptyAndPopsGiveNull) {
    skiplist *sl = skiplistCreate(compareInts);
    EXPECT_EQ(sl->level, 1);
    EXPECT_EQ(skiplistLength(sl), 0u);
    EXPECT_EQ(sl->tail, nullptr);
    EXPECT_EQ(skiplistFirst(sl), nullptr);
    EXPECT_EQ(skiplistLast(sl), nullptr);
    // A new header is short; it grows with the first taller node.
    EXPECT_EQ(sl->header_levels, SKIPLIST_HEADER_LEVELS);
    for (int i = 0; i < sl->header_levels; i++) {
        EXPECT_EQ(sl->header->level[i].forward, nullptr);
        EXPECT_EQ(sl->header->level[i].span, 0u);
    }
    // Popping from an empty set must leave the count at 0, which is read again below.
    EXPECT_EQ(skiplistPopHead(sl), nullptr);
    EXPECT_EQ(skiplistPopTail(sl), nullptr);
    EXPECT_EQ(skiplistLength(sl), 0u);
    int probe = 5;
    EXPECT_EQ(skiplistFind(sl, &probe), nullptr);
    EXPECT_EQ(skiplistDelete(sl, &probe), 0);
    skiplistFree(sl);
}

// A key in the order of compareInts that ties often (values step by 3, so
// two values may share v >> 2), so that both the kept keys and the
// comparison they fall back to decide steps.
static skiplistKey keyOfInt(const void *obj) {
    // The pair never contradicts the order of the values: 8 and 11 both give {0, 2} and need the
    // comparison, while 14 gives {0, 3} and is decided by the key. The right shift rounds negative
    // values down, so -1 gives {-1, 15}, just below {0, 0}.
    int v = *static_cast<const int *>(obj);
    return {v >> 6, static_cast<uint64_t>((v >> 2) & 15)};
}

// Applies the same random operations to the list and to a std::set and compares each result. The
// flag only selects how the list is created, so both kinds face the same demands.
static void randomOperationsMatchAnOrderedSet(bool keyed) {
    srandom(12345);
    srand(777);
    std::vector<int> pool(2000);
    for (int i = 0; i < 2000; i++) {
        // Values run from -1000 to 4997, so negative ones are covered. The pool is never resized
        // afterwards, because the list and the address set point into it.
        pool[i] = i * 3 - 1000;
    }
    // Two views of the same content: present holds addresses for the comparator's check, model
    // holds values for the expected results.
    std::set<const void *> present;
    std::set<int> model;
    members = &present;
    probe_order_violated = false;
    skiplist *sl = keyed ? skiplistCreateKeyed(compareInts, keyOfInt) : skiplistCreate(compareInts);

    for (int step = 0; step < 20000; step++) {
        int *e = &pool[rand() % 2000];
        int op = rand() % 10;
        // Half of the steps insert, three in ten delete, and one in ten pops at each end. Repeated
        // values make some inserts duplicates and some deletes misses.
        if (op < 5) {
            bool fresh = model.insert(*e).second;
            skiplistNode *n = skiplistInsert(sl, e);
            EXPECT_EQ(n != nullptr, fresh);
            if (n != nullptr) {
                EXPECT_EQ(n->obj, e);
                // Added only after the insertion, so that during the search the new pointer still
                // counts as a probe and a swapped argument order is noticed.
                present.insert(e);
            }
        } else if (op < 8) {
            int deleted = skiplistDelete(sl, e);
            EXPECT_EQ(deleted, static_cast<int>(model.erase(*e)));
            // Removed only after the deletion, since the list still compares its own element while
            // searching for it.
            present.erase(e);
        } else if (op == 8) {
            void *head = skiplistPopHead(sl);
            if (model.empty()) {
                EXPECT_EQ(head, nullptr);
            } else {
                ASSERT_NE(head, nullptr);
                EXPECT_EQ(*static_cast<int *>(head), *model.begin());
                model.erase(model.begin());
                present.erase(head);
            }
        } else {
            void *tail = skiplistPopTail(sl);
            if (model.empty()) {
                EXPECT_EQ(tail, nullptr);
            } else {
                ASSERT_NE(tail, nullptr);
                EXPECT_EQ(*static_cast<int *>(tail), *model.rbegin());
                model.erase(std::prev(model.end()));
                present.erase(tail);
            }
        }
        if (step % 500 == 0) {
            std::vector<int> values = checkInvariants(sl);
            EXPECT_EQ(values, std::vector<int>(model.begin(), model.end()));
        }
        // Once list and model differ, later steps would only repeat the failure.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }

    std::vector<int> values = checkInvariants(sl);
    ASSERT_EQ(values, std::vector<int>(model.begin(), model.end()));
    // Every present value is found, absent ones are not.
    for (int &v : pool) {
        skiplistNode *n = skiplistFind(sl, &v);
        EXPECT_EQ(n != nullptr, model.count(v) == 1) << v;
        if (n != nullptr) {
            EXPECT_EQ(*static_cast<int *>(n->obj), v);
        }
    }
    // Walking back from the tail gives the reverse order.
    std::vector<int> backwards;
    // Follows the backward pointers alone, so a wrong one shows up even when the forward order is
    // right.
    for (skiplistNode *x = skiplistLast(sl); x != nullptr; x = x->backward) {
        backwards.push_back(*static_cast<int *>(x->obj));
    }
    EXPECT_EQ(backwards, std::vector<int>(model.rbegin(), model.rend()));
    EXPECT_FALSE(probe_order_violated);
    // The set is local to this function. Left in place, the pointer would dangle and the
    // comparator would read freed memory in the next test.
    members = nullptr;
    skiplistFree(sl);
}

TEST(Skiplist, RandomOperationsMatchAnOrderedSet) {
    // Read outside the helper, so the list has been created and freed between the two readings.
    size_t used_before = zmalloc_used_memory();
    randomOperationsMatchAnOrderedSet(false);
    EXPECT_EQ(zmalloc_used_memory(), used_before) << "every node freed";
}

TEST(Skiplist, KeyedSetMatchesAnOrderedSet) {
    size_t used_before = zmalloc_used_memory();
    randomOperationsMatchAnOrderedSet(true);
    EXPECT_EQ(zmalloc_used_memory(), used_before) << "every node freed as it was allocated";
}

TEST(Skiplist, AppendsPastTheTailKeepSpansAndOrder) {
    // The queue pattern: most insertions sort after the tail and take the
    // comparison-free path; heads are popped and a few land in the middle.
    srandom(4242);
    std::vector<int> pool(6000);
    for (int i = 0; i < 6000; i++) {
        pool[i] = i;
    }
    std::set<const void *> present;
    members = &present;
    probe_order_violated = false;
    std::set<int> model;
    skiplist *sl = skiplistCreate(compareInts);
    for (int i = 0; i < 6000; i += 2) {
        ASSERT_NE(skiplistInsert(sl, &pool[i]), nullptr);
        present.insert(&pool[i]);
        model.insert(i);
        // The loop itself adds only even values, so i - 3 is odd and new: at i = 4 this inserts 1,
        // at i = 14 it inserts 11.
        if (i % 10 == 4) {
            // An odd value below the tail: the ordinary search.
            int *mid = &pool[i - 3];
            ASSERT_NE(skiplistInsert(sl, mid), nullptr);
            present.insert(mid);
            model.insert(i - 3);
        }
        // Equal to the tail is a duplicate, never an append.
        EXPECT_EQ(skiplistInsert(sl, &pool[i]), nullptr);
        // At i = 0 the only element is popped again, so the next append meets an emptied list and
        // not a new one.
        if (i % 14 == 0) {
            void *head = skiplistPopHead(sl);
            ASSERT_EQ(*static_cast<int *>(head), *model.begin());
            model.erase(model.begin());
            present.erase(head);
        }
        if (i % 600 == 0) {
            ASSERT_EQ(checkInvariants(sl), std::vector<int>(model.begin(), model.end()));
        }
    }
    EXPECT_EQ(checkInvariants(sl), std::vector<int>(model.begin(), model.end()));
    // The last even value below 6000. Pops take only heads, so it must still be there.
    EXPECT_EQ(*static_cast<int *>(skiplistLast(sl)->obj), 5998);
    EXPECT_FALSE(probe_order_violated);
    members = nullptr;
    skiplistFree(sl);
}

TEST(Skiplist, DuplicateIsRefusedWithoutChangingLinks) {
    srandom(1);
    std::vector<int> values(300);
    skiplist *sl = skiplistCreate(compareInts);
    for (int i = 0; i < 300; i++) {
        values[i] = i * 2;
        ASSERT_NE(skiplistInsert(sl, &values[i]), nullptr);
    }

    // Snapshot every link of every node and of the header.
    auto snapshot = [&]() {
        std::vector<std::pair<const void *, uint32_t>> links;
        for (int i = 0; i < sl->header_levels; i++) {
            links.emplace_back(sl->header->level[i].forward, sl->header->level[i].span);
        }
        for (skiplistNode *x = skiplistFirst(sl); x != nullptr; x = x->level[0].forward) {
            links.emplace_back(x->backward, 0);
        }
        links.emplace_back(sl->tail, static_cast<uint32_t>(sl->level));
        return links;
    };
    auto before = snapshot();
    // Equal in value to values[50] but at another address, so refusal has to rest on the
    // comparator and not on the pointer.
    int same_value = 100;
    EXPECT_EQ(skiplistInsert(sl, &values[50]), nullptr);
    EXPECT_EQ(skiplistInsert(sl, &same_value), nullptr);
    // The smallest and the largest element, so duplicates are tried at both ends, the tail being
    // where an append could be mistaken for new.
    EXPECT_EQ(skiplistInsert(sl, &values[0]), nullptr);
    EXPECT_EQ(skiplistInsert(sl, &values[299]), nullptr);
    EXPECT_EQ(skiplistLength(sl), 300u);
    EXPECT_EQ(snapshot(), before);
    checkInvariants(sl);
    skiplistFree(sl);
}

TEST(Skiplist, FirstLastPopAndDeleteAtBothEnds) {
    // In sorted order the elements are v[1], v[3], v[0], v[4], v[2], which is what the indexes
    // below refer to.
    int v[5] = {30, 10, 50, 20, 40};
    skiplist *sl = skiplistCreate(compareInts);
    for (int &x : v) {
        ASSERT_NE(skiplistInsert(sl, &x), nullptr);
    }
    EXPECT_EQ(skiplistFirst(sl)->obj, &v[1]);
    EXPECT_EQ(skiplistLast(sl)->obj, &v[2]);
    EXPECT_EQ(skiplistFirst(sl)->backward, nullptr);

    EXPECT_EQ(skiplistPopHead(sl), &v[1]);
    EXPECT_EQ(skiplistPopTail(sl), &v[2]);
    EXPECT_EQ(skiplistFirst(sl)->obj, &v[3]);
    // The new first node used to point back at the popped one, so this link must have been
    // cleared.
    EXPECT_EQ(skiplistFirst(sl)->backward, nullptr);
    EXPECT_EQ(skiplistLast(sl)->obj, &v[4]);

    // Lies between 30 and 40, so the search stops beside a real node and must see that it is not
    // equal.
    int missing = 35;
    EXPECT_EQ(skiplistDelete(sl, &missing), 0);
    EXPECT_EQ(skiplistDelete(sl, &v[4]), 1);
    EXPECT_EQ(skiplistDelete(sl, &v[4]), 0);
    EXPECT_EQ(skiplistLast(sl)->obj, &v[0]);
    EXPECT_EQ(skiplistDelete(sl, &v[3]), 1);
    // With one node left, both ends have to name it.
    EXPECT_EQ(skiplistFirst(sl), skiplistLast(sl));
    EXPECT_EQ(skiplistPopTail(sl), &v[0]);
    EXPECT_EQ(skiplistLength(sl), 0u);
    EXPECT_EQ(skiplistFirst(sl), nullptr);
    EXPECT_EQ(skiplistLast(sl), nullptr);
    EXPECT_EQ(skiplistPopHead(sl), nullptr);
    checkInvariants(sl);
    skiplistFree(sl);
}

TEST(Skiplist, LevelFallsWithItsLastNodeButNeverBelowOne) {
    srandom(99);
    std::vector<int> values(1000);
    skiplist *sl = skiplistCreate(compareInts);
    for (int i = 0; i < 1000; i++) {
        values[i] = i;
        ASSERT_NE(skiplistInsert(sl, &values[i]), nullptr);
    }
    ASSERT_GT(sl->level, 1);

    // Deleting the only node(s) of the top level lowers the level.
    int top = sl->level;
    // The head of the chain is read from the header afresh each time, because the deletion frees
    // x. The slot is read once more after the level has fallen, so the test relies on the header
    // keeping its height.
    while (sl->header->level[top - 1].forward != nullptr) {
        skiplistNode *x = sl->header->level[top - 1].forward;
        ASSERT_EQ(skiplistDelete(sl, x->obj), 1);
    }
    EXPECT_LT(sl->level, top);
    checkInvariants(sl);

    while (skiplistPopHead(sl) != nullptr) {
    }
    // An empty list goes back to level 1, not 0, the same as a new one.
    EXPECT_EQ(sl->level, 1);
    EXPECT_EQ(skiplistLength(sl), 0u);
    checkInvariants(sl);
    skiplistFree(sl);
}

TEST(Skiplist, FreeReleasesNodesButNotElements) {
    std::vector<int *> elems;
    elems.reserve(100);
    size_t before = zmalloc_used_memory();
    for (int i = 0; i < 100; i++) {
        // Elements come from the counted allocator too, so the readings can tell them from nodes:
        // the count must return to with_elems after the list is freed, and to before only once the
        // test frees the elements.
        int *e = static_cast<int *>(zmalloc(sizeof(int)));
        *e = i;
        elems.push_back(e);
    }
    size_t with_elems = zmalloc_used_memory();

    skiplist *sl = skiplistCreate(compareInts);
    for (int *e : elems) {
        ASSERT_NE(skiplistInsert(sl, e), nullptr);
    }
    // A node of level n is one block of (n + 1) * 16 bytes.
    skiplistNode *n = skiplistFirst(sl);
    int node_level = 1;
    // The first node of the list is also the first on each level it reaches, so its height is the
    // number of header links that point to it.
    while (node_level < sl->header_levels && sl->header->level[node_level].forward == n) {
        node_level++;
    }
    // At least, not exactly, since an allocator may round a block up. A node of level 1 needs 32
    // bytes.
    EXPECT_GE(zmalloc_size(n), static_cast<size_t>(node_level + 1) * 16);
    skiplistFree(sl);

    EXPECT_EQ(zmalloc_used_memory(), with_elems);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(*elems[i], i);
        zfree(elems[i]);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Skiplist, RandomLevelIsOneInFourPerStep) {
    srandom(4242);
    // One slot more than the maximum, so a level can be used directly as the index. Slot 0 stays
    // unused.
    int counts[SKIPLIST_MAXLEVEL + 1] = {0};
    const int draws = 200000;
    for (int i = 0; i < draws; i++) {
        int l = skiplistRandomLevel();
        ASSERT_GE(l, 1);
        ASSERT_LE(l, SKIPLIST_MAXLEVEL);
        counts[l]++;
    }
    // Expected: 3/4 at level 1, 3/16 at level 2; bounds are many deviations wide.
    EXPECT_NEAR(counts[1] / static_cast<double>(draws), 0.75, 0.02);
    EXPECT_NEAR(counts[2] / static_cast<double>(draws), 0.1875, 0.02);
}
