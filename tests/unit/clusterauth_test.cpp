#include "clusterauth.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "ae.h"
#include "anet.h"
#include "cluster.h"
#include "connection.h"
#include "server.h"
#include "zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSecret = "correct horse battery staple";

std::span<const unsigned char> key(const std::string &s) {
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

Bytes nonceOf(unsigned char fill) {
    return Bytes(CLUSTERAUTH_NONCE_LEN, fill);
}

Bytes take(sds s) {
    Bytes out(s, s + sdslen(s));
    sdsfree(s);
    return out;
}

// Feeds bytes to one side; returns what it answered and how many bytes it
// took.
struct Fed {
    Bytes out;
    size_t consumed;
};

Fed feed(clusterAuth *a, const Bytes &in) {
    sds out = sdsempty();
    size_t consumed = clusterAuthFeed(a, in, &out);
    return {take(out), consumed};
}

// One side of each role, freed at the end of the test.
struct Pair {
    clusterAuth *init;
    clusterAuth *resp;
    Pair(const std::string &init_secret, const std::string &resp_secret, unsigned char ni = 0x11,
         unsigned char nr = 0x22) {
        init = clusterAuthCreate(CLUSTERAUTH_INITIATOR, key(init_secret), nonceOf(ni).data());
        resp = clusterAuthCreate(CLUSTERAUTH_RESPONDER, key(resp_secret), nonceOf(nr).data());
    }
    ~Pair() {
        clusterAuthFree(init);
        clusterAuthFree(resp);
    }
    Bytes hello() const { return take(clusterAuthStart(init, sdsempty())); }
};

// A whole handshake's four frames, recorded.
struct Transcript {
    Bytes hello, challenge, proof, accept;
};

Transcript runHandshake(Pair &p) {
    Transcript t;
    t.hello = p.hello();
    t.challenge = feed(p.resp, t.hello).out;
    t.proof = feed(p.init, t.challenge).out;
    t.accept = feed(p.resp, t.proof).out;
    EXPECT_EQ(feed(p.init, t.accept).out, Bytes());
    return t;
}

Bytes frameOf(uint16_t type, const Bytes &payload) {
    clusterAuthFrame f = {.type = type, .nonce = {}, .mac = {}};
    memcpy(type == CLUSTERAUTH_HELLO || type == CLUSTERAUTH_CHALLENGE ? f.nonce : f.mac, payload.data(),
           CLUSTERAUTH_NONCE_LEN);
    return take(clusterAuthEncodeFrame(sdsempty(), f));
}

Bytes macOf(const std::string &k, char direction, unsigned char ni, unsigned char nr) {
    Bytes mac(CLUSTERAUTH_MAC_LEN);
    clusterAuthMac(key(k), direction, nonceOf(ni).data(), nonceOf(nr).data(), mac.data());
    return mac;
}

// The link key of kSecret, derived once for the whole test run: the
// derivation is slow on purpose.
std::span<const unsigned char> linkKey() {
    static unsigned char k[CLUSTERAUTH_KEY_LEN];
    static bool done = clusterAuthDeriveKey(key(kSecret), k);
    EXPECT_TRUE(done);
    return {k, sizeof(k)};
}

TEST(ClusterAuth, BothRolesCompleteAndLeaveTheBusBytesAlone) {
    Pair p(kSecret, kSecret);
    EXPECT_EQ(take(clusterAuthStart(p.resp, sdsempty())), Bytes()); // the responder waits
    Bytes hello = p.hello();
    ASSERT_EQ(hello.size(), CLUSTERAUTH_FRAME_LEN);
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 12),
              (Bytes{'T', 'x', 'k', 'A', 0, 0, 0, 44, 0, 2, 0, CLUSTERAUTH_HELLO}));

    // The challenge is the responder's nonce and nothing else: a stranger
    // that connects learns nothing it could test a guessed secret against.
    Fed challenge = feed(p.resp, hello);
    EXPECT_EQ(challenge.consumed, hello.size());
    EXPECT_EQ(challenge.out, frameOf(CLUSTERAUTH_CHALLENGE, nonceOf(0x22)));
    EXPECT_EQ(p.resp->state, CLUSTERAUTH_WAIT_PROOF);

    Fed proof = feed(p.init, challenge.out);
    EXPECT_EQ(p.init->state, CLUSTERAUTH_WAIT_ACCEPT);
    EXPECT_EQ(proof.out, frameOf(CLUSTERAUTH_PROOF, macOf(kSecret, 'I', 0x11, 0x22)));

    // Bus messages may follow the last frame in the same read: not taken.
    const Bytes bus = {'T', 'x', 'k', 'B', 0, 0, 0, 144};
    Bytes in = proof.out;
    in.insert(in.end(), bus.begin(), bus.end());
    Fed accept = feed(p.resp, in);
    EXPECT_EQ(p.resp->state, CLUSTERAUTH_DONE);
    EXPECT_EQ(accept.consumed, CLUSTERAUTH_FRAME_LEN);
    EXPECT_EQ(accept.out, frameOf(CLUSTERAUTH_ACCEPT, macOf(kSecret, 'R', 0x11, 0x22)));

    in = accept.out;
    in.insert(in.end(), bus.begin(), bus.end());
    Fed last = feed(p.init, in);
    EXPECT_EQ(p.init->state, CLUSTERAUTH_DONE);
    EXPECT_EQ(last.consumed, CLUSTERAUTH_FRAME_LEN);
    EXPECT_TRUE(last.out.empty());

    // The key itself is nowhere on the wire.
    std::string wire(hello.begin(), hello.end());
    wire.append(challenge.out.begin(), challenge.out.end()).append(proof.out.begin(), proof.out.end());
    wire.append(accept.out.begin(), accept.out.end());
    EXPECT_EQ(wire.find(kSecret), std::string::npos);
}

