// Polls tarnex nodes and keeps the dashboard's model (model.h) up to date.
//
// One poller thread reads every known node once per interval: INFO all,
// CLUSTER INFO and NODES, HELLO (to discover nodes it was not told about),
// SLOWLOG GET, LATENCY LATEST, and its queues. Queue names are listed with
// QSCAN, QSCAN_SLICES_PER_POLL slices of QSCAN_COUNT a poll with the cursor
// carried to the next poll, so a node with 100,000 queues never runs one
// long command; QSTAT (and QPEEK plus SHOW for the oldest job of a non-empty
// queue) is read for at most QSTAT_BUDGET queues a node per poll, round
// robin. Jobs are counted from JSCAN passes over each node's registry, in
// JSCAN_SLICES_PER_POLL slices a poll, so every job is
// counted once cluster-wide and delayed and delivered jobs are seen beside
// queued ones. The cost a node pays per poll stays bounded however many
// queues and jobs it has; with more of them each one is refreshed less often.
//
// Thread safety: run() on one thread; snapshot() from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.h"

namespace dash {

inline constexpr int QSCAN_COUNT = 1000;
inline constexpr int QSCAN_SLICES_PER_POLL = 2;
inline constexpr size_t QSTAT_BUDGET = 500;
inline constexpr size_t SLOWLOG_ENTRIES = 20;
// IDs are cheap to send; the fields of a job come with its body (SHOW has
// no shorter form), so fewer are read a slice.
inline constexpr int JSCAN_COUNT = 2000;
inline constexpr int JSCAN_FIELDS_COUNT = 250;
inline constexpr int JSCAN_SLICES_PER_POLL = 8;

// One node's connection, as the poller needs it.
class NodeClient {
public:
    virtual ~NodeClient() = default;
    // Sends every request, then returns their replies in order, each as JSON:
    // status and bulk replies as strings, integers as numbers, nulls as null,
    // arrays as arrays, and an error reply as {"error": text}. Throws
    // std::runtime_error when the connection fails or a reply times out.
    virtual std::vector<nlohmann::json> pipeline(const std::vector<std::vector<std::string>> &requests) = 0;
};

// Opens a connection (and AUTHs when a password is given, as user when one
// is named). Throws std::runtime_error with the reason on failure.
using NodeConnector = std::unique_ptr<NodeClient> (*)(const std::string &host, int port, const std::string &user,
                                                       const std::string &password, double timeout);

struct PollerOptions {
    std::vector<std::pair<std::string, int>> seeds;
    double interval = 1.0;
    std::string user;       // empty: the default user
    std::string password;   // never rendered anywhere
    double timeout = 2.0;   // per connect and per reply
    bool discover = true;   // add the nodes that HELLO names
};

class Poller {
public:
    Poller(PollerOptions options, NodeConnector connector);
    // Polls until stop is set; returns within one interval after that.
    void run(const std::atomic<bool> &stop);
    // Polls every node once (run() calls this each interval).
    void pollOnce();
    std::shared_ptr<const Snapshot> snapshot() const;

private:
    struct Node {
        NodeState state;
        std::unique_ptr<NodeClient> client;
        std::vector<std::string> queue_names;  // the last full scan, and names seen since
        size_t qstat_next = 0;                 // round-robin position in queue_names
        std::string scan_cursor = "0";         // where the QSCAN cycle goes on
        std::vector<std::string> scanning;     // names seen in the current cycle
        // The job pass under way: queued IDs, the other live IDs, the
        // fields of those no other node has queued, then acknowledged IDs.
        int census_phase = 0;
        std::string census_cursor = "0";
        std::shared_ptr<JobCensus> building;
        std::vector<std::pair<size_t, std::string>> pending;  // live jobs whose fields are wanted: index in building->live, ID
        size_t fields_next = 0;
    };

    void pollNode(Node &node, double now);
    void readQueues(Node &node, double now);
    void readJobs(Node &node, double now);
    // True when a reachable node other than self last saw the job queued.
    bool queuedElsewhere(const Node &self, uint64_t key) const;
    void discover(const nlohmann::json &hello);

    PollerOptions options_;
    NodeConnector connector_;
    std::vector<std::unique_ptr<Node>> nodes_;
    uint64_t generation_ = 0;
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> published_;
};

// Parses INFO's text ("# Section" headers, "name:value" lines).
std::map<std::string, std::string> parseInfo(const std::string &text);
// Replaces the secrets a logged command can carry (AUTH's arguments, HELLO's
// AUTH pair, the value of a CONFIG SET of a password, secret or user
// directive, USER's password and hash) with "(redacted)". The nodes redact
// their slow log themselves; this keeps the page safe from a node that does not.
void redactSecrets(std::vector<std::string> &args);
// Parses CLUSTER NODES' text, one PeerView per line.
std::vector<PeerView> parseClusterNodes(const std::string &text);

}  // namespace dash
