/*
 * Builds the crash report, runs the watchdog timer and serves the DEBUG command. Once
 * setupCrashSignalHandlers has run, a failed assertion or panic is logged through the failure hook
 * and then turned into a deliberate fault, so it meets real crashes in one signal handler. That
 * handler writes the stack, server state, current client and registers, tests memory, and lets the
 * signal end the process. The global `server` carries state between the stages: whether the report
 * header is out, which assertion failed, and the watchdog period. The watchdog uses its own signal
 * and only logs a stack trace, after which the process goes on.
 */
#include "debug.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "aof.h"
#include "bio.h"
#include "config.h"
#include "crc64.h"
#include "dict.h"
#include "job.h"
#include "memtest.h"
#include "networking.h"
#include "object.h"
#include "queue.h"
#include "sds.h"
#include "server.h"
#include "zmalloc.h"

// Where a crash report should go; ours to keep current.
static const char *const BUG_REPORT_POINTER = "the Reporting bugs section of the project's README";

// A server that never ran initServer (unit tests, tools) has no log worth
// the name: assertion lines also go to standard error there.
static bool runningStandalone() {
    return server.pid == 0;
}

// The report's lines also go to standard error outside a running server.
static void logStandalone(int kind, const char *what, const char *file, int line) {
    if (runningStandalone()) {
        failureWriteToStderr(kind, what, file, line);
    }
}

// A write to an address that can never be mapped: the fault reaches the
// crash handler with a real context. The raise covers a platform where the
// write would not fault.
[[noreturn]] static void forceSegfault() {
    *reinterpret_cast<volatile char *>(static_cast<uintptr_t>(-1)) = 'x';
    raise(SIGSEGV);
    // Reached only when raise returns, for example because the signal is blocked; it keeps the
    // noreturn promise.
    abort();
}

// True when the first word is AUTH in any letter case; both places that log a client's arguments
// then hide every later word. The length test comes first because strcasecmp stops at a zero byte:
// a six-byte name that starts with "auth" and a zero byte must not match. A client with no
// arguments yet gives false.
static bool argIsAuth(const client *c) {
    if (c->argc < 1 || c->argv == nullptr || !sdsEncodedObject(c->argv[0])) {
        return false;
    }
    sds name = objectSds(c->argv[0]);
    return sdslen(name) == 4 && strcasecmp(name, "auth") == 0;
}

// ---------------------------------------------------------------------------
// Assertions and panics.

void bugReportStart() {
    // An assertion passes here several times, once for each context block, once for its own lines
    // and again from the signal handler. The flag keeps the header to one per process, whichever
    // of them comes first.
    if (server.bug_report_start == 0) {
        serverLog(LL_WARNING, "\n\n=== TARNEX BUG REPORT START: Cut & paste starting from here ===");
        server.bug_report_start = 1;
    }
}

static void reportAssertion(const char *estr, const char *file, int line) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED ===");
    serverLog(LL_WARNING, "==> %s:%d '%s' is not true", file, line, estr);
    logStandalone(FAILURE_ASSERTION, estr, file, line);
    // The signal handler receives only the signal number and the machine context, so the assertion
    // is handed to it through these fields. They must be set before the fault is forced.
    server.assert_failed = estr;
    server.assert_file = file;
    server.assert_line = line;
    serverLog(LL_WARNING, "(forcing SIGSEGV to print the bug report.)");
    forceSegfault();
}

