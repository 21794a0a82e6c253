/*
 * Exercises the file helpers against a real temporary file, which the fixture creates empty before
 * each test and unlinks after it. Old content goes in through stdio, the helper under test works
 * on a raw descriptor, and the result is read back through a separate stream. The size limit case
 * runs in a forked child, which reports to the parent through its exit status and the bytes it
 * left in the file.
 */
#include "fileio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FileIo : public ::testing::Test {
protected:
    char path[64] = "/tmp/tarnex-fileio-test-XXXXXX";
    void SetUp() override {
        // mkstemp overwrites the X's in path with the name it chose and creates the file, so the
        // tests can open it without O_CREAT.
        int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        close(fd);
    }
    void TearDown() override { unlink(path); }

    void writeFile(const std::string &text) {
        FILE *fp = fopen(path, "w");
        ASSERT_NE(fp, nullptr);
        fwrite(text.data(), 1, text.size(), fp);
        fclose(fp);
    }
    std::string readFile() {
        std::string out;
        FILE *fp = fopen(path, "r");
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
            out.append(buf, n);
        }
        fclose(fp);
        return out;
    }
};

TEST_F(FileIo, RewriteInPlaceEndsWithExactlyTheNewContent) {
    struct Case {
        const char *old_content;
        const char *new_content;
    } cases[] = {
        {"", "a b\n"},
        {"short\n", "a longer content\n"},
        {"same size\n", "size same\n"},
        {"a much longer old content\n", "new\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.old_content);
        writeFile(tc.old_content);
        ScopedFd fd(open(path, O_RDWR));
        ASSERT_NE(fd.get(), -1);
        std::string content = tc.new_content;
        ASSERT_EQ(fileRewriteInPlace(fd.get(), content.data(), content.size(), '#', true), 0);
        EXPECT_EQ(readFile(), content);
    }
}

TEST_F(FileIo, ShortWriteIsRetriedAndTheRealFailureReported) {
    // Past the file size limit a write is cut short, and the next one fails
    // with EFBIG: the writer must go on after the first and report the
    // second, not take the short write for a full disk.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process; ignored, the write returns EFBIG
        // instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {.rlim_cur = 10, .rlim_max = RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fd = open(path, O_WRONLY | O_TRUNC);
        std::string data(20, 'x');
        int rc = fileWriteAllAt(fd, data.data(), data.size(), 0);
        // _exit keeps the child from running the parent's exit handlers or going on into the
        // remaining tests.
        _exit(rc == -1 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The first write stores bytes 0 to 9; the retry starts at offset 10, the limit, and adds
    // nothing.
    EXPECT_EQ(readFile(), std::string(10, 'x'));
}

TEST_F(FileIo, GuardsCloseAtScopeEndKeepingErrnoAndReleaseHandsOver) {
    int kept;
    {
        ScopedFd fd(open(path, O_RDONLY));
        ScopedFd other(open(path, O_RDONLY));
        kept = other.release();
        // Set while fd is still open, so its destructor runs afterwards and has a value to
        // preserve.
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    // F_GETFD fails on a closed descriptor, so success shows that the guard's destructor left the
    // released one open.
    EXPECT_NE(fcntl(kept, F_GETFD), -1);
    close(kept);
    {
        ScopedFile fp(fopen(path, "r"));
        ASSERT_NE(fp.get(), nullptr);
        EXPECT_EQ(fp.close(), 0);
    }
}

} // namespace
