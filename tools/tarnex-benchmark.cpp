// tarnex-benchmark: load generator for tarnex-server.
//
// Drives many connections from one epoll loop (or a few loops, one per
// thread), each connection sending a batch of up to -P requests and waiting
// for all of its replies before sending the next batch. Every reply is parsed
// completely, so a fast but malformed or erroneous answer is noticed, and its
// latency is measured from the write of its batch. For every test it prints
// the request rate, latency percentiles and the server's CPU time per request
// (read from /proc before and after the timed phase).
//
// A test is a row of the test table: a generator that appends the bytes of
// one request for a connection, an optional set-up step run over a blocking
// connection before the clock starts, and an optional hook that sees every
// reply (to check it and to carry values such as job IDs into later
// requests). A test writes to the server only the commands its description
// names, so a server's command statistics tell what the test did.
//
// The job tests leave their jobs on the server (addjob's stay queued,
// getjob's are delivered and come back after their retry period): run them
// against a server started for the benchmark.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------
// Configuration

struct benchConfig {
    std::string host = "127.0.0.1";
    int port = 7711;
    std::string unixsocket;       // non-empty: connect here instead of TCP
    int connections = 50;
    long long requests = 100000;  // total over all connections, never exceeded
    int pipeline = 1;
    int threads = 1;
    int bodysize = 64;            // job body size for the job workloads
    long long jobs = 1000000;     // jobs of the memory and stall tests
    int spread = 60;              // stall: DELAY values run 1..spread seconds
    bool quiet = false;
    long server_pid = 0;          // 0: look the listener up in /proc
    std::vector<std::string> tests;
    std::string body;             // bodysize bytes, built once
};

inline constexpr int BENCH_EXIT_FAILURE = 1;
inline constexpr int BENCH_EXIT_USAGE = 2;
inline constexpr size_t BENCH_READ_SIZE = 16384;
// A status, error, integer or length line longer than this without its
// CR LF is treated as malformed instead of being buffered without end.
inline constexpr size_t BENCH_MAX_LINE = 1 << 20;
inline constexpr long long BENCH_MAX_BULK = 512LL * 1024 * 1024;
inline constexpr size_t BENCH_MAX_DEPTH = 64;
inline constexpr int BENCH_MAX_LEAVES = 8;
inline constexpr size_t BENCH_ERROR_SAMPLES = 5;

static uint64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// Reply parser
//
// Resumable: it stops at element boundaries when the buffer ends, remembers
// the open arrays, and continues from there when more bytes arrive, so a
// large reply is scanned once however it is split.

enum : int { REPLY_INCOMPLETE = 0, REPLY_DONE = 1, REPLY_MALFORMED = -1 };

// One complete reply, as far as tests need to see it. The views point into
// the connection's buffer and are valid only during the reply hook.
struct benchReply {
    char type = 0;                // '+', '-', ':', '$' or '*' of the top level
    bool null = false;            // "$-1" or "*-1" at the top level
    std::string_view text;        // status or error text, or the top-level bulk
    long long integer = 0;        // top-level integer, or the array length
    // The first status, bulk and integer values in order, nested ones
    // included (a job ID inside a fetched job, say).
    std::string_view leaves[BENCH_MAX_LEAVES];
    int nleaves = 0;
    size_t length = 0;            // bytes of the whole reply
};

struct replyParser {
    size_t pos = 0;                  // where the next element starts
    std::vector<long long> open;     // elements still due in each open array
    benchReply reply;
    std::string error;               // what was malformed
};

static void replyParserReset(replyParser &rp) {
    rp.pos = 0;
    rp.open.clear();
    rp.reply = benchReply();
}

