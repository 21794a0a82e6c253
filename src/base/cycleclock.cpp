#include "cycleclock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

bool cycleClockCounterIsInvariant() {
#if defined(__x86_64__) || defined(__i386__)
    // Leaf 0x80000007, EDX bit 8: the counter neither stops in deep sleep
    // states nor follows the core's frequency.
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (edx & (1u << 8)) != 0;
#else
    return false;
#endif
}

void cycleClockStart(cycleClock *clk, uint64_t ticks, long long mono_us) {
    *clk = cycleClock{};
    clk->base_ticks = ticks;
    clk->base_mono_us = mono_us;
}

bool cycleClockCalibrate(cycleClock *clk, uint64_t ticks, long long mono_us) {
    long long span = mono_us - clk->base_mono_us;
    if (span < CYCLE_CLOCK_MIN_SPAN_US || ticks <= clk->base_ticks) {
        return clk->usable;
    }
    uint64_t counted = ticks - clk->base_ticks;
    unsigned __int128 rate = ((static_cast<unsigned __int128>(span) << 48) + counted / 2) / counted;
    // A counter slower than a tick per microsecond would time nothing
    // finer than the system clock does.
    if (rate == 0 || rate > (static_cast<unsigned __int128>(1) << 48)) {
        return clk->usable;
    }
    clk->us_per_tick_q48 = static_cast<uint64_t>(rate);
    clk->usable = true;
    if (span >= CYCLE_CLOCK_MAX_SPAN_US) {
        clk->base_ticks = ticks;
        clk->base_mono_us = mono_us;
    }
    return true;
}

void cycleClockAnchor(cycleClock *clk, uint64_t ticks, long long wall_us) {
    clk->anchor_ticks = ticks;
    clk->anchor_us = wall_us;
}
