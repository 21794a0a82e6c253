#include "debug.h"

#include <cstdio>
#include <cstdlib>

// Until the server's log and crash report exist, an assertion reports on
// standard error and aborts, so a broken invariant never goes unnoticed.
void _serverAssert(const char *estr, const char *file, int line) {
    fprintf(stderr, "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true\n", file, line, estr);
    fflush(stderr);
    abort();
}

void _serverPanic(const char *msg, const char *file, int line) {
    fprintf(stderr,
            "------------------------------------------------\n"
            "!!! Software Failure. Press left mouse button to continue\n"
            "Guru Meditation: %s #%s:%d\n"
            "------------------------------------------------\n",
            msg, file, line);
    fflush(stderr);
    abort();
}
