#include "cluster.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ack.h"
#include "ackmemo.h"
#include "bytereader.h"
#include "clusterauth.h"
#include "debug.h"
#include "fileio.h"
#include "job.h"
#include "queue.h"
#include "networking.h"
#include "tls.h"
#include "zmalloc.h"

clusterNode *myself = nullptr;

// Descriptor holding the lock on the node configuration file. Never closed:
// the lock lasts as long as the process.
static int cluster_config_lock_fd = -1;

// ---------------------------------------------------------------------------
// Dictionary types.

static uint32_t dictClusterNodeHash(const void *key) {
    return dictGenHashFunction(key, CLUSTER_NAMELEN);
}

static int dictClusterNodeKeyCompare(void * /*privdata*/, const void *key1, const void *key2) {
    return memcmp(key1, key2, CLUSTER_NAMELEN) == 0;
}

dictType clusterNodesDictType = {
    .hashFunction = dictClusterNodeHash,
    .keyCompare = dictClusterNodeKeyCompare,
};

dictType clusterNodesBlackListDictType = {
    .hashFunction = dictSdsCaseHash,
    .keyCompare = dictSdsKeyCaseCompare,
    .keyDestructor = dictSdsDestructor,
};

// ---------------------------------------------------------------------------
// Node records.

clusterNode *createClusterNode(const char *nodename, int flags) {
    auto *node = static_cast<clusterNode *>(zcalloc(sizeof(clusterNode)));
    if (nodename != nullptr) {
        memcpy(node->name, nodename, CLUSTER_NAMELEN);
    } else {
        getRandomHexChars(node->name, CLUSTER_NAMELEN);
    }
    node->ctime = mstime();
    node->flags = flags;
    node->ping_sent = 0;
    node->pong_received = 0;
    node->fail_time = 0;
    node->ip[0] = '\0';
    node->port = 0;
    node->link = nullptr;
    node->fail_reports = listCreate();
    listSetFreeMethod(node->fail_reports, zfree);
    // Only a record past its handshake can join a job's node set, so one in
    // handshake may go without an index while every index is taken; it
    // must have one when the handshake completes.
    if (!nodeSetIndexNode(node) && !(flags & CLUSTER_NODE_HANDSHAKE)) {
        serverPanic("No node set index is left for a node record");
    }
    return node;
}

int clusterAddNode(clusterNode *node) {
    return dictAdd(server.cluster->nodes, node, node) == DICT_OK ? C_OK : C_ERR;
}

clusterNode *clusterLookupNode(const char *name) {
    return static_cast<clusterNode *>(dictFetchValue(server.cluster->nodes, name));
}

void freeClusterNode(clusterNode *n) {
    int retval = dictDelete(server.cluster->nodes, n->name);
    serverAssert(retval == DICT_OK);
    if (n->link != nullptr) {
        freeClusterLink(n->link);
    }
    // Nothing reads the reports of a record that left the table, and the
    // reporters they point at may be released later.
    while (listLength(n->fail_reports) != 0) {
        listDelNode(n->fail_reports, listFirst(n->fail_reports));
    }
    if (n->flags & CLUSTER_NODE_HANDSHAKE) {
        // A provisional record never entered a job's node set.
        nodeSetUnindexNode(n);
        listRelease(n->fail_reports);
        zfree(n);
        return;
    }
    n->flags |= CLUSTER_NODE_DELETED;
    // Job node sets may still point at the record, so it is never released.
    // When an earlier record of the same name was deleted already, that one
    // keeps the slot and this one simply stays allocated.
    dictAdd(server.cluster->deleted_nodes, n, n);
}

void clusterDelNode(clusterNode *delnode) {
    dictIterator *di = dictGetSafeIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node != delnode) {
            clusterNodeDelFailureReport(node, delnode);
        }
    }
    dictReleaseIterator(di);
    freeClusterNode(delnode);
}

void clusterRenameNode(clusterNode *node, const char *newname) {
    serverLog(LL_DEBUG, "Renaming node %.40s into %.40s", node->name, newname);
    int retval = dictDelete(server.cluster->nodes, node->name);
    serverAssert(retval == DICT_OK);
    memcpy(node->name, newname, CLUSTER_NAMELEN);
    // Callers rename only to a name the table does not hold.
    retval = clusterAddNode(node);
    serverAssert(retval == C_OK);
}

// ---------------------------------------------------------------------------
// Failure reports.

int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender) {
    listIter li;
    listNode *ln;
    listRewind(failing->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        if (fr->node == sender) {
            fr->time = mstime();
            return 0;
        }
    }
    auto *fr = static_cast<clusterNodeFailReport *>(zmalloc(sizeof(clusterNodeFailReport)));
    fr->node = sender;
    fr->time = mstime();
    listAddNodeTail(failing->fail_reports, fr);
    return 1;
}

void clusterNodeCleanupFailureReports(clusterNode *node) {
    mstime_t maxtime = server.cluster_node_timeout * CLUSTER_FAIL_REPORT_VALIDITY_MULT;
    mstime_t now = mstime();
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        if (now - fr->time > maxtime) {
            listDelNode(node->fail_reports, ln);
        }
    }
}

int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender) {
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        if (fr->node == sender) {
            break;
        }
    }
    if (ln == nullptr) {
        return 0;
    }
    listDelNode(node->fail_reports, ln);
    clusterNodeCleanupFailureReports(node);
    return 1;
}

int clusterNodeFailureReportsCount(clusterNode *node) {
    clusterNodeCleanupFailureReports(node);
    return static_cast<int>(listLength(node->fail_reports));
}

// ---------------------------------------------------------------------------
// Blacklist.

void clusterBlacklistCleanup() {
    dictIterator *di = dictGetSafeIterator(server.cluster->nodes_black_list);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        if (dictGetSignedIntegerVal(de) < server.unixtime) {
            dictDelete(server.cluster->nodes_black_list, dictGetKey(de));
        }
    }
    dictReleaseIterator(di);
}

void clusterBlacklistAddNode(clusterNode *node) {
    sds id = sdsnewlen(node->name, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    dictEntry *de = dictAddRaw(server.cluster->nodes_black_list, id);
    if (de != nullptr) {
        id = nullptr; // the table owns it now
    } else {
        de = dictFind(server.cluster->nodes_black_list, id);
    }
    dictSetSignedIntegerVal(de, static_cast<int64_t>(time(nullptr)) + CLUSTER_BLACKLIST_TTL);
    sdsfree(id);
}

int clusterBlacklistExists(const char *nodeid) {
    sds id = sdsnewlen(nodeid, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    int retval = dictFind(server.cluster->nodes_black_list, id) != nullptr;
    sdsfree(id);
    return retval;
}

// ---------------------------------------------------------------------------
// Cluster size and reachable nodes.

void clusterUpdateState() {
    server.cluster->todo_before_sleep &= ~CLUSTER_TODO_UPDATE_STATE;
    int size = 0;
    dictIterator *di = dictGetIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (!(node->flags & CLUSTER_NODE_HANDSHAKE)) {
            size++;
        }
    }
    dictReleaseIterator(di);
    server.cluster->size = size;
}

void clusterUpdateReachableNodes() {
    // At least one slot, so the array is never a zero-sized allocation.
    size_t slots = dictSize(server.cluster->nodes);
    if (slots == 0) {
        slots = 1;
    }
    server.cluster->reachable_nodes = static_cast<clusterNode **>(
        zrealloc(server.cluster->reachable_nodes, sizeof(clusterNode *) * slots));
    server.cluster->reachable_nodes_count = 0;
    dictIterator *di = dictGetIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL | CLUSTER_NODE_MYSELF |
                           CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_LEAVING)) {
            continue;
        }
        server.cluster->reachable_nodes[server.cluster->reachable_nodes_count++] = node;
    }
    dictReleaseIterator(di);
}

void clusterShuffleReachableNodes() {
    clusterNode **nodes = server.cluster->reachable_nodes;
    for (int i = server.cluster->reachable_nodes_count - 1; i > 0; i--) {
        int r = rand() % (i + 1);
        clusterNode *tmp = nodes[r];
        nodes[r] = nodes[i];
        nodes[i] = tmp;
    }
}

// ---------------------------------------------------------------------------
// Text form.

struct tarnexNodeFlags {
    uint16_t flag;
    const char *name;
};

// Order of the words in the flag text.
static const tarnexNodeFlags tarnexNodeFlagsTable[] = {
    {CLUSTER_NODE_MYSELF, "myself"},       {CLUSTER_NODE_PFAIL, "fail?"},
    {CLUSTER_NODE_FAIL, "fail"},           {CLUSTER_NODE_HANDSHAKE, "handshake"},
    {CLUSTER_NODE_NOADDR, "noaddr"},       {CLUSTER_NODE_LEAVING, "leaving"},
};

sds representClusterNodeFlags(sds ci, int flags) {
    size_t orig_len = sdslen(ci);
    for (const tarnexNodeFlags &nf : tarnexNodeFlagsTable) {
        if (flags & nf.flag) {
            ci = sdscat(ci, nf.name);
            ci = sdscatlen(ci, ",", 1);
        }
    }
    if (sdslen(ci) == orig_len) {
        ci = sdscat(ci, "noflags,");
    }
    sdsIncrLen(ci, -1); // the last comma
    return ci;
}

sds clusterGenNodeDescription(clusterNode *node) {
    sds ci = sdsnewlen(node->name, CLUSTER_NAMELEN);
    ci = sdscatfmt(ci, " %s:%i ", node->ip, node->port);
    ci = representClusterNodeFlags(ci, node->flags);
    ci = sdscatfmt(ci, " %I %I %s", static_cast<long long>(node->ping_sent),
                   static_cast<long long>(node->pong_received),
                   (node->link != nullptr || (node->flags & CLUSTER_NODE_MYSELF)) ? "connected"
                                                                                  : "disconnected");
    return ci;
}

sds clusterGenNodesDescription(int filter) {
    sds ci = sdsempty();
    dictIterator *di = dictGetIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & filter) {
            continue;
        }
        sds ni = clusterGenNodeDescription(node);
        ci = sdscatsds(ci, ni);
        sdsfree(ni);
        ci = sdscatlen(ci, "\n", 1);
    }
    dictReleaseIterator(di);
    return ci;
}

// ---------------------------------------------------------------------------
// Node configuration file.

int clusterLockConfig(const char *filename) {
    // Close-on-exec: a restart replaces the process image, and an inherited
    // descriptor would make the new image conflict with its own lock.
    int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't open %s in order to acquire a lock: %s", filename, strerror(errno));
        return C_ERR;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            serverLog(LL_WARNING,
                      "Sorry, the cluster configuration file %s is already used by a different "
                      "Tarnex node. Please make sure that different nodes use different cluster "
                      "configuration files.",
                      filename);
        } else {
            serverLog(LL_WARNING, "Impossible to lock %s: %s", filename, strerror(errno));
        }
        close(fd);
        return C_ERR;
    }
    cluster_config_lock_fd = fd;
    return C_OK;
}

void clusterCloseConfigLockInChild() {
    // close, not LOCK_UN: the lock belongs to the open file shared with the
    // parent, and unlocking would release it for the parent too.
    if (cluster_config_lock_fd != -1) {
        close(cluster_config_lock_fd);
        cluster_config_lock_fd = -1;
    }
}

// Lines are read through a buffer of this size; a longer line arrives in
// pieces, each handled as a line of its own.
static constexpr int CLUSTER_CONFIG_LINE_MAX = 1024;

// Outcome of one line of the node file.
enum : uint8_t { CONFIG_LINE_OK = 0, CONFIG_LINE_CORRUPT = 1, CONFIG_LINE_BAD_FLAG = 2 };

