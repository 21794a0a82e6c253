#include "ae.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

long long nowMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Both ends of a connected Unix stream pair: each end is writable at once and
// readable once the other end has written.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    void send(int end) { ASSERT_EQ(write(fd[end], "x", 1), 1); }
};

class Ae : public ::testing::Test {
  protected:
    void SetUp() override {
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
    }
    void TearDown() override { aeDeleteEventLoop(el); }

    // Runs passes until done() holds, or fails after a generous deadline.
    template <typename Pred>
    void runUntil(Pred done, int flags = AE_ALL_EVENTS) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
            aeProcessEvents(el, flags);
        }
    }

    aeEventLoop *el = nullptr;
};

// Every file procedure call, as "<tag>:<fd>:<mask>".
struct CallLog {
    std::vector<std::string> calls;
    void add(const char *tag, int fd, int mask) {
        calls.push_back(std::string(tag) + ":" + std::to_string(fd) + ":" + std::to_string(mask));
    }
};

void logRead(aeEventLoop *, int fd, void *data, int mask) {
    static_cast<CallLog *>(data)->add("r", fd, mask);
}
void logWrite(aeEventLoop *, int fd, void *data, int mask) {
    static_cast<CallLog *>(data)->add("w", fd, mask);
}
void logBoth(aeEventLoop *, int fd, void *data, int mask) {
    static_cast<CallLog *>(data)->add("b", fd, mask);
}

TEST_F(Ae, NewLoopIsEmptyAndNamesItsBackEnd) {
    EXPECT_STREQ(aeGetApiName(), "epoll");
    EXPECT_EQ(aeGetSetSize(el), 1024);
    EXPECT_EQ(el->maxfd, -1);
    EXPECT_EQ(el->timeEventHead, nullptr);
    EXPECT_EQ(aeGetFileEvents(el, 0), AE_NONE);
    EXPECT_EQ(aeGetFileEvents(el, 1024), 0);
    EXPECT_EQ(aeGetFileEvents(el, -1), 0);
    EXPECT_EQ(aeCreateEventLoop(0), nullptr);
    // Nothing to do: neither flag, or no descriptor and no wait allowed.
    EXPECT_EQ(aeProcessEvents(el, 0), 0);
    EXPECT_EQ(aeProcessEvents(el, AE_DONT_WAIT), 0);
    EXPECT_EQ(aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT), 0);
}

TEST_F(Ae, DescriptorsMustFitTheSetAndResizingKeepsThem) {
    aeEventLoop *loop = aeCreateEventLoop(200);
    ASSERT_NE(loop, nullptr);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 200), 200);
    CallLog log;

    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(loop, 200, AE_READABLE, logRead, &log), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(loop, -1, AE_READABLE, logRead, &log), AE_ERR);
    EXPECT_EQ(errno, ERANGE);

    EXPECT_EQ(aeResizeSetSize(loop, 200), AE_OK);
    ASSERT_EQ(aeResizeSetSize(loop, 201), AE_OK);
    EXPECT_EQ(aeGetSetSize(loop), 201);
    ASSERT_EQ(aeCreateFileEvent(loop, p[0], AE_READABLE, logRead, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(loop, 200, AE_READABLE, logRead, &log), AE_OK);
    EXPECT_EQ(loop->maxfd, 200);
    EXPECT_EQ(aeResizeSetSize(loop, 200), AE_ERR);
    EXPECT_EQ(aeResizeSetSize(loop, 0), AE_ERR);
    EXPECT_EQ(aeGetSetSize(loop), 201);

    // The registrations survive a resize and still dispatch.
    ASSERT_EQ(aeResizeSetSize(loop, 4096), AE_OK);
    EXPECT_EQ(aeGetFileEvents(loop, 200), AE_READABLE);
    EXPECT_EQ(aeGetFileEvents(loop, 4095), AE_NONE);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(aeProcessEvents(loop, AE_FILE_EVENTS), 2);
    EXPECT_EQ(log.calls.size(), 2u);

    aeDeleteFileEvent(loop, 200, AE_READABLE);
    EXPECT_EQ(loop->maxfd, p[0]);
    EXPECT_EQ(aeResizeSetSize(loop, 200), AE_OK);
    aeDeleteFileEvent(loop, 200, AE_READABLE);  // beyond the set now: ignored

    aeDeleteEventLoop(loop);
    close(200);
    close(p[0]);
    close(p[1]);
}

