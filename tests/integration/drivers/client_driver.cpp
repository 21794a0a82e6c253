// tarnex-client-driver: runs the client library against real servers for
// the black-box tests (tests/integration/test_client_library.py).
//
//   typed NODE              the typed calls and their errors on one server
//   auth NODE PASSWORD      AUTH on connect, and a refused password
//   retry NODE,NODE,...     jobs that always fail, settled with a retry
//                           policy: fetched exactly attempts times, then
//                           dead-lettered
//   user NODE NAME PASSWORD AUTH as a named user: its rights, NOPERM, a
//                           refused password
//   consumer NODE_A NODE_B  consumer mode moves to the node making the jobs
//   move N NODE,NODE,...    a producer and a worker move N jobs through a
//                           cluster; prints "produced K" as it goes, and
//                           "done ..." once every job was processed
//   tls NODE CERTDIR        TLS to a server with tls-auth-clients yes:
//                           refused certificates, pipelined calls, then
//                           prints "restart" and, once a line comes on
//                           standard input, reconnects to the restarted
//                           server
//
// Each check that fails prints "FAIL: what"; the exit status is 0 only
// when none failed.
#include "tarnex/client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

int failures = 0;

void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) {
        printf("FAIL: %s %s\n", what, detail.c_str());
        fflush(stdout);
        failures++;
    }
}

template <class T>
bool okOr(const tarnex::Result<T> &r, const char *what) {
    check(r.ok(), what, r.ok() ? "" : r.error().message);
    return r.ok();
}

template <class T>
void expectKind(const tarnex::Result<T> &r, tarnex::ErrorKind kind, const char *what) {
    check(!r.ok() && r.error().kind == kind, what,
          r.ok() ? "succeeded" : std::string(tarnex::errorKindName(r.error().kind)) + " " + r.error().message);
}

