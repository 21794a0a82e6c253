/*
 * Renders a snapshot in two forms: renderMetrics() writes the Prometheus text format for scrapers,
 * and renderState() writes one JSON document with histories, links and logs. Both just read the
 * snapshot they are given and build a string, so they need no lock. In the metrics, a Family
 * writes its header on construction and its samples follow at once; NaN stands for a missing
 * figure and suppresses the sample. In the JSON, NaN in a node's history becomes null, so that a
 * failed poll shows as a gap.
 */
#include "render.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

namespace dash {

using nlohmann::json;

namespace {

// The text format needs backslash, double quote and newline escaped inside label values: a"b
// becomes a\"b. Queue names come from outside, and a raw quote or newline in one would break the
// line it stands in.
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
    // sample() and the queue loop in renderMetrics() drop NaN before they get here.
    if (std::isnan(v)) {
        return "NaN";
    }
    char buf[64];
    // Whole numbers below 1e15 are printed digit by digit, so 1234567 does not turn into
    // 1.23457e+06. The magnitude test also keeps the cast to long long in range.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        // to_chars writes no terminating zero, so the string is built from the range it filled.
        return std::string(buf, res.ptr);
    }
    // Other values get six significant digits: 0.123456789 becomes 0.123457.
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// An absent field gives NaN, which sample() leaves out; a present field that does not start with a
// number gives 0.
double infoNum(const NodeState &n, const char *field) {
    auto it = n.info.find(field);
    return it == n.info.end() ? NAN : std::atof(it->second.c_str());
}

// Writes one metric family: HELP, TYPE, then a sample per call of emit.
class Family {
public:
    // The header goes out at once, so the samples of a family have to be written before the next
    // Family is constructed on the same string. The name is kept as a pointer and must outlive the
    // object.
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
    // Appends one line such as tarnex_up{node="host:port",node_id="abc"} 1. Label names are
    // written as given; only the values are escaped.
    void sample(std::initializer_list<std::pair<const char *, std::string>> labels, double value) {
        if (std::isnan(value)) {
            return;  // a figure the node did not report is left out, not faked
        }
        out_ += name_;
        out_ += '{';
        bool first = true;
        for (const auto &[k, v] : labels) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            out_ += k;
            out_ += "=\"";
            out_ += escapeLabel(v);
            out_ += '"';
        }
        out_ += "} ";
        out_ += number(value);
        out_ += '\n';
    }

private:
    std::string &out_;
    const char *name_;
};

