#pragma once
// Blocking of clients and the GETJOB command. A client blocks either as a
// consumer waiting for a job on one or more queues (BLOCKED_QUEUES) or as a
// producer waiting for the replication of its job (BLOCKED_JOB_REPL, the job
// module's ADDJOB). While blocked (CLIENT_BLOCKED) its input is buffered but
// not executed; once unblocked (CLIENT_UNBLOCKED, in
// server.unblocked_clients) the commands pipelined behind the blocking one
// run before the loop next sleeps (processUnblockedClients, with the input
// processing in networking.h).
//
// The per-client state is the `bpop` field (`blockingState`, server.h);
// the server-wide state is server.bpop_blocked_clients,
// server.unblocked_clients and server.ready_queues. A consumer is linked
// into the `clients` list of every queue it waits on, and bpop.queues maps
// each such name to its node in that list, so that unblocking costs O(1)
// per queue.
//
// Thread safety: none; main thread only.

#include <cstdint>

#include "object.h"
#include "util.h"

struct client;
struct job;

// GETJOB reply options (bpop.flags and addReplyJob).
enum : uint64_t {
    GETJOB_FLAG_NONE = 0,
    GETJOB_FLAG_WITHCOUNTERS = 1 << 0, // add "nacks" and "additional-deliveries"
};

// Units of getTimeoutFromObjectOrReply.
enum : int {
    UNIT_SECONDS = 0,
    UNIT_MILLISECONDS = 1,
};

// Parses a relative timeout in the given unit into an absolute deadline in
// milliseconds (0 for 0: no deadline). On a malformed or negative value it
// replies the error and returns C_ERR.
int getTimeoutFromObjectOrReply(client *c, robj *object, mstime_t *timeout, int unit);

// ---------------------------------------------------------------------------
// Blocking framework.

// Marks the client blocked with that type and counts it.
void blockClient(client *c, int btype);
// Releases what the client waited for (by type), clears the blocked state
// and, when input waits behind the blocking command, queues the client in
// server.unblocked_clients. Any reply must already have been added.
void unblockClient(client *c);
// Adds the time-out reply of the client's blocking type.
void replyToBlockedClientTimedOut(client *c);

// ---------------------------------------------------------------------------
// Consumers.

// GETJOB [NOHANG] [TIMEOUT ms] [COUNT count] [WITHCOUNTERS] FROM queue ...
void getjobCommand(client *c);
// Blocks the consumer on the numqueues names of queues (created when
// missing; a name given twice counts once) until timeout (absolute ms, 0 =
// none); flags are the GETJOB_FLAG_* reply options.
void blockForJobs(client *c, robj **queues, int numqueues, mstime_t timeout, uint64_t flags);
// Removes the consumer from every queue it waits on; a queue left without
// consumers may be collected.
void unblockClientBlockedForJobs(client *c);
// Serves, oldest waiter first and one job each, the consumers blocked on the
// queues in server.ready_queues, then empties that set. Run after every
// executed command and before the loop sleeps.
void handleClientsBlockedOnQueues();
// Appends one job as an array: queue, ID, body, and with
// GETJOB_FLAG_WITHCOUNTERS also "nacks", num_nacks, "additional-deliveries",
// num_deliv.
void addReplyJob(client *c, job *j, uint64_t flags);
