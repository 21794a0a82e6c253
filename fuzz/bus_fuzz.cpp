// The bus: an arbitrary byte stream arrives on one link of a node whose
// table holds itself and two peers, and goes through the frame reader and
// message processing until the peer closes. The first byte chooses the
// link: one accepted from an unknown peer, or the one to a known peer.

#include <cstdint>

#include "harness.h"
#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1 || size > 256 * 1024) {
        return 0;
    }
    updateCachedTime();
    clusterNode *peer = (data[0] & 1) ? clusterLookupNode(FUZZ_NODE_PEER) : nullptr;
    int feed;
    clusterLink *link = fuzzOpenLink(peer, &feed);
    fuzzFeedLink(link, feed, data + 1, size - 1);
    fuzzResetNodes(true);
    return 0;
}