// One row of the table below: adding a row is enough to export another INFO field, provided
// info_field matches its name there exactly.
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
    // A rough starting size; if it is too small the string simply grows.
    out.reserve(4096 + snap.nodes.size() * 2048);
    {
        Family f(out, "tarnex_up", "gauge", "1 when the dashboard reached the node at its last poll.");
        for (const NodeState &n : snap.nodes) {
            // Down nodes are included here with the value 0. A node that has not answered yet may
            // still have an empty node_id.
            f.sample({{"node", n.addr()}, {"node_id", n.id}}, n.up ? 1 : 0);
        }
    }
    {
        Family f(out, "tarnex_node_state", "gauge",
                 "1 for the node's state as the cluster sees it (ok, down, pfail, fail, leaving, handshake).");
        for (const NodeState &n : snap.nodes) {
            // One sample a node, with the current state as a label. The other states get no 0
            // sample, so a change of state ends one series and starts another.
            f.sample({{"node", n.addr()}, {"node_id", n.id}, {"state", nodeClusterState(snap, n)}}, 1);
        }
    }
    for (const NodeMetric &m : NODE_METRICS) {
        Family f(out, m.name, m.type, m.help);
        for (const NodeState &n : snap.nodes) {
            // A failed poll leaves the last INFO in place, so without this test old figures would
            // be exported as current ones.
            if (n.up) {
                f.sample({{"node", n.addr()}, {"node_id", n.id}}, infoNum(n, m.info_field));
            }
        }
    }
    {
        Family f(out, "tarnex_cpu_seconds_total", "counter", "CPU time of the node's process, by mode.");
        for (const NodeState &n : snap.nodes) {
            if (n.up) {
                // Two samples a node in one family, told apart by the mode label.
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
            if (n.up && it != n.info.end()) {
                // Any word other than "ok" counts as 0, while a field the node did not report
                // gives no sample.
                f.sample({{"node", n.addr()}, {"node_id", n.id}}, it->second == "ok" ? 1 : 0);
            }
        }
    }
    {
        // The counterpart of infoNum() for the CLUSTER INFO fields, with the same NaN for an
        // absent one.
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
        };
        for (const auto &row : rows) {
            // The header is written even when no node has the field, so the list of families does
            // not depend on what the nodes report.
            Family f(out, row.name, row.type, row.help);
            for (const NodeState &n : snap.nodes) {
                if (n.up) {
                    f.sample({{"node", n.addr()}, {"node_id", n.id}}, clusterNum(n, row.field));
                }
            }
        }
    }
    {
        Family latest(out, "tarnex_latency_event_latest_milliseconds", "gauge", "Latest sample of a latency event.");
        for (const NodeState &n : snap.nodes) {
            for (const LatencyEvent &e : n.latency) {
                latest.sample({{"node", n.addr()}, {"node_id", n.id}, {"event", e.event}}, static_cast<double>(e.latest));
            }
        }
        // Constructed only after the loop above is done: its header would otherwise land among the
        // samples of the first family.
        Family max(out, "tarnex_latency_event_max_milliseconds", "gauge", "Largest sample of a latency event.");
        for (const NodeState &n : snap.nodes) {
            for (const LatencyEvent &e : n.latency) {
                max.sample({{"node", n.addr()}, {"node_id", n.id}, {"event", e.event}}, static_cast<double>(e.max));
            }
        }
    }
    // Per queue and node: the hot part with many queues, so the labels of
    // each queue are escaped once and every family reuses them.
    struct QueueMetric {
        const char *name, *type, *help;
        // Picks the figure out of a queue's state; NaN means no sample for that queue.
        double (*value)(const QueueState &q);
    };
    // The oldest-job age is the one figure here that can be NaN. With oldest at -1, an empty queue
    // reports 0, whereas a queue with jobs whose age could not be read reports nothing.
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
    };
    // q points into the snapshot, which stays unchanged for the whole call, so nothing is copied
    // but the labels.
    struct QueueLabels {
        std::string labels;  // {node="...",queue="..."}
        const QueueState *q;
    };
    std::vector<QueueLabels> rows;
    for (const NodeState &n : snap.nodes) {
        if (!n.up) {
            continue;
        }
        // Built once per node and shared by its queues; it ends inside the opening quote of the
        // queue label.
        std::string prefix = "{node=\"" + escapeLabel(n.addr()) + "\",queue=\"";
        for (const auto &[name, q] : n.queues) {
            // The scan lists a queue before QSTAT has read it. Until then its figures are just
            // defaults, and exporting them would look like real zeros.
            if (q.read_at > 0) {
                // Closes the quote and the brace and adds the space, so that only the value is
                // still to be written.
                rows.push_back({prefix + escapeLabel(name) + "\"} ", &q});
            }
        }
    }
    size_t per_family = 0;
    for (const QueueLabels &r : rows) {
        // The 48 extra bytes allow for the metric name, the value and the newline. This is an
        // estimate that saves repeated reallocation, not a limit.
        per_family += r.labels.size() + 48;
    }
    out.reserve(out.size() + per_family * std::size(queue_metrics) + 4096);
    for (const QueueMetric &m : queue_metrics) {
        Family f(out, m.name, m.type, m.help);
        // Appends to the same string as f but bypasses sample(), which would escape the labels
        // again for each metric. The NaN test and the line layout therefore have to be repeated
        // here and kept in step with sample().
        for (const QueueLabels &r : rows) {
            double v = m.value(*r.q);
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

// JSON has no NaN. Both branches are wrapped in json because the conditional operator needs a
// common type.
json nanToNull(double v) { return std::isnan(v) ? json(nullptr) : json(v); }

}  // namespace

// Queues, slow log entries and latency events go into flat arrays across the nodes, not under
// their node, so each entry carries node_addr to say where it belongs. The result is compact JSON
// without line breaks.
std::string renderState(const Snapshot &snap) {
    json nodes = json::array(), queues = json::array(), slow = json::array(), lat = json::array();
    for (const NodeState &n : snap.nodes) {
        json links = json::array();
        for (const PeerView &p : n.peers) {
            // The line flagged "myself" describes the node that was asked, which has no link to
            // itself.
            if (p.flags.find("myself") == std::string::npos) {
                // A braced list made up entirely of string-and-value pairs becomes a JSON object;
                // an element that is not such a pair would turn the whole into an array.
                links.push_back({{"to", p.id}, {"addr", p.addr}, {"flags", p.flags}, {"connected", p.connected}});
            }
        }
        json metrics = json::object();
        static const char *numeric[] = {"registered_jobs", "registered_queues", "connected_clients", "blocked_clients",
                                        "used_memory", "used_memory_rss", "instantaneous_ops_per_sec",
                                        "total_commands_processed", "uptime_in_seconds"};
        // For a down node metrics stays an empty object, so old figures are not shown as current.
        if (n.up) {
            for (const char *k : numeric) {
                auto it = n.info.find(k);
                if (it != n.info.end()) {
                    // Whole numbers only: atoll drops a fraction, and text without a leading
                    // number gives 0. Fields the node did not report are left out, so a reader
                    // must expect missing keys.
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
        // The time axis of the memory series serves both charts, since pollNode() adds to the two
        // series together. Should the ops series ever be shorter, the test on its size gives null
        // instead of reading past the end.
        for (size_t i = 0; i < n.memory_history.t.size(); i++) {
            t.push_back(n.memory_history.t[i]);
            mem.push_back(nanToNull(n.memory_history.v[i]));
            ops.push_back(i < n.ops_history.v.size() ? nanToNull(n.ops_history.v[i]) : json(nullptr));
        }
        nodes.push_back({{"id", n.id},
                         {"addr", n.addr()},
                         {"up", n.up},
                         {"state", nodeClusterState(snap, n)},
                         {"error", n.last_error},
                         {"last_seen", n.last_seen},
                         {"links", links},
                         {"metrics", metrics},
                         {"history", {{"t", t}, {"used_memory", mem}, {"ops", ops}}}});
        // The node's own entry, with its error and history, has already been added. Its queues,
        // slow log and latency events date from an earlier poll and are left out.
        if (!n.up) {
            continue;
        }
        for (const auto &[name, q] : n.queues) {
            json hist = json::array(), out_hist = json::array();
            // Only the values are sent, without their times. A point is added per QSTAT read, not
            // per poll, so with more queues than the QSTAT budget the points lie further apart
            // than the interval.
            for (double v : q.len_history.v) {
                hist.push_back(v);
            }
            for (double v : q.out_history.v) {
                out_hist.push_back(v);
            }
            // An unknown oldest age, held as -1, is sent as null so that it cannot be mistaken for
            // a number of seconds.
            queues.push_back({{"name", name},
                              {"node", n.id},
                              {"node_addr", n.addr()},
                              {"len", q.len},
                              {"age", q.age},
                              {"idle", q.idle},
                              {"blocked", q.blocked},
                              {"import_rate", q.import_rate},
                              {"jobs_in", q.jobs_in},
                              {"jobs_out", q.jobs_out},
                              {"rate_in", q.rate_in},
                              {"rate_out", q.rate_out},
                              {"pause", q.pause},
                              {"oldest", q.oldest < 0 ? json(nullptr) : json(q.oldest)},
                              {"history_len", hist},
                              {"history_out", out_hist}});
        }
        for (const SlowEntry &e : n.slowlog) {
            // args becomes an array of strings, one per command argument, so arguments with spaces
            // stay separate.
            slow.push_back({{"node_addr", n.addr()}, {"id", e.id}, {"time", e.time}, {"usec", e.usec}, {"args", e.args}});
        }
        for (const LatencyEvent &e : n.latency) {
            lat.push_back({{"node_addr", n.addr()}, {"event", e.event}, {"time", e.time}, {"latest", e.latest}, {"max", e.max}});
        }
    }
    // generation lets a reader tell a new poll from a repeated read of the same snapshot, as it
    // grows with each completed round.
    json out = {{"time", snap.time},     {"interval", snap.interval}, {"generation", snap.generation},
                {"nodes", nodes},        {"queues", queues},          {"slowlog", slow},
                {"latency", lat}};
    // Invalid UTF-8 in a queue name or command argument is replaced, not fatal.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace dash
