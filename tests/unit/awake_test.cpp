#include "awake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "job.h"
#include "zmalloc.h"

// Bare job records: the awake list reads only awakeme, ctime, the ID and the
// link fields.
class AwakeList : public ::testing::Test {
protected:
    awakeList *al = nullptr;
    std::vector<job *> made;

    void SetUp() override { al = awakeListCreate(); }

    void TearDown() override {
        for (job *j : made) {
            if (j->awakeme != 0) {
                EXPECT_TRUE(awakeListRemove(al, j));
            }
            zfree(j);
        }
        EXPECT_EQ(awakeListLength(al), 0u);
        EXPECT_EQ(awakeListFirst(al), nullptr);
        awakeListFree(al);
    }

    job *make(mstime_t awakeme, uint64_t ctime, int idnum) {
        job *j = static_cast<job *>(zcalloc(sizeof(job)));
        char id[JOB_ID_LEN + 1];
        snprintf(id, sizeof(id), "T-aaaaaaaa-%024d-0001", idnum);
        EXPECT_TRUE(jobIdKeyFromText(id, &j->id)); // packed: it keeps no pointer to id
        j->ctime = ctime;
        j->awakeme = awakeme;
        made.push_back(j);
        return j;
    }

    void insert(job *j) { awakeListInsert(al, j); }

    void remove(job *j) {
        ASSERT_TRUE(awakeListRemove(al, j));
        j->awakeme = 0;
    }

    std::vector<job *> walk() {
        std::vector<job *> out;
        for (job *j = awakeListFirst(al); j != nullptr; j = awakeListNext(al, j)) {
            out.push_back(j);
        }
        return out;
    }

    // What the order must be: every job in the list, sorted by the job
    // module's own comparison.
    std::vector<job *> sortedMembers() {
        std::vector<job *> out;
        for (job *j : made) {
            if (j->awakeme != 0) {
                out.push_back(j);
            }
        }
        std::sort(out.begin(), out.end(),
                  [](job *a, job *b) { return skiplistCompareJobsToAwake(a, b) < 0; });
        return out;
    }
};

TEST_F(AwakeList, EqualAwakeTimesOrderByCtimeThenIdWhateverTheInsertionOrder) {
    // Same millisecond throughout: inserted at the tail, the head, and the
    // middle; two share a ctime and are told apart by the ID.
    job *c20 = make(5000, 20, 1);
    job *c10 = make(5000, 10, 2);
    job *c30 = make(5000, 30, 3);
    job *c15b = make(5000, 15, 5);
    job *c15a = make(5000, 15, 4);
    for (job *j : {c20, c10, c30, c15b, c15a}) {
        insert(j);
    }
    EXPECT_EQ(walk(), (std::vector<job *>{c10, c15a, c15b, c20, c30}));

    // Removing the head, a middle one and the tail keeps the rest in order.
    remove(c10);
    remove(c15b);
    remove(c30);
    EXPECT_EQ(walk(), (std::vector<job *>{c15a, c20}));
    EXPECT_EQ(awakeListLength(al), 2u);
}

TEST_F(AwakeList, FarFutureAndNearJobsWalkInTimeOrder) {
    // A day, a second and a millisecond ahead, inserted far-first; earlier
    // times win over smaller ctimes.
    const mstime_t now = 1700000000000LL;
    job *day = make(now + 86400000LL, 1, 1);
    job *sec = make(now + 1000, 2, 2);
    job *ms = make(now + 1, 3, 3);
    job *overdue = make(now - 5000, 4, 4);
    for (job *j : {day, sec, ms, overdue}) {
        insert(j);
    }
    EXPECT_EQ(walk(), (std::vector<job *>{overdue, ms, sec, day}));
    EXPECT_EQ(awakeListFirst(al), overdue);

    // The last job of a bucket leads to the first of the next bucket, and an
    // emptied bucket is skipped.
    remove(ms);
    EXPECT_EQ(awakeListNext(al, overdue), sec);
    // Moving a job (out, new time, in) re-sorts it.
    remove(day);
    day->awakeme = now - 6000;
    insert(day);
    EXPECT_EQ(walk(), (std::vector<job *>{day, overdue, sec}));
}

TEST_F(AwakeList, RemovingAJobNotInTheListFails) {
    job *in = make(100, 1, 1);
    job *out = make(100, 2, 2);
    job *elsewhere = make(200, 3, 3);
    insert(in);
    EXPECT_FALSE(awakeListRemove(al, out));       // its bucket exists, it is not in it
    EXPECT_FALSE(awakeListRemove(al, elsewhere)); // no bucket at all
    out->awakeme = 0;
    elsewhere->awakeme = 0;
    EXPECT_EQ(walk(), (std::vector<job *>{in}));
}

