#include "queue.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <strings.h>

#include "ack.h"
#include "ackmemo.h"
#include "aof.h"
#include "blocked.h"
#include "cluster.h"
#include "debug.h"
#include "job.h"
#include "namecache.h"
#include "networking.h"
#include "server.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------
// Registry.

// Names compare by content; the table holds its own reference to each key.
// The queue records are freed by destroyQueue, never by the table, so that
// the name reference of the record and of the key are released in one place.
dictType queuesDictType = {
    .hashFunction = dictEncObjHash,
    .keyDup = nullptr,
    .valDup = nullptr,
    .keyCompare = dictEncObjKeyCompare,
    .keyDestructor = dictObjectDestructor,
    .valDestructor = nullptr,
};

// Queues recently found by name, so that a producer adding to the same queue
// again and again skips the keyed hash of the registry. A queue leaves the
// cache when it is destroyed.
static nameCache<queue, 64> queue_lookup_cache;

void queueInitRegistries() {
    queue_lookup_cache.clear();
    server.queues = dictCreate(&queuesDictType, nullptr);
    server.ready_queues = dictCreate(&setDictType, nullptr);
}

int skiplistCompareJobsInQueue(const void *a, const void *b) {
    const job *ja = static_cast<const job *>(a);
    const job *jb = static_cast<const job *>(b);
    if (ja->ctime != jb->ctime) {
        return ja->ctime < jb->ctime ? -1 : 1;
    }
    return jobCompareIds(ja, jb);
}

queue *createQueue(robj *name) {
    if (dictFind(server.queues, name) != nullptr) {
        return nullptr;
    }
    queue *q = static_cast<queue *>(zmalloc(sizeof(queue)));
    *q = queue{
        .name = name,
        .dflt = {},
        .ext = nullptr,
        .len = 0,
        .ctime = static_cast<uint32_t>(server.unixtime),
        .atime = static_cast<uint32_t>(server.unixtime),
        .clients = nullptr,
        .needjobs_bcast_time = 0,
        .needjobs_adhoc_time = 0,
        .needjobs_responders = nullptr,
        .current_import_jobs_time = server.mstime,
        .prev_import_jobs_time = server.mstime,
        .current_import_jobs_count = 0,
        .prev_import_jobs_count = 0,
        .needjobs_bcast_attempt = 0,
        .needjobs_adhoc_attempt = 0,
        .jobs_in = 0,
        .jobs_out = 0,
        .flags = 0,
    };
    incrRefCount(name); // the record's reference
    incrRefCount(name); // the registry key's reference
    serverAssert(dictAdd(server.queues, name, q) == DICT_OK);
    return q;
}

queue *lookupQueue(robj *name) {
    if (!objectIsText(name)) {
        dictEntry *de = dictFind(server.queues, name);
        return de != nullptr ? static_cast<queue *>(dictGetVal(de)) : nullptr;
    }
    std::string_view text = objectText(name);
    auto [cached, needs_check] = queue_lookup_cache.find(text);
    if (cached != nullptr &&
        (!needs_check || cached->name == name || (objectIsText(cached->name) && objectText(cached->name) == text))) {
        return cached;
    }
    dictEntry *de = dictFind(server.queues, name);
    if (de == nullptr) {
        return nullptr;
    }
    queue *q = static_cast<queue *>(dictGetVal(de));
    queue_lookup_cache.remember(text, q);
    return q;
}

int destroyQueue(robj *name) {
    dictEntry *de = dictFind(server.queues, name);
    if (de == nullptr) {
        return C_ERR;
    }
    queue *q = static_cast<queue *>(dictGetVal(de));
    queue_lookup_cache.forget(q);
    dictDelete(server.queues, name);
    decrRefCount(q->name);
    serverAssert(q->len == 0);
    if (q->dflt.anchors != nullptr) {
        skiplistFree(q->dflt.anchors);
    }
    if (q->ext != nullptr) {
        for (queueLevel &l : q->ext->levels) {
            if (l.anchors != nullptr) {
                skiplistFree(l.anchors);
            }
        }
        if (q->ext->dead_letter_names != nullptr) {
            listRelease(q->ext->dead_letter_names);
        }
        zfree(q->ext);
    }
    if (q->needjobs_responders != nullptr) {
        dictRelease(q->needjobs_responders);
    }
    if (q->clients != nullptr) {
        serverAssert(listLength(q->clients) == 0);
        listRelease(q->clients);
    }
    zfree(q);
    return C_OK;
}

unsigned long queueLength(const queue *q) {
    return q != nullptr ? q->len : 0;
}

static_assert(JOB_PRIORITY_LEVELS == 10, "queueExt holds one level per priority");

static queueExt *queueGetOrCreateExt(queue *q) {
    if (q->ext == nullptr) {
        q->ext = static_cast<queueExt *>(zcalloc(sizeof(queueExt)));
        if (q->dflt.head != nullptr) {
            q->ext->nonempty = 1u << JOB_PRIORITY_DEFAULT;
        }
    }
    return q->ext;
}

static queueLevel *queueLevelOf(queue *q, int priority) {
    return priority == JOB_PRIORITY_DEFAULT ? &q->dflt : &q->ext->levels[priority];
}

static const queueLevel *queueLevelOf(const queue *q, int priority) {
    return priority == JOB_PRIORITY_DEFAULT ? &q->dflt : &q->ext->levels[priority];
}

// The most urgent non-empty level at or after `from` (towards less urgent),
// or -1.
static int queueLevelFrom(const queue *q, int from) {
    uint32_t bits = q->ext->nonempty & ~((1u << from) - 1);
    return bits != 0 ? __builtin_ctz(bits) : -1;
}

// The least urgent non-empty level at or before `to`, or -1.
static int queueLevelUpTo(const queue *q, int to) {
    uint32_t bits = q->ext->nonempty & ((2u << to) - 1);
    return bits != 0 ? 31 - __builtin_clz(bits) : -1;
}

job *queueFirst(const queue *q) {
    if (q->ext == nullptr) {
        return q->dflt.head;
    }
    int level = queueLevelFrom(q, 0);
    return level >= 0 ? queueLevelOf(q, level)->head : nullptr;
}

