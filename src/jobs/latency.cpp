/*
 * Records latency spikes per event name and turns them into command replies and a written
 * diagnosis. Samples enter through a threshold check and land in a ring buffer held in the
 * server.latency_events dictionary, one series per event, created on the first sample. The reading
 * side walks that same dictionary: one path computes statistics and picks advice from event names
 * and server settings, the others send raw samples, the newest sample per event, or an ASCII
 * graph. latencyMonitorInit has to run before the rest, since the other entry points use the
 * dictionary without checking that it exists.
 */
#include "latency.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "dict.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "sparkline.h"
#include "zmalloc.h"

// Where operators read more about latency; ours to keep up to date.
static const char *const LATENCY_DOC_POINTER = "the Latency section of the project's README";

// Hashes up to the terminating NUL, so plain C strings and sds strings holding the same text find
// the same entry.
static uint32_t dictStringHash(const void *key) {
    const char *s = static_cast<const char *>(key);
    return dictGenHashFunction(s, static_cast<int>(strlen(s)));
}

// The dictionary wants nonzero for equal keys, the reverse of strcmp, hence the comparison with 0.
// Matching is case-sensitive, unlike in latencyResetEvent.
static int dictStringKeyCompare(void * /*privdata*/, const void *key1, const void *key2) {
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}

// Serves both keys and values: latencyAddSample gets the key from zstrdup and the series from
// zmalloc, so zfree is the matching release for each. A series that owned further memory would
// need a destructor of its own.
static void dictZfreeDestructor(void * /*privdata*/, void *p) {
    zfree(p);
}

static dictType latencyTimeSeriesDictType = {
    .hashFunction = dictStringHash,
    .keyCompare = dictStringKeyCompare,
    .keyDestructor = dictZfreeDestructor,
    .valDestructor = dictZfreeDestructor,
};

void latencyMonitorInit() {
    server.latency_events = dictCreate(&latencyTimeSeriesDictType, nullptr);
}

// Stores one sample without looking at the threshold; latencyAddSampleIfNeeded does that. The ring
// keeps at most one sample per second, holding the highest latency seen in that second: 30, 50 and
// 40 ms within one second leave a single sample of 50.
void latencyAddSample(const char *event, uint32_t latency) {
    auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(server.latency_events, event));
    if (ts == nullptr) {
        ts = static_cast<latencyTimeSeries *>(zmalloc(sizeof(latencyTimeSeries)));
        ts->idx = 0;
        ts->max = 0;
        // A time of 0 marks a slot as empty for every reader of the ring, so a new series must
        // start zeroed.
        memset(ts->samples, 0, sizeof(ts->samples));
        // The key is duplicated because the table frees its keys, while the event string stays
        // with the caller.
        dictAdd(server.latency_events, zstrdup(event), ts);
    }
    // Done before the same-second check, whose early return would otherwise skip it. This maximum
    // outlives the samples, which get overwritten once the ring wraps.
    if (latency > ts->max) {
        ts->max = latency;
    }
    auto now = static_cast<int32_t>(time(nullptr));
    // idx is the next slot to write, so the newest sample sits just before it. Adding
    // LATENCY_TS_LEN keeps the left side of the modulo from going negative: with idx 0 the result
    // is the last slot, LATENCY_TS_LEN - 1.
    int prev = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
    if (ts->samples[prev].time == now) {
        if (latency > ts->samples[prev].latency) {
            ts->samples[prev].latency = latency;
        }
        return;
    }
    ts->samples[ts->idx].time = now;
    ts->samples[ts->idx].latency = latency;
    // After a full turn idx points at the oldest sample, which the next write replaces.
    ts->idx = (ts->idx + 1) % LATENCY_TS_LEN;
}

// A threshold of 0 turns recording off. The comparison is inclusive: with a threshold of 100, a
// latency of 100 ms is recorded and 99 ms is not.
void latencyAddSampleIfNeeded(const char *event, long long latency_ms) {
    if (server.latency_monitor_threshold != 0 && latency_ms >= server.latency_monitor_threshold) {
        // A sample beyond 32 bits of milliseconds (49 days) is kept at the cap.
        uint32_t v = latency_ms > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(latency_ms);
        latencyAddSample(event, v);
    }
}

