#include "blocked.h"

#include <climits>
#include <strings.h>

#include "cluster.h"
#include "debug.h"
#include "job.h"
#include "networking.h"
#include "queue.h"
#include "server.h"

int getTimeoutFromObjectOrReply(client *c, robj *object, mstime_t *timeout, int unit) {
    long long tval;
    if (getLongLongFromObjectOrReply(c, object, &tval, "timeout is not an integer or out of range") != C_OK) {
        return C_ERR;
    }
    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return C_ERR;
    }
    if (tval > 0) {
        long long now = mstime();
        // A deadline past the 64-bit range would wrap into the past and time
        // out at once, so such a timeout is out of range.
        long long limit = LLONG_MAX - now;
        if (unit == UNIT_SECONDS) {
            limit /= 1000;
        }
        if (tval > limit) {
            addReplyError(c, "timeout is not an integer or out of range");
            return C_ERR;
        }
        if (unit == UNIT_SECONDS) {
            tval *= 1000;
        }
        tval += now;
    }
    *timeout = tval;
    return C_OK;
}

// ---------------------------------------------------------------------------
// Blocking framework.

void blockClient(client *c, int btype) {
    c->flags |= CLIENT_BLOCKED;
    c->btype = btype;
    server.bpop_blocked_clients++;
}

void unblockClient(client *c) {
    if (c->btype == BLOCKED_JOB_REPL) {
        unblockClientWaitingJobRepl(c);
    } else if (c->btype == BLOCKED_QUEUES) {
        unblockClientBlockedForJobs(c);
    } else {
        serverPanic("Unknown btype in unblockClient().");
    }
    c->btype = BLOCKED_NONE;
    c->flags &= ~CLIENT_BLOCKED;
    server.bpop_blocked_clients--;
    // Its pipelined input runs before the loop sleeps again. A client with
    // none (the common case), or being freed (no buffer), is not queued:
    // input that arrives later is run by its own read event, the client
    // being no longer blocked.
    if (!(c->flags & CLIENT_UNBLOCKED) && c->querybuf != nullptr && c->qb_pos < sdslen(c->querybuf)) {
        c->flags |= CLIENT_UNBLOCKED;
        listAddNodeTail(server.unblocked_clients, c);
    }
}

void replyToBlockedClientTimedOut(client *c) {
    if (c->btype == BLOCKED_JOB_REPL) {
        addReplySds(c, sdsnew("-NOREPL Timeout reached before replicating to the requested number of nodes\r\n"));
    } else if (c->btype == BLOCKED_QUEUES) {
        addReply(c, shared.nullmultibulk);
    } else {
        serverPanic("Unknown btype in replyToBlockedClientTimedOut().");
    }
}

// ---------------------------------------------------------------------------
// Consumers.

void addReplyJob(client *c, job *j, uint64_t flags) {
    bool counters = (flags & GETJOB_FLAG_WITHCOUNTERS) != 0;
    addReplyMultiBulkLen(c, counters ? 7 : 3);
    addReplyBulk(c, j->queue);
    addReplyBulkCBuffer(c, jobGetId(j).s, JOB_ID_LEN);
    addReplyBulkCBuffer(c, jobBody(j), jobBodyLen(j));
    if (counters) {
        addReplyBulkCString(c, "nacks");
        addReplyLongLong(c, j->num_nacks);
        addReplyBulkCString(c, "additional-deliveries");
        addReplyLongLong(c, j->num_deliv);
    }
}

static bool myselfLeaving() {
    return myself != nullptr && (myself->flags & CLUSTER_NODE_LEAVING);
}

void blockForJobs(client *c, robj **queues, int numqueues, mstime_t timeout, uint64_t flags) {
    c->bpop.timeout = timeout;
    c->bpop.flags = flags;
    for (int j = 0; j < numqueues; j++) {
        queue *q = lookupQueue(queues[j]);
        if (q == nullptr) {
            q = createQueue(queues[j]);
        }
        // The set is keyed by the queue's own name value, which outlives the
        // request's arguments; its entry remembers the client's node in the
        // queue's list so that leaving the queue costs O(1).
        dictEntry *de = dictAddRaw(c->bpop.queues, q->name);
        if (de == nullptr) {
            continue; // named twice
        }
        incrRefCount(q->name);
        if (q->clients == nullptr) {
            q->clients = listCreate();
        }
        listAddNodeTail(q->clients, c);
        dictSetVal(c->bpop.queues, de, listLast(q->clients));
    }
    blockClient(c, BLOCKED_QUEUES);
}

void unblockClientBlockedForJobs(client *c) {
    // Entries are deleted one by one rather than emptying the set, so that
    // its table stays allocated for the client's next GETJOB.
    dictIterator *di = dictGetSafeIterator(c->bpop.queues);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        robj *name = static_cast<robj *>(dictGetKey(de));
        queue *q = lookupQueue(name);
        if (q == nullptr) {
            _serverAssert("q != NULL", __FILE__, __LINE__);
        }
        listDelNode(q->clients, static_cast<listNode *>(dictGetVal(de)));
        if (listLength(q->clients) == 0) {
            listRelease(q->clients);
            q->clients = nullptr;
            // The set's key keeps the name alive if this destroys the queue.
            GCQueue(q, QUEUE_MAX_IDLE_TIME);
        }
        dictDelete(c->bpop.queues, name);
    }
    dictReleaseIterator(di);
}

