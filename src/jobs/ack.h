#pragma once
// Acknowledgement and garbage collection of jobs. ACKJOB moves a job to the
// acked state and starts a cluster-wide collection: SETACK to every node that
// may hold a copy, GOTACK answers counted in nodes_confirmed, and a final
// DELJOB once every holder knows. Attempts repeat on a growing schedule
// driven by the job scheduler. FASTACK skips all of that and deletes the job
// everywhere at once, best effort.
//
// A node asked to acknowledge an ID it has never seen creates a placeholder:
// an acked job with no queue, no body and an empty nodes_delivered, which
// exists only to carry the acknowledgement to the nodes that do know the job.
//
// Thread safety: none; main thread only.

#include "util.h"

struct client;
struct clusterNode;
struct job;

// Collection retry schedule: 1000 ms doubled per attempt, at most 3 minutes,
// each with a jitter of -250..249 ms.
inline constexpr mstime_t JOB_GC_RETRY_MIN_PERIOD = 1000;
inline constexpr mstime_t JOB_GC_RETRY_MAX_PERIOD = 180000;

// Marks the job acked: out of its queue, nodes_confirmed released, awake time
// recomputed, a DELJOB record in the AOF. Nothing for an acked job.
void acknowledgeJob(job *j);
// Time of the next collection attempt for the job's gc_retry count.
[[nodiscard]] mstime_t getNextGCRetryTime(const job *j);
// One collection attempt of an acked job; nothing for other states. Returns
// 1 when every holder had confirmed and the job was unregistered and freed
// (the caller must not touch it any more), else 0.
int tryJobGC(job *j);
// Handles a GOTACK from sender; known is the sender's "I have the job" flag.
// May broadcast DELJOB and unregister and free the job. Nothing unless acked.
void gotAckReceived(clusterNode *sender, job *j, int known);

// Acknowledges a known job here as ACKJOB would (out of its queue, then
// collected cluster-wide). Returns 1 when the job was freed at once, else 0;
// either way the caller must treat it as acknowledged. REQUIRES: active or
// queued.
int acknowledgeJobLocally(job *j);

void ackjobCommand(client *c);
void fastackCommand(client *c);