// Leading decimal number of a word, the way atoi reads it, but saturated to
// the int range instead of undefined on overflow.
static int clusterConfigAtoi(const char *s) {
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

static int clusterLoadFlags(clusterNode *n, sds word, mstime_t now, decodeError *err) {
    int count;
    sds *names = sdssplitlen(word, static_cast<ssize_t>(sdslen(word)), ",", 1, &count);
    int result = CONFIG_LINE_OK;
    for (int j = 0; j < count && result == CONFIG_LINE_OK; j++) {
        const char *s = names[j];
        if (!strcasecmp(s, "myself")) {
            // A second record claiming to be this node: the file is corrupted.
            if (server.cluster->myself != nullptr && server.cluster->myself != n) {
                *err = {.field = "flags", .reason = "mark a second record as myself"};
                result = CONFIG_LINE_CORRUPT;
                break;
            }
            n->flags |= CLUSTER_NODE_MYSELF;
            myself = server.cluster->myself = n;
        } else if (!strcasecmp(s, "fail?")) {
            n->flags |= CLUSTER_NODE_PFAIL;
        } else if (!strcasecmp(s, "fail")) {
            n->flags |= CLUSTER_NODE_FAIL;
            n->fail_time = now;
        } else if (!strcasecmp(s, "handshake")) {
            n->flags |= CLUSTER_NODE_HANDSHAKE;
        } else if (!strcasecmp(s, "noaddr")) {
            n->flags |= CLUSTER_NODE_NOADDR;
        } else if (!strcasecmp(s, "leaving")) {
            n->flags |= CLUSTER_NODE_LEAVING;
        } else if (!strcasecmp(s, "noflags")) {
            // no flag
        } else {
            *err = {.field = "flags", .reason = "hold an unknown flag"};
            result = CONFIG_LINE_BAD_FLAG;
        }
    }
    sdsfreesplitres(names, count);
    // A record in handshake is never saved: this node's own would vanish
    // from the next save, and the start after it would find no myself.
    if (result == CONFIG_LINE_OK && n == server.cluster->myself && (n->flags & CLUSTER_NODE_HANDSHAKE)) {
        *err = {.field = "flags", .reason = "mark myself in handshake"};
        result = CONFIG_LINE_CORRUPT;
    }
    return result;
}

// One line already split into words. A bad line sets err to the word and
// the reason.
static int clusterLoadConfigLine(sds *argv, int argc, mstime_t now, decodeError *err) {
    if (!strcasecmp(argv[0], "vars")) {
        // No variable is defined: every name is reported and skipped.
        for (int j = 1; j < argc; j += 2) {
            serverLog(LL_WARNING, "Skipping unknown cluster config variable '%s'", argv[j]);
        }
        return CONFIG_LINE_OK;
    }
    if (argc != 6) {
        *err = {.field = "line", .reason = "does not have 6 words"};
        return CONFIG_LINE_CORRUPT;
    }
    if (sdslen(argv[0]) != CLUSTER_NAMELEN) {
        *err = {.field = "name", .reason = "is not 40 characters long"};
        return CONFIG_LINE_CORRUPT;
    }

    // The address is split at its last colon, so IPv6 texts keep theirs.
    const char *addr = argv[1];
    size_t addrlen = sdslen(argv[1]);
    const auto *colon = static_cast<const char *>(memrchr(addr, ':', addrlen));
    if (colon == nullptr) {
        *err = {.field = "address", .reason = "has no ':'"};
        return CONFIG_LINE_CORRUPT;
    }
    size_t iplen = static_cast<size_t>(colon - addr);
    // The text and its terminator must fit the address field.
    if (iplen >= NET_IP_STR_LEN || memchr(addr, '\0', iplen) != nullptr) {
        *err = {.field = "address", .reason = "does not fit an IP address"};
        return CONFIG_LINE_CORRUPT;
    }

    clusterNode *n = clusterLookupNode(argv[0]);
    if (n == nullptr) {
        n = createClusterNode(argv[0], 0);
        clusterAddNode(n);
    }
    memcpy(n->ip, addr, iplen);
    n->ip[iplen] = '\0';
    n->port = clusterConfigAtoi(colon + 1);

    int result = clusterLoadFlags(n, argv[2], now, err);
    if (result != CONFIG_LINE_OK) {
        return result;
    }
    // The stored times belong to the previous run; only "pending or not"
    // carries over.
    if (clusterConfigAtoi(argv[3]) != 0) {
        n->ping_sent = now;
    }
    if (clusterConfigAtoi(argv[4]) != 0) {
        n->pong_received = now;
    }
    return CONFIG_LINE_OK;
}

[[noreturn]] static void clusterConfigCorrupted() {
    serverLog(LL_WARNING, "Unrecoverable error: corrupted cluster config file.");
    exit(1);
}

int clusterLoadConfig(const char *filename) {
    FILE *fp = fopen(filename, "re");
    if (fp == nullptr) {
        if (errno == ENOENT) {
            return C_ERR;
        }
        serverLog(LL_WARNING, "Loading the cluster node config from %s: %s", filename, strerror(errno));
        exit(1);
    }
    struct stat sb;
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        fclose(fp);
        return C_ERR;
    }

    mstime_t now = mstime();
    char line[CLUSTER_CONFIG_LINE_MAX];
    int linenum = 0;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        linenum++;
        if (line[0] == '\n') {
            continue;
        }
        int argc;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            fclose(fp);
            serverLog(LL_WARNING, "Node file line %d rejected: its quotes do not pair up.", linenum);
            clusterConfigCorrupted();
        }
        // A line of blanks carries nothing, like an empty one.
        decodeError err;
        int result = argc == 0 ? CONFIG_LINE_OK : clusterLoadConfigLine(argv, argc, now, &err);
        sdsfreesplitres(argv, argc);
        if (result != CONFIG_LINE_OK) {
            fclose(fp);
            serverLog(LL_WARNING, "Node file line %d rejected: its %s %s.", linenum, err.field, err.reason);
        }
        if (result == CONFIG_LINE_CORRUPT) {
            clusterConfigCorrupted();
        }
        if (result == CONFIG_LINE_BAD_FLAG) {
            serverLog(LL_WARNING, "Unknown flag in tarnex cluster config file");
            exit(1);
        }
    }
    // A read error would leave a partial table behind: stop instead.
    if (ferror(fp)) {
        int saved_errno = errno;
        fclose(fp);
        serverLog(LL_WARNING, "Loading the cluster node config from %s: %s", filename,
                  strerror(saved_errno));
        exit(1);
    }
    fclose(fp);

    if (server.cluster->myself == nullptr) {
        serverLog(LL_WARNING, "Node file rejected: no record is marked myself.");
        clusterConfigCorrupted();
    }
    serverLog(LL_NOTICE, "Node configuration loaded, I'm %.40s", myself->name);
    return C_OK;
}

int clusterSaveConfig(int do_fsync) {
    server.cluster->todo_before_sleep &= ~CLUSTER_TODO_SAVE_CONFIG;
    if (do_fsync) {
        server.cluster->todo_before_sleep &= ~CLUSTER_TODO_FSYNC_CONFIG;
    }
    sds ci = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE);
    // Rewritten in place, never truncated first: at every moment the file
    // holds either the old content or the whole new one. Newlines over the
    // old tail are empty lines to the loader.
    ScopedFd fd(open(server.cluster_configfile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    int rc = fd.get() == -1 ? -1 : fileRewriteInPlace(fd.get(), ci, sdslen(ci), '\n', do_fsync);
    int err = errno;
    sdsfree(ci);
    errno = err;
    return rc == 0 ? C_OK : C_ERR;
}

void clusterSaveConfigOrDie(int do_fsync) {
    if (clusterSaveConfig(do_fsync) == C_ERR) {
        serverLog(LL_WARNING, "Fatal: can't update cluster config file.");
        exit(1);
    }
}

// ---------------------------------------------------------------------------
// Life cycle.

void clusterCreateState() {
    serverAssert(server.cluster == nullptr);
    auto *cs = static_cast<clusterState *>(zcalloc(sizeof(clusterState)));
    cs->myself = nullptr;
    cs->state = CLUSTER_OK;
    cs->size = 1;
    cs->todo_before_sleep = 0;
    cs->nodes = dictCreate(&clusterNodesDictType, nullptr);
    cs->deleted_nodes = dictCreate(&clusterNodesDictType, nullptr);
    cs->nodes_black_list = dictCreate(&clusterNodesBlackListDictType, nullptr);
    cs->reachable_nodes = nullptr;
    cs->reachable_nodes_count = 0;
    cs->stats_bus_messages_sent = 0;
    cs->stats_bus_messages_received = 0;
    cs->stats_link_handshake_failures = 0;
    cs->stats_forged_messages_refused = 0;
    server.cluster = cs;
    myself = nullptr;
}

// The client port this node announces to the others, whose bus port is 10000
// above it: the plain one, or the TLS one when there is no plain listener.
static int clusterClientPort() {
    return server.port != 0 ? server.port : server.tls_port;
}

void clusterFreeState() {
    // Deleted records stay in their own table (job node sets may point at
    // them while the server runs); here every one of them goes, once.
    std::vector<clusterNode *> all;
    for (dict *d : {server.cluster->nodes, server.cluster->deleted_nodes}) {
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            all.push_back(static_cast<clusterNode *>(dictGetVal(de)));
        }
        dictReleaseIterator(di);
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (clusterNode *n : all) {
        if (n->link != nullptr) {
            freeClusterLink(n->link);
        }
        listRelease(n->fail_reports);
        nodeSetUnindexNode(n);
        zfree(n);
    }
    dictRelease(server.cluster->nodes);
    dictRelease(server.cluster->deleted_nodes);
    dictRelease(server.cluster->nodes_black_list);
    zfree(server.cluster->reachable_nodes);
    zfree(server.cluster);
    server.cluster = nullptr;
    myself = nullptr;
}

void clusterInit() {
    clusterState *cs = server.cluster;
    if (clusterLockConfig(server.cluster_configfile) == C_ERR) {
        exit(1);
    }
    if (clusterLoadConfig(server.cluster_configfile) == C_ERR) {
        myself = cs->myself = createClusterNode(nullptr, CLUSTER_NODE_MYSELF);
        // The first file already names the client port, not 0.
        myself->port = clusterClientPort();
        serverLog(LL_NOTICE, "No cluster configuration found, I'm %.40s", myself->name);
        clusterAddNode(myself);
        clusterSaveConfigOrDie(1);
    }
    // Announced in every header this node sends.
    myself->flags |= CLUSTER_NODE_JOBEXT;

    if (clusterClientPort() > CLUSTER_MAX_PORT) {
        serverLog(LL_WARNING,
                  "Tarnex port number too high. Cluster communication port is 10,000 port numbers "
                  "higher than your Tarnex node port. Your Tarnex node port number must be lower "
                  "than 55535.");
        exit(1);
    }
    if (listenToPort(clusterClientPort() + CLUSTER_PORT_INCR, server.cfd, &server.cfd_count) == C_ERR) {
        exit(1);
    }
    for (int j = 0; j < server.cfd_count; j++) {
        if (aeCreateFileEvent(server.el, server.cfd[j], AE_READABLE, clusterAcceptHandler, nullptr) == AE_ERR) {
            serverPanic("Unrecoverable error creating the cluster bus accept handler.");
        }
    }

    myself->port = clusterClientPort();
    (void)clusterAuthBusClosedCheck();
    clusterUpdateState();
    clusterUpdateReachableNodes();
}

void clusterReset(int hard) {
    dictIterator *di = dictGetSafeIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node != myself) {
            clusterDelNode(node);
        }
    }
    dictReleaseIterator(di);
    clusterUpdateReachableNodes();

    if (hard) {
        int retval = dictDelete(server.cluster->nodes, myself->name);
        serverAssert(retval == DICT_OK);
        getRandomHexChars(myself->name, CLUSTER_NAMELEN);
        clusterAddNode(myself);
    }

    flushServerData();
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
}

void clusterDoBeforeSleep(int flags) {
    server.cluster->todo_before_sleep |= flags;
}

void clusterBeforeSleep() {
    if (server.cluster->todo_before_sleep & CLUSTER_TODO_UPDATE_STATE) {
        clusterUpdateState();
    }
    if (server.cluster->todo_before_sleep & CLUSTER_TODO_SAVE_CONFIG) {
        clusterSaveConfigOrDie((server.cluster->todo_before_sleep & CLUSTER_TODO_FSYNC_CONFIG) != 0);
    }
    server.cluster->todo_before_sleep = 0;
}

// ---------------------------------------------------------------------------
// Message codec.

// Header layout: offset of each field, then the checks that the fields
// follow one another and fill exactly the header.
static constexpr size_t HDR_SIG = 0;
static constexpr size_t HDR_TOTLEN = 4;
static constexpr size_t HDR_VER = 8;
static constexpr size_t HDR_NOTUSED0 = 10;
static constexpr size_t HDR_TYPE = 12;
static constexpr size_t HDR_COUNT = 14;
static constexpr size_t HDR_SENDER = 16;
static constexpr size_t HDR_MYIP = 56;
static constexpr size_t HDR_NOTUSED1 = 102;
static constexpr size_t HDR_NOTUSED1_SIZE = 34;
static constexpr size_t HDR_PORT = 136;
static constexpr size_t HDR_FLAGS = 138;
static constexpr size_t HDR_STATE = 140;
static constexpr size_t HDR_MFLAGS = 141;
static_assert(HDR_TOTLEN == HDR_SIG + 4 && HDR_VER == HDR_TOTLEN + 4);
static_assert(HDR_NOTUSED0 == HDR_VER + 2 && HDR_TYPE == HDR_NOTUSED0 + 2);
static_assert(HDR_COUNT == HDR_TYPE + 2 && HDR_SENDER == HDR_COUNT + 2);
static_assert(HDR_MYIP == HDR_SENDER + CLUSTER_NAMELEN);
static_assert(HDR_NOTUSED1 == HDR_MYIP + NET_IP_STR_LEN);
static_assert(HDR_PORT == HDR_NOTUSED1 + HDR_NOTUSED1_SIZE);
static_assert(HDR_FLAGS == HDR_PORT + 2 && HDR_STATE == HDR_FLAGS + 2);
static_assert(HDR_MFLAGS == HDR_STATE + 1 && HDR_MFLAGS + 3 == CLUSTERMSG_HDR_SIZE);
static_assert(CLUSTERMSG_HDR_SIZE == 144);

// Gossip entry layout.
static constexpr size_t GOSSIP_NODENAME = 0;
static constexpr size_t GOSSIP_PING_SENT = 40;
static constexpr size_t GOSSIP_PONG_RECEIVED = 44;
static constexpr size_t GOSSIP_IP = 48;
static constexpr size_t GOSSIP_PORT = 94;
static constexpr size_t GOSSIP_FLAGS = 96;
static constexpr size_t GOSSIP_NOTUSED1 = 98;
static constexpr size_t GOSSIP_NOTUSED2 = 100;
static_assert(GOSSIP_PING_SENT == GOSSIP_NODENAME + CLUSTER_NAMELEN);
static_assert(GOSSIP_PONG_RECEIVED == GOSSIP_PING_SENT + 4 && GOSSIP_IP == GOSSIP_PONG_RECEIVED + 4);
static_assert(GOSSIP_PORT == GOSSIP_IP + NET_IP_STR_LEN && GOSSIP_FLAGS == GOSSIP_PORT + 2);
static_assert(GOSSIP_NOTUSED1 == GOSSIP_FLAGS + 2 && GOSSIP_NOTUSED2 == GOSSIP_NOTUSED1 + 2);
static_assert(GOSSIP_NOTUSED2 + 4 == CLUSTERMSG_GOSSIP_SIZE && CLUSTERMSG_GOSSIP_SIZE == 104);
static_assert(CLUSTERMSG_HDR_SIZE + CLUSTERMSG_GOSSIP_SIZE == CLUSTERMSG_MIN_BUF);

