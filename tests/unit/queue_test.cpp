/*
 * Checks job queues end to end: ordering, fetching, re-queueing, pausing, collection of idle
 * queues, import rates, requests to other nodes, priorities and dead-lettering. The fixture sets
 * up fresh global server state for each test; makeJob registers a job, enqueueJob files it under
 * the queue named in the job, and the tests then inspect the job, the queue and the server tables.
 * Time does not pass by waiting: tests set the server clock or shift the timestamps stored in a
 * queue. Jobs stay owned by the fixture, even after a queue has delivered them, and are freed in
 * its teardown.
 */
#include "queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "awake.h"
#include "cluster.h"
#include "job.h"
#include "server.h"
#include "skiplist.h"

namespace {

// A 40-character ID whose variable part is the given text, zero-padded.
std::string makeId(const std::string &tail) {
    // The parts add up to 11 + 24 + 5 = 40 characters, so the tail may have at most 24. Padding on
    // the left makes one-letter tails sort by that letter.
    std::string id = "T-abcdefgh-" + std::string(24 - tail.size(), '0') + tail + "-05a1";
    EXPECT_EQ(id.size(), static_cast<size_t>(JOB_ID_LEN));
    return id;
}

// Queues, the job registry and the awake list of a node with no cluster,
// fresh for each test; every job made here is registered and freed at the
// end.
class QueueTest : public ::testing::Test {
protected:
    // Both clocks are set to the same instant, in seconds and in milliseconds, and stand still
    // until a test moves them.
    void SetUp() override {
        server.verbosity = LL_WARNING;
        server.maxmemory = 0;
        initServerState(64);
        server.unixtime = 1700000000;
        server.mstime = 1700000000000LL;
        qname = createStringObject("q", 1);
    }

    // Unregistering comes before freeing, so the registry never points at a freed job. The queue
    // name goes last, after the state that may refer to it.
    void TearDown() override {
        for (job *j : jobs) {
            unregisterJob(j);
            freeJob(j);
        }
        // The clients some tests park on a queue are not real ones.
        dictIterator *di = dictGetSafeIterator(server.queues);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            queue *q = static_cast<queue *>(dictGetVal(de));
            if (q->clients != nullptr) {
                // The nodes hold addresses of local variables of a test that has already returned.
                // They are unlinked so that nothing handles them as clients when the state is
                // freed.
                while (listLength(q->clients) != 0) {
                    listDelNode(q->clients, listFirst(q->clients));
                }
            }
        }
        dictReleaseIterator(di);
        freeServerState();
        decrRefCount(qname);
    }

    // A registered, active job of queue `name` that has never been queued.
    job *makeJob(const std::string &tail, uint64_t ctime, uint32_t retry, robj *name = nullptr,
                 const std::string &body = "body") {
        std::string id = makeId(tail);
        job *j = createJob(id.c_str(), JOB_STATE_ACTIVE, 3600, static_cast<int>(retry));
        j->repl = 1;
        j->ctime = ctime;
        j->etime = static_cast<uint32_t>(server.unixtime + 3600);
        j->retry = retry;
        // Must not be 0, since a job with retry 0 and qtime 0 is refused by enqueueJob.
        j->qtime = server.mstime + 1000;
        j->queue = name != nullptr ? name : qname;
        // The job holds its own reference to the name, separate from the caller's.
        incrRefCount(j->queue);
        // The call may return another address for the job, so the result replaces j before the
        // registry or the jobs list stores it.
        j = jobSetBody(j, body.data(), body.size());
        EXPECT_EQ(registerJob(j), C_OK);
        jobs.push_back(j);
        return j;
    }

    // makeJob with an extension, given before the job is registered.
    job *makeExtJob(const std::string &tail, uint64_t ctime, uint32_t retry, const jobOptions &o) {
        job *j = makeJob(tail, ctime, retry);
        // Attaching options may also change the address. The registry entry and the last element
        // of jobs, which makeJob has just added, are dropped first so that neither keeps the old
        // one.
        unregisterJob(j);
        jobs.pop_back();
        j = jobSetOptions(j, o);
        EXPECT_EQ(registerJob(j), C_OK);
        jobs.push_back(j);
        return j;
    }

    robj *qname = nullptr;
    std::vector<job *> jobs;
};

