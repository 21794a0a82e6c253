#include "bio.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "adlist.h"
#include "assertion.h"
#include "server.h"
#include "zmalloc.h"

static pthread_t bio_threads[BIO_NUM_OPS];
static pthread_mutex_t bio_mutex[BIO_NUM_OPS];
static pthread_cond_t bio_newjob_cond[BIO_NUM_OPS];
static pthread_cond_t bio_step_cond[BIO_NUM_OPS];
static list *bio_jobs[BIO_NUM_OPS];
static unsigned long long bio_pending[BIO_NUM_OPS];

namespace {

// Scoped hold of one type's mutex.
class BioLock {
  public:
    explicit BioLock(int type) : mutex_(&bio_mutex[type]) { pthread_mutex_lock(mutex_); }
    ~BioLock() { pthread_mutex_unlock(mutex_); }
    BioLock(const BioLock &) = delete;
    BioLock &operator=(const BioLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

} // namespace

static void *bioProcessBackgroundJobs(void *arg);

size_t bioThreadStackSize(size_t def) {
    size_t stacksize = def;
    if (stacksize == 0) {
        stacksize = 1;
    }
    while (stacksize < BIO_THREAD_STACK_SIZE) {
        stacksize *= 2;
    }
    return stacksize;
}

void bioInit() {
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        pthread_mutex_init(&bio_mutex[j], nullptr);
        pthread_cond_init(&bio_newjob_cond[j], nullptr);
        pthread_cond_init(&bio_step_cond[j], nullptr);
        bio_jobs[j] = listCreate();
        bio_pending[j] = 0;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stacksize = 0;
    pthread_attr_getstacksize(&attr, &stacksize);
    pthread_attr_setstacksize(&attr, bioThreadStackSize(stacksize));

    for (int j = 0; j < BIO_NUM_OPS; j++) {
        // The type code travels in the pointer itself: no allocation to free.
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(j));
        if (pthread_create(&bio_threads[j], &attr, bioProcessBackgroundJobs, arg) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize Background Jobs.");
            exit(1);
        }
    }
    pthread_attr_destroy(&attr);
}

void bioCreateBackgroundJob(int type, void *arg1, void *arg2, void *arg3) {
    bio_job *job = static_cast<bio_job *>(zmalloc(sizeof(bio_job)));
    job->time = time(nullptr);
    job->arg1 = arg1;
    job->arg2 = arg2;
    job->arg3 = arg3;
    BioLock lock(type);
    listAddNodeTail(bio_jobs[type], job);
    bio_pending[type]++;
    pthread_cond_signal(&bio_newjob_cond[type]);
}

static void *bioProcessBackgroundJobs(void *arg) {
    int type = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Cancellation is only used by the crash report, which must be able to
    // stop a thread stuck in a system call.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    pthread_mutex_lock(&bio_mutex[type]);
    // The watchdog's SIGALRM must reach the main thread, whose stack it
    // reports.
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGALRM);
    int err = pthread_sigmask(SIG_BLOCK, &sigset, nullptr);
    if (err != 0) {
        serverLog(LL_WARNING, "Warning: can't mask SIGALRM in bio.c thread: %s", strerror(err));
    }

    while (true) {
        if (listLength(bio_jobs[type]) == 0) {
            pthread_cond_wait(&bio_newjob_cond[type], &bio_mutex[type]);
            continue;
        }
        // The node stays queued while the work runs, so the job counts as
        // pending until it is done.
        listNode *ln = listFirst(bio_jobs[type]);
        bio_job *job = static_cast<bio_job *>(listNodeValue(ln));
        pthread_mutex_unlock(&bio_mutex[type]);

        int fd = static_cast<int>(reinterpret_cast<intptr_t>(job->arg1));
        if (type == BIO_CLOSE_FILE) {
            close(fd);
        } else if (type == BIO_AOF_FSYNC) {
            fdatasync(fd);
        } else {
            serverPanic("Wrong job type in bioProcessBackgroundJobs().");
        }
        zfree(job);
        pthread_cond_broadcast(&bio_step_cond[type]);

        pthread_mutex_lock(&bio_mutex[type]);
        listDelNode(bio_jobs[type], ln);
        bio_pending[type]--;
    }
    return nullptr;
}

unsigned long long bioPendingJobsOfType(int type) {
    BioLock lock(type);
    return bio_pending[type];
}

void bioKillThreads() {
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        if (pthread_cancel(bio_threads[j]) == 0) {
            int err = pthread_join(bio_threads[j], nullptr);
            if (err != 0) {
                serverLog(LL_WARNING, "Bio thread for job type #%d can not be joined: %s", j, strerror(err));
            } else {
                serverLog(LL_WARNING, "Bio thread for job type #%d terminated", j);
            }
        }
    }
}
