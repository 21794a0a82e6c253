// The test table of tarnex-benchmark: for each test, the request it
// generates, the check of each reply, its set-up and its clean-up.
//
// A test writes to the server only the commands its description names,
// and then removes the jobs it added (FASTACK of their IDs, on the node
// that made each), so a run leaves a server as it found it; --keep-jobs
// leaves them.
#include "bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

using tarnex::ReplyType;
using tarnex::ReplyView;

// Bounds how many requests are written before their replies are read: a blocking client that only
// writes can stall once the socket buffers on both sides are full.
inline constexpr long long BENCH_SETUP_BATCH = 1000;   // requests per set-up write
inline constexpr size_t BENCH_REMOVE_BATCH = 1000;     // job IDs per FASTACK
inline constexpr int BENCH_REMOVE_PIPELINE = 16;       // FASTACKs in flight

// Shared queues: every connection adds to, or fetches from, the same one.
inline constexpr std::string_view QUEUE_ADDJOB = "bench:addjob";
inline constexpr std::string_view QUEUE_GETJOB = "bench:getjob";
inline constexpr std::string_view QUEUE_ACKJOB = "bench:ackjob";
inline constexpr std::string_view QUEUE_MEMORY = "bench:memory";
inline constexpr std::string_view QUEUE_STALL = "bench:stall";
// cycle: one queue per connection, "bench:cycle:" and the connection's
// number, so each connection fetches the job it has just added.
inline constexpr std::string_view QUEUE_CYCLE_PREFIX = "bench:cycle:";

// A string counts as a job ID when the library finds a node prefix in it; the same test serves
// ADDJOB replies and the ID inside a GETJOB reply.
static bool isJobID(std::string_view s) {
    return !tarnex::jobIdNodePrefix(s).empty();
}

// Renders a reply in protocol style for error messages: an array shows just its element count, as
// in "*3", and an integer reads ":1". The text is for people and is not parsed back.
std::string describeReply(const ReplyView &r) {
    char buf[128];
    switch (r.type()) {
    case ReplyType::Array:
        snprintf(buf, sizeof(buf), "*%zu", r.size());
        break;
    case ReplyType::Integer:
        snprintf(buf, sizeof(buf), ":%lld", r.integer());
        break;
    case ReplyType::Nil:
        // The two null forms of the protocol stay distinct: "*-1" for a null array, "$-1" for a
        // null bulk string.
        snprintf(buf, sizeof(buf), "%c-1", r.nullArray() ? '*' : '$');
        break;
    default: {
        // Status and error replies get their own marks, and what is left is shown as a bulk
        // string.
        char type = r.type() == ReplyType::Status ? '+' : r.type() == ReplyType::Error ? '-' : '$';
        std::string_view t = r.str();
        // The text has no terminator of its own, hence the explicit length. The cut at 60 bytes
        // keeps the result well inside buf, even when the reply is a large job body.
        snprintf(buf, sizeof(buf), "%c%.*s", type, static_cast<int>(std::min<size_t>(t.size(), 60)), t.data());
        break;
    }
    }
    return buf;
}

// A GETJOB reply of exactly one job of queue with the configured body.
static bool replyIsJob(const benchConfig &cfg, const ReplyView &r, std::string_view queue) {
    // The size is checked first, so that at(0) below refers to an element that exists.
    if (r.type() != ReplyType::Array || r.size() != 1) {
        return false;
    }
    // The job is itself an array of queue name, ID and body. The body is compared by length with
    // cfg.body, not byte by byte, which keeps the check cheap during the timed phase.
    ReplyView j = r.at(0);
    return j.type() == ReplyType::Array && j.size() == 3 && j.at(0).str() == queue && isJobID(j.at(1).str()) &&
           j.at(2).type() == ReplyType::Bulk && j.at(2).str().size() == cfg.body.size();
}

