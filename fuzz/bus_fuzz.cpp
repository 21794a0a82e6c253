// The bus: an arbitrary byte stream arrives on one link of a node whose
// table holds itself and two peers, and goes through the frame reader and
// message processing until the peer closes. The first byte chooses the
// link: one accepted from an unknown peer, or the one to a known peer.

#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1 || size > 256 * 1024) {
        return 0;
    }
    updateCachedTime();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) {
        abort();
    }
    int room = 1024 * 1024;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    clusterNode *peer = (data[0] & 1) ? clusterLookupNode(FUZZ_NODE_PEER) : nullptr;
    clusterLink *link = createClusterLink(peer);
    link->conn = connCreateSocket(sv[0]);
    if (peer != nullptr) {
        peer->link = link;
    }
    // Written whole before reading: the buffers hold it. The reader takes a
    // bounded batch per readable event, so it is called again until it has
    // seen the end of the stream and freed the link, which closes sv[0].
    // Nothing the reader runs opens a descriptor, so the number cannot be
    // taken again in between.
    size_t off = 1;
    while (off < size) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0) {
            abort();
        }
        off += static_cast<size_t>(n);
    }
    close(sv[1]);
    for (int events = 0; fcntl(sv[0], F_GETFD) != -1; events++) {
        if (events == 1024) {
            abort();  // the end of the stream never closed the link
        }
        clusterReadHandler(server.el, sv[0], link, AE_READABLE);
    }
    fuzzResetNodes(true);
    return 0;
}
