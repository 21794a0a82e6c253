#pragma once
// The awake list: every registered job, ordered by the time the scheduler
// must next look at it (job.awakeme), then by ctime, then by the ID bytes.
//
// Jobs are kept in buckets of 256 milliseconds each, wider than the
// re-queue jitter, so a burst of jobs lands in a few buckets rather than one
// each: a bucket is a list of jobs linked through their own
// awake_prev/awake_next fields in the exact order above, and the buckets are
// found by their span in an open-addressing table (registry.h) and ordered
// in a skiplist that keeps each bucket's span in its node. A bucket of more
// than a few jobs also indexes the last job of each of its milliseconds, so
// an insertion links after the tail of its own millisecond (ctime grows on
// the creating node) instead of walking the bucket. Removal is a lookup and
// an unlink. The buckets of recent spans are remembered in a small
// direct-mapped cache, so a lookup rarely hashes, and a few emptied buckets
// are kept for reuse; only a new bucket allocates.
//
// The list points at jobs without owning them. Thread safety: none.

#include <cstddef>

struct job;
struct awakeList;

[[nodiscard]] awakeList *awakeListCreate();
// Releases the list's own memory; the jobs in it are left alone.
void awakeListFree(awakeList *al);
// Adds j at j->awakeme. REQUIRES: j is not in the list, awakeme non-zero.
void awakeListInsert(awakeList *al, job *j);
// Removes j, which sits at j->awakeme; false when it is not there.
[[nodiscard]] bool awakeListRemove(awakeList *al, job *j);
// The first job in order, or null when the list is empty.
[[nodiscard]] job *awakeListFirst(const awakeList *al);
// The job after j in order, or null. REQUIRES: j is in the list.
[[nodiscard]] job *awakeListNext(const awakeList *al, const job *j);
[[nodiscard]] size_t awakeListLength(const awakeList *al);
// Cron step: lets the bucket table shrink after a burst.
void awakeListCron(awakeList *al);
