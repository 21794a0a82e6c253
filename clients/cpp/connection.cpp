// Connection: one blocking connection with time-outs, over a Transport and
// the parser.
#include "tarnex/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tarnex {

namespace {

// The least room readView() asks the parser for before each read; the parser may hand back a
// larger span, and a read may then fill all of it.
inline constexpr size_t CONN_READ_SIZE = 16384;

// Monotonic time, so setting the system clock can't stretch or cut a running time-out. Whole
// milliseconds: 5 s and 250000000 ns give 5250.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before deadline for poll: -1 without a deadline.
int msLeft(long long deadline) {
    if (deadline == 0) {
        return -1;
    }
    // A deadline already passed gives 0, which makes poll check once without blocking. It must not
    // go negative, since poll takes that as waiting without end. The cap keeps the cast within
    // int.
    long long left = deadline - nowMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Zero or a negative duration gives 0, the value msLeft() reads as no deadline. Callers take one
// deadline per operation and pass it to each wait, so many small steps together can't outlast the
// time-out.
long long deadlineAfter(std::chrono::milliseconds d) {
    return d.count() > 0 ? nowMs() + d.count() : 0;
}

// Waits for events on fd; 1 ready, 0 time-out, -1 error (errno set).
int waitFd(int fd, short events, long long deadline) {
    while (true) {
        struct pollfd pfd = {.fd = fd, .events = events, .revents = 0};
        int rv = poll(&pfd, 1, msLeft(deadline));
        // A signal only restarts the wait. The time left is worked out anew on each pass, so
        // repeated signals don't extend the deadline.
        if (rv == -1 && errno == EINTR) {
            continue;
        }
        // A hang-up or socket error also counts as ready; the caller's next call on the socket
        // then reports it.
        return rv;
    }
}

// Connects a non-blocking socket within the deadline; 0 or an errno value.
int connectWithin(int fd, const struct sockaddr *sa, socklen_t len, long long deadline) {
    if (::connect(fd, sa, len) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return errno;
    }
    int rv = waitFd(fd, POLLOUT, deadline);
    if (rv == 0) {
        return ETIMEDOUT;
    }
    if (rv < 0) {
        return errno;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded, and 0
    // here is the success value of this function too.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == -1) {
        return errno;
    }
    return soerr;
}

}  // namespace

// Writes the form that parse() reads back: a host with a colon gets brackets, so "::1" with port
// 80 becomes "[::1]:80" and the port stays distinct from the address.
std::string Endpoint::text() const {
    if (!unix_path.empty()) {
        return unix_path;
    }
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

// Accepts a path starting with a slash, "host", "host:port", "[addr]" or "[addr]:port", and gives
// nullopt for anything else. Without a port, ep.port keeps the value a new Endpoint has.
std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    Endpoint ep;
    if (text.empty()) {
        return std::nullopt;
    }
    if (text[0] == '/') {
        ep.unix_path = std::string(text);
        return ep;
    }
    std::string_view host = text;
    std::string_view port;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Only a port may follow the bracket, so "[::1]80" is refused.
            if (rest[0] != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else {
        size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            if (text.find(':') != colon) {
                return std::nullopt;  // a bare IPv6 address needs brackets
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    ep.host = std::string(host);
    // The test for a final colon catches "host:", where port is empty as if none had been given;
    // it is refused rather than taken as the default.
    if (!port.empty() || text.back() == ':') {
        int v = 0;
        // At most five digits keeps v at 99999 or below, so the sum can't overflow before the
        // range check.
        if (port.empty() || port.size() > 5) {
            return std::nullopt;
        }
        for (char c : port) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) {
            return std::nullopt;
        }
        ep.port = v;
    }
    return ep;
}

Connection::~Connection() {
    close();
}

// The parser moves along with the transport, so bytes already received but not yet parsed stay
// with their connection. A ReplyView taken earlier still points at the old object's parser and
// must not be used.
Connection::Connection(Connection &&other) noexcept
    : io_(std::move(other.io_)), endpoint_(std::move(other.endpoint_)), timeouts_(other.timeouts_),
      out_(std::move(other.out_)), parser_(std::move(other.parser_)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
    // Without this test, a self-assignment would close the connection before moving it onto
    // itself.
    if (this != &other) {
        close();
        io_ = std::move(other.io_);
        endpoint_ = std::move(other.endpoint_);
        timeouts_ = other.timeouts_;
        out_ = std::move(other.out_);
        parser_ = std::move(other.parser_);
    }
    return *this;
}

// Drops unsent requests and half-read replies with the socket, so a later connect() can't send or
// parse leftovers of the old stream. endpoint_ stays, which lets lost() name the peer after
// closing.
void Connection::close() {
    io_.close();
    out_.clear();
    parser_.reset();
}

Transport Connection::release() {
    // Moved out first, because close() would shut the transport that is meant for the caller.
    // Requests not flushed and bytes not yet parsed are dropped.
    Transport t = std::move(io_);
    close();
    return t;
}

// The common exit once the stream can't be continued: after a partial write or a broken reply,
// requests and replies no longer line up, so the connection is closed. The message is passed by
// value and is therefore built from errno, io_ or parser_ before close() resets them.
Error Connection::lost(ErrorKind kind, std::string message) {
    close();
    return Error{kind, endpoint_.text() + ": " + message};
}

Error Connection::connect(const Endpoint &ep, const Timeouts &timeouts, const TlsContext *tls) {
    close();
    endpoint_ = ep;
    timeouts_ = timeouts;
    // Taken before name resolution, so lookup, all connection attempts and the TLS handshake draw
    // on the same time.
    long long deadline = deadlineAfter(timeouts.connect);
    if (!ep.unix_path.empty()) {
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        // The path must leave room for its final NUL, which the copy below includes through size()
        // + 1.
        if (ep.unix_path.size() >= sizeof(sa.sun_path)) {
            return Error{ErrorKind::Usage, "unix socket path too long: " + ep.unix_path};
        }
        memcpy(sa.sun_path, ep.unix_path.c_str(), ep.unix_path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd == -1) {
            return Error{ErrorKind::Io, std::string("socket: ") + strerror(errno)};
        }
        int err = connectWithin(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa), deadline);
        if (err != 0) {
            ::close(fd);
            return Error{err == ETIMEDOUT ? ErrorKind::Timeout : ErrorKind::Io,
                         "Could not connect to " + ep.unix_path + ": " + strerror(err)};
        }
        // From here io_ owns the descriptor; until then each failure path has to close it by hand.
        io_.fd_ = fd;
        return tls == nullptr ? Error{} : startTls(*tls, deadline);
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string port = std::to_string(ep.port);
    struct addrinfo *res = nullptr;
    int rv = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res);
    if (rv != 0) {
        return Error{ErrorKind::Io, "Could not resolve " + ep.host + ": " + gai_strerror(rv)};
    }
    int last = 0;
    // Tries the addresses in the order the resolver gave and keeps the first that connects. last
    // holds the latest failure for the message when none does.
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd == -1) {
            last = errno;
            continue;
        }
        last = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, deadline);
        if (last == 0) {
            int one = 1;
            // Turns off Nagle's algorithm, so a small request isn't held back waiting for the
            // acknowledgement of earlier data. The result is ignored, as the connection works
            // without it.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            io_.fd_ = fd;
            break;
        }
        ::close(fd);
        // The deadline is shared, so once it has run out a further address would get no time to
        // connect.
        if (last == ETIMEDOUT) {
            break;
        }
    }
    freeaddrinfo(res);
    if (!io_.open()) {
        return Error{last == ETIMEDOUT ? ErrorKind::Timeout : ErrorKind::Io,
                     "Could not connect to " + ep.text() + ": " + strerror(last)};
    }
    return tls == nullptr ? Error{} : startTls(*tls, deadline);
}

