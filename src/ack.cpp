#include "ack.h"

#include "ackmemo.h"
#include "cluster.h"
#include "debug.h"
#include "job.h"
#include "networking.h"
#include "queue.h"
#include "server.h"

void acknowledgeJob(job *j) {
    if (j->state == JOB_STATE_ACKED) {
        return;
    }
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    j->state = JOB_STATE_ACKED;
    // From now on the set collects the nodes that confirmed the
    // acknowledgement, not the copies.
    if (j->nodes_confirmed != nullptr) {
        dictRelease(j->nodes_confirmed);
        j->nodes_confirmed = nullptr;
    }
    updateJobAwakeTime(j, 0);
    AOFAckJob(j);
}

mstime_t getNextGCRetryTime(const job *j) {
    mstime_t period = JOB_GC_RETRY_MIN_PERIOD << j->gc_retry;
    if (period > JOB_GC_RETRY_MAX_PERIOD) {
        period = JOB_GC_RETRY_MAX_PERIOD;
    }
    return server.mstime + period + randomTimeError(500);
}

// Removes an acked job here only; the reason goes to the log.
static void deleteAckedJob(job *j, const char *reason) {
    serverLog(LL_VERBOSE, "Deleting %.*s: %s", JOB_ID_LEN, j->id, reason);
    ackMemoAdd(j->id);
    unregisterJob(j);
    freeJob(j);
}

int tryJobGC(job *j) {
    if (j->state != JOB_STATE_ACKED) {
        return 0;
    }
    unsigned long delivered = dictSize(j->nodes_delivered);
    serverLog(LL_VERBOSE, "GC %.*s", JOB_ID_LEN, j->id);
    if (j->gc_retry < JOB_GC_RETRY_MAX) {
        j->gc_retry++;
    }
    if (j->nodes_confirmed == nullptr) {
        j->nodes_confirmed = dictCreate(&clusterNodesDictType, nullptr);
        dictAdd(j->nodes_confirmed, myself, myself);
    }

    if (delivered == 0) {
        // A placeholder: alone in the cluster there is nobody to tell.
        if (server.cluster->size == 1) {
            deleteAckedJob(j, "all nodes reached in tryJobGC()");
            return 1;
        }
    } else if (dictSize(j->nodes_confirmed) >= delivered) {
        deleteAckedJob(j, "all nodes reached in tryJobGC()");
        return 1;
    }

    // A placeholder does not know who holds the job: ask everybody.
    dict *targets = delivered == 0 ? server.cluster->nodes : j->nodes_delivered;
    dictIterator *di = dictGetIterator(targets);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *node = static_cast<clusterNode *>(dictGetVal(de));
        if (dictFind(j->nodes_confirmed, node->name) == nullptr) {
            clusterSendSetAck(node, j);
        }
    }
    dictReleaseIterator(di);
    return 0;
}

void gotAckReceived(clusterNode *sender, job *j, int known) {
    bool dummy_ack = dictSize(j->nodes_delivered) == 0;
    serverLog(LL_VERBOSE, "RECEIVED GOTACK FROM %.40s FOR JOB %.*s", sender->name, JOB_ID_LEN, j->id);
    if (j->state != JOB_STATE_ACKED) {
        return;
    }

    if (dummy_ack && known) {
        // The sender has the job and now runs the collection itself.
        deleteAckedJob(j, "authoritative node reached");
        return;
    }

    if (known || dictFind(j->nodes_delivered, sender->name) != nullptr) {
        dictAdd(j->nodes_delivered, sender, sender);
        if (j->nodes_confirmed != nullptr) {
            dictAdd(j->nodes_confirmed, sender, sender);
        }
    }

    if (dummy_ack) {
        if (j->nodes_confirmed == nullptr) {
            j->nodes_confirmed = dictCreate(&clusterNodesDictType, nullptr);
            dictAdd(j->nodes_confirmed, myself, myself);
        }
        dictAdd(j->nodes_confirmed, sender, sender);
        if (dictSize(j->nodes_confirmed) >= dictSize(server.cluster->nodes)) {
            deleteAckedJob(j, "dummy ACK not known cluster-wide");
        }
        return;
    }

    if (j->nodes_confirmed != nullptr && dictSize(j->nodes_confirmed) >= dictSize(j->nodes_delivered)) {
        clusterBroadcastDelJob(j);
        deleteAckedJob(j, "All nodes involved acknowledged the job");
    }
}

// Registers a placeholder acknowledgement for an ID this node never saw and
// starts its collection, which asks every node.
static void createPlaceholderAck(const char *id) {
    job *job = createJob(id, JOB_STATE_ACKED, 0, 0);
    setJobTTLFromID(job);
    serverAssert(registerJob(job) == C_OK);
    tryJobGC(job);
}

void ackjobCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long known = 0;
    for (int i = 1; i < c->argc; i++) {
        const char *id = static_cast<sds>(c->argv[i]->ptr);
        job *j = lookupJob(id);
        if (j != nullptr && j->state == JOB_STATE_WAIT_REPL) {
            // A producer still waiting on this job's replication would wait
            // forever once the job leaves that state: complete it first, as
            // an acknowledgement arriving from another node does. When that
            // hands the job to another node, the acknowledgement follows it
            // like one for a job this node does not have.
            if (jobReplicationAchieved(j) == C_ERR) {
                known++;
                j = nullptr;
            }
        }
        if (j == nullptr) {
            // Only a job with the retry bit can be delivered again by a node
            // that holds it, so only then is the acknowledgement carried on.
            if (server.cluster->size > 1 && !(myself->flags & CLUSTER_NODE_LEAVING) &&
                (getRawTTLFromJobID(id) & 1)) {
                createPlaceholderAck(id);
            }
            continue;
        }
        if (j->state == JOB_STATE_ACKED) {
            tryJobGC(j);
            continue;
        }
        if (j->state == JOB_STATE_QUEUED) {
            dequeueJob(j);
        }
        acknowledgeJob(j);
        known++;
        tryJobGC(j);
    }
    addReplyLongLong(c, known);
}

void fastackCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long known = 0;
    for (int i = 1; i < c->argc; i++) {
        const char *id = static_cast<sds>(c->argv[i]->ptr);
        job *j = lookupJob(id);
        if (j != nullptr) {
            known++;
            clusterBroadcastDelJob(j);
            unregisterJob(j);
            freeJob(j);
        } else {
            clusterBroadcastJobIDMessage(server.cluster->nodes, id, CLUSTERMSG_TYPE_DELJOB, 0, 0);
        }
    }
    addReplyLongLong(c, known);
}
