/*
 * Writes job records to an append only file, replays it at start-up, checks it without loading and
 * compacts it in a forked child. feedAppendOnlyFile encodes a record into server.aof_buf, which
 * flushAppendOnlyFile later writes and syncs by policy; while a rewrite child runs, the same bytes
 * also go into a rewrite buffer. The child writes a snapshot of its jobs plus the diff it reads
 * from a pipe, then the parent appends what is left and renames the result into place. The phases
 * share the global server struct, where an aof_child_pid other than -1 means a rewrite is running.
 */
#include "aof.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adlist.h"
#include "ae.h"
#include "anet.h"
#include "bio.h"
#include "cluster.h"
#include "config.h"
#include "debug.h"
#include "fileio.h"
#include "dict.h"
#include "job.h"
#include "latency.h"
#include "networking.h"
#include "object.h"
#include "rio.h"
#include "server.h"
#include "syncio.h"
#include "util.h"
#include "zmalloc.h"

// Disk operations on the main thread are timed for the latency monitor only
// while it is on, so the clock is not read on every write otherwise.
static long long aofLatencyStart() {
    return server.latency_monitor_threshold ? mstime() : 0;
}

// Takes the value aofLatencyStart returned. Both test the threshold, so it must not change between
// the two calls: a start of 0 with the monitor on by now would report the whole clock value as the
// duration.
static void aofLatencyEnd(const char *event, long long start) {
    if (server.latency_monitor_threshold) {
        latencyAddSampleIfNeeded(event, mstime() - start);
    }
}


// Microseconds as seconds, for the log lines.
static double usToSeconds(long long us) {
    return static_cast<double>(us) / 1000000;
}

static double bytesToMB(size_t bytes) {
    return static_cast<double>(bytes) / (1024 * 1024);
}

// ---------------------------------------------------------------------------
// Rewrite buffer: records produced while a rewrite child runs, in 10 MB
// blocks, streamed to the child while it accepts them.

static void aofChildWriteDiffData(aeEventLoop *el, int fd, void *privdata, int mask);

// Ends with an empty list, not a null pointer, because the append, the pipe handler and the final
// write use the list without a null test. It must therefore have run before the first record is
// fed to a child. Each block is a single zmalloc allocation, so zfree is enough to release it.
void aofRewriteBufferReset() {
    if (server.aof_rewrite_buf_blocks) {
        listRelease(server.aof_rewrite_buf_blocks);
    }
    server.aof_rewrite_buf_blocks = listCreate();
    listSetFreeMethod(server.aof_rewrite_buf_blocks, zfree);
}

// Adds up the bytes still waiting, not the capacity of the blocks, so a block the pipe handler has
// partly sent counts with its remainder only. The list is walked on each call.
unsigned long aofRewriteBufferSize() {
    unsigned long size = 0;
    if (server.aof_rewrite_buf_blocks == nullptr) {
        return 0;
    }
    listIter li;
    listRewind(server.aof_rewrite_buf_blocks, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        size += static_cast<aofrwblock *>(listNodeValue(ln))->used;
    }
    return size;
}

// Sends from the head of the list until the pipe is full, the list is empty or the child has asked
// for the end. In the last two cases the event is removed, since a writable pipe would otherwise
// wake the loop again and again with nothing to send; aofRewriteBufferAppend registers it again
// when needed.
static void aofChildWriteDiffData(aeEventLoop * /*el*/, int /*fd*/, void * /*privdata*/, int /*mask*/) {
    while (true) {
        listNode *ln = listFirst(server.aof_rewrite_buf_blocks);
        aofrwblock *block = ln ? static_cast<aofrwblock *>(listNodeValue(ln)) : nullptr;
        if (server.aof_stop_sending_diff || block == nullptr) {
            aeDeleteFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE);
            return;
        }
        if (block->used > 0) {
            ssize_t nwritten = write(server.aof_pipe_write_data_to_child, block->buf, block->used);
            if (nwritten <= 0) {
                // The pipe is full: wait for the next writability.
                return;
            }
            // Unsent bytes are kept at the start of the block, so the next write can begin at buf.
            // With 1000 bytes used and 400 written, 600 move to the front, used becomes 600 and
            // free grows by 400, which the append can fill again if this is also the last block.
            memmove(block->buf, block->buf + nwritten, block->used - static_cast<unsigned long>(nwritten));
            block->used -= static_cast<unsigned long>(nwritten);
            block->free += static_cast<unsigned long>(nwritten);
        }
        if (block->used == 0) {
            listDelNode(server.aof_rewrite_buf_blocks, ln);
        }
    }
}

