#pragma once
// Jobs: the job record, its states and flags, job IDs, the registry of every
// job this node knows (`server.jobs`), the awake list that drives the job
// scheduler (`server.awakeme`), the scheduler itself, the self-delimiting
// byte record a job travels in (bus messages and the append-only file), and
// the commands that create, inspect and remove jobs: ADDJOB, SHOW, JSCAN,
// DELJOB and LOADJOB.
//
// Ownership: a job is owned by whoever holds it outside the registry; the
// registry, the awake list, queues and node sets only point at it. A
// registered job is removed with unregisterJob() followed by freeJob(). The
// job owns one reference to its queue name, its body and both node sets (the
// nodes in them belong to the cluster state).
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>

#include "ae.h"
#include "bytereader.h"
#include "dict.h"
#include "nodeset.h"
#include "object.h"
#include "sds.h"
#include "skiplist.h"
#include "util.h"

struct client;
struct clusterNode;

// ---------------------------------------------------------------------------
// Constants.

inline constexpr int JOB_ID_LEN = 40;
// Bytes of an ID as a job record keeps it (jobIdKey).
inline constexpr int JOB_ID_KEY_LEN = 24;

// Job states (job.state).
enum : uint8_t {
    JOB_STATE_WAIT_REPL = 0, // "wait-repl": ADDJOB waits for synchronous replication
    JOB_STATE_ACTIVE = 1,    // "active": held here, not in a queue
    JOB_STATE_QUEUED = 2,    // "queued": in the queue named by job.queue
    JOB_STATE_ACKED = 3,     // "acked": acknowledged, being garbage collected
};

// Job flags (job.flags).
enum : uint8_t {
    // Queued here once already, or received as a replica: the next queueing
    // is a re-delivery, announced to the other holders and counted.
    JOB_FLAG_BCAST_QUEUED = 1 << 0,
    // A re-queue is planned at qtime; the scheduler sends WILLQUEUE 500 ms
    // before it and clears the flag.
    JOB_FLAG_BCAST_WILLQUEUE = 1 << 1,
    // Handed to a consumer or another node by a fetch from its queue; with
    // retry 0 the job is never queued again.
    JOB_FLAG_DELIVERED = 1 << 2,
    // The job uses a priority, a delivery limit, back-off or a dead-letter
    // queue: its `ext` fields are set (and, with JOB_XFLAG_RARE, a jobRare
    // pointer follows the record, before the body). Also announces the
    // extension of the serialized record.
    JOB_FLAG_EXT = 1 << 3,
};

// Priority levels: 0 is the most urgent. A job without an extension is at
// the default level.
inline constexpr int JOB_PRIORITY_LEVELS = 10;
inline constexpr int JOB_PRIORITY_DEFAULT = 5;
inline constexpr long long JOB_MAX_DELIVERIES_MAX = 65535;

// Extension flags (jobExt.xflags); the same bits travel in the record.
enum : uint8_t {
    JOB_XFLAG_BACKOFF = 1 << 0,      // re-deliveries wait retry * 2^(k-1), capped by max_retry
    JOB_XFLAG_RARE = 1 << 1,         // a jobRare follows: the job names a dead-letter queue
    JOB_XFLAG_DEADLETTERED = 1 << 2, // the job sits in its dead-letter queue (needs RARE)
    JOB_XFLAG_ALL = JOB_XFLAG_BACKOFF | JOB_XFLAG_RARE | JOB_XFLAG_DEADLETTERED,
};

// Why a job was dead-lettered (jobRare.dl_reason).
enum : uint8_t {
    JOB_DL_REASON_NONE = 0,
    JOB_DL_REASON_MAX_DELIVERIES = 1, // it reached its delivery limit
    JOB_DL_REASON_FAILED = 2,         // a consumer failed it with DEADLETTER
};

// Serialization forms.
enum : uint8_t {
    SER_MESSAGE = 0, // bus messages: relative expire time, DELIVERED cleared
    SER_STORAGE = 1, // append-only file: every field as held
};

// Size of a serialized record without queue name, body and node names: the
// length field, the 68 bytes of fixed fields and the three 4-byte counts.
inline constexpr size_t JOB_SER_FIXED_LEN = 68;
inline constexpr size_t JOB_SER_MIN_LEN = 4 + JOB_SER_FIXED_LEN + 4 + 4 + 4;
static_assert(JOB_SER_MIN_LEN == 84, "a record without data takes 84 bytes");

