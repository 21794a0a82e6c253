#include "model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dash {
namespace {

constexpr double NOW = 1000000;

// A reachable node holding the given census, and one queue row per name
// it keeps (length, pause).
struct NodeBuilder {
    NodeState n;
    JobCensus c;
    explicit NodeBuilder(int port) {
        n.host = "127.0.0.1";
        n.port = port;
        n.up = true;
        c.queued_complete = c.complete = true;
    }
    NodeBuilder &queued(uint64_t key) {
        c.queued.push_back(key);
        return *this;
    }
    NodeBuilder &acked(uint64_t key) {
        c.acked.push_back(key);
        return *this;
    }
    // A live copy whose fields were read (due 0: delivered; in the future: delayed).
    NodeBuilder &live(uint64_t key, const std::string &queue, double due = 0, double seen = NOW) {
        c.live.push_back({.key = key, .due = due, .seen = seen, .known = true, .queue = queue});
        return *this;
    }
    // A live copy whose fields were not read (its job was queued elsewhere).
    NodeBuilder &copy(uint64_t key) {
        c.live.push_back({.key = key, .due = 0, .seen = 0, .known = false, .queue = ""});
        return *this;
    }
    NodeBuilder &queue(const std::string &name, long long len, const std::string &pause = "none") {
        QueueState &q = n.queues[name];
        q.name = name;
        q.len = len;
        q.pause = pause;
        q.read_at = NOW;
        return *this;
    }
    NodeState build() {
        std::sort(c.queued.begin(), c.queued.end());
        std::sort(c.acked.begin(), c.acked.end());
        std::sort(c.live.begin(), c.live.end(), [](const LiveJob &a, const LiveJob &b) { return a.key < b.key; });
        n.census = std::make_shared<JobCensus>(c);
        return n;
    }
};

const ClusterQueue *find(const ClusterView &v, const std::string &name) {
    for (const ClusterQueue &q : v.queues) {
        if (q.name == name) {
            return &q;
        }
    }
    return nullptr;
}

TEST(ClusterView, CountsEachJobOnceAndItsCopiesApart) {
    // Job 1 is queued on the first node, its copies elsewhere were not read;
    // job 2 is delayed with two copies; job 3 was delivered; job 4 was
    // acknowledged on one node and is still live on another.
    std::vector<NodeState> nodes = {
        NodeBuilder(1).queued(1).live(2, "mail", NOW + 60).live(4, "mail").queue("mail", 1).build(),
        NodeBuilder(2).copy(1).live(2, "mail", NOW + 60).live(3, "mail").build(),
        NodeBuilder(3).copy(1).acked(4).build(),
    };
    ClusterView v = buildClusterView(nodes, NOW);
    EXPECT_EQ(v.jobs, 3);
    EXPECT_EQ(v.copies, 8);
    EXPECT_EQ(v.acked, 1);
    EXPECT_TRUE(v.complete);
    const ClusterQueue *q = find(v, "mail");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queued, 1);
    EXPECT_EQ(q->delayed, 1);
    EXPECT_EQ(q->active, 1);
    // The node rows count copies: the delayed job is on two nodes.
    long long delayed_copies = 0;
    for (const auto &on : q->nodes) {
        delayed_copies += on.delayed;
    }
    EXPECT_EQ(delayed_copies, 2);
}

TEST(ClusterView, AQueueWithOnlyDelayedJobsHasItsRow) {
    std::vector<NodeState> nodes = {NodeBuilder(1).live(7, "later", NOW + 600).build()};
    ClusterView v = buildClusterView(nodes, NOW);
    const ClusterQueue *q = find(v, "later");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->delayed, 1);
    EXPECT_EQ(q->queued, 0);
}

TEST(ClusterView, LiveJobsArePlacedOnlyWhenTheirStateIsKnown) {
    struct Case {
        const char *what;
        NodeState node;
        bool other_queued_complete;
        long long delayed, active;
    };
    std::vector<Case> cases = {
        {"delay runs", NodeBuilder(1).live(1, "q", NOW + 5, NOW - 1).build(), true, 1, 0},
        // Queued or delivered by now: either could count it twice.
        {"delay ran out after the scan", NodeBuilder(1).live(1, "q", NOW - 5, NOW - 10).build(), true, 0, 0},
        {"delay ran out before the scan", NodeBuilder(1).live(1, "q", NOW - 20, NOW - 10).build(), true, 0, 1},
        // The other node may yet list it as queued.
        {"another node still lists its queued jobs", NodeBuilder(1).live(1, "q").build(), false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NodeState other = NodeBuilder(2).build();
        JobCensus partial = *other.census;
        partial.queued_complete = partial.complete = c.other_queued_complete;
        other.census = std::make_shared<JobCensus>(partial);
        ClusterView v = buildClusterView({c.node, other}, NOW);
        const ClusterQueue *q = find(v, "q");
        EXPECT_EQ(q ? q->delayed : 0, c.delayed);
        EXPECT_EQ(q ? q->active : 0, c.active);
        EXPECT_EQ(v.jobs, 1);  // counted, placed or not
        EXPECT_EQ(v.complete, c.other_queued_complete);
    }
}

TEST(ClusterView, ANodeDownTakesItsCopiesNotTheJobs) {
    NodeState down = NodeBuilder(3).queued(1).live(2, "q").queue("q", 1).build();
    down.up = false;
    std::vector<NodeState> nodes = {NodeBuilder(1).copy(1).live(2, "q").build(), down};
    ClusterView v = buildClusterView(nodes, NOW);
    EXPECT_EQ(v.jobs, 2);
    EXPECT_EQ(v.copies, 2);
    // Job 1's queued copy went with the node: its other copy, unread, is
    // counted but placed nowhere until the next pass; job 2 is delivered.
    const ClusterQueue *q = find(v, "q");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queued, 0);
    EXPECT_EQ(q->active, 1);
}

TEST(ClusterView, PauseIsOneWordOnlyWhenTheNodesAgree) {
    ClusterView same = buildClusterView(
        {NodeBuilder(1).queue("q", 0, "in").build(), NodeBuilder(2).queue("q", 0, "in").build()}, NOW);
    EXPECT_EQ(find(same, "q")->pause, "in");
    ClusterView mixed = buildClusterView(
        {NodeBuilder(1).queue("q", 0, "in").build(), NodeBuilder(2).queue("q", 0, "none").build()}, NOW);
    EXPECT_EQ(find(mixed, "q")->pause, "mixed");
}

}  // namespace
}  // namespace dash