TEST(ClusterAuth, AWrongSecretFailsAndTheResponderRevealsNoMac) {
    // An initiator with another secret proves first; the responder refuses
    // the proof and answers nothing, so no MAC of the real secret leaves.
    Pair p("not the secret", kSecret);
    Fed challenge = feed(p.resp, p.hello());
    Fed proof = feed(p.init, challenge.out);
    ASSERT_EQ(proof.out.size(), CLUSTERAUTH_FRAME_LEN);
    Fed refused = feed(p.resp, proof.out);
    EXPECT_EQ(p.resp->state, CLUSTERAUTH_FAILED);
    EXPECT_STREQ(p.resp->failure, "the peer's proof does not match the secret");
    EXPECT_EQ(refused.consumed, CLUSTERAUTH_FRAME_LEN);
    EXPECT_TRUE(refused.out.empty());

    // A responder without the secret cannot fake the acceptance.
    Pair q(kSecret, kSecret);
    (void)feed(q.init, feed(q.resp, q.hello()).out);
    Fed fake = feed(q.init, frameOf(CLUSTERAUTH_ACCEPT, macOf("not the secret", 'R', 0x11, 0x22)));
    EXPECT_EQ(q.init->state, CLUSTERAUTH_FAILED);
    EXPECT_STREQ(q.init->failure, "the peer's proof does not match the secret");
    EXPECT_TRUE(fake.out.empty());
}

