/*
 * Tests the diagnostic helpers: in-place memory test passes, the hex dump, the watchdog timer, and
 * what a failed assertion or a panic does. Log output is checked by pointing the global
 * server.logfile at a temporary file and reading it back with readFile. The path is a local array,
 * so tests that set the global in this process clear it again before returning. Calls that end the
 * process run in a gtest death test child, so their state never reaches the tests that follow.
 */
#include "debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "memtest.h"
#include "server.h"

namespace {

// Reads the whole file in one go. A file that cannot be opened gives an empty string, so a missing
// log shows up as a failed search, not as an error here.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Debug, NonDestructivePassesUndoThemselves) {
    std::vector<unsigned long> words(1024);
    for (size_t j = 0; j < words.size(); j++) {
        // The multiplier is odd, so all 1024 words differ and a swapped or misplaced word cannot
        // go unnoticed.
        words[j] = j * 0x9e3779b97f4a7c15UL;
    }
    const std::vector<unsigned long> original = words;
    memtest_non_destructive_invert(words.data(), words.size() * sizeof(unsigned long));
    // Checked halfway, because a pass that did nothing would also restore the original.
    EXPECT_EQ(words[1], ~original[1]);
    memtest_non_destructive_invert(words.data(), words.size() * sizeof(unsigned long));
    EXPECT_EQ(words, original);
    memtest_non_destructive_swap(words.data(), words.size() * sizeof(unsigned long));
    EXPECT_EQ(words[0], original[1]);
    EXPECT_EQ(words[1], original[0]);
    memtest_non_destructive_swap(words.data(), words.size() * sizeof(unsigned long));
    EXPECT_EQ(words, original);
}

TEST(Debug, HexDumpWritesThirtyTwoBytesPerLine) {
    char path[] = "/tmp/tarnex-debug-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    server.logfile = path;
    server.verbosity = LL_DEBUG;
    std::vector<unsigned char> bytes(40);
    for (size_t j = 0; j < bytes.size(); j++) {
        // The cast wraps at 256: byte 36 is 252 (fc) and byte 37 is 259 - 256 = 3 (03).
        bytes[j] = static_cast<unsigned char>(j * 7);
    }
    serverLogHexDump(LL_WARNING, "payload", bytes.data(), bytes.size());
    std::string log = readFile(path);
    server.logfile = nullptr;
    unlink(path);
    size_t head = log.find("payload (hexdump):\n");
    ASSERT_NE(head, std::string::npos) << log;
    // The header is 19 characters with its newline. 40 bytes make one line of 32 and one of 8,
    // then a blank line.
    EXPECT_EQ(log.substr(head + 19),
              "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\n"
              "e0e7eef5fc030a11\n\n");
}

TEST(Debug, WatchdogLogsWhenTheLoopIsStuck) {
    char path[] = "/tmp/tarnex-debug-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    server.logfile = path;
    server.verbosity = LL_DEBUG;
    server.hz = 10;
    // Raised to two cron intervals.
    enableWatchdog(50);
    // At hz 10 a cron interval is 100 ms, so two of them raise the requested 50 to 200.
    EXPECT_EQ(server.watchdog_period, 200);
    // Nobody re-arms the timer here, as in a stuck loop; wait generously.
    std::string log;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        log = readFile(path);
        if (log.find("--------") != std::string::npos) {
            break;
        }
        usleep(20000);
    }
    // Stop the timer before the log path is cleared and its file removed, so that no late expiry
    // logs in between.
    disableWatchdog();
    EXPECT_EQ(server.watchdog_period, 0);
    server.logfile = nullptr;
    unlink(path);
    EXPECT_NE(log.find(":signal-handler ("), std::string::npos) << log;
    EXPECT_NE(log.find("\n--- WATCHDOG TIMER EXPIRED ---"), std::string::npos) << log;
    EXPECT_NE(log.find("--------\n"), std::string::npos) << log;
}

TEST(Debug, AssertionOutsideTheServerNamesTheCondition) {
    EXPECT_DEATH(serverAssert(1 + 1 == 3),
                 "=== ASSERTION FAILED ===\n==> .*debug_test.cpp:[0-9]+ '1 \\+ 1 == 3' is not true");
    EXPECT_DEATH(serverPanic("broken"), "Guru Meditation: broken #.*debug_test.cpp:[0-9]+");
}

TEST(Debug, InstalledCrashReportTakesOverBaseAssertions) {
    // Without the crash report a failure aborts; with it, the report is
    // logged and its forced fault ends the process.
    EXPECT_EXIT(serverAssert(2 < 1), testing::KilledBySignal(SIGABRT), "'2 < 1' is not true");
    char path[] = "/tmp/tarnex-debug-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    // The block runs in the child, which inherits path; the report lands in that file, so the
    // stderr pattern is left empty.
    EXPECT_EXIT(
        {
            initServerConfig();
            initServerState(64);
            server.logfile = path;
            setupCrashSignalHandlers();
            serverAssert(2 < 1);
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::string log = readFile(path);
    unlink(path);
    EXPECT_NE(log.find("BUG REPORT START"), std::string::npos) << log;
    EXPECT_NE(log.find("'2 < 1' is not true"), std::string::npos) << log;
    // The report names the assertion the hook recorded.
    EXPECT_NE(log.find("Failed assertion: 2 < 1 ("), std::string::npos) << log;
}

} // namespace
