#pragma once

// Background I/O: two threads that take slow file operations off the main
// thread. Each job type has its own thread, job list, mutex and condition
// variables; the main thread only queues jobs and reads the pending counts,
// and never waits for the work. Jobs of one type run one at a time, oldest
// first. Thread safety: every operation here may be called from the main
// thread while the workers run; bioInit must come first.

#include <cstddef>
#include <ctime>

inline constexpr int BIO_CLOSE_FILE = 0; // close(arg1)
inline constexpr int BIO_AOF_FSYNC = 1;  // fdatasync(arg1)
inline constexpr int BIO_NUM_OPS = 2;

// Smallest stack the worker threads are given.
inline constexpr size_t BIO_THREAD_STACK_SIZE = 4194304;

// One queued job. arg1 carries a file descriptor cast to a pointer; the
// other two are unused by the current job types.
struct bio_job {
    time_t time; // creation time, seconds
    void *arg1;
    void *arg2;
    void *arg3;
};

// Creates the job lists and synchronisation objects and starts one thread
// per type. Exits the process with status 1 when a thread cannot start.
void bioInit();
// Queues a job of the given type; never blocks on the work.
void bioCreateBackgroundJob(int type, void *arg1, void *arg2, void *arg3);
// Jobs of the type queued or still running. A job counts until its work
// has returned.
unsigned long long bioPendingJobsOfType(int type);
// Cancels and joins the threads, in type order (crash report only).
void bioKillThreads();

// The stack size given to the workers for a default of def bytes: the
// default doubled (from 1 when it reads 0) until it reaches the minimum.
[[nodiscard]] size_t bioThreadStackSize(size_t def);
