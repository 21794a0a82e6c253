// The dashboard's picture of a cluster: what the poller last read from each
// node, with a short history for the charts. The poller owns the live copy
// and publishes immutable snapshots; renderers only read snapshots.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dash {

// Samples kept per series: at one poll a second, five minutes.
inline constexpr size_t HISTORY_LEN = 300;

// A bounded series of (time, value) samples, oldest first.
struct Series {
    std::deque<double> t;
    std::deque<double> v;
    void add(double time, double value) {
        t.push_back(time);
        v.push_back(value);
        while (t.size() > HISTORY_LEN) {
            t.pop_front();
            v.pop_front();
        }
    }
};

// One line of a node's CLUSTER NODES: how that node sees a peer.
struct PeerView {
    std::string id;
    std::string addr;        // "ip:port", or ":port" when the address is unknown
    std::string flags;       // the flag words, comma separated ("myself", "fail?", ...)
    bool connected = false;  // the node has a link to it
};

struct QueueState {
    std::string name;
    long long len = 0;
    long long age = 0;       // seconds since the queue was created
    long long idle = 0;      // seconds since it was last used
    long long blocked = 0;   // consumers blocked on it
    long long import_rate = 0;
    long long jobs_in = 0;   // counters as the node reports them
    long long jobs_out = 0;
    std::string pause = "none";
    double oldest = -1;      // age of its oldest queued job in seconds, -1 unknown
    double rate_in = 0;      // jobs per second between the last two reads
    double rate_out = 0;
    double read_at = 0;      // when these figures were read (Unix seconds)
    // Present once the node reports them (a queue whose jobs set delivery
    // limits): counters of this node, and the dead-letter queues its jobs name.
    bool has_limits = false;
    long long dead_lettered = 0;
    long long removed_at_limit = 0;
    long long backed_off = 0;
    std::vector<std::string> dead_letter_queues;
    Series len_history;
    Series out_history;  // rate_out at each read
};

struct SlowEntry {
    long long id = 0;
    long long time = 0;
    long long usec = 0;
    std::vector<std::string> args;
};

struct LatencyEvent {
    std::string event;
    long long time = 0;
    long long latest = 0;  // milliseconds
    long long max = 0;
};

// A job as one node's scan saw it, reduced to what the cluster view needs.
// Only jobs that are neither queued nor acknowledged on the node carry a
// queue: the queued ones are counted by the queue's own length.
struct LiveJob {
    uint64_t key = 0;   // jobKey() of its ID
    double due = 0;     // Unix seconds its first queueing waits for (creation plus delay); 0 without delay
    double seen = 0;    // when the scan read its fields
    bool known = false; // its fields were read (not for a copy of a job queued elsewhere)
    std::string queue;
};

// Every job a node holds, by state, from one complete pass over its
// registry (or the pass under way, until the first one completes). Sorted
// by key, so the cluster view merges the nodes' lists in one walk.
struct JobCensus {
    std::vector<uint64_t> queued;
    std::vector<uint64_t> acked;
    std::vector<LiveJob> live;  // waiting for replication, delayed, or delivered and not yet acknowledged
    bool queued_complete = false;  // the queued list is whole
    bool complete = false;         // a whole pass is behind these lists
    double finished_at = 0;     // when that pass ended (Unix seconds)
};

// Hash of a 40-character job ID. IDs are mostly digest bytes chosen by the
// nodes, so 64 bits keep two jobs apart in any cluster the dashboard sees.
uint64_t jobKey(const std::string &id);

struct NodeState {
    std::string host;
    int port = 0;
    std::string addr() const { return host + ":" + std::to_string(port); }
    std::string id;                           // empty until the node answered once
    bool up = false;                          // answered the last poll
    std::string last_error;                   // why the last poll failed
    std::vector<std::string> denied;          // the refusals of reads the dashboard's user has no right to
    double last_seen = 0;                     // Unix seconds of the last answer
    std::map<std::string, std::string> info;  // every INFO all field
    std::map<std::string, std::string> cluster_info;
    std::vector<PeerView> peers;
    std::map<std::string, QueueState> queues;
    std::vector<SlowEntry> slowlog;
    std::vector<LatencyEvent> latency;
    std::shared_ptr<const JobCensus> census;  // null until the first scan slice
    Series memory_history;
    Series ops_history;
};

// One queue across the cluster. Queued jobs are counted from the nodes'
// lengths (a job is queued on one node at a time); delayed and active jobs
// from the censuses, each job once however many nodes hold a copy.
struct ClusterQueue {
    std::string name;
    long long queued = 0;
    long long delayed = 0;  // not yet queued for the first time: their delay runs
    long long active = 0;   // delivered and not acknowledged, or waiting for replication
    double rate_in = 0;
    double rate_out = 0;
    long long blocked = 0;
    double oldest = -1;     // the oldest queued job on any node, -1 unknown or none
    std::string pause = "none";  // "mixed" when the nodes disagree
    std::vector<std::string> dead_letter_queues;
    // Some node reports delivery-limit counters for it. They are not summed
    // here: every node holding a copy counts the job it moves, so a sum
    // would count copies.
    bool has_limits = false;
    // The nodes that know the queue or hold its jobs, with the delayed and
    // active copies each holds (a job counted above once can have several).
    struct OnNode {
        std::string addr;
        long long delayed = 0;
        long long active = 0;
    };
    std::vector<OnNode> nodes;
};

// The cluster counted once: jobs by their IDs across the reachable nodes.
struct ClusterView {
    long long jobs = 0;    // distinct jobs not acknowledged anywhere
    long long copies = 0;  // the copies the reachable nodes hold, acknowledged ones included
    long long queued = 0;
    long long delayed = 0;
    long long active = 0;
    long long acked = 0;   // acknowledged, their copies not yet collected
    bool complete = true;  // every reachable node finished a pass over its jobs
    std::vector<ClusterQueue> queues;  // by name
};

// The state as one poll left it.
struct Snapshot {
    double time = 0;
    double interval = 1;
    uint64_t generation = 0;  // grows by one per completed poll
    std::vector<NodeState> nodes;
    ClusterView cluster;
};

// Builds the cluster view from the reachable nodes' queues and censuses, as
// of now (Unix seconds). A job seen delayed whose delay has run out since is
// counted nowhere until the next pass says where it went: it is queued or
// delivered by now, and counting it as either could count it twice.
ClusterView buildClusterView(const std::vector<NodeState> &nodes, double now);

// How a node looks from the whole cluster: "ok", "down" (the dashboard
// cannot reach it and no peer says more), "pfail" or "fail" (as its peers
// flag it), "leaving", or "handshake".
std::string nodeClusterState(const Snapshot &snap, const NodeState &node);

}  // namespace dash