job *queueLast(const queue *q) {
    if (q->ext == nullptr) {
        return q->dflt.tail;
    }
    int level = queueLevelUpTo(q, JOB_PRIORITY_LEVELS - 1);
    return level >= 0 ? queueLevelOf(q, level)->tail : nullptr;
}

job *queueNext(const queue *q, const job *j) {
    if (j->queue_next != nullptr || q->ext == nullptr) {
        return j->queue_next;
    }
    int p = jobPriority(j);
    int level = p + 1 < JOB_PRIORITY_LEVELS ? queueLevelFrom(q, p + 1) : -1;
    return level >= 0 ? queueLevelOf(q, level)->head : nullptr;
}

job *queuePrev(const queue *q, const job *j) {
    if (j->queue_prev != nullptr || q->ext == nullptr) {
        return j->queue_prev;
    }
    int p = jobPriority(j);
    int level = p > 0 ? queueLevelUpTo(q, p - 1) : -1;
    return level >= 0 ? queueLevelOf(q, level)->tail : nullptr;
}

// Links j into level l after `after` (at the head when null).
static void queueLinkAfter(queueLevel *l, job *after, job *j) {
    j->queue_prev = after;
    j->queue_next = after != nullptr ? after->queue_next : l->head;
    if (j->queue_prev != nullptr) {
        j->queue_prev->queue_next = j;
    } else {
        l->head = j;
    }
    if (j->queue_next != nullptr) {
        j->queue_next->queue_prev = j;
    } else {
        l->tail = j;
    }
}

// Remembers the dead-letter queue a job of q names, up to a bound.
static void queueNoteDeadLetterName(queueExt *x, robj *name) {
    if (x->dead_letter_names == nullptr) {
        x->dead_letter_names = listCreate();
        listSetFreeMethod(x->dead_letter_names, [](void *o) { decrRefCount(static_cast<robj *>(o)); });
    }
    if (listLength(x->dead_letter_names) >= static_cast<unsigned long>(QUEUE_MAX_DEAD_LETTER_NAMES)) {
        return;
    }
    listIter li;
    listRewind(x->dead_letter_names, &li);
    while (listNode *ln = listNext(&li)) {
        if (equalStringObjects(static_cast<robj *>(listNodeValue(ln)), name)) {
            return;
        }
    }
    incrRefCount(name);
    listAddNodeTail(x->dead_letter_names, name);
}

// Places j in order in its level. The common cases, newest and oldest, cost
// one comparison; otherwise the walk starts at the last anchor before j.
static void queueInsert(queue *q, job *j) {
    queueLevel *l = &q->dflt;
    if (jobGetExt(j) != nullptr || q->ext != nullptr) {
        queueExt *x = queueGetOrCreateExt(q);
        int p = jobPriority(j);
        l = queueLevelOf(q, p);
        x->nonempty |= 1u << p;
        if (const jobRare *r = jobGetRare(j); r != nullptr && !jobIsDeadLettered(j)) {
            queueNoteDeadLetterName(x, r->dead_letter);
        }
    }
    job *after;
    bool anchor;
    if (l->tail == nullptr || skiplistCompareJobsInQueue(l->tail, j) < 0) {
        after = l->tail;
        anchor = ++l->appended >= QUEUE_ANCHOR_ONE_IN;
        if (anchor) {
            l->appended = 0;
        }
    } else if (skiplistCompareJobsInQueue(j, l->head) < 0) {
        after = nullptr;
        anchor = (fastRandom() % QUEUE_ANCHOR_ONE_IN) == 0;
    } else {
        skiplistNode *from = l->anchors != nullptr ? skiplistLastBefore(l->anchors, j) : nullptr;
        after = from != nullptr ? static_cast<job *>(from->obj) : l->head;
        while (after->queue_next != nullptr && skiplistCompareJobsInQueue(after->queue_next, j) < 0) {
            after = after->queue_next;
        }
        anchor = (fastRandom() % QUEUE_ANCHOR_ONE_IN) == 0;
    }
    queueLinkAfter(l, after, j);
    q->len++;
    j->queue_anchor = anchor;
    if (anchor) {
        if (l->anchors == nullptr) {
            l->anchors = skiplistCreate(skiplistCompareJobsInQueue);
        }
        serverAssert(skiplistInsert(l->anchors, j) != nullptr);
    }
}

static void queueUnlink(queue *q, job *j) {
    int p = q->ext != nullptr ? jobPriority(j) : JOB_PRIORITY_DEFAULT;
    queueLevel *l = queueLevelOf(q, p);
    if (j->queue_prev != nullptr) {
        j->queue_prev->queue_next = j->queue_next;
    } else {
        serverAssert(l->head == j);
        l->head = j->queue_next;
    }
    if (j->queue_next != nullptr) {
        j->queue_next->queue_prev = j->queue_prev;
    } else {
        serverAssert(l->tail == j);
        l->tail = j->queue_prev;
    }
    j->queue_prev = j->queue_next = nullptr;
    q->len--;
    if (j->queue_anchor) {
        // Jobs leave mostly from the head, so the anchor is mostly the first
        // one, which comes out without a search.
        skiplistNode *first = skiplistFirst(l->anchors);
        if (first != nullptr && first->obj == j) {
            serverAssert(skiplistPopHead(l->anchors) == j);
        } else {
            serverAssert(skiplistDelete(l->anchors, j));
        }
        j->queue_anchor = 0;
    }
    if (l->head == nullptr && q->ext != nullptr) {
        q->ext->nonempty &= ~(1u << p);
    }
}

unsigned long queueNameLength(robj *name) {
    return queueLength(lookupQueue(name));
}

// ---------------------------------------------------------------------------
// Moving jobs in and out.

int enqueueJob(job *j, int nack) {
    return enqueueJobInQueue(j, nullptr, nack);
}