// Fixed and variable payload shapes.
static_assert(CLUSTERMSG_FAIL_LEN == 184 && CLUSTERMSG_JOBID_MSG_LEN == 188);
static_assert(CLUSTERMSG_VAR_MIN_LEN == 152);
static_assert(CLUSTERMSG_FAIL_LEN <= CLUSTERMSG_MIN_BUF && CLUSTERMSG_JOBID_MSG_LEN <= CLUSTERMSG_MIN_BUF);
static_assert(CLUSTERMSG_MAX_LEN <= UINT32_MAX);
static_assert(CLUSTERMSG_JOBID_LEN == JOB_ID_LEN);

static bool clusterMsgIsGossipType(int type) {
    return type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_PONG || type == CLUSTERMSG_TYPE_MEET;
}

static bool clusterMsgIsJobIDType(int type) {
    return (type >= CLUSTERMSG_TYPE_GOTJOB && type <= CLUSTERMSG_TYPE_DELJOB) ||
           type == CLUSTERMSG_TYPE_WORKING;
}

static bool clusterMsgIsJobsType(int type) {
    return type == CLUSTERMSG_TYPE_REPLJOB || type == CLUSTERMSG_TYPE_YOURJOBS;
}

static bool clusterMsgIsQueueOpType(int type) {
    return type == CLUSTERMSG_TYPE_NEEDJOBS || type == CLUSTERMSG_TYPE_PAUSE;
}

uint64_t clusterMsgLength(const clusterMsg *msg) {
    int type = msg->type;
    if (clusterMsgIsGossipType(type)) {
        return CLUSTERMSG_HDR_SIZE + CLUSTERMSG_GOSSIP_SIZE * static_cast<uint64_t>(msg->count);
    }
    if (type == CLUSTERMSG_TYPE_FAIL) {
        return CLUSTERMSG_FAIL_LEN;
    }
    if (clusterMsgIsJobIDType(type)) {
        return CLUSTERMSG_JOBID_MSG_LEN;
    }
    if (clusterMsgIsJobsType(type)) {
        return CLUSTERMSG_VAR_MIN_LEN + static_cast<uint64_t>(msg->data.jobs.datasize);
    }
    if (clusterMsgIsQueueOpType(type)) {
        return CLUSTERMSG_VAR_MIN_LEN + static_cast<uint64_t>(msg->data.queueop.qnamelen);
    }
    return CLUSTERMSG_HDR_SIZE;
}

void clusterBuildMessageHdr(clusterMsg *hdr, int type) {
    memset(hdr, 0, sizeof(*hdr));
    memcpy(hdr->sig, CLUSTERMSG_SIG, sizeof(hdr->sig));
    hdr->ver = CLUSTER_PROTO_VER;
    hdr->type = static_cast<uint16_t>(type);
    memcpy(hdr->sender, myself->name, CLUSTER_NAMELEN);
    hdr->port = static_cast<uint16_t>(clusterClientPort());
    hdr->flags = static_cast<uint16_t>(myself->flags & 0xffff);
    hdr->state = static_cast<uint8_t>(server.cluster->state);
    if (type == CLUSTERMSG_TYPE_FAIL) {
        hdr->totlen = CLUSTERMSG_FAIL_LEN;
    } else if (clusterMsgIsJobIDType(type)) {
        hdr->totlen = CLUSTERMSG_JOBID_MSG_LEN;
    } else {
        hdr->totlen = 0;
    }
}

// Copies a variable payload that may already be in place.
static void clusterMsgPutBytes(unsigned char *dst, const unsigned char *src, size_t len) {
    if (len != 0 && dst != src) {
        memmove(dst, src, len);
    }
}

void clusterMsgEncode(const clusterMsg *msg, unsigned char *buf) {
    serverAssert(msg->totlen == clusterMsgLength(msg));
    memcpy(buf + HDR_SIG, msg->sig, 4);
    writeU32BE(buf + HDR_TOTLEN, msg->totlen);
    writeU16BE(buf + HDR_VER, msg->ver);
    writeU16BE(buf + HDR_NOTUSED0, 0);
    writeU16BE(buf + HDR_TYPE, msg->type);
    writeU16BE(buf + HDR_COUNT, msg->count);
    memcpy(buf + HDR_SENDER, msg->sender, CLUSTER_NAMELEN);
    memset(buf + HDR_MYIP, 0, NET_IP_STR_LEN + HDR_NOTUSED1_SIZE);
    writeU16BE(buf + HDR_PORT, msg->port);
    writeU16BE(buf + HDR_FLAGS, msg->flags);
    buf[HDR_STATE] = msg->state;
    buf[HDR_MFLAGS] = msg->mflags[0];
    buf[HDR_MFLAGS + 1] = msg->mflags[1];
    buf[HDR_MFLAGS + 2] = msg->mflags[2];

    unsigned char *p = buf + CLUSTERMSG_HDR_SIZE;
    int type = msg->type;
    if (clusterMsgIsGossipType(type)) {
        clusterMsgPutBytes(p, msg->data.ping.gossip, CLUSTERMSG_GOSSIP_SIZE * msg->count);
    } else if (type == CLUSTERMSG_TYPE_FAIL) {
        memcpy(p, msg->data.fail.nodename, CLUSTER_NAMELEN);
    } else if (clusterMsgIsJobIDType(type)) {
        memcpy(p, msg->data.jobid.id, CLUSTERMSG_JOBID_LEN);
        writeU32BE(p + CLUSTERMSG_JOBID_LEN, msg->data.jobid.aux);
    } else if (clusterMsgIsJobsType(type)) {
        writeU32BE(p, msg->data.jobs.numjobs);
        writeU32BE(p + 4, msg->data.jobs.datasize);
        clusterMsgPutBytes(p + CLUSTERMSG_VARHDR_SIZE, msg->data.jobs.jobs_data, msg->data.jobs.datasize);
    } else if (clusterMsgIsQueueOpType(type)) {
        writeU32BE(p, msg->data.queueop.aux);
        writeU32BE(p + 4, msg->data.queueop.qnamelen);
        clusterMsgPutBytes(p + CLUSTERMSG_VARHDR_SIZE, msg->data.queueop.qname, msg->data.queueop.qnamelen);
    }
}

// The payload's fields must end exactly where the message does.
static void clusterMsgCheckEnd(ByteReader *in, const char *what) {
    if (in->remaining() != 0) {
        in->fail("total length", what);
    }
}

int clusterMsgDecode(const unsigned char *buf, size_t len, clusterMsg *msg, decodeError *err) {
    memset(msg, 0, sizeof(*msg));
    ByteReader in({buf, len});
    std::span<const unsigned char> sig = in.readBytes(4, "signature");
    if (in.ok() && memcmp(sig.data(), CLUSTERMSG_SIG, 4) != 0) {
        in.fail("signature", "is wrong");
    }
    if (in.ok()) {
        memcpy(msg->sig, sig.data(), 4);
    }
    msg->totlen = in.readU32BE("total length");
    if (in.ok() && msg->totlen != len) {
        in.fail("total length", "differs from the bytes received");
    }
    msg->ver = in.readU16BE("version");
    if (in.ok() && msg->ver != CLUSTER_PROTO_VER) {
        in.fail("version", "is not supported");
    }
    (void)in.readU16BE("header");
    msg->type = in.readU16BE("type");
    msg->count = in.readU16BE("count");
    std::span<const unsigned char> sender = in.readBytes(CLUSTER_NAMELEN, "sender");
    (void)in.readBytes(NET_IP_STR_LEN + HDR_NOTUSED1_SIZE, "header");
    msg->port = in.readU16BE("port");
    msg->flags = in.readU16BE("flags");
    msg->state = in.readU8("state");
    for (uint8_t &f : msg->mflags) {
        f = in.readU8("message flags");
    }
    if (!in.ok()) {
        in.report(err);
        return C_ERR;
    }
    memcpy(msg->sender, sender.data(), CLUSTER_NAMELEN);
    static_assert(HDR_MFLAGS + 3 == CLUSTERMSG_HDR_SIZE);

    // Every length rule is checked by reading: a count or size near 2^32
    // can never match a short message.
    int type = msg->type;
    if (clusterMsgIsGossipType(type)) {
        msg->data.ping.gossip = in.readArray(msg->count, CLUSTERMSG_GOSSIP_SIZE, "gossip").data();
        clusterMsgCheckEnd(&in, "is longer than the gossip count");
    } else if (type == CLUSTERMSG_TYPE_FAIL) {
        std::span<const unsigned char> name = in.readBytes(CLUSTER_NAMELEN, "failed node name");
        if (in.ok()) {
            memcpy(msg->data.fail.nodename, name.data(), CLUSTER_NAMELEN);
        }
        clusterMsgCheckEnd(&in, "is longer than a FAIL message");
    } else if (clusterMsgIsJobIDType(type)) {
        std::span<const unsigned char> id = in.readBytes(CLUSTERMSG_JOBID_LEN, "job id");
        msg->data.jobid.aux = in.readU32BE("aux");
        if (in.ok()) {
            memcpy(msg->data.jobid.id, id.data(), CLUSTERMSG_JOBID_LEN);
        }
        clusterMsgCheckEnd(&in, "is longer than a job ID message");
    } else if (clusterMsgIsJobsType(type)) {
        msg->data.jobs.numjobs = in.readU32BE("job count");
        msg->data.jobs.datasize = in.readU32BE("jobs size");
        msg->data.jobs.jobs_data = in.readBytes(msg->data.jobs.datasize, "jobs").data();
        clusterMsgCheckEnd(&in, "is longer than its jobs");
    } else if (clusterMsgIsQueueOpType(type)) {
        msg->data.queueop.aux = in.readU32BE("aux");
        msg->data.queueop.qnamelen = in.readU32BE("queue name length");
        msg->data.queueop.qname = in.readBytes(msg->data.queueop.qnamelen, "queue name").data();
        clusterMsgCheckEnd(&in, "is longer than its queue name");
    }
    // Types from CLUSTERMSG_TYPE_COUNT on have no length rule; the
    // dispatcher reports them as unknown.
    if (!in.ok()) {
        in.report(err);
        return C_ERR;
    }
    return C_OK;
}

int clusterMsgCheckFrameStart(const unsigned char *buf, size_t len, uint32_t *totlen) {
    if (len < 8) {
        return C_ERR;
    }
    if (memcmp(buf + HDR_SIG, CLUSTERMSG_SIG, 4) != 0) {
        return C_ERR;
    }
    uint32_t t = readU32BE(buf + HDR_TOTLEN);
    if (t < CLUSTERMSG_HDR_SIZE || t > CLUSTERMSG_MAX_LEN) {
        return C_ERR;
    }
    *totlen = t;
    return C_OK;
}

void clusterMsgEncodeGossip(unsigned char *p, const clusterMsgDataGossip *g) {
    memcpy(p + GOSSIP_NODENAME, g->nodename, CLUSTER_NAMELEN);
    writeU32BE(p + GOSSIP_PING_SENT, g->ping_sent);
    writeU32BE(p + GOSSIP_PONG_RECEIVED, g->pong_received);
    memcpy(p + GOSSIP_IP, g->ip, NET_IP_STR_LEN);
    writeU16BE(p + GOSSIP_PORT, g->port);
    writeU16BE(p + GOSSIP_FLAGS, g->flags);
    writeU16BE(p + GOSSIP_NOTUSED1, g->notused1);
    writeU32BE(p + GOSSIP_NOTUSED2, g->notused2);
}

int clusterMsgDecodeGossip(const clusterMsg *msg, int i, clusterMsgDataGossip *g) {
    if (!clusterMsgIsGossipType(msg->type) || i < 0 || i >= msg->count || msg->data.ping.gossip == nullptr) {
        return C_ERR;
    }
    const unsigned char *p = msg->data.ping.gossip + CLUSTERMSG_GOSSIP_SIZE * static_cast<size_t>(i);
    memcpy(g->nodename, p + GOSSIP_NODENAME, CLUSTER_NAMELEN);
    g->ping_sent = readU32BE(p + GOSSIP_PING_SENT);
    g->pong_received = readU32BE(p + GOSSIP_PONG_RECEIVED);
    memcpy(g->ip, p + GOSSIP_IP, NET_IP_STR_LEN);
    // A peer may fill the whole field; the text must end inside it.
    g->ip[NET_IP_STR_LEN - 1] = '\0';
    g->port = readU16BE(p + GOSSIP_PORT);
    g->flags = readU16BE(p + GOSSIP_FLAGS);
    g->notused1 = readU16BE(p + GOSSIP_NOTUSED1);
    g->notused2 = readU32BE(p + GOSSIP_NOTUSED2);
    return C_OK;
}

// ---------------------------------------------------------------------------
// Links and sending.

// Links whose output waits for the before-sleep write; the nodes are
// embedded in the links.
static list links_pending_write = {};
// Links whose connection is still in its handshake, newest first; the nodes
// are embedded in the links.
static list links_in_handshake = {};

clusterLink *createClusterLink(clusterNode *node) {
    auto *link = static_cast<clusterLink *>(zmalloc(sizeof(clusterLink)));
    link->ctime = mstime();
    link->conn = nullptr;
    link->sndbuf = sdsempty();
    link->rcvbuf = sdsempty();
    link->node = node;
    link->flags = 0;
    link->pending_write_node.prev = nullptr;
    link->pending_write_node.next = nullptr;
    link->pending_write_node.value = link;
    link->auth = nullptr;
    link->handshake_node.prev = nullptr;
    link->handshake_node.next = nullptr;
    link->handshake_node.value = link;
    memset(link->peer_name, 0, sizeof(link->peer_name));
    return link;
}

