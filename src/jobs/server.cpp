/*
 * Runs the job server: it holds the command table, takes a request through its checks to its
 * handler, does the periodic work of the event loop, and starts and stops the process. A request
 * enters processCommand, which looks up the row, applies the gates in a fixed order and hands it
 * to call for timing and statistics; replies are queued on the client and written by beforeSleep
 * after the append-only file is flushed. Nearly all state sits in the global `server`, used from
 * the event loop without locks. Start-up order matters: hash key, initServerConfig, configuration,
 * daemonize, initServer, data loading, then the loop. Signal handlers just set a flag that
 * serverCron acts on.
 */
#include "server.h"

#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ack.h"
#include "ackmemo.h"
#include "awake.h"
#include "aof.h"
#include "bio.h"
#include "blocked.h"
#include "cluster.h"
#include "config.h"
#include "crc64.h"
#include "cycleclock.h"
#include "debug.h"
#include "job.h"
#include "latency.h"
#include "memtest.h"
#include "namecache.h"
#include "networking.h"
#include "queue.h"
#include "setproctitle.h"
#include "sha1.h"
#include "siphash.h"
#include "tls.h"
#include "users.h"
#include "slowlog.h"
#include "zmalloc.h"

// Build-time values; the build passes the real ones for server.cpp.
#ifndef TARNEX_GIT_SHA1
#define TARNEX_GIT_SHA1 "00000000"
#endif
#ifndef TARNEX_GIT_DIRTY
// Kept as text because serverBuildId hashes it as it stands; serverGitDirty turns it into a
// number.
#define TARNEX_GIT_DIRTY "0"
#endif
#ifndef TARNEX_BUILD_TAG
// Enters the hash of serverBuildId, so two builds of the same commit with different tags report
// different build ids.
#define TARNEX_BUILD_TAG "unknown"
#endif

// ---------------------------------------------------------------------------
// The command table. Rows stay in this order: it is the order of the
// command statistics report, and later commands are inserted in place.

static serverCommand serverCommandTable[] = {
    {.name = "auth", .proc = authCommand, .arity = -2, .sflags = "rlF", .group = CMD_GROUP_ALWAYS},
    {.name = "ping", .proc = pingCommand, .arity = -1, .sflags = "rF", .group = CMD_GROUP_ALWAYS},
    {.name = "info", .proc = infoCommand, .arity = -1, .sflags = "rl", .group = CMD_GROUP_INSPECT},
    {.name = "shutdown", .proc = shutdownCommand, .arity = -1, .sflags = "arl", .group = CMD_GROUP_DANGEROUS},
    {.name = "monitor", .proc = monitorCommand, .arity = 1, .sflags = "ar", .group = CMD_GROUP_DANGEROUS},
    {.name = "debug", .proc = debugCommand, .arity = -2, .sflags = "a", .group = CMD_GROUP_DANGEROUS},
    {.name = "config", .proc = configCommand, .arity = -2, .sflags = "ar", .group = CMD_GROUP_ADMINISTER},
    {.name = "cluster", .proc = clusterCommand, .arity = -2, .sflags = "ar", .group = CMD_GROUP_ADMINISTER},
    {.name = "client", .proc = clientCommand, .arity = -2, .sflags = "ar", .group = CMD_GROUP_ADMINISTER},
    {.name = "slowlog", .proc = slowlogCommand, .arity = -2, .sflags = "r", .group = CMD_GROUP_INSPECT},
    {.name = "time", .proc = timeCommand, .arity = 1, .sflags = "rF", .group = CMD_GROUP_ALWAYS},
    {.name = "command", .proc = commandCommand, .arity = 0, .sflags = "rl", .group = CMD_GROUP_ALWAYS},
    {.name = "latency", .proc = latencyCommand, .arity = -2, .sflags = "arl", .group = CMD_GROUP_INSPECT},
    {.name = "hello", .proc = helloCommand, .arity = 1, .sflags = "rF", .group = CMD_GROUP_ALWAYS},
    {.name = "addjob", .proc = addjobCommand, .arity = -4, .sflags = "wmF", .group = CMD_GROUP_PRODUCE, .queue_args = CMD_QUEUES_FIRST},
    {.name = "getjob", .proc = getjobCommand, .arity = -2, .sflags = "wF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_FROM},
    {.name = "ackjob", .proc = ackjobCommand, .arity = -1, .sflags = "wF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "fastack", .proc = fastackCommand, .arity = -1, .sflags = "wF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "deljob", .proc = deljobCommand, .arity = -1, .sflags = "wF", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "show", .proc = showCommand, .arity = 2, .sflags = "rF", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "loadjob", .proc = loadjobCommand, .arity = 2, .sflags = "w", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_EVERY},
    {.name = "bgrewriteaof", .proc = bgrewriteaofCommand, .arity = 1, .sflags = "ar", .group = CMD_GROUP_ADMINISTER},
    {.name = "qlen", .proc = qlenCommand, .arity = 2, .sflags = "rF", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_FIRST},
    {.name = "qpeek", .proc = qpeekCommand, .arity = 3, .sflags = "r", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_FIRST},
    {.name = "qstat", .proc = qstatCommand, .arity = 2, .sflags = "rF", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_FIRST},
    {.name = "qscan", .proc = qscanCommand, .arity = -1, .sflags = "r", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_EVERY},
    {.name = "jscan", .proc = jscanCommand, .arity = -1, .sflags = "r", .group = CMD_GROUP_INSPECT, .queue_args = CMD_QUEUES_EVERY},
    {.name = "enqueue", .proc = enqueueCommand, .arity = -1, .sflags = "mwF", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "nack", .proc = nackCommand, .arity = -1, .sflags = "mwF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "dequeue", .proc = dequeueCommand, .arity = -1, .sflags = "wF", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "working", .proc = workingCommand, .arity = 2, .sflags = "wF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "pause", .proc = pauseCommand, .arity = -3, .sflags = "rF", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_FIRST},
    {.name = "deadletter", .proc = deadletterCommand, .arity = -1, .sflags = "mwF", .group = CMD_GROUP_CONSUME, .queue_args = CMD_QUEUES_JOBIDS},
    {.name = "redrive", .proc = redriveCommand, .arity = -2, .sflags = "mwF", .group = CMD_GROUP_ADMINISTER, .queue_args = CMD_QUEUES_EVERY},
    {.name = "user", .proc = userCommand, .arity = -2, .sflags = "arl", .group = CMD_GROUP_ALWAYS},
};

// ---------------------------------------------------------------------------
// Build identity.

const char *serverGitSHA1() {
    return TARNEX_GIT_SHA1;
}

// Reduces the build's text to 0 or 1: "0", a negative number or text that does not parse gives 0,
// while "3" gives 1.
int serverGitDirty() {
    long long dirty = 0;
    const char *text = TARNEX_GIT_DIRTY;
    if (string2ll(text, strlen(text), &dirty) && dirty > 0) {
        return 1;
    }
    return 0;
}

// CRC-64 of the version, tag, dirty text and commit joined without separators, worked out on the
// first call and kept in a static. Zero stands for "not computed yet"; a real checksum of zero
// would merely be computed again with the same result.
uint64_t serverBuildId() {
    static uint64_t id = 0;
    if (id == 0) {
        // The order of the four parts is part of the id: swapping them would change the id
        // reported for an otherwise identical build.
        sds text = sdscatfmt(sdsempty(), "%s%s%s%s", SERVER_VERSION, TARNEX_BUILD_TAG, TARNEX_GIT_DIRTY,
                             TARNEX_GIT_SHA1);
        id = crc64(0, reinterpret_cast<const unsigned char *>(text), sdslen(text));
        sdsfree(text);
    }
    return id;
}

void serverPrintVersion(FILE *out, const char *program) {
    fprintf(out, "Tarnex %s v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", program, SERVER_VERSION, serverGitSHA1(),
            serverGitDirty(), zmalloc_lib_name(), 64, static_cast<unsigned long long>(serverBuildId()));
}

// main installs this through zmalloc_set_oom_handler. The requested size is logged before the
// panic, since the panic message does not carry it.
void serverOutOfMemoryHandler(size_t allocation_size) {
    serverLog(LL_WARNING, "Out Of Memory allocating %zu bytes!", allocation_size);
    serverPanic("Tarnex aborting for OUT OF MEMORY");
}

// Draws an offset spread around zero, to be added to a time so that events do not fall together.
// For 500 the draw is 0 to 499, less 250, so the result lies between -250 and 249. For 1 the
// result is 0.
long long randomTimeError(long long milliseconds) {
    // Also keeps the modulo below from dividing by zero or by a negative number turned into a huge
    // unsigned one.
    if (milliseconds <= 0) {
        return 0;
    }
    // Every job added draws one: the lock-free generator, not rand()'s lock.
    return static_cast<long long>(fastRandom() % static_cast<uint64_t>(milliseconds)) - milliseconds / 2;
}

// _exit skips the exit handlers and the stdio flush, so output the parent had buffered at the fork
// is not written a second time by the child.
void exitFromChild(int retcode) {
    _exit(retcode);
}

// ---------------------------------------------------------------------------
// Dictionary types of the server.

uint32_t dictSdsCaseHash(const void *key) {
    // Has to fold case just as dictSdsKeyCaseCompare does: two keys that compare equal must hash
    // alike, or a lookup searches the wrong bucket.
    return dictGenCaseHashFunction(static_cast<const unsigned char *>(key), sdslen(static_cast<sds>(const_cast<void *>(key))));
}

// Follows the dict convention, the reverse of strcasecmp: 1 for a match, 0 for a difference.
int dictSdsKeyCaseCompare(void * /*privdata*/, const void *key1, const void *key2) {
    return strcasecmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}

// Lengths are compared first, so the memcmp stays inside both strings, and embedded NUL bytes
// count as data. Returns 1 for a match.
int dictSdsKeyCompare(void * /*privdata*/, const void *key1, const void *key2) {
    sds a = static_cast<sds>(const_cast<void *>(key1));
    sds b = static_cast<sds>(const_cast<void *>(key2));
    size_t l1 = sdslen(a);
    size_t l2 = sdslen(b);
    return l1 == l2 && memcmp(a, b, l1) == 0;
}

void dictSdsDestructor(void * /*privdata*/, void *val) {
    sdsfree(static_cast<sds>(val));
}

// Hashes the text of a string object whatever its encoding, because dictEncObjKeyCompare treats an
// integer-encoded 42 and the text "42" as the same key. Both must therefore land in the same
// bucket.
uint32_t dictEncObjHash(const void *key) {
    robj *o = static_cast<robj *>(const_cast<void *>(key));
    if (sdsEncodedObject(o)) {
        sds s = objectSds(o);
        return dictGenHashFunction(s, static_cast<int>(sdslen(s)));
    }
    // An integer-encoded object keeps the number in the pointer field itself, so it is printed to
    // a local buffer. 32 bytes hold the longest 64-bit number with its sign, and no object has to
    // be allocated.
    if (o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), reinterpret_cast<long>(o->ptr));
        return dictGenHashFunction(reinterpret_cast<unsigned char *>(buf), len);
    }
    // Fallback for other encodings: the decoded object comes with a reference of its own, which is
    // given back once its text is hashed.
    robj *d = getDecodedObject(o);
    sds s = objectSds(d);
    unsigned int hash = dictGenHashFunction(s, static_cast<int>(sdslen(s)));
    decrRefCount(d);
    return hash;
}

int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    robj *o1 = static_cast<robj *>(const_cast<void *>(key1));
    robj *o2 = static_cast<robj *>(const_cast<void *>(key2));
    // Two integers are equal exactly when their pointer fields are, which spares decoding both.
    if (o1->encoding == OBJ_ENCODING_INT && o2->encoding == OBJ_ENCODING_INT) {
        return o1->ptr == o2->ptr;
    }
    // With mixed encodings the comparison is made on text. The two local pointers are replaced by
    // the decoded objects, so the releases below drop the references taken here and not those of
    // the dictionary.
    o1 = getDecodedObject(o1);
    o2 = getDecodedObject(o2);
    int cmp = dictSdsKeyCompare(privdata, o1->ptr, o2->ptr);
    decrRefCount(o1);
    decrRefCount(o2);
    return cmp;
}

void dictObjectDestructor(void * /*privdata*/, void *val) {
    // A null entry is let through, so a table using this destructor may hold a key or value that
    // was cleared.
    if (val == nullptr) {
        return;
    }
    decrRefCount(static_cast<robj *>(val));
}

// Command names, case-insensitive; the rows are static and not freed.
dictType commandTableDictType = {
    .hashFunction = dictSdsCaseHash,
    .keyDup = nullptr,
    .valDup = nullptr,
    .keyCompare = dictSdsKeyCaseCompare,
    .keyDestructor = dictSdsDestructor,
    .valDestructor = nullptr,
};

// Sets of string values (queue names), each holding one reference.
dictType setDictType = {
    .hashFunction = dictEncObjHash,
    .keyDup = nullptr,
    .valDup = nullptr,
    .keyCompare = dictEncObjKeyCompare,
    .keyDestructor = dictObjectDestructor,
    .valDestructor = nullptr,
};

// ---------------------------------------------------------------------------
// Hash table maintenance.

int htNeedsResize(dict *d) {
    // True when a table above its initial size is less than 10 percent full, in whole percents:
    // with 1024 slots, 102 entries give 9 and shrink it, 103 give 10 and do not. The size test
    // comes before the division, and an empty table is left as it is.
    long long size = static_cast<long long>(dictSlots(d));
    long long used = static_cast<long long>(dictSize(d));
    return used > 0 && size > static_cast<long long>(DICT_HT_INITIAL_SIZE) && used * 100 / size < 10;
}

// The job and queue registries are the only tables that shrink. They are
// created by their own modules; until then there is nothing to maintain.
void tryResizeHashTables() {
    if (server.queues != nullptr && htNeedsResize(server.queues)) {
        dictResize(server.queues);
    }
    // The awake list gets its upkeep from the same call, so databasesCron holds this back too
    // while a rewrite child runs.
    if (server.awakeme != nullptr) {
        awakeListCron(server.awakeme);
    }
}