int enqueueJobInQueue(job *j, queue *q, int nack) {
    if (!jobCanBeQueued(j)) {
        return C_ERR;
    }
    if (jobGetExt(j) != nullptr && jobQueueingIsCounted(j, nack)) {
        switch (jobLimitVerdict(j)) {
        case JOB_LIMIT_DEADLETTER: deadLetterJob(j, JOB_DL_REASON_MAX_DELIVERIES); return C_OK;
        case JOB_LIMIT_REMOVE: removeJobAtLimit(j); return QUEUE_JOB_REMOVED;
        default: break;
        }
    }
    serverLog(LL_VERBOSE, "QUEUED %.*s", JOB_ID_LEN, jobGetId(j).s);
    jobQueue(j, nack);

    if (q == nullptr) {
        q = lookupQueue(j->queue);
    }
    if (q == nullptr) {
        q = createQueue(j->queue);
    }
    queueInsert(q, j);
    q->jobs_in++;
    q->atime = static_cast<uint32_t>(server.unixtime);
    if (!(q->flags & QUEUE_FLAG_PAUSED_OUT)) {
        signalQueueAsReady(q);
    }
    return C_OK;
}

int dequeueJob(job *j) {
    if (j->state != JOB_STATE_QUEUED) {
        return C_ERR;
    }
    queue *q = lookupQueue(j->queue);
    if (q == nullptr) {
        return C_ERR;
    }
    queueUnlink(q, j);
    jobUnqueue(j);
    serverLog(LL_VERBOSE, "DE-QUEUED %.*s", JOB_ID_LEN, jobGetId(j).s);
    return C_OK;
}

// Takes j, queued in q, out for delivery.
static void queueDeliver(queue *q, job *j) {
    queueUnlink(q, j);
    jobDeliver(j);
    q->jobs_out++;
    q->atime = static_cast<uint32_t>(server.unixtime);
}

job *queueFetchJob(queue *q, unsigned long *qlen) {
    job *j = queueFirst(q);
    if (j == nullptr) {
        return nullptr;
    }
    queueDeliver(q, j);
    if (qlen != nullptr) {
        *qlen = q->len;
    }
    return j;
}

// Jobs a fetch for a node that cannot read extensions passes over, at most:
// bounded so that a long run of such jobs cannot stall the loop.
static constexpr int QUEUE_PLAIN_FETCH_SKIP_MAX = 1000;

static uint32_t queueFetchJobsWithinGeneric(queue *q, uint32_t max, uint64_t room, job **jobs, bool plain) {
    uint32_t fetched = 0;
    int skipped = 0;
    job *j = queueFirst(q);
    while (fetched < max && j != nullptr) {
        job *next = queueNext(q, j);
        if (plain && jobGetExt(j) != nullptr) {
            // Left queued here, in its place.
            if (++skipped >= QUEUE_PLAIN_FETCH_SKIP_MAX) {
                break;
            }
            j = next;
            continue;
        }
        uint64_t size = serializedJobLength(j) + CLUSTER_NAMELEN;
        if (size > room) {
            break;
        }
        room -= size;
        queueDeliver(q, j);
        jobs[fetched++] = j;
        j = next;
    }
    return fetched;
}

uint32_t queueFetchJobsWithin(queue *q, uint32_t max, uint64_t room, job **jobs) {
    return queueFetchJobsWithinGeneric(q, max, room, jobs, false);
}

uint32_t queueFetchPlainJobsWithin(queue *q, uint32_t max, uint64_t room, job **jobs) {
    return queueFetchJobsWithinGeneric(q, max, room, jobs, true);
}

job *queueNameFetchJob(robj *qname, unsigned long *qlen) {
    queue *q = lookupQueue(qname);
    return q != nullptr ? queueFetchJob(q, qlen) : nullptr;
}

void signalQueueAsReady(queue *q) {
    if (q->clients == nullptr || listLength(q->clients) == 0) {
        return;
    }
    // The set takes a reference only for a name it did not hold yet.
    if (dictAdd(server.ready_queues, q->name, nullptr) == DICT_OK) {
        incrRefCount(q->name);
    }
}

// ---------------------------------------------------------------------------
// Delivery limits and dead letters.

static const char *deadLetterReasonName(int reason) {
    return reason == JOB_DL_REASON_FAILED ? "failed" : "max-deliveries";
}

// The counters of the queue a job is (or was last) queued in, created with
// the queue when needed: an active job's queue may have been collected.
static queueExt *queueExtFor(robj *name) {
    queue *q = lookupQueue(name);
    if (q == nullptr) {
        q = createQueue(name);
    }
    return queueGetOrCreateExt(q);
}

void deadLetterJob(job *j, int reason) {
    jobRare *r = jobGetRare(j);
    serverAssert(r != nullptr && !jobIsDeadLettered(j));
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    queueExtFor(j->queue)->dead_lettered++;
    serverLog(LL_NOTICE, "Job %.*s dead-lettered from %s to %s (%s, %lld deliveries)", JOB_ID_LEN, jobGetId(j).s,
              objectSds(j->queue), objectSds(r->dead_letter),
              deadLetterReasonName(reason), jobDeliveries(j));
    jobMarkDeadLettered(j, reason, true);
    // A first queueing in the dead-letter queue: not a re-delivery, so the
    // counters stay as they are; the holders learn the move itself.
    serverAssert(enqueueJobInQueue(j, nullptr, 0) == C_OK);
    clusterBroadcastQueued(j, CLUSTERMSG_FLAG0_DEADLETTER, static_cast<uint32_t>(reason));
    AOFLoadJob(j);
}

void removeJobAtLimit(job *j) {
    queueExtFor(j->queue)->removed_at_limit++;
    serverLog(LL_NOTICE, "Job %.*s removed from %s at its delivery limit (%lld deliveries)", JOB_ID_LEN, jobGetId(j).s,
              objectSds(j->queue), jobDeliveries(j));
    acknowledgeJobLocally(j);
}

void redriveJob(job *j) {
    serverAssert(jobIsDeadLettered(j));
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    jobMarkRedriven(j, true);
    serverLog(LL_NOTICE, "Job %.*s sent back to %s", JOB_ID_LEN, jobGetId(j).s, objectSds(j->queue));
    serverAssert(enqueueJobInQueue(j, nullptr, 0) == C_OK);
    clusterBroadcastQueued(j, CLUSTERMSG_FLAG0_REDRIVE);
    AOFLoadJob(j);
}

