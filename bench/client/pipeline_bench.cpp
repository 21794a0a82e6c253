// tarnex-client-bench: pipelined ADDJOB through the client library, to set
// beside tarnex-benchmark's addjob test with the same connections and
// pipeline (tarnex-benchmark -t addjob -c C -P P --threads C -n N).
//
//   tarnex-client-bench [-h host] [-p port] [-c connections] [-P pipeline] [-n requests] [-d size]
//
// Each connection is a Client in its own thread sending batches of P
// ADDJOBs through a Pipeline; the jobs are removed afterwards with FASTACK.
#include "tarnex/client.h"
#include "../../tools/common/cmdline.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage(FILE *out) {
    fprintf(out, "Usage: tarnex-client-bench [-h host] [-p port] [-c connections] [-P pipeline] [-n requests] "
                 "[-d size]\n");
}

const cmdline::Program PROGRAM = {"tarnex-client-bench", usage};

}  // namespace

int main(int argc, char **argv) {
    tarnex::Endpoint ep;
    int conns = 8;
    int pipeline = 16;
    long long requests = 1000000;
    size_t size = 64;
    // The long options return capitals that are missing from the short option string, so they are
    // reachable only in long form; -h is taken by the host.
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'H'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that a bad option is reported once, by the default case
    // below.
    opterr = 0;
    int opt;
    // The leading '+' stops parsing at the first non-option argument, and the ':' after it makes a
    // missing value return ':' instead of '?'.
    while ((opt = getopt_long(argc, argv, "+:h:p:c:P:n:d:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'H':
            usage(stdout);
            return 0;
        case 'V':
            fputs(tarnex::versionLine("client-bench").c_str(), stdout);
            return 0;
        case 'h': ep.host = optarg; break;
        case 'p': ep.port = static_cast<int>(cmdline::number(PROGRAM, "-p", optarg, 1, 65535, "1 to 65535")); break;
        case 'c': conns = static_cast<int>(cmdline::number(PROGRAM, "-c", optarg, 1, 10000, "1 to 10000")); break;
        case 'P': pipeline = static_cast<int>(cmdline::number(PROGRAM, "-P", optarg, 1, 100000, "1 to 100000")); break;
        case 'n': requests = cmdline::number(PROGRAM, "-n", optarg, 1, LLONG_MAX, "a positive count"); break;
        case 'd': size = static_cast<size_t>(cmdline::number(PROGRAM, "-d", optarg, 0, 1 << 30, "0 to 1 GiB")); break;
        default: cmdline::badOption(PROGRAM, opt, argv);
        }
    }
    if (optind < argc) {
        cmdline::usageError(PROGRAM, std::string("unexpected argument ") + argv[optind]);
    }
    std::string body(size, 'x');
    // Requests not yet claimed, shared by all threads: a fast connection takes more batches than a
    // slow one instead of each having a fixed share.
    std::atomic<long long> budget{requests};
    std::atomic<long long> errors{0};
    // Sized before the threads start and never resized, so each thread can append to its own list
    // without a lock.
    std::vector<std::vector<std::string>> ids(static_cast<size_t>(conns));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++) {
        // t is captured by value because the loop goes on changing it; the rest is by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            tarnex::Client c(tarnex::ClientOptions{.seeds = {ep}, .follow_cluster = false});
            while (true) {
                // fetch_sub returns the value before the subtraction, so the last batch gets the
                // remainder. With 20 requests and a pipeline of 16, the claims see 20, 4 and -12:
                // they take 16, then 4, then stop.
                long long take = std::min<long long>(pipeline, budget.fetch_sub(pipeline));
                if (take <= 0) {
                    return;
                }
                auto p = c.pipeline();
                for (long long k = 0; k < take; k++) {
                    p.add({"ADDJOB", "bench:client", body, "0"});
                }
                auto r = p.exec();
                // A failed exec ends this connection and counts as one error whatever the batch
                // size; its claimed requests are not handed back.
                if (!r) {
                    fprintf(stderr, "tarnex-client-bench: %s\n", r.error().message.c_str());
                    errors++;
                    return;
                }
                for (tarnex::Reply &rep : r.value()) {
                    if (rep.type != tarnex::ReplyType::Status) {
                        errors++;
                    } else {
                        ids[static_cast<size_t>(t)].push_back(std::move(rep.str));
                    }
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // Read before the cleanup, so the removal is not timed, while thread start and client
    // construction are.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long done = 0;
    tarnex::Client c(tarnex::ClientOptions{.seeds = {ep}, .follow_cluster = false});
    for (auto &list : ids) {
        done += static_cast<long long>(list.size());
        // Acknowledges in slices of at most 1000 IDs: 2500 go as 1000, 1000 and 500. The result is
        // dropped, so a failed cleanup does not change the exit status.
        for (size_t i = 0; i < list.size(); i += 1000) {
            std::vector<std::string> batch(list.begin() + static_cast<long>(i),
                                           list.begin() + static_cast<long>(std::min(list.size(), i + 1000)));
            (void)c.fastAck(batch);
        }
    }
    printf("library addjob: %.2f requests per second (%lld jobs, %d connections, pipeline %d, %lld errors)\n",
           static_cast<double>(done) / secs, done, conns, pipeline, errors.load());
    return errors.load() == 0 ? 0 : 1;
}