int clusterLinkSetConnection(clusterLink *link, connection *conn) {
    link->conn = conn;
    if (!connIsEstablished(conn)) {
        link->flags |= CLUSTER_LINK_HANDSHAKE;
        listLinkNodeHead(&links_in_handshake, &link->handshake_node);
    }
    return connSetReadHandler(conn, clusterReadHandler, link) == AE_ERR ? C_ERR : C_OK;
}

// Counts a link that never got through its handshake and logs it, at most
// once a second: a stranger retrying, or a port scan, must not fill the
// log. An outbound connection that never came up (a refused or unanswered
// connect) is an unreachable node, not a failed handshake: false, nothing
// counted. The failure is seen in the event that ends the handshake, so a
// connected socket still has its peer here.
static bool clusterNoteHandshakeFailure(const clusterLink *link, const char *reason) {
    static mstime_t last_logged = 0;
    static long long unlogged = 0;
    char ip[NET_IP_STR_LEN];
    int port = 0;
    bool connected = anetPeerToString(link->conn->fd, ip, sizeof(ip), &port) != -1;
    if (!connected && link->node != nullptr) {
        return false;
    }
    server.cluster->stats_link_handshake_failures++;
    mstime_t now = mstime();
    if (now - last_logged < 1000) {
        unlogged++;
        return true;
    }
    char peer[NET_IP_STR_LEN + 16];
    if (connected) {
        snprintf(peer, sizeof(peer), "%s:%d", ip, port);
    } else {
        snprintf(peer, sizeof(peer), "a peer already gone");
    }
    if (unlogged != 0) {
        serverLog(LL_NOTICE, "Cluster bus link with %s closed before its handshake completed: %s "
                  "(%lld more such links since the last report)", peer, reason, unlogged);
    } else {
        serverLog(LL_NOTICE, "Cluster bus link with %s closed before its handshake completed: %s", peer, reason);
    }
    last_logged = now;
    unlogged = 0;
    return true;
}

// Whether the link is still in its handshake; takes a link whose
// handshake completed off the handshake list.
static bool clusterLinkInHandshake(clusterLink *link) {
    if (!(link->flags & CLUSTER_LINK_HANDSHAKE)) {
        return false;
    }
    if (!connIsEstablished(link->conn)) {
        return true;
    }
    link->flags &= ~CLUSTER_LINK_HANDSHAKE;
    listUnlinkNode(&links_in_handshake, &link->handshake_node);
    return false;
}

// Closes the links whose handshake has not completed within the handshake
// timeout: a peer that connects and then says nothing holds a descriptor
// and a session, and is no node.
static void clusterCloseStalledHandshakes(mstime_t now, mstime_t timeout) {
    listNode *ln = listFirst(&links_in_handshake);
    while (ln != nullptr) {
        listNode *next = listNextNode(ln);
        auto *link = static_cast<clusterLink *>(listNodeValue(ln));
        if (clusterLinkInHandshake(link) && now - link->ctime > timeout) {
            if (!clusterNoteHandshakeFailure(link, "handshake timed out")) {
                serverLog(LL_DEBUG, "Cluster bus connection timed out");
            }
            freeClusterLink(link);
        }
        ln = next;
    }
}

void freeClusterLink(clusterLink *link) {
    // Output still queued dies with the link, as it would in the socket.
    if (link->flags & CLUSTER_LINK_PENDING_WRITE) {
        listUnlinkNode(&links_pending_write, &link->pending_write_node);
    }
    clusterAuthLinkFree(link);
    if (link->flags & CLUSTER_LINK_HANDSHAKE) {
        listUnlinkNode(&links_in_handshake, &link->handshake_node);
    }
    sdsfree(link->sndbuf);
    sdsfree(link->rcvbuf);
    if (link->node != nullptr && link->node->link == link) {
        link->node->link = nullptr;
    }
    if (link->conn != nullptr) {
        connClose(link->conn);
    }
    zfree(link);
}

void handleLinkIOError(clusterLink *link) {
    clusterAuthLinkIOError(link);
    freeClusterLink(link);
}

// Writes as much of the send buffer as the socket takes. C_ERR on a write
// error (the caller decides whether the link may be closed there); EAGAIN
// leaves the rest for later.
static int clusterLinkWrite(clusterLink *link) {
    // A GOTJOB tells the sender a copy is stored: its LOADJOB record goes to
    // the AOF first.
    flushAppendOnlyFileBeforeReply();
    size_t len = sdslen(link->sndbuf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t nwritten = connWrite(link->conn, link->sndbuf + sent, len - sent);
        if (nwritten > 0) {
            sent += static_cast<size_t>(nwritten);
            continue;
        }
        if (nwritten == -1 && errno == EINTR) {
            continue;
        }
        if (nwritten == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        serverLog(LL_DEBUG, "I/O error writing to node link: %s",
                  nwritten == -1 ? connLastError(link->conn) : "short write");
        return C_ERR;
    }
    if (sent == len) {
        sdsclear(link->sndbuf);
    } else if (sent > 0) {
        // write() never returns more than INT_MAX bytes on Linux, and the
        // buffer is flushed long before it gets that large.
        sdsrange(link->sndbuf, static_cast<int>(sent), -1);
    }
    return C_OK;
}

// After a write: a buffer the socket did not take waits for writability.
// C_ERR when the event could not be armed.
static int clusterLinkArmIfPending(clusterLink *link) {
    bool armed = link->flags & CLUSTER_LINK_WRITE_HANDLER;
    if (sdslen(link->sndbuf) > 0 && !armed) {
        if (connSetWriteHandler(link->conn, clusterWriteHandler, link) == AE_ERR) {
            return C_ERR;
        }
        link->flags |= CLUSTER_LINK_WRITE_HANDLER;
    } else if (sdslen(link->sndbuf) == 0 && armed) {
        connSetWriteHandler(link->conn, nullptr, nullptr);
        link->flags &= ~CLUSTER_LINK_WRITE_HANDLER;
    }
    return C_OK;
}

void clusterWriteHandler(aeEventLoop * /*el*/, int /*fd*/, void *privdata, int /*mask*/) {
    auto *link = static_cast<clusterLink *>(privdata);
    if (clusterLinkWrite(link) == C_ERR || clusterLinkArmIfPending(link) == C_ERR) {
        handleLinkIOError(link);
    }
}

void clusterSendMessage(clusterLink *link, const unsigned char *msg, size_t msglen) {
    server.cluster->stats_bus_messages_sent++;
    // Nothing leaves a link before its peer has proved the secret.
    if (clusterAuthLinkHold(link, msg, msglen)) {
        return;
    }
    clusterLinkQueueOutput(link, msg, msglen);
}

void clusterLinkQueueOutput(clusterLink *link, const unsigned char *msg, size_t msglen) {
    link->sndbuf = sdscatlen(link->sndbuf, msg, msglen);
    // A link waiting for writability is drained by its handler.
    if (!(link->flags & (CLUSTER_LINK_PENDING_WRITE | CLUSTER_LINK_WRITE_HANDLER)) && msglen != 0) {
        link->flags |= CLUSTER_LINK_PENDING_WRITE;
        listLinkNodeHead(&links_pending_write, &link->pending_write_node);
    }
    // The caller may be iterating links or processing a message of this one,
    // so an error here does not close it; the before-sleep pass meets the
    // same error on its own write and closes the link there.
    if (sdslen(link->sndbuf) >= CLUSTER_LINK_WRITE_THRESHOLD && !(link->flags & CLUSTER_LINK_WRITE_HANDLER)) {
        if (clusterLinkWrite(link) == C_OK && sdslen(link->sndbuf) == 0 &&
            (link->flags & CLUSTER_LINK_PENDING_WRITE)) {
            link->flags &= ~CLUSTER_LINK_PENDING_WRITE;
            listUnlinkNode(&links_pending_write, &link->pending_write_node);
        }
    }
}

int clusterFlushLinks() {
    int written = 0;
    listNode *ln;
    while ((ln = listFirst(&links_pending_write)) != nullptr) {
        auto *link = static_cast<clusterLink *>(listNodeValue(ln));
        listUnlinkNode(&links_pending_write, ln);
        link->flags &= ~CLUSTER_LINK_PENDING_WRITE;
        if (sdslen(link->sndbuf) == 0) {
            continue;
        }
        written++;
        if (clusterLinkWrite(link) == C_ERR || clusterLinkArmIfPending(link) == C_ERR) {
            handleLinkIOError(link);
        }
    }
    return written;
}

// Targets of a broadcast to a node set: linked, neither myself nor in
// handshake.
static bool clusterIsBroadcastTarget(const clusterNode *node) {
    return node->link != nullptr && !(node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE));
}

// Targets of a job message to a job's node set: linked and not myself.
static bool clusterIsJobTarget(const clusterNode *node) {
    return node->link != nullptr && !(node->flags & CLUSTER_NODE_MYSELF);
}

// Whether a broadcast to the set would reach anybody; a node alone (the
// common case) then builds no message at all.
static bool clusterHasBroadcastTarget(dict *nodes) {
    bool found = false;
    dictIterator *di = dictGetIterator(nodes);
    dictEntry *de;
    while (!found && (de = dictNext(di)) != nullptr) {
        found = clusterIsBroadcastTarget(static_cast<clusterNode *>(dictGetKey(de)));
    }
    dictReleaseIterator(di);
    return found;
}

void clusterBroadcastMessage(dict *nodes, const unsigned char *buf, size_t len) {
    dictIterator *di = dictGetSafeIterator(nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        // Keys: every node set has the record as key, while the value slot
        // of some (the responders of a queue) holds a time instead.
        auto *node = static_cast<clusterNode *>(dictGetKey(de));
        if (clusterIsBroadcastTarget(node)) {
            clusterSendMessage(node->link, buf, len);
        }
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// Handshake.

int clusterHandshakeInProgress(const char *ip, int port) {
    int found = 0;
    dictIterator *di = dictGetIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if ((node->flags & CLUSTER_NODE_HANDSHAKE) && node->port == port && !strcasecmp(node->ip, ip)) {
            found = 1;
            break;
        }
    }
    dictReleaseIterator(di);
    return found;
}

int clusterStartHandshake(const char *ip, int port) {
    unsigned char addr[sizeof(struct in6_addr)];
    int family;
    if (inet_pton(AF_INET, ip, addr) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, ip, addr) == 1) {
        family = AF_INET6;
    } else {
        errno = EINVAL;
        return 0;
    }
    if (port <= 0 || port > CLUSTER_MAX_PORT) {
        errno = EINVAL;
        return 0;
    }

    // The canonical text, so that two spellings of one address are one
    // handshake. Zero-filled: the field goes on the wire whole.
    char norm[NET_IP_STR_LEN] = {};
    if (inet_ntop(family, addr, norm, sizeof(norm)) == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (clusterHandshakeInProgress(norm, port)) {
        errno = EAGAIN;
        return 0;
    }

    clusterNode *n = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
    memcpy(n->ip, norm, sizeof(n->ip));
    n->port = port;
    clusterAddNode(n);
    return 1;
}

// ---------------------------------------------------------------------------
// Queue operation messages.

static void clusterSendQueueOp(int type, robj *qname, uint32_t aux, dict *nodes) {
    if (!clusterHasBroadcastTarget(nodes)) {
        return;
    }
    robj *name = getDecodedObject(qname);
    size_t qnamelen = sdslen(objectSds(name));
    uint64_t totlen = CLUSTERMSG_VAR_MIN_LEN + static_cast<uint64_t>(qnamelen);
    if (totlen > CLUSTERMSG_MAX_LEN) {
        serverLog(LL_WARNING, "Not sending a %llu bytes cluster message: too long",
                  static_cast<unsigned long long>(totlen));
        decrRefCount(name);
        return;
    }

    clusterMsg msg;
    clusterBuildMessageHdr(&msg, type);
    msg.data.queueop.aux = aux;
    msg.data.queueop.qnamelen = static_cast<uint32_t>(qnamelen);
    msg.data.queueop.qname = reinterpret_cast<const unsigned char *>(name->ptr);
    msg.totlen = static_cast<uint32_t>(totlen);

    unsigned char small[CLUSTERMSG_MIN_BUF];
    unsigned char *buf = totlen <= sizeof(small) ? small : static_cast<unsigned char *>(zmalloc(totlen));
    clusterMsgEncode(&msg, buf);
    clusterBroadcastMessage(nodes, buf, totlen);
    if (buf != small) {
        zfree(buf);
    }
    decrRefCount(name);
}

void clusterSendNeedJobs(robj *qname, int count, dict *nodes) {
    robj *name = getDecodedObject(qname);
    serverLog(LL_VERBOSE, "Sending NEEDJOBS for %s %d, %d nodes", objectSds(name),
              count, static_cast<int>(dictSize(nodes)));
    decrRefCount(name);
    clusterSendQueueOp(CLUSTERMSG_TYPE_NEEDJOBS, qname, static_cast<uint32_t>(count), nodes);
}

void clusterSendPause(robj *qname, uint32_t flags, dict *nodes) {
    robj *name = getDecodedObject(qname);
    serverLog(LL_VERBOSE, "Sending PAUSE for %s flags=%d, %d nodes", objectSds(name),
              static_cast<int>(flags), static_cast<int>(dictSize(nodes)));
    decrRefCount(name);
    clusterSendQueueOp(CLUSTERMSG_TYPE_PAUSE, qname, flags, nodes);
}

void clusterBroadcastPause(robj *qname, uint32_t flags) {
    clusterSendPause(qname, flags, server.cluster->nodes);
}

// ---------------------------------------------------------------------------
// Job ID messages.

static void clusterBuildJobIDMessage(clusterMsg *msg, int type, const char *id, uint32_t aux,
                                     unsigned char mflags) {
    clusterBuildMessageHdr(msg, type);
    memcpy(msg->data.jobid.id, id, CLUSTERMSG_JOBID_LEN);
    msg->data.jobid.aux = aux;
    msg->mflags[0] = mflags;
}

void clusterSendJobIDMessage(int type, clusterNode *node, const char *id, uint32_t aux) {
    if (node->link == nullptr) {
        return;
    }
    clusterMsg msg;
    clusterBuildJobIDMessage(&msg, type, id, aux, 0);
    unsigned char buf[CLUSTERMSG_JOBID_MSG_LEN];
    clusterMsgEncode(&msg, buf);
    clusterSendMessage(node->link, buf, sizeof(buf));
}

void clusterSendGotAck(clusterNode *node, const char *jobid, int known) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_GOTACK, node, jobid, known ? 1 : 0);
}