// Signed decimal without leading zeros (nor "-0"), fitting 64 bits.
static bool parseStrictNumber(std::string_view s, long long *out) {
    size_t i = 0;
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i == s.size() || (s[i] == '0' && s.size() - i > 1) || (neg && s[i] == '0')) {
        return false;
    }
    unsigned long long v = 0;
    unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (v > (limit - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

static int replyFail(replyParser &rp, const char *what, std::string_view at) {
    char buf[160];
    std::string shown;
    for (char ch : at.substr(0, 32)) {
        if (ch >= 32 && ch < 127) {
            shown += ch;
        } else {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", static_cast<unsigned char>(ch));
            shown += esc;
        }
    }
    snprintf(buf, sizeof(buf), "%s near \"%s\"", what, shown.c_str());
    rp.error = buf;
    return REPLY_MALFORMED;
}

static void replyAddLeaf(benchReply &r, std::string_view v) {
    if (r.nleaves < BENCH_MAX_LEAVES) {
        r.leaves[r.nleaves++] = v;
    }
}

// Parses from the start of buf (the first unconsumed byte of the stream).
// REPLY_DONE: rp.reply describes one reply of rp.reply.length bytes; the
// caller consumes them and resets the parser. REPLY_INCOMPLETE: call again
// with the same bytes and more. REPLY_MALFORMED: rp.error says why.
[[nodiscard]] static int replyParse(replyParser &rp, std::string_view buf) {
    while (true) {
        size_t p = rp.pos;
        if (p >= buf.size()) {
            return REPLY_INCOMPLETE;
        }
        char type = buf[p];
        if (type != '+' && type != '-' && type != ':' && type != '$' && type != '*') {
            return replyFail(rp, "unexpected reply type byte", buf.substr(p));
        }
        const char *base = buf.data();
        const void *cr = memchr(base + p, '\r', buf.size() - p);
        if (cr == nullptr) {
            if (buf.size() - p > BENCH_MAX_LINE) {
                return replyFail(rp, "reply line too long", buf.substr(p));
            }
            return REPLY_INCOMPLETE;
        }
        size_t crpos = static_cast<size_t>(static_cast<const char *>(cr) - base);
        if (crpos + 1 >= buf.size()) {
            return REPLY_INCOMPLETE;
        }
        if (buf[crpos + 1] != '\n') {
            return replyFail(rp, "bare CR in reply line", buf.substr(p));
        }
        std::string_view line = buf.substr(p + 1, crpos - p - 1);
        if (line.find('\n') != std::string_view::npos) {
            return replyFail(rp, "bare LF in reply line", buf.substr(p));
        }
        size_t next = crpos + 2;
        bool top = rp.open.empty();
        benchReply &r = rp.reply;
        if (top) {
            r.type = type;
        }
        long long n = 0;
        if (type == '+' || type == '-') {
            if (top) {
                r.text = line;
            }
            if (type == '+') {
                replyAddLeaf(r, line);
            }
        } else if (type == ':') {
            if (!parseStrictNumber(line, &n)) {
                return replyFail(rp, "malformed integer", buf.substr(p));
            }
            if (top) {
                r.integer = n;
            }
            replyAddLeaf(r, line);
        } else if (type == '$') {
            if (!parseStrictNumber(line, &n) || n < -1 || n > BENCH_MAX_BULK) {
                return replyFail(rp, "malformed bulk length", buf.substr(p));
            }
            if (n == -1) {
                if (top) {
                    r.null = true;
                }
            } else {
                size_t len = static_cast<size_t>(n);
                if (buf.size() - next < len + 2) {
                    return REPLY_INCOMPLETE;
                }
                if (buf[next + len] != '\r' || buf[next + len + 1] != '\n') {
                    return replyFail(rp, "bulk not followed by CR LF", buf.substr(next + len));
                }
                std::string_view data = buf.substr(next, len);
                if (top) {
                    r.text = data;
                }
                replyAddLeaf(r, data);
                next += len + 2;
            }
        } else {
            if (!parseStrictNumber(line, &n) || n < -1) {
                return replyFail(rp, "malformed array length", buf.substr(p));
            }
            if (top) {
                r.integer = n;
                r.null = (n == -1);
            }
        }
        // The element is complete: move past it and close finished arrays.
        rp.pos = next;
        if (type == '*' && n > 0) {
            if (rp.open.size() >= BENCH_MAX_DEPTH) {
                return replyFail(rp, "arrays nested too deeply", buf.substr(p));
            }
            if (!rp.open.empty()) {
                rp.open.back()--;
            }
            rp.open.push_back(n);
            continue;
        }
        if (!rp.open.empty()) {
            rp.open.back()--;
        }
        while (!rp.open.empty() && rp.open.back() == 0) {
            rp.open.pop_back();
        }
        if (rp.open.empty()) {
            r.length = rp.pos;
            return REPLY_DONE;
        }
    }
}

// ---------------------------------------------------------------------------
// Connections

struct benchConn {
    int fd = -1;
    int id = 0;
    std::string out;              // bytes of the current batch
    size_t out_sent = 0;
    std::vector<char> in;         // received bytes; [in_pos, in_len) unconsumed
    size_t in_pos = 0;
    size_t in_len = 0;
    replyParser parser;
    uint64_t batch_start = 0;     // when the batch's first write happened
    int batch_pending = 0;        // replies of the batch not yet received
    long long built = 0;          // requests generated on this connection
    long long replied = 0;        // replies seen before the current one
    int unit_left = 0;            // sequential tests: requests left in the unit
    bool want_write = false;
    bool done = false;
    std::string queue;            // per-connection queue name, when a test has one
    std::string token;            // a value carried from a reply (a job ID)
    long long counted = 0;        // occurrences of the test's counted event
    struct benchShared *shared = nullptr;  // the test's set-up results
};

// A blocking connection for set-up steps, parsing replies like the loop.
struct benchSyncConn {
    int fd = -1;
    std::vector<char> in;
    size_t in_pos = 0;
    size_t in_len = 0;
    replyParser parser;
    std::string error;
};

static int benchConnect(const benchConfig &cfg, std::string &err) {
    char msg[512];
    if (!cfg.unixsocket.empty()) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd == -1) {
            err = std::string("socket: ") + strerror(errno);
            return -1;
        }
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        if (cfg.unixsocket.size() >= sizeof(sa.sun_path)) {
            close(fd);
            err = "unix socket path too long: " + cfg.unixsocket;
            return -1;
        }
        memcpy(sa.sun_path, cfg.unixsocket.c_str(), cfg.unixsocket.size() + 1);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == -1) {
            snprintf(msg, sizeof(msg), "Could not connect to %s: %s", cfg.unixsocket.c_str(), strerror(errno));
            err = msg;
            close(fd);
            return -1;
        }
        return fd;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", cfg.port);
    struct addrinfo *res = nullptr;
    int rv = getaddrinfo(cfg.host.c_str(), portstr, &hints, &res);
    if (rv != 0) {
        snprintf(msg, sizeof(msg), "Could not resolve %s: %s", cfg.host.c_str(), gai_strerror(rv));
        err = msg;
        return -1;
    }
    int fd = -1;
    int last_errno = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd == -1) {
            last_errno = errno;
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            break;
        }
        last_errno = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd == -1) {
        snprintf(msg, sizeof(msg), "Could not connect to %s:%d: %s", cfg.host.c_str(), cfg.port,
                 strerror(last_errno));
        err = msg;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Makes room for one read at the end of a receive buffer, dropping the
// consumed front when it is the larger part (so appends stay amortised).
static void bufferReserve(std::vector<char> &in, size_t &pos, size_t &len) {
    if (pos > 0 && (pos == len || pos >= in.size() / 2)) {
        memmove(in.data(), in.data() + pos, len - pos);
        len -= pos;
        pos = 0;
    }
    if (in.size() - len < BENCH_READ_SIZE) {
        in.resize(std::max(in.size() * 2, len + BENCH_READ_SIZE));
    }
}

static bool syncSend(benchSyncConn &sc, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t w = send(sc.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w == -1 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            sc.error = std::string("write error: ") + strerror(errno);
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

// Reads one complete reply into *out; its views stay valid until the next
// read on this connection.
static bool syncRead(benchSyncConn &sc, benchReply *out) {
    if (sc.parser.reply.length > 0) {
        sc.in_pos += sc.parser.reply.length;
        replyParserReset(sc.parser);
    }
    while (true) {
        std::string_view view(sc.in.data() + sc.in_pos, sc.in_len - sc.in_pos);
        int rv = replyParse(sc.parser, view);
        if (rv == REPLY_DONE) {
            *out = sc.parser.reply;
            return true;
        }
        if (rv == REPLY_MALFORMED) {
            sc.error = "protocol error: " + sc.parser.error;
            return false;
        }
        bufferReserve(sc.in, sc.in_pos, sc.in_len);
        // The parser's offsets are relative to in_pos, which the reserve
        // may have moved together with the bytes: they stay valid.
        ssize_t r = read(sc.fd, sc.in.data() + sc.in_len, sc.in.size() - sc.in_len);
        if (r == -1 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            sc.error = "connection closed by the server";
            return false;
        }
        if (r < 0) {
            sc.error = std::string("read error: ") + strerror(errno);
            return false;
        }
        sc.in_len += static_cast<size_t>(r);
    }
}

// ---------------------------------------------------------------------------
// Test table

// What a test's set-up step hands to its timed phase and its report. Shared
// by every connection and thread; the timed phase only reads it, apart from
// the atomic cursor.
struct benchShared {
    std::vector<std::string> ids;     // job IDs made by the set-up step
    std::atomic<size_t> next_id{0};   // the next of ids to hand out
    uint64_t deadline = 0;            // nowNs() at which the timed phase ends; 0: -n ends it
    long long qlen_before = 0;        // stall: jobs in its queue before the set-up
    long long qlen_at_start = 0;      // stall: jobs queued when the timed phase began
    std::string note;                 // appended to the test's report
    bool failed = false;              // the note reports a failure
};

struct benchTest {
    const char *name;
    const char *group;            // -t accepts this too, selecting the group
    const char *description;
    // Appends the bytes of one request of this connection; null for a test
    // that measures in its set-up step alone.
    void (*request)(const benchConfig &cfg, benchConn &conn, std::string &out) = nullptr;
    // Run over a blocking connection before the clock starts; false, with
    // the reason in err, fails the test.
    bool (*setup)(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) = nullptr;
    // Sees every reply of the timed phase, in order per connection. False
    // for a reply the request should not get, with the reason in why; error
    // replies are counted by the loop whatever the hook answers.
    bool (*on_reply)(const benchConfig &cfg, benchConn &conn, const benchReply &reply, std::string &why) = nullptr;
    // Run over a new blocking connection after the timed phase.
    bool (*finish)(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) = nullptr;
    // Requests of one unit of work that each need the previous reply: they
    // go out one at a time whatever -P says, and -n is rounded down to whole
    // units so that no unit is left half done.
    int sequence = 1;
    const char *unit_name = nullptr;     // the report adds the rate of units
    // The report adds the number of these events (conn.counted); any is a
    // failure, because the test then measured something else.
    const char *counted_name = nullptr;
    bool named_only = false;             // long or large: runs only when -t names it
};

inline constexpr long long BENCH_SETUP_BATCH = 1000;  // requests per set-up write

static void appendArg(std::string &out, std::string_view arg) {
    char len[32];
    int n = snprintf(len, sizeof(len), "$%zu\r\n", arg.size());
    out.append(len, static_cast<size_t>(n));
    out.append(arg);
    out.append("\r\n", 2);
}

static void appendCommand(std::string &out, std::initializer_list<std::string_view> args) {
    char len[32];
    int n = snprintf(len, sizeof(len), "*%zu\r\n", args.size());
    out.append(len, static_cast<size_t>(n));
    for (std::string_view a : args) {
        appendArg(out, a);
    }
}

static bool isJobID(std::string_view s) {
    return s.size() == 40 && s[0] == 'T' && s[1] == '-' && s[10] == '-' && s[35] == '-';
}

// A reply as the failure messages show it: type byte and text, shortened.
static std::string describeReply(const benchReply &r) {
    char buf[128];
    if (r.type == '*' || r.type == ':') {
        snprintf(buf, sizeof(buf), "%c%lld", r.type, r.integer);
    } else if (r.null) {
        snprintf(buf, sizeof(buf), "%c-1", r.type);
    } else {
        snprintf(buf, sizeof(buf), "%c%.*s", r.type, static_cast<int>(std::min<size_t>(r.text.size(), 60)),
                 r.text.data());
    }
    return buf;
}

static bool replyIsJob(const benchConfig &cfg, const benchReply &r, std::string_view queue) {
    return r.type == '*' && r.integer == 1 && r.nleaves == 3 && r.leaves[0] == queue && isJobID(r.leaves[1]) &&
           r.leaves[2].size() == cfg.body.size();
}

// Sends count requests over a blocking connection, BENCH_SETUP_BATCH at a
// time, and checks every reply; false at the first failure, with the
// reason in err.
static bool syncPipeline(benchSyncConn &sc, long long count,
                         const std::function<void(long long, std::string &)> &build,
                         const std::function<bool(long long, const benchReply &)> &check, std::string &err) {
    std::string out;
    for (long long done = 0; done < count;) {
        long long n = std::min(count - done, BENCH_SETUP_BATCH);
        out.clear();
        for (long long i = 0; i < n; i++) {
            build(done + i, out);
        }
        if (!syncSend(sc, out)) {
            err = sc.error;
            return false;
        }
        for (long long i = 0; i < n; i++) {
            benchReply r;
            if (!syncRead(sc, &r)) {
                err = sc.error;
                return false;
            }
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
static bool syncCommand(benchSyncConn &sc, std::initializer_list<std::string_view> args, benchReply *reply,
                        std::string &err) {
    std::string out;
    appendCommand(out, args);
    if (!syncSend(sc, out) || !syncRead(sc, reply)) {
        err = sc.error;
        return false;
    }
    if (reply->type == '-') {
        err = std::string(*args.begin()) + ": " + describeReply(*reply);
        return false;
    }
    return true;
}

// A numeric field of an INFO section ("name:value" lines).
static bool infoNumber(benchSyncConn &sc, std::string_view section, std::string_view field, long long *out,
                       std::string &err) {
    benchReply r;
    if (!syncCommand(sc, {"INFO", section}, &r, err)) {
        return false;
    }
    std::string_view text = r.text;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':' &&
            parseStrictNumber(line.substr(field.size() + 1), out)) {
            return true;
        }
        if (eol == std::string_view::npos) {
            break;
        }
        pos = eol + 2;
    }
    err = "INFO " + std::string(section) + " has no " + std::string(field);
    return false;
}

static bool queueLength(benchSyncConn &sc, std::string_view queue, long long *out, std::string &err) {
    benchReply r;
    if (!syncCommand(sc, {"QLEN", queue}, &r, err)) {
        return false;
    }
    if (r.type != ':') {
        err = "QLEN: unexpected reply " + describeReply(r);
        return false;
    }
    *out = r.integer;
    return true;
}

// Fills queue with count jobs (the timed phase's -n, so that no request of
// the phase finds it short), keeping their IDs when ids is given.
static bool fillQueue(const benchConfig &cfg, benchSyncConn &sc, std::string_view queue, long long count,
                      std::vector<std::string> *ids, std::string &err) {
    if (ids != nullptr) {
        ids->reserve(static_cast<size_t>(count));
    }
    return syncPipeline(
        sc, count, [&](long long, std::string &out) { appendCommand(out, {"ADDJOB", queue, cfg.body, "0"}); },
        [&](long long, const benchReply &r) {
            if (r.type != '+' || !isJobID(r.text)) {
                return false;
            }
            if (ids != nullptr) {
                ids->emplace_back(r.text);
            }
            return true;
        },
        err);
}

static void requestPingInline(const benchConfig &, benchConn &, std::string &out) {
    out += "PING\r\n";
}

static void requestPingMbulk(const benchConfig &, benchConn &, std::string &out) {
    out += "*1\r\n$4\r\nPING\r\n";
}

// Shared queues: every connection adds to, or fetches from, the same one.
inline constexpr std::string_view QUEUE_ADDJOB = "bench:addjob";
inline constexpr std::string_view QUEUE_GETJOB = "bench:getjob";
inline constexpr std::string_view QUEUE_ACKJOB = "bench:ackjob";
inline constexpr std::string_view QUEUE_MEMORY = "bench:memory";
inline constexpr std::string_view QUEUE_STALL = "bench:stall";
// cycle: one queue per connection, "bench:cycle:" and the connection's
// number, so each connection fetches the job it has just added.
inline constexpr std::string_view QUEUE_CYCLE_PREFIX = "bench:cycle:";

static void requestAddjob(const benchConfig &cfg, benchConn &, std::string &out) {
    appendCommand(out, {"ADDJOB", QUEUE_ADDJOB, cfg.body, "0"});
}

static bool replyAddjob(const benchConfig &, benchConn &, const benchReply &r, std::string &why) {
    if (r.type == '+' && isJobID(r.text)) {
        return true;
    }
    why = "ADDJOB: " + describeReply(r);
    return false;
}

static bool setupGetjob(const benchConfig &cfg, benchShared &, benchSyncConn &sc, std::string &err) {
    return fillQueue(cfg, sc, QUEUE_GETJOB, cfg.requests, nullptr, err);
}

static void requestGetjob(const benchConfig &, benchConn &, std::string &out) {
    appendCommand(out, {"GETJOB", "NOHANG", "FROM", QUEUE_GETJOB});
}

static bool replyGetjob(const benchConfig &cfg, benchConn &c, const benchReply &r, std::string &why) {
    if (r.type == '*' && r.null) {
        c.counted++;
        return true;
    }
    if (replyIsJob(cfg, r, QUEUE_GETJOB)) {
        return true;
    }
    why = "GETJOB: " + describeReply(r);
    return false;
}

static bool setupAckjob(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) {
    return fillQueue(cfg, sc, QUEUE_ACKJOB, cfg.requests, &shared.ids, err);
}

static void requestAckjob(const benchConfig &, benchConn &c, std::string &out) {
    size_t i = c.shared->next_id.fetch_add(1, std::memory_order_relaxed);
    // The set-up made one ID per request of the budget.
    if (i >= c.shared->ids.size()) {
        fprintf(stderr, "ackjob: request %zu beyond the %zu job IDs made\n", i, c.shared->ids.size());
        abort();
    }
    appendCommand(out, {"ACKJOB", c.shared->ids[i]});
}

static bool replyAckjob(const benchConfig &, benchConn &, const benchReply &r, std::string &why) {
    if (r.type == ':' && r.integer == 1) {
        return true;
    }
    why = "ACKJOB: " + describeReply(r);
    return false;
}

// One cycle: ADDJOB to the connection's queue, GETJOB NOHANG from it,
// ACKJOB of the job fetched.
static void requestCycle(const benchConfig &cfg, benchConn &c, std::string &out) {
    if (c.queue.empty()) {
        c.queue = std::string(QUEUE_CYCLE_PREFIX) + std::to_string(c.id);
    }
    switch (c.built % 3) {
    case 0:
        appendCommand(out, {"ADDJOB", c.queue, cfg.body, "0"});
        break;
    case 1:
        appendCommand(out, {"GETJOB", "NOHANG", "FROM", c.queue});
        break;
    default:
        appendCommand(out, {"ACKJOB", c.token});
        break;
    }
}

static bool replyCycle(const benchConfig &cfg, benchConn &c, const benchReply &r, std::string &why) {
    switch (c.replied % 3) {
    case 0:
        // The added job is acknowledged if the fetch finds the queue empty,
        // so that the cycle still leaves nothing behind.
        c.token.clear();
        if (r.type == '+' && isJobID(r.text)) {
            c.token = r.text;
            return true;
        }
        why = "ADDJOB: " + describeReply(r);
        return false;
    case 1:
        if (r.type == '*' && r.null) {
            c.counted++;
            return true;
        }
        if (replyIsJob(cfg, r, c.queue)) {
            c.token = r.leaves[1];
            return true;
        }
        why = "GETJOB: " + describeReply(r);
        return false;
    default:
        if (r.type == ':' && r.integer == 1) {
            return true;
        }
        why = "ACKJOB: " + describeReply(r);
        return false;
    }
}

static bool setupMemory(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) {
    long long mem_before = 0;
    long long mem_after = 0;
    long long jobs_before = 0;
    long long jobs_after = 0;
    if (!infoNumber(sc, "jobs", "registered_jobs", &jobs_before, err) ||
        !infoNumber(sc, "memory", "used_memory", &mem_before, err) ||
        !fillQueue(cfg, sc, QUEUE_MEMORY, cfg.jobs, nullptr, err) ||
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

static bool setupStall(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) {
    if (!queueLength(sc, QUEUE_STALL, &shared.qlen_before, err)) {
        return false;
    }
    // Delays cycle through 1..spread seconds, so every second of the window
    // sees the same share of the jobs come due.
    bool ok = syncPipeline(
        sc, cfg.jobs,
        [&](long long i, std::string &out) {
            std::string delay = std::to_string(1 + i % cfg.spread);
            appendCommand(out, {"ADDJOB", QUEUE_STALL, cfg.body, "0", "DELAY", delay});
        },
        [](long long, const benchReply &r) { return r.type == '+' && isJobID(r.text); }, err);
    if (!ok || !queueLength(sc, QUEUE_STALL, &shared.qlen_at_start, err)) {
        return false;
    }
    // The last job added comes due spread seconds from now; the margin
    // covers the scheduler's period and the server's cached clock.
    shared.deadline = nowNs() + (static_cast<uint64_t>(cfg.spread) + 2) * 1000000000ULL;
    return true;
}

static bool finishStall(const benchConfig &cfg, benchShared &shared, benchSyncConn &sc, std::string &err) {
    long long qlen_end = 0;
    if (!queueLength(sc, QUEUE_STALL, &qlen_end, err)) {
        return false;
    }
    char buf[256];
    snprintf(buf, sizeof(buf), "%lld jobs due over %d s, %lld queued before the pings, %lld by their end", cfg.jobs,
             cfg.spread, shared.qlen_at_start - shared.qlen_before, qlen_end - shared.qlen_before);
    shared.note = buf;
    shared.failed = qlen_end - shared.qlen_before != cfg.jobs;
    return true;
}

static const benchTest bench_tests[] = {
    {.name = "ping_inline", .group = "ping", .description = "PING as an inline line",
     .request = requestPingInline},
    {.name = "ping_mbulk", .group = "ping", .description = "PING as a multibulk request",
     .request = requestPingMbulk},
    {.name = "addjob", .group = "jobs", .description = "ADDJOB of a -d byte body to the queue bench:addjob",
     .request = requestAddjob, .on_reply = replyAddjob},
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

// ---------------------------------------------------------------------------
// Running a test

struct benchWorker {
    std::vector<benchConn *> conns;
    std::vector<uint64_t> latencies;  // nanoseconds, one per reply
    long long replies = 0;
    long long error_replies = 0;
    long long lost = 0;               // requests sent whose reply never came
    long long unexpected = 0;         // replies the test's hook refused
    std::vector<std::string> error_samples;
    std::vector<std::string> unexpected_samples;
    std::vector<std::string> conn_errors;
};

struct benchRun {
    const benchConfig *cfg;
    const benchTest *test;
    std::atomic<long long> budget;    // requests not yet claimed by a batch
    uint64_t deadline = 0;            // nowNs() after which nothing is claimed; 0: none
};

// Claims up to want requests from the shared budget; 0 when it is spent or
// the deadline has passed.
static int claimRequests(benchRun &run, int want) {
    if (run.deadline != 0 && nowNs() >= run.deadline) {
        return 0;
    }
    long long left = run.budget.load(std::memory_order_relaxed);
    while (left > 0) {
        long long take = std::min<long long>(left, want);
        if (run.budget.compare_exchange_weak(left, left - take, std::memory_order_relaxed)) {
            return static_cast<int>(take);
        }
    }
    return 0;
}

static void connFail(benchWorker &w, benchConn &c, int epfd, const std::string &why) {
    char msg[600];
    snprintf(msg, sizeof(msg), "connection %d: %s", c.id, why.c_str());
    w.conn_errors.emplace_back(msg);
    w.lost += c.batch_pending;
    c.batch_pending = 0;
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.done = true;
}

static void connFinish(benchConn &c, int epfd) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.done = true;
}

static bool connSetWrite(benchConn &c, int epfd, bool want) {
    if (c.want_write == want) {
        return true;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.ptr = &c;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev) == -1) {
        return false;
    }
    c.want_write = want;
    return true;
}

// Writes what the socket takes of the current batch. False on an error.
static bool connWrite(benchWorker &w, benchConn &c, int epfd) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1 && errno == EAGAIN) {
            return connSetWrite(c, epfd, true);
        }
        connFail(w, c, epfd, std::string("write error: ") + strerror(errno));
        return false;
    }
    return connSetWrite(c, epfd, false);
}

// Starts the next batch, or finishes the connection when the budget is spent.
static void connNextBatch(benchRun &run, benchWorker &w, benchConn &c, int epfd) {
    int k;
    if (run.test->sequence > 1) {
        // A unit is claimed whole when it starts, then sent one request at a
        // time; the budget holds whole units only.
        if (c.unit_left == 0) {
            c.unit_left = claimRequests(run, run.test->sequence);
        }
        k = c.unit_left > 0 ? 1 : 0;
        c.unit_left -= k;
    } else {
        k = claimRequests(run, run.cfg->pipeline);
    }
    if (k == 0) {
        connFinish(c, epfd);
        return;
    }
    c.out.clear();
    c.out_sent = 0;
    for (int i = 0; i < k; i++) {
        run.test->request(*run.cfg, c, c.out);
        c.built++;
    }
    c.batch_pending = k;
    c.batch_start = nowNs();
    connWrite(w, c, epfd);
}

static void connRead(benchRun &run, benchWorker &w, benchConn &c, int epfd) {
    bufferReserve(c.in, c.in_pos, c.in_len);
    ssize_t n = read(c.fd, c.in.data() + c.in_len, c.in.size() - c.in_len);
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n == 0) {
        connFail(w, c, epfd, "connection closed by the server");
        return;
    }
    if (n < 0) {
        connFail(w, c, epfd, std::string("read error: ") + strerror(errno));
        return;
    }
    uint64_t now = nowNs();
    c.in_len += static_cast<size_t>(n);
    while (!c.done) {
        std::string_view view(c.in.data() + c.in_pos, c.in_len - c.in_pos);
        int rv = replyParse(c.parser, view);
        if (rv == REPLY_INCOMPLETE) {
            return;
        }
        if (rv == REPLY_MALFORMED) {
            connFail(w, c, epfd, "protocol error: " + c.parser.error);
            return;
        }
        const benchReply &r = c.parser.reply;
        w.replies++;
        w.latencies.push_back(now - c.batch_start);
        if (r.type == '-') {
            w.error_replies++;
            if (w.error_samples.size() < BENCH_ERROR_SAMPLES &&
                std::find(w.error_samples.begin(), w.error_samples.end(), r.text) == w.error_samples.end()) {
                w.error_samples.emplace_back(r.text);
            }
        }
        std::string why;
        if (run.test->on_reply != nullptr && !run.test->on_reply(*run.cfg, c, r, why) && r.type != '-') {
            w.unexpected++;
            if (w.unexpected_samples.size() < BENCH_ERROR_SAMPLES &&
                std::find(w.unexpected_samples.begin(), w.unexpected_samples.end(), why) ==
                    w.unexpected_samples.end()) {
                w.unexpected_samples.push_back(why);
            }
        }
        c.replied++;
        c.in_pos += r.length;
        replyParserReset(c.parser);
        if (--c.batch_pending == 0) {
            // The next batch is not written yet, so nothing may follow the
            // last reply of this one.
            if (c.in_pos != c.in_len) {
                connFail(w, c, epfd, "bytes received beyond the replies of the requests sent");
                return;
            }
            connNextBatch(run, w, c, epfd);
        }
    }
}

static void workerLoop(benchRun &run, benchWorker &w) {
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd == -1) {
        w.conn_errors.emplace_back(std::string("epoll_create1: ") + strerror(errno));
        for (benchConn *c : w.conns) {
            close(c->fd);
            c->fd = -1;
            c->done = true;
        }
        return;
    }
    size_t active = 0;
    for (benchConn *c : w.conns) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev) == -1) {
            w.conn_errors.emplace_back(std::string("epoll_ctl: ") + strerror(errno));
            close(c->fd);
            c->fd = -1;
            c->done = true;
            continue;
        }
        connNextBatch(run, w, *c, epfd);
    }
    for (benchConn *c : w.conns) {
        active += c->done ? 0 : 1;
    }
    std::vector<struct epoll_event> events(std::max<size_t>(w.conns.size(), 1));
    while (active > 0) {
        int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), -1);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            w.conn_errors.emplace_back(std::string("epoll_wait: ") + strerror(errno));
            for (benchConn *c : w.conns) {
                if (!c->done) {
                    connFail(w, *c, epfd, "aborted");
                }
            }
            break;
        }
        for (int i = 0; i < n; i++) {
            benchConn &c = *static_cast<benchConn *>(events[i].data.ptr);
            if (c.done) {
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                connRead(run, w, c, epfd);
            }
            if (!c.done && (events[i].events & EPOLLOUT)) {
                connWrite(w, c, epfd);
            }
        }
        active = 0;
        for (benchConn *c : w.conns) {
            active += c->done ? 0 : 1;
        }
    }
    close(epfd);
}