void _serverAssertPrintClientInfo(const client *c) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED CLIENT CONTEXT ===");
    serverLog(LL_WARNING, "client->flags = %d", c->flags);
    serverLog(LL_WARNING, "client->fd = %d", c->fd);
    serverLog(LL_WARNING, "client->argc = %d", c->argc);
    // A password never reaches the log, nor a secret set with CONFIG SET.
    bool redact = argIsAuth(c);
    // Only the value is hidden for such a request, at index 3 of CONFIG SET name value; the
    // parameter name stays readable in the log.
    bool redact_value = configRequestSetsSecret(c->argv, c->argc);
    for (int j = 0; j < c->argc; j++) {
        const robj *o = c->argv[j];
        if ((redact && j > 0) || (redact_value && j == 3)) {
            serverLog(LL_WARNING, "client->argv[%d] = \"(redacted)\" (refcount: %d)", j, o->refcount);
        } else if (o->type == OBJ_STRING && sdsEncodedObject(o)) {
            serverLog(LL_WARNING, "client->argv[%d] = \"%s\" (refcount: %d)", j, objectSds(o),
                      o->refcount);
        } else {
            // A value without sds text, such as an integer-encoded string, is described by its
            // type and encoding, since objectSds cannot be used on it.
            serverLog(LL_WARNING, "client->argv[%d] = \"Object type: %u, encoding: %u\" (refcount: %d)", j,
                      static_cast<unsigned>(o->type), static_cast<unsigned>(o->encoding), o->refcount);
        }
    }
}

void serverLogObjectDebugInfo(const tarnexObject *o) {
    serverLog(LL_WARNING, "Object type: %u", static_cast<unsigned>(o->type));
    serverLog(LL_WARNING, "Object encoding: %u", static_cast<unsigned>(o->encoding));
    serverLog(LL_WARNING, "Object refcount: %d", o->refcount);
    if (o->type == OBJ_STRING && sdsEncodedObject(o)) {
        sds s = objectSds(o);
        serverLog(LL_WARNING, "Object raw string len: %zu", sdslen(s));
        // A longer string is reported by its length alone. The repr form escapes unprintable
        // bytes, so binary content stays on one log line.
        if (sdslen(s) <= 4095) {
            sds repr = sdscatrepr(sdsempty(), s, sdslen(s));
            serverLog(LL_WARNING, "Object raw string content: %s", repr);
            sdsfree(repr);
        }
    }
}

void _serverAssertPrintObject(const tarnexObject *o) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED OBJECT CONTEXT ===");
    serverLogObjectDebugInfo(o);
}

// Either pointer may be null, and its context block is then left out. The context has to be logged
// before the assertion itself, because with the failure hook installed that last call ends in the
// forced fault.
void _serverAssertWithInfo(const client *c, const tarnexObject *o, const char *estr, const char *file, int line) {
    if (c != nullptr) {
        _serverAssertPrintClientInfo(c);
    }
    if (o != nullptr) {
        _serverAssertPrintObject(o);
    }
    _serverAssert(estr, file, line);
}

// Has the same shape as reportAssertion but leaves the server.assert_* fields alone, so the
// "Failed assertion" line of the crash report does not describe a panic.
static void reportPanic(const char *msg, const char *file, int line) {
    bugReportStart();
    serverLog(LL_WARNING, "------------------------------------------------");
    serverLog(LL_WARNING, "!!! Software Failure. Press left mouse button to continue");
    serverLog(LL_WARNING, "Guru Meditation: %s #%s:%d", msg, file, line);
    logStandalone(FAILURE_PANIC, msg, file, line);
    serverLog(LL_WARNING, "(forcing SIGSEGV in order to print the stack trace)");
    serverLog(LL_WARNING, "------------------------------------------------");
    forceSegfault();
}

// Every layer's failed assertion or panic comes here once the crash report
// is installed: the lines go to the log, then the fault prints the report.
static void crashReportFailure(int kind, const char *what, const char *file, int line) {
    // Any kind other than an assertion is reported as a panic.
    if (kind == FAILURE_ASSERTION) {
        reportAssertion(what, file, line);
    } else {
        reportPanic(what, file, line);
    }
}

// ---------------------------------------------------------------------------
// Crash report pieces.

static void *getMcontextEip(const ucontext_t *uc) {
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)uc;
    // Null means the instruction pointer is unknown on this platform; logStackTrace then keeps the
    // frame that backtrace found.
    return nullptr;
#endif
}

