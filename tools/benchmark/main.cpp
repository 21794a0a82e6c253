// tarnex-benchmark: load generator for tarnex-server.
//
// Drives many connections from one epoll loop (or a few loops, one per
// thread), each connection sending a batch of up to -P requests and waiting
// for all of its replies before sending the next batch. Every reply is parsed
// completely, so a fast but malformed or erroneous answer is noticed, and its
// latency is measured from the write of its batch. For every test it prints
// the request rate, latency percentiles and the servers' CPU time per request
// (read from /proc before and after the timed phase).
//
// The first error reply stops a test: nothing more is sent, and the report
// names that reply once. After each test the jobs it added are removed.

#include "bench.h"
#include "../common/cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>


// ---------------------------------------------------------------------------
// One test from connection to report

struct benchResult {
    // Counts each parsed reply, error replies included, so the request rate and the CPU time per
    // request cover both.
    long long replies = 0;
    long long error_replies = 0;
    long long lost = 0;           // sent without a reply
    long long unsent = 0;         // never sent, every connection having failed
    // Sum of the timed rounds alone; the removal of jobs between rounds is left out.
    double seconds = 0;
    // Nanoseconds, one entry per reply. runTest merges the workers' vectors and sorts the whole,
    // which percentileMs and the maximum in reportTest rely on.
    std::vector<uint64_t> latencies;
    long long unexpected = 0;     // replies the test's hook refused
    long long counted = 0;        // the test's counted events
    int rounds = 0;               // timed rounds, the jobs removed between them
    long long round_size = 0;     // most requests of one round
    std::string first_error;      // the error reply that stopped the test
    long long stopped_unsent = 0; // requests the stop kept from being sent
    // At most BENCH_ERROR_SAMPLES distinct texts; unexpected holds the full count.
    std::vector<std::string> unexpected_samples;
    // Also takes set-up, finish and job removal failures, not just connection ones. A single entry
    // is enough for testFailed.
    std::vector<std::string> conn_errors;
    // False when one of the server processes could not be read in one of the rounds; cpu_usec then
    // stays 0 and must not be printed as a figure.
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
    // An empty vector has no rank to pick, and rank 1 would read past its end.
    if (sorted.empty()) {
        return 0;
    }
    // Adding 9999 rounds the division up: for p99 of 150 latencies, 150 * 9900 = 1485000 becomes
    // 1494999, and the division gives rank 149 for the exact 148.5.
    size_t rank = (sorted.size() * per_10000 + 9999) / 10000;
    // Ranks count from 1, hence the index rank - 1 below. The lower bound matters for a per_10000
    // of 0, which would otherwise give rank 0 and wrap the index around.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1e6;
}

// Connects to one node and logs in when a password is set. The outcome is carried by the returned
// error alone: a failed connect, a failed AUTH exchange and an AUTH the server refused all come
// back as not ok.
tarnex::Error benchConnect(const benchConfig &cfg, size_t node, tarnex::Connection &sc) {
    tarnex::Error e = sc.connect(cfg.nodes[node], tarnex::Timeouts{}, cfg.tls_context.get());
    if (!e.ok() || cfg.password.empty()) {
        return e;
    }
    // A server user is optional: without one the password is sent as the single argument of AUTH,
    // with one the name goes first.
    tarnex::Result<tarnex::Reply> r = cfg.user.empty() ? sc.call({"AUTH", cfg.password})
                                                       : sc.call({"AUTH", cfg.user, cfg.password});
    if (!r.ok()) {
        return r.error();
    }
    // A call can succeed and still carry an error reply, so a refused password is only seen here.
    // Without this check the refusal would surface later, as errors in the middle of a test.
    if (r.value().isError()) {
        return tarnex::Error{tarnex::ErrorKind::NoAuth, "AUTH refused: " + r.value().str};
    }
    return e;
}

// Adapts benchConnect to the bool and message style of runTest; err is written only on failure.
static bool connectTo(const benchConfig &cfg, size_t node, tarnex::Connection &sc, std::string &err) {
    tarnex::Error e = benchConnect(cfg, node, sc);
    if (!e.ok()) {
        err = e.message;
        return false;
    }
    return true;
}

