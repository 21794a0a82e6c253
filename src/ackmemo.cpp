#include "ackmemo.h"

#include <cstring>

#include "adlist.h"
#include "dict.h"
#include "job.h"
#include "server.h"
#include "zmalloc.h"

namespace {

// One remembered ID. The record begins with the ID, so the record and the
// bare ID serve alike as keys of the table.
struct ackedId {
    char id[JOB_ID_LEN];
    uint32_t expire;     // Unix time after which the ID is forgotten
    listNode *order;     // its node in the insertion-order list
};

uint32_t ackedIdHash(const void *key) {
    return dictGenHashFunction(key, JOB_ID_LEN);
}

int ackedIdCompare(void * /*privdata*/, const void *a, const void *b) {
    return memcmp(a, b, JOB_ID_LEN) == 0;
}

dictType ackedIdDictType = {
    .hashFunction = ackedIdHash,
    .keyCompare = ackedIdCompare,
};

dict *acked_ids = nullptr;   // ID -> ackedId (owned here)
list *acked_order = nullptr; // the same records, oldest first
unsigned long long acked_evicted = 0;
unsigned long long acked_refused = 0;

// Bounded so a burst of expiries cannot stall the loop.
constexpr int ACKMEMO_EXPIRE_STEPS = 1000;

void forget(ackedId *rec) {
    dictDelete(acked_ids, rec->id);
    listDelNode(acked_order, rec->order);
    zfree(rec);
}

} // namespace

void ackMemoInit() {
    if (acked_ids != nullptr) {
        return;
    }
    acked_ids = dictCreate(&ackedIdDictType, nullptr);
    acked_order = listCreate();
}

void ackMemoAdd(const char *id) {
    if (acked_ids == nullptr || dictFind(acked_ids, id) != nullptr) {
        return;
    }
    uint32_t now = static_cast<uint32_t>(server.unixtime);
    // Nobody can hold a copy beyond the expiry the ID carries.
    uint64_t ttl_end = static_cast<uint64_t>(getRawTTLFromJobID(id)) * 60 + now;
    uint64_t age_end = static_cast<uint64_t>(now) + ACKMEMO_MAX_AGE;
    uint64_t expire = ttl_end < age_end ? ttl_end : age_end;
    if (expire > UINT32_MAX) {
        expire = UINT32_MAX;
    }
    auto *rec = static_cast<ackedId *>(zmalloc(sizeof(ackedId)));
    memcpy(rec->id, id, JOB_ID_LEN);
    rec->expire = static_cast<uint32_t>(expire);
    listAddNodeTail(acked_order, rec);
    rec->order = listLast(acked_order);
    dictAdd(acked_ids, rec, rec);
    while (listLength(acked_order) > ACKMEMO_MAX_IDS) {
        forget(static_cast<ackedId *>(listNodeValue(listFirst(acked_order))));
        acked_evicted++;
    }
}

bool ackMemoContains(const char *id, bool count_refusal) {
    if (acked_ids == nullptr) {
        return false;
    }
    dictEntry *de = dictFind(acked_ids, id);
    if (de == nullptr) {
        return false;
    }
    auto *rec = static_cast<ackedId *>(dictGetVal(de));
    if (rec->expire <= static_cast<uint32_t>(server.unixtime)) {
        forget(rec);
        return false;
    }
    if (count_refusal) {
        acked_refused++;
    }
    return true;
}

void ackMemoExpire() {
    if (acked_order == nullptr) {
        return;
    }
    // Oldest first: an ID added earlier never outlives the age limit of a
    // later one, so the walk can stop at the first one still in time; one
    // whose TTL runs out earlier is dropped when it is looked up.
    uint32_t now = static_cast<uint32_t>(server.unixtime);
    for (int i = 0; i < ACKMEMO_EXPIRE_STEPS && listLength(acked_order) > 0; i++) {
        auto *rec = static_cast<ackedId *>(listNodeValue(listFirst(acked_order)));
        if (rec->expire > now) {
            break;
        }
        forget(rec);
    }
}

ackMemoStats ackMemoGetStats() {
    return {.remembered = acked_ids != nullptr ? dictSize(acked_ids) : 0,
            .evicted = acked_evicted,
            .refused = acked_refused};
}
