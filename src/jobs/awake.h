#pragma once
// The awake list: every registered job, ordered by the time the scheduler
// must next look at it (job.awakeme), then by ctime, then by the ID bytes.
//
// Jobs are kept in buckets of one millisecond each: a bucket is a list of
// jobs linked through their own awake_prev/awake_next fields, sorted by
// (ctime, ID), and the buckets are found by their millisecond in an
// open-addressing table (registry.h) and ordered in a skiplist that keeps
// each bucket's millisecond in its node. Jobs added in a burst land in buckets
// that already exist, at the tail (ctime grows on the creating node), so an
// insertion is a hash lookup and a link in the common case; a new bucket
// costs one skiplist insertion among the distinct milliseconds, far fewer
// than the jobs. Removal is a lookup and an unlink. The bucket last
// inserted into is remembered, since the jobs of one event-loop pass share
// an awake time, and a few emptied buckets are kept for reuse.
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