// ADDJOB answers with a status reply, so an ID that arrives as a bulk string does not pass.
static bool replyIsID(const ReplyView &r) {
    return r.type() == ReplyType::Status && isJobID(r.str());
}

// Sends count requests over a blocking connection, BENCH_SETUP_BATCH at a
// time, and checks every reply; false at the first failure, with the
// reason in err.
static bool syncPipeline(tarnex::Connection &sc, long long count, long long batch,
                         const std::function<void(long long, tarnex::Connection &)> &build,
                         const std::function<bool(long long, const ReplyView &)> &check, std::string &err) {
    // Works in rounds of write, flush and read. With count 2500 and batch 1000 the rounds hold
    // 1000, 1000 and 500 requests, and done takes the values 0, 1000 and 2000.
    for (long long done = 0; done < count;) {
        long long n = std::min(count - done, batch);
        for (long long i = 0; i < n; i++) {
            // build gets the index over the whole run, not within the round, so callers can derive
            // a batch offset or a delay from it.
            build(done + i, sc);
        }
        // The requests must leave the client before the first read, or the loop below would wait
        // for replies to requests that were not sent.
        tarnex::Error e = sc.flush();
        if (!e.ok()) {
            err = e.message;
            return false;
        }
        // Replies come in the order of the requests, so the same index pairs each reply with the
        // request that build made.
        for (long long i = 0; i < n; i++) {
            ReplyView r;
            e = sc.readView(&r);
            if (!e.ok()) {
                err = e.message;
                return false;
            }
            // A rejected reply ends the run at once and leaves the later replies of the round
            // unread, so the connection is not fit for further commands after a false return.
            if (!check(done + i, r)) {
                err = "unexpected reply " + describeReply(r);
                return false;
            }
        }
        done += n;
    }
    return true;
}

// One request and its reply, which must not be an error.
static bool syncCommand(tarnex::Connection &sc, std::initializer_list<std::string_view> args, tarnex::Reply *reply,
                        std::string &err) {
    // Both kinds of failure end in false: a broken connection gives the library's message, an
    // error reply gives the command name and the server's text, such as "QLEN: -" followed by the
    // error.
    tarnex::Result<tarnex::Reply> r = sc.call(args);
    if (!r) {
        err = r.error().message;
        return false;
    }
    *reply = std::move(r).value();
    if (reply->isError()) {
        err = std::string(*args.begin()) + ": -" + reply->str;
        return false;
    }
    return true;
}

// A numeric field of an INFO section ("name:value" lines).
static bool infoNumber(tarnex::Connection &sc, std::string_view section, std::string_view field, long long *out,
                       std::string &err) {
    // Fetches the section and scans it line by line. *out counts only when the result is true.
    tarnex::Reply r;
    if (!syncCommand(sc, {"INFO", section}, &r, err)) {
        return false;
    }
    std::string_view text = r.str;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        // The last line may lack its CRLF; the view then runs to the end of the text and the loop
        // stops after it.
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // The colon must directly follow the name, so that looking for used_memory does not stop
        // at a longer name such as used_memory_peak.
        if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
            char *end = nullptr;
            std::string v(line.substr(field.size() + 1));
            *out = strtoll(v.c_str(), &end, 10);
            // The whole value has to be a number: "1048576" is taken, while "1.00M" stops the
            // parse at the dot and the scan goes on.
            if (!v.empty() && *end == '\0') {
                return true;
            }
        }
        if (eol == std::string_view::npos) {
            break;
        }
        pos = eol + 2;
    }
    err = "INFO " + std::string(section) + " has no " + std::string(field);
    return false;
}

// Set-up and finish of the stall test both read the queue through this, so that their figures can
// be subtracted from each other.
static bool queueLength(tarnex::Connection &sc, std::string_view queue, long long *out, std::string &err) {
    tarnex::Reply r;
    if (!syncCommand(sc, {"QLEN", queue}, &r, err)) {
        return false;
    }
    // The type is checked because syncCommand rules out error replies but lets through a nil or a
    // string.
    if (r.type != ReplyType::Integer) {
        err = "QLEN: unexpected reply";
        return false;
    }
    *out = r.integer;
    return true;
}

