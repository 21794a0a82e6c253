#pragma once
// Single-threaded readiness loop: descriptors registered for reading and/or
// writing, plus an unsorted list of timers. Back end: Linux epoll,
// level-triggered. The loop owns its slot arrays, its timer records and the
// epoll instance; it never owns the descriptors or the clientData pointers
// handed to it.
//
// Thread safety: none. Every operation is called from the loop's thread, and
// every procedure (file, timer, finalizer, before-sleep) runs on it.
//
// Hot path: aeProcessEvents and the file-event operations never allocate;
// only timer creation and set resizing do.

inline constexpr int AE_OK = 0;
inline constexpr int AE_ERR = -1;

// File event masks.
inline constexpr int AE_NONE = 0;
inline constexpr int AE_READABLE = 1;
inline constexpr int AE_WRITABLE = 2;

// Flags of aeProcessEvents.
inline constexpr int AE_FILE_EVENTS = 1;
inline constexpr int AE_TIME_EVENTS = 2;
inline constexpr int AE_ALL_EVENTS = AE_FILE_EVENTS | AE_TIME_EVENTS;
inline constexpr int AE_DONT_WAIT = 4;

// Returned by a timer procedure to have the timer removed.
inline constexpr int AE_NOMORE = -1;
// Id of a timer marked for removal at the next timer pass.
inline constexpr long long AE_DELETED_EVENT_ID = -1;

struct aeEventLoop;
struct aeApiState;

// Called when fd is ready for (one of) the bits in mask.
using aeFileProc = void(aeEventLoop *eventLoop, int fd, void *clientData, int mask);
// Returns the milliseconds after which the timer runs again, or AE_NOMORE.
using aeTimeProc = int(aeEventLoop *eventLoop, long long id, void *clientData);
// Called once when a timer leaves the loop, to release its clientData.
using aeEventFinalizerProc = void(aeEventLoop *eventLoop, void *clientData);
using aeBeforeSleepProc = void(aeEventLoop *eventLoop);

// Registration of one descriptor. One clientData serves both procedures.
struct aeFileEvent {
    int mask;                // AE_NONE, AE_READABLE, AE_WRITABLE or both
    aeFileProc *rfileProc;   // meaningful only while mask has AE_READABLE
    aeFileProc *wfileProc;   // meaningful only while mask has AE_WRITABLE
    void *clientData;
};

struct aeTimeEvent {
    long long id;            // AE_DELETED_EVENT_ID once marked for removal
    long when_sec;           // absolute due time: seconds since the epoch
    long when_ms;            // and milliseconds 0-999
    aeTimeProc *timeProc;
    aeEventFinalizerProc *finalizerProc;  // may be null
    void *clientData;
    aeTimeEvent *next;
};

// A descriptor reported ready by the last poll.
struct aeFiredEvent {
    int fd;
    int mask;
};

struct aeEventLoop {
    int maxfd;                   // highest fd with a non-empty mask, -1 if none
    int setsize;                 // registrable descriptors are 0..setsize-1
    long long timeEventNextId;   // id of the next timer, from 0
    long lastTime;               // time(NULL) at the last timer pass (skew check)
    aeFileEvent *events;         // setsize slots, indexed by descriptor
    aeFiredEvent *fired;         // setsize slots, filled by each poll
    aeTimeEvent *timeEventHead;  // newest first
    int stop;                    // aeMain returns once set
    aeApiState *apidata;         // back-end state
    aeBeforeSleepProc *beforesleep;  // may be null
};

// Lifecycle. aeCreateEventLoop returns null when setsize is below 1 or when
// an allocation or the epoll instance fails (nothing is left behind).
// aeDeleteEventLoop closes the epoll instance, runs the finalizer of every
// timer still in the list (so each finalizer runs exactly once), and frees
// everything.
aeEventLoop *aeCreateEventLoop(int setsize);
void aeDeleteEventLoop(aeEventLoop *eventLoop);
void aeStop(aeEventLoop *eventLoop);

// Adds the bits of mask to fd's registration; proc becomes the read and/or
// write procedure for the bits requested, clientData replaces the previous
// one for both. AE_ERR with errno ERANGE when fd is outside 0..setsize-1,
// with the kernel's errno when epoll refuses (the slot is then unchanged).
int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc,
                      void *clientData);
// Removes the bits of mask; an empty remainder unregisters fd from epoll and
// lowers maxfd when fd was the highest. Unknown descriptors are ignored.
void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask);
// Registered mask of fd; 0 outside 0..setsize-1.
int aeGetFileEvents(aeEventLoop *eventLoop, int fd);

// Timer due milliseconds from now (negative counts as 0). Returns its id,
// or AE_ERR when the record cannot be allocated (the id is consumed anyway).
long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc,
                            void *clientData, aeEventFinalizerProc *finalizerProc);
// Marks the timer for removal; its finalizer runs at the next timer pass.
// Safe from inside any timer procedure, for any timer including itself.
// AE_ERR when no live timer has that id.
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id);

// One poll and dispatch. For each ready descriptor the read procedure runs
// first, then the write procedure (skipped when it is the same procedure and
// was just called); each check rereads the slot, so a procedure that removes
// a registration (its own or another descriptor's) stops calls for it in
// this pass. Each due timer runs at most once per pass; timers created
// during the pass wait for the next one. If the wall clock went backwards
// since the last pass, every timer becomes due. Returns the number of ready
// descriptors plus the number of timers run. Without AE_DONT_WAIT it sleeps
// until a descriptor is ready or the nearest timer is due (no limit when
// there is no timer to wait for).
int aeProcessEvents(aeEventLoop *eventLoop, int flags);

// Waits up to milliseconds (-1: no limit) for one descriptor. Returns the
// ready mask (AE_READABLE on input, AE_WRITABLE on output, error or hang-up),
// 0 on time-out, -1 on error (errno EBADF for a descriptor that is not open).
int aeWait(int fd, int mask, long long milliseconds);

// Clears stop, then until it is set: before-sleep procedure, one pass over
// all events.
void aeMain(aeEventLoop *eventLoop);
// "epoll".
const char *aeGetApiName();
void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep);

int aeGetSetSize(aeEventLoop *eventLoop);
// AE_ERR when setsize is below 1 or a registered descriptor would not fit
// (maxfd >= setsize), or on allocation failure (the loop is then unchanged).
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize);
