#include "networking.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "blocked.h"
#include "cluster.h"
#include "connection.h"
#include "debug.h"
#include "tls.h"
#include "zmalloc.h"

clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_TYPE_COUNT] = {
    {.hard_limit_bytes = 0, .soft_limit_bytes = 0, .soft_limit_seconds = 0}, // normal: no limits
};

// Spare arguments larger than this are released rather than kept, so an
// idle connection does not hold on to a large request.
static constexpr size_t CLIENT_SPARE_ARG_MAX = 4096;
// Most a big argument's buffer is sized before its bytes arrive.
static constexpr size_t CLIENT_BIG_ARG_PREALLOC = 1024 * 1024;
// An argument array larger than this is released after the request.
static constexpr int CLIENT_ARGV_KEEP_MAX = 1024;

// The pending-write list links a node embedded in the client (through
// listLinkNodeHead/listUnlinkNode), so queueing a client for output never
// allocates.

static void *dupClientReplyValue(void *o) {
    return sdsdup(static_cast<sds>(o));
}

static void freeClientReplyValue(void *o) {
    sdsfree(static_cast<sds>(o));
}

// ---------------------------------------------------------------------------
// Client lifecycle.

client *createClient(int fd) {
    return createClientOnConnection(fd != -1 ? connCreateSocket(fd) : nullptr);
}

client *createClientOnConnection(connection *conn) {
    client *c = static_cast<client *>(zmalloc(sizeof(client)));
    int fd = conn != nullptr ? conn->fd : -1;
    if (conn != nullptr) {
        anetNonBlock(nullptr, fd);
        anetEnableTcpNoDelay(nullptr, fd);
        if (server.tcpkeepalive) {
            anetKeepAlive(nullptr, fd, server.tcpkeepalive);
        }
        if (connSetReadHandler(conn, readQueryFromClient, c) == AE_ERR) {
            int saved = errno;
            connClose(conn);
            zfree(c);
            errno = saved;
            return nullptr;
        }
    }
    c->id = server.next_client_id++;
    c->fd = fd;
    c->conn = conn;
    c->name = nullptr;
    c->bufpos = 0;
    c->buf = nullptr;
    c->buf_size = 0;
    c->querybuf = sdsempty();
    c->querybuf_peak = 0;
    c->qb_pos = 0;
    c->reqtype = 0;
    c->argc = 0;
    c->argv = nullptr;
    c->argv_len = 0;
    for (robj *&spare : c->spare_args) {
        spare = nullptr;
    }
    c->cmd = c->lastcmd = nullptr;
    c->multibulklen = 0;
    c->bulklen = -1;
    c->sentlen = 0;
    c->flags = 0;
    c->ctime = c->lastinteraction = server.unixtime;
    c->authenticated = 0;
    c->reply = listCreate();
    c->reply_bytes = 0;
    c->obuf_soft_limit_reached_time = 0;
    listSetFreeMethod(c->reply, freeClientReplyValue);
    listSetDupMethod(c->reply, dupClientReplyValue);
    c->btype = BLOCKED_NONE;
    c->bpop.timeout = 0;
    c->bpop.flags = 0;
    c->bpop.job = nullptr;
    c->bpop.added_node_time = 0;
    c->bpop.queues = dictCreate(&setDictType, nullptr);
    c->peerid = nullptr;
    c->user = nullptr;
    c->auth_failures = 0;
    c->auth_timer = -1;
    c->auth_user = nullptr;
    c->auth_pass = nullptr;
    c->stranger_node.prev = nullptr;
    c->stranger_node.next = nullptr;
    c->stranger_node.value = c;
    c->pending_write_node.prev = nullptr;
    c->pending_write_node.next = nullptr;
    c->pending_write_node.value = c;
    c->client_list_node = nullptr;
    if (fd != -1) {
        listAddNodeTail(server.clients, c);
        c->client_list_node = listLast(server.clients);
    }
    return c;
}

void acceptCommonHandler(connection *conn, int flags) {
    int fd = conn->fd;
    client *c = createClientOnConnection(conn);
    if (c == nullptr) {
        // createClientOnConnection has closed the connection already.
        serverLog(LL_WARNING, "Error registering fd event for the new client: %s (fd=%d)", strerror(errno), fd);
        return;
    }
    if (listLength(server.clients) > server.maxclients) {
        static const char err[] = "-ERR max number of clients reached\r\n";
        // Best effort: the connection is refused either way (a TLS one
        // before its handshake gets nothing).
        if (connWrite(c->conn, err, sizeof(err) - 1) == -1) {
        }
        server.stat_rejected_conn++;
        freeClient(c);
        return;
    }
    server.stat_numconnections++;
    c->flags |= flags;
    // Every connection starts as a stranger. Strangers are few and short
    // lived: a new one beyond the cap displaces the oldest, so connections
    // that never finish a handshake or a request cannot keep others out.
    c->flags |= CLIENT_STRANGER;
    listLinkNodeHead(server.strangers, &c->stranger_node);
    while (listLength(server.strangers) > server.max_strangers) {
        client *oldest = static_cast<client *>(listNodeValue(listLast(server.strangers)));
        serverLog(LL_VERBOSE, "Closing connection from %s: too many connections not yet trusted",
                  getClientPeerId(oldest));
        server.stat_strangers_closed++;
        freeClient(oldest);
    }
}

void clientTrust(client *c) {
    if (c->flags & CLIENT_STRANGER) {
        listUnlinkNode(server.strangers, &c->stranger_node);
        c->flags &= ~CLIENT_STRANGER;
    }
}

void closeTimedOutStrangers() {
    if (server.handshake_timeout <= 0) {
        return;
    }
    // Oldest at the tail: the walk stops at the first one still in time.
    while (listLength(server.strangers)) {
        client *c = static_cast<client *>(listNodeValue(listLast(server.strangers)));
        if (server.unixtime - c->ctime < server.handshake_timeout) {
            break;
        }
        serverLog(LL_VERBOSE, "Closing connection from %s: no %s within %d seconds", getClientPeerId(c),
                  serverAuthRequired() ? "AUTH" : "complete request", server.handshake_timeout);
        server.stat_strangers_closed++;
        freeClient(c);
    }
}

const char PROTECTED_MODE_DENIED_REPLY[] =
    "-DENIED Tarnex is running in protected mode: no bind address and no password are configured, so only "
    "connections from loopback addresses and the Unix socket are accepted. To accept this connection, either "
    "set bind to the addresses to listen on and requirepass to a password (in the configuration file, or "
    "--bind and --requirepass at start), or turn the protection off with CONFIG SET protected-mode no from a "
    "loopback connection (CONFIG REWRITE keeps it) or --protected-mode no at start.\r\n";

bool protectedModeRefusesClient(const char *ip) {
    return server.protected_mode && server.bindaddr_count == 0 && server.requirepass == nullptr &&
           !anetIsLoopbackAddr(ip);
}

bool protectedModeRefusesPeer(const char *ip) {
    return server.protected_mode && server.bindaddr_count == 0 && !anetIsLoopbackAddr(ip);
}

bool protectedModeShouldLog(const char *ip, bool bus) {
    struct logged {
        char ip[NET_IP_STR_LEN];
        mstime_t when;
    };
    // Clients and bus peers apart, so a refused client does not hide the
    // line about the same host's refused bus link.
    static logged recent[2][64];
    mstime_t now = mstime();
    logged *table = recent[bus ? 1 : 0];
    logged *oldest = &table[0];
    for (int j = 0; j < 64; j++) {
        logged &r = table[j];
        if (r.ip[0] != '\0' && strcmp(r.ip, ip) == 0) {
            if (now - r.when < 60 * 1000) {
                return false;
            }
            r.when = now;
            return true;
        }
        if (r.when < oldest->when) {
            oldest = &r;
        }
    }
    snprintf(oldest->ip, sizeof(oldest->ip), "%s", ip);
    oldest->when = now;
    return true;
}