// Does one slice of rehashing and returns 1 when there was work, 0 when both registries are
// settled. At most one registry is served per call, which keeps the time a cron run spends here
// small.
int incrementallyRehash() {
    // The job registry also starts its own shrinking here, unless a child
    // shares the memory: moving every record would copy its pages.
    if (server.jobs != nullptr && registryCron(server.jobs, server.aof_child_pid == -1, 1)) {
        return 1;
    }
    // Reached when the job registry had nothing to do, so a long rehash of the jobs delays that of
    // the queues. The slice here is one millisecond.
    if (server.queues != nullptr && dictIsRehashing(server.queues)) {
        dictRehashMilliseconds(server.queues, 1);
        return 1;
    }
    return 0;
}

// While a rewrite child shares the memory, resizing a table would make the kernel copy the pages
// it touches. The policy is read from server.aof_child_pid, so this has to run after that field
// changes, both when a child starts and when it is gone.
void updateDictResizePolicy() {
    if (server.aof_child_pid == -1) {
        dictEnableResize();
    } else {
        dictDisableResize();
    }
}

// ---------------------------------------------------------------------------
// Statistics and cached clocks.

// Commands are timed by the cycle counter where it runs at a constant rate:
// two system-clock readings around every command cost more than a short
// command's own work. The rate is measured by the cron over the whole
// uptime; the wall clock is anchored before every sleep and by the cron.
static cycleClock command_clock;
static bool command_clock_counter = false; // the counter is invariant: worth measuring

// A clock that setting the system time does not move, so the measured rate of the cycle counter is
// not bent by such a change. 2 seconds and 5000000 nanoseconds give 2005000.
static long long monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Forgets earlier measurements and takes the first pair of counter and monotonic readings when the
// counter is invariant. Otherwise the clock is left unstarted and the calibration in the cron is
// skipped as well. Run before updateCachedTime in initServerState, because that function anchors
// this clock.
static void commandClockStart() {
    command_clock = cycleClock{};
    command_clock_counter = cycleClockCounterIsInvariant();
    if (command_clock_counter) {
        cycleClockStart(&command_clock, cycleClockTicks(), monotonicUs());
    }
}

// Pairs a counter reading with the wall clock, the base from which call derives the date of a
// command. Frequent anchoring keeps small rate errors from adding up and lets a change of the
// system time show. Does nothing until the clock is usable.
static void commandClockAnchor() {
    if (command_clock.usable) {
        cycleClockAnchor(&command_clock, cycleClockTicks(), ustime());
    }
}

// Refines the rate from the time elapsed since commandClockStart. When the calibration reports
// success the wall clock is anchored at once, so that later conversions start from a fresh pair of
// readings.
static void commandClockCalibrate() {
    if (command_clock_counter && cycleClockCalibrate(&command_clock, cycleClockTicks(), monotonicUs())) {
        commandClockAnchor();
    }
}

// Refreshes the clocks that code reads when a system call per use would be wasteful. Between cron
// runs these values lag by up to about 1000 / hz milliseconds or the length of a slow command;
// code that needs the exact time calls mstime() itself.
void updateCachedTime() {
    server.unixtime = time(nullptr);
    server.mstime = mstime();
    commandClockAnchor();
}

// Turns a growing counter into a per-second rate since the last sample and stores it in a ring.
// With the counter at 1150 now and 1000 at the last sample 100 ms ago, the entry is 150 * 1000 /
// 100 = 1500.
void trackInstantaneousMetric(int metric, long long current_value) {
    instMetric *m = &server.inst_metric[metric];
    long long t = mstime() - m->last_sample_time;
    long long ops = current_value - m->last_sample_count;
    // Two samples within the same millisecond, or a clock set back, would give a zero or negative
    // divisor; the sample is then recorded as 0.
    long long ops_sec = t > 0 ? (ops * 1000 / t) : 0;
    m->samples[m->idx] = ops_sec;
    m->idx = (m->idx + 1) % STATS_METRIC_SAMPLES;
    m->last_sample_time = mstime();
    m->last_sample_count = current_value;
}

// Plain mean of the whole ring. Slots not yet filled since a reset hold 0, so the figure climbs
// towards the real rate during the first STATS_METRIC_SAMPLES samples.
long long getInstantaneousMetric(int metric) {
    long long sum = 0;
    for (long long sample : server.inst_metric[metric].samples) {
        sum += sample;
    }
    return sum / STATS_METRIC_SAMPLES;
}

// The counters and the sampling state are cleared together. If last_sample_count kept its old
// value while the counter restarted from 0, the next rate would come out negative. Peak memory and
// start time are not touched here; initServerState sets them.
void resetServerStats() {
    server.stat_numcommands = 0;
    server.stat_numconnections = 0;
    server.stat_fork_time = 0;
    server.stat_fork_rate = 0;
    server.stat_rejected_conn = 0;
    server.stat_auth_failures = 0;
    server.stat_denied_commands = 0;
    server.stat_strangers_closed = 0;
    server.stat_unread_closed = 0;
    for (instMetric &m : server.inst_metric) {
        m.idx = 0;
        // Starting from now makes the first rate cover the time since the reset; starting from 0
        // would divide by the milliseconds since 1970 and give about 0.
        m.last_sample_time = mstime();
        m.last_sample_count = 0;
        memset(m.samples, 0, sizeof(m.samples));
    }
    server.stat_net_input_bytes = 0;
    server.stat_net_output_bytes = 0;
    server.aof_delayed_fsync = 0;
}

// ---------------------------------------------------------------------------
// Periodic tasks.

int serverCronPeriodDue(int period_ms) {
    // Tells whether work with the given period falls on this cron run. With hz 10 a run takes 100
    // ms, so 1000 is due when cronloops is a multiple of 10 and 100 is due on each run; with hz
    // 100, 100 is due on one run in 10. Needs hz between 1 and 1000, so that cron_period is at
    // least 1.
    int cron_period = 1000 / server.hz;
    return period_ms <= cron_period || server.cronloops % (period_ms / cron_period) == 0;
}

// Returns 1 when the client was freed, after which the caller must not touch it, and 0 otherwise,
// including when it was unblocked.
int clientsCronHandleTimeout(client *c, mstime_t now_ms) {
    time_t now = static_cast<time_t>(now_ms / 1000);
    // A maxidletime of 0 turns the idle limit off. Blocked consumers are exempt: they are silent
    // because they wait for jobs, and their own timeout below governs them.
    if (server.maxidletime && !(c->flags & CLIENT_BLOCKED) && now - c->lastinteraction > server.maxidletime) {
        serverLog(LL_VERBOSE, "Closing idle client");
        freeClient(c);
        return 1;
    }
    if (c->flags & CLIENT_BLOCKED) {
        // The timeout is an absolute time in milliseconds, with 0 for waiting without limit. The
        // reply is made before unblockClient, while the client's blocking state is still in place.
        if (c->bpop.timeout != 0 && c->bpop.timeout < now_ms) {
            replyToBlockedClientTimedOut(c);
            unblockClient(c);
        } else if (myself != nullptr && (myself->flags & CLUSTER_NODE_LEAVING)) {
            // A node leaving the cluster does not keep consumers waiting: they get the leaving
            // error and are released. myself may still be null when no cluster state exists.
            addReply(c, shared.leavingerr);
            unblockClient(c);
        }
    }
    return 0;
}

// Shrinks an oversized query buffer. Returns 0 on its single path out, since the client is not
// freed here; the return type matches the other cron steps.
int clientsCronResizeQueryBuffer(client *c) {
    size_t querybuf_size = sdsAllocSize(c->querybuf);
    time_t idletime = server.unixtime - c->lastinteraction;
    // A buffer much larger than its recent peak, or any sizeable buffer of a
    // client gone quiet, gives its spare capacity back.
    if (((querybuf_size > static_cast<size_t>(PROTO_MBULK_BIG_ARG)) && (querybuf_size / (c->querybuf_peak + 1)) > 2) ||
        (querybuf_size > 1024 && idletime > 2)) {
        // Less than about a kilobyte of spare room is not worth a reallocation, even when the
        // conditions above hold.
        if (sdsavail(c->querybuf) > 1024) {
            c->querybuf = sdsRemoveFreeSpace(c->querybuf);
        }
    }
    // The peak is measured anew from each visit to the next, about a second for a large number of
    // clients. The + 1 in the division above covers the zero this leaves behind.
    c->querybuf_peak = 0;
    return 0;
}

// Runs the per-client upkeep on a slice of the client list, after the checks on unauthenticated
// connections. A step that returns nonzero has freed the client, hence the `continue` after each
// of them: no later step may see that pointer.
void clientsCron() {
    closeTimedOutStrangers();
    authFlushFailureLog();
    unsigned long numclients = listLength(server.clients);
    // With 5000 clients and hz 10 this is 500 per run, so 10 runs, one second, go through the
    // whole list.
    unsigned long iterations = numclients / static_cast<unsigned long>(server.hz);
    // Refreshed here because the block timeouts are compared with it in milliseconds.
    server.mstime = mstime();
    // Visit a slice per run so all clients are seen about once a second,
    // whatever their number.
    if (iterations < CLIENTS_CRON_MIN_ITERATIONS) {
        // Below the minimum slice the whole list is visited when it is short, but no client twice
        // in one run.
        iterations = numclients < CLIENTS_CRON_MIN_ITERATIONS ? numclients : CLIENTS_CRON_MIN_ITERATIONS;
    }
    // The length is tested on each round because the steps may free clients and empty the list
    // before the count runs out.
    while (listLength(server.clients) && iterations--) {
        // Rotating first and then taking the head keeps the place in the list between runs without
        // a stored cursor. It also makes freeing the current client harmless to the loop, which
        // holds no iterator.
        listRotate(server.clients);
        listNode *head = listFirst(server.clients);
        client *c = static_cast<client *>(listNodeValue(head));
        if (clientsCronHandleTimeout(c, server.mstime)) {
            continue;
        }
        if (clientsCronResizeQueryBuffer(c)) {
            continue;
        }
        // Quiet clients hand back their buffers through clientReleaseIdleBuffers. This comes after
        // the timeout step, so a client already closed for idleness does not reach it.
        if (server.unixtime - c->lastinteraction > CLIENT_IDLE_BUFFERS_SECONDS) {
            clientReleaseIdleBuffers(c);
        }
        if (clientsCronHandleDelayedJobReplication(c)) {
            continue;
        }
        if (clientsCronSendNeedJobs(c)) {
            continue;
        }
    }
}

void databasesCron() {
    // Resizing while a rewrite child runs would copy the pages it shares.
    if (server.aof_child_pid == -1) {
        // Shrinking is started first, so that the rehash step right after it can already move a
        // first slice.
        tryResizeHashTables();
        incrementallyRehash();
    }
}

// The timer that drives the periodic work; its return value is the delay in milliseconds until the
// next run, 100 for hz 10. The cached clocks are refreshed first because the steps after them read
// those clocks. main also calls it once by hand before the loop starts.
int serverCron(aeEventLoop * /*eventLoop*/, long long /*id*/, void * /*clientData*/) {
    // Re-armed on every run: the timer fires only when the loop is stuck.
    if (server.watchdog_period) {
        watchdogScheduleSignal(server.watchdog_period);
    }
    updateCachedTime();
    commandClockCalibrate();
    // Sampled ten times a second whatever hz is, provided a run is not longer than that, so the
    // ring covers a steady span of time.
    if (serverCronPeriodDue(100)) {
        trackInstantaneousMetric(STATS_METRIC_COMMAND, server.stat_numcommands);
        trackInstantaneousMetric(STATS_METRIC_NET_INPUT, server.stat_net_input_bytes);
        trackInstantaneousMetric(STATS_METRIC_NET_OUTPUT, server.stat_net_output_bytes);
    }
    // The peak is sampled, not tracked on each allocation: a spike between two runs goes unseen
    // unless INFO asks for the memory section meanwhile.
    size_t used = zmalloc_used_memory();
    if (used > server.stat_peak_memory) {
        server.stat_peak_memory = used;
    }
    // Kept because reading it costs a system call or more, while getMemoryWarningLevel may want it
    // on many commands.
    server.resident_set_size = zmalloc_get_rss();

    // The signal handler merely sets this flag; the real shutdown does file work and allocation,
    // which may not run inside a handler.
    if (server.shutdown_asap) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) {
            exit(0);
        }
        serverLog(LL_WARNING,
                  "SIGTERM received but errors trying to shut down the server, check the logs for more information");
        // The server goes on running after a failed attempt. Clearing the flag lets a later signal
        // ask again, and makes the next SIGINT count as a first request, not as the insisting
        // second one that exits at once.
        server.shutdown_asap = 0;
    }

    clientsCron();
    databasesCron();
    aofCronRewrite();
    // Idle queues are collected here even without memory pressure; freeMemoryIfNeeded also asks
    // for it when memory runs short.
    if (serverCronPeriodDue(100)) {
        evictIdleQueues();
        ackMemoExpire();
    }
    // A flush that was put off is tried again on each run until it goes through.
    if (server.aof_flush_postponed_start) {
        flushAppendOnlyFile(0);
    }
    // A failed write is retried at least once a second even when idle.
    if (serverCronPeriodDue(1000) && server.aof_last_write_status == C_ERR) {
        flushAppendOnlyFile(0);
    }
    freeClientsInAsyncFreeQueue();
    // The result is not used; the call is made for what it does when the pause has run out.
    clientsArePaused();
    if (serverCronPeriodDue(100)) {
        clusterCron();
    }

    // Raised at the end, so that the serverCronPeriodDue tests of one run agree with each other.
    // On the first run it is 0, a multiple of any period, so the whole set of periodic work is
    // done then.
    server.cronloops++;
    return 1000 / server.hz;
}

// For code that writes a reply outside beforeSleep's order: the records of the change go to the
// file before the client can learn of it. Costs nothing when persistence is off or no record is
// waiting.
void flushAppendOnlyFileBeforeReply() {
    if (server.aof_state != AOF_OFF && sdslen(server.aof_buf) > 0) {
        flushAppendOnlyFile(0);
    }
}

// Runs once per turn of the event loop, just before it waits for events. Steps that can change
// jobs or queue replies come first, then the append-only file, then the sockets; moving a step
// that logs records below the flush would let its reply leave before its record.
void beforeSleep(aeEventLoop * /*eventLoop*/) {
    // Input a TLS session decrypted ahead is served as if it had just been
    // read, before anything else that the loop does before sleeping.
    tlsProcessPendingInput();
    clusterBeforeSleep();
    // The cluster step before it may have brought in jobs, so waiting consumers are matched with
    // them now and not after the sleep.
    handleClientsBlockedOnQueues();
    // Consumers released just above may have pipelined commands behind the one that blocked. Those
    // run here, ahead of the flush, so that their records are covered by it.
    if (listLength(server.unblocked_clients)) {
        processUnblockedClients();
    }
    // Records reach the file before the replies that announce them.
    flushAppendOnlyFile(0);
    // Bus output first: the replicas' copies are on their way while the
    // replies go out.
    clusterFlushLinks();
    handleClientsWithPendingWrites();
    // Taken last, so that the first command after the wait is dated from a recent pair of
    // readings.
    commandClockAnchor();
}

