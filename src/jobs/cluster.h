#pragma once
// Cluster bus: this node's view of the cluster and the binary messages nodes
// exchange.
//
// Owns the node table (`server.cluster`, with `myself` as the local record),
// the records removed from it, the blacklist of forgotten names, the node
// configuration file (locked for the life of the process, rewritten in
// place), the bus listeners, the message codec, the per-link send buffers,
// the send side of the job and queue messages, and the CLUSTER and HELLO
// commands.
//
// Ownership: node records belong to the cluster state. A record removed from
// the table is kept in `deleted_nodes` for the life of the process (job node
// sets may still point at it); only records still in handshake are released.
// A link belongs to its record (outbound) or to nobody (inbound).
//
// Code that changes the node table only sets bits in `todo_before_sleep`;
// clusterBeforeSleep does the work once per event loop iteration.
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>

#include "adlist.h"
#include "bytereader.h"
#include "anet.h"
#include "connection.h"
#include "dict.h"
#include "sds.h"
#include "server.h"
#include "util.h"

struct job;
struct nodeSet;
struct clusterLink;
struct clusterAuthLink;

// ---------------------------------------------------------------------------
// Node table constants.

inline constexpr int CLUSTER_NAMELEN = 40;
// Bus port = client port + CLUSTER_PORT_INCR. The client port a node
// announces is `port`, or `tls-port` when the plain listener is off (port
// 0): its clients and its bus are then both reached through that number.
inline constexpr int CLUSTER_PORT_INCR = 10000;
// Highest client port, so that the bus port stays within 65535.
inline constexpr int CLUSTER_MAX_PORT = 65535 - CLUSTER_PORT_INCR;
// A failure report is valid for this many node timeouts.
inline constexpr int CLUSTER_FAIL_REPORT_VALIDITY_MULT = 2;
// Seconds a forgotten node stays blacklisted.
inline constexpr int CLUSTER_BLACKLIST_TTL = 60;

// Cluster states (clusterState.state). Only CLUSTER_OK is ever set.
enum : uint8_t { CLUSTER_OK = 0, CLUSTER_FAIL = 1, CLUSTER_NEEDHELP = 2 };

// Node flags (clusterNode.flags). The low 16 bits travel in message headers
// and gossip entries, so the values are part of the bus protocol.
enum : uint16_t {
    CLUSTER_NODE_PFAIL = 0x01,     // "fail?": no PONG within the node timeout
    CLUSTER_NODE_FAIL = 0x02,      // "fail": quorum of reports, or a FAIL message
    CLUSTER_NODE_MYSELF = 0x04,    // "myself": the local record
    CLUSTER_NODE_HANDSHAKE = 0x08, // "handshake": provisional name, real one unknown
    CLUSTER_NODE_NOADDR = 0x10,    // "noaddr": address unknown
    CLUSTER_NODE_MEET = 0x20,      // send MEET instead of PING until the node pings back
    CLUSTER_NODE_DELETED = 0x40,   // removed from the table, kept in deleted_nodes
    CLUSTER_NODE_LEAVING = 0x80,   // "leaving": announced it leaves the cluster
    // Its headers say it reads job records with an extension (priority,
    // delivery limit, back-off, dead-letter queue). Learned from each
    // node's own headers, never from gossip; every header of this node sets
    // it. A node without it gets no such job, by replication or federation.
    CLUSTER_NODE_JOBEXT = 0x100,
};

// Deferred work bits (clusterState.todo_before_sleep).
enum : uint8_t {
    CLUSTER_TODO_UPDATE_STATE = 0x1, // recompute size
    CLUSTER_TODO_SAVE_CONFIG = 0x2,  // save the node configuration file
    CLUSTER_TODO_FSYNC_CONFIG = 0x4, // and fsync that save
};

// ---------------------------------------------------------------------------
// Records.

struct clusterNode;