// Fills the last block first and opens a new one for the rest, so a record may straddle two
// blocks. That does no harm, because the blocks are sent and written as one byte stream in list
// order. With 3 bytes free and a record of 10, 3 are copied, a block is added, and the next turn
// copies the other 7.
void aofRewriteBufferAppend(const unsigned char *s, unsigned long len) {
    listNode *ln = listLast(server.aof_rewrite_buf_blocks);
    aofrwblock *block = ln ? static_cast<aofrwblock *>(listNodeValue(ln)) : nullptr;
    while (len) {
        if (block) {
            unsigned long thislen = (block->free < len) ? block->free : len;
            if (thislen) {
                memcpy(block->buf + block->used, s, thislen);
                block->used += thislen;
                block->free -= thislen;
                s += thislen;
                len -= thislen;
            }
        }
        if (len) {
            block = static_cast<aofrwblock *>(zmalloc(sizeof(aofrwblock)));
            block->free = AOF_RW_BUF_BLOCK_SIZE;
            block->used = 0;
            listAddNodeTail(server.aof_rewrite_buf_blocks, block);
            unsigned long numblocks = listLength(server.aof_rewrite_buf_blocks);
            // Keeps the log quiet while the backlog grows: the first line comes at 9 blocks (9 + 1
            // is divisible by 10), the next at 19, and at 99 blocks the level rises to a warning.
            if (((numblocks + 1) % 10) == 0) {
                int level = ((numblocks + 1) % 100) == 0 ? LL_WARNING : LL_NOTICE;
                serverLog(level, "Background AOF buffer size: %lu MB", aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }
    // Registered after the data is in the list, because the handler removes itself when it finds
    // the list empty. Once aof_stop_sending_diff is set, the handler leaves at its first call and
    // the blocks stay here for aofRewriteBufferWrite.
    if (aeGetFileEvents(server.el, server.aof_pipe_write_data_to_child) == 0) {
        aeCreateFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE, aofChildWriteDiffData,
                          nullptr);
    }
}

// Writes what the child did not take to the finished file, in order. A partial write counts as
// failure, since the caller then gives up the new file altogether. The blocks are left in the
// list, so the caller can still log their size; aofRewriteBufferReset frees them.
ssize_t aofRewriteBufferWrite(int fd) {
    ssize_t count = 0;
    listIter li;
    listRewind(server.aof_rewrite_buf_blocks, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        aofrwblock *block = static_cast<aofrwblock *>(listNodeValue(ln));
        if (block->used) {
            ssize_t nwritten = write(fd, block->buf, block->used);
            if (nwritten != static_cast<ssize_t>(block->used)) {
                // A write that returns 0 sets no errno, yet the caller logs strerror(errno), so a
                // value is supplied.
                if (nwritten == 0) {
                    errno = EIO;
                }
                return -1;
            }
            count += nwritten;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Records and writing.

sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv) {
    // Encodes the arguments with a count line and a length before each one, so they may hold
    // arbitrary bytes. DELJOB with the argument abc becomes *2, $6, DELJOB, $3, abc, each followed
    // by CR LF. The buffer holds header lines only: a marker, at most 20 characters of a 64-bit
    // number and the line end, well within 32 bytes.
    char buf[32];
    buf[0] = '*';
    int len = 1 + ll2string(buf + 1, sizeof(buf) - 1, argc);
    buf[len++] = '\r';
    buf[len++] = '\n';
    dst = sdscatlen(dst, buf, static_cast<size_t>(len));
    for (int j = 0; j < argc; j++) {
        robj *o = getDecodedObject(argv[j]);
        sds text = objectSds(o);
        buf[0] = '$';
        len = 1 + ll2string(buf + 1, sizeof(buf) - 1, static_cast<long long>(sdslen(text)));
        buf[len++] = '\r';
        buf[len++] = '\n';
        dst = sdscatlen(dst, buf, static_cast<size_t>(len));
        dst = sdscatlen(dst, text, sdslen(text));
        dst = sdscatlen(dst, "\r\n", 2);
        decrRefCount(o);
    }
    return dst;
}

void feedAppendOnlyFile(robj **argv, int argc) {
    sds buf = catAppendOnlyGenericCommand(sdsempty(), argc, argv);
    // In AOF_WAIT_REWRITE a record does not enter aof_buf, because the file on disk is not yet the
    // AOF. If no child runs at that moment either, the record is written nowhere, and the snapshot
    // of the next child carries its effect instead.
    if (server.aof_state == AOF_ON) {
        server.aof_buf = sdscatlen(server.aof_buf, buf, sdslen(buf));
    }
    // The child holds a snapshot from before this record: it gets the
    // record through the rewrite buffer, whatever the AOF state.
    if (server.aof_child_pid != -1) {
        aofRewriteBufferAppend(reinterpret_cast<const unsigned char *>(buf), sdslen(buf));
    }
    sdsfree(buf);
}

// The descriptor number itself travels in the pointer argument, so there is nothing to allocate or
// free.
void aof_background_fsync(int fd) {
    bioCreateBackgroundJob(BIO_AOF_FSYNC, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), nullptr, nullptr);
}

// When a write error was last logged.
static time_t last_write_error_log = 0;

// Writes the whole buffer with one write call, then syncs as the policy asks. A non-zero force
// skips the wait for a pending background fsync and nothing else. After a failed write the
// unwritten records stay in aof_buf and a later call tries them again, unless the policy is
// 'always', which ends the process.
void flushAppendOnlyFile(int force) {
    if (sdslen(server.aof_buf) == 0) {
        return;
    }
    int sync_in_progress = 0;
    if (server.aof_fsync_policy == AOF_FSYNC_EVERYSEC) {
        sync_in_progress = bioPendingJobsOfType(BIO_AOF_FSYNC) != 0;
    }
    if (server.aof_fsync_policy == AOF_FSYNC_EVERYSEC && !force && sync_in_progress) {
        // A write(2) to a file being fdatasync'ed blocks: give the fsync a
        // short grace before writing anyway.
        if (server.aof_flush_postponed_start == 0) {
            server.aof_flush_postponed_start = server.unixtime;
            return;
        }
        // The first postponed call stores the time and the following ones return until
        // AOF_MAX_FSYNC_POSTPONE seconds have gone by; then the write goes ahead and counts as
        // delayed. The start time is reset to 0 after each write, so every postponement gets its
        // full grace.
        if (server.unixtime - server.aof_flush_postponed_start < AOF_MAX_FSYNC_POSTPONE) {
            return;
        }
        server.aof_delayed_fsync++;
        serverLog(LL_NOTICE, "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF buffer "
                             "without waiting for fsync to complete, this may slow down Tarnex.");
    }

    long long write_start = aofLatencyStart();
    ssize_t nwritten = write(server.aof_fd, server.aof_buf, sdslen(server.aof_buf));
    // Saved at once, because the clock and latency calls that follow may overwrite errno before it
    // is logged and stored.
    int write_errno = errno;
    if (server.latency_monitor_threshold) {
        long long took = mstime() - write_start;
        if (sync_in_progress) {
            latencyAddSampleIfNeeded("aof-write-pending-fsync", took);
        } else if (server.aof_child_pid != -1) {
            latencyAddSampleIfNeeded("aof-write-active-child", took);
        } else {
            latencyAddSampleIfNeeded("aof-write-alone", took);
        }
        latencyAddSampleIfNeeded("aof-write", took);
    }
    server.aof_flush_postponed_start = 0;

    if (nwritten != static_cast<ssize_t>(sdslen(server.aof_buf))) {
        int can_log = 0;
        if ((server.unixtime - last_write_error_log) > AOF_WRITE_LOG_ERROR_RATE) {
            can_log = 1;
            last_write_error_log = server.unixtime;
        }
        if (nwritten == -1) {
            if (can_log) {
                serverLog(LL_WARNING, "Error writing to the AOF file: %s", strerror(write_errno));
            }
            // Kept even when the log line is suppressed: MISCONF reports it.
            server.aof_last_write_errno = write_errno;
        } else {
            if (can_log) {
                serverLog(LL_WARNING, "Short write while writing to the AOF file: (nwritten=%lld, expected=%lld)",
                          static_cast<long long>(nwritten), static_cast<long long>(sdslen(server.aof_buf)));
            }
            // Cuts the file back to its length before this write, which is why aof_current_size
            // must match the real length at all times. With 1000 bytes in the file and 120 of 300
            // written, the file returns to 1000 and all 300 are retried. A half record left in the
            // middle would make the loader stop there.
            if (ftruncate(server.aof_fd, server.aof_current_size) == -1) {
                if (can_log) {
                    serverLog(LL_WARNING,
                              "Could not remove short write from the append-only file.  Tarnex may refuse to load "
                              "the AOF the next time it starts.  ftruncate: %s",
                              strerror(errno));
                }
            } else {
                // The partial record is gone from the file: retry it whole.
                nwritten = -1;
            }
            server.aof_last_write_errno = ENOSPC;
        }

        if (server.aof_fsync_policy == AOF_FSYNC_ALWAYS) {
            // Replies promised durability for these records: we cannot go on.
            serverLog(LL_WARNING,
                      "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting...");
            exit(1);
        }
        server.aof_last_write_status = C_ERR;
        // Reached with a positive count only when the partial bytes could not be cut off. They
        // then count as written: in a 1000 byte file with 120 of 300 bytes written, the size
        // becomes 1120, and the buffer keeps the last 180, so the next write completes the record.
        if (nwritten > 0) {
            server.aof_current_size += nwritten;
            sdsrange(server.aof_buf, static_cast<int>(nwritten), -1);
        }
        return;
    }

    if (server.aof_last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF write error looks solved, Tarnex can write again.");
        server.aof_last_write_status = C_OK;
    }
    server.aof_current_size += nwritten;

    // The sum is the allocated room of the string. A small buffer is emptied and used again, while
    // one that a burst has made large is freed, so its memory is not held for good.
    if ((sdslen(server.aof_buf) + sdsavail(server.aof_buf)) < AOF_BUF_REUSE_MAX) {
        sdsclear(server.aof_buf);
    } else {
        sdsfree(server.aof_buf);
        server.aof_buf = sdsempty();
    }

    // Stands before both sync branches, so with this option neither policy syncs while a child
    // runs. aof_last_fsync keeps its old value meanwhile, so under 'everysec' the first flush with
    // data after the child ends syncs again if the second has changed.
    if (server.aof_no_fsync_on_rewrite && server.aof_child_pid != -1) {
        return;
    }
    if (server.aof_fsync_policy == AOF_FSYNC_ALWAYS) {
        // The replies of this iteration promise these records are on the
        // disk: a failed sync cannot be retried (the kernel may have
        // dropped the dirty pages), so it ends the process like a failed
        // write.
        long long sync_start = aofLatencyStart();
        if (fdatasync(server.aof_fd) == -1) {
            serverLog(LL_WARNING, "Can't sync the AOF file when the AOF fsync policy is 'always': %s. Exiting...",
                      strerror(errno));
            exit(1);
        }
        aofLatencyEnd("aof-fsync-always", sync_start);
        server.aof_last_fsync = server.unixtime;
    } else if (server.aof_fsync_policy == AOF_FSYNC_EVERYSEC && server.unixtime > server.aof_last_fsync) {
        // A write that went ahead during a pending fsync does not queue another behind it.
        // unixtime counts whole seconds, so this branch queues at most one fsync per second.
        if (!sync_in_progress) {
            aof_background_fsync(server.aof_fd);
        }
        server.aof_last_fsync = server.unixtime;
    }
}

const char *aofGetStateString() {
    switch (server.aof_state) {
    case AOF_OFF: return "off";
    case AOF_ON: return "on";
    case AOF_WAIT_REWRITE: return "wait-rewrite";
    default: return "unknown";
    }
}

// Reads the real length after the file behind aof_fd was loaded or replaced; between such events
// flushAppendOnlyFile keeps the figure by adding what it wrote. If fstat fails, the old figure
// stays.
void aofUpdateCurrentSize() {
    struct stat sb;
    long long start = aofLatencyStart();
    int rc = fstat(server.aof_fd, &sb);
    aofLatencyEnd("aof-fstat", start);
    if (rc == -1) {
        serverLog(LL_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
        return;
    }
    server.aof_current_size = sb.st_size;
}

// Opening the file is not enough to switch the AOF on, because it lacks the jobs already in
// memory. A background rewrite supplies them, and the state stays AOF_WAIT_REWRITE until
// backgroundRewriteInstall makes it AOF_ON. If a rewrite child is already running, the rewrite is
// refused and this returns C_ERR, with the descriptor closed again and the state still AOF_OFF.
int startAppendOnly() {
    server.aof_last_fsync = server.unixtime;
    server.aof_fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    serverAssert(server.aof_state == AOF_OFF);
    if (server.aof_fd == -1) {
        serverLog(LL_WARNING, "Tarnex needs to enable the AOF but can't open the append only file: %s",
                  strerror(errno));
        return C_ERR;
    }
    // The name of a file just created is durable only with its directory.
    if (fsyncParentDir(server.aof_filename) == -1) {
        serverLog(LL_WARNING, "Error syncing the directory of the append only file: %s", strerror(errno));
    }
    if (rewriteAppendOnlyFileBackground() == C_ERR) {
        close(server.aof_fd);
        server.aof_fd = -1;
        serverLog(LL_WARNING, "Tarnex needs to enable the AOF but can't trigger a background AOF rewrite "
                              "operation. Check the above logs for more info about the error.");
        return C_ERR;
    }
    server.aof_state = AOF_WAIT_REWRITE;
    return C_OK;
}

// Kills a running rewrite child and forgets everything about it.
static void killAppendOnlyChild(int wait_for_it) {
    serverLog(LL_NOTICE, "Killing running AOF rewrite child: %ld", static_cast<long>(server.aof_child_pid));
    // Waiting for the child before its temporary file is removed keeps it from creating the file
    // again afterwards. The loop repeats waitpid when a signal interrupts it. The pid is cleared
    // only after aofRemoveTempFile, which builds the file name from it.
    if (kill(server.aof_child_pid, SIGUSR1) != -1 && wait_for_it) {
        int statloc;
        while (waitpid(server.aof_child_pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    aofRewriteBufferReset();
    aofRemoveTempFile(server.aof_child_pid);
    server.aof_child_pid = -1;
    server.aof_rewrite_time_start = -1;
    aofClosePipes();
    updateDictResizePolicy();
}

// The order matters: the forced flush needs the open descriptor, and the sync must cover what the
// flush wrote before the descriptor is closed. The child is killed last and waited for, so that it
// cannot deliver a file for an AOF that is now off.
void stopAppendOnly() {
    serverAssert(server.aof_state != AOF_OFF);
    flushAppendOnlyFile(1);
    fdatasync(server.aof_fd);
    close(server.aof_fd);
    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_state = AOF_OFF;
    if (server.aof_child_pid != -1) {
        killAppendOnlyChild(1);
    }
}

// ---------------------------------------------------------------------------
// Loading.

// One header line without its line end, or a read status.
static int aofReadLine(FILE *fp, char *buf, size_t buflen) {
    // The text keeps its newline: aofReadRecord looks for it to tell a whole line from one the
    // file ends in, and aofParseHeaderNumber strips it. End of file counts as a short read,
    // because this is called for lines inside a record, where the file may not end.
    if (fgets(buf, static_cast<int>(buflen), fp) == nullptr) {
        return ferror(fp) ? AOF_READ_IOERR : AOF_READ_SHORT;
    }
    return AOF_READ_OK;
}

// The decimal number of a header line after its first character, with the
// line end (if any) removed. 0 when it is not a number.
static int aofParseHeaderNumber(const char *line, long long *value) {
    // For "*12" with CR LF the length goes from 5 to 3 and string2ll gets the two characters 12. A
    // lone newline is accepted as line end too. A marker without a digit leaves a length of 1 and
    // gives 0. The marker itself is not tested here; the caller has done that.
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
        len--;
    }
    if (len > 0 && line[len - 1] == '\r') {
        len--;
    }
    if (len < 2) {
        return 0;
    }
    return string2ll(line + 1, len - 1, value);
}

// Also called with a null array and a count of 0, when a record fails at its first length line.
static void aofFreeRecordArgs(sds *argv, int argc) {
    for (int j = 0; j < argc; j++) {
        sdsfree(argv[j]);
    }
    zfree(argv);
}

// An unknown position gives 0, so that a length above 0 then counts as cut, rather than being
// allocated without a bound.
static off_t aofBytesLeft(FILE *fp, off_t file_size) {
    off_t pos = ftello(fp);
    if (pos < 0 || pos > file_size) {
        return 0;
    }
    return file_size - pos;
}

// Reads one record from the current position. AOF_READ_EOF comes back only at a record boundary; a
// file that ends further on gives AOF_READ_SHORT, which the loader may repair by truncating, and
// malformed text gives AOF_READ_FORMAT, which it does not repair. On AOF_READ_OK the caller owns
// the array and its strings; on other results they are freed here and the outputs are not touched.
int aofReadRecord(FILE *fp, off_t file_size, int *argc_out, sds **argv_out, decodeError *err) {
    decodeError unused;
    if (err == nullptr) {
        err = &unused;
    }
    char line[AOF_LOAD_LINE_MAX + 1];
    if (fgets(line, sizeof(line), fp) == nullptr) {
        if (ferror(fp)) {
            return AOF_READ_IOERR;
        }
        return AOF_READ_EOF;
    }
    if (line[0] != '*') {
        *err = {.field = "count line", .reason = "does not start with '*'"};
        return AOF_READ_FORMAT;
    }
    // Just the marker was written before the file ended, so this is a cut record and not a
    // malformed one. A count cut in mid-number, such as *1 left of *12, still parses; the missing
    // length line then reports the short read.
    if (line[1] == '\0') {
        *err = {.field = "count line", .reason = "is cut short"};
        return AOF_READ_SHORT;
    }
    long long count;
    // The upper limit is INT_MAX because the arguments are counted in an int. A count of 0 is
    // rejected, so callers can rely on argv[0].
    if (!aofParseHeaderNumber(line, &count) || count < 1 || count > INT_MAX) {
        *err = {.field = "argument count", .reason = "is not a number from 1 up"};
        return AOF_READ_FORMAT;
    }

    // The array grows as arguments arrive, so a damaged count cannot size
    // an allocation: the file runs out first.
    int argc = 0;
    int cap = 0;
    sds *argv = nullptr;
    for (long long j = 0; j < count; j++) {
        int rc = aofReadLine(fp, line, sizeof(line));
        if (rc != AOF_READ_OK) {
            *err = {.field = "length line", .reason = "is missing"};
            aofFreeRecordArgs(argv, argc);
            return rc;
        }
        if (line[0] != '$') {
            *err = {.field = "length line", .reason = "does not start with '$'"};
            aofFreeRecordArgs(argv, argc);
            return AOF_READ_FORMAT;
        }
        // A header line the file ends in the middle of is a cut record,
        // even when nothing of its number made it to the disk.
        if (strchr(line, '\n') == nullptr && feof(fp)) {
            *err = {.field = "length line", .reason = "is cut short"};
            aofFreeRecordArgs(argv, argc);
            return AOF_READ_SHORT;
        }
        long long len;
        if (!aofParseHeaderNumber(line, &len) || len < 0) {
            *err = {.field = "argument length", .reason = "is not a number from 0 up"};
            aofFreeRecordArgs(argv, argc);
            return AOF_READ_FORMAT;
        }
        // A length beyond the end of the file can only be a cut record.
        if (len > aofBytesLeft(fp, file_size)) {
            *err = {.field = "argument", .reason = "runs past the end of the file"};
            aofFreeRecordArgs(argv, argc);
            return AOF_READ_SHORT;
        }
        sds arg = sdsnewlen(nullptr, static_cast<size_t>(len));
        char crlf[2];
        // An empty argument skips the first fread, because reading an item of size 0 returns 0 and
        // would look like a short read. The two bytes of the line end follow the data and must be
        // consumed, or the next header line would begin with them.
        if ((len > 0 && fread(arg, static_cast<size_t>(len), 1, fp) != 1) || fread(crlf, 2, 1, fp) != 1) {
            *err = {.field = "argument", .reason = "runs past the end of the file"};
            sdsfree(arg);
            aofFreeRecordArgs(argv, argc);
            return ferror(fp) ? AOF_READ_IOERR : AOF_READ_SHORT;
        }
        if (argc == cap) {
            cap = cap ? cap * 2 : 4;
            argv = static_cast<sds *>(zrealloc(argv, sizeof(sds) * static_cast<size_t>(cap)));
        }
        argv[argc++] = arg;
    }
    *argc_out = argc;
    *argv_out = argv;
    return AOF_READ_OK;
}

// Made without a socket, since replayed commands have nobody to answer. The loader asserts after
// each command that no reply was queued.
client *createFakeClient() {
    client *c = createClient(-1);
    c->flags |= CLIENT_FAKE;
    return c;
}

// One client serves the whole load, so its arguments are released after each record and the fields
// reset to a state the next record can fill. The objects own the argument strings by then, so
// dropping the references is enough.
void freeFakeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) {
        decrRefCount(c->argv[j]);
    }
    zfree(c->argv);
    c->argv = nullptr;
    c->argv_len = 0;
    c->argc = 0;
    c->cmd = nullptr;
}

void freeFakeClient(client *c) {
    freeFakeClientArgv(c);
    freeClient(c);
}

void startLoading(FILE *fp) {
    server.loading = 1;
    server.loading_start_time = time(nullptr);
    server.loading_loaded_bytes = 0;
    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) {
        // Without a size the total becomes 1 instead of 0, so a ratio of loaded to total bytes
        // stays defined.
        server.loading_total_bytes = 1;
    } else {
        server.loading_total_bytes = sb.st_size;
    }
}

void loadingProgress(off_t pos) {
    server.loading_loaded_bytes = pos;
    size_t used = zmalloc_used_memory();
    if (server.stat_peak_memory < used) {
        server.stat_peak_memory = used;
    }
}

void stopLoading() {
    server.loading = 0;
}

// The repair tool, named in the advice by the path it is installed under so
// that the advice works as written.
#ifndef TARNEX_CHECK_AOF_PATH
#define TARNEX_CHECK_AOF_PATH "./tarnex-check-aof"
#endif
static constexpr const char *AOF_CHECK_TOOL = TARNEX_CHECK_AOF_PATH;

// The field and the reason are two halves of one sentence: "argument count" and "is not a number
// from 1 up" are logged as "its argument count is not a number from 1 up." New decodeError values
// must fit that pattern. The process ends with the file unchanged.
[[noreturn]] static void aofLoadBadFormat(off_t offset, const decodeError &err) {
    serverLog(LL_WARNING, "AOF record at offset %lld rejected: its %s %s.", static_cast<long long>(offset),
              err.field, err.reason);
    serverLog(LL_WARNING,
              "Bad file format reading the append only file: make a backup of your AOF file, then use "
              "%s --fix <filename>",
              AOF_CHECK_TOOL);
    exit(1);
}

// How the loader takes a record read from the file: AOF_CHECK_OK with *cmd
// set, AOF_CHECK_UNKNOWN_COMMAND or AOF_CHECK_NOT_A_RECORD. Only the two
// records this file is made of may be replayed: any other command could
// block or reply to the replay client.
static int aofRecordCommand(int argc, sds *argv, serverCommand **cmd_out) {
    serverCommand *cmd = lookupCommand(argv[0]);
    if (cmd == nullptr) {
        return AOF_CHECK_UNKNOWN_COMMAND;
    }
    // The arity includes the command name. A positive one must match exactly, a negative one gives
    // the minimum: 2 accepts two words, -2 accepts two or more. The handler function is compared
    // instead of the name, so the test does not depend on how the name is spelled in the file.
    bool arity_ok = (cmd->arity > 0 && cmd->arity == argc) || (cmd->arity < 0 && argc >= -cmd->arity);
    if ((cmd->proc != loadjobCommand && cmd->proc != deljobCommand) || !arity_ok) {
        return AOF_CHECK_NOT_A_RECORD;
    }
    *cmd_out = cmd;
    return AOF_CHECK_OK;
}

// Ends a successful load: the file, the client and the state go back.
static void aofLoadFinish(FILE *fp, client *fakeClient, int old_aof_state) {
    fclose(fp);
    freeFakeClient(fakeClient);
    server.aof_state = old_aof_state;
    stopLoading();
    // Loaded only for aof-enqueue-jobs-once, with no file open for writing.
    if (server.aof_fd != -1) {
        aofUpdateCurrentSize();
    }
    // Automatic rewriting measures growth from here, so a file that was already large at start-up
    // is not taken as having grown.
    server.aof_rewrite_base_size = server.aof_current_size;
}

// Replays the file through a fake client. C_ERR means an empty file and nothing else; a file that
// cannot be opened, read or understood ends the process, so the server does not start with part of
// its jobs. The exception is a cut last record with aof-load-truncated on, which is removed and
// the load counts as successful.
int loadAppendOnlyFile(char *filename) {
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Fatal error: can't open the append log file for reading: %s", strerror(errno));
        exit(1);
    }
    struct stat sb;
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        server.aof_current_size = 0;
        fclose(fp);
        return C_ERR;
    }
    // Without a size nothing bounds the lengths read: read to the end.
    off_t file_size = (fstat(fileno(fp), &sb) == -1) ? LLONG_MAX : sb.st_size;

    // Replayed commands must not log records of their own.
    int old_aof_state = server.aof_state;
    server.aof_state = AOF_OFF;
    client *fakeClient = createFakeClient();
    startLoading(fp);
    // The end of the last record replayed in full, kept up to date only when aof-load-truncated
    // may need it. Starting at 0 means that a file cut inside its very first record is truncated
    // to nothing.
    off_t valid_up_to = 0;
    off_t record_start = 0;
    decodeError err;
    long long loops = 0;

    int rc;
    while (true) {
        // True before the first record and then once per 1000, so that a long replay still lets
        // the event loop run without paying for it on each record.
        if (!(loops++ % 1000)) {
            loadingProgress(ftello(fp));
            processEventsWhileBlocked();
        }
        int argc = 0;
        sds *args = nullptr;
        record_start = ftello(fp);
        rc = aofReadRecord(fp, file_size, &argc, &args, &err);
        if (rc == AOF_READ_EOF) {
            aofLoadFinish(fp, fakeClient, old_aof_state);
            return C_OK;
        }
        if (rc == AOF_READ_FORMAT) {
            aofLoadBadFormat(record_start, err);
        }
        if (rc != AOF_READ_OK) {
            break;
        }

        serverCommand *cmd = nullptr;
        int kind = aofRecordCommand(argc, args, &cmd);
        if (kind == AOF_CHECK_UNKNOWN_COMMAND) {
            serverLog(LL_WARNING, "Unknown command '%s' reading the append only file", args[0]);
            exit(1);
        }
        if (kind != AOF_CHECK_OK) {
            aofFreeRecordArgs(args, argc);
            aofLoadBadFormat(record_start,
                             {.field = "command", .reason = "is not LOADJOB or DELJOB with one argument"});
        }
        fakeClient->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * static_cast<size_t>(argc)));
        fakeClient->argv_len = argc;
        for (int j = 0; j < argc; j++) {
            fakeClient->argv[j] = createObject(OBJ_STRING, args[j]);
        }
        // Only the array is freed: its strings now belong to the objects in fakeClient->argv.
        // Calling aofFreeRecordArgs here would free them a second time.
        zfree(args);
        fakeClient->argc = argc;
        fakeClient->cmd = cmd;
        cmd->proc(fakeClient);

        // The fake client is never written to or unblocked, so a reply or a blocked state would
        // stay behind and affect the records that follow.
        serverAssert(fakeClient->bufpos == 0 && listLength(fakeClient->reply) == 0);
        serverAssert((fakeClient->flags & CLIENT_BLOCKED) == 0);

        freeFakeClientArgv(fakeClient);
        if (server.aof_load_truncated) {
            valid_up_to = ftello(fp);
        }
    }

    // The file ends inside a record, or a read failed.
    if (rc == AOF_READ_IOERR) {
        serverLog(LL_WARNING, "Unrecoverable error reading the append only file: %s", strerror(errno));
        exit(1);
    }
    serverLog(LL_WARNING, "AOF record at offset %lld cut short: its %s %s.", static_cast<long long>(record_start),
              err.field, err.reason);
    // With records valid up to 5000 in a file of 5030 bytes, the file is cut to 5000 and the load
    // succeeds. Truncation comes before aofLoadFinish, which reads the length again when the file
    // is open for writing: flushAppendOnlyFile relies on that figure to undo a short write. If one
    // of these steps fails, control falls through to the advice and the exit below.
    if (server.aof_load_truncated) {
        serverLog(LL_WARNING, "!!! Warning: short read while loading the AOF file !!!");
        serverLog(LL_WARNING, "!!! Truncating the AOF at offset %llu !!!",
                  static_cast<unsigned long long>(valid_up_to));
        if (valid_up_to == -1) {
            serverLog(LL_WARNING, "Last valid command offset is invalid");
        } else if (truncate(filename, valid_up_to) == -1) {
            serverLog(LL_WARNING, "Error truncating the AOF file: %s", strerror(errno));
        } else if (server.aof_fd != -1 && lseek(server.aof_fd, 0, SEEK_END) == -1) {
            serverLog(LL_WARNING, "Can't seek the end of the AOF file: %s", strerror(errno));
        } else {
            serverLog(LL_WARNING, "AOF loaded anyway because aof-load-truncated is enabled");
            aofLoadFinish(fp, fakeClient, old_aof_state);
            return C_OK;
        }
    }
    serverLog(LL_WARNING,
              "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF file, then "
              "use %s --fix <filename>. 2) Alternatively you can set the 'aof-load-truncated' "
              "configuration option to yes and restart the server.",
              AOF_CHECK_TOOL);
    exit(1);
}