// Refuses a connection before it becomes a client: the error line is
// written straight to the fresh socket (its send buffer is empty), our side
// is shut down so the line arrives before the end of stream, and what the
// peer already sent is drained so the close does not reset the connection
// over the line.
static void refuseConnection(int fd, const char *err, size_t len) {
    if (write(fd, err, len) == -1) {
        // Best effort: the connection is refused either way.
    }
    shutdown(fd, SHUT_WR);
    anetNonBlock(nullptr, fd);
    char buf[4096];
    for (int j = 0; j < 16 && read(fd, buf, sizeof(buf)) > 0; j++) {
    }
    close(fd);
    server.stat_rejected_conn++;
}

void acceptTcpHandler(aeEventLoop * /*el*/, int fd, void * /*privdata*/, int /*mask*/) {
    // Bounded so one burst of connections cannot stall the loop.
    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        char cip[NET_IP_STR_LEN];
        int cport;
        int cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) {
                serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            }
            return;
        }
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        if (protectedModeRefusesClient(cip)) {
            if (protectedModeShouldLog(cip, false)) {
                serverLog(LL_WARNING,
                          "Refused client %s:%d: protected mode is on and neither bind nor requirepass is set",
                          cip, cport);
            }
            refuseConnection(cfd, PROTECTED_MODE_DENIED_REPLY, sizeof(PROTECTED_MODE_DENIED_REPLY) - 1);
            continue;
        }
        acceptCommonHandler(connCreateSocket(cfd), 0);
    }
}

void acceptTlsHandler(aeEventLoop * /*el*/, int fd, void * /*privdata*/, int /*mask*/) {
    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        char cip[NET_IP_STR_LEN];
        int cport;
        int cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) {
                serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            }
            return;
        }
        // Protected mode holds for TLS clients too. Nothing readable can be
        // sent before a handshake, so the connection is only closed.
        if (protectedModeRefusesClient(cip)) {
            if (protectedModeShouldLog(cip, false)) {
                serverLog(LL_WARNING,
                          "Refused TLS client %s:%d: protected mode is on and neither bind nor requirepass is set",
                          cip, cport);
            }
            server.stat_rejected_conn++;
            close(cfd);
            continue;
        }
        // The handshake runs inside the loop as the client's first input.
        connection *conn = connCreateAcceptedTls(cfd);
        if (conn == nullptr) {
            serverLog(LL_WARNING, "Error creating a TLS session for %s:%d", cip, cport);
            close(cfd);
            continue;
        }
        serverLog(LL_VERBOSE, "Accepted TLS %s:%d", cip, cport);
        acceptCommonHandler(conn, 0);
    }
}

void acceptUnixHandler(aeEventLoop * /*el*/, int fd, void * /*privdata*/, int /*mask*/) {
    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cfd = anetUnixAccept(server.neterr, fd);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) {
                serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            }
            return;
        }
        serverLog(LL_VERBOSE, "Accepted connection to %s", server.unixsocket);
        acceptCommonHandler(connCreateSocket(cfd), CLIENT_UNIX_SOCKET);
    }
}

void unlinkClient(client *c) {
    if (server.current_client == c) {
        server.current_client = nullptr;
    }
    if (c->fd != -1) {
        serverAssert(c->client_list_node != nullptr);
        listDelNode(server.clients, c->client_list_node);
        c->client_list_node = nullptr;
        connClose(c->conn);
        c->conn = nullptr;
        c->fd = -1;
    }
    if (c->flags & CLIENT_PENDING_WRITE) {
        listUnlinkNode(server.clients_pending_write, &c->pending_write_node);
        c->flags &= ~CLIENT_PENDING_WRITE;
    }
    if (c->flags & CLIENT_UNBLOCKED) {
        listNode *ln = listSearchKey(server.unblocked_clients, c);
        serverAssert(ln != nullptr);
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~CLIENT_UNBLOCKED;
    }
    clientTrust(c);
    // A held AUTH dies with its connection.
    if (c->auth_timer != -1) {
        aeDeleteTimeEvent(server.el, c->auth_timer);
        c->auth_timer = -1;
        c->flags &= ~CLIENT_AUTH_WAIT;
    }
}

void freeClient(client *c) {
    sdsfree(c->querybuf);
    c->querybuf = nullptr;
    // Leaves its queues or its job's replication wait; nobody is told.
    if (c->flags & CLIENT_BLOCKED) {
        unblockClient(c);
    }
    dictRelease(c->bpop.queues);
    listRelease(c->reply);
    freeClientArgv(c);
    unlinkClient(c);
    if (c->flags & CLIENT_MONITOR) {
        listNode *ln = listSearchKey(server.monitors, c);
        serverAssert(ln != nullptr);
        listDelNode(server.monitors, ln);
    }
    if (c->flags & CLIENT_CLOSE_ASAP) {
        listNode *ln = listSearchKey(server.clients_to_close, c);
        serverAssert(ln != nullptr);
        listDelNode(server.clients_to_close, ln);
    }
    if (c->name != nullptr) {
        decrRefCount(c->name);
    }
    for (robj *spare : c->spare_args) {
        if (spare != nullptr) {
            decrRefCount(spare);
        }
    }
    zfree(c->argv);
    sdsfree(c->auth_user);
    sdsfree(c->auth_pass);
    sdsfree(c->peerid);
    zfree(c->buf);
    zfree(c);
}

void freeClientAsync(client *c) {
    if (c->flags & CLIENT_CLOSE_ASAP) {
        return;
    }
    c->flags |= CLIENT_CLOSE_ASAP;
    listAddNodeTail(server.clients_to_close, c);
}

void freeClientsInAsyncFreeQueue() {
    while (listLength(server.clients_to_close)) {
        listNode *ln = listFirst(server.clients_to_close);
        client *c = static_cast<client *>(listNodeValue(ln));
        c->flags &= ~CLIENT_CLOSE_ASAP;
        freeClient(c);
        listDelNode(server.clients_to_close, ln);
    }
}

const char *getClientPeerId(client *c) {
    if (c->peerid == nullptr) {
        char peerid[NET_PEER_ID_LEN];
        if (c->flags & CLIENT_UNIX_SOCKET) {
            snprintf(peerid, sizeof(peerid), "%s:0", server.unixsocket ? server.unixsocket : "");
        } else {
            char ip[NET_IP_STR_LEN];
            int port = 0;
            anetPeerToString(c->fd, ip, sizeof(ip), &port);
            snprintf(peerid, sizeof(peerid), strchr(ip, ':') ? "[%s]:%d" : "%s:%d", ip, port);
        }
        c->peerid = sdsnew(peerid);
    }
    return c->peerid;
}

// Takes the client out of the pending-write list; true when it was there.
static bool unqueuePendingWrite(client *c) {
    if (!(c->flags & CLIENT_PENDING_WRITE)) {
        return false;
    }
    listUnlinkNode(server.clients_pending_write, &c->pending_write_node);
    c->flags &= ~CLIENT_PENDING_WRITE;
    return true;
}