// Fills queue with count jobs (the timed phase's -n, so that no request of
// the phase finds it short), keeping their IDs for the clean-up.
// With `options`, each job uses a priority, a delivery limit and back-off.
static bool fillQueue(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string_view queue,
                      long long count, std::string &err, bool options = false) {
    shared.ids.reserve(static_cast<size_t>(count));
    shared.remove_ids = true;
    return syncPipeline(
        sc, count, BENCH_SETUP_BATCH,
        [&](long long, tarnex::Connection &c) {
            if (options) {
                c.append({"ADDJOB", queue, cfg.body, "0", "PRIORITY", "1", "MAXDELIVERIES", "5", "BACKOFF"});
            } else {
                c.append({"ADDJOB", queue, cfg.body, "0"});
            }
        },
        [&](long long, const ReplyView &r) {
            if (!replyIsID(r)) {
                return false;
            }
            shared.ids.emplace_back(r.str());
            return true;
        },
        err);
}

// Encodes the addjob test's request once, so that requestAddjob merely copies bytes while the
// clock runs. It has to run after the body, replicate and async settings are final, since later
// changes to them do not reach the encoded form.
void prepareWorkloads(benchConfig &cfg) {
    std::vector<std::string> a = {"ADDJOB", std::string(QUEUE_ADDJOB), cfg.body, "0"};
    // With replicate at 0 the option is left out altogether, and the server applies its own
    // default.
    if (cfg.replicate > 0) {
        a.insert(a.end(), {"REPLICATE", std::to_string(cfg.replicate)});
    }
    if (cfg.async) {
        a.push_back("ASYNC");
    }
    // appendCommand adds to the end of the string, so without this a second call would leave two
    // commands in one request.
    cfg.addjob_request.clear();
    tarnex::appendCommand(cfg.addjob_request, a);
}

// Removes one node's IDs over a connection of its own. *removed is added to, not set, so the
// caller can sum over the nodes.
static bool removeOnNode(const benchConfig &cfg, size_t node, const std::vector<std::string_view> &ids,
                         long long *removed, std::string &err) {
    // A node that got no jobs is not connected to at all.
    if (ids.empty()) {
        return true;
    }
    tarnex::Connection sc;
    tarnex::Error e = benchConnect(cfg, node, sc);
    if (!e.ok()) {
        err = e.message;
        return false;
    }
    // Division rounded up: 2500 IDs give (2500 + 999) / 1000 = 3 batches, and 2000 IDs give 2999 /
    // 1000 = 2.
    long long batches = static_cast<long long>((ids.size() + BENCH_REMOVE_BATCH - 1) / BENCH_REMOVE_BATCH);
    // Declared outside the lambda so that its storage is reused from one FASTACK to the next.
    std::vector<std::string_view> args;
    // One request here is a whole FASTACK, so a round of 16 carries up to 16000 IDs before the
    // replies are read.
    return syncPipeline(
        sc, batches, BENCH_REMOVE_PIPELINE,
        [&](long long b, tarnex::Connection &c) {
            size_t from = static_cast<size_t>(b) * BENCH_REMOVE_BATCH;
            // The last batch is cut to what is left: with 2500 IDs, batch 2 covers 2000 up to
            // 2500.
            size_t to = std::min(ids.size(), from + BENCH_REMOVE_BATCH);
            // assign drops the IDs of the batch before, so each FASTACK starts with the command
            // name alone.
            args.assign({"FASTACK"});
            args.insert(args.end(), ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(to));
            std::string out;
            tarnex::appendCommand(out, args);
            c.appendRaw(out);
        },
        [&](long long, const ReplyView &r) {
            // The integer is the server's count for the batch. It is summed rather than compared
            // with the batch size, so a job that has already gone is not a failure.
            if (r.type() != ReplyType::Integer) {
                return false;
            }
            *removed += r.integer();
            return true;
        },
        err);
}

