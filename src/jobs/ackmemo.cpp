#include "ackmemo.h"

#include <cstring>

#include "dict.h"
#include "job.h"
#include "registry.h"
#include "server.h"
#include "zmalloc.h"

namespace {

// One remembered ID. The record begins with the ID, so the record and the
// bare ID serve alike as keys of the index. expire 0 marks a record
// forgotten out of turn (its TTL ran out when it was looked up), left in
// the ring until the oldest end passes it.
struct alignas(8) ackedId { // aligned: the index packs the pointer
    char id[JOB_ID_LEN];
    uint32_t expire; // Unix time after which the ID is forgotten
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

// The records live in insertion order in a ring of fixed-size chunks,
// taken as the ring first reaches them and given back when it empties, so
// remembering an ID allocates nothing in the steady state and a record
// never moves (the index points at it). The ring has room for the cap and
// a quarter more, for records forgotten out of turn that still hold a
// place.
constexpr uint64_t CHUNK_RECORDS = 1024;
constexpr uint64_t RING_CHUNKS = (ACKMEMO_MAX_IDS + ACKMEMO_MAX_IDS / 4 + CHUNK_RECORDS - 1) / CHUNK_RECORDS;
constexpr uint64_t RING_RECORDS = RING_CHUNKS * CHUNK_RECORDS;

ackedId *chunks[RING_CHUNKS] = {};
uint64_t oldest = 0; // ring position of the oldest record held (a count, taken modulo the ring)
uint64_t next = 0;   // position the next record takes
registry *ids = nullptr; // the index: ID -> its record
unsigned long remembered = 0;
unsigned long long acked_evicted = 0;
unsigned long long acked_refused = 0;

// Bounded so a burst of expiries cannot stall the loop.
constexpr int ACKMEMO_EXPIRE_STEPS = 1000;

ackedId *recordAt(uint64_t pos) {
    uint64_t slot = pos % RING_RECORDS;
    return &chunks[slot / CHUNK_RECORDS][slot % CHUNK_RECORDS];
}

// Takes the record out of the index; its place in the ring stays until the
// oldest end passes it.
void forget(ackedId *rec) {
    registryDelete(ids, rec->id);
    rec->expire = 0;
    remembered--;
}

// Drops the oldest place of the ring, forgetting its ID if still held.
// Returns whether it was.
bool dropOldest() {
    ackedId *rec = recordAt(oldest);
    bool live = rec->expire != 0;
    if (live) {
        forget(rec);
    }
    oldest++;
    if (oldest == next) {
        // Empty: the chunks go back, and the ring starts again at 0.
        for (ackedId *&chunk : chunks) {
            zfree(chunk);
            chunk = nullptr;
        }
        oldest = next = 0;
    }
    return live;
}

} // namespace

void ackMemoInit() {
    if (ids != nullptr) {
        return;
    }
    ids = registryCreate(&ackedIdDictType);
}

void ackMemoAdd(const char *id) {
    if (ids == nullptr || registryFind(ids, id) != nullptr) {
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
    if (expire == 0) {
        return; // already out of time
    }
    while (remembered >= ACKMEMO_MAX_IDS || next - oldest == RING_RECORDS) {
        if (dropOldest()) {
            acked_evicted++;
        }
    }
    uint64_t slot = next % RING_RECORDS;
    ackedId *&chunk = chunks[slot / CHUNK_RECORDS];
    if (chunk == nullptr) {
        chunk = static_cast<ackedId *>(zmalloc(CHUNK_RECORDS * sizeof(ackedId)));
    }
    ackedId *rec = &chunk[slot % CHUNK_RECORDS];
    memcpy(rec->id, id, JOB_ID_LEN);
    rec->expire = static_cast<uint32_t>(expire);
    // Refused only for IDs made to collide: such an ID is simply not
    // remembered, as if it had been evicted.
    if (registryAdd(ids, rec) != REGISTRY_OK) {
        rec->expire = 0;
        acked_evicted++;
    } else {
        remembered++;
    }
    next++;
}

bool ackMemoContains(const char *id, bool count_refusal) {
    if (ids == nullptr) {
        return false;
    }
    auto *rec = static_cast<ackedId *>(registryFind(ids, id));
    if (rec == nullptr) {
        return false;
    }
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
    if (ids == nullptr) {
        return;
    }
    // Oldest first: an ID added earlier never outlives the age limit of a
    // later one, so the walk can stop at the first one still in time; one
    // whose TTL runs out earlier is dropped when it is looked up.
    uint32_t now = static_cast<uint32_t>(server.unixtime);
    for (int i = 0; i < ACKMEMO_EXPIRE_STEPS && oldest != next; i++) {
        ackedId *rec = recordAt(oldest);
        if (rec->expire > now) {
            break;
        }
        dropOldest();
    }
    registryCron(ids, true, 0);
}

ackMemoStats ackMemoGetStats() {
    return {.remembered = remembered, .evicted = acked_evicted, .refused = acked_refused};
}