int processEventsWhileBlocked() {
    // The client whose command runs this long operation (DEBUG LOADAOF) is
    // still on the stack: reading its end of stream or failing to write to
    // it here would free it under its own handler, and reading its next
    // request would replace the arguments in use. Its events are suspended
    // and it is not written to until the operation is over.
    client *caller = server.current_client;
    int caller_mask = AE_NONE;
    bool caller_pending = false;
    if (caller != nullptr && caller->conn != nullptr) {
        caller_mask = connGetHandlers(caller->conn);
        connSetReadHandler(caller->conn, nullptr, nullptr);
        connSetWriteHandler(caller->conn, nullptr, nullptr);
    }
    int count = 0;
    for (int iterations = 4; iterations > 0; iterations--) {
        int events = aeProcessEvents(server.el, AE_FILE_EVENTS | AE_DONT_WAIT);
        // Other clients' commands may queue output for it (MONITOR).
        if (caller != nullptr && unqueuePendingWrite(caller)) {
            caller_pending = true;
        }
        // Bus output waits for the before-sleep pass, which does not run
        // here: peers must still get their answers during a long load.
        events += clusterFlushLinks();
        events += handleClientsWithPendingWrites();
        if (events == 0) {
            break;
        }
        count += events;
    }
    if (caller != nullptr) {
        if (caller->conn != nullptr) {
            if (caller_mask & AE_READABLE) {
                connSetReadHandler(caller->conn, readQueryFromClient, caller);
            }
            if (caller_mask & AE_WRITABLE) {
                connSetWriteHandler(caller->conn, sendReplyToClient, caller);
            }
        }
        if (caller_pending && !(caller->flags & CLIENT_PENDING_WRITE)) {
            caller->flags |= CLIENT_PENDING_WRITE;
            listLinkNodeHead(server.clients_pending_write, &caller->pending_write_node);
        }
        // Clients served meanwhile reset it.
        server.current_client = caller;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Arguments. Sole-owned raw arguments of the previous request are kept, one
// per argument position, and refilled, so a warm connection that repeats
// the same kind of request parses it without allocating.

// The object for the next argument (position c->argc).
static inline robj *createArgObject(client *c, const char *p, size_t len) {
    int j = c->argc;
    if (j < CLIENT_SPARE_ARGS && c->spare_args[j] != nullptr && len <= CLIENT_SPARE_ARG_MAX) {
        robj *o = c->spare_args[j];
        c->spare_args[j] = nullptr;
        sds s = objectSds(o);
        if (sdsalloc(s) >= len) {
            memcpy(s, p, len);
            s[len] = '\0';
            sdssetlen(s, len);
        } else {
            o->ptr = sdscpylen(s, p, len);
        }
        return o;
    }
    return createRawStringObject(p, len);
}

// Makes room for one more argument. The array grows as arguments arrive, so
// a large count announced by a short request costs nothing until the
// arguments are really sent.
static void reserveArgv(client *c, int wanted) {
    if (wanted <= c->argv_len) {
        return;
    }
    int newlen = c->argv_len ? c->argv_len : 4;
    while (newlen < wanted) {
        newlen *= 2;
    }
    c->argv = static_cast<robj **>(zrealloc(c->argv, sizeof(robj *) * static_cast<size_t>(newlen)));
    c->argv_len = newlen;
}

static inline void appendArg(client *c, robj *o) {
    if (c->argc >= c->argv_len) {
        reserveArgv(c, c->argc + 1);
    }
    c->argv[c->argc++] = o;
}

void freeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        if (j < CLIENT_SPARE_ARGS && c->spare_args[j] == nullptr && o->refcount == 1 &&
            o->encoding == OBJ_ENCODING_RAW && sdsalloc(objectSds(o)) <= CLIENT_SPARE_ARG_MAX) {
            c->spare_args[j] = o;
        } else {
            decrRefCount(o);
        }
    }
    c->argc = 0;
    c->cmd = nullptr;
}

void resetClient(client *c) {
    freeClientArgv(c);
    if (c->argv_len > CLIENT_ARGV_KEEP_MAX) {
        zfree(c->argv);
        c->argv = nullptr;
        c->argv_len = 0;
    }
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
    c->flags &= ~CLIENT_REPLY_SKIP;
    if (c->flags & CLIENT_REPLY_SKIP_NEXT) {
        c->flags |= CLIENT_REPLY_SKIP;
        c->flags &= ~CLIENT_REPLY_SKIP_NEXT;
    }
}

// ---------------------------------------------------------------------------
// Request parsing. The parsers work from c->qb_pos; consumed bytes are
// trimmed from the buffer once per batch rather than per request.

// Drops the parsed prefix of the query buffer.
static void trimQueryBuffer(client *c) {
    if (c->qb_pos > 0) {
        sdsrange(c->querybuf, static_cast<ssize_t>(c->qb_pos), -1);
        c->qb_pos = 0;
    }
}

void setProtocolError(client *c, int pos) {
    if (server.verbosity <= LL_VERBOSE) {
        sds info = catClientInfoString(sdsempty(), c);
        serverLog(LL_VERBOSE, "Protocol error from client: %s", info);
        sdsfree(info);
    }
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    c->qb_pos += static_cast<size_t>(pos);
    if (c->qb_pos > sdslen(c->querybuf)) {
        c->qb_pos = sdslen(c->querybuf);
    }
}

// A client that has yet to authenticate may send only requests the size of
// AUTH, HELLO or PING: nothing it sends is buffered beyond that before the
// password is checked.
static void refuseRequestBeforeAuth(client *c) {
    addReplyError(c, "Protocol error: request too big before AUTH");
    setProtocolError(c, 0);
}

// True for the bytes that end an unquoted argument.
static bool isArgEnd(char ch) {
    return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\0';
}

int processInlineBuffer(client *c) {
    char *start = c->querybuf + c->qb_pos;
    size_t avail = sdslen(c->querybuf) - c->qb_pos;
    char *newline = static_cast<char *>(memchr(start, '\n', avail));
    if (newline == nullptr) {
        if (avail > PROTO_INLINE_MAX_SIZE) {
            addReplyError(c, "Protocol error: too big inline request");
            setProtocolError(c, 0);
        } else if (avail > PREAUTH_INLINE_MAX && clientMustAuthenticate(c)) {
            refuseRequestBeforeAuth(c);
        }
        return C_ERR;
    }
    if (static_cast<size_t>(newline - start) > PREAUTH_INLINE_MAX && clientMustAuthenticate(c)) {
        refuseRequestBeforeAuth(c);
        return C_ERR;
    }
    size_t linelen = static_cast<size_t>(newline - start);
    size_t consumed = linelen + 1;
    if (linelen > 0 && start[linelen - 1] == '\r') {
        linelen--;
    }
    std::string_view line(start, linelen);
    // The line ends at its first NUL, as the argument splitter reads it.
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) {
        line = line.substr(0, nul);
    }

    if (line.find_first_of("\"'") == std::string_view::npos) {
        // Without quotes the split is plain: blanks separate arguments. Done
        // in place, so an inline request allocates nothing once warm.
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) {
                i++;
            }
            if (i == line.size()) {
                break;
            }
            size_t begin = i;
            while (i < line.size() && !isArgEnd(line[i])) {
                i++;
            }
            appendArg(c, createArgObject(c, line.data() + begin, i - begin));
            if (i < line.size()) {
                i++;
            }
        }
    } else {
        sds aux = sdsnewlen(line.data(), line.size());
        int argc = 0;
        sds *argv = sdssplitargs(aux, &argc);
        sdsfree(aux);
        if (argv == nullptr) {
            addReplyError(c, "Protocol error: unbalanced quotes in request");
            setProtocolError(c, 0);
            return C_ERR;
        }
        for (int j = 0; j < argc; j++) {
            if (sdslen(argv[j]) > 0) {
                appendArg(c, createObject(OBJ_STRING, argv[j]));
            } else {
                sdsfree(argv[j]);
            }
        }
        zfree(argv);
    }
    c->qb_pos += consumed;
    if (c->argc > PREAUTH_MAX_ARGS && clientMustAuthenticate(c)) {
        freeClientArgv(c);
        refuseRequestBeforeAuth(c);
        return C_ERR;
    }
    return C_OK;
}

// The common length line, read in one pass: the marker, then a plain
// decimal of at most nine digits (no sign, no leading zero), then "\r" and
// one more byte, all in the buffer. Returns the bytes of the line, or 0 for
// any other line, which then takes the general path below with its errors
// and its waiting for more input: the two read every line they both accept
// to the same value.
static inline size_t readShortLengthLine(const char *p, size_t avail, char marker, long long *value) {
    if (avail < 4 || p[0] != marker) {
        return 0;
    }
    unsigned digit = static_cast<unsigned char>(p[1]) - '0';
    if (digit > 9) {
        return 0;
    }
    long long v = digit;
    size_t i = 2;
    if (v != 0) {
        while (i < 10 && i < avail && (digit = static_cast<unsigned char>(p[i]) - '0') <= 9) {
            v = v * 10 + digit;
            i++;
        }
    }
    if (i + 2 > avail || p[i] != '\r') {
        return 0;
    }
    *value = v;
    return i + 2;
}