void handleClientsBlockedOnQueues() {
    if (server.ready_queues == nullptr || dictSize(server.ready_queues) == 0) {
        return;
    }
    dictIterator *di = dictGetSafeIterator(server.ready_queues);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        robj *name = static_cast<robj *>(dictGetKey(de));
        queue *q = lookupQueue(name);
        if (q == nullptr || q->clients == nullptr || (q->flags & QUEUE_FLAG_PAUSED_OUT)) {
            dictDelete(server.ready_queues, name);
            continue;
        }
        // Only the clients waiting now: one job each, oldest waiter first.
        unsigned long waiting = listLength(q->clients);
        while (waiting-- > 0) {
            client *c = static_cast<client *>(listNodeValue(listFirst(q->clients)));
            unsigned long qlen;
            job *j = queueFetchJob(q, &qlen);
            if (j == nullptr) {
                break;
            }
            if (qlen == 0) {
                needJobsForQueue(q, NEEDJOBS_REACHED_ZERO);
            }
            addReplyMultiBulkLen(c, 1);
            addReplyJob(c, j, c->bpop.flags);
            unblockClient(c);
            // Unblocking the last waiter may have collected the queue.
            q = lookupQueue(name);
            if (q == nullptr || q->clients == nullptr) {
                break;
            }
        }
        // Serving never signals a queue, so nothing is added meanwhile.
        dictDelete(server.ready_queues, name);
    }
    dictReleaseIterator(di);
}

// GETJOB [NOHANG] [TIMEOUT ms] [COUNT count] [WITHCOUNTERS] FROM queue ...
void getjobCommand(client *c) {
    mstime_t timeout = 0;
    long long count = 1;
    bool nohang = false;
    uint64_t flags = GETJOB_FLAG_NONE;
    int j;
    bool from = false;

    for (j = 1; j < c->argc; j++) {
        const char *opt = objectSds(c->argv[j]);
        bool lastarg = j == c->argc - 1;
        if (!strcasecmp(opt, "nohang")) {
            nohang = true;
        } else if (!strcasecmp(opt, "withcounters")) {
            flags |= GETJOB_FLAG_WITHCOUNTERS;
        } else if (!strcasecmp(opt, "timeout") && !lastarg) {
            if (getTimeoutFromObjectOrReply(c, c->argv[j + 1], &timeout, UNIT_MILLISECONDS) != C_OK) {
                return;
            }
            j++;
        } else if (!strcasecmp(opt, "count") && !lastarg) {
            if (getLongLongFromObject(c->argv[j + 1], &count) != C_OK || count <= 0) {
                addReplyError(c, "COUNT must be a number greater than zero");
                return;
            }
            j++;
        } else if (!strcasecmp(opt, "from")) {
            from = true;
            j++;
            break;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    if (!from || j >= c->argc) {
        addReply(c, shared.syntaxerr);
        return;
    }
    robj **queues = c->argv + j;
    int numqueues = c->argc - j;

    // Passes over the queues in argument order, one job per queue per pass,
    // until count jobs are out or a pass finds nothing.
    bool known_len = count == 1; // a single job needs no deferred header
    void *deferred = nullptr;
    long long emitted = 0;
    while (true) {
        long long before = emitted;
        for (int i = 0; i < numqueues && count > 0; i++) {
            queue *q = lookupQueue(queues[i]);
            if (q == nullptr) {
                needJobsForQueueName(queues[i], NEEDJOBS_CLIENTS_WAITING);
                continue;
            }
            if ((q->flags & QUEUE_FLAG_PAUSED_OUT) || queueLength(q) == 0) {
                needJobsForQueue(q, NEEDJOBS_CLIENTS_WAITING);
                continue;
            }
            unsigned long qlen;
            job *jb = queueFetchJob(q, &qlen);
            if (qlen == 0) {
                needJobsForQueue(q, NEEDJOBS_REACHED_ZERO);
            }
            if (emitted == 0) {
                if (known_len) {
                    addReplyMultiBulkLen(c, 1);
                } else {
                    deferred = addDeferredMultiBulkLength(c);
                }
            }
            addReplyJob(c, jb, flags);
            emitted++;
            count--;
        }
        if (count == 0 || emitted == before) {
            break;
        }
    }

    if (emitted > 0) {
        if (!known_len) {
            setDeferredMultiBulkLength(c, deferred, static_cast<long>(emitted));
        }
        return;
    }
    if (nohang) {
        addReply(c, shared.nullmultibulk);
        return;
    }
    if (myselfLeaving()) {
        addReply(c, shared.leavingerr);
        return;
    }
    blockForJobs(c, queues, numqueues, timeout, flags);
}
