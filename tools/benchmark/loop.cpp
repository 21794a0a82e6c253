// The event loop of tarnex-benchmark: one epoll loop drives a worker's
// connections, each sending a batch of up to -P requests and waiting for
// all of its replies before sending the next batch.
#include "bench.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

uint64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Claims up to want requests from the shared budget; 0 when it is spent,
// the deadline has passed or the run was stopped.
static int claimRequests(benchRun &run, int want) {
    if (run.stopped.load(std::memory_order_relaxed) || (run.deadline != 0 && nowNs() >= run.deadline)) {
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

static void connClose(benchConn &c, int epfd) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.io.fd(), nullptr);
    c.io.close();
    c.done = true;
}

// The budget is spent: the connection rests, open, for a later round.
static void connRest(benchConn &c, int epfd) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.io.fd(), nullptr);
    c.want_write = false;
    c.read_waits_write = false;
    c.write_waits_read = false;
    c.done = true;
}

static void connFail(benchWorker &w, benchConn &c, int epfd, const std::string &why) {
    char msg[600];
    snprintf(msg, sizeof(msg), "connection %d: %s", c.id, why.c_str());
    w.conn_errors.emplace_back(msg);
    w.lost += c.batch_pending;
    c.batch_pending = 0;
    connClose(c, epfd);
}

// Writability is watched while the batch has bytes the socket did not take
// or a TLS read waits for it.
static bool connSetWrite(benchConn &c, int epfd) {
    bool want = (c.out_sent < c.out.size() && !c.write_waits_read) || c.read_waits_write;
    if (c.want_write == want) {
        return true;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.ptr = &c;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c.io.fd(), &ev) == -1) {
        return false;
    }
    c.want_write = want;
    return true;
}

// Writes what the socket takes of the current batch. False on an error.
static bool connWrite(benchWorker &w, benchConn &c, int epfd) {
    c.write_waits_read = false;
    while (c.out_sent < c.out.size()) {
        tarnex::IoWait wait;
        long n = c.io.write(c.out.data() + c.out_sent, c.out.size() - c.out_sent, &wait);
        if (n > 0) {
            c.out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n == -1) {
            c.write_waits_read = wait == tarnex::IoWait::Read;
            break;
        }
        connFail(w, c, epfd, c.io.error());
        return false;
    }
    return connSetWrite(c, epfd);
}

