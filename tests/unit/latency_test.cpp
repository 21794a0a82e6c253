/*
 * Checks the latency monitor from recording to report: samples are added to named series, read
 * back through the live ring or the analysis call, and finally rendered as report and graph text.
 * The monitor's state is the global server structure, so the fixture clears the events and sets
 * the thresholds again before each test. Several tests write ring slots directly to get past
 * timestamps without waiting. Expectations near the current second allow for the clock ticking
 * between two calls.
 */
#include "latency.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "dict.h"
#include "server.h"

namespace {

class Latency : public ::testing::Test {
protected:
    void SetUp() override {
        // The event table is created once and then kept by later tests, which is why it has to be
        // emptied here as well.
        if (server.latency_events == nullptr) {
            latencyMonitorInit();
        }
        latencyResetEvent(nullptr);
        server.latency_monitor_threshold = 0;
        server.slowlog_log_slower_than = 10000;
        server.stat_fork_rate = 0;
    }

    // Gives the stored series itself, so writes through the pointer change what the monitor
    // analyzes later. An event without samples gives null.
    static latencyTimeSeries *series(const char *event) {
        return static_cast<latencyTimeSeries *>(dictFetchValue(server.latency_events, event));
    }

    // Copies the report into a std::string and frees the sds, so callers can search the text
    // without owning it.
    static std::string report() {
        sds r = createLatencyReport();
        std::string text(r, sdslen(r));
        sdsfree(r);
        return text;
    }
};

TEST_F(Latency, SameSecondKeepsTheLargestSample) {
    latencyAddSample("command", 5);
    latencyAddSample("command", 50);
    latencyAddSample("command", 20);
    latencyTimeSeries *ts = series("command");
    ASSERT_NE(ts, nullptr);
    latencyStats ls;
    analyzeLatencyForEvent("command", &ls);
    // A second that changed between the calls leaves two samples; both hold
    // the larger value of their second.
    ASSERT_GE(ls.samples, 1u);
    EXPECT_EQ(ts->max, 50u);
    EXPECT_EQ(ls.max, 50u);
    if (ls.samples == 1) {
        EXPECT_EQ(ts->samples[0].latency, 50u);
        EXPECT_EQ(ts->idx, 1);
    }
}

TEST_F(Latency, RingOverwritesTheOldestSecond) {
    // The first sample creates the series; without it there would be no ring to fill by hand.
    latencyAddSample("fork", 1);
    latencyTimeSeries *ts = series("fork");
    ASSERT_NE(ts, nullptr);
    // Fill the ring with 160 distinct past seconds, oldest in slot 0, so the
    // next sample lands on the oldest.
    auto base = static_cast<int32_t>(time(nullptr)) - 1000;
    // Times run from 1000 to 841 seconds ago and latencies from 1 to 160. No slot holds the
    // current second, so the next sample cannot merge with an existing one.
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        ts->samples[j].time = base + j;
        ts->samples[j].latency = static_cast<uint32_t>(j + 1);
    }
    ts->idx = 0;
    latencyAddSample("fork", 999);
    EXPECT_EQ(ts->idx, 1);
    EXPECT_EQ(ts->samples[0].latency, 999u);
    EXPECT_EQ(ts->max, 999u);
    latencyStats ls;
    analyzeLatencyForEvent("fork", &ls);
    EXPECT_EQ(ls.samples, static_cast<uint32_t>(LATENCY_TS_LEN));
    // The oldest surviving sample is the one of slot 1.
    EXPECT_EQ(ls.min, 2u);
    // Slot 0 held the sample from 1000 seconds ago. With it overwritten, slot 1 is the oldest at
    // 999 seconds.
    EXPECT_GE(ls.period, 999);
}

TEST_F(Latency, AnalysisGivesMeanAndDeviation) {
    latencyAddSample("aof-fstat", 10);
    latencyTimeSeries *ts = series("aof-fstat");
    auto now = static_cast<int32_t>(time(nullptr));
    // Slot 0 keeps the recorded 10 ms, so the mean is (10 + 20 + 60) / 3 = 30.
    ts->samples[1] = {now - 2, 20};
    ts->samples[2] = {now - 1, 60};
    ts->idx = 3;
    latencyStats ls;
    analyzeLatencyForEvent("aof-fstat", &ls);
    EXPECT_EQ(ls.samples, 3u);
    EXPECT_EQ(ls.avg, 30u);
    EXPECT_EQ(ls.min, 10u);
    EXPECT_EQ(ls.max, 60u);
    EXPECT_EQ(ls.mad, 20u); // (20 + 10 + 30) / 3
    EXPECT_EQ(ls.all_time_high, 10u); // written directly, not through AddSample
    latencyStats none;
    analyzeLatencyForEvent("no-such-event", &none);
    EXPECT_EQ(none.samples, 0u);
    EXPECT_EQ(none.avg, 0u);
}