TEST_F(Ae, MasksFollowAddsAndRemovals) {
    SocketPair sp;
    int fd = sp.fd[0];
    CallLog log;
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, logRead, &log), AE_OK);
    // Adding a bit to a known descriptor must modify its epoll registration;
    // adding it again would be refused by the kernel.
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, logWrite, &log), AE_OK);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_READABLE | AE_WRITABLE);
    EXPECT_EQ(el->maxfd, fd);

    // Removing readable keeps writable registered, with input pending.
    sp.send(1);
    aeDeleteFileEvent(el, fd, AE_READABLE);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_WRITABLE);
    EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS), 1);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].substr(0, 2), "w:");

    // Removing the last bit unregisters it and lowers maxfd; registering
    // again is an add, which the kernel refuses unless the old one is gone.
    aeDeleteFileEvent(el, fd, AE_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    EXPECT_EQ(el->maxfd, -1);
    aeDeleteFileEvent(el, fd, AE_WRITABLE);  // already empty: nothing happens
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, logRead, &log), AE_OK);
    EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS), 1);
    EXPECT_EQ(log.calls.back(), "r:" + std::to_string(fd) + ":1");

    // maxfd falls to the highest remaining descriptor.
    ASSERT_EQ(aeCreateFileEvent(el, sp.fd[1], AE_WRITABLE, logWrite, &log), AE_OK);
    int high = fd > sp.fd[1] ? fd : sp.fd[1];
    int low = fd > sp.fd[1] ? sp.fd[1] : fd;
    EXPECT_EQ(el->maxfd, high);
    aeDeleteFileEvent(el, high, AE_READABLE | AE_WRITABLE);
    EXPECT_EQ(el->maxfd, low);
}

TEST_F(Ae, ReadableRunsBeforeWritableAndSharedProcRunsOnce) {
    SocketPair sp;
    CallLog log;
    int a = sp.fd[0];
    int b = sp.fd[1];
    ASSERT_EQ(aeCreateFileEvent(el, a, AE_WRITABLE, logWrite, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, a, AE_READABLE, logRead, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, b, AE_READABLE | AE_WRITABLE, logBoth, &log), AE_OK);
    sp.send(0);
    sp.send(1);
    // Both ends are ready before the poll, so one poll reports both.
    EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS), 2);
    std::string sa = std::to_string(a);
    std::string sb = std::to_string(b);
    std::vector<std::string> forA, forB;
    for (const std::string &c : log.calls) {
        (c.find(":" + sa + ":") != std::string::npos ? forA : forB).push_back(c);
    }
    EXPECT_EQ(forA, (std::vector<std::string>{"r:" + sa + ":3", "w:" + sa + ":3"}));
    EXPECT_EQ(forB, (std::vector<std::string>{"b:" + sb + ":3"}));
}

// Deletes the other end's registration and its own writable bit.
struct Deleter {
    int self_fd[2];
    int calls = 0;
    int writes = 0;
};
void deleteOtherRead(aeEventLoop *el, int fd, void *data, int) {
    auto *d = static_cast<Deleter *>(data);
    d->calls++;
    int other = fd == d->self_fd[0] ? d->self_fd[1] : d->self_fd[0];
    aeDeleteFileEvent(el, other, AE_READABLE | AE_WRITABLE);
    aeDeleteFileEvent(el, fd, AE_WRITABLE);
}
void countWrite(aeEventLoop *, int, void *data, int) {
    static_cast<Deleter *>(data)->writes++;
}

TEST_F(Ae, RemovalInsideHandlerStopsPendingCalls) {
    SocketPair sp;
    Deleter d{{sp.fd[0], sp.fd[1]}};
    for (int fd : sp.fd) {
        ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, deleteOtherRead, &d), AE_OK);
        ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, countWrite, &d), AE_OK);
    }
    // Both ends are readable and writable in the same poll; whichever runs
    // first removes the other, and its own writable bit.
    sp.send(0);
    sp.send(1);
    EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS), 2);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.writes, 0);
}

// ---------------------------------------------------------------------------
// Timers.

struct TimerLog {
    int pass = 0;  // set by the test before each aeProcessEvents
    std::vector<std::pair<long long, int>> fired;  // (id, pass)
    std::vector<long long> fired_at;
    std::vector<long long> finalized;
    int period = AE_NOMORE;
    int runs_left = 1;
};

int logTimer(aeEventLoop *, long long id, void *data) {
    auto *t = static_cast<TimerLog *>(data);
    t->fired.emplace_back(id, t->pass);
    t->fired_at.push_back(nowMs());
    return --t->runs_left > 0 ? t->period : AE_NOMORE;
}

// Finalizers get only clientData, so each timer that must be told apart
// gets its own tag pointing back to the shared log.
struct Tag {
    TimerLog *log;
    long long id;
};
int tagTimer(aeEventLoop *el, long long id, void *data) {
    return logTimer(el, id, static_cast<Tag *>(data)->log);
}
void tagFinalizer(aeEventLoop *, void *data) {
    auto *tag = static_cast<Tag *>(data);
    tag->log->finalized.push_back(tag->id);
}

