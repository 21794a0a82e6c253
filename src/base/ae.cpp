#include "ae.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

#include "zmalloc.h"

// ---------------------------------------------------------------------------
// epoll back end. Level-triggered, so an event the dispatch loop does not get
// to (after a resize, say) is simply reported again by the next poll.

struct aeApiState {
    int epfd;
    epoll_event *events;  // setsize records, filled by epoll_wait
};

static int aeApiCreate(aeEventLoop *eventLoop) {
    auto *state = static_cast<aeApiState *>(zmalloc(sizeof(aeApiState)));
    if (state == nullptr) {
        return -1;
    }
    state->events = static_cast<epoll_event *>(
        zmalloc(sizeof(epoll_event) * static_cast<size_t>(eventLoop->setsize)));
    if (state->events == nullptr) {
        zfree(state);
        return -1;
    }
    state->epfd = epoll_create(1024);  // the size is only a hint to old kernels
    if (state->epfd == -1) {
        zfree(state->events);
        zfree(state);
        return -1;
    }
    eventLoop->apidata = state;
    return 0;
}

static void aeApiFree(aeEventLoop *eventLoop) {
    aeApiState *state = eventLoop->apidata;
    close(state->epfd);
    zfree(state->events);
    zfree(state);
}

static uint32_t aeApiInterest(int mask) {
    uint32_t ev = 0;
    if (mask & AE_READABLE) {
        ev |= EPOLLIN;
    }
    if (mask & AE_WRITABLE) {
        ev |= EPOLLOUT;
    }
    return ev;
}

static int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask) {
    aeApiState *state = eventLoop->apidata;
    int old = eventLoop->events[fd].mask;
    // A descriptor already known to epoll must be modified: adding it again
    // fails with EEXIST.
    int op = old == AE_NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_event ee = {};
    ee.events = aeApiInterest(old | mask);
    ee.data.fd = fd;
    if (epoll_ctl(state->epfd, op, fd, &ee) == -1) {
        return -1;
    }
    return 0;
}

static void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int remaining) {
    aeApiState *state = eventLoop->apidata;
    epoll_event ee = {};
    ee.events = aeApiInterest(remaining);
    ee.data.fd = fd;
    // The kernel's answer is ignored: the descriptor may already be closed,
    // which removed it from the epoll set anyway.
    if (remaining != AE_NONE) {
        (void)epoll_ctl(state->epfd, EPOLL_CTL_MOD, fd, &ee);
    } else {
        (void)epoll_ctl(state->epfd, EPOLL_CTL_DEL, fd, &ee);
    }
}