void receiveJobMoved(job *j, bool deadletter, int reason) {
    if (jobGetRare(j) == nullptr || jobIsDeadLettered(j) == deadletter) {
        return;
    }
    // The reason comes from a peer: only the two known ones are kept.
    reason = reason == JOB_DL_REASON_FAILED ? JOB_DL_REASON_FAILED : JOB_DL_REASON_MAX_DELIVERIES;
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    if (deadletter) {
        queueExtFor(j->queue)->dead_lettered++;
        serverLog(LL_NOTICE, "Job %.*s dead-lettered from %s by another holder (%s)", JOB_ID_LEN, jobGetId(j).s,
                  objectSds(j->queue), deadLetterReasonName(reason));
        jobMarkDeadLettered(j, reason, false);
    } else {
        jobMarkRedriven(j, false);
    }
    // A job still waiting for its copies is logged, as it is now, once they
    // exist.
    if (j->state == JOB_STATE_ACTIVE) {
        AOFLoadJob(j);
    }
}

robj *queueKnownDeadLetterName(const queue *q, robj *name) {
    if (q == nullptr || q->ext == nullptr || q->ext->dead_letter_names == nullptr) {
        return nullptr;
    }
    listIter li;
    listRewind(q->ext->dead_letter_names, &li);
    while (listNode *ln = listNext(&li)) {
        robj *known = static_cast<robj *>(listNodeValue(ln));
        if (equalStringObjects(known, name)) {
            return known;
        }
    }
    return nullptr;
}

void queueCountBackoff(job *j) {
    queueExtFor(j->queue)->backed_off++;
}

// ---------------------------------------------------------------------------
// Collection.

int GCQueue(queue *q, uint32_t max_idle_seconds) {
    int64_t idle = static_cast<int64_t>(server.unixtime) - static_cast<int64_t>(q->atime);
    if (idle < static_cast<int64_t>(max_idle_seconds)) {
        return C_ERR;
    }
    if (q->clients != nullptr && listLength(q->clients) != 0) {
        return C_ERR;
    }
    if (queueLength(q) != 0) {
        return C_ERR;
    }
    if (q->flags & QUEUE_FLAG_PAUSED_ALL) {
        return C_ERR;
    }
    destroyQueue(q->name);
    return C_OK;
}

int evictIdleQueues() {
    long long start = ustime();
    uint32_t max_idle = QUEUE_MAX_IDLE_TIME;
    int level = getMemoryWarningLevel();
    if (level >= 2) {
        max_idle = 2;
    } else if (level > 0) {
        max_idle = 10;
    }

    long sampled = 0;
    int destroyed = 0;
    while (dictSize(server.queues) != 0) {
        dictEntry *de = dictGetRandomKey(server.queues);
        queue *q = static_cast<queue *>(dictGetVal(de));
        sampled++;
        if (GCQueue(q, max_idle) == C_OK) {
            destroyed++;
        }
        // Sampling stops paying off once nine in ten picks are kept.
        if (sampled > 10 && sampled > 10L * destroyed) {
            break;
        }
        // Bounded so one pass over many idle queues cannot stall the loop.
        if (sampled % 1000 == 999 && ustime() - start > 1000) {
            break;
        }
    }
    return destroyed;
}

// ---------------------------------------------------------------------------
// Pausing.

const char *queueGetPausedStateString(uint32_t flags) {
    switch (flags & QUEUE_FLAG_PAUSED_ALL) {
    case QUEUE_FLAG_PAUSED_IN: return "in";
    case QUEUE_FLAG_PAUSED_OUT: return "out";
    case QUEUE_FLAG_PAUSED_ALL: return "all";
    default: return "none";
    }
}

void queueChangePausedState(queue *q, uint32_t flag, int set) {
    uint32_t old = q->flags;
    if (set) {
        q->flags |= flag;
    } else {
        q->flags &= ~flag;
    }
    // Jobs queued while output was paused never signalled their consumers.
    if ((old & QUEUE_FLAG_PAUSED_OUT) && !(q->flags & QUEUE_FLAG_PAUSED_OUT)) {
        signalQueueAsReady(q);
    }
}

void receivePauseQueue(robj *qname, uint32_t flags) {
    queue *q = lookupQueue(qname);
    if (q == nullptr) {
        if (flags == 0) {
            return;
        }
        q = createQueue(qname);
    }
    queueChangePausedState(q, QUEUE_FLAG_PAUSED_IN, (flags & QUEUE_FLAG_PAUSED_IN) != 0);
    queueChangePausedState(q, QUEUE_FLAG_PAUSED_OUT, (flags & QUEUE_FLAG_PAUSED_OUT) != 0);
}