// Sums the CPU time of all servers, in nanoseconds. A partial sum would look like a cheaper
// server, so one unknown or unreadable process fails the whole reading, as does an empty list.
static bool readServersCpu(const std::vector<long> &pids, uint64_t *ns) {
    uint64_t sum = 0;
    for (long pid : pids) {
        uint64_t one = 0;
        if (pid <= 0 || !readProcessCpu(pid, &one)) {
            return false;
        }
        sum += one;
    }
    *ns = sum;
    return !pids.empty();
}

// False when the test could not run at all (connect or set-up failure).
static bool runTest(const benchConfig &cfg, const benchTest &test, const std::vector<long> &server_pids,
                    benchResult &res) {
    std::string err;
    // The state the test's hooks pass to each other: each connection keeps a pointer to it, so it
    // is declared before conns and outlives them.
    benchShared shared;
    // The set-up runs on a connection of its own to the first node, before the load connections
    // exist and outside the timed phase.
    if (test.setup != nullptr) {
        tarnex::Connection sc;
        if (!connectTo(cfg, 0, sc, err)) {
            res.conn_errors.push_back(err);
            return false;
        }
        bool ok = test.setup(cfg, shared, sc, err);
        if (!ok) {
            res.conn_errors.push_back("set-up failed: " + err);
            // A set-up that failed halfway may already have added jobs, so they are removed here
            // too. No load connection exists yet, hence the empty list. The removal has its own
            // error string, and its failure is reported next to the first one.
            long long removed = 0;
            std::string rerr;
            if (!cfg.keep_jobs && !removeAddedJobs(cfg, shared, {}, &removed, rerr)) {
                res.conn_errors.push_back(rerr);
            }
            return false;
        }
    }
    // A test without a request hook consists of its set-up alone. It returns before any load
    // connection is opened, and timed = false makes reportTest print the note instead of rates and
    // latencies.
    if (test.request == nullptr) {
        res.timed = false;
        res.note = shared.note;
        res.note_failed = shared.failed;
        long long removed = 0;
        if (!cfg.keep_jobs && !removeAddedJobs(cfg, shared, {}, &removed, err)) {
            res.conn_errors.push_back(err);
        }
        return true;
    }
    // connNextBatch claims whole units, so the budget is rounded down to a multiple of the
    // sequence: with -n 100000 and units of 3 requests it is 99999. Otherwise the last claim could
    // be a partial unit. For a sequence of 1 nothing is cut.
    long long budget = cfg.requests - cfg.requests % test.sequence;
    // With a deadline the clock ends the run: claimRequests compares it with nowNs(), and the
    // budget is only made too large to run out first. -n then plays no part, so the check for a
    // whole unit is skipped as well.
    if (shared.deadline != 0) {
        budget = LLONG_MAX;
    } else if (budget == 0) {
        char msg[128];
        snprintf(msg, sizeof(msg), "-n %lld is less than one unit of %d requests", cfg.requests, test.sequence);
        res.conn_errors.emplace_back(msg);
        return false;
    }

    // Sized once and never resized: the workers and the epoll events hold pointers to the
    // elements, which a reallocation would leave dangling.
    std::vector<benchConn> conns(static_cast<size_t>(cfg.connections));
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].id = static_cast<int>(i);
        conns[i].node = i % cfg.nodes.size();
        conns[i].shared = &shared;
        tarnex::Connection c;
        // Connecting and logging in go through a blocking-style Connection; only when both
        // succeeded does the benchConn take over the transport. On a failure, the connections
        // before i are the ones that hold something to close.
        if (!connectTo(cfg, conns[i].node, c, err)) {
            res.conn_errors.push_back(err);
            for (size_t j = 0; j < i; j++) {
                conns[j].io.close();
            }
            return false;
        }
        conns[i].io = c.release();
    }

    // No more threads than connections, so that each worker has at least one connection to drive.
    int nthreads = std::min(cfg.threads, cfg.connections);
    // Created once for all rounds, so the counters, latencies and errors of a worker add up over
    // the whole test.
    std::vector<benchWorker> workers(static_cast<size_t>(nthreads));
    for (size_t i = 0; i < conns.size(); i++) {
        // Deals the connections out in turn: 5 connections over 2 workers give 0, 2, 4 to the
        // first and 1, 3 to the second.
        workers[i % workers.size()].conns.push_back(&conns[i]);
    }
    // An even share of the budget, e.g. 100000 / 4 = 25000 per thread, plus one pipeline. It is
    // only an estimate: the threads claim from a common budget, so a faster one may pass its share
    // and let the vector grow.
    for (benchWorker &w : workers) {
        // Bounded: a huge -n, or a run until a deadline, grows the vector
        // as replies come instead.
        w.latencies.reserve(static_cast<size_t>(std::min<long long>(budget / nthreads, 1 << 22) + cfg.pipeline));
    }

    // One round covers the whole budget unless the test piles up jobs on the server. Then
    // roundJobs limits how many are added before they are removed again. With --keep-jobs nothing
    // may be removed, so there is nothing to split.
    long long round = budget;
    if (test.accumulates && !cfg.keep_jobs) {
        round = roundJobs(cfg, err);
        if (round < 0) {
            res.conn_errors.push_back("reading the memory limit: " + err);
            for (benchConn &c : conns) {
                c.io.close();
            }
            return false;
        }
    }
    benchRun run{.cfg = &cfg, .test = &test, .budget = {0}, .deadline = shared.deadline};
    // Once false it stays false: the short-circuits below then skip further readings, and the
    // result is reported as n/a.
    bool cpu_ok = true;
    uint64_t elapsed = 0;
    uint64_t cpu_used = 0;
    long long remaining = budget;
    while (remaining > 0) {
        // For a budget of 250000 and a round of 100000 this gives rounds of 100000, 100000 and
        // 50000.
        long long this_round = std::min(remaining, round);
        // Must be set before the workers start, as they claim from it at once. No worker of the
        // previous round is still running here.
        run.budget.store(this_round);
        uint64_t cpu_before = 0;
        uint64_t cpu_after = 0;
        cpu_ok = cpu_ok && readServersCpu(server_pids, &cpu_before);
        // The clock and the CPU readings enclose just the worker loops, so connecting, set-up and
        // job removal do not count.
        uint64_t start = nowNs();
        // A single worker runs on the main thread and spares the start of another one.
        if (nthreads == 1) {
            workerLoop(run, workers[0]);
        } else {
            std::vector<std::thread> threads;
            for (benchWorker &w : workers) {
                threads.emplace_back(workerLoop, std::ref(run), std::ref(w));
            }
            // After the joins no other thread touches the workers, the connections or the budget,
            // so the code below reads them without locks.
            for (std::thread &t : threads) {
                t.join();
            }
        }
        elapsed += nowNs() - start;
        cpu_ok = cpu_ok && readServersCpu(server_pids, &cpu_after);
        // After a failed reading this difference means nothing, but cpu_ok is then false and the
        // sum is never used.
        cpu_used += cpu_after - cpu_before;
        // What no connection claimed. It is above 0 when the run stopped early, passed its
        // deadline or lost its connections.
        long long left = std::max<long long>(run.budget.load(), 0);
        // Only claimed requests are taken off: a round of 1000 that ends with 200 unclaimed lowers
        // remaining by 800.
        remaining -= this_round - left;
        res.rounds++;
        // With every connection closed a further round could claim nothing, remaining would never
        // fall and the loop would not end.
        bool all_failed = std::all_of(conns.begin(), conns.end(), [](const benchConn &c) { return !c.io.open(); });
        if (run.stopped.load() || all_failed || shared.deadline != 0 || remaining == 0) {
            break;
        }
        // Off the clock: the round's jobs leave before the next round adds more.
        long long removed = 0;
        // Reached only when another round follows. The jobs of the last round are left to the
        // removal at the end of the test, which comes after the finish hook. When this removal
        // fails, the added lists are kept, so that one tries them again.
        if (!removeAddedJobs(cfg, shared, conns, &removed, err)) {
            res.conn_errors.push_back(err);
            break;
        }
        // These jobs are gone; left in the lists, they would be handed to the next removal once
        // more.
        for (benchConn &c : conns) {
            c.added.clear();
        }
    }
    res.round_size = round;
    // The load connections end before the finish hook runs; it gets a fresh connection.
    for (benchConn &c : conns) {
        c.io.close();
    }
    if (cpu_ok) {
        res.cpu_known = true;
        res.cpu_usec = static_cast<double>(cpu_used) / 1e3;
    }
    res.seconds = static_cast<double>(elapsed) / 1e9;
    for (benchWorker &w : workers) {
        res.replies += w.replies;
        res.error_replies += w.error_replies;
        res.lost += w.lost;
        res.unexpected += w.unexpected;
        res.latencies.insert(res.latencies.end(), w.latencies.begin(), w.latencies.end());
        // The first in worker order, not in time: with several threads, more than one may have met
        // an error reply before it saw the stop.
        if (res.first_error.empty()) {
            res.first_error = w.first_error;
        }
        for (std::string &s : w.unexpected_samples) {
            // Each worker has weeded out duplicates only among its own samples, so the same text
            // can arrive from several of them.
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
    if (res.error_replies > 0) {
        res.stopped_unsent = shared.deadline != 0 ? 0 : remaining;
    } else {
        res.unsent = shared.deadline != 0 ? 0 : remaining;
    }
    // percentileMs and the maximum in reportTest need ascending order over all workers, not per
    // worker.
    std::sort(res.latencies.begin(), res.latencies.end());

    // Runs before the removal, while the test's jobs may still be on the server. A failure is
    // recorded but does not discard the measurements: runTest still returns true, and testFailed
    // sees the entry.
    if (test.finish != nullptr) {
        tarnex::Connection sc;
        bool ok = connectTo(cfg, 0, sc, err) && test.finish(cfg, shared, sc, err);
        if (!ok) {
            res.conn_errors.push_back("after the run: " + err);
        }
    }
    long long removed = 0;
    if (!cfg.keep_jobs && !removeAddedJobs(cfg, shared, conns, &removed, err)) {
        res.conn_errors.push_back(err);
    }
    // Copied last, because the finish hook also receives shared and can still set both.
    res.note = shared.note;
    res.note_failed = shared.failed;
    return true;
}

// Problems go to stderr and figures to stdout, so redirected results stay free of diagnostics.
static void reportTest(const benchConfig &cfg, const benchTest &test, const benchResult &res) {
    for (const std::string &e : res.conn_errors) {
        fprintf(stderr, "%s: %s\n", test.name, e.c_str());
    }
    if (res.error_replies > 0) {
        // Once per test: the first error reply stopped it.
        fprintf(stderr,
                "%s: stopped by the server's error reply -%s (%lld error replies to the requests in flight, "
                "%lld requests not sent)\n",
                test.name, res.first_error.c_str(), res.error_replies, res.stopped_unsent);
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
        // Redirected output is block buffered; flushing lets each result appear before the next
        // test, which may run long.
        fflush(stdout);
        return;
    }
    // Based on the replies received, not the requests planned, so a test cut short still gives the
    // rate it reached.
    double rps = res.seconds > 0 ? static_cast<double>(res.replies) / res.seconds : 0;
    double p50 = percentileMs(res.latencies, 5000);
    double p99 = percentileMs(res.latencies, 9900);
    double p999 = percentileMs(res.latencies, 9990);
    // back() is undefined on an empty vector, as after a test in which no reply came.
    double pmax = res.latencies.empty() ? 0 : static_cast<double>(res.latencies.back()) / 1e6;
    // The test's own figures, in the order the quiet line appends them.
    std::vector<std::string> extras;
    char buf[320];
    if (test.unit_name != nullptr) {
        // A unit takes sequence requests: 3000 requests per second with units of 3 are 1000 units
        // per second.
        snprintf(buf, sizeof(buf), "%.2f %s per second", rps / test.sequence, test.unit_name);
        extras.emplace_back(buf);
    }
    if (test.counted_name != nullptr) {
        snprintf(buf, sizeof(buf), "%lld %s", res.counted, test.counted_name);
        extras.emplace_back(buf);
    }
    if (res.rounds > 1) {
        snprintf(buf, sizeof(buf), "%d rounds of at most %lld jobs, removed between rounds", res.rounds,
                 res.round_size);
        extras.emplace_back(buf);
    }
    if (!res.note.empty()) {
        // Added directly, not through buf, which would cut a long note.
        extras.push_back(res.note);
    }
    char cpu[64];
    // Divides by replies, so it guards against a test without one. The value is printed only when
    // cpu_known is set.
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
        // The same limit runTest applies, so the line names the threads that really ran, not those
        // asked for.
        int threads = std::min(cfg.threads, cfg.connections);
        printf("====== %s ======\n", test.name);
        printf("  %lld requests completed in %.3f seconds\n", res.replies, res.seconds);
        // connNextBatch sends the requests of a unit one at a time whatever -P says, so the
        // pipeline is given as 1 here.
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
    // This decides the exit status, not whether figures are printed. Counted events alone are
    // enough, and so is a failed removal of jobs, through conn_errors.
    return !res.conn_errors.empty() || res.error_replies > 0 || res.unexpected > 0 || res.counted > 0 ||
           res.lost > 0 || res.unsent > 0 || res.note_failed;
}

// ---------------------------------------------------------------------------
// Command line

static void usage(FILE *out) {
    fprintf(out,
            "Usage: tarnex-benchmark [-h <host>] [-p <port>] [-s <socket>] [--nodes <list>] [-c <clients>]\n"
            "                        [-n <requests>] [-P <pipeline>] [-d <size>] [-t <tests>] [-q]\n"
            "                        [--threads <n>] [--server-pid <pid>] [--jobs <n>] [--spread <s>]\n"
            "                        [--replicate <n>] [--async] [--job-options] [--keep-jobs]\n"
            "                        [--stall-timeout <s>]\n"
            "                        [--tls [--cacert <file>] [--cacert-dir <dir>] [--cert <file>]\n"
            "                        [--key <file>] [--sni <name>]] [-a <password> [--user <name>]]\n\n"
            " -h <host>          Server host name (default 127.0.0.1)\n"
            " -p <port>          Server port (default 7711)\n"
            " -s <socket>        Server Unix socket (overrides host and port)\n"
            " --nodes <list>     Comma-separated host:port of several nodes; connection i\n"
            "                    goes to node i modulo their number (overrides -h, -p, -s);\n"
            "                    set-up steps use the first node\n"
            " -a <password>      AUTH with this password on every connection\n"
            " --user <name>      With -a, log in as this user (AUTH <name> <password>)\n"
            " -c <clients>       Number of parallel connections (default 50)\n"
            " -n <requests>      Total number of requests per test (default 100000)\n"
            " -P <pipeline>      Requests written together per connection (default 1)\n"
            " -d <size>          Job body size in bytes for the job tests (default 64)\n"
            " -t <tests>         Comma-separated tests or groups to run (default all)\n"
            " -q                 Quiet: one line per test\n"
            " --threads <n>      Split the connections over n threads (default 1)\n"
            " --server-pid <pid> Server process for CPU accounting (default: the\n"
            "                    processes listening on the target sockets, their CPU\n"
            "                    times summed); its CPU time is its threads' run time, or\n"
            "                    clock ticks where the kernel gives no run time\n"
            " --jobs <n>         Jobs added by the memory and stall tests (default 1000000)\n"
            " --spread <s>       stall: the jobs come due over 1..s seconds (default 60)\n"
            " --replicate <n>    addjob: ADDJOB ... REPLICATE n (default: the server's)\n"
            " --async            addjob: ADDJOB ... ASYNC\n"
            " --job-options      memory: ADDJOB ... PRIORITY 1 MAXDELIVERIES 5 BACKOFF\n"
            " --keep-jobs        Leave the jobs the tests add on the server (by default\n"
            "                    each test removes them with FASTACK when it ends)\n"
            " --stall-timeout <s> Give up on a test when no connection has had a reply\n"
            "                    for s seconds (default 30)\n"
            " --tls              Connect with TLS (to the servers' tls-port); the server's\n"
            "                    certificate must verify against the CA certificates and\n"
            "                    name the host (an address: among its IP entries), or\n"
            "                    the --sni name when given\n"
            " --cacert <file>    CA certificates (PEM) to verify the server with (default:\n"
            "                    the system's)\n"
            " --cacert-dir <dir> A directory of hashed CA certificates, the same\n"
            " --cert <file>      Client certificate (PEM), for tls-auth-clients yes\n"
            " --key <file>       Its private key (default: in the --cert file)\n"
            " --sni <name>       Server name to send and to check the certificate against\n"
            " --help             This help\n"
            " --version          The version\n\n"
            "The first error reply stops a test; the report names it.\n"
            "Tests (memory and stall run only when -t names them):\n");
    // The list comes from the same table that parseOptions checks -t against and main runs, so a
    // new test shows up here by itself.
    for (size_t i = 0; i < bench_tests_count; i++) {
        const benchTest &t = bench_tests[i];
        fprintf(out, " %-18s %s (group %s%s)\n", t.name, t.description, t.group,
                t.named_only ? ", only when named" : "");
    }
}

static const cmdline::Program BENCH_PROGRAM = {"tarnex-benchmark", usage};

[[noreturn]] static void usageError(const std::string &message) {
    cmdline::usageError(BENCH_PROGRAM, message);
}

// Callers narrow the result to int or long without a further check, so max must fit the field it
// is stored in.
static long long parseOptionNumber(const char *opt, const char *val, long long min, long long max) {
    std::string expected = std::to_string(min) + " to " + std::to_string(max);
    return cmdline::number(BENCH_PROGRAM, opt, val, min, max, expected.c_str());
}

// The views point into the caller's text, which must outlive them; option values do, being part of
// argv. Empty items are dropped: "a,,b," gives a and b, and "," gives an empty list, which the
// callers refuse.
static std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma, find returns npos and substr takes all that is left.
        std::string_view name = list.substr(0, comma);
        if (!name.empty()) {
            out.push_back(name);
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

static void parseOptions(int argc, char **argv, benchConfig &cfg) {
    // Long options without a short form get codes past any character.
    enum : int {
        // 256 is the first value no single-character option can have, so the switch can tell both
        // kinds apart.
        OPT_HELP = 256, OPT_VERSION, OPT_ASYNC, OPT_KEEP_JOBS, OPT_TLS, OPT_CACERT, OPT_CACERT_DIR, OPT_CERT,
        OPT_KEY, OPT_SNI, OPT_THREADS, OPT_SERVER_PID, OPT_JOBS, OPT_SPREAD, OPT_REPLICATE, OPT_NODES,
        OPT_STALL_TIMEOUT, OPT_USER, OPT_JOB_OPTIONS,
    };
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"async", no_argument, nullptr, OPT_ASYNC},
        {"job-options", no_argument, nullptr, OPT_JOB_OPTIONS},
        {"keep-jobs", no_argument, nullptr, OPT_KEEP_JOBS},
        {"tls", no_argument, nullptr, OPT_TLS},
        {"cacert", required_argument, nullptr, OPT_CACERT},
        {"cacert-dir", required_argument, nullptr, OPT_CACERT_DIR},
        {"cert", required_argument, nullptr, OPT_CERT},
        {"key", required_argument, nullptr, OPT_KEY},
        {"sni", required_argument, nullptr, OPT_SNI},
        {"threads", required_argument, nullptr, OPT_THREADS},
        {"server-pid", required_argument, nullptr, OPT_SERVER_PID},
        {"jobs", required_argument, nullptr, OPT_JOBS},
        {"spread", required_argument, nullptr, OPT_SPREAD},
        {"replicate", required_argument, nullptr, OPT_REPLICATE},
        {"nodes", required_argument, nullptr, OPT_NODES},
        {"stall-timeout", required_argument, nullptr, OPT_STALL_TIMEOUT},
        {"user", required_argument, nullptr, OPT_USER},
        {nullptr, 0, nullptr, 0},
    };
    // Collects -h, -p and -s in any order; it is used only when --nodes named nothing.
    tarnex::Endpoint single;
    std::vector<tarnex::Endpoint> nodes;
    // Silences getopt's own messages; bad options are reported by cmdline::badOption instead.
    opterr = 0;
    int c;
    // The leading + stops parsing at the first argument that is not an option, and the colon after
    // it makes a missing value come back as ':' rather than '?'.
    while ((c = getopt_long(argc, argv, "+:qh:p:s:c:n:P:d:t:a:", longopts, nullptr)) != -1) {
        const char *v = optarg;
        switch (c) {
        case OPT_HELP:
            usage(stdout);
            exit(0);
        case OPT_VERSION:
            fputs(tarnex::versionLine("benchmark").c_str(), stdout);
            exit(0);
        case 'q': cfg.quiet = true; break;
        case OPT_ASYNC: cfg.async = true; break;
        case OPT_JOB_OPTIONS: cfg.job_options = true; break;
        case OPT_KEEP_JOBS: cfg.keep_jobs = true; break;
        case OPT_TLS: cfg.tls.enabled = true; break;
        case OPT_CACERT: cfg.tls.ca_file = v; break;
        case OPT_CACERT_DIR: cfg.tls.ca_dir = v; break;
        case OPT_CERT: cfg.tls.cert_file = v; break;
        case OPT_KEY: cfg.tls.key_file = v; break;
        case OPT_SNI: cfg.tls.server_name = v; break;
        case 'a': cfg.password = v; break;
        case OPT_USER: cfg.user = v; break;
        case 'h': single.host = v; break;
        case 'p': single.port = static_cast<int>(parseOptionNumber("-p", v, 1, 65535)); break;
        case 's': single.unix_path = v; break;
        case OPT_NODES:
            // A repeated --nodes adds to the list instead of replacing it; -t does the same.
            for (std::string_view n : splitList(v)) {
                std::optional<tarnex::Endpoint> ep = tarnex::Endpoint::parse(n);
                if (!ep) {
                    usageError("invalid node in --nodes: " + std::string(n));
                }
                nodes.push_back(*ep);
            }
            if (nodes.empty()) {
                usageError(std::string("no node named in --nodes ") + v);
            }
            break;
        case 'c': cfg.connections = static_cast<int>(parseOptionNumber("-c", v, 1, 100000)); break;
        case 'n': cfg.requests = parseOptionNumber("-n", v, 1, 1000000000000LL); break;
        case 'P': cfg.pipeline = static_cast<int>(parseOptionNumber("-P", v, 1, 1000000)); break;
        case 'd': cfg.bodysize = static_cast<int>(parseOptionNumber("-d", v, 0, 512 * 1024 * 1024)); break;
        case OPT_THREADS: cfg.threads = static_cast<int>(parseOptionNumber("--threads", v, 1, 256)); break;
        case OPT_JOBS: cfg.jobs = parseOptionNumber("--jobs", v, 1, 1000000000LL); break;
        case OPT_SPREAD: cfg.spread = static_cast<int>(parseOptionNumber("--spread", v, 1, 3600)); break;
        case OPT_STALL_TIMEOUT:
            cfg.stall_seconds = static_cast<int>(parseOptionNumber("--stall-timeout", v, 1, 86400));
            break;
        case OPT_REPLICATE: cfg.replicate = static_cast<int>(parseOptionNumber("--replicate", v, 1, 65535)); break;
        case OPT_SERVER_PID: cfg.server_pid = static_cast<long>(parseOptionNumber("--server-pid", v, 1, 1LL << 31)); break;
        case 't':
            for (std::string_view name : splitList(v)) {
                cfg.tests.emplace_back(name);
            }
            if (cfg.tests.empty()) {
                usageError(std::string("no test named in -t ") + v);
            }
            break;
        default: cmdline::badOption(BENCH_PROGRAM, c, argv);
        }
    }
    // Parsing stopped at the first plain argument, so options after it were not read. Refusing it
    // keeps them from being ignored silently.
    if (optind < argc) {
        usageError(std::string("unexpected argument ") + argv[optind]);
    }
    // At least one node in either case, which the i % cfg.nodes.size() in runTest depends on.
    cfg.nodes = nodes.empty() ? std::vector<tarnex::Endpoint>{single} : nodes;
    // benchConnect skips AUTH when the password is empty, so a user name alone would have no
    // effect and go unnoticed.
    if (!cfg.user.empty() && cfg.password.empty()) {
        usageError("--user needs -a <password>");
    }
    if (tarnex::tlsFilesGiven(cfg.tls) && !cfg.tls.enabled) {
        usageError("--cacert, --cacert-dir, --cert, --key and --sni need --tls");
    }
    // Checked once all options are read, so a mistyped name ends the program before any test has
    // put load on a server.
    for (const std::string &name : cfg.tests) {
        bool known = false;
        for (size_t i = 0; i < bench_tests_count; i++) {
            known = known || name == bench_tests[i].name || name == bench_tests[i].group;
        }
        if (!known) {
            usageError("unknown test " + name);
        }
    }
}