// The handshake shares the connect time-out: a server that accepts but
// never answers is given up on as one that never accepts.
Error Connection::startTls(const TlsContext &tls, long long deadline) {
    // A unix socket has no host name, so an empty one is passed to the transport.
    if (!io_.startTls(tls, endpoint_.unix_path.empty() ? endpoint_.host : std::string())) {
        return lost(io_.errorKind(), io_.error());
    }
    while (true) {
        IoWait wait;
        long rv = io_.handshake(&wait);
        if (rv == 1) {
            return Error{};
        }
        if (rv == -2) {
            return lost(io_.errorKind(), io_.error());
        }
        // A handshake may need to read or write at any step, so the transport says which event to
        // wait for.
        int ready = waitFd(io_.fd(), wait == IoWait::Read ? POLLIN : POLLOUT, deadline);
        if (ready == 0) {
            return lost(ErrorKind::Timeout, "TLS handshake timed out");
        }
        if (ready < 0) {
            return lost(ErrorKind::Io, std::string("poll: ") + strerror(errno));
        }
    }
}

// Sends all of out_ under one write deadline. out_ is cleared only when everything has gone; any
// failure goes through lost(), so a half-sent request is never continued later.
Error Connection::flush() {
    if (!io_.open()) {
        return Error{ErrorKind::Io, endpoint_.text() + ": not connected"};
    }
    long long deadline = deadlineAfter(timeouts_.write);
    size_t sent = 0;
    while (sent < out_.size()) {
        IoWait wait;
        long n = io_.write(out_.data() + sent, out_.size() - sent, &wait);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == -2) {
            return lost(io_.errorKind(), io_.error());
        }
        // Under TLS a write can need incoming data first, so the event waited for follows the
        // transport, not the direction of the call.
        int rv = waitFd(io_.fd(), wait == IoWait::Read ? POLLIN : POLLOUT, deadline);
        if (rv == 0) {
            return lost(ErrorKind::Timeout, "write timed out");
        }
        if (rv < 0) {
            return lost(ErrorKind::Io, std::string("poll: ") + strerror(errno));
        }
    }
    out_.clear();
    return Error{};
}