// ---------------------------------------------------------------------------
// Command table and dispatch.

void populateCommandTable() {
    // Fills the flag bits from the letters of each row and enters the row in both tables: "rlF"
    // becomes CMD_READONLY, CMD_LOADING and CMD_FAST. Both dictionaries must exist and hold none
    // of these names yet. A wrong letter, a row without a group or a duplicate name stops the
    // process at start.
    for (serverCommand &c : serverCommandTable) {
        c.flags = 0;
        for (const char *f = c.sflags; *f != '\0'; f++) {
            switch (*f) {
            case 'w': c.flags |= CMD_WRITE; break;
            case 'r': c.flags |= CMD_READONLY; break;
            case 'm': c.flags |= CMD_DENYOOM; break;
            case 'a': c.flags |= CMD_ADMIN; break;
            case 'l': c.flags |= CMD_LOADING; break;
            case 'M': c.flags |= CMD_SKIP_MONITOR; break;
            case 'F': c.flags |= CMD_FAST; break;
            default: serverPanic("Unsupported command flag"); break;
            }
        }
        // A command without a stated right would be open or closed by
        // accident; every row says which group it belongs to.
        if (c.group == CMD_GROUP_UNSET) {
            serverPanic("Command without a rights group");
        }
        // Each table gets its own copy of the name, because its key destructor frees it. The row
        // itself is shared, so statistics are the same whether it is reached by its current or its
        // original name.
        int retval1 = dictAdd(server.commands, sdsnew(c.name), &c);
        int retval2 = dictAdd(server.orig_commands, sdsnew(c.name), &c);
        serverAssert(retval1 == DICT_OK && retval2 == DICT_OK);
    }
}

// Clears the figures behind the commandstats section; a row with no calls then disappears from it
// until it is used again.
void resetCommandTableStats() {
    for (serverCommand &c : serverCommandTable) {
        c.microseconds = 0;
        c.calls = 0;
    }
}

// Finds the row by its current name, in any letter case; null when the name is unknown or was
// renamed away.
serverCommand *lookupCommand(sds name) {
    return static_cast<serverCommand *>(dictFetchValue(server.commands, name));
}

// Names processCommand looked up lately, byte for byte as clients sent them,
// so that a repeated request skips the case-folding keyed hash of the
// command table. Only names short enough to be kept whole are remembered.
// server.commands changes only by rename-command, which resets the cache.
static nameCache<serverCommand, 32> command_cache;

// Has to follow a change of server.commands: otherwise an old spelling would go on finding its row
// without the table being asked.
void resetCommandLookupCache() {
    command_cache.clear();
}

// The cache is keyed by the exact bytes, so "GETJOB" and "getjob" take one entry each, both
// leading to the same row. The first use of a spelling goes through the table and later ones stop
// at the cache.
static serverCommand *lookupCommandCached(sds name) {
    std::string_view text(name, sdslen(name));
    if (text.size() > NAMECACHE_SHORT_MAX) {
        return lookupCommand(name);
    }
    if (serverCommand *cmd = command_cache.find(text).record) {
        return cmd;
    }
    serverCommand *cmd = lookupCommand(name);
    // Unknown names are not remembered, so a client sending garbage does not push useful names
    // out.
    if (cmd != nullptr) {
        command_cache.remember(text, cmd);
    }
    return cmd;
}

serverCommand *lookupCommandByCString(const char *s) {
    sds name = sdsnew(s);
    serverCommand *cmd = lookupCommand(name);
    sdsfree(name);
    return cmd;
}

// The current name wins; the original one is tried when it fails. A command that rename-command
// moved can therefore still be found by the name in its row, even when another command has taken
// part of the name space.
serverCommand *lookupCommandOrOriginal(sds name) {
    serverCommand *cmd = lookupCommand(name);
    if (cmd == nullptr) {
        cmd = static_cast<serverCommand *>(dictFetchValue(server.orig_commands, name));
    }
    return cmd;
}

// Builds one status line with the time, the sender and the quoted arguments, and queues that same
// object on each monitor. The text is formatted once however many monitors listen.
void replicationFeedMonitors(client *c, list *monitors, robj **argv, int argc) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sds cmdrepr = sdscatprintf(sdsempty(), "+%ld.%06ld ", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    if (c->flags & CLIENT_UNIX_SOCKET) {
        cmdrepr = sdscatprintf(cmdrepr, "[unix:%s] ", server.unixsocket);
    } else {
        cmdrepr = sdscatprintf(cmdrepr, "[%s] ", getClientPeerId(c));
    }
    // A password never reaches a monitor: AUTH is shown with its argument
    // replaced, a CONFIG SET of a secret with its value replaced.
    bool redact = c->cmd != nullptr && c->cmd->proc == authCommand;
    // In CONFIG SET name value the words are numbered from 0, so the value to hide is argument 3.
    // Further secrets, those in USER requests, are found argument by argument in the loop.
    bool redact_value = configRequestSetsSecret(argv, argc);
    for (int j = 0; j < argc; j++) {
        if ((redact && j > 0) || (redact_value && j == 3) || userRequestArgIsSecret(argv, argc, j)) {
            cmdrepr = sdscatlen(cmdrepr, "\"(redacted)\"", 12);
        } else if (argv[j]->encoding == OBJ_ENCODING_INT) {
            // Integer-encoded arguments have no string behind the pointer, so the number is
            // printed straight from it.
            cmdrepr = sdscatprintf(cmdrepr, "\"%ld\"", reinterpret_cast<long>(argv[j]->ptr));
        } else {
            // The quoting escapes control characters: a line break inside an argument would
            // otherwise split the status reply in two and confuse the monitor's reader.
            sds s = objectSds(argv[j]);
            cmdrepr = sdscatrepr(cmdrepr, s, sdslen(s));
        }
        if (j != argc - 1) {
            cmdrepr = sdscatlen(cmdrepr, " ", 1);
        }
    }
    cmdrepr = sdscatlen(cmdrepr, "\r\n", 2);
    // The object takes over the text, so the release after the loop, together with those of the
    // replies, is what frees it; cmdrepr must not be freed on its own.
    robj *cmdobj = createObject(OBJ_STRING, cmdrepr);

    listIter li;
    listRewind(monitors, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        addReply(static_cast<client *>(listNodeValue(ln)), cmdobj);
    }
    decrRefCount(cmdobj);
}

// Runs the handler of c->cmd, times it and keeps the statistics. It makes no checks itself: a
// caller has to make sure that the request may run. Monitors are fed first, so they see a command
// before its effects, and replaying records at start is not shown to them.
void call(client *c, int flags) {
    if (listLength(server.monitors) && !server.loading && !(c->cmd->flags & CMD_SKIP_MONITOR)) {
        replicationFeedMonitors(c, server.monitors, c->argv, c->argc);
    }
    // The same reading dates the command and starts its timing.
    bool by_counter = command_clock.usable;
    // by_counter was read once above and decides both readings: the duration must not be the
    // difference between a counter tick and a system time if the clock becomes usable while the
    // handler runs.
    uint64_t start_ticks = 0;
    long long start;
    if (by_counter) {
        start_ticks = cycleClockTicks();
        start = cycleClockWallUs(&command_clock, start_ticks);
    } else {
        start = ustime();
    }
    // Lets the handler and what it calls use the start time of the command without reading a clock
    // again.
    server.call_start_us = start;
    // The handler may leave c->cmd null, for instance by resetting the client, which is why it is
    // tested again before each use below.
    c->cmd->proc(c);
    long long duration =
        by_counter ? cycleClockElapsedUs(&command_clock, start_ticks, cycleClockTicks()) : ustime() - start;
    if ((flags & CMD_CALL_SLOWLOG) && c->cmd != nullptr) {
        // Durations are in microseconds and latency events in milliseconds, so a command of 900
        // microseconds adds a sample of 0.
        latencyAddSampleIfNeeded((c->cmd->flags & CMD_FAST) ? "fast-command" : "command", duration / 1000);
        slowlogPushEntryIfNeeded(c->argv, c->argc, duration);
    }
    if ((flags & CMD_CALL_STATS) && c->cmd != nullptr) {
        c->cmd->microseconds += duration;
        c->cmd->calls++;
    }
    // Counted apart from the per-command figures, so commands run without CMD_CALL_STATS are in
    // the total too.
    server.stat_numcommands++;
}

// Grades memory use against maxmemory: 0 up to 75 percent, 1 up to 95, 2 above that, and 3 above
// 95 when part of the memory is not resident. freeMemoryIfNeeded acts from level 2 on.
int getMemoryWarningLevel() {
    // No limit, no pressure.
    if (server.maxmemory == 0) {
        return 0;
    }
    // Asked on every write command, while the limit seldom changes: its
    // thresholds are kept, not worked out each time.
    static unsigned long long limit = 0;
    static unsigned long long above75 = 0;
    static unsigned long long above95 = 0;
    if (server.maxmemory != limit) [[unlikely]] {
        limit = server.maxmemory;
        // Dividing first keeps the product from overflowing near the top of the range. For a limit
        // of 1000000 the thresholds are 750000 and 950000; the remainder lost by the division is
        // under 100 bytes before the multiplication.
        above75 = limit / 100 * 75;
        above95 = limit / 100 * 95;
    }
    unsigned long long used = zmalloc_used_memory();
    if (used <= above75) [[likely]] {
        return 0;
    }
    if (used > above95) {
        // A resident size below the allocated size means that part of the heap is swapped out or
        // not backed by pages. The resident size is the one cached by the last cron run, so it can
        // be slightly behind `used`.
        return server.resident_set_size < used ? 3 : 2;
    }
    return 1;
}

// Tries to bring memory use back under 95 percent of the limit: first by closing clients with too
// many unread replies, then by evicting, if the policy allows it. C_ERR means that the pressure
// remains; processCommand then refuses just the commands marked CMD_DENYOOM, so consumers can go
// on draining the queues.
int freeMemoryIfNeeded() {
    if (getMemoryWarningLevel() < 2) {
        return C_OK;
    }
    // Replies nobody reads are given up before anything else: a client that
    // does not read must not make the producers fail.
    if (closeClientsOverUnreadLimit() > 0 && getMemoryWarningLevel() < 2) {
        return C_OK;
    }
    if (server.maxmemory_policy == MAXMEMORY_NO_EVICTION) {
        return C_ERR;
    }
    unsigned long long used = zmalloc_used_memory();
    // The same 95 percent that getMemoryWarningLevel uses, so reaching the target brings the level
    // below 2. With a limit of 1000000 and 960000 in use, 10000 bytes are to be freed.
    unsigned long long target = 95 * (server.maxmemory / 100);
    if (used <= target) {
        return C_OK;
    }
    // Only acknowledged jobs and jobs delivered at most once are evicted,
    // then idle queues; queued and active jobs are never dropped. Bounded
    // by misses and by time, so a full registry of live jobs cannot stall
    // the command that asked.
    unsigned long long tofree = used - target;
    unsigned long long freed = 0;
    int misses = 0;
    mstime_t start = mstime();
    while (true) {
        size_t before = zmalloc_used_memory();
        // -1 sends the loop to the idle queues, 0 counts as a miss, and another value as an
        // evicted job, which starts the count of misses again.
        int evicted = evictRandomJob();
        size_t after = zmalloc_used_memory();
        if (evicted == -1) {
            // No job can go and no idle queue either: further rounds would change nothing.
            if (evictIdleQueues() == 0) {
                return C_ERR;
            }
            // Measured again so that the memory of the destroyed queues counts towards the goal.
            after = zmalloc_used_memory();
        } else if (evicted == 0) {
            misses++;
        } else {
            misses = 0;
        }
        // The values are unsigned: a round that ended with more memory in use than before must not
        // be subtracted, or the sum would wrap to a huge number and end the loop as if the goal
        // were reached.
        if (after < before) {
            freed += before - after;
        }
        // The command that asked pays for this time, so the loop gives up after more than 10
        // misses without an evicted job between them, or after more than a millisecond.
        if (misses > 10 || mstime() - start > 1) {
            latencyAddSampleIfNeeded("eviction-cycle", mstime() - start);
            return C_ERR;
        }
        if (freed >= tofree) {
            latencyAddSampleIfNeeded("eviction-cycle", mstime() - start);
            return C_OK;
        }
    }
}

// Both sides are reduced to digests, which are then compared whole: the time
// taken depends on the lengths of the inputs but never on where they first
// differ, and no length makes it return early. A wrong input passes only
// through a digest collision.
static bool timeIndependentEqual(const void *a, size_t alen, const void *b, size_t blen) {
    unsigned char da[SHA1_DIGEST_SIZE];
    unsigned char db[SHA1_DIGEST_SIZE];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, a, alen);
    SHA1Final(da, &ctx);
    SHA1Init(&ctx);
    SHA1Update(&ctx, b, blen);
    SHA1Final(db, &ctx);
    unsigned diff = 0;
    for (size_t j = 0; j < SHA1_DIGEST_SIZE; j++) {
        // Differences are gathered with OR over the full digest. Leaving the loop at the first
        // differing byte would make the time depend on where that byte is.
        diff |= static_cast<unsigned>(da[j] ^ db[j]);
    }
    return diff == 0;
}

// Like strcmp, 0 means equal; the 1 for unequal strings says nothing about their order. Meant for
// NUL-terminated text; binary input goes to timeIndependentEqual with its lengths.
int time_independent_strcmp(const char *a, const char *b) {
    return timeIndependentEqual(a, strlen(a), b, strlen(b)) ? 0 : 1;
}

static int checkRights(client *c);

