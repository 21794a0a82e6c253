#include "ackmemo.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "job.h"
#include "server.h"

// The set is process-wide: each test uses IDs of its own and compares the
// counters before and after.
class AckMemo : public ::testing::Test {
protected:
    void SetUp() override {
        server.unixtime = time(nullptr);
        ackMemoInit();
    }

    // A fresh ID each call; n only varies the node-name part.
    static std::string makeId(long long ttl, int n) {
        char id[JOB_ID_LEN];
        std::string prefix = "ab" + std::to_string(1000000 + n);
        generateJobIDWithPrefix(id, prefix.c_str(), ttl, 1);
        return std::string(id, JOB_ID_LEN);
    }
};

TEST_F(AckMemo, ForgetsAnIdAtTheExpiryItCarries) {
    std::string id = makeId(600, 1);
    ackMemoAdd(id.data());
    EXPECT_TRUE(ackMemoContains(id.data(), false));
    server.unixtime += 9 * 60;
    EXPECT_TRUE(ackMemoContains(id.data(), false));
    server.unixtime += 2 * 60;
    EXPECT_FALSE(ackMemoContains(id.data(), false));
}

TEST_F(AckMemo, ForgetsALongLivedIdAfterTheAgeLimit) {
    std::string id = makeId(3 * 86400, 2);
    ackMemoAdd(id.data());
    server.unixtime += ACKMEMO_MAX_AGE - 1;
    EXPECT_TRUE(ackMemoContains(id.data(), false));
    server.unixtime += 2;
    ackMemoExpire();
    EXPECT_FALSE(ackMemoContains(id.data(), false));
}

TEST_F(AckMemo, CountsRefusalsOnlyWhenAsked) {
    std::string id = makeId(600, 3);
    ackMemoAdd(id.data());
    ackMemoAdd(id.data()); // once only
    unsigned long long before = ackMemoGetStats().refused;
    EXPECT_TRUE(ackMemoContains(id.data(), false));
    EXPECT_EQ(ackMemoGetStats().refused, before);
    EXPECT_TRUE(ackMemoContains(id.data(), true));
    EXPECT_EQ(ackMemoGetStats().refused, before + 1);
    EXPECT_FALSE(ackMemoContains(makeId(600, 4).data(), true));
    EXPECT_EQ(ackMemoGetStats().refused, before + 1);
}

TEST_F(AckMemo, CapForgetsTheOldestFirst) {
    std::string first = makeId(7200, 10);
    ackMemoAdd(first.data());
    ackMemoStats start = ackMemoGetStats();
    std::string last;
    for (unsigned long i = 0; i < ACKMEMO_MAX_IDS; i++) {
        last = makeId(7200, static_cast<int>(100 + i));
        ackMemoAdd(last.data());
    }
    ackMemoStats end = ackMemoGetStats();
    EXPECT_EQ(end.remembered, ACKMEMO_MAX_IDS);
    EXPECT_GE(end.evicted, start.evicted + 1);
    EXPECT_FALSE(ackMemoContains(first.data(), false));
    EXPECT_TRUE(ackMemoContains(last.data(), false));
}

TEST_F(AckMemo, RingWrapsForgetsOutOfTurnAndEmpties) {
    // Twice the cap: the ring wraps round and only the newest are held.
    std::vector<std::string> ids;
    for (unsigned long i = 0; i < 2 * ACKMEMO_MAX_IDS; i++) {
        ids.push_back(makeId(i % 2 == 0 ? 600 : 7200, static_cast<int>(300000 + i)));
        ackMemoAdd(ids.back().data());
    }
    EXPECT_EQ(ackMemoGetStats().remembered, ACKMEMO_MAX_IDS);
    EXPECT_FALSE(ackMemoContains(ids[ACKMEMO_MAX_IDS - 1].data(), false));
    EXPECT_TRUE(ackMemoContains(ids[ACKMEMO_MAX_IDS + 1].data(), false));

    // The short-lived half is forgotten when looked up, out of turn; the
    // long-lived records behind it are still found.
    server.unixtime += 11 * 60;
    for (unsigned long i = ACKMEMO_MAX_IDS; i < 2 * ACKMEMO_MAX_IDS; i += 2) {
        EXPECT_FALSE(ackMemoContains(ids[i].data(), false));
    }
    EXPECT_EQ(ackMemoGetStats().remembered, ACKMEMO_MAX_IDS / 2);
    EXPECT_TRUE(ackMemoContains(ids.back().data(), false));

    // Past the age limit everything goes, a bounded step at a time.
    server.unixtime += ACKMEMO_MAX_AGE;
    for (int i = 0; i < 1000 && ackMemoGetStats().remembered > 0; i++) {
        ackMemoExpire();
    }
    EXPECT_EQ(ackMemoGetStats().remembered, 0u);
    EXPECT_FALSE(ackMemoContains(ids.back().data(), false));

    // And the emptied memo works as new.
    std::string again = makeId(600, 999999);
    ackMemoAdd(again.data());
    EXPECT_TRUE(ackMemoContains(again.data(), false));
    EXPECT_EQ(ackMemoGetStats().remembered, 1u);
}