void loadDataFromDisk() {
    long long start = ustime();
    // aof-enqueue-jobs-once loads the file even when the AOF itself is off. An empty file gives
    // C_ERR, which merely leaves out the log line.
    if (server.aof_state == AOF_ON || server.aof_enqueue_jobs_once) {
        if (loadAppendOnlyFile(server.aof_filename) == C_OK) {
            serverLog(LL_NOTICE, "DB loaded from append only file: %.3f seconds", usToSeconds(ustime() - start));
        }
    }
    if (server.aof_enqueue_jobs_once && server.configfile) {
        // Switched off in the file too, so the next start does not queue
        // the same jobs again.
        server.aof_enqueue_jobs_once = 0;
        if (rewriteConfig(server.configfile) == C_ERR) {
            serverLog(LL_WARNING, "CONFIG REWRITE failed (executed to turn off aof-enqueue-jobs-once): %s",
                      strerror(errno));
        }
    }
}

// ---------------------------------------------------------------------------
// Checking a file without loading it: the loader's reader and record checks,
// with the replay left out.

// Whether a LOADJOB argument holds a job the loader could register.
static bool aofJobDecodes(sds arg) {
    // The job is built as a trial and freed at once, without being registered. SER_STORAGE is the
    // form rewriteAppendOnlyFileJob writes, so the same decoding rules apply.
    job *j = deserializeJob(reinterpret_cast<const unsigned char *>(arg), sdslen(arg), nullptr, SER_STORAGE);
    if (j == nullptr) {
        return false;
    }
    freeJob(j);
    return true;
}