// Another node's report that a node is failing.
struct clusterNodeFailReport {
    clusterNode *node; // the reporting node
    mstime_t time;     // when the report was last received
};

// One node as this node sees it. `name` comes first so that a record pointer
// is also a 40-byte key: node tables and node sets find a record by a bare
// name.
struct clusterNode {
    char name[CLUSTER_NAMELEN]; // not terminated
    mstime_t ctime;             // when this record was created
    int flags;                  // CLUSTER_NODE_*
    uint32_t set_index;         // index in node sets (nodeset.h), 0 = none; set there
    mstime_t ping_sent;         // oldest unanswered PING, 0 = none pending
    mstime_t pong_received;     // last PONG on its link
    mstime_t fail_time;         // when it last got CLUSTER_NODE_FAIL
    char ip[NET_IP_STR_LEN];    // NUL-terminated, empty when unknown
    int port;                   // client port; the bus port is port + 10000
    clusterLink *link;          // outbound connection, or null
    list *fail_reports;         // clusterNodeFailReport entries, freed by the list
};

// Link output states (clusterLink.flags). A link with bytes to send is in
// exactly one: queued for the before-sleep write, or waiting for its socket
// to take more (writable event armed).
inline constexpr int CLUSTER_LINK_PENDING_WRITE = 1 << 0;
inline constexpr int CLUSTER_LINK_WRITE_HANDLER = 1 << 1;
// The connection is not established yet (a TLS handshake runs): the link is
// on the list the cron closes once the handshake timeout passes.
inline constexpr int CLUSTER_LINK_HANDSHAKE = 1 << 2;
// An accepted link has received its first message: peer_name holds the
// sender it named.
inline constexpr int CLUSTER_LINK_PEER_NAMED = 1 << 3;

// Bytes asked of a link's socket per readable event. Every complete message
// in them is processed in that event; one read per event bounds what one
// busy peer can take of the loop.
inline constexpr size_t CLUSTER_LINK_READ_LEN = 32 * 1024;
// Output queued beyond this is written at once instead of before sleeping,
// so a burst of messages does not pile up in memory.
inline constexpr size_t CLUSTER_LINK_WRITE_THRESHOLD = 64 * 1024;

// A bus connection. An outbound link points at its record, and the record's
// `link` points back; an inbound link has no record.
//
// A link speaks for one node only: an outbound link for its record, an
// accepted one for the sender its first message named. A message naming
// any other sender is refused (and counted), so one peer cannot act on
// behalf of the others.
struct clusterLink {
    mstime_t ctime;    // when the link was created
    connection *conn;  // plain or TLS (tls-cluster), owned; null until set
    sds sndbuf;        // bytes waiting to be written, whole messages in order
    sds rcvbuf;        // bytes read and not yet processed: the start of one message
    clusterNode *node; // owning record, or null for inbound links
    int flags;         // CLUSTER_LINK_*
    listNode pending_write_node; // in the before-sleep write list while PENDING_WRITE
    clusterAuthLink *auth; // secret handshake still running (clusterauth.h), else null
    listNode handshake_node;     // in the handshake list while CLUSTER_LINK_HANDSHAKE
    char peer_name[CLUSTER_NAMELEN]; // inbound links: the node it speaks for, once PEER_NAMED
};

// The one cluster state (server.cluster).
struct clusterState {
    clusterNode *myself;          // same pointer as the global `myself`
    int state;                    // CLUSTER_OK
    int size;                     // records not in handshake, myself included
    dict *nodes;                  // the node table (clusterNodesDictType)
    dict *deleted_nodes;          // removed records, kept (clusterNodesDictType)
    dict *nodes_black_list;       // sds name -> expiry, Unix seconds, in v.s64
    int todo_before_sleep;        // CLUSTER_TODO_*
    clusterNode **reachable_nodes; // nodes usable for job replication
    int reachable_nodes_count;
    long long stats_bus_messages_sent;     // messages queued for sending
    long long stats_bus_messages_received; // messages handed to processing
    long long stats_link_handshake_failures; // links closed before their TLS handshake completed
    long long stats_forged_messages_refused; // messages naming a sender other than their link's node
};

