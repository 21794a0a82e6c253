/*
 * Defines the process-wide objects and writes log lines along two separate paths. Ordinary code
 * goes through serverLogFormatted, which builds the text and hands it to serverLogRaw for the
 * stamp, the file or stdout, and optionally syslog. Signal handlers use serverLogFromHandler,
 * which relies on plain descriptor writes because stdio and localtime_r are not async-signal-safe.
 * Both paths take their threshold and destination from server, where a null or empty logfile means
 * stdout.
 */
#include "server.h"

// The server record, the shared replies and the log: what every module
// above the base layer reads, kept apart from the program (server.cpp) so
// that the core layer links without the commands.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

tarnexServer server;
sharedObjectsStruct shared;

// ---------------------------------------------------------------------------
// Logging.

void serverLogRaw(int level, const char *msg) {
    static const int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};
    static const char marks[] = ".-*#";
    // The raw flag shares the integer with the level, so it must be read before the mask strips
    // it.
    bool rawmode = (level & LL_RAW) != 0;
    level &= 0xff;
    if (level < server.verbosity) {
        return;
    }
    // Keeps the index inside the four-entry tables above.
    if (level > LL_WARNING) {
        level = LL_WARNING;
    }
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    // The file is opened per line so that it can be rotated at any time.
    FILE *fp = log_to_stdout ? stdout : fopen(server.logfile, "a");
    if (fp == nullptr) {
        return;
    }
    if (rawmode) {
        fputs(msg, fp);
    } else {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        char when[64];
        size_t off = strftime(when, sizeof(when), "%d %b %H:%M:%S.", &tm);
        // The milliseconds go right after the dot strftime left at off: 45678 microseconds gives
        // 45, printed as "045".
        snprintf(when + off, sizeof(when) - off, "%03d", static_cast<int>(tv.tv_usec / 1000));
        pid_t pid = getpid();
        // A process whose pid differs from server.pid, such as a forked child, is marked 'C'.
        char role = pid == server.pid ? 'P' : 'C';
        fprintf(fp, "%d:%c %s %c %s\n", static_cast<int>(pid), role, when, marks[level], msg);
    }
    fflush(fp);
    if (!log_to_stdout) {
        fclose(fp);
    }
    if (server.syslog_enabled) {
        syslog(syslogLevelMap[level], "%s", msg);
    }
}

void serverLogFormatted(int level, const char *fmt, ...) {
    // Tested here as well to spare the formatting; level is passed on unmasked so that LL_RAW
    // survives.
    if ((level & 0xff) < server.verbosity) {
        return;
    }
    // vsnprintf cuts longer messages to LOG_MAX_LEN - 1 characters.
    char msg[LOG_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    serverLogRaw(level, msg);
}

// Writes the whole piece or reports failure; a failure ends the line.
static bool writeAllFromHandler(int fd, const char *p, size_t len) {
    while (len > 0) {
        // write may take only part of the piece, so the loop advances by what was accepted.
        ssize_t n = write(fd, p, len);
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void serverLogFromHandler(int level, const char *msg) {
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    if ((level & 0xff) < server.verbosity || (log_to_stdout && server.daemonize)) {
        return;
    }
    int fd = log_to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) {
        return;
    }
    char buf[32];
    int len = ll2string(buf, sizeof(buf), getpid());
    if (writeAllFromHandler(fd, buf, static_cast<size_t>(len)) &&
        writeAllFromHandler(fd, ":signal-handler (", 17)) {
        len = ll2string(buf, sizeof(buf), time(nullptr));
        if (writeAllFromHandler(fd, buf, static_cast<size_t>(len)) && writeAllFromHandler(fd, ") ", 2) &&
            writeAllFromHandler(fd, msg, strlen(msg))) {
            writeAllFromHandler(fd, "\n", 1);
        }
    }
    if (!log_to_stdout) {
        close(fd);
    }
}
