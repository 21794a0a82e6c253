#pragma once
// A clock read from the processor's cycle counter, for timing that happens
// too often for the system clock: a counter reading costs well under half a
// wall-clock reading. Ticks become microseconds at a rate measured against
// the monotonic clock (the longer the span measured, the finer the rate),
// and wall-clock times are a recent wall-clock reading (the anchor) plus the
// ticks since, so a step of the system clock is followed at the next anchor.
// Where the counter does not run at a constant rate, or is absent, the clock
// stays unusable and callers read the system clock instead. The record is
// plain data: one per user, no locking.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

// The span of monotonic time a rate is measured over before it is used.
inline constexpr long long CYCLE_CLOCK_MIN_SPAN_US = 100000;
// Once a measurement spans this long it starts again from its end, so that
// a counter that changed pace (a suspended or moved machine) is followed
// within two such spans rather than averaged into the whole uptime.
inline constexpr long long CYCLE_CLOCK_MAX_SPAN_US = 10000000;

struct cycleClock {
    bool usable = false;          // the rate is measured and the counter is invariant
    uint64_t base_ticks = 0;      // where the measurement of the rate began
    long long base_mono_us = 0;
    uint64_t us_per_tick_q48 = 0; // microseconds per tick, fixed point with 48 fraction bits
    uint64_t anchor_ticks = 0;    // a counter reading and the wall clock beside it
    long long anchor_us = 0;
};

// True when this processor has a cycle counter that runs at a constant rate
// through frequency changes and sleep states.
[[nodiscard]] bool cycleClockCounterIsInvariant();

// Starts measuring the rate from ticks read beside mono_us; the clock stays
// unusable until a calibration spans CYCLE_CLOCK_MIN_SPAN_US.
void cycleClockStart(cycleClock *clk, uint64_t ticks, long long mono_us);
// Measures the rate from the start of the measurement to (ticks, mono_us)
// and makes the clock usable once the span is long enough and the counter
// moved forward; a span past CYCLE_CLOCK_MAX_SPAN_US starts the next
// measurement there. Returns whether the clock is usable.
bool cycleClockCalibrate(cycleClock *clk, uint64_t ticks, long long mono_us);
// Ties ticks to the wall clock (microseconds since the epoch) read beside it.
void cycleClockAnchor(cycleClock *clk, uint64_t ticks, long long wall_us);

// The counter now (0 where there is none). Not serialised: the few cycles
// it may move by are far below the microseconds it is converted to.
[[nodiscard]] inline uint64_t cycleClockTicks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Microseconds from one reading to a later one; 0 when to is not after from
// (a counter read on another core may lag by a few ticks). REQUIRES: usable.
[[nodiscard]] inline long long cycleClockElapsedUs(const cycleClock *clk, uint64_t from, uint64_t to) {
    if (to <= from) {
        return 0;
    }
    unsigned __int128 us = static_cast<unsigned __int128>(to - from) * clk->us_per_tick_q48;
    return static_cast<long long>(us >> 48);
}

// The wall clock at ticks, in microseconds since the epoch, never before the
// anchor. REQUIRES: usable and anchored.
[[nodiscard]] inline long long cycleClockWallUs(const cycleClock *clk, uint64_t ticks) {
    return clk->anchor_us + cycleClockElapsedUs(clk, clk->anchor_ticks, ticks);
}