// The local record; null until clusterInit (or a load) sets it.
extern clusterNode *myself;

// Node sets: keys and values are clusterNode pointers, hashed and compared on
// the first 40 bytes of the key, so a bare 40-byte name finds a record. No
// destructors. Used by the node table, deleted_nodes and the node sets of
// jobs and queues.
extern dictType clusterNodesDictType;
// Blacklist: sds names compared without regard to case, freed by the table;
// the value slot holds the expiry in Unix seconds.
extern dictType clusterNodesBlackListDictType;

// ---------------------------------------------------------------------------
// Node records and the node table.

// New record: the given 40-byte name, or 40 random hex characters when name
// is null; ctime now; the given flags; no address, link or reports. Not
// added to the table.
clusterNode *createClusterNode(const char *nodename, int flags);
// Adds the record under its name; C_ERR when the name is already present.
int clusterAddNode(clusterNode *node);
// The record with that 40-byte name, or null.
clusterNode *clusterLookupNode(const char *name);
// Removes every failure report this node made about others, then
// freeClusterNode.
void clusterDelNode(clusterNode *delnode);
// Removes the record from the table (it must be there) and closes its link.
// A record in handshake is released; any other is flagged
// CLUSTER_NODE_DELETED, moved to deleted_nodes and never released.
void freeClusterNode(clusterNode *n);
// Moves the record to a new 40-byte name in the table.
void clusterRenameNode(clusterNode *node, const char *newname);

// Failure reports. Add returns 1 for a new report, 0 when an existing one
// was refreshed; Del returns 1 when a report was removed.
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender);
// Drops reports older than CLUSTER_FAIL_REPORT_VALIDITY_MULT node timeouts.
void clusterNodeCleanupFailureReports(clusterNode *node);
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender);
int clusterNodeFailureReportsCount(clusterNode *node);

// Blacklist of forgotten names, so gossip does not bring them back at once.
void clusterBlacklistAddNode(clusterNode *node);
int clusterBlacklistExists(const char *nodeid);
void clusterBlacklistCleanup();

// Sets `size` to the number of records not in handshake and clears
// CLUSTER_TODO_UPDATE_STATE.
void clusterUpdateState();
// Rebuilds reachable_nodes, in table order, from the records that are none
// of PFAIL, FAIL, MYSELF, HANDSHAKE, LEAVING. Records without a link or
// address may be listed; users check the link.
void clusterUpdateReachableNodes();
// Fisher-Yates shuffle of reachable_nodes with rand().
void clusterShuffleReachableNodes();

// ---------------------------------------------------------------------------
// Text form of nodes.

// Appends the flag words ("myself,leaving", "noflags" when none has a word).
[[nodiscard]] sds representClusterNodeFlags(sds ci, int flags);
// New sds: "name ip:port flags ping_sent pong_received connected|disconnected",
// without newline.
[[nodiscard]] sds clusterGenNodeDescription(clusterNode *node);
// New sds: the description line of every record whose flags share no bit
// with filter, each followed by "\n", in table iteration order.
[[nodiscard]] sds clusterGenNodesDescription(int filter);

// ---------------------------------------------------------------------------
// Node configuration file.

