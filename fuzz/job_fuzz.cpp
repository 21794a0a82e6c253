// The job record decoder, both forms: the first byte chooses the form, the
// rest is a run of records read the way YOURJOBS reads them. A record that
// decodes must encode back to a record of the length it reports and decode
// again to the same job.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "job.h"
#include "server.h"

static void checkRoundTrip(const job *j) {
    sds again = serializeJob(sdsempty(), j, SER_STORAGE);
    if (sdslen(again) != serializedJobLength(j)) {
        abort();
    }
    job *k = deserializeJob(reinterpret_cast<const unsigned char *>(again), sdslen(again), nullptr, SER_STORAGE);
    if (k == nullptr || memcmp(jobGetId(k).s, jobGetId(j).s, JOB_ID_LEN) != 0 || jobBodyLen(k) != jobBodyLen(j) ||
        memcmp(jobBody(k), jobBody(j), jobBodyLen(j)) != 0 || k->repl != j->repl || k->etime != j->etime ||
        k->ctime != j->ctime || k->retry != j->retry || k->delay != j->delay) {
        abort();
    }
    // The extension comes back field for field, or not at all.
    const jobExt *xj = jobGetExt(j);
    const jobExt *xk = jobGetExt(k);
    if ((xj == nullptr) != (xk == nullptr) || (jobGetRare(j) == nullptr) != (jobGetRare(k) == nullptr)) {
        abort();
    }
    if (xj != nullptr && (xj->priority != xk->priority || xj->xflags != xk->xflags ||
                          xj->max_deliv != xk->max_deliv || xj->max_retry != xk->max_retry)) {
        abort();
    }
    freeJob(k);
    sdsfree(again);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1) {
        return 0;
    }
    int sertype = (data[0] & 1) ? SER_MESSAGE : SER_STORAGE;
    const unsigned char *p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        const unsigned char *next = nullptr;
        job *j = deserializeJob(p, left, &next, sertype);
        if (j == nullptr) {
            break;
        }
        checkRoundTrip(j);
        freeJob(j);
        if (next == nullptr) {
            break;
        }
        if (next <= p || next > p + left) {
            abort();
        }
        left -= static_cast<size_t>(next - p);
        p = next;
    }
    return 0;
}