// One message built once, sent to every target the walk yields; id() gives
// the ID text, asked for only when there is a target.
template <typename Next, typename Id>
static void clusterBroadcastJobIDMessageTo(Next next, Id id, int type, uint32_t aux, unsigned char mflags) {
    unsigned char buf[CLUSTERMSG_JOBID_MSG_LEN];
    bool built = false;
    while (clusterNode *node = next()) {
        if (!clusterIsJobTarget(node)) {
            continue;
        }
        if (!built) {
            clusterMsg msg;
            clusterBuildJobIDMessage(&msg, type, id(), aux, mflags);
            clusterMsgEncode(&msg, buf);
            built = true;
        }
        clusterSendMessage(node->link, buf, sizeof(buf));
    }
}

void clusterBroadcastJobIDMessageToSet(const nodeSet *nodes, const char *id, int type, uint32_t aux,
                                       unsigned char mflags) {
    nodeSetIterator it;
    nodeSetIterInit(&it, nodes);
    clusterBroadcastJobIDMessageTo([&it] { return nodeSetNext(&it); }, [id] { return id; }, type, aux, mflags);
    nodeSetIterRelease(&it);
}

// To the other holders of the job. Its ID text is made only when one is a
// target: a job held here alone costs no conversion.
static void clusterBroadcastToHolders(const job *j, int type, uint32_t aux, unsigned char mflags) {
    jobIdText text;
    auto id = [&text, j] {
        text = jobGetId(j);
        return static_cast<const char *>(text.s);
    };
    nodeSetIterator it;
    nodeSetIterInit(&it, &j->nodes_delivered);
    clusterBroadcastJobIDMessageTo([&it] { return nodeSetNext(&it); }, id, type, aux, mflags);
    nodeSetIterRelease(&it);
}

void clusterBroadcastJobIDMessage(dict *nodes, const char *id, int type, uint32_t aux,
                                  unsigned char mflags) {
    dictIterator *di = dictGetSafeIterator(nodes);
    auto next = [di]() -> clusterNode * {
        dictEntry *de = dictNext(di);
        return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
    };
    clusterBroadcastJobIDMessageTo(next, [id] { return id; }, type, aux, mflags);
    dictReleaseIterator(di);
}

void clusterSendGotJob(clusterNode *node, job *j) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_GOTJOB, node, jobGetId(j).s, 0);
}

void clusterSendEnqueue(clusterNode *node, job *j, uint32_t delay) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_ENQUEUE, node, jobGetId(j).s, delay);
}

void clusterSendSetAck(clusterNode *node, job *j) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_SETACK, node, jobGetId(j).s,
                            static_cast<uint32_t>(nodeSetSize(&j->nodes_delivered)));
}

void clusterBroadcastQueued(job *j, unsigned char mflags, uint32_t aux) {
    serverLog(LL_VERBOSE, "BCAST QUEUED: %.*s", JOB_ID_LEN, jobGetId(j).s);
    clusterBroadcastToHolders(j, CLUSTERMSG_TYPE_QUEUED, aux, mflags);
}

bool clusterNodeReadsJobExt(const clusterNode *node) {
    return node == myself || (node->flags & CLUSTER_NODE_JOBEXT);
}

int clusterReachableNodesReadingJobExt() {
    int count = 0;
    for (int i = 0; i < server.cluster->reachable_nodes_count; i++) {
        if (clusterNodeReadsJobExt(server.cluster->reachable_nodes[i])) {
            count++;
        }
    }
    return count;
}

void clusterBroadcastWorking(job *j) {
    serverLog(LL_VERBOSE, "BCAST WORKING: %.*s", JOB_ID_LEN, jobGetId(j).s);
    clusterBroadcastToHolders(j, CLUSTERMSG_TYPE_WORKING, 0, 0);
}

void clusterBroadcastDelJob(job *j) {
    serverLog(LL_VERBOSE, "BCAST DELJOB: %.*s", JOB_ID_LEN, jobGetId(j).s);
    clusterBroadcastToHolders(j, CLUSTERMSG_TYPE_DELJOB, 0, 0);
}

void clusterSendWillQueue(job *j) {
    serverLog(LL_VERBOSE, "BCAST WILLQUEUE: %.*s", JOB_ID_LEN, jobGetId(j).s);
    clusterBroadcastToHolders(j, CLUSTERMSG_TYPE_WILLQUEUE, 0, 0);
}

// ---------------------------------------------------------------------------
// Job-carrying messages.

// A REPLJOB or YOURJOBS under construction: the jobs are serialized straight
// after room for the header and the two counts, so the message is encoded in
// place without copying the job bytes again.
static sds clusterJobsMessageStart() {
    return sdsnewlen(nullptr, CLUSTERMSG_VAR_MIN_LEN);
}

// Fills the header and counts in front of the serialized jobs. C_ERR, after
// logging, when the message would be longer than any node accepts.
static int clusterJobsMessageFinish(clusterMsg *msg, int type, sds buf, uint32_t numjobs) {
    uint64_t totlen = sdslen(buf);
    if (totlen > CLUSTERMSG_MAX_LEN) {
        serverLog(LL_WARNING, "Not sending a %llu bytes cluster message: too long",
                  static_cast<unsigned long long>(totlen));
        return C_ERR;
    }
    clusterBuildMessageHdr(msg, type);
    msg->data.jobs.numjobs = numjobs;
    msg->data.jobs.datasize = static_cast<uint32_t>(totlen - CLUSTERMSG_VAR_MIN_LEN);
    msg->data.jobs.jobs_data = reinterpret_cast<const unsigned char *>(buf) + CLUSTERMSG_VAR_MIN_LEN;
    msg->totlen = static_cast<uint32_t>(totlen);
    return C_OK;
}

// The REPLJOB of the job being replicated: serialized once into this
// buffer, which stays allocated between jobs so that replicating one
// allocates nothing; a buffer grown past CLUSTER_LINK_READ_LEN by a large
// job is freed after use rather than kept for the life of the process.
static sds repljob_scratch = nullptr;

int clusterReplicateJob(job *j, int repl, int noreply) {
    if (repl <= 0) {
        return 0;
    }
    int added = 0;
    clusterShuffleReachableNodes();
    // A node that cannot read the record would refuse the copy.
    bool ext = jobGetExt(j) != nullptr;
    for (int i = 0; i < server.cluster->reachable_nodes_count && repl > 0; i++) {
        clusterNode *node = server.cluster->reachable_nodes[i];
        if (node->link == nullptr || (ext && !clusterNodeReadsJobExt(node))) {
            continue;
        }
        if (nodeSetAdd(&j->nodes_delivered, node)) {
            added++;
            repl--;
        }
    }

    // Serialized and encoded once, after the set grew, so every holder
    // learns the whole set; and only when some holder is to receive it.
    // The holders' copies differ only in the NOREPLY flag, set in place.
    bool built = false;
    uint32_t totlen = 0;
    nodeSetIterator it;
    nodeSetIterInit(&it, &j->nodes_delivered);
    while (clusterNode *node = nodeSetNext(&it)) {
        if (!clusterIsJobTarget(node)) {
            continue;
        }
        const nodeSet *confirmed = jobConfirmations(j);
        bool acked = confirmed != nullptr && nodeSetFind(confirmed, node->name) != nullptr;
        // A node that confirmed only needs a larger node set, never to answer.
        if (acked && added == 0) {
            continue;
        }
        unsigned char mflags = (noreply || acked) ? CLUSTERMSG_FLAG0_NOREPLY : 0;
        auto *bytes = reinterpret_cast<unsigned char *>(repljob_scratch);
        if (!built) {
            if (repljob_scratch == nullptr) {
                repljob_scratch = clusterJobsMessageStart();
            } else {
                sdssetlen(repljob_scratch, CLUSTERMSG_VAR_MIN_LEN);
            }
            repljob_scratch = serializeJob(repljob_scratch, j, SER_MESSAGE);
            clusterMsg msg;
            if (clusterJobsMessageFinish(&msg, CLUSTERMSG_TYPE_REPLJOB, repljob_scratch, 1) == C_ERR) {
                break;
            }
            msg.mflags[0] = mflags;
            bytes = reinterpret_cast<unsigned char *>(repljob_scratch);
            clusterMsgEncode(&msg, bytes);
            totlen = msg.totlen;
            built = true;
        }
        bytes[HDR_MFLAGS] = mflags;
        clusterSendMessage(node->link, bytes, totlen);
    }
    nodeSetIterRelease(&it);
    if (repljob_scratch != nullptr && sdsalloc(repljob_scratch) > CLUSTER_LINK_READ_LEN) {
        sdsfree(repljob_scratch);
        repljob_scratch = nullptr;
    }
    return added;
}

int clusterSendYourJobs(clusterNode *node, job **jobs, uint32_t count) {
    if (node->link == nullptr) {
        return C_ERR;
    }
    serverLog(LL_VERBOSE, "Sending %d jobs to %.40s", static_cast<int>(count), node->name);
    sds buf = clusterJobsMessageStart();
    for (uint32_t i = 0; i < count; i++) {
        buf = serializeJob(buf, jobs[i], SER_MESSAGE);
    }
    clusterMsg msg;
    int ret = clusterJobsMessageFinish(&msg, CLUSTERMSG_TYPE_YOURJOBS, buf, count);
    if (ret == C_OK) {
        clusterMsgEncode(&msg, reinterpret_cast<unsigned char *>(buf));
        clusterSendMessage(node->link, reinterpret_cast<unsigned char *>(buf), msg.totlen);
    }
    sdsfree(buf);
    return ret;
}

// ---------------------------------------------------------------------------
// CLUSTER and HELLO.

static const char *clusterStateName(int state) {
    switch (state) {
    case CLUSTER_OK: return "ok";
    case CLUSTER_FAIL: return "fail";
    case CLUSTER_NEEDHELP: return "needhelp";
    default: return "unknown";
    }
}

static void clusterReplyInfo(client *c) {
    sds info = sdscatprintf(sdsempty(),
                            "cluster_state:%s\r\n"
                            "cluster_known_nodes:%lu\r\n"
                            "cluster_reachable_nodes:%d\r\n"
                            "cluster_size:%d\r\n"
                            "cluster_stats_messages_sent:%lld\r\n"
                            "cluster_stats_messages_received:%lld\r\n"
                            "cluster_auth_failures:%lld\r\n"
                            "cluster_link_handshake_failures:%lld\r\n"
                            "cluster_forged_messages_refused:%lld\r\n",
                            clusterStateName(server.cluster->state), dictSize(server.cluster->nodes),
                            server.cluster->reachable_nodes_count, server.cluster->size,
                            server.cluster->stats_bus_messages_sent,
                            server.cluster->stats_bus_messages_received, clusterAuthFailures(),
                            server.cluster->stats_link_handshake_failures,
                            server.cluster->stats_forged_messages_refused);
    addReplyBulkSds(c, info);
}

static void clusterMeetCommand(client *c) {
    const char *ip = objectSds(c->argv[2]);
    const char *portword = objectSds(c->argv[3]);
    long long port;
    if (getLongLongFromObject(c->argv[3], &port) != C_OK) {
        addReplyErrorFormat(c, "Invalid TCP port specified: %s", portword);
        return;
    }
    const char *closed = clusterAuthBusClosedReason();
    if (closed != nullptr) {
        addReplyErrorFormat(c, "The cluster bus is closed: %s; set cluster-secret (the same on every node) "
                               "or tls-cluster yes to form a cluster", closed);
        return;
    }
    // Out of range values must not wrap into a valid port when narrowed.
    int iport = (port < 1 || port > CLUSTER_MAX_PORT) ? 0 : static_cast<int>(port);
    if (clusterStartHandshake(ip, iport) == 0 && errno == EINVAL) {
        addReplyErrorFormat(c, "Invalid node address specified: %s:%s", ip, portword);
        return;
    }
    addReply(c, shared.ok);
}