int processMultibulkBuffer(client *c) {
    if (c->multibulklen == 0) {
        serverAssert(c->argc == 0);
        char *start = c->querybuf + c->qb_pos;
        size_t avail = sdslen(c->querybuf) - c->qb_pos;
        long long ll;
        size_t linelen = readShortLengthLine(start, avail, '*', &ll);
        if (linelen == 0) {
            char *newline = static_cast<char *>(memchr(start, '\r', avail));
            if (newline == nullptr) {
                if (avail > PROTO_INLINE_MAX_SIZE) {
                    addReplyError(c, "Protocol error: too big mbulk count string");
                    setProtocolError(c, 0);
                }
                return C_ERR;
            }
            // The "\n" after the "\r" must have arrived too.
            if (static_cast<size_t>(newline - start) + 2 > avail) {
                return C_ERR;
            }
            if (!string2ll(start + 1, static_cast<size_t>(newline - (start + 1)), &ll) ||
                ll > PROTO_MULTIBULK_MAX) {
                addReplyError(c, "Protocol error: invalid multibulk length");
                setProtocolError(c, 0);
                return C_ERR;
            }
            linelen = static_cast<size_t>(newline - start) + 2;
        } else if (ll > PROTO_MULTIBULK_MAX) {
            addReplyError(c, "Protocol error: invalid multibulk length");
            setProtocolError(c, 0);
            return C_ERR;
        }
        if (ll > PREAUTH_MAX_ARGS && clientMustAuthenticate(c)) {
            refuseRequestBeforeAuth(c);
            return C_ERR;
        }
        c->qb_pos += linelen;
        if (ll <= 0) {
            return C_OK;
        }
        c->multibulklen = static_cast<int>(ll);
        reserveArgv(c, c->multibulklen < CLIENT_ARGV_KEEP_MAX ? c->multibulklen : CLIENT_ARGV_KEEP_MAX);
    }

    // Arguments already wholly in the buffer, with plain length lines, are
    // read in one pass over local positions. The first that is not (a line
    // of another shape, a big or incomplete argument) is left with the rest
    // to the general loop below, which resumes exactly there.
    if (c->bulklen == -1) {
        const char *buf = c->querybuf;
        size_t end = sdslen(c->querybuf);
        size_t pos = c->qb_pos;
        int left = c->multibulklen;
        long long most = static_cast<long long>(PROTO_MBULK_BIG_ARG) - 1;
        if (most > static_cast<long long>(PREAUTH_MAX_ARG_LEN) && clientMustAuthenticate(c)) {
            most = static_cast<long long>(PREAUTH_MAX_ARG_LEN);
        }
        while (left > 0) {
            long long ll;
            size_t linelen = readShortLengthLine(buf + pos, end - pos, '$', &ll);
            if (linelen == 0 || ll > most || end - pos - linelen < static_cast<size_t>(ll) + 2) {
                break;
            }
            pos += linelen;
            appendArg(c, createArgObject(c, buf + pos, static_cast<size_t>(ll)));
            pos += static_cast<size_t>(ll) + 2;
            left--;
        }
        c->qb_pos = pos;
        c->multibulklen = left;
    }

    while (c->multibulklen) {
        if (c->bulklen == -1) {
            char *start = c->querybuf + c->qb_pos;
            size_t avail = sdslen(c->querybuf) - c->qb_pos;
            long long ll;
            size_t linelen = readShortLengthLine(start, avail, '$', &ll);
            if (linelen == 0) {
                char *newline = static_cast<char *>(memchr(start, '\r', avail));
                if (newline == nullptr) {
                    if (avail > PROTO_INLINE_MAX_SIZE) {
                        addReplyError(c, "Protocol error: too big bulk count string");
                        setProtocolError(c, 0);
                        return C_ERR;
                    }
                    break;
                }
                if (static_cast<size_t>(newline - start) + 2 > avail) {
                    break;
                }
                if (start[0] != '$') {
                    addReplyErrorFormat(c, "Protocol error: expected '$', got '%c'", start[0]);
                    setProtocolError(c, 0);
                    return C_ERR;
                }
                if (!string2ll(start + 1, static_cast<size_t>(newline - (start + 1)), &ll) || ll < 0) {
                    ll = -1;
                }
                linelen = static_cast<size_t>(newline - start) + 2;
            }
            if (ll < 0 || ll > PROTO_BULK_MAX) {
                addReplyError(c, "Protocol error: invalid bulk length");
                setProtocolError(c, 0);
                return C_ERR;
            }
            if (ll > static_cast<long long>(PREAUTH_MAX_ARG_LEN) && clientMustAuthenticate(c)) {
                refuseRequestBeforeAuth(c);
                return C_ERR;
            }
            c->qb_pos += linelen;
            if (ll >= PROTO_MBULK_BIG_ARG) {
                // A big argument starts at offset 0 of its own buffer, so that
                // the buffer itself can become the argument. The buffer is
                // sized up front only to a bound and then grows with the
                // bytes received: a short length line alone cannot make the
                // server reserve half a gigabyte.
                trimQueryBuffer(c);
                size_t want = static_cast<size_t>(ll) + 2;
                if (want > CLIENT_BIG_ARG_PREALLOC) {
                    want = CLIENT_BIG_ARG_PREALLOC;
                }
                if (sdslen(c->querybuf) < want) {
                    c->querybuf = sdsMakeRoomFor(c->querybuf, want - sdslen(c->querybuf));
                }
            }
            c->bulklen = static_cast<long>(ll);
        }

        size_t need = static_cast<size_t>(c->bulklen) + 2;
        if (sdslen(c->querybuf) - c->qb_pos < need) {
            break;
        }
        if (c->qb_pos == 0 && c->bulklen >= PROTO_MBULK_BIG_ARG && sdslen(c->querybuf) == need) {
            // Take the buffer over as the argument: no copy of a big value.
            sdsIncrLen(c->querybuf, -2);
            appendArg(c, createObject(OBJ_STRING, c->querybuf));
            c->querybuf = sdsnewlen(nullptr, need);
            sdsclear(c->querybuf);
        } else {
            appendArg(c, createArgObject(c, c->querybuf + c->qb_pos, static_cast<size_t>(c->bulklen)));
            c->qb_pos += need;
        }
        c->bulklen = -1;
        c->multibulklen--;
    }
    return c->multibulklen == 0 ? C_OK : C_ERR;
}

void processInputBuffer(client *c) {
    server.current_client = c;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (clientsArePaused()) {
            break;
        }
        if (c->flags & (CLIENT_BLOCKED | CLIENT_CLOSE_AFTER_REPLY | CLIENT_AUTH_WAIT)) {
            break;
        }
        if (c->reqtype == 0) {
            c->reqtype = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        }
        int ret = c->reqtype == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkBuffer(c);
        if (ret != C_OK) {
            break;
        }
        if (c->argc == 0) {
            resetClient(c);
        } else if (processCommand(c) == C_OK) {
            resetClient(c);
        }
    }
    trimQueryBuffer(c);
    // A consumer waiting for jobs may wait long; it waits without buffers.
    if ((c->flags & CLIENT_BLOCKED) && c->btype == BLOCKED_QUEUES) {
        clientReleaseIdleBuffers(c);
    }
    // A client closing with nothing left to send (its last reply was
    // discarded) would otherwise wait for a write that never comes.
    if ((c->flags & CLIENT_CLOSE_AFTER_REPLY) && !(c->flags & CLIENT_PENDING_WRITE) &&
        !clientHasPendingReplies(c)) {
        freeClientAsync(c);
    }
    server.current_client = nullptr;
}

// Whether the first bytes of a buffer may hold a password.
static bool mayHoldPassword(const char *p, size_t len) {
    for (size_t i = 0; i + 4 <= len; i++) {
        if (strncasecmp(p + i, "auth", 4) == 0 || strncasecmp(p + i, "user", 4) == 0) {
            return true;
        }
    }
    return false;
}