// Removes the series whose name matches, or all of them when event is null, and returns how many
// went. Names are compared without regard to case by scanning the whole table, so one call can
// remove several series that differ only in case.
int latencyResetEvent(const char *event) {
    int resets = 0;
    // Entries are deleted during the walk, which a plain dict iterator does not allow; the safe
    // one does.
    dictIterator *di = dictGetSafeIterator(server.latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *key = static_cast<const char *>(dictGetKey(de));
        if (event == nullptr || strcasecmp(event, key) == 0) {
            dictDelete(server.latency_events, key);
            resets++;
        }
    }
    dictReleaseIterator(di);
    return resets;
}

// Fills ls from the samples still in the ring, except all_time_high, which comes from the series
// maximum. An unknown event leaves every field zero. Two passes are needed because the mean
// deviation depends on the finished average. For latencies 10, 20 and 60 the average is 30, the
// distances are 20, 10 and 30, and mad is 60 / 3 = 20.
void analyzeLatencyForEvent(const char *event, latencyStats *ls) {
    *ls = latencyStats{};
    auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(server.latency_events, event));
    if (ts == nullptr) {
        return;
    }
    ls->all_time_high = ts->max;
    // Starts at the top of the range so that the first sample replaces it; set back to 0 below
    // when there are no samples.
    ls->min = UINT32_MAX;
    time_t now = time(nullptr);
    time_t oldest = 0;
    // Wider than the 32-bit latencies, so adding up a ring of large samples does not wrap.
    unsigned long long sum = 0;
    for (const latencySample &s : ts->samples) {
        if (s.time == 0) {
            continue;
        }
        ls->samples++;
        // The first sample found has to seed oldest, because its initial 0 is smaller than any
        // real timestamp.
        if (ls->samples == 1 || s.time < oldest) {
            oldest = s.time;
        }
        sum += s.latency;
        if (s.latency < ls->min) {
            ls->min = s.latency;
        }
        if (s.latency > ls->max) {
            ls->max = s.latency;
        }
    }
    // Also guards the divisions by ls->samples that follow.
    if (ls->samples == 0) {
        ls->min = 0;
        return;
    }
    ls->avg = static_cast<uint32_t>(sum / ls->samples);
    // Seconds from the oldest kept sample until now, not until the newest sample. A spike recorded
    // within the current second would give 0, which is raised to 1.
    ls->period = now - oldest;
    if (ls->period == 0) {
        ls->period = 1;
    }
    unsigned long long dev = 0;
    for (const latencySample &s : ts->samples) {
        if (s.time == 0) {
            continue;
        }
        // The operands are unsigned, so the larger one must come first; a plain difference would
        // wrap for samples below the average.
        dev += s.latency > ls->avg ? s.latency - ls->avg : ls->avg - s.latency;
    }
    ls->mad = static_cast<uint32_t>(dev / ls->samples);
}

// Advice topics, in the order they are printed.
enum : uint8_t {
    ADVISE_BETTER_VM,
    ADVISE_SLOWLOG_ENABLED,
    ADVISE_SLOWLOG_TUNING,
    ADVISE_SLOWLOG_INSPECT,
    ADVISE_SCHEDULER,
    ADVISE_LOCAL_DISK,
    ADVISE_SSD,
    ADVISE_DATA_WRITEBACK,
    ADVISE_DISK_CONTENTION,
    ADVISE_NO_APPENDFSYNC,
    ADVISE_RELAX_FSYNC_POLICY,
    ADVISE_WRITE_LOAD_INFO,
    ADVISE_HZ,
    ADVISE_LARGE_OBJECTS,
    // Sizes the advise array in createLatencyReport, so it must stay last. A new topic goes above
    // it and also needs a block of its own in the printing part of that function.
    ADVISE_COUNT
};

static bool eventIs(const char *event, const char *name) {
    return strcmp(event, name) == 0;
}

// The list must end with nullptr, as that is the only thing that stops the loop.
static bool eventIsOneOf(const char *event, const char *const *names) {
    for (; *names != nullptr; names++) {
        if (eventIs(event, *names)) {
            return true;
        }
    }
    return false;
}

// Each bound belongs to the better class: 10 is "poor", 25 is "good" and 100 is "excellent".
// createLatencyReport uses the same 25 as its limit for the virtual machine advice, so that advice
// comes with "terrible" or "poor"; change both together.
static const char *forkRateQuality(double rate) {
    if (rate < 10) {
        return "terrible";
    }
    if (rate < 25) {
        return "poor";
    }
    if (rate < 100) {
        return "good";
    }
    return "excellent";
}