// ---------------------------------------------------------------------------
// Server CPU time

// utime + stime of a process in clock ticks; false when unreadable.
static bool readProcessTicks(long pid, unsigned long long *ticks) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields are counted
    // from the last ')'. utime and stime are fields 14 and 15, i.e. the
    // 12th and 13th after it.
    char *p = strrchr(buf, ')');
    if (p == nullptr) {
        return false;
    }
    p++;
    unsigned long long vals[2] = {0, 0};
    for (int field = 3; field <= 15; field++) {
        while (*p == ' ') {
            p++;
        }
        if (*p == '\0') {
            return false;
        }
        char *end = p;
        while (*end != ' ' && *end != '\0') {
            end++;
        }
        if (field >= 14) {
            char *num_end = nullptr;
            vals[field - 14] = strtoull(p, &num_end, 10);
            if (num_end != end) {
                return false;
            }
        }
        p = end;
    }
    *ticks = vals[0] + vals[1];
    return true;
}

static bool parseHexU32(std::string_view s, uint32_t *out) {
    if (s.size() != 8) {
        return false;
    }
    uint32_t v = 0;
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

static std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            i++;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            i++;
        }
        if (i > start) {
            f.push_back(line.substr(start, i - start));
        }
    }
    return f;
}

static bool readWholeFile(const char *path, std::string &out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0;
}

