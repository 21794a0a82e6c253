#include "clusterauth.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "adlist.h"
#include "anet.h"
#include "cluster.h"
#include "config.h"
#include "debug.h"
#include "server.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------
// Frames.

// cluster-secret is checked against the password's bound.
static_assert(CLUSTERAUTH_SECRET_MAX_LEN == static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN));

// Header offsets.
inline constexpr size_t AUTH_SIG = 0;
inline constexpr size_t AUTH_TOTLEN = 4;
inline constexpr size_t AUTH_VER = 8;
inline constexpr size_t AUTH_TYPE = 10;
static_assert(AUTH_TYPE + 2 == CLUSTERAUTH_HDR_SIZE);

// Both MACs are keyed over this label first, so they can never be mistaken
// for a MAC the same secret makes anywhere else.
static const char auth_label[] = "tarnex cluster link v2";

size_t clusterAuthFrameLength(uint16_t type) {
    switch (type) {
    case CLUSTERAUTH_HELLO:
    case CLUSTERAUTH_CHALLENGE:
    case CLUSTERAUTH_PROOF:
    case CLUSTERAUTH_ACCEPT: return CLUSTERAUTH_FRAME_LEN;
    default: return 0;
    }
}

// HELLO and CHALLENGE carry a nonce, PROOF and ACCEPT a MAC.
static bool frameCarriesNonce(uint16_t type) {
    return type == CLUSTERAUTH_HELLO || type == CLUSTERAUTH_CHALLENGE;
}

sds clusterAuthEncodeFrame(sds out, const clusterAuthFrame &f) {
    size_t len = clusterAuthFrameLength(f.type);
    serverAssert(len != 0);
    unsigned char buf[CLUSTERAUTH_FRAME_LEN];
    memcpy(buf + AUTH_SIG, CLUSTERAUTH_SIG, sizeof(CLUSTERAUTH_SIG));
    writeU32BE(buf + AUTH_TOTLEN, static_cast<uint32_t>(len));
    writeU16BE(buf + AUTH_VER, CLUSTERAUTH_VER);
    writeU16BE(buf + AUTH_TYPE, f.type);
    memcpy(buf + CLUSTERAUTH_HDR_SIZE, frameCarriesNonce(f.type) ? f.nonce : f.mac, CLUSTERAUTH_NONCE_LEN);
    return sdscatlen(out, buf, len);
}

int clusterAuthDecodeFrame(std::span<const unsigned char> in, clusterAuthFrame *f, size_t *framelen,
                           decodeError *err) {
    // The signature byte by byte: a bus message is refused at its fourth
    // byte, whatever follows.
    size_t sigseen = in.size() < sizeof(CLUSTERAUTH_SIG) ? in.size() : sizeof(CLUSTERAUTH_SIG);
    if (sigseen > 0 && memcmp(in.data(), CLUSTERAUTH_SIG, sigseen) != 0) {
        if (err != nullptr) {
            *err = {.field = "sig", .reason = "not a handshake frame"};
        }
        return CLUSTERAUTH_FRAME_BAD;
    }
    if (in.size() < CLUSTERAUTH_HDR_SIZE) {
        return CLUSTERAUTH_FRAME_MORE;
    }
    ByteReader hdr(in.first(CLUSTERAUTH_HDR_SIZE));
    (void)hdr.readBytes(sizeof(CLUSTERAUTH_SIG), "sig");
    uint32_t totlen = hdr.readU32BE("totlen");
    uint16_t ver = hdr.readU16BE("ver");
    uint16_t type = hdr.readU16BE("type");
    size_t want = clusterAuthFrameLength(type);
    if (ver != CLUSTERAUTH_VER) {
        hdr.fail("ver", "unknown version");
    } else if (want == 0) {
        hdr.fail("type", "unknown frame type");
    } else if (totlen != want) {
        hdr.fail("totlen", "length does not match the type");
    }
    if (!hdr.ok()) {
        hdr.report(err);
        return CLUSTERAUTH_FRAME_BAD;
    }
    if (in.size() < want) {
        return CLUSTERAUTH_FRAME_MORE;
    }
    ByteReader body(in.subspan(CLUSTERAUTH_HDR_SIZE, want - CLUSTERAUTH_HDR_SIZE));
    *f = {};
    f->type = type;
    std::span<const unsigned char> payload =
        body.readBytes(CLUSTERAUTH_NONCE_LEN, frameCarriesNonce(type) ? "nonce" : "mac");
    // The payload fills the type's length, so this only fails if the
    // lengths stop adding up.
    serverAssert(body.ok() && body.remaining() == 0);
    memcpy(frameCarriesNonce(type) ? f->nonce : f->mac, payload.data(), CLUSTERAUTH_NONCE_LEN);
    *framelen = want;
    return CLUSTERAUTH_FRAME_OK;
}