static int aofCheckStatusOfRead(int rc) {
    switch (rc) {
    case AOF_READ_SHORT:
        return AOF_CHECK_TRUNCATED;
    case AOF_READ_FORMAT:
        return AOF_CHECK_BAD_FORMAT;
    default:
        return AOF_CHECK_IOERR;
    }
}

// The problem of one record read whole, or AOF_CHECK_OK.
static int aofCheckRecord(int argc, sds *argv, aofCheckReport *report) {
    serverCommand *cmd = nullptr;
    int kind = aofRecordCommand(argc, argv, &cmd);
    if (kind == AOF_CHECK_UNKNOWN_COMMAND) {
        snprintf(report->command, sizeof(report->command), "%s", argv[0]);
    }
    // The job is decoded only after aofRecordCommand has accepted the argument count, on which the
    // access to argv[1] depends. For an unknown command the name was copied into the report, cut
    // to its buffer, because the caller frees argv right after this.
    if (kind == AOF_CHECK_OK && cmd->proc == loadjobCommand && !aofJobDecodes(argv[1])) {
        kind = AOF_CHECK_BAD_JOB;
    }
    return kind;
}

// C_ERR means that the file could not be opened or sized. Problems in its content still give C_OK
// and are described by report->status. The scan stops at the first problem, and valid_up_to stays
// at the end of the last sound record: after three good records ending at byte 300 and a cut
// fourth, the report shows 3 records and 300.
int aofCheckFile(const char *filename, aofCheckReport *report) {
    *report = aofCheckReport{};
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        return C_ERR;
    }
    ScopedFile file(fp);
    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) {
        return C_ERR;
    }
    report->file_size = sb.st_size;
    while (true) {
        int argc = 0;
        sds *argv = nullptr;
        int rc = aofReadRecord(fp, sb.st_size, &argc, &argv);
        if (rc == AOF_READ_EOF) {
            return C_OK;
        }
        if (rc != AOF_READ_OK) {
            report->status = aofCheckStatusOfRead(rc);
            report->read_errno = rc == AOF_READ_IOERR ? errno : 0;
            return C_OK;
        }
        int kind = aofCheckRecord(argc, argv, report);
        aofFreeRecordArgs(argv, argc);
        if (kind != AOF_CHECK_OK) {
            report->status = kind;
            return C_OK;
        }
        report->records++;
        report->valid_up_to = ftello(fp);
    }
}