TEST(ClusterAuth, ReplayedReflectedOrTamperedFramesFail) {
    Pair first(kSecret, kSecret);
    Transcript t = runHandshake(first);
    ASSERT_EQ(first.resp->state, CLUSTERAUTH_DONE);
    ASSERT_EQ(first.init->state, CLUSTERAUTH_DONE);

    struct Case {
        const char *name;
        uint8_t role;
        unsigned char own; // the attacked side's nonce; the first pair's for tampering
        Bytes before;      // what the side gets first
        Bytes frame;       // the frame that must fail it
    };
    // An initiator (nonce 0x11) meets a responder with nonce 0x44, which
    // turns the initiator's own proof back to it as the acceptance.
    Bytes challenge44 = frameOf(CLUSTERAUTH_CHALLENGE, nonceOf(0x44));
    Bytes reflected = frameOf(CLUSTERAUTH_ACCEPT, macOf(kSecret, 'I', 0x11, 0x44));
    std::vector<Case> cases = {
        {"recorded proof to a new responder", CLUSTERAUTH_RESPONDER, 0x44, t.hello, t.proof},
        {"recorded acceptance to a new initiator", CLUSTERAUTH_INITIATOR, 0x55, t.challenge, t.accept},
        {"initiator's own MAC reflected as the acceptance", CLUSTERAUTH_INITIATOR, 0x11, challenge44, reflected},
        {"proof before the opening frame", CLUSTERAUTH_RESPONDER, 0x22, {}, t.proof},
        {"acceptance before the challenge", CLUSTERAUTH_INITIATOR, 0x11, {}, t.accept},
        {"hello to an initiator", CLUSTERAUTH_INITIATOR, 0x11, {}, t.hello},
        {"second hello", CLUSTERAUTH_RESPONDER, 0x22, t.hello, t.hello},
        {"second challenge", CLUSTERAUTH_INITIATOR, 0x11, t.challenge, t.challenge},
    };
    for (size_t i = 0; i < t.proof.size(); i++) {
        Bytes bad = t.proof;
        bad[i] ^= 0x80;
        cases.push_back({"proof with a flipped byte", CLUSTERAUTH_RESPONDER, 0x22, t.hello, bad});
    }
    for (size_t i = 0; i < t.accept.size(); i++) {
        Bytes bad = t.accept;
        bad[i] ^= 0x01;
        cases.push_back({"acceptance with a flipped byte", CLUSTERAUTH_INITIATOR, 0x11, t.challenge, bad});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clusterAuth *a = clusterAuthCreate(c.role, key(kSecret), nonceOf(c.own).data());
        if (!c.before.empty()) {
            Fed f = feed(a, c.before);
            ASSERT_NE(a->state, CLUSTERAUTH_FAILED);
            ASSERT_EQ(f.consumed, c.before.size());
        }
        Fed f = feed(a, c.frame);
        EXPECT_EQ(a->state, CLUSTERAUTH_FAILED);
        EXPECT_NE(a->failure, nullptr);
        EXPECT_TRUE(f.out.empty());
        // Failed for good: nothing more is taken.
        EXPECT_EQ(feed(a, t.hello).consumed, 0u);
        clusterAuthFree(a);
    }
}

TEST(ClusterAuth, FramesCutAtEveryByteStillComplete) {
    Pair ref(kSecret, kSecret);
    Transcript t = runHandshake(ref);
    // Each frame split at every point, the rest arriving later behind the
    // bytes the side left unconsumed.
    const Bytes *frames[] = {&t.hello, &t.challenge, &t.proof, &t.accept};
    const uint8_t after[] = {CLUSTERAUTH_WAIT_PROOF, CLUSTERAUTH_WAIT_ACCEPT, CLUSTERAUTH_DONE, CLUSTERAUTH_DONE};
    for (int frame = 0; frame < 4; frame++) {
        const Bytes &whole = *frames[frame];
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            SCOPED_TRACE("frame " + std::to_string(frame) + " cut at " + std::to_string(cut));
            Pair p(kSecret, kSecret);
            bool to_init = frame == 1 || frame == 3;
            clusterAuth *side = to_init ? p.init : p.resp;
            sdsfree(clusterAuthStart(p.init, sdsempty()));
            if (frame == 2) {
                (void)feed(p.resp, t.hello);
            } else if (frame == 3) {
                (void)feed(p.init, t.challenge);
            }
            Bytes head(whole.begin(), whole.begin() + static_cast<long>(cut));
            Fed part = feed(side, head);
            EXPECT_EQ(part.consumed, cut == whole.size() ? whole.size() : 0u);
            EXPECT_NE(side->state, CLUSTERAUTH_FAILED);
            Bytes rest(whole.begin() + static_cast<long>(part.consumed), whole.end());
            Fed done = feed(side, rest);
            EXPECT_EQ(part.consumed + done.consumed, whole.size());
            EXPECT_EQ(side->state, after[frame]);
        }
    }
}