TEST_F(Ae, TimersFireByDueTimeAndNomoreRemovesThem) {
    TimerLog log;  // period AE_NOMORE: each timer runs once
    const long long delays[] = {60, 20, 40};
    Tag tags[3];
    long long created = nowMs();
    for (int i = 0; i < 3; i++) {
        tags[i] = {&log, 0};
        long long id = aeCreateTimeEvent(el, delays[i], tagTimer, &tags[i], tagFinalizer);
        EXPECT_EQ(id, i);
        tags[i].id = id;
    }
    runUntil([&] {
        log.pass++;
        return log.fired.size() == 3;
    });
    // A timer due later never runs in an earlier pass than one due before
    // it, and none runs before its time.
    int pass_of[3];
    for (size_t k = 0; k < log.fired.size(); k++) {
        long long id = log.fired[k].first;
        pass_of[id] = log.fired[k].second;
        EXPECT_GE(log.fired_at[k], created + delays[id]) << "timer " << id;
    }
    EXPECT_LE(pass_of[1], pass_of[2]);
    EXPECT_LE(pass_of[2], pass_of[0]);

    // AE_NOMORE removes a timer at the pass after its run: the last one to
    // run is still waiting, the others may be gone already.
    for (long long id : log.finalized) {
        EXPECT_NE(id, log.fired.back().first);
    }
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.finalized.size(), 3u);
    EXPECT_EQ(el->timeEventHead, nullptr);
    EXPECT_EQ(log.fired.size(), 3u);
    EXPECT_EQ(aeCreateTimeEvent(el, 1, logTimer, &log, nullptr), 3);
}

TEST_F(Ae, PeriodRearmsTimer) {
    TimerLog log;
    log.period = 15;
    log.runs_left = 4;
    aeCreateTimeEvent(el, 0, logTimer, &log, nullptr);
    runUntil([&] { return log.fired.size() == 4; });
    for (size_t k = 1; k < log.fired_at.size(); k++) {
        EXPECT_GE(log.fired_at[k] - log.fired_at[k - 1], 15) << "run " << k;
    }
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(el->timeEventHead, nullptr);
}

TEST_F(Ae, PollSleepsUntilNearestTimer) {
    TimerLog log;
    long long start = nowMs();
    aeCreateTimeEvent(el, 3600 * 1000, logTimer, &log, nullptr);
    aeCreateTimeEvent(el, 30, logTimer, &log, nullptr);
    // Blocking passes with no descriptor: they must wake for the near timer
    // (a wait for the far one would hang here).
    runUntil([&] { return !log.fired.empty(); });
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.fired[0].first, 1);
    EXPECT_GE(log.fired_at[0], start + 30);
}

// Returns 0 (run again next pass) and creates one child timer due at once.
struct Spawner {
    aeEventLoop *el;
    int runs = 0;
    int child_runs = 0;
};
int childTimer(aeEventLoop *, long long, void *data) {
    static_cast<Spawner *>(data)->child_runs++;
    return AE_NOMORE;
}
int spawnTimer(aeEventLoop *el, long long, void *data) {
    auto *s = static_cast<Spawner *>(data);
    if (s->runs++ == 0) {
        aeCreateTimeEvent(el, 0, childTimer, s, nullptr);
    }
    return 0;
}

TEST_F(Ae, TimerRunsAtMostOncePerPassAndNewTimersWait) {
    Spawner s{el};
    aeCreateTimeEvent(el, 0, spawnTimer, &s, nullptr);
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.child_runs, 0);
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(s.runs, 2);
    EXPECT_EQ(s.child_runs, 1);
}

int deleteSelf(aeEventLoop *el, long long id, void *data) {
    static_cast<Tag *>(data)->log->fired.emplace_back(id, 0);
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_OK);
    return 0;  // ignored: the timer is already marked
}

TEST_F(Ae, DeletionIsDeferredToNextPass) {
    TimerLog log;
    Tag far{&log, 0};
    far.id = aeCreateTimeEvent(el, 3600 * 1000, tagTimer, &far, tagFinalizer);
    EXPECT_EQ(aeDeleteTimeEvent(el, far.id), AE_OK);
    EXPECT_TRUE(log.finalized.empty());
    EXPECT_EQ(aeDeleteTimeEvent(el, far.id), AE_ERR);
    EXPECT_EQ(aeDeleteTimeEvent(el, 12345), AE_ERR);
    EXPECT_EQ(aeDeleteTimeEvent(el, AE_DELETED_EVENT_ID), AE_ERR);

    Tag self{&log, 0};
    self.id = aeCreateTimeEvent(el, 0, deleteSelf, &self, tagFinalizer);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.finalized, std::vector<long long>{far.id});
    EXPECT_EQ(log.fired.size(), 1u);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.finalized, (std::vector<long long>{far.id, self.id}));
    EXPECT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(el->timeEventHead, nullptr);
}

