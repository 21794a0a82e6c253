/*
 * Checks helper functions of the server from tables of inputs and expected results, or from state
 * written straight into the global server object. The tests for cron periods, memory levels and
 * the metric save the fields they change, overwrite them, call the function under test and put the
 * old values back, so that later tests in the same process see unchanged state. The rest depend on
 * their arguments alone.
 */
#include "server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zmalloc.h"

namespace {

// Takes the arguments by value because argv needs writable pointers into them, which stay valid
// until return. The text is copied out by its stored length before the sds is freed.
std::string optionsText(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    sds text = buildOptionsText(static_cast<int>(argv.size()), argv.data());
    std::string result(text, sdslen(text));
    sdsfree(text);
    return result;
}

TEST(Server, OptionTextPutsEachDirectiveOnItsOwnLine) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Each name and each quoted value is followed by one space, and a newline goes in front of a
    // directive only when something precedes it. So the space stays before the newline, as in the
    // third case.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"--port", "7777"}, "port \"7777\" "},
        {{"--port", "7777", "--loglevel", "verbose"}, "port \"7777\" \nloglevel \"verbose\" "},
        // A value that begins with "--" starts a new line of its own.
        {{"--requirepass", "--secret"}, "requirepass \nsecret "},
        {{"--bind", "127.0.0.1", "::1"}, "bind \"127.0.0.1\" \"::1\" "},
        // Values are quoted and escaped, so spaces and quotes survive.
        {{"--logfile", "a b\"c\n"}, "logfile \"a b\\\"c\\n\" "},
        // Words before the first directive are still appended.
        {{"stray", "--port", "1"}, "\"stray\" \nport \"1\" "},
        {{"--daemonize"}, "daemonize "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(optionsText(c.args), c.text);
    }
}

TEST(Server, TimeIndependentCompareMatchesOnlyEqualStrings) {
    const std::string p512(512, 'x');
    const std::string p513(513, 'x');
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"secret", "secret", true},
        {"", "", true},
        {"secret", "secreT", false},
        {"secret", "secre", false},
        {"secret", "secret\x01", false},
        {"", "a", false},
        {p512, p512, true},
        // No length is special: long inputs compare like short ones.
        {p513, p513, true},
        {p512, p513, false},
        {p513, p512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a.size());
        SCOPED_TRACE(c.a.substr(0, 16) + " vs " + c.b.substr(0, 16));
        // Only zero against non-zero is compared, so the sign or size of a non-zero result is free
        // to change.
        EXPECT_EQ(time_independent_strcmp(c.a.c_str(), c.b.c_str()) == 0, c.equal);
    }
}

TEST(Server, CronPeriodRuleFollowsHzAndRunCount) {
    struct Case {
        int hz, cronloops, period;
        bool due;
    };
    // One run lasts 1000 / hz ms. At hz 10 that is 100 ms, so a period of 1000 is due at loops 0,
    // 10 and 20 but not at 9 or 11. At hz 1 a run is longer than a period of 100, so it is due on
    // every run.
    const std::vector<Case> cases = {
        {10, 0, 100, true},   {10, 7, 100, true},    {10, 0, 1000, true},  {10, 10, 1000, true},
        {10, 20, 1000, true}, {10, 9, 1000, false},  {10, 11, 1000, false}, {100, 5, 100, false},
        {100, 10, 100, true}, {1, 3, 100, true},     {500, 3, 1000, false}, {500, 500, 1000, true},
        {10, 5, 50, true},
    };
    int saved_hz = server.hz;
    int saved_loops = server.cronloops;
    for (const Case &c : cases) {
        SCOPED_TRACE("hz=" + std::to_string(c.hz) + " loops=" + std::to_string(c.cronloops) +
                     " period=" + std::to_string(c.period));
        server.hz = c.hz;
        server.cronloops = c.cronloops;
        EXPECT_EQ(serverCronPeriodDue(c.period) != 0, c.due);
    }
    server.hz = saved_hz;
    server.cronloops = saved_loops;
}

TEST(Server, MemoryWarningLevelsFollowTheLimit) {
    unsigned long long saved_max = server.maxmemory;
    size_t saved_rss = server.resident_set_size;
    unsigned long long used = zmalloc_used_memory();
    // A large enough count keeps the integer division below close to its percentage: 1001 used
    // gives a limit of 1251, which is 80.02 %. Rounding the limit down can only raise the ratio,
    // never drop it under 80.
    ASSERT_GT(used, 1000u);

    server.maxmemory = 0;
    EXPECT_EQ(getMemoryWarningLevel(), 0);
    server.maxmemory = used * 4; // 25 %
    EXPECT_EQ(getMemoryWarningLevel(), 0);
    server.maxmemory = used * 100 / 80; // 80 %
    EXPECT_EQ(getMemoryWarningLevel(), 1);
    server.maxmemory = used; // 100 %
    // At the same full limit the resident size decides between the two top levels: twice the used
    // memory gives 2, zero gives 3.
    server.resident_set_size = static_cast<size_t>(used) * 2;
    EXPECT_EQ(getMemoryWarningLevel(), 2);
    server.resident_set_size = 0;
    EXPECT_EQ(getMemoryWarningLevel(), 3);

    server.maxmemory = saved_max;
    server.resident_set_size = saved_rss;
}

TEST(Server, InstantaneousMetricIsTheMeanOfSixteenSamples) {
    instMetric saved = server.inst_metric[STATS_METRIC_COMMAND];
    // A reference, so the writes below reach the server's own slot, while saved is a separate
    // copy.
    instMetric &m = server.inst_metric[STATS_METRIC_COMMAND];
    m = instMetric{};
    for (int i = 0; i < STATS_METRIC_SAMPLES; i++) {
        // With 16 samples the sum is 8 * 100 = 800, and 800 / 16 = 50.
        m.samples[i] = i < 8 ? 100 : 0;
    }
    EXPECT_EQ(getInstantaneousMetric(STATS_METRIC_COMMAND), 50);

    // A sample taken 1 s after the previous one with 500 more operations.
    m = instMetric{};
    // 500 operations in 1000 ms is a rate of 500. A delay of 20 ms before the clock is read gives
    // 500000 / 1020 = 490, the lowest value accepted.
    m.last_sample_time = mstime() - 1000;
    m.last_sample_count = 1000;
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 1500);
    EXPECT_EQ(m.idx, 1);
    EXPECT_EQ(m.last_sample_count, 1500);
    // The elapsed time is read from the clock, so allow a little slack.
    EXPECT_GE(m.samples[0], 490);
    EXPECT_LE(m.samples[0], 500);

    server.inst_metric[STATS_METRIC_COMMAND] = saved;
}

} // namespace

namespace {

TEST(Server, HumanSizes) {
    struct Case {
        unsigned long long n;
        const char *text;
    };
    // A unit starts exactly at its power of 1024, so 1023 stays in bytes and 1024 becomes 1.00K. P
    // is the largest unit, and 1024 P or more falls back to the plain byte count.
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00K"},
        {1536, "1.50K"},
        {1048576, "1.00M"},
        {1073741824ULL * 3 / 2, "1.50G"},
        {1099511627776ULL, "1.00T"},
        {1125899906842624ULL * 2, "2.00P"},
        {1152921504606846976ULL, "1152921504606846976B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        bytesToHuman(buf, sizeof(buf), c.n);
        EXPECT_STREQ(buf, c.text);
    }
}

} // namespace
