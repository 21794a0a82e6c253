#pragma once
// The server's shared records: the one global `server` state with every
// option and statistic, the connected `client`, the command table row
// `serverCommand`, the preallocated reply values `shared`, and the log
// facility every module writes through. Everything here is used on the main
// thread only, except where a field says otherwise (the shutdown flag is set
// from a signal handler).
//
// Ownership: `server` owns the client lists, the command dictionaries and the
// registries; a client owns its query buffer, arguments and reply chunks.

#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <syslog.h>

#include "adlist.h"
#include "ae.h"
#include "anet.h"
#include "dict.h"
#include "object.h"
#include "registry.h"
#include "sds.h"
#include "util.h"

struct client;
struct connection;
struct job;
struct skiplist;
struct awakeList;
struct clusterState;
struct serverUser;

// ---------------------------------------------------------------------------
// Results, version and build-wide limits.

inline constexpr int C_OK = 0;
inline constexpr int C_ERR = -1;

inline constexpr const char *SERVER_VERSION = "1.0-rc1";

inline constexpr int CONFIG_RUN_ID_SIZE = 40;
inline constexpr int CONFIG_JOBID_SEED_SIZE = 40;
inline constexpr int CONFIG_BINDADDR_MAX = 16;
// Descriptors kept free beyond maxclients for files, the bus and the AOF.
inline constexpr int CONFIG_MIN_RESERVED_FDS = 32;
// The event loop is sized for maxclients plus this many descriptors.
inline constexpr int CONFIG_FDSET_INCR = 128;
inline constexpr int CONFIG_MIN_HZ = 1;
inline constexpr int CONFIG_MAX_HZ = 500;

// ---------------------------------------------------------------------------
// Option defaults, applied by initServerConfig before the configuration file
// and the command-line options are read.

inline constexpr int CONFIG_DEFAULT_HZ = 10;
inline constexpr int CONFIG_DEFAULT_SERVER_PORT = 7711;
inline constexpr int CONFIG_DEFAULT_TCP_BACKLOG = 511;
inline constexpr mode_t CONFIG_DEFAULT_UNIX_SOCKET_PERM = 0;
inline constexpr int CONFIG_DEFAULT_CLIENT_TIMEOUT = 0;
inline constexpr int CONFIG_DEFAULT_TCP_KEEPALIVE = 0;
inline constexpr const char *CONFIG_DEFAULT_LOGFILE = "";
inline constexpr int CONFIG_DEFAULT_SYSLOG_ENABLED = 0;
inline constexpr const char *CONFIG_DEFAULT_SYSLOG_IDENT = "tarnex";
inline constexpr int CONFIG_DEFAULT_SYSLOG_FACILITY = LOG_LOCAL0;
inline constexpr int CONFIG_DEFAULT_DBNUM = 16;
inline constexpr int CONFIG_DEFAULT_DAEMONIZE = 0;
inline constexpr const char *CONFIG_DEFAULT_PID_FILE = "/var/run/tarnex.pid";
inline constexpr unsigned int CONFIG_DEFAULT_MAX_CLIENTS = 10000;
inline constexpr unsigned long long CONFIG_DEFAULT_MAXMEMORY = 1024ULL * 1024 * 1024;
inline constexpr int CONFIG_DEFAULT_MAXMEMORY_SAMPLES = 5;
inline constexpr int CONFIG_DEFAULT_ACTIVE_REHASHING = 1;
inline constexpr const char *CONFIG_DEFAULT_AOF_FILENAME = "tarnex.aof";
inline constexpr int CONFIG_DEFAULT_AOF_NO_FSYNC_ON_REWRITE = 0;
inline constexpr int CONFIG_DEFAULT_AOF_REWRITE_PERC = 100;
inline constexpr off_t CONFIG_DEFAULT_AOF_REWRITE_MIN_SIZE = 64 * 1024 * 1024;
inline constexpr int CONFIG_DEFAULT_AOF_REWRITE_INCREMENTAL_FSYNC = 1;
inline constexpr int CONFIG_DEFAULT_AOF_LOAD_TRUNCATED = 1;
inline constexpr int CONFIG_DEFAULT_AOF_ENQUEUE_JOBS_ONCE = 0;
inline constexpr const char *CONFIG_DEFAULT_CLUSTER_CONFIG_FILE = "nodes.conf";
inline constexpr long long CONFIG_DEFAULT_CLUSTER_NODE_TIMEOUT = 15000;
inline constexpr long long CONFIG_DEFAULT_SLOWLOG_LOG_SLOWER_THAN = 10000;
inline constexpr unsigned long CONFIG_DEFAULT_SLOWLOG_MAX_LEN = 128;
inline constexpr long long CONFIG_DEFAULT_LATENCY_MONITOR_THRESHOLD = 0;
inline constexpr int CONFIG_DEFAULT_WATCHDOG_PERIOD = 0;
inline constexpr int CONFIG_DEFAULT_PROTECTED_MODE = 1;
// A connection gets this long to finish its TLS handshake and its first
// request, or its AUTH when a password or a user is configured.
inline constexpr int CONFIG_DEFAULT_HANDSHAKE_TIMEOUT = 10;
// Most connections that are not yet trusted (see handshake-timeout); a new
// one beyond it displaces the oldest.
inline constexpr unsigned int CONFIG_DEFAULT_MAX_STRANGERS = 1000;
// While memory is short, a client holding more unread replies than this is
// closed instead of producers being refused.
inline constexpr unsigned long long CONFIG_DEFAULT_CLIENT_UNREAD_LIMIT = 64ULL * 1024 * 1024;
// The query buffer limit has no directive.
inline constexpr size_t PROTO_MAX_QUERYBUF_LEN = 1024UL * 1024 * 1024;

