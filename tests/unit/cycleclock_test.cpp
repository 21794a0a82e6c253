#include "cycleclock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// A counter of 2,900 ticks a microsecond, as a 2.9 GHz part would run.
constexpr uint64_t TICKS_PER_US = 2900;
constexpr uint64_t BASE = 123456789;

cycleClock calibrated() {
    cycleClock clk;
    cycleClockStart(&clk, BASE, 5000000);
    EXPECT_TRUE(cycleClockCalibrate(&clk, BASE + TICKS_PER_US * CYCLE_CLOCK_MIN_SPAN_US,
                                    5000000 + CYCLE_CLOCK_MIN_SPAN_US));
    return clk;
}

TEST(CycleClock, UnusableUntilTheRateIsMeasuredOverTheSpan) {
    cycleClock clk;
    cycleClockStart(&clk, BASE, 0);
    EXPECT_FALSE(clk.usable);
    // Too short a span, and a counter that did not move, measure nothing.
    EXPECT_FALSE(cycleClockCalibrate(&clk, BASE + TICKS_PER_US * 99999, 99999));
    EXPECT_FALSE(cycleClockCalibrate(&clk, BASE, CYCLE_CLOCK_MIN_SPAN_US));
    // Fewer than one tick a microsecond is not worth using.
    EXPECT_FALSE(cycleClockCalibrate(&clk, BASE + CYCLE_CLOCK_MIN_SPAN_US / 2, CYCLE_CLOCK_MIN_SPAN_US));
    EXPECT_FALSE(clk.usable);
    EXPECT_TRUE(cycleClockCalibrate(&clk, BASE + TICKS_PER_US * CYCLE_CLOCK_MIN_SPAN_US, CYCLE_CLOCK_MIN_SPAN_US));
    EXPECT_TRUE(clk.usable);
    // Once measured it stays usable through a reading that measures nothing.
    EXPECT_TRUE(cycleClockCalibrate(&clk, BASE, CYCLE_CLOCK_MIN_SPAN_US * 2));
    // Starting again forgets the rate.
    cycleClockStart(&clk, BASE, 0);
    EXPECT_FALSE(clk.usable);
}

TEST(CycleClock, ANewPaceIsFollowedOnceTheLongestSpanHasPassed) {
    cycleClock clk;
    cycleClockStart(&clk, BASE, 0);
    uint64_t ticks = BASE + TICKS_PER_US * CYCLE_CLOCK_MAX_SPAN_US;
    ASSERT_TRUE(cycleClockCalibrate(&clk, ticks, CYCLE_CLOCK_MAX_SPAN_US));
    EXPECT_EQ(cycleClockElapsedUs(&clk, 0, TICKS_PER_US * 1000), 1000);
    // The counter now runs at half the pace: the next measurement starts
    // where the last one ended, so the old pace does not linger.
    long long mono = CYCLE_CLOCK_MAX_SPAN_US;
    for (int step = 0; step < 10; step++) {
        ticks += TICKS_PER_US / 2 * CYCLE_CLOCK_MIN_SPAN_US;
        mono += CYCLE_CLOCK_MIN_SPAN_US;
        ASSERT_TRUE(cycleClockCalibrate(&clk, ticks, mono));
        EXPECT_EQ(cycleClockElapsedUs(&clk, 0, TICKS_PER_US * 1000), 2000);
    }
}

TEST(CycleClock, ElapsedTicksReadAsMicroseconds) {
    cycleClock clk = calibrated();
    // Exact to the microsecond for what commands take; over days the fixed
    // point rate drifts by far less than the measured rate itself could.
    const long long cases[] = {0, 1, 7, 999, 1000000, 3600LL * 1000000, 30LL * 86400 * 1000000};
    for (long long us : cases) {
        SCOPED_TRACE(us);
        uint64_t from = BASE + 17;
        uint64_t to = from + static_cast<uint64_t>(us) * TICKS_PER_US;
        if (us <= 1000000) {
            EXPECT_EQ(cycleClockElapsedUs(&clk, from, to), us);
            // Just short of the next microsecond still reads as this one.
            EXPECT_EQ(cycleClockElapsedUs(&clk, from, to + TICKS_PER_US - 2), us);
        } else {
            EXPECT_LE(std::llabs(cycleClockElapsedUs(&clk, from, to) - us), 1 + us / 1000000000);
        }
    }
    // A reading that lags the one before (another core) is no time at all.
    EXPECT_EQ(cycleClockElapsedUs(&clk, BASE + 1000, BASE + 10), 0);
}

TEST(CycleClock, WallTimeIsTheAnchorPlusTheTicksSince) {
    cycleClock clk = calibrated();
    const long long wall = 1700000000LL * 1000000 + 123456;
    uint64_t at = BASE + 1000000000;
    cycleClockAnchor(&clk, at, wall);
    EXPECT_EQ(cycleClockWallUs(&clk, at), wall);
    EXPECT_EQ(cycleClockWallUs(&clk, at + 1500 * TICKS_PER_US), wall + 1500);
    EXPECT_EQ(cycleClockWallUs(&clk, at - 5), wall);
    // A new anchor follows a step of the system clock at once.
    cycleClockAnchor(&clk, at + 10 * TICKS_PER_US, wall - 2000000);
    EXPECT_EQ(cycleClockWallUs(&clk, at + 12 * TICKS_PER_US), wall - 2000000 + 2);
}

long long monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(CycleClock, TheRealCounterAgreesWithTheMonotonicClock) {
    if (!cycleClockCounterIsInvariant()) {
        GTEST_SKIP() << "no invariant cycle counter here";
    }
    cycleClock clk;
    cycleClockStart(&clk, cycleClockTicks(), monotonicUs());
    long long until = monotonicUs() + CYCLE_CLOCK_MIN_SPAN_US + 20000;
    while (monotonicUs() < until) {
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_TRUE(cycleClockCalibrate(&clk, cycleClockTicks(), monotonicUs()));
    // A later span read both ways: the counter may not run at a visibly
    // different pace (the bounds are loose: the machine may be busy, and a
    // wrong conversion is off by far more).
    long long mono0 = monotonicUs();
    uint64_t t0 = cycleClockTicks();
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    uint64_t t1 = cycleClockTicks();
    long long mono1 = monotonicUs();
    long long by_counter = cycleClockElapsedUs(&clk, t0, t1);
    long long by_clock = mono1 - mono0;
    EXPECT_GT(by_counter, by_clock / 2);
    EXPECT_LT(by_counter, by_clock * 2);
}

} // namespace