TEST(ClusterAuth, DecoderRejectsGarbageAndOversizeAndNamesTheField) {
    Pair p(kSecret, kSecret);
    Bytes hello = p.hello();
    auto with = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        Bytes b = hello;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    struct Case {
        const char *name;
        Bytes in;
        const char *field; // null: a valid start that needs more bytes
    };
    const std::vector<Case> cases = {
        {"bus message", {'T', 'x', 'k', 'B', 0, 0, 0, 144}, "sig"},
        {"one wrong byte", {'X'}, "sig"},
        {"text", {'P', 'I', 'N', 'G', '\r', '\n'}, "sig"},
        {"version 1", with(8, {0, 1}), "ver"},
        {"version 3", with(8, {0, 3}), "ver"},
        {"type 0", with(10, {0, 0}), "type"},
        {"type 5", with(10, {0, 5}), "type"},
        {"huge totlen", with(4, {0xff, 0xff, 0xff, 0xff}), "totlen"},
        {"totlen of the old challenge", with(4, {0, 0, 0, 76}), "totlen"},
        {"empty", {}, nullptr},
        {"signature start", {'T', 'x', 'k'}, nullptr},
        {"header only", Bytes(hello.begin(), hello.begin() + 12), nullptr},
        {"one byte short", Bytes(hello.begin(), hello.end() - 1), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clusterAuthFrame f;
        size_t framelen = 0;
        decodeError err;
        int r = clusterAuthDecodeFrame(c.in, &f, &framelen, &err);
        if (c.field == nullptr) {
            EXPECT_EQ(r, CLUSTERAUTH_FRAME_MORE);
            continue;
        }
        EXPECT_EQ(r, CLUSTERAUTH_FRAME_BAD);
        EXPECT_STREQ(err.field, c.field);
        // The same bytes fail a responder at once.
        clusterAuth *a = clusterAuthCreate(CLUSTERAUTH_RESPONDER, key(kSecret), nonceOf(1).data());
        EXPECT_EQ(feed(a, c.in).consumed, 0u);
        EXPECT_EQ(a->state, CLUSTERAUTH_FAILED);
        clusterAuthFree(a);
    }
    clusterAuthFrame f;
    size_t framelen = 0;
    ASSERT_EQ(clusterAuthDecodeFrame(hello, &f, &framelen, nullptr), CLUSTERAUTH_FRAME_OK);
    EXPECT_EQ(framelen, CLUSTERAUTH_FRAME_LEN);
    EXPECT_EQ(Bytes(f.nonce, f.nonce + CLUSTERAUTH_NONCE_LEN), nonceOf(0x11));
}

TEST(ClusterAuth, TheLinkKeyDependsOnlyOnTheSecret) {
    unsigned char other[CLUSTERAUTH_KEY_LEN];
    ASSERT_TRUE(clusterAuthDeriveKey(key(kSecret + "!"), other));
    std::span<const unsigned char> k = linkKey();
    unsigned char again[CLUSTERAUTH_KEY_LEN];
    ASSERT_TRUE(clusterAuthDeriveKey(key(kSecret), again));
    EXPECT_EQ(Bytes(k.begin(), k.end()), Bytes(again, again + sizeof(again)));
    EXPECT_NE(Bytes(k.begin(), k.end()), Bytes(other, other + sizeof(other)));
    EXPECT_EQ(std::string(k.begin(), k.end()).find(kSecret.substr(0, 4)), std::string::npos);
}

// ---------------------------------------------------------------------------
// On bus links: a node with a secret, its links over socket pairs, the far
// end played by the test with the state machine above.

class ClusterAuthLinkTest : public ::testing::Test {
protected:
    int peer = -1;
    clusterLink *link = nullptr;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server.el = aeCreateEventLoop(1024);
        ASSERT_NE(server.el, nullptr);
        server.cluster = static_cast<clusterState *>(zcalloc(sizeof(clusterState)));
        server.cluster_secret = zstrdup(kSecret.c_str());
        server.cluster_node_timeout = 15000;
    }

    void TearDown() override {
        if (link != nullptr) {
            freeClusterLink(link);
        }
        if (peer != -1) {
            close(peer);
        }
        zfree(server.cluster_secret);
        server.cluster_secret = nullptr;
        zfree(server.cluster);
        server.cluster = nullptr;
        aeDeleteEventLoop(server.el);
        server.el = nullptr;
    }

    void open(bool outbound) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        anetNonBlock(nullptr, sv[0]);
        anetNonBlock(nullptr, sv[1]);
        link = createClusterLink(nullptr);
        link->conn = connCreateSocket(sv[0]);
        peer = sv[1];
        clusterAuthLinkStart(link, outbound);
    }

    // What the node has sent so far, once its output is flushed.
    Bytes sent() {
        (void)clusterFlushLinks();
        Bytes out(4096);
        ssize_t n = read(peer, out.data(), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // Delivers bytes and runs the node's read handler; false when it closed
    // the link.
    bool deliver(const Bytes &bytes) {
        EXPECT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        long long before = clusterAuthFailures();
        clusterReadHandler(server.el, link->conn->fd, link, AE_READABLE);
        if (clusterAuthFailures() != before) {
            link = nullptr; // freed by the handler
            return false;
        }
        return true;
    }
};

TEST_F(ClusterAuthLinkTest, MessagesWaitUntilThePeerHasProvedTheSecret) {
    open(true);
    const unsigned char ping[] = "a bus message";
    clusterSendMessage(link, ping, sizeof(ping));
    EXPECT_TRUE(clusterAuthLinkPending(link));
    Bytes hello = sent();
    ASSERT_EQ(hello.size(), CLUSTERAUTH_FRAME_LEN); // the message is held

    // The far end holds the key derived from the secret, not the secret.
    clusterAuth *resp = clusterAuthCreate(CLUSTERAUTH_RESPONDER, linkKey(), nonceOf(9).data());
    Fed challenge = feed(resp, hello);
    // Cut in two reads: the first leaves the link pending and silent.
    Bytes head(challenge.out.begin(), challenge.out.begin() + 30);
    Bytes tail(challenge.out.begin() + 30, challenge.out.end());
    ASSERT_TRUE(deliver(head));
    EXPECT_TRUE(clusterAuthLinkPending(link));
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(deliver(tail));

    // The proof alone: the message waits for the peer's acceptance.
    EXPECT_TRUE(clusterAuthLinkPending(link));
    Bytes proof = sent();
    ASSERT_EQ(proof.size(), CLUSTERAUTH_FRAME_LEN);
    Fed accept = feed(resp, proof);
    EXPECT_EQ(resp->state, CLUSTERAUTH_DONE);
    clusterAuthFree(resp);
    ASSERT_TRUE(deliver(accept.out));
    EXPECT_FALSE(clusterAuthLinkPending(link));
    EXPECT_EQ(sent(), Bytes(ping, ping + sizeof(ping)));
}

TEST_F(ClusterAuthLinkTest, AStrangerGetsOnlyANonceAndIsClosedOnAWrongProof) {
    open(false);
    Pair stranger("a guess", "unused");
    ASSERT_TRUE(deliver(stranger.hello()));
    Bytes challenge = sent();
    ASSERT_EQ(challenge.size(), CLUSTERAUTH_FRAME_LEN);
    EXPECT_EQ(challenge[11], CLUSTERAUTH_CHALLENGE);
    Fed proof = feed(stranger.init, challenge);
    long long before = clusterAuthFailures();
    EXPECT_FALSE(deliver(proof.out));
    EXPECT_EQ(clusterAuthFailures(), before + 1);
    // Closed without another byte.
    Bytes rest(64);
    EXPECT_EQ(read(peer, rest.data(), rest.size()), 0);
}

TEST_F(ClusterAuthLinkTest, FailedSilentOrBrokenLinksCloseAndCount) {
    long long start = clusterAuthFailures();
    // A bus message where the opening frame belongs.
    open(false);
    EXPECT_TRUE(sent().empty()); // the responder speaks only when asked
    Bytes ping(CLUSTERMSG_HDR_SIZE, 0);
    memcpy(ping.data(), "TxkB", 4);
    ping[7] = CLUSTERMSG_HDR_SIZE;
    EXPECT_FALSE(deliver(ping));
    EXPECT_EQ(clusterAuthFailures(), start + 1);
    close(peer);
    peer = -1;

    // A peer that never answers: closed once the handshake time-out passes.
    open(true);
    clusterAuthCron(mstime() + 500);
    EXPECT_EQ(clusterAuthFailures(), start + 1);
    clusterAuthCron(mstime() + server.cluster_node_timeout + 1);
    EXPECT_EQ(clusterAuthFailures(), start + 2);
    link = nullptr; // freed by the cron
    close(peer);
    peer = -1;

    // A peer that hangs up during the handshake.
    open(true);
    close(peer);
    peer = -1;
    clusterReadHandler(server.el, link->conn->fd, link, AE_READABLE);
    link = nullptr;
    EXPECT_EQ(clusterAuthFailures(), start + 3);

    // Without a secret, links carry bus messages at once.
    zfree(server.cluster_secret);
    server.cluster_secret = nullptr;
    open(false);
    EXPECT_FALSE(clusterAuthLinkPending(link));
}

} // namespace