// ---------------------------------------------------------------------------
// Enumerated option values.

// aof_state
enum : int8_t { AOF_OFF = 0, AOF_ON = 1, AOF_WAIT_REWRITE = 2 };
// aof_fsync_policy (appendfsync)
enum : int8_t { AOF_FSYNC_NO = 0, AOF_FSYNC_ALWAYS = 1, AOF_FSYNC_EVERYSEC = 2 };
// maxmemory_policy
enum : int8_t { MAXMEMORY_ACKS = 0, MAXMEMORY_NO_EVICTION = 1 };

// open_dangerous (open-dangerous-commands): who may run the dangerous group
// while no password and no user is configured.
enum : int8_t { OPEN_DANGEROUS_LOCAL = 0, OPEN_DANGEROUS_YES = 1, OPEN_DANGEROUS_NO = 2 };

inline constexpr int CONFIG_DEFAULT_AOF_STATE = AOF_OFF;
inline constexpr int CONFIG_DEFAULT_AOF_FSYNC = AOF_FSYNC_EVERYSEC;
inline constexpr int CONFIG_DEFAULT_MAXMEMORY_POLICY = MAXMEMORY_ACKS;

// ---------------------------------------------------------------------------
// Logging. A message is written when its level (the low 8 bits) is not below
// server.verbosity; LL_RAW writes it unchanged, without prefix or newline.

enum : int16_t { LL_DEBUG = 0, LL_VERBOSE = 1, LL_NOTICE = 2, LL_WARNING = 3, LL_RAW = 1 << 10 };
inline constexpr int CONFIG_DEFAULT_VERBOSITY = LL_NOTICE;
// Formatted messages are cut at this size, terminator included.
inline constexpr int LOG_MAX_LEN = 1024;

// ---------------------------------------------------------------------------
// Protocol limits and request forms.

