#pragma once

// What every fuzz target shares: a server state built the way start-up
// builds it, minus the sockets, threads and timers, in a private temporary
// directory; a node table that targets reset between inputs; and a way to
// survive the loaders' exit on a corrupt file.
//
// Fuzz builds only. The targets link with -Wl,--wrap=exit,--wrap=fopen and
// the wrapped createClient, so no server code changes for them.

#include <cstddef>
#include <string>

#include "cluster.h"

// Two peers that every reset puts back into the table, beside myself.
inline constexpr char FUZZ_NODE_SELF[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char FUZZ_NODE_PEER[] = "89abcdef0123456789abcdef0123456789abcdef";
inline constexpr char FUZZ_NODE_OTHER[] = "fedcba9876543210fedcba9876543210fedcba98";

// The secret handshake's fixed key and nonce fill bytes (initiator's,
// responder's), shared by its target and its seeds.
inline constexpr char FUZZ_CLUSTER_SECRET[] = "fuzz-cluster-secret";
inline constexpr unsigned char FUZZ_AUTH_NONCE_I = 0x49;
inline constexpr unsigned char FUZZ_AUTH_NONCE_R = 0x52;

// Once per process: configuration defaults, shared objects, registries, an
// event loop and an empty cluster state; chdir into a new temporary
// directory. Quiet: the log goes to /dev/null at warning level.
void fuzzInitServer();

// Drops every job and queue and every node record (links closed): an empty
// table without myself, as before a node file is loaded.
void fuzzClearNodes();

// Drops every job and queue and every node record (links closed), then
// builds myself and, with peers, the two peers (no links).
void fuzzResetNodes(bool peers);

// Runs fn; true when it called exit (which then returns here instead of
// ending the process). Files opened with fopen and clients without a
// socket created during fn are closed and freed after such an exit; other
// memory it held is leaked, which is why the leak check is off for the
// targets that use this.
bool fuzzCatchExit(void (*fn)(void *), void *arg);

// A link of the node over one end of a socket pair, to peer (null: an
// inbound link from an unknown node; else it becomes peer's link). The
// other end goes in *feed. Both buffers hold a whole fuzz input.
clusterLink *fuzzOpenLink(clusterNode *peer, int *feed);
// Writes size bytes into feed, closes it, and calls the link's read handler
// until the end of the stream has freed the link (which closes its end).
// The reader takes a bounded batch per readable event; a link the end of
// the stream does not close is a finding (abort).
void fuzzFeedLink(clusterLink *link, int feed, const uint8_t *data, size_t size);

// Writes size bytes to a file named name in the current directory.
void fuzzWriteFile(const char *name, const unsigned char *data, size_t size);
