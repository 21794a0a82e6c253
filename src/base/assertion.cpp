/*
 * Both failure entry points funnel into one function that reports through the installed hook, or
 * to standard error when none is set, and then aborts.
 */
#include "assertion.h"

#include <cstdio>
#include <cstdlib>

static failureHook failure_hook = nullptr;

void setFailureHook(failureHook hook) {
    failure_hook = hook;
}

void failureWriteToStderr(int kind, const char *what, const char *file, int line) {
    if (kind == FAILURE_ASSERTION) {
        fprintf(stderr, "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true\n", file, line, what);
    } else {
        fprintf(stderr,
                "------------------------------------------------\n"
                "!!! Software Failure. Press left mouse button to continue\n"
                "Guru Meditation: %s #%s:%d\n",
                what, file, line);
    }
    // abort() need not flush stdio buffers, so the report is pushed out before fail() gets there.
    fflush(stderr);
}

[[noreturn]] static void fail(int kind, const char *what, const char *file, int line) {
    if (failure_hook != nullptr) {
        failure_hook(kind, what, file, line);
    } else {
        failureWriteToStderr(kind, what, file, line);
    }
    // Also reached when a hook returns: coming back from a [[noreturn]] function would be
    // undefined behaviour.
    abort();
}

void _serverAssert(const char *estr, const char *file, int line) {
    fail(FAILURE_ASSERTION, estr, file, line);
}

void _serverPanic(const char *msg, const char *file, int line) {
    fail(FAILURE_PANIC, msg, file, line);
}