// Exclusive, non-blocking lock on the file (created if missing), held until
// exit. C_ERR, after logging why, when it cannot be opened or another
// process holds it.
int clusterLockConfig(const char *filename);
// In a forked child: closes the child's copy of the locked descriptor
// without unlocking it, so the lock ends with the parent and a node
// restarted after its parent died is not refused while the child finishes.
void clusterCloseConfigLockInChild();
// Loads the file into the table. C_ERR means there is no configuration yet
// (no file, or an empty one). A corrupted file or one that cannot be read
// ends the process with status 1 after logging the reason.
int clusterLoadConfig(const char *filename);
// Rewrites the file in place with the records not in handshake. Clears
// CLUSTER_TODO_SAVE_CONFIG (and CLUSTER_TODO_FSYNC_CONFIG with do_fsync).
// C_ERR, with errno set, when it cannot be opened, fully written or synced.
int clusterSaveConfig(int do_fsync);
// clusterSaveConfig, or log and exit with status 1.
void clusterSaveConfigOrDie(int do_fsync);

// ---------------------------------------------------------------------------
// Life cycle and deferred work.

// Start-up, on the state initServerState made: locks and loads the node
// file (or creates `myself` and writes the file), opens the bus listeners
// on the announced client port + 10000 into server.cfd. Exits with status 1 on any failure.
// Accepting connections on the listeners belongs to the link layer.
void clusterInit();
// The state of a node that takes no part in a cluster: an empty node
// table and no `myself`. initServerState makes it, clusterInit fills it; a
// tool decoding job records outside a server needs only it. REQUIRES:
// server.cluster is null.
void clusterCreateState();
// Releases the cluster state made by clusterCreateState with every node
// record, the deleted ones too, and their links. For tests and fuzzers: the
// server keeps its records for its whole life.
void clusterFreeState();
// Forgets every other node, flushes all jobs and queues; hard also gives
// `myself` a new name. The file is saved before the loop next sleeps.
void clusterReset(int hard);
// ORs work bits into todo_before_sleep.
void clusterDoBeforeSleep(int flags);
// Runs the deferred work: state update, then one save (synced when asked).
void clusterBeforeSleep();

// ---------------------------------------------------------------------------
// Bus message format. Every multi-byte integer is big-endian on the wire;
// names and job IDs are 40 bytes of text without terminator; addresses are
// 46 bytes holding a NUL-terminated text.

inline constexpr char CLUSTERMSG_SIG[4] = {'T', 'x', 'k', 'B'};
inline constexpr uint16_t CLUSTER_PROTO_VER = 1;
inline constexpr size_t CLUSTERMSG_HDR_SIZE = 144;
inline constexpr size_t CLUSTERMSG_GOSSIP_SIZE = 104;
// Header plus the largest fixed payload (one gossip entry).
inline constexpr size_t CLUSTERMSG_MIN_BUF = 248;
inline constexpr size_t CLUSTERMSG_FAIL_SIZE = 40;
// A job ID on the wire.
inline constexpr size_t CLUSTERMSG_JOBID_LEN = 40;
inline constexpr size_t CLUSTERMSG_JOBID_SIZE = CLUSTERMSG_JOBID_LEN + 4;
// numjobs + datasize, or aux + qnamelen, before a variable payload.
inline constexpr size_t CLUSTERMSG_VARHDR_SIZE = 8;
// Whole-message lengths of the fixed and variable shapes.
inline constexpr size_t CLUSTERMSG_FAIL_LEN = CLUSTERMSG_HDR_SIZE + CLUSTERMSG_FAIL_SIZE;
inline constexpr size_t CLUSTERMSG_JOBID_MSG_LEN = CLUSTERMSG_HDR_SIZE + CLUSTERMSG_JOBID_SIZE;
inline constexpr size_t CLUSTERMSG_VAR_MIN_LEN = CLUSTERMSG_HDR_SIZE + CLUSTERMSG_VARHDR_SIZE;
// Longest message this node builds or accepts. A job body is at most
// PROTO_BULK_MAX bytes, so a single job always fits; a peer announcing more
// is refused before anything is allocated for it.
inline constexpr uint64_t CLUSTERMSG_MAX_LEN = 1024ULL * 1024 * 1024;

