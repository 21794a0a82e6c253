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

struct NodeState {
    std::string host;
    int port = 0;
    std::string addr() const { return host + ":" + std::to_string(port); }
    std::string id;                           // empty until the node answered once
    bool up = false;                          // answered the last poll
    std::string last_error;                   // why the last poll failed
    double last_seen = 0;                     // Unix seconds of the last answer
    std::map<std::string, std::string> info;  // every INFO all field
    std::map<std::string, std::string> cluster_info;
    std::vector<PeerView> peers;
    std::map<std::string, QueueState> queues;
    std::vector<SlowEntry> slowlog;
    std::vector<LatencyEvent> latency;
    Series memory_history;
    Series ops_history;
};

// The state as one poll left it.
struct Snapshot {
    double time = 0;
    double interval = 1;
    uint64_t generation = 0;  // grows by one per completed poll
    std::vector<NodeState> nodes;
};

// How a node looks from the whole cluster: "ok", "down" (the dashboard
// cannot reach it and no peer says more), "pfail" or "fail" (as its peers
// flag it), "leaving", or "handshake".
std::string nodeClusterState(const Snapshot &snap, const NodeState &node);

}  // namespace dash
