/*
 * Reads the nodes one after another and publishes the result as a snapshot that other threads can
 * hold. pollOnce hands each node to pollNode, which sends one fixed batch, takes the replies apart
 * by position, then runs readQueues and readJobs over the same connection. Those two keep cursors
 * in the Node, so their results build up over several polls. An exception on the way marks the
 * node down, drops its connection and restarts its job pass. nodes_ is used without a lock by the
 * polling thread; published_ is what threads share, under mutex_.
 */
#include "poller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <strings.h>

namespace dash {

using nlohmann::json;

namespace {

// Wall-clock seconds, because they are compared with the creation times that nodes report. run()
// paces itself on the steady clock instead, which a change of the system time does not move.
double wallNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Matches what pipeline makes of an error reply. The other reply types never become an object, so
// data is not mistaken for an error.
bool isError(const json &r) { return r.is_object() && r.contains("error"); }

// Anything but a string gives empty text, so a reply that pollNode has set to null parses as
// nothing instead of throwing.
std::string str(const json &r) { return r.is_string() ? r.get<std::string>() : std::string(); }

// Takes integers and numeric strings. stoll stops at the first character that does not fit, so
// "12ab" gives 12; text without a number, or a value beyond long long, throws and gives 0, as null
// and arrays do.
long long num(const json &r) {
    if (r.is_number_integer()) {
        return r.get<long long>();
    }
    if (r.is_string()) {
        try {
            return std::stoll(r.get<std::string>());
        } catch (const std::exception &) {
            return 0;
        }
    }
    return 0;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        // getline cuts only at the line feed. A carriage return left behind would stay in
        // parseInfo's values, where "ok\r" no longer equals "ok".
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

bool sameWord(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

void redactSecrets(std::vector<std::string> &args) {
    static const std::string HIDDEN = "(redacted)";
    if (args.empty()) {
        return;
    }
    // A reference into args, which stays usable because the loops below start at 1 and leave the
    // command word alone.
    const std::string &cmd = args[0];
    if (sameWord(cmd, "auth")) {
        for (size_t i = 1; i < args.size(); i++) {
            args[i] = HIDDEN;
        }
    } else if (sameWord(cmd, "hello")) {
        // Hides the two words after AUTH wherever it stands: in HELLO 3 AUTH u p, i = 2 matches
        // and words 3 and 4 are replaced. The bound on k covers a command cut short after the
        // user.
        for (size_t i = 1; i + 1 < args.size(); i++) {
            if (sameWord(args[i], "auth")) {
                for (size_t k = i + 1; k < args.size() && k <= i + 2; k++) {
                    args[k] = HIDDEN;
                }
            }
        }
    } else if (sameWord(cmd, "config") && args.size() >= 4 && sameWord(args[1], "set")) {
        // A lower-case copy for matching; the directive keeps its own spelling in the slow log.
        std::string name = args[2];
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Matches parts of a name, so "requirepass" is caught by "pass". Everything after the name
        // is hidden, since a value may span several arguments.
        if (name.find("pass") != std::string::npos || name.find("secret") != std::string::npos ||
            name.find("user") != std::string::npos) {
            for (size_t i = 3; i < args.size(); i++) {
                args[i] = HIDDEN;
            }
        }
    } else if (sameWord(cmd, "user")) {
        for (size_t i = 1; i + 1 < args.size(); i++) {
            if (sameWord(args[i], "password") || sameWord(args[i], "hash")) {
                args[i + 1] = HIDDEN;
            }
        }
    }
}

std::map<std::string, std::string> parseInfo(const std::string &text) {
    std::map<std::string, std::string> out;
    for (const std::string &line : splitLines(text)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first colon separates, so "a:b:c" gives name "a" and value "b:c". If a name
        // comes twice, the later line wins.
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

std::vector<PeerView> parseClusterNodes(const std::string &text) {
    std::vector<PeerView> out;
    for (const std::string &line : splitLines(text)) {
        std::istringstream words(line);
        PeerView p;
        std::string ping, pong, link;
        // Six words are required; ping and pong are read only to get past them to the link state.
        // A blank or shorter line fails the extraction and is skipped.
        if (!(words >> p.id >> p.addr >> p.flags >> ping >> pong >> link)) {
            continue;
        }
        p.connected = link == "connected";
        out.push_back(std::move(p));
    }
    return out;
}

std::string nodeClusterState(const Snapshot &snap, const NodeState &node) {
    bool flagged_fail = false, flagged_pfail = false, leaving = false, handshake = false;
    for (const NodeState &other : snap.nodes) {
        // A node that is down keeps the peers of its last good poll, and that old view must not
        // vote here.
        if (!other.up) {
            continue;
        }
        for (const PeerView &p : other.peers) {
            // A node that was never reached may have no ID yet. Without one, no peer line can be
            // matched to it, and its state rests on up alone.
            if (node.id.empty() || p.id != node.id) {
                continue;
            }
            // Commas on both sides make this a whole-word test: ",myself,fail?," does not contain
            // ",fail,", so a suspected failure is not taken for a confirmed one.
            auto has = [&](const char *word) {
                std::string flags = "," + p.flags + ",";
                return flags.find(std::string(",") + word + ",") != std::string::npos;
            };
            flagged_fail |= has("fail");
            flagged_pfail |= has("fail?");
            leaving |= has("leaving");
            handshake |= has("handshake");
        }
    }
    // The order ranks the answers. One peer's "fail" wins even if the dashboard itself reaches the
    // node, and an unreachable node is "pfail" rather than "down" when a peer suspects it too.
    if (flagged_fail) {
        return "fail";
    }
    if (!node.up) {
        return flagged_pfail ? "pfail" : "down";
    }
    if (leaving) {
        return "leaving";
    }
    if (flagged_pfail) {
        return "pfail";
    }
    if (handshake) {
        return "handshake";
    }
    return "ok";
}

// Only records the seeds. No connection is opened until the first poll, so an unreachable seed
// does not fail construction.
Poller::Poller(PollerOptions options, NodeConnector connector)
    : options_(std::move(options)), connector_(connector) {
    for (const auto &[host, port] : options_.seeds) {
        auto n = std::make_unique<Node>();
        n->state.host = host;
        n->state.port = port;
        nodes_.push_back(std::move(n));
    }
    // An empty snapshot, so that snapshot() returns an object even before the first poll ends.
    published_ = std::make_shared<Snapshot>();
}

std::shared_ptr<const Snapshot> Poller::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands out a shared pointer, so a reader keeps its snapshot alive while newer ones replace
    // it.
    return published_;
}

void Poller::run(const std::atomic<bool> &stop) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (!stop.load()) {
        pollOnce();
        next += std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(options_.interval));
        // A late round is not made up for. With an interval of 1 s and a poll that took 3.5 s,
        // next would lie 2.5 s in the past; moving it to now gives one immediate poll instead of a
        // burst.
        if (next < clock::now()) {
            next = clock::now();
        }
        while (!stop.load() && clock::now() < next) {
            // Short naps, so that a stop request during the wait is noticed within about 50 ms.
            std::this_thread::sleep_for(std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(50)));
        }
    }
}

void Poller::pollOnce() {
    double now = wallNow();
    // Discovery may add nodes while we go: index, not iterators.
    for (size_t i = 0; i < nodes_.size(); i++) {
        // Every node of a round gets the same now, which lets samples from different nodes be
        // compared. Nodes added by discover() during the loop are polled in this same round.
        pollNode(*nodes_[i], now);
    }
    auto snap = std::make_shared<Snapshot>();
    snap->time = now;
    snap->interval = options_.interval;
    snap->generation = ++generation_;
    for (const auto &n : nodes_) {
        // Copies the state, so the next poll can change the original while readers use the
        // snapshot. The census is behind a shared pointer and is therefore shared, not copied.
        snap->nodes.push_back(n->state);
    }
    snap->cluster = buildClusterView(snap->nodes, now);
    // Taken only for the pointer swap; the slow network reads and the building of the view happen
    // before it, so readers hardly wait.
    std::lock_guard<std::mutex> lock(mutex_);
    published_ = std::move(snap);
}

void Poller::discover(const json &hello) {
    // HELLO: 1, my id, then [id, ip, port, priority] per known node.
    if (!options_.discover || !hello.is_array()) {
        return;
    }
    for (size_t i = 2; i < hello.size(); i++) {
        const json &n = hello[i];
        if (!n.is_array() || n.size() < 3) {
            continue;
        }
        std::string id = str(n[0]), ip = str(n[1]);
        long long port = num(n[2]);
        // Checked as long long, before the cast to int below could turn an oversized number into a
        // plausible port.
        if (ip.empty() || port <= 0 || port > 65535) {
            continue;
        }
        bool known = false;
        for (const auto &have : nodes_) {
            // Either match is enough. The ID recognises a seed given by host name when HELLO
            // reports its IP address, and the address recognises a seed whose ID is not known yet.
            if ((!have->state.id.empty() && have->state.id == id) ||
                (have->state.host == ip && have->state.port == port)) {
                known = true;
                break;
            }
        }
        if (!known) {
            auto add = std::make_unique<Node>();
            add->state.host = ip;
            add->state.port = static_cast<int>(port);
            add->state.id = id;
            // May reallocate nodes_ while pollNode still holds a Node reference. That reference
            // survives because the vector stores pointers, not the nodes themselves.
            nodes_.push_back(std::move(add));
        }
    }
}

void Poller::pollNode(Node &node, double now) {
    NodeState &s = node.state;
    try {
        if (!node.client) {
            node.client = connector_(s.host, s.port, options_.user, options_.password, options_.timeout);
        }
        // The order is fixed: the code below reads r[0] to r[6] by position, and the error check
        // names 0 and 4. Adding a command means changing those and the size check.
        auto r = node.client->pipeline({
            {"INFO", "all"},
            {"CLUSTER", "INFO"},
            {"CLUSTER", "NODES"},
            {"CLUSTER", "MYID"},
            {"HELLO"},
            {"SLOWLOG", "GET", std::to_string(SLOWLOG_ENTRIES)},
            {"LATENCY", "LATEST"},
        });
        if (r.size() != 7) {
            throw std::runtime_error("short reply");
        }
        // A user may lack the right to some of these (the cluster's view
        // needs the administer group): what it may not read stays empty and
        // the node says which. INFO and HELLO are the least a node is read by.
        s.denied.clear();
        for (size_t i = 0; i < r.size(); i++) {
            if (!isError(r[i])) {
                continue;
            }
            std::string why = r[i]["error"].get<std::string>();
            // rfind with position 0 tests for a prefix. Only a missing permission on an optional
            // command is tolerated; other errors count as a failed poll.
            if (i == 0 || i == 4 || why.rfind("NOPERM", 0) != 0) {
                throw std::runtime_error(why);
            }
            s.denied.push_back(why);
            // With null in place of the error object, the parsers below yield empty results and
            // the array checks skip it.
            r[i] = nullptr;
        }
        s.info = parseInfo(str(r[0]));
        s.cluster_info = parseInfo(str(r[1]));
        s.peers = parseClusterNodes(str(r[2]));
        s.id = str(r[3]);
        // When CLUSTER MYID is denied, the node's ID is taken from the second element of HELLO.
        if (s.id.empty() && r[4].is_array() && r[4].size() > 1) {
            s.id = str(r[4][1]);
        }
        // Must come after s.id is set, so that an entry naming this very node is recognised by ID
        // and not added a second time.
        discover(r[4]);

        s.slowlog.clear();
        if (r[5].is_array()) {
            for (const json &e : r[5]) {
                if (!e.is_array() || e.size() < 4) {
                    continue;
                }
                SlowEntry se{.id = num(e[0]), .time = num(e[1]), .usec = num(e[2]), .args = {}};
                if (e[3].is_array()) {
                    for (const json &a : e[3]) {
                        se.args.push_back(str(a));
                    }
                }
                // Done before the entry enters the state, so snapshots and both renderers only see
                // the redacted arguments.
                redactSecrets(se.args);
                s.slowlog.push_back(std::move(se));
            }
        }
        s.latency.clear();
        if (r[6].is_array()) {
            for (const json &e : r[6]) {
                if (!e.is_array() || e.size() < 4) {
                    continue;
                }
                s.latency.push_back({.event = str(e[0]), .time = num(e[1]), .latest = num(e[2]), .max = num(e[3])});
            }
        }
        readQueues(node, now);
        readJobs(node, now);

        // Set only after the queue and job reads have passed, since either may throw. Until then
        // up still tells how the previous poll went.
        s.up = true;
        s.last_error.clear();
        s.last_seen = now;
        auto mem = s.info.find("used_memory");
        s.memory_history.add(now, mem == s.info.end() ? 0 : std::atof(mem->second.c_str()));
        auto ops = s.info.find("instantaneous_ops_per_sec");
        s.ops_history.add(now, ops == s.info.end() ? 0 : std::atof(ops->second.c_str()));
    } catch (const std::exception &e) {
        // Forces a new connection at the next poll. A batch cut short can leave unread replies on
        // the old one, and they would be taken for answers to later requests.
        node.client.reset();
        // A node that comes back may have lost or gained jobs: its count
        // starts again from a fresh pass.
        s.census.reset();
        // Goes together with pending below, whose entries are indices into building->live.
        node.building.reset();
        node.census_phase = 0;
        node.census_cursor = "0";
        node.pending.clear();
        node.fields_next = 0;
        s.up = false;
        s.last_error = e.what();
        // A failed poll adds NAN to both histories, so they stay equally long and the gap remains
        // visible.
        s.memory_history.add(now, NAN);
        s.ops_history.add(now, NAN);
    }
}

void Poller::readQueues(Node &node, double now) {
    NodeState &s = node.state;
    // The names: a few QSCAN slices a poll, carrying the cursor over to the
    // next poll. A name is shown as soon as a slice brings it; names missing
    // from a whole cycle (cursor back to 0) are queues that are gone.
    for (int i = 0; i < QSCAN_SLICES_PER_POLL; i++) {
        auto r = node.client->pipeline({{"QSCAN", node.scan_cursor, "COUNT", std::to_string(QSCAN_COUNT)}});
        if (r.size() != 1 || !r[0].is_array() || r[0].size() != 2 || !r[0][1].is_array()) {
            throw std::runtime_error("unexpected QSCAN reply");
        }
        node.scan_cursor = str(r[0][0]);
        for (const json &n : r[0][1]) {
            std::string name = str(n);
            // A new name joins the round robin at once. Known names keep their entry, with the
            // counters and histories that rates and charts need.
            if (s.queues.find(name) == s.queues.end()) {
                s.queues[name].name = name;
                node.queue_names.push_back(name);
            }
            node.scanning.push_back(std::move(name));
        }
        // A cursor that is not a string reads as empty and also ends the cycle.
        if (node.scan_cursor == "0" || node.scan_cursor.empty()) {
            node.scan_cursor = "0";
            // A scan may return a name more than once; without removing repeats, the round robin
            // would read such a queue twice per turn.
            std::sort(node.scanning.begin(), node.scanning.end());
            node.scanning.erase(std::unique(node.scanning.begin(), node.scanning.end()), node.scanning.end());
            std::map<std::string, QueueState> kept;
            for (const std::string &n : node.scanning) {
                auto it = s.queues.find(n);
                if (it != s.queues.end()) {
                    // Moves the state over, so a surviving queue keeps its history; whatever stays
                    // behind in the old map was not seen in the whole cycle and disappears with
                    // it.
                    kept.emplace(n, std::move(it->second));
                } else {
                    kept[n].name = n;
                }
            }
            s.queues = std::move(kept);
            node.queue_names = std::move(node.scanning);
            node.scanning.clear();
            break;
        }
    }
    if (node.queue_names.empty()) {
        return;
    }

    // QSTAT and the oldest job of a bounded slice, round robin.
    size_t count = std::min(QSTAT_BUDGET, node.queue_names.size());
    std::vector<std::string> slice;
    for (size_t i = 0; i < count; i++) {
        // The modulo wraps the slice and also covers a list that has shrunk since. With 1,200
        // names, a budget of 500 and position 1000, it takes 1000 to 1199 and then 0 to 299; the
        // next position is 300.
        slice.push_back(node.queue_names[(node.qstat_next + i) % node.queue_names.size()]);
    }
    node.qstat_next = (node.qstat_next + count) % node.queue_names.size();

    std::vector<std::vector<std::string>> reqs;
    for (const std::string &n : slice) {
        reqs.push_back({"QSTAT", n});
    }
    auto r = node.client->pipeline(reqs);
    if (r.size() != reqs.size()) {
        throw std::runtime_error("short reply to QSTAT");
    }
    std::vector<std::string> nonempty;
    for (size_t i = 0; i < slice.size(); i++) {
        const json &st = r[i];
        QueueState &q = s.queues[slice[i]];
        q.name = slice[i];
        if (!st.is_array()) {
            continue;  // gone between the scan and now
        }
        // The reply alternates names and values. The map points into r, so it must not outlive the
        // next assignment to r.
        std::map<std::string, const json *> f;
        for (size_t k = 0; k + 1 < st.size(); k += 2) {
            f[str(st[k])] = &st[k + 1];
        }
        auto get = [&](const char *name) { return f.count(name) ? num(*f[name]) : 0; };
        long long in = get("jobs-in"), out = get("jobs-out");
        // Rates need an earlier reading and elapsed time to divide by. From 100 jobs at second 10
        // to 160 at second 12 is 30 a second; a counter that went back, as after a restart, gives
        // 0 instead of a negative rate.
        if (q.read_at > 0 && now > q.read_at) {
            q.rate_in = std::max(0.0, (in - q.jobs_in) / (now - q.read_at));
            q.rate_out = std::max(0.0, (out - q.jobs_out) / (now - q.read_at));
        }
        q.jobs_in = in;
        q.jobs_out = out;
        q.len = get("len");
        q.age = get("age");
        q.idle = get("idle");
        q.blocked = get("blocked");
        q.import_rate = get("import-rate");
        q.pause = f.count("pause") ? str(*f["pause"]) : "none";
        q.has_limits = f.count("dead-lettered") != 0;
        q.dead_lettered = get("dead-lettered");
        q.removed_at_limit = get("removed-at-limit");
        q.backed_off = get("backed-off");
        q.dead_letter_queues.clear();
        if (f.count("dead-letter-queues") && f["dead-letter-queues"]->is_array()) {
            for (const json &d : *f["dead-letter-queues"]) {
                q.dead_letter_queues.push_back(str(d));
            }
        }
        q.read_at = now;
        q.len_history.add(now, static_cast<double>(q.len));
        q.out_history.add(now, q.rate_out);
        // -1 stands for unknown until the SHOW reply below supplies a creation time.
        q.oldest = -1;
        if (q.len > 0) {
            nonempty.push_back(slice[i]);
        }
    }
    if (nonempty.empty()) {
        return;
    }
    // The oldest job of each non-empty queue: its ID, then its creation time.
    reqs.clear();
    for (const std::string &n : nonempty) {
        reqs.push_back({"QPEEK", n, "1"});
    }
    r = node.client->pipeline(reqs);
    // Keeps each ID with its queue, because queues without a usable peek are left out and
    // positions no longer match nonempty.
    std::vector<std::pair<std::string, std::string>> oldest_ids;  // queue, job id
    for (size_t i = 0; i < nonempty.size() && i < r.size(); i++) {
        const json &peek = r[i];
        if (peek.is_array() && !peek.empty() && peek[0].is_array() && peek[0].size() >= 2) {
            oldest_ids.emplace_back(nonempty[i], str(peek[0][1]));
        }
    }
    if (oldest_ids.empty()) {
        return;
    }
    reqs.clear();
    for (const auto &[queue, id] : oldest_ids) {
        reqs.push_back({"SHOW", id});
    }
    r = node.client->pipeline(reqs);
    for (size_t i = 0; i < oldest_ids.size() && i < r.size(); i++) {
        const json &show = r[i];
        if (!show.is_array()) {
            continue;
        }
        for (size_t k = 0; k + 1 < show.size(); k += 2) {
            if (str(show[k]) == "ctime") {
                // Stored as milliseconds times 1,000,000.
                double created = static_cast<double>(num(show[k + 1])) / 1e9;
                // The division turns the stored figure into seconds: 1,500 ms is stored as
                // 1,500,000,000 and gives 1.5. The clamp covers a node whose clock runs ahead of
                // the dashboard's.
                s.queues[oldest_ids[i].first].oldest = std::max(0.0, now - created);
            }
        }
    }
}

}  // namespace dash

namespace dash {

namespace {

// Consecutive numbers, because readJobs moves on by incrementing. LIVE must come before FIELDS,
// which works through the list that LIVE fills.
enum : int { CENSUS_QUEUED = 0, CENSUS_LIVE = 1, CENSUS_FIELDS = 2, CENSUS_ACKED = 3, CENSUS_PHASES = 4 };

// Reads the fields of one SHOW reply into a LiveJob.
void liveJobFromShow(const json &show, double now, LiveJob &out) {
    double ctime = 0, delay = 0;
    for (size_t k = 0; k + 1 < show.size(); k += 2) {
        std::string name = str(show[k]);
        const json &v = show[k + 1];
        if (name == "queue") {
            out.queue = str(v);
        } else if (name == "ctime") {
            // Milliseconds times 1,000,000.
            ctime = static_cast<double>(num(v)) / 1e9;
        } else if (name == "delay") {
            delay = static_cast<double>(num(v));
        }
    }
    // Both are in seconds: created at 1000 with a delay of 60 is due at 1060. Without a delay, 0
    // means no due time.
    out.due = delay > 0 ? ctime + delay : 0;
    out.seen = now;
    out.known = true;
}

// Sorting by key is what lets queuedElsewhere use a binary search. It also reorders live, so it
// may only run on a copy or once pending has been worked off.
void sortCensus(JobCensus &c) {
    auto sortUnique = [](std::vector<uint64_t> &v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    sortUnique(c.queued);
    sortUnique(c.acked);
    std::sort(c.live.begin(), c.live.end(), [](const LiveJob &a, const LiveJob &b) { return a.key < b.key; });
    c.live.erase(std::unique(c.live.begin(), c.live.end(),
                             [](const LiveJob &a, const LiveJob &b) { return a.key == b.key; }),
                 c.live.end());
}

}  // namespace

bool Poller::queuedElsewhere(const Node &self, uint64_t key) const {
    for (const auto &n : nodes_) {
        if (n.get() == &self || !n->state.up || !n->state.census) {
            continue;
        }
        // May be a partial census, which is sorted before it is stored too. A job missing from it
        // merely costs a SHOW that a complete one might have spared.
        const std::vector<uint64_t> &q = n->state.census->queued;
        if (std::binary_search(q.begin(), q.end(), key)) {
            return true;
        }
    }
    return false;
}

void Poller::readJobs(Node &node, double now) {
    if (!node.building) {
        node.building = std::make_shared<JobCensus>();
    }
    JobCensus &c = *node.building;
    for (int slice = 0; slice < JSCAN_SLICES_PER_POLL; slice++) {
        if (node.census_phase == CENSUS_FIELDS) {
            // The fields (queue, delay) of the live jobs no other node has
            // queued: a copy of a job queued elsewhere is counted there, so
            // its body need not travel here.
            std::vector<std::vector<std::string>> reqs;
            std::vector<size_t> which;
            // Jobs queued elsewhere are passed over without using up the limit, so one slice can
            // walk through many more entries than it requests.
            while (node.fields_next < node.pending.size() && reqs.size() < static_cast<size_t>(JSCAN_FIELDS_COUNT)) {
                const auto &[index, id] = node.pending[node.fields_next++];
                if (!queuedElsewhere(node, c.live[index].key)) {
                    reqs.push_back({"SHOW", id});
                    which.push_back(index);
                }
            }
            if (!reqs.empty()) {
                auto r = node.client->pipeline(reqs);
                for (size_t i = 0; i < which.size() && i < r.size(); i++) {
                    // A job that is gone by now does not answer with an array, and its entry keeps
                    // only the key.
                    if (r[i].is_array()) {
                        liveJobFromShow(r[i], now, c.live[which[i]]);
                    }
                }
            }
            // An empty list also passes through here and costs one slice. The cursor was already
            // reset when LIVE ended, so the acknowledged pass starts at the beginning.
            if (node.fields_next >= node.pending.size()) {
                node.pending.clear();
                node.fields_next = 0;
                node.census_phase++;
            }
            continue;
        }
        std::vector<std::string> req = {"JSCAN", node.census_cursor, "COUNT", std::to_string(JSCAN_COUNT)};
        if (node.census_phase == CENSUS_QUEUED) {
            req.insert(req.end(), {"STATE", "queued"});
        } else if (node.census_phase == CENSUS_LIVE) {
            req.insert(req.end(), {"STATE", "wait-repl", "STATE", "active"});
        } else {
            req.insert(req.end(), {"STATE", "acked"});
        }
        auto r = node.client->pipeline({req});
        if (r.size() != 1 || !r[0].is_array() || r[0].size() != 2 || !r[0][1].is_array()) {
            throw std::runtime_error("unexpected JSCAN reply");
        }
        node.census_cursor = str(r[0][0]);
        for (const json &j : r[0][1]) {
            std::string id = str(j);
            if (id.empty()) {
                continue;
            }
            if (node.census_phase == CENSUS_LIVE) {
                LiveJob lj;
                lj.key = jobKey(id);
                c.live.push_back(std::move(lj));
                // Holds an index rather than a pointer, as live may reallocate while it grows. The
                // key is computed first, because id is moved away here.
                node.pending.emplace_back(c.live.size() - 1, std::move(id));
            } else {
                (node.census_phase == CENSUS_QUEUED ? c.queued : c.acked).push_back(jobKey(id));
            }
        }
        if (node.census_cursor != "0" && !node.census_cursor.empty()) {
            continue;
        }
        node.census_cursor = "0";
        if (node.census_phase == CENSUS_QUEUED) {
            c.queued_complete = true;
        }
        if (++node.census_phase < CENSUS_PHASES) {
            continue;
        }
        // A whole pass: sorted and without the repeats a scan may give
        // while the registry resizes, it replaces the last one.
        sortCensus(c);
        c.complete = true;
        c.finished_at = now;
        // The finished census passes to the state, where snapshots share it, so it must not change
        // again. The next pass therefore gets an object of its own, and c is not used after this.
        node.state.census = std::move(node.building);
        node.building = std::make_shared<JobCensus>();
        node.census_phase = CENSUS_QUEUED;
        return;
    }
    // Until the first pass completes, the part read so far stands for it.
    if (!node.state.census || !node.state.census->complete) {
        // A copy, because sorting building itself would break the indices in pending, and later
        // slices go on adding to it.
        auto partial = std::make_shared<JobCensus>(c);
        sortCensus(*partial);
        node.state.census = std::move(partial);
    }
}

}  // namespace dash
