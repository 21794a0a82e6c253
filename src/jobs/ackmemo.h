#pragma once
// IDs of jobs deleted cluster-wide: deleted here after their
// acknowledgement was collected, or named by a DELJOB this node received.
//
// A message about a job can arrive after the job's DELJOB: a REPLJOB that
// ADDJOB sent while a link was cut is retransmitted once the link works
// again, and would register the job as new on a node that already deleted
// it. No node would know it as acknowledged any more, and it would be
// queued again every retry period until its TTL. Remembering the IDs lets a
// node refuse such a copy (REPLJOB, YOURJOBS) and answer a holder that
// announces it is about to queue one (WILLQUEUE, QUEUED, WORKING) with a
// SETACK, so that the holder collects it.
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
