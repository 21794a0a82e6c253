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
    // From now on nodes_confirmed collects the nodes that confirmed the
    // acknowledgement, not the copies.
    jobAcknowledge(j);
    AOFAckJob(j);
}

mstime_t getNextGCRetryTime(const job *j) {
    mstime_t period = JOB_GC_RETRY_MIN_PERIOD << j->gc_retry;
    if (period > JOB_GC_RETRY_MAX_PERIOD) {
        period = JOB_GC_RETRY_MAX_PERIOD;
    }
    return server.mstime + period + randomTimeError(500);
}

// True when no other node ever heard of the job (holders are never dropped
// from the set).
static bool heldHereAlone(const job *j) {
    return nodeSetSize(&j->nodes_delivered) == 1 && nodeSetFind(&j->nodes_delivered, myself->name) != nullptr;
}

// Removes a collected job here only; the reason goes to the log.
static void deleteAckedJob(job *j, const char *reason) {
    serverLog(LL_VERBOSE, "Deleting %.*s: %s", JOB_ID_LEN, jobGetId(j).s, reason);
    // Only another node can bring a late copy or message back, so a job
    // held here alone need not be remembered.
    if (!heldHereAlone(j)) {
        ackMemoAdd(jobGetId(j).s);
    }
    unregisterJob(j);
    freeJob(j);
}

// An active or queued job held here alone is collected by its
// acknowledgement at once: the same log lines and the same AOF record as
// acknowledging it and then collecting it, without first scheduling a
// collection that would find nobody to ask. False, changing nothing, for
// any other job.
static bool collectAloneOnAck(job *j) {
    if ((j->state != JOB_STATE_ACTIVE && j->state != JOB_STATE_QUEUED) || !heldHereAlone(j)) {
        return false;
    }
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    serverLog(LL_VERBOSE, "GC %.*s", JOB_ID_LEN, jobGetId(j).s);
    deleteAckedJob(j, "all nodes reached in tryJobGC()"); // unregistering logs it as deleted in the AOF
    return true;
}

int tryJobGC(job *j) {
    if (j->state != JOB_STATE_ACKED) {
        return 0;
    }
    size_t delivered = nodeSetSize(&j->nodes_delivered);
    serverLog(LL_VERBOSE, "GC %.*s", JOB_ID_LEN, jobGetId(j).s);
    jobCountGCAttempt(j);
    jobStartConfirmations(j);

    if (delivered == 0) {
        // A placeholder: alone in the cluster there is nobody to tell.
        if (server.cluster->size == 1) {
            deleteAckedJob(j, "all nodes reached in tryJobGC()");
            return 1;
        }
    } else if (nodeSetSize(j->nodes_confirmed) >= delivered) {
        deleteAckedJob(j, "all nodes reached in tryJobGC()");
        return 1;
    }

    // A placeholder does not know who holds the job: ask everybody.
    if (delivered == 0) {
        dictIterator *di = dictGetIterator(server.cluster->nodes);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            clusterNode *node = static_cast<clusterNode *>(dictGetVal(de));
            if (nodeSetFind(j->nodes_confirmed, node->name) == nullptr) {
                clusterSendSetAck(node, j);
            }
        }
        dictReleaseIterator(di);
        return 0;
    }
    nodeSetIterator it;
    nodeSetIterInit(&it, &j->nodes_delivered);
    while (clusterNode *node = nodeSetNext(&it)) {
        if (nodeSetFind(j->nodes_confirmed, node->name) == nullptr) {
            clusterSendSetAck(node, j);
        }
    }
    nodeSetIterRelease(&it);
    return 0;
}

void gotAckReceived(clusterNode *sender, job *j, int known) {
    bool dummy_ack = nodeSetSize(&j->nodes_delivered) == 0;
    serverLog(LL_VERBOSE, "RECEIVED GOTACK FROM %.40s FOR JOB %.*s", sender->name, JOB_ID_LEN, jobGetId(j).s);
    if (j->state != JOB_STATE_ACKED) {
        return;
    }

    if (dummy_ack && known) {
        // The sender has the job and now runs the collection itself.
        deleteAckedJob(j, "authoritative node reached");
        return;
    }

    if (known || nodeSetFind(&j->nodes_delivered, sender->name) != nullptr) {
        nodeSetAdd(&j->nodes_delivered, sender);
        if (j->nodes_confirmed != nullptr) {
            nodeSetAdd(j->nodes_confirmed, sender);
        }
    }

    if (dummy_ack) {
        jobStartConfirmations(j);
        nodeSetAdd(j->nodes_confirmed, sender);
        if (nodeSetSize(j->nodes_confirmed) >= dictSize(server.cluster->nodes)) {
            deleteAckedJob(j, "dummy ACK not known cluster-wide");
        }
        return;
    }

    if (j->nodes_confirmed != nullptr && nodeSetSize(j->nodes_confirmed) >= nodeSetSize(&j->nodes_delivered)) {
        clusterBroadcastDelJob(j);
        deleteAckedJob(j, "All nodes involved acknowledged the job");
    }
}

// Registers a placeholder acknowledgement for an ID this node never saw and
// starts its collection, which asks every node.
static void createPlaceholderAck(const char *id) {
    job *job = createJob(id, JOB_STATE_ACKED, 0, 0);
    setJobTTLFromID(job);
    if (registerJob(job) == C_ERR) {
        // An ID the registry refuses (logged there) gets no placeholder.
        freeJob(job);
        return;
    }
    tryJobGC(job);
}

int acknowledgeJobLocally(job *j) {
    if (collectAloneOnAck(j)) {
        return 1;
    }
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    acknowledgeJob(j);
    return tryJobGC(j);
}

// IDs ahead of the one being looked up whose registry slot is asked for
// (the IDs are validated before the loop).
static constexpr int ACK_LOOKUP_AHEAD = 8;
static constexpr int ACK_KEYS = ACK_LOOKUP_AHEAD + 1;

// Looks up argv[i] after asking for the slot of argv[i + ACK_LOOKUP_AHEAD].
// Each ID is packed once, when its slot is asked for (the first ones when
// they are looked up), into keys, which holds the IDs in between.
static job *lookupAckArg(client *c, int i, jobIdKey (&keys)[ACK_KEYS]) {
    int ahead = i + ACK_LOOKUP_AHEAD;
    if (ahead < c->argc) {
        (void)jobIdKeyFromText(objectSds(c->argv[ahead]), &keys[ahead % ACK_KEYS]);
        prefetchJobKey(&keys[ahead % ACK_KEYS]);
    }
    if (i <= ACK_LOOKUP_AHEAD) {
        (void)jobIdKeyFromText(objectSds(c->argv[i]), &keys[i % ACK_KEYS]);
    }
    return lookupJobByKey(&keys[i % ACK_KEYS]);
}

void ackjobCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long known = 0;
    jobIdKey keys[ACK_KEYS];
    for (int i = 1; i < c->argc; i++) {
        const char *id = objectSds(c->argv[i]);
        job *j = lookupAckArg(c, i, keys);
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
        known++;
        if (collectAloneOnAck(j)) {
            continue;
        }
        if (j->state == JOB_STATE_QUEUED) {
            dequeueJob(j);
        }
        acknowledgeJob(j);
        tryJobGC(j);
    }
    addReplyLongLong(c, known);
}

void fastackCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long known = 0;
    jobIdKey keys[ACK_KEYS];
    for (int i = 1; i < c->argc; i++) {
        const char *id = objectSds(c->argv[i]);
        job *j = lookupAckArg(c, i, keys);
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