// The comparison uses the creation time first and the ID bytes only on a tie. It needs no server
// state, so bare job records are enough.
TEST(Queue, OrdersJobsByCreationTimeThenId) {
    struct Case {
        uint64_t ctime_a;
        std::string id_a;
        uint64_t ctime_b;
        std::string id_b;
        int sign; // of compare(a, b)
    };
    const std::vector<Case> cases = {
        {1, "b", 2, "a", -1},
        {2, "a", 1, "b", 1},
        // Unsigned: a creation time with the top bit set is the newest.
        {1ULL << 63, "a", 1, "b", 1},
        {5, "a", 5, "b", -1},
        {5, "b", 5, "a", 1},
        {5, "a", 5, "a", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id_a + " vs " + c.id_b);
        job a{}, b{};
        // Not hex after "T-": kept out of line, pointing at these strings.
        std::string text_a = makeId(c.id_a);
        std::string text_b = makeId(c.id_b);
        EXPECT_FALSE(jobIdKeyFromText(text_a.data(), &a.id));
        EXPECT_FALSE(jobIdKeyFromText(text_b.data(), &b.id));
        a.ctime = c.ctime_a;
        b.ctime = c.ctime_b;
        int r = skiplistCompareJobsInQueue(&a, &b);
        // Reduces any positive or negative result to 1 or -1 before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST_F(QueueTest, DeliversOldestFirstAndEqualTimesByIdBytes) {
    // Inserted out of order; two share a creation time.
    makeJob("c", 300, 10);
    makeJob("b", 200, 10);
    makeJob("z", 100, 10);
    makeJob("a", 200, 10);
    std::vector<job *> shuffled = jobs;
    // The fixed seed keeps the shuffled order the same from run to run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (job *j : shuffled) {
        ASSERT_EQ(enqueueJob(j, 0), C_OK);
    }
    queue *q = lookupQueue(qname);
    ASSERT_NE(q, nullptr);
    std::vector<std::string> order;
    // A value no fetch can report here, so the check in the loop shows that it was written.
    unsigned long left = 99;
    while (job *j = queueFetchJob(q, &left)) {
        order.emplace_back(jobGetId(j).s, JOB_ID_LEN);
        EXPECT_EQ(j->state, JOB_STATE_ACTIVE);
        EXPECT_TRUE(j->flags & JOB_FLAG_DELIVERED);
        // Counts the jobs still queued after this one left: 3 on the first fetch, 0 on the fourth.
        EXPECT_EQ(left, 4 - order.size());
    }
    // Creation times are 100 for z, 200 for a and b, and 300 for c, so only a and b are ordered by
    // ID.
    EXPECT_EQ(order, (std::vector<std::string>{makeId("z"), makeId("a"), makeId("b"), makeId("c")}));
    EXPECT_EQ(q->jobs_in, 4u);
    EXPECT_EQ(q->jobs_out, 4u);
}

TEST_F(QueueTest, FetchWithinRoomStopsAtTheFirstJobThatWouldOverflow) {
    // Three jobs with bodies of 100, 5000 and 10 bytes, oldest first. Each
    // record is counted with one node name more than it has.
    const size_t bodies[] = {100, 5000, 10};
    for (int i = 0; i < 3; i++) {
        // Creation times 100, 101 and 102 fix the order, independent of body size.
        job *j = makeJob(std::string(1, static_cast<char>('a' + i)), static_cast<uint64_t>(100 + i), 10, nullptr,
                         std::string(bodies[i], '\0'));
        ASSERT_EQ(enqueueJob(j, 0), C_OK);
    }
    // The room a job takes is its serialized length plus one node name. The limits below are built
    // from these sums to land exactly on a boundary or one byte short of it.
    uint64_t first = serializedJobLength(jobs[0]) + CLUSTER_NAMELEN;
    uint64_t second = serializedJobLength(jobs[1]) + CLUSTER_NAMELEN;
    queue *q = lookupQueue(qname);
    job *out[3];

    // Too small for the first: nothing leaves the queue.
    EXPECT_EQ(queueFetchJobsWithin(q, 3, first - 1, out), 0u);
    EXPECT_EQ(queueLength(q), 3u);
    // Room for the first and not the big second: the small third is not
    // taken past it, so the answer keeps the queue's order.
    EXPECT_EQ(queueFetchJobsWithin(q, 3, first + second - 1, out), 1u);
    EXPECT_EQ(out[0], jobs[0]);
    EXPECT_EQ(queueLength(q), 2u);
    EXPECT_EQ(jobs[1]->state, JOB_STATE_QUEUED);
    // Exactly enough for both that are left, and the count bound still holds.
    uint64_t third = serializedJobLength(jobs[2]) + CLUSTER_NAMELEN;
    // The room would hold both jobs; the count of 1 stops the fetch after the second.
    EXPECT_EQ(queueFetchJobsWithin(q, 1, second + third, out), 1u);
    // A job that fills the room exactly is still taken.
    EXPECT_EQ(queueFetchJobsWithin(q, 3, third, out), 1u);
    EXPECT_EQ(out[0], jobs[2]);
    EXPECT_EQ(queueLength(q), 0u);
    EXPECT_TRUE(jobs[2]->flags & JOB_FLAG_DELIVERED);
}