void readQueryFromClient(aeEventLoop * /*el*/, int /*fd*/, void *privdata, int /*mask*/) {
    client *c = static_cast<client *>(privdata);
    size_t readlen = PROTO_IOBUF_LEN;
    size_t qblen = sdslen(c->querybuf);
    size_t grow = readlen;
    // Reads for a big argument stop at its end, so the buffer holds exactly
    // the argument and can be handed over without a copy. Its buffer grows
    // geometrically (bounded by what is still missing), so receiving it
    // copies it a bounded number of times.
    if (c->reqtype == PROTO_REQ_MULTIBULK && c->multibulklen && c->bulklen != -1 &&
        c->bulklen >= PROTO_MBULK_BIG_ARG) {
        long long remaining = static_cast<long long>(c->bulklen) + 2 - static_cast<long long>(qblen);
        if (remaining > 0 && static_cast<size_t>(remaining) < readlen) {
            readlen = static_cast<size_t>(remaining);
        }
        grow = qblen > readlen ? qblen : readlen;
        if (remaining > 0 && grow > static_cast<size_t>(remaining)) {
            grow = static_cast<size_t>(remaining);
        }
    }
    if (c->querybuf_peak < qblen) {
        c->querybuf_peak = qblen;
    }
    if (sdsavail(c->querybuf) < readlen) {
        c->querybuf = sdsMakeRoomFor(c->querybuf, grow);
    }
    ssize_t nread = connRead(c->conn, c->querybuf + qblen, readlen);
    if (nread == -1) {
        if (errno == EAGAIN || errno == EINTR) {
            return;
        }
        serverLog(LL_VERBOSE, "Reading from client: %s", connLastError(c->conn));
        freeClient(c);
        return;
    }
    if (nread == 0) {
        serverLog(LL_VERBOSE, "Client closed connection");
        freeClient(c);
        return;
    }
    sdsIncrLen(c->querybuf, nread);
    c->lastinteraction = server.unixtime;
    server.stat_net_input_bytes += nread;
    if (sdslen(c->querybuf) > server.client_max_querybuf_len) {
        sds ci = catClientInfoString(sdsempty(), c);
        size_t shown = sdslen(c->querybuf) < 64 ? sdslen(c->querybuf) : 64;
        sds bytes = sdsempty();
        if (mayHoldPassword(c->querybuf, shown)) {
            bytes = sdscat(bytes, "(redacted)");
        } else {
            bytes = sdscatrepr(bytes, c->querybuf, shown);
        }
        serverLog(LL_WARNING, "Closing client that reached max query buffer length: %s (qbuf initial bytes: %s)", ci,
                  bytes);
        sdsfree(ci);
        sdsfree(bytes);
        freeClient(c);
        return;
    }
    processInputBuffer(c);
    // Requests queued behind a held AUTH wait in the buffer; a client that
    // has not authenticated may not pile them up.
    if (clientMustAuthenticate(c) && sdslen(c->querybuf) > PREAUTH_QUERYBUF_MAX &&
        !(c->flags & (CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP))) {
        serverLog(LL_VERBOSE, "Closing client %s: too much input before AUTH", getClientPeerId(c));
        freeClient(c);
    }
}

void clientReleaseIdleBuffers(client *c) {
    if (c->buf != nullptr && c->bufpos == 0) {
        zfree(c->buf);
        c->buf = nullptr;
        c->buf_size = 0;
    }
    // Only between requests: a request in progress keeps its bytes and the
    // parser's positions in them.
    if (c->reqtype == 0 && c->qb_pos == 0 && sdslen(c->querybuf) == 0 &&
        sdsalloc(c->querybuf) > CLIENT_IDLE_QUERYBUF_KEEP) {
        sdsfree(c->querybuf);
        c->querybuf = sdsempty();
    }
}

// ---------------------------------------------------------------------------
// Replies.

int clientHasPendingReplies(client *c) {
    return c->bufpos || listLength(c->reply);
}

int prepareClientToWrite(client *c) {
    if (c->flags & (CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP | CLIENT_FAKE)) {
        return C_ERR;
    }
    // Descriptor 0 is a valid socket when the server started with standard
    // input closed.
    if (c->fd < 0) {
        return C_ERR;
    }
    if (!clientHasPendingReplies(c) && !(c->flags & CLIENT_PENDING_WRITE)) {
        c->flags |= CLIENT_PENDING_WRITE;
        listLinkNodeHead(server.clients_pending_write, &c->pending_write_node);
    }
    return C_OK;
}

// C_OK when the bytes went to the static buffer (or were dropped because the
// client is closing); C_ERR when they must go to the list.
static int addReplyToBuffer(client *c, const char *s, size_t len) {
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
        return C_OK;
    }
    // Once the list holds data, everything goes there, to keep the order.
    if (listLength(c->reply) > 0) {
        return C_ERR;
    }
    if (len > PROTO_REPLY_CHUNK_BYTES - c->bufpos) {
        return C_ERR;
    }
    if (c->bufpos + len > c->buf_size) {
        size_t size = c->buf_size < PROTO_REPLY_MIN_BYTES ? PROTO_REPLY_MIN_BYTES : c->buf_size * 2;
        while (size < c->bufpos + len) {
            size *= 2;
        }
        if (size > PROTO_REPLY_CHUNK_BYTES) {
            size = PROTO_REPLY_CHUNK_BYTES;
        }
        c->buf = static_cast<char *>(zrealloc(c->buf, size));
        c->buf_size = size;
    }
    memcpy(c->buf + c->bufpos, s, len);
    c->bufpos += len;
    return C_OK;
}

static void addReplyStringToList(client *c, const char *s, size_t len) {
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
        return;
    }
    listNode *ln = listLast(c->reply);
    sds tail = ln ? static_cast<sds>(listNodeValue(ln)) : nullptr;
    if (tail != nullptr && sdslen(tail) + len <= PROTO_REPLY_CHUNK_BYTES) {
        ln->value = sdscatlen(tail, s, len);
    } else {
        listAddNodeTail(c->reply, sdsnewlen(s, len));
    }
    c->reply_bytes += len;
    asyncCloseClientOnOutputBufferLimitReached(c);
}

// Takes ownership of s.
static void addReplySdsToList(client *c, sds s) {
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
        sdsfree(s);
        return;
    }
    size_t len = sdslen(s);
    listNode *ln = listLast(c->reply);
    sds tail = ln ? static_cast<sds>(listNodeValue(ln)) : nullptr;
    if (tail != nullptr && sdslen(tail) + len <= PROTO_REPLY_CHUNK_BYTES) {
        ln->value = sdscatsds(tail, s);
        sdsfree(s);
    } else {
        listAddNodeTail(c->reply, s);
    }
    c->reply_bytes += len;
    asyncCloseClientOnOutputBufferLimitReached(c);
}

void addReply(client *c, robj *obj) {
    if (prepareClientToWrite(c) != C_OK) {
        return;
    }
    if (sdsEncodedObject(obj)) {
        sds s = objectSds(obj);
        if (addReplyToBuffer(c, s, sdslen(s)) != C_OK) {
            addReplyStringToList(c, s, sdslen(s));
        }
    } else if (obj->encoding == OBJ_ENCODING_INT) {
        // Format straight into the buffer when it surely fits.
        if (listLength(c->reply) == 0 && PROTO_REPLY_CHUNK_BYTES - c->bufpos >= 32) {
            char buf[32];
            int len = ll2string(buf, sizeof(buf), reinterpret_cast<long>(obj->ptr));
            if (addReplyToBuffer(c, buf, static_cast<size_t>(len)) == C_OK) {
                return;
            }
        }
        robj *dec = getDecodedObject(obj);
        sds s = objectSds(dec);
        if (addReplyToBuffer(c, s, sdslen(s)) != C_OK) {
            addReplyStringToList(c, s, sdslen(s));
        }
        decrRefCount(dec);
    } else {
        serverPanic("Wrong obj->encoding in addReply()");
    }
}

void addReplySds(client *c, sds s) {
    if (prepareClientToWrite(c) != C_OK) {
        sdsfree(s);
        return;
    }
    if (addReplyToBuffer(c, s, sdslen(s)) == C_OK) {
        sdsfree(s);
    } else {
        addReplySdsToList(c, s);
    }
}

void addReplyString(client *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != C_OK) {
        return;
    }
    if (addReplyToBuffer(c, s, len) != C_OK) {
        addReplyStringToList(c, s, len);
    }
}

void addReplyErrorLength(client *c, const char *s, size_t len) {
    addReplyString(c, "-ERR ", 5);
    addReplyString(c, s, len);
    addReplyString(c, "\r\n", 2);
}

void addReplyError(client *c, const char *err) {
    addReplyErrorLength(c, err, strlen(err));
}

void addReplyErrorFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // An error is one line: embedded line breaks would split the protocol.
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyErrorLength(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyStatusLength(client *c, const char *s, size_t len) {
    // A status that fits the buffer's free room is written there at once;
    // otherwise a short one (a job ID) is still one append: one check of the
    // client and one copy into the buffer instead of three.
    if (prepareClientToWrite(c) != C_OK) {
        return;
    }
    if (!(c->flags & CLIENT_CLOSE_AFTER_REPLY) && listLength(c->reply) == 0 && len + 3 <= c->buf_size - c->bufpos) {
        char *p = c->buf + c->bufpos;
        p[0] = '+';
        memcpy(p + 1, s, len);
        p[len + 1] = '\r';
        p[len + 2] = '\n';
        c->bufpos += len + 3;
        return;
    }
    char line[128];
    if (len <= sizeof(line) - 3) {
        line[0] = '+';
        memcpy(line + 1, s, len);
        line[len + 1] = '\r';
        line[len + 2] = '\n';
        addReplyString(c, line, len + 3);
        return;
    }
    addReplyString(c, "+", 1);
    addReplyString(c, s, len);
    addReplyString(c, "\r\n", 2);
}

void addReplyStatus(client *c, const char *status) {
    addReplyStatusLength(c, status, strlen(status));
}

void *addDeferredMultiBulkLength(client *c) {
    if (prepareClientToWrite(c) != C_OK) {
        return nullptr;
    }
    listAddNodeTail(c->reply, nullptr);
    return listLast(c->reply);
}

void setDeferredMultiBulkLength(client *c, void *node, long length) {
    if (node == nullptr) {
        return;
    }
    listNode *ln = static_cast<listNode *>(node);
    sds len = sdscatprintf(sdsempty(), "*%ld\r\n", length);
    ln->value = len;
    c->reply_bytes += sdslen(len);
    if (ln->next != nullptr) {
        sds next = static_cast<sds>(listNodeValue(ln->next));
        // Merge the following chunk so small deferred headers do not leave
        // many tiny chunks behind.
        if (next != nullptr) {
            len = sdscatsds(len, next);
            listDelNode(c->reply, ln->next);
            ln->value = len;
        }
    }
    asyncCloseClientOnOutputBufferLimitReached(c);
}

void addReplyLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (prefix == '*' && ll >= 0 && ll < OBJ_SHARED_BULKHDR_LEN) {
        addReply(c, shared.mbulkhdr[ll]);
        return;
    }
    if (prefix == '$' && ll >= 0 && ll < OBJ_SHARED_BULKHDR_LEN) {
        addReply(c, shared.bulkhdr[ll]);
        return;
    }
    char buf[128];
    buf[0] = prefix;
    int len = ll2string(buf + 1, sizeof(buf) - 1, ll);
    buf[len + 1] = '\r';
    buf[len + 2] = '\n';
    addReplyString(c, buf, static_cast<size_t>(len) + 3);
}

void addReplyLongLong(client *c, long long ll) {
    if (ll == 0) {
        addReply(c, shared.czero);
    } else if (ll == 1) {
        addReply(c, shared.cone);
    } else {
        addReplyLongLongWithPrefix(c, ll, ':');
    }
}

void addReplyMultiBulkLen(client *c, long length) {
    addReplyLongLongWithPrefix(c, length, '*');
}

void addReplyBulkLen(client *c, robj *obj) {
    size_t len;
    if (sdsEncodedObject(obj)) {
        len = sdslen(objectSds(obj));
    } else {
        len = static_cast<size_t>(sdigits10(reinterpret_cast<long>(obj->ptr)));
    }
    addReplyLongLongWithPrefix(c, static_cast<long long>(len), '$');
}

void addReplyBulk(client *c, robj *obj) {
    addReplyBulkLen(c, obj);
    addReply(c, obj);
    addReply(c, shared.crlf);
}

void addReplyBulkCBuffer(client *c, const void *p, size_t len) {
    addReplyLongLongWithPrefix(c, static_cast<long long>(len), '$');
    addReplyString(c, static_cast<const char *>(p), len);
    addReply(c, shared.crlf);
}

void addReplyBulkSds(client *c, sds s) {
    addReplyLongLongWithPrefix(c, static_cast<long long>(sdslen(s)), '$');
    addReplySds(c, s);
    addReply(c, shared.crlf);
}

void addReplyBulkCString(client *c, const char *s) {
    if (s == nullptr) {
        addReply(c, shared.nullbulk);
    } else {
        addReplyBulkCBuffer(c, s, strlen(s));
    }
}

void addReplyBulkLongLong(client *c, long long ll) {
    char buf[64];
    int len = ll2string(buf, sizeof(buf), ll);
    addReplyBulkCBuffer(c, buf, static_cast<size_t>(len));
}

// ---------------------------------------------------------------------------
// Output.

int writeToClient(int /*fd*/, client *c, int handler_installed) {
    ssize_t nwritten = 0;
    size_t totwritten = 0;
    while (clientHasPendingReplies(c)) {
        if (c->bufpos > 0) {
            nwritten = connWrite(c->conn, c->buf + c->sentlen, c->bufpos - c->sentlen);
            if (nwritten <= 0) {
                break;
            }
            c->sentlen += static_cast<size_t>(nwritten);
            totwritten += static_cast<size_t>(nwritten);
            if (c->sentlen == c->bufpos) {
                c->bufpos = 0;
                c->sentlen = 0;
            }
        } else {
            listNode *first = listFirst(c->reply);
            sds o = static_cast<sds>(listNodeValue(first));
            // A deferred length still unset here means a handler broke the
            // reply; sending around it would corrupt the stream.
            serverAssert(o != nullptr);
            size_t objlen = sdslen(o);
            if (objlen == 0) {
                listDelNode(c->reply, first);
                continue;
            }
            nwritten = connWrite(c->conn, o + c->sentlen, objlen - c->sentlen);
            if (nwritten <= 0) {
                break;
            }
            c->sentlen += static_cast<size_t>(nwritten);
            totwritten += static_cast<size_t>(nwritten);
            if (c->sentlen == objlen) {
                listDelNode(c->reply, first);
                c->sentlen = 0;
                c->reply_bytes -= objlen;
            }
        }
        server.stat_net_output_bytes += nwritten;
        // Fairness: one client gets at most this much per attempt, unless
        // memory is over the limit and sending is what releases it.
        if (totwritten > NET_MAX_WRITES_PER_EVENT &&
            (server.maxmemory == 0 || zmalloc_used_memory() < server.maxmemory)) {
            break;
        }
    }
    if (nwritten == -1) {
        if (errno != EAGAIN && errno != EINTR) {
            serverLog(LL_VERBOSE, "Error writing to client: %s", connLastError(c->conn));
            freeClient(c);
            return C_ERR;
        }
    }
    if (totwritten > 0) {
        c->lastinteraction = server.unixtime;
    }
    if (!clientHasPendingReplies(c)) {
        c->sentlen = 0;
        if (handler_installed) {
            connSetWriteHandler(c->conn, nullptr, nullptr);
        }
        if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
            freeClient(c);
            return C_ERR;
        }
    }
    return C_OK;
}

void sendReplyToClient(aeEventLoop * /*el*/, int fd, void *privdata, int /*mask*/) {
    // This handler can run right after the read handler of the same pass, so
    // its reply may confirm records still in the AOF buffer: they are written
    // (and, under the always policy, synced) before any byte of it leaves.
    flushAppendOnlyFileBeforeReply();
    writeToClient(fd, static_cast<client *>(privdata), 1);
}

