/*
 * Runs the socket helpers against real kernel sockets, on the loopback interface and in a
 * temporary directory, and compares results, options read back with getsockopt and error texts
 * with expected values. The connection tests open a listener, connect to it and then accept in the
 * same thread, which works because the kernel completes a connection into the listen backlog
 * before accept is called. TCP listeners mostly ask for port 0 and learn the chosen port through
 * localPort. Descriptors mostly go into an Fds object that closes them when the test body returns.
 */
#include "anet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ae.h"

namespace {

// Closes every descriptor it was given, so a failed assertion leaks none.
struct Fds {
    std::vector<int> fds;
    int add(int fd) {
        // A negative result is passed through but not stored, so a call can be wrapped in add()
        // and its result still be compared with ANET_ERR.
        if (fd >= 0) {
            fds.push_back(fd);
        }
        return fd;
    }
    // A descriptor held here must not be closed by the test as well: by then the number could
    // belong to another open file.
    ~Fds() {
        for (int fd : fds) {
            close(fd);
        }
    }
};

// Asks the socket itself, which is how a test learns the port the kernel picked for a listener on
// port 0. A failure is recorded without stopping the caller, because the ASSERT macros need a
// function that returns void.
int localPort(int fd) {
    char ip[NET_IP_STR_LEN];
    int port = -1;
    EXPECT_EQ(anetSockName(fd, ip, sizeof(ip), &port), 0);
    return port;
}

int intOpt(int fd, int level, int name) {
    // Starts at -1 so that a failed getsockopt does not read as an option that is switched off.
    int val = -1;
    socklen_t len = sizeof(val);
    EXPECT_EQ(getsockopt(fd, level, name, &val, &len), 0);
    return val;
}

// A port nothing listens on: bound once, then released.
int closedPort() {
    char err[ANET_ERR_LEN];
    int s = anetTcpServer(err, 0, "127.0.0.1", 1);
    EXPECT_NE(s, ANET_ERR) << err;
    int port = localPort(s);
    // The listener had no connection, so closing it frees the port at once. Connecting to it is
    // then refused, as long as no other process takes the port in between.
    close(s);
    return port;
}

// Probes by really listening on ::1. The null error buffer drops the text, because failure is an
// ordinary answer here.
bool haveIpv6Loopback() {
    int s = anetTcp6Server(nullptr, 0, "::1", 1);
    if (s == ANET_ERR) {
        return false;
    }
    close(s);
    return true;
}

// Each test gets a fresh temporary directory for its Unix sockets.
class Anet : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/anet-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the template must be writable and dir
        // can be copied from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // This forms the name only; the socket file appears when a test binds a Unix listener to
        // it.
        path = dir + "/s.sock";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the socket file has to go first. In tests that
        // made no socket the unlink fails, and that result is ignored.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

// Takes one connection through listen, connect and accept and checks that the ends name each
// other: accept must report the client's own local port, and the client must report the listener's
// port as its peer.
TEST_F(Anet, TcpServerAcceptReportsPeerAndBothEndsAgree) {
    Fds fds;
    char err[ANET_ERR_LEN] = "";
    int srv = fds.add(anetTcpServer(err, 0, "127.0.0.1", 16));
    ASSERT_NE(srv, ANET_ERR) << err;
    char ip[NET_IP_STR_LEN];
    int sport = 0;
    ASSERT_EQ(anetSockName(srv, ip, sizeof(ip), &sport), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_GT(sport, 0);

    int cli = fds.add(anetTcpConnect(err, "127.0.0.1", sport));
    ASSERT_NE(cli, ANET_ERR) << err;
    char peer_ip[NET_IP_STR_LEN] = "";
    int peer_port = 0;
    int conn = fds.add(anetTcpAccept(err, srv, peer_ip, sizeof(peer_ip), &peer_port));
    ASSERT_NE(conn, ANET_ERR) << err;
    EXPECT_STREQ(peer_ip, "127.0.0.1");
    EXPECT_EQ(peer_port, localPort(cli));

    int port = 0;
    ASSERT_EQ(anetPeerToString(cli, ip, sizeof(ip), &port), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, sport);

    char text[64];
    anetFormatPeer(conn, text, sizeof(text));
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(peer_port));
    // An accepted socket keeps the local port of its listener, so this text ends in sport while
    // the peer text above ends in the client's port.
    anetFormatSock(conn, text, sizeof(text));
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(sport));