// Scheduler.
inline constexpr int JOBS_PROCESS_MAX_PER_CALL = 10000;
inline constexpr int JOBS_PROCESS_MAX_PERIOD = 100; // ms between runs at most
inline constexpr int JOBS_PROCESS_MIN_PERIOD = 1;   // ms between runs at least
inline constexpr mstime_t JOB_WILLQUEUE_ADVANCE = 500; // WILLQUEUE lead before qtime, ms

// Garbage collection attempts counted in job.gc_retry saturate here.
inline constexpr int JOB_GC_RETRY_MAX = 10;

// ADDJOB defaults and limits.
inline constexpr long long JOB_DEFAULT_TTL = 86400;      // seconds
inline constexpr long long JOB_DEFAULT_RETRY_MAX = 300;  // default retry is ttl/10, at most this
inline constexpr long long JOB_DEFAULT_REPL_MAX = 3;     // default replication at most this
inline constexpr long long JOB_REPL_MAX = 65535;
// A client waiting in ADDJOB gets one more node at most this often (ms).
inline constexpr mstime_t JOB_REPL_WIDEN_PERIOD = 50;

// JSCAN reply types.
enum : uint8_t { JSCAN_REPLY_ID = 0, JSCAN_REPLY_ALL = 1 };

// ---------------------------------------------------------------------------
// The job record. In memory only: the byte record of serializeJob() is
// written field by field and never depends on this layout. `id` comes first
// so that a job pointer and a bare jobIdKey serve alike as registry keys.

// A job ID as a record keeps it and the registry keys it. The form IDs are
// made in -- "T-", 8 lower-case hex digits, "-", 24 Base64 characters, "-",
// 4 lower-case hex digits -- packs into the 24 bytes: the 8 digits as 4
// bytes, the 18 bytes the Base64 characters encode, the 4 digits as 2
// bytes. Any other text (validateJobID checks only its length and separators) is
// kept whole, out of line: the first JOB_ID_KEY_MARK_LEN bytes are 0xff and
// the last 8 point at the 40 bytes, owned by the job (a lookup key points at
// the caller's text instead). An ID whose packed form would begin with the
// mark is kept that way too, so the mark always means the out-of-line text.
inline constexpr int JOB_ID_KEY_MARK_LEN = 16;
struct jobIdKey {
    unsigned char b[JOB_ID_KEY_LEN];
};
static_assert(JOB_ID_KEY_MARK_LEN + sizeof(const char *) == JOB_ID_KEY_LEN, "mark and pointer fill the key");

// Packs the 40 bytes at id into key; false, with key pointing at id, for an
// ID kept out of line (id must then outlive the key's use).
[[nodiscard]] bool jobIdKeyFromText(const char *id, jobIdKey *key);
// Writes the 40 bytes of the ID to out.
void jobIdKeyToText(const jobIdKey *key, char *out);
[[nodiscard]] inline bool jobIdKeyIsText(const jobIdKey *key) {
    return readU64LE(key->b) == UINT64_MAX && readU64LE(key->b + 8) == UINT64_MAX;
}
// The 40 bytes of an ID, by value (not terminated).
struct jobIdText {
    char s[JOB_ID_LEN];
};

// The small fields of the extension. Every record has them, so a job using
// them costs no byte and no move more; they count only with JOB_FLAG_EXT
// (jobGetExt), and a job without it holds the defaults.
struct jobExt {
    uint8_t priority;   // 0..JOB_PRIORITY_LEVELS-1
    uint8_t xflags;     // JOB_XFLAG_*
    uint16_t max_deliv; // delivery limit, 0 = none
    uint32_t max_retry; // back-off cap in seconds (with JOB_XFLAG_BACKOFF)
};
static_assert(sizeof(jobExt) == 8, "the extension's small fields take 8 bytes");

