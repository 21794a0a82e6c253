/*
 * Wraps the socket calls for TCP and Unix stream sockets: options, address text, name resolution,
 * connecting, listening, accepting and full-length reads and writes. Small public functions pick a
 * mode, and a shared function does the work. Failures come back as ANET_ERR, or as -1 from the
 * address and read/write helpers, and functions that take an err buffer leave a readable message
 * in it. Descriptors returned by the connect, server and accept functions belong to the caller,
 * while failure paths close the sockets they opened.
 */
#include "anet.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// The bound leaves one byte of sun_path for the terminating zero; anetUnixAddress checks path
// lengths against it.
static_assert(sizeof(sockaddr_un::sun_path) == ANET_UNIX_PATH_MAX + 1,
              "the Unix path bound must match the socket address");

// err must have room for ANET_ERR_LEN bytes; longer text is cut and still terminated, and a null
// err means no message is wanted. Callers format strerror(errno) before closing a descriptor,
// since close may overwrite errno.
__attribute__((format(printf, 2, 3))) static void anetSetError(char *err, const char *fmt, ...) {
    if (err == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, ANET_ERR_LEN, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Options.

int anetSetBlock(char *err, int fd, int non_block) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first; writing
    // O_NONBLOCK alone would clear others such as O_APPEND.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        anetSetError(err, "fcntl(F_GETFL): %s", strerror(errno));
        return ANET_ERR;
    }
    int wanted = non_block ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) == -1) {
        anetSetError(err, "fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetNonBlock(char *err, int fd) {
    return anetSetBlock(err, fd, 1);
}

int anetBlock(char *err, int fd) {
    return anetSetBlock(err, fd, 0);
}

// A val of 1 turns off Nagle's algorithm, so small writes go out at once; 0 lets the kernel gather
// them again.
static int anetSetTcpNoDelay(char *err, int fd, int val) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_NODELAY: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetEnableTcpNoDelay(char *err, int fd) {
    return anetSetTcpNoDelay(err, fd, 1);
}

int anetDisableTcpNoDelay(char *err, int fd) {
    return anetSetTcpNoDelay(err, fd, 0);
}

// With interval 300 the first probe goes out after 300 idle seconds and three probes follow 100
// seconds apart, about 600 seconds in all. interval is in seconds and must be at least 1, since
// Linux refuses a TCP_KEEPIDLE of 0. Nothing is undone on failure: options set before the failing
// one stay in force.
int anetKeepAlive(char *err, int fd, int interval) {
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt SO_KEEPALIVE: %s", strerror(errno));
        return ANET_ERR;
    }
    // Without these the kernel waits two hours before the first probe, far
    // too long to notice a vanished peer.
    val = interval;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPIDLE: %s\n", strerror(errno));
        return ANET_ERR;
    }
    // Three probes one third of the interval apart, so a dead peer is
    // noticed about two intervals after it went silent.
    val = interval / 3;
    // An interval of 1 or 2 divides down to 0, which the kernel refuses as a probe spacing.
    if (val == 0) {
        val = 1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPINTVL: %s\n", strerror(errno));
        return ANET_ERR;
    }
    val = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPCNT: %s\n", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetSetSendBuffer(char *err, int fd, int buffsize) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffsize, sizeof(buffsize)) == -1) {
        anetSetError(err, "setsockopt SO_SNDBUF: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Limits how long a blocking send may wait before it fails with EAGAIN; 0 removes the limit.
int anetSendTimeout(char *err, int fd, long long ms) {
    if (ms < 0) {
        anetSetError(err, "setsockopt SO_SNDTIMEO: negative timeout %lld", ms);
        return ANET_ERR;
    }
    timeval tv;
    // 1500 ms becomes 1 second and 500000 microseconds; taking the remainder keeps tv_usec below
    // one million, as the kernel requires.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        anetSetError(err, "setsockopt SO_SNDTIMEO: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

static int anetSetReuseAddr(char *err, int fd) {
    // Lets a restarted server bind its port while old connections linger in
    // TIME_WAIT.
    int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt SO_REUSEADDR: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// ---------------------------------------------------------------------------
// Address text.

// "?" for an unknown address, or as much of it as fits.
static void anetUnknownAddr(char *ip, size_t ip_len, int *port) {
    // Both outputs are optional and checked separately, so a call without a text buffer still gets
    // port 0.
    if (ip != nullptr && ip_len > 0) {
        snprintf(ip, ip_len, "?");
    }
    if (port != nullptr) {
        *port = 0;
    }
}

// Text and port of an IPv4 or IPv6 socket address; -1 for another family or
// a buffer too small for the text.
static int anetAddrToString(const sockaddr_storage *sa, char *ip, size_t ip_len, int *port) {
    const void *addr;
    int p;
    if (sa->ss_family == AF_INET) {
        const auto *s = reinterpret_cast<const sockaddr_in *>(sa);
        addr = &s->sin_addr;
        p = ntohs(s->sin_port);
    } else if (sa->ss_family == AF_INET6) {
        const auto *s = reinterpret_cast<const sockaddr_in6 *>(sa);
        addr = &s->sin6_addr;
        p = ntohs(s->sin6_port);
    } else {
        return -1;
    }
    // A null ip skips the text and yields just the port. The port is stored last, so a return of
    // -1 leaves it untouched.
    if (ip != nullptr) {
        if (inet_ntop(sa->ss_family, addr, ip, static_cast<socklen_t>(ip_len)) == nullptr) {
            return -1;
        }
    }
    if (port != nullptr) {
        *port = p;
    }
    return 0;
}

static int anetFdToString(int fd, char *ip, size_t ip_len, int *port, bool remote) {
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int rc = remote ? getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &salen)
                    : getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &salen);
    // Without room for the text the call counts as failed even if the kernel answered. On failure
    // a usable buffer still holds printable text and port is 0, so callers may print them without
    // checking the result.
    if (ip == nullptr || ip_len == 0 || rc == -1) {
        anetUnknownAddr(ip, ip_len, port);
        return -1;
    }
    // Unix clients usually have no path of their own, so a fixed text is given instead, with port
    // 0.
    if (sa.ss_family == AF_UNIX) {
        snprintf(ip, ip_len, "/unixsocket");
        if (port != nullptr) {
            *port = 0;
        }
        return 0;
    }
    if (anetAddrToString(&sa, ip, ip_len, port) == -1) {
        anetUnknownAddr(ip, ip_len, port);
        return -1;
    }
    return 0;
}

bool anetIsLoopbackAddr(const char *ip) {
    in_addr a4;
    if (inet_pton(AF_INET, ip, &a4) == 1) {
        return (ntohl(a4.s_addr) >> 24) == 127;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, ip, &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6)) {
            return true;
        }
        // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d. The IPv4 address sits in bytes
        // 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    // Text that is not an address literal ends here, including "?" and "/unixsocket". Names are
    // not looked up, so "localhost" gives false.
    return false;
}

