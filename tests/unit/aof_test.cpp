/*
 * Tests the append only file from both directions: commands are encoded into server.aof_buf and
 * flushed to a file, or gathered in the rewrite buffer, and records are read back with
 * aofReadRecord. The last tests cover the background jobs that sync and close files. Much of this
 * code works on the global server structure, so tests set the fields they depend on and then reset
 * the buffers, descriptors and states, since a stale one would reach the next test. Pipes and
 * read-only descriptors are used to make writes and syncs fail.
 */
#include "aof.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ae.h"
#include "bio.h"
#include "object.h"
#include "server.h"
#include "zmalloc.h"

namespace {

// N includes the terminating zero of the literal, so N - 1 keeps the bytes before it, inner zeros
// included. A string built from a plain pointer would stop at the first zero: lit("a\0b") has 3
// bytes, not 1.
template <size_t N>
std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// A temporary file holding content, rewound for reading.
FILE *fileWith(const std::string &content) {
    // The caller closes the file, which also deletes it. The rewind below writes out what stdio
    // still buffers before reading starts.
    FILE *fp = tmpfile();
    EXPECT_NE(fp, nullptr);
    EXPECT_EQ(fwrite(content.data(), 1, content.size(), fp), content.size());
    rewind(fp);
    return fp;
}

std::string fileText(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reading and writing share one offset, which stands at the end after a flush. The loop below
    // leaves it at the end again, so a later flush through the same descriptor continues after the
    // existing bytes.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

TEST(Aof, RecordsAreMultibulkTextWithDecodedIntegers) {
    robj *argv[3] = {createStringObject("DELJOB", 6), createStringObject("a\r\nb", 4),
                     createObject(OBJ_STRING, sdsnew("12345"))};
    // Turns the text 12345 into an integer object, which the record must still show as five
    // digits. The second argument holds a line end of its own, so the given length and not the CR
    // LF has to delimit it.
    robj *number = tryObjectEncoding(argv[2]);
    argv[2] = number;
    ASSERT_EQ(argv[2]->encoding, OBJ_ENCODING_INT);
    // The prefix shows that the record is appended to what the buffer holds. The returned sds
    // replaces the one passed in, which may have moved while growing.
    sds rec = catAppendOnlyGenericCommand(sdsnew("prefix"), 3, argv);
    EXPECT_EQ(std::string(rec, sdslen(rec)), "prefix*3\r\n$6\r\nDELJOB\r\n$4\r\na\r\nb\r\n$5\r\n12345\r\n");
    sdsfree(rec);
    for (robj *o : argv) {
        decrRefCount(o);
    }
}

TEST(Aof, FeedReachesTheBufferOnlyWhenOn) {
    server.aof_buf = sdsempty();
    server.aof_child_pid = -1;
    robj *argv[2] = {createStringObject("DELJOB", 6), createStringObject("x", 1)};
    const int states[] = {AOF_OFF, AOF_WAIT_REWRITE, AOF_ON};
    for (int st : states) {
        SCOPED_TRACE(st);
        // Emptied for each state, so that a record fed in one round cannot show up in the next.
        sdsclear(server.aof_buf);
        server.aof_state = st;
        feedAppendOnlyFile(argv, 2);
        EXPECT_EQ(std::string(server.aof_buf, sdslen(server.aof_buf)),
                  st == AOF_ON ? "*2\r\n$6\r\nDELJOB\r\n$1\r\nx\r\n" : "");
    }
    server.aof_state = AOF_OFF;
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
    sdsfree(server.aof_buf);
    server.aof_buf = nullptr;
}

// One record read from a file, as status and arguments.
struct ReadCase {
    const char *what;
    std::string content;
    int status;
    std::vector<std::string> args;
    // Null means that the reported part is not compared.
    const char *field = nullptr;  // the part named as bad
};

TEST(Aof, ReadRecordClassifiesEveryDamageAndNamesThePart) {
    // A record is short when the file ends inside it, malformed when the bytes present are wrong,
    // and EOF when nothing was left to read. The count 2147483647 is the largest int, so it is
    // accepted and the missing second argument makes the record short, while 99999999999 does not
    // fit and is malformed. A length of 9223372036854775807 is a valid number, so it too ends as
    // short.
    const ReadCase cases[] = {
        {"two arguments", lit("*2\r\n$6\r\nDELJOB\r\n$3\r\na\0b\r\n"), AOF_READ_OK, {"DELJOB", lit("a\0b")}},
        {"empty argument", "*1\r\n$0\r\n\r\n", AOF_READ_OK, {""}},
        {"line end bytes are not checked", "*1\r\n$1\r\nxYY", AOF_READ_OK, {"x"}},
        {"many arguments grow the array", "*5\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n$1\r\ne\r\n",
         AOF_READ_OK, {"a", "b", "c", "d", "e"}},
        {"empty file", "", AOF_READ_EOF, {}},
        {"lone asterisk at the end", "*", AOF_READ_SHORT, {}, "count line"},
        {"count line without arguments", "*2\r\n", AOF_READ_SHORT, {}, "length line"},
        {"cut inside an argument", "*1\r\n$10\r\nabc", AOF_READ_SHORT, {}, "argument"},
        {"missing final line end", "*1\r\n$3\r\nabc", AOF_READ_SHORT, {}, "argument"},
        {"one line end byte", "*1\r\n$3\r\nabc\r", AOF_READ_SHORT, {}, "argument"},
        {"cut right after a dollar sign", "*2\r\n$6\r\nDELJOB\r\n$", AOF_READ_SHORT, {}, "length line"},
        {"cut inside a length line", "*1\r\n$12\r", AOF_READ_SHORT, {}, "length line"},
        {"length beyond the file", "*1\r\n$9223372036854775807\r\nab", AOF_READ_SHORT, {}, "argument"},
        {"huge count", "*2147483647\r\n$1\r\na\r\n", AOF_READ_SHORT, {}, "length line"},
        {"no asterisk", "DELJOB\r\n", AOF_READ_FORMAT, {}, "count line"},
        {"empty count", "*\r\n", AOF_READ_FORMAT, {}, "argument count"},
        {"zero count", "*0\r\n", AOF_READ_FORMAT, {}, "argument count"},
        {"negative count", "*-1\r\n", AOF_READ_FORMAT, {}, "argument count"},
        {"count out of range", "*99999999999\r\n", AOF_READ_FORMAT, {}, "argument count"},
        {"argument without dollar", "*1\r\n%3\r\nabc\r\n", AOF_READ_FORMAT, {}, "length line"},
        {"negative length", "*1\r\n$-3\r\nabc\r\n", AOF_READ_FORMAT, {}, "argument length"},
        {"length not a number", "*1\r\n$3x\r\nabc\r\n", AOF_READ_FORMAT, {}, "argument length"},
        {"header line too long", "*1" + std::string(200, '0') + "1\r\n", AOF_READ_FORMAT, {}, "argument count"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *fp = fileWith(c.content);
        int argc = -1;
        sds *argv = nullptr;
        decodeError err;
        int status = aofReadRecord(fp, static_cast<off_t>(c.content.size()), &argc, &argv, &err);
        EXPECT_EQ(status, c.status);
        if (c.field != nullptr) {
            EXPECT_STREQ(err.field, c.field);
        }
        // On success the caller owns the array and each string in it and has to free both. On any
        // other status argv must be null, which leaves nothing to free.
        if (status == AOF_READ_OK) {
            ASSERT_EQ(static_cast<size_t>(argc), c.args.size());
            for (int j = 0; j < argc; j++) {
                EXPECT_EQ(std::string(argv[j], sdslen(argv[j])), c.args[static_cast<size_t>(j)]);
                sdsfree(argv[j]);
            }
            zfree(argv);
        } else {
            EXPECT_EQ(argv, nullptr);
        }
        fclose(fp);
    }
}

TEST(Aof, ReadRecordWalksConsecutiveRecords) {
    std::string content = "*1\r\n$1\r\na\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n";
    FILE *fp = fileWith(content);
    std::vector<int> counts;
    int argc;
    sds *argv;
    int status;
    // A successful read leaves the file at the first byte of the next record. The second record
    // ends exactly where the file does, so the loop must stop with EOF and not with a short
    // record.
    while ((status = aofReadRecord(fp, static_cast<off_t>(content.size()), &argc, &argv)) == AOF_READ_OK) {
        counts.push_back(argc);
        for (int j = 0; j < argc; j++) {
            sdsfree(argv[j]);
        }
        zfree(argv);
    }
    EXPECT_EQ(status, AOF_READ_EOF);
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    fclose(fp);
}

// The rewrite buffer needs the event loop (it arms the pipe to the child)
// and a pipe standing for it.
class AofRewriteBuffer : public ::testing::Test {
  protected:
    void SetUp() override {
        server.el = aeCreateEventLoop(1024);
        ASSERT_NE(server.el, nullptr);
        ASSERT_EQ(pipe(fds), 0);
        server.aof_pipe_write_data_to_child = fds[1];
        // Gives the test an empty block list; nothing may be appended before this.
        aofRewriteBufferReset();
    }
    void TearDown() override {
        aofRewriteBufferReset();
        // The event loop goes before the pipe is closed, so it holds no event for a closed
        // descriptor.
        aeDeleteEventLoop(server.el);
        server.el = nullptr;
        close(fds[0]);
        close(fds[1]);
        server.aof_pipe_write_data_to_child = -1;
    }
    int fds[2] = {-1, -1};
};

TEST_F(AofRewriteBuffer, AppendsAcrossBlocksAndWritesThemInOrder) {
    std::string data;
    // The growing number makes the pieces differ, so blocks written twice or in the wrong order
    // would not match. The loop stops just past two blocks and 1000 bytes, which takes three
    // blocks.
    for (size_t j = 0; data.size() < 2 * AOF_RW_BUF_BLOCK_SIZE + 1000; j++) {
        data += "*1\r\n$" + std::to_string(j) + "\r\n";
    }
    size_t half = data.size() / 2;
    aofRewriteBufferAppend(reinterpret_cast<const unsigned char *>(data.data()), half);
    // The first half is about one block and 500 bytes, so this append starts inside the second
    // block, has to fill it and then continue in a third.
    aofRewriteBufferAppend(reinterpret_cast<const unsigned char *>(data.data()) + half, data.size() - half);
    EXPECT_EQ(listLength(server.aof_rewrite_buf_blocks), 3u);
    EXPECT_EQ(aofRewriteBufferSize(), data.size());
    // The event is armed but the loop is not run, so nothing leaves through the pipe and the whole
    // content is still there for the write below.
    EXPECT_EQ(aeGetFileEvents(server.el, fds[1]), AE_WRITABLE);

    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(aofRewriteBufferWrite(fileno(fp)), static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(fileText(fileno(fp)) == data);
    fclose(fp);

    aofRewriteBufferReset();
    EXPECT_EQ(aofRewriteBufferSize(), 0u);
}

TEST_F(AofRewriteBuffer, FailedWriteReportsAnError) {
    aofRewriteBufferAppend(reinterpret_cast<const unsigned char *>("abc"), 3);
    // A descriptor opened for reading refuses the write with EBADF even when the process runs as
    // root.
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_NE(ro, -1);
    EXPECT_EQ(aofRewriteBufferWrite(ro), -1);
    close(ro);
}

// flushAppendOnlyFile over a temporary file under the "no" policy.
class AofFlush : public ::testing::Test {
  protected:
    void SetUp() override {
        fp = tmpfile();
        ASSERT_NE(fp, nullptr);
        server.verbosity = LL_WARNING + 1; // keep the error lines out of the test output
        server.aof_fd = fileno(fp);
        server.aof_state = AOF_ON;
        // This policy leaves syncing to the operating system, so these tests need no background
        // thread.
        server.aof_fsync_policy = AOF_FSYNC_NO;
        server.aof_child_pid = -1;
        server.aof_current_size = 0;
        server.aof_last_write_status = C_OK;
        server.aof_last_write_errno = 0;
        server.aof_flush_postponed_start = 0;
        server.aof_buf = sdsempty();
        server.unixtime = time(nullptr);
    }
    void TearDown() override {
        // A flush may replace the buffer, so the one to free is whatever server.aof_buf holds now.
        sdsfree(server.aof_buf);
        server.aof_buf = nullptr;
        // The descriptor belongs to fp and is only forgotten here; fclose below closes it.
        server.aof_fd = -1;
        server.aof_state = AOF_OFF;
        server.verbosity = LL_NOTICE;
        fclose(fp);
    }
    FILE *fp = nullptr;
};

TEST_F(AofFlush, WritesTheBufferAndKeepsOnlySmallBuffers) {
    server.aof_buf = sdscat(server.aof_buf, "*1\r\n$1\r\na\r\n");
    flushAppendOnlyFile(0);
    EXPECT_EQ(fileText(server.aof_fd), "*1\r\n$1\r\na\r\n");
    // The record is 11 bytes long: 4 for the count line, 4 for the length line and 3 for the
    // letter with its line end.
    EXPECT_EQ(server.aof_current_size, 11);
    EXPECT_EQ(sdslen(server.aof_buf), 0u);
    EXPECT_LT(sdsAllocSize(server.aof_buf), AOF_BUF_REUSE_MAX) << "a small buffer is kept";

    // The flush does not look at the content, so this need not be a valid record. The temporary
    // string lives until the end of the statement, long enough for its data to be copied. The
    // total becomes 11 + 5000 = 5011.
    server.aof_buf = sdscatlen(server.aof_buf, std::string(5000, 'x').data(), 5000);
    flushAppendOnlyFile(0);
    EXPECT_EQ(server.aof_current_size, 5011);
    EXPECT_EQ(sdslen(server.aof_buf), 0u);
    EXPECT_LT(sdsAllocSize(server.aof_buf), 100u) << "a grown buffer is replaced by a fresh one";
}

TEST_F(AofFlush, FailedWriteKeepsTheRecordsUntilAWriteSucceeds) {
    int good_fd = server.aof_fd;
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_NE(ro, -1);
    server.aof_fd = ro;
    server.aof_buf = sdscat(server.aof_buf, "*1\r\n$1\r\nb\r\n");
    flushAppendOnlyFile(0);
    EXPECT_EQ(server.aof_last_write_status, C_ERR);
    EXPECT_EQ(server.aof_last_write_errno, EBADF);
    // Nothing reached the file, so the buffer must still hold all 11 bytes and the file size must
    // not grow. Dropping them here would lose the record.
    EXPECT_EQ(sdslen(server.aof_buf), 11u);
    EXPECT_EQ(server.aof_current_size, 0);
    close(ro);

    server.aof_fd = good_fd;
    // No new record is added, so what reaches the file comes from the kept buffer, and the success
    // has to clear the error status.
    flushAppendOnlyFile(0);
    EXPECT_EQ(server.aof_last_write_status, C_OK);
    EXPECT_EQ(fileText(good_fd), "*1\r\n$1\r\nb\r\n");
    EXPECT_EQ(sdslen(server.aof_buf), 0u);
}

TEST_F(AofFlush, FailedWriteUnderAlwaysEndsTheProcess) {
    server.aof_fsync_policy = AOF_FSYNC_ALWAYS;
    server.aof_fd = open("/dev/null", O_RDONLY);
    server.aof_buf = sdscat(server.aof_buf, "*1\r\n$1\r\nc\r\n");
    // The flush runs in a child process, so its exit leaves this one alive with the buffer and
    // descriptor unchanged, and both are released here and in TearDown.
    EXPECT_EXIT(flushAppendOnlyFile(1), ::testing::ExitedWithCode(1), "");
    close(server.aof_fd);
}

TEST_F(AofFlush, FailedSyncUnderAlwaysEndsTheProcess) {
    // The write to a pipe succeeds, its fdatasync fails (EINVAL): the
    // replies about to leave would promise records that may not be on disk.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server.aof_fsync_policy = AOF_FSYNC_ALWAYS;
    server.aof_fd = fds[1];
    // These few bytes fit into the pipe's own buffer, so the write returns although nobody reads.
    // The read end must stay open until after the flush, since writing to a pipe without a reader
    // raises SIGPIPE.
    server.aof_buf = sdscat(server.aof_buf, "*1\r\n$1\r\nd\r\n");
    EXPECT_EXIT(flushAppendOnlyFile(0), ::testing::ExitedWithCode(1), "");
    close(fds[0]);
    close(fds[1]);
}

TEST(Aof, StateNames) {
    const std::pair<int, const char *> cases[] = {
        {AOF_OFF, "off"}, {AOF_ON, "on"}, {AOF_WAIT_REWRITE, "wait-rewrite"}, {7, "unknown"}};
    for (const auto &[state, name] : cases) {
        server.aof_state = state;
        EXPECT_STREQ(aofGetStateString(), name);
    }
    server.aof_state = AOF_OFF;
}

TEST(Bio, StackIsRaisedToTheMinimumByDoubling) {
    // The default is doubled until it reaches 4194304: 3000000 becomes 6000000, and 1048576 takes
    // two steps. Zero would not grow by doubling, yet it too must end at the minimum. Sizes that
    // are already large enough stay as they are.
    const std::pair<size_t, size_t> cases[] = {
        {0, 4194304}, {1024 * 1024, 4194304}, {3000000, 6000000}, {8388608, 8388608}, {4194304, 4194304}};
    for (const auto &[def, want] : cases) {
        SCOPED_TRACE(def);
        EXPECT_EQ(bioThreadStackSize(def), want);
    }
}

TEST(Bio, JobsRunInTheBackgroundAndStopCounting) {
    bioInit();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    aof_background_fsync(fileno(fp));
    aof_background_fsync(fileno(fp));
    // The write end now belongs to the background job, so the test does not close it. The
    // descriptor number itself travels in the pointer argument.
    bioCreateBackgroundJob(BIO_CLOSE_FILE, reinterpret_cast<void *>(static_cast<intptr_t>(fds[1])), nullptr,
                           nullptr);
    // A descriptor that is not open is no error.
    bioCreateBackgroundJob(BIO_CLOSE_FILE, reinterpret_cast<void *>(static_cast<intptr_t>(-1)), nullptr, nullptr);
    // Only an upper bound holds here, because the worker may have finished none, one or both of
    // the syncs by now.
    EXPECT_LE(bioPendingJobsOfType(BIO_AOF_FSYNC), 2u);
    // The read end sees end of file once the background close ran.
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    // The close may be done before its job is counted off, and the syncs finish at their own pace,
    // so the counters are polled for up to 1000 * 10 ms, about ten seconds.
    for (int j = 0; j < 1000 && (bioPendingJobsOfType(BIO_AOF_FSYNC) || bioPendingJobsOfType(BIO_CLOSE_FILE));
         j++) {
        usleep(10000);
    }
    EXPECT_EQ(bioPendingJobsOfType(BIO_AOF_FSYNC), 0u);
    EXPECT_EQ(bioPendingJobsOfType(BIO_CLOSE_FILE), 0u);
    close(fds[0]);
    // The sync jobs hold just the descriptor number, so the file has to stay open until they have
    // run.
    fclose(fp);
}