const char *aofCheckStatusText(int status) {
    switch (status) {
    case AOF_CHECK_OK:
        return "sound";
    case AOF_CHECK_TRUNCATED:
        return "truncated record (the file ends inside it)";
    case AOF_CHECK_BAD_FORMAT:
        return "bad record format (a missing or bad '*' count, or a bad '$' length)";
    case AOF_CHECK_UNKNOWN_COMMAND:
        return "unknown command";
    case AOF_CHECK_NOT_A_RECORD:
        return "not a LOADJOB or DELJOB record with its arguments";
    case AOF_CHECK_BAD_JOB:
        return "corrupted LOADJOB data";
    case AOF_CHECK_IOERR:
        return "read error";
    default:
        return "unknown problem";
    }
}

// ---------------------------------------------------------------------------
// Rewrite: child side.

// Moves whatever the parent has sent into aof_child_diff. Returns -1 at
// end of file: the child holds no write end of the pipe, so that means the
// parent is gone and nobody will take the rewritten file.
static ssize_t aofReadDiffFromParent() {
    char buf[65536];
    ssize_t total = 0;
    ssize_t nread;
    // The pipe does not block, so running out of data shows as -1 and simply ends the loop with
    // the bytes read so far, possibly 0. A result of 0 means that no write end is open any more.
    // errno is set for that case, because the log line in rewriteAppendOnlyFile prints it.
    while ((nread = read(server.aof_pipe_read_data_from_parent, buf, sizeof(buf))) > 0) {
        server.aof_child_diff = sdscatlen(server.aof_child_diff, buf, static_cast<size_t>(nread));
        total += nread;
    }
    if (nread == 0) {
        serverLog(LL_WARNING, "AOF rewrite: the parent process is gone, giving up the rewrite");
        errno = EPIPE;
        return -1;
    }
    return total;
}