// CPU time of a process in nanoseconds: the sum of its threads' run times
// from schedstat, exact to the nanosecond, or else utime + stime, counted
// in clock ticks (10 ms each, usually). False when neither is readable.
static bool readProcessCpu(long pid, uint64_t *ns) {
    char path[96];
    snprintf(path, sizeof(path), "/proc/%ld/task", pid);
    DIR *tasks = opendir(path);
    if (tasks != nullptr) {
        uint64_t sum = 0;
        bool any = false;
        struct dirent *de;
        while ((de = readdir(tasks)) != nullptr) {
            if (de->d_name[0] == '.') {
                continue;
            }
            snprintf(path, sizeof(path), "/proc/%ld/task/%.20s/schedstat", pid, de->d_name);
            std::string text;
            unsigned long long run = 0;
            // A thread that ended since the listing is skipped.
            if (readWholeFile(path, text) && sscanf(text.c_str(), "%llu", &run) == 1) {
                sum += run;
                any = true;
            }
        }
        closedir(tasks);
        if (any) {
            *ns = sum;
            return true;
        }
    }
    unsigned long long ticks = 0;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || !readProcessTicks(pid, &ticks)) {
        return false;
    }
    *ns = ticks * (1000000000ULL / static_cast<unsigned long long>(hz));
    return true;
}