TEST_F(Latency, ThresholdGatesRecording) {
    // A threshold of 0 turns recording off, so even 500 ms leaves no series behind.
    latencyAddSampleIfNeeded("command", 500);
    EXPECT_EQ(series("command"), nullptr);
    server.latency_monitor_threshold = 100;
    latencyAddSampleIfNeeded("command", 99);
    EXPECT_EQ(series("command"), nullptr);
    // The threshold is inclusive: 99 was dropped, 100 is recorded.
    latencyAddSampleIfNeeded("command", 100);
    ASSERT_NE(series("command"), nullptr);
    EXPECT_EQ(series("command")->max, 100u);
}

TEST_F(Latency, ResetMatchesNamesWithoutCase) {
    latencyAddSample("command", 5);
    latencyAddSample("fast-command", 5);
    // The return value counts removed series. The whole name must match, so "fast-command"
    // survives.
    EXPECT_EQ(latencyResetEvent("COMMAND"), 1);
    EXPECT_EQ(series("command"), nullptr);
    EXPECT_NE(series("fast-command"), nullptr);
    EXPECT_EQ(series("Fast-Command"), nullptr); // lookup stays case-sensitive
    EXPECT_EQ(latencyResetEvent(nullptr), 1);
    EXPECT_EQ(dictSize(server.latency_events), 0u);
}

TEST_F(Latency, DoctorTexts) {
    std::string text = report();
    EXPECT_NE(text.find("Latency monitoring is disabled in this Tarnex instance"), std::string::npos) << text;
    EXPECT_NE(text.find("CONFIG SET latency-monitor-threshold <milliseconds>."), std::string::npos);

    server.latency_monitor_threshold = 5;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(report().rfind("Dave, no latency spike was observed during the lifetime of this Tarnex instance, "
                             "not in the slightest bit.",
                             0),
              0u);

    // A good fork rate selects no advice.
    server.stat_fork_rate = 30;
    // A single sample is its own average and worst case, hence 40 ms twice with a deviation of 0.
    latencyAddSample("fork", 40);
    text = report();
    EXPECT_EQ(text.rfind("Dave, I have observed latency spikes in this Tarnex instance. You don't mind talking "
                         "about it, do you Dave?\n\n1. fork: 1 latency spikes (average 40ms, mean deviation 0ms, "
                         "period 1.00 sec). Worst all time event 40ms. Fork rate is 30.00 GB/sec (good).\n\n"
                         "While there are latency events logged, I'm not able to suggest any easy fix.",
                         0),
              0u)
        << text;

    // A command spike with the slow log threshold above the monitor's asks
    // to tune the slow log with the monitor's threshold in microseconds.
    latencyResetEvent(nullptr);
    // The monitor's 5 ms is 5000 microseconds, below the 10000 the fixture gave the slow log.
    latencyAddSample("command", 40);
    text = report();
    EXPECT_NE(text.find("\nI have a few advices for you:\n\n- "), std::string::npos) << text;
    EXPECT_NE(text.find("CONFIG SET slowlog-log-slower-than 5000"), std::string::npos) << text;
}

TEST_F(Latency, GraphHeaderAndLowestPoint) {
    latencyAddSample("command", 42);
    sds g = latencyCommandGenSparkeline("command", series("command"));
    std::string text(g, sdslen(g));
    sdsfree(g);
    // One sample is both the high and the low, so it is drawn as an underscore in the bottom row
    // under three blank rows.
    std::string expected = "command - high 42 ms, low 42 ms (all time high 42 ms)\n" + std::string(80, '-') +
                           "\n \n \n \n_\n\n";
    ASSERT_EQ(text.rfind(expected, 0), 0u) << text;
    // The age label of the one point ("0s" or "1s") follows, vertically.
    EXPECT_EQ(text.substr(expected.size(), 1).find_first_of("01"), 0u);
    EXPECT_EQ(text.substr(expected.size() + 1), "\ns\n");
}

} // namespace