bool removeAddedJobs(const benchConfig &cfg, benchShared &shared, const std::vector<benchConn> &conns,
                     long long *removed, std::string &err) {
    // One list per node, indexed like cfg.nodes. The lists hold views into shared.ids and into
    // each connection's added string, so neither may change until this function returns.
    std::vector<std::vector<std::string_view>> per_node(cfg.nodes.size());
    if (shared.remove_ids) {
        // The set-up ran on the first node.
        per_node[0].assign(shared.ids.begin(), shared.ids.end());
    }
    for (const benchConn &c : conns) {
        // added is a run of IDs without separators, each BENCH_ID_LEN bytes long, so they are cut
        // out at 0, BENCH_ID_LEN, twice that and so on. The condition admits complete IDs alone,
        // which keeps substr within the string.
        for (size_t i = 0; i + BENCH_ID_LEN <= c.added.size(); i += BENCH_ID_LEN) {
            per_node[c.node].push_back(std::string_view(c.added).substr(i, BENCH_ID_LEN));
        }
    }
    *removed = 0;
    for (size_t n = 0; n < per_node.size(); n++) {
        // The first node that fails ends the clean-up; *removed then holds what was removed up to
        // that point.
        if (!removeOnNode(cfg, n, per_node[n], removed, err)) {
            err = "removing the jobs added on " + cfg.nodes[n].text() + ": " + err;
            return false;
        }
    }
    return true;
}

// A job costs a few hundred bytes of the server's memory beside its body;
// a thousand leaves a wide margin.
inline constexpr long long BENCH_JOB_OVERHEAD = 1024;
// Limits of the computed round: the lower one also catches a server that is already over its
// memory share, the upper one bounds the run on a server with much memory or no limit.
inline constexpr long long BENCH_ROUND_MIN = 1000;
inline constexpr long long BENCH_ROUND_MAX = 1000000;
inline constexpr long long BENCH_ROUND_DEFAULT = 500000;

// Works out how many jobs a round may add before the server's memory gets tight. The result is a
// count of at least BENCH_ROUND_MIN, or -1 with the reason in err.
long long roundJobs(const benchConfig &cfg, std::string &err) {
    tarnex::Connection sc;
    tarnex::Error e = benchConnect(cfg, 0, sc);
    if (!e.ok()) {
        err = e.message;
        return -1;
    }
    long long maxmemory = 0;
    long long used = 0;
    if (!infoNumber(sc, "memory", "used_memory", &used, err)) {
        return -1;
    }
    // Uses call instead of syncCommand, because an error reply is an acceptable answer here and
    // leads to the default below.
    tarnex::Result<tarnex::Reply> r = sc.call({"CONFIG", "GET", "maxmemory"});
    if (!r) {
        err = r.error().message;
        return -1;
    }
    const tarnex::Reply &v = r.value();
    if (v.type != ReplyType::Array || v.elements.size() != 2) {
        // CONFIG refused (renamed, say): a round that fits a default server.
        return BENCH_ROUND_DEFAULT;
    }
    // The reply is a pair of name and value, so the number is the second element.
    maxmemory = strtoll(v.elements[1].str.c_str(), nullptr, 10);
    // A limit of 0 means that the server sets none, so memory does not restrict the round.
    if (maxmemory <= 0) {
        return BENCH_ROUND_MAX;
    }
    // Aims at 60 % of the limit, less what is in use. With maxmemory 1000000000, used 50000000 and
    // bodies of 100 bytes: 600000000 - 50000000 = 550000000, divided by 1124 gives 489323 jobs.
    // When used is above the 60 % mark, room is negative and the clamp returns 1000.
    long long room = maxmemory / 100 * 60 - used;
    return std::clamp(room / (cfg.bodysize + BENCH_JOB_OVERHEAD), BENCH_ROUND_MIN, BENCH_ROUND_MAX);
}