// A test marked named_only needs its own name in -t: neither the default selection nor its group's
// name brings it in.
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
    benchConfig cfg;
    parseOptions(argc, argv, cfg);
    // The body must have its final size before prepareWorkloads receives the configuration.
    cfg.body.assign(static_cast<size_t>(cfg.bodysize), 'x');
    prepareWorkloads(cfg);
    // A write to a connection the server has closed would otherwise kill the process; ignored, it
    // becomes a write error that is reported for that connection.
    signal(SIGPIPE, SIG_IGN);
    // One context is created up front and used for every connection, so bad certificate files are
    // reported once, before any test. Without --tls the pointer stays null and benchConnect passes
    // that on.
    if (cfg.tls.enabled) {
        tarnex::Result<std::shared_ptr<tarnex::TlsContext>> ctx = tarnex::TlsContext::create(cfg.tls);
        if (!ctx) {
            fprintf(stderr, "tarnex-benchmark: %s\n", ctx.error().message.c_str());
            return BENCH_EXIT_FAILURE;
        }
        cfg.tls_context = std::move(ctx).value();
    }

    std::vector<long> pids;
    if (cfg.server_pid > 0) {
        pids.push_back(cfg.server_pid);
    } else {
        for (const tarnex::Endpoint &ep : cfg.nodes) {
            pids.push_back(findServerPid(ep));
        }
    }
    // Probes each process once, so that an unreadable one is reported here and not in every round.
    // Setting it to 0 makes readServersCpu fail from then on, which turns the CPU figure to n/a
    // for all tests, even if other servers are readable.
    for (long &pid : pids) {
        uint64_t probe = 0;
        if (pid > 0 && !readProcessCpu(pid, &probe)) {
            fprintf(stderr, "tarnex-benchmark: cannot read /proc/%ld/stat: server cpu n/a\n", pid);
            pid = 0;
        }
    }

    int status = 0;
    // Tests run in table order, whatever the order in -t, and a test named twice runs once.
    for (size_t i = 0; i < bench_tests_count; i++) {
        const benchTest &t = bench_tests[i];
        if (!testSelected(cfg, t)) {
            continue;
        }
        benchResult res;
        // A test that could not start ends the program, and later tests are not tried. reportTest
        // is skipped, so the errors are printed here.
        if (!runTest(cfg, t, pids, res)) {
            for (const std::string &e : res.conn_errors) {
                fprintf(stderr, "%s: %s\n", t.name, e.c_str());
            }
            return BENCH_EXIT_FAILURE;
        }
        reportTest(cfg, t, res);
        // Doubtful figures only mark the exit status; the remaining tests still run.
        if (testFailed(res)) {
            status = BENCH_EXIT_FAILURE;
        }
    }
    return status;
}
