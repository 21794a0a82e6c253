#pragma once
// IDs of jobs this node deleted after their acknowledgement was collected.
//
// A copy of an acknowledged job can outlive its collection: a node that took
// the job over from another one (federation) while the network was cut is in
// nobody's node set, so the DELJOB never reaches it, and it keeps queueing
// the job. When it later hands the job back to a node that already deleted
// it, that node would register it as new and deliver it again and again
// until its TTL. Remembering the IDs lets such a node refuse the copy and
// tell the stale holder that the job is acknowledged (a SETACK), so that the
// holder collects it too.
//
// Memory is bounded twice: an ID is forgotten when the expiry its own TTL
// field gives is reached, or after ACKMEMO_MAX_AGE seconds, whichever comes
// first; and at most ACKMEMO_MAX_IDS are kept, the oldest forgotten first.
// The figures show in INFO.
//
// Thread safety: none; main thread only.

#include <cstdint>

#include "util.h"

inline constexpr uint32_t ACKMEMO_MAX_AGE = 3600;   // seconds
inline constexpr unsigned long ACKMEMO_MAX_IDS = 100000;

struct ackMemoStats {
    unsigned long remembered;   // IDs held now
    unsigned long long evicted; // forgotten early because of the cap
    unsigned long long refused; // copies refused because their ID was remembered
};

// Creates the empty set at start-up; nothing when it exists.
void ackMemoInit();
// Remembers a 40-byte job ID as acknowledged cluster-wide. Nothing when
// already remembered.
void ackMemoAdd(const char *id);
// True when the ID is remembered and its time has not run out. Counts a
// refusal when count_refusal is set.
[[nodiscard]] bool ackMemoContains(const char *id, bool count_refusal);
// Forgets IDs whose time ran out; bounded work per call (from the cron).
void ackMemoExpire();
[[nodiscard]] ackMemoStats ackMemoGetStats();