// Symbol lines go straight to the descriptor: the stack of a broken process
// is best printed without allocating.
static void logStackTrace(const ucontext_t *uc) {
    void *trace[100];
    // No log file name means the log goes to standard output. In that case the descriptor is not
    // ours and must stay open, which is why the close at the end has the same condition.
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    int fd = log_to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) {
        return;
    }
    // At most 100 frames are kept; a deeper stack, as in runaway recursion, loses its outermost
    // callers.
    int trace_size = backtrace(trace, 100);
    // Frame 1 is inside the signal trampoline; the faulting instruction
    // tells more.
    if (uc != nullptr && trace_size > 1 && getMcontextEip(uc) != nullptr) {
        trace[1] = getMcontextEip(uc);
    }
    backtrace_symbols_fd(trace, trace_size, fd);
    if (!log_to_stdout) {
        close(fd);
    }
}

// Dumps 16 words, highest address first, so the word at the stack pointer itself comes last. With
// 8-byte words and sp at 0x1000 the first line shows address 0x1078 and the last 0x1000. All 16
// words must be readable.
static void logStackContent(void **sp) {
    for (int i = 15; i >= 0; i--) {
        auto addr = reinterpret_cast<unsigned long>(sp + i);
        auto val = reinterpret_cast<unsigned long>(sp[i]);
        serverLog(LL_WARNING, "(%016lx) -> %016lx", addr, val);
    }
}

static void logRegisters(const ucontext_t *uc) {
    serverLog(LL_WARNING, "\n--- REGISTERS");
#if defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    // The saved registers are signed; the cast gives the unsigned type that the %016lx conversions
    // expect.
    auto r = [g](int reg) { return static_cast<unsigned long>(g[reg]); };
    serverLog(LL_WARNING,
              "\nRAX:%016lx RBX:%016lx\nRCX:%016lx RDX:%016lx\nRDI:%016lx RSI:%016lx\nRBP:%016lx RSP:%016lx\nR8 "
              ":%016lx R9 :%016lx\nR10:%016lx R11:%016lx\nR12:%016lx R13:%016lx\nR14:%016lx R15:%016lx\nRIP:%016lx "
              "EFL:%016lx\nCSGSFS:%016lx",
              r(REG_RAX), r(REG_RBX), r(REG_RCX), r(REG_RDX), r(REG_RDI), r(REG_RSI), r(REG_RBP), r(REG_RSP),
              r(REG_R8), r(REG_R9), r(REG_R10), r(REG_R11), r(REG_R12), r(REG_R13), r(REG_R14), r(REG_R15),
              r(REG_RIP), r(REG_EFL), r(REG_CSGSFS));
    logStackContent(reinterpret_cast<void **>(g[REG_RSP]));
#else
    (void)uc;
    serverLog(LL_WARNING, "  Dumping of registers not supported for this OS/arch");
#endif
}

static void logCurrentClient() {
    // Null when no client was being served at the time of the crash; the whole section is then
    // left out.
    client *cc = server.current_client;
    if (cc == nullptr) {
        return;
    }
    serverLog(LL_WARNING, "\n--- CURRENT CLIENT INFO");
    sds info = catClientInfoString(sdsempty(), cc);
    serverLog(LL_WARNING, "client: %s", info);
    sdsfree(info);
    bool redact = argIsAuth(cc);
    bool redact_value = configRequestSetsSecret(cc->argv, cc->argc);
    for (int j = 0; j < cc->argc; j++) {
        if ((redact && j > 0) || (redact_value && j == 3)) {
            serverLog(LL_WARNING, "argv[%d]: '(redacted)'", j);
            continue;
        }
        // Integer-encoded arguments have no text of their own, so each one is logged through a
        // decoded object, whose reference is given back right after the line is written.
        robj *decoded = getDecodedObject(cc->argv[j]);
        serverLog(LL_WARNING, "argv[%d]: '%s'", j, objectSds(decoded));
        decrRefCount(decoded);
    }
}

// The sanitizer reserves terabytes of shadow memory as anonymous writable
// mappings; walking them would take hours and commit the memory. The test is
// only meaningful on the plain build.
#if defined(__SANITIZE_ADDRESS__)
static constexpr bool FAST_MEMTEST_POSSIBLE = false;
#else
static constexpr bool FAST_MEMTEST_POSSIBLE = true;
#endif