TEST_F(AwakeList, RandomInsertionsAndRemovalsKeepTheOrderOfTheComparison) {
    // Times clustered in a narrow window (many jobs per millisecond, as a
    // burst of additions gives) plus a spread of far ones; ctimes mostly
    // increasing with some out of order, as replicas arrive.
    std::mt19937 rng(12345);
    const mstime_t base = 1700000000000LL;
    for (int round = 0; round < 4000; round++) {
        int pick = static_cast<int>(rng() % 10);
        if (pick < 7 || made.empty()) {
            mstime_t at = (rng() % 4 == 0) ? base + static_cast<mstime_t>(rng() % 100000000)
                                           : base + static_cast<mstime_t>(rng() % 50);
            uint64_t ctime = (rng() % 8 == 0) ? rng() % 4000 : static_cast<uint64_t>(round);
            insert(make(at, ctime, round));
        } else {
            job *j = made[rng() % made.size()];
            if (j->awakeme != 0) {
                remove(j);
            }
        }
        if (round % 500 == 0) {
            ASSERT_EQ(walk(), sortedMembers()) << "after round " << round;
        }
    }
    EXPECT_EQ(walk(), sortedMembers());
    EXPECT_EQ(awakeListLength(al), sortedMembers().size());
}

TEST_F(AwakeList, ManyBucketsGrowAndShrinkTheirTableInOrder) {
    // A job per millisecond, inserted in random order: every one makes a
    // bucket, then most go, the table shrinks from the cron, and emptied
    // buckets are reused by the next insertions.
    std::mt19937 rng(777);
    const mstime_t base = 1700000000000LL;
    std::vector<mstime_t> times(50000);
    for (size_t i = 0; i < times.size(); i++) {
        times[i] = base + static_cast<mstime_t>(i) * 3;
    }
    std::shuffle(times.begin(), times.end(), rng);
    for (size_t i = 0; i < times.size(); i++) {
        insert(make(times[i], i, static_cast<int>(i)));
    }
    ASSERT_EQ(walk(), sortedMembers());
    for (size_t i = 0; i < made.size(); i++) {
        if (i % 50 != 0) {
            remove(made[i]);
        }
    }
    for (int i = 0; i < 200; i++) {
        awakeListCron(al);
    }
    for (int i = 0; i < 100; i++) {
        insert(make(base + 1 + 3 * static_cast<mstime_t>(rng() % 50000), 100000 + i, 100000 + i));
    }
    EXPECT_EQ(walk(), sortedMembers());
    EXPECT_EQ(awakeListLength(al), sortedMembers().size());
}

TEST_F(AwakeList, JobsAroundSpanEdgesKeepOrderAsTheirBucketsGrowAndShrink) {
    // A window straddling the boundary between two spans of buckets, filled
    // in waves: each bucket passes from a short chain to an indexed one and
    // back again, and every wave removes the last job of some milliseconds
    // so that their index entries move to the job before or go. Each wave
    // also removes jobs before the walk, while emptied buckets made anew
    // still hold their jobs in arrival order.
    std::mt19937 rng(4242);
    const mstime_t edge = mstime_t{1700000000000LL} & ~mstime_t{4095};
    std::vector<job *> in;
    int id = 0;
    for (size_t target : {120u, 3u, 200u, 5u, 90u, 0u}) {
        while (in.size() < target) {
            mstime_t at = edge - 6 + static_cast<mstime_t>(rng() % 12);
            uint64_t ctime = rng() % 3 == 0 ? rng() % 50 : 1000 + static_cast<uint64_t>(id);
            job *j = make(at, ctime, id++);
            insert(j);
            in.push_back(j);
            if (id % 5 == 0) {
                size_t k = rng() % in.size();
                remove(in[k]);
                in.erase(in.begin() + static_cast<long>(k));
            }
        }
        ASSERT_EQ(walk(), sortedMembers()) << "grown to " << target;
        while (in.size() > target) {
            size_t k = rng() % in.size();
            remove(in[k]);
            in.erase(in.begin() + static_cast<long>(k));
            if (in.size() % 7 == 0) {
                ASSERT_EQ(walk(), sortedMembers()) << "shrinking to " << target;
            }
        }
        ASSERT_EQ(walk(), sortedMembers()) << "shrunk to " << target;
        ASSERT_EQ(awakeListLength(al), in.size());
    }
}

TEST_F(AwakeList, BucketsDroppedAndMadeAgainAreFoundAfterwards) {
    // Times 16384 ms apart fall in buckets that share a slot of the recent
    // cache, and a bucket emptied and dropped is kept as a spare that still
    // names its span: a job added to that span again, or to one sharing its
    // slot, must land in a bucket of the list, and be found to be removed.
    const mstime_t base = mstime_t{1700000000000LL} & ~mstime_t{0xffff};
    const mstime_t stride = 16384;
    int id = 0;
    for (int round = 0; round < 8; round++) {
        mstime_t a = base + (round % 4) * stride + round;
        mstime_t b = base + ((round + 1) % 4) * stride + round;
        job *first = make(a, static_cast<uint64_t>(id), id);
        id++;
        insert(first);
        job *other = make(b, static_cast<uint64_t>(id), id);
        id++;
        insert(other);
        remove(first); // drops the bucket of a
        job *again = make(a + 1, static_cast<uint64_t>(id), id);
        id++;
        insert(again);
        ASSERT_EQ(walk(), sortedMembers()) << "round " << round;
        if (round % 2 == 0) { // odd rounds leave theirs in
            remove(again);
            remove(other);
            ASSERT_EQ(walk(), sortedMembers()) << "round " << round;
        }
    }
    EXPECT_EQ(walk(), sortedMembers());
}
