#include "nodeset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adlist.h"
#include "cluster.h"
#include "zmalloc.h"

// Node records with distinct names; nothing of the cluster state is needed.
class NodeSet : public ::testing::Test {
protected:
    std::vector<clusterNode *> nodes;
    nodeSet set{};

    void SetUp() override {
        for (int i = 0; i < 8; i++) {
            // Node 0 is named with all 'a', node 1 with all 'b' and so on, so a test can build any
            // node's name from its index.
            std::string name(CLUSTER_NAMELEN, static_cast<char>('a' + i));
            nodes.push_back(createClusterNode(name.c_str(), 0));
        }
        nodeSetInit(&set);
    }

    void TearDown() override {
        nodeSetClear(&set);
        for (clusterNode *n : nodes) {
            nodeSetUnindexNode(n);
            listRelease(n->fail_reports);
            zfree(n);
        }
    }

    // Collects into a multiset so that a member returned twice by the walk would show up as a
    // difference.
    std::multiset<clusterNode *> members(const nodeSet *s) {
        std::multiset<clusterNode *> out;
        nodeSetIterator it;
        nodeSetIterInit(&it, s);
        while (clusterNode *n = nodeSetNext(&it)) {
            out.insert(n);
        }
        nodeSetIterRelease(&it);
        return out;
    }

    std::multiset<clusterNode *> expected(std::initializer_list<int> idx) {
        std::multiset<clusterNode *> out;
        for (int i : idx) {
            out.insert(nodes[static_cast<size_t>(i)]);
        }
        return out;
    }
};