// Fills fired[] and returns the number of ready descriptors (0 on failure,
// including an interrupted wait).
static int aeApiPoll(aeEventLoop *eventLoop, int timeout_ms) {
    aeApiState *state = eventLoop->apidata;
    int n = epoll_wait(state->epfd, state->events, eventLoop->setsize, timeout_ms);
    if (n <= 0) {
        return 0;
    }
    for (int j = 0; j < n; j++) {
        const epoll_event &e = state->events[j];
        int mask = 0;
        if (e.events & EPOLLIN) {
            mask |= AE_READABLE;
        }
        // Errors and hang-ups surface through the write procedure, whose
        // write then fails and reports the condition.
        if (e.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            mask |= AE_WRITABLE;
        }
        eventLoop->fired[j].fd = e.data.fd;
        eventLoop->fired[j].mask = mask;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Loop lifecycle.

aeEventLoop *aeCreateEventLoop(int setsize) {
    if (setsize < 1) {
        return nullptr;
    }
    auto *eventLoop = static_cast<aeEventLoop *>(zmalloc(sizeof(aeEventLoop)));
    if (eventLoop == nullptr) {
        return nullptr;
    }
    size_t n = static_cast<size_t>(setsize);
    eventLoop->events = static_cast<aeFileEvent *>(zmalloc(sizeof(aeFileEvent) * n));
    eventLoop->fired = static_cast<aeFiredEvent *>(zmalloc(sizeof(aeFiredEvent) * n));
    eventLoop->apidata = nullptr;
    eventLoop->setsize = setsize;
    if (eventLoop->events == nullptr || eventLoop->fired == nullptr ||
        aeApiCreate(eventLoop) == -1) {
        zfree(eventLoop->events);
        zfree(eventLoop->fired);
        zfree(eventLoop);
        return nullptr;
    }
    eventLoop->maxfd = -1;
    eventLoop->timeEventNextId = 0;
    eventLoop->lastTime = static_cast<long>(time(nullptr));
    eventLoop->timeEventHead = nullptr;
    eventLoop->stop = 0;
    eventLoop->beforesleep = nullptr;
    for (int i = 0; i < setsize; i++) {
        eventLoop->events[i] = aeFileEvent{AE_NONE, nullptr, nullptr, nullptr};
    }
    return eventLoop;
}

void aeDeleteEventLoop(aeEventLoop *eventLoop) {
    aeApiFree(eventLoop);
    // Popped from the head one by one, so a timer a finalizer creates is
    // released too.
    while (eventLoop->timeEventHead != nullptr) {
        aeTimeEvent *te = eventLoop->timeEventHead;
        eventLoop->timeEventHead = te->next;
        if (te->finalizerProc != nullptr) {
            te->finalizerProc(eventLoop, te->clientData);
        }
        zfree(te);
    }
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    zfree(eventLoop);
}

void aeStop(aeEventLoop *eventLoop) {
    eventLoop->stop = 1;
}

int aeGetSetSize(aeEventLoop *eventLoop) {
    return eventLoop->setsize;
}

int aeResizeSetSize(aeEventLoop *eventLoop, int setsize) {
    if (setsize == eventLoop->setsize) {
        return AE_OK;
    }
    if (setsize < 1 || eventLoop->maxfd >= setsize) {
        return AE_ERR;
    }
    // Fresh arrays first, so a failed allocation leaves the loop as it was.
    size_t n = static_cast<size_t>(setsize);
    auto *events = static_cast<aeFileEvent *>(zmalloc(sizeof(aeFileEvent) * n));
    auto *fired = static_cast<aeFiredEvent *>(zmalloc(sizeof(aeFiredEvent) * n));
    auto *epevents = static_cast<epoll_event *>(zmalloc(sizeof(epoll_event) * n));
    if (events == nullptr || fired == nullptr || epevents == nullptr) {
        zfree(events);
        zfree(fired);
        zfree(epevents);
        return AE_ERR;
    }
    // Slots above maxfd are all empty, so only 0..maxfd carry over.
    int keep = eventLoop->maxfd + 1;
    if (keep > 0) {
        memcpy(events, eventLoop->events, sizeof(aeFileEvent) * static_cast<size_t>(keep));
    }
    for (int i = keep; i < setsize; i++) {
        events[i] = aeFileEvent{AE_NONE, nullptr, nullptr, nullptr};
    }
    // The fired records of a pass in progress stay readable up to the
    // smaller size; the dispatch loop stops at the new size.
    int firedKeep = setsize < eventLoop->setsize ? setsize : eventLoop->setsize;
    memcpy(fired, eventLoop->fired, sizeof(aeFiredEvent) * static_cast<size_t>(firedKeep));
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    zfree(eventLoop->apidata->events);
    eventLoop->events = events;
    eventLoop->fired = fired;
    eventLoop->apidata->events = epevents;
    eventLoop->setsize = setsize;
    return AE_OK;
}

// ---------------------------------------------------------------------------
// File events.

int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc,
                      void *clientData) {
    if (fd < 0 || fd >= eventLoop->setsize) {
        errno = ERANGE;
        return AE_ERR;
    }
    if (aeApiAddEvent(eventLoop, fd, mask) == -1) {
        return AE_ERR;
    }
    aeFileEvent *fe = &eventLoop->events[fd];
    fe->mask |= mask;
    if (mask & AE_READABLE) {
        fe->rfileProc = proc;
    }
    if (mask & AE_WRITABLE) {
        fe->wfileProc = proc;
    }
    fe->clientData = clientData;
    if (fd > eventLoop->maxfd) {
        eventLoop->maxfd = fd;
    }
    return AE_OK;
}

void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask) {
    if (fd < 0 || fd >= eventLoop->setsize) {
        return;
    }
    aeFileEvent *fe = &eventLoop->events[fd];
    if (fe->mask == AE_NONE) {
        return;
    }
    int remaining = fe->mask & ~mask;
    aeApiDelEvent(eventLoop, fd, remaining);
    fe->mask = remaining;
    if (remaining == AE_NONE && fd == eventLoop->maxfd) {
        int j = eventLoop->maxfd - 1;
        while (j >= 0 && eventLoop->events[j].mask == AE_NONE) {
            j--;
        }
        eventLoop->maxfd = j;
    }
}