// Message types (the `type` field).
enum : uint16_t {
    CLUSTERMSG_TYPE_PING = 0,
    CLUSTERMSG_TYPE_PONG = 1,
    CLUSTERMSG_TYPE_MEET = 2,
    CLUSTERMSG_TYPE_FAIL = 3,
    CLUSTERMSG_TYPE_REPLJOB = 4,
    CLUSTERMSG_TYPE_GOTJOB = 5,
    CLUSTERMSG_TYPE_ENQUEUE = 6,
    CLUSTERMSG_TYPE_QUEUED = 7,
    CLUSTERMSG_TYPE_SETACK = 8,
    CLUSTERMSG_TYPE_WILLQUEUE = 9,
    CLUSTERMSG_TYPE_GOTACK = 10,
    CLUSTERMSG_TYPE_DELJOB = 11,
    CLUSTERMSG_TYPE_NEEDJOBS = 12,
    CLUSTERMSG_TYPE_YOURJOBS = 13,
    CLUSTERMSG_TYPE_WORKING = 14,
    CLUSTERMSG_TYPE_PAUSE = 15,
    CLUSTERMSG_TYPE_COUNT = 16, // types from here on are unknown
};

// Message flags in mflags[0].
enum : uint8_t {
    CLUSTERMSG_FLAG0_NOREPLY = 0x01,    // REPLJOB: do not answer GOTJOB
    CLUSTERMSG_FLAG0_INCR_NACKS = 0x02, // QUEUED: increment num_nacks
    CLUSTERMSG_FLAG0_INCR_DELIV = 0x04, // QUEUED: increment num_deliv
    CLUSTERMSG_FLAG0_DEADLETTER = 0x08, // QUEUED: the sender moved the job to its dead-letter queue
    CLUSTERMSG_FLAG0_REDRIVE = 0x10,    // QUEUED: the sender sent it back to its first queue
};

// One gossip entry about a node.
struct clusterMsgDataGossip {
    char nodename[CLUSTER_NAMELEN];
    uint32_t ping_sent;     // low 32 bits, carried but not read
    uint32_t pong_received; // low 32 bits, carried but not read
    char ip[NET_IP_STR_LEN]; // NUL-terminated
    uint16_t port;          // client port
    uint16_t flags;         // low 16 bits of the node's flags
    uint16_t notused1;
    uint32_t notused2;
};

// PING, PONG, MEET: `count` entries of CLUSTERMSG_GOSSIP_SIZE bytes in wire
// form (see clusterMsgEncodeGossip / clusterMsgDecodeGossip).
struct clusterMsgDataPing {
    const unsigned char *gossip;
};

struct clusterMsgDataFail {
    char nodename[CLUSTER_NAMELEN];
};

// REPLJOB, YOURJOBS: jobs in the message form of the job serialization.
struct clusterMsgDataJob {
    uint32_t numjobs;
    uint32_t datasize;
    const unsigned char *jobs_data; // datasize bytes
};

// GOTJOB, ENQUEUE, QUEUED, SETACK, WILLQUEUE, GOTACK, DELJOB, WORKING.
struct clusterMsgDataJobID {
    char id[CLUSTERMSG_JOBID_LEN];
    uint32_t aux; // meaning by type
};

// NEEDJOBS, PAUSE.
struct clusterMsgDataQueueOp {
    uint32_t aux; // jobs wanted, or pause flags
    uint32_t qnamelen;
    const unsigned char *qname; // qnamelen bytes, not terminated
};

union clusterMsgData {
    clusterMsgDataPing ping;
    clusterMsgDataFail fail;
    clusterMsgDataJob jobs;
    clusterMsgDataJobID jobid;
    clusterMsgDataQueueOp queueop;
};

