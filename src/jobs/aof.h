#pragma once

// The append-only file: the log of LOADJOB and DELJOB records that makes
// jobs survive a restart. Owns the record format, the write buffer and its
// flush with the fsync policies, the replay at start-up, and the compaction
// of the file by a forked child (the rewrite). Everything here runs on the
// main thread, except the rewrite child's own work; fsyncs under the
// everysec policy and the close of a replaced file go to bio.
//
// File format: records back to back, no header or trailer. A record is
// "*<argc>\r\n" followed, per argument, by "$<len>\r\n<bytes>\r\n". Only
// two are written: LOADJOB <job in storage serialization> and
// DELJOB <40-byte job ID>.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "bytereader.h"
#include "sds.h"

struct client;
struct tarnexObject;
typedef tarnexObject robj;

// Size of one block of the rewrite buffer.
inline constexpr size_t AOF_RW_BUF_BLOCK_SIZE = 1024 * 1024 * 10;
// The write buffer is kept for reuse while its capacity stays below this.
inline constexpr size_t AOF_BUF_REUSE_MAX = 4000;
// A write postponed for a running background fsync waits at most this long.
inline constexpr time_t AOF_MAX_FSYNC_POSTPONE = 2;
// Write errors are logged at most once per this many seconds.
inline constexpr time_t AOF_WRITE_LOG_ERROR_RATE = 30;
// The rewrite writer syncs every so many bytes when incremental fsync is on.
inline constexpr off_t AOF_AUTOSYNC_BYTES = 1024 * 1024 * 32;
// Lines of a record's headers are at most this long when loading.
inline constexpr size_t AOF_LOAD_LINE_MAX = 127;

// One block of the rewrite buffer: records produced while a rewrite child
// runs, waiting to be streamed to it or appended to its file.
struct aofrwblock {
    unsigned long used; // bytes filled
    unsigned long free; // bytes still available
    char buf[AOF_RW_BUF_BLOCK_SIZE];
};

// ---------------------------------------------------------------------------
// Records and writing.

// Appends the record of argv[0..argc-1] to dst and returns it (it may have
// moved). Integer-encoded arguments are written as their decimal text.
[[nodiscard]] sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv);
// Encodes one record; it joins aof_buf when the AOF is on, and the rewrite
// buffer while a rewrite child runs.
void feedAppendOnlyFile(robj **argv, int argc);
// Writes aof_buf to the file and applies the fsync policy. Without force,
// under everysec, the write is postponed (up to 2 s) while a background
// fsync runs. A failed write keeps the unwritten bytes for the next call;
// under the always policy it ends the process.
void flushAppendOnlyFile(int force);
// Queues an fdatasync of fd on the bio thread.
void aof_background_fsync(int fd);
// Turns the AOF on at run time: opens the file and starts the rewrite that
// writes the current jobs; C_ERR when either fails.
// REQUIRES: aof_state == AOF_OFF.
int startAppendOnly();
// Turns the AOF off at run time: flushes, syncs and closes the file, and
// kills a running rewrite child. REQUIRES: aof_state != AOF_OFF.
void stopAppendOnly();
// "off", "on", "wait-rewrite" or "unknown".
const char *aofGetStateString();
// aof_current_size from fstat of aof_fd; unchanged when fstat fails.
void aofUpdateCurrentSize();

// ---------------------------------------------------------------------------
// Loading.

// Result of reading one record from a file being loaded.
enum : uint8_t {
    AOF_READ_OK = 0,     // *argc arguments in *argv
    AOF_READ_EOF = 1,    // clean end of file before a record
    AOF_READ_SHORT = 2,  // the file ends inside a record
    AOF_READ_FORMAT = 3, // not a record
    AOF_READ_IOERR = 4,  // the read failed
};
// Reads the next record of fp, a file of file_size bytes. On AOF_READ_OK,
// *argv is a zmalloc'ed array of *argc sds the caller frees; otherwise
// nothing is returned, and for AOF_READ_SHORT and AOF_READ_FORMAT err (when
// not null) names the part of the record that was bad. No length from the
// file sizes an allocation beyond what the file can still hold.
[[nodiscard]] int aofReadRecord(FILE *fp, off_t file_size, int *argc, sds **argv, decodeError *err = nullptr);

// What checking a file found: the first problem the loader would meet.
enum : uint8_t {
    AOF_CHECK_OK = 0,              // every byte belongs to a record the loader replays
    AOF_CHECK_TRUNCATED = 1,       // the file ends inside a record
    AOF_CHECK_BAD_FORMAT = 2,      // no record: a missing or bad '*' count, or a bad '$' length
    AOF_CHECK_UNKNOWN_COMMAND = 3, // a record naming no command of the table
    AOF_CHECK_NOT_A_RECORD = 4,    // a known command, but not LOADJOB or DELJOB with its arguments
    AOF_CHECK_BAD_JOB = 5,         // a LOADJOB whose job does not decode
    AOF_CHECK_IOERR = 6,           // reading failed (read_errno)
};

// The report of aofCheckFile.
struct aofCheckReport {
    int status = AOF_CHECK_OK;
    long long records = 0;  // sound records before the first bad byte
    off_t valid_up_to = 0;  // end of the last of them: where the damage starts
    off_t file_size = 0;
    int read_errno = 0;     // for AOF_CHECK_IOERR
    char command[64] = {};  // for AOF_CHECK_UNKNOWN_COMMAND: the name, cut to fit
};

// Walks filename with the loader's record reader and the loader's checks of
// each record (command, arguments, the job of a LOADJOB), changing nothing
// and replaying nothing. C_ERR, with errno set, when the file cannot be
// opened or sized. REQUIRES: the command table (initServerConfig) and the
// cluster state (clusterInit or clusterCreateState) exist.
int aofCheckFile(const char *filename, aofCheckReport *report);
// A short description of a check status: "truncated record", ...
const char *aofCheckStatusText(int status);

// Start-up: loads the AOF when it is enabled or aof-enqueue-jobs-once is set.
void loadDataFromDisk();
// Replays filename. C_OK when loaded (possibly after cutting a truncated
// tail), C_ERR for an empty file; any other problem ends the process with
// its message and status 1.
int loadAppendOnlyFile(char *filename);
void startLoading(FILE *fp);
void loadingProgress(off_t pos);
void stopLoading();
// The socketless client that replays records.
client *createFakeClient();
void freeFakeClientArgv(client *c);
void freeFakeClient(client *c);

// ---------------------------------------------------------------------------
// Rewrite.

// Forks the rewrite child. C_ERR when a child exists, or the pipes or the
// fork fail.
int rewriteAppendOnlyFileBackground();
// Writes a compacted file holding one LOADJOB per active or queued job to
// filename (through a temporary file and a rename). background is 1 in the
// rewrite child, which also collects the parent's records from the pipe.
int rewriteAppendOnlyFile(char *filename, int background);
// Finishes a background rewrite once the child has exited: appends the
// remaining records, renames the file into place and switches descriptors.
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void bgrewriteaofCommand(client *c);
int aofCreatePipes();
void aofClosePipes();
void aofRewriteBufferAppend(const unsigned char *s, unsigned long len);
unsigned long aofRewriteBufferSize();
// Writes the whole rewrite buffer to fd; the bytes written, or -1 (errno
// EIO when a write was short with nothing written).
ssize_t aofRewriteBufferWrite(int fd);
void aofRewriteBufferReset();
void aofRemoveTempFile(pid_t childpid);
// The cron's part: starts scheduled or automatic rewrites and collects a
// finished child.
void aofCronRewrite();
