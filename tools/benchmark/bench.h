#pragma once
// tarnex-benchmark's shared records: the run's configuration, the test
// table's row, the connections of the event loop and what a test's set-up
// hands to its timed phase. The program's files:
//   main.cpp        options, one test from connection to report, main
//   loop.cpp        the event loop driving the connections of a test
//   workloads.cpp   the test table: requests, reply checks, set-up, clean-up
//   proc_probe.cpp  the server's CPU time, from /proc
// Replies are read with libtarnex's parser; requests encoded with its
// appendCommand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/client.h"

struct benchConfig {
    std::vector<tarnex::Endpoint> nodes;  // -h/-p/-s, or --nodes; connection i uses nodes[i % size]
    int connections = 50;
    long long requests = 100000;  // total over all connections, never exceeded
    int pipeline = 1;
    int threads = 1;
    int bodysize = 64;            // job body size for the job workloads
    long long jobs = 1000000;     // jobs of the memory and stall tests
    int spread = 60;              // stall: DELAY values run 1..spread seconds
    int replicate = 0;            // addjob: REPLICATE n; 0: the server's default
    bool async = false;           // addjob: ASYNC
    bool job_options = false;     // memory: the jobs use a priority, a delivery limit and back-off
    bool keep_jobs = false;       // leave the jobs the tests add on the server
    int stall_seconds = 30;       // a worker whose connections all go this long without a reply gives up
    bool quiet = false;
    long server_pid = 0;          // 0: look the listeners up in /proc
    std::vector<std::string> tests;
    std::string body;             // bodysize bytes, built once
    std::string addjob_request;   // the addjob test's request, encoded once
    std::string user;             // --user: AUTH as this user (with -a)
    std::string password;         // -a: AUTH on every connection; empty: none
    tarnex::TlsOptions tls;       // --tls and the files it uses
    std::shared_ptr<tarnex::TlsContext> tls_context;  // built once from tls when enabled
};

// Connects a blocking connection to cfg.nodes[node], over TLS with --tls,
// and logs in with -a (and --user) before handing it over.
[[nodiscard]] tarnex::Error benchConnect(const benchConfig &cfg, size_t node, tarnex::Connection &sc);

inline constexpr int BENCH_EXIT_FAILURE = 1;
inline constexpr int BENCH_EXIT_USAGE = 2;
inline constexpr size_t BENCH_READ_SIZE = 16384;
inline constexpr size_t BENCH_ERROR_SAMPLES = 5;
inline constexpr size_t BENCH_ID_LEN = 40;

uint64_t nowNs();

// What a test's set-up step hands to its timed phase and its report. Shared
// by every connection and thread; the timed phase only reads it, apart from
// the atomic cursor.
struct benchShared {
    std::vector<std::string> ids;     // job IDs made by the set-up step
    bool remove_ids = false;          // the clean-up removes ids (they are still on the server)
    std::atomic<size_t> next_id{0};   // the next of ids to hand out
    uint64_t deadline = 0;            // nowNs() at which the timed phase ends; 0: -n ends it
    long long qlen_before = 0;        // stall: jobs in its queue before the set-up
    long long qlen_at_start = 0;      // stall: jobs queued when the timed phase began
    std::string note;                 // appended to the test's report
    bool failed = false;              // the note reports a failure
};