// Takes one parsed request through the gates: lookup, argument count, login, rights, memory,
// append-only file, loading. The first one that fails queues its reply and returns C_OK, because
// the request has been dealt with. C_ERR comes back for QUIT alone, whose connection closes after
// its reply. The cheap checks on who may ask come before freeMemoryIfNeeded, so a refused client
// cannot set off an eviction.
int processCommand(client *c) {
    sds name = objectSds(c->argv[0]);
    // Each byte ORed with 0x20 equals the lower-case letter only for that
    // letter in either case.
    if (sdslen(name) == 4 && (name[0] | 0x20) == 'q' && (name[1] | 0x20) == 'u' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't') {
        addReply(c, shared.ok);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        return C_ERR;
    }
    // Set before the checks, so both fields are null after an unknown name.
    c->cmd = c->lastcmd = lookupCommandCached(name);
    if (c->cmd == nullptr) {
        addReplyErrorFormat(c, "unknown command '%s'", name);
        return C_OK;
    }
    // A positive arity is the exact number of words, the command name included; a negative one is
    // a minimum. With -2, argc 1 is refused and 2 or more pass. An arity of 0, the row of
    // "command", passes with any number and leaves the check to the handler.
    if ((c->cmd->arity > 0 && c->cmd->arity != c->argc) || (c->argc < -c->cmd->arity)) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return C_OK;
    }
    // Until the client has logged in, AUTH is the one command in the table that gets past this
    // line.
    if (clientMustAuthenticate(c) && c->cmd->proc != authCommand) {
        addReply(c, shared.noautherr);
        return C_OK;
    }
    if (checkRights(c) == C_ERR) {
        return C_OK;
    }
    // Memory is reclaimed on behalf of whatever command comes along, reads included, but the
    // failure to do so stops just those that may add data.
    if (server.maxmemory) {
        int retval = freeMemoryIfNeeded();
        if ((c->cmd->flags & CMD_DENYOOM) && retval == C_ERR) {
            addReply(c, shared.oomerr);
            return C_OK;
        }
    }
    // After a failed write no further change is accepted that the file could not record, while
    // reads go on. PING fails too, so a simple health check notices the state. The cron retries
    // the write and clears it.
    if (server.aof_last_write_status == C_ERR && ((c->cmd->flags & CMD_WRITE) || c->cmd->proc == pingCommand)) {
        addReplySds(c, sdscatprintf(sdsempty(), "-MISCONF Errors writing to the AOF file: %s\r\n",
                                    strerror(server.aof_last_write_errno)));
        return C_OK;
    }
    if (server.loading && !(c->cmd->flags & CMD_LOADING)) {
        addReply(c, shared.loadingerr);
        return C_OK;
    }
    call(c, CMD_CALL_SLOWLOG | CMD_CALL_STATS);
    // Reached when no login is required: the first command that gets this far ends the
    // connection's time as a stranger. With a password, authCheck makes the same call on success.
    if ((c->flags & CLIENT_STRANGER) && !clientMustAuthenticate(c)) {
        clientTrust(c);
    }
    // Consumers waiting on queues this command filled are served at once.
    handleClientsBlockedOnQueues();
    return C_OK;
}

// ---------------------------------------------------------------------------
// Commands.

// The argument is binary: all of its bytes are compared, so the password
// followed by a NUL and more bytes is a different password.
static bool authPasswordMatches(sds given) {
    // With no requirepass configured nothing matches, so where just named users exist the default
    // user cannot log in through AUTH.
    return server.requirepass != nullptr &&
           timeIndependentEqual(given, sdslen(given), server.requirepass, strlen(server.requirepass));
}

// The address whose attempts are paced together; the Unix socket is one.
static void clientAuthAddress(client *c, char *ip, size_t len) {
    // A peer whose address cannot be read is put under the same key as the Unix socket, so its
    // attempts are paced as well. The buffer has to be large enough for a textual IPv6 address, as
    // the NET_IP_STR_LEN arrays of the callers are.
    int port = 0;
    if ((c->flags & CLIENT_UNIX_SOCKET) || anetPeerToString(c->fd, ip, len, &port) == -1) {
        snprintf(ip, len, "unix");
    }
}

// Checks one attempt, name null for the default user, and replies. The
// attempted password is never logged.
static void authCheck(client *c, sds name, sds pass) {
    // Stays null for the default user, and that null is what checkRights later takes to mean the
    // default user.
    serverUser *u = nullptr;
    bool ok;
    // "AUTH default password" and "AUTH password" are the same attempt. The length test comes
    // first because strcasecmp stops at a NUL: "default" followed by a NUL and more bytes is a
    // different name and goes to the named users.
    if (name == nullptr || (sdslen(name) == 7 && strcasecmp(name, "default") == 0)) {
        ok = authPasswordMatches(pass);
    } else {
        u = usersAuthenticate(name, sdslen(name), pass, sdslen(pass));
        ok = u != nullptr;
    }
    if (ok) {
        c->authenticated = 1;
        c->user = u;
        clientTrust(c);
        addReply(c, shared.ok);
        return;
    }
    // A failed attempt also ends an earlier successful login on this connection: its rights are
    // gone until a later AUTH succeeds.
    c->authenticated = 0;
    c->user = nullptr;
    c->auth_failures++;
    server.stat_auth_failures++;
    char ip[NET_IP_STR_LEN];
    clientAuthAddress(c, ip, sizeof(ip));
    // Raises the delay that authThrottleReserve gives to the next attempt from the same address,
    // on this or another connection.
    authThrottleFailed(ip, mstime());
    authNoteFailureForLog(getClientPeerId(c));
    addReplyError(c, name == nullptr ? "invalid password" : "invalid username-password pair");
    // The limit counts failures over the life of the connection; a success in between does not
    // reset it here. The error reply is still sent before the close.
    if (c->auth_failures >= AUTH_MAX_FAILURES_PER_CONNECTION) {
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }
}

// The delay of a held AUTH is over: check it, then run what was pipelined
// behind it.
static int authHeldTimer(aeEventLoop * /*el*/, long long /*id*/, void *data) {
    // The timer holds a bare pointer to the client, so whatever frees a client with a held AUTH
    // has to delete this timer first.
    client *c = static_cast<client *>(data);
    // The event ends with the AE_NOMORE below; the field is cleared now so that nothing done from
    // here on tries to delete it by its id.
    c->auth_timer = -1;
    c->flags &= ~CLIENT_AUTH_WAIT;
    // The two copies move to locals and the fields are cleared before the check, so the client
    // does not keep pointers to strings that are freed a few lines down. The name is null for the
    // one-argument form.
    sds name = c->auth_user;
    sds pass = c->auth_pass;
    c->auth_user = nullptr;
    c->auth_pass = nullptr;
    authCheck(c, name, pass);
    sdsfree(name);
    sdsfree(pass);
    // Bytes after qb_pos are requests that arrived while the attempt was held. No new socket event
    // may come for them, so the client joins the list that beforeSleep works through; the flag
    // keeps it from being listed twice.
    if (!(c->flags & CLIENT_UNBLOCKED) && c->qb_pos < sdslen(c->querybuf)) {
        c->flags |= CLIENT_UNBLOCKED;
        listAddNodeTail(server.unblocked_clients, c);
    }
    return AE_NOMORE;
}

// AUTH password | AUTH username password
void authCommand(client *c) {
    if (c->argc > 3) {
        addReply(c, shared.syntaxerr);
        return;
    }
    // AUTH without a configured password is an error and not a silent success, so a client learns
    // that its password protects nothing here.
    if (!serverAuthRequired()) {
        addReplyError(c, "Client sent AUTH, but no password is set");
        return;
    }
    // The password is the last word in both forms: argument 1 of two words, argument 2 of three.
    // The table's arity of -2 guarantees at least one argument.
    sds name = c->argc == 3 ? objectSds(c->argv[1]) : nullptr;
    sds pass = objectSds(c->argv[c->argc - 1]);
    // Guessing is paced per address: after a failure the next attempt from
    // there waits, and the wait grows. The attempt is held, not refused,
    // and nothing else of the connection runs meanwhile; the loop goes on.
    char ip[NET_IP_STR_LEN];
    clientAuthAddress(c, ip, sizeof(ip));
    // Negative: too much is already waiting or has failed, refuse. Zero: check now. Positive: hold
    // the attempt for that many milliseconds.
    long long wait = authThrottleReserve(ip, mstime());
    if (wait < 0) {
        // A refused attempt was not checked, but it counts as a failure in the statistics and the
        // log, and the connection is closed so that it cannot keep asking.
        c->auth_failures++;
        server.stat_auth_failures++;
        authNoteFailureForLog(getClientPeerId(c));
        addReplyError(c, "too many failed AUTH attempts from this address, try again later");
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        return;
    }
    if (wait == 0) {
        authCheck(c, name, pass);
        return;
    }
    long long id = aeCreateTimeEvent(server.el, wait, authHeldTimer, c, nullptr);
    // Without a timer the attempt cannot be delayed. It is refused and not checked at once, which
    // would let it past the pacing.
    if (id == AE_ERR) {
        addReplyError(c, "too many failed AUTH attempts from this address, try again later");
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        return;
    }
    // Copies are needed because the arguments belong to the request, which is released long before
    // the timer fires. authHeldTimer frees them; until then the client owns them.
    c->auth_user = name != nullptr ? sdsdup(name) : nullptr;
    c->auth_pass = sdsdup(pass);
    c->auth_timer = id;
    // Set last, after the timer exists: a client with this flag and no timer would stay held for
    // good.
    c->flags |= CLIENT_AUTH_WAIT;
}

// ---------------------------------------------------------------------------
// Rights.

// Whether the client connects from this host: the Unix socket or loopback.
static bool clientIsLocal(client *c) {
    if (c->flags & CLIENT_UNIX_SOCKET) {
        return true;
    }
    char ip[NET_IP_STR_LEN];
    int port = 0;
    // When the address cannot be read the client counts as remote, the answer that grants less.
    return anetPeerToString(c->fd, ip, sizeof(ip), &port) != -1 && anetIsLoopbackAddr(ip);
}

// The group the request needs: the row's, or for CONFIG and USER the one of
// their subcommand.
static uint8_t requestGroup(client *c) {
    // Some CONFIG requests need the dangerous group while the command's row says less, so the
    // arguments decide. Any other request falls back to the row.
    if (c->cmd->proc == configCommand) {
        return configRequestIsDangerous(c->argv, c->argc) ? static_cast<uint8_t>(CMD_GROUP_DANGEROUS) : c->cmd->group;
    }
    if (c->cmd->proc == userCommand) {
        return userCommandGroup(c);
    }
    return c->cmd->group;
}

// Builds the NOPERM error and counts the refusal. `p` need not be NUL-terminated; it may hold
// bytes chosen by the client and is cut at 128 to keep the reply short.
static void replyNoPerm(client *c, const char *what, const char *p, size_t len) {
    sds s = sdscatprintf(sdsempty(), "-NOPERM user '%s' has no right to %s '", userName(c->user), what);
    s = sdscatlen(s, p, len < 128 ? len : 128);
    // Line breaks in the client's bytes become spaces, or they would end the error line early and
    // the rest would be read as another reply. This must run before the closing CR LF is appended,
    // since it would replace those too.
    s = sdsmapchars(s, "\r\n", "  ", 2);
    s = sdscatlen(s, "'\r\n", 3);
    addReplySds(c, s);
    server.stat_denied_commands++;
}

// Replies itself when the answer is no, so callers merely pass the false on and must not add a
// second reply.
static bool queueAllowed(client *c, robj *arg) {
    sds q = objectSds(arg);
    if (userMayUseQueue(c->user, q, sdslen(q))) {
        return true;
    }
    replyNoPerm(c, "queue", q, sdslen(q));
    return false;
}

// Queue patterns for the job commands, from where the row says its queues
// are.
static bool queuesAllowed(client *c) {
    // Answers with at most one NOPERM reply: the first queue that is not allowed ends the check,
    // and the command is not run for the others either.
    const serverUser *u = c->user;
    switch (c->cmd->queue_args) {
    case CMD_QUEUES_FIRST: return c->argc < 2 || queueAllowed(c, c->argv[1]);
    case CMD_QUEUES_FROM:
        // The first argument reading FROM, in any case, ends the options; the words after it are
        // taken as queue names. With no FROM there is nothing to check and the command's own
        // parser deals with the request.
        for (int j = 1; j < c->argc; j++) {
            if (strcasecmp(objectSds(c->argv[j]), "from") == 0) {
                for (int k = j + 1; k < c->argc; k++) {
                    if (!queueAllowed(c, c->argv[k])) {
                        return false;
                    }
                }
                break;
            }
        }
        return true;
    case CMD_QUEUES_JOBIDS:
        for (int j = 1; j < c->argc; j++) {
            sds id = objectSds(c->argv[j]);
            // Options and malformed IDs are passed over here and left for the command to judge.
            // The same goes for IDs of jobs this node does not know, since there is no queue to
            // compare.
            if (validateJobID(id, sdslen(id)) != C_OK) {
                continue;
            }
            job *jb = lookupJob(id);
            if (jb != nullptr && jb->queue != nullptr && !queueAllowed(c, jb->queue)) {
                return false;
            }
        }
        return true;
    case CMD_QUEUES_EVERY:
        // These commands can reach jobs or names of arbitrary queues, which the arguments do not
        // reveal beforehand, so a right to some of the queues is not enough.
        if (!userMayUseEveryQueue(u)) {
            replyNoPerm(c, "run", c->cmd->name, strlen(c->cmd->name));
            return false;
        }
        return true;
    default: return true;
    }
}

// C_OK when the client may run its request; otherwise the NOPERM reply is
// queued and counted.
static int checkRights(client *c) {
    // A null user is the default user and is judged on the password setting and the connection
    // alone; groups and queue patterns apply to named users.
    const serverUser *u = c->user;
    if (u == nullptr) {
        // The default user has every right once a password guards it.
        // Without any password, whoever reaches the port is the default
        // user: the dangerous group is then left to local connections.
        if (serverAuthRequired() || !(requestGroup(c) & CMD_GROUP_DANGEROUS)) {
            return C_OK;
        }
        // "Yes" opens the dangerous group to whoever connects, "local" to the Unix socket and
        // loopback; another setting refuses it to both. The address is looked up last, since it
        // costs a system call.
        if (server.open_dangerous == OPEN_DANGEROUS_YES ||
            (server.open_dangerous == OPEN_DANGEROUS_LOCAL && clientIsLocal(c))) {
            return C_OK;
        }
        addReplySds(c, sdsnew("-NOPERM without a password, this command is open only to local connections "
                              "(see open-dangerous-commands)\r\n"));
        server.stat_denied_commands++;
        return C_ERR;
    }
    // The group is checked before the queues, so a user without the command's right gets the
    // answer about the command and learns nothing about queue names.
    if (!userHasGroup(u, requestGroup(c))) {
        sds what = sdsnew(c->cmd->name);
        // For commands whose right depends on the subcommand the reply names that too, such as
        // 'config set', in lower case however it was sent.
        if ((c->cmd->proc == configCommand || c->cmd->proc == userCommand) && c->argc > 1) {
            what = sdscatfmt(what, " %S", objectSds(c->argv[1]));
            sdstolower(what);
        }
        replyNoPerm(c, "run", what, sdslen(what));
        sdsfree(what);
        return C_ERR;
    }
    return queuesAllowed(c) ? C_OK : C_ERR;
}