    // The accepted socket carries data both ways.
    EXPECT_EQ(anetWrite(cli, "ping", 4), 4);
    char buf[4];
    // Asks for exactly the four bytes sent. The read loop goes on until the count is met or the
    // stream ends, so asking for more would block while cli stays open.
    EXPECT_EQ(anetRead(conn, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // Accept also works without asking for the peer.
    int cli2 = fds.add(anetTcpConnect(err, "127.0.0.1", sport));
    ASSERT_NE(cli2, ANET_ERR) << err;
    EXPECT_NE(fds.add(anetTcpAccept(err, srv, nullptr, 0, nullptr)), ANET_ERR) << err;
}

TEST_F(Anet, Tcp6ServerIsIpv6OnlyAndNonBlockConnectCompletes) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    Fds fds;
    char err[ANET_ERR_LEN] = "";
    int srv6 = fds.add(anetTcp6Server(err, 0, nullptr, 16));
    ASSERT_NE(srv6, ANET_ERR) << err;
    EXPECT_EQ(intOpt(srv6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    int port = localPort(srv6);
    // Only an IPv6-only wildcard listener leaves the IPv4 wildcard free.
    int srv4 = fds.add(anetTcpServer(err, port, nullptr, 16));
    EXPECT_NE(srv4, ANET_ERR) << err;

    int cli = fds.add(anetTcpNonBlockConnect(err, "::1", port));
    ASSERT_NE(cli, ANET_ERR) << err;
    EXPECT_TRUE(fcntl(cli, F_GETFL) & O_NONBLOCK);
    // A non-blocking connect may return before the handshake is over. The socket becomes writable
    // when the attempt has ended, well or badly, so SO_ERROR has to be read after this wait to
    // tell which: 0 means connected.
    ASSERT_EQ(aeWait(cli, AE_WRITABLE, 10000), AE_WRITABLE);
    EXPECT_EQ(intOpt(cli, SOL_SOCKET, SO_ERROR), 0);

    char ip[NET_IP_STR_LEN] = "";
    int cport = 0;
    int conn = fds.add(anetTcpAccept(err, srv6, ip, sizeof(ip), &cport));
    ASSERT_NE(conn, ANET_ERR) << err;
    EXPECT_STREQ(ip, "::1");
    char text[64];
    anetFormatPeer(conn, text, sizeof(text));
    // The brackets keep the port apart from the colons of the address, as in [::1]:40000 for a
    // cport of 40000.
    EXPECT_EQ(std::string(text), "[::1]:" + std::to_string(cport));
}

TEST_F(Anet, BindConnectUsesTheSourceAddress) {
    Fds fds;
    char err[ANET_ERR_LEN] = "";
    int srv = fds.add(anetTcpServer(err, 0, "127.0.0.1", 16));
    ASSERT_NE(srv, ANET_ERR) << err;
    int port = localPort(srv);

    int cli = fds.add(anetTcpNonBlockBindConnect(err, "127.0.0.1", port, "127.0.0.1"));
    ASSERT_NE(cli, ANET_ERR) << err;
    ASSERT_EQ(aeWait(cli, AE_WRITABLE, 10000), AE_WRITABLE);
    char ip[NET_IP_STR_LEN];
    int cport = 0;
    ASSERT_EQ(anetSockName(cli, ip, sizeof(ip), &cport), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    char peer_ip[NET_IP_STR_LEN];
    int peer_port = 0;
    ASSERT_NE(fds.add(anetTcpAccept(err, srv, peer_ip, sizeof(peer_ip), &peer_port)), ANET_ERR)
        << err;
    // The kernel picks the client's port, so the two ends are compared with each other and not
    // with a fixed number.
    EXPECT_EQ(peer_port, cport);

    // A source address this host does not own cannot be bound: give up.
    EXPECT_EQ(anetTcpNonBlockBindConnect(err, "127.0.0.1", port, "203.0.113.1"), ANET_ERR);
    // The prefix shows that the bind step failed and not the connect. The rest is the system's own
    // wording and is not compared.
    EXPECT_EQ(std::string(err).substr(0, 6), "bind: ") << err;
}

TEST_F(Anet, ServerAppliesPermissionsAndPeerIsUnixsocket) {
    Fds fds;
    char err[ANET_ERR_LEN] = "";
    int srv = fds.add(anetUnixServer(err, path.c_str(), 0640, 16));
    ASSERT_NE(srv, ANET_ERR) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Binding alone would give a mode that depends on the umask, 0755 under a umask of 022, so an
    // exact 0640 shows that the requested mode was applied.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    int cli = fds.add(anetUnixConnect(err, path.c_str()));
    ASSERT_NE(cli, ANET_ERR) << err;
    int conn = fds.add(anetUnixAccept(err, srv));
    ASSERT_NE(conn, ANET_ERR) << err;

    char ip[NET_IP_STR_LEN] = "";
    // A Unix socket has no numeric address, so a fixed text and port 0 stand for it. Starting from
    // -1 before both calls shows that the 0 was really written.
    int port = -1;
    EXPECT_EQ(anetPeerToString(conn, ip, sizeof(ip), &port), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(port, 0);
    port = -1;
    EXPECT_EQ(anetSockName(cli, ip, sizeof(ip), &port), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(port, 0);

    EXPECT_EQ(anetWrite(conn, "hello", 5), 5);
    char buf[5];
    EXPECT_EQ(anetRead(cli, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Nobody accepts this connection. It waits in the listener's backlog, which is enough for the
    // connect to succeed.
    int nb = fds.add(anetUnixNonBlockConnect(err, path.c_str()));
    ASSERT_NE(nb, ANET_ERR) << err;
    EXPECT_TRUE(fcntl(nb, F_GETFL) & O_NONBLOCK);
}

TEST_F(Anet, OverlongPathIsRefusedNotCut) {
    // Leaves room for the slash and at least one letter. It must come before the subtraction
    // below, which is unsigned and would wrap to a huge length if dir were longer than the limit.
    if (dir.size() + 2 > ANET_UNIX_PATH_MAX) {
        GTEST_SKIP() << "temporary directory path too long";
    }
    // One byte more than the address holds; cut, it would name another file.
    std::string longpath = dir + "/" + std::string(ANET_UNIX_PATH_MAX - dir.size(), 'p');
    ASSERT_EQ(longpath.size(), ANET_UNIX_PATH_MAX + 1);
    char err[ANET_ERR_LEN] = "";
    EXPECT_EQ(anetUnixServer(err, longpath.c_str(), 0, 16), ANET_ERR);
    EXPECT_EQ(std::string(err), "unix socket path too long (108 bytes, at most 107)");
    EXPECT_EQ(anetUnixConnect(err, longpath.c_str()), ANET_ERR);
    // rmdir fails on a directory that is not empty, so success proves that neither call left a
    // file, not even under a shortened name. The directory is then made again for TearDown.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "nothing may have been created";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
}

TEST_F(Anet, FailuresWriteTheirText) {
    Fds fds;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.add(p[0]);
    fds.add(p[1]);
    char err[ANET_ERR_LEN];
    // Has to stay open through the loop below, since its port being in use is the failure that the
    // first case provokes.
    int busy = fds.add(anetTcpServer(err, 0, "127.0.0.1", 16));
    ASSERT_NE(busy, ANET_ERR) << err;
    int busy_port = localPort(busy);
    int refused_port = closedPort();
    int unlistened = fds.add(socket(AF_INET, SOCK_STREAM, 0));
    // Copied into a string at once, because a later strerror call may overwrite the buffer it
    // returns.
    const std::string notsock = strerror(ENOTSOCK);

    // The buffer is a parameter of call so that the loop can run the same action with a real
    // buffer and with nullptr. Each action therefore has to fail the same way twice in a row.
    struct Case {
        const char *name;
        std::function<int(char *)> call;
        std::string text;
    };
    // The expected texts name the step that failed as well as the reason, so a call that fails for
    // the right errno at the wrong step is noticed. The ports 65536 and 70000 lie above 65535, the
    // largest there is, and are reported by number without a system error text.
    const Case cases[] = {
        {"listen on a port in use",
         [&](char *e) { return anetTcpServer(e, busy_port, "127.0.0.1", 16); },
         std::string("bind: ") + strerror(EADDRINUSE)},
        {"IPv4 address for an IPv6 listener",
         [](char *e) { return anetTcp6Server(e, 0, "127.0.0.1", 16); },
         gai_strerror(EAI_ADDRFAMILY)},
        {"port out of range", [](char *e) { return anetTcpServer(e, 70000, nullptr, 16); },
         "invalid port 70000"},
        {"connect port out of range",
         [](char *e) { return anetTcpConnect(e, "127.0.0.1", 65536); }, "invalid port 65536"},
        {"connect refused", [&](char *e) { return anetTcpConnect(e, "127.0.0.1", refused_port); },
         std::string("creating socket: ") + strerror(ECONNREFUSED)},
        {"accept on a socket that does not listen",
         [&](char *e) { return anetTcpAccept(e, unlistened, nullptr, 0, nullptr); },
         std::string("accept: ") + strerror(EINVAL)},
        {"unix connect to a missing path",
         [](char *e) { return anetUnixConnect(e, "/nonexistent-dir/s.sock"); },
         std::string("connect: ") + strerror(ENOENT)},
        {"unix listener in a missing directory",
         [](char *e) { return anetUnixServer(e, "/nonexistent-dir/s.sock", 0, 16); },
         std::string("bind: ") + strerror(ENOENT)},
        {"non-block on a bad descriptor", [](char *e) { return anetNonBlock(e, -1); },
         std::string("fcntl(F_GETFL): ") + strerror(EBADF)},
        {"no-delay on a pipe", [&](char *e) { return anetEnableTcpNoDelay(e, p[0]); },
         "setsockopt TCP_NODELAY: " + notsock},
        {"keep-alive on a pipe", [&](char *e) { return anetKeepAlive(e, p[0], 10); },
         "setsockopt SO_KEEPALIVE: " + notsock},
        {"keep-alive idle on a Unix socket",
         [&](char *e) {
             // A Unix socket accepts SO_KEEPALIVE but not the TCP options, so the helper gets past
             // its first step and fails at the idle time. Both runs make a new pair, and fds
             // closes them at the end of the test.
             int sv[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
             fds.add(sv[0]);
             fds.add(sv[1]);
             return anetKeepAlive(e, sv[0], 10);
         },
         std::string("setsockopt TCP_KEEPIDLE: ") + strerror(EOPNOTSUPP) + "\n"},
        {"send buffer on a pipe", [&](char *e) { return anetSetSendBuffer(e, p[0], 4096); },
         "setsockopt SO_SNDBUF: " + notsock},
        {"send timeout on a pipe", [&](char *e) { return anetSendTimeout(e, p[0], 100); },
         "setsockopt SO_SNDTIMEO: " + notsock},
        {"resolve a name with IP-only",
         [](char *e) {
             // The name would normally resolve, but the IP-only call takes numeric addresses and
             // must refuse it without a lookup.
             char ip[NET_IP_STR_LEN];
             return anetResolveIP(e, "localhost", ip, sizeof(ip));
         },
         gai_strerror(EAI_NONAME)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the text left by the previous case could pass for the text of this one.
        memset(err, 0, sizeof(err));
        EXPECT_EQ(c.call(err), ANET_ERR);
        EXPECT_EQ(std::string(err), c.text);
        // A null buffer only suppresses the text.
        EXPECT_EQ(c.call(nullptr), ANET_ERR);
    }
}

TEST_F(Anet, AddressTextOfUnknownPeerIsQuestionMark) {
    Fds fds;
    int s = fds.add(socket(AF_INET, SOCK_STREAM, 0));  // never connected
    ASSERT_GE(s, 0);
    char ip[NET_IP_STR_LEN];
    // Starts at a value no failure reports, so the 0 expected below must have been written by the
    // failing call.
    int port = 7;
    EXPECT_EQ(anetPeerToString(s, ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);

    // One byte has room for the terminator alone. With a length of 0, as in the next call, nothing
    // may be written and the x has to survive.
    char one[1] = {'x'};
    EXPECT_EQ(anetPeerToString(s, one, sizeof(one), &port), -1);
    EXPECT_EQ(one[0], '\0');
    char none[1] = {'x'};
    EXPECT_EQ(anetPeerToString(s, none, 0, &port), -1);
    EXPECT_EQ(none[0], 'x');

    // Kept out of Fds, which would close the number a second time. No descriptor may be opened
    // between this close and the calls below, or the number would be valid again.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    close(closed);
    port = 7;
    EXPECT_EQ(anetSockName(closed, ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    char text[64];
    anetFormatPeer(closed, text, sizeof(text));
    EXPECT_STREQ(text, "?:0");
}

TEST_F(Anet, ResolveAndFormatGiveCanonicalText) {
    struct Case {
        const char *host;
        const char *ip;
    };
    const Case resolved[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::0001", "::1"},
        {"0:0:0:0:0:ffff:7f00:1", "::ffff:127.0.0.1"},
    };
    for (const Case &c : resolved) {
        SCOPED_TRACE(c.host);
        char err[ANET_ERR_LEN] = "";
        char ip[NET_IP_STR_LEN] = "";
        EXPECT_EQ(anetResolveIP(err, c.host, ip, sizeof(ip)), ANET_OK) << err;
        EXPECT_STREQ(ip, c.ip);
        // Numeric input must give the same text here as through the IP-only call, though this one
        // takes names too.
        EXPECT_EQ(anetResolve(err, c.host, ip, sizeof(ip)), ANET_OK) << err;
        EXPECT_STREQ(ip, c.ip);
    }

    struct Fmt {
        const char *ip;
        int port;
        const char *text;
    };
    // An address with colons gets brackets. The question mark of an unknown peer has none and is
    // joined to its port like an IPv4 address.
    const Fmt formats[] = {
        {"10.0.0.1", 7711, "10.0.0.1:7711"},
        {"fe80::1", 17711, "[fe80::1]:17711"},
        {"?", 0, "?:0"},
    };
    for (const Fmt &f : formats) {
        SCOPED_TRACE(f.text);
        char buf[64];
        EXPECT_EQ(anetFormatAddr(buf, sizeof(buf), f.ip, f.port), static_cast<int>(strlen(f.text)));
        EXPECT_STREQ(buf, f.text);
    }
    char small[6];
    EXPECT_EQ(anetFormatAddr(small, sizeof(small), "10.0.0.1", 7711), 13);
    EXPECT_STREQ(small, "10.0.");
}

TEST_F(Anet, SocketOptionsTakeEffect) {
    Fds fds;
    char err[ANET_ERR_LEN] = "";
    // Left unconnected, as a TCP socket accepts these options before any connection exists.
    int s = fds.add(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(s, 0);

    ASSERT_EQ(anetNonBlock(err, s), ANET_OK) << err;
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(anetBlock(err, s), ANET_OK) << err;
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);

    ASSERT_EQ(anetEnableTcpNoDelay(err, s), ANET_OK) << err;
    EXPECT_NE(intOpt(s, IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_EQ(anetDisableTcpNoDelay(err, s), ANET_OK) << err;
    EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_NODELAY), 0);

    struct Keep {
        int interval, idle, intvl;
    };
    // The idle time is the interval itself and the probe spacing a third of it, rounded down but
    // at least 1: 60 gives 20, 10 gives 3, and 2 would give 0, which Linux refuses. With three
    // probes a silent peer is given up after about 60 + 3 * 20 = 120 seconds for an interval of
    // 60.
    const Keep keeps[] = {{60, 60, 20}, {10, 10, 3}, {2, 2, 1}, {1, 1, 1}};
    for (const Keep &k : keeps) {
        SCOPED_TRACE(k.interval);
        ASSERT_EQ(anetKeepAlive(err, s, k.interval), ANET_OK) << err;
        EXPECT_NE(intOpt(s, SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_KEEPIDLE), k.idle);
        EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_KEEPINTVL), k.intvl);
        EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_KEEPCNT), 3);
    }

    ASSERT_EQ(anetSetSendBuffer(err, s, 65536), ANET_OK) << err;
    // Linux reports twice the requested size to cover its own bookkeeping, so only a lower bound
    // can be checked.
    EXPECT_GE(intOpt(s, SOL_SOCKET, SO_SNDBUF), 65536);

    ASSERT_EQ(anetSendTimeout(err, s, 1500), ANET_OK) << err;
    // The 1500 milliseconds must be split into 1 second and 500 * 1000 = 500000 microseconds,
    // since tv_usec has to stay below one million.
    timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(anetSendTimeout(err, s, -1), ANET_ERR);
}

TEST_F(Anet, ReadAndWriteLoopsMoveWholeBuffers) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Far more than one socket buffer, so both loops must go round.
    std::string out(1 << 20, '\0');
    // Byte i is i * 131 + 7 cut to eight bits: 7, 138, then 269 - 256 = 13. As 131 is odd the
    // pattern repeats only after 256 bytes, so data shifted by any other distance fails the
    // comparison.
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = static_cast<char>(i * 131 + 7);
    }
    // Neither a byte count nor the error value -1, so a result that was not set stands out. The
    // writer thread sets it, and it may be read only after the join.
    ssize_t written = -2;
    // A single thread would block for good once the socket buffer was full. Closing the end after
    // the write gives the reader its end of file, which it needs because it asks for 100 bytes
    // more than will come.
    std::thread writer([&] {
        written = anetWrite(sv[0], out.data(), out.size());
        close(sv[0]);
    });
    std::string in(out.size() + 100, '\0');
    ssize_t got = anetRead(sv[1], in.data(), in.size());
    // Has to come before the first ASSERT, because leaving the test with a thread still joinable
    // would terminate the process.
    writer.join();
    EXPECT_EQ(written, static_cast<ssize_t>(out.size()));
    // End of file ends the read loop short of the request.
    ASSERT_EQ(got, static_cast<ssize_t>(out.size()));
    in.resize(static_cast<size_t>(got));
    // Compared as a plain condition, so that a mismatch does not print two strings of a megabyte.
    EXPECT_TRUE(in == out);
    // End of file gives 0, while the closed descriptor below gives -1, so callers can tell the two
    // apart.
    EXPECT_EQ(anetRead(sv[1], in.data(), 1), 0);
    close(sv[1]);
    EXPECT_EQ(anetRead(sv[1], in.data(), 1), -1);
}

}  // namespace

TEST(AnetAddress, LoopbackIsTheWholeBlockAndItsMappedForms) {
    struct {
        const char *ip;
        bool loopback;
    } const cases[] = {
        {"127.0.0.1", true},      {"127.255.10.3", true},     {"::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true}, {"10.0.0.1", false},
        {"128.0.0.1", false},     {"0.0.0.0", false},         {"::", false},
        {"::ffff:10.1.2.3", false}, {"fe80::1", false},         {"::2", false},
        {"?", false},             {"", false},                {"localhost", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ip);
        EXPECT_EQ(anetIsLoopbackAddr(tc.ip), tc.loopback);
    }
}