// Builds the report in two phases. The first prints one line per event and only marks topics in
// advise; the second prints each marked topic once, however many events asked for it. The returned
// string is newly built and passes to the caller.
sds createLatencyReport() {
    sds report = sdsempty();
    bool advise[ADVISE_COUNT] = {};
    // Counts requests for advice, not distinct topics, so it can exceed the number of topics
    // printed. Only whether it is zero matters.
    int advices = 0;

    // Both conditions are needed: events recorded before the threshold was set to 0 are still
    // worth reporting.
    if (dictSize(server.latency_events) == 0 && server.latency_monitor_threshold == 0) {
        return sdscatprintf(
            report,
            "I'm sorry, Dave, I can't do that. Latency monitoring is disabled in this Tarnex instance. You may use "
            "\"CONFIG SET latency-monitor-threshold <milliseconds>.\" in order to enable it. If we weren't in a deep "
            "space mission I'd suggest to take a look at %s.\n",
            LATENCY_DOC_POINTER);
    }
    if (dictSize(server.latency_events) == 0) {
        return sdscat(report,
                      "Dave, no latency spike was observed during the lifetime of this Tarnex instance, not in the "
                      "slightest bit. I honestly think you ought to sit down calmly, take a stress pill, and think "
                      "things over.\n");
    }

    report = sdscat(report, "Dave, I have observed latency spikes in this Tarnex instance. You don't mind talking "
                            "about it, do you Dave?\n\n");
    // These lists overlap on purpose of the checks below, which are independent: "aof-rename" is
    // in three of them and so marks the local disk, SSD, writeback and write load topics at once.
    // "aof-fstat" counts for local disks and contention but not for SSD.
    static const char *const localDiskEvents[] = {"aof-write-pending-fsync", "aof-write-alone", "aof-fstat",
                                                  "aof-rewrite-diff-write", "aof-rename", nullptr};
    static const char *const ssdEvents[] = {"aof-write-pending-fsync", "aof-write-active-child", "aof-write-alone",
                                            "aof-rewrite-diff-write", "aof-rename", nullptr};
    static const char *const contentionEvents[] = {"aof-write-pending-fsync", "aof-fstat", nullptr};
    static const char *const writeLoadEvents[] = {"aof-rewrite-diff-write", "aof-rename", nullptr};

    int eventnum = 0;
    dictIterator *di = dictGetIterator(server.latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *event = static_cast<const char *>(dictGetKey(de));
        latencyStats ls;
        analyzeLatencyForEvent(event, &ls);
        eventnum++;
        // The printed period is the average spacing, not the whole span: 4 samples over 100
        // seconds show as 25.00 sec.
        report = sdscatprintf(report,
                              "%d. %s: %d latency spikes (average %lums, mean deviation %lums, period %.2f sec). "
                              "Worst all time event %lums.",
                              eventnum, event, static_cast<int>(ls.samples), static_cast<unsigned long>(ls.avg),
                              static_cast<unsigned long>(ls.mad),
                              ls.samples ? static_cast<double>(ls.period) / ls.samples : 0.0,
                              static_cast<unsigned long>(ls.all_time_high));
        // Extends the event's line, so it has to come before the newline is appended.
        if (eventIs(event, "fork")) {
            double rate = server.stat_fork_rate;
            report = sdscatprintf(report, " Fork rate is %.2f GB/sec (%s).", rate, forkRateQuality(rate));
            if (rate < 25) {
                advise[ADVISE_BETTER_VM] = true;
                advices++;
            }
        }
        report = sdscatlen(report, "\n", 1);

        if (eventIs(event, "command")) {
            // A negative value means the Slow Log is off. Otherwise the setting is in microseconds
            // and the threshold in milliseconds, hence the division by 1000: 10000 against a
            // threshold of 5 compares 10 > 5 and asks for tuning, while a threshold of 10 does
            // not.
            if (server.slowlog_log_slower_than < 0) {
                advise[ADVISE_SLOWLOG_ENABLED] = true;
                advices++;
            } else if (server.slowlog_log_slower_than / 1000 > server.latency_monitor_threshold) {
                advise[ADVISE_SLOWLOG_TUNING] = true;
                advices++;
            }
            advise[ADVISE_SLOWLOG_INSPECT] = true;
            advise[ADVISE_LARGE_OBJECTS] = true;
            advices += 2;
        }
        if (eventIs(event, "fast-command")) {
            advise[ADVISE_SCHEDULER] = true;
            advices++;
        }
        if (eventIsOneOf(event, localDiskEvents)) {
            advise[ADVISE_LOCAL_DISK] = true;
            advices++;
        }
        if (eventIsOneOf(event, ssdEvents)) {
            advise[ADVISE_SSD] = true;
            advise[ADVISE_DATA_WRITEBACK] = true;
            advices += 2;
        }
        if (eventIsOneOf(event, contentionEvents)) {
            advise[ADVISE_DISK_CONTENTION] = true;
            advices++;
        }
        if (eventIs(event, "aof-write-active-child")) {
            advise[ADVISE_NO_APPENDFSYNC] = true;
            advices++;
        }
        // The policy is read when the report is made, so events left over from an earlier 'always'
        // setting no longer trigger this advice.
        if (eventIs(event, "aof-fsync-always") && server.aof_fsync_policy == AOF_FSYNC_ALWAYS) {
            advise[ADVISE_RELAX_FSYNC_POLICY] = true;
            advices++;
        }
        if (eventIsOneOf(event, writeLoadEvents)) {
            advise[ADVISE_WRITE_LOAD_INFO] = true;
            advices++;
        }
        if (eventIs(event, "expire-cycle")) {
            // The limit matches the value of 100 that the advice text suggests.
            if (server.hz < 100) {
                advise[ADVISE_HZ] = true;
                advices++;
            }
            advise[ADVISE_LARGE_OBJECTS] = true;
            advices++;
        }
        if (eventIs(event, "eviction-cycle")) {
            advise[ADVISE_LARGE_OBJECTS] = true;
            advices++;
        }
    }
    dictReleaseIterator(di);

    // Reached when no event led to advice, for example when "fork" is the only one and the rate is
    // 25 or more.
    if (advices == 0) {
        return sdscat(report, "\nWhile there are latency events logged, I'm not able to suggest any easy fix. "
                              "Please use the Tarnex community to get some help, providing this report in your "
                              "help request.\n");
    }
    report = sdscat(report, "\nI have a few advices for you:\n\n");
    // Converts the threshold to the Slow Log's unit for the two suggested CONFIG SET commands: 100
    // ms becomes 100000. The cast comes first so that the multiplication is done in 64 bits.
    unsigned long long slowlog_us = static_cast<unsigned long long>(server.latency_monitor_threshold) * 1000;
    // From here on the blocks are independent and follow the order of the enum; that order is kept
    // by hand, so a moved topic must move in both places.
    if (advise[ADVISE_BETTER_VM]) {
        report = sdscat(report, "- If you are using a virtual machine, consider upgrading it with a faster one "
                                "using a hypervisor that provides less latency during fork() calls.\n");
    }
    if (advise[ADVISE_SLOWLOG_ENABLED]) {
        report = sdscatprintf(report,
                              "- There are latency issues with potentially slow commands you are using. Try to "
                              "enable the Slow Log Tarnex feature using the command 'CONFIG SET "
                              "slowlog-log-slower-than %llu'. If the Slow log is disabled Tarnex is not able to log "
                              "slow commands execution for you.\n",
                              slowlog_us);
    }
    if (advise[ADVISE_SLOWLOG_TUNING]) {
        report = sdscatprintf(report,
                              "- Your current Slow Log configuration only logs events that are slower than your "
                              "configured latency monitor threshold. Please use 'CONFIG SET "
                              "slowlog-log-slower-than %llu'.\n",
                              slowlog_us);
    }
    if (advise[ADVISE_SLOWLOG_INSPECT]) {
        report = sdscatprintf(report,
                              "- Check your Slow Log to understand what are the commands you are running which are "
                              "too slow to execute. Please check the SLOWLOG command in %s for more information.\n",
                              LATENCY_DOC_POINTER);
    }
    if (advise[ADVISE_SCHEDULER]) {
        report = sdscat(report,
                        "- The system is slow to execute Tarnex code paths not containing system calls. This "
                        "usually means the system does not provide Tarnex CPU time to run for long periods. You "
                        "should try to: 1) Lower the system load. 2) Use a computer / VM just for Tarnex if you "
                        "are running other software in the same system. 3) Check if you have a \"noisy neighbour\" "
                        "problem. 4) Check with 'tarnex-cli --intrinsic-latency 100' what is the intrinsic latency "
                        "in your system. 5) Check if the problem is allocator-related by recompiling Tarnex with "
                        "another allocator.\n");
    }
    if (advise[ADVISE_LOCAL_DISK]) {
        report = sdscat(report, "- It is strongly advised to use local disks for persistence, especially if you "
                                "are using the append only file. Network and virtualized disks add latency to "
                                "every write and fsync.\n");
    }
    if (advise[ADVISE_SSD]) {
        report = sdscat(report, "- SSD disks are able to reduce fsync latency, and total time needed for "
                                "rewriting the append only file, reducing the latency of every fsync.\n");
    }
    if (advise[ADVISE_DATA_WRITEBACK]) {
        report = sdscat(report, "- Mounting ext3/4 filesystems with data=writeback can provide a performance "
                                "boost compared to data=ordered, however this mode of operation provides less "
                                "guarantees, and sometimes it can happen that after a hard crash the append only "
                                "file will contain garbage.\n");
    }
    if (advise[ADVISE_DISK_CONTENTION]) {
        report = sdscat(report, "- Try to lower the disk contention. This is often caused by other disk "
                                "intensive processes running in the same computer (including other Tarnex "
                                "instances).\n");
    }
    if (advise[ADVISE_NO_APPENDFSYNC]) {
        report = sdscat(report, "- Assuming from the point of view of data safety this is viable in your "
                                "environment, you could try to enable the 'no-appendfsync-on-rewrite' option, so "
                                "that fsync will not be performed while there is a child rewriting the append "
                                "only file.\n");
    }
    if (advise[ADVISE_RELAX_FSYNC_POLICY]) {
        report = sdscat(report, "- Your fsync policy is set to 'always'. It is very hard to get good performances "
                                "with such a setup, if possible try to relax the fsync policy to 'everysec'.\n");
    }
    if (advise[ADVISE_WRITE_LOAD_INFO]) {
        report = sdscat(report, "- Latency during the append only file rewrite is often caused by a very high "
                                "write load, which makes the rewrite buffer big at the end of the rewrite.\n");
    }
    if (advise[ADVISE_HZ]) {
        report = sdscat(report, "- Periodic work runs with a low 'hz' setting: try raising it with 'CONFIG SET hz "
                                "100' so that each run has less work to do.\n");
    }
    if (advise[ADVISE_LARGE_OBJECTS]) {
        report = sdscat(report, "- Deleting, expiring or evicting (because of maxmemory policy) large objects is "
                                "a blocking operation. If you have very large objects that are often deleted, "
                                "expired, or evicted, try to split them into multiple smaller objects.\n");
    }
    return report;
}