void pingCommand(client *c) {
    // The table can state just a minimum for a variable number of words, so the upper bound is
    // checked here.
    if (c->argc > 2) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    if (c->argc == 1) {
        addReply(c, shared.pong);
    } else {
        addReplyBulk(c, c->argv[1]);
    }
}

void timeCommand(client *c) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    addReplyMultiBulkLen(c, 2);
    addReplyBulkLongLong(c, tv.tv_sec);
    addReplyBulkLongLong(c, tv.tv_usec);
}

void shutdownCommand(client *c) {
    // Ends the process on success, so a client that gets a reply at all gets the error below.
    int flags = SHUTDOWN_NOFLAGS;
    if (c->argc > 2) {
        addReply(c, shared.syntaxerr);
        return;
    }
    if (c->argc == 2) {
        if (strcasecmp(objectSds(c->argv[1]), "rewrite-aof") == 0) {
            flags |= SHUTDOWN_REWRITE_AOF;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    // While the data is still being loaded the memory holds just a part of it; a rewrite now would
    // replace the complete file with that part.
    if (server.loading) {
        flags &= ~SHUTDOWN_REWRITE_AOF;
    }
    if (prepareForShutdown(flags) == C_OK) {
        exit(0);
    }
    addReplyError(c, "Errors trying to SHUTDOWN. Check logs.");
}

void monitorCommand(client *c) {
    // A second entry in server.monitors would send this client each line twice.
    if (c->flags & CLIENT_MONITOR) {
        return;
    }
    c->flags |= CLIENT_MONITOR;
    listAddNodeTail(server.monitors, c);
    addReply(c, shared.ok);
}

// Adds one flag name to the reply when the bit is set and counts it; the caller needs the count
// for the header it left open.
static void addReplyCommandFlag(client *c, serverCommand *cmd, int f, const char *reply, int *flagcount) {
    if (cmd->flags & f) {
        addReplyStatus(c, reply);
        (*flagcount)++;
    }
}

static void addReplyCommand(client *c, serverCommand *cmd) {
    // COMMAND INFO gives a null element for a name it does not know, so the answers stay aligned
    // with the names asked for.
    if (cmd == nullptr) {
        addReply(c, shared.nullbulk);
        return;
    }
    // Has to match what follows: name, arity, the flag list, first key, last key and key step make
    // 6. A wrong number would make the client misread the rest of the stream.
    addReplyMultiBulkLen(c, 6);
    addReplyBulkCString(c, cmd->name);
    addReplyLongLong(c, cmd->arity);
    int flagcount = 0;
    // How many flags apply is known after they are added, so the place of the list's length is
    // reserved here and filled in below.
    void *flaglen = addDeferredMultiBulkLength(c);
    addReplyCommandFlag(c, cmd, CMD_WRITE, "write", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_READONLY, "readonly", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_DENYOOM, "denyoom", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_ADMIN, "admin", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_LOADING, "loading", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_SKIP_MONITOR, "skip_monitor", &flagcount);
    addReplyCommandFlag(c, cmd, CMD_FAST, "fast", &flagcount);
    setDeferredMultiBulkLength(c, flaglen, flagcount);
    addReplyLongLong(c, cmd->firstkey);
    addReplyLongLong(c, cmd->lastkey);
    addReplyLongLong(c, cmd->keystep);
}

void commandCommand(client *c) {
    if (c->argc == 1) {
        // The announced length and the entries come from the same table with nothing changing it
        // in between. Renamed commands appear here once, as server.commands holds them.
        addReplyMultiBulkLen(c, static_cast<long>(dictSize(server.commands)));
        dictIterator *di = dictGetIterator(server.commands);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            addReplyCommand(c, static_cast<serverCommand *>(dictGetVal(de)));
        }
        dictReleaseIterator(di);
    } else if (strcasecmp(objectSds(c->argv[1]), "info") == 0) {
        // The words after INFO are the names; with none of them the reply is an empty list.
        addReplyMultiBulkLen(c, c->argc - 2);
        for (int i = 2; i < c->argc; i++) {
            addReplyCommand(c, static_cast<serverCommand *>(dictFetchValue(server.commands, c->argv[i]->ptr)));
        }
    } else if (strcasecmp(objectSds(c->argv[1]), "count") == 0 && c->argc == 2) {
        addReplyLongLong(c, static_cast<long long>(dictSize(server.commands)));
    } else {
        addReplyError(c, "Unknown subcommand or wrong number of arguments.");
    }
}

// ---------------------------------------------------------------------------
// INFO.

void bytesToHuman(char *buf, size_t size, unsigned long long n) {
    // One letter per step of 1024. 1536 prints as 1.50K, and 1048576 fails the test for K, moves
    // on and prints as 1.00M.
    static const char units[] = "KMGTP";
    if (n < 1024) {
        snprintf(buf, size, "%lluB", n);
        return;
    }
    double d = static_cast<double>(n);
    double scale = 1024;
    for (const char *u = units; *u != '\0'; u++) {
        if (d < scale * 1024) {
            snprintf(buf, size, "%.2f%c", d / scale, *u);
            return;
        }
        scale *= 1024;
    }
    // From 1024 P upwards no unit is left, and the plain number of bytes is printed.
    snprintf(buf, size, "%lluB", n);
}

static const char *aofStateName(int state) {
    switch (state) {
    case AOF_OFF: return "off";
    case AOF_ON: return "on";
    case AOF_WAIT_REWRITE: return "wait-rewrite";
    default: return "unknown";
    }
}

// Joins whole and fractional seconds: 2 seconds and 500000 microseconds give 2.5.
static double timevalSeconds(const struct timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000;
}

// Builds the text of one section, the default set or all of them; the caller owns the returned
// string. A null section means the default set, and an unknown name yields an empty string. Many
// figures are read from cached fields, so they are as old as the last cron run.
sds genTarnexInfoString(const char *section) {
    sds info = sdsempty();
    if (section == nullptr) {
        section = "default";
    }
    bool allsections = strcasecmp(section, "all") == 0;
    bool defsections = !allsections && strcasecmp(section, "default") == 0;
    int sections = 0;
    // Whether a section is wanted; every section after the first is preceded
    // by an empty line.
    auto wanted = [&](const char *name, bool in_default) {
        // The test has a side effect: a wanted section is counted and may append the separating
        // line. It must therefore be asked once per section, right before that section's text is
        // added.
        if (!(allsections || (defsections && in_default) || strcasecmp(section, name) == 0)) {
            return false;
        }
        if (sections++ > 0) {
            info = sdscat(info, "\r\n");
        }
        return true;
    };

    if (wanted("server", true)) {
        // The system's name and release do not change while the process runs, so they are read for
        // the first request and kept.
        static bool uname_read = false;
        static struct utsname name;
        if (!uname_read) {
            uname(&name);
            uname_read = true;
        }
        time_t uptime = server.unixtime - server.stat_starttime;
        info = sdscatprintf(info,
                            "# Server\r\n"
                            "tarnex_version:%s\r\n"
                            "tarnex_git_sha1:%s\r\n"
                            "tarnex_git_dirty:%d\r\n"
                            "tarnex_build_id:%llx\r\n"
                            "os:%s %s %s\r\n"
                            "arch_bits:%d\r\n"
                            "multiplexing_api:%s\r\n"
                            "gcc_version:%d.%d.%d\r\n"
                            "process_id:%ld\r\n"
                            "run_id:%s\r\n"
                            "tcp_port:%d\r\n"
                            "uptime_in_seconds:%jd\r\n"
                            "uptime_in_days:%jd\r\n"
                            "hz:%d\r\n"
                            "executable:%s\r\n"
                            "config_file:%s\r\n",
                            SERVER_VERSION, serverGitSHA1(), serverGitDirty(),
                            static_cast<unsigned long long>(serverBuildId()), name.sysname, name.release,
                            name.machine, server.arch_bits, aeGetApiName(), __GNUC__, __GNUC_MINOR__,
                            __GNUC_PATCHLEVEL__, static_cast<long>(getpid()), server.runid, server.port,
                            static_cast<intmax_t>(uptime), static_cast<intmax_t>(uptime / 86400), server.hz,
                            server.executable ? server.executable : "", server.configfile ? server.configfile : "");
    }

    if (wanted("clients", true)) {
        unsigned long lol = 0;
        unsigned long bib = 0;
        getClientsMaxBuffers(&lol, &bib);
        info = sdscatprintf(info,
                            "# Clients\r\n"
                            "connected_clients:%lu\r\n"
                            "client_longest_output_list:%lu\r\n"
                            "client_biggest_input_buf:%lu\r\n"
                            "blocked_clients:%d\r\n"
                            "unauthenticated_clients:%lu\r\n",
                            listLength(server.clients), lol, bib, static_cast<int>(server.bpop_blocked_clients),
                            listLength(server.strangers));
    }

    if (wanted("memory", true)) {
        size_t used = zmalloc_used_memory();
        // Brings the peak up to date, so the report cannot show a peak below the current use when
        // the cron has not run since the growth.
        if (used > server.stat_peak_memory) {
            server.stat_peak_memory = used;
        }
        size_t query_mem = 0;
        size_t reply_mem = 0;
        getClientsBufferMemory(&query_mem, &reply_mem);
        char hmem[64];
        char peak_hmem[64];
        bytesToHuman(hmem, sizeof(hmem), used);
        bytesToHuman(peak_hmem, sizeof(peak_hmem), server.stat_peak_memory);
        info = sdscatprintf(info,
                            "# Memory\r\n"
                            "used_memory:%zu\r\n"
                            "used_memory_human:%s\r\n"
                            "used_memory_rss:%zu\r\n"
                            "used_memory_peak:%zu\r\n"
                            "used_memory_peak_human:%s\r\n"
                            "mem_fragmentation_ratio:%.2f\r\n"
                            "mem_allocator:%s\r\n"
                            "mem_clients_query_buffers:%zu\r\n"
                            "mem_clients_reply_buffers:%zu\r\n",
                            used, hmem, server.resident_set_size, server.stat_peak_memory, peak_hmem,
                            static_cast<double>(zmalloc_get_fragmentation_ratio(server.resident_set_size)),
                            zmalloc_lib_name(), query_mem, reply_mem);
    }

    if (wanted("jobs", true)) {
        // The registry pointers are null until initServerState has run, in which case the count is
        // reported as 0.
        unsigned long long jobs = server.jobs ? registrySize(server.jobs) : 0;
        ackMemoStats memo = ackMemoGetStats();
        info = sdscatprintf(info,
                            "# Jobs\r\nregistered_jobs:%llu\r\n"
                            "deleted_ids_remembered:%lu\r\n"
                            "deleted_ids_evicted:%llu\r\n"
                            "deleted_ids_refused:%llu\r\n",
                            jobs, memo.remembered, memo.evicted, memo.refused);
    }

    if (wanted("queues", true)) {
        unsigned long long queues = server.queues ? dictSize(server.queues) : 0;
        info = sdscatprintf(info, "# Queues\r\nregistered_queues:%llu\r\n", queues);
    }

    if (wanted("persistence", true)) {
        // Decides both the progress flag and the running time: without a child the current rewrite
        // time is -1.
        bool child = server.aof_child_pid != -1;
        info = sdscatprintf(info,
                            "# Persistence\r\n"
                            "loading:%d\r\n"
                            "aof_enabled:%d\r\n"
                            "aof_state:%s\r\n"
                            "aof_rewrite_in_progress:%d\r\n"
                            "aof_rewrite_scheduled:%d\r\n"
                            "aof_last_rewrite_time_sec:%jd\r\n"
                            "aof_current_rewrite_time_sec:%jd\r\n"
                            "aof_last_bgrewrite_status:%s\r\n"
                            "aof_last_write_status:%s\r\n",
                            server.loading, server.aof_state != AOF_OFF, aofStateName(server.aof_state), child,
                            server.aof_rewrite_scheduled, static_cast<intmax_t>(server.aof_rewrite_time_last),
                            static_cast<intmax_t>(child ? time(nullptr) - server.aof_rewrite_time_start : -1),
                            server.aof_lastbgrewrite_status == C_OK ? "ok" : "err",
                            server.aof_last_write_status == C_OK ? "ok" : "err");
        if (server.aof_state != AOF_OFF) {
            // No rewrite buffer and no background fsync jobs exist in this
            // build, so both counts are 0.
            info = sdscatprintf(info,
                                "aof_current_size:%lld\r\n"
                                "aof_base_size:%lld\r\n"
                                "aof_pending_rewrite:%d\r\n"
                                "aof_buffer_length:%zu\r\n"
                                "aof_rewrite_buffer_length:%lu\r\n"
                                "aof_pending_bio_fsync:%llu\r\n"
                                "aof_delayed_fsync:%lu\r\n",
                                static_cast<long long>(server.aof_current_size),
                                static_cast<long long>(server.aof_rewrite_base_size), server.aof_rewrite_scheduled,
                                server.aof_buf ? sdslen(server.aof_buf) : 0, aofRewriteBufferSize(),
                                bioPendingJobsOfType(BIO_AOF_FSYNC), server.aof_delayed_fsync);
        }
        if (server.loading) {
            double perc = 0;
            // Reported as it is while no time has passed or nothing is loaded, when no speed can
            // be worked out and the division below would be by zero.
            intmax_t eta = 1;
            time_t elapsed = server.unixtime - server.loading_start_time;
            unsigned long long total = static_cast<unsigned long long>(server.loading_total_bytes);
            unsigned long long loaded = static_cast<unsigned long long>(server.loading_loaded_bytes);
            if (total) {
                perc = static_cast<double>(loaded) * 100 / static_cast<double>(total);
            }
            if (elapsed && loaded) {
                // Remaining bytes at the average speed so far: after 10 seconds with 200 of 1000
                // bytes loaded, 10 * 800 / 200 = 40 seconds. The subtraction is unsigned and
                // relies on loaded not exceeding total.
                eta = static_cast<intmax_t>(static_cast<unsigned long long>(elapsed) * (total - loaded) / loaded);
            }
            info = sdscatprintf(info,
                                "loading_start_time:%jd\r\n"
                                "loading_total_bytes:%llu\r\n"
                                "loading_loaded_bytes:%llu\r\n"
                                "loading_loaded_perc:%.2f\r\n"
                                "loading_eta_seconds:%jd\r\n",
                                static_cast<intmax_t>(server.loading_start_time), total, loaded, perc, eta);
        }
    }

    if (wanted("stats", true)) {
        // The two network rates are kept in bytes per second, so dividing by 1024 makes the kbps
        // figures kilobytes, not kilobits.
        info = sdscatprintf(info,
                            "# Stats\r\n"
                            "total_connections_received:%lld\r\n"
                            "total_commands_processed:%lld\r\n"
                            "instantaneous_ops_per_sec:%lld\r\n"
                            "total_net_input_bytes:%lld\r\n"
                            "total_net_output_bytes:%lld\r\n"
                            "instantaneous_input_kbps:%.2f\r\n"
                            "instantaneous_output_kbps:%.2f\r\n"
                            "rejected_connections:%lld\r\n"
                            "auth_failures:%lld\r\n"
                            "denied_commands:%lld\r\n"
                            "unauthenticated_closed:%lld\r\n"
                            "unread_replies_closed:%lld\r\n"
                            "latest_fork_usec:%lld\r\n",
                            server.stat_numconnections, server.stat_numcommands,
                            getInstantaneousMetric(STATS_METRIC_COMMAND), server.stat_net_input_bytes,
                            server.stat_net_output_bytes,
                            static_cast<double>(getInstantaneousMetric(STATS_METRIC_NET_INPUT)) / 1024,
                            static_cast<double>(getInstantaneousMetric(STATS_METRIC_NET_OUTPUT)) / 1024,
                            server.stat_rejected_conn, server.stat_auth_failures, server.stat_denied_commands,
                            server.stat_strangers_closed, server.stat_unread_closed, server.stat_fork_time);
    }

    if (wanted("cpu", true)) {
        struct rusage self_ru;
        struct rusage c_ru;
        getrusage(RUSAGE_SELF, &self_ru);
        // Covers child processes that have ended and been waited for; a rewrite still running does
        // not show in these figures yet.
        getrusage(RUSAGE_CHILDREN, &c_ru);
        info = sdscatprintf(info,
                            "# CPU\r\n"
                            "used_cpu_sys:%.2f\r\n"
                            "used_cpu_user:%.2f\r\n"
                            "used_cpu_sys_children:%.2f\r\n"
                            "used_cpu_user_children:%.2f\r\n",
                            timevalSeconds(self_ru.ru_stime), timevalSeconds(self_ru.ru_utime),
                            timevalSeconds(c_ru.ru_stime), timevalSeconds(c_ru.ru_utime));
    }

    // Left out of the default set; it appears when asked for by name or with "all".
    if (wanted("commandstats", false)) {
        info = sdscat(info, "# Commandstats\r\n");
        for (const serverCommand &c : serverCommandTable) {
            // Keeps the report to commands in use and also spares the average a division by zero.
            if (c.calls == 0) {
                continue;
            }
            info = sdscatprintf(info, "cmdstat_%s:calls=%lld,usec=%lld,usec_per_call=%.2f\r\n", c.name, c.calls,
                                c.microseconds,
                                static_cast<double>(c.microseconds) / static_cast<double>(c.calls));
        }
    }
    return info;
}

void infoCommand(client *c) {
    if (c->argc > 2) {
        addReply(c, shared.syntaxerr);
        return;
    }
    // The section name is a whole argument and is compared without regard to case in
    // genTarnexInfoString.
    const char *section = c->argc == 2 ? objectSds(c->argv[1]) : "default";
    addReplyBulkSds(c, genTarnexInfoString(section));
}

// ---------------------------------------------------------------------------
// Configuration defaults.

void initServerConfig() {
    // Every directive's default comes from its row of the directive table.
    configSetDefaults();
    // Set here already so that lines logged before initServer carry the
    // main-process mark; initServer sets it again after daemonizing.
    server.pid = getpid();
    server.configfile = nullptr;
    server.executable = nullptr;
    server.exec_argv = nullptr;
    server.shutdown_asap = 0;
    server.arch_bits = 64;
    server.cronloops = 0;
    // The run id is random text printed by INFO, so its array needs one byte more than
    // CONFIG_RUN_ID_SIZE for the terminator. The job ID seed below is used by length and gets
    // none.
    getRandomHexChars(server.runid, CONFIG_RUN_ID_SIZE);
    server.runid[CONFIG_RUN_ID_SIZE] = '\0';
    getRandomHexChars(server.jobid_seed, CONFIG_JOBID_SEED_SIZE);
    server.bindaddr_count = 0;
    for (char *&addr : server.bindaddr) {
        addr = nullptr;
    }
    server.unixsocketperm = CONFIG_DEFAULT_UNIX_SOCKET_PERM;
    server.ipfd_count = 0;
    // -1 stands for "no descriptor" here and for the other descriptors below, because 0 is a valid
    // one.
    server.sofd = -1;
    server.cfd_count = 0;
    server.tlsfd_count = 0;
    server.clients_paused = 0;
    server.clients_pause_end_time = 0;
    server.next_client_id = 1;
    server.loading = 0;
    server.named_users = 0;
    server.bpop_blocked_clients = 0;
    server.client_max_querybuf_len = PROTO_MAX_QUERYBUF_LEN;
    server.aof_rewrite_base_size = 0;
    server.aof_rewrite_scheduled = 0;
    // -1 means that no rewrite child runs; the cron, the resize policy, INFO and the shutdown test
    // for this value.
    server.aof_child_pid = -1;
    server.aof_last_fsync = time(nullptr);
    server.aof_rewrite_time_last = -1;
    server.aof_rewrite_time_start = -1;
    server.aof_lastbgrewrite_status = C_OK;
    server.aof_delayed_fsync = 0;
    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_flush_postponed_start = 0;
    server.aof_last_write_status = C_OK;
    server.aof_last_write_errno = 0;
    server.aof_pipe_write_data_to_child = -1;
    server.aof_pipe_read_data_from_parent = -1;
    server.aof_pipe_write_ack_to_parent = -1;
    server.aof_pipe_read_ack_from_child = -1;
    server.aof_pipe_write_ack_to_child = -1;
    server.aof_pipe_read_ack_from_parent = -1;
    server.aof_stop_sending_diff = 0;
    server.aof_child_diff = nullptr;
    server.aof_buf = nullptr;
    server.aof_rewrite_buf_blocks = nullptr;
    server.cluster = nullptr;
    server.slowlog = nullptr;
    server.slowlog_entry_id = 0;
    server.latency_events = nullptr;
    for (int j = 0; j < CLIENT_TYPE_COUNT; j++) {
        server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
    }
    server.assert_failed = "<no assertion failed>";
    server.assert_file = "<no file>";
    server.assert_line = 0;
    server.bug_report_start = 0;
    // The registries stay null until initServerState creates them; the maintenance functions and
    // INFO test for that.
    server.jobs = nullptr;
    server.queues = nullptr;
    server.ready_queues = nullptr;
    server.awakeme = nullptr;

    // The tables exist before the configuration is read, so rename-command
    // can change server.commands.
    server.commands = dictCreate(&commandTableDictType, nullptr);
    // Keeps the built-in names for lookupCommandOrOriginal, whatever the configuration does to
    // server.commands.
    server.orig_commands = dictCreate(&commandTableDictType, nullptr);
    // The cache is static and would outlive a table that is created anew, so it is emptied
    // together with it.
    resetCommandLookupCache();
    populateCommandTable();
}

// ---------------------------------------------------------------------------
// Process set-up.

static void sigShutdownHandler(int sig) {
    // Runs inside a signal handler: it picks a constant message, logs it through the
    // handler-specific function and sets a flag. serverCron does the rest on its next run.
    const char *msg;
    switch (sig) {
    case SIGINT: msg = "Received SIGINT scheduling shutdown..."; break;
    case SIGTERM: msg = "Received SIGTERM scheduling shutdown..."; break;
    default: msg = "Received shutdown signal, scheduling shutdown..."; break;
    }
    // _exit, not exit: exit handlers and stdio are not safe in a handler.
    if (server.shutdown_asap && sig == SIGINT) {
        serverLogFromHandler(LL_WARNING, "You insist... exiting now.");
        _exit(1);
    }
    // No command that writes carries the loading flag in the table, so nothing new has been
    // accepted that would have to be saved.
    if (server.loading) {
        _exit(0);
    }
    serverLogFromHandler(LL_WARNING, msg);
    server.shutdown_asap = 1;
}

// Without SA_RESTART in the flags, a blocking system call is interrupted by these signals and
// returns EINTR; loops that must not give up then, such as those on the start-up pipe, retry.
void setupSignalHandlers() {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigShutdownHandler;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    setupCrashSignalHandlers();
}

// The write end of the pipe the parent of a daemonized start waits on, until
// the server serves; -1 once told, or when the server did not daemonize.
static int daemon_ready_fd = -1;

// The parent stays until the child says it serves (one byte on the pipe), so
// whoever started the server learns whether the start succeeded: a child
// that exits first (a refused configuration, a damaged append-only file)
// closes the pipe without a byte, and the parent exits with its status.
void daemonize() {
    int fds[2];
    // Close-on-exec keeps a program started by the server from inheriting the write end, which
    // would hold the pipe open after the server itself is gone.
    if (pipe2(fds, O_CLOEXEC) == -1) {
        fprintf(stderr, "tarnex-server: can't create the start-up pipe: %s\n", strerror(errno));
        exit(1);
    }
    pid_t child = fork();
    if (child == -1) {
        fprintf(stderr, "tarnex-server: can't fork: %s\n", strerror(errno));
        exit(1);
    }
    if (child != 0) {
        // The parent's own copy of the write end has to go, or its read would not see the end of
        // the pipe when the child dies, and it would wait forever.
        close(fds[1]);
        char byte;
        ssize_t n;
        do {
            n = read(fds[0], &byte, 1);
        } while (n == -1 && errno == EINTR);
        if (n == 1) {
            exit(0);
        }
        // From here on the pipe was closed without a byte. The parent exits with the child's
        // status when that is nonzero, and with 1 when the child was killed by a signal, exited
        // with 0 or could not be waited for, so that a failed start is not reported as a success.
        int status = 0;
        int code = 1;
        if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            code = WEXITSTATUS(status);
        }
        // A death by signal is printed in the manner of a shell, as 128 plus the signal number:
        // 139 for signal 11. The parent's own exit code is then still 1.
        fprintf(stderr, "tarnex-server: the server stopped before it was ready (status %d); its log says why\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        exit(code);
    }
    close(fds[0]);
    // Left open for announceServing, which writes the byte. If the child exits before that, the
    // kernel closes it, and that is the parent's sign of failure.
    daemon_ready_fd = fds[1];
    // Detaches from the terminal and its signals. It works because the fork made this process a
    // non-leader of its group; a group leader would be refused.
    setsid();
    int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        // The three standard descriptors stay occupied. If they were closed, a socket or file
        // opened later could get one of these numbers and receive stray output.
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // When the standard descriptors were closed at start, open may itself have returned one of
        // them, which must then stay open.
        if (fd > STDERR_FILENO) {
            close(fd);
        }
    }
}

