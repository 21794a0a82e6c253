/*
 * Feeds append-only file content to aofCheckFile and compares its report with what the bytes
 * should give: the status, the number of sound records, the offset where the sound part ends, and
 * the file size. makeSoundFile supplies three valid records and their end offsets; the tests then
 * cut that content, append to it or overwrite a byte, and the fixture's check() writes the result
 * to a temporary file and runs the checker on it. The LOADJOB records come from real job and
 * cluster node objects, so server state is initialised before the first test runs.
 */
#include "aof.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cluster.h"
#include "job.h"
#include "object.h"
#include "server.h"
#include "zmalloc.h"

namespace {

class AofCheckEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        initServerConfig();
        initServerState(1024);
    }
};
// Registration happens during static initialisation, so it is in place before the tests start.
// GoogleTest owns the environment object from here on, and nothing in this program may delete it.
const auto *const check_env = ::testing::AddGlobalTestEnvironment(new AofCheckEnvironment);

const char *const ID_A = "T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1";
const char *const ID_B = "T-aaaaaaaa-BBBBBBBBBBBBBBBBBBBBBBBB-05a1";

// Encodes one command the way the file stores it: record({"PING"}) gives "*1\r\n$4\r\nPING\r\n".
// Lengths count bytes, so an argument may itself contain zero bytes or line ends.
std::string record(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    return out;
}

// A LOADJOB record as the server writes it. The job names a node this
// process has never seen, as jobs replicated from peers do.
std::string loadjobRecord(const char *id, const char *body) {
    job *j = createJob(id, JOB_STATE_QUEUED, 3600, 60);
    j->etime = static_cast<uint32_t>(time(nullptr)) + 3600;
    j->queue = createStringObject("q", 1);
    // The body call returns the job pointer to use from here on; the one passed in must not be
    // used again.
    j = jobSetBody(j, body, strlen(body));
    clusterNode *peer = createClusterNode("0123456789012345678901234567890123456789", 0);
    nodeSetAdd(&j->nodes_delivered, peer);
    sds ser = serializeJob(sdsempty(), j, SER_STORAGE);
    // The explicit length matters: the serialized job is binary, and building the string from a
    // plain char pointer would stop at the first zero byte.
    std::string rec = record({"LOADJOB", std::string(ser, sdslen(ser))});
    sdsfree(ser);
    freeJob(j);
    // Never in the node table: released by hand.
    listRelease(peer->fail_reports);
    zfree(peer);
    return rec;
}

// A file of three sound records and the offsets where each one ends.
struct soundFile {
    std::string content;
    std::vector<size_t> ends;
};

soundFile makeSoundFile() {
    soundFile f;
    for (const std::string &rec :
         {loadjobRecord(ID_A, "first body"), record({"DELJOB", ID_A}), loadjobRecord(ID_B, "second")}) {
        f.content += rec;
        // Each entry is the end of one record and also the offset of the first byte of the next.
        f.ends.push_back(f.content.size());
    }
    return f;
}

class AofCheck : public ::testing::Test {
  protected:
    void TearDown() override {
        // The path stays empty when a test never called check(), and then there is nothing to
        // remove.
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }

    // The first call creates the temporary file and later calls reuse it; opening with "w"
    // truncates it, so no bytes of a longer earlier content remain. Damage is expected in the
    // report's status while the return value stays C_OK. The checks are EXPECT ones because ASSERT
    // cannot be used in a function that returns a value.
    aofCheckReport check(const std::string &content) {
        if (path_.empty()) {
            char tmpl[] = "/tmp/aof-check-XXXXXX";
            int fd = mkstemp(tmpl);
            EXPECT_NE(fd, -1);
            close(fd);
            path_ = tmpl;
        }
        FILE *fp = fopen(path_.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        EXPECT_EQ(fwrite(content.data(), 1, content.size(), fp), content.size());
        fclose(fp);
        aofCheckReport r;
        EXPECT_EQ(aofCheckFile(path_.c_str(), &r), C_OK);
        return r;
    }

    std::string path_;
};

} // namespace

TEST_F(AofCheck, SoundFileReportsEveryRecord) {
    soundFile f = makeSoundFile();
    aofCheckReport r = check(f.content);
    EXPECT_EQ(r.status, AOF_CHECK_OK);
    EXPECT_EQ(r.records, 3);
    EXPECT_EQ(r.valid_up_to, static_cast<off_t>(f.content.size()));
    EXPECT_EQ(r.file_size, static_cast<off_t>(f.content.size()));

    r = check("");
    EXPECT_EQ(r.status, AOF_CHECK_OK);
    EXPECT_EQ(r.records, 0);
}