// PAUSE queue option [option ...]
void pauseCommand(client *c) {
    uint32_t newflags = 0;
    bool update = false;
    bool bcast = false;
    for (int j = 2; j < c->argc; j++) {
        const char *opt = objectSds(c->argv[j]);
        if (!strcasecmp(opt, "none")) {
            newflags = 0;
            update = true;
        } else if (!strcasecmp(opt, "in")) {
            newflags |= QUEUE_FLAG_PAUSED_IN;
            update = true;
        } else if (!strcasecmp(opt, "out")) {
            newflags |= QUEUE_FLAG_PAUSED_OUT;
            update = true;
        } else if (!strcasecmp(opt, "all")) {
            newflags = QUEUE_FLAG_PAUSED_ALL;
            update = true;
        } else if (!strcasecmp(opt, "state")) {
            // Reports only.
        } else if (!strcasecmp(opt, "bcast")) {
            bcast = true;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }

    queue *q = lookupQueue(c->argv[1]);
    if (update) {
        if (q == nullptr && newflags != 0) {
            q = createQueue(c->argv[1]);
        }
        if (q != nullptr) {
            queueChangePausedState(q, QUEUE_FLAG_PAUSED_IN, (newflags & QUEUE_FLAG_PAUSED_IN) != 0);
            queueChangePausedState(q, QUEUE_FLAG_PAUSED_OUT, (newflags & QUEUE_FLAG_PAUSED_OUT) != 0);
        }
    }
    uint32_t state = q != nullptr ? q->flags : 0;
    if (bcast) {
        clusterBroadcastPause(c->argv[1], state);
    }
    addReplyStatus(c, queueGetPausedStateString(state));
}

// ---------------------------------------------------------------------------
// Federation: import rate, responders, asking for jobs.

uint32_t getQueueImportRate(queue *q) {
    if (server.mstime - q->current_import_jobs_time > QUEUE_IMPORT_RATE_VALIDITY) {
        return 0;
    }
    mstime_t period = server.mstime - q->prev_import_jobs_time;
    if (period < QUEUE_IMPORT_MIN_PERIOD) {
        period = QUEUE_IMPORT_MIN_PERIOD;
    }
    double jobs = static_cast<double>(q->current_import_jobs_count) + q->prev_import_jobs_count;
    return static_cast<uint32_t>(std::ceil(jobs * 1000 / static_cast<double>(period)));
}

void updateQueueImportRate(queue *q) {
    if (server.mstime - q->current_import_jobs_time <= QUEUE_IMPORT_WINDOW) {
        q->current_import_jobs_count++;
        return;
    }
    q->prev_import_jobs_time = q->current_import_jobs_time;
    q->prev_import_jobs_count = q->current_import_jobs_count;
    q->current_import_jobs_time = server.mstime;
    q->current_import_jobs_count = 1;
}

unsigned long getQueueValidResponders(queue *q) {
    if (q->needjobs_responders == nullptr) {
        return 0;
    }
    dictIterator *di = dictGetSafeIterator(q->needjobs_responders);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        int64_t last = dictGetSignedIntegerVal(de);
        if (static_cast<int64_t>(server.unixtime) - last > NEEDJOBS_RESPONDER_TIMEOUT) {
            dictDelete(q->needjobs_responders, dictGetKey(de));
        }
    }
    dictReleaseIterator(di);
    return dictSize(q->needjobs_responders);
}

// min(base * 2^attempt, max) without overflowing the shift.
static mstime_t needJobsBackoff(mstime_t base, mstime_t max, uint32_t attempt) {
    mstime_t delay = base;
    for (uint32_t i = 0; i < attempt && delay < max; i++) {
        delay *= 2;
    }
    return delay < max ? delay : max;
}

static bool myselfLeaving() {
    return myself != nullptr && (myself->flags & CLUSTER_NODE_LEAVING);
}

void needJobsForQueue(queue *q, int type) {
    mstime_t now = mstime();
    if (myselfLeaving()) {
        return;
    }
    uint32_t rate = getQueueImportRate(q);
    // A queue that was not fed by imports has nobody to ask when it drains.
    if (rate == 0 && type == NEEDJOBS_REACHED_ZERO) {
        return;
    }
    unsigned long responders = getQueueValidResponders(q);

    // Ask recent responders for what the import rate says each one supplies.
    int toask = NEEDJOBS_MIN_REQUEST;
    if (responders > 0 && rate / responders > 4) {
        unsigned long share = rate / responders;
        toask = share > static_cast<unsigned long>(NEEDJOBS_MAX_REQUEST) ? NEEDJOBS_MAX_REQUEST
                                                                         : static_cast<int>(share);
    }

    mstime_t bcast_delay = needJobsBackoff(NEEDJOBS_BCAST_DELAY, NEEDJOBS_BCAST_MAX_DELAY,
                                           q->needjobs_bcast_attempt);
    if (now - q->needjobs_bcast_time > bcast_delay) {
        q->needjobs_bcast_time = now;
        q->needjobs_bcast_attempt++;
        if (server.cluster != nullptr) {
            clusterSendNeedJobs(q->name, 1, server.cluster->nodes);
        }
    }

    mstime_t adhoc_delay = needJobsBackoff(NEEDJOBS_ADHOC_DELAY, NEEDJOBS_ADHOC_MAX_DELAY,
                                           q->needjobs_adhoc_attempt);
    if (type != NEEDJOBS_REACHED_ZERO && now - q->needjobs_adhoc_time <= adhoc_delay) {
        return;
    }
    if (responders > 0) {
        q->needjobs_adhoc_time = now;
        q->needjobs_adhoc_attempt++;
        clusterSendNeedJobs(q->name, toask, q->needjobs_responders);
    }
}

void needJobsForQueueName(robj *qname, int type) {
    queue *q = lookupQueue(qname);
    if (q == nullptr) {
        q = createQueue(qname);
    }
    needJobsForQueue(q, type);
}

int clientsCronSendNeedJobs(client *c) {
    if (!(c->flags & CLIENT_BLOCKED) || c->btype != BLOCKED_QUEUES) {
        return 0;
    }
    dictIterator *di = dictGetIterator(c->bpop.queues);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        needJobsForQueueName(static_cast<robj *>(dictGetKey(de)), NEEDJOBS_CLIENTS_WAITING);
    }
    dictReleaseIterator(di);
    return 0;
}