// scrypt's cost: 2^17 blocks of 8 x 128 bytes, 128 MiB, about 0.3 s on
// one core. The salt is fixed so that every node derives the same key
// from the same secret before it has spoken to any other.
inline constexpr uint64_t AUTH_SCRYPT_N = uint64_t{1} << 17;
inline constexpr uint64_t AUTH_SCRYPT_R = 8;
inline constexpr uint64_t AUTH_SCRYPT_P = 1;
inline constexpr uint64_t AUTH_SCRYPT_MAXMEM = 2 * 128 * AUTH_SCRYPT_N * AUTH_SCRYPT_R;
static const char auth_kdf_salt[] = "tarnex cluster-secret link key v2";

bool clusterAuthDeriveKey(std::span<const unsigned char> secret, unsigned char key[CLUSTERAUTH_KEY_LEN]) {
    return EVP_PBE_scrypt(reinterpret_cast<const char *>(secret.data()), secret.size(),
                          reinterpret_cast<const unsigned char *>(auth_kdf_salt), sizeof(auth_kdf_salt) - 1,
                          AUTH_SCRYPT_N, AUTH_SCRYPT_R, AUTH_SCRYPT_P, AUTH_SCRYPT_MAXMEM, key,
                          CLUSTERAUTH_KEY_LEN) == 1;
}

void clusterAuthMac(std::span<const unsigned char> key, char direction,
                    const unsigned char nonce_i[CLUSTERAUTH_NONCE_LEN],
                    const unsigned char nonce_r[CLUSTERAUTH_NONCE_LEN], unsigned char out[CLUSTERAUTH_MAC_LEN]) {
    unsigned char msg[sizeof(auth_label) - 1 + 1 + 2 * CLUSTERAUTH_NONCE_LEN];
    unsigned char *p = msg;
    memcpy(p, auth_label, sizeof(auth_label) - 1);
    p += sizeof(auth_label) - 1;
    *p++ = static_cast<unsigned char>(direction);
    memcpy(p, nonce_i, CLUSTERAUTH_NONCE_LEN);
    p += CLUSTERAUTH_NONCE_LEN;
    memcpy(p, nonce_r, CLUSTERAUTH_NONCE_LEN);
    unsigned int outlen = 0;
    // HMAC over memory only fails when the library cannot allocate, which
    // this process does not survive either.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg, sizeof(msg), out, &outlen) ==
            nullptr ||
        outlen != CLUSTERAUTH_MAC_LEN) {
        serverPanic("HMAC-SHA256 failed");
    }
}

// ---------------------------------------------------------------------------
// The state machine.

clusterAuth *clusterAuthCreate(uint8_t role, std::span<const unsigned char> key,
                               const unsigned char nonce[CLUSTERAUTH_NONCE_LEN]) {
    serverAssert(!key.empty() && key.size() <= CLUSTERAUTH_SECRET_MAX_LEN);
    serverAssert(role == CLUSTERAUTH_INITIATOR || role == CLUSTERAUTH_RESPONDER);
    auto *a = static_cast<clusterAuth *>(zcalloc(sizeof(clusterAuth)));
    a->role = role;
    a->state = role == CLUSTERAUTH_INITIATOR ? CLUSTERAUTH_WAIT_CHALLENGE : CLUSTERAUTH_WAIT_HELLO;
    a->key = sdsnewlen(key.data(), key.size());
    memcpy(role == CLUSTERAUTH_INITIATOR ? a->nonce_i : a->nonce_r, nonce, CLUSTERAUTH_NONCE_LEN);
    a->failure = nullptr;
    return a;
}

void clusterAuthFree(clusterAuth *a) {
    if (a == nullptr) {
        return;
    }
    OPENSSL_cleanse(a->key, sdslen(a->key));
    sdsfree(a->key);
    OPENSSL_cleanse(a, sizeof(*a));
    zfree(a);
}

sds clusterAuthStart(const clusterAuth *a, sds out) {
    if (a->role != CLUSTERAUTH_INITIATOR) {
        return out;
    }
    clusterAuthFrame hello = {.type = CLUSTERAUTH_HELLO, .nonce = {}, .mac = {}};
    memcpy(hello.nonce, a->nonce_i, CLUSTERAUTH_NONCE_LEN);
    return clusterAuthEncodeFrame(out, hello);
}