int handleClientsWithPendingWrites() {
    int processed = static_cast<int>(listLength(server.clients_pending_write));
    listNode *ln;
    while ((ln = listFirst(server.clients_pending_write)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        c->flags &= ~CLIENT_PENDING_WRITE;
        listUnlinkNode(server.clients_pending_write, ln);
        if (writeToClient(c->fd, c, 0) == C_ERR) {
            continue;
        }
        if (clientHasPendingReplies(c) &&
            connSetWriteHandler(c->conn, sendReplyToClient, c) == AE_ERR) {
            freeClientAsync(c);
        }
    }
    return processed;
}

// ---------------------------------------------------------------------------
// Output limits.

unsigned long getClientOutputBufferMemoryUsage(client *c) {
    // Each chunk costs its node and header on top of its bytes.
    return static_cast<unsigned long>(c->reply_bytes + 29 * listLength(c->reply));
}

int getClientType(client * /*c*/) {
    return CLIENT_TYPE_NORMAL;
}

int getClientTypeByName(const char *name) {
    if (strcasecmp(name, "normal") == 0) {
        return CLIENT_TYPE_NORMAL;
    }
    return -1;
}

const char *getClientTypeName(int klass) {
    switch (klass) {
    case CLIENT_TYPE_NORMAL: return "normal";
    default: return nullptr;
    }
}

int checkClientOutputBufferLimits(client *c) {
    unsigned long used_mem = getClientOutputBufferMemoryUsage(c);
    const clientBufferLimitsConfig &limits = server.client_obuf_limits[getClientType(c)];
    bool hard = limits.hard_limit_bytes && used_mem >= limits.hard_limit_bytes;
    bool soft = limits.soft_limit_bytes && used_mem >= limits.soft_limit_bytes;
    if (soft) {
        if (c->obuf_soft_limit_reached_time == 0) {
            c->obuf_soft_limit_reached_time = server.unixtime;
            soft = false;
        } else {
            time_t elapsed = server.unixtime - c->obuf_soft_limit_reached_time;
            if (elapsed <= limits.soft_limit_seconds) {
                soft = false;
            }
        }
    } else {
        c->obuf_soft_limit_reached_time = 0;
    }
    return hard || soft;
}

// The unread-replies rule: a client holding more unread replies than
// client-unread-limit while memory is short is the cause of the shortage
// more likely than the producers it would make fail.
static bool clientHoldsTooMuchUnread(client *c) {
    return server.client_unread_limit != 0 && getClientOutputBufferMemoryUsage(c) >= server.client_unread_limit &&
           getMemoryWarningLevel() >= 2;
}

static void logUnreadClose(client *c) {
    sds info = catClientInfoString(sdsempty(), c);
    serverLog(LL_WARNING, "Closing client %s: it holds more unread replies than client-unread-limit while memory is short",
              info);
    sdsfree(info);
    server.stat_unread_closed++;
}

size_t closeClientsOverUnreadLimit() {
    if (server.client_unread_limit == 0) {
        return 0;
    }
    size_t closed = 0;
    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (getClientOutputBufferMemoryUsage(c) < server.client_unread_limit) {
            continue;
        }
        // Freed now, so the memory is back before the caller measures
        // again; the client running a command is freed after it.
        if (c == server.current_client) {
            if (!(c->flags & CLIENT_CLOSE_ASAP)) {
                logUnreadClose(c);
                c->flags |= CLIENT_CLOSE_AFTER_REPLY;
                freeClientAsync(c);
            }
            continue;
        }
        if (!(c->flags & CLIENT_CLOSE_ASAP)) {
            logUnreadClose(c);
        }
        freeClient(c);
        closed++;
    }
    return closed;
}

void asyncCloseClientOnOutputBufferLimitReached(client *c) {
    serverAssert(c->reply_bytes < SIZE_MAX - (1024 * 64));
    if (c->reply_bytes == 0 || (c->flags & CLIENT_CLOSE_ASAP)) {
        return;
    }
    if (clientHoldsTooMuchUnread(c)) {
        // Its further requests are not run and their replies not kept: a
        // pipeline of big replies must not go on growing until the cron.
        logUnreadClose(c);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        freeClientAsync(c);
        return;
    }
    if (checkClientOutputBufferLimits(c)) {
        sds info = catClientInfoString(sdsempty(), c);
        freeClientAsync(c);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", info);
        sdsfree(info);
    }
}

void getClientsBufferMemory(size_t *query, size_t *reply) {
    size_t q = 0;
    size_t r = 0;
    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        q += sdsAllocSize(c->querybuf);
        r += c->buf_size + getClientOutputBufferMemoryUsage(c);
    }
    *query = q;
    *reply = r;
}

void getClientsMaxBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer) {
    unsigned long lol = 0;
    unsigned long bib = 0;
    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (listLength(c->reply) > lol) {
            lol = listLength(c->reply);
        }
        if (sdslen(c->querybuf) > bib) {
            bib = sdslen(c->querybuf);
        }
    }
    *longest_output_list = lol;
    *biggest_input_buffer = bib;
}

// ---------------------------------------------------------------------------
// Shared reply values.

static robj *createSharedString(const char *s) {
    return createObject(OBJ_STRING, sdsnew(s));
}

void createSharedObjects() {
    shared.crlf = createSharedString("\r\n");
    shared.ok = createSharedString("+OK\r\n");
    shared.err = createSharedString("-ERR\r\n");
    shared.czero = createSharedString(":0\r\n");
    shared.cone = createSharedString(":1\r\n");
    shared.pong = createSharedString("+PONG\r\n");
    shared.nullbulk = createSharedString("$-1\r\n");
    shared.nullmultibulk = createSharedString("*-1\r\n");
    shared.emptymultibulk = createSharedString("*0\r\n");
    shared.syntaxerr = createSharedString("-ERR syntax error\r\n");
    shared.leavingerr =
        createSharedString("-LEAVING This node is leaving the cluster, please connect to a different one\r\n");
    shared.loadingerr = createSharedString("-LOADING Tarnex is loading the dataset in memory\r\n");
    shared.noautherr = createSharedString("-NOAUTH Authentication required.\r\n");
    shared.oomerr = createSharedString("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.loadjob = createSharedString("LOADJOB");
    shared.deljob = createSharedString("DELJOB");
    createSharedIntegers();
    for (int j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        shared.integers[j] = sharedInteger(j);
    }
    for (int j = 0; j < OBJ_SHARED_BULKHDR_LEN; j++) {
        shared.mbulkhdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*%d\r\n", j));
        shared.bulkhdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "$%d\r\n", j));
    }
}

// ---------------------------------------------------------------------------
// Client descriptions.

sds catClientInfoString(sds s, client *c) {
    char flags[16];
    char *p = flags;
    if (c->flags & CLIENT_MONITOR) {
        *p++ = 'O';
    }
    if (c->flags & CLIENT_BLOCKED) {
        *p++ = 'b';
    }
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
        *p++ = 'c';
    }
    if (c->flags & CLIENT_UNBLOCKED) {
        *p++ = 'u';
    }
    if (c->flags & CLIENT_CLOSE_ASAP) {
        *p++ = 'A';
    }
    if (c->flags & CLIENT_UNIX_SOCKET) {
        *p++ = 'U';
    }
    if (p == flags) {
        *p++ = 'N';
    }
    *p = '\0';

    char events[3];
    p = events;
    if (c->conn != nullptr) {
        int emask = connGetHandlers(c->conn);
        if (emask & AE_READABLE) {
            *p++ = 'r';
        }
        if (emask & AE_WRITABLE) {
            *p++ = 'w';
        }
    }
    *p = '\0';

    size_t qbuf = c->querybuf ? sdslen(c->querybuf) - c->qb_pos : 0;
    size_t qbuf_free = c->querybuf ? sdsavail(c->querybuf) : 0;
    return sdscatfmt(s,
                     "id=%U addr=%s fd=%i name=%s age=%I idle=%I flags=%s qbuf=%U qbuf-free=%U obl=%U oll=%U "
                     "omem=%U events=%s cmd=%s",
                     static_cast<unsigned long long>(c->id), getClientPeerId(c), c->fd,
                     c->name ? objectSds(c->name) : "",
                     static_cast<long long>(server.unixtime - c->ctime),
                     static_cast<long long>(server.unixtime - c->lastinteraction), flags,
                     static_cast<unsigned long long>(qbuf), static_cast<unsigned long long>(qbuf_free),
                     static_cast<unsigned long long>(c->bufpos),
                     static_cast<unsigned long long>(listLength(c->reply)),
                     static_cast<unsigned long long>(getClientOutputBufferMemoryUsage(c)), events,
                     c->lastcmd ? c->lastcmd->name : "NULL");
}