// Passed through registryScan to the callback. The string is reused from job to job to save
// allocations and assigned again after each use, as appending may move it. ok turns 0 at the first
// failed write; later callbacks then do nothing, since one scan step can still deliver more jobs
// before the loop sees the failure.
struct aofRewriteJobsState {
    rio *aof;
    sds serialized;
    int ok;
};

static void rewriteAppendOnlyFileJob(void *privdata, void *record) {
    static const char loadjob_hdr[] = "*2\r\n$7\r\nLOADJOB\r\n";
    static_assert(sizeof(loadjob_hdr) - 1 == 17);
    aofRewriteJobsState *st = static_cast<aofRewriteJobsState *>(privdata);
    job *j = static_cast<job *>(record);
    if (!st->ok || (j->state != JOB_STATE_ACTIVE && j->state != JOB_STATE_QUEUED)) {
        return;
    }
    sdsclear(st->serialized);
    st->serialized = serializeJob(st->serialized, j, SER_STORAGE);
    // The fixed header is 17 bytes: 4 for the count line, 4 for the length line, 7 for LOADJOB and
    // 2 for its line end. The serialized job follows as the second argument, which makes the
    // record readable by aofReadRecord.
    if (rioWrite(st->aof, loadjob_hdr, sizeof(loadjob_hdr) - 1) == 0 ||
        rioWriteBulkString(st->aof, st->serialized, sdslen(st->serialized)) == 0) {
        st->ok = 0;
    }
}

// The snapshot: one LOADJOB per active or queued job.
static int rewriteAppendOnlyFileJobs(rio *aof) {
    aofRewriteJobsState st = {.aof = aof, .serialized = sdsempty(), .ok = 1};
    // Nothing changes the registry while this runs, so one full scan visits
    // each job once.
    uint64_t cursor = 0;
    // Cursor 0 both starts a scan and marks its end, so the test has to come after the first step.
    do {
        cursor = registryScan(server.jobs, cursor, rewriteAppendOnlyFileJob, &st);
    } while (st.ok && cursor != 0);
    sdsfree(st.serialized);
    int ok = st.ok;
    return ok ? C_OK : C_ERR;
}

// Asks the parent to stop sending and collects what is still in flight.
static int rewriteAppendOnlyFileDiff(rio *aof) {
    long long start = mstime();
    int nodata = 0;
    // Gives the diff a chance to arrive while the parent still streams it, for about one second at
    // most. Twenty waits of 1 ms in a row without data end it early, and data arriving resets that
    // count. Whatever is not received here is not lost: it stays in the parent's rewrite buffer,
    // and backgroundRewriteInstall appends it.
    while (mstime() - start < 1000 && nodata < 20) {
        if (aeWait(server.aof_pipe_read_data_from_parent, AE_READABLE, 1) <= 0) {
            nodata++;
            continue;
        }
        nodata = 0;
        if (aofReadDiffFromParent() < 0) {
            return C_ERR;
        }
    }

    // The handshake fixes the border between the two parts of the diff. After the parent's answer
    // no more bytes enter the data pipe, so one last read empties it and the child's file ends
    // exactly where the parent's remaining blocks begin. Without the answer within 5000 ms the
    // rewrite fails, because that border would be unknown.
    if (write(server.aof_pipe_write_ack_to_parent, "!", 1) != 1) {
        return C_ERR;
    }
    if (anetNonBlock(nullptr, server.aof_pipe_read_ack_from_parent) != ANET_OK) {
        return C_ERR;
    }
    char byte = 0;
    if (syncRead(server.aof_pipe_read_ack_from_parent, &byte, 1, 5000) != 1 || byte != '!') {
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Parent agreed to stop sending diffs. Finalizing AOF...");
    // Nothing more is expected after the acknowledgement, so end of file
    // here (a parent gone since) changes nothing.
    (void)aofReadDiffFromParent();
    serverLog(LL_NOTICE, "Concatenating %.2f MB of AOF diff received from parent.",
              bytesToMB(sdslen(server.aof_child_diff)));
    if (rioWrite(aof, server.aof_child_diff, sdslen(server.aof_child_diff)) == 0) {
        return C_ERR;
    }
    return C_OK;
}

// Writes to a file named after the process and renames it to filename only when it is complete, so
// a file under that name is never half written. In a background rewrite filename is itself
// temporary: the parent opens it, appends its rest and does the final rename. On failure the first
// file is removed and filename stays as it was.
int rewriteAppendOnlyFile(char *filename, int background) {
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-%d.aof", static_cast<int>(getpid()));
    ScopedFile fp(fopen(tmpfile, "w"));
    if (fp.get() == nullptr) {
        serverLog(LL_WARNING, "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s",
                  strerror(errno));
        return C_ERR;
    }
    if (background) {
        server.aof_child_diff = sdsempty();
    }
    rio aof;
    rioInitWithFile(&aof, fp.get());
    if (server.aof_rewrite_incremental_fsync) {
        rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);
    }

    bool ok = rewriteAppendOnlyFileJobs(&aof) == C_OK;
    if (ok && background) {
        // The snapshot reaches the disk while the diff is still coming in.
        ok = fflush(fp.get()) == 0 && fsync(fileno(fp.get())) == 0 && rewriteAppendOnlyFileDiff(&aof) == C_OK;
    }
    if (ok) {
        // fflush moves the data from the stdio buffer to the kernel and fsync from there to the
        // disk, so the order cannot change. Both must succeed before the rename, or a power loss
        // could leave the new name on incomplete data.
        ok = fflush(fp.get()) == 0 && fsync(fileno(fp.get())) == 0;
    }
    if (ok) {
        ok = fp.close() == 0;
    }
    if (!ok) {
        serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
        if (fp.get() != nullptr) {
            fp.close();
        }
        unlink(tmpfile);
        return C_ERR;
    }
    if (rename(tmpfile, filename) == -1) {
        serverLog(LL_WARNING, "Error moving temp append only file on the final destination: %s", strerror(errno));
        unlink(tmpfile);
        return C_ERR;
    }
    if (fsyncParentDir(filename) == -1) {
        serverLog(LL_WARNING, "Error syncing the directory of the rewritten AOF: %s", strerror(errno));
    }
    serverLog(LL_NOTICE, "SYNC append only file rewrite performed");
    return C_OK;
}