// Starts the next batch, or finishes the connection when the budget is spent.
static void connNextBatch(benchRun &run, benchWorker &w, benchConn &c, int epfd) {
    int k;
    if (run.test->sequence > 1) {
        // A unit is claimed whole when it starts, then sent one request at a
        // time; the budget holds whole units only. A stopped run still
        // finishes the units it started, so that they leave nothing behind.
        if (c.unit_left == 0) {
            c.unit_left = claimRequests(run, run.test->sequence);
        }
        k = c.unit_left > 0 ? 1 : 0;
        c.unit_left -= k;
    } else {
        k = claimRequests(run, run.cfg->pipeline);
    }
    if (k == 0) {
        connRest(c, epfd);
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

// Takes the complete replies the parser holds: true when it wants more
// bytes, false when the connection failed or rests.
static bool connTakeReplies(benchRun &run, benchWorker &w, benchConn &c, int epfd, uint64_t now) {
    while (!c.done) {
        tarnex::ReplyView r;
        tarnex::ParseStatus st = c.parser.next(&r);
        if (st == tarnex::ParseStatus::Incomplete) {
            return true;
        }
        if (st == tarnex::ParseStatus::Malformed) {
            connFail(w, c, epfd, "protocol error: " + c.parser.error());
            return false;
        }
        w.replies++;
        w.latencies.push_back(now - c.batch_start);
        bool is_error = r.type() == tarnex::ReplyType::Error;
        if (is_error) {
            w.error_replies++;
            if (w.first_error.empty()) {
                w.first_error = std::string(r.str());
            }
            run.stopped.store(true, std::memory_order_relaxed);
        }
        std::string why;
        if (run.test->on_reply != nullptr && !run.test->on_reply(*run.cfg, c, r, why) && !is_error) {
            w.unexpected++;
            if (w.unexpected_samples.size() < BENCH_ERROR_SAMPLES &&
                std::find(w.unexpected_samples.begin(), w.unexpected_samples.end(), why) ==
                    w.unexpected_samples.end()) {
                w.unexpected_samples.push_back(why);
            }
        }
        c.replied++;
        if (--c.batch_pending == 0) {
            // The next batch is not written yet, so nothing may follow the
            // last reply of this one.
            if (c.parser.buffered() != 0) {
                connFail(w, c, epfd, "bytes received beyond the replies of the requests sent");
                return false;
            }
            connNextBatch(run, w, c, epfd);
        }
    }
    return false;
}

static void connRead(benchRun &run, benchWorker &w, benchConn &c, int epfd) {
    if (c.read_waits_write) {
        c.read_waits_write = false;
        if (!connSetWrite(c, epfd)) {
            connFail(w, c, epfd, std::string("epoll_ctl: ") + strerror(errno));
            return;
        }
    }
    // A TLS session may hold bytes it has already taken from the socket,
    // which would then never turn readable for them: read until it is empty.
    do {
        std::span<char> room = c.parser.prepare(BENCH_READ_SIZE);
        tarnex::IoWait wait;
        long n = c.io.read(room.data(), room.size(), &wait);
        if (n == -1) {
            if (wait == tarnex::IoWait::Write) {
                c.read_waits_write = true;
                if (!connSetWrite(c, epfd)) {
                    connFail(w, c, epfd, std::string("epoll_ctl: ") + strerror(errno));
                }
            }
            return;
        }
        if (n == 0) {
            connFail(w, c, epfd, "connection closed by the server");
            return;
        }
        if (n < 0) {
            connFail(w, c, epfd, c.io.error());
            return;
        }
        c.parser.commit(static_cast<size_t>(n));
        if (!connTakeReplies(run, w, c, epfd, nowNs())) {
            return;
        }
    } while (c.io.buffered());
}

void workerLoop(benchRun &run, benchWorker &w) {
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd == -1) {
        w.conn_errors.emplace_back(std::string("epoll_create1: ") + strerror(errno));
        for (benchConn *c : w.conns) {
            c->io.close();
            c->done = true;
        }
        return;
    }
    for (benchConn *c : w.conns) {
        // A connection that failed in an earlier round stays out.
        c->done = !c->io.open();
        if (c->done) {
            continue;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, c->io.fd(), &ev) == -1) {
            w.conn_errors.emplace_back(std::string("epoll_ctl: ") + strerror(errno));
            c->io.close();
            c->done = true;
            continue;
        }
        connNextBatch(run, w, *c, epfd);
    }
    size_t active = 0;
    for (benchConn *c : w.conns) {
        active += c->done ? 0 : 1;
    }
    std::vector<struct epoll_event> events(std::max<size_t>(w.conns.size(), 1));
    const uint64_t stall_ns = static_cast<uint64_t>(run.cfg->stall_seconds) * 1000000000ULL;
    uint64_t last_event = nowNs();
    while (active > 0) {
        int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 1000);
        if (n == 0) {
            if (nowNs() - last_event < stall_ns) {
                continue;
            }
            char why[200];
            snprintf(why, sizeof(why),
                     "no reply for %d s (is the server stopped, or an ADDJOB waiting for a replication "
                     "that cannot complete?)", run.cfg->stall_seconds);
            for (benchConn *c : w.conns) {
                if (!c->done) {
                    connFail(w, *c, epfd, why);
                }
            }
            break;
        }
        last_event = nowNs();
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
            uint32_t ev = events[i].events;
            // A TLS transfer may wait for the other direction's readiness.
            if (c.write_waits_read && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
                connWrite(w, c, epfd);
            }
            if (!c.done && ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) || (c.read_waits_write && (ev & EPOLLOUT)))) {
                connRead(run, w, c, epfd);
            }
            if (!c.done && (ev & EPOLLOUT) && c.out_sent < c.out.size() && !c.write_waits_read) {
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