// Creates a timer from a finalizer, while the pass is unlinking records.
void respawnFinalizer(aeEventLoop *el, void *data) {
    auto *tag = static_cast<Tag *>(data);
    tag->log->finalized.push_back(tag->id);
    aeCreateTimeEvent(el, 3600 * 1000, logTimer, tag->log, nullptr);
}

TEST_F(Ae, TimerCreatedByFinalizerSurvivesThePass) {
    TimerLog log;
    Tag a{&log, 0}, b{&log, 0};
    b.id = aeCreateTimeEvent(el, 3600 * 1000, tagTimer, &b, respawnFinalizer);
    a.id = aeCreateTimeEvent(el, 3600 * 1000, tagTimer, &a, respawnFinalizer);
    // Both deleted: the head's finalizer pushes a timer in front of the next
    // record, which the same pass then unlinks.
    aeDeleteTimeEvent(el, a.id);
    aeDeleteTimeEvent(el, b.id);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.finalized.size(), 2u);
    int live = 0;
    for (aeTimeEvent *te = el->timeEventHead; te != nullptr; te = te->next) {
        EXPECT_NE(te->id, AE_DELETED_EVENT_ID);
        live++;
    }
    EXPECT_EQ(live, 2);
}

TEST_F(Ae, ClockMovedBackFiresEveryTimer) {
    TimerLog log;
    log.runs_left = 2;
    aeCreateTimeEvent(el, 3600 * 1000, logTimer, &log, nullptr);
    aeCreateTimeEvent(el, 7200 * 1000, logTimer, &log, nullptr);
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 0);
    // The last pass seemingly happened an hour from now.
    el->lastTime = static_cast<long>(time(nullptr)) + 3600;
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(log.fired.size(), 2u);
    EXPECT_LE(el->lastTime, static_cast<long>(time(nullptr)));
}

TEST_F(Ae, DeletingLoopFinalizesRemainingTimers) {
    aeEventLoop *loop = aeCreateEventLoop(64);
    ASSERT_NE(loop, nullptr);
    TimerLog log;
    Tag a{&log, 0}, b{&log, 0};
    a.id = aeCreateTimeEvent(loop, 3600 * 1000, tagTimer, &a, tagFinalizer);
    b.id = aeCreateTimeEvent(loop, 3600 * 1000, tagTimer, &b, tagFinalizer);
    aeDeleteTimeEvent(loop, a.id);
    aeDeleteEventLoop(loop);
    EXPECT_EQ(log.finalized.size(), 2u);
}

// ---------------------------------------------------------------------------
// aeMain, the before-sleep hook, aeWait.

struct MainLog {
    std::string seq;  // 'B' per before-sleep call, 'T' per timer run
    int runs = 0;
};
MainLog *main_log = nullptr;  // the hook gets no clientData
void recordBeforeSleep(aeEventLoop *) {
    main_log->seq += 'B';
}
int stopAfterFive(aeEventLoop *el, long long, void *data) {
    auto *m = static_cast<MainLog *>(data);
    m->seq += 'T';
    if (++m->runs == 5) {
        aeStop(el);
    }
    return 1;
}

TEST_F(Ae, MainCallsBeforeSleepEachIterationUntilStopped) {
    MainLog m;
    main_log = &m;
    aeCreateTimeEvent(el, 0, stopAfterFive, &m, nullptr);
    aeSetBeforeSleepProc(el, recordBeforeSleep);
    aeStop(el);  // a stop left from earlier is cleared on entry
    aeMain(el);
    EXPECT_EQ(m.runs, 5);
    ASSERT_FALSE(m.seq.empty());
    EXPECT_EQ(m.seq.front(), 'B');
    EXPECT_EQ(m.seq.back(), 'T');
    EXPECT_EQ(m.seq.find("TT"), std::string::npos) << m.seq;
    EXPECT_EQ(el->stop, 1);
}

TEST_F(Ae, WaitReportsReadinessTimeoutAndBadDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(aeWait(p[0], AE_READABLE, 10), 0);
    EXPECT_EQ(aeWait(p[1], AE_WRITABLE | AE_READABLE, 5000), AE_WRITABLE);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(aeWait(p[0], AE_READABLE, 5000), AE_READABLE);
    // A hang-up is reported as writable, so a writer notices it.
    close(p[1]);
    EXPECT_EQ(aeWait(p[0], AE_READABLE, 5000), AE_READABLE | AE_WRITABLE);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(aeWait(p[0], AE_READABLE, 5000), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