static std::span<const unsigned char> authKey(const clusterAuth *a) {
    return {reinterpret_cast<const unsigned char *>(a->key), sdslen(a->key)};
}

// True when mac is the one `direction` makes over this handshake's nonces.
static bool authMacMatches(const clusterAuth *a, char direction, const unsigned char mac[CLUSTERAUTH_MAC_LEN]) {
    unsigned char expected[CLUSTERAUTH_MAC_LEN];
    clusterAuthMac(authKey(a), direction, a->nonce_i, a->nonce_r, expected);
    return CRYPTO_memcmp(expected, mac, CLUSTERAUTH_MAC_LEN) == 0;
}

static void authFail(clusterAuth *a, const char *why) {
    a->state = CLUSTERAUTH_FAILED;
    a->failure = why;
}

// Appends this side's MAC in a frame of the given type.
static void authSendMac(const clusterAuth *a, uint16_t type, char direction, sds *out) {
    clusterAuthFrame f = {.type = type, .nonce = {}, .mac = {}};
    clusterAuthMac(authKey(a), direction, a->nonce_i, a->nonce_r, f.mac);
    *out = clusterAuthEncodeFrame(*out, f);
}

// The frame each waiting state takes, and what it says when another comes.
static uint16_t authExpected(uint8_t state, const char **unexpected) {
    switch (state) {
    case CLUSTERAUTH_WAIT_HELLO: *unexpected = "unexpected frame instead of the opening one"; return CLUSTERAUTH_HELLO;
    case CLUSTERAUTH_WAIT_CHALLENGE: *unexpected = "unexpected frame instead of the challenge"; return CLUSTERAUTH_CHALLENGE;
    case CLUSTERAUTH_WAIT_PROOF: *unexpected = "unexpected frame instead of the proof"; return CLUSTERAUTH_PROOF;
    case CLUSTERAUTH_WAIT_ACCEPT: *unexpected = "unexpected frame instead of the acceptance"; return CLUSTERAUTH_ACCEPT;
    default: serverPanic("handshake step in a final state");
    }
}

// One whole frame in one of the waiting states. The responder reveals a
// MAC only once the initiator's has checked out.
static void authStep(clusterAuth *a, const clusterAuthFrame &f, sds *out) {
    const char *unexpected = nullptr;
    if (f.type != authExpected(a->state, &unexpected)) {
        authFail(a, unexpected);
        return;
    }
    switch (a->state) {
    case CLUSTERAUTH_WAIT_HELLO: {
        memcpy(a->nonce_i, f.nonce, CLUSTERAUTH_NONCE_LEN);
        clusterAuthFrame challenge = {.type = CLUSTERAUTH_CHALLENGE, .nonce = {}, .mac = {}};
        memcpy(challenge.nonce, a->nonce_r, CLUSTERAUTH_NONCE_LEN);
        *out = clusterAuthEncodeFrame(*out, challenge);
        a->state = CLUSTERAUTH_WAIT_PROOF;
        return;
    }
    case CLUSTERAUTH_WAIT_CHALLENGE:
        memcpy(a->nonce_r, f.nonce, CLUSTERAUTH_NONCE_LEN);
        authSendMac(a, CLUSTERAUTH_PROOF, 'I', out);
        a->state = CLUSTERAUTH_WAIT_ACCEPT;
        return;
    case CLUSTERAUTH_WAIT_PROOF:
        if (!authMacMatches(a, 'I', f.mac)) {
            authFail(a, "the peer's proof does not match the secret");
            return;
        }
        authSendMac(a, CLUSTERAUTH_ACCEPT, 'R', out);
        a->state = CLUSTERAUTH_DONE;
        return;
    case CLUSTERAUTH_WAIT_ACCEPT:
        if (!authMacMatches(a, 'R', f.mac)) {
            authFail(a, "the peer's proof does not match the secret");
            return;
        }
        a->state = CLUSTERAUTH_DONE;
        return;
    default: serverPanic("handshake step in a final state");
    }
}

size_t clusterAuthFeed(clusterAuth *a, std::span<const unsigned char> in, sds *out) {
    size_t pos = 0;
    while (a->state != CLUSTERAUTH_DONE && a->state != CLUSTERAUTH_FAILED && pos < in.size()) {
        clusterAuthFrame f;
        size_t framelen = 0;
        decodeError err;
        int r = clusterAuthDecodeFrame(in.subspan(pos), &f, &framelen, &err);
        if (r == CLUSTERAUTH_FRAME_MORE) {
            break;
        }
        if (r == CLUSTERAUTH_FRAME_BAD) {
            authFail(a, err.reason);
            break;
        }
        pos += framelen;
        authStep(a, f, out);
    }
    return pos;
}

