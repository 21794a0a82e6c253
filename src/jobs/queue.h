#pragma once
// Named queues of this node. A queue holds, ordered oldest first by creation
// time, the jobs that are currently in the queued state here; it never owns
// them. Queues are created on demand (a job is queued, a consumer blocks on
// the name, a federation request names it, a pause is set) and destroyed
// when they are empty, idle, unpaused and nobody waits on them.
//
// The module owns the queue registry `server.queues` (name -> queue) and the
// set `server.ready_queues` of queues that received a job while consumers
// were blocked on them. It also holds the job-moving commands (ENQUEUE,
// NACK, DEQUEUE, WORKING), the inspection commands (QLEN, QPEEK, QSTAT,
// QSCAN), queue pausing (PAUSE) and the federation that moves jobs between
// nodes towards waiting consumers (NEEDJOBS, YOURJOBS).
//
// Invariant: a job in the queued state is in exactly one queue's list, the
// queue named by its `queue` field, the list of its priority level.
//
// A level is a list linked through the jobs themselves (queue_prev,
// queue_next), so queueing allocates nothing. Jobs made here arrive in
// order and are appended; a job placed elsewhere (a NACK, a copy made by
// another node) finds its place from the nearest of a sample of about one
// job in QUEUE_ANCHOR_ONE_IN, kept in a skiplist, so the walk is short.
// Appended jobs are sampled at a fixed stride, the others at random: even
// gaps give the walk the same expected length that random gaps of half the
// stride would (a walk lands in a long gap more often than in a short one),
// for half the anchors.
//
// A queue holds the default priority level inline. The other levels, a
// bitmap of the non-empty ones and the counters of delivery limits live in
// a queueExt, created when the queue first sees a job with an extension:
// a queue of plain jobs pays one pointer and one branch for them. Serving
// the most urgent level is one bit scan, so queueing and fetching stay
// O(1) (and within a level first in, first out).
//
// The module also applies delivery limits: a counted re-queue of a job that
// reached its limit goes to its dead-letter queue, or removes the job
// cluster-wide as an acknowledgement would (DEADLETTER, REDRIVE commands).
//
// Thread safety: none; main thread only.

#include <cstdint>

#include "adlist.h"
#include "dict.h"
#include "object.h"
#include "skiplist.h"
#include "util.h"

struct client;
struct clusterNode;
struct job;

// ---------------------------------------------------------------------------
// Pause flags (queue.flags).

enum : uint32_t {
    QUEUE_FLAG_PAUSED_IN = 1 << 0,  // ADDJOB, REPLJOB, ENQUEUE refused; re-queueing postponed
    QUEUE_FLAG_PAUSED_OUT = 1 << 1, // queued jobs are not delivered to consumers or nodes
    QUEUE_FLAG_PAUSED_ALL = QUEUE_FLAG_PAUSED_IN | QUEUE_FLAG_PAUSED_OUT,
};

// ---------------------------------------------------------------------------
// Federation: reasons and limits of NEEDJOBS requests.

enum : int {
    NEEDJOBS_CLIENTS_WAITING = 0, // consumers wait on the queue
    NEEDJOBS_REACHED_ZERO = 1,    // a fetch just emptied the queue
};

// Gap between broadcasts: this doubled per attempt, at most the maximum.
inline constexpr mstime_t NEEDJOBS_BCAST_DELAY = 2000;
inline constexpr mstime_t NEEDJOBS_BCAST_MAX_DELAY = 30000;
// Gap between requests to recent responders, likewise.
inline constexpr mstime_t NEEDJOBS_ADHOC_DELAY = 25;
inline constexpr mstime_t NEEDJOBS_ADHOC_MAX_DELAY = 2000;
// Seconds after its last transfer a responder is forgotten.
inline constexpr int64_t NEEDJOBS_RESPONDER_TIMEOUT = 5;
inline constexpr int NEEDJOBS_MIN_REQUEST = 5;
inline constexpr int NEEDJOBS_MAX_REQUEST = 100;
// Import-rate windows, in milliseconds.
inline constexpr mstime_t QUEUE_IMPORT_WINDOW = 1000;
inline constexpr mstime_t QUEUE_IMPORT_RATE_VALIDITY = 5000;
inline constexpr mstime_t QUEUE_IMPORT_MIN_PERIOD = 50;

// Unblocking the last consumer of a queue tries to collect it with this idle
// allowance; it is also the eviction allowance without memory pressure.
inline constexpr int QUEUE_MAX_IDLE_TIME = 300;

// ---------------------------------------------------------------------------
// The queue record.

// About one queued job in this many is an anchor: a search start point.
inline constexpr int QUEUE_ANCHOR_ONE_IN = 32;

// One priority level of a queue.
struct queueLevel {
    job *head;         // oldest queued job, skiplistCompareJobsInQueue order
    job *tail;         // newest
    skiplist *anchors; // the anchor jobs in the same order; null until the first
    uint32_t appended; // jobs appended at the tail since the last appended anchor
};

