#pragma once
// TLS for client connections and, with tls-cluster on, for cluster bus
// links. Owns the server's TLS contexts (one answers accepted connections,
// one makes outbound bus links), built from the tls-* settings of the server
// record and replaced whole when they change (connections keep the context
// they started with; new ones get the new one), and the TLS kind of connection (connection.h): a non-blocking
// handshake driven by the event loop, then reads and writes through the
// TLS library with its wants of the other direction mapped onto events.
//
// Main thread only.

#include <cstddef>

#include "connection.h"

// tls-auth-clients: whether a client must present a certificate that the
// configured certificate authorities vouch for.
enum : int {
    TLS_CLIENT_AUTH_NO = 0,       // never asked for
    TLS_CLIENT_AUTH_YES = 1,      // required; a client without one is refused
    TLS_CLIENT_AUTH_OPTIONAL = 2, // asked for and verified when presented
};

inline constexpr const char *TLS_DEFAULT_PROTOCOLS = "TLSv1.2 TLSv1.3";

// Routes the TLS library's allocations through zmalloc, so sessions and
// their buffers count in the server's memory figures and limits. Runs
// before anything else calls the library (it refuses later).
void tlsInit();
// Builds the contexts from the current tls-* settings and makes them the
// ones new connections use: the accepting one always, the connecting one
// when tls-cluster is on (which also requires tls-ca-cert-file or
// tls-ca-cert-dir). C_ERR with the reason in err (errlen bytes) keeps the
// previous contexts, if any, in use.
int tlsConfigure(char *err, size_t errlen);
// True once a context has been built.
bool tlsIsConfigured();
// A TLS connection over an accepted descriptor, in its handshake; null
// (descriptor left open) when no context is configured or the TLS library
// cannot allocate the session.
connection *connCreateAcceptedTls(int fd);
// Cluster bus links, both ends verifying the other's certificate against
// the configured authorities whatever tls-auth-clients says: a link
// accepted on the bus port, and one over a socket whose non-blocking
// connect is in progress (the handshake starts once it is writable). Null
// (descriptor left open) when tls-cluster is off, no context is configured
// or the session cannot be allocated. A peer that fails verification fails
// the handshake: the owner's read handler runs and its read fails.
connection *connCreateAcceptedTlsPeer(int fd);
connection *connCreateConnectingTlsPeer(int fd);
// Runs the read handler of every TLS connection that holds decrypted input
// no readiness event will announce (its bytes left the socket already).
// Called before the loop sleeps.
void tlsProcessPendingInput();