// ---------------------------------------------------------------------------
// The tests

static void requestPingInline(const benchConfig &, benchConn &, std::string &out) {
    // The inline form is a bare line of text, which the server has to split into words itself.
    out += "PING\r\n";
}

static void requestPingMbulk(const benchConfig &, benchConn &, std::string &out) {
    // The same command in length-prefixed form: one argument, four bytes long. The stall test
    // sends this one too.
    out += "*1\r\n$4\r\nPING\r\n";
}

// Relies on prepareWorkloads having filled addjob_request; nothing is encoded here.
static void requestAddjob(const benchConfig &cfg, benchConn &, std::string &out) {
    out += cfg.addjob_request;
}

static bool replyAddjob(const benchConfig &, benchConn &c, const ReplyView &r, std::string &why) {
    if (replyIsID(r)) {
        // The ID goes to the connection's own string, which needs no lock. removeAddedJobs later
        // cuts that string into pieces of BENCH_ID_LEN.
        c.added.append(r.str());
        return true;
    }
    why = "ADDJOB: " + describeReply(r);
    return false;
}

// Adds one job for each request of the timed phase, as a GETJOB takes one job at a time.
static bool setupGetjob(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) {
    return fillQueue(cfg, shared, sc, QUEUE_GETJOB, cfg.requests, err);
}

static void requestGetjob(const benchConfig &, benchConn &, std::string &out) {
    tarnex::appendCommand(out, {"GETJOB", "NOHANG", "FROM", QUEUE_GETJOB});
}

static bool replyGetjob(const benchConfig &cfg, benchConn &c, const ReplyView &r, std::string &why) {
    // An empty queue is counted, not treated as a failure: the table gives this counter its label
    // through counted_name.
    if (r.type() == ReplyType::Nil) {
        c.counted++;
        return true;
    }
    if (replyIsJob(cfg, r, QUEUE_GETJOB)) {
        return true;
    }
    why = "GETJOB: " + describeReply(r);
    return false;
}

static bool setupAckjob(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) {
    // fillQueue turns remove_ids on, so the reset below has to come after it.
    bool ok = fillQueue(cfg, shared, sc, QUEUE_ACKJOB, cfg.requests, err);
    // The timed phase acknowledges every one of them.
    shared.remove_ids = false;
    return ok;
}

static void requestAckjob(const benchConfig &, benchConn &c, std::string &out) {
    // The counter is shared by the connections, and fetch_add hands each index out once. A
    // repeated ID would be acknowledged twice, and the second reply would not be 1. Relaxed order
    // is enough because the IDs were made before the phase began and the counter orders nothing
    // else.
    size_t i = c.shared->next_id.fetch_add(1, std::memory_order_relaxed);
    // The set-up made one ID per request of the budget.
    if (i >= c.shared->ids.size()) {
        fprintf(stderr, "ackjob: request %zu beyond the %zu job IDs made\n", i, c.shared->ids.size());
        abort();
    }
    tarnex::appendCommand(out, {"ACKJOB", c.shared->ids[i]});
}

static bool replyAckjob(const benchConfig &, benchConn &, const ReplyView &r, std::string &why) {
    // The reply must be exactly 1, the number of jobs acknowledged; 0 would mean that the server
    // did not know the job.
    if (r.type() == ReplyType::Integer && r.integer() == 1) {
        return true;
    }
    why = "ACKJOB: " + describeReply(r);
    return false;
}

