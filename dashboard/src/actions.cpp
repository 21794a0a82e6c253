/*
 * Answers the page's requests by asking every node the snapshot marks as up. Reads gather one
 * reply per node into a single JSON answer, where a node that fails adds an error text and does
 * not stop the others; actions add up what the nodes report as done. Arguments are checked first
 * and a bad one throws RequestError, which also ends a request when no node is up. The public
 * operations hold one mutex across all their network calls, so a slow node delays the requests
 * queued behind it.
 */
#include "actions.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace dash {

using nlohmann::json;

namespace {

// An error reply is an object with an "error" key, so it never passes the is_array, is_string or
// is_number_integer tests that callers apply to good replies.
bool isError(const json &r) { return r.is_object() && r.contains("error"); }

std::string errorText(const json &r) { return isError(r) && r["error"].is_string() ? r["error"].get<std::string>() : ""; }

// The pointers lead into snap and last only as long as it does. The list is never empty, since no
// node up throws 502 instead.
std::vector<const NodeState *> reachable(const Snapshot &snap) {
    std::vector<const NodeState *> out;
    for (const NodeState &n : snap.nodes) {
        if (n.up) {
            out.push_back(&n);
        }
    }
    if (out.empty()) {
        throw RequestError(502, "no node is reachable");
    }
    return out;
}

std::string queueArg(const json &request) {
    if (!request.contains("queue") || !request["queue"].is_string()) {
        throw RequestError(400, "the request names no queue");
    }
    std::string q = request["queue"].get<std::string>();
    // The length is counted in bytes, not characters. The number in the message is written out, so
    // it must be changed along with QUEUE_NAME_MAX.
    if (q.empty() || q.size() > QUEUE_NAME_MAX) {
        throw RequestError(400, "a queue name has 1 to 4096 bytes");
    }
    return q;
}

// One malformed ID refuses the whole list before any command has gone out. Duplicates are kept, so
// an ID given twice is acted on twice.
std::vector<std::string> idsArg(const json &request) {
    if (!request.contains("ids") || !request["ids"].is_array() || request["ids"].empty()) {
        throw RequestError(400, "the request names no job");
    }
    if (request["ids"].size() > ACTION_IDS_MAX) {
        throw RequestError(400, "at most 100 jobs a request");
    }
    std::vector<std::string> ids;
    for (const json &id : request["ids"]) {
        if (!id.is_string() || !looksLikeJobId(id.get<std::string>())) {
            throw RequestError(400, "not a job ID");
        }
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace

// A queue name as the log and the page's notice show it: quoted, with
// control bytes escaped, so that a name cannot forge a log line.
std::string printable(const std::string &name) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped, while here UTF-8 text passes unchanged. A newline comes out as
    // \x0a and a quote as \x22.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool looksLikeJobId(const std::string &id) {
    // The size test comes first, so the fixed indexes are within the text. The layout is "T-", 8
    // characters, a dash, 24 characters, a dash and 4 characters: 2 + 8 + 1 + 24 + 1 + 4 = 40.
    // What stands between the dashes is not checked.
    return id.size() == 40 && id[0] == 'T' && id[1] == '-' && id[10] == '-' && id[35] == '-';
}

Operator::Operator(NodeConnector connector, std::string user, std::string password, double timeout)
    : connector_(connector), user_(std::move(user)), password_(std::move(password)), timeout_(timeout) {}

json Operator::firstJobs(const Snapshot &snap, const std::string &queue, int count) {
    if (queue.empty() || queue.size() > QUEUE_NAME_MAX) {
        throw RequestError(400, "a queue name has 1 to 4096 bytes");
    }
    // Clamped, not refused: 0 or -5 becomes 1, and 200 becomes 50.
    count = std::max(1, std::min(count, FIRST_JOBS_MAX));
    std::lock_guard<std::mutex> lock(mutex_);
    json nodes = json::array();
    for (const NodeState *n : reachable(snap)) {
        json entry = {{"addr", n->addr()}, {"jobs", json::array()}};
        try {
            auto conn = connector_(n->host, n->port, user_, password_, timeout_);
            json r = conn->pipeline({{"QPEEK", queue, std::to_string(count)}})[0];
            if (isError(r)) {
                entry["error"] = errorText(r);
            } else if (r.is_array()) {
                for (const json &j : r) {
                    // A row needs at least three elements, with the ID second and the body third;
                    // a row of another shape is skipped and the rest are still shown.
                    if (!j.is_array() || j.size() < 3 || !j[1].is_string() || !j[2].is_string()) {
                        continue;
                    }
                    std::string body = j[2].get<std::string>();
                    // The full length is taken before the cut: a body of 5000 bytes gives 2048
                    // bytes and a body_len of 5000. Without the min, resize would pad a shorter
                    // body with zero bytes.
                    size_t len = body.size();
                    body.resize(std::min(len, BODY_PREVIEW));
                    entry["jobs"].push_back({{"id", j[1]}, {"body", body}, {"body_len", len}});
                }
            }
        } catch (const std::exception &e) {
            entry["error"] = e.what();
        }
        // A node with nothing queued is left out, but one that failed stays so that the page can
        // show why.
        if (!entry["jobs"].empty() || entry.contains("error")) {
            nodes.push_back(std::move(entry));
        }
    }
    return {{"queue", queue}, {"nodes", nodes}, {"others", otherJobs(snap, queue, count)}};
}

// Runs under the lock firstJobs already holds and must not take it again, as std::mutex is not
// recursive.
json Operator::otherJobs(const Snapshot &snap, const std::string &queue, int count) {
    // Copies of a job some node has queued are not "other": the censuses say which.
    auto queuedSomewhere = [&](uint64_t key) {
        for (const NodeState &n : snap.nodes) {
            // The binary search relies on each census keeping its queued keys sorted. A node that
            // is down or has no census cannot vouch for a job, which may then be listed although
            // it is queued there.
            if (n.up && n.census && std::binary_search(n.census->queued.begin(), n.census->queued.end(), key)) {
                return true;
            }
        }
        return false;
    };
    json out = json::array();
    // A job with copies on several nodes is listed once, under the first node whose scan returned
    // it.
    std::set<std::string> seen;
    for (const NodeState *n : reachable(snap)) {
        try {
            auto conn = connector_(n->host, n->port, user_, password_, timeout_);
            // The scan starts at cursor "0" and is complete when the node hands "0" back; in
            // between, the node's cursor is passed on as text, unread.
            std::string cursor = "0";
            // A few slices only: the queue's jobs may be spread thin over a big registry.
            for (int call = 0; call < OTHER_JOBS_SCANS && static_cast<int>(out.size()) < count; call++) {
                json r = conn->pipeline({{"JSCAN", cursor, "COUNT", "1000", "QUEUE", queue, "STATE", "wait-repl",
                                          "STATE", "active"}})[0];
                // An error reply fails this test too and ends the scan of this node only.
                if (!r.is_array() || r.size() != 2 || !r[0].is_string() || !r[1].is_array()) {
                    break;
                }
                for (const json &id : r[1]) {
                    if (!id.is_string() || static_cast<int>(out.size()) >= count) {
                        continue;
                    }
                    std::string text = id.get<std::string>();
                    if (!queuedSomewhere(jobKey(text)) && seen.insert(text).second) {
                        out.push_back({{"id", text}, {"addr", n->addr()}});
                    }
                }
                cursor = r[0].get<std::string>();
                if (cursor == "0") {
                    break;
                }
            }
        } catch (const std::exception &) {
            // firstJobs already reported the node.
        }
    }
    return out;
}

json Operator::showJob(const Snapshot &snap, const std::string &id) {
    if (!looksLikeJobId(id)) {
        throw RequestError(400, "not a job ID");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    json holders = json::array(), fields = json::array(), errors = json::array();
    for (const NodeState *n : reachable(snap)) {
        try {
            auto conn = connector_(n->host, n->port, user_, password_, timeout_);
            json r = conn->pipeline({{"SHOW", id}})[0];
            if (isError(r)) {
                errors.push_back(n->addr() + ": " + errorText(r));
                continue;
            }
            if (!r.is_array()) {
                continue;  // not known there
            }
            holders.push_back(n->addr());
            // Fields come from the first holder with any to give; later nodes only add their
            // address to the holders.
            if (!fields.empty()) {
                continue;
            }
            // The reply alternates names and values. The k + 1 bound drops a last name without a
            // value: of 5 elements, only the pairs at 0 and 2 are read.
            for (size_t k = 0; k + 1 < r.size(); k += 2) {
                json name = r[k], value = r[k + 1];
                if (name == "body" && value.is_string()) {
                    std::string body = value.get<std::string>();
                    // The length goes in as its own pair just ahead of the body, and has to be
                    // read before the resize.
                    fields.push_back({"body_len", body.size()});
                    body.resize(std::min(body.size(), BODY_PREVIEW));
                    value = body;
                }
                fields.push_back({name, value});
            }
        } catch (const std::exception &e) {
            errors.push_back(n->addr() + ": " + e.what());
        }
    }
    return {{"id", id}, {"holders", holders}, {"fields", fields}, {"errors", errors}};
}

json Operator::act(const Snapshot &snap, const json &request) {
    if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) {
        throw RequestError(400, "the request names no action");
    }
    std::string action = request["action"].get<std::string>();
    std::lock_guard<std::mutex> lock(mutex_);
    // This comes before the action is looked at, so with no node up even an unknown action answers
    // 502, not 400.
    std::vector<const NodeState *> nodes = reachable(snap);
    long long done = 0;
    std::vector<std::string> failures;

    // Sends one request to a node over one connection per node for the
    // whole action; an error reply or a failed connection is noted and
    // answers null.
    std::map<std::string, std::unique_ptr<NodeClient>> conns;
    auto send = [&](const NodeState *n, const std::vector<std::string> &req) -> json {
        try {
            // The lookup creates an empty entry on first use, which is filled below.
            std::unique_ptr<NodeClient> &conn = conns[n->addr()];
            if (!conn) {
                conn = connector_(n->host, n->port, user_, password_, timeout_);
            }
            json r = conn->pipeline({req})[0];
            if (isError(r)) {
                failures.push_back(n->addr() + ": " + errorText(r));
                return nullptr;
            }
            return r;
        } catch (const std::exception &e) {
            // The broken connection is dropped, so the next request to this node opens a new one.
            // An error reply, by contrast, leaves the connection in use.
            conns.erase(n->addr());
            failures.push_back(n->addr() + ": " + e.what());
            return nullptr;
        }
    };
    // A job's commands go to a node that holds it, so that nothing acts on
    // an ID a node has never seen.
    auto holderOf = [&](const std::string &id) -> const NodeState * {
        for (const NodeState *n : nodes) {
            // Null from a failed SHOW and a reply of "not known" both move on to the next node.
            // The failure stays noted even if a later node holds the job.
            if (send(n, {"SHOW", id}).is_array()) {
                return n;
            }
        }
        return nullptr;
    };
    // Jobs are handled one by one, and one that fails does not stop those after it.
    auto perJob = [&](const char *command, const std::vector<std::string> &ids) {
        for (const std::string &id : ids) {
            const NodeState *n = holderOf(id);
            if (n == nullptr) {
                failures.push_back(id + ": no reachable node holds it");
                continue;
            }
            json r = send(n, {command, id});
            if (r.is_number_integer()) {
                done += r.get<long long>();
            }
        }
    };

    std::string text;
    if (action == "pause") {
        std::string queue = queueArg(request);
        std::string mode = request.value("mode", "");
        if (mode != "none" && mode != "in" && mode != "out" && mode != "all") {
            throw RequestError(400, "a pause mode is none, in, out or all");
        }
        // Set on every reachable node at once, and broadcast for the nodes
        // the dashboard does not reach.
        for (size_t i = 0; i < nodes.size(); i++) {
            std::vector<std::string> req = {"PAUSE", queue, mode};
            // One broadcast is enough, so only the first node is asked for it. The count below
            // covers the nodes that answered here, not those reached by the broadcast.
            if (i == 0) {
                req.push_back("BCAST");
            }
            if (send(nodes[i], req).is_string()) {
                done++;
            }
        }
        text = "queue " + printable(queue) + ": pause " + mode + " set on " + std::to_string(done) + " node(s)";
    } else if (action == "remove") {
        perJob("ACKJOB", idsArg(request));
        text = std::to_string(done) + " job(s) acknowledged, their copies are being removed";
    } else if (action == "redrive") {
        // When both are given, "ids" wins and "queue" is ignored.
        if (request.contains("ids")) {
            perJob("REDRIVE", idsArg(request));
        } else {
            std::string queue = queueArg(request);
            // Each node sends back the jobs queued in it.
            for (const NodeState *n : nodes) {
                json r = send(n, {"REDRIVE", "QUEUE", queue});
                if (r.is_number_integer()) {
                    done += r.get<long long>();
                }
            }
        }
        text = (request.contains("ids") ? std::string() : "queue " + printable(queueArg(request)) + ": ") +
               std::to_string(done) + " job(s) sent back to their queues";
    } else {
        throw RequestError(400, "unknown action");
    }
    // Only a complete failure becomes an error, carrying the first cause. If 2 of 3 nodes did
    // their part, the answer is a normal one with the third listed in failures; nothing done and
    // nothing failed is also a normal answer, with done at 0.
    if (done == 0 && !failures.empty()) {
        throw RequestError(502, failures.front());
    }
    return {{"done", done}, {"text", text}, {"failures", failures}};
}

}  // namespace dash