// Names of dead-letter queues a queue reports, at most this many.
inline constexpr int QUEUE_MAX_DEAD_LETTER_NAMES = 16;

// What a queue keeps once it has seen a job with an extension.
struct queueExt {
    queueLevel levels[10];        // by priority; the default level's entry is unused
    uint32_t nonempty;            // bit p set: level p (default included) holds jobs
    uint64_t dead_lettered;       // its jobs moved to a dead-letter queue on this node
    uint64_t removed_at_limit;    // its jobs removed at their limit without one
    uint64_t backed_off;          // re-queues of its jobs held back by back-off or NACK DELAY
    list *dead_letter_names;      // robj names its jobs named, one reference each, bounded
};

struct queue {
    robj *name;                         // one reference held
    queueLevel dflt;                    // the default priority level
    queueExt *ext;                      // null until a job with an extension is queued here
    unsigned long len;                  // jobs queued, every level
    uint32_t ctime;                     // creation, Unix seconds
    uint32_t atime;                     // creation, last queueing or fetch, Unix seconds
    list *clients;                      // consumers blocked here, in blocking order; null when none
    mstime_t needjobs_bcast_time;       // last NEEDJOBS broadcast
    mstime_t needjobs_adhoc_time;       // last NEEDJOBS to recent responders
    dict *needjobs_responders;          // clusterNode -> Unix time of its last YOURJOBS; may be null
    mstime_t current_import_jobs_time;  // start of the current one-second import window
    mstime_t prev_import_jobs_time;     // start of the previous window
    uint32_t current_import_jobs_count; // jobs imported in the current window
    uint32_t prev_import_jobs_count;    // jobs imported in the previous window
    uint32_t needjobs_bcast_attempt;    // back-off exponent of broadcasts
    uint32_t needjobs_adhoc_attempt;    // back-off exponent of ad-hoc requests
    uint64_t jobs_in;                   // queueings since creation
    uint64_t jobs_out;                  // fetches since creation
    uint32_t flags;                     // QUEUE_FLAG_PAUSED_*
};

// Registry type of server.queues: robj name keys compared by content, the
// key reference released on deletion, queue values (freed by destroyQueue).
extern dictType queuesDictType;

// ---------------------------------------------------------------------------
// Registry and records.

// Creates server.queues and server.ready_queues; called once by initServer.
void queueInitRegistries();
// Job order inside a queue: ctime ascending (unsigned 64-bit), then the 40
// ID bytes byte-wise. 0 only for the same record or an equal ID.
int skiplistCompareJobsInQueue(const void *a, const void *b);
// New empty queue registered under name (a reference is taken), or null when
// the name is already registered.
queue *createQueue(robj *name);
queue *lookupQueue(robj *name);
// Unregisters and frees the queue; its jobs are left alone and it must have
// no blocked clients. C_ERR when absent.
int destroyQueue(robj *name);
// 0 for null.
unsigned long queueLength(const queue *q);
// Walks the queue in delivery order (most urgent level first, oldest first
// within a level): the first job, the last, and the one after / before a
// job queued in q; null at the ends.
[[nodiscard]] job *queueFirst(const queue *q);
[[nodiscard]] job *queueLast(const queue *q);
[[nodiscard]] job *queueNext(const queue *q, const job *j);
[[nodiscard]] job *queuePrev(const queue *q, const job *j);
// 0 when the queue does not exist.
unsigned long queueNameLength(robj *name);

// ---------------------------------------------------------------------------
// Moving jobs in and out.

// enqueueJob's answer when the job reached its delivery limit without a
// dead-letter queue and was removed as an acknowledgement removes it: the
// caller must not touch the job any more.
inline constexpr int QUEUE_JOB_REMOVED = 1;

// Queues a registered job in the queue its `queue` names (created when
// needed), setting a new re-queue time, announcing a re-delivery or NACK to
// the job's other nodes and signalling blocked consumers. A counted re-queue
// of a job at its delivery limit goes to its dead-letter queue instead (C_OK)
// or removes the job (QUEUE_JOB_REMOVED). C_ERR, changing nothing, when the
// job is already queued or may not be queued again (retry 0 and delivered
// once, or qtime 0).
int enqueueJob(job *j, int nack);
// enqueueJob for a caller that has just looked up the job's queue: q is that
// queue, or null to look it up (and create it when missing) here.
int enqueueJobInQueue(job *j, queue *q, int nack);
// Takes a queued job out of its queue, leaving it active with its re-queue
// and awake times. C_ERR when the job is not queued or its queue is missing.
int dequeueJob(job *j);
// Removes and returns the first job of the queue for delivery (active,
// JOB_FLAG_DELIVERED), or null when it is empty. When qlen is not null it
// receives the number of jobs left.
job *queueFetchJob(queue *q, unsigned long *qlen);
// Fetches (as queueFetchJob) up to max jobs from the head of q into jobs,
// stopping before the first whose record, with one node name more, does not
// fit in what is left of room bytes: the jobs taken always fit together in
// one message of that size. Returns how many were taken.
uint32_t queueFetchJobsWithin(queue *q, uint32_t max, uint64_t room, job **jobs);
// The same, for a node that cannot read job extensions: jobs that have one
// are passed over and stay queued (at most 1000 of them are looked at).
uint32_t queueFetchPlainJobsWithin(queue *q, uint32_t max, uint64_t room, job **jobs);
// queueFetchJob on the named queue; null when it does not exist.
job *queueNameFetchJob(robj *qname, unsigned long *qlen);
// Adds the queue's name to server.ready_queues when consumers are blocked on
// it, so that they are served before the loop sleeps.
void signalQueueAsReady(queue *q);