// ---------------------------------------------------------------------------
// Rewrite: parent side.

static void aofChildPipeReadable(aeEventLoop * /*el*/, int fd, void * /*privdata*/, int /*mask*/) {
    char byte;
    if (read(fd, &byte, 1) == 1 && byte == '!') {
        serverLog(LL_NOTICE, "AOF rewrite child asks to stop sending diffs.");
        // Set before the answer is sent, because the child takes the answer as a promise that no
        // more diff bytes will follow. Blocks still in the list from now on wait for the child to
        // exit.
        server.aof_stop_sending_diff = 1;
        if (write(server.aof_pipe_write_ack_to_child, "!", 1) != 1) {
            serverLog(LL_WARNING, "Can't send ACK to AOF child: %s", strerror(errno));
        }
    }
    // Runs once per rewrite.
    aeDeleteFileEvent(server.el, server.aof_pipe_read_ack_from_child, AE_READABLE);
}

// Made before the fork so both processes inherit all six ends. Only the data pipe is non-blocking:
// the parent must not stall its event loop on a full pipe, and the child reads until nothing is
// left. The array starts with -1 so a failure closes just the pipes that were opened. The event is
// registered last, so no failure path has to remove it.
int aofCreatePipes() {
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    if (pipe(fds) == -1 ||      // parent -> child: data
        pipe(fds + 2) == -1 ||  // child -> parent: ack
        pipe(fds + 4) == -1 ||  // parent -> child: ack
        anetNonBlock(nullptr, fds[0]) != ANET_OK || anetNonBlock(nullptr, fds[1]) != ANET_OK ||
        aeCreateFileEvent(server.el, fds[2], AE_READABLE, aofChildPipeReadable, nullptr) == AE_ERR) {
        serverLog(LL_WARNING, "Error opening /setting AOF rewrite IPC pipes: %s", strerror(errno));
        for (int fd : fds) {
            if (fd != -1) {
                close(fd);
            }
        }
        return C_ERR;
    }
    server.aof_pipe_write_data_to_child = fds[1];
    server.aof_pipe_read_data_from_parent = fds[0];
    server.aof_pipe_write_ack_to_parent = fds[3];
    server.aof_pipe_read_ack_from_child = fds[2];
    server.aof_pipe_write_ack_to_child = fds[5];
    server.aof_pipe_read_ack_from_parent = fds[4];
    // Still 1 after a rewrite that got as far as the handshake; left so, the next child would
    // receive no diff through the pipe.
    server.aof_stop_sending_diff = 0;
    return C_OK;
}

// One of the six fields stands for all of them, as they are set and cleared together, and a second
// call does nothing. The events go before the descriptors, whose numbers the system may hand out
// again. Until this runs the parent also holds the child's read end, so writing after the child
// has died finds a full pipe rather than a broken one.
void aofClosePipes() {
    if (server.aof_pipe_read_ack_from_child == -1) {
        return;
    }
    aeDeleteFileEvent(server.el, server.aof_pipe_read_ack_from_child, AE_READABLE);
    aeDeleteFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE);
    int *fds[] = {&server.aof_pipe_write_data_to_child, &server.aof_pipe_read_data_from_parent,
                  &server.aof_pipe_write_ack_to_parent,  &server.aof_pipe_read_ack_from_child,
                  &server.aof_pipe_write_ack_to_child,   &server.aof_pipe_read_ack_from_parent};
    for (int *fd : fds) {
        close(*fd);
        *fd = -1;
    }
}

int rewriteAppendOnlyFileBackground() {
    if (server.aof_child_pid != -1) {
        return C_ERR;
    }
    if (aofCreatePipes() != C_OK) {
        return C_ERR;
    }
    long long start = ustime();
    pid_t childpid = fork();
    if (childpid == 0) {
        closeListeningSockets(0);
        closeEventLoopSocketsInChild();
        clusterCloseConfigLockInChild();
        // The parent's ends of the pipes. Kept open here, they would keep
        // the pipes alive after the parent is gone, and the child would wait
        // out its time-outs instead of seeing end of file at once.
        for (int *fd : {&server.aof_pipe_write_data_to_child, &server.aof_pipe_read_ack_from_child,
                        &server.aof_pipe_write_ack_to_child}) {
            close(*fd);
            *fd = -1;
        }
        serverSetProcTitle("tarnex-aof-rewrite");
        char tmpfile[256];
        snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof", static_cast<int>(getpid()));
        if (rewriteAppendOnlyFile(tmpfile, 1) == C_OK) {
            size_t private_dirty = zmalloc_get_private_dirty();
            if (private_dirty) {
                serverLog(LL_NOTICE, "AOF rewrite: %zu MB of memory used by copy-on-write",
                          private_dirty / (1024 * 1024));
            }
            // The exit code is the child's whole report: 0 makes the parent install the file,
            // anything else makes it discard the rewrite. aofCronRewrite collects it.
            exitFromChild(0);
        }
        exitFromChild(1);
    }
    server.stat_fork_time = ustime() - start;
    latencyAddSampleIfNeeded("fork", server.stat_fork_time / 1000);
    // Gives GB per second from a time in microseconds: 2 GB of memory forked in 20000 us is 2 *
    // 1000000 / 20000 = 100. The test avoids dividing by 0 when the fork took less than the clock
    // can show.
    if (server.stat_fork_time > 0) {
        server.stat_fork_rate = static_cast<double>(zmalloc_used_memory()) * 1000000 /
                                static_cast<double>(server.stat_fork_time) / (1024 * 1024 * 1024);
    }
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't rewrite append only file in background: fork: %s", strerror(errno));
        aofClosePipes();
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background append only file rewriting started by pid %d", static_cast<int>(childpid));
    server.aof_rewrite_scheduled = 0;
    server.aof_rewrite_time_start = time(nullptr);
    // From here on feedAppendOnlyFile copies records to the rewrite buffer. No record can fall
    // between the fork and this line, because the main thread runs no command in between.
    server.aof_child_pid = childpid;
    updateDictResizePolicy();
    return C_OK;
}