// Called after the fork, so the number is that of the serving process. A file that cannot be
// written does not stop the server.
void createPidFile() {
    FILE *fp = fopen(server.pidfile, "w");
    if (fp != nullptr) {
        fprintf(fp, "%d\n", static_cast<int>(getpid()));
        fclose(fp);
    }
}

// One state message to the service manager that started the server, when it
// asked for them: a datagram to the Unix socket named by NOTIFY_SOCKET (a
// path, or an abstract name written with a leading '@'). Without one, or
// when it cannot be reached, nothing happens: the server runs the same.
static void notifyServiceManager(const char *state) {
    const char *path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    size_t len = strlen(path);
    // The whole path has to fit with room to spare, since sun_path is a fixed array; a longer one
    // is refused and not cut, which would name another socket.
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof(addr.sun_path)) {
        serverLog(LL_WARNING, "NOTIFY_SOCKET is neither a socket path nor an abstract name; not notifying");
        return;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') {
        // An abstract name is marked by a leading NUL byte, which cannot be written in an
        // environment variable; the '@' stands in for it.
        addr.sun_path[0] = '\0';
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't notify the service manager: %s", strerror(errno));
        return;
    }
    // The length covers the name without a terminator. For an abstract name each counted byte is
    // part of the name, so passing the size of the whole structure would address a different
    // socket.
    socklen_t addrlen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr), addrlen) ==
        -1) {
        serverLog(LL_WARNING, "Can't notify the service manager: %s", strerror(errno));
    }
    close(fd);
}


