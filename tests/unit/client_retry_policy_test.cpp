// RetryPolicy's count of deliveries and its last attempt, its mapping onto a
// job's options, and the checks that refuse bad options before anything is
// sent (the client's only seed refuses connections, so a call that got past
// its checks would fail with Io instead of Usage).
#include "tarnex/client.h"

#include <gtest/gtest.h>

namespace {

tarnex::Job jobWith(long long nacks, long long additional) {
    tarnex::Job j;
    j.queue = "q";
    j.id = "T-1";
    j.nacks = nacks;
    j.additional_deliveries = additional;
    return j;
}

tarnex::Client unreachable() {
    tarnex::ClientOptions options;
    options.seeds = {*tarnex::Endpoint::parse("127.0.0.1:1")};
    options.follow_cluster = false;
    return tarnex::Client(options);
}

TEST(RetryPolicy, CountsEveryDeliveryAndKnowsTheLast) {
    struct Case {
        long long attempts, nacks, additional, deliveries;
        bool last;
    } cases[] = {
        {1, 0, 0, 1, true},
        {3, 0, 0, 1, false},
        {3, 1, 0, 2, false},
        {3, 1, 1, 3, true},
        {3, 0, 2, 3, true},
        {3, 4, 0, 5, true},  // past the limit (a partition can allow it): still the last
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempts << " attempts, " << c.nacks << " nacks, " << c.additional
                                        << " additional");
        tarnex::RetryPolicy p;
        p.attempts = c.attempts;
        tarnex::Job j = jobWith(c.nacks, c.additional);
        EXPECT_EQ(tarnex::RetryPolicy::deliveries(j), c.deliveries);
        EXPECT_EQ(p.exhausted(j), c.last);
    }
    EXPECT_EQ(tarnex::RetryPolicy::deliveries(tarnex::Job{}), -1);  // fetched without counters
    EXPECT_FALSE(tarnex::RetryPolicy{}.exhausted(jobWith(100, 100)));  // no limit
}

TEST(RetryPolicy, FillsOnlyTheOptionsAJobLeavesUnset) {
    tarnex::RetryPolicy p;
    p.attempts = 4;
    p.backoff = true;
    p.max_retry = 60;
    p.dead_letter = "q-failed";
    tarnex::AddJobOptions fresh;
    p.applyTo(&fresh);
    EXPECT_EQ(fresh.max_deliveries, 4);
    EXPECT_TRUE(fresh.backoff);
    EXPECT_EQ(fresh.max_retry, 60);
    EXPECT_EQ(fresh.dead_letter, "q-failed");

    tarnex::AddJobOptions own;
    own.max_deliveries = 2;
    own.dead_letter = "elsewhere";
    p.applyTo(&own);
    EXPECT_EQ(own.max_deliveries, 2);
    EXPECT_EQ(own.dead_letter, "elsewhere");
}

TEST(RetryPolicy, BadJobOptionsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char *what;
        tarnex::AddJobOptions opts;
    } cases[] = {
        {"priority 10", {.priority = 10}},
        {"priority -1", {.priority = -1}},
        {"max_deliveries 0", {.max_deliveries = 0}},
        {"max_deliveries 65536", {.max_deliveries = 65536}},
        {"max_retry without backoff", {.max_retry = 30}},
    };
    tarnex::Client client = unreachable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = client.addJob("q", "body", c.opts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, tarnex::ErrorKind::Usage) << r.error().message;
    }
    // A valid job gets past the checks and then fails to connect.
    auto r = client.addJob("q", "body", {.priority = 0, .max_deliveries = 65535});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tarnex::ErrorKind::Io);
}

TEST(RetryPolicy, SettlingNeedsCountersWhenThePolicyCounts) {
    tarnex::Client client = unreachable();
    tarnex::RetryPolicy p;
    p.attempts = 3;
    auto r = client.settle(tarnex::Job{.queue = "q", .id = "T-1"}, tarnex::Outcome::Retry, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tarnex::ErrorKind::Usage);
    auto n = client.nack({"T-1"}, -1);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, tarnex::ErrorKind::Usage);
}

TEST(RetryPolicy, AUsernameNeedsAPassword) {
    tarnex::ClientOptions options;
    options.seeds = {*tarnex::Endpoint::parse("127.0.0.1:1")};
    options.username = "producer";
    tarnex::Client client(options);
    tarnex::Error e = client.connect();
    EXPECT_EQ(e.kind, tarnex::ErrorKind::Usage) << e.message;
}

}  // namespace
