#pragma once
// The crash report, assertions with a client's context, the watchdog and
// the DEBUG command. serverAssert and serverPanic themselves are the base
// layer's (assertion.h); setupCrashSignalHandlers() makes them report here.
//
// Once installed, a broken invariant logs what failed, then forces a
// segmentation fault so that the fatal-signal handler prints the full report
// (stack trace, INFO, clients, registers, a fast memory test) and ends the
// process. Outside a running server (tests, tools) the lines also go to
// standard error.

#include <csignal>
#include <cstddef>

#include "assertion.h"

struct client;
struct tarnexObject;

// serverAssert, first logging the client's and the value's context when
// given.
[[noreturn]] void _serverAssertWithInfo(const client *c, const tarnexObject *o, const char *estr, const char *file,
                                        int line);
void _serverAssertPrintClientInfo(const client *c);
void _serverAssertPrintObject(const tarnexObject *o);
void serverLogObjectDebugInfo(const tarnexObject *o);
// Logs the report banner, once per process.
void bugReportStart();

// The handler of SIGSEGV, SIGBUS, SIGFPE and SIGILL: logs the crash report,
// then re-raises the signal with its default action.
void sigsegvHandler(int sig, siginfo_t *info, void *secret);
// Installs the crash report: the failure hook of serverAssert and
// serverPanic, and sigsegvHandler for the fatal signals (reset on entry, so
// a fault inside the report ends the process).
void setupCrashSignalHandlers();

// Logs "descr (hexdump):" and the bytes as lower-case hex, 32 per line.
void serverLogHexDump(int level, const char *descr, const void *value, size_t len);
// The fast, non-destructive test of the process's anonymous writable
// mappings; returns 1 when an error was detected.
int memtest_test_linux_anonymous_maps();

// The watchdog: a one-shot SIGALRM timer that the server cron re-arms, so it
// fires only when the main thread did not run the cron for a whole period,
// and then logs the stack of the stuck thread. Period in milliseconds; at
// least two cron intervals.
void enableWatchdog(int period);
void disableWatchdog();
void watchdogScheduleSignal(int period);

// DEBUG <subcommand> [arguments].
void debugCommand(client *c);

#define serverAssertWithInfo(_c, _o, _e) ((_e) ? (void)0 : _serverAssertWithInfo(_c, _o, #_e, __FILE__, __LINE__))