void receiveNeedJobs(clusterNode *node, robj *qname, uint32_t count) {
    queue *q = lookupQueue(qname);
    if (q == nullptr || queueLength(q) == 0) {
        return;
    }
    // A node importing jobs for the queue itself has none to spare.
    if (getQueueImportRate(q) != 0 || (q->flags & QUEUE_FLAG_PAUSED_OUT)) {
        return;
    }
    // Without a link the answer could not leave, and jobs with retry 0
    // would be deleted here without living anywhere else.
    if (node->link == nullptr) {
        return;
    }
    unsigned long qlen = queueLength(q);
    unsigned long tosend = count > static_cast<uint32_t>(NEEDJOBS_MAX_REQUEST) ? NEEDJOBS_MAX_REQUEST : count;
    if (tosend * 2 > qlen) {
        tosend = qlen / 2;
    }
    if (tosend == 0) {
        tosend = 1;
    }

    // The answer is one message: jobs that would carry it past the size any
    // node accepts stay queued here. Without this bound the message would be
    // refused after the jobs had left the queue, and those with retry 0
    // would be lost.
    // A node that cannot read job extensions would refuse those jobs.
    job *jobs[NEEDJOBS_MAX_REQUEST];
    uint64_t room = CLUSTERMSG_MAX_LEN - CLUSTERMSG_VAR_MIN_LEN;
    uint32_t fetched = clusterNodeReadsJobExt(node)
                           ? queueFetchJobsWithin(q, static_cast<uint32_t>(tosend), room, jobs)
                           : queueFetchPlainJobsWithin(q, static_cast<uint32_t>(tosend), room, jobs);
    bool added[NEEDJOBS_MAX_REQUEST];
    for (uint32_t i = 0; i < fetched; i++) {
        // The requester becomes a holder: whichever of the two sees the
        // acknowledgement must be able to tell the other.
        added[i] = nodeSetAdd(&jobs[i]->nodes_delivered, node);
    }
    if (fetched == 0) {
        return;
    }
    if (clusterSendYourJobs(node, jobs, fetched) == C_ERR) {
        // Not sent (the bounds above leave no known way): every job stays
        // here, and the requester is a holder only of what it held before.
        for (uint32_t i = 0; i < fetched; i++) {
            if (added[i]) {
                nodeSetRemove(&jobs[i]->nodes_delivered, node);
            }
        }
        return;
    }
    // A job that is never queued again lives only on the requester now;
    // the others stay here, active, until acknowledged or re-queued. Their
    // new holder is logged, so that a restart from the AOF still knows whom
    // to tell of an acknowledgement.
    for (uint32_t i = 0; i < fetched; i++) {
        if (jobs[i]->retry == 0) {
            unregisterJob(jobs[i]);
            freeJob(jobs[i]);
        } else if (added[i]) {
            AOFLoadJob(jobs[i]);
        }
    }
}