// One cycle: ADDJOB to the connection's queue, GETJOB NOHANG from it,
// ACKJOB of the job fetched.
static void requestCycle(const benchConfig &cfg, benchConn &c, std::string &out) {
    // The name is built on the first request and kept, so later requests pay nothing for it.
    if (c.queue.empty()) {
        c.queue = std::string(QUEUE_CYCLE_PREFIX) + std::to_string(c.id);
    }
    // built is the number of requests made so far: 0, 1 and 2 give ADDJOB, GETJOB and ACKJOB, and
    // 3 starts over. The ACKJOB needs the token that replyCycle stores, so it can't be built until
    // the replies before it are in.
    switch (c.built % 3) {
    case 0:
        tarnex::appendCommand(out, {"ADDJOB", c.queue, cfg.body, "0"});
        break;
    case 1:
        tarnex::appendCommand(out, {"GETJOB", "NOHANG", "FROM", c.queue});
        break;
    default:
        tarnex::appendCommand(out, {"ACKJOB", c.token});
        break;
    }
}

static bool replyCycle(const benchConfig &cfg, benchConn &c, const ReplyView &r, std::string &why) {
    // replied runs in step with built, so each reply is judged by the rule of the request that
    // caused it.
    switch (c.replied % 3) {
    case 0:
        // The added job is acknowledged if the fetch finds the queue empty,
        // so that the cycle still leaves nothing behind.
        c.token.clear();
        if (replyIsID(r)) {
            c.token = r.str();
            return true;
        }
        why = "ADDJOB: " + describeReply(r);
        return false;
    case 1:
        // The token from the ADDJOB reply is kept here and is what the ACKJOB will name.
        if (r.type() == ReplyType::Nil) {
            c.counted++;
            return true;
        }
        if (replyIsJob(cfg, r, c.queue)) {
            // Replaces the added job's ID with the fetched one, so what is acknowledged is the job
            // the server really handed out.
            c.token = r.at(0).at(1).str();
            return true;
        }
        why = "GETJOB: " + describeReply(r);
        return false;
    default:
        if (r.type() == ReplyType::Integer && r.integer() == 1) {
            return true;
        }
        why = "ACKJOB: " + describeReply(r);
        return false;
    }
}

static bool setupMemory(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) {
    long long mem_before = 0;
    long long mem_after = 0;
    long long jobs_before = 0;
    long long jobs_after = 0;
    if (!infoNumber(sc, "jobs", "registered_jobs", &jobs_before, err) ||
        !infoNumber(sc, "memory", "used_memory", &mem_before, err) ||
        !fillQueue(cfg, shared, sc, QUEUE_MEMORY, cfg.jobs, err, cfg.job_options) ||
        !infoNumber(sc, "memory", "used_memory", &mem_after, err) ||
        !infoNumber(sc, "jobs", "registered_jobs", &jobs_after, err)) {
        return false;
    }
    char buf[256];
    snprintf(buf, sizeof(buf),
             "%lld jobs of %zu bytes, %.1f bytes of used_memory per queued job "
             "(used_memory %lld -> %lld, registered_jobs %lld -> %lld)",
             cfg.jobs, cfg.body.size(), static_cast<double>(mem_after - mem_before) / static_cast<double>(cfg.jobs),
             mem_before, mem_after, jobs_before, jobs_after);
    shared.note = buf;
    // Another client adding or removing jobs meanwhile spoils the figure.
    shared.failed = jobs_after - jobs_before != cfg.jobs;
    return true;
}