sds getAllClientsInfoString() {
    sds o = sdsnewlen(nullptr, 200 * listLength(server.clients));
    sdsclear(o);
    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        o = catClientInfoString(o, static_cast<client *>(listNodeValue(ln)));
        o = sdscatlen(o, "\n", 1);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Pausing and re-processing.

void pauseClients(mstime_t end) {
    if (!server.clients_paused || end > server.clients_pause_end_time) {
        server.clients_pause_end_time = end;
    }
    server.clients_paused = 1;
}

int clientsArePaused() {
    if (server.clients_paused && server.clients_pause_end_time < server.mstime) {
        server.clients_paused = 0;
        // Requests that arrived during the pause run without waiting for
        // more input.
        listIter li;
        listRewind(server.clients, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            if (!(c->flags & CLIENT_UNBLOCKED)) {
                c->flags |= CLIENT_UNBLOCKED;
                listAddNodeTail(server.unblocked_clients, c);
            }
        }
    }
    return server.clients_paused;
}

void processUnblockedClients() {
    while (listLength(server.unblocked_clients)) {
        listNode *ln = listFirst(server.unblocked_clients);
        client *c = static_cast<client *>(listNodeValue(ln));
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~CLIENT_UNBLOCKED;
        if (c->flags & CLIENT_BLOCKED) {
            continue;
        }
        c->btype = BLOCKED_NONE;
        if (c->qb_pos < sdslen(c->querybuf)) {
            processInputBuffer(c);
        }
    }
}

// ---------------------------------------------------------------------------
// The CLIENT command.

// Request arguments are raw strings (the parsers never encode them).
static const char *argText(client *c, int j) {
    serverAssert(sdsEncodedObject(c->argv[j]));
    return objectSds(c->argv[j]);
}

// Filters of one CLIENT KILL; a zero or null field does not filter.
struct clientKillFilter {
    const char *addr = nullptr; // peer id to match exactly
    uint64_t id = 0;
    bool skipme = true;         // never kill the calling client
};

// Kills every client that matches all filters and returns how many matched.
// Other clients are freed at once; the caller, when it matches, is only
// counted, and *kill_caller tells the handler to close it after its reply,
// because its handler is on the stack.
static long long clientKillMatching(client *caller, const clientKillFilter &f, bool *kill_caller) {
    long long killed = 0;
    *kill_caller = false;
    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (f.addr != nullptr && strcmp(getClientPeerId(c), f.addr) != 0) {
            continue;
        }
        if (f.id != 0 && c->id != f.id) {
            continue;
        }
        if (c == caller) {
            if (f.skipme) {
                continue;
            }
            *kill_caller = true;
        } else {
            // listNext has already moved past this node, so freeing the
            // client (which unlinks it from server.clients) is safe here.
            freeClient(c);
        }
        killed++;
    }
    return killed;
}

// CLIENT KILL filter value [filter value ...]; replies the number killed.
// Every filter is parsed before any client is touched, so a bad one kills
// nothing.
static void clientKillWithFilters(client *c) {
    clientKillFilter f;
    for (int j = 2; j < c->argc; j += 2) {
        if (j + 1 >= c->argc) {
            addReply(c, shared.syntaxerr);
            return;
        }
        const char *opt = argText(c, j);
        const char *val = argText(c, j + 1);
        if (strcasecmp(opt, "id") == 0) {
            long long id;
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &id, nullptr) != C_OK) {
                return;
            }
            f.id = static_cast<uint64_t>(id);
        } else if (strcasecmp(opt, "type") == 0) {
            if (getClientTypeByName(val) == -1) {
                addReplyErrorFormat(c, "Unknown client type '%s'", val);
                return;
            }
            // Every client is of the one class "normal", so the filter
            // matches them all.
        } else if (strcasecmp(opt, "addr") == 0) {
            f.addr = val;
        } else if (strcasecmp(opt, "skipme") == 0) {
            bool yes = strcasecmp(val, "yes") == 0;
            if (!yes && strcasecmp(val, "no") != 0) {
                addReply(c, shared.syntaxerr);
                return;
            }
            f.skipme = yes;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    bool kill_caller = false;
    long long killed = clientKillMatching(c, f, &kill_caller);
    addReplyLongLong(c, killed);
    if (kill_caller) {
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }
}

// A name is one word of printable characters, so that CLIENT LIST stays one
// line per client with space-separated fields.
static bool clientNameIsValid(const char *p, size_t len) {
    for (size_t j = 0; j < len; j++) {
        if (p[j] < '!' || p[j] > '~') {
            return false;
        }
    }
    return true;
}

static void clientSetName(client *c) {
    const char *p = argText(c, 2);
    size_t len = sdslen(objectSds(c->argv[2]));
    if (!clientNameIsValid(p, len)) {
        addReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
        return;
    }
    if (c->name != nullptr) {
        decrRefCount(c->name);
        c->name = nullptr;
    }
    // A private copy: the argument object may be reused for the next
    // request.
    if (len != 0) {
        c->name = createStringObject(p, len);
    }
    addReply(c, shared.ok);
}

static void clientReply(client *c) {
    const char *mode = argText(c, 2);
    if (strcasecmp(mode, "on") == 0) {
        c->flags &= ~(CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP);
        addReply(c, shared.ok);
    } else if (strcasecmp(mode, "off") == 0) {
        c->flags |= CLIENT_REPLY_OFF;
    } else if (strcasecmp(mode, "skip") == 0) {
        if (!(c->flags & CLIENT_REPLY_OFF)) {
            c->flags |= CLIENT_REPLY_SKIP_NEXT;
        }
    } else {
        addReply(c, shared.syntaxerr);
    }
}

void clientCommand(client *c) {
    const char *sub = argText(c, 1);
    if (c->argc == 2 && strcasecmp(sub, "list") == 0) {
        sds o = getAllClientsInfoString();
        addReplyBulkCBuffer(c, o, sdslen(o));
        sdsfree(o);
    } else if (c->argc == 3 && strcasecmp(sub, "reply") == 0) {
        clientReply(c);
    } else if (c->argc == 2 && strcasecmp(sub, "kill") == 0) {
        addReply(c, shared.syntaxerr);
    } else if (c->argc == 3 && strcasecmp(sub, "kill") == 0) {
        clientKillFilter f;
        f.addr = argText(c, 2);
        f.skipme = false;
        bool kill_caller = false;
        if (clientKillMatching(c, f, &kill_caller) == 0) {
            addReplyError(c, "No such client");
            return;
        }
        addReply(c, shared.ok);
        if (kill_caller) {
            c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        }
    } else if (c->argc > 3 && strcasecmp(sub, "kill") == 0) {
        clientKillWithFilters(c);
    } else if (c->argc == 3 && strcasecmp(sub, "setname") == 0) {
        clientSetName(c);
    } else if (c->argc == 2 && strcasecmp(sub, "getname") == 0) {
        if (c->name != nullptr) {
            addReplyBulk(c, c->name);
        } else {
            addReply(c, shared.nullbulk);
        }
    } else if (c->argc == 3 && strcasecmp(sub, "pause") == 0) {
        mstime_t end;
        if (getTimeoutFromObjectOrReply(c, c->argv[2], &end, UNIT_MILLISECONDS) != C_OK) {
            return;
        }
        pauseClients(end);
        addReply(c, shared.ok);
    } else {
        addReplyError(c, "Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME connection-name)");
    }
}

// ---------------------------------------------------------------------------
// Numbers read from arguments, with the client's error reply.

int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg) {
    long long value;
    if (getLongLongFromObject(o, &value) != C_OK) {
        addReplyError(c, msg != nullptr ? msg : "value is not an integer or out of range");
        return C_ERR;
    }
    *target = value;
    return C_OK;
}

int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg) {
    static_assert(sizeof(long) == sizeof(long long), "long is 64 bits");
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != C_OK) {
        return C_ERR;
    }
    *target = static_cast<long>(value);
    return C_OK;
}

int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor) {
    robj *text = getDecodedObject(o);
    const char *s = objectSds(text);
    size_t len = sdslen(s);
    char *eptr;
    errno = 0;
    unsigned long value = strtoul(s, &eptr, 10);
    bool ok = !isspace(static_cast<unsigned char>(s[0])) && eptr == s + len && errno != ERANGE;
    decrRefCount(text);
    if (!ok) {
        addReplyError(c, "invalid cursor or option name");
        return C_ERR;
    }
    *cursor = value;
    return C_OK;
}