int aeGetFileEvents(aeEventLoop *eventLoop, int fd) {
    if (fd < 0 || fd >= eventLoop->setsize) {
        return 0;
    }
    return eventLoop->events[fd].mask;
}

// ---------------------------------------------------------------------------
// Timers.

static void aeGetTime(long *seconds, long *milliseconds) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    *seconds = static_cast<long>(tv.tv_sec);
    *milliseconds = static_cast<long>(tv.tv_usec / 1000);
}

static void aeAddMillisecondsToNow(long long milliseconds, long *sec, long *ms) {
    // A negative delay would put when_ms outside 0-999 and break the due
    // comparison; it means "as soon as possible" anyway.
    if (milliseconds < 0) {
        milliseconds = 0;
    }
    long cur_sec, cur_ms;
    aeGetTime(&cur_sec, &cur_ms);
    long when_sec = cur_sec + static_cast<long>(milliseconds / 1000);
    long when_ms = cur_ms + static_cast<long>(milliseconds % 1000);
    if (when_ms >= 1000) {
        when_sec++;
        when_ms -= 1000;
    }
    *sec = when_sec;
    *ms = when_ms;
}

long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc,
                            void *clientData, aeEventFinalizerProc *finalizerProc) {
    long long id = eventLoop->timeEventNextId++;
    auto *te = static_cast<aeTimeEvent *>(zmalloc(sizeof(aeTimeEvent)));
    if (te == nullptr) {
        return AE_ERR;
    }
    te->id = id;
    aeAddMillisecondsToNow(milliseconds, &te->when_sec, &te->when_ms);
    te->timeProc = proc;
    te->finalizerProc = finalizerProc;
    te->clientData = clientData;
    te->next = eventLoop->timeEventHead;
    eventLoop->timeEventHead = te;
    return id;
}

int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id) {
    if (id < 0) {
        return AE_ERR;  // never a live timer; -1 would match marked records
    }
    for (aeTimeEvent *te = eventLoop->timeEventHead; te != nullptr; te = te->next) {
        if (te->id == id) {
            te->id = AE_DELETED_EVENT_ID;
            return AE_OK;
        }
    }
    return AE_ERR;
}

// The earliest timer; on equal times the first in the list. The list is
// unsorted, so this is linear: the server keeps very few timers.
static aeTimeEvent *aeSearchNearestTimer(aeEventLoop *eventLoop) {
    aeTimeEvent *nearest = nullptr;
    for (aeTimeEvent *te = eventLoop->timeEventHead; te != nullptr; te = te->next) {
        if (nearest == nullptr || te->when_sec < nearest->when_sec ||
            (te->when_sec == nearest->when_sec && te->when_ms < nearest->when_ms)) {
            nearest = te;
        }
    }
    return nearest;
}

static int processTimeEvents(aeEventLoop *eventLoop) {
    int processed = 0;
    long now = static_cast<long>(time(nullptr));

    // A clock moved backwards could hold timers for as long as it moved;
    // firing everything early once is the lesser harm.
    if (now < eventLoop->lastTime) {
        for (aeTimeEvent *te = eventLoop->timeEventHead; te != nullptr; te = te->next) {
            te->when_sec = 0;
        }
    }
    eventLoop->lastTime = now;

    // Timers created by a procedure during this pass get higher ids and wait
    // for the next pass, so a procedure that re-creates itself cannot keep
    // the pass going forever.
    long long maxId = eventLoop->timeEventNextId - 1;
    aeTimeEvent *prev = nullptr;
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te != nullptr) {
        if (te->id == AE_DELETED_EVENT_ID) {
            // A finalizer run earlier in this pass may have pushed new timers
            // in front of te while prev was still null.
            if (prev == nullptr && eventLoop->timeEventHead != te) {
                prev = eventLoop->timeEventHead;
                while (prev->next != te) {
                    prev = prev->next;
                }
            }
            aeTimeEvent *next = te->next;
            if (prev == nullptr) {
                eventLoop->timeEventHead = next;
            } else {
                prev->next = next;
            }
            if (te->finalizerProc != nullptr) {
                te->finalizerProc(eventLoop, te->clientData);
            }
            zfree(te);
            te = next;
            continue;
        }
        if (te->id > maxId) {
            prev = te;
            te = te->next;
            continue;
        }
        long now_sec, now_ms;
        aeGetTime(&now_sec, &now_ms);
        if (now_sec > te->when_sec || (now_sec == te->when_sec && now_ms >= te->when_ms)) {
            // Deletion is only ever a mark, so te stays valid across the
            // call whatever the procedure deletes or creates.
            int retval = te->timeProc(eventLoop, te->id, te->clientData);
            processed++;
            if (retval != AE_NOMORE) {
                aeAddMillisecondsToNow(retval, &te->when_sec, &te->when_ms);
            } else {
                te->id = AE_DELETED_EVENT_ID;
            }
        }
        prev = te;
        te = te->next;
    }
    return processed;
}