static void clusterForgetCommand(client *c) {
    sds id = objectSds(c->argv[2]);
    if (sdslen(id) != CLUSTER_NAMELEN) {
        addReplyError(c, "Invalid node identifier");
        return;
    }
    clusterNode *n = clusterLookupNode(id);
    if (n == nullptr) {
        addReplyErrorFormat(c, "Unknown node %s", id);
        return;
    }
    if (n == myself) {
        addReplyError(c, "I tried hard but I can't forget myself...");
        return;
    }
    clusterBlacklistAddNode(n);
    clusterDelNode(n);
    clusterUpdateReachableNodes();
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

static void clusterResetCommand(client *c) {
    int hard = 0;
    if (c->argc == 3) {
        const char *how = objectSds(c->argv[2]);
        if (!strcasecmp(how, "hard")) {
            hard = 1;
        } else if (strcasecmp(how, "soft") != 0) {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    clusterReset(hard);
    addReply(c, shared.ok);
}

static void clusterLeavingCommand(client *c) {
    if (c->argc == 2) {
        addReplyStatus(c, (myself->flags & CLUSTER_NODE_LEAVING) ? "yes" : "no");
        return;
    }
    const char *arg = objectSds(c->argv[2]);
    int orig_flags = myself->flags;
    if (!strcasecmp(arg, "yes")) {
        myself->flags |= CLUSTER_NODE_LEAVING;
    } else if (!strcasecmp(arg, "no")) {
        myself->flags &= ~CLUSTER_NODE_LEAVING;
    } else {
        addReplyError(c, "Wrong argument for CLUSTER LEAVING. Use 'yes' or 'no'");
        return;
    }
    if (myself->flags != orig_flags) {
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
    }
    addReply(c, shared.ok);
}

void clusterCommand(client *c) {
    const char *sub = objectSds(c->argv[1]);
    if (!strcasecmp(sub, "meet") && c->argc == 4) {
        clusterMeetCommand(c);
    } else if (!strcasecmp(sub, "nodes") && c->argc == 2) {
        addReplyBulkSds(c, clusterGenNodesDescription(0));
    } else if (!strcasecmp(sub, "myid") && c->argc == 2) {
        addReplyBulkCBuffer(c, myself->name, CLUSTER_NAMELEN);
    } else if (!strcasecmp(sub, "info") && c->argc == 2) {
        clusterReplyInfo(c);
    } else if (!strcasecmp(sub, "saveconfig") && c->argc == 2) {
        if (clusterSaveConfig(1) == C_ERR) {
            addReplyErrorFormat(c, "error saving the cluster node config: %s", strerror(errno));
        } else {
            addReply(c, shared.ok);
        }
    } else if (!strcasecmp(sub, "forget") && c->argc == 3) {
        clusterForgetCommand(c);
    } else if (!strcasecmp(sub, "reset") && (c->argc == 2 || c->argc == 3)) {
        clusterResetCommand(c);
    } else if (!strcasecmp(sub, "leaving") && (c->argc == 2 || c->argc == 3)) {
        clusterLeavingCommand(c);
    } else {
        addReplyError(c, "Wrong CLUSTER subcommand or number of arguments");
    }
}

// Lower is a better choice for a client.
static int clusterNodePriority(const clusterNode *node) {
    if (node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_LEAVING)) {
        return 100;
    }
    if (node->flags & CLUSTER_NODE_PFAIL) {
        return 10;
    }
    if (node->link != nullptr || (node->flags & CLUSTER_NODE_MYSELF)) {
        return 1;
    }
    return 5;
}

void helloCommand(client *c) {
    addReplyMultiBulkLen(c, static_cast<long>(dictSize(server.cluster->nodes)) + 2);
    addReplyLongLong(c, 1);
    addReplyBulkCBuffer(c, myself->name, CLUSTER_NAMELEN);
    dictIterator *di = dictGetIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        addReplyMultiBulkLen(c, 4);
        addReplyBulkCBuffer(c, node->name, CLUSTER_NAMELEN);
        addReplyBulkCString(c, node->ip);
        addReplyBulkLongLong(c, node->port);
        addReplyBulkLongLong(c, clusterNodePriority(node));
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// Accepting and reading links.

// Whether a name a peer gave itself is one this node could have made: hex
// digits only. Anything else (blanks, newlines, NUL bytes) would corrupt the
// node file on the next save.
static bool clusterIsValidNodeName(const char *name) {
    for (int i = 0; i < CLUSTER_NAMELEN; i++) {
        if (!isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

void clusterAcceptHandler(aeEventLoop * /*el*/, int fd, void * /*privdata*/, int /*mask*/) {
    char cip[NET_IP_STR_LEN];
    int cport;
    for (int max = CLUSTER_MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK && errno != EAGAIN) {
                serverLog(LL_VERBOSE, "Accepting cluster node: %s", server.neterr);
            }
            return;
        }
        if (protectedModeRefusesPeer(cip)) {
            if (protectedModeShouldLog(cip, true)) {
                serverLog(LL_WARNING,
                          "Refused cluster bus link from %s:%d: protected mode is on and no bind address is set; "
                          "name the addresses the nodes use with bind, or set protected-mode no",
                          cip, cport);
            }
            close(cfd);
            continue;
        }
        const char *closed = clusterAuthBusClosedReason();
        if (closed != nullptr) {
            if (protectedModeShouldLog(cip, true)) {
                serverLog(LL_VERBOSE, "Refused cluster bus link from %s:%d: the bus is closed (%s)", cip, cport,
                          closed);
            }
            close(cfd);
            continue;
        }
        anetNonBlock(nullptr, cfd);
        anetEnableTcpNoDelay(nullptr, cfd);
        connection *conn = server.tls_cluster ? connCreateAcceptedTlsPeer(cfd) : connCreateSocket(cfd);
        if (conn == nullptr) {
            serverLog(LL_WARNING, "Unable to start TLS on the cluster bus link from %s:%d", cip, cport);
            close(cfd);
            continue;
        }
        serverLog(LL_VERBOSE, "Accepted cluster node %s:%d", cip, cport);
        clusterLink *link = createClusterLink(nullptr);
        if (clusterLinkSetConnection(link, conn) == C_ERR) {
            freeClusterLink(link);
            continue;
        }
        clusterAuthLinkStart(link, false);
    }
}

// Bytes to ask of the socket next: the fixed read
// size, or, inside a message larger than that, what it still misses, at most
// doubling what was received so the buffer follows the bytes that arrived,
// never only the length the peer announced.
static size_t clusterLinkReadLen(const clusterLink *link) {
    size_t have = sdslen(link->rcvbuf);
    if (have < 8) {
        return CLUSTER_LINK_READ_LEN;
    }
    uint32_t totlen = readU32BE(reinterpret_cast<const unsigned char *>(link->rcvbuf) + 4);
    if (totlen <= have) {
        return CLUSTER_LINK_READ_LEN;
    }
    size_t missing = totlen - have;
    if (missing <= CLUSTER_LINK_READ_LEN) {
        return CLUSTER_LINK_READ_LEN;
    }
    size_t cap = have > CLUSTER_LINK_READ_LEN ? have : CLUSTER_LINK_READ_LEN;
    return missing < cap ? missing : cap;
}

void clusterReadHandler(aeEventLoop * /*el*/, int /*fd*/, void *privdata, int /*mask*/) {
    auto *link = static_cast<clusterLink *>(privdata);
    // A bus that closed while the link was open: the cron closes outbound
    // links, accepted ones end at their next byte.
    if (clusterAuthBusClosed()) {
        freeClusterLink(link);
        return;
    }
    size_t readlen = clusterLinkReadLen(link);
    if (sdsavail(link->rcvbuf) < readlen) {
        link->rcvbuf = sdsMakeRoomFor(link->rcvbuf, readlen);
    }
    size_t have = sdslen(link->rcvbuf);
    ssize_t nread = connRead(link->conn, link->rcvbuf + have, readlen);
    if (nread == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (nread <= 0) {
        const char *why = nread == 0 ? "connection closed" : connLastError(link->conn);
        if (!clusterLinkInHandshake(link) || !clusterNoteHandshakeFailure(link, why)) {
            serverLog(LL_DEBUG, "I/O error reading from node link: %s", why);
        }
        handleLinkIOError(link);
        return;
    }
    sdsIncrLen(link->rcvbuf, nread);

    // Every complete message of the buffer, in order. Processing never
    // touches this buffer unless it closes the link, which it reports.
    const auto *buf = reinterpret_cast<const unsigned char *>(link->rcvbuf);
    size_t len = sdslen(link->rcvbuf);
    size_t pos = 0;
    // A link in its secret handshake processes nothing else until it ends.
    int gate = CLUSTERAUTH_LINK_OPEN;
    if (clusterAuthLinkPending(link)) {
        gate = clusterAuthLinkInput(link, {buf, len}, &pos);
        if (gate == CLUSTERAUTH_LINK_CLOSED) {
            return;
        }
    }
    while (gate == CLUSTERAUTH_LINK_OPEN && len - pos >= 8) {
        uint32_t totlen;
        if (clusterMsgCheckFrameStart(buf + pos, 8, &totlen) == C_ERR) {
            serverLog(LL_WARNING, "Bad message length or signature received from Cluster bus.");
            handleLinkIOError(link);
            return;
        }
        if (len - pos < totlen) {
            break;
        }
        if (clusterProcessPacket(link, buf + pos, totlen) == 0) {
            return; // the link is gone
        }
        pos += totlen;
    }
    if (pos == len) {
        sdsclear(link->rcvbuf);
    } else if (pos > 0) {
        // Messages are at most CLUSTERMSG_MAX_LEN bytes, well inside an int.
        sdsrange(link->rcvbuf, static_cast<int>(pos), -1);
    }
    // A large message must not keep its buffer for the life of the link.
    if (sdsalloc(link->rcvbuf) > 2 * CLUSTER_LINK_READ_LEN && sdslen(link->rcvbuf) < CLUSTER_LINK_READ_LEN) {
        sds small = sdsnewlen(link->rcvbuf, sdslen(link->rcvbuf));
        sdsfree(link->rcvbuf);
        link->rcvbuf = small;
    }
}

// ---------------------------------------------------------------------------
// Heartbeats.

void nodeIp2String(char *buf, clusterLink *link) {
    if (anetPeerToString(link->conn->fd, buf, NET_IP_STR_LEN, nullptr) == -1) {
        buf[0] = '\0';
    }
}

// Copies an address text into a 46-byte field, zero-filled after the text,
// since the field travels whole in gossip entries.
static void clusterSetIp(char *dst, const char *src) {
    memset(dst, 0, NET_IP_STR_LEN);
    size_t len = strnlen(src, NET_IP_STR_LEN - 1);
    memcpy(dst, src, len);
}

int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, int port) {
    if (link == node->link) {
        return 0;
    }
    char ip[NET_IP_STR_LEN];
    nodeIp2String(ip, link);
    if (node->port == port && strcmp(ip, node->ip) == 0) {
        return 0;
    }
    clusterSetIp(node->ip, ip);
    node->port = port;
    if (node->link != nullptr) {
        freeClusterLink(node->link);
    }
    node->flags &= ~CLUSTER_NODE_NOADDR;
    serverLog(LL_WARNING, "Address updated for node %.40s, now %s:%d", node->name, node->ip, node->port);
    return 1;
}

int clusterGossipWanted(int numnodes) {
    int freshnodes = numnodes - 2;
    int wanted = numnodes / 10;
    if (wanted < CLUSTER_GOSSIP_MIN_ENTRIES) {
        wanted = CLUSTER_GOSSIP_MIN_ENTRIES;
    }
    if (wanted > freshnodes) {
        wanted = freshnodes;
    }
    return wanted < 0 ? 0 : wanted;
}

void clusterSendPing(clusterLink *link, int type) {
    int numnodes = static_cast<int>(dictSize(server.cluster->nodes));
    int freshnodes = numnodes - 2;
    int wanted = clusterGossipWanted(numnodes);

    size_t buflen = CLUSTERMSG_HDR_SIZE + CLUSTERMSG_GOSSIP_SIZE * static_cast<size_t>(wanted);
    if (buflen < CLUSTERMSG_MIN_BUF) {
        buflen = CLUSTERMSG_MIN_BUF;
    }
    auto *buf = static_cast<unsigned char *>(zcalloc(buflen));

    if (type == CLUSTERMSG_TYPE_PING && link->node != nullptr) {
        link->node->ping_sent = mstime();
    }
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, type);

    // The first draws look for suspected or failed nodes only, so that the
    // news of a failure spreads faster than the news that all is well.
    std::vector<clusterNode *> chosen;
    chosen.reserve(static_cast<size_t>(wanted));
    int maxiterations = wanted * 3;
    while (freshnodes > 0 && static_cast<int>(chosen.size()) < wanted && maxiterations-- > 0) {
        dictEntry *de = dictGetRandomKey(server.cluster->nodes);
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node == myself) {
            continue;
        }
        if (maxiterations > wanted * 2 && !(node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL))) {
            continue;
        }
        if ((node->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR)) || node->link == nullptr) {
            freshnodes--;
            continue;
        }
        if (std::find(chosen.begin(), chosen.end(), node) != chosen.end()) {
            continue;
        }
        freshnodes--;
        chosen.push_back(node);
    }

    unsigned char *p = buf + CLUSTERMSG_HDR_SIZE;
    for (clusterNode *node : chosen) {
        clusterMsgDataGossip g;
        memset(&g, 0, sizeof(g));
        memcpy(g.nodename, node->name, CLUSTER_NAMELEN);
        g.ping_sent = static_cast<uint32_t>(node->ping_sent);
        g.pong_received = static_cast<uint32_t>(node->pong_received);
        clusterSetIp(g.ip, node->ip);
        g.port = static_cast<uint16_t>(node->port);
        g.flags = static_cast<uint16_t>(node->flags & 0xffff);
        clusterMsgEncodeGossip(p, &g);
        p += CLUSTERMSG_GOSSIP_SIZE;
    }
    msg.count = static_cast<uint16_t>(chosen.size());
    msg.data.ping.gossip = buf + CLUSTERMSG_HDR_SIZE;
    msg.totlen = static_cast<uint32_t>(CLUSTERMSG_HDR_SIZE + CLUSTERMSG_GOSSIP_SIZE * chosen.size());
    clusterMsgEncode(&msg, buf);
    clusterSendMessage(link, buf, msg.totlen);
    zfree(buf);
}

void clusterSendFail(const char *nodename) {
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, CLUSTERMSG_TYPE_FAIL);
    memcpy(msg.data.fail.nodename, nodename, CLUSTER_NAMELEN);
    unsigned char buf[CLUSTERMSG_FAIL_LEN];
    clusterMsgEncode(&msg, buf);
    clusterBroadcastMessage(server.cluster->nodes, buf, sizeof(buf));
}

