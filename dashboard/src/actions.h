// What the page asks for beyond the poller's picture: a queue's first jobs,
// one job's fields, and the actions that change data (send dead letters
// back, remove a job, pause or resume a queue).
//
// Each request opens its own connections to the nodes it needs (the
// poller's connections belong to the poller thread) and requests run one at
// a time, so however many pages ask, a node sees at most one of these
// connections. The page's part of the protection of actions (the flag that
// allows them, the token, the Origin check) is main.cpp's; this module only
// checks what a request names.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "model.h"
#include "poller.h"

namespace dash {

// Bytes of a job body sent to the page; the rest is only counted.
inline constexpr size_t BODY_PREVIEW = 2048;
inline constexpr int FIRST_JOBS_MAX = 50;
inline constexpr size_t ACTION_IDS_MAX = 100;
inline constexpr size_t QUEUE_NAME_MAX = 4096;
inline constexpr int OTHER_JOBS_SCANS = 4;  // JSCAN calls a node for a queue's unqueued jobs

// A request the page should not have made: its text is for the page, the
// status for HTTP (400 for a bad request, 502 when no node could do it).
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string &what) : std::runtime_error(what), status(status) {}
    int status;
};

class Operator {
public:
    Operator(NodeConnector connector, std::string user, std::string password, double timeout);

    // {"queue", "nodes": [{"addr", "jobs": [{"id", "body", "body_len"}], "error"?}],
    //  "others": [{"id", "addr"}]}: the first count jobs queued on each
    // reachable node, and up to count of the queue's jobs that no node has
    // queued (delayed, delivered, or waiting for their copies).
    nlohmann::json firstJobs(const Snapshot &snap, const std::string &queue, int count);
    // {"id", "holders": [addr...], "fields": [[name, value]...]}: SHOW as the
    // first reachable holder answers it (the body cut to BODY_PREVIEW, its
    // length in "body_len"), and every reachable node holding a copy.
    nlohmann::json showJob(const Snapshot &snap, const std::string &id);
    // Runs one action, {"action": "redrive"|"remove"|"pause", ...}:
    //   redrive: "queue" (every job queued in that dead-letter queue) or "ids"
    //   remove:  "ids", acknowledged so that every copy goes
    //   pause:   "queue" and "mode" (none, in, out, all), on every node
    // Answers {"done": n, "text": what happened}. Throws RequestError.
    nlohmann::json act(const Snapshot &snap, const nlohmann::json &request);

private:
    nlohmann::json otherJobs(const Snapshot &snap, const std::string &queue, int count);

    NodeConnector connector_;
    std::string user_;
    std::string password_;
    double timeout_;
    std::mutex mutex_;
};

// A queue name quoted for a log line, its control bytes, quotes and
// backslashes as \xNN.
std::string printable(const std::string &name);
// True for text shaped as a job ID (40 characters, "T-" and the dashes).
bool looksLikeJobId(const std::string &id);

}  // namespace dash
