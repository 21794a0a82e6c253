#pragma once
// TLS for client connections. Owns the server's TLS context, built from the
// tls-* settings of the server record and replaced whole when they change
// (connections keep the context they started with; new ones get the new
// one), and the TLS kind of connection (connection.h): a non-blocking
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
// Builds a context from the current tls-* settings and makes it the one new
// connections use. C_ERR with the reason in err (errlen bytes) keeps the
// previous context, if any, in use.
int tlsConfigure(char *err, size_t errlen);
// True once a context has been built.
bool tlsIsConfigured();
// A TLS connection over an accepted descriptor, in its handshake; null
// (descriptor left open) when no context is configured or the TLS library
// cannot allocate the session.
connection *connCreateAcceptedTls(int fd);
// Runs the read handler of every TLS connection that holds decrypted input
// no readiness event will announce (its bytes left the socket already).
// Called before the loop sleeps.
void tlsProcessPendingInput();