// ---------------------------------------------------------------------------
// Failure detection.

void markNodeAsFailingIfNeeded(clusterNode *node) {
    if (!(node->flags & CLUSTER_NODE_PFAIL) || (node->flags & CLUSTER_NODE_FAIL)) {
        return;
    }
    int failures = clusterNodeFailureReportsCount(node);
    if (failures < server.cluster->size / 2) {
        return;
    }
    serverLog(LL_VERBOSE, "Marking node %.40s as failing (quorum reached).", node->name);
    node->flags &= ~CLUSTER_NODE_PFAIL;
    node->flags |= CLUSTER_NODE_FAIL;
    node->fail_time = mstime();
    clusterSendFail(node->name);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clearNodeFailureIfNeeded(clusterNode *node) {
    serverAssert(node->flags & CLUSTER_NODE_FAIL);
    serverLog(LL_VERBOSE, "Clear FAIL state for node %.40s: it is reachable again.", node->name);
    node->flags &= ~CLUSTER_NODE_FAIL;
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clusterProcessGossipSection(const clusterMsg *hdr, clusterLink *link) {
    clusterNode *reporter = link->node != nullptr ? link->node : clusterLookupNode(hdr->sender);
    // A peer speaking in this node's name reports nothing.
    if (reporter == myself) {
        reporter = nullptr;
    }
    for (int i = 0; i < hdr->count; i++) {
        clusterMsgDataGossip g;
        if (clusterMsgDecodeGossip(hdr, i, &g) == C_ERR) {
            return;
        }
        if (server.verbosity == LL_DEBUG) {
            sds ci = representClusterNodeFlags(sdsempty(), g.flags);
            serverLog(LL_DEBUG, "GOSSIP %.40s %s:%d %s", g.nodename, g.ip, g.port, ci);
            sdsfree(ci);
        }

        clusterNode *node = clusterLookupNode(g.nodename);
        if (node != nullptr) {
            if (reporter != nullptr && node != myself) {
                if (g.flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL)) {
                    if (clusterNodeAddFailureReport(node, reporter)) {
                        serverLog(LL_VERBOSE, "Node %.40s reported node %.40s as not reachable.",
                                  reporter->name, node->name);
                    }
                    markNodeAsFailingIfNeeded(node);
                } else if (clusterNodeDelFailureReport(node, reporter)) {
                    serverLog(LL_VERBOSE, "Node %.40s reported node %.40s is back online.", reporter->name,
                              node->name);
                }
            }
            // A node this one cannot reach may have moved: try where the
            // reporter sees it.
            if ((node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL)) &&
                (strcasecmp(node->ip, g.ip) != 0 || node->port != g.port)) {
                clusterStartHandshake(g.ip, g.port);
            }
        } else if (reporter != nullptr && !(g.flags & CLUSTER_NODE_NOADDR) &&
                   !clusterBlacklistExists(g.nodename)) {
            clusterStartHandshake(g.ip, g.port);
        }
    }
}

// ---------------------------------------------------------------------------
// Processing messages.

static void clusterProcessJobMessage(const clusterMsg *hdr, clusterNode *sender);

// PING, PONG and MEET. Returns 0 when the link was closed.
static int clusterProcessHeartbeat(const clusterMsg *hdr, clusterLink *link, clusterNode *known) {
    int type = hdr->type;
    // A peer naming this node as its sender is not another node.
    clusterNode *sender = known == myself ? nullptr : known;
    // A client port outside the usable range cannot be a node's; nothing
    // from such a header may become an address.
    if (hdr->port == 0 || hdr->port > CLUSTER_MAX_PORT) {
        return 1;
    }

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
        if (type == CLUSTERMSG_TYPE_MEET || myself->ip[0] == '\0') {
            char ip[NET_IP_STR_LEN];
            if (anetSockName(link->conn->fd, ip, sizeof(ip), nullptr) != -1 && strcmp(ip, myself->ip) != 0) {
                clusterSetIp(myself->ip, ip);
                serverLog(LL_WARNING, "IP address for this node updated to %s", myself->ip);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }
        if (known == nullptr && type == CLUSTERMSG_TYPE_MEET) {
            clusterNode *node = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE);
            nodeIp2String(node->ip, link);
            node->port = hdr->port;
            clusterAddNode(node);
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            clusterProcessGossipSection(hdr, link);
        }
        clusterSendPing(link, CLUSTERMSG_TYPE_PONG);
    }

    clusterNode *owner = link->node;
    if (owner != nullptr) {
        if (owner->flags & CLUSTER_NODE_HANDSHAKE) {
            if (known != nullptr) {
                serverLog(LL_VERBOSE, "Handshake: we already know node %.40s, updating the address if needed.",
                          known->name);
                if (nodeUpdateAddressIfNeeded(known, link, hdr->port)) {
                    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
                }
                clusterDelNode(owner); // closes this link
                return 0;
            }
            if (!clusterIsValidNodeName(hdr->sender)) {
                return 1;
            }
            if (!nodeSetIndexNode(owner)) {
                // Every index is held by records still in handshake: this
                // one is dropped and the node is met again later.
                serverLog(LL_WARNING, "Handshake with node %.40s dropped: no node set index is left", hdr->sender);
                clusterDelNode(owner); // closes this link
                return 0;
            }
            clusterRenameNode(owner, hdr->sender);
            serverLog(LL_DEBUG, "Handshake with node %.40s completed.", owner->name);
            owner->flags &= ~CLUSTER_NODE_HANDSHAKE;
            // Known from its first answer, so a job with an extension can go
            // to it as soon as it counts as reachable.
            owner->flags |= hdr->flags & CLUSTER_NODE_JOBEXT;
            clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
            if (type == CLUSTERMSG_TYPE_PONG) {
                owner->pong_received = mstime();
                owner->ping_sent = 0;
            }
            return 1;
        }
        if (memcmp(owner->name, hdr->sender, CLUSTER_NAMELEN) != 0) {
            serverLog(LL_DEBUG, "PONG contains mismatching sender ID");
            owner->flags |= CLUSTER_NODE_NOADDR;
            owner->ip[0] = '\0';
            owner->port = 0;
            freeClusterLink(link);
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            return 0;
        }
    }

    if (type == CLUSTERMSG_TYPE_PING && sender != nullptr && !(sender->flags & CLUSTER_NODE_HANDSHAKE)) {
        // It pings this node, so it knows it: no more MEETs to it.
        sender->flags &= ~CLUSTER_NODE_MEET;
        if (nodeUpdateAddressIfNeeded(sender, link, hdr->port)) {
            clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        }
    }

    if (type == CLUSTERMSG_TYPE_PONG && owner != nullptr) {
        owner->pong_received = mstime();
        owner->ping_sent = 0;
        if (owner->flags & CLUSTER_NODE_PFAIL) {
            owner->flags &= ~CLUSTER_NODE_PFAIL;
            clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        } else if (owner->flags & CLUSTER_NODE_FAIL) {
            clearNodeFailureIfNeeded(owner);
        }
    }

    if (sender == nullptr) {
        return 1;
    }
    int oldflags = sender->flags;
    int announced = CLUSTER_NODE_LEAVING | CLUSTER_NODE_JOBEXT;
    sender->flags = (sender->flags & ~announced) | (hdr->flags & announced);
    if (sender->flags != oldflags) {
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
    }
    clusterProcessGossipSection(hdr, link);
    return 1;
}