// The second argument of enqueueJob tells an ordinary queueing (0) from a NACK (1). The first
// ordinary queueing of a job adds to no counter; later ones raise num_deliv, and NACKs raise
// num_nacks.
TEST_F(QueueTest, FirstQueueingIsSilentAndLaterOnesAreCounted) {
    job *j = makeJob("a", 1, 10);
    ASSERT_EQ(enqueueJob(j, 0), C_OK);
    EXPECT_EQ(j->state, JOB_STATE_QUEUED);
    EXPECT_EQ(j->num_deliv, 0);
    EXPECT_EQ(j->num_nacks, 0);
    EXPECT_TRUE(j->flags & JOB_FLAG_BCAST_QUEUED);
    EXPECT_TRUE(j->flags & JOB_FLAG_BCAST_WILLQUEUE);
    // The next queueing is due after the retry time of 10 s, spread by -250 to +249 ms.
    EXPECT_GE(j->qtime, server.mstime + 10000 - 250);
    EXPECT_LE(j->qtime, server.mstime + 10000 + 249);

    // Already queued: refused, nothing counted.
    EXPECT_EQ(enqueueJob(j, 0), C_ERR);
    EXPECT_EQ(enqueueJob(j, 1), C_ERR);
    EXPECT_EQ(j->num_deliv, 0);
    EXPECT_EQ(j->num_nacks, 0);
    EXPECT_EQ(lookupQueue(qname)->jobs_in, 1u);

    // Taking a job out by hand makes it active again, and a job that is not queued cannot be taken
    // out a second time.
    ASSERT_EQ(dequeueJob(j), C_OK);
    EXPECT_EQ(j->state, JOB_STATE_ACTIVE);
    EXPECT_EQ(dequeueJob(j), C_ERR);
    ASSERT_EQ(enqueueJob(j, 0), C_OK);
    // This is the second queueing, so it is the first one counted.
    EXPECT_EQ(j->num_deliv, 1);
    EXPECT_EQ(j->num_nacks, 0);

    ASSERT_EQ(dequeueJob(j), C_OK);
    ASSERT_EQ(enqueueJob(j, 1), C_OK);
    EXPECT_EQ(j->num_deliv, 1);
    EXPECT_EQ(j->num_nacks, 1);
    EXPECT_EQ(queueNameLength(qname), 1u);
}

// Only an ordinary first queueing goes uncounted; a NACK is counted even if the job was never in a
// queue here.
TEST_F(QueueTest, NackOfAFreshJobCountsAtOnce) {
    job *j = makeJob("a", 1, 10);
    ASSERT_EQ(enqueueJob(j, 1), C_OK);
    EXPECT_EQ(j->num_nacks, 1);
    EXPECT_EQ(j->num_deliv, 0);
}

// Retry 0 asks for at most one delivery. The first queueing clears qtime, and every later attempt
// is refused, whether ordinary or a NACK.
TEST_F(QueueTest, RetryZeroJobIsQueuedAtMostOnce) {
    job *fetched = makeJob("a", 1, 0);
    ASSERT_EQ(enqueueJob(fetched, 0), C_OK);
    EXPECT_EQ(fetched->qtime, 0);
    // With no retry there is no later queueing to announce.
    EXPECT_FALSE(fetched->flags & JOB_FLAG_BCAST_WILLQUEUE);
    ASSERT_EQ(queueNameFetchJob(qname, nullptr), fetched);
    EXPECT_EQ(enqueueJob(fetched, 0), C_ERR);
    EXPECT_EQ(enqueueJob(fetched, 1), C_ERR);
    EXPECT_EQ(fetched->state, JOB_STATE_ACTIVE);

    // Taken out without delivery: qtime 0 still forbids a second queueing.
    job *dequeued = makeJob("b", 2, 0);
    ASSERT_EQ(enqueueJob(dequeued, 0), C_OK);
    ASSERT_EQ(dequeueJob(dequeued), C_OK);
    EXPECT_EQ(enqueueJob(dequeued, 0), C_ERR);
    EXPECT_EQ(queueNameLength(qname), 0u);
    // Refused attempts must not touch the counters.
    EXPECT_EQ(fetched->num_deliv + fetched->num_nacks + dequeued->num_deliv, 0);
}

// Reading calls accept a name without a queue, and queueLength even a null queue, without creating
// anything. Creating an existing queue returns null and destroying a missing one fails.
TEST_F(QueueTest, MissingQueuesReadAsEmpty) {
    EXPECT_EQ(queueNameLength(qname), 0u);
    EXPECT_EQ(queueLength(nullptr), 0u);
    EXPECT_EQ(queueNameFetchJob(qname, nullptr), nullptr);
    EXPECT_EQ(lookupQueue(qname), nullptr);
    EXPECT_EQ(destroyQueue(qname), C_ERR);
    queue *q = createQueue(qname);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(createQueue(qname), nullptr);
    unsigned long left = 99;
    EXPECT_EQ(queueFetchJob(q, &left), nullptr);
    // When there is nothing to fetch, the count is not written, so the caller's value stays.
    EXPECT_EQ(left, 99u);
}

TEST_F(QueueTest, LookupByNameFollowsQueuesCreatedAndDestroyed) {
    // More names than a lookup remembers, short and long, so that some share
    // a place: each lookup, first or repeated, with the record's own name or
    // an equal one, must find its own queue, and none a destroyed one.
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) {
        // The three prefixes vary the length; the number at the end keeps every name distinct.
        const char *prefix = i % 3 == 0 ? "q" : i % 3 == 1 ? "producer:queue:" : "a-queue-name-longer-than-most:";
        names.push_back(prefix + std::to_string(i));
    }
    // Builds a new object with equal text each time, so a lookup that went by the object's address
    // would fail.
    auto find = [](const std::string &name) {
        robj *o = createStringObject(name.data(), name.size());
        queue *q = lookupQueue(o);
        decrRefCount(o);
        return q;
    };
    std::vector<queue *> queues;
    for (const std::string &name : names) {
        robj *o = createStringObject(name.data(), name.size());
        // This miss comes just before the queue is created. If it were remembered, the new queue
        // could not be found afterwards.
        EXPECT_EQ(lookupQueue(o), nullptr);
        queues.push_back(createQueue(o));
        decrRefCount(o);
    }
    // The second round repeats lookups that have already succeeded once, by which time other names
    // may have taken their place.
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < names.size(); i++) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(find(names[i]), queues[i]);
            EXPECT_EQ(lookupQueue(queues[i]->name), queues[i]);
        }
    }
    // Destroys indices 0, 4 and so on up to 96, 25 of the 100 queues. Their pointers in the list
    // are stale from here until they are replaced below.
    for (size_t i = 0; i < names.size(); i += 4) {
        robj *o = createStringObject(names[i].data(), names[i].size());
        ASSERT_EQ(destroyQueue(o), C_OK);
        decrRefCount(o);
    }
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(find(names[i]), i % 4 == 0 ? nullptr : queues[i]);
    }
    // The same names come back as new records, right after lookups that found nothing for them.
    for (size_t i = 0; i < names.size(); i += 4) {
        robj *o = createStringObject(names[i].data(), names[i].size());
        queues[i] = createQueue(o);
        decrRefCount(o);
    }
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(find(names[i]), queues[i]);
    }
}