struct benchConn {
    tarnex::Transport io;         // closed: the connection failed
    bool read_waits_write = false;   // a TLS read resumes when the socket turns writable
    bool write_waits_read = false;   // a TLS write resumes when the socket turns readable
    int id = 0;
    size_t node = 0;              // index into benchConfig::nodes
    std::string out;              // bytes of the current batch
    size_t out_sent = 0;
    tarnex::ReplyParser parser;
    uint64_t batch_start = 0;     // when the batch's first write happened
    int batch_pending = 0;        // replies of the batch not yet received
    long long built = 0;          // requests generated on this connection
    long long replied = 0;        // replies seen before the current one
    int unit_left = 0;            // sequential tests: requests left in the unit
    bool want_write = false;
    bool done = false;
    std::string queue;            // per-connection queue name, when a test has one
    std::string token;            // a value carried from a reply (a job ID)
    std::string added;            // IDs of the jobs this connection added and left, 40 bytes each
    long long counted = 0;        // occurrences of the test's counted event
    benchShared *shared = nullptr;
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
    bool (*setup)(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) = nullptr;
    // Sees every reply of the timed phase, in order per connection. False
    // for a reply the request should not get, with the reason in why; error
    // replies are counted by the loop whatever the hook answers.
    bool (*on_reply)(const benchConfig &cfg, benchConn &conn, const tarnex::ReplyView &reply,
                     std::string &why) = nullptr;
    // Run over a new blocking connection after the timed phase.
    bool (*finish)(const benchConfig &cfg, benchShared &shared, tarnex::Connection &sc, std::string &err) = nullptr;
    // Requests of one unit of work that each need the previous reply: they
    // go out one at a time whatever -P says, and -n is rounded down to whole
    // units so that no unit is left half done.
    int sequence = 1;
    const char *unit_name = nullptr;     // the report adds the rate of units
    // The report adds the number of these events (conn.counted); any is a
    // failure, because the test then measured something else.
    const char *counted_name = nullptr;
    bool named_only = false;             // long or large: runs only when -t names it
    // The test's jobs stay on the server until it ends: it runs in rounds
    // that each add at most what the server's memory limit leaves room
    // for, and the jobs of a round are removed, off the clock, before the
    // next one.
    bool accumulates = false;
};

extern const benchTest bench_tests[];
extern const size_t bench_tests_count;

// Encodes the addjob test's request into cfg.addjob_request.
void prepareWorkloads(benchConfig &cfg);
// Removes the jobs a test left: the set-up's IDs (when shared.remove_ids)
// and those the connections collected, each on the node that made it, with
// FASTACK. False, with the reason in err, when a node could not be reached.
bool removeAddedJobs(const benchConfig &cfg, benchShared &shared, const std::vector<benchConn> &conns,
                     long long *removed, std::string &err);

// The most jobs of cfg.bodysize bytes a round may add to the first node:
// what fits in 60% of its memory limit beside what it uses now.
long long roundJobs(const benchConfig &cfg, std::string &err);

// A reply as the failure messages show it: type byte and text, shortened.
std::string describeReply(const tarnex::ReplyView &r);

// ---------------------------------------------------------------------------
// The event loop (loop.cpp)

struct benchWorker {
    std::vector<benchConn *> conns;
    std::vector<uint64_t> latencies;  // nanoseconds, one per reply
    long long replies = 0;
    long long error_replies = 0;
    long long lost = 0;               // requests sent whose reply never came
    long long unexpected = 0;         // replies the test's hook refused
    std::string first_error;          // the first error reply this worker saw
    std::vector<std::string> unexpected_samples;
    std::vector<std::string> conn_errors;
};

struct benchRun {
    const benchConfig *cfg;
    const benchTest *test;
    std::atomic<long long> budget;    // requests not yet claimed by a batch
    uint64_t deadline = 0;            // nowNs() after which nothing is claimed; 0: none
    // Set by the first error reply: nothing more is claimed, so a server
    // that refuses (over its memory limit, say) is not sent the rest.
    std::atomic<bool> stopped{false};
};

// Drives the worker's connections (connected, non-blocking; those closed
// are skipped) until the budget is spent and every reply is in. The
// connections stay open for another round unless they failed. When none of
// them has moved for cfg->stall_seconds (a server that stopped answering,
// or an ADDJOB waiting without a time-out for a replication that cannot
// happen), every open one fails with the reason.
void workerLoop(benchRun &run, benchWorker &w);

// ---------------------------------------------------------------------------
// The server's CPU time (proc_probe.cpp)

// CPU time of a process in nanoseconds; false when unreadable.
bool readProcessCpu(long pid, uint64_t *ns);
// The process listening on the endpoint's socket; 0 when none is found.
long findServerPid(const tarnex::Endpoint &ep);