void receiveYourJobs(clusterNode *node, uint32_t numjobs, const unsigned char *serializedjobs,
                     uint32_t serializedlen) {
    const unsigned char *p = serializedjobs;
    size_t left = serializedlen;
    for (uint32_t i = 0; i < numjobs && left > 0; i++) {
        const unsigned char *next = nullptr;
        decodeError err;
        job *j = deserializeJob(p, left, &next, SER_MESSAGE, &err);
        if (j == nullptr) {
            serverLog(LL_WARNING, "Job record rejected: %s %s.", err.field, err.reason);
            serverLog(LL_WARNING, "The %d-th job received via YOURJOBS from %.40s is corrupted.",
                      static_cast<int>(i + 1), node->name);
            return;
        }
        if (next == nullptr) {
            left = 0;
        } else {
            left -= static_cast<size_t>(next - p);
            p = next;
        }

        // This node holds the job now, and the collection of its
        // acknowledgement counts on that.
        nodeSetAdd(&j->nodes_delivered, myself);
        j = jobTakeInCopy(j, node);
        // An acknowledged job, or one whose replication is still awaited
        // here, must not be handed to consumers.
        if (j == nullptr || j->state != JOB_STATE_ACTIVE) {
            continue;
        }

        // A first queueing here, not news to the other holders.
        jobHandOver(j, server.mstime);
        if (enqueueJob(j, 0) == C_OK) {
            queue *q = lookupQueue(j->queue);
            if (q == nullptr) {
                q = createQueue(j->queue);
            }
            if (q->needjobs_responders == nullptr) {
                q->needjobs_responders = dictCreate(&clusterNodesDictType, nullptr);
            }
            dictEntry *de = dictFind(q->needjobs_responders, node);
            if (de == nullptr) {
                de = dictAddRaw(q->needjobs_responders, node);
                q->needjobs_bcast_attempt = 0;
            }
            dictSetSignedIntegerVal(de, static_cast<int64_t>(server.unixtime));
            updateQueueImportRate(q);
            q->needjobs_adhoc_attempt = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// ENQUEUE, NACK, DEQUEUE, WORKING.

// Parses a trailing "DELAY s" of NACK; *ids is the number of IDs before it.
static int parseNackDelay(client *c, int *ids, long long *delay) {
    *ids = c->argc - 1;
    *delay = -1;
    if (c->argc >= 3 && sdsEncodedObject(c->argv[c->argc - 2]) &&
        !strcasecmp(objectSds(c->argv[c->argc - 2]), "delay")) {
        long long v;
        if (getLongLongFromObject(c->argv[c->argc - 1], &v) != C_OK || v < 0 || v > UINT32_MAX) {
            addReplyError(c, "DELAY must be a non negative number of seconds");
            return C_ERR;
        }
        *delay = v;
        *ids = c->argc - 3;
    }
    return C_OK;
}

// One NACK: queued again now, or, with back-off or a DELAY, after the wait.
// Returns true when the job was queued, planned, dead-lettered or removed.
static bool nackJob(job *j, long long delay) {
    if (j->state != JOB_STATE_ACTIVE || !jobCanBeQueued(j)) {
        return false;
    }
    mstime_t wait = 0;
    if (delay >= 0) {
        wait = delay * 1000;
    } else if (const jobExt *x = jobGetExt(j); x != nullptr && (x->xflags & JOB_XFLAG_BACKOFF)) {
        wait = jobRetryPeriod(j);
    }
    if (wait == 0 || j->retry == 0 || jobLimitVerdict(j) != JOB_LIMIT_NONE) {
        // At its limit the job goes at once wherever the limit sends it.
        return enqueueJob(j, 1) != C_ERR;
    }
    queueCountBackoff(j);
    jobNackLater(j, wait);
    return true;
}

void enqueueGenericCommand(client *c, int nack) {
    int ids = c->argc - 1;
    long long delay = -1;
    if (nack && parseNackDelay(c, &ids, &delay) == C_ERR) {
        return;
    }
    if (validateJobIDs(c, c->argv + 1, ids) == C_ERR) {
        return;
    }
    long long enqueued = 0;
    for (int j = 1; j <= ids; j++) {
        job *jb = lookupJob(objectSds(c->argv[j]));
        if (jb == nullptr || jb->state != JOB_STATE_ACTIVE) {
            continue;
        }
        if (nack ? nackJob(jb, delay) : enqueueJob(jb, 0) != C_ERR) {
            enqueued++;
        }
    }
    addReplyLongLong(c, enqueued);
}

// ENQUEUE jobid [jobid ...]
void enqueueCommand(client *c) {
    enqueueGenericCommand(c, 0);
}

// NACK jobid [jobid ...] [DELAY s]
void nackCommand(client *c) {
    enqueueGenericCommand(c, 1);
}

// DEADLETTER jobid [jobid ...]: a consumer knows the jobs can never succeed.
void deadletterCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long done = 0;
    for (int i = 1; i < c->argc; i++) {
        job *j = lookupJob(objectSds(c->argv[i]));
        if (j == nullptr || (j->state != JOB_STATE_ACTIVE && j->state != JOB_STATE_QUEUED) ||
            jobIsDeadLettered(j)) {
            continue;
        }
        if (jobGetRare(j) != nullptr) {
            deadLetterJob(j, JOB_DL_REASON_FAILED);
        } else {
            serverLog(LL_NOTICE, "Job %.*s failed by a consumer and removed (no dead-letter queue)", JOB_ID_LEN,
                      jobGetId(j).s);
            acknowledgeJobLocally(j);
        }
        done++;
    }
    addReplyLongLong(c, done);
}

// REDRIVE jobid [jobid ...] | REDRIVE QUEUE dlq [COUNT n]
void redriveCommand(client *c) {
    if (c->argc >= 3 && sdsEncodedObject(c->argv[1]) && !strcasecmp(objectSds(c->argv[1]), "queue")) {
        long long count = -1;
        if (c->argc == 5 && sdsEncodedObject(c->argv[3]) && !strcasecmp(objectSds(c->argv[3]), "count")) {
            if (getLongLongFromObject(c->argv[4], &count) != C_OK || count < 1) {
                addReplyError(c, "COUNT must be a positive number");
                return;
            }
        } else if (c->argc != 3) {
            addReply(c, shared.syntaxerr);
            return;
        }
        queue *q = lookupQueue(c->argv[2]);
        long long done = 0;
        // Jobs redriven leave this queue, so the walk always restarts at a
        // job still in it; those not dead-lettered stay and are skipped.
        job *j = q != nullptr ? queueFirst(q) : nullptr;
        while (j != nullptr && (count < 0 || done < count)) {
            job *next = queueNext(q, j);
            if (jobIsDeadLettered(j)) {
                redriveJob(j);
                done++;
            }
            j = next;
        }
        addReplyLongLong(c, done);
        return;
    }
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long done = 0;
    for (int i = 1; i < c->argc; i++) {
        job *j = lookupJob(objectSds(c->argv[i]));
        if (j != nullptr && (j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED) && jobIsDeadLettered(j)) {
            redriveJob(j);
            done++;
        }
    }
    addReplyLongLong(c, done);
}

// DEQUEUE jobid [jobid ...]
void dequeueCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long dequeued = 0;
    for (int j = 1; j < c->argc; j++) {
        job *jb = lookupJob(objectSds(c->argv[j]));
        if (jb != nullptr && jb->state == JOB_STATE_QUEUED && dequeueJob(jb) == C_OK) {
            dequeued++;
        }
    }
    addReplyLongLong(c, dequeued);
}

// WORKING jobid
void workingCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, 1) == C_ERR) {
        return;
    }
    job *j = lookupJob(objectSds(c->argv[1]));
    if (j == nullptr) {
        addReplySds(c, sdsnew("-NOJOB Job not known in the context of this node.\r\n"));
        return;
    }

    // Postponing is refused in the second half of the job's life, so that a
    // stuck consumer cannot keep a job from ever being re-delivered.
    mstime_t created = static_cast<mstime_t>(j->ctime / 1000000);
    mstime_t lifetime = static_cast<mstime_t>(j->etime) * 1000 - created;
    if (lifetime > 0 && server.mstime - created > lifetime / 2) {
        addReplySds(c, sdsnew("-TOOLATE Half of job TTL already elapsed, you are no longer allowed "
                              "to postpone the next delivery.\r\n"));
        return;
    }

    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    jobPostponeRequeue(j);
    clusterBroadcastWorking(j);
    addReplyLongLong(c, j->retry);
}

// ---------------------------------------------------------------------------
// QLEN, QPEEK, QSTAT, QSCAN.

// QLEN queue
void qlenCommand(client *c) {
    addReplyLongLong(c, static_cast<long long>(queueNameLength(c->argv[1])));
}

// QPEEK queue count: the count oldest jobs, or with a negative count the
// |count| newest, newest first. Nothing is delivered.
void qpeekCommand(client *c) {
    long long count;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) {
        return;
    }
    bool newest = count < 0;
    unsigned long long wanted = newest ? 0ULL - static_cast<unsigned long long>(count)
                                       : static_cast<unsigned long long>(count);

    queue *q = lookupQueue(c->argv[1]);
    unsigned long len = queueLength(q);
    if (len == 0) {
        addReply(c, shared.emptymultibulk);
        return;
    }
    // The length is known beforehand, so no deferred header is needed.
    unsigned long returned = wanted < len ? static_cast<unsigned long>(wanted) : len;
    addReplyMultiBulkLen(c, static_cast<long>(returned));
    job *j = newest ? queueLast(q) : queueFirst(q);
    for (unsigned long i = 0; i < returned; i++) {
        addReplyJob(c, j, GETJOB_FLAG_NONE);
        j = newest ? queuePrev(q, j) : queueNext(q, j);
    }
}

// Seconds since then by the wall clock, 0 when the clock went back.
static long long secondsSince(uint32_t then) {
    long long elapsed = static_cast<long long>(time(nullptr)) - static_cast<long long>(then);
    return elapsed < 0 ? 0 : elapsed;
}

