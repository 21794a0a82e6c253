// The node configuration file loader, through a file. A file that loads
// is saved the way the node saves it, and what was saved must load again.

#include <cstdint>
#include <cstdlib>

#include "harness.h"
#include "server.h"
#include "zmalloc.h"

static void load(void *) {
    (void)clusterLoadConfig("fuzz-nodes.conf");
}

static void reload(void *) {
    if (clusterLoadConfig("fuzz-nodes.conf") != C_OK) {
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    fuzzClearNodes();
    fuzzWriteFile("fuzz-nodes.conf", data, size);
    bool exited = fuzzCatchExit(load, nullptr);
    if (!exited && myself != nullptr) {
        sds saved = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE);
        fuzzClearNodes();
        fuzzWriteFile("fuzz-nodes.conf", reinterpret_cast<const unsigned char *>(saved), sdslen(saved));
        sdsfree(saved);
        if (fuzzCatchExit(reload, nullptr)) {
            abort();
        }
    }
    fuzzResetNodes(true);
    return 0;
}