struct job {
    jobIdKey id;             // read through jobGetId(); set by createJob and deserializeJob
    uint8_t state : 3;       // JOB_STATE_*
    // Owned by the queue module: the job is one of the sampled positions its
    // queue searches from (queue.h).
    uint8_t queue_anchor : 1;
    uint8_t gc_retry : 4;    // collection attempts so far, saturating at JOB_GC_RETRY_MAX
    uint8_t flags;           // JOB_FLAG_*
    uint16_t repl;           // replication factor requested at ADDJOB
    uint32_t etime;          // expire time, Unix seconds
    uint64_t ctime;          // ms * 1000000, strictly increasing on the creating node
    // Beside the ID and ctime, so an awake-list comparison reads one cache
    // line of the job.
    mstime_t awakeme;        // next scheduler visit, 0 = not in the awake list
    uint32_t delay;          // seconds before the first queueing
    uint32_t retry;          // re-queue period in seconds, 0 = at most once
    uint16_t num_nacks;      // NACKs received
    uint16_t num_deliv;      // additional deliveries (re-queues after the first)
    // Bytes of the body, which follows the record in its allocation (not
    // terminated); JOB_NO_BODY for placeholders. Read through jobBody().
    uint32_t body_len;
    robj *queue;             // queue name, one reference held; null for placeholders
    nodeSet nodes_delivered; // nodes that may hold a copy (this node included)
    mstime_t qtime;          // next (re)queue time, 0 = never again
    // Neighbours in the awake list's bucket of awakeme (awake.h).
    job *awake_prev;
    job *awake_next;
    // A queued job has queue links and no confirmations; any other job has
    // no queue links, so the two share their bytes. The state says which
    // one is live: jobQueue releases the confirmations before the queue
    // module links the job, and the queue module clears both links when it
    // unlinks it, before the job leaves the queued state.
    union {
        // Neighbours in its queue while queued, owned by the queue module.
        struct {
            job *queue_prev;
            job *queue_next;
        };
        // Not queued: the nodes that confirmed a copy (wait-repl) or the
        // acknowledgement (acked), or null. Read through jobConfirmations().
        nodeSet *nodes_confirmed;
    };
    jobExt ext;              // read through jobGetExt()
};
// A record and a 64-byte body fill one 192-byte block; the extension's
// small fields cost nothing more.
static_assert(sizeof(job) == 128, "a job record and a 64-byte body fit one 192-byte block");
static_assert(offsetof(job, nodes_confirmed) == offsetof(job, queue_prev),
              "the confirmations overlay the first queue link only");

// The job's ID as text.
[[nodiscard]] jobIdText jobGetId(const job *j);
// Orders two jobs by their IDs' bytes: the sign of memcmp over the texts.
[[nodiscard]] int jobCompareIds(const job *a, const job *b);

// The confirmations of a job that is not queued, else null.
[[nodiscard]] inline nodeSet *jobConfirmations(const job *j) {
    return j->state == JOB_STATE_QUEUED ? nullptr : j->nodes_confirmed;
}

inline constexpr uint32_t JOB_NO_BODY = UINT32_MAX;

// The rare fields, out of line: only jobs naming a dead-letter queue have
// them. Owned by the job; created with the extension and freed with the job.
struct jobRare {
    robj *dead_letter; // dead-letter queue name, one reference held
    robj *dl_from;     // while dead-lettered: the queue it came from, else null
    mstime_t dl_at;    // while dead-lettered: when, Unix ms
    uint8_t dl_reason; // JOB_DL_REASON_*
};

// The options a producer gives a job; the defaults make no extension.
struct jobOptions {
    int priority = JOB_PRIORITY_DEFAULT;
    uint16_t max_deliv = 0;
    bool backoff = false;
    uint32_t max_retry = 0;
    robj *dead_letter = nullptr; // borrowed; the job takes its own reference
};

// The extension's fields, or null for a job without one.
[[nodiscard]] inline const jobExt *jobGetExt(const job *j) {
    return (j->flags & JOB_FLAG_EXT) ? &j->ext : nullptr;
}
[[nodiscard]] inline jobExt *jobGetExt(job *j) {
    return (j->flags & JOB_FLAG_EXT) ? &j->ext : nullptr;
}
// Bytes between the record and the body: the rare fields' pointer, when the
// job has them.
[[nodiscard]] inline size_t jobExtSize(const job *j) {
    return (j->flags & JOB_FLAG_EXT) && (j->ext.xflags & JOB_XFLAG_RARE) ? sizeof(jobRare *) : 0;
}
// The rare fields, or null.
[[nodiscard]] inline jobRare *jobGetRare(const job *j) {
    if (jobExtSize(j) == 0) {
        return nullptr;
    }
    return *reinterpret_cast<jobRare *const *>(j + 1);
}
[[nodiscard]] inline int jobPriority(const job *j) {
    return (j->flags & JOB_FLAG_EXT) ? j->ext.priority : JOB_PRIORITY_DEFAULT;
}
[[nodiscard]] inline bool jobIsDeadLettered(const job *j) {
    return (j->flags & JOB_FLAG_EXT) && (j->ext.xflags & JOB_XFLAG_DEADLETTERED);
}