// A queue is put in ready_queues when it has jobs for waiting clients. While output is paused,
// jobs are still accepted but the signal is withheld until the pause is lifted.
TEST_F(QueueTest, OutputPauseHoldsBackTheReadySignal) {
    queue *q = createQueue(qname);
    int waiter = 0; // stands for a blocked client; never dereferenced
    q->clients = listCreate();
    listAddNodeTail(q->clients, &waiter);
    // The last argument 1 sets the given pause bits, 0 clears them.
    queueChangePausedState(q, QUEUE_FLAG_PAUSED_OUT, 1);

    ASSERT_EQ(enqueueJob(makeJob("a", 1, 10), 0), C_OK);
    EXPECT_EQ(q->jobs_in, 1u);
    EXPECT_EQ(dictSize(server.ready_queues), 0u);

    // Lifting the input pause does not signal; lifting the output pause does.
    queueChangePausedState(q, QUEUE_FLAG_PAUSED_IN, 0);
    EXPECT_EQ(dictSize(server.ready_queues), 0u);
    queueChangePausedState(q, QUEUE_FLAG_PAUSED_OUT, 0);
    EXPECT_NE(dictFind(server.ready_queues, qname), nullptr);

    // A second signal keeps one entry.
    ASSERT_EQ(enqueueJob(makeJob("b", 2, 10), 0), C_OK);
    EXPECT_EQ(dictSize(server.ready_queues), 1u);
}

TEST_F(QueueTest, PauseMessagesSetBothFlagsAndCreateOnlyWhenPausing) {
    // Clearing the pause of a queue that does not exist leaves nothing to record, so no queue is
    // made.
    receivePauseQueue(qname, 0);
    EXPECT_EQ(lookupQueue(qname), nullptr);
    struct Case {
        uint32_t flags;
        const char *state;
    };
    // The cases run in sequence on one queue: the first creates it, and each later message
    // replaces both bits. Bit 1 pauses input and bit 2 output; of 0xff only these two are kept,
    // which reads as "all".
    const std::vector<Case> cases = {{1, "in"}, {3, "all"}, {2, "out"}, {0, "none"}, {0xff, "all"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        receivePauseQueue(qname, c.flags);
        queue *q = lookupQueue(qname);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(queueGetPausedStateString(q->flags), c.state);
        EXPECT_EQ(q->flags & ~QUEUE_FLAG_PAUSED_ALL, 0u);
    }
}

// Each row but the first two breaks one condition for collection. The limit is inclusive: 300 s
// idle is enough, 299 s is not.
TEST_F(QueueTest, CollectsOnlyIdleEmptyUnpausedQueuesWithoutWaiters) {
    struct Case {
        const char *what;
        uint32_t idle;
        uint32_t flags;
        bool with_job;
        bool with_waiter;
        bool empty_waiter_list;
        bool collected;
    };
    const std::vector<Case> cases = {
        {"idle and empty", 300, 0, false, false, false, true},
        {"idle, empty client list", 400, 0, false, false, true, true},
        {"not idle long enough", 299, 0, false, false, false, false},
        {"paused in", 400, QUEUE_FLAG_PAUSED_IN, false, false, false, false},
        {"paused out", 400, QUEUE_FLAG_PAUSED_OUT, false, false, false, false},
        {"holds a job", 400, 0, true, false, false, false},
        {"has a waiter", 400, 0, false, true, false, false},
    };
    int waiter = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        queue *q = createQueue(qname);
        ASSERT_NE(q, nullptr);
        job *j = nullptr;
        if (c.with_job) {
            j = makeJob("a", 1, 10);
            ASSERT_EQ(enqueueJob(j, 0), C_OK);
        }
        if (c.with_waiter || c.empty_waiter_list) {
            q->clients = listCreate();
            if (c.with_waiter) {
                listAddNodeTail(q->clients, &waiter);
            }
        }
        q->flags = c.flags;
        // Set after the job and the waiter are in place, so that adding them cannot change the
        // idle time the case asks for.
        q->atime = static_cast<uint32_t>(server.unixtime) - c.idle;
        EXPECT_EQ(GCQueue(q, 300), c.collected ? C_OK : C_ERR);
        // A collected queue has been freed, so it is looked up by name instead of being read
        // through q.
        EXPECT_EQ(lookupQueue(qname) == nullptr, c.collected);
        // The next case creates a queue of the same name, which fails while this one exists. The
        // job and the waiters are removed before it is destroyed.
        if (!c.collected) {
            if (j != nullptr) {
                ASSERT_EQ(dequeueJob(j), C_OK);
            }
            if (q->clients != nullptr) {
                while (listLength(q->clients) != 0) {
                    listDelNode(q->clients, listFirst(q->clients));
                }
            }
            ASSERT_EQ(destroyQueue(qname), C_OK);
        }
    }
}