inline constexpr size_t PROTO_IOBUF_LEN = 1024 * 16;
inline constexpr size_t PROTO_REPLY_CHUNK_BYTES = 1024 * 16;
// First size of a client's reply buffer; it doubles as replies need.
inline constexpr size_t PROTO_REPLY_MIN_BYTES = 512;
// Longest inline line, and longest count or length line.
inline constexpr size_t PROTO_INLINE_MAX_SIZE = 1024 * 64;
// Bulk arguments of at least this length get a buffer of their own size.
inline constexpr long PROTO_MBULK_BIG_ARG = 1024 * 32;
inline constexpr long long PROTO_MULTIBULK_MAX = 1024 * 1024;
inline constexpr long long PROTO_BULK_MAX = 512LL * 1024 * 1024;
enum : int8_t { PROTO_REQ_INLINE = 1, PROTO_REQ_MULTIBULK = 2 };
inline constexpr int MAX_ACCEPTS_PER_CALL = 1000;
inline constexpr int NET_PEER_ID_LEN = NET_IP_STR_LEN + 32;
// A single client is written at most this much per attempt, unless memory is
// over the limit, so one fast reader cannot monopolise the loop.
inline constexpr size_t NET_MAX_WRITES_PER_EVENT = 1024 * 64;
inline constexpr int OBJ_SHARED_BULKHDR_LEN = 32;

// ---------------------------------------------------------------------------
// Client flags. A client is in server.monitors, unblocked_clients,
// clients_to_close and clients_pending_write exactly when the paired flag is
// set; freeing relies on it.

enum : uint16_t {
    CLIENT_MONITOR = 1 << 0,           // receives the command feed
    CLIENT_BLOCKED = 1 << 1,           // blocked in a blocking command
    CLIENT_CLOSE_AFTER_REPLY = 1 << 2, // close once pending output is written
    CLIENT_UNBLOCKED = 1 << 3,         // queued in server.unblocked_clients
    CLIENT_CLOSE_ASAP = 1 << 4,        // queued in server.clients_to_close
    CLIENT_UNIX_SOCKET = 1 << 5,       // connected through the Unix socket
    CLIENT_FAKE = 1 << 6,              // AOF replay client, receives no output
    CLIENT_PENDING_WRITE = 1 << 7,     // queued in server.clients_pending_write
    CLIENT_REPLY_OFF = 1 << 8,         // replies are discarded
    CLIENT_REPLY_SKIP_NEXT = 1 << 9,   // discard the reply of the next command
    CLIENT_REPLY_SKIP = 1 << 10,       // discard the reply of this command
    CLIENT_STRANGER = 1 << 11,         // in server.strangers: not yet trusted
    CLIENT_AUTH_WAIT = 1 << 12,        // an AUTH is held back by its delay timer
};

// Blocking types (client.btype).
enum : int8_t { BLOCKED_NONE = 0, BLOCKED_JOB_REPL = 1, BLOCKED_QUEUES = 2 };

// Client classes for output buffer limits: only "normal" exists.
enum : int8_t { CLIENT_TYPE_NORMAL = 0 };
inline constexpr int CLIENT_TYPE_COUNT = 1;

// ---------------------------------------------------------------------------
// Command table.

enum : uint16_t {
    CMD_WRITE = 1 << 0,        // 'w' refused while the last AOF write failed
    CMD_READONLY = 1 << 1,     // 'r'
    CMD_DENYOOM = 1 << 2,      // 'm' refused when memory cannot be freed
    CMD_ADMIN = 1 << 3,        // 'a'
    CMD_LOADING = 1 << 5,      // 'l' allowed while loading the AOF
    CMD_SKIP_MONITOR = 1 << 6, // 'M' not shown to MONITOR clients
    CMD_FAST = 1 << 7,         // 'F' latency filed as "fast-command"
};

// Flags of call().
enum : uint8_t { CMD_CALL_NONE = 0, CMD_CALL_SLOWLOG = 1 << 0, CMD_CALL_STATS = 1 << 1 };

// Flags of prepareForShutdown() and restartServer().
enum : uint8_t { SHUTDOWN_NOFLAGS = 0, SHUTDOWN_REWRITE_AOF = 1 };
enum : uint8_t { RESTART_SERVER_NONE = 0, RESTART_SERVER_GRACEFULLY = 1, RESTART_SERVER_CONFIG_REWRITE = 2 };

struct serverCommand;
using serverCommandProc = void(client *c);
using serverGetKeysProc = int *(serverCommand *cmd, robj **argv, int argc, int *numkeys);