int anetPeerToString(int fd, char *ip, size_t ip_len, int *port) {
    return anetFdToString(fd, ip, ip_len, port, true);
}

int anetSockName(int fd, char *ip, size_t ip_len, int *port) {
    return anetFdToString(fd, ip, ip_len, port, false);
}

int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port) {
    if (strchr(ip, ':') != nullptr) {
        return snprintf(buf, buf_len, "[%s]:%d", ip, port);
    }
    return snprintf(buf, buf_len, "%s:%d", ip, port);
}

int anetFormatPeer(int fd, char *buf, size_t buf_len) {
    char ip[NET_IP_STR_LEN];
    int port;
    // The result can be ignored because ip and port are filled in either way: a failure reads ?:0
    // and a Unix socket /unixsocket:0.
    anetPeerToString(fd, ip, sizeof(ip), &port);
    return anetFormatAddr(buf, buf_len, ip, port);
}

int anetFormatSock(int fd, char *buf, size_t buf_len) {
    char ip[NET_IP_STR_LEN];
    int port;
    anetSockName(fd, ip, sizeof(ip), &port);
    return anetFormatAddr(buf, buf_len, ip, port);
}

// ---------------------------------------------------------------------------
// Resolution.

int anetGenericResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    if (flags & ANET_IP_ONLY) {
        // Only address literals are accepted, so no name lookup can hold up the caller.
        hints.ai_flags = AI_NUMERICHOST;
    }
    addrinfo *info;
    int rv = getaddrinfo(host, nullptr, &hints, &info);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    sockaddr_storage sa = {};
    // Only the first result is used. Copying it out lets the list be freed before the conversion,
    // so both outcomes share one free.
    memcpy(&sa, info->ai_addr, info->ai_addrlen);
    freeaddrinfo(info);
    if (anetAddrToString(&sa, ipbuf, ipbuf_len, nullptr) == -1) {
        anetSetError(err, "inet_ntop: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len) {
    return anetGenericResolve(err, host, ipbuf, ipbuf_len, ANET_NONE);
}

int anetResolveIP(char *err, const char *host, char *ipbuf, size_t ipbuf_len) {
    return anetGenericResolve(err, host, ipbuf, ipbuf_len, ANET_IP_ONLY);
}

// ---------------------------------------------------------------------------
// Connecting.

// The resolver takes the port as text and silently wraps numbers above
// 65535 (70000 becomes 4464, 65536 becomes 0), so they are refused first.
static int anetCheckPort(char *err, int port) {
    if (port < 0 || port > 65535) {
        anetSetError(err, "invalid port %d", port);
        return ANET_ERR;
    }
    return ANET_OK;
}

// Tries the resolved addresses in order. A failed socket or connect moves on to the next address,
// while a failed option or source address ends the whole attempt through give_up. The name lookup
// blocks even with ANET_CONNECT_NONBLOCK. With that flag the returned descriptor may still be
// connecting: the caller waits until it is writable and then reads SO_ERROR for the outcome.
int anetTcpGenericConnect(char *err, const char *addr, int port, const char *source_addr,
                          int flags) {
    if (anetCheckPort(err, port) == ANET_ERR) {
        return ANET_ERR;
    }
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *servinfo;
    int rv = getaddrinfo(addr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }

    int s = ANET_ERR;
    int last_errno = 0;
    bool give_up = false;
    for (addrinfo *p = servinfo; p != nullptr; p = p->ai_next) {
        s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s == -1) {
            last_errno = errno;
            continue;
        }
        // Non-blocking mode has to be set before connect, or connect itself would wait.
        if (anetSetReuseAddr(err, s) == ANET_ERR ||
            ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) == ANET_ERR)) {
            give_up = true;
            break;
        }
        if (source_addr != nullptr) {
            addrinfo *bservinfo;
            rv = getaddrinfo(source_addr, nullptr, &hints, &bservinfo);
            if (rv != 0) {
                anetSetError(err, "%s", gai_strerror(rv));
                give_up = true;
                break;
            }
            bool bound = false;
            // The hints allow both address families, so the source may resolve to addresses that
            // do not fit the family of s. bind refuses those and the loop goes on to the next.
            for (addrinfo *b = bservinfo; b != nullptr; b = b->ai_next) {
                if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
                    bound = true;
                    break;
                }
            }
            // freeaddrinfo may change errno, so the reason for the last failed bind is saved
            // first.
            int bind_errno = errno;
            freeaddrinfo(bservinfo);
            if (!bound) {
                anetSetError(err, "bind: %s", strerror(bind_errno));
                give_up = true;
                break;
            }
        }
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // In non-blocking mode the first address whose connect gets under way is final; a
            // refusal that arrives later does not lead to the next address.
            if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) {
                break;  // completes in the background; the caller waits
            }
            last_errno = errno;
            close(s);
            s = ANET_ERR;
            continue;
        }
        break;
    }
    freeaddrinfo(servinfo);

    // On this path s is still open and err already holds the specific message.
    if (give_up) {
        close(s);
        return ANET_ERR;
    }
    if (s == ANET_ERR) {
        anetSetError(err, "creating socket: %s", strerror(last_errno));
    }
    return s;
}

int anetTcpConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONE);
}

int anetTcpNonBlockConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONBLOCK);
}

int anetTcpNonBlockBindConnect(char *err, const char *addr, int port, const char *source_addr) {
    return anetTcpGenericConnect(err, addr, port, source_addr, ANET_CONNECT_NONBLOCK);
}

// Fills sa with path; refuses a path the address cannot hold, since a cut
// path would name another file.
static int anetUnixAddress(char *err, const char *path, sockaddr_un *sa) {
    size_t len = strlen(path);
    if (len > ANET_UNIX_PATH_MAX) {
        anetSetError(err, "unix socket path too long (%zu bytes, at most %zu)", len,
                     ANET_UNIX_PATH_MAX);
        return ANET_ERR;
    }
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    // The terminator needs no copying: the structure was zeroed and len is at most
    // ANET_UNIX_PATH_MAX, so a zero byte always follows. anetUnixServer relies on this when it
    // hands sun_path to chmod and unlink.
    memcpy(sa->sun_path, path, len);
    return ANET_OK;
}

static int anetUnixGenericConnect(char *err, const char *path, int flags) {
    sockaddr_un sa;
    if (anetUnixAddress(err, path, &sa) == ANET_ERR) {
        return ANET_ERR;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == -1) {
        if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) {
            return s;
        }
        anetSetError(err, "connect: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    return s;
}

int anetUnixConnect(char *err, const char *path) {
    return anetUnixGenericConnect(err, path, ANET_CONNECT_NONE);
}

int anetUnixNonBlockConnect(char *err, const char *path) {
    return anetUnixGenericConnect(err, path, ANET_CONNECT_NONBLOCK);
}

// ---------------------------------------------------------------------------
// Listening.

// Binds and listens; closes s on failure.
static int anetListen(char *err, int s, const sockaddr *sa, socklen_t len, int backlog) {
    if (bind(s, sa, len) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    if (listen(s, backlog) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    return ANET_OK;
}

// Uses the first address for which a socket can be created; if bind then fails, the call fails
// without trying another address. Both options are set before anetListen because they must be in
// place when bind runs.
static int _anetTcpServer(char *err, int port, const char *bindaddr, int af, int backlog) {
    if (anetCheckPort(err, port) == ANET_ERR) {
        return ANET_ERR;
    }
    // The port check leaves at most five digits, so the text and its terminator fit.
    char portstr[8];
    snprintf(portstr, sizeof(portstr), "%d", port);
    addrinfo hints = {};
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;  // null bindaddr: every interface
    addrinfo *servinfo;
    int rv = getaddrinfo(bindaddr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    int s = -1;
    addrinfo *p;
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s != -1) {
            break;
        }
    }
    if (p == nullptr) {
        anetSetError(err, "unable to bind socket");
        freeaddrinfo(servinfo);
        return ANET_ERR;
    }
    // IPv6-only, so that an IPv4 listener on the same port can coexist.
    int ok = ANET_OK;
    if (af == AF_INET6) {
        int yes = 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) == -1) {
            anetSetError(err, "setsockopt: %s", strerror(errno));
            close(s);
            ok = ANET_ERR;
        }
    }
    if (ok == ANET_OK && anetSetReuseAddr(err, s) == ANET_ERR) {
        close(s);
        ok = ANET_ERR;
    }
    // anetListen closes s itself on failure, so no close follows. The list is freed only after
    // this call because p points into it.
    if (ok == ANET_OK) {
        ok = anetListen(err, s, p->ai_addr, p->ai_addrlen, backlog);
    }
    freeaddrinfo(servinfo);
    return ok == ANET_OK ? s : ANET_ERR;
}