// The body bytes, or null for a placeholder; jobBodyLen is 0 then.
[[nodiscard]] inline const char *jobBody(const job *j) {
    return j->body_len != JOB_NO_BODY ? reinterpret_cast<const char *>(j + 1) + jobExtSize(j) : nullptr;
}
[[nodiscard]] inline size_t jobBodyLen(const job *j) {
    return j->body_len != JOB_NO_BODY ? j->body_len : 0;
}

// The registry's type: keys are jobs (or bare jobIdKeys), hashed and
// compared on their IDs; nothing is freed by the table.
extern dictType jobsDictType;
uint32_t dictJobHash(const void *key);
// Asks for the registry slot of this ID ahead of its lookup: commands that
// look up many IDs call it a few IDs in advance, so the cache misses of the
// lookups overlap. REQUIRES: id has JOB_ID_LEN bytes.
void prefetchJobLookup(const char *id);
int dictJobKeyCompare(void *privdata, const void *key1, const void *key2);

// ---------------------------------------------------------------------------
// IDs.

// Writes a new 40-byte ID: "T-", 8 characters of this node's name, "-", 24
// Base64 characters of a SHA-1 over the job ID seed and a process-wide
// counter, "-", and 4 lower-case hex digits of the TTL in minutes whose
// lowest bit is replaced by the retry bit (1 when retry > 0).
void generateJobID(char *id, long long ttl, long long retry);
// Same, with the node-name part given (8 bytes read). generateJobID uses the
// name of `myself`; this form needs no cluster state.
void generateJobIDWithPrefix(char *id, const char *node_name, long long ttl, long long retry);
// C_OK when len is 40 and positions 0, 1, 10 and 35 hold "T", "-", "-", "-";
// nothing else is examined.
int validateJobID(const char *id, size_t len);
// As validateJobID; on failure replies "-BADID Invalid Job ID format." to c
// when c is not null.
int validateJobIdOrReply(client *c, const char *id, size_t len);
// Validates ids[0..count-1] in order; the first bad one gets the BADID reply
// and C_ERR is returned, so the caller acts on none of them.
int validateJobIDs(client *c, robj **ids, int count);
// Reads count hex digits of either case; any other character counts as 0.
[[nodiscard]] unsigned int hexToInt(const char *p, size_t count);
// The 16-bit TTL field of an ID (positions 36-39), retry bit included.
[[nodiscard]] unsigned int getRawTTLFromJobID(const char *id);
// etime = TTL field * 60 + server.unixtime.
void setJobTTLFromID(job *j);
// Compares the two 40-byte node names after XOR-ing byte i of both with ID
// byte 11 + (i mod 24): an ordering of the nodes that differs per job.
[[nodiscard]] int compareNodeIDsByJob(const clusterNode *a, const clusterNode *b, const job *j);

// ---------------------------------------------------------------------------
// Records and the registry.

// New job with the given 40-byte ID, or a generated one (ttl and retry feed
// its TTL field) when id is null. state as given, every counter and flag 0,
// no queue, no body, an empty nodes_delivered, no nodes_confirmed, awakeme
// 0. The caller fills repl, etime, ctime, delay, retry, qtime, queue.
[[nodiscard]] job *createJob(const char *id, int state, long long ttl, long long retry);
// createJob with the body set to a copy of len bytes, held in the job's own
// allocation: one block fewer per job and no allocator slack of its own.
// REQUIRES: len < JOB_NO_BODY.
[[nodiscard]] job *createJobWithBody(const char *id, int state, long long ttl, long long retry,
                                     const char *body, size_t len);