TEST_F(QueueTest, EvictionSamplesIdleQueuesAndSparesFreshOnes) {
    std::vector<robj *> names;
    for (int i = 0; i < 1000; i++) {
        std::string n = "idle-" + std::to_string(i);
        robj *o = createStringObject(n.data(), n.size());
        queue *q = createQueue(o);
        // 301 s of idling is enough for eviction, while the 299 s of the fresh queue below is not.
        q->atime = static_cast<uint32_t>(server.unixtime) - 301;
        names.push_back(o);
    }
    queue *fresh = createQueue(qname);
    fresh->atime = static_cast<uint32_t>(server.unixtime) - 299;

    // One call looks at a sample of the queues, so the test expects some evictions but no exact
    // number.
    int first = evictIdleQueues();
    EXPECT_GT(first, 0);
    EXPECT_EQ(dictSize(server.queues), 1001u - static_cast<unsigned long>(first));
    // Later passes finish the job; the fresh queue is never taken.
    int total = first;
    // The bound on passes ends the loop with a failed total if eviction stops making progress,
    // where it would otherwise hang.
    for (int pass = 0; pass < 10000 && dictSize(server.queues) > 1; pass++) {
        total += evictIdleQueues();
    }
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(lookupQueue(qname), fresh);
    // With only the fresh queue left there is nothing to take.
    EXPECT_EQ(evictIdleQueues(), 0);
    for (robj *o : names) {
        decrRefCount(o);
    }
}

// Imports are counted in a current and a previous window. The rate is the sum of both counts over
// the time since the previous window began, rounded up.
TEST_F(QueueTest, ImportRateFollowsItsWindows) {
    const mstime_t created = server.mstime;
    queue *q = createQueue(qname);
    EXPECT_EQ(getQueueImportRate(q), 0u);

    // Long after creation, the first import opens a new window; the other nine follow within 180
    // ms and share it.
    server.mstime = created + 10000;
    for (int i = 0; i < 10; i++) {
        server.mstime = created + 10000 + i * 20;
        updateQueueImportRate(q);
    }
    server.mstime = created + 10200;
    EXPECT_EQ(q->current_import_jobs_count, 10u);
    EXPECT_EQ(getQueueImportRate(q), 1u); // ceil(10 * 1000 / 10200)

    server.mstime = created + 12200;
    // Two seconds later another import starts a new window: the ten become the previous count and
    // this one the current. The period now runs from created + 10000, which gives 2200 ms.
    updateQueueImportRate(q);
    EXPECT_EQ(q->prev_import_jobs_count, 10u);
    EXPECT_EQ(q->current_import_jobs_count, 1u);
    EXPECT_EQ(getQueueImportRate(q), 5u); // ceil(11 * 1000 / 2200)

    // The current window began at created + 12200. A rate is reported up to 5000 ms after that and
    // drops to 0 one millisecond later.
    server.mstime = created + 12200 + 5000;
    EXPECT_GT(getQueueImportRate(q), 0u);
    server.mstime = created + 12200 + 5001;
    EXPECT_EQ(getQueueImportRate(q), 0u);

    // The period never counts as shorter than 50 ms.
    queue *burst = createQueue(createStringObject("burst", 5));
    // Drops the reference from creating the name; the queue keeps its own.
    decrRefCount(burst->name);
    // Both windows start now, so the period would be 0. Counted as 50 ms, 3 imports give 3 * 1000
    // / 50 = 60.
    burst->current_import_jobs_time = burst->prev_import_jobs_time = server.mstime;
    burst->current_import_jobs_count = 3;
    EXPECT_EQ(getQueueImportRate(burst), 60u);
}

TEST_F(QueueTest, RespondersExpireAfterFiveSeconds) {
    queue *q = createQueue(qname);
    // No table of responders has been made yet, which counts as none.
    EXPECT_EQ(getQueueValidResponders(q), 0u);
    // Node sets compare on the first 40 bytes of the key.
    static char fresh[CLUSTER_NAMELEN], edge[CLUSTER_NAMELEN], stale[CLUSTER_NAMELEN];
    // The names fill all 40 bytes and have no terminating NUL.
    memset(fresh, 'a', sizeof(fresh));
    memset(edge, 'b', sizeof(edge));
    memset(stale, 'c', sizeof(stale));
    q->needjobs_responders = dictCreate(&clusterNodesDictType, nullptr);
    const std::vector<std::pair<char *, int64_t>> ages = {{fresh, 0}, {edge, 5}, {stale, 6}};
    for (const auto &[name, age] : ages) {
        dictEntry *de = dictAddRaw(q->needjobs_responders, name);
        ASSERT_NE(de, nullptr);
        // The stored value is the time of the answer in seconds. Ages 0 and 5 still count, 6 does
        // not.
        dictSetSignedIntegerVal(de, static_cast<int64_t>(server.unixtime) - age);
    }
    EXPECT_EQ(getQueueValidResponders(q), 2u);
    // Counting also removes the expired entries.
    EXPECT_EQ(dictFind(q->needjobs_responders, stale), nullptr);
}