std::vector<tarnex::Endpoint> parseNodes(const char *list) {
    std::vector<tarnex::Endpoint> out;
    std::string_view s = list;
    while (!s.empty()) {
        size_t comma = s.find(',');
        auto ep = tarnex::Endpoint::parse(s.substr(0, comma));
        if (!ep) {
            fprintf(stderr, "bad node %s\n", list);
            exit(2);
        }
        out.push_back(*ep);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
    return out;
}

int typed(const char *node) {
    // A dead seed first: the client moves on to the next.
    tarnex::ClientOptions o;
    o.seeds = {tarnex::Endpoint{.host = "127.0.0.1", .port = 1}, *tarnex::Endpoint::parse(node)};
    o.timeouts.read = 3000ms;
    tarnex::Client c(o);
    check(c.connect().ok(), "connect past a dead seed");
    check(c.nodeId().size() == 40, "HELLO gave the node ID", c.nodeId());

    auto id = c.addJob("dq", "body-1", {.timeout = 1000ms, .retry = 30});
    if (!okOr(id, "addJob")) {
        return 1;
    }
    check(tarnex::jobIdNodePrefix(id.value()) == std::string_view(c.nodeId()).substr(0, 8), "ID carries the node");
    auto len = c.qlen("dq");
    check(len.ok() && len.value() == 1, "qlen after one add");
    auto peek = c.qpeek("dq", 5);
    check(peek.ok() && peek.value().size() == 1 && peek.value()[0].body == "body-1", "qpeek");
    auto shown = c.show(id.value());
    check(shown.ok() && shown.value() && shown.value()->state == "queued" && shown.value()->retry == 30 &&
              shown.value()->body == std::optional<std::string>("body-1"),
          "show");
    auto none = c.show("T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-0000");
    check(none.ok() && !none.value(), "show of an unknown job is empty");
    expectKind(c.show("nope"), tarnex::ErrorKind::BadId, "show of a malformed ID");

    auto jobs = c.getJobs({"dq"}, {.withcounters = true});
    check(jobs.ok() && jobs.value().size() == 1 && jobs.value()[0].id == id.value() &&
              jobs.value()[0].nacks == 0 && jobs.value()[0].additional_deliveries == 0,
          "getJobs with counters");
    auto w = c.working(id.value());
    check(w.ok() && w.value() == 30, "working gains the retry period");
    auto n = c.nack({id.value()});
    check(n.ok() && n.value() == 1, "nack");
    jobs = c.getJobs({"dq"}, {.withcounters = true});
    check(jobs.ok() && jobs.value().size() == 1 && jobs.value()[0].nacks == 1, "nack counted");
    auto dq = c.dequeue({id.value()});
    check(dq.ok() && dq.value() == 0, "dequeue of a delivered job");
    auto enq = c.enqueue({id.value()});
    check(enq.ok() && enq.value() == 1, "enqueue");
    dq = c.dequeue({id.value()});
    check(dq.ok() && dq.value() == 1, "dequeue of a queued job");
    auto acked = c.ack({id.value()});
    check(acked.ok() && acked.value() == 1, "ack");
    expectKind(c.working("T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-0000"), tarnex::ErrorKind::NoJob, "working: NOJOB");
    expectKind(c.ack({}), tarnex::ErrorKind::Usage, "ack of no ID");

    // Nothing blocks forever: an empty queue answers within its time-out.
    auto empty = c.getJobs({"nothing-here"}, {.timeout = 200ms});
    check(empty.ok() && empty.value().empty(), "getJobs time-out gives no job");
    empty = c.getJobs({"nothing-here"}, {.nohang = true});
    check(empty.ok() && empty.value().empty(), "getJobs nohang gives no job");

    // Typed refusals.
    expectKind(c.addJob("dq", "x", {.replicate = 3}), tarnex::ErrorKind::NoRepl, "addJob REPLICATE 3 alone");
    auto p = c.pause("pq", {"in"});
    check(p.ok() && p.value() == "in", "pause in");
    expectKind(c.addJob("pq", "x"), tarnex::ErrorKind::Paused, "addJob on a paused queue");
    p = c.pause("pq", {"none"});
    check(p.ok() && p.value() == "none", "pause none");
    for (int i = 0; i < 2; i++) {
        check(c.addJob("mq", "x").ok(), "fill mq");
    }
    expectKind(c.addJob("mq", "x", {.maxlen = 2}), tarnex::ErrorKind::MaxLen, "addJob past MAXLEN");
    expectKind(c.addJob("mq", "x", {.ttl = 0}), tarnex::ErrorKind::Err, "addJob TTL 0");

    auto st = c.qstat("mq");
    check(st.ok() && st.value() && st.value()->len == 2 && st.value()->jobs_in == 2 && st.value()->pause == "none",
          "qstat");
    auto nost = c.qstat("never-made");
    check(nost.ok() && !nost.value(), "qstat of a missing queue is empty");

    // Pipelined: 250 jobs to 250 queues in one write.
    auto pipe = c.pipeline();
    for (int i = 0; i < 250; i++) {
        pipe.add({"ADDJOB", "scan:" + std::to_string(i), "b", "0"});
    }
    auto replies = pipe.exec();
    check(replies.ok() && replies.value().size() == 250, "pipeline replies in order");
    std::set<std::string> ids;
    if (replies.ok()) {
        for (const auto &r : replies.value()) {
            check(r.type == tarnex::ReplyType::Status && !tarnex::jobIdNodePrefix(r.str).empty(), "pipelined ID");
            ids.insert(r.str);
        }
    }

    // Scans follow the cursor to its end.
    std::set<std::string> queues;
    tarnex::Scan qs = c.qscan({.count = 7, .minlen = 1});
    std::string name;
    while (qs.next(&name)) {
        queues.insert(name);
    }
    check(qs.error().ok(), "qscan error", qs.error().message);
    check(queues.size() == 251 && queues.count("scan:0") && queues.count("mq"), "qscan saw every queue",
          std::to_string(queues.size()));
    std::set<std::string> seen;
    tarnex::Scan js = c.jscan({.count = 9, .states = {"queued"}});
    while (js.next(&name)) {
        seen.insert(name);
    }
    check(js.error().ok(), "jscan error", js.error().message);
    size_t found = 0;
    for (const std::string &i : ids) {
        found += seen.count(i);
    }
    check(found == 250 && seen.size() == 252, "jscan saw every queued job", std::to_string(seen.size()));
    tarnex::Scan bad = c.jscan({.states = {"bogus"}});
    check(!bad.next(&name) && bad.error().kind == tarnex::ErrorKind::Err, "jscan error is typed");
    auto del = c.fastAck(std::vector<std::string>(ids.begin(), ids.end()));
    check(del.ok() && del.value() == 250, "fastAck of the pipelined jobs");

    auto info = c.info();
    check(info.ok() && info.value().count("registered_jobs") && info.value().count("tcp_port"), "info map");
    auto hello = c.hello();
    check(hello.ok() && hello.value().version == 1 && hello.value().nodes.size() == 1 &&
              hello.value().nodes[0].priority == 1,
          "hello");
    return failures == 0 ? 0 : 1;
}

int auth(const char *node, const char *password) {
    tarnex::ClientOptions o;
    o.seeds = {*tarnex::Endpoint::parse(node)};
    o.password = password;
    tarnex::Client c(o);
    auto len = c.qlen("q");
    check(len.ok() && len.value() == 0, "a call after AUTH", len.ok() ? "" : len.error().message);
    // The server closes connections on demand (CLIENT KILL); AUTH again on the reconnect.
    auto r = c.call({"CLIENT", "KILL", "TYPE", "normal"});
    (void)r;
    len = c.qlen("q");
    if (!len.ok()) {
        len = c.qlen("q");  // the first call may find the closed connection
    }
    check(len.ok(), "AUTH on reconnect", len.ok() ? "" : len.error().message);
    o.password = std::string(password) + "-wrong";
    tarnex::Client wrong(o);
    expectKind(wrong.qlen("q"), tarnex::ErrorKind::NoAuth, "a refused password");
    o.password.clear();
    tarnex::Client none(o);
    auto denied = none.qlen("q");
    check(!denied.ok() && denied.error().kind == tarnex::ErrorKind::NoAuth, "no password",
          denied.ok() ? "succeeded" : denied.error().message);
    return failures == 0 ? 0 : 1;
}

// Logged in as a named user: its rights hold, a denied call is NoPerm, a
// wrong password NoAuth. The user may produce into "orders.*" only.
int user(const char *node, const char *name, const char *password) {
    tarnex::ClientOptions o;
    o.seeds = {*tarnex::Endpoint::parse(node)};
    o.username = name;
    o.password = password;
    tarnex::Client c(o);
    auto who = c.call({"USER", "WHOAMI"});
    check(who.ok() && who.value().str == name, "USER WHOAMI", who.ok() ? who.value().str : who.error().message);
    check(c.addJob("orders.new", "o-1").ok(), "ADDJOB into a queue of the user's");
    expectKind(c.addJob("payroll", "p-1"), tarnex::ErrorKind::NoPerm, "ADDJOB into another queue");
    o.password = std::string(password) + "-wrong";
    tarnex::Client wrong(o);
    expectKind(wrong.qlen("orders.new"), tarnex::ErrorKind::NoAuth, "a refused password");
    return failures == 0 ? 0 : 1;
}

// A job that always fails, settled with a retry policy through a cluster:
// each is fetched exactly `attempts` times, then sits in the dead-letter
// queue of the node that moved it.
int retry(const char *list) {
    tarnex::ClientOptions o;
    o.seeds = parseNodes(list);
    tarnex::RetryPolicy policy;
    policy.attempts = 4;
    policy.dead_letter = "cpp-dead";
    tarnex::AddJobOptions job;
    job.retry = 30;
    job.replicate = 2;
    policy.applyTo(&job);

    tarnex::Client producer(o);
    std::set<std::string> ids;
    // Copies with the new options are refused (NOREPL) until the nodes
    // heard that they all read them.
    for (int tries = 0; ids.size() < 5 && tries < 200; tries++) {
        auto id = producer.addJob("cpp-mail", "always fails", job);
        if (id) {
            ids.insert(id.value());
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    check(ids.size() == 5, "five jobs added");

    std::vector<tarnex::Client> per_node;
    for (const tarnex::Endpoint &ep : o.seeds) {
        tarnex::ClientOptions one;
        one.seeds = {ep};
        one.follow_cluster = false;
        per_node.emplace_back(one);
    }
    auto dead = [&] {
        long long n = 0;
        for (tarnex::Client &c : per_node) {
            auto len = c.qlen("cpp-dead");
            n += len ? len.value() : 0;
        }
        return n;
    };
    tarnex::Client consumer(o);
    tarnex::GetJobOptions fetch;
    fetch.withcounters = true;
    fetch.count = 10;
    fetch.timeout = 200ms;
    std::map<std::string, int> calls;
    for (int rounds = 0; dead() < 5 && rounds < 300; rounds++) {
        auto jobs = consumer.getJobs({"cpp-mail"}, fetch);
        if (!jobs) {
            continue;
        }
        for (const tarnex::Job &j : jobs.value()) {
            calls[j.id]++;
            auto settled = consumer.settle(j, tarnex::Outcome::Retry, policy);
            check(settled.ok(), "settle", settled.ok() ? "" : settled.error().message);
        }
    }
    check(dead() == 5, "every job in the dead-letter queue", std::to_string(dead()));
    for (const std::string &id : ids) {
        check(calls[id] == 4, "fetched exactly four times", id + ": " + std::to_string(calls[id]));
    }
    check(calls.size() == ids.size(), "no other job fetched");
    return failures == 0 ? 0 : 1;
}

// A producer and a worker, each its own client over the whole cluster.
int move(long long total, const char *list) {
    tarnex::ClientOptions o;
    o.seeds = parseNodes(list);
    o.timeouts = {.connect = 1000ms, .read = 2000ms, .write = 2000ms};
    std::mutex mu;
    std::set<std::string> produced;
    std::set<std::string> processed;
    std::atomic<bool> producing{true};
    std::atomic<long long> producer_errors{0};
    std::atomic<long long> worker_errors{0};
    long long deliveries = 0;

    std::thread producer([&] {
        tarnex::Client c(o);
        for (long long i = 0; i < total;) {
            // REPLICATE 2: a copy survives the loss of any one node.
            auto id = c.addJob("move", "job-" + std::to_string(i),
                               {.timeout = 2000ms, .replicate = 2, .retry = 2});
            if (!id.ok()) {
                // At-least-once: an ADDJOB whose answer was lost is sent
                // again; a duplicate is processed twice at worst.
                producer_errors++;
                usleep(20000);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(mu);
                produced.insert(id.value());
            }
            i++;
            if (i % 1000 == 0) {
                printf("produced %lld\n", i);
                fflush(stdout);
            }
        }
        producing = false;
    });
    std::thread worker([&] {
        tarnex::Client c(o);
        while (true) {
            auto jobs = c.getJobs({"move"}, {.timeout = 500ms, .count = 50});
            if (!jobs.ok()) {
                worker_errors++;
                usleep(20000);
                continue;
            }
            std::vector<std::string> ids;
            for (const tarnex::Job &j : jobs.value()) {
                ids.push_back(j.id);
            }
            if (!ids.empty()) {
                auto a = c.ack(ids);
                if (!a.ok()) {
                    worker_errors++;  // not acknowledged: delivered again later
                }
                std::lock_guard<std::mutex> g(mu);
                deliveries += static_cast<long long>(ids.size());
                processed.insert(ids.begin(), ids.end());
            }
            std::lock_guard<std::mutex> g(mu);
            if (!producing) {
                size_t missing = 0;
                for (const std::string &id : produced) {
                    missing += processed.count(id) ? 0 : 1;
                }
                if (missing == 0) {
                    return;
                }
            }
        }
    });
    producer.join();
    worker.join();
    printf("done produced=%zu processed=%zu deliveries=%lld producer_errors=%lld worker_errors=%lld\n",
           produced.size(), processed.size(), deliveries, producer_errors.load(), worker_errors.load());
    return 0;
}

// Consumer mode: jobs made on node B and fetched through node A (moved by
// federation) carry B's prefix, so the consumer moves to B.
int consumer(const char *a, const char *b) {
    tarnex::ClientOptions po;
    po.seeds = {*tarnex::Endpoint::parse(b)};
    po.follow_cluster = false;
    tarnex::Client producer(po);
    const int total = 100;
    for (int i = 0; i < total; i++) {
        if (!okOr(producer.addJob("cm", "x", {.replicate = 1}), "produce on B")) {
            return 1;
        }
    }
    tarnex::ClientOptions co;
    co.seeds = {*tarnex::Endpoint::parse(a)};
    co.consumer_mode = true;
    co.consumer_window = 5;
    tarnex::Client c(co);
    check(c.connect().ok(), "consumer connects to A");
    check(c.endpoint() == *tarnex::Endpoint::parse(a), "consumer starts on A");
    // Until half the jobs are processed on B: the copies B lent to A come
    // back only by federation or their retry, which the test need not wait.
    int processed = 0;
    int on_b = 0;
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (on_b < total / 2 && std::chrono::steady_clock::now() < deadline) {
        auto jobs = c.getJobs({"cm"}, {.timeout = 500ms, .count = 10});
        if (!jobs.ok()) {
            continue;
        }
        std::vector<std::string> ids;
        for (const tarnex::Job &j : jobs.value()) {
            ids.push_back(j.id);
        }
        if (!ids.empty() && c.fastAck(ids).ok()) {
            processed += static_cast<int>(ids.size());
            if (c.endpoint() == *tarnex::Endpoint::parse(b)) {
                on_b += static_cast<int>(ids.size());
            }
        }
    }
    check(on_b >= total / 2, "jobs processed on B", std::to_string(on_b) + " of " + std::to_string(processed));
    check(c.endpoint() == *tarnex::Endpoint::parse(b), "consumer moved to the producing node", c.endpoint().text());
    return failures == 0 ? 0 : 1;
}

// CERTDIR holds the test certificates: ca, otherca, client (signed by ca)
// and a server certificate for 127.0.0.1 and the name tarnex.test.
int tlsChecks(const char *node, const std::string &dir) {
    tarnex::ClientOptions o;
    o.seeds = {*tarnex::Endpoint::parse(node)};
    o.timeouts.read = 5000ms;
    o.tls = {.enabled = true,
             .ca_file = dir + "/ca.pem",
             .cert_file = dir + "/client.pem",
             .key_file = dir + "/client.key",
             .server_name = "tarnex.test"};

    struct refusal {
        const char *what;
        tarnex::TlsOptions tls;
        tarnex::ErrorKind kind;
        const char *text;
    };
    const refusal refusals[] = {
        {"a server certificate from another CA", {.enabled = true, .ca_file = dir + "/otherca.pem",
          .cert_file = dir + "/client.pem", .key_file = dir + "/client.key"},
         tarnex::ErrorKind::TlsVerify, "certificate did not verify"},
        {"a server name the certificate does not carry", {.enabled = true, .ca_file = dir + "/ca.pem",
          .cert_file = dir + "/client.pem", .key_file = dir + "/client.key", .server_name = "second"},
         tarnex::ErrorKind::TlsVerify, "hostname mismatch"},
        // The server refuses at the handshake (TLS 1.2) or at the first
        // request (TLS 1.3, where the client finishes first).
        {"no client certificate", {.enabled = true, .ca_file = dir + "/ca.pem"}, tarnex::ErrorKind::Tls, "TLS"},
        {"a CA file that does not exist", {.enabled = true, .ca_file = dir + "/missing.pem"},
         tarnex::ErrorKind::Tls, "missing.pem"},
    };
    for (const refusal &r : refusals) {
        tarnex::ClientOptions bad = o;
        bad.tls = r.tls;
        tarnex::Client c(bad);
        auto pong = c.call({"PING"});
        bool refused = !pong.ok() && pong.error().kind == r.kind &&
                       pong.error().message.find(r.text) != std::string::npos;
        check(refused, r.what,
              pong.ok() ? "answered" : std::string(tarnex::errorKindName(pong.error().kind)) + " " + pong.error().message);
    }

    tarnex::ClientOptions lax = o;
    lax.tls.ca_file = dir + "/otherca.pem";
    lax.tls.server_name = "second";
    lax.tls.verify_peer = false;
    tarnex::Client unverified(lax);
    auto pong = unverified.call({"PING"});
    check(pong.ok() && pong.value().str == "PONG", "without verify_peer any certificate will do",
          pong.ok() ? pong.value().str : pong.error().message);

    // A dead seed first: the client moves on to the next, over TLS too.
    o.seeds.insert(o.seeds.begin(), tarnex::Endpoint{.host = "127.0.0.1", .port = 1});
    tarnex::Client c(o);
    check(c.connect().ok(), "connect over TLS past a dead seed");
    auto conn = c.connection();
    check(conn.ok() && conn.value()->tls(), "the connection is a TLS one");
    // Pipelined: bodies larger than a TLS record, so replies arrive in
    // several records that the session reads ahead of the parser.
    std::string body(40000, 'b');
    auto pipe = c.pipeline();
    for (int i = 0; i < 100; i++) {
        pipe.add({"ADDJOB", "tq", body + std::to_string(i), "0"});
    }
    pipe.add({"GETJOB", "COUNT", "100", "FROM", "tq"});
    auto replies = pipe.exec();
    if (!okOr(replies, "pipelined over TLS")) {
        return 1;
    }
    const auto &rs = replies.value();
    bool ids = rs.size() == 101;
    for (size_t i = 0; ids && i < 100; i++) {
        ids = rs[i].type == tarnex::ReplyType::Status && !tarnex::jobIdNodePrefix(rs[i].str).empty();
    }
    check(ids, "100 job IDs in order");
    bool bodies = ids && rs[100].type == tarnex::ReplyType::Array && rs[100].elements.size() == 100;
    for (size_t i = 0; bodies && i < 100; i++) {
        const tarnex::Reply &job = rs[100].elements[i];
        bodies = job.elements.size() == 3 && job.elements[1].str == rs[i].str &&
                 job.elements[2].str == body + std::to_string(i);
    }
    check(bodies, "100 bodies back intact and in order");

    printf("restart\n");
    char line[16];
    if (fgets(line, sizeof(line), stdin) == nullptr) {
        return 1;
    }
    // The old session is gone: the first call may see it closed, and the
    // next one reconnects with a new handshake.
    auto after = c.call({"PING"});
    if (!after.ok()) {
        check(after.error().connectionLost(), "the lost session is a lost connection", after.error().message);
        after = c.call({"PING"});
    }
    check(after.ok() && after.value().str == "PONG", "PING after the restart",
          after.ok() ? after.value().str : after.error().message);
    conn = c.connection();
    check(conn.ok() && conn.value()->tls(), "reconnected over TLS");
    printf("done\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "typed") == 0) {
        return typed(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "auth") == 0) {
        return auth(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "retry") == 0) {
        return retry(argv[2]);
    }
    if (argc == 5 && strcmp(argv[1], "user") == 0) {
        return user(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && strcmp(argv[1], "consumer") == 0) {
        return consumer(argv[2], argv[3]);
    }
    if (argc == 4 && strcmp(argv[1], "move") == 0) {
        return move(atoll(argv[2]), argv[3]);
    }
    if (argc == 4 && strcmp(argv[1], "tls") == 0) {
        return tlsChecks(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: tarnex-client-driver typed NODE | auth NODE PASSWORD | move N NODE,NODE,... | tls NODE CERTDIR\n");
    return 2;
}