// One address of the target as /proc/net/tcp{,6} print it: each 32-bit
// word of the address as stored in memory, in hexadecimal.
struct benchTarget {
    int family = 0;
    uint32_t words[4] = {0, 0, 0, 0};
    bool loopback = false;
};

// Every address the host name resolves to (the connection may use any).
static std::vector<benchTarget> resolveTargets(const benchConfig &cfg) {
    std::vector<benchTarget> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(cfg.host.c_str(), nullptr, &hints, &res) != 0) {
        return out;
    }
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        benchTarget t;
        if (ai->ai_family == AF_INET) {
            const auto *sa = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            t.family = AF_INET;
            t.words[0] = sa->sin_addr.s_addr;
            t.loopback = (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const auto *sa = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
            t.family = AF_INET6;
            memcpy(t.words, &sa->sin6_addr, 16);
            t.loopback = IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
        } else {
            continue;
        }
        out.push_back(t);
    }
    freeaddrinfo(res);
    return out;
}

// Inodes of the sockets listening on the target port in one table file.
static void listenerInodes(const char *path, bool v6, const std::vector<benchTarget> &targets, int port,
                           std::vector<unsigned long> &inodes) {
    std::string text;
    if (!readWholeFile(path, text)) {
        return;
    }
    size_t start = text.find('\n');  // skip the header line
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        std::string_view line(text.data() + start + 1,
                              (end == std::string::npos ? text.size() : end) - start - 1);
        start = end;
        std::vector<std::string_view> f = splitFields(line);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (f.size() < 10 || f[3] != "0A") {
            continue;
        }
        std::string_view local = f[1];
        size_t colon = local.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view addr = local.substr(0, colon);
        unsigned long p = strtoul(std::string(local.substr(colon + 1)).c_str(), nullptr, 16);
        if (p != static_cast<unsigned long>(port)) {
            continue;
        }
        uint32_t words[4] = {0, 0, 0, 0};
        size_t nwords = v6 ? 4 : 1;
        if (addr.size() != nwords * 8) {
            continue;
        }
        bool ok = true;
        bool wildcard = true;
        for (size_t i = 0; i < nwords; i++) {
            ok = ok && parseHexU32(addr.substr(i * 8, 8), &words[i]);
            wildcard = wildcard && words[i] == 0;
        }
        if (!ok) {
            continue;
        }
        bool match = false;
        for (const benchTarget &t : targets) {
            bool same = false;
            if (t.family == AF_INET && !v6) {
                same = words[0] == t.words[0];
            } else if (t.family == AF_INET6 && v6) {
                same = memcmp(words, t.words, 16) == 0;
            } else if (t.family == AF_INET && v6) {
                // An IPv4 client reaches a dual-stack listener as ::ffff:a.b.c.d.
                struct in6_addr mapped;
                memcpy(&mapped, words, 16);
                same = IN6_IS_ADDR_V4MAPPED(&mapped) && words[3] == t.words[0];
            }
            // A wildcard listener serves a loopback target; for another
            // address the port may be another host's, so it is not taken.
            match = match || same || (wildcard && t.loopback);
        }
        if (match) {
            inodes.push_back(strtoul(std::string(f[9]).c_str(), nullptr, 10));
        }
    }
}

// Inode of the Unix socket bound to path, from /proc/net/unix.
static void unixListenerInodes(const std::string &path, std::vector<unsigned long> &inodes) {
    std::string text;
    if (!readWholeFile("/proc/net/unix", text)) {
        return;
    }
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        std::string_view line(text.data() + start + 1,
                              (end == std::string::npos ? text.size() : end) - start - 1);
        start = end;
        // Num RefCount Protocol Flags Type St Inode Path; listening: Flags 00010000.
        std::vector<std::string_view> f = splitFields(line);
        if (f.size() >= 8 && f[7] == path && f[3] == "00010000") {
            inodes.push_back(strtoul(std::string(f[6]).c_str(), nullptr, 10));
        }
    }
}