// The gap required before the next broadcast doubles with each attempt, from 4 s to 8 s and 16 s,
// and then stays at about 30 s. The first request for a queue goes out at once.
TEST_F(QueueTest, NeedJobsBroadcastsBackOff) {
    queue *q = createQueue(qname);
    needJobsForQueue(q, NEEDJOBS_CLIENTS_WAITING);
    EXPECT_EQ(q->needjobs_bcast_attempt, 1u);
    mstime_t first = q->needjobs_bcast_time;
    EXPECT_NE(first, 0);

    // After one broadcast the next needs a gap of more than 4 s.
    struct Step {
        mstime_t ago;
        uint32_t attempts_after;
    };
    // The attempt count carries over from row to row. After the second broadcast 7900 ms is too
    // soon and 8100 ms is enough; after the fourth, doubling would ask for 32 s, yet 30100 ms
    // passes, and passes again after the fifth.
    const std::vector<Step> steps = {{3000, 1}, {3900, 1}, {4100, 2}, {7900, 2}, {8100, 3}, {16100, 4},
                                     {29000, 4}, {30100, 5}, {30100, 6}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ago);
        // Taken from the running clock, not from the frozen server.mstime. The steps keep 100 ms
        // or more away from each limit, so the time the test itself takes does not matter.
        q->needjobs_bcast_time = mstime() - s.ago;
        needJobsForQueue(q, NEEDJOBS_CLIENTS_WAITING);
        EXPECT_EQ(q->needjobs_bcast_attempt, s.attempts_after);
    }

    // A drained queue that never imported asks nobody.
    queue *drained = createQueue(createStringObject("drained", 7));
    decrRefCount(drained->name);
    // This reason depends on past imports: with an import rate of 0 neither the attempt count nor
    // the time is touched.
    needJobsForQueue(drained, NEEDJOBS_REACHED_ZERO);
    EXPECT_EQ(drained->needjobs_bcast_attempt, 0u);
    EXPECT_EQ(drained->needjobs_bcast_time, 0);
}

TEST(Queue, PausedStateNames) {
    EXPECT_STREQ(queueGetPausedStateString(0), "none");
    EXPECT_STREQ(queueGetPausedStateString(QUEUE_FLAG_PAUSED_IN), "in");
    EXPECT_STREQ(queueGetPausedStateString(QUEUE_FLAG_PAUSED_OUT), "out");
    EXPECT_STREQ(queueGetPausedStateString(QUEUE_FLAG_PAUSED_ALL), "all");
}

} // namespace

// The queue's links, walked both ways, hold exactly `want` in order.
static void expectQueueHolds(const queue *q, const std::vector<job *> &want) {
    // A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_EQ(queueLength(q), want.size());
    std::vector<job *> fwd, back;
    for (job *j = queueFirst(q); j != nullptr; j = queueNext(q, j)) {
        // Stops a walk whose links form a loop, which would never reach null.
        ASSERT_LE(fwd.size(), want.size()) << "forward walk does not end";
        fwd.push_back(j);
    }
    for (job *j = queueLast(q); j != nullptr; j = queuePrev(q, j)) {
        ASSERT_LE(back.size(), want.size()) << "backward walk does not end";
        // Inserting at the front turns the backward walk around, so both walks compare with the
        // same list.
        back.insert(back.begin(), j);
    }
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
}