void bgrewriteaofCommand(client *c) {
    if (server.aof_child_pid != -1) {
        addReplyError(c, "Background append only file rewriting already in progress");
    } else if (rewriteAppendOnlyFileBackground() == C_OK) {
        addReplyStatus(c, "Background append only file rewriting started");
    } else {
        addReply(c, shared.err);
    }
}

// The name must match the one the child builds from its own pid. The result of unlink is ignored:
// after a successful install the file has been renamed away, and a child that failed early may not
// have created it.
void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof", static_cast<int>(childpid));
    unlink(tmpfile);
}

// Appends the parent's remaining records to the child's file and renames it
// into place. C_OK once the new file is the AOF.
static int backgroundRewriteInstall() {
    long long now = ustime();
    serverLog(LL_NOTICE, "Background AOF rewrite terminated with success");
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof", static_cast<int>(server.aof_child_pid));
    // Opened for appending, so the remaining diff lands behind the child's data. With the AOF on,
    // the same descriptor becomes server.aof_fd and later flushes continue at the end too.
    ScopedFd newfd(open(tmpfile, O_WRONLY | O_APPEND));
    if (newfd.get() == -1) {
        serverLog(LL_WARNING, "Unable to open the temporary AOF produced by the child: %s", strerror(errno));
        return C_ERR;
    }
    long long diff_start = aofLatencyStart();
    // Must come before the rename: the child's file lacks these records, and under the final name
    // it would already replace a more complete AOF. A failure here or at the rename returns with
    // the old file still in use.
    if (aofRewriteBufferWrite(newfd.get()) == -1) {
        serverLog(LL_WARNING, "Error trying to flush the parent diff to the rewritten AOF: %s", strerror(errno));
        return C_ERR;
    }
    aofLatencyEnd("aof-rewrite-diff-write", diff_start);
    serverLog(LL_NOTICE, "Residual parent diff successfully flushed to the rewritten AOF (%.2f MB)",
              bytesToMB(aofRewriteBufferSize()));

    // With the AOF off, hold a descriptor of the file being replaced so its
    // unlink is left to bio instead of this rename.
    ScopedFd oldfd(server.aof_fd == -1 ? open(server.aof_filename, O_RDONLY | O_NONBLOCK) : -1);
    long long rename_start = aofLatencyStart();
    int renamed = rename(tmpfile, server.aof_filename);
    aofLatencyEnd("aof-rename", rename_start);
    if (renamed == -1) {
        serverLog(LL_WARNING, "Error trying to rename the temporary AOF file: %s", strerror(errno));
        return C_ERR;
    }
    // Synchronously, before any record goes to the new file: until the
    // directory is on disk, a power loss can bring the old name back, and
    // the old file lacks everything answered from now on.
    if (fsyncParentDir(server.aof_filename) == -1) {
        serverLog(LL_WARNING, "Error syncing the directory of the rewritten AOF: %s", strerror(errno));
    }

    int release_fd;
    if (server.aof_fd == -1) {
        release_fd = oldfd.release();
    } else {
        // The old descriptor now refers to a file without a name, whose space is released at its
        // last close. That can take long for a large file, so it is handed to a background job
        // instead of being closed here.
        release_fd = server.aof_fd;
        server.aof_fd = newfd.release();
        if (server.aof_fsync_policy == AOF_FSYNC_ALWAYS) {
            fdatasync(server.aof_fd);
        } else if (server.aof_fsync_policy == AOF_FSYNC_EVERYSEC) {
            aof_background_fsync(server.aof_fd);
        }
        server.aof_selected_db = -1;
        // The new file has another length, and both the undoing of short writes and the growth
        // test depend on it. The base is set to the same value, so growth starts again from zero.
        aofUpdateCurrentSize();
        server.aof_rewrite_base_size = server.aof_current_size;
        // Its records reached the new file through the rewrite buffer.
        sdsfree(server.aof_buf);
        server.aof_buf = sdsempty();
    }

    server.aof_lastbgrewrite_status = C_OK;
    serverLog(LL_NOTICE, "Background AOF rewrite finished successfully");
    if (server.aof_state == AOF_WAIT_REWRITE) {
        server.aof_state = AOF_ON;
    }
    if (release_fd != -1) {
        bioCreateBackgroundJob(BIO_CLOSE_FILE, reinterpret_cast<void *>(static_cast<intptr_t>(release_fd)), nullptr,
                               nullptr);
    }
    serverLog(LL_VERBOSE, "Background AOF rewrite signal handler took %lldus", ustime() - now);
    return C_OK;
}

// Cleans up after a child that has already been waited for. A failed rewrite leaves the existing
// AOF in force, and if the AOF was on, flushAppendOnlyFile kept writing it all along. The buffer
// may be reset only after the install has written it, and the pid cleared only after the temporary
// file was removed by it.
void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    if (bysignal) {
        server.aof_lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated by signal %d", bysignal);
    } else if (exitcode != 0) {
        server.aof_lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated with error");
    } else if (backgroundRewriteInstall() != C_OK) {
        server.aof_lastbgrewrite_status = C_ERR;
    }

    aofClosePipes();
    aofRewriteBufferReset();
    aofRemoveTempFile(server.aof_child_pid);
    server.aof_child_pid = -1;
    server.aof_rewrite_time_last = time(nullptr) - server.aof_rewrite_time_start;
    server.aof_rewrite_time_start = -1;
    // A failed first rewrite is retried: the AOF cannot be on without it.
    if (server.aof_state == AOF_WAIT_REWRITE) {
        server.aof_rewrite_scheduled = 1;
    }
}

// Starts a scheduled rewrite, collects a finished child, or tests for growth. While a child runs,
// and in the call that collects it, the growth test is skipped, so at most one rewrite is active
// and the sizes compared are settled ones.
void aofCronRewrite() {
    if (server.aof_child_pid == -1 && server.aof_rewrite_scheduled) {
        rewriteAppendOnlyFileBackground();
    }
    if (server.aof_child_pid != -1) {
        int statloc;
        pid_t pid = wait3(&statloc, WNOHANG, nullptr);
        if (pid > 0) {
            // A child that ended by a signal has no exit status; it gets -1 here and its signal
            // number in bysignal, which the handler tests first. WNOHANG makes wait3 return 0
            // while the child is still working, so the cron does not wait.
            int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
            int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
            if (pid == server.aof_child_pid) {
                backgroundRewriteDoneHandler(exitcode, bysignal);
            } else {
                serverLog(LL_WARNING, "Warning, detected child with unmatched pid: %ld", static_cast<long>(pid));
            }
            updateDictResizePolicy();
        }
        return;
    }
    if (server.aof_rewrite_perc && server.aof_current_size > server.aof_rewrite_min_size) {
        // A base of 0 is replaced by 1 to keep the division defined. With a base of 1000 and a
        // current size of 1500 the growth is 150 - 100 = 50 percent, and a setting of 100 triggers
        // at 2000. A setting of 0 turns automatic rewriting off, and files up to the minimum size
        // are left alone however fast they grow.
        long long base = server.aof_rewrite_base_size ? server.aof_rewrite_base_size : 1;
        long long growth = (server.aof_current_size * 100 / base) - 100;
        if (growth >= server.aof_rewrite_perc) {
            serverLog(LL_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
            rewriteAppendOnlyFileBackground();
        }
    }
}