// ---------------------------------------------------------------------------
// Dispatch.

int aeProcessEvents(aeEventLoop *eventLoop, int flags) {
    if (!(flags & AE_TIME_EVENTS) && !(flags & AE_FILE_EVENTS)) {
        return 0;
    }
    int processed = 0;

    // With no descriptor the poll still serves as the sleep until the next
    // timer.
    if (eventLoop->maxfd != -1 || ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT))) {
        int timeout_ms = -1;
        aeTimeEvent *shortest = nullptr;
        if ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT)) {
            shortest = aeSearchNearestTimer(eventLoop);
        }
        if (flags & AE_DONT_WAIT) {
            timeout_ms = 0;
        } else if (shortest != nullptr) {
            long now_sec, now_ms;
            aeGetTime(&now_sec, &now_ms);
            long long ms = static_cast<long long>(shortest->when_sec - now_sec) * 1000 +
                           shortest->when_ms - now_ms;
            if (ms <= 0) {
                timeout_ms = 0;
            } else if (ms > INT_MAX) {
                timeout_ms = INT_MAX;
            } else {
                timeout_ms = static_cast<int>(ms);
            }
        }

        int numevents = aeApiPoll(eventLoop, timeout_ms);
        for (int j = 0; j < numevents; j++) {
            // A procedure may have shrunk the set (and the fired array with
            // it); what is left unserved is reported again by the next poll.
            if (j >= eventLoop->setsize) {
                break;
            }
            int fd = eventLoop->fired[j].fd;
            int mask = eventLoop->fired[j].mask;
            if (fd >= eventLoop->setsize) {
                continue;
            }
            // The slot is reread before each call: the arrays may move and a
            // procedure may remove registrations.
            aeFileEvent *fe = &eventLoop->events[fd];
            bool rfired = false;
            if (fe->mask & mask & AE_READABLE) {
                rfired = true;
                fe->rfileProc(eventLoop, fd, fe->clientData, mask);
            }
            if (fd >= eventLoop->setsize) {
                continue;
            }
            fe = &eventLoop->events[fd];
            if (fe->mask & mask & AE_WRITABLE) {
                if (!rfired || fe->wfileProc != fe->rfileProc) {
                    fe->wfileProc(eventLoop, fd, fe->clientData, mask);
                }
            }
            processed++;
        }
    }

    if (flags & AE_TIME_EVENTS) {
        processed += processTimeEvents(eventLoop);
    }
    return processed;
}

int aeWait(int fd, int mask, long long milliseconds) {
    pollfd pfd = {};
    pfd.fd = fd;
    if (mask & AE_READABLE) {
        pfd.events |= POLLIN;
    }
    if (mask & AE_WRITABLE) {
        pfd.events |= POLLOUT;
    }
    int timeout;
    if (milliseconds < 0) {
        timeout = -1;
    } else if (milliseconds > INT_MAX) {
        timeout = INT_MAX;
    } else {
        timeout = static_cast<int>(milliseconds);
    }
    int retval = poll(&pfd, 1, timeout);
    if (retval != 1) {
        return retval;  // 0 on time-out, -1 on error
    }
    // A descriptor that is not open is an error, not a time-out: a caller
    // polling in a loop would otherwise wait forever on it.
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    int retmask = 0;
    if (pfd.revents & POLLIN) {
        retmask |= AE_READABLE;
    }
    if (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) {
        retmask |= AE_WRITABLE;
    }
    return retmask;
}

void aeMain(aeEventLoop *eventLoop) {
    eventLoop->stop = 0;
    while (!eventLoop->stop) {
        if (eventLoop->beforesleep != nullptr) {
            eventLoop->beforesleep(eventLoop);
        }
        aeProcessEvents(eventLoop, AE_ALL_EVENTS);
    }
}

const char *aeGetApiName() {
    return "epoll";
}

void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep) {
    eventLoop->beforesleep = beforesleep;
}