inline constexpr int MEMTEST_MAX_REGIONS = 128;

// Lives in this thread's TLS block, next to the thread control block that
// holds the restartable-sequences area the kernel reads on every preemption.
// Inverting that region makes the kernel kill the process in the middle of
// the report, so the region holding this probe is never tested.
static thread_local char memtest_tls_probe;

// Returns 1 when memory did not keep its contents and 0 when it did, also 0 when the map cannot be
// opened or no region qualifies. It first collects the regions, then checksums them, runs
// inversions and swaps that cancel out in pairs, and checksums again. The memory is in use by this
// very process, so every pass has to restore what it changed.
int memtest_test_linux_anonymous_maps() {
    FILE *fp = fopen("/proc/self/maps", "r");
    if (fp == nullptr) {
        return 0;
    }
    char line[1024];
    char *start_vect[MEMTEST_MAX_REGIONS];
    size_t size_vect[MEMTEST_MAX_REGIONS];
    int regions = 0;
    // The two arrays hold 128 regions; mappings after that are not tested.
    while (regions < MEMTEST_MAX_REGIONS && fgets(line, sizeof(line), fp) != nullptr) {
        // The mapping marked as stack holds the main thread's live frames, which must not change
        // under running code. The other two are kernel-provided pages rather than ordinary process
        // memory.
        if (strstr(line, "stack") != nullptr || strstr(line, "vdso") != nullptr ||
            strstr(line, "vsyscall") != nullptr) {
            continue;
        }
        // Device 00:00 marks a mapping with no file on a disk behind it, and "rw" one that can be
        // read and written, which the passes need.
        if (strstr(line, "00:00") == nullptr || strstr(line, "rw") == nullptr) {
            continue;
        }
        char *dash = strchr(line, '-');
        if (dash == nullptr) {
            continue;
        }
        *dash = '\0';
        char *end = nullptr;
        // A line starts with "start-end" in hexadecimal. Cutting it at the dash ends the first
        // number, and the space after the range ends the second: "7f00-8000 rw-p" gives 0x7f00 and
        // 0x8000, a region of 256 bytes.
        unsigned long start_addr = strtoul(line, &end, 16);
        unsigned long end_addr = strtoul(dash + 1, &end, 16);
        if (end_addr <= start_addr) {
            continue;
        }
        auto tls = reinterpret_cast<unsigned long>(&memtest_tls_probe);
        if (tls >= start_addr && tls < end_addr) {
            continue;
        }
        start_vect[regions] = reinterpret_cast<char *>(start_addr);
        size_vect[regions] = end_addr - start_addr;
        printf("Testing %lx %lu\n", start_addr, static_cast<unsigned long>(size_vect[regions]));
        regions++;
    }
    // All stdio work ends before the first pass. The heap may be among the regions, so stdio's
    // buffers could be inverted or swapped while the passes run.
    fclose(fp);
    fflush(stdout);
    if (regions == 0) {
        return 0;
    }
    // One running checksum covers all regions in order, so a difference tells that something
    // changed but not where.
    auto crcAll = [&]() {
        uint64_t crc = 0;
        for (int j = 0; j < regions; j++) {
            crc = crc64(crc, start_vect[j], size_vect[j]);
        }
        return crc;
    };
    uint64_t c1 = crcAll();
    // Each pass covers every region before the next begins, so a region stays inverted while all
    // the others are worked on, rather than being restored at once.
    for (int j = 0; j < regions; j++) {
        memtest_non_destructive_invert(start_vect[j], size_vect[j]);
    }
    for (int j = 0; j < regions; j++) {
        // The second swap undoes the first. The bytes are still inverted at this point, so the
        // swaps move the complement of the real contents.
        memtest_non_destructive_swap(start_vect[j], size_vect[j]);
        memtest_non_destructive_swap(start_vect[j], size_vect[j]);
    }
    for (int j = 0; j < regions; j++) {
        memtest_non_destructive_invert(start_vect[j], size_vect[j]);
    }
    uint64_t c2 = crcAll();
    // The same pair of swaps again, this time on the contents in their normal form.
    for (int j = 0; j < regions; j++) {
        memtest_non_destructive_swap(start_vect[j], size_vect[j]);
        memtest_non_destructive_swap(start_vect[j], size_vect[j]);
    }
    uint64_t c3 = crcAll();
    // c1 against c2 judges the inverted round, c2 against c3 the plain one. Nothing else may write
    // to the regions in between, or a healthy machine would be reported as faulty.
    return c1 != c2 || c2 != c3;
}

