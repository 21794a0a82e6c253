// The append-only file loader, through a file: the first byte sets
// aof-load-truncated and aof-enqueue-jobs-once, the rest is the file. A
// corrupt file ends the load through exit, which returns here.

#include <cstdint>

#include "aof.h"
#include "harness.h"
#include "server.h"
#include "zmalloc.h"

static void load(void *) {
    (void)loadAppendOnlyFile(server.aof_filename);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1) {
        return 0;
    }
    static bool named = false;
    if (!named) {
        zfree(server.aof_filename);
        server.aof_filename = zstrdup("fuzz.aof");
        named = true;
    }
    updateCachedTime();
    server.aof_load_truncated = data[0] & 1;
    server.aof_enqueue_jobs_once = (data[0] >> 1) & 1;
    fuzzWriteFile(server.aof_filename, data + 1, size - 1);
    server.aof_state = AOF_OFF;
    (void)fuzzCatchExit(load, nullptr);
    stopLoading();
    server.aof_state = AOF_OFF;
    fuzzResetNodes(true);
    return 0;
}
