/*
 * Renders one Snapshot in two forms: renderMetrics writes metric families as text, and renderState
 * writes a single JSON object for the page. Neither contacts a node or keeps state between calls;
 * both work from what the poller stored. NaN means an unknown figure throughout: the metrics leave
 * such a sample out, while the JSON shows null in the node histories. Nodes that are down still
 * appear with their state, but most of their other figures are held back, because the snapshot
 * keeps the values of their last good poll.
 */
#include "render.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <iterator>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

namespace dash {

using nlohmann::json;

namespace {

// Escapes the three characters that would end or break a quoted label value, so a queue called a"b
// is written a\"b. Other bytes pass unchanged, which keeps multi-byte UTF-8 intact, as its bytes
// never equal these ASCII characters.
std::string escapeLabel(const std::string &v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    char buf[64];
    // Whole numbers are written in full, because %.6g would turn 1234567 into 1.23457e+06 and a
    // growing counter would seem to stand still. The limit keeps the cast within long long;
    // fractions and larger values take the format below.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, res.ptr);
    }
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// A missing field gives NaN, which Family::sample drops. Text that is not a number gives 0, as
// atof does.
double infoNum(const NodeState &n, const char *field) {
    auto it = n.info.find(field);
    return it == n.info.end() ? NAN : std::atof(it->second.c_str());
}

// Writes one metric family: HELP, TYPE, then a sample per call of emit.
class Family {
public:
    // The header is written at construction, so the order in which families are built is the order
    // of the output. Finish the samples of one family before building the next on the same string,
    // or they land under the wrong header. A family without samples still leaves its two header
    // lines.
    Family(std::string &out, const char *name, const char *type, const char *help) : out_(out), name_(name) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    void sample(std::initializer_list<std::pair<const char *, std::string>> labels, double value) {
        if (std::isnan(value)) {
            return;  // a figure the node did not report is left out, not faked
        }
        out_ += name_;
        bool first = true;
        for (const auto &[k, v] : labels) {
            // The first label opens the brace and later ones add a comma; first then also tells
            // whether there is a brace to close. No labels gives "name 5", one label gives
            // "name{k="v"} 5".
            out_ += first ? '{' : ',';
            first = false;
            out_ += k;
            out_ += "=\"";
            out_ += escapeLabel(v);
            out_ += '"';
        }
        out_ += first ? " " : "} ";
        out_ += number(value);
        out_ += '\n';
    }

private:
    // Not owned: the string and the name must outlive the Family.
    std::string &out_;
    const char *name_;
};

// A row of the table below. info_field is the key as parseInfo stored it, and it must match INFO's
// spelling exactly, or the family stays without samples.
struct NodeMetric {
    const char *name;
    const char *type;
    const char *help;
    const char *info_field;
};

// Figures read straight from INFO, one family each.
const NodeMetric NODE_METRICS[] = {
    {"tarnex_registered_jobs", "gauge", "Jobs in the node's registry, in any state.", "registered_jobs"},
    {"tarnex_registered_queues", "gauge", "Queues the node keeps.", "registered_queues"},
    {"tarnex_connected_clients", "gauge", "Client connections.", "connected_clients"},
    {"tarnex_blocked_clients", "gauge", "Clients blocked in GETJOB.", "blocked_clients"},
    {"tarnex_used_memory_bytes", "gauge", "Memory the node's allocator has handed out.", "used_memory"},
    {"tarnex_rss_bytes", "gauge", "Resident set size of the node's process.", "used_memory_rss"},
    {"tarnex_uptime_seconds", "gauge", "Seconds since the node started.", "uptime_in_seconds"},
    {"tarnex_commands_processed_total", "counter", "Commands the node has run.", "total_commands_processed"},
    {"tarnex_connections_received_total", "counter", "Client connections accepted.", "total_connections_received"},
    {"tarnex_rejected_connections_total", "counter", "Client connections refused (too many clients).", "rejected_connections"},
    {"tarnex_net_input_bytes_total", "counter", "Bytes read from clients.", "total_net_input_bytes"},
    {"tarnex_net_output_bytes_total", "counter", "Bytes written to clients.", "total_net_output_bytes"},
    {"tarnex_aof_enabled", "gauge", "1 when the append-only file is on.", "aof_enabled"},
    {"tarnex_aof_rewrite_in_progress", "gauge", "1 while a background rewrite of the append-only file runs.", "aof_rewrite_in_progress"},
    {"tarnex_aof_current_size_bytes", "gauge", "Size of the append-only file.", "aof_current_size"},
    {"tarnex_loading", "gauge", "1 while the node loads its append-only file.", "loading"},
};

}  // namespace

std::string renderMetrics(const Snapshot &snap) {
    std::string out;
    // A rough size to save early reallocations; the string still grows when it is too small.
    out.reserve(4096 + snap.nodes.size() * 2048);
    {
        Family f(out, "tarnex_up", "gauge", "1 when the dashboard reached the node at its last poll.");
        for (const NodeState &n : snap.nodes) {
            // Written for nodes that are down as well, since the 0 is the very thing to report.
            f.sample({{"node", n.addr()}, {"node_id", n.id}}, n.up ? 1 : 0);
        }
    }
    {
        Family f(out, "tarnex_node_state", "gauge",
                 "1 for the node's state as the cluster sees it (ok, down, pfail, fail, leaving, handshake).");
        for (const NodeState &n : snap.nodes) {
            // One sample per node, with the current state as a label and the value 1. When the
            // state changes, the old series ends instead of dropping to 0.
            f.sample({{"node", n.addr()}, {"node_id", n.id}, {"state", nodeClusterState(snap, n)}}, 1);
        }
    }
    for (const NodeMetric &m : NODE_METRICS) {
        Family f(out, m.name, m.type, m.help);
        for (const NodeState &n : snap.nodes) {
            // A node that is down keeps the INFO of its last good poll; without this test, old
            // figures would pass for current ones.
            if (n.up) {
                f.sample({{"node", n.addr()}, {"node_id", n.id}}, infoNum(n, m.info_field));
            }
        }
    }
    {
        Family f(out, "tarnex_cpu_seconds_total", "counter", "CPU time of the node's process, by mode.");
        for (const NodeState &n : snap.nodes) {
            if (n.up) {
                f.sample({{"node", n.addr()}, {"node_id", n.id}, {"mode", "user"}}, infoNum(n, "used_cpu_user"));
                f.sample({{"node", n.addr()}, {"node_id", n.id}, {"mode", "system"}}, infoNum(n, "used_cpu_sys"));
            }
        }
    }
    // INFO's "ok"/"err" words as 1/0.
    struct {
        const char *name, *help, *field;
    } statuses[] = {
        {"tarnex_aof_last_rewrite_ok", "1 when the last background rewrite succeeded.", "aof_last_bgrewrite_status"},
        {"tarnex_aof_last_write_ok", "1 when the last write to the append-only file succeeded.", "aof_last_write_status"},
    };
    for (const auto &st : statuses) {
        Family f(out, st.name, "gauge", st.help);
        for (const NodeState &n : snap.nodes) {
            auto it = n.info.find(st.field);
            // An absent field gives no sample, so a node that does not report the status is not
            // shown as failing.
            if (n.up && it != n.info.end()) {
                f.sample({{"node", n.addr()}, {"node_id", n.id}}, it->second == "ok" ? 1 : 0);
            }
        }
    }
    {
        // Like infoNum, but for CLUSTER INFO. When the user may not run that command the map is
        // empty, every lookup gives NaN and the node has no samples in these families.
        auto clusterNum = [](const NodeState &n, const char *field) {
            auto it = n.cluster_info.find(field);
            return it == n.cluster_info.end() ? NAN : std::atof(it->second.c_str());
        };
        struct {
            const char *name, *type, *help, *field;
        } rows[] = {
            {"tarnex_cluster_known_nodes", "gauge", "Nodes in the node's table, handshakes included.", "cluster_known_nodes"},
            {"tarnex_cluster_reachable_nodes", "gauge", "Other nodes the node can replicate to.", "cluster_reachable_nodes"},
            {"tarnex_bus_messages_sent_total", "counter", "Cluster bus messages sent.", "cluster_stats_messages_sent"},
            {"tarnex_bus_messages_received_total", "counter", "Cluster bus messages received.", "cluster_stats_messages_received"},
            {"tarnex_bus_link_handshake_failures_total", "counter", "Cluster bus links closed before their TLS handshake completed.",
             "cluster_link_handshake_failures"},
            {"tarnex_bus_auth_failures_total", "counter", "Cluster bus links closed for failing the cluster-secret handshake.",
             "cluster_auth_failures"},
            {"tarnex_bus_forged_messages_refused_total", "counter",
             "Cluster bus messages refused for naming another node than their link's.", "cluster_forged_messages_refused"},
        };
        for (const auto &row : rows) {
            Family f(out, row.name, row.type, row.help);
            for (const NodeState &n : snap.nodes) {
                if (n.up) {
                    f.sample({{"node", n.addr()}, {"node_id", n.id}}, clusterNum(n, row.field));
                }
            }
        }
    }
    {
        // The nodes report milliseconds; monitoring wants seconds.
        Family latest(out, "tarnex_latency_event_latest_seconds", "gauge", "Latest sample of a latency event.");
        for (const NodeState &n : snap.nodes) {
            for (const LatencyEvent &e : n.latency) {
                // The cast comes before the division, so 250 ms gives 0.25; integer division would
                // give 0.
                latest.sample({{"node", n.addr()}, {"node_id", n.id}, {"event", e.event}}, static_cast<double>(e.latest) / 1000);
            }
        }
        // Built only after the loop above is done, because its constructor writes a header
        // straight into out.
        Family max(out, "tarnex_latency_event_max_seconds", "gauge", "Largest sample of a latency event.");
        for (const NodeState &n : snap.nodes) {
            for (const LatencyEvent &e : n.latency) {
                max.sample({{"node", n.addr()}, {"node_id", n.id}, {"event", e.event}}, static_cast<double>(e.max) / 1000);
            }
        }
    }
    {
        // Counted once across the nodes, which sums over the per-node
        // series cannot do: a job has a copy on several nodes.
        const ClusterView &cv = snap.cluster;
        Family jobs(out, "tarnex_cluster_jobs", "gauge",
                    "Jobs the reachable nodes hold, each counted once however many copies exist.");
        jobs.sample({}, static_cast<double>(cv.jobs));
        Family copies(out, "tarnex_cluster_job_copies", "gauge", "Copies of jobs the reachable nodes hold.");
        copies.sample({}, static_cast<double>(cv.copies));
        Family acked(out, "tarnex_cluster_acked_jobs", "gauge",
                     "Acknowledged jobs whose copies are not yet collected, each counted once.");
        acked.sample({}, static_cast<double>(cv.acked));
        Family complete(out, "tarnex_cluster_count_complete", "gauge",
                        "1 when every reachable node finished a pass over its jobs, so the counts above are whole.");
        // Lets a reader tell a total still being gathered from a whole one, since the counts above
        // are written in both cases.
        complete.sample({}, cv.complete ? 1 : 0);
        Family per_queue(out, "tarnex_cluster_queue_jobs", "gauge",
                         "Jobs of a queue across the cluster, each counted once, by state (queued, delayed, active).");
        for (const ClusterQueue &q : cv.queues) {
            // The state is a label, so the three samples of a queue can be summed to its jobs
            // across the cluster.
            per_queue.sample({{"queue", q.name}, {"state", "queued"}}, static_cast<double>(q.queued));
            per_queue.sample({{"queue", q.name}, {"state", "delayed"}}, static_cast<double>(q.delayed));
            per_queue.sample({{"queue", q.name}, {"state", "active"}}, static_cast<double>(q.active));
        }
    }
    // Per queue and node: the hot part with many queues, so the labels of
    // each queue are escaped once and every family reuses them.
    struct QueueMetric {
        const char *name, *type, *help;
        // A plain function pointer, so the lambdas in the table must not capture anything. A
        // result of NaN means that the sample is left out.
        double (*value)(const QueueState &q);
    };
    // Each row becomes one family over all queues. For the oldest job, -1 has two readings: with
    // len 0 there is no job and the age is 0, but with jobs queued the lookup brought nothing, so
    // the result is NaN and not a false 0.
    static const QueueMetric queue_metrics[] = {
        {"tarnex_queue_length", "gauge", "Jobs queued on this node.", [](const QueueState &q) { return double(q.len); }},
        {"tarnex_queue_oldest_job_age_seconds", "gauge", "Age of the oldest job queued on this node.",
         [](const QueueState &q) { return q.oldest < 0 ? (q.len == 0 ? 0.0 : NAN) : q.oldest; }},
        {"tarnex_queue_jobs_in_total", "counter", "Jobs that entered the queue on this node.",
         [](const QueueState &q) { return double(q.jobs_in); }},
        {"tarnex_queue_jobs_out_total", "counter", "Jobs delivered from the queue on this node.",
         [](const QueueState &q) { return double(q.jobs_out); }},
        {"tarnex_queue_blocked_clients", "gauge", "Consumers blocked on the queue.",
         [](const QueueState &q) { return double(q.blocked); }},
        {"tarnex_queue_import_rate", "gauge", "Jobs a second the node imported for the queue from other nodes.",
         [](const QueueState &q) { return double(q.import_rate); }},
        {"tarnex_queue_paused_in", "gauge", "1 when the queue refuses new jobs.",
         [](const QueueState &q) { return (q.pause == "in" || q.pause == "all") ? 1.0 : 0.0; }},
        {"tarnex_queue_paused_out", "gauge", "1 when the queue delivers no jobs.",
         [](const QueueState &q) { return (q.pause == "out" || q.pause == "all") ? 1.0 : 0.0; }},
        // Only for queues whose jobs set delivery limits: the node reports
        // nothing for the others, and a 0 there would be made up.
        {"tarnex_queue_dead_lettered_total", "counter", "Jobs of the queue this node moved to a dead-letter queue.",
         [](const QueueState &q) { return q.has_limits ? double(q.dead_lettered) : NAN; }},
        {"tarnex_queue_removed_at_limit_total", "counter",
         "Jobs of the queue this node removed at their delivery limit, having no dead-letter queue.",
         [](const QueueState &q) { return q.has_limits ? double(q.removed_at_limit) : NAN; }},
        {"tarnex_queue_backed_off_total", "counter", "Re-deliveries of the queue's jobs this node postponed by back-off.",
         [](const QueueState &q) { return q.has_limits ? double(q.backed_off) : NAN; }},
    };
    struct QueueLabels {
        std::string labels;  // {node="...",queue="..."}
        // Points into the snapshot's own map, which outlives these rows because the caller holds
        // snap for the whole call.
        const QueueState *q;
    };
    std::vector<QueueLabels> rows;
    for (const NodeState &n : snap.nodes) {
        if (!n.up) {
            continue;
        }
        // The node's part of the labels is the same for all its queues, so it is escaped once per
        // node.
        std::string prefix = "{node=\"" + escapeLabel(n.addr()) + "\",queue=\"";
        for (const auto &[name, q] : n.queues) {
            // QSCAN may have brought the name before QSTAT's round robin reached the queue. Its
            // counters are not real readings until then, so it gets no samples.
            if (q.read_at > 0) {
                // The string ends with the closing brace and the space before the value, so a
                // sample below is just name, labels, number and line feed.
                rows.push_back({prefix + escapeLabel(name) + "\"} ", &q});
            }
        }
    }
    size_t per_family = 0;
    for (const QueueLabels &r : rows) {
        per_family += r.labels.size() + 48;
    }
    // One reservation for the whole block instead of many reallocations. 1,000 rows with labels of
    // 60 bytes make 108,000 bytes a family, and that times the rows of queue_metrics. It is an
    // estimate only; the string can still outgrow it.
    out.reserve(out.size() + per_family * std::size(queue_metrics) + 4096);
    for (const QueueMetric &m : queue_metrics) {
        Family f(out, m.name, m.type, m.help);
        // Families outside, queues inside: the samples of one family have to stand together under
        // its header.
        for (const QueueLabels &r : rows) {
            double v = m.value(*r.q);
            // Samples are appended directly here, past Family::sample, so its test for NaN has to
            // be repeated.
            if (std::isnan(v)) {
                continue;
            }
            out += m.name;
            out += r.labels;
            out += number(v);
            out += '\n';
        }
    }
    return out;
}

namespace {

// JSON has no NaN, so the gap that a failed poll leaves in a history becomes an explicit null.
json nanToNull(double v) { return std::isnan(v) ? json(nullptr) : json(v); }

json historyOf(const Series &s) {
    json a = json::array();
    for (double v : s.v) {
        a.push_back(v);
    }
    return a;
}

// Adds b into a, aligned on the newest sample: the nodes are read at the
// same polls, so the ends line up.
void addAligned(std::vector<double> &a, const Series &b) {
    // Pads the front with zeros when b is longer, so off below cannot go negative. With a = 5, 6
    // and b = 1, 2, 3, a becomes 0, 5, 6 and then 1, 7, 9. With a = 1, 2, 3 and b = 10, off is 2
    // and only the last value changes, to 13.
    if (a.size() < b.v.size()) {
        a.insert(a.begin(), b.v.size() - a.size(), 0.0);
    }
    size_t off = a.size() - b.v.size();
    for (size_t i = 0; i < b.v.size(); i++) {
        a[off + i] += b.v[i];
    }
}

// One row per queue with its cluster-wide figures, and under it a row per
// node that keeps it or holds its jobs.
json renderQueues(const Snapshot &snap) {
    // Filled before any row is built, because a queue may name a dead-letter queue that comes
    // later in the list. The pointers refer to the snapshot and stay valid throughout.
    std::map<std::string, const ClusterQueue *> by_name;
    std::map<std::string, std::vector<std::string>> dead_letters_of;  // dead-letter queue -> the queues naming it
    for (const ClusterQueue &q : snap.cluster.queues) {
        by_name[q.name] = &q;
        for (const std::string &d : q.dead_letter_queues) {
            // Turns the relation round: if queues a and b both name d, then d's row can list a and
            // b without searching all the queues again.
            dead_letters_of[d].push_back(q.name);
        }
    }
    std::map<std::string, const NodeState *> node_by_addr;
    for (const NodeState &n : snap.nodes) {
        node_by_addr[n.addr()] = &n;
    }
    json rows = json::array();
    for (const ClusterQueue &q : snap.cluster.queues) {
        json per_node = json::array();
        std::vector<double> len_sum, out_sum;
        for (const ClusterQueue::OnNode &on : q.nodes) {
            // For an address not in the map, operator[] adds a null pointer, hence the tests of n
            // that follow.
            const NodeState *n = node_by_addr[on.addr];
            json row = {{"addr", on.addr}, {"node", n ? n->id : ""}, {"delayed", on.delayed}, {"active", on.active}};
            const QueueState *read = nullptr;
            if (n != nullptr) {
                auto it = n->queues.find(q.name);
                // A node can hold delayed or active jobs of a queue that it does not list itself,
                // or that QSTAT has not reached yet. Then read stays null and the row gets
                // placeholder figures.
                if (it != n->queues.end() && it->second.read_at > 0) {
                    read = &it->second;
                }
            }
            if (read != nullptr) {
                const QueueState &qs = *read;
                // Merges into the row, keeping the address and job counts set above. An unknown
                // oldest age is sent as null, not as -1.
                row.update({{"len", qs.len},
                            {"rate_in", qs.rate_in},
                            {"rate_out", qs.rate_out},
                            {"jobs_in", qs.jobs_in},
                            {"jobs_out", qs.jobs_out},
                            {"blocked", qs.blocked},
                            {"pause", qs.pause},
                            {"age", qs.age},
                            {"idle", qs.idle},
                            {"oldest", qs.oldest < 0 ? json(nullptr) : json(qs.oldest)},
                            {"history_len", historyOf(qs.len_history)}});
                // For a queue without limits the three keys are absent rather than 0, as in the
                // metrics, so code that reads the row must test for them.
                if (qs.has_limits) {
                    row.update({{"dead_lettered", qs.dead_lettered},
                                {"removed_at_limit", qs.removed_at_limit},
                                {"backed_off", qs.backed_off}});
                }
                // The cluster's charts are sums over the nodes that were read; a node without a
                // reading adds nothing to them.
                addAligned(len_sum, qs.len_history);
                addAligned(out_sum, qs.out_history);
            } else {
                // Gives such a row the figures a table needs, but not jobs_in, jobs_out, age or
                // idle, which only a row with a reading carries.
                row.update({{"len", 0}, {"rate_in", 0}, {"rate_out", 0}, {"blocked", 0}, {"pause", "none"},
                            {"oldest", nullptr}, {"history_len", json::array()}});
            }
            per_node.push_back(std::move(row));
        }
        json dlqs = json::array();
        for (const std::string &d : q.dead_letter_queues) {
            auto it = by_name.find(d);
            // The depth counts only queued jobs. A dead-letter queue that is named but not among
            // the cluster's queues has depth 0.
            dlqs.push_back({{"name", d}, {"depth", it == by_name.end() ? 0 : it->second->queued}});
        }
        // dead_letters_of is tested with count before it is indexed, so a queue that nobody names
        // gets an empty array and no stray map entry is created.
        json row = {{"name", q.name},
                    {"queued", q.queued},
                    {"delayed", q.delayed},
                    {"active", q.active},
                    {"rate_in", q.rate_in},
                    {"rate_out", q.rate_out},
                    {"blocked", q.blocked},
                    {"oldest", q.oldest < 0 ? json(nullptr) : json(q.oldest)},
                    {"pause", q.pause},
                    {"dead_letter_queues", dlqs},
                    {"dead_letters_of", dead_letters_of.count(q.name) ? json(dead_letters_of[q.name]) : json::array()},
                    {"history_len", len_sum},
                    {"history_out", out_sum},
                    {"nodes", per_node}};
        row["has_limits"] = q.has_limits;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::string renderState(const Snapshot &snap) {
    json nodes = json::array(), queues = json::array(), slow = json::array(), lat = json::array();
    for (const NodeState &n : snap.nodes) {
        json links = json::array();
        for (const PeerView &p : n.peers) {
            // A node lists itself among its peers, flagged "myself". Leaving that line out keeps
            // links to connections between different nodes.
            if (p.flags.find("myself") == std::string::npos) {
                links.push_back({{"to", p.id}, {"addr", p.addr}, {"flags", p.flags}, {"connected", p.connected}});
            }
        }
        // Starts as an object, so a node that is down sends {} rather than null and can be read
        // the same way.
        json metrics = json::object();
        static const char *numeric[] = {"registered_jobs", "registered_queues", "connected_clients", "blocked_clients",
                                        "used_memory", "used_memory_rss", "instantaneous_ops_per_sec",
                                        "total_commands_processed", "uptime_in_seconds"};
        if (n.up) {
            for (const char *k : numeric) {
                auto it = n.info.find(k);
                // Fields that INFO lacks are left out, not set to 0, so the page can tell missing
                // from zero.
                if (it != n.info.end()) {
                    metrics[k] = std::atoll(it->second.c_str());
                }
            }
            auto aof = n.info.find("aof_state");
            if (aof != n.info.end()) {
                metrics["aof_state"] = aof->second;
            }
            auto ver = n.info.find("tarnex_version");
            if (ver != n.info.end()) {
                metrics["version"] = ver->second;
            }
        }
        json t = json::array(), mem = json::array(), ops = json::array();
        // Index i is the same poll in both histories, because pollNode adds one sample to each
        // whether the poll succeeds or fails. The length test covers an ops history that is
        // shorter than the memory one.
        for (size_t i = 0; i < n.memory_history.t.size(); i++) {
            t.push_back(n.memory_history.t[i]);
            mem.push_back(nanToNull(n.memory_history.v[i]));
            ops.push_back(i < n.ops_history.v.size() ? nanToNull(n.ops_history.v[i]) : json(nullptr));
        }
        // Comes before the test of up below, so an unreachable node still appears with its error,
        // its last contact and its history.
        nodes.push_back({{"id", n.id},
                         {"addr", n.addr()},
                         {"up", n.up},
                         {"state", nodeClusterState(snap, n)},
                         {"error", n.last_error},
                         {"denied", n.denied},
                         {"last_seen", n.last_seen},
                         {"links", links},
                         {"metrics", metrics},
                         {"history", {{"t", t}, {"used_memory", mem}, {"ops", ops}}}});
        // The slow log and latency events of a node that is down date from its last good poll, so
        // they stay out of the lists.
        if (!n.up) {
            continue;
        }
        for (const SlowEntry &e : n.slowlog) {
            // These lists mix entries from all nodes, so each carries its node's address; the id
            // alone is numbered by the node that logged it. The arguments have already been
            // through redactSecrets in the poller.
            slow.push_back({{"node_addr", n.addr()}, {"id", e.id}, {"time", e.time}, {"usec", e.usec}, {"args", e.args}});
        }
        for (const LatencyEvent &e : n.latency) {
            lat.push_back({{"node_addr", n.addr()}, {"event", e.event}, {"time", e.time}, {"latest", e.latest}, {"max", e.max}});
        }
    }
    queues = renderQueues(snap);
    const ClusterView &cv = snap.cluster;
    json cluster = {{"jobs", cv.jobs},       {"copies", cv.copies}, {"queued", cv.queued},
                    {"delayed", cv.delayed}, {"active", cv.active}, {"acked", cv.acked},
                    {"complete", cv.complete}};
    // generation rises by one with each poll, so two responses with the same number from one
    // running dashboard describe the same snapshot.
    json out = {{"time", snap.time},     {"interval", snap.interval}, {"generation", snap.generation},
                {"cluster", cluster},    {"nodes", nodes},            {"queues", queues},
                {"slowlog", slow},       {"latency", lat}};
    // Invalid UTF-8 in a queue name or command argument is replaced, not fatal.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace dash