// The sections run from the least demanding to the most. The stack trace comes before the INFO and
// client texts, which allocate and walk server data that may be damaged. The handler was installed
// with SA_RESETHAND, so a second fault of the same kind ends the process, but what was logged by
// then remains. The memory test comes last because it rewrites the process's own memory.
void sigsegvHandler(int sig, siginfo_t * /*info*/, void *secret) {
    const auto *uc = static_cast<const ucontext_t *>(secret);
    bugReportStart();
    serverLog(LL_WARNING, "    Tarnex %s crashed by signal: %d", SERVER_VERSION, sig);
    serverLog(LL_WARNING, "    Failed assertion: %s (%s:%d)", server.assert_failed, server.assert_file,
              server.assert_line);

    serverLog(LL_WARNING, "\n--- STACK TRACE");
    logStackTrace(uc);

    serverLog(LL_WARNING, "\n--- INFO OUTPUT");
    sds infostring = genTarnexInfoString("all");
    serverLogRaw(LL_WARNING | LL_RAW, infostring);
    sdsfree(infostring);

    serverLog(LL_WARNING, "\n--- CLIENT LIST OUTPUT");
    sds clients = getAllClientsInfoString();
    serverLogRaw(LL_WARNING | LL_RAW, clients);
    sdsfree(clients);

    logCurrentClient();
    logRegisters(uc);

    // The background threads must not write to the memory under test.
    serverLog(LL_WARNING, "\n--- FAST MEMORY TEST");
    bioKillThreads();
    if (!FAST_MEMTEST_POSSIBLE) {
        serverLog(LL_WARNING, "Fast memory test skipped: not possible in a sanitizer build.");
    } else if (memtest_test_linux_anonymous_maps()) {
        serverLog(LL_WARNING, "!!! MEMORY ERROR DETECTED! Check your memory ASAP !!!");
    } else {
        serverLog(LL_WARNING, "Fast memory test PASSED, however your memory can still be broken. Please run a "
                              "memory test for several hours if possible.");
    }

    serverLog(LL_WARNING,
              "\n=== TARNEX BUG REPORT END. Make sure to include from START to END. ===\n\n"
              "       Please report the crash by opening an issue on the project's issue tracker\n"
              "       (see %s).\n\n"
              "  Suspect RAM error? Use tarnex-server --test-memory to verify it.\n",
              BUG_REPORT_POINTER);

    // The process ends by a signal below, which skips any exit-time cleanup, so the pid file has
    // to be removed here.
    if (server.daemonize && server.pidfile != nullptr) {
        unlink(server.pidfile);
    }

    // End as the signal demands: default action, then the signal again.
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    // With the default action back in place, the signal sent below ends the process, and its
    // parent sees death by that signal rather than a normal exit. SA_NODEFER at installation left
    // the signal unblocked inside the handler, so it is delivered at once.
    sigaction(sig, &act, nullptr);
    kill(getpid(), sig);
}

void setupCrashSignalHandlers() {
    // From here on assertions and panics end in a forced SIGSEGV, and the handler installed below
    // turns that into the full report.
    setFailureHook(crashReportFailure);
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    // SA_SIGINFO selects the three-argument handler, whose last argument is the machine context
    // used for the trace and registers. SA_RESETHAND restores the default action on entry, so a
    // fault inside the handler does not start the report again.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = sigsegvHandler;
    sigaction(SIGSEGV, &act, nullptr);
    sigaction(SIGBUS, &act, nullptr);
    sigaction(SIGFPE, &act, nullptr);
    sigaction(SIGILL, &act, nullptr);
}