// Command groups, one per command row (serverCommand.group) and a set of
// them per user.
enum : uint8_t {
    CMD_GROUP_ALWAYS = 0,             // AUTH, PING, HELLO, ...: open to every user
    CMD_GROUP_PRODUCE = 1 << 0,       // adding jobs
    CMD_GROUP_CONSUME = 1 << 1,       // fetching and acknowledging jobs
    CMD_GROUP_INSPECT = 1 << 2,       // reading jobs, queues and server state
    CMD_GROUP_ADMINISTER = 1 << 3,    // configuration, cluster, clients, job removal
    CMD_GROUP_DANGEROUS = 1 << 4,     // DEBUG, MONITOR, SHUTDOWN, CONFIG SET of paths and secrets
    CMD_GROUP_ALL = 0x1f,
    CMD_GROUP_UNSET = 0xff,           // a row that forgot its group: start-up refuses it
};

// Where a job command names its queues (serverCommand.queue_args).
enum : uint8_t {
    CMD_QUEUES_NONE = 0,    // no queue involved
    CMD_QUEUES_FIRST = 1,   // argv[1] is a queue name
    CMD_QUEUES_FROM = 2,    // the arguments after the first FROM are queue names
    CMD_QUEUES_JOBIDS = 3,  // the arguments are job IDs: their jobs' queues count
    CMD_QUEUES_EVERY = 4,   // reaches every queue: only a user allowed every queue
};

// One row of the command table. Rows are static; `flags` is computed from
// `sflags` at start and the counters accumulate from start.
struct serverCommand {
    const char *name;        // lower case
    serverCommandProc *proc;
    int arity;               // n > 0: exactly n args; -n: at least n; 0: any
    const char *sflags;      // flag letters, see CMD_*
    uint8_t group = CMD_GROUP_UNSET;       // the right it needs; every row states it
    uint8_t queue_args = CMD_QUEUES_NONE;  // where its queue names are, for queue patterns
    int flags = 0;
    serverGetKeysProc *getkeys_proc = nullptr;
    int firstkey = 0;
    int lastkey = 0;
    int keystep = 0;
    long long microseconds = 0; // total execution time
    long long calls = 0;
};

// ---------------------------------------------------------------------------
// Clients.

// What a blocked client waits for (client.bpop).
struct blockingState {
    mstime_t timeout;        // absolute deadline in ms, 0 = none
    uint64_t flags;          // GETJOB reply options
    struct job *job;         // the job an ADDJOB client waits for
    mstime_t added_node_time; // when the replication set last grew
    dict *queues;            // queue names a GETJOB client waits on
};

struct clientBufferLimitsConfig {
    unsigned long long hard_limit_bytes;
    unsigned long long soft_limit_bytes;
    time_t soft_limit_seconds;
};

// Arguments kept across requests for reuse, so a warm connection parses a
// request without allocating.
inline constexpr int CLIENT_SPARE_ARGS = 8;