// Draws the samples from oldest to newest, each labelled with its age. High and low in the title
// cover only the samples still in the ring, while the all time high may come from one already
// overwritten. The caller receives a new string.
sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts) {
    sequence *seq = createSparklineSequence();
    time_t now = time(nullptr);
    uint32_t min = 0;
    uint32_t max = 0;
    bool first = true;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        // Starting at idx gives chronological order in both states of the ring: when full, idx is
        // the oldest sample; before that, the slots from idx onward are empty and get skipped.
        const latencySample &s = ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s.time == 0) {
            continue;
        }
        // The first flag makes the first sample set both bounds; without it min would stay at its
        // initial 0.
        if (first || s.latency > max) {
            max = s.latency;
        }
        if (first || s.latency < min) {
            min = s.latency;
        }
        first = false;
        long long elapsed = static_cast<long long>(now) - s.time;
        char buf[64];
        // Ages use the largest unit that fits and are rounded down: 59 gives "59s", 60 gives "1m",
        // 7199 gives "1h" and 90000 gives "1d".
        if (elapsed < 60) {
            snprintf(buf, sizeof(buf), "%ds", static_cast<int>(elapsed));
        } else if (elapsed < 3600) {
            snprintf(buf, sizeof(buf), "%dm", static_cast<int>(elapsed / 60));
        } else if (elapsed < 3600 * 24) {
            snprintf(buf, sizeof(buf), "%dh", static_cast<int>(elapsed / 3600));
        } else {
            snprintf(buf, sizeof(buf), "%dd", static_cast<int>(elapsed / (3600 * 24)));
        }
        sparklineSequenceAddSample(seq, s.latency, buf);
    }
    sds graph = sdscatprintf(sdsempty(), "%s - high %lu ms, low %lu ms (all time high %lu ms)\n", event,
                             static_cast<unsigned long>(max), static_cast<unsigned long>(min),
                             static_cast<unsigned long>(ts->max));
    // The rule is as wide as the 80 passed to sparklineRender below.
    for (int j = 0; j < 80; j++) {
        graph = sdscatlen(graph, "-", 1);
    }
    graph = sdscatlen(graph, "\n", 1);
    graph = sparklineRender(graph, seq, 80, 4, SPARKLINE_FILL);
    // The sequence is needed until rendering is done, and it is local to this function, so it is
    // released here.
    freeSparklineSequence(seq);
    return graph;
}