// The pid of a process holding one of the socket inodes; 0 when none.
static long pidOwningInodes(const std::vector<unsigned long> &inodes) {
    if (inodes.empty()) {
        return 0;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    long found = 0;
    struct dirent *de;
    while (found == 0 && (de = readdir(proc)) != nullptr) {
        char *end = nullptr;
        long pid = strtol(de->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char fddir[64];
        snprintf(fddir, sizeof(fddir), "/proc/%ld/fd", pid);
        DIR *fds = opendir(fddir);
        if (fds == nullptr) {
            continue;
        }
        struct dirent *fe;
        while (found == 0 && (fe = readdir(fds)) != nullptr) {
            char link[384];
            char target[128];
            snprintf(link, sizeof(link), "%s/%s", fddir, fe->d_name);
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n <= 0) {
                continue;
            }
            target[n] = '\0';
            unsigned long ino = 0;
            if (sscanf(target, "socket:[%lu]", &ino) == 1 &&
                std::find(inodes.begin(), inodes.end(), ino) != inodes.end()) {
                found = pid;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

static long findServerPid(const benchConfig &cfg) {
    std::vector<unsigned long> inodes;
    if (!cfg.unixsocket.empty()) {
        unixListenerInodes(cfg.unixsocket, inodes);
    } else {
        std::vector<benchTarget> targets = resolveTargets(cfg);
        listenerInodes("/proc/net/tcp", false, targets, cfg.port, inodes);
        listenerInodes("/proc/net/tcp6", true, targets, cfg.port, inodes);
    }
    return pidOwningInodes(inodes);
}

// ---------------------------------------------------------------------------
// One test from connection to report

struct benchResult {
    long long replies = 0;
    long long error_replies = 0;
    long long lost = 0;           // sent without a reply
    long long unsent = 0;         // never sent, every connection having failed
    double seconds = 0;
    std::vector<uint64_t> latencies;
    long long unexpected = 0;     // replies the test's hook refused
    long long counted = 0;        // the test's counted events
    std::vector<std::string> error_samples;
    std::vector<std::string> unexpected_samples;
    std::vector<std::string> conn_errors;
    bool cpu_known = false;
    double cpu_usec = 0;          // server CPU time over the timed phase
    bool timed = true;            // false: the set-up step measured alone
    std::string note;             // the test's own figures
    bool note_failed = false;
};

// Nearest rank: the smallest latency with at least per_10000 / 10000 of all
// latencies at or below it. Integer arithmetic, so that 99.9 % of 1000 is
// exactly rank 999.
static double percentileMs(const std::vector<uint64_t> &sorted, unsigned per_10000) {
    if (sorted.empty()) {
        return 0;
    }
    size_t rank = (sorted.size() * per_10000 + 9999) / 10000;
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1e6;
}

// False when the test could not run at all (connect or set-up failure).
static bool runTest(const benchConfig &cfg, const benchTest &test, long server_pid, benchResult &res) {
    std::string err;
    benchShared shared;
    if (test.setup != nullptr) {
        benchSyncConn sc;
        sc.fd = benchConnect(cfg, err);
        if (sc.fd == -1) {
            res.conn_errors.push_back(err);
            return false;
        }
        bool ok = test.setup(cfg, shared, sc, err);
        close(sc.fd);
        if (!ok) {
            res.conn_errors.push_back("set-up failed: " + err);
            return false;
        }
    }
    if (test.request == nullptr) {
        res.timed = false;
        res.note = shared.note;
        res.note_failed = shared.failed;
        return true;
    }
    long long budget = cfg.requests - cfg.requests % test.sequence;
    if (shared.deadline != 0) {
        budget = LLONG_MAX;
    } else if (budget == 0) {
        char msg[128];
        snprintf(msg, sizeof(msg), "-n %lld is less than one unit of %d requests", cfg.requests, test.sequence);
        res.conn_errors.emplace_back(msg);
        return false;
    }

    std::vector<benchConn> conns(static_cast<size_t>(cfg.connections));
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].id = static_cast<int>(i);
        conns[i].shared = &shared;
        conns[i].fd = benchConnect(cfg, err);
        if (conns[i].fd == -1) {
            res.conn_errors.push_back(err);
            for (size_t j = 0; j < i; j++) {
                close(conns[j].fd);
            }
            return false;
        }
        int flags = fcntl(conns[i].fd, F_GETFL);
        fcntl(conns[i].fd, F_SETFL, flags | O_NONBLOCK);
    }

    int nthreads = std::min(cfg.threads, cfg.connections);
    std::vector<benchWorker> workers(static_cast<size_t>(nthreads));
    for (size_t i = 0; i < conns.size(); i++) {
        workers[i % workers.size()].conns.push_back(&conns[i]);
    }
    for (benchWorker &w : workers) {
        // Bounded: a huge -n, or a run until a deadline, grows the vector
        // as replies come instead.
        w.latencies.reserve(static_cast<size_t>(std::min<long long>(budget / nthreads, 1 << 22) + cfg.pipeline));
    }

    benchRun run{.cfg = &cfg, .test = &test, .budget = {budget}, .deadline = shared.deadline};
    uint64_t cpu_before = 0;
    uint64_t cpu_after = 0;
    bool cpu_ok = server_pid > 0 && readProcessCpu(server_pid, &cpu_before);

    uint64_t start = nowNs();
    if (nthreads == 1) {
        workerLoop(run, workers[0]);
    } else {
        std::vector<std::thread> threads;
        for (benchWorker &w : workers) {
            threads.emplace_back(workerLoop, std::ref(run), std::ref(w));
        }
        for (std::thread &t : threads) {
            t.join();
        }
    }
    uint64_t end = nowNs();

    cpu_ok = cpu_ok && readProcessCpu(server_pid, &cpu_after);
    if (cpu_ok) {
        res.cpu_known = true;
        res.cpu_usec = static_cast<double>(cpu_after - cpu_before) / 1e3;
    }
    res.seconds = static_cast<double>(end - start) / 1e9;
    for (benchWorker &w : workers) {
        res.replies += w.replies;
        res.error_replies += w.error_replies;
        res.lost += w.lost;
        res.unexpected += w.unexpected;
        res.latencies.insert(res.latencies.end(), w.latencies.begin(), w.latencies.end());
        for (std::string &s : w.error_samples) {
            if (res.error_samples.size() < BENCH_ERROR_SAMPLES &&
                std::find(res.error_samples.begin(), res.error_samples.end(), s) == res.error_samples.end()) {
                res.error_samples.push_back(s);
            }
        }
        for (std::string &s : w.unexpected_samples) {
            if (res.unexpected_samples.size() < BENCH_ERROR_SAMPLES &&
                std::find(res.unexpected_samples.begin(), res.unexpected_samples.end(), s) ==
                    res.unexpected_samples.end()) {
                res.unexpected_samples.push_back(s);
            }
        }
        res.conn_errors.insert(res.conn_errors.end(), w.conn_errors.begin(), w.conn_errors.end());
    }
    for (const benchConn &c : conns) {
        res.counted += c.counted;
    }
    // A run until a deadline leaves most of its budget unclaimed by design.
    res.unsent = shared.deadline != 0 ? 0 : std::max<long long>(run.budget.load(), 0);
    std::sort(res.latencies.begin(), res.latencies.end());

    if (test.finish != nullptr) {
        benchSyncConn sc;
        sc.fd = benchConnect(cfg, err);
        bool ok = sc.fd != -1 && test.finish(cfg, shared, sc, err);
        if (sc.fd != -1) {
            close(sc.fd);
        }
        if (!ok) {
            res.conn_errors.push_back("after the run: " + err);
        }
    }
    res.note = shared.note;
    res.note_failed = shared.failed;
    return true;
}

static void reportTest(const benchConfig &cfg, const benchTest &test, const benchResult &res) {
    for (const std::string &e : res.conn_errors) {
        fprintf(stderr, "%s: %s\n", test.name, e.c_str());
    }
    if (res.error_replies > 0) {
        fprintf(stderr, "%s: %lld error replies\n", test.name, res.error_replies);
        for (const std::string &e : res.error_samples) {
            fprintf(stderr, "%s: error reply: -%s\n", test.name, e.c_str());
        }
    }
    if (res.unexpected > 0) {
        fprintf(stderr, "%s: %lld unexpected replies\n", test.name, res.unexpected);
        for (const std::string &e : res.unexpected_samples) {
            fprintf(stderr, "%s: unexpected reply to %s\n", test.name, e.c_str());
        }
    }
    if (res.counted > 0) {
        fprintf(stderr, "%s: %lld %s\n", test.name, res.counted, test.counted_name);
    }
    if (res.lost > 0 || res.unsent > 0) {
        fprintf(stderr, "%s: %lld requests sent got no reply, %lld not sent\n", test.name, res.lost, res.unsent);
    }
    if (res.note_failed) {
        fprintf(stderr, "%s: the server's counts do not match the jobs added: %s\n", test.name, res.note.c_str());
    }
    if (!res.timed) {
        if (cfg.quiet) {
            printf("%s: %s\n", test.name, res.note.c_str());
        } else {
            printf("====== %s ======\n  %s\n\n", test.name, res.note.c_str());
        }
        fflush(stdout);
        return;
    }
    double rps = res.seconds > 0 ? static_cast<double>(res.replies) / res.seconds : 0;
    double p50 = percentileMs(res.latencies, 5000);
    double p99 = percentileMs(res.latencies, 9900);
    double p999 = percentileMs(res.latencies, 9990);
    double pmax = res.latencies.empty() ? 0 : static_cast<double>(res.latencies.back()) / 1e6;
    // The test's own figures, in the order the quiet line appends them.
    std::vector<std::string> extras;
    char buf[320];
    if (test.unit_name != nullptr) {
        snprintf(buf, sizeof(buf), "%.2f %s per second", rps / test.sequence, test.unit_name);
        extras.emplace_back(buf);
    }
    if (test.counted_name != nullptr) {
        snprintf(buf, sizeof(buf), "%lld %s", res.counted, test.counted_name);
        extras.emplace_back(buf);
    }
    if (!res.note.empty()) {
        extras.push_back(res.note);
    }
    char cpu[64];
    double per_request = res.replies > 0 ? res.cpu_usec / static_cast<double>(res.replies) : 0;
    if (cfg.quiet) {
        if (res.cpu_known) {
            snprintf(cpu, sizeof(cpu), "server cpu %.2f usec/request", per_request);
        } else {
            snprintf(cpu, sizeof(cpu), "server cpu n/a");
        }
        printf("%s: %.2f requests per second, p50=%.3f p99=%.3f p99.9=%.3f max=%.3f msec, %s", test.name, rps,
               p50, p99, p999, pmax, cpu);
        for (const std::string &e : extras) {
            printf(", %s", e.c_str());
        }
        printf("\n");
    } else {
        if (res.cpu_known) {
            snprintf(cpu, sizeof(cpu), "server cpu: %.2f usec/request", per_request);
        } else {
            snprintf(cpu, sizeof(cpu), "server cpu: n/a");
        }
        int threads = std::min(cfg.threads, cfg.connections);
        printf("====== %s ======\n", test.name);
        printf("  %lld requests completed in %.3f seconds\n", res.replies, res.seconds);
        if (test.sequence > 1) {
            printf("  %d parallel connections, pipeline 1 (sequential), %d thread%s\n", cfg.connections, threads,
                   threads == 1 ? "" : "s");
        } else {
            printf("  %d parallel connections, pipeline %d, %d thread%s\n", cfg.connections, cfg.pipeline, threads,
                   threads == 1 ? "" : "s");
        }
        printf("  latency msec: p50=%.3f p99=%.3f p99.9=%.3f max=%.3f\n", p50, p99, p999, pmax);
        printf("  %s\n", cpu);
        printf("  %.2f requests per second\n", rps);
        for (const std::string &e : extras) {
            printf("  %s\n", e.c_str());
        }
        printf("\n");
    }
    fflush(stdout);
}

// Whether the run showed anything that makes its figures doubtful.
static bool testFailed(const benchResult &res) {
    return !res.conn_errors.empty() || res.error_replies > 0 || res.unexpected > 0 || res.counted > 0 ||
           res.lost > 0 || res.unsent > 0 || res.note_failed;
}

// ---------------------------------------------------------------------------
// Self-test of the reply parser on fixed bytes, fed whole and byte by byte.

static bool selfTestCase(std::string_view input, int expect, char type, int nleaves, size_t length) {
    bool ok = true;
    // Fed whole, then one byte at a time: the result must not depend on
    // where the reads split the reply.
    for (int mode = 0; mode < 2 && ok; mode++) {
        replyParser rp;
        int rv = REPLY_INCOMPLETE;
        for (size_t n = (mode == 0 ? input.size() : 1); n <= input.size(); n++) {
            rv = replyParse(rp, input.substr(0, n));
            if (rv != REPLY_INCOMPLETE) {
                break;
            }
        }
        if (rv != expect) {
            ok = false;
        } else if (rv == REPLY_DONE &&
                   (rp.reply.type != type || rp.reply.nleaves != nleaves || rp.reply.length != length)) {
            ok = false;
        }
    }
    if (!ok) {
        std::string shown;
        for (char ch : input) {
            shown += (ch == '\r') ? "\\r" : (ch == '\n') ? "\\n" : std::string(1, ch);
        }
        fprintf(stderr, "parser self-test failed on \"%s\"\n", shown.c_str());
    }
    return ok;
}

static int selfTest() {
    struct selfCase {
        std::string_view input;
        int expect;
        char type;
        int nleaves;
        size_t length;     // of the first reply
    };
    static const selfCase cases[] = {
        {"+OK\r\n", REPLY_DONE, '+', 1, 5},
        {"+OK\r\n+NEXT\r\n", REPLY_DONE, '+', 1, 5},
        {"-ERR unknown command\r\n", REPLY_DONE, '-', 0, 22},
        {":-12\r\n", REPLY_DONE, ':', 1, 6},
        {"$5\r\nhe\r\no\r\n", REPLY_DONE, '$', 1, 11},
        {"$0\r\n\r\n", REPLY_DONE, '$', 1, 6},
        {"$-1\r\n", REPLY_DONE, '$', 0, 5},
        {"*-1\r\n", REPLY_DONE, '*', 0, 5},
        {"*0\r\n", REPLY_DONE, '*', 0, 4},
        {"*2\r\n*3\r\n$1\r\nq\r\n$2\r\nid\r\n$-1\r\n*0\r\n:1\r\n", REPLY_DONE, '*', 2, 32},
        {"*3\r\n*1\r\n*1\r\n:7\r\n-ERR x\r\n+s\r\n", REPLY_DONE, '*', 2, 28},
        {"*2\r\n:1\r\n", REPLY_INCOMPLETE, 0, 0, 0},
        {"$3\r\nab", REPLY_INCOMPLETE, 0, 0, 0},
        {"?x\r\n", REPLY_MALFORMED, 0, 0, 0},
        {":01\r\n", REPLY_MALFORMED, 0, 0, 0},
        {":-0\r\n", REPLY_MALFORMED, 0, 0, 0},
        {":9223372036854775808\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"$-2\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"$2\r\nabc\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"*-2\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"+a\rb\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"+a\nb\r\n", REPLY_MALFORMED, 0, 0, 0},
        {"*1\r\n!\r\n", REPLY_MALFORMED, 0, 0, 0},
    };
    int failed = 0;
    for (const selfCase &c : cases) {
        failed += selfTestCase(c.input, c.expect, c.type, c.nleaves, c.length) ? 0 : 1;
    }
    // A long stream of pipelined replies is consumed reply by reply.
    std::string stream;
    for (int i = 0; i < 1000; i++) {
        stream += (i % 2) ? "+PONG\r\n" : "*2\r\n$1\r\na\r\n*1\r\n:5\r\n";
    }
    replyParser rp;
    size_t pos = 0;
    int count = 0;
    while (pos < stream.size()) {
        if (replyParse(rp, std::string_view(stream).substr(pos)) != REPLY_DONE) {
            break;
        }
        pos += rp.reply.length;
        replyParserReset(rp);
        count++;
    }
    if (count != 1000) {
        fprintf(stderr, "parser self-test failed on a pipelined stream: %d replies\n", count);
        failed++;
    }
    // The blocking set-up connection: a request goes out unchanged, and
    // replies split over many small writes (and a large one that makes the
    // buffer grow and compact) come back one by one.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        benchSyncConn sc;
        sc.fd = sv[0];
        std::string big(100000, 'b');
        std::string replies = "+OK\r\n$100000\r\n" + big + "\r\n*2\r\n:1\r\n-ERR no\r\n";
        bool ok = syncSend(sc, "*1\r\n$4\r\nPING\r\n");
        char got[14];
        ok = ok && read(sv[1], got, sizeof(got)) == 14 && memcmp(got, "*1\r\n$4\r\nPING\r\n", 14) == 0;
        std::thread writer([&] {
            for (size_t i = 0; i < replies.size(); i += 997) {
                size_t n = std::min<size_t>(997, replies.size() - i);
                if (write(sv[1], replies.data() + i, n) != static_cast<ssize_t>(n)) {
                    break;
                }
            }
            close(sv[1]);
        });
        benchReply r;
        ok = ok && syncRead(sc, &r) && r.type == '+' && r.text == "OK";
        ok = ok && syncRead(sc, &r) && r.type == '$' && r.text == big;
        ok = ok && syncRead(sc, &r) && r.type == '*' && r.integer == 2 && r.nleaves == 1;
        ok = ok && !syncRead(sc, &r) && sc.error == "connection closed by the server";
        writer.join();
        close(sv[0]);
        if (!ok) {
            fprintf(stderr, "parser self-test failed on the blocking connection: %s\n", sc.error.c_str());
            failed++;
        }
    } else {
        fprintf(stderr, "parser self-test: socketpair: %s\n", strerror(errno));
        failed++;
    }
    printf("parser self-test: %s\n", failed ? "FAILED" : "ok");
    return failed ? BENCH_EXIT_FAILURE : 0;
}

// ---------------------------------------------------------------------------
// Command line

static void usage(FILE *out) {
    fprintf(out,
            "Usage: tarnex-benchmark [-h <host>] [-p <port>] [-s <socket>] [-c <clients>]\n"
            "                        [-n <requests>] [-P <pipeline>] [-d <size>] [-t <tests>] [-q]\n"
            "                        [--threads <n>] [--server-pid <pid>] [--jobs <n>] [--spread <s>]\n\n"
            " -h <host>          Server host name (default 127.0.0.1)\n"
            " -p <port>          Server port (default 7711)\n"
            " -s <socket>        Server Unix socket (overrides host and port)\n"
            " -c <clients>       Number of parallel connections (default 50)\n"
            " -n <requests>      Total number of requests per test (default 100000)\n"
            " -P <pipeline>      Requests written together per connection (default 1)\n"
            " -d <size>          Job body size in bytes for the job tests (default 64)\n"
            " -t <tests>         Comma-separated tests or groups to run (default all)\n"
            " -q                 Quiet: one line per test\n"
            " --threads <n>      Split the connections over n threads (default 1)\n"
            " --server-pid <pid> Server process for CPU accounting (default: the\n"
            "                    process listening on the target socket); its CPU\n"
            "                    time is its threads' run time, or clock ticks where the\n"
            "                    kernel gives no run time\n"
            " --jobs <n>         Jobs added by the memory and stall tests (default 1000000)\n"
            " --spread <s>       stall: the jobs come due over 1..s seconds (default 60)\n"
            " --self-test        Check the reply parser on built-in inputs and exit\n"
            " --version          Print the version line and exit\n"
            " --help             This help\n\n"
            "Tests (the job tests leave their jobs on the server; memory and stall\n"
            "run only when -t names them):\n");
    for (const benchTest &t : bench_tests) {
        fprintf(out, " %-18s %s (group %s%s)\n", t.name, t.description, t.group,
                t.named_only ? ", only when named" : "");
    }
}

[[noreturn]] static void usageError(const std::string &message) {
    fprintf(stderr, "tarnex-benchmark: %s\n\n", message.c_str());
    usage(stderr);
    exit(BENCH_EXIT_USAGE);
}

static long long parseOptionNumber(const char *opt, const char *val, long long min, long long max) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(val, &end, 10);
    if (errno != 0 || end == val || *end != '\0' || v < min || v > max) {
        char msg[256];
        snprintf(msg, sizeof(msg), "invalid value for %s: %s (expected %lld to %lld)", opt, val, min, max);
        usageError(msg);
    }
    return v;
}

static void parseOptions(int argc, char **argv, benchConfig &cfg) {
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--help") {
            usage(stdout);
            exit(0);
        }
        if (a == "--version") {
            serverPrintVersion(stdout, "benchmark");
            exit(0);
        }
        if (a == "-q") {
            cfg.quiet = true;
            continue;
        }
        bool takes_value = a == "-h" || a == "-p" || a == "-s" || a == "-c" || a == "-n" || a == "-P" ||
                           a == "-d" || a == "-t" || a == "--threads" || a == "--server-pid" || a == "--jobs" ||
                           a == "--spread";
        if (!takes_value) {
            usageError(std::string("unknown option ") + argv[i]);
        }
        if (i + 1 >= argc) {
            usageError(std::string("option ") + argv[i] + " needs a value");
        }
        const char *v = argv[++i];
        if (a == "-h") {
            cfg.host = v;
        } else if (a == "-p") {
            cfg.port = static_cast<int>(parseOptionNumber("-p", v, 1, 65535));
        } else if (a == "-s") {
            cfg.unixsocket = v;
        } else if (a == "-c") {
            cfg.connections = static_cast<int>(parseOptionNumber("-c", v, 1, 100000));
        } else if (a == "-n") {
            cfg.requests = parseOptionNumber("-n", v, 1, 1000000000000LL);
        } else if (a == "-P") {
            cfg.pipeline = static_cast<int>(parseOptionNumber("-P", v, 1, 1000000));
        } else if (a == "-d") {
            cfg.bodysize = static_cast<int>(parseOptionNumber("-d", v, 0, 512 * 1024 * 1024));
        } else if (a == "--threads") {
            cfg.threads = static_cast<int>(parseOptionNumber("--threads", v, 1, 256));
        } else if (a == "--jobs") {
            cfg.jobs = parseOptionNumber("--jobs", v, 1, 1000000000LL);
        } else if (a == "--spread") {
            cfg.spread = static_cast<int>(parseOptionNumber("--spread", v, 1, 3600));
        } else if (a == "--server-pid") {
            cfg.server_pid = static_cast<long>(parseOptionNumber("--server-pid", v, 1, 1LL << 31));
        } else {
            std::string_view list = v;
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view name = list.substr(0, comma);
                if (!name.empty()) {
                    cfg.tests.emplace_back(name);
                }
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (cfg.tests.empty()) {
                usageError(std::string("no test named in -t ") + v);
            }
        }
    }
    for (const std::string &name : cfg.tests) {
        bool known = false;
        for (const benchTest &t : bench_tests) {
            known = known || name == t.name || name == t.group;
        }
        if (!known) {
            usageError("unknown test " + name);
        }
    }
}