TEST_F(NodeSet, GrowsPastTheInlineSlotsAndShrinksBack) {
    for (int i = 0; i < NODESET_INLINE; i++) {
        EXPECT_TRUE(nodeSetAdd(&set, nodes[static_cast<size_t>(i)]));
        EXPECT_FALSE(nodeSetAdd(&set, nodes[static_cast<size_t>(i)]));
    }
    EXPECT_TRUE(nodeSetIsInline(&set));
    EXPECT_EQ(nodeSetSize(&set), 3u);

    // One more moves every member to a table; duplicates stay refused.
    EXPECT_TRUE(nodeSetAdd(&set, nodes[3]));
    EXPECT_FALSE(nodeSetIsInline(&set));
    EXPECT_FALSE(nodeSetAdd(&set, nodes[0]));
    EXPECT_TRUE(nodeSetAdd(&set, nodes[4]));
    EXPECT_EQ(nodeSetSize(&set), 5u);
    EXPECT_EQ(members(&set), expected({0, 1, 2, 3, 4}));

    // Five members become four, which is still too many for the inline slots.
    EXPECT_TRUE(nodeSetRemove(&set, nodes[1]));
    EXPECT_FALSE(nodeSetRemove(&set, nodes[1]));
    EXPECT_FALSE(nodeSetIsInline(&set));
    // Down to three: inline again, with the same members.
    EXPECT_TRUE(nodeSetRemove(&set, nodes[3]));
    EXPECT_TRUE(nodeSetIsInline(&set));
    EXPECT_EQ(members(&set), expected({0, 2, 4}));
    for (int i : {0, 2, 4}) {
        EXPECT_EQ(nodeSetFind(&set, nodes[static_cast<size_t>(i)]->name), nodes[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(nodeSetFind(&set, nodes[3]->name), nullptr);

    // And it can grow again.
    EXPECT_TRUE(nodeSetAdd(&set, nodes[5]));
    EXPECT_TRUE(nodeSetAdd(&set, nodes[6]));
    EXPECT_EQ(members(&set), expected({0, 2, 4, 5, 6}));
}

TEST_F(NodeSet, InlineRemovalKeepsTheOtherMembers) {
    struct Case {
        int add;      // members 0..add-1
        int remove;   // index removed
    };
    // Covers each position for one, two and three members, so removal from the front, middle and
    // end are all checked for losing or repeating a neighbour.
    for (Case tc : {Case{1, 0}, Case{2, 0}, Case{2, 1}, Case{3, 0}, Case{3, 1}, Case{3, 2}}) {
        SCOPED_TRACE(testing::Message() << tc.add << " members, removing " << tc.remove);
        nodeSetClear(&set);
        std::multiset<clusterNode *> want;
        for (int i = 0; i < tc.add; i++) {
            nodeSetAdd(&set, nodes[static_cast<size_t>(i)]);
            if (i != tc.remove) {
                want.insert(nodes[static_cast<size_t>(i)]);
            }
        }
        EXPECT_TRUE(nodeSetRemove(&set, nodes[static_cast<size_t>(tc.remove)]));
        EXPECT_EQ(members(&set), want);
        EXPECT_EQ(nodeSetSize(&set), want.size());
        EXPECT_EQ(nodeSetFind(&set, nodes[static_cast<size_t>(tc.remove)]->name), nullptr);
    }
}

TEST_F(NodeSet, FindsByNameAndDrawsOnlyMembers) {
    EXPECT_EQ(nodeSetRandom(&set), nullptr);
    EXPECT_EQ(nodeSetSize(&set), 0u);
    // Two members stay inline and six need a table, so lookup and drawing run on both forms. The
    // second round grows the set left by the first.
    for (size_t want : {2u, 6u}) {
        SCOPED_TRACE(want);
        while (nodeSetSize(&set) < want) {
            // Nodes are added in index order, so the current size is the index of the next one not
            // yet in the set.
            nodeSetAdd(&set, nodes[nodeSetSize(&set)]);
        }
        // A bare name finds the member.
        std::string name(CLUSTER_NAMELEN, 'b');
        EXPECT_EQ(nodeSetFind(&set, name.c_str()), nodes[1]);
        std::set<clusterNode *> drawn;
        for (int i = 0; i < 200; i++) {
            clusterNode *n = nodeSetRandom(&set);
            ASSERT_NE(nodeSetFind(&set, n->name), nullptr);
            drawn.insert(n);
        }
        // Drawing the same member every time would also pass the membership check, so at least two
        // different ones are required.
        EXPECT_GT(drawn.size(), 1u);
    }
}

TEST_F(NodeSet, WalkSeesEveryMemberOnceWhileMembersAreAdded) {
    nodeSetAdd(&set, nodes[0]);
    nodeSetAdd(&set, nodes[1]);
    nodeSetIterator it;
    nodeSetIterInit(&it, &set);
    std::multiset<clusterNode *> seen;
    while (clusterNode *n = nodeSetNext(&it)) {
        // The first step adds node 2, which fills the inline slots. The second adds node 3 and
        // forces the move to a table. Neither is visited, because the walk covers the members
        // present when it began.
        seen.insert(n);
        // Growing inline, then past the slots, during the walk.
        nodeSetAdd(&set, nodes[seen.size() + 1]);
    }
    nodeSetIterRelease(&it);
    EXPECT_EQ(seen, expected({0, 1}));
    EXPECT_EQ(nodeSetSize(&set), 4u);
}

TEST_F(NodeSet, HeapSetStartsEmptyAndReleasesItsTable) {
    nodeSet *s = nodeSetCreate();
    EXPECT_EQ(nodeSetSize(s), 0u);
    for (clusterNode *n : nodes) {
        nodeSetAdd(s, n);
    }
    EXPECT_EQ(nodeSetSize(s), nodes.size());
    nodeSetRelease(s);
    // Releasing a null set is allowed and does nothing.
    nodeSetRelease(nullptr);
}

// A set names its members by index, so an index must lead to the same record
// for as long as a set can hold it: a record removed from the node table
// keeps its index while records come and go around it.
TEST(NodeSetIndex, DeletedMemberKeepsItsIndexWhileRecordsComeAndGo) {
    clusterCreateState();
    std::string name_a(CLUSTER_NAMELEN, 'a');
    std::string name_b(CLUSTER_NAMELEN, 'b');
    clusterNode *a = createClusterNode(name_a.c_str(), 0);
    clusterNode *b = createClusterNode(name_b.c_str(), 0);
    ASSERT_EQ(clusterAddNode(a), C_OK);
    ASSERT_EQ(clusterAddNode(b), C_OK);
    nodeSet set{};
    nodeSetAdd(&set, a);
    nodeSetAdd(&set, b);
    const uint32_t b_index = b->set_index;

    clusterDelNode(b);
    ASSERT_TRUE(b->flags & CLUSTER_NODE_DELETED);
    // Handshakes that fail hand their index back, and the next record takes
    // it, so churn does not use up indices; none of them takes b's.
    std::set<uint32_t> seen;
    for (int i = 0; i < 50; i++) {
        clusterNode *h = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE);
        ASSERT_EQ(clusterAddNode(h), C_OK);
        ASSERT_NE(h->set_index, 0u);
        ASSERT_NE(h->set_index, b_index);
        seen.insert(h->set_index);
        clusterDelNode(h);
    }
    EXPECT_EQ(seen.size(), 1u);
    std::vector<clusterNode *> joined;
    for (int i = 0; i < 10; i++) {
        std::string name(CLUSTER_NAMELEN, static_cast<char>('c' + i));
        clusterNode *n = createClusterNode(name.c_str(), 0);
        ASSERT_EQ(clusterAddNode(n), C_OK);
        EXPECT_NE(n->set_index, b_index);
        joined.push_back(n);
    }
    // The set still holds the deleted record itself.
    std::multiset<clusterNode *> walked;
    nodeSetIterator it;
    nodeSetIterInit(&it, &set);
    while (clusterNode *n = nodeSetNext(&it)) {
        walked.insert(n);
    }
    nodeSetIterRelease(&it);
    EXPECT_EQ(walked, (std::multiset<clusterNode *>{a, b}));

    // A new record under b's name is a different index but the same member:
    // membership goes by name, as it did before the node left.
    clusterNode *b2 = createClusterNode(name_b.c_str(), 0);
    ASSERT_EQ(clusterAddNode(b2), C_OK);
    EXPECT_NE(b2->set_index, b_index);
    EXPECT_FALSE(nodeSetAdd(&set, b2));
    EXPECT_EQ(nodeSetFind(&set, name_b.c_str()), b);
    EXPECT_TRUE(nodeSetRemove(&set, b2));
    EXPECT_EQ(nodeSetSize(&set), 1u);
    EXPECT_TRUE(nodeSetAdd(&set, b2));
    EXPECT_EQ(nodeSetFind(&set, name_b.c_str()), b2);

    // The same holds in table form and on the way back inline.
    for (clusterNode *n : joined) {
        nodeSetAdd(&set, n);
    }
    EXPECT_FALSE(nodeSetIsInline(&set));
    EXPECT_FALSE(nodeSetAdd(&set, b));
    for (clusterNode *n : joined) {
        nodeSetRemove(&set, n);
    }
    EXPECT_TRUE(nodeSetIsInline(&set));
    EXPECT_EQ(nodeSetFind(&set, name_a.c_str()), a);
    EXPECT_EQ(nodeSetFind(&set, name_b.c_str()), b2);
    EXPECT_FALSE(nodeSetAdd(&set, b));
    nodeSetClear(&set);
    clusterFreeState();
}