// A message in host form: the header fields in host order and the payload
// of its type. Variable payloads are pointers to bytes the record does not
// own: into the received buffer after a decode, to the bytes to send before
// an encode.
struct clusterMsg {
    char sig[4];
    uint32_t totlen; // whole message, header included
    uint16_t ver;
    uint16_t type;
    uint16_t count;  // gossip entries (PING, PONG, MEET), else 0
    char sender[CLUSTER_NAMELEN];
    uint16_t port;   // sender's client port
    uint16_t flags;  // low 16 bits of the sender's own flags
    uint8_t state;   // sender's cluster state
    uint8_t mflags[3];
    clusterMsgData data;
};

// Whole-message length the type's payload calls for, computed in 64 bits so
// that no field can wrap it: 144 + 104 x count, 184, 188, 152 + datasize,
// 152 + qnamelen, or 144 for unknown types.
[[nodiscard]] uint64_t clusterMsgLength(const clusterMsg *msg);

// Zeroes the record and fills the header for this node: signature, version,
// type, sender, client port, flags, state. totlen is set for the fixed
// shapes (FAIL and the job ID types) and left 0 for the others, whose
// builder sets it once the payload is known.
void clusterBuildMessageHdr(clusterMsg *hdr, int type);

// Writes the message, exactly msg->totlen bytes, into buf. A variable payload
// may already sit in place in buf (the copy then changes nothing).
// REQUIRES: msg->totlen == clusterMsgLength(msg); buf holds totlen bytes.
void clusterMsgEncode(const clusterMsg *msg, unsigned char *buf);
// Parses one whole message of len bytes. C_ERR when it is shorter than a
// header, its signature is wrong, totlen differs from len, ver is not
// CLUSTER_PROTO_VER, or the type's length rule fails. Unknown types pass with
// the header only. Payload pointers point into buf.
// err, when not null, names the first bad field of a rejected message.
[[nodiscard]] int clusterMsgDecode(const unsigned char *buf, size_t len, clusterMsg *msg, decodeError *err = nullptr);
// Checks the first 8 bytes of a message on a stream: signature and a totlen
// between CLUSTERMSG_HDR_SIZE and CLUSTERMSG_MAX_LEN. Stores totlen.
[[nodiscard]] int clusterMsgCheckFrameStart(const unsigned char *buf, size_t len, uint32_t *totlen);

// One gossip entry in wire form (CLUSTERMSG_GOSSIP_SIZE bytes at p).
void clusterMsgEncodeGossip(unsigned char *p, const clusterMsgDataGossip *g);
// Reads entry i of a decoded PING, PONG or MEET; C_ERR when i is not below
// its count. The address is always terminated.
[[nodiscard]] int clusterMsgDecodeGossip(const clusterMsg *msg, int i, clusterMsgDataGossip *g);

// ---------------------------------------------------------------------------
// Links and sending. A message is only ever sent on an existing link; a node
// without one is skipped, and the callers' timers repeat the work later.

// New link: ctime now, no connection, empty buffers.
clusterLink *createClusterLink(clusterNode *node);
// Gives the link its connection (the link owns it from now on) and
// registers clusterReadHandler. A connection still in its handshake puts the
// link on the handshake list: one that does not complete within the
// handshake timeout is closed by clusterCron, one that fails is closed by
// the read handler, and both count in stats_link_handshake_failures. C_ERR
// when the read event cannot be registered; the caller frees the link.
int clusterLinkSetConnection(clusterLink *link, connection *conn);
// Closes the connection (which removes its events), frees the buffers,
// clears the owner's `link` and frees the link.
void freeClusterLink(clusterLink *link);
void handleLinkIOError(clusterLink *link);
// Queues bytes on the link as they are: no message is counted and the
// secret handshake's hold is bypassed. Only the handshake's own frames use
// it; every bus message goes through clusterSendMessage.
void clusterLinkQueueOutput(clusterLink *link, const unsigned char *bytes, size_t len);
// Writable event, armed only when the socket did not take all the output:
// writes what it takes; drained, the event is removed; an error closes the
// link.
void clusterWriteHandler(aeEventLoop *el, int fd, void *privdata, int mask);
// Appends len bytes to the link's send buffer and counts one message sent.
// The bytes leave in clusterFlushLinks before the loop sleeps, all messages
// of the iteration in one write, or at once when the buffer passes
// CLUSTER_LINK_WRITE_THRESHOLD. Never closes the link: a write error found
// here is left for the before-sleep pass. On a link whose secret handshake
// runs, the message is held and leaves, in order, once the peer has proved
// the secret (clusterauth.h); it dies with the link otherwise.
void clusterSendMessage(clusterLink *link, const unsigned char *msg, size_t msglen);
// Before sleeping, after the AOF flush: writes the output of every link
// that has some, arming the writable event of those whose socket is full and
// closing those whose write fails. Returns the number of links written to.
int clusterFlushLinks();
// clusterSendMessage to every record of the set that has a link and is
// neither myself nor in handshake.
void clusterBroadcastMessage(dict *nodes, const unsigned char *buf, size_t len);