static bool testSelected(const benchConfig &cfg, const benchTest &t) {
    if (cfg.tests.empty()) {
        return !t.named_only;
    }
    for (const std::string &name : cfg.tests) {
        if (name == t.name || (name == t.group && !t.named_only)) {
            return true;
        }
    }
    return false;
}

int main(int argc, char **argv) {
    // Worker threads allocate; the accounting must be atomic before any exists.
    zmalloc_enable_thread_safeness();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--self-test") == 0) {
            return selfTest();
        }
    }
    benchConfig cfg;
    parseOptions(argc, argv, cfg);
    cfg.body.assign(static_cast<size_t>(cfg.bodysize), 'x');
    signal(SIGPIPE, SIG_IGN);

    long pid = cfg.server_pid > 0 ? cfg.server_pid : findServerPid(cfg);
    uint64_t probe = 0;
    if (pid > 0 && !readProcessCpu(pid, &probe)) {
        fprintf(stderr, "tarnex-benchmark: cannot read /proc/%ld/stat: server cpu n/a\n", pid);
        pid = 0;
    }

    int status = 0;
    for (const benchTest &t : bench_tests) {
        if (!testSelected(cfg, t)) {
            continue;
        }
        benchResult res;
        if (!runTest(cfg, t, pid, res)) {
            for (const std::string &e : res.conn_errors) {
                fprintf(stderr, "%s: %s\n", t.name, e.c_str());
            }
            return BENCH_EXIT_FAILURE;
        }
        reportTest(cfg, t, res);
        if (testFailed(res)) {
            status = BENCH_EXIT_FAILURE;
        }
    }
    return status;
}