// Sends the history as an array of time and latency pairs, oldest first, walking the ring as
// latencyCommandGenSparkeline does.
void latencyCommandReplyWithSamples(client *c, latencyTimeSeries *ts) {
    // The array length precedes its elements, but the number of filled slots is known only after
    // the walk, so a placeholder is reserved here and filled in at the end.
    void *replylen = addDeferredMultiBulkLength(c);
    long samples = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        const latencySample &s = ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s.time == 0) {
            continue;
        }
        addReplyMultiBulkLen(c, 2);
        addReplyLongLong(c, s.time);
        addReplyLongLong(c, s.latency);
        samples++;
    }
    setDeferredMultiBulkLength(c, replylen, samples);
}

// Sends four values per event: name, time and latency of the newest sample, and the all-time
// maximum. Events come in dictionary order, not by time.
void latencyCommandReplyWithLatestEvents(client *c) {
    // The length can be sent up front because every entry yields exactly one element; skipping an
    // entry in the loop would break the reply.
    addReplyMultiBulkLen(c, static_cast<long>(dictSize(server.latency_events)));
    dictIterator *di = dictGetIterator(server.latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *event = static_cast<const char *>(dictGetKey(de));
        auto *ts = static_cast<latencyTimeSeries *>(dictGetVal(de));
        // Needs no check for an empty slot: latencyAddSample creates a series and writes its first
        // sample in the same call.
        int last = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
        addReplyMultiBulkLen(c, 4);
        addReplyBulkCString(c, event);
        addReplyLongLong(c, ts->samples[last].time);
        addReplyLongLong(c, ts->samples[last].latency);
        addReplyLongLong(c, ts->max);
    }
    dictReleaseIterator(di);
}