// Writes 32 bytes per line as 64 lower-case digits, high half first: byte 0xa7 becomes "a7". A
// value of 40 bytes gives one full line and one of 16 digits. With len 0 only the heading and the
// closing newline appear.
void serverLogHexDump(int level, const char *descr, const void *value, size_t len) {
    static const char charset[] = "0123456789abcdef";
    const auto *v = static_cast<const unsigned char *>(value);
    serverLog(level, "%s (hexdump):", descr);
    // Room for 64 digits, the newline and the terminating zero.
    char buf[65 + 1];
    while (len > 0) {
        size_t chunk = len < 32 ? len : 32;
        char *b = buf;
        for (size_t j = 0; j < chunk; j++) {
            *b++ = charset[v[j] >> 4];
            *b++ = charset[v[j] & 0xf];
        }
        *b++ = '\n';
        *b = '\0';
        serverLogRaw(level | LL_RAW, buf);
        v += chunk;
        len -= chunk;
    }
    serverLogRaw(level | LL_RAW, "\n");
}

// ---------------------------------------------------------------------------
// Watchdog.

static void watchdogSignalHandler(int /*sig*/, siginfo_t * /*info*/, void *secret) {
    serverLogFromHandler(LL_WARNING, "\n--- WATCHDOG TIMER EXPIRED ---");
    logStackTrace(static_cast<const ucontext_t *>(secret));
    serverLogFromHandler(LL_WARNING, "--------\n");
}

// The handler needs more room than the smallest stacks; kept for the life
// of the process.
inline constexpr size_t WATCHDOG_ALTSTACK_SIZE = 64 * 1024;

static void ensureAlternateSignalStack() {
    stack_t current;
    // With a null first argument sigaltstack only reports the current setting. A stack that is
    // already enabled is kept, so turning the watchdog off and on again does not allocate another
    // one.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        return;
    }
    stack_t st;
    st.ss_sp = zmalloc(WATCHDOG_ALTSTACK_SIZE);
    st.ss_size = WATCHDOG_ALTSTACK_SIZE;
    st.ss_flags = 0;
    // On success the kernel keeps using the block, so it must not be freed. On failure it is
    // released, and the watchdog handler runs on the ordinary stack.
    if (sigaltstack(&st, nullptr) == -1) {
        serverLog(LL_WARNING, "Can't set the watchdog's signal stack: %s", strerror(errno));
        zfree(st.ss_sp);
    }
}

// Takes milliseconds: 1500 becomes 1 second and 500000 microseconds. The zero interval makes it
// fire once, and a new call replaces the time still left, so calls that come often enough keep it
// from expiring. A period of 0 disarms it.
void watchdogScheduleSignal(int period) {
    struct itimerval it;
    it.it_value.tv_sec = period / 1000;
    it.it_value.tv_usec = (period % 1000) * 1000;
    it.it_interval.tv_sec = 0;
    it.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &it, nullptr);
}

void enableWatchdog(int period) {
    // The handler is installed only on the change from off to on; a call while the watchdog runs
    // just sets a new period.
    if (server.watchdog_period == 0) {
        ensureAlternateSignalStack();
        struct sigaction act;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_ONSTACK | SA_SIGINFO;
        act.sa_sigaction = watchdogSignalHandler;
        sigaction(SIGALRM, &act, nullptr);
    }
    // The shortest period is two timer ticks: at hz 10 a tick is 100 ms, so a request for 50 is
    // raised to 200. The fallback for an unset hz also avoids dividing by zero. The raised value
    // is the one stored in server.watchdog_period.
    int hz = server.hz > 0 ? server.hz : CONFIG_DEFAULT_HZ;
    int min_period = (1000 / hz) * 2;
    if (period < min_period) {
        period = min_period;
    }
    watchdogScheduleSignal(period);
    server.watchdog_period = period;
}

void disableWatchdog() {
    if (server.watchdog_period == 0) {
        return;
    }
    // The timer is stopped before the handler is replaced. The signal is then ignored rather than
    // reset to its default, because the default action of SIGALRM ends the process and one may
    // still be on its way.
    watchdogScheduleSignal(0);
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &act, nullptr);
    server.watchdog_period = 0;
}