// One connection (or the socketless AOF replay client). Reply bytes go to
// `buf` while `reply` is empty, then to `reply`; they leave in the order
// added. `buf` is taken at the first reply that goes there, small, grows
// (up to PROTO_REPLY_CHUNK_BYTES) as replies need, and is given back
// (clientReleaseIdleBuffers) when it is empty and the client is blocked or
// idle, so a waiting connection costs a few hundred bytes, not 16 KiB, and
// waking thousands of them does not fault in 16 KiB each.
struct client {
    uint64_t id;                 // from server.next_client_id
    int fd;                      // socket, -1 once unlinked and for the AOF client
    connection *conn;            // owns fd; null when fd is -1
    robj *name;                  // CLIENT SETNAME, or null
    sds querybuf;                // bytes received and not yet consumed
    size_t querybuf_peak;        // largest query buffer length since the last cron check
    int argc;
    robj **argv;
    serverCommand *cmd;          // command being executed
    serverCommand *lastcmd;      // last command looked up
    int reqtype;                 // 0, PROTO_REQ_INLINE or PROTO_REQ_MULTIBULK
    int multibulklen;            // arguments still to read
    long bulklen;                // length of the bulk being read, -1 before its length line
    list *reply;                 // sds chunks after buf; a null value is a deferred length
    unsigned long long reply_bytes; // bytes held in reply
    size_t sentlen;              // bytes of buf (or the first chunk) already written
    time_t ctime;
    time_t lastinteraction;      // last read or write, for the idle time-out
    time_t obuf_soft_limit_reached_time;
    int flags;                   // CLIENT_*
    int authenticated;
    int btype;                   // BLOCKED_*
    blockingState bpop;
    sds peerid;                  // cached address text, or null
    const serverUser *user;      // logged in as this named user; null: the default user
    int auth_failures;           // failed AUTH attempts on this connection
    long long auth_timer;        // delay timer of a held AUTH (CLIENT_AUTH_WAIT), else -1
    sds auth_user;               // the held AUTH's user name (null: default) and password
    sds auth_pass;
    // Linked into server.strangers while CLIENT_STRANGER; only the
    // networking module links and unlinks it.
    listNode stranger_node;
    // Fields below serve constant-time bookkeeping and reuse.
    size_t qb_pos;               // bytes of querybuf parsed but not yet trimmed
    int argv_len;                // slots allocated in argv (code replacing argv sets it)
    robj *spare_args[CLIENT_SPARE_ARGS]; // per position: a sole-owned raw argument to reuse, or null
    listNode *client_list_node;  // node in server.clients, or null
    // Linked into server.clients_pending_write while CLIENT_PENDING_WRITE;
    // only the networking module links and unlinks it, never listDelNode.
    listNode pending_write_node;
    size_t bufpos;               // bytes used in buf
    char *buf;                   // buf_size bytes, or null (buf_size 0) while bufpos is 0
    size_t buf_size;             // at most PROTO_REPLY_CHUNK_BYTES
};

// ---------------------------------------------------------------------------
// Shared reply values, built once by createSharedObjects and never freed.

struct sharedObjectsStruct {
    robj *crlf, *ok, *err, *czero, *cone, *pong, *nullbulk, *nullmultibulk, *emptymultibulk,
        *syntaxerr, *leavingerr, *loadingerr, *noautherr, *oomerr, *loadjob, *deljob;
    robj *integers[OBJ_SHARED_INTEGERS]; // 0..9999, owned by the object module
    robj *mbulkhdr[OBJ_SHARED_BULKHDR_LEN]; // "*<n>\r\n"
    robj *bulkhdr[OBJ_SHARED_BULKHDR_LEN];  // "$<n>\r\n"
};

// ---------------------------------------------------------------------------
// Instantaneous metrics sampled by the cron.

enum : int8_t { STATS_METRIC_COMMAND = 0, STATS_METRIC_NET_INPUT = 1, STATS_METRIC_NET_OUTPUT = 2 };
inline constexpr int STATS_METRIC_COUNT = 3;
inline constexpr int STATS_METRIC_SAMPLES = 16;
inline constexpr int CLIENTS_CRON_MIN_ITERATIONS = 5;

struct instMetric {
    long long last_sample_time;  // ms
    long long last_sample_count;
    long long samples[STATS_METRIC_SAMPLES];
    int idx;
};

// ---------------------------------------------------------------------------
// The global server state. Text options (requirepass, pidfile, unixsocket,
// bindaddr[], logfile, syslog_ident, aof_filename, cluster_configfile,
// configfile, executable) are zmalloc'ed C strings: replace with zfree and
// zstrdup.