// Gives a job that is in no structure (not registered, queued or in the
// awake list) a copy of len bytes as its body, replacing any. The record
// moves: the result replaces j.
[[nodiscard]] job *jobSetBody(job *j, const char *body, size_t len);
// True when the options need an extension (anything but the defaults).
[[nodiscard]] bool jobOptionsNeedExt(const jobOptions &o);
// Gives a job that is in no structure the extension the options describe
// (none for the defaults), keeping its body. The record moves when the job
// gains rare fields (a dead-letter queue): the result replaces j.
// REQUIRES: j has no extension yet.
[[nodiscard]] job *jobSetOptions(job *j, const jobOptions &o);
// Deliveries as GETJOB WITHCOUNTERS shows them: the first delivery plus the
// additional deliveries plus the NACKs.
[[nodiscard]] long long jobDeliveries(const job *j);
// Releases the queue name reference, the rare fields, the body, both node
// sets and the record. Null is ignored. REQUIRES: the job is not registered.
void freeJob(job *j);
// Adds the job with `val` as its associated value (the producer waiting on
// its replication, or null) and computes its awake time. C_ERR, changing
// nothing, when its ID is registered already.
int registerJob(job *j, void *val = nullptr);
// Removes the registered job with j's ID from every structure: the AOF gets
// a DELJOB record for an active or queued job, the awake list and its queue
// drop it, a producer waiting on its replication gets the NOREPL reply and
// is unblocked. The job is not freed. C_ERR when the ID is not registered.
int unregisterJob(job *j);
// The registered job with this 40-byte ID, or null.
[[nodiscard]] job *lookupJob(const char *id);
// The same for an ID packed already (jobIdKeyFromText), and the prefetch of
// its slot: for commands that pack each of many IDs once.
[[nodiscard]] job *lookupJobByKey(const jobIdKey *key);
void prefetchJobKey(const jobIdKey *key);
// The client waiting in ADDJOB for the job's replication, or null.
void setJobAssociatedValue(job *j, void *val);
[[nodiscard]] void *jobGetAssociatedValue(job *j);
// The same, taken away in one lookup; null when none.
[[nodiscard]] void *jobTakeAssociatedValue(job *j);
// "wait-repl", "active", "queued", "acked", else "unknown".
[[nodiscard]] const char *jobStateToString(int state);
// Inverse of jobStateToString, case-insensitive; -1 for anything else.
[[nodiscard]] int jobStateFromString(const char *state);
// Places the job in the awake list at `at`, or, when at is 0, at its next
// due time: one second after expiry, or earlier for the next collection
// attempt (acked) or the next (re)queue or WILLQUEUE (active, queued).
void updateJobAwakeTime(job *j, mstime_t at);
// For a job with retry > 0 and a non-zero qtime: sets qtime and recomputes
// the awake time. Otherwise nothing.
void updateJobRequeueTime(job *j, mstime_t qtime);
// Awake list order: awakeme, then ctime, then the ID bytes.
int skiplistCompareJobsToAwake(const void *a, const void *b);
// Merges the copy's nodes_delivered into the registered job with the same
// ID; nothing when none is registered.
void updateJobNodes(job *j);
// Takes in a copy of a job that `sender` sent this node (a replica, or a job
// handed over by YOURJOBS). Exactly one of:
//  - merged: a job with its ID is registered here; it gains the copy's
//    holders, and that registered job is returned;
//  - refused: the job was deleted cluster-wide already (the sender is told
//    it is acknowledged) or the registry refused its ID; null is returned;
//  - registered: the copy is registered, logged to the append-only file
//    (the sender may drop its own) and returned.
// The copy is freed unless it was registered.
[[nodiscard]] job *jobTakeInCopy(job *copy, clusterNode *sender);
// DELJOB to the other holders, then unregister and free.
void deleteJobFromCluster(job *j);
// Creates server.jobs and server.awakeme; called once by initServer.
void jobInitRegistries();
// Removes every registered job (unregister and free each).
void flushAllJobs();
// One step of memory-pressure eviction: picks a random registered job and
// removes it when it is acknowledged, or was delivered and has retry 0.
// Returns 1 when a job was evicted, 0 when the one drawn may not go, -1 when
// no job is registered.
int evictRandomJob();

// Append-only file records of a job: LOADJOB with the storage form, DELJOB
// with the ID (for deletion and for acknowledgement alike). Each does
// nothing while the append-only file is off.
void AOFLoadJob(job *j);
void AOFDelJob(job *j);
void AOFAckJob(job *j);

// ---------------------------------------------------------------------------
// Lifecycle. The only writers of a job's state, times, flags and counters
// outside this module: the queue, cluster and ack modules move jobs through
// these, and each asserts the states it may start from.
//
//   from \ to    queued        active                 acked
//   wait-repl   jobQueue      jobReplicated,         jobAcknowledge
//                             jobAbandonReplication
//   active      jobQueue      -                      jobAcknowledge
//   queued      -             jobDeliver, jobUnqueue (jobUnqueue first)