// ---------------------------------------------------------------------------
// DEBUG.

// Longest DEBUG SLEEP accepted: far beyond any use, well inside the range
// the conversion to microseconds can hold.
inline constexpr double DEBUG_SLEEP_MAX_SECONDS = 1e9;

// Converts seconds to whole microseconds, dropping any smaller fraction: "0.25" gives 250000. On
// false usec is untouched and no reply has been sent; the caller does that.
static bool parseSleepSeconds(robj *arg, long long *usec) {
    if (!sdsEncodedObject(arg)) {
        return false;
    }
    sds s = objectSds(arg);
    if (sdslen(s) == 0 || sdslen(s) > 64) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    double d = strtod(s, &end);
    // The end test refuses trailing text and a zero byte inside the argument, both of which strtod
    // stops at. errno catches values out of range for a double, and isfinite the words "inf" and
    // "nan", which strtod accepts.
    if (errno != 0 || end != s + sdslen(s) || !std::isfinite(d) || d < 0 || d > DEBUG_SLEEP_MAX_SECONDS) {
        return false;
    }
    *usec = static_cast<long long>(d * 1000000);
    return true;
}

static void debugSleep(long long usec) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(usec / 1000000);
    // The remainder is below one million, so the result stays under the one billion nanoseconds
    // that nanosleep requires: 1500000 microseconds become 1 second and 500000000 nanoseconds.
    // When interrupted, nanosleep stores the time left in ts, and the loop sleeps only for that.
    ts.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
    // A signal (the watchdog's, for one) must not cut the sleep short.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// REQUIRES: argv[1] holds sds text, which debugCommand checks before its first call.
static bool subIs(client *c, const char *name) {
    return strcasecmp(objectSds(c->argv[1]), name) == 0;
}

static void debugRestart(client *c, int flags) {
    long long delay = 0;
    // Without an argument the delay stays 0. When the argument is not an integer, the conversion
    // has already sent the error reply, so nothing more is added.
    if (c->argc == 3 && getLongLongFromObjectOrReply(c, c->argv[2], &delay, nullptr) != C_OK) {
        return;
    }
    // A negative delay counts as none.
    if (delay < 0) {
        delay = 0;
    }
    if (restartServer(flags, delay) == C_ERR) {
        addReplyError(c, "failed to restart the server. Check server logs.");
    }
}

