#pragma once
// The latency monitor: per named event, the worst latency of each second in
// which an operation took at least `latency_monitor_threshold` ms, the last
// LATENCY_TS_LEN such samples, and the LATENCY command that lists, graphs
// and analyses them. Main thread only. `server.latency_events` maps a copied
// event name (case-sensitive) to its series and owns both.

#include <cstdint>
#include <ctime>

#include "sds.h"

struct client;

inline constexpr int LATENCY_TS_LEN = 160;

struct latencySample {
    int32_t time;     // Unix seconds; 0 marks an empty slot
    uint32_t latency; // milliseconds
};

struct latencyTimeSeries {
    int idx;          // slot the next new sample goes to
    uint32_t max;     // highest latency ever recorded for the event
    latencySample samples[LATENCY_TS_LEN];
};

// Result of an analysis over the used slots of one series.
struct latencyStats {
    uint32_t all_time_high; // the series' max
    uint32_t avg;           // integer mean
    uint32_t min;
    uint32_t max;
    uint32_t mad;           // integer mean absolute deviation from avg
    uint32_t samples;       // used slots
    time_t period;          // seconds from the oldest sample to now, at least 1
};

// Creates the empty event registry; called once at start-up.
void latencyMonitorInit();
// Records `latency` ms for the event at the current second; a second keeps
// only its largest sample.
void latencyAddSample(const char *event, uint32_t latency);
// Records `latency_ms` for the event when monitoring is on and the value
// reaches the threshold; the form the measuring modules use.
void latencyAddSampleIfNeeded(const char *event, long long latency_ms);
// Deletes the series named `event` (case-insensitive), or all for null;
// returns how many were deleted.
int latencyResetEvent(const char *event);
// Fills `ls`; all zero when the event has no series.
void analyzeLatencyForEvent(const char *event, latencyStats *ls);
// The LATENCY DOCTOR text.
[[nodiscard]] sds createLatencyReport();
// The LATENCY GRAPH text of a series.
[[nodiscard]] sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts);
void latencyCommandReplyWithSamples(client *c, latencyTimeSeries *ts);
void latencyCommandReplyWithLatestEvents(client *c);
// LATENCY HISTORY | LATEST | GRAPH | DOCTOR | RESET.
void latencyCommand(client *c);