TEST_F(QueueTest, LinksKeepTheOrderThroughRemovalAndRequeueingAnywhere) {
    // Enough jobs for a few dozen anchors, queued in a shuffled order or
    // appended in order (the anchors then at their stride), each fill in its
    // own queue, then removed and re-queued at random positions (head, tail,
    // middle, anchors or not) against a sorted model.
    for (bool shuffled : {true, false}) {
        SCOPED_TRACE(shuffled ? "shuffled fill" : "in-order fill");
        // Both names are 8 characters long.
        robj *name = createStringObject(shuffled ? "shuffled" : "in-order", 8);
        std::mt19937 rng(11);
        std::vector<uint64_t> ctimes(1200);
        for (size_t i = 0; i < ctimes.size(); i++) {
            // All times differ, so the order never depends on the IDs.
            ctimes[i] = 1000 + i * 3;
        }
        if (shuffled) {
            std::shuffle(ctimes.begin(), ctimes.end(), rng);
        }
        std::vector<job *> model;
        for (size_t i = 0; i < ctimes.size(); i++) {
            // The letter keeps IDs of the two fills apart, since jobs of the first stay registered
            // during the second.
            job *j = makeJob(std::string(shuffled ? "s" : "o") + std::to_string(i), ctimes[i], 10, name);
            ASSERT_EQ(enqueueJob(j, 0), C_OK);
            model.push_back(j);
        }
        auto byQueueOrder = [](job *a, job *b) { return skiplistCompareJobsInQueue(a, b) < 0; };
        // The model is sorted with the queue's own comparison, so it states where every job must
        // stand.
        std::sort(model.begin(), model.end(), byQueueOrder);
        queue *q = lookupQueue(name);
        ASSERT_NO_FATAL_FAILURE(expectQueueHolds(q, model));

        std::vector<job *> out;
        for (int round = 0; round < 3000; round++) {
            // Each round moves one job out of the queue or back into it, by an even chance. It
            // must take one out when none are outside, and put one back when the queue is empty.
            if (!model.empty() && (out.empty() || rng() % 2 == 0)) {
                // The ends are picked often: they are the links' edge cases.
                size_t pick = rng() % 4 == 0 ? 0 : rng() % 4 == 0 ? model.size() - 1 : rng() % model.size();
                // A quarter of the picks take the head, three sixteenths the tail, and the others
                // any position.
                job *j = model[pick];
                ASSERT_EQ(dequeueJob(j), C_OK);
                model.erase(model.begin() + static_cast<long>(pick));
                out.push_back(j);
            } else {
                size_t pick = rng() % out.size();
                job *j = out[pick];
                out.erase(out.begin() + static_cast<long>(pick));
                // The random second argument mixes ordinary queueings with NACKs; the position
                // must be the same for both.
                ASSERT_EQ(enqueueJob(j, rng() % 2), C_OK);
                model.insert(std::lower_bound(model.begin(), model.end(), j, byQueueOrder), j);
            }
            // Walking the entire queue is slow next to one move, so it is done every 100 rounds.
            if (round % 100 == 0) {
                ASSERT_NO_FATAL_FAILURE(expectQueueHolds(q, model));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expectQueueHolds(q, model));
        // Drained to its only job, then empty: both ends cleared.
        while (model.size() > 1) {
            ASSERT_EQ(queueFetchJob(q, nullptr), model.front());
            model.erase(model.begin());
        }
        ASSERT_NO_FATAL_FAILURE(expectQueueHolds(q, model));
        // The last job leaves by dequeueJob, not by a fetch, so removal of the only element is
        // covered too.
        ASSERT_EQ(dequeueJob(model[0]), C_OK);
        EXPECT_EQ(queueFirst(q), nullptr);
        EXPECT_EQ(queueLast(q), nullptr);
        EXPECT_EQ(queueLength(q), 0u);
        decrRefCount(name);
    }
}

TEST_F(QueueTest, JobMovesBetweenQueues) {
    robj *other = createStringObject("other", 5);
    job *a = makeJob("a", 10, 10);
    job *b = makeJob("b", 20, 10);
    job *c = makeJob("c", 30, 10);
    for (job *j : {a, b, c}) {
        ASSERT_EQ(enqueueJob(j, 0), C_OK);
    }
    job *d = makeJob("d", 25, 10, other);
    ASSERT_EQ(enqueueJob(d, 0), C_OK);

    // The middle job leaves for the other queue, where it lands before d.
    ASSERT_EQ(dequeueJob(b), C_OK);
    // The job must be out of its queue before its name changes, because the name is what leads to
    // the queue. It gives up its reference to the old name and takes one to the new.
    decrRefCount(b->queue);
    b->queue = other;
    incrRefCount(other);
    ASSERT_EQ(enqueueJob(b, 0), C_OK);
    ASSERT_NO_FATAL_FAILURE(expectQueueHolds(lookupQueue(qname), {a, c}));
    // b was created at 20 and d at 25, so b goes first although it arrived later.
    ASSERT_NO_FATAL_FAILURE(expectQueueHolds(lookupQueue(other), {b, d}));
    decrRefCount(other);
}

TEST_F(QueueTest, ServesTheMostUrgentLevelFirstAndEachLevelInOrder) {
    // (priority, ctime) pairs, queued shuffled; plain jobs sit at level 5.
    const std::vector<std::pair<int, uint64_t>> made = {
        {5, 10}, {0, 40}, {9, 20}, {0, 30}, {5, 5}, {3, 50}, {9, 1},
    };
    for (size_t i = 0; i < made.size(); i++) {
        std::string tail(1, static_cast<char>('a' + i));
        // Jobs at the default level are made without an extension, so both kinds share level 5 in
        // this test.
        if (made[i].first == JOB_PRIORITY_DEFAULT) {
            makeJob(tail, made[i].second, 10);
        } else {
            makeExtJob(tail, made[i].second, 10, {.priority = made[i].first});
        }
    }
    std::vector<job *> shuffled = jobs;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (job *j : shuffled) {
        ASSERT_EQ(enqueueJob(j, 0), C_OK);
    }
    queue *q = lookupQueue(qname);
    // Queueing a job with a priority of its own has given the queue its extension.
    ASSERT_NE(q->ext, nullptr);
    auto key = [](const job *j) { return std::make_pair(jobPriority(j), j->ctime); };
    std::vector<std::pair<int, uint64_t>> want = made;
    // Pairs sort by level and then by creation time, which is the expected order: a lower number
    // is more urgent.
    std::sort(want.begin(), want.end());

    std::vector<std::pair<int, uint64_t>> forward, backward, fetched;
    for (job *j = queueFirst(q); j != nullptr; j = queueNext(q, j)) {
        forward.push_back(key(j));
    }
    for (job *j = queueLast(q); j != nullptr; j = queuePrev(q, j)) {
        backward.insert(backward.begin(), key(j));
    }
    EXPECT_EQ(forward, want);
    EXPECT_EQ(backward, want);
    // Taking one from the middle of a level, then fetching the rest.
    job *mid = jobs[3]; // level 0, the older of the two
    ASSERT_EQ(dequeueJob(mid), C_OK);
    // jobs has the same order as made, so index 3 is the pair (0, 30).
    want.erase(std::find(want.begin(), want.end(), key(mid)));
    while (job *j = queueFetchJob(q, nullptr)) {
        fetched.push_back(key(j));
    }
    EXPECT_EQ(fetched, want);
    // Once all levels are drained, none may remain marked as holding jobs.
    EXPECT_EQ(q->ext->nonempty, 0u);
    EXPECT_EQ(queueFirst(q), nullptr);
}

// With a limit of 2, the re-queueing after the first delivery stays in the queue, and the one
// after the second moves the job to the dead-letter queue. redriveJob undoes the move.
TEST_F(QueueTest, CountedRequeueAtTheLimitGoesToTheDeadLetterQueueAndBack) {
    robj *dlq = createStringObject("dlq", 3);
    job *j = makeExtJob("a", 1, 10, {.max_deliv = 2, .dead_letter = dlq});
    ASSERT_EQ(enqueueJob(j, 0), C_OK); // first queueing: not counted
    queue *q = lookupQueue(qname);
    ASSERT_EQ(queueFetchJob(q, nullptr), j);
    ASSERT_EQ(enqueueJob(j, 1), C_OK); // a NACK after delivery 1 of 2
    EXPECT_TRUE(equalStringObjects(j->queue, qname));
    EXPECT_EQ(jobDeliveries(j), 2);
    ASSERT_EQ(queueFetchJob(q, nullptr), j);
    ASSERT_EQ(enqueueJob(j, 0), C_OK); // the re-delivery after delivery 2 of 2
    EXPECT_TRUE(jobIsDeadLettered(j));
    EXPECT_EQ(j->state, JOB_STATE_QUEUED);
    EXPECT_TRUE(equalStringObjects(j->queue, dlq));
    // The job remembers the queue it came from, which is where redriveJob sends it.
    EXPECT_TRUE(equalStringObjects(jobGetRare(j)->dl_from, qname));
    EXPECT_EQ(jobGetRare(j)->dl_reason, JOB_DL_REASON_MAX_DELIVERIES);
    // The 1 is from the earlier NACK.
    EXPECT_EQ(j->num_nacks + j->num_deliv, 1); // moving it counts no delivery
    EXPECT_EQ(queueLength(q), 0u);
    EXPECT_EQ(queueNameLength(dlq), 1u);
    EXPECT_EQ(q->ext->dead_lettered, 1u);
    ASSERT_EQ(listLength(q->ext->dead_letter_names), 1u);

    // In its dead-letter queue the limit no longer applies.
    ASSERT_EQ(queueNameFetchJob(dlq, nullptr), j);
    ASSERT_EQ(enqueueJob(j, 1), C_OK);
    EXPECT_TRUE(equalStringObjects(j->queue, dlq));
    // Still 1: a NACK inside the dead-letter queue is not another dead-lettering.
    EXPECT_EQ(q->ext->dead_lettered, 1u);

    // Sent back: first queue, counters reset, queued there again.
    redriveJob(j);
    EXPECT_FALSE(jobIsDeadLettered(j));
    EXPECT_TRUE(equalStringObjects(j->queue, qname));
    EXPECT_EQ(jobGetRare(j)->dl_from, nullptr);
    EXPECT_EQ(jobDeliveries(j), 0);
    EXPECT_EQ(queueLength(q), 1u);
    EXPECT_EQ(queueNameLength(dlq), 0u);
    decrRefCount(dlq);
}

// A plain fetch skips jobs with an extension, whether it holds a priority or a delivery limit, and
// continues behind them. It differs from the ordinary fetch, which takes jobs strictly from the
// head.
TEST_F(QueueTest, FetchForAnOlderNodePassesOverJobsWithAnExtension) {
    job *urgent = makeExtJob("a", 1, 10, {.priority = 0});
    job *plain1 = makeJob("b", 2, 10);
    job *limited = makeExtJob("c", 3, 10, {.max_deliv = 2});
    job *plain2 = makeJob("d", 4, 10);
    for (job *j : {urgent, plain1, limited, plain2}) {
        ASSERT_EQ(enqueueJob(j, 0), C_OK);
    }
    queue *q = lookupQueue(qname);
    job *out[4];
    // Room is unlimited, so only the extension decides: two jobs come back although four were
    // asked for.
    ASSERT_EQ(queueFetchPlainJobsWithin(q, 4, UINT64_MAX, out), 2u);
    EXPECT_EQ(out[0], plain1);
    EXPECT_EQ(out[1], plain2);
    // The others stay queued, in order; any node may have them.
    EXPECT_EQ(queueFirst(q), urgent);
    // limited has the default priority, so it follows urgent at level 0; the skipped jobs kept
    // their links when their neighbours left.
    EXPECT_EQ(queueNext(q, urgent), limited);
    EXPECT_EQ(queueFetchJobsWithin(q, 4, UINT64_MAX, out), 2u);
    EXPECT_EQ(out[0], urgent);
}
