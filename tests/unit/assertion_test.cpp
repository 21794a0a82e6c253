/*
 * Checks what a failed serverAssert and a serverPanic write to standard error, with and without a
 * failure hook, and that the process ends by SIGABRT either way. Each failing call runs in the
 * child process of EXPECT_EXIT, whose standard error is matched against a pattern.
 */
#include "assertion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string seen;

// Printing is what makes the hook observable: it runs in the child, so the parent's copy of seen
// does not change.
void recordingHook(int kind, const char *what, const char *file, int line) {
    seen = std::to_string(kind) + " " + what + " " + file + ":" + std::to_string(line);
    fprintf(stderr, "hook saw: %s\n", seen.c_str());
}

TEST(Assertion, WithoutHookReportsToStderrAndAborts) {
    EXPECT_EXIT(serverAssert(1 + 1 == 3), testing::KilledBySignal(SIGABRT),
                "=== ASSERTION FAILED ===\n==> .*assertion_test.cpp:[0-9]+ '1 \\+ 1 == 3' is not true");
    EXPECT_EXIT(serverPanic("broken"), testing::KilledBySignal(SIGABRT),
                "Guru Meditation: broken #.*assertion_test.cpp:[0-9]+");
}

TEST(Assertion, HookReceivesKindConditionAndPlace) {
    // A hook that returns still ends the process.
    EXPECT_EXIT(
        {
            setFailureHook(recordingHook);
            serverAssert(sizeof(int) == 0);
        },
        testing::KilledBySignal(SIGABRT), "hook saw: 0 sizeof\\(int\\) == 0 .*assertion_test.cpp:[0-9]+");
    EXPECT_EXIT(
        {
            setFailureHook(recordingHook);
            serverPanic("no way");
        },
        testing::KilledBySignal(SIGABRT), "hook saw: 1 no way .*assertion_test.cpp");
    // Reset, the standard-error report comes back.
    setFailureHook(recordingHook);
    // These two calls run in the parent, so the next child inherits the cleared hook. The hooks
    // set above lived only in their own child processes.
    setFailureHook(nullptr);
    EXPECT_EXIT(serverPanic("again"), testing::KilledBySignal(SIGABRT), "Guru Meditation: again");
}

} // namespace