// ---------------------------------------------------------------------------
// Bus links.

// The handshake of one link, from its connect or accept until it succeeds
// (then this is freed and the link carries bus messages) or the link closes.
struct clusterAuthLink {
    clusterAuth *auth;
    clusterLink *link;
    mstime_t started;  // for the time-out
    sds held;          // bus messages queued meanwhile, whole and in order
    listNode pending_node; // in auth_pending while the handshake runs
};

// Every link whose handshake runs, for the time-out; the nodes are embedded.
static list auth_pending = {};
static long long auth_failures = 0;
static mstime_t auth_last_log = 0;

bool clusterAuthEnabled() {
    return server.cluster_secret != nullptr && server.cluster_secret[0] != '\0';
}

// The link key and the secret it was derived from (a copy, wiped when
// dropped); key_secret is null while no key is kept.
static sds key_secret = nullptr;
static unsigned char link_key[CLUSTERAUTH_KEY_LEN];

static void authDropKey() {
    if (key_secret != nullptr) {
        OPENSSL_cleanse(key_secret, sdslen(key_secret));
        sdsfree(key_secret);
        key_secret = nullptr;
    }
    OPENSSL_cleanse(link_key, sizeof(link_key));
}

// The key of the secret in force, derived if it is not kept yet; null
// when the derivation failed.
static const unsigned char *authLinkKey() {
    size_t len = strlen(server.cluster_secret);
    if (key_secret != nullptr && sdslen(key_secret) == len && memcmp(key_secret, server.cluster_secret, len) == 0) {
        return link_key;
    }
    authDropKey();
    std::span<const unsigned char> secret(reinterpret_cast<const unsigned char *>(server.cluster_secret), len);
    if (!clusterAuthDeriveKey(secret, link_key)) {
        serverLog(LL_WARNING, "Could not derive the cluster link key from cluster-secret (scrypt failed)");
        return nullptr;
    }
    key_secret = sdsnewlen(server.cluster_secret, len);
    return link_key;
}

void clusterAuthPrepareKey() {
    if (clusterAuthEnabled()) {
        (void)authLinkKey();
    } else {
        authDropKey();
    }
}

const char *clusterAuthBusClosedReason() {
    if (clusterAuthEnabled() || server.tls_cluster) {
        return nullptr;
    }
    if (server.requirepass != nullptr && server.requirepass[0] != '\0') {
        return "requirepass is set";
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        if (!anetIsLoopbackAddr(server.bindaddr[j])) {
            return "bind names an address that other hosts reach";
        }
    }
    if (server.bindaddr_count == 0 && !server.protected_mode) {
        return "protected mode is off and no bind address is set";
    }
    return nullptr;
}

// 0 before the first check, then 1 open / 2 closed.
static int bus_state = 0;

bool clusterAuthBusClosed() {
    return bus_state == 2;
}

bool clusterAuthBusClosedCheck() {
    int &last = bus_state;
    const char *why = clusterAuthBusClosedReason();
    int now = why != nullptr ? 2 : 1;
    if (now != last) {
        if (why != nullptr) {
            serverLog(LL_WARNING,
                      "Cluster bus closed to other nodes: %s, and neither cluster-secret nor tls-cluster is, so "
                      "a peer could not prove it belongs to the cluster; set the same cluster-secret on every "
                      "node (or tls-cluster yes) to form a cluster",
                      why);
        } else if (last != 0) {
            serverLog(LL_WARNING, "Cluster bus open to other nodes again");
        }
        last = now;
    }
    return why != nullptr;
}