// The wait before the next re-delivery, ms: one retry period, or with
// back-off retry * 2^k for a job re-delivered or NACKed k times so far,
// capped by its max_retry (never below one period).
[[nodiscard]] mstime_t jobRetryPeriod(const job *j);
// The next re-queue time: `after` ms and the retry period from
// server.mstime, with the jitter that keeps holders of copies from acting
// in lock-step. The one place a re-queue time is computed.
[[nodiscard]] mstime_t jobNextRetryTime(const job *j, mstime_t after = 0);
// True when jobQueue would accept the job: not queued, with a queue time,
// and not a job delivered at most once that was delivered already.
[[nodiscard]] bool jobCanBeQueued(const job *j);
// The job enters its queue (the caller links it there): state queued, its
// confirmations released (a queued job keeps none), the next re-queue planned with its WILLQUEUE warning (or no queue time for
// retry 0), the awake time recomputed. The first queueing on this node is
// silent; later ones and NACKs are announced (QUEUED) and counted.
// REQUIRES: jobCanBeQueued(j).
void jobQueue(job *j, int nack);
// True when queueing the job now (nack or not) is a counted re-queue: a
// NACK, or a queueing after the first one on this node.
[[nodiscard]] bool jobQueueingIsCounted(const job *j, int nack);
// What a counted re-queue of the job must do instead, from its own fields
// and the counters every holder keeps alike.
enum : int {
    JOB_LIMIT_NONE = 0,       // queue it as usual
    JOB_LIMIT_DEADLETTER = 1, // it reached its delivery limit: to its dead-letter queue
    JOB_LIMIT_REMOVE = 2,     // it reached its limit and has no dead-letter queue: remove it
};
[[nodiscard]] int jobLimitVerdict(const job *j);
// A NACK whose queueing waits `delay` ms: counted and announced now (QUEUED
// with the delay in seconds, so the other holders wait as long), the job
// stays active here until then. REQUIRES: active, retry > 0.
void jobNackLater(job *j, mstime_t delay);
// The job leaves for its dead-letter queue: `queue` becomes that queue, the
// one it came from, the reason and the time are kept, and it may be queued
// (and delivered) there as a first queueing when `here` (this node moved
// it); a copy following another holder's move keeps its times and its next
// queueing is a re-delivery. REQUIRES: a dead-letter queue, not
// dead-lettered, not queued.
void jobMarkDeadLettered(job *j, int reason, bool here);
// The inverse, for REDRIVE: back to the queue it came from, counters reset.
// REQUIRES: dead-lettered, not queued.
void jobMarkRedriven(job *j, bool here);
// Clears what makes a queueing a re-delivery (and a delivered at-most-once
// job unqueueable) and gives the job a queue time when it has none.
void jobPrepareFirstQueueing(job *j);
// The job leaves its queue without being delivered (the caller has unlinked
// it), or a stored queued job is loaded back, in no queue yet.
// REQUIRES: queued, no queue links.
void jobUnqueue(job *j);
// The job leaves its queue for a consumer or another node: active and
// delivered. REQUIRES: queued, unlinked by the caller.
void jobDeliver(job *j);
// Replication reached its level, or nobody waits for it (a producer that
// did not ask to): wait-repl becomes active. REQUIRES: wait-repl.
void jobReplicated(job *j);
// The job is being removed, or its producer stopped waiting, before its
// replication was reached: wait-repl becomes active, so that the removal
// neither replies to the producer nor unblocks it a second time.
// REQUIRES: wait-repl.
void jobAbandonReplication(job *j);
// Acknowledged: acked, nodes_confirmed emptied (it now collects the nodes
// that know of the acknowledgement), awake time for collection.
// REQUIRES: not queued, not acked.
void jobAcknowledge(job *j);
// Creates nodes_confirmed, holding this node, when the job has none.
// REQUIRES: not queued.
void jobStartConfirmations(job *j);
// One more collection attempt, saturating at JOB_GC_RETRY_MAX.
void jobCountGCAttempt(job *j);
// A copy received by REPLJOB, not yet registered: active, and its first
// queueing here will be a re-delivery to announce.
void jobImportReplica(job *j);
// This node is given the job to queue (an ENQUEUE message, a YOURJOBS
// transfer): its next queueing here is its first, not announced. A job
// delivered at most once comes as a replica without a queue time (a replica
// never queues it by itself); it gets `when` as its one queue time, since a
// queueing without a time would be refused and the job never delivered.
// Returns true when that rule gave it a time. REQUIRES: active or wait-repl.
bool jobHandOver(job *j, mstime_t when);
// A consumer or a holder is still working on the job: the next re-queue
// moves `after` ms and one retry period ahead, with its WILLQUEUE warning.
void jobPostponeRequeue(job *j, mstime_t after = 0);
// Counters of a queueing announced by another holder, saturating.
void jobCountRemoteQueueing(job *j, bool nack, bool deliv);

