// The secret handshake of a bus link: arbitrary bytes arrive from the peer,
// in either role. The first byte chooses: bit 0 the role (set: the node
// opened the link and waits for the challenge; clear: it accepted the link
// and waits for the opening frame); bit 1 the path (clear: the state machine
// alone, with the fixed nonces the seeds are made for, so a seed can get past
// the MAC check; set: a real link through the read handler, with random
// nonces, until the link closes); the other six bits the size of the pieces
// the state machine is fed in, 1 to 64 bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clusterauth.h"
#include "harness.h"
#include "server.h"
#include "zmalloc.h"

namespace {

std::span<const unsigned char> fuzzSecret() {
    return {reinterpret_cast<const unsigned char *>(FUZZ_CLUSTER_SECRET), strlen(FUZZ_CLUSTER_SECRET)};
}

// What a side may send in answer to one feed: whole frames, each one its
// role sends at that point. Above all, the responder's MAC (ACCEPT) leaves
// only once the peer's proof checked out.
void checkAnswer(const clusterAuth *a, uint8_t before, sds out) {
    std::span<const unsigned char> rest(reinterpret_cast<const unsigned char *>(out), sdslen(out));
    while (!rest.empty()) {
        clusterAuthFrame f;
        size_t framelen = 0;
        if (clusterAuthDecodeFrame(rest, &f, &framelen, nullptr) != CLUSTERAUTH_FRAME_OK) {
            abort();
        }
        bool ok = (f.type == CLUSTERAUTH_CHALLENGE && before == CLUSTERAUTH_WAIT_HELLO) ||
                  (f.type == CLUSTERAUTH_PROOF && before == CLUSTERAUTH_WAIT_CHALLENGE) ||
                  (f.type == CLUSTERAUTH_ACCEPT && a->role == CLUSTERAUTH_RESPONDER && a->state == CLUSTERAUTH_DONE);
        if (!ok) {
            abort();
        }
        rest = rest.subspan(framelen);
    }
}

void machine(uint8_t role, size_t piece, const uint8_t *data, size_t size) {
    unsigned char nonce[CLUSTERAUTH_NONCE_LEN];
    memset(nonce, role == CLUSTERAUTH_INITIATOR ? FUZZ_AUTH_NONCE_I : FUZZ_AUTH_NONCE_R, sizeof(nonce));
    clusterAuth *a = clusterAuthCreate(role, fuzzSecret(), nonce);
    sdsfree(clusterAuthStart(a, sdsempty()));
    std::vector<unsigned char> pending;
    size_t off = 0;
    while (off < size && a->state != CLUSTERAUTH_DONE && a->state != CLUSTERAUTH_FAILED) {
        size_t n = size - off < piece ? size - off : piece;
        pending.insert(pending.end(), data + off, data + off + n);
        off += n;
        uint8_t before = a->state;
        sds out = sdsempty();
        size_t used = clusterAuthFeed(a, pending, &out);
        if (used > pending.size() || (a->state == CLUSTERAUTH_FAILED && a->failure == nullptr)) {
            abort();
        }
        checkAnswer(a, before, out);
        sdsfree(out);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
        // A waiting side leaves at most a partial frame: shorter than a frame.
        bool waiting = a->state != CLUSTERAUTH_DONE && a->state != CLUSTERAUTH_FAILED;
        if (waiting && pending.size() >= CLUSTERAUTH_FRAME_LEN) {
            abort();
        }
    }
    clusterAuthFree(a);
}

void link(bool outbound, const uint8_t *data, size_t size) {
    int feed;
    clusterLink *l = fuzzOpenLink(outbound ? clusterLookupNode(FUZZ_NODE_PEER) : nullptr, &feed);
    clusterAuthLinkStart(l, outbound);
    // Held until the handshake succeeds, which random nonces make unlikely;
    // either way it must not leak or be sent early.
    const unsigned char msg[] = "held";
    clusterSendMessage(l, msg, sizeof(msg));
    fuzzFeedLink(l, feed, data, size);
    (void)clusterFlushLinks();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    updateCachedTime();
    bool outbound = data[0] & 1;
    size_t piece = static_cast<size_t>(data[0] >> 2) + 1;
    if (data[0] & 2) {
        if (server.cluster_secret == nullptr) {
            server.cluster_secret = zstrdup(FUZZ_CLUSTER_SECRET);
        }
        link(outbound, data + 1, size - 1);
        fuzzResetNodes(true);
    } else {
        machine(outbound ? CLUSTERAUTH_INITIATOR : CLUSTERAUTH_RESPONDER, piece, data + 1, size - 1);
    }
    return 0;
}
