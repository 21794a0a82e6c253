#pragma once
// Assertion and panic entry points. Includes nothing of ours, so the lowest
// layer (strings, tables, lists) can stop the process on a broken invariant
// without depending on the server.

// Logs "=== ASSERTION FAILED ===" and "==> file:line 'estr' is not true",
// then ends the process.
[[noreturn]] void _serverAssert(const char *estr, const char *file, int line);
// Logs "------------------------------------------------",
// "!!! Software Failure. Press left mouse button to continue",
// "Guru Meditation: <msg> #file:line", then ends the process.
[[noreturn]] void _serverPanic(const char *msg, const char *file, int line);

#define serverAssert(_e) ((_e) ? (void)0 : _serverAssert(#_e, __FILE__, __LINE__))
#define serverPanic(_msg) _serverPanic(_msg, __FILE__, __LINE__)