// ---------------------------------------------------------------------------
// Scheduler.

// The timer: processes every job whose awake time has come (at most
// JOBS_PROCESS_MAX_PER_CALL per run) and returns the next period, 1..100 ms.
int processJobs(aeEventLoop *eventLoop, long long id, void *clientData);
// Handles one due job: expiry, WILLQUEUE, (re)queueing, collection.
void processJob(job *j);
// One log line describing the job's state and times.
void logJobsDebugInfo(int level, const char *msg, job *j);

// ---------------------------------------------------------------------------
// Serialization. Record, all integers little-endian:
//   len(4) = bytes that follow | id(40) | state:4 gc_retry:4 (1) | flags(1) |
//   repl(2) | etime(4) | ctime(8) | delay(4) | retry(4) | num_nacks(2) |
//   num_deliv(2) | Q(4) queue | B(4) body | N(4) N * 40-byte node names |
//   with JOB_FLAG_EXT in flags: the extension (see serializeExt in job.cpp)
// A job without an extension is written exactly as before extensions
// existed; a reader that predates them refuses a record that has one.
// The message form writes etime as seconds left + 1 (at least 1) and clears
// JOB_FLAG_DELIVERED; the storage form keeps both.

// Appends one record of j to msg, growing it once by the exact size; returns
// the possibly moved string.
[[nodiscard]] sds serializeJob(sds msg, const job *j, int sertype);
// The bytes serializeJob appends for j (either form: they differ in values,
// not in size).
size_t serializedJobLength(const job *j);
// Parses one record from p (len bytes available). Returns a new,
// unregistered job, or null when the record is short, oversized,
// inconsistent, or has a count that runs past the end; then err (when not
// null) names the first bad field. When bytes follow the record and next is
// not null, *next is set to the first of them; it is left alone otherwise.
// Names of nodes absent from the node table are skipped. The message form
// makes etime absolute and the state active.
[[nodiscard]] job *deserializeJob(const unsigned char *p, size_t len, const unsigned char **next,
                                  int sertype, decodeError *err = nullptr);
// Writes a 4-byte length and the bytes of s (length 0 for null); returns the
// position after them. REQUIRES: room for 4 + sdslen(s) bytes.
[[nodiscard]] unsigned char *serializeSdsString(unsigned char *p, const char *s);
// The same for len bytes at s.
[[nodiscard]] unsigned char *serializeBytes(unsigned char *p, const char *s, size_t len);

// ---------------------------------------------------------------------------
// ADDJOB and synchronous replication.

void addjobCommand(client *c);
// Completes a job whose replication reached its level: answers the waiting
// producer and queues (or schedules) the job here, or, when this node keeps
// no copy, hands it to a confirmed node with ENQUEUE and frees it, returning
// C_ERR: the caller must not touch the job then.
int jobReplicationAchieved(job *j);
// Client cron step for a producer waiting on replication: every 50 ms at
// most, asks the bus for one more node. Returns 0.
int clientsCronHandleDelayedJobReplication(client *c);
// Called when a producer waiting on replication is unblocked for any reason:
// a job still waiting is deleted cluster-wide. Clears bpop.job.
void unblockClientWaitingJobRepl(client *c);
// "+" and the 40-character ID.
void addReplyJobID(client *c, const job *j);

// ---------------------------------------------------------------------------
// Inspection and removal.

// The 30-element SHOW array of the job.
void addReplyJobInfo(client *c, job *j);
void showCommand(client *c);
void jscanCommand(client *c);
void deljobCommand(client *c);
// Replays one LOADJOB record; refused for clients other than the AOF loader.
void loadjobCommand(client *c);
