#pragma once
// Client connections: accepting, reading and parsing requests (inline lines
// and multibulk), the reply buffers, writing replies before the loop sleeps,
// output buffer limits, and freeing clients now or at the next cron. Command
// handlers reply only through the addReply family here; nothing in a handler
// writes to a socket. Main thread only.

#include <cstddef>
#include <string_view>

#include "server.h"

struct connection;

// ---------------------------------------------------------------------------
// Client lifecycle.

// A client for the socket, or, with fd -1, a socketless client that is not
// added to server.clients. Null when the socket cannot be registered (the
// socket is then closed).
client *createClient(int fd);
// The same over a connection (connection.h), which the client then owns;
// null for a socketless client. Null when the connection cannot be
// registered (it is then closed).
client *createClientOnConnection(connection *conn);
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
// Protected mode: while it is on and no bind address is configured, the
// server listens on every interface, so connections from other hosts are
// refused unless the operator opened the server on purpose. The decision is
// made per connection at accept time from the current configuration, so a
// CONFIG SET applies to the next connections.
// True when a TCP client from ip is to be refused: protection on, no bind
// address, no password, and ip not loopback. Unix socket clients are never
// refused.
[[nodiscard]] bool protectedModeRefusesClient(const char *ip);
// True when a cluster bus link from ip is to be refused: protection on, no
// bind address, and ip not loopback (a password does not open the bus).
[[nodiscard]] bool protectedModeRefusesPeer(const char *ip);
// True at most once a minute for the same address (clients and bus peers
// counted apart), so refusals from one host cannot flood the log; remembers
// a bounded number of addresses, forgetting the oldest first.
[[nodiscard]] bool protectedModeShouldLog(const char *ip, bool bus);
// The error line a refused client receives, "\r\n" included.
extern const char PROTECTED_MODE_DENIED_REPLY[];
// Accepts on a TLS listener; the handshake then runs in the event loop
// like the client's first input.
void acceptTlsHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptCommonHandler(connection *conn, int flags);
// Strangers: a connection is one from its accept until it is trusted, which
// is once its first command has run, or, when a password or a user is
// configured, once it has authenticated. Strangers are bounded in number
// (max-strangers: a new one displaces the oldest) and in time
// (handshake-timeout: the TLS handshake, the first request and AUTH must
// all be done within it).
// Trusts the client (idempotent).
void clientTrust(client *c);
// Closes the strangers older than handshake-timeout; run by the cron.
void closeTimedOutStrangers();
// Before AUTH a client may send only requests that fit AUTH, HELLO and
// PING; a bigger one is answered with a protocol error and closes it.
inline constexpr int PREAUTH_MAX_ARGS = 3;
inline constexpr size_t PREAUTH_MAX_ARG_LEN = 1024;
inline constexpr size_t PREAUTH_INLINE_MAX = 4096;
// Most input held for a client that has not authenticated (requests queued
// behind a delayed AUTH).
inline constexpr size_t PREAUTH_QUERYBUF_MAX = 65536;
// Frees at once. Never call it for a client whose handler is on the stack:
// use freeClientAsync there.
void freeClient(client *c);
// Frees at the next cron.
void freeClientAsync(client *c);
void freeClientsInAsyncFreeQueue();
// Detaches the client from the server (lists, events, socket) without
// freeing it.
void unlinkClient(client *c);
// Cached "address:port" ("[address]:port" for IPv6, "path:0" for Unix).
const char *getClientPeerId(client *c);
// Serves clients during a long operation; timers do not run. The client
// whose command runs the operation is neither read nor written meanwhile.
int processEventsWhileBlocked();

// ---------------------------------------------------------------------------
// Input.

void readQueryFromClient(aeEventLoop *el, int fd, void *privdata, int mask);
void processInputBuffer(client *c);
// C_OK when an argument vector is ready (argc may be 0 for an empty
// request); C_ERR when more input is needed or a protocol error was replied.
int processInlineBuffer(client *c);
int processMultibulkBuffer(client *c);
void setProtocolError(client *c, int pos);
void resetClient(client *c);
void freeClientArgv(client *c);

