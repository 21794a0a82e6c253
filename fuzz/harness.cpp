/*
 * Lets a fuzz target run server code again and again in one process: the state is built once, the
 * node table is rebuilt on demand, and an exit call inside a guarded run comes back by longjmp.
 * The wrappers for exit, fopen, fclose, createClient and freeClient share one flag and two lists
 * with fuzzCatchExit, which arms them around the callback. For links, fuzzOpenLink makes a socket
 * pair and fuzzFeedLink pushes the input through it until the reading end is closed.
 * fuzzInitServer has to run first, because the node functions work on server.cluster.
 */
#include "harness.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aof.h"
#include "ae.h"
#include "cluster.h"
#include "connection.h"
#include "job.h"
#include "networking.h"
#include "queue.h"
#include "server.h"
#include "zmalloc.h"

namespace {

jmp_buf exit_jump;
// True only while fuzzCatchExit runs its callback, so exit_jump is never used once that stack
// frame is gone.
bool exit_armed = false;
std::vector<FILE *> opened_files;
std::vector<client *> fake_clients;

} // namespace

extern "C" {
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);

[[noreturn]] void __wrap_exit(int status) {
    if (exit_armed) {
        // Disarmed before the jump, so an exit during the cleanup that follows really ends the
        // process.
        exit_armed = false;
        longjmp(exit_jump, 1);
    }
    __real_exit(status);
}

int __real_fclose(FILE *fp);

int __wrap_fclose(FILE *fp) {
    // Forgotten before the close, so a later exit does not close the same file twice.
    std::erase(opened_files, fp);
    return __real_fclose(fp);
}

FILE *__wrap_fopen(const char *path, const char *mode) {
    FILE *fp = __real_fopen(path, mode);
    if (exit_armed && fp != nullptr) {
        opened_files.push_back(fp);
    }
    return fp;
}
}

// The linker wraps symbols, so these are the mangled names of createClient(int) and
// freeClient(client *); a changed parameter list changes the symbol, and the names here must
// follow.
client *__real__Z12createClienti(int fd) asm("__real__Z12createClienti");
client *__wrap__Z12createClienti(int fd) asm("__wrap__Z12createClienti");
client *__wrap__Z12createClienti(int fd) {
    client *c = __real__Z12createClienti(fd);
    if (exit_armed && fd == -1) {
        fake_clients.push_back(c);
    }
    return c;
}

void __real__Z10freeClientP6client(client *c) asm("__real__Z10freeClientP6client");
void __wrap__Z10freeClientP6client(client *c) asm("__wrap__Z10freeClientP6client");
void __wrap__Z10freeClientP6client(client *c) {
    std::erase(fake_clients, c);
    __real__Z10freeClientP6client(c);
}

void fuzzInitServer() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // Under TMPDIR when set, so that the runner can remove what is left.
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnex-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) == -1) {
        perror("fuzz: temporary directory");
        abort();
    }
    signal(SIGPIPE, SIG_IGN);
    initServerConfig();
    zfree(server.logfile);
    server.logfile = zstrdup("/dev/null");
    server.verbosity = LL_WARNING;
    server.pid = getpid();
    initServerState(1024);
    fuzzResetNodes(true);
}

// Gathers the records of d into all and empties d, but frees no record. A node found in both
// tables is added once, so fuzzClearNodes frees it once.
static void freeNodeSet(dict *d, std::vector<clusterNode *> *all) {
    dictIterator *di = dictGetSafeIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        bool seen = false;
        for (clusterNode *m : *all) {
            seen = seen || m == n;
        }
        if (!seen) {
            all->push_back(n);
        }
    }
    dictReleaseIterator(di);
    dictEmpty(d, nullptr);
}

void fuzzClearNodes() {
    // Jobs hold node records in their sets: they go first.
    flushServerData();
    std::vector<clusterNode *> all;
    freeNodeSet(server.cluster->nodes, &all);
    freeNodeSet(server.cluster->deleted_nodes, &all);
    dictEmpty(server.cluster->nodes_black_list, nullptr);
    for (clusterNode *n : all) {
        if (n->link != nullptr) {
            freeClusterLink(n->link);
        }
        listRelease(n->fail_reports);
        // Each run makes its records anew: without this the node set
        // indices would run out over a long fuzzing session.
        nodeSetUnindexNode(n);
        zfree(n);
    }
    // Both pointers would otherwise still name a freed record; targets test myself for null to see
    // whether a load set it.
    myself = server.cluster->myself = nullptr;
    zfree(server.cluster->reachable_nodes);
    server.cluster->reachable_nodes = nullptr;
    server.cluster->reachable_nodes_count = 0;
}

clusterLink *fuzzOpenLink(clusterNode *peer, int *feed) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) {
        abort();
    }
    int room = 1024 * 1024;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    clusterLink *link = createClusterLink(peer);
    link->conn = connCreateSocket(sv[0]);
    if (peer != nullptr) {
        peer->link = link;
    }
    *feed = sv[1];
    return link;
}

void fuzzFeedLink(clusterLink *link, int feed, const uint8_t *data, size_t size) {
    // Written whole before reading: the buffers hold it. Nothing the reader
    // runs opens a descriptor, so the link's number cannot be taken again
    // in between.
    int fd = link->conn->fd;
    // write may take only part of the data, so off advances by what was accepted.
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(feed, data + off, size - off);
        if (n <= 0) {
            abort();
        }
        off += static_cast<size_t>(n);
    }
    close(feed);
    // The handler frees the link at the end of the stream, so the loop asks the saved descriptor
    // number, not the link, whether to go on.
    for (int events = 0; fcntl(fd, F_GETFD) != -1; events++) {
        if (events == 1024) {
            abort();
        }
        clusterReadHandler(server.el, fd, link, AE_READABLE);
    }
}

void fuzzResetNodes(bool peers) {
    fuzzClearNodes();
    myself = server.cluster->myself = createClusterNode(FUZZ_NODE_SELF, CLUSTER_NODE_MYSELF);
    myself->port = 7711;
    clusterAddNode(myself);
    if (peers) {
        for (const char *name : {FUZZ_NODE_PEER, FUZZ_NODE_OTHER}) {
            clusterNode *n = createClusterNode(name, 0);
            strcpy(n->ip, "127.0.0.1");
            n->port = 7712;
            clusterAddNode(n);
        }
    }
    // These come last, once the table holds its final nodes; fuzzClearNodes left the reachable
    // list null.
    clusterUpdateState();
    clusterUpdateReachableNodes();
}

// Calls cannot nest, as there is a single jump buffer and one pair of lists.
bool fuzzCatchExit(void (*fn)(void *), void *arg) {
    opened_files.clear();
    fake_clients.clear();
    bool exited = false;
    if (setjmp(exit_jump) == 0) {
        exit_armed = true;
        fn(arg);
    } else {
        exited = true;
        for (FILE *fp : opened_files) {
            fclose(fp);
        }
        for (client *c : fake_clients) {
            freeFakeClient(c);
        }
    }
    exit_armed = false;
    // After a normal return the lists are only forgotten: what fn left open stays open.
    opened_files.clear();
    fake_clients.clear();
    return exited;
}

void fuzzWriteFile(const char *name, const unsigned char *data, size_t size) {
    // O_TRUNC keeps the tail of a longer earlier input out of a shorter one.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) {
        perror("fuzz: writing the input file");
        abort();
    }
    close(fd);
}