static void clusterProcessFail(const clusterMsg *hdr, clusterNode *sender) {
    if (sender == nullptr) {
        return;
    }
    clusterNode *failing = clusterLookupNode(hdr->data.fail.nodename);
    if (failing == nullptr || failing == myself || (failing->flags & CLUSTER_NODE_FAIL)) {
        return;
    }
    serverLog(LL_VERBOSE, "FAIL message received from %.40s about %.40s", hdr->sender, failing->name);
    failing->flags |= CLUSTER_NODE_FAIL;
    failing->fail_time = mstime();
    failing->flags &= ~CLUSTER_NODE_PFAIL;
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

static bool clusterMsgIsHeartbeat(int type) {
    return type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_PONG || type == CLUSTERMSG_TYPE_MEET;
}

// Whether the message may be taken as from the node its link speaks for.
// An accepted link is bound to the sender of its first message. On an
// outbound link, heartbeats are left to the heartbeat code: a record in
// handshake learns its name from the first PONG, and a peer answering with
// another name means another node now lives at that address, which that
// code handles. Anything else must carry the record's own name.
static bool clusterLinkSpeaksFor(clusterLink *link, const clusterMsg *hdr) {
    clusterNode *owner = link->node;
    if (owner == nullptr) {
        if (!(link->flags & CLUSTER_LINK_PEER_NAMED)) {
            memcpy(link->peer_name, hdr->sender, CLUSTER_NAMELEN);
            link->flags |= CLUSTER_LINK_PEER_NAMED;
            return true;
        }
        return memcmp(link->peer_name, hdr->sender, CLUSTER_NAMELEN) == 0;
    }
    if (clusterMsgIsHeartbeat(hdr->type)) {
        return true;
    }
    return !(owner->flags & CLUSTER_NODE_HANDSHAKE) && memcmp(owner->name, hdr->sender, CLUSTER_NAMELEN) == 0;
}

// Counts a refused message and logs it at most once a second: a peer
// repeating forged messages must not fill the log.
static void clusterNoteForgedMessage(clusterLink *link, const clusterMsg *hdr) {
    static mstime_t last_logged = 0;
    server.cluster->stats_forged_messages_refused++;
    mstime_t now = mstime();
    if (now - last_logged < 1000) {
        return;
    }
    last_logged = now;
    char ip[NET_IP_STR_LEN];
    nodeIp2String(ip, link);
    const char *bound = link->node != nullptr ? link->node->name : link->peer_name;
    serverLog(LL_WARNING,
              "Refused a bus message of type %d from %s: it names %.40s as its sender, but the link speaks "
              "for %.40s",
              hdr->type, ip[0] != '\0' ? ip : "?", hdr->sender, bound);
}

int clusterProcessPacket(clusterLink *link, const unsigned char *buf, size_t len) {
    server.cluster->stats_bus_messages_received++;
    int rawtype = len >= CLUSTERMSG_HDR_SIZE ? readU16BE(buf + 12) : -1;
    serverLog(LL_DEBUG, "--- Processing packet of type %d, %lu bytes", rawtype, static_cast<unsigned long>(len));

    clusterMsg hdr;
    decodeError err;
    if (clusterMsgDecode(buf, len, &hdr, &err) == C_ERR) {
        // Verbose only: a peer repeating a bad message must not flood the log.
        serverLog(LL_VERBOSE, "Bus message dropped: its %s %s.", err.field, err.reason);
        return 1; // dropped, the link stays
    }
    if (!clusterLinkSpeaksFor(link, &hdr)) {
        clusterNoteForgedMessage(link, &hdr);
        return 1; // dropped, the link stays
    }
    clusterNode *known = clusterLookupNode(hdr.sender);
    // Only another node of the table may act through the messages below;
    // a peer using this node's own name is nobody.
    clusterNode *sender = known == myself ? nullptr : known;

    switch (hdr.type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    case CLUSTERMSG_TYPE_MEET: return clusterProcessHeartbeat(&hdr, link, known);
    case CLUSTERMSG_TYPE_FAIL: clusterProcessFail(&hdr, sender); return 1;
    default:
        if (hdr.type >= CLUSTERMSG_TYPE_COUNT) {
            serverLog(LL_WARNING, "Received unknown packet type: %d", hdr.type);
            return 1;
        }
        if (sender != nullptr) {
            clusterProcessJobMessage(&hdr, sender);
        }
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Job and queue messages, receive side. The sender is a record of the
// table other than myself (checked by clusterProcessPacket).

static void clusterReceiveReplJob(const clusterMsg *hdr, clusterNode *sender) {
    if (hdr->data.jobs.numjobs != 1) {
        return;
    }
    // No GOTJOB either: the sender must not count this node as a holder.
    if (getMemoryWarningLevel() > 0 || (myself->flags & CLUSTER_NODE_LEAVING)) {
        return;
    }
    decodeError err;
    job *j = deserializeJob(hdr->data.jobs.jobs_data, hdr->data.jobs.datasize, nullptr, SER_MESSAGE, &err);
    if (j == nullptr) {
        serverLog(LL_WARNING, "Job record rejected: %s %s.", err.field, err.reason);
        serverLog(LL_WARNING, "Received corrupted job description from node %.40s", hdr->sender);
        return;
    }
    queue *q = lookupQueue(j->queue);
    if (q != nullptr && (q->flags & QUEUE_FLAG_PAUSED_IN)) {
        freeJob(j);
        return;
    }
    jobImportReplica(j);
    // A copy not kept here is not confirmed either.
    j = jobTakeInCopy(j, sender);
    if (j != nullptr && !(hdr->mflags[0] & CLUSTERMSG_FLAG0_NOREPLY)) {
        clusterSendJobIDMessage(CLUSTERMSG_TYPE_GOTJOB, sender, jobGetId(j).s, 0);
    }
}

static void clusterReceiveGotJob(job *j, clusterNode *sender) {
    if (j->state != JOB_STATE_WAIT_REPL || j->nodes_confirmed == nullptr) {
        return;
    }
    // Only a node the job was sent to can hold a copy of it.
    if (nodeSetFind(&j->nodes_delivered, sender->name) == nullptr) {
        return;
    }
    nodeSetAdd(j->nodes_confirmed, sender);
    if (nodeSetSize(j->nodes_confirmed) == j->repl) {
        jobReplicationAchieved(j);
    }
}

static void clusterReceiveEnqueue(job *j, uint32_t delay) {
    if (j->state != JOB_STATE_WAIT_REPL && j->state != JOB_STATE_ACTIVE) {
        return;
    }
    queue *q = lookupQueue(j->queue);
    if (q != nullptr && (q->flags & QUEUE_FLAG_PAUSED_IN)) {
        return;
    }
    serverLog(LL_VERBOSE, "RECEIVED ENQUEUE FOR JOB %.*s", JOB_ID_LEN, jobGetId(j).s);
    // Handed over by a node that keeps no copy, to be queued here now or
    // after the delay.
    mstime_t when = server.mstime + static_cast<mstime_t>(delay) * 1000;
    if (jobHandOver(j, when) && delay != 0) {
        return;
    }
    if (delay != 0) {
        updateJobRequeueTime(j, when);
    } else {
        enqueueJob(j, 0);
    }
}

static void clusterReceiveQueuedOrWorking(const clusterMsg *hdr, job *j, clusterNode *sender) {
    if (j->state == JOB_STATE_ACKED) {
        clusterSendSetAck(sender, j);
        return;
    }
    serverLog(LL_VERBOSE, "UPDATING QTIME FOR JOB %.*s", JOB_ID_LEN, jobGetId(j).s);
    uint8_t f = hdr->mflags[0];
    bool moved = hdr->type == CLUSTERMSG_TYPE_QUEUED && (f & (CLUSTERMSG_FLAG0_DEADLETTER | CLUSTERMSG_FLAG0_REDRIVE));
    if (moved) {
        // The sender queued the job in another queue: this copy follows,
        // and leaves the queue it held it in.
        receiveJobMoved(j, f & CLUSTERMSG_FLAG0_DEADLETTER, static_cast<int>(hdr->data.jobid.aux));
    }
    // Of two nodes that queued the same job, one keeps it queued.
    if (j->state == JOB_STATE_QUEUED &&
        (hdr->type == CLUSTERMSG_TYPE_WORKING || compareNodeIDsByJob(sender, myself, j) > 0)) {
        dequeueJob(j);
    }
    // A QUEUED of a NACK held back carries the wait in seconds: this copy
    // waits as long before its own retry period starts.
    if (j->retry != 0) {
        mstime_t after = (!moved && hdr->type == CLUSTERMSG_TYPE_QUEUED)
                             ? static_cast<mstime_t>(hdr->data.jobid.aux) * 1000
                             : 0;
        jobPostponeRequeue(j, after);
    }
    if (hdr->type == CLUSTERMSG_TYPE_QUEUED) {
        jobCountRemoteQueueing(j, hdr->mflags[0] & CLUSTERMSG_FLAG0_INCR_NACKS,
                               hdr->mflags[0] & CLUSTERMSG_FLAG0_INCR_DELIV);
    }
}

static void clusterReceiveWillQueue(job *j, clusterNode *sender) {
    if (j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED) {
        nodeSetAdd(&j->nodes_delivered, sender);
    }
    if (j->state == JOB_STATE_QUEUED) {
        clusterBroadcastQueued(j, 0);
    } else if (j->state == JOB_STATE_ACKED) {
        clusterSendSetAck(sender, j);
    }
}

static void clusterReceiveSetAck(const clusterMsg *hdr, job *j, clusterNode *sender) {
    uint32_t aux = hdr->data.jobid.aux;
    serverLog(LL_VERBOSE, "RECEIVED SETACK(%d) FROM %.40s FOR JOB %.*s", static_cast<int>(aux), sender->name,
              JOB_ID_LEN, hdr->data.jobid.id);
    if (j != nullptr) {
        if (j->state == JOB_STATE_WAIT_REPL && jobReplicationAchieved(j) == C_ERR) {
            return; // this node kept no copy: the job is gone
        }
        acknowledgeJob(j);
        if (nodeSetSize(&j->nodes_delivered) > aux) {
            // This node knows more holders than the sender: it collects.
            if (aux == 0) {
                clusterSendGotAck(sender, jobGetId(j).s, 1);
            }
            tryJobGC(j);
            return;
        }
    }
    clusterSendGotAck(sender, hdr->data.jobid.id, j != nullptr);
}

static void clusterReceiveQueueOp(const clusterMsg *hdr, clusterNode *sender) {
    robj *qname = createStringObject(reinterpret_cast<const char *>(hdr->data.queueop.qname),
                                     hdr->data.queueop.qnamelen);
    bool needjobs = hdr->type == CLUSTERMSG_TYPE_NEEDJOBS;
    serverLog(LL_VERBOSE, "RECEIVED %s FOR QUEUE %s (%d)", needjobs ? "NEEDJOBS" : "PAUSE",
              objectSds(qname), static_cast<int>(hdr->data.queueop.aux));
    if (needjobs) {
        receiveNeedJobs(sender, qname, hdr->data.queueop.aux);
    } else {
        receivePauseQueue(qname, hdr->data.queueop.aux);
    }
    decrRefCount(qname);
}

static void clusterProcessJobMessage(const clusterMsg *hdr, clusterNode *sender) {
    switch (hdr->type) {
    case CLUSTERMSG_TYPE_REPLJOB: clusterReceiveReplJob(hdr, sender); return;
    case CLUSTERMSG_TYPE_YOURJOBS:
        if (hdr->data.jobs.numjobs != 0) {
            receiveYourJobs(sender, hdr->data.jobs.numjobs, hdr->data.jobs.jobs_data, hdr->data.jobs.datasize);
        }
        return;
    case CLUSTERMSG_TYPE_NEEDJOBS:
    case CLUSTERMSG_TYPE_PAUSE: clusterReceiveQueueOp(hdr, sender); return;
    default: break;
    }

    // The job ID messages.
    job *j = lookupJob(hdr->data.jobid.id);
    if (hdr->type == CLUSTERMSG_TYPE_SETACK) {
        clusterReceiveSetAck(hdr, j, sender); // answered for unknown jobs too
        return;
    }
    if (hdr->type == CLUSTERMSG_TYPE_DELJOB) {
        // Remembered even when unknown here: a late copy must not come back.
        ackMemoAdd(hdr->data.jobid.id);
    }
    if (j == nullptr) {
        // A node about to queue a job deleted cluster-wide holds a copy that
        // no collection reached: tell it the job is acknowledged.
        if ((hdr->type == CLUSTERMSG_TYPE_WILLQUEUE || hdr->type == CLUSTERMSG_TYPE_QUEUED ||
             hdr->type == CLUSTERMSG_TYPE_WORKING) &&
            ackMemoContains(hdr->data.jobid.id, true)) {
            clusterSendJobIDMessage(CLUSTERMSG_TYPE_SETACK, sender, hdr->data.jobid.id, 0);
        }
        return;
    }
    switch (hdr->type) {
    case CLUSTERMSG_TYPE_GOTJOB: clusterReceiveGotJob(j, sender); break;
    case CLUSTERMSG_TYPE_ENQUEUE: clusterReceiveEnqueue(j, hdr->data.jobid.aux); break;
    case CLUSTERMSG_TYPE_QUEUED:
    case CLUSTERMSG_TYPE_WORKING: clusterReceiveQueuedOrWorking(hdr, j, sender); break;
    case CLUSTERMSG_TYPE_WILLQUEUE: clusterReceiveWillQueue(j, sender); break;
    case CLUSTERMSG_TYPE_GOTACK: gotAckReceived(sender, j, hdr->data.jobid.aux != 0); break;
    case CLUSTERMSG_TYPE_DELJOB:
        serverLog(LL_VERBOSE, "RECEIVED DELJOB FOR JOB %.*s", JOB_ID_LEN, jobGetId(j).s);
        unregisterJob(j);
        freeJob(j);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Timer work.

// Connects to a record that has no link and greets it.
static void clusterConnectNode(clusterNode *node, mstime_t now) {
    const char *source = server.bindaddr_count != 0 ? server.bindaddr[0] : nullptr;
    // A port read from the node file or heard from a peer may have no bus
    // port beside it; such a record is unreachable, not a wrapped number.
    int fd = ANET_ERR;
    if (node->port < 0 || node->port > CLUSTER_MAX_PORT) {
        snprintf(server.neterr, sizeof(server.neterr), "port %d has no bus port", node->port);
    } else {
        fd = anetTcpNonBlockBindConnect(server.neterr, node->ip, node->port + CLUSTER_PORT_INCR, source);
    }
    if (fd == ANET_ERR) {
        // An unreachable node must still time out.
        if (node->ping_sent == 0) {
            node->ping_sent = now;
        }
        serverLog(LL_DEBUG, "Unable to connect to Cluster Node [%s]:%lld -> %s", node->ip,
                  static_cast<long long>(node->port) + CLUSTER_PORT_INCR, server.neterr);
        return;
    }
    anetEnableTcpNoDelay(nullptr, fd);
    connection *conn = server.tls_cluster ? connCreateConnectingTlsPeer(fd) : connCreateSocket(fd);
    if (conn == nullptr) {
        serverLog(LL_WARNING, "Unable to start TLS on the cluster bus link to %s:%lld", node->ip,
                  static_cast<long long>(node->port) + CLUSTER_PORT_INCR);
        close(fd);
        return;
    }
    clusterLink *link = createClusterLink(node);
    node->link = link;
    if (clusterLinkSetConnection(link, conn) == C_ERR) {
        freeClusterLink(link);
        return;
    }
    clusterAuthLinkStart(link, true);
    // A reconnection does not restart the wait for an answer.
    mstime_t old_ping_sent = node->ping_sent;
    clusterSendPing(link, (node->flags & CLUSTER_NODE_MEET) ? CLUSTERMSG_TYPE_MEET : CLUSTERMSG_TYPE_PING);
    if (old_ping_sent != 0) {
        node->ping_sent = old_ping_sent;
    }
    serverLog(LL_DEBUG, "Connecting with Node %.40s at %s:%d", node->name, node->ip,
              node->port + CLUSTER_PORT_INCR);
}

static long long cluster_cron_iteration = 0;

// A heartbeat to a node with a link. A node this one met keeps getting MEET
// until it pings back: the node answering a MEET learns the sender only
// through a handshake of its own, and if that one times out (this node
// stalled, its bus port not reached in time) it would never learn it again
// while this node, which counts it as a peer, waits on it for ever. A MEET
// counts as a ping sent, so the node's failure detection still runs.
static void clusterSendHeartbeat(clusterNode *node) {
    if (node->flags & CLUSTER_NODE_MEET) {
        clusterSendPing(node->link, CLUSTERMSG_TYPE_MEET);
        if (node->ping_sent == 0) {
            node->ping_sent = mstime();
        }
    } else {
        clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
    }
}

void clusterCron() {
    mstime_t now = mstime();
    mstime_t handshake_timeout = server.cluster_node_timeout;
    if (handshake_timeout < CLUSTER_MIN_HANDSHAKE_TIMEOUT) {
        handshake_timeout = CLUSTER_MIN_HANDSHAKE_TIMEOUT;
    }
    cluster_cron_iteration++;
    clusterAuthCron(now);
    clusterCloseStalledHandshakes(now, handshake_timeout);
    bool bus_closed = clusterAuthBusClosedCheck();

    dictIterator *di = dictGetSafeIterator(server.cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR)) {
            continue;
        }
        if ((node->flags & CLUSTER_NODE_HANDSHAKE) && now - node->ctime > handshake_timeout) {
            clusterDelNode(node);
            continue;
        }
        if (bus_closed) {
            if (node->link != nullptr) {
                freeClusterLink(node->link);
            }
            // Unreachable while the bus stays closed, so it times out.
            if (node->ping_sent == 0) {
                node->ping_sent = now;
            }
            continue;
        }
        if (node->link == nullptr) {
            clusterConnectNode(node, now);
        }
    }
    dictReleaseIterator(di);

    // Once a second, a PING to the sampled node heard from least recently.
    if (cluster_cron_iteration % 10 == 0) {
        clusterNode *min_pong_node = nullptr;
        for (int j = 0; j < CLUSTER_PING_SAMPLE; j++) {
            auto *node = static_cast<clusterNode *>(dictGetVal(dictGetRandomKey(server.cluster->nodes)));
            if (node->link == nullptr || node->ping_sent != 0 ||
                (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE))) {
                continue;
            }
            if (min_pong_node == nullptr || node->pong_received < min_pong_node->pong_received) {
                min_pong_node = node;
            }
        }
        if (min_pong_node != nullptr) {
            serverLog(LL_DEBUG, "Pinging node %.40s", min_pong_node->name);
            clusterSendHeartbeat(min_pong_node);
        }
    }

    bool update_state = false;
    mstime_t timeout = server.cluster_node_timeout;
    di = dictGetSafeIterator(server.cluster->nodes);
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        now = mstime();
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) {
            continue;
        }
        // A link that stays silent while it has been open a while is
        // probably broken without an error: drop it and reconnect.
        if (node->link != nullptr && now - node->link->ctime > timeout && node->ping_sent != 0 &&
            node->ping_sent > node->pong_received && now - node->ping_sent > timeout / 2) {
            freeClusterLink(node->link);
        }
        if (node->link != nullptr && node->ping_sent == 0 && now - node->pong_received > timeout / 2) {
            clusterSendHeartbeat(node);
            continue;
        }
        if (node->ping_sent != 0 && now - node->ping_sent > timeout &&
            !(node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL))) {
            serverLog(LL_DEBUG, "*** NODE %.40s possibly failing", node->name);
            node->flags |= CLUSTER_NODE_PFAIL;
            update_state = true;
        }
    }
    dictReleaseIterator(di);

    if (update_state) {
        clusterUpdateState();
    }
    clusterUpdateReachableNodes();
}