// Creates a handshake record (random name, HANDSHAKE | MEET) for the address
// and client port; the link layer then contacts it. Returns 1, or 0 with
// errno EINVAL (not an IPv4/IPv6 address, or port outside 1..55535) or
// EAGAIN (a handshake with that address and port is in progress).
int clusterStartHandshake(const char *ip, int port);
// Whether a record in handshake has this address (any case) and port.
int clusterHandshakeInProgress(const char *ip, int port);

// ---------------------------------------------------------------------------
// Links, heartbeats and failure detection.

// Connections accepted per readable event on a bus listener.
inline constexpr int CLUSTER_MAX_ACCEPTS_PER_CALL = 1000;
// The handshake timeout is the node timeout, but never below this (ms).
inline constexpr mstime_t CLUSTER_MIN_HANDSHAKE_TIMEOUT = 1000;
// Random draws for the once-a-second PING to a sampled node.
inline constexpr int CLUSTER_PING_SAMPLE = 5;
// Gossip entries per heartbeat before the limits of clusterGossipWanted.
inline constexpr int CLUSTER_GOSSIP_MIN_ENTRIES = 3;

// Readable event on a bus listener: accepts up to
// CLUSTER_MAX_ACCEPTS_PER_CALL inbound links (no record attached).
void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask);
// Readable event on a link: one read of what the socket has (at least
// CLUSTER_LINK_READ_LEN bytes asked; more only to complete a message larger
// than that, growing with what was received), then every complete message in
// the buffer goes to clusterProcessPacket, in order; a partial one waits for
// the next event. A bad signature or length at the start of a message closes
// the link; end of stream and read errors close it too (while the link is
// in its handshake, that is a failed handshake: counted and logged).
void clusterReadHandler(aeEventLoop *el, int fd, void *privdata, int mask);
// The peer address of the link's socket into buf (NET_IP_STR_LEN bytes),
// empty when it cannot be read.
void nodeIp2String(char *buf, clusterLink *link);
// Moves the record to the link's peer address and the given client port:
// closes its link, clears NOADDR. 0 when the link is the record's own or
// nothing changed, 1 when updated.
int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, int port);
// Gossip entries a heartbeat aims for in a table of numnodes records:
// numnodes / 10, at least CLUSTER_GOSSIP_MIN_ENTRIES, at most numnodes - 2
// (neither the sender nor the receiver), never negative.
[[nodiscard]] int clusterGossipWanted(int numnodes);
// Sends a PING, PONG or MEET with gossip about random linked nodes out of
// handshake, suspected or failed ones first. A PING on a record's link sets
// its ping_sent.
void clusterSendPing(clusterLink *link, int type);
// Broadcasts FAIL about the 40-byte node name to the whole table.
void clusterSendFail(const char *nodename);
// Validates the message of len bytes at buf, received on the link (a
// malformed one is dropped, the link stays), and acts on it. Job and queue
// messages, and FAIL, count only from a record of the table other than
// myself. Returns 0 when it closed the link, 1 otherwise.
int clusterProcessPacket(clusterLink *link, const unsigned char *buf, size_t len);
// Applies the gossip entries of a PING, PONG or MEET: failure reports by the
// reporting node (the link's record, else the header's sender), handshakes
// with unknown, non-blacklisted nodes and with suspected nodes seen at a
// new address.
void clusterProcessGossipSection(const clusterMsg *hdr, clusterLink *link);
// PFAIL becomes FAIL, broadcast to the cluster, once the valid failure
// reports number at least size / 2.
void markNodeAsFailingIfNeeded(clusterNode *node);
// Clears FAIL from a node that answers again. REQUIRES: it has FAIL.
void clearNodeFailureIfNeeded(clusterNode *node);
// Every 100 ms: drops stale handshakes, connects to records without a link,
// pings, closes silent links, flags nodes PFAIL, rebuilds reachable_nodes.
void clusterCron();