int anetTcpServer(char *err, int port, const char *bindaddr, int backlog) {
    return _anetTcpServer(err, port, bindaddr, AF_INET, backlog);
}

int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog) {
    return _anetTcpServer(err, port, bindaddr, AF_INET6, backlog);
}

// bind creates the socket file and fails if path already exists, so a leftover file must be
// removed before the call. A perm of 0 keeps the mode that the process umask produced.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog) {
    sockaddr_un sa;
    if (anetUnixAddress(err, path, &sa) == ANET_ERR) {
        return ANET_ERR;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    // s is already closed when this fails; a second close could hit a descriptor that another
    // thread has just been given.
    if (anetListen(err, s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa), backlog) == ANET_ERR) {
        return ANET_ERR;
    }
    // A socket left with the wrong mode could admit local users it should
    // not, so a failed change is a failed listener.
    if (perm != 0 && chmod(sa.sun_path, perm) == -1) {
        anetSetError(err, "chmod: %s", strerror(errno));
        close(s);
        // Closing a Unix socket leaves its file behind, and that file would make the next bind to
        // the same path fail.
        unlink(sa.sun_path);
        return ANET_ERR;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Accepting.

static int anetGenericAccept(char *err, int s, sockaddr *sa, socklen_t *len) {
    int fd;
    do {
        // A signal that arrives during the wait says nothing about the listener, so accept is
        // simply repeated.
        fd = accept(s, sa, len);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        // Building the message may change errno. It is put back so that callers can test it, for
        // example for EAGAIN when a non-blocking listener has no connection waiting.
        int saved = errno;
        anetSetError(err, "accept: %s", strerror(saved));
        errno = saved;
        return ANET_ERR;
    }
    return fd;
}

int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port) {
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int fd = anetGenericAccept(err, serversock, reinterpret_cast<sockaddr *>(&sa), &salen);
    if (fd == ANET_ERR) {
        return ANET_ERR;
    }
    // With ip_len 0 the text is skipped but port is still filled. The connection already exists at
    // this point, so an address that cannot be written out becomes "?" with port 0 and the
    // descriptor is returned all the same.
    if (anetAddrToString(&sa, ip_len > 0 ? ip : nullptr, ip_len, port) == -1) {
        anetUnknownAddr(ip, ip_len, port);
    }
    return fd;
}

