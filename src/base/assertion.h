#pragma once
// Assertions and panics for every layer. The lowest layer (strings, tables,
// lists) stops the process on a broken invariant through these without
// depending on the server: what a failure reports is up to the failure
// hook, which the crash report installs (debug.h). Without a hook, as in the
// base layer's own tests and tools, the lines go to standard error and the
// process aborts.
//
// Thread safety: the hook is set once at start-up, before any thread runs.

enum : int { FAILURE_ASSERTION = 0, FAILURE_PANIC = 1 };

// Receives a failed condition's text (FAILURE_ASSERTION) or a panic message
// (FAILURE_PANIC) with the file and line; expected not to return (the
// process aborts when it does).
using failureHook = void (*)(int kind, const char *what, const char *file, int line);

// Installs the hook; null restores the standard-error report.
void setFailureHook(failureHook hook);

// Writes the report lines of a failure to standard error:
//   === ASSERTION FAILED ===
//   ==> file:line 'condition' is not true
// or the three panic lines ending in "Guru Meditation: msg #file:line".
void failureWriteToStderr(int kind, const char *what, const char *file, int line);

[[noreturn]] void _serverAssert(const char *estr, const char *file, int line);
[[noreturn]] void _serverPanic(const char *msg, const char *file, int line);

#define serverAssert(_e) ((_e) ? (void)0 : _serverAssert(#_e, __FILE__, __LINE__))
#define serverPanic(_msg) _serverPanic(_msg, __FILE__, __LINE__)