struct tarnexServer {
    pid_t pid;
    char *configfile;            // absolute path, null when started without one
    char *executable;            // absolute path of argv[0]
    char **exec_argv;            // argv copy with the absolute config path, null-terminated
    int hz;
    dict *commands;              // as changed by rename-command
    dict *orig_commands;         // under the built-in names
    aeEventLoop *el;
    volatile sig_atomic_t shutdown_asap; // set by the signal handler
    int activerehashing;
    char *requirepass;
    char *pidfile;
    int arch_bits;
    int cronloops;
    char runid[CONFIG_RUN_ID_SIZE + 1];
    char jobid_seed[CONFIG_JOBID_SEED_SIZE];
    // Networking
    int port;                    // 0 = no TCP listener
    int tcp_backlog;
    char *bindaddr[CONFIG_BINDADDR_MAX];
    int bindaddr_count;          // 0 = all interfaces
    int protected_mode;          // 1: without bind and password, loopback peers only
    char *unixsocket;
    mode_t unixsocketperm;       // 0 = leave as created
    int ipfd[CONFIG_BINDADDR_MAX];
    int ipfd_count;
    int sofd;                    // -1 when none
    int cfd[CONFIG_BINDADDR_MAX]; // cluster bus listeners
    int cfd_count;
    // TLS for clients (tls.h); tls_port 0 means no TLS listener. The text
    // settings are null when unset; tls_key_file_pass is a secret, never
    // logged or shown.
    int tls_port;
    int tlsfd[CONFIG_BINDADDR_MAX];
    int tlsfd_count;
    char *tls_cert_file;
    char *tls_key_file;          // null: the key is in tls_cert_file
    char *tls_key_file_pass;
    char *tls_ca_cert_file;
    char *tls_ca_cert_dir;
    int tls_auth_clients;        // TLS_CLIENT_AUTH_*
    char *tls_protocols;
    char *tls_ciphers;           // up to TLS 1.2
    char *tls_ciphersuites;      // TLS 1.3
    int tls_prefer_server_ciphers;
    // Cluster bus links over TLS with the same certificate and authorities,
    // each node verifying the other. Fixed at start-up.
    int tls_cluster;
    list *clients;
    list *clients_to_close;
    list *clients_pending_write; // nodes embedded in the clients (pending_write_node)
    list *monitors;
    client *current_client;      // client whose input is being processed
    int clients_paused;
    mstime_t clients_pause_end_time;
    char neterr[ANET_ERR_LEN];
    uint64_t next_client_id;
    // Registries
    registry *jobs;
    dict *queues;
    dict *ready_queues;
    awakeList *awakeme;
    // Loading
    int loading;
    off_t loading_total_bytes;
    off_t loading_loaded_bytes;
    time_t loading_start_time;
    // Statistics
    time_t stat_starttime;
    long long stat_numcommands;
    long long stat_numconnections;
    size_t stat_peak_memory;
    long long stat_fork_time;    // us
    double stat_fork_rate;       // GB/s
    long long stat_rejected_conn;
    long long stat_auth_failures; // AUTH with a wrong password
    long long stat_denied_commands; // refused for want of a right
    long long stat_strangers_closed; // not trusted in time, or displaced by a newer one
    long long stat_unread_closed; // closed for unread replies while memory was short
    list *slowlog;
    long long slowlog_entry_id;
    long long slowlog_log_slower_than; // us
    unsigned long slowlog_max_len;
    size_t resident_set_size;
    long long stat_net_input_bytes;
    long long stat_net_output_bytes;
    instMetric inst_metric[STATS_METRIC_COUNT];
    // Configuration
    int verbosity;
    int maxidletime;             // seconds, 0 = none
    int tcpkeepalive;            // seconds, 0 = off
    size_t client_max_querybuf_len;
    int dbnum;
    int daemonize;
    clientBufferLimitsConfig client_obuf_limits[CLIENT_TYPE_COUNT];
    // Append-only file
    int aof_state;
    int aof_fsync_policy;
    char *aof_filename;
    int aof_no_fsync_on_rewrite;
    int aof_rewrite_perc;
    off_t aof_rewrite_min_size;
    off_t aof_rewrite_base_size;
    off_t aof_current_size;
    int aof_rewrite_scheduled;
    pid_t aof_child_pid;         // -1 when none
    list *aof_rewrite_buf_blocks;
    sds aof_buf;
    int aof_fd;                  // -1 when closed
    int aof_selected_db;
    time_t aof_flush_postponed_start;
    time_t aof_last_fsync;
    time_t aof_rewrite_time_last;
    time_t aof_rewrite_time_start;
    int aof_lastbgrewrite_status;
    unsigned long aof_delayed_fsync;
    int aof_rewrite_incremental_fsync;
    int aof_last_write_status;
    int aof_last_write_errno;
    int aof_load_truncated;
    int aof_enqueue_jobs_once;
    int aof_pipe_write_data_to_child;
    int aof_pipe_read_data_from_parent;
    int aof_pipe_write_ack_to_parent;
    int aof_pipe_read_ack_from_child;
    int aof_pipe_write_ack_to_child;
    int aof_pipe_read_ack_from_parent;
    int aof_stop_sending_diff;
    sds aof_child_diff;
    // Logging
    char *logfile;               // empty = standard output
    int syslog_enabled;
    char *syslog_ident;
    int syslog_facility;
    // Limits
    unsigned int maxclients;
    list *strangers;             // connections not yet trusted, newest first (nodes in the clients)
    int handshake_timeout;       // seconds, 0 = none
    unsigned int max_strangers;
    unsigned long long client_unread_limit; // bytes, 0 = none
    int open_dangerous;          // OPEN_DANGEROUS_*
    unsigned int named_users;    // users defined besides the default one (owned by the users module)
    unsigned long long maxmemory;
    int maxmemory_policy;
    int maxmemory_samples;
    // Blocking
    unsigned int bpop_blocked_clients;
    list *unblocked_clients;
    // Cached clocks
    time_t unixtime;
    long long mstime;
    long long call_start_us; // when the command running now began (call()), microseconds
    // Cluster
    mstime_t cluster_node_timeout;
    char *cluster_configfile;
    char *cluster_secret;        // bus link secret, null when unset; never logged or shown
    clusterState *cluster;
    // Latency monitor
    long long latency_monitor_threshold; // ms, 0 = off
    dict *latency_events;
    // Crash report
    const char *assert_failed;
    const char *assert_file;
    int assert_line;
    int bug_report_start;
    int watchdog_period;         // ms, 0 = off
};