// QSTAT queue
void qstatCommand(client *c) {
    queue *q = lookupQueue(c->argv[1]);
    if (q == nullptr) {
        addReply(c, shared.nullmultibulk);
        return;
    }
    addReplyMultiBulkLen(c, q->ext != nullptr ? 28 : 20);
    addReplyBulkCString(c, "name");
    addReplyBulk(c, q->name);
    addReplyBulkCString(c, "len");
    addReplyLongLong(c, static_cast<long long>(queueLength(q)));
    addReplyBulkCString(c, "age");
    addReplyLongLong(c, secondsSince(q->ctime));
    addReplyBulkCString(c, "idle");
    addReplyLongLong(c, secondsSince(q->atime));
    addReplyBulkCString(c, "blocked");
    addReplyLongLong(c, q->clients != nullptr ? static_cast<long long>(listLength(q->clients)) : 0);
    addReplyBulkCString(c, "import-from");
    if (q->needjobs_responders == nullptr) {
        addReply(c, shared.emptymultibulk);
    } else {
        addReplyMultiBulkLen(c, static_cast<long>(dictSize(q->needjobs_responders)));
        dictIterator *di = dictGetIterator(q->needjobs_responders);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            const clusterNode *n = static_cast<const clusterNode *>(dictGetKey(de));
            addReplyBulkCBuffer(c, n->name, CLUSTER_NAMELEN);
        }
        dictReleaseIterator(di);
    }
    addReplyBulkCString(c, "import-rate");
    addReplyLongLong(c, getQueueImportRate(q));
    addReplyBulkCString(c, "jobs-in");
    addReplyLongLong(c, static_cast<long long>(q->jobs_in));
    addReplyBulkCString(c, "jobs-out");
    addReplyLongLong(c, static_cast<long long>(q->jobs_out));
    addReplyBulkCString(c, "pause");
    addReplyBulkCString(c, queueGetPausedStateString(q->flags));
    if (const queueExt *x = q->ext) {
        addReplyBulkCString(c, "dead-lettered");
        addReplyLongLong(c, static_cast<long long>(x->dead_lettered));
        addReplyBulkCString(c, "removed-at-limit");
        addReplyLongLong(c, static_cast<long long>(x->removed_at_limit));
        addReplyBulkCString(c, "backed-off");
        addReplyLongLong(c, static_cast<long long>(x->backed_off));
        addReplyBulkCString(c, "dead-letter-queues");
        unsigned long n = x->dead_letter_names != nullptr ? listLength(x->dead_letter_names) : 0;
        addReplyMultiBulkLen(c, static_cast<long>(n));
        if (n > 0) {
            listIter li;
            listRewind(x->dead_letter_names, &li);
            while (listNode *ln = listNext(&li)) {
                addReplyBulk(c, static_cast<robj *>(listNodeValue(ln)));
            }
        }
    }
}

// QSCAN filters; -1 turns one off.
struct qscanFilter {
    long minlen;     // skip queues shorter than this
    long maxlen;     // skip queues longer than this
    long importrate; // skip queues importing fewer jobs per second
};

struct qscanState {
    list *names;              // matching names, one reference each
    const qscanFilter *filter;
};

static void qscanCallback(void *privdata, const dictEntry *de) {
    qscanState *st = static_cast<qscanState *>(privdata);
    queue *q = static_cast<queue *>(dictGetVal(de));
    const qscanFilter *f = st->filter;
    long long len = static_cast<long long>(queueLength(q));
    if (f->minlen != -1 && len < f->minlen) {
        return;
    }
    if (f->maxlen != -1 && len > f->maxlen) {
        return;
    }
    if (f->importrate != -1 && static_cast<long long>(getQueueImportRate(q)) < f->importrate) {
        return;
    }
    incrRefCount(q->name);
    listAddNodeTail(st->names, q->name);
}

// QSCAN [cursor] [COUNT n] [BUSYLOOP] [MINLEN n] [MAXLEN n] [IMPORTRATE n]
void qscanCommand(client *c) {
    unsigned long cursor = 0;
    bool cursor_given = false;
    long count = 100;
    bool busyloop = false;
    qscanFilter filter = {.minlen = -1, .maxlen = -1, .importrate = -1};

    for (int j = 1; j < c->argc; j++) {
        const char *opt = objectSds(c->argv[j]);
        bool lastarg = j == c->argc - 1;
        long *target = nullptr;
        if (!strcasecmp(opt, "count") && !lastarg) {
            target = &count;
        } else if (!strcasecmp(opt, "minlen") && !lastarg) {
            target = &filter.minlen;
        } else if (!strcasecmp(opt, "maxlen") && !lastarg) {
            target = &filter.maxlen;
        } else if (!strcasecmp(opt, "importrate") && !lastarg) {
            target = &filter.importrate;
        }
        if (target != nullptr) {
            if (getLongFromObjectOrReply(c, c->argv[++j], target, nullptr) != C_OK) {
                return;
            }
        } else if (!strcasecmp(opt, "busyloop")) {
            busyloop = true;
        } else if (cursor_given) {
            addReply(c, shared.syntaxerr);
            return;
        } else {
            if (parseScanCursorOrReply(c, c->argv[j], &cursor) != C_OK) {
                return;
            }
            cursor_given = true;
        }
    }

    // COUNT is bounded here only so that the budget cannot overflow either
    // way; a COUNT below 1 still scans one step.
    long budget = count <= 0 ? 0 : count > LONG_MAX / 10 ? LONG_MAX : count * 10;
    qscanState st = {.names = listCreate(), .filter = &filter};
    do {
        cursor = dictScan(server.queues, cursor, qscanCallback, &st);
        budget--;
    } while (cursor != 0 &&
             (busyloop || (static_cast<long>(listLength(st.names)) < count && budget > 0)));

    addReplyMultiBulkLen(c, 2);
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%lu", cursor);
    addReplyBulkCBuffer(c, buf, static_cast<size_t>(len));
    addReplyMultiBulkLen(c, static_cast<long>(listLength(st.names)));
    listNode *ln;
    while ((ln = listFirst(st.names)) != nullptr) {
        robj *name = static_cast<robj *>(listNodeValue(ln));
        addReplyBulk(c, name);
        decrRefCount(name);
        listDelNode(st.names, ln);
    }
    listRelease(st.names);
}