// A client idle for longer than this gives its empty buffers back (cron).
inline constexpr time_t CLIENT_IDLE_BUFFERS_SECONDS = 2;
// Query buffer storage kept by a client between requests.
inline constexpr size_t CLIENT_IDLE_QUERYBUF_KEEP = 64;
// Gives back the reply buffer when it holds nothing, and the query buffer's
// storage when no request is in progress; the next reply or read takes them
// again. Done when a consumer blocks and by the cron for idle clients.
void clientReleaseIdleBuffers(client *c);

// ---------------------------------------------------------------------------
// Replies. Every append first asks prepareClientToWrite; when it refuses
// nothing is added (an owned sds is freed).

int prepareClientToWrite(client *c);
void addReply(client *c, robj *obj);
// Takes ownership of s in every case.
void addReplySds(client *c, sds s);
void addReplyString(client *c, const char *s, size_t len);
void addReplyError(client *c, const char *err);
void addReplyErrorLength(client *c, const char *s, size_t len);
// Every "\r" or "\n" of the formatted text becomes a space.
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyLongLong(client *c, long long ll);
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix);
void addReplyMultiBulkLen(client *c, long length);
void addReplyBulkLen(client *c, robj *obj);
void addReplyBulk(client *c, robj *obj);
void addReplyBulkCBuffer(client *c, const void *p, size_t len);
void addReplyBulkCString(client *c, const char *s);
void addReplyBulkLongLong(client *c, long long ll);
// Takes ownership of s.
void addReplyBulkSds(client *c, sds s);
// Reserves the place of an array header; null when output is refused.
void *addDeferredMultiBulkLength(client *c);
void setDeferredMultiBulkLength(client *c, void *node, long length);

// ---------------------------------------------------------------------------
// Numbers read from arguments, with the client's error reply.

// As getLongLongFromObject; on failure replies the error msg, or "value is
// not an integer or out of range" when msg is null, and returns C_ERR.
int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg);
// The same for a long (64 bits here, so no narrower range applies).
int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg);
// A scan cursor: an unsigned decimal read with strtoul, refusing leading
// white space, trailing bytes and overflow with the error "invalid cursor or
// option name" (C_ERR).
int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor);

// ---------------------------------------------------------------------------
// Output.

// Writes pending output; C_ERR means the client was freed.
int writeToClient(int fd, client *c, int handler_installed);
void sendReplyToClient(aeEventLoop *el, int fd, void *privdata, int mask);
// Run before every sleep; returns how many clients were queued.
int handleClientsWithPendingWrites();
int clientHasPendingReplies(client *c);

// Bytes a client's output occupies for limits and CLIENT LIST.
unsigned long getClientOutputBufferMemoryUsage(client *c);
int getClientType(client *c);
// CLIENT_TYPE_NORMAL for "normal" (any case), -1 otherwise.
int getClientTypeByName(const char *name);
const char *getClientTypeName(int klass);
int checkClientOutputBufferLimits(client *c);
void asyncCloseClientOnOutputBufferLimitReached(client *c);
// While memory is short, frees every client whose unread replies reach
// client-unread-limit (the running client is closed after its command);
// returns how many were freed. Called when memory cannot be brought under
// maxmemory otherwise; the same rule closes a client as its replies grow.
size_t closeClientsOverUnreadLimit();
// Bytes held in query buffers and in reply buffers over all clients.
void getClientsBufferMemory(size_t *query, size_t *reply);
void getClientsMaxBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer);

void createSharedObjects();

// ---------------------------------------------------------------------------
// Client descriptions and pausing.

// Appends the client's one-line description.
[[nodiscard]] sds catClientInfoString(sds s, client *c);
[[nodiscard]] sds getAllClientsInfoString();
void pauseClients(mstime_t end);
// Ends a pause whose time has passed (queueing every client for
// re-processing); returns whether clients are paused.
int clientsArePaused();
// Re-processes the input of the clients queued in server.unblocked_clients
// (after a pause, or once unblocked).
void processUnblockedClients();

// CLIENT LIST | REPLY ON|OFF|SKIP | KILL ip:port | KILL filter value ... |
// SETNAME name | GETNAME | PAUSE ms. A client that kills itself gets its
// reply and is closed after it.
void clientCommand(client *c);