extern tarnexServer server;
extern sharedObjectsStruct shared;

// Whether a client must AUTH before anything else: a password or a named
// user is configured.
inline bool serverAuthRequired() {
    return server.requirepass != nullptr || server.named_users > 0;
}
// True for a client that has yet to AUTH and must.
inline bool clientMustAuthenticate(const client *c) {
    return !c->authenticated && serverAuthRequired();
}
extern clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_TYPE_COUNT];

// Dictionary types that live with the server.
extern dictType commandTableDictType;
extern dictType setDictType;

// ---------------------------------------------------------------------------
// Logging.

void serverLogFormatted(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The level is tested before any argument is passed, so the verbose lines of
// hot paths (one per queued job) cost a compare when they are not wanted.
#define serverLog(level, ...)                                  \
    do {                                                       \
        if (((level) & 0xff) >= server.verbosity) {            \
            serverLogFormatted((level), __VA_ARGS__);          \
        }                                                      \
    } while (0)
void serverLogRaw(int level, const char *msg);
// Async-signal-safe: only open, write and close.
void serverLogFromHandler(int level, const char *msg);

// ---------------------------------------------------------------------------
// Process lifecycle.

void initServerConfig();
// The server's state without sockets, threads or files, as start-up leaves
// it before loading: the client lists, the job and queue registries, an
// empty cluster state (no node, no myself), the deleted-ID memory, the slow
// log and latency events, the AOF buffers, the statistics and the cached
// time, with an event loop of `setsize` descriptors; the shared replies are
// made on the first call. initServer calls it and then opens what talks to
// the outside. Tests and fuzzers call it after initServerConfig (or their
// own settings), and freeServerState to start again.
void initServerState(int setsize);
// Releases what initServerState made, but for the shared replies and the
// deleted-ID memory (process-wide): every job and queue, the client lists
// (not their clients), the cluster state with every node record, the event
// loop. The server itself never calls it.
void freeServerState();
void initServer();
void setupSignalHandlers();
void daemonize();
void createPidFile();
void adjustOpenFilesLimit();
// Opens the TCP listeners of one port into fds[*count...]; already opened
// listeners stay open when a later address fails.
int listenToPort(int port, int *fds, int *count);
void closeListeningSockets(int unlink_unix_socket);
// For a forked child: closes every socket the event loop watches (client
// connections and bus links; the listeners too if still open). The
// connections stay open in the parent, but a peer sees them end as soon as
// the parent is gone, not when the child finishes.
void closeEventLoopSocketsInChild();
void checkTcpBacklogSettings();
void linuxOvercommitMemoryWarning();
// C_OK when the process may exit with status 0.
int prepareForShutdown(int flags);
// Returns C_ERR, or replaces the process image and does not return.
int restartServer(int flags, mstime_t delay);
// Removes every job and queue; consumers blocked on queues get a null reply.
void flushServerData();
[[noreturn]] void serverOutOfMemoryHandler(size_t allocation_size);
long long randomTimeError(long long milliseconds);
[[noreturn]] void exitFromChild(int retcode);

void serverSetProcTitle(const char *title);
const char *serverGitSHA1();
// 1 when the source tree differed from its revision at build time.
int serverGitDirty();
uint64_t serverBuildId();
// Writes the version line every program of the project answers --version
// with: "Tarnex <program> v=<version> sha=<revision>:<dirty> malloc=<lib>
// bits=64 build=<build id in hex>", program being "server", "benchmark", ...
void serverPrintVersion(FILE *out, const char *program);

// Builds the configuration text of the command-line options argv[0..argc-1]
// (each "--name" starts a new line, other words are appended quoted).
[[nodiscard]] sds buildOptionsText(int argc, char **argv);

// ---------------------------------------------------------------------------
// Command table and dispatch.

void populateCommandTable();
void resetCommandTableStats();
serverCommand *lookupCommand(sds name);
serverCommand *lookupCommandByCString(const char *s);
serverCommand *lookupCommandOrOriginal(sds name);
// Forgets the names processCommand remembers; called whenever
// server.commands changes.
void resetCommandLookupCache();
// Admission and execution of one parsed request; C_ERR only for QUIT.
int processCommand(client *c);
void call(client *c, int flags);
void replicationFeedMonitors(client *c, list *monitors, robj **argv, int argc);
int freeMemoryIfNeeded();
int getMemoryWarningLevel();
// 0 when equal; the time taken depends on neither where the strings differ
// nor how their lengths compare.
int time_independent_strcmp(const char *a, const char *b);

// ---------------------------------------------------------------------------
// Periodic tasks.

int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
void beforeSleep(aeEventLoop *eventLoop);
// For write handlers, which may run before this loop pass reaches
// beforeSleep: writes the AOF buffer (flushAppendOnlyFile(0)) when the AOF is
// on and the buffer holds records, so no reply leaves ahead of the records it
// confirms.
void flushAppendOnlyFileBeforeReply();
// Whether a task run every period_ms is due in this cron run: always when the
// period is not longer than the cron's, else every period/cron-period runs.
int serverCronPeriodDue(int period_ms);
void updateCachedTime();
void trackInstantaneousMetric(int metric, long long current_value);
long long getInstantaneousMetric(int metric);
void resetServerStats();
void clientsCron();
int clientsCronHandleTimeout(client *c, mstime_t now_ms);
int clientsCronResizeQueryBuffer(client *c);
void databasesCron();
int htNeedsResize(dict *d);
void tryResizeHashTables();
int incrementallyRehash();
void updateDictResizePolicy();

// ---------------------------------------------------------------------------
// Hash and compare callbacks of the server's tables.

uint32_t dictSdsCaseHash(const void *key);
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
uint32_t dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
void dictObjectDestructor(void *privdata, void *val);

// ---------------------------------------------------------------------------
// Commands of the core.

void authCommand(client *c);
void pingCommand(client *c);
void shutdownCommand(client *c);
void monitorCommand(client *c);
void timeCommand(client *c);
void commandCommand(client *c);
void infoCommand(client *c);

// ---------------------------------------------------------------------------
// INFO report.

// The report of one section ("default", "all", or a section name in any
// letter case; null means "default"); an unknown name gives an empty text.
[[nodiscard]] sds genTarnexInfoString(const char *section);
// Human-readable size: "1023B", "1.50K", "1.00M", ... up to "P".
void bytesToHuman(char *buf, size_t size, unsigned long long n);