// ---------------------------------------------------------------------------
// Delivery limits and dead letters.

// Moves a job that names a dead-letter queue and is not dead-lettered into
// that queue now (out of its queue first when queued), announces it to the
// other holders, logs the new state in the AOF, counts it in the queue it
// came from and logs a line. REQUIRES: active or queued, a dead-letter queue.
void deadLetterJob(job *j, int reason);
// A job at its limit without a dead-letter queue: counted and logged, then
// removed here and at the other holders as an acknowledgement would. The
// caller must not touch the job any more.
void removeJobAtLimit(job *j);
// Sends a dead-lettered job back to the queue it came from, counters reset,
// announced and logged in the AOF. REQUIRES: dead-lettered, active or queued.
void redriveJob(job *j);
// Another holder dead-lettered (deadletter) or redrove the job: this copy
// follows, leaving whichever queue it is queued in here.
void receiveJobMoved(job *j, bool deadletter, int reason);
// The name value of a dead-letter queue the jobs of q already name, equal
// to name, or null: jobs naming the same one share it.
[[nodiscard]] robj *queueKnownDeadLetterName(const queue *q, robj *name);
// A NACK held back by back-off or a DELAY, counted in the job's queue.
void queueCountBackoff(job *j);

// ---------------------------------------------------------------------------
// Collection.

// Destroys the queue when it has been idle at least max_idle_seconds, has no
// jobs, no blocked clients and no pause flag: C_OK. Otherwise C_ERR.
int GCQueue(queue *q, uint32_t max_idle_seconds);
// Destroys idle queues found by random sampling, within about 1 ms; returns
// how many were destroyed.
int evictIdleQueues();

// ---------------------------------------------------------------------------
// Pausing.

// "none", "in", "out" or "all" for the two pause bits of flags.
const char *queueGetPausedStateString(uint32_t flags);
// Sets (set != 0) or clears one pause flag; lifting output pausing serves
// the consumers waiting on the queue.
void queueChangePausedState(queue *q, uint32_t flag, int set);
// Applies a PAUSE message from another node: the in and out flags as flags
// has them. A missing queue is created unless flags is 0.
void receivePauseQueue(robj *qname, uint32_t flags);

// ---------------------------------------------------------------------------
// Federation.

// Jobs per second imported into the queue recently, 0 when no import
// happened in the last five seconds.
uint32_t getQueueImportRate(queue *q);
// Counts one imported job in the import-rate windows.
void updateQueueImportRate(queue *q);
// Forgets responders silent for more than NEEDJOBS_RESPONDER_TIMEOUT seconds
// and returns how many remain (0 without a responder set).
unsigned long getQueueValidResponders(queue *q);
// Asks other nodes for jobs of the queue with NEEDJOBS, with exponential
// back-off; nothing while this node leaves the cluster.
void needJobsForQueue(queue *q, int type);
// The same for a name; creates the queue when it does not exist.
void needJobsForQueueName(robj *qname, int type);
// Client cron step: repeats NEEDJOBS for the queues a blocked consumer waits
// on. Always 0 (the client is never freed).
int clientsCronSendNeedJobs(client *c);
// Answers a NEEDJOBS from node with YOURJOBS holding up to count queued jobs.
void receiveNeedJobs(clusterNode *node, robj *qname, uint32_t count);
// Imports the numjobs jobs serialized in message form in serializedjobs.
void receiveYourJobs(clusterNode *node, uint32_t numjobs, const unsigned char *serializedjobs,
                     uint32_t serializedlen);

// ---------------------------------------------------------------------------
// Commands.

void enqueueGenericCommand(client *c, int nack);
void enqueueCommand(client *c);
void nackCommand(client *c);
void dequeueCommand(client *c);
void workingCommand(client *c);
void qlenCommand(client *c);
void qpeekCommand(client *c);
void qstatCommand(client *c);
void qscanCommand(client *c);
void pauseCommand(client *c);
void deadletterCommand(client *c);
void redriveCommand(client *c);