void clusterAuthLinkStart(clusterLink *link, bool outbound) {
    serverAssert(link->auth == nullptr);
    if (!clusterAuthEnabled()) {
        return;
    }
    unsigned char nonce[CLUSTERAUTH_NONCE_LEN] = {};
    // Without fresh randomness a handshake could be replayed, and without a
    // key nothing can be proved: the link is created failed, and the cron
    // closes it. A failed side still needs some key to exist.
    bool have_nonce = RAND_bytes(nonce, sizeof(nonce)) == 1;
    const unsigned char *key = authLinkKey();
    static const unsigned char no_key[CLUSTERAUTH_KEY_LEN] = {};
    auto *al = static_cast<clusterAuthLink *>(zmalloc(sizeof(clusterAuthLink)));
    al->auth = clusterAuthCreate(outbound ? CLUSTERAUTH_INITIATOR : CLUSTERAUTH_RESPONDER,
                                 {key != nullptr ? key : no_key, CLUSTERAUTH_KEY_LEN}, nonce);
    OPENSSL_cleanse(nonce, sizeof(nonce));
    al->link = link;
    al->started = mstime();
    al->held = sdsempty();
    al->pending_node = {.prev = nullptr, .next = nullptr, .value = al};
    listLinkNodeHead(&auth_pending, &al->pending_node);
    link->auth = al;
    if (!have_nonce || key == nullptr) {
        authFail(al->auth, key == nullptr ? "no link key" : "no random bytes for the nonce");
        return;
    }
    sds hello = clusterAuthStart(al->auth, sdsempty());
    clusterLinkQueueOutput(link, reinterpret_cast<const unsigned char *>(hello), sdslen(hello));
    sdsfree(hello);
}

bool clusterAuthLinkPending(const clusterLink *link) {
    return link->auth != nullptr;
}

bool clusterAuthLinkHold(clusterLink *link, const unsigned char *msg, size_t len) {
    if (link->auth == nullptr) {
        return false;
    }
    link->auth->held = sdscatlen(link->auth->held, msg, len);
    return true;
}

void clusterAuthLinkFree(clusterLink *link) {
    clusterAuthLink *al = link->auth;
    if (al == nullptr) {
        return;
    }
    listUnlinkNode(&auth_pending, &al->pending_node);
    clusterAuthFree(al->auth);
    sdsfree(al->held);
    zfree(al);
    link->auth = nullptr;
}

// Counts the failure and logs it, at most once a second, with the peer's
// address and the reason; never the secret, the nonces or the MACs.
static void authCountFailure(clusterLink *link, const char *why) {
    auth_failures++;
    mstime_t now = mstime();
    if (now - auth_last_log < 1000) {
        return;
    }
    auth_last_log = now;
    char ip[NET_IP_STR_LEN];
    nodeIp2String(ip, link);
    serverLog(LL_WARNING, "Cluster bus link %s %s failed the cluster-secret handshake: %s",
              link->node != nullptr ? "to" : "from", ip[0] != '\0' ? ip : "?", why);
}

// Fails the link for good: counted, logged and freed.
static void authCloseLink(clusterLink *link, const char *why) {
    authCountFailure(link, why);
    freeClusterLink(link);
}

int clusterAuthLinkInput(clusterLink *link, std::span<const unsigned char> in, size_t *consumed) {
    clusterAuthLink *al = link->auth;
    serverAssert(al != nullptr);
    sds out = sdsempty();
    *consumed = clusterAuthFeed(al->auth, in, &out);
    if (al->auth->state == CLUSTERAUTH_FAILED) {
        sdsfree(out);
        authCloseLink(link, al->auth->failure);
        return CLUSTERAUTH_LINK_CLOSED;
    }
    if (sdslen(out) != 0) {
        clusterLinkQueueOutput(link, reinterpret_cast<const unsigned char *>(out), sdslen(out));
    }
    sdsfree(out);
    if (al->auth->state != CLUSTERAUTH_DONE) {
        return CLUSTERAUTH_LINK_WAIT;
    }
    // The held messages leave behind the last handshake frame.
    sds held = al->held;
    al->held = sdsempty();
    clusterAuthLinkFree(link);
    if (sdslen(held) != 0) {
        clusterLinkQueueOutput(link, reinterpret_cast<const unsigned char *>(held), sdslen(held));
    }
    sdsfree(held);
    return CLUSTERAUTH_LINK_OPEN;
}

void clusterAuthLinkIOError(clusterLink *link) {
    if (link->auth != nullptr) {
        authCountFailure(link, "the link closed during the handshake");
    }
}

void clusterAuthCron(mstime_t now) {
    mstime_t timeout = server.cluster_node_timeout;
    if (timeout < CLUSTER_MIN_HANDSHAKE_TIMEOUT) {
        timeout = CLUSTER_MIN_HANDSHAKE_TIMEOUT;
    }
    listNode *ln = listFirst(&auth_pending);
    while (ln != nullptr) {
        listNode *next = listNextNode(ln);
        auto *al = static_cast<clusterAuthLink *>(listNodeValue(ln));
        if (al->auth->state == CLUSTERAUTH_FAILED) {
            authCloseLink(al->link, al->auth->failure);
        } else if (now - al->started > timeout) {
            authCloseLink(al->link, "timed out");
        }
        ln = next;
    }
}

long long clusterAuthFailures() {
    return auth_failures;
}
