#include "ackmemo.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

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