// Makes sure that maxclients connections and the reserve for other descriptors fit the process
// limit: it raises the limit, or lowers maxclients to what the system grants. Runs before
// initServerState, because the event loop is sized from the resulting maxclients.
void adjustOpenFilesLimit() {
    rlim_t maxfiles = static_cast<rlim_t>(server.maxclients) + CONFIG_MIN_RESERVED_FDS;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        serverLog(LL_WARNING,
                  "Unable to obtain the current NOFILE limit (%s), assuming 1024 and setting the max clients "
                  "configuration accordingly.",
                  strerror(errno));
        // Assumes the common default limit of 1024 when the real one cannot be read, and takes the
        // reserve off it.
        server.maxclients = 1024 - CONFIG_MIN_RESERVED_FDS;
        return;
    }
    rlim_t oldlimit = limit.rlim_cur;
    if (oldlimit >= maxfiles) {
        return;
    }
    // Try the wanted limit, then lower ones in steps, until the system
    // accepts one or we are back at what we had.
    rlim_t bestlimit = maxfiles;
    int setrlimit_error = 0;
    while (bestlimit > oldlimit) {
        const rlim_t decr_step = 16;
        limit.rlim_cur = bestlimit;
        // The hard limit is set along with the soft one. Raising it needs privilege, so for an
        // ordinary process values above the present hard limit fail and the loop steps down.
        limit.rlim_max = bestlimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != -1) {
            break;
        }
        setrlimit_error = errno;
        // The type is unsigned, so a further step below 0 would wrap to a huge limit.
        if (bestlimit < decr_step) {
            break;
        }
        bestlimit -= decr_step;
    }
    // The steps of 16 can jump past the old limit, which is still in force: with 1024 in place and
    // 1030 wanted, the tries go 1030, 1014, and the result is put back to 1024.
    if (bestlimit < oldlimit) {
        bestlimit = oldlimit;
    }
    if (bestlimit >= maxfiles) {
        serverLog(LL_NOTICE, "Increased maximum number of open files to %llu (it was originally set to %llu).",
                  static_cast<unsigned long long>(maxfiles), static_cast<unsigned long long>(oldlimit));
        return;
    }
    // Kept for the message below, which tells the user what was asked for next to what was
    // granted.
    unsigned int old_maxclients = server.maxclients;
    // Computed signed: a limit at or below the reserve leaves no client.
    long long clients = static_cast<long long>(bestlimit) - CONFIG_MIN_RESERVED_FDS;
    if (clients < 1) {
        serverLog(LL_WARNING,
                  "Your current 'ulimit -n' of %llu is not enough for the server to start. Please increase your open "
                  "file limit to at least %llu. Exiting.",
                  static_cast<unsigned long long>(oldlimit), static_cast<unsigned long long>(maxfiles));
        exit(1);
    }
    // What the limit allows after the reserve is taken off. From here on the rest of the server
    // sees this value, not the configured one.
    server.maxclients = static_cast<unsigned int>(clients);
    serverLog(LL_WARNING, "You requested maxclients of %d requiring at least %llu max file descriptors.",
              static_cast<int>(old_maxclients), static_cast<unsigned long long>(maxfiles));
    serverLog(LL_WARNING, "Server can't set maximum open files to %llu because of OS error: %s.",
              static_cast<unsigned long long>(maxfiles), strerror(setrlimit_error));
    serverLog(LL_WARNING,
              "Current maximum open files is %llu. maxclients has been reduced to %d to compensate for low ulimit. "
              "If you need higher maxclients increase 'ulimit -n'.",
              static_cast<unsigned long long>(bestlimit), static_cast<int>(server.maxclients));
}

// Opens the listeners for one port and appends them to fds from *count on, so fds needs room for
// each configured address, or for two without any. On C_ERR the sockets opened before the failure
// stay open in fds; initServer exits in that case.
int listenToPort(int port, int *fds, int *count) {
    if (server.bindaddr_count == 0) {
        // All interfaces: IPv6 first, then IPv4; one of them is enough.
        bool opened = false;
        // The count moves on after a success alone, so a failed attempt leaves an ANET_ERR in a
        // slot that the next one overwrites.
        fds[*count] = anetTcp6Server(server.neterr, port, nullptr, server.tcp_backlog);
        if (fds[*count] != ANET_ERR) {
            anetNonBlock(nullptr, fds[*count]);
            (*count)++;
            opened = true;
        }
        fds[*count] = anetTcpServer(server.neterr, port, nullptr, server.tcp_backlog);
        if (fds[*count] != ANET_ERR) {
            anetNonBlock(nullptr, fds[*count]);
            (*count)++;
            opened = true;
        }
        if (!opened) {
            serverLog(LL_WARNING, "Creating Server TCP listening socket %s:%d: %s", "*", port, server.neterr);
            return C_ERR;
        }
        return C_OK;
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        const char *addr = server.bindaddr[j];
        // A colon occurs in textual IPv6 addresses and not in IPv4 ones, so it chooses the socket
        // family.
        if (strchr(addr, ':') != nullptr) {
            fds[*count] = anetTcp6Server(server.neterr, port, addr, server.tcp_backlog);
        } else {
            fds[*count] = anetTcpServer(server.neterr, port, addr, server.tcp_backlog);
        }
        // With addresses named by the user each one must open: serving on some of them would hide
        // a wrong configuration.
        if (fds[*count] == ANET_ERR) {
            serverLog(LL_WARNING, "Creating Server TCP listening socket %s:%d: %s", addr, port, server.neterr);
            return C_ERR;
        }
        anetNonBlock(nullptr, fds[*count]);
        (*count)++;
    }
    return C_OK;
}

// Closes the client, Unix, TLS and cluster listeners. The socket file is removed on request alone:
// a child process closing its copies must leave the file for the parent.
void closeListeningSockets(int unlink_unix_socket) {
    for (int j = 0; j < server.ipfd_count; j++) {
        close(server.ipfd[j]);
    }
    if (server.sofd != -1) {
        close(server.sofd);
    }
    for (int j = 0; j < server.tlsfd_count; j++) {
        close(server.tlsfd[j]);
    }
    for (int j = 0; j < server.cfd_count; j++) {
        close(server.cfd[j]);
    }
    if (unlink_unix_socket && server.unixsocket) {
        serverLog(LL_NOTICE, "Removing the unix socket file.");
        unlink(server.unixsocket);
    }
}

void closeEventLoopSocketsInChild() {
    // Walks the descriptor numbers the loop can hold and closes the registered sockets, so that a
    // child does not keep connections open which the parent has closed.
    int setsize = aeGetSetSize(server.el);
    for (int fd = 0; fd < setsize; fd++) {
        struct stat st;
        // Only sockets: the child still needs its pipes to the parent.
        if (aeGetFileEvents(server.el, fd) != 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            close(fd);
        }
    }
}

// Reads the first line of a small /proc file; false when it cannot be read.
static bool readProcLine(const char *path, char *buf, int size) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        return false;
    }
    bool ok = fgets(buf, size, fp) != nullptr;
    fclose(fp);
    return ok;
}

// Warns when the kernel will silently cut the accept queue to a smaller size than configured. Says
// nothing when the value cannot be read, and a line that is not a number becomes 0, which gives no
// warning either.
void checkTcpBacklogSettings() {
    char buf[1024];
    if (!readProcLine("/proc/sys/net/core/somaxconn", buf, sizeof(buf))) {
        return;
    }
    int somaxconn = atoi(buf);
    if (somaxconn > 0 && somaxconn < server.tcp_backlog) {
        serverLog(LL_WARNING,
                  "WARNING: The TCP backlog setting of %d cannot be enforced because /proc/sys/net/core/somaxconn is "
                  "set to the lower value of %d.",
                  server.tcp_backlog, somaxconn);
    }
}

void linuxOvercommitMemoryWarning() {
    char buf[64];
    // Starts at -1 so that an unreadable file is not taken for the setting 0 that the warning is
    // about.
    int value = -1;
    if (readProcLine("/proc/sys/vm/overcommit_memory", buf, sizeof(buf))) {
        value = atoi(buf);
    }
    if (value == 0) {
        serverLog(LL_WARNING,
                  "WARNING: overcommit_memory is set to 0! Background save may fail under low memory condition. To "
                  "fix this issue add 'vm.overcommit_memory = 1' to /etc/sysctl.conf and then reboot or run the "
                  "command 'sysctl vm.overcommit_memory=1' for this to take effect.");
    }
}

// Brings the process from a loaded configuration to open listeners with registered handlers. Must
// run after daemonize, since the pid, the event loop and the sockets belong to the process that
// serves. Most failures here end the process, which a waiting parent sees as a failed start.
void initServer() {
    signal(SIGHUP, SIG_IGN);
    // Writing to a connection the peer has closed then returns an EPIPE error instead of killing
    // the server.
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();

    if (server.syslog_enabled) {
        openlog(server.syslog_ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, server.syslog_facility);
    }

    // After daemonize this is a different process from the one that set it in initServerConfig.
    server.pid = getpid();
    adjustOpenFilesLimit();
    // One slot per client plus CONFIG_FDSET_INCR for the other descriptors. It has to follow
    // adjustOpenFilesLimit, which may have lowered maxclients.
    initServerState(static_cast<int>(server.maxclients) + CONFIG_FDSET_INCR);

    if (server.port != 0 && listenToPort(server.port, server.ipfd, &server.ipfd_count) == C_ERR) {
        exit(1);
    }
    if (server.unixsocket != nullptr) {
        // A socket file left by an earlier run would make the bind fail with "address in use".
        unlink(server.unixsocket);
        server.sofd = anetUnixServer(server.neterr, server.unixsocket, server.unixsocketperm, server.tcp_backlog);
        if (server.sofd == ANET_ERR) {
            serverLog(LL_WARNING, "Opening Unix socket: %s", server.neterr);
            exit(1);
        }
        anetNonBlock(nullptr, server.sofd);
    }
    // The cluster bus may use TLS without a TLS client port, hence two conditions. Done before the
    // listener opens, so that a bad certificate stops the start and not the first connection.
    if (server.tls_port != 0 || server.tls_cluster) {
        char err[512];
        if (tlsConfigure(err, sizeof(err)) == C_ERR) {
            serverLog(LL_WARNING, "Failed to configure TLS: %s", err);
            exit(1);
        }
    }
    if (server.tls_port != 0 && listenToPort(server.tls_port, server.tlsfd, &server.tlsfd_count) == C_ERR) {
        exit(1);
    }
    // Counts the listeners really opened, after both port blocks, so a server that no client could
    // reach does not start.
    if (server.ipfd_count == 0 && server.sofd == -1 && server.tlsfd_count == 0) {
        serverLog(LL_WARNING, "Configured to not listen anywhere, exiting.");
        exit(1);
    }

    // Both timers are due 1 ms after the loop starts and then set their own pace by their return
    // values.
    if (aeCreateTimeEvent(server.el, 1, serverCron, nullptr, nullptr) == AE_ERR ||
        aeCreateTimeEvent(server.el, 1, processJobs, nullptr, nullptr) == AE_ERR) {
        serverPanic("Can't create the serverCron or processJobs time event.");
    }
    for (int j = 0; j < server.ipfd_count; j++) {
        if (aeCreateFileEvent(server.el, server.ipfd[j], AE_READABLE, acceptTcpHandler, nullptr) == AE_ERR) {
            serverPanic("Unrecoverable error creating server.ipfd file event.");
        }
    }
    for (int j = 0; j < server.tlsfd_count; j++) {
        if (aeCreateFileEvent(server.el, server.tlsfd[j], AE_READABLE, acceptTlsHandler, nullptr) == AE_ERR) {
            serverPanic("Unrecoverable error creating server.tlsfd file event.");
        }
    }
    // Descriptor 0 is a valid listener when the server started with standard
    // input closed.
    if (server.sofd != -1 &&
        aeCreateFileEvent(server.el, server.sofd, AE_READABLE, acceptUnixHandler, nullptr) == AE_ERR) {
        serverPanic("Unrecoverable error creating server.sofd file event.");
    }
    if (server.aof_state == AOF_ON) {
        // Opened for appending and created if missing, but not truncated: its records are read by
        // loadDataFromDisk later in the start.
        server.aof_fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (server.aof_fd == -1) {
            serverLog(LL_WARNING, "Can't open the append-only file: %s", strerror(errno));
            exit(1);
        }
        // The file may have just been created: its name is durable only
        // with its directory, before any record appended to it is answered.
        if (fsyncParentDir(server.aof_filename) == -1) {
            // Just a warning: the file itself is open and usable, and the directory entry will
            // usually reach the disk later by itself.
            serverLog(LL_WARNING, "Can't sync the directory of the append-only file: %s", strerror(errno));
        }
    }
    clusterInit();
    bioInit();
}

// Creates the in-memory state without opening a port or a file, and is undone by freeServerState.
// The registries come before the event loop and the cluster state, and the statistics and clocks
// after the loop. Needs initServerConfig to have run.
void initServerState(int setsize) {
    server.current_client = nullptr;
    server.clients = listCreate();
    server.clients_to_close = listCreate();
    server.strangers = listCreate();
    server.monitors = listCreate();
    server.clients_pending_write = listCreate();
    server.unblocked_clients = listCreate();
    server.clients_paused = 0;
    queueInitRegistries();
    jobInitRegistries();
    // The shared reply objects outlive freeServerState, so they are made for the first state and
    // reused by later ones.
    if (shared.crlf == nullptr) {
        createSharedObjects();
    }
    server.el = aeCreateEventLoop(setsize);
    if (server.el == nullptr) {
        serverLog(LL_WARNING, "Failed creating the event loop. Error message: '%s'", strerror(errno));
        exit(1);
    }
    server.cronloops = 0;
    server.aof_child_pid = -1;
    aofRewriteBufferReset();
    server.aof_buf = sdsempty();
    // Clears the counters and stamps the metrics with the current time; the peak memory and start
    // time next to it are not part of that function.
    resetServerStats();
    server.stat_starttime = time(nullptr);
    server.stat_peak_memory = 0;
    server.resident_set_size = 0;
    server.aof_last_write_status = C_OK;
    server.aof_last_write_errno = 0;
    commandClockStart();
    updateCachedTime();
    clusterCreateState();
    ackMemoInit();
    slowlogInit();
    latencyMonitorInit();
}

// Undoes initServerState. The data goes first, while the registries that index it still exist,
// then the containers, and the event loop last. Pointers are set to null so that a new
// initServerState can follow and a late use is noticed.
void freeServerState() {
    flushServerData();
    registryRelease(server.jobs);
    awakeListFree(server.awakeme);
    dictRelease(server.queues);
    dictRelease(server.ready_queues);
    server.jobs = nullptr;
    server.awakeme = nullptr;
    server.queues = server.ready_queues = nullptr;
    for (list **l : {&server.clients, &server.clients_to_close, &server.strangers, &server.monitors,
                     &server.clients_pending_write, &server.unblocked_clients, &server.slowlog}) {
        listRelease(*l);
        *l = nullptr;
    }
    dictRelease(server.latency_events);
    server.latency_events = nullptr;
    clusterFreeState();
    aofRewriteBufferReset();
    sdsfree(server.aof_buf);
    server.aof_buf = nullptr;
    aeDeleteEventLoop(server.el);
    server.el = nullptr;
}

// ---------------------------------------------------------------------------
// Shutdown and restart.