// Gives the next reply in stream order. Replies that arrived together are served from the parser's
// buffer without touching the socket. The view refers to parser_, so it holds only until the next
// read, close or move of this connection; read() returns a copy instead.
Error Connection::readView(ReplyView *out, std::chrono::milliseconds extra) {
    if (!io_.open()) {
        return Error{ErrorKind::Io, endpoint_.text() + ": not connected"};
    }
    // One deadline for the whole reply, not for each chunk. extra lengthens it for replies
    // expected to take longer: 5000 ms with 2000 extra gives 7000. With no read time-out, extra
    // has no effect.
    long long deadline = timeouts_.read.count() > 0 ? deadlineAfter(timeouts_.read + extra) : 0;
    while (true) {
        ParseStatus st = parser_.next(out);
        if (st == ParseStatus::Done) {
            return Error{};
        }
        if (st == ParseStatus::Malformed) {
            return lost(ErrorKind::Protocol, "protocol error: " + parser_.error());
        }
        // Reading before waiting also drains what a TLS session holds.
        std::span<char> room = parser_.prepare(CONN_READ_SIZE);
        IoWait wait;
        long n = io_.read(room.data(), room.size(), &wait);
        if (n > 0) {
            parser_.commit(static_cast<size_t>(n));
            continue;
        }
        // The parser had no full reply at this point, so the end of the stream is an error even if
        // no byte of the next reply has come.
        if (n == 0) {
            return lost(ErrorKind::Io, "connection closed by the server");
        }
        if (n == -2) {
            return lost(io_.errorKind(), io_.error());
        }
        int rv = waitFd(io_.fd(), wait == IoWait::Write ? POLLOUT : POLLIN, deadline);
        if (rv == 0) {
            return lost(ErrorKind::Timeout, "read timed out");
        }
        if (rv < 0) {
            return lost(ErrorKind::Io, std::string("poll: ") + strerror(errno));
        }
    }
}

Result<Reply> Connection::read(std::chrono::milliseconds extra) {
    ReplyView v;
    Error e = readView(&v, extra);
    if (!e.ok()) {
        return e;
    }
    return v.toReply();
}

// Meant for use with no replies outstanding: flush() also sends whatever was queued before, and
// read() returns the oldest unread reply, which would then belong to an earlier request.
Result<Reply> Connection::call(std::initializer_list<std::string_view> args) {
    append(args);
    Error e = flush();
    if (!e.ok()) {
        return e;
    }
    return read();
}

Result<Reply> Connection::call(const std::vector<std::string> &args) {
    append(args);
    Error e = flush();
    if (!e.ok()) {
        return e;
    }
    return read();
}

}  // namespace tarnex