// Expects at least two arguments, since argv[1] is read without a count check. Each branch tests
// its own count as well as the name, so a known subcommand with the wrong number of arguments
// falls through to the error at the end.
void debugCommand(client *c) {
    if (!sdsEncodedObject(c->argv[1])) {
        addReplyErrorFormat(c, "Unknown DEBUG subcommand or wrong number of arguments for '%s'", "?");
        return;
    }
    if (subIs(c, "segfault") && c->argc == 2) {
        forceSegfault();
    } else if (subIs(c, "restart") && (c->argc == 2 || c->argc == 3)) {
        debugRestart(c, RESTART_SERVER_GRACEFULLY | RESTART_SERVER_CONFIG_REWRITE);
    } else if (subIs(c, "crash-and-recover") && (c->argc == 2 || c->argc == 3)) {
        debugRestart(c, RESTART_SERVER_NONE);
    } else if (subIs(c, "oom") && c->argc == 2) {
        // An allocation no system grants: the out-of-memory path ends the
        // process.
        void *ptr = zmalloc(ULONG_MAX);
        zfree(ptr);
        addReply(c, shared.ok);
    } else if (subIs(c, "assert") && (c->argc == 2 || c->argc == 3)) {
        if (c->argc == 3) {
            // The encoded object may be a different one, so it is stored back in argv. The object
            // section of the report then shows the encoding the server would choose for that
            // value.
            c->argv[2] = tryObjectEncoding(c->argv[2]);
        }
        serverAssertWithInfo(c, c->argc == 3 ? c->argv[2] : nullptr, 1 == 2);
    } else if (subIs(c, "flushall") && c->argc == 2) {
        flushServerData();
        addReply(c, shared.ok);
    } else if (subIs(c, "loadaof") && c->argc == 2) {
        // Checked before anything is flushed: without a file to read, the
        // reload would drop every job and then stop the process.
        if (access(server.aof_filename, R_OK) == -1) {
            addReplyErrorFormat(c, "Can't load the append only file '%s': %s (appendonly is %s)",
                                server.aof_filename, strerror(errno), server.aof_state == AOF_OFF ? "no" : "yes");
            return;
        }
        // Writes still waiting in the buffer must reach the file before memory is emptied, or the
        // reload would miss them.
        if (server.aof_state == AOF_ON) {
            flushAppendOnlyFile(1);
        }
        // The reload puts back what the file holds: its removal of the jobs
        // must not be logged, or the next start would find them deleted.
        int aof_state = server.aof_state;
        server.aof_state = AOF_OFF;
        flushServerData();
        // Put back before the load, so that its outcome does not affect the setting, even on the
        // error return.
        server.aof_state = aof_state;
        if (loadAppendOnlyFile(server.aof_filename) != C_OK) {
            addReply(c, shared.err);
            return;
        }
        serverLog(LL_WARNING, "Append Only File loaded by DEBUG LOADAOF");
        addReply(c, shared.ok);
    } else if (subIs(c, "sleep") && c->argc == 3) {
        long long usec;
        if (!parseSleepSeconds(c->argv[2], &usec)) {
            addReplyError(c, "value is not a valid float");
            return;
        }
        debugSleep(usec);
        addReply(c, shared.ok);
    } else if (subIs(c, "error") && c->argc == 3) {
        sds text = sdsnewlen(c->argv[2]->ptr, sdslen(objectSds(c->argv[2])));
        // An error reply is a single line, so a line break inside the text would end it early and
        // leave the rest to be read as another reply. Each CR or LF becomes one space: "ERR a", a
        // line feed and "b" are sent as "-ERR a b".
        text = sdsmapchars(text, "\r\n", "  ", 2);
        sds errstr = sdscatlen(sdsnewlen("-", 1), text, sdslen(text));
        errstr = sdscatlen(errstr, "\r\n", 2);
        sdsfree(text);
        addReplySds(c, errstr);
    } else if (subIs(c, "structsize") && c->argc == 2) {
        // Answers with name:value pairs, each followed by a space. The first is the pointer width
        // in bits, 64 on a 64-bit build; the others are sizes in bytes. The casts match the %d
        // conversions, since sizeof gives a size_t.
        sds sizes = sdsempty();
        sizes = sdscatprintf(sizes, "bits:%d ", static_cast<int>(sizeof(void *) * 8));
        sizes = sdscatprintf(sizes, "job:%d ", static_cast<int>(sizeof(job)));
        sizes = sdscatprintf(sizes, "queue:%d ", static_cast<int>(sizeof(queue)));
        sizes = sdscatprintf(sizes, "robj:%d ", static_cast<int>(sizeof(robj)));
        sizes = sdscatprintf(sizes, "dictentry:%d ", static_cast<int>(sizeof(dictEntry)));
        sizes = sdscatprintf(sizes, "sdshdr5:%d ", static_cast<int>(sizeof(sdshdr5)));
        sizes = sdscatprintf(sizes, "sdshdr8:%d ", static_cast<int>(sizeof(sdshdr8)));
        sizes = sdscatprintf(sizes, "sdshdr16:%d ", static_cast<int>(sizeof(sdshdr16)));
        sizes = sdscatprintf(sizes, "sdshdr32:%d ", static_cast<int>(sizeof(sdshdr32)));
        sizes = sdscatprintf(sizes, "sdshdr64:%d ", static_cast<int>(sizeof(sdshdr64)));
        addReplyBulkSds(c, sizes);
    } else {
        addReplyErrorFormat(c, "Unknown DEBUG subcommand or wrong number of arguments for '%s'",
                            objectSds(c->argv[1]));
    }
}