int prepareForShutdown(int flags) {
    // Makes the data durable and takes the server out of service; the caller exits when it gets
    // C_OK. The steps that can fail come before the pid file and the listeners are touched, so
    // after C_ERR the server can go on serving.
    serverLog(LL_WARNING, "User requested shutdown...");
    if (server.aof_state != AOF_OFF) {
        if (server.aof_child_pid != -1) {
            // Without its first rewrite the file on disk lacks the jobs.
            if (server.aof_state == AOF_WAIT_REWRITE) {
                serverLog(LL_WARNING, "Writing initial AOF, can't exit.");
                return C_ERR;
            }
            serverLog(LL_WARNING, "There is a child rewriting the AOF. Killing it!");
            // The child's result is not needed: the current file is complete, as the check above
            // has made sure that it is not still waiting for its first rewrite.
            kill(server.aof_child_pid, SIGUSR1);
        }
        serverLog(LL_NOTICE, "Calling fsync() on the AOF file.");
        // The 1 forces the write even when a normal flush would be put off. The sync after it
        // makes the kernel put the bytes on the disk, so that an exit followed by a power cut
        // loses nothing logged.
        flushAppendOnlyFile(1);
        fdatasync(server.aof_fd);
    }
    // Replaces the log by a compact one, when asked. It follows the flush, so if the rewrite fails
    // the old file is already up to date.
    if ((flags & SHUTDOWN_REWRITE_AOF) && rewriteAppendOnlyFile(server.aof_filename, 0) != C_OK) {
        return C_ERR;
    }
    if (server.daemonize) {
        serverLog(LL_NOTICE, "Removing the pid file.");
        unlink(server.pidfile);
    }
    notifyServiceManager("STOPPING=1");
    closeListeningSockets(1);
    serverLog(LL_WARNING, "Tarnex is now ready to exit, bye bye...");
    return C_OK;
}

// Replaces the process by a fresh run of the same command line. C_ERR means that nothing has been
// closed by this function yet and the server runs on; after that point it does not return.
int restartServer(int flags, mstime_t delay) {
    if (server.executable == nullptr || access(server.executable, X_OK) == -1) {
        return C_ERR;
    }
    // The configuration is saved before the graceful shutdown, because a failure here must find
    // the listeners still open.
    if ((flags & RESTART_SERVER_CONFIG_REWRITE) && server.configfile && rewriteConfig(server.configfile) == C_ERR) {
        return C_ERR;
    }
    if ((flags & RESTART_SERVER_GRACEFULLY) && prepareForShutdown(SHUTDOWN_NOFLAGS) != C_OK) {
        return C_ERR;
    }
    // An exec keeps descriptors that are not marked close-on-exec, so sockets and files would leak
    // into the new process. 0, 1 and 2 are kept; the upper bound is maxclients plus 1024 for the
    // rest.
    for (long long j = 3; j < static_cast<long long>(server.maxclients) + 1024; j++) {
        close(static_cast<int>(j));
    }
    if (delay) {
        usleep(static_cast<useconds_t>(delay * 1000));
    }
    // Returns on failure alone. By now the descriptors are gone, so there is no server to go back
    // to and the process ends.
    execve(server.executable, server.exec_argv, environ);
    _exit(1);
}

// ---------------------------------------------------------------------------
// Process title, banner and command line.

void serverSetProcTitle(const char *title) {
    // Shows the first bind address, or * when none is configured, followed by the plain port.
    // Needs spt_init to have run at the start of main.
    setproctitle("%s %s:%d", title, server.bindaddr_count ? server.bindaddr[0] : "*", server.port);
}

// Turns command line words into configuration text, one directive per line. "--port 7777
// --loglevel verbose" becomes port "7777" and, on the next line, loglevel "verbose". The caller
// frees the result.
sds buildOptionsText(int argc, char **argv) {
    sds options = sdsempty();
    for (int j = 0; j < argc; j++) {
        // A word that begins with two dashes starts a new directive, so a value cannot itself
        // begin that way.
        if (argv[j][0] == '-' && argv[j][1] == '-') {
            if (sdslen(options)) {
                options = sdscat(options, "\n");
            }
            options = sdscat(options, argv[j] + 2);
            options = sdscat(options, " ");
        } else {
            // Values are quoted and escaped, so spaces, quotes and line breaks in an argument stay
            // inside that one value when the text is parsed.
            options = sdscatrepr(options, argv[j], strlen(argv[j]));
            options = sdscat(options, " ");
        }
    }
    return options;
}

#ifdef TARNEX_SERVER_MAIN

static void showBanner() {
    const char *sha = serverGitSHA1();
    int dirty = serverGitDirty();
    long pid = static_cast<long>(getpid());
    // A system log keeps one record per message, so it gets a single line in place of the drawing.
    if (server.syslog_enabled) {
        serverLog(LL_NOTICE, "Tarnex %s (%s/%d) %s bit, port %d, pid %ld ready to start.", SERVER_VERSION, sha,
                  dirty, "64", server.port, pid);
        return;
    }
    char buf[16384];
    snprintf(buf, sizeof(buf),
             "\n"
             "      .-----------------.\n"
             "     /  t  a  r  n  e  x \\     Tarnex %s (%s/%d) %s bit\n"
             "    |===================|\n"
             "    | [job] [job] [job] |     Port: %d\n"
             "    |===================|     PID: %ld\n"
             "     \\_________________/\n"
             "\n",
             SERVER_VERSION, sha, dirty, "64", server.port, pid);
    serverLogRaw(LL_NOTICE | LL_RAW, buf);
}

[[noreturn]] static void version() {
    serverPrintVersion(stdout, "server");
    exit(0);
}

[[noreturn]] static void usage() {
    fprintf(stderr, "Usage: ./tarnex-server [/path/to/tarnex.conf] [options]\n");
    fprintf(stderr, "       ./tarnex-server - (read config from stdin)\n");
    fprintf(stderr, "       ./tarnex-server -v or --version\n");
    fprintf(stderr, "       ./tarnex-server -h or --help\n");
    fprintf(stderr, "       ./tarnex-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./tarnex-server (run the server with default conf)\n");
    fprintf(stderr, "       ./tarnex-server /etc/tarnex/7711.conf\n");
    fprintf(stderr, "       ./tarnex-server --port 7777\n");
    fprintf(stderr, "       ./tarnex-server /etc/mytarnex.conf --loglevel verbose\n\n");
    exit(1);
}

// One line at start when protected mode limits who may connect.
static void logProtectedMode() {
    // A bind address is the user's statement of where to listen, so protected mode has nothing to
    // add then.
    if (!server.protected_mode || server.bindaddr_count != 0) {
        return;
    }
    if (server.requirepass == nullptr) {
        serverLog(LL_WARNING,
                  "Protected mode is on: with no bind address and no password, clients are accepted only from "
                  "loopback addresses and the Unix socket, and cluster nodes only from loopback addresses. To "
                  "open the server set bind and requirepass, or protected-mode no.");
    } else {
        serverLog(LL_WARNING,
                  "Protected mode is on for the cluster bus: with no bind address, cluster nodes are accepted only "
                  "from loopback addresses. Name the addresses the nodes use with bind, or set protected-mode no.");
    }
}

// The commented sample configuration file, generated from the directive
// table, on standard output.
[[noreturn]] static void sampleConfig() {
    sds sample = configSampleFile();
    size_t written = fwrite(sample, 1, sdslen(sample), stdout);
    // The flush is part of the test: stdout is buffered, so an error such as a full disk may show
    // up just there and would otherwise end in status 0.
    bool ok = written == sdslen(sample) && fflush(stdout) == 0;
    sdsfree(sample);
    exit(ok ? 0 : 1);
}

// Copy of the command line for restarts; the caller replaces entry 1 when it
// names the configuration file.
static char **copyArgv(int argc, char **argv) {
    // One entry more than argc for the null pointer that execve needs at the end. The strings are
    // copied because setting the process title overwrites the memory of the original arguments.
    char **copy = static_cast<char **>(zmalloc(sizeof(char *) * (static_cast<size_t>(argc) + 1)));
    for (int j = 0; j < argc; j++) {
        copy[j] = zstrdup(argv[j]);
    }
    copy[argc] = nullptr;
    return copy;
}

// Falls back to the path as given when it cannot be made absolute. An absolute path still leads to
// the file after the working directory has changed. The caller owns the result.
static char *absolutePathOrCopy(const char *path) {
    sds abs = getAbsolutePath(path);
    char *result = zstrdup(abs ? abs : path);
    sdsfree(abs);
    return result;
}

// The server now serves: the pid file names it, the waiting parent of a
// daemonized start exits 0, and a service manager hears READY=1.
static void announceServing() {
    // The pid file is written before the parent is released, so a script that started the server
    // can read it as soon as its command returns.
    if (server.daemonize) {
        createPidFile();
    }
    if (daemon_ready_fd != -1) {
        char byte = 1;
        ssize_t n;
        do {
            // One byte is what daemonize's parent waits for. An interrupted write is retried,
            // because closing the pipe without the byte would be taken as a failed start.
            n = write(daemon_ready_fd, &byte, 1);
        } while (n == -1 && errno == EINTR);
        close(daemon_ready_fd);
        daemon_ready_fd = -1;
    }
    char state[64];
    // The process id is sent along because after daemonizing it is not that of the process the
    // service manager started.
    snprintf(state, sizeof(state), "READY=1\nMAINPID=%d", static_cast<int>(getpid()));
    notifyServiceManager(state);
}

// Start-up in an order that later steps rely on: allocator and random sources, the hash key,
// defaults, configuration, the fork, listeners, data, and then the loop. Options that just print
// or test something leave before the server state is created.
int main(int argc, char **argv) {
    // Comes first, while the original arguments and environment are still untouched, because the
    // title is later written over that memory.
    spt_init(argc, argv);
    setlocale(LC_COLLATE, "");
    zmalloc_enable_thread_safeness();
    zmalloc_set_oom_handler(serverOutOfMemoryHandler);
    tlsInit();
    srand(static_cast<unsigned int>(time(nullptr) ^ getpid()));
    // The process id goes into the upper half, so two servers started in the same microsecond
    // still get different seeds.
    fastRandomSeed(static_cast<uint64_t>(ustime()) ^ (static_cast<uint64_t>(getpid()) << 32));
    // Clients choose queue names: a hash key they could predict would let
    // them fill one bucket chain. Without randomness there is no safe key.
    unsigned char hash_key[SIPHASH_KEY_LEN];
    if (RAND_bytes(hash_key, sizeof(hash_key)) != 1) {
        fprintf(stderr, "No random bytes for the hash table key\n");
        exit(1);
    }
    // Must precede the first insertion into a dictionary, which happens in initServerConfig:
    // entries placed under another key would no longer be found.
    dictSetHashKey(hash_key);
    // A plain memset of a buffer that is not read again may be removed by the compiler; this call
    // is not, so no copy of the key stays on the stack.
    OPENSSL_cleanse(hash_key, sizeof(hash_key));

    initServerConfig();
    // Made absolute now, since restartServer has to find the program after the working directory
    // may have changed.
    server.executable = absolutePathOrCopy(argv[0]);
    server.exec_argv = copyArgv(argc, argv);

    if (argc >= 2) {
        int j = 1;
        const char *configfile = nullptr;
        if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) {
            version();
        }
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
            usage();
        }
        if (strcmp(argv[1], "--sample-config") == 0 && argc == 2) {
            sampleConfig();
        }
        if (strcmp(argv[1], "--test-memory") == 0) {
            if (argc == 3) {
                // Bounded so the byte count cannot overflow.
                long long mb;
                // Accepts values up to SIZE_MAX / 1048576, so that multiplying by 1024 * 1024
                // stays within size_t.
                if (!string2ll(argv[2], strlen(argv[2]), &mb) || mb <= 0 ||
                    static_cast<unsigned long long>(mb) > SIZE_MAX / (1024 * 1024)) {
                    fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
                    fprintf(stderr, "Example: ./tarnex-server --test-memory 4096\n\n");
                    exit(1);
                }
                memtest(static_cast<size_t>(mb), 50);
            }
            fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
            fprintf(stderr, "Example: ./tarnex-server --test-memory 4096\n\n");
            exit(1);
        }
        // A first word without two leading dashes is taken as the configuration file and the
        // options begin at argument 2. Its absolute form also replaces the word in the saved
        // command line, so a restart reads the same file.
        if (argv[1][0] != '-' || argv[1][1] != '-') {
            configfile = argv[1];
            server.configfile = absolutePathOrCopy(configfile);
            zfree(server.exec_argv[1]);
            server.exec_argv[1] = zstrdup(server.configfile);
            j = 2;
        }
        sds options = buildOptionsText(argc - j, argv + j);
        // The options go along as text of the same form as the file. configfile is null when the
        // command line has options alone.
        loadServerConfig(configfile, options);
        sdsfree(options);
    } else {
        serverLog(LL_WARNING,
                  "WARNING: No config file specified, using the default config. In order to specify a config file "
                  "use %s /path/to/tarnex.conf. Start from the commented sample tarnex.conf at the top of the "
                  "source tree (or from the output of %s --sample-config): it lists every directive with its "
                  "default.",
                  argv[0], argv[0]);
    }

    // The fork has to come before initServer, so that timers, listeners and the recorded pid
    // belong to the child. Configuration errors have by then been reported on the caller's
    // terminal.
    if (server.daemonize) {
        daemonize();
    }
    initServer();
    serverSetProcTitle(argv[0]);
    showBanner();
    serverLog(LL_WARNING, "Server started, Tarnex version %s", SERVER_VERSION);
    logProtectedMode();
    linuxOvercommitMemoryWarning();
    checkTcpBacklogSettings();
    // Runs after initServer because the registries must exist to take the jobs in. The parent of a
    // daemonized start is still waiting, so a failure here is reported to whoever started the
    // server.
    loadDataFromDisk();
    if (server.ipfd_count > 0) {
        serverLog(LL_NOTICE, "The server is now ready to accept connections on port %d", server.port);
    }
    if (server.sofd != -1) {
        serverLog(LL_NOTICE, "The server is now ready to accept connections at %s", server.unixsocket);
    }
    if (server.tlsfd_count > 0) {
        serverLog(LL_NOTICE, "The server is now ready to accept TLS connections on port %d", server.tls_port);
    }
    // Below 1048576 bytes a missing unit is the likely cause, such as 100 for 100mb. The value is
    // kept as it is.
    if (server.maxmemory > 0 && server.maxmemory < 1024 * 1024) {
        serverLog(LL_WARNING,
                  "WARNING: You specified a maxmemory value that is less than 1MB (current value is %llu bytes). Are "
                  "you sure this is what you really want?",
                  server.maxmemory);
    }
    // Its listeners are open and its jobs loaded: from here it serves.
    announceServing();
    // Installed after loading, so no step of beforeSleep runs on partly loaded data.
    aeSetBeforeSleepProc(server.el, beforeSleep);
    // One run by hand fills the cached clock, the memory figures and the first samples before a
    // client is served.
    serverCron(server.el, 0, nullptr);
    aeMain(server.el);
    aeDeleteEventLoop(server.el);
    return 0;
}

#endif