// ---------------------------------------------------------------------------
// Job and queue messages, send side. Targets:
// - one node: sent only when it has a link;
// - a job's node set: its nodes_delivered minus myself and nodes without a
//   link;
// - a node set for a queue operation: clusterBroadcastMessage rules.

// A job ID message of that type to one node, when it has a link.
void clusterSendJobIDMessage(int type, clusterNode *node, const char *id, uint32_t aux);
void clusterSendGotJob(clusterNode *node, job *j);
// ENQUEUE: queue the copy after delay seconds (0 = now).
void clusterSendEnqueue(clusterNode *node, job *j, uint32_t delay);
// SETACK with aux = entries of the job's nodes_delivered.
void clusterSendSetAck(clusterNode *node, job *j);
// GOTACK with aux = known (1 or 0).
void clusterSendGotAck(clusterNode *node, const char *jobid, int known);
// One job ID message to every record of the set except myself and records
// without a link.
void clusterBroadcastJobIDMessage(dict *nodes, const char *id, int type, uint32_t aux,
                                  unsigned char mflags);
// The same to the members of a job's node set.
void clusterBroadcastJobIDMessageToSet(const nodeSet *nodes, const char *id, int type, uint32_t aux,
                                       unsigned char mflags);
// QUEUED to the job's node set, with CLUSTERMSG_FLAG0_INCR_* flags or 0.
void clusterBroadcastQueued(job *j, unsigned char mflags, uint32_t aux = 0);
void clusterBroadcastWorking(job *j);
// True for myself and for nodes whose headers announce CLUSTER_NODE_JOBEXT.
[[nodiscard]] bool clusterNodeReadsJobExt(const clusterNode *node);
// Reachable nodes (as reachable_nodes_count) that read job extensions.
[[nodiscard]] int clusterReachableNodesReadingJobExt();
void clusterBroadcastDelJob(job *j);
void clusterSendWillQueue(job *j);
// Adds up to repl reachable nodes with a link, not yet in nodes_delivered,
// in random order, then sends REPLJOB to the job's node set: with NOREPLY
// when noreply is set or the node already confirmed; nodes that confirmed are
// skipped when no node was added. Returns the number of nodes added (0 for
// repl <= 0).
int clusterReplicateJob(job *j, int repl, int noreply);
// One YOURJOBS holding the count jobs, when the node has a link. C_ERR when
// nothing was sent: no link, or a message longer than any node accepts.
int clusterSendYourJobs(clusterNode *node, job **jobs, uint32_t count);
// NEEDJOBS (count wanted) or PAUSE (flags) for the queue, to the node set.
void clusterSendNeedJobs(robj *qname, int count, dict *nodes);
void clusterSendPause(robj *qname, uint32_t flags, dict *nodes);
// clusterSendPause to the whole node table.
void clusterBroadcastPause(robj *qname, uint32_t flags);

// ---------------------------------------------------------------------------
// Commands.

void clusterCommand(client *c);
void helloCommand(client *c);