// The client's address is received only to be dropped; callers get just the descriptor.
int anetUnixAccept(char *err, int serversock) {
    sockaddr_un sa;
    socklen_t salen = sizeof(sa);
    return anetGenericAccept(err, serversock, reinterpret_cast<sockaddr *>(&sa), &salen);
}

// ---------------------------------------------------------------------------
// Blocking I/O loops.

ssize_t anetRead(int fd, void *buf, size_t count) {
    auto *p = static_cast<char *>(buf);
    size_t total = 0;
    // A stream may deliver less than was asked: with count 10, reads of 4 and 6 bytes bring total
    // to 4 and then 10, which ends the loop. A count of 0 returns 0 without a system call.
    while (total < count) {
        ssize_t n = read(fd, p + total, count - total);
        // End of input: the caller sees a total below count, or 0 when nothing arrived at all.
        if (n == 0) {
            break;
        }
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            // The count of bytes already placed in buf is not reported on an error. EAGAIN from a
            // non-blocking descriptor ends here too, so these loops expect a blocking one.
            return -1;
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

ssize_t anetWrite(int fd, const void *buf, size_t count) {
    const auto *p = static_cast<const char *>(buf);
    size_t total = 0;
    // write may accept only part of the data, so each call resumes at p + total. After a -1 some
    // bytes may already have gone out, and sending the whole buffer again could repeat them.
    while (total < count) {
        ssize_t n = write(fd, p + total, count - total);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;  // no progress possible; report what went out
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}