// Every cut: at a record boundary the rest is a sound, shorter file; inside
// a record it is a truncated one whose damage starts at the record.
TEST_F(AofCheck, EveryCutIsSoundAtBoundariesAndTruncatedInside) {
    soundFile f = makeSoundFile();
    for (size_t cut = 0; cut < f.content.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        long long complete = 0;
        size_t boundary = 0;
        // Finds the last record end at or before the cut. If records ended at 100, 150 and 260, a
        // cut at 150 would give two complete records and boundary 150, so a sound file; a cut at
        // 149 would give one record and boundary 100, so a truncated one. A cut at 0 leaves the
        // boundary at 0, and the empty file is sound.
        for (size_t end : f.ends) {
            if (end <= cut) {
                complete++;
                boundary = end;
            }
        }
        aofCheckReport r = check(f.content.substr(0, cut));
        EXPECT_EQ(r.status, cut == boundary ? AOF_CHECK_OK : AOF_CHECK_TRUNCATED);
        EXPECT_EQ(r.records, complete);
        EXPECT_EQ(r.valid_up_to, static_cast<off_t>(boundary));
        EXPECT_EQ(r.file_size, static_cast<off_t>(cut));
    }
}

TEST_F(AofCheck, AppendedDamageIsFoundAfterTheSoundRecords) {
    soundFile f = makeSoundFile();
    // Each tail starts right after the third sound record, so the count and the valid offset are
    // the same in every case and only the status differs. Truncated is expected where the bytes
    // present are well formed but the file ends too early, as with a declared length of 99999999
    // followed by two bytes; bad format is expected where the bytes themselves break the syntax.
    struct damage {
        const char *name;
        std::string tail;
        int status;
    } cases[] = {
        {"garbage line", "garbage\r\n", AOF_CHECK_BAD_FORMAT},
        {"binary zeros", std::string(64, '\0'), AOF_CHECK_BAD_FORMAT},
        {"count of zero", "*0\r\n", AOF_CHECK_BAD_FORMAT},
        {"negative count", "*-3\r\n", AOF_CHECK_BAD_FORMAT},
        {"count not a number", "*two\r\n$6\r\nDELJOB\r\n", AOF_CHECK_BAD_FORMAT},
        {"argument without dollar", "*1\r\n6\r\nDELJOB\r\n", AOF_CHECK_BAD_FORMAT},
        {"negative length", "*1\r\n$-1\r\n", AOF_CHECK_BAD_FORMAT},
        {"length not a number", "*1\r\n$six\r\nDELJOB\r\n", AOF_CHECK_BAD_FORMAT},
        {"lone asterisk", "*", AOF_CHECK_TRUNCATED},
        {"length past the end", "*2\r\n$6\r\nDELJOB\r\n$99999999\r\nT-", AOF_CHECK_TRUNCATED},
        {"huge count, file ends", "*2147483647\r\n$6\r\nDELJOB\r\n", AOF_CHECK_TRUNCATED},
        {"unknown command", record({"NOSUCH", ID_A}), AOF_CHECK_UNKNOWN_COMMAND},
        {"command that is no record", record({"PING"}), AOF_CHECK_NOT_A_RECORD},
        {"loadjob with two arguments", record({"LOADJOB", "a", "b"}), AOF_CHECK_NOT_A_RECORD},
        {"loadjob of no job", record({"LOADJOB", "not a job record"}), AOF_CHECK_BAD_JOB},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        aofCheckReport r = check(f.content + c.tail);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.records, 3);
        EXPECT_EQ(r.valid_up_to, static_cast<off_t>(f.content.size()));
        EXPECT_EQ(r.file_size, static_cast<off_t>(f.content.size() + c.tail.size()));
    }
}

TEST_F(AofCheck, UnknownCommandIsNamedAndLookupIgnoresCase) {
    soundFile f = makeSoundFile();
    // The DELJOB at the end is well formed but lies behind the unknown command, so the count stays
    // at 3.
    aofCheckReport r = check(f.content + record({"FROBNICATE", ID_A}) + record({"DELJOB", ID_B}));
    EXPECT_EQ(r.status, AOF_CHECK_UNKNOWN_COMMAND);
    EXPECT_STREQ(r.command, "FROBNICATE");
    EXPECT_EQ(r.records, 3);

    r = check(f.content + record({"deljob", ID_B}));
    EXPECT_EQ(r.status, AOF_CHECK_OK);
    EXPECT_EQ(r.records, 4);
}

// Damage in the middle: the sound records after it do not count.
TEST_F(AofCheck, DamageInTheMiddleEndsTheSoundPart) {
    soundFile f = makeSoundFile();
    std::string content = f.content;
    content[f.ends[0]] = '#';  // the '*' of the second record
    aofCheckReport r = check(content);
    EXPECT_EQ(r.status, AOF_CHECK_BAD_FORMAT);
    EXPECT_EQ(r.records, 1);
    EXPECT_EQ(r.valid_up_to, static_cast<off_t>(f.ends[0]));
}

TEST(AofCheckFile, MissingFileIsAnErrorWithErrno) {
    aofCheckReport r;
    // Cleared first so that a value left by an earlier call cannot satisfy the ENOENT check.
    errno = 0;
    EXPECT_EQ(aofCheckFile("/nonexistent/dir/tarnex.aof", &r), C_ERR);
    EXPECT_EQ(errno, ENOENT);
}