// Picks the subcommand by name, ignoring case, together with the exact argument count, so a known
// name with extra arguments ends in the syntax error. Only reset takes a variable number. argv[1]
// is read before argc is looked at, so at least two arguments must be present.
void latencyCommand(client *c) {
    const char *sub = objectSds(c->argv[1]);
    if (strcasecmp(sub, "history") == 0 && c->argc == 3) {
        auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(server.latency_events, c->argv[2]->ptr));
        // For history an unknown event is an empty list, whereas graph answers with an error. Both
        // look the name up case-sensitively.
        if (ts == nullptr) {
            addReplyMultiBulkLen(c, 0);
        } else {
            latencyCommandReplyWithSamples(c, ts);
        }
    } else if (strcasecmp(sub, "graph") == 0 && c->argc == 3) {
        const char *event = objectSds(c->argv[2]);
        auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(server.latency_events, event));
        if (ts == nullptr) {
            addReplyErrorFormat(c, "No samples available for event '%s'", event);
            return;
        }
        addReplyBulkSds(c, latencyCommandGenSparkeline(event, ts));
    } else if (strcasecmp(sub, "latest") == 0 && c->argc == 2) {
        latencyCommandReplyWithLatestEvents(c);
    } else if (strcasecmp(sub, "doctor") == 0 && c->argc == 2) {
        addReplyBulkSds(c, createLatencyReport());
    } else if (strcasecmp(sub, "reset") == 0) {
        if (c->argc == 2) {
            addReplyLongLong(c, latencyResetEvent(nullptr));
        } else {
            // The reply is the total number of series removed. Unknown names add 0, and so does a
            // name given twice, since its series is already gone the second time.
            int resets = 0;
            for (int j = 2; j < c->argc; j++) {
                resets += latencyResetEvent(objectSds(c->argv[j]));
            }
            addReplyLongLong(c, resets);
        }
    } else {
        addReply(c, shared.syntaxerr);
    }
}