static bool setupStall(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) {
    // Jobs left in the queue from before are measured first, so that they can be subtracted from
    // the later readings.
    if (!queueLength(sc, QUEUE_STALL, &shared.qlen_before, err)) {
        return false;
    }
    shared.ids.reserve(static_cast<size_t>(cfg.jobs));
    shared.remove_ids = true;
    // Delays cycle through 1..spread seconds, so every second of the window
    // sees the same share of the jobs come due.
    bool ok = syncPipeline(
        sc, cfg.jobs, BENCH_SETUP_BATCH,
        [&](long long i, tarnex::Connection &c) {
            // With spread 5, jobs 0 to 4 get delays of 1 to 5 seconds and job 5 gets 1 again.
            // spread must be at least 1, as it is the divisor.
            std::string delay = std::to_string(1 + i % cfg.spread);
            c.append({"ADDJOB", QUEUE_STALL, cfg.body, "0", "DELAY", delay});
        },
        [&](long long, const ReplyView &r) {
            if (!replyIsID(r)) {
                return false;
            }
            shared.ids.emplace_back(r.str());
            return true;
        },
        err);
    // Read after the last ADDJOB reply, so it shows how many delayed jobs had already come due
    // while the set-up was still adding others.
    if (!ok || !queueLength(sc, QUEUE_STALL, &shared.qlen_at_start, err)) {
        return false;
    }
    // The last job added comes due spread seconds from now; the margin
    // covers the scheduler's period and the server's cached clock.
    shared.deadline = nowNs() + (static_cast<uint64_t>(cfg.spread) + 2) * 1000000000ULL;
    return true;
}

static bool finishStall(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) {
    long long qlen_end = 0;
    if (!queueLength(sc, QUEUE_STALL, &qlen_end, err)) {
        return false;
    }
    char buf[256];
    snprintf(buf, sizeof(buf), "%lld jobs due over %d s, %lld queued before the pings, %lld by their end", cfg.jobs,
             cfg.spread, shared.qlen_at_start - shared.qlen_before, qlen_end - shared.qlen_before);
    shared.note = buf;
    // The queue must have grown by exactly the jobs added: with 3 before and 100 jobs, 103 passes,
    // while 102 means that one was not queued in time.
    shared.failed = qlen_end - shared.qlen_before != cfg.jobs;
    return true;
}

// Each entry joins the functions of one test; a member left out takes its default from benchTest.
// The sequence of 3 in cycle has to agree with the "% 3" in requestCycle and replyCycle. memory
// has no request, since its whole measurement happens in the set-up.
const benchTest bench_tests[] = {
    {.name = "ping_inline", .group = "ping", .description = "PING as an inline line",
     .request = requestPingInline},
    {.name = "ping_mbulk", .group = "ping", .description = "PING as a multibulk request",
     .request = requestPingMbulk},
    {.name = "addjob", .group = "jobs",
     .description = "ADDJOB of a -d byte body to the queue bench:addjob (with --replicate, --async)",
     .request = requestAddjob, .on_reply = replyAddjob, .accumulates = true},
    {.name = "getjob", .group = "jobs",
     .description = "GETJOB NOHANG from bench:getjob, filled with -n jobs by ADDJOB first",
     .request = requestGetjob, .setup = setupGetjob, .on_reply = replyGetjob,
     .counted_name = "NOHANG replies found the queue empty"},
    {.name = "ackjob", .group = "jobs",
     .description = "ACKJOB of -n jobs that ADDJOB put in bench:ackjob first",
     .request = requestAckjob, .setup = setupAckjob, .on_reply = replyAckjob},
    {.name = "cycle", .group = "jobs",
     .description = "ADDJOB, GETJOB NOHANG, ACKJOB in turn on a queue per connection (never pipelined)",
     .request = requestCycle, .on_reply = replyCycle, .sequence = 3, .unit_name = "cycles",
     .counted_name = "NOHANG replies found the queue empty"},
    {.name = "memory", .group = "jobs",
     .description = "INFO used_memory around ADDJOB of --jobs jobs to bench:memory, per job",
     .setup = setupMemory, .named_only = true},
    {.name = "stall", .group = "jobs",
     .description = "PING for --spread + 2 s while --jobs jobs that ADDJOB gave DELAY 1..--spread s "
                    "come due in bench:stall (QLEN before and after)",
     .request = requestPingMbulk, .setup = setupStall, .finish = finishStall, .named_only = true},
};
// Derived from the table, so a new entry is counted without a second edit.
const size_t bench_tests_count = sizeof(bench_tests) / sizeof(bench_tests[0]);
