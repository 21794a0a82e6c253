#pragma once
// Thin socket layer: TCP (IPv4 and IPv6-only) and Unix stream listeners,
// accept, blocking and non-blocking connects, socket options, name
// resolution, address text. These helpers never log and never end the
// process: a failure returns ANET_ERR and, when err is not null, leaves a
// printf-style message of at most ANET_ERR_LEN - 1 bytes in err, which the
// caller owns (ANET_ERR_LEN bytes). Descriptors returned are the caller's.
//
// Thread safety: no shared state; safe from any thread.

#include <cstddef>

#include <sys/types.h>

inline constexpr int ANET_OK = 0;
inline constexpr int ANET_ERR = -1;
inline constexpr size_t ANET_ERR_LEN = 256;

// Room for any IPv4 or IPv6 address text with its NUL.
inline constexpr size_t NET_IP_STR_LEN = 46;

// Flags of the generic connect.
inline constexpr int ANET_CONNECT_NONE = 0;
inline constexpr int ANET_CONNECT_NONBLOCK = 1;

// Flags of the generic resolve.
inline constexpr int ANET_NONE = 0;
inline constexpr int ANET_IP_ONLY = 1;  // numeric addresses only, no lookup

// Longest Unix socket path the socket address can hold (without its NUL).
inline constexpr size_t ANET_UNIX_PATH_MAX = 107;

// --- Connecting. Each returns the connected socket, or ANET_ERR.
// addr is resolved (any family) and the results are tried in order; the
// non-blocking forms also return a socket whose connect is in progress (wait
// for writability, then read SO_ERROR). When every result fails the text is
// "creating socket: <last system error>". With source_addr the socket is
// bound to the first of its addresses that binds before connecting.
int anetTcpConnect(char *err, const char *addr, int port);
int anetTcpNonBlockConnect(char *err, const char *addr, int port);
int anetTcpNonBlockBindConnect(char *err, const char *addr, int port, const char *source_addr);
int anetTcpGenericConnect(char *err, const char *addr, int port, const char *source_addr,
                          int flags);
// A path longer than ANET_UNIX_PATH_MAX is refused, never cut.
int anetUnixConnect(char *err, const char *path);
int anetUnixNonBlockConnect(char *err, const char *path);

// --- Listening. Each returns the listening socket, or ANET_ERR.
// Null bindaddr listens on every interface of the family. The IPv6 listener
// is IPv6-only, so an IPv4 listener on the same port can coexist.
int anetTcpServer(char *err, int port, const char *bindaddr, int backlog);
int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog);
// perm 0 leaves the socket file's mode as created. A path longer than
// ANET_UNIX_PATH_MAX is refused, never cut.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog);

// --- Accepting. Retried while interrupted by a signal; other failures give
// "accept: %s" with errno left for the caller (EAGAIN: queue empty).
// ip (ip_len bytes, may be null) receives the peer address text and port
// (may be null) the peer port in host order.
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port);
int anetUnixAccept(char *err, int serversock);

// --- Options. ANET_OK or ANET_ERR.
int anetSetBlock(char *err, int fd, int non_block);
int anetNonBlock(char *err, int fd);
int anetBlock(char *err, int fd);
int anetEnableTcpNoDelay(char *err, int fd);
int anetDisableTcpNoDelay(char *err, int fd);
// SO_KEEPALIVE on; first probe after interval seconds of silence, then one
// every interval / 3 seconds (at least 1), three unanswered probes close.
int anetKeepAlive(char *err, int fd, int interval);
int anetSetSendBuffer(char *err, int fd, int buffsize);
// Blocking sends give up after ms milliseconds (0: never).
int anetSendTimeout(char *err, int fd, long long ms);

// --- Resolution. The first address of host as text into ipbuf.
// anetResolveIP accepts numeric addresses only and never queries a resolver.
int anetGenericResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags);
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len);
int anetResolveIP(char *err, const char *host, char *ipbuf, size_t ipbuf_len);

// --- Address text. 0 on success, -1 on failure.
// The remote (anetPeerToString) or local (anetSockName) address of fd:
// IPv4 or IPv6 text and port; a Unix socket gives "/unixsocket" and port 0.
// On failure (also ip_len 0 or another family) ip receives "?" (an empty
// string when ip_len is 1) and port 0. port may be null.
int anetPeerToString(int fd, char *ip, size_t ip_len, int *port);
int anetSockName(int fd, char *ip, size_t ip_len, int *port);
// True when ip, in text form, is a loopback address: 127.0.0.0/8, ::1, or
// an IPv4-mapped ::ffff:127.x.y.z. Text that is no address is not loopback.
[[nodiscard]] bool anetIsLoopbackAddr(const char *ip);
// "ip:port", or "[ip]:port" when ip contains ':' (IPv6). Returns what
// snprintf returns: the untruncated length.
int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port);
// anetFormatAddr of the remote / local address ("?:0" when unknown).
int anetFormatPeer(int fd, char *buf, size_t buf_len);
int anetFormatSock(int fd, char *buf, size_t buf_len);

// --- Blocking I/O loops. Transfer count bytes unless end of file (read)
// comes first; interrupted calls are retried. Return the bytes transferred,
// or -1 on error.
ssize_t anetRead(int fd, void *buf, size_t count);
ssize_t anetWrite(int fd, const void *buf, size_t count);
