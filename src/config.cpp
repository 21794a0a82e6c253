/*
 * Turns configuration text into fields of the global server and back again. At start,
 * loadServerConfig gathers a file and extra option text, splits it into lines and words, and
 * configApplyDirective picks a handler from a table; a failing line ends the process. At run time
 * configCommand routes GET and SET through two further tables, where a refused value gives an
 * error reply and the server goes on. REWRITE reads the old file into a list of lines, puts
 * current values in place, blanks leftovers and writes the result to the same path, in that order.
 */
#include "config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aof.h"
#include "debug.h"
#include "networking.h"
#include "server.h"
#include "tls.h"
#include "util.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------
// Enumerations.

const configEnum loglevel_enum[] = {
    {.name = "debug", .val = LL_DEBUG},
    {.name = "verbose", .val = LL_VERBOSE},
    {.name = "notice", .val = LL_NOTICE},
    {.name = "warning", .val = LL_WARNING},
    {.name = nullptr, .val = 0},
};

// The row with a null name ends the table; configEnumGetValue and configEnumGetName have no other
// way to know its length, so a new row goes before it.
const configEnum syslog_facility_enum[] = {
    {.name = "user", .val = LOG_USER},
    {.name = "local0", .val = LOG_LOCAL0},
    {.name = "local1", .val = LOG_LOCAL1},
    {.name = "local2", .val = LOG_LOCAL2},
    {.name = "local3", .val = LOG_LOCAL3},
    {.name = "local4", .val = LOG_LOCAL4},
    {.name = "local5", .val = LOG_LOCAL5},
    {.name = "local6", .val = LOG_LOCAL6},
    {.name = "local7", .val = LOG_LOCAL7},
    {.name = nullptr, .val = 0},
};

// The names serve three ways: they are accepted in the file and by CONFIG SET, shown by CONFIG
// GET, and written by CONFIG REWRITE. Renaming one therefore makes existing files that use it fail
// to load.
const configEnum aof_fsync_enum[] = {
    {.name = "everysec", .val = AOF_FSYNC_EVERYSEC},
    {.name = "always", .val = AOF_FSYNC_ALWAYS},
    {.name = "no", .val = AOF_FSYNC_NO},
    {.name = nullptr, .val = 0},
};

// A superset of yes and no, which is why this option goes through the enum lookup and not through
// yesnotoi: "optional" needs a third value.
const configEnum tls_auth_clients_enum[] = {
    {.name = "no", .val = TLS_CLIENT_AUTH_NO},
    {.name = "yes", .val = TLS_CLIENT_AUTH_YES},
    {.name = "optional", .val = TLS_CLIENT_AUTH_OPTIONAL},
    {.name = nullptr, .val = 0},
};

// applyMaxmemoryPolicy and the CONFIG SET row both look names up here, so a policy added to this
// table is accepted at start and at run time, and is printed by GET and REWRITE, with no further
// change in this code.
const configEnum maxmemory_policy_enum[] = {
    {.name = "acks", .val = MAXMEMORY_ACKS},
    {.name = "noeviction", .val = MAXMEMORY_NO_EVICTION},
    {.name = nullptr, .val = 0},
};

// Gives 1 for yes, 0 for no, in any letter case, and -1 for other text. Callers must test for -1
// before storing, because -1 used as a flag would count as true.
int yesnotoi(const char *s) {
    if (strcasecmp(s, "yes") == 0) {
        return 1;
    }
    if (strcasecmp(s, "no") == 0) {
        return 0;
    }
    return -1;
}

// Walks the table up to its null name and compares without regard to case, so "NOTICE" finds
// "notice". A failed search gives CONFIG_ENUM_NO_MATCH, which callers test instead of 0 or -1, and
// which must therefore stay different from each val in the tables.
int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name != nullptr; ce++) {
        if (strcasecmp(ce->name, name) == 0) {
            return ce->val;
        }
    }
    return CONFIG_ENUM_NO_MATCH;
}

// The reverse lookup. If two rows shared a value, the first would be the name reported and written
// back to the file. The result points into the table and must not be freed; it is null when no row
// has the value.
const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name != nullptr; ce++) {
        if (ce->val == val) {
            return ce->name;
        }
    }
    return nullptr;
}

// For callers that append the name to an sds at once: a value outside the table then prints as
// "unknown" instead of passing a null pointer on to sdsnew or sdscat.
const char *configEnumGetNameOrUnknown(const configEnum *ce, int val) {
    const char *name = configEnumGetName(ce, val);
    return name != nullptr ? name : "unknown";
}

// ---------------------------------------------------------------------------
// Argument forms.

// Reads a decimal int the way atoi does (leading blanks, a sign, the leading
// digits; no number reads as 0), but saturates at INT_MIN / INT_MAX where
// atoi would wrap: "port 4294967297" must fail the range check, not listen
// on port 1.
static int configAtoi(const char *s) {
    // strtol itself stops at LONG_MIN and LONG_MAX, so a digit string too long even for a long
    // still lands in one of the two clamps below. Where long is 64 bits, "4294967297" arrives here
    // intact and becomes INT_MAX, which applyPort then refuses because it is above 65535.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// strtoll already saturates at LLONG_MIN / LLONG_MAX.
static long long configAtoll(const char *s) {
    return strtoll(s, nullptr, 10);
}

// Swaps an owned C string. The field must be null or a block from zmalloc, since the old text is
// freed, and value must not point into that old text, because it is copied only after the free.
static void replaceText(char **field, const char *value) {
    zfree(*field);
    *field = zstrdup(value);
}

static const char *const ERR_YESNO = "argument must be 'yes' or 'no'";

// Holds the error texts that carry a formatted part; main thread only.
static char config_errbuf[256];

// Nesting of loadServerConfig through "include" lines.
static int config_include_depth = 0;

// ---------------------------------------------------------------------------
// Directive handlers. Each gets the words of its line (argv[0] is the name,
// the count already checked against its row) and returns null or the error
// text. A check fails before anything is stored, so an error leaves the
// field as it was.

using configApplyProc = const char *(int argc, sds *argv);

// One handler for the plain yes/no options. The member pointer is a template argument, so each
// field gets its own function with the common configApplyProc signature, and the directive table
// can name it directly.
template <int tarnexServer::*Field>
static const char *applyYesNo(int /*argc*/, sds *argv) {
    int yes = yesnotoi(argv[1]);
    if (yes == -1) {
        return ERR_YESNO;
    }
    server.*Field = yes;
    return nullptr;
}

// Like applyYesNo, but for text fields stored with no check of their own. The word may be taken as
// a C string because configApplyDirective has already refused words that hold a NUL byte.
template <char *tarnexServer::*Field>
static const char *applyText(int /*argc*/, sds *argv) {
    replaceText(&(server.*Field), argv[1]);
    return nullptr;
}

// Zero is accepted here, and so is text without digits, which configAtoi reads as 0. Only negative
// numbers are refused.
static const char *applyTimeout(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 0) {
        return "Invalid timeout value";
    }
    server.maxidletime = v;
    return nullptr;
}

static const char *applyTcpKeepalive(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 0) {
        return "Invalid tcp-keepalive value";
    }
    server.tcpkeepalive = v;
    return nullptr;
}

// Both ends matter: 0 passes and -1 fails, while 65536 and values clamped to INT_MAX fail the
// upper test. The same range is applied to tls-port further down.
static const char *applyPort(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 0 || v > 65535) {
        return "Invalid port";
    }
    server.port = v;
    return nullptr;
}

static const char *applyTcpBacklog(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 0) {
        return "Invalid backlog value";
    }
    server.tcp_backlog = v;
    return nullptr;
}

// Takes a list of addresses, so a second bind line replaces the first instead of adding to it. The
// count is checked first: the array has a fixed number of slots, and after this test neither loop
// below can run past its end or leave the old list half released.
static const char *applyBind(int argc, sds *argv) {
    int count = argc - 1;
    if (count > CONFIG_BINDADDR_MAX) {
        return "Too many bind addresses specified";
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        zfree(server.bindaddr[j]);
        server.bindaddr[j] = nullptr;
    }
    // argv[0] is the directive name, so address j comes from word j + 1. With "bind a b", argc is
    // 3, count is 2, and slots 0 and 1 are filled.
    for (int j = 0; j < count; j++) {
        server.bindaddr[j] = zstrdup(argv[j + 1]);
    }
    server.bindaddr_count = count;
    return nullptr;
}

// The mode is read in base 8, as chmod users write it: "755" becomes 7*64 + 5*8 + 5 = 493. errno
// is cleared first because strtol sets ERANGE on overflow but does not reset errno on success.
static const char *applyUnixsocketperm(int /*argc*/, sds *argv) {
    errno = 0;
    long v = strtol(argv[1], nullptr, 8);
    // A negative mode would reach chmod as a mask with the set-id and sticky
    // bits on, so it is refused along with values above 0777.
    if (errno == ERANGE || v < 0 || v > 0777) {
        return "Invalid socket file permissions";
    }
    server.unixsocketperm = static_cast<mode_t>(v);
    return nullptr;
}

// Takes effect at once and stores no field; the process's working directory is itself the setting,
// which CONFIG GET and REWRITE read back with getcwd. Relative paths on later lines, such as an
// include or a logfile, are therefore resolved from the new directory, so the order of lines
// matters.
static const char *applyDir(int /*argc*/, sds *argv) {
    if (chdir(argv[1]) == -1) {
        serverLog(LL_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
        exit(1);
    }
    return nullptr;
}

static const char *applyLoglevel(int /*argc*/, sds *argv) {
    int v = configEnumGetValue(loglevel_enum, argv[1]);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return "Invalid log level. Must be one of debug, verbose, notice, warning";
    }
    server.verbosity = v;
    return nullptr;
}

static const char *applyLogfile(int /*argc*/, sds *argv) {
    // Opened once here so that a bad path fails at start instead of every
    // later log line being dropped silently.
    if (argv[1][0] != '\0') {
        // Append mode creates a missing file and leaves existing log text alone, so this trial
        // open does no harm to an earlier log. An empty name skips the trial and is stored as it
        // is.
        FILE *fp = fopen(argv[1], "a");
        if (fp == nullptr) {
            snprintf(config_errbuf, sizeof(config_errbuf), "Can't open the log file: %s", strerror(errno));
            return config_errbuf;
        }
        fclose(fp);
    }
    replaceText(&server.logfile, argv[1]);
    return nullptr;
}

static const char *applySyslogFacility(int /*argc*/, sds *argv) {
    int v = configEnumGetValue(syslog_facility_enum, argv[1]);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7";
    }
    server.syslog_facility = v;
    return nullptr;
}

static const char *applyDatabases(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 1) {
        return "Invalid number of databases";
    }
    server.dbnum = v;
    return nullptr;
}

// Loads the other file in full before the next line of the current one is applied, so lines after
// the include override what it set, and lines before it are overridden by it. The depth test turns
// a file that includes itself into an error instead of endless recursion.
static const char *applyInclude(int /*argc*/, sds *argv) {
    if (config_include_depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        snprintf(config_errbuf, sizeof(config_errbuf),
                 "Too many nested include files (more than %d levels): does a file include itself?",
                 CONFIG_MAX_INCLUDE_DEPTH);
        return config_errbuf;
    }
    // The counter needs no cleanup on failure, since a bad line in the nested file exits the
    // process and does not return here. Null is passed for the options because those belong to the
    // outermost load and are appended there.
    config_include_depth++;
    loadServerConfig(argv[1], nullptr);
    config_include_depth--;
    return nullptr;
}

static const char *applyMaxclients(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    // Negative values are refused with 0: stored unsigned they would become
    // about four billion, and the descriptor arithmetic built on maxclients
    // would wrap.
    if (v < 1) {
        return "Invalid max clients limit";
    }
    server.maxclients = static_cast<unsigned int>(v);
    return nullptr;
}

// Sizes may carry a unit: "1gb" is stored as 1073741824 and "1g" as 1000000000. A number too large
// for 64 bits comes back from memtoll as LLONG_MAX, so the cast to unsigned does not change the
// value.
static const char *applyMaxmemory(int /*argc*/, sds *argv) {
    long long v = memtoll(argv[1], nullptr);
    if (v <= 0) {
        return "You need to specify a memory limit greater than zero";
    }
    server.maxmemory = static_cast<unsigned long long>(v);
    return nullptr;
}

static const char *applyMaxmemoryPolicy(int /*argc*/, sds *argv) {
    int v = configEnumGetValue(maxmemory_policy_enum, argv[1]);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return "Invalid maxmemory policy";
    }
    server.maxmemory_policy = v;
    return nullptr;
}

static const char *applyMaxmemorySamples(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 1) {
        return "maxmemory-samples must be 1 or greater";
    }
    server.maxmemory_samples = v;
    return nullptr;
}

// Out of range values are moved to the nearest limit instead of stopping the start, unlike most
// numeric options here. setHz uses the same two limits.
static const char *applyHz(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < CONFIG_MIN_HZ) {
        v = CONFIG_MIN_HZ;
    }
    if (v > CONFIG_MAX_HZ) {
        v = CONFIG_MAX_HZ;
    }
    server.hz = v;
    return nullptr;
}

// Only records the wanted state while the configuration is read. Changing it on a running server
// is a different matter and goes through startAppendOnly and stopAppendOnly in setAppendonly.
static const char *applyAppendonly(int /*argc*/, sds *argv) {
    int yes = yesnotoi(argv[1]);
    if (yes == -1) {
        return ERR_YESNO;
    }
    server.aof_state = yes ? AOF_ON : AOF_OFF;
    return nullptr;
}

// A name with '/' or '\' is refused, so the file name cannot lead out of the directory it is used
// in; the location is chosen with "dir" instead.
static const char *applyAppendfilename(int /*argc*/, sds *argv) {
    if (!pathIsBaseName(argv[1])) {
        return "appendfilename can't be a path, just a filename";
    }
    replaceText(&server.aof_filename, argv[1]);
    return nullptr;
}

static const char *applyAppendfsync(int /*argc*/, sds *argv) {
    int v = configEnumGetValue(aof_fsync_enum, argv[1]);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return "argument must be 'no', 'always' or 'everysec'";
    }
    server.aof_fsync_policy = v;
    return nullptr;
}

static const char *applyAofRewritePerc(int /*argc*/, sds *argv) {
    int v = configAtoi(argv[1]);
    if (v < 0) {
        return "Invalid negative percentage for AOF auto rewrite";
    }
    server.aof_rewrite_perc = v;
    return nullptr;
}

static const char *applyAofRewriteMinSize(int /*argc*/, sds *argv) {
    server.aof_rewrite_min_size = static_cast<off_t>(memtoll(argv[1], nullptr));
    return nullptr;
}

// The length is taken from the sds header, so the limit counts bytes, not characters: a password
// in UTF-8 may reach it with fewer visible letters.
static const char *applyRequirepass(int /*argc*/, sds *argv) {
    if (sdslen(argv[1]) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN)) {
        return "Password is longer than CONFIG_AUTHPASS_MAX_LEN";
    }
    replaceText(&server.requirepass, argv[1]);
    return nullptr;
}

// Moves the command's table entry from the old name to the new one. The pointer is fetched first
// because once the old key is deleted that name no longer leads to the command. The lookup uses
// the table as earlier lines left it, so a command already renamed is found only under its new
// name.
static const char *applyRenameCommand(int /*argc*/, sds *argv) {
    serverCommand *cmd = lookupCommand(argv[1]);
    if (cmd == nullptr) {
        return "No such command in rename-command";
    }
    // The table's key destructor frees the old name.
    int retval = dictDelete(server.commands, argv[1]);
    serverAssert(retval == DICT_OK);
    // An empty new name leaves the command unreachable.
    if (sdslen(argv[2]) != 0) {
        // The table keeps the key it is given, while argv is freed by the loader after the handler
        // returns. The key must therefore be a copy; when dictAdd refuses it, the table has not
        // taken it and it is freed here.
        sds copy = sdsdup(argv[2]);
        if (dictAdd(server.commands, copy, cmd) != DICT_OK) {
            sdsfree(copy);
            return "Target command name already exists";
        }
    }
    return nullptr;
}

static const char *applyClusterNodeTimeout(int /*argc*/, sds *argv) {
    long long v = configAtoll(argv[1]);
    if (v <= 0) {
        return "cluster node timeout must be 1 or greater";
    }
    server.cluster_node_timeout = v;
    return nullptr;
}

// No range test: negative numbers are stored as well as zero and positive ones. CONFIG SET
// differs, since its row for this option accepts 0 and above.
static const char *applySlowlogLogSlowerThan(int /*argc*/, sds *argv) {
    server.slowlog_log_slower_than = configAtoll(argv[1]);
    return nullptr;
}

static const char *applyLatencyMonitorThreshold(int /*argc*/, sds *argv) {
    long long v = configAtoll(argv[1]);
    if (v < 0) {
        return "The latency threshold can't be negative";
    }
    server.latency_monitor_threshold = v;
    return nullptr;
}

static const char *applySlowlogMaxLen(int /*argc*/, sds *argv) {
    long long v = configAtoll(argv[1]);
    // The field is unsigned: a negative length would wrap to an unbounded
    // slow log.
    if (v < 0) {
        return "The slowlog max length can't be negative";
    }
    server.slowlog_max_len = static_cast<unsigned long>(v);
    return nullptr;
}

// Expects a client class, a hard limit, a soft limit and the seconds for the soft limit; the row's
// arity of 5 guarantees that argv[4] exists. With "32mb 8mb 60" after the class, 33554432, 8388608
// and 60 are stored. Other classes keep their limits, so one line per class is normal.
static const char *applyClientOutputBufferLimit(int /*argc*/, sds *argv) {
    int klass = getClientTypeByName(argv[1]);
    if (klass == -1) {
        return "Unrecognized client limit class";
    }
    long long hard = memtoll(argv[2], nullptr);
    long long soft = memtoll(argv[3], nullptr);
    int soft_seconds = configAtoi(argv[4]);
    if (soft_seconds < 0) {
        return "Negative number of seconds in soft limit is invalid";
    }
    server.client_obuf_limits[klass].hard_limit_bytes = static_cast<unsigned long long>(hard);
    server.client_obuf_limits[klass].soft_limit_bytes = static_cast<unsigned long long>(soft);
    server.client_obuf_limits[klass].soft_limit_seconds = soft_seconds;
    return nullptr;
}

// TLS settings. The file only records them: the context is built once the
// whole configuration is read, when a TLS listener needs it.

static const char *applyTlsPort(int /*argc*/, sds *argv) {
    // The same conversion and range as applyPort. Zero also has a meaning at run time:
    // tlsRebuildOrReply skips building a context while this port is 0.
    int v = configAtoi(argv[1]);
    if (v < 0 || v > 65535) {
        return "Invalid tls-port";
    }
    server.tls_port = v;
    return nullptr;
}

static const char *applyTlsAuthClients(int /*argc*/, sds *argv) {
    int v = configEnumGetValue(tls_auth_clients_enum, argv[1]);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return "argument must be 'yes', 'no' or 'optional'";
    }
    server.tls_auth_clients = v;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The directive table, in matching order.

struct configDirective {
    // Compared without regard to case by configApplyDirective. Keep it equal to the name used in
    // the GET, SET and rewrite code, because nothing ties the separate lists together.
    const char *name;
    int arity;              // n > 0: exactly n words with the name; -n: at least n
    // Called only after the word count has matched arity, so a handler may read its fixed words
    // without testing argc again. A null result means the value was applied.
    configApplyProc *apply;
};

// One row for each word a configuration line may start with. An option that should also be
// readable, changeable at run time or kept by CONFIG REWRITE needs its own row in
// config_get_params, config_set_params and a call in rewriteConfigAllOptions.
static const configDirective config_directives[] = {
    {.name = "timeout", .arity = 2, .apply = applyTimeout},
    {.name = "tcp-keepalive", .arity = 2, .apply = applyTcpKeepalive},
    {.name = "port", .arity = 2, .apply = applyPort},
    {.name = "tcp-backlog", .arity = 2, .apply = applyTcpBacklog},
    {.name = "bind", .arity = -2, .apply = applyBind},
    {.name = "unixsocket", .arity = 2, .apply = applyText<&tarnexServer::unixsocket>},
    {.name = "unixsocketperm", .arity = 2, .apply = applyUnixsocketperm},
    {.name = "dir", .arity = 2, .apply = applyDir},
    {.name = "loglevel", .arity = 2, .apply = applyLoglevel},
    {.name = "logfile", .arity = 2, .apply = applyLogfile},
    {.name = "syslog-enabled", .arity = 2, .apply = applyYesNo<&tarnexServer::syslog_enabled>},
    {.name = "syslog-ident", .arity = 2, .apply = applyText<&tarnexServer::syslog_ident>},
    {.name = "syslog-facility", .arity = 2, .apply = applySyslogFacility},
    {.name = "databases", .arity = 2, .apply = applyDatabases},
    {.name = "include", .arity = 2, .apply = applyInclude},
    {.name = "maxclients", .arity = 2, .apply = applyMaxclients},
    {.name = "maxmemory", .arity = 2, .apply = applyMaxmemory},
    {.name = "maxmemory-policy", .arity = 2, .apply = applyMaxmemoryPolicy},
    {.name = "maxmemory-samples", .arity = 2, .apply = applyMaxmemorySamples},
    {.name = "activerehashing", .arity = 2, .apply = applyYesNo<&tarnexServer::activerehashing>},
    {.name = "daemonize", .arity = 2, .apply = applyYesNo<&tarnexServer::daemonize>},
    {.name = "hz", .arity = 2, .apply = applyHz},
    {.name = "appendonly", .arity = 2, .apply = applyAppendonly},
    {.name = "appendfilename", .arity = 2, .apply = applyAppendfilename},
    {.name = "no-appendfsync-on-rewrite", .arity = 2,
     .apply = applyYesNo<&tarnexServer::aof_no_fsync_on_rewrite>},
    {.name = "appendfsync", .arity = 2, .apply = applyAppendfsync},
    {.name = "auto-aof-rewrite-percentage", .arity = 2, .apply = applyAofRewritePerc},
    {.name = "auto-aof-rewrite-min-size", .arity = 2, .apply = applyAofRewriteMinSize},
    {.name = "aof-rewrite-incremental-fsync", .arity = 2,
     .apply = applyYesNo<&tarnexServer::aof_rewrite_incremental_fsync>},
    {.name = "aof-load-truncated", .arity = 2, .apply = applyYesNo<&tarnexServer::aof_load_truncated>},
    {.name = "aof-enqueue-jobs-once", .arity = 2, .apply = applyYesNo<&tarnexServer::aof_enqueue_jobs_once>},
    {.name = "requirepass", .arity = 2, .apply = applyRequirepass},
    {.name = "pidfile", .arity = 2, .apply = applyText<&tarnexServer::pidfile>},
    {.name = "rename-command", .arity = 3, .apply = applyRenameCommand},
    {.name = "cluster-config-file", .arity = 2, .apply = applyText<&tarnexServer::cluster_configfile>},
    {.name = "cluster-node-timeout", .arity = 2, .apply = applyClusterNodeTimeout},
    {.name = "slowlog-log-slower-than", .arity = 2, .apply = applySlowlogLogSlowerThan},
    {.name = "latency-monitor-threshold", .arity = 2, .apply = applyLatencyMonitorThreshold},
    {.name = "slowlog-max-len", .arity = 2, .apply = applySlowlogMaxLen},
    {.name = "client-output-buffer-limit", .arity = 5, .apply = applyClientOutputBufferLimit},
    {.name = "tls-port", .arity = 2, .apply = applyTlsPort},
    {.name = "tls-cert-file", .arity = 2, .apply = applyText<&tarnexServer::tls_cert_file>},
    {.name = "tls-key-file", .arity = 2, .apply = applyText<&tarnexServer::tls_key_file>},
    {.name = "tls-key-file-pass", .arity = 2, .apply = applyText<&tarnexServer::tls_key_file_pass>},
    {.name = "tls-ca-cert-file", .arity = 2, .apply = applyText<&tarnexServer::tls_ca_cert_file>},
    {.name = "tls-ca-cert-dir", .arity = 2, .apply = applyText<&tarnexServer::tls_ca_cert_dir>},
    {.name = "tls-auth-clients", .arity = 2, .apply = applyTlsAuthClients},
    {.name = "tls-protocols", .arity = 2, .apply = applyText<&tarnexServer::tls_protocols>},
    {.name = "tls-ciphers", .arity = 2, .apply = applyText<&tarnexServer::tls_ciphers>},
    {.name = "tls-ciphersuites", .arity = 2, .apply = applyText<&tarnexServer::tls_ciphersuites>},
    {.name = "tls-prefer-server-ciphers", .arity = 2, .apply = applyYesNo<&tarnexServer::tls_prefer_server_ciphers>},
};

// Applies one line already split into words and returns null or the error text. argv stays the
// caller's. The error may point to the shared config_errbuf, so it must be used before another
// directive is applied.
const char *configApplyDirective(int argc, sds *argv) {
    // Text options are kept as C strings: a NUL inside a word would silently
    // cut a path or a password short.
    for (int j = 0; j < argc; j++) {
        // strlen stops at the first NUL while sdslen gives the stored length, so the two differ
        // exactly when a NUL is inside the word. The loader's earlier check on the raw line cannot
        // replace this one: sdssplitargs turns an escape such as "\x00" in double quotes into a
        // real NUL byte.
        if (strlen(argv[j]) != sdslen(argv[j])) {
            return "Configuration line contains a NUL byte";
        }
    }
    for (const configDirective &d : config_directives) {
        if (strcasecmp(d.name, argv[0]) != 0) {
            continue;
        }
        // For "port" the arity is 2, so "port 1 2" with three words fails. For "bind" it is -2, so
        // three words pass because 3 >= 2. A name with the wrong count does not stop the search;
        // it runs on to the common error at the end, which covers both mistakes.
        bool count_ok = d.arity > 0 ? argc == d.arity : argc >= -d.arity;
        if (count_ok) {
            return d.apply(argc, argv);
        }
    }
    return "Bad directive or wrong number of arguments";
}

// ---------------------------------------------------------------------------
// Loading.

// True when the first blank-separated token of line, quotes aside, names
// requirepass or tls-key-file-pass: the report must not echo the secret.
static bool lineHoldsPassword(const char *line, size_t *namelen) {
    // The length is handed back with the quotes still counted, so that the report can print the
    // first token just as it stands in the line. Only the local copies p and n are narrowed for
    // the comparison.
    size_t len = strcspn(line, " \t");
    *namelen = len;
    const char *p = line;
    size_t n = len;
    // Strips quotes from both ends before comparing, since sdssplitargs accepts a quoted name as
    // well. For a line starting with "requirepass" in quotes, len is 13, the first loop leaves 12,
    // the second leaves 11, and that equals the length of the bare name.
    while (n > 0 && (*p == '"' || *p == '\'')) {
        p++;
        n--;
    }
    while (n > 0 && (p[n - 1] == '"' || p[n - 1] == '\'')) {
        n--;
    }
    return (n == strlen("requirepass") && strncasecmp(p, "requirepass", n) == 0) ||
           (n == strlen("tls-key-file-pass") && strncasecmp(p, "tls-key-file-pass", n) == 0);
}

// Builds the text without printing or exiting, which keeps it usable apart from configFatal. The
// caller owns the returned sds. For a secret option the output has the name and a marker in place
// of the rest of the line.
sds configFatalReport(int linenum, const char *line, const char *err) {
    sds report = sdsnew("\n*** FATAL CONFIG FILE ERROR ***\n");
    report = sdscatprintf(report, "Reading the configuration file, at line %d\n", linenum);
    size_t namelen = 0;
    if (lineHoldsPassword(line, &namelen)) {
        report = sdscat(report, ">>> '");
        report = sdscatlen(report, line, namelen);
        report = sdscat(report, " <redacted>'\n");
    } else {
        report = sdscatprintf(report, ">>> '%s'\n", line);
    }
    report = sdscatprintf(report, "%s\n", err);
    return report;
}

// Writes to stderr directly instead of through serverLog, and does not return. Because of that,
// the loader can use its line right after a failing check without an else branch, and it does not
// have to release its lines and words on the error path.
[[noreturn]] static void configFatal(int linenum, const char *line, const char *err) {
    sds report = configFatalReport(linenum, line, err);
    fwrite(report, 1, sdslen(report), stderr);
    fflush(stderr);
    sdsfree(report);
    exit(1);
}

// Applies len bytes of text; the file reader passes its true length so that
// a NUL inside the file fails its line instead of hiding the rest.
static void loadServerConfigFromText(const char *config, size_t len) {
    // Works line by line and applies each one before splitting the next, so a later line for the
    // same simple option overrides an earlier one. A failure exits in the middle, with the lines
    // before it already applied.
    int totlines = 0;
    sds *lines = sdssplitlen(config, static_cast<ssize_t>(len), "\n", 1, &totlines);
    serverAssert(lines != nullptr);
    for (int i = 0; i < totlines; i++) {
        // Line numbers in reports start at 1 and count blank and comment lines too, because the
        // index comes from the split and not from the directives found. An included file is split
        // on its own, so its count starts again at 1.
        int linenum = i + 1;
        // sdstrim returns the string to use from now on, so it is stored back into the array that
        // is released at the end. Trimming '\r' lets files with CRLF line ends load, and removing
        // leading blanks lets an indented '#' count as a comment.
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || sdslen(lines[i]) == 0) {
            continue;
        }
        // Must come before sdssplitargs, which reads its input as a C string and would silently
        // stop at the NUL, dropping the words after it.
        if (strlen(lines[i]) != sdslen(lines[i])) {
            configFatal(linenum, lines[i], "Configuration line contains a NUL byte");
        }
        int argc = 0;
        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == nullptr) {
            configFatal(linenum, lines[i], "Unbalanced quotes in configuration line");
        }
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        const char *err = configApplyDirective(argc, argv);
        if (err != nullptr) {
            configFatal(linenum, lines[i], err);
        }
        sdsfreesplitres(argv, argc);
    }
    sdsfreesplitres(lines, totlines);
}

// For text known to be NUL-terminated; the length is measured here, so bytes after a NUL are not
// seen. loadServerConfig calls the length-taking form instead to keep them visible.
void loadServerConfigFromString(const char *config) {
    loadServerConfigFromText(config, strlen(config));
}

// Joins the file, if there is one, and the extra options into one text and applies them in a
// single pass. Either argument may be null. A filename of "-" reads standard input. Failure to
// open or read ends the process, so returning means that the whole text was applied.
void loadServerConfig(const char *filename, const char *options) {
    sds config = sdsempty();
    if (filename != nullptr) {
        FILE *fp;
        bool is_stdin = strcmp(filename, "-") == 0;
        if (is_stdin) {
            fp = stdin;
        } else {
            fp = fopen(filename, "r");
            if (fp == nullptr) {
                serverLog(LL_WARNING, "Fatal error, can't open config file '%s'", filename);
                exit(1);
            }
        }
        char buf[4096];
        size_t nread;
        // fread returns 0 both at the end of the input and on an error, so the loop alone cannot
        // tell them apart; ferror is asked afterwards. Appending with the byte count keeps NUL
        // bytes in the text.
        while ((nread = fread(buf, 1, sizeof(buf), fp)) > 0) {
            config = sdscatlen(config, buf, nread);
        }
        // A read error (a directory, a device failing) must not pass for an
        // empty file.
        if (ferror(fp)) {
            serverLog(LL_WARNING, "Fatal error, can't read config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        // Standard input was not opened here, so it is left open; only the stream from fopen is
        // closed.
        if (!is_stdin) {
            fclose(fp);
        }
    }
    if (options != nullptr) {
        // The newline separates the options from a last file line that has none of its own.
        // Without it "port 1" and "hz 10" would run together into one wrong directive. Coming
        // last, the options win over the file.
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromText(config, sdslen(config));
    sdsfree(config);
}

// ---------------------------------------------------------------------------
// CONFIG GET.

// Requests arrive as raw strings (the parsers never encode arguments).
static sds argSds(client *c, int j) {
    // The cast below is valid only for an object that holds a string, so another encoding stops
    // the server here instead of being read as text. The result still belongs to the client's
    // argument and must not be freed.
    serverAssert(sdsEncodedObject(c->argv[j]));
    return static_cast<sds>(c->argv[j]->ptr);
}

// Unset text fields are null, and the reply shows them as an empty string. A client therefore
// cannot tell an unset option from one set to empty text.
static sds textValue(const char *s) {
    return sdsnew(s != nullptr ? s : "");
}

static sds numberValue(long long v) {
    return sdsfromlonglong(v);
}

static sds yesNoValue(int v) {
    return sdsnew(v ? "yes" : "no");
}

// If getcwd fails, for instance because the path is longer than the buffer, the value is an empty
// string and the rest of the CONFIG GET reply goes out as usual.
static sds currentDirValue() {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) {
        buf[0] = '\0';
    }
    return sdsnew(buf);
}

// Lists the classes in index order, four words each, separated by single spaces. Limits are plain
// byte counts, not units like "32mb", which is the form setClientOutputBufferLimit parses, so the
// text read can be sent back with CONFIG SET.
static sds clientOutputBufferLimitValue() {
    sds s = sdsempty();
    for (int j = 0; j < CLIENT_TYPE_COUNT; j++) {
        const clientBufferLimitsConfig &l = server.client_obuf_limits[j];
        if (j > 0) {
            s = sdscatlen(s, " ", 1);
        }
        s = sdscatprintf(s, "%s %llu %llu %lld", getClientTypeName(j), l.hard_limit_bytes, l.soft_limit_bytes,
                         static_cast<long long>(l.soft_limit_seconds));
    }
    return s;
}

static sds bindValue() {
    sds s = sdsempty();
    for (int j = 0; j < server.bindaddr_count; j++) {
        if (j > 0) {
            s = sdscatlen(s, " ", 1);
        }
        s = sdscat(s, server.bindaddr[j]);
    }
    return s;
}

// A name with a function that makes its current value. The functions take no arguments and read
// the global server when called, so the table can be constant and still report changes made by
// CONFIG SET.
struct configGetParam {
    const char *name;
    // Returns a newly made sds. configGetCommand passes it straight to addReplyBulkSds and does
    // not free it, so the function must not return a string that something else still owns.
    sds (*value)();
};

// The reply order of CONFIG GET.
static const configGetParam config_get_params[] = {
    // The password is shown only to connections that may run CONFIG at all:
    // while one is set, dispatch refuses CONFIG to a connection that has not
    // authenticated with it, so no client learns a secret it did not have.
    {.name = "requirepass", .value = [] { return textValue(server.requirepass); }},
    {.name = "unixsocket", .value = [] { return textValue(server.unixsocket); }},
    {.name = "logfile", .value = [] { return textValue(server.logfile); }},
    {.name = "pidfile", .value = [] { return textValue(server.pidfile); }},
    {.name = "maxmemory", .value = [] { return numberValue(static_cast<long long>(server.maxmemory)); }},
    {.name = "maxmemory-samples", .value = [] { return numberValue(server.maxmemory_samples); }},
    {.name = "timeout", .value = [] { return numberValue(server.maxidletime); }},
    {.name = "auto-aof-rewrite-percentage", .value = [] { return numberValue(server.aof_rewrite_perc); }},
    {.name = "auto-aof-rewrite-min-size", .value = [] { return numberValue(server.aof_rewrite_min_size); }},
    {.name = "slowlog-log-slower-than", .value = [] { return numberValue(server.slowlog_log_slower_than); }},
    {.name = "latency-monitor-threshold", .value = [] { return numberValue(server.latency_monitor_threshold); }},
    {.name = "slowlog-max-len",
     .value = [] { return numberValue(static_cast<long long>(server.slowlog_max_len)); }},
    {.name = "port", .value = [] { return numberValue(server.port); }},
    {.name = "tcp-backlog", .value = [] { return numberValue(server.tcp_backlog); }},
    {.name = "databases", .value = [] { return numberValue(server.dbnum); }},
    {.name = "maxclients", .value = [] { return numberValue(server.maxclients); }},
    {.name = "watchdog-period", .value = [] { return numberValue(server.watchdog_period); }},
    {.name = "hz", .value = [] { return numberValue(server.hz); }},
    {.name = "cluster-node-timeout", .value = [] { return numberValue(server.cluster_node_timeout); }},
    {.name = "tcp-keepalive", .value = [] { return yesNoValue(server.tcpkeepalive != 0); }},
    {.name = "no-appendfsync-on-rewrite", .value = [] { return yesNoValue(server.aof_no_fsync_on_rewrite); }},
    {.name = "daemonize", .value = [] { return yesNoValue(server.daemonize); }},
    {.name = "activerehashing", .value = [] { return yesNoValue(server.activerehashing); }},
    {.name = "aof-rewrite-incremental-fsync",
     .value = [] { return yesNoValue(server.aof_rewrite_incremental_fsync); }},
    {.name = "aof-load-truncated", .value = [] { return yesNoValue(server.aof_load_truncated); }},
    {.name = "aof-enqueue-jobs-once", .value = [] { return yesNoValue(server.aof_enqueue_jobs_once); }},
    {.name = "maxmemory-policy",
     .value = [] { return sdsnew(configEnumGetNameOrUnknown(maxmemory_policy_enum, server.maxmemory_policy)); }},
    {.name = "loglevel", .value = [] { return sdsnew(configEnumGetNameOrUnknown(loglevel_enum, server.verbosity)); }},
    {.name = "appendfsync",
     .value = [] { return sdsnew(configEnumGetNameOrUnknown(aof_fsync_enum, server.aof_fsync_policy)); }},
    {.name = "syslog-facility",
     .value = [] { return sdsnew(configEnumGetNameOrUnknown(syslog_facility_enum, server.syslog_facility)); }},
    {.name = "appendonly", .value = [] { return yesNoValue(server.aof_state != AOF_OFF); }},
    {.name = "dir", .value = currentDirValue},
    {.name = "client-output-buffer-limit", .value = clientOutputBufferLimitValue},
    {.name = "unixsocketperm",
     .value = [] { return sdscatprintf(sdsempty(), "%o", static_cast<unsigned>(server.unixsocketperm)); }},
    {.name = "bind", .value = bindValue},
    {.name = "tls-port", .value = [] { return numberValue(server.tls_port); }},
    {.name = "tls-cert-file", .value = [] { return textValue(server.tls_cert_file); }},
    {.name = "tls-key-file", .value = [] { return textValue(server.tls_key_file); }},
    // Unlike requirepass, the passphrase never leaves the server: no client
    // needs it, and it unlocks the key that proves the server's identity.
    {.name = "tls-key-file-pass", .value = [] { return textValue(server.tls_key_file_pass ? "<redacted>" : nullptr); }},
    {.name = "tls-ca-cert-file", .value = [] { return textValue(server.tls_ca_cert_file); }},
    {.name = "tls-ca-cert-dir", .value = [] { return textValue(server.tls_ca_cert_dir); }},
    {.name = "tls-auth-clients",
     .value = [] { return sdsnew(configEnumGetNameOrUnknown(tls_auth_clients_enum, server.tls_auth_clients)); }},
    {.name = "tls-protocols", .value = [] { return textValue(server.tls_protocols); }},
    {.name = "tls-ciphers", .value = [] { return textValue(server.tls_ciphers); }},
    {.name = "tls-ciphersuites", .value = [] { return textValue(server.tls_ciphersuites); }},
    {.name = "tls-prefer-server-ciphers", .value = [] { return yesNoValue(server.tls_prefer_server_ciphers); }},
};

// Replies with a flat array of names and values for the options whose name matches the pattern.
// The number is not known until the table has been walked, so a placeholder for the length goes
// out first and is filled in at the end.
void configGetCommand(client *c) {
    sds pattern = argSds(c, 2);
    void *len_node = addDeferredMultiBulkLength(c);
    long matches = 0;
    for (const configGetParam &p : config_get_params) {
        // The last argument 0 makes the match case-sensitive, unlike the names in CONFIG SET. The
        // pattern "max*" finds maxmemory, maxmemory-samples, maxclients and maxmemory-policy.
        if (!stringmatchlen(pattern, sdslen(pattern), p.name, strlen(p.name), 0)) {
            continue;
        }
        addReplyBulkCString(c, p.name);
        addReplyBulkSds(c, p.value());
        // Two per option, because the array length counts the name and the value as separate
        // elements: four matching options give a length of 8. A wrong count would leave the client
        // out of step with the replies that follow.
        matches += 2;
    }
    setDeferredMultiBulkLength(c, len_node, matches);
}

// ---------------------------------------------------------------------------
// CONFIG SET.

// Outcome of one setter.
enum : uint8_t {
    CONFIG_SET_OK = 0,      // changed; the caller replies +OK
    CONFIG_SET_INVALID = 1, // value refused; the caller replies the generic error
    CONFIG_SET_REPLIED = 2, // the setter replied its own error
};

// Reads a whole integer argument within [min, max].
static bool configSetInteger(sds val, long long min, long long max, long long *out) {
    // Stricter than configAtoi: string2ll wants the whole text to be a number, so "10abc", " 10"
    // and "" are refused, as is a number that overflows 64 bits. *out is written only on success,
    // so callers must check the result before using it.
    long long v;
    if (!string2ll(val, sdslen(val), &v) || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Run-time twin of applyYesNo. It differs in how it fails: it returns a code and leaves the
// wording of the reply to configSetCommand.
template <int tarnexServer::*Field>
static int setYesNo(client * /*c*/, sds val) {
    int yes = yesnotoi(val);
    if (yes == -1) {
        return CONFIG_SET_INVALID;
    }
    server.*Field = yes;
    return CONFIG_SET_OK;
}

// An integer field of server within [Min, Max] (the field's own range at
// most, so the stored value never wraps).
template <typename T, T tarnexServer::*Field, long long Min, long long Max>
static int setInteger(client * /*c*/, sds val) {
    long long v;
    if (!configSetInteger(val, Min, Max, &v)) {
        return CONFIG_SET_INVALID;
    }
    server.*Field = static_cast<T>(v);
    return CONFIG_SET_OK;
}

// The table is a template argument next to the field, so a row in config_set_params fixes which
// names belong to which field. As with the file handlers, the field is left alone when the name is
// not found.
template <int tarnexServer::*Field, const configEnum *Table>
static int setEnum(client * /*c*/, sds val) {
    int v = configEnumGetValue(Table, val);
    if (v == CONFIG_ENUM_NO_MATCH) {
        return CONFIG_SET_INVALID;
    }
    server.*Field = v;
    return CONFIG_SET_OK;
}

// Text options are C strings, so a value with a NUL byte is refused rather
// than silently cut short.
static bool hasNul(sds val) {
    return strlen(val) != sdslen(val);
}

// Connections already authenticated stay so: they proved who they are
// under the old password. The connection that sets a password knows it, so
// it counts as authenticated too instead of locking itself out.
static int setRequirepass(client *c, sds val) {
    // Both tests come before the free below, so a refused value leaves the current password in
    // force. The limit is the one applyRequirepass uses, which means that a password accepted here
    // also loads from a rewritten file.
    if (sdslen(val) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN) || hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    zfree(server.requirepass);
    // An empty value removes the password, and null stands for that state. The connection is
    // marked as authenticated only when a password now exists.
    server.requirepass = sdslen(val) != 0 ? zstrdup(val) : nullptr;
    if (server.requirepass != nullptr) {
        c->authenticated = 1;
    }
    return CONFIG_SET_OK;
}

// The most descriptors the kernel lets one process have: asking for more
// can only fail, one step at a time.
static long long kernelMaxOpenFiles() {
    // The fallback, 1048576, stays in use when the kernel's file cannot be opened, is empty, or
    // does not hold a positive number.
    long long max = 1024 * 1024;
    FILE *fp = fopen("/proc/sys/fs/nr_open", "r");
    if (fp != nullptr) {
        char buf[32];
        if (fgets(buf, sizeof(buf), fp) != nullptr) {
            long long v;
            // The line read ends in a newline, which the strict string2ll would refuse, so it is
            // trimmed first. sdstrim works on the new string and returns it, and that is what gets
            // freed.
            sds s = sdstrim(sdsnew(buf), " \n");
            if (string2ll(s, sdslen(s), &v) && v > 0) {
                max = v;
            }
            sdsfree(s);
        }
        fclose(fp);
    }
    return max;
}

// Raises or lowers the client limit on a running server. A raise needs more descriptors and a
// larger event loop; if either cannot be had, the old limit is put back and an error naming the
// cause is sent.
static int setMaxclients(client *c, sds val) {
    long long v;
    // The bound keeps maxclients plus the event loop's margin inside an int.
    if (!configSetInteger(val, 1, INT_MAX - CONFIG_FDSET_INCR - CONFIG_MIN_RESERVED_FDS, &v)) {
        return CONFIG_SET_INVALID;
    }
    // server.maxclients is overwritten below before it is known whether the system can follow,
    // because adjustOpenFilesLimit takes no argument and works from that field. The saved value is
    // what both error paths restore.
    unsigned int old = server.maxclients;
    server.maxclients = static_cast<unsigned int>(v);
    // A lower or equal limit needs no further descriptors and no bigger event loop, so it is done.
    // Nothing is shrunk, and no connected client is closed here.
    if (server.maxclients <= old) {
        return CONFIG_SET_OK;
    }
    // The descriptor limit is raised in steps down from the request; a
    // request beyond what the kernel allows starts at that ceiling instead,
    // so a huge value cannot stall the loop in millions of failing calls.
    long long ceiling = kernelMaxOpenFiles() - CONFIG_MIN_RESERVED_FDS;
    // With a kernel limit of 1048576 and a request of 5000000, the attempt starts at 1048576 minus
    // CONFIG_MIN_RESERVED_FDS. v keeps the number the client asked for, so the comparison after
    // the attempt still notices the shortfall.
    if (ceiling >= 1 && v > ceiling) {
        server.maxclients = static_cast<unsigned int>(ceiling);
    }
    adjustOpenFilesLimit();
    // The result of the attempt is read from server.maxclients: less than the request means that
    // the system did not grant enough. That number is saved for the message before the old limit
    // overwrites it.
    if (server.maxclients < v) {
        int can = static_cast<int>(server.maxclients);
        server.maxclients = old;
        addReplyErrorFormat(c,
                            "The operating system is not able to handle the specified number of clients, try "
                            "with %d",
                            can);
        return CONFIG_SET_REPLIED;
    }
    // The set must hold the clients plus CONFIG_FDSET_INCR for other descriptors. It is resized
    // only when too small, so going down and up again within the size already reached costs
    // nothing.
    int wanted = static_cast<int>(server.maxclients) + CONFIG_FDSET_INCR;
    if (aeGetSetSize(server.el) < wanted && aeResizeSetSize(server.el, wanted) != AE_OK) {
        server.maxclients = old;
        addReplyError(c, "The event loop API used by Tarnex is not able to handle the specified number of clients");
        return CONFIG_SET_REPLIED;
    }
    return CONFIG_SET_OK;
}

// Acts only on a real change: asking for the state the server is already in replies OK without
// starting or stopping anything. The comparison is with AOF_OFF and not with AOF_ON, so other
// states count as turned on, as they do in CONFIG GET.
static int setAppendonly(client *c, sds val) {
    int yes = yesnotoi(val);
    if (yes == -1) {
        return CONFIG_SET_INVALID;
    }
    if (yes && server.aof_state == AOF_OFF) {
        if (startAppendOnly() == C_ERR) {
            addReplyError(c, "Unable to turn on AOF. Check server logs.");
            return CONFIG_SET_REPLIED;
        }
    } else if (!yes && server.aof_state != AOF_OFF) {
        stopAppendOnly();
    }
    return CONFIG_SET_OK;
}

// Zero turns the watchdog off and a positive number is passed on as its period. There is no
// directive for it in the file table, so it can be set only at run time and CONFIG REWRITE does
// not save it.
static int setWatchdogPeriod(client * /*c*/, sds val) {
    long long v;
    if (!configSetInteger(val, 0, INT_MAX, &v)) {
        return CONFIG_SET_INVALID;
    }
    if (v > 0) {
        enableWatchdog(static_cast<int>(v));
    } else {
        disableWatchdog();
    }
    return CONFIG_SET_OK;
}

// Changes the process's working directory, as applyDir does, but reports a failure to the client
// and keeps running where the file handler exits.
static int setDir(client *c, sds val) {
    if (hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    if (chdir(val) == -1) {
        addReplyErrorFormat(c, "Changing directory: %s", strerror(errno));
        return CONFIG_SET_REPLIED;
    }
    return CONFIG_SET_OK;
}

// The value is one argument holding groups of four words: class, hard limit, soft limit, seconds.
// Eight words change two classes and six are refused. Numbers go through string2ll, so they must
// be plain bytes; "32mb", valid in the file, is not accepted here.
static int setClientOutputBufferLimit(client * /*c*/, sds val) {
    int count = 0;
    sds *v = sdssplitlen(val, static_cast<ssize_t>(sdslen(val)), " ", 1, &count);
    if (v == nullptr) {
        return CONFIG_SET_INVALID;
    }
    // Every group is checked before any is applied.
    bool ok = count % 4 == 0;
    // ok is part of both loop conditions, so the first bad word ends the check. The modulo test
    // before it guarantees that v[j + 3] exists for each group reached.
    for (int j = 0; ok && j < count; j += 4) {
        long long n;
        ok = getClientTypeByName(v[j]) != -1;
        for (int k = 1; ok && k <= 3; k++) {
            ok = string2ll(v[j + k], sdslen(v[j + k]), &n) && n >= 0;
        }
    }
    if (ok) {
        for (int j = 0; j < count; j += 4) {
            // The conversions are repeated here, and their results can be ignored because the loop
            // above has already passed the same words. When a class appears twice, the later group
            // wins.
            long long hard = 0, soft = 0, secs = 0;
            (void)string2ll(v[j + 1], sdslen(v[j + 1]), &hard);
            (void)string2ll(v[j + 2], sdslen(v[j + 2]), &soft);
            (void)string2ll(v[j + 3], sdslen(v[j + 3]), &secs);
            clientBufferLimitsConfig &l = server.client_obuf_limits[getClientTypeByName(v[j])];
            l.hard_limit_bytes = static_cast<unsigned long long>(hard);
            l.soft_limit_bytes = static_cast<unsigned long long>(soft);
            l.soft_limit_seconds = static_cast<time_t>(secs);
        }
    }
    // Reached on success and on refusal alike, so the words are released in both cases; that is
    // why the failure does not return earlier.
    sdsfreesplitres(v, count);
    return ok ? CONFIG_SET_OK : CONFIG_SET_INVALID;
}

// Takes yes or no and stores 1 or 0, whereas the file directive takes a number.
static int setTcpKeepalive(client * /*c*/, sds val) {
    int yes = yesnotoi(val);
    if (yes == -1) {
        return CONFIG_SET_INVALID;
    }
    server.tcpkeepalive = yes;
    return CONFIG_SET_OK;
}

// Negative numbers and text are refused, but a whole number outside the permitted range is moved
// to the nearest limit. The clamp runs on the long long, before the cast, so a huge value becomes
// CONFIG_MAX_HZ instead of wrapping.
static int setHz(client * /*c*/, sds val) {
    long long v;
    if (!configSetInteger(val, 0, LLONG_MAX, &v)) {
        return CONFIG_SET_INVALID;
    }
    if (v < CONFIG_MIN_HZ) {
        v = CONFIG_MIN_HZ;
    }
    if (v > CONFIG_MAX_HZ) {
        v = CONFIG_MAX_HZ;
    }
    server.hz = static_cast<int>(v);
    return CONFIG_SET_OK;
}

// Passes an error flag to memtoll, so an unknown unit or an overflow is refused. Zero is accepted
// and skips the usage check and the eviction below.
static int setMaxmemory(client * /*c*/, sds val) {
    int err = 0;
    long long v = memtoll(val, &err);
    if (err || v < 0) {
        return CONFIG_SET_INVALID;
    }
    server.maxmemory = static_cast<unsigned long long>(v);
    if (server.maxmemory != 0) {
        // A limit below the present usage is accepted with a warning, not refused. The call after
        // it applies the new limit now instead of waiting for the next command that allocates.
        if (server.maxmemory < zmalloc_used_memory()) {
            serverLog(LL_WARNING,
                      "WARNING: the new maxmemory value set via CONFIG SET is smaller than the current memory "
                      "usage. This will result in jobs eviction and/or inability to accept new jobs depending on "
                      "the maxmemory-policy.");
        }
        freeMemoryIfNeeded();
    }
    return CONFIG_SET_OK;
}

// TLS settings take effect by building a whole new context for new
// connections (connections in progress keep theirs), so certificates are
// reloaded by setting their file again. A change whose context cannot be
// built is refused with the reason, and the old value and context stay.
static bool tlsRebuildOrReply(client *c) {
    // With no TLS port there is no context to build, so the new value is just recorded and counts
    // as accepted; it is not checked for being usable.
    if (server.tls_port == 0) {
        return true;
    }
    char err[512];
    if (tlsConfigure(err, sizeof(err)) == C_OK) {
        return true;
    }
    addReplyErrorFormat(c, "Unable to update the TLS configuration: %s", err);
    return false;
}

// Sets one TLS text option and tries it out. The new value has to be in the server field first,
// because tlsConfigure is given only an error buffer and takes its settings from there.
template <char *tarnexServer::*Field>
static int setTlsText(client *c, sds val) {
    if (hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    // The old pointer is held, not freed, until the rebuild has succeeded. On failure it goes back
    // into the field and the new copy is freed, so exactly one of the two strings survives on
    // either path.
    char *old = server.*Field;
    server.*Field = sdslen(val) != 0 ? zstrdup(val) : nullptr;
    if (!tlsRebuildOrReply(c)) {
        zfree(server.*Field);
        server.*Field = old;
        return CONFIG_SET_REPLIED;
    }
    zfree(old);
    return CONFIG_SET_OK;
}

// The same try-and-restore as setTlsText for settings that are plain numbers, where the old value
// is simply copied back. The callers translate and check the text first.
template <int tarnexServer::*Field>
static int setTlsChoice(client *c, int v) {
    int old = server.*Field;
    server.*Field = v;
    if (!tlsRebuildOrReply(c)) {
        server.*Field = old;
        return CONFIG_SET_REPLIED;
    }
    return CONFIG_SET_OK;
}

static int setTlsAuthClients(client *c, sds val) {
    int v = configEnumGetValue(tls_auth_clients_enum, val);
    return v == CONFIG_ENUM_NO_MATCH ? CONFIG_SET_INVALID : setTlsChoice<&tarnexServer::tls_auth_clients>(c, v);
}

static int setTlsPreferServerCiphers(client *c, sds val) {
    int v = yesnotoi(val);
    return v == -1 ? CONFIG_SET_INVALID : setTlsChoice<&tarnexServer::tls_prefer_server_ciphers>(c, v);
}

// A name with the function that checks and stores its value. The function returns one of the
// CONFIG_SET codes, which tells configSetCommand whether a reply is still owed.
struct configSetParam {
    const char *name;
    int (*set)(client *c, sds val);
};

// Options absent from this table, such as port, bind and databases, can be set only in the file.
// The bounds in the setInteger rows are the whole check for those fields, so a new row must choose
// them to fit the field's type.
static const configSetParam config_set_params[] = {
    {.name = "requirepass", .set = setRequirepass},
    {.name = "maxclients", .set = setMaxclients},
    {.name = "appendonly", .set = setAppendonly},
    {.name = "dir", .set = setDir},
    {.name = "client-output-buffer-limit", .set = setClientOutputBufferLimit},
    {.name = "aof-rewrite-incremental-fsync", .set = setYesNo<&tarnexServer::aof_rewrite_incremental_fsync>},
    {.name = "aof-load-truncated", .set = setYesNo<&tarnexServer::aof_load_truncated>},
    {.name = "activerehashing", .set = setYesNo<&tarnexServer::activerehashing>},
    {.name = "aof-enqueue-jobs-once", .set = setYesNo<&tarnexServer::aof_enqueue_jobs_once>},
    {.name = "tcp-keepalive", .set = setTcpKeepalive},
    {.name = "maxmemory-samples", .set = setInteger<int, &tarnexServer::maxmemory_samples, 1, INT_MAX>},
    {.name = "timeout", .set = setInteger<int, &tarnexServer::maxidletime, 0, INT_MAX>},
    {.name = "auto-aof-rewrite-percentage", .set = setInteger<int, &tarnexServer::aof_rewrite_perc, 0, INT_MAX>},
    {.name = "auto-aof-rewrite-min-size",
     .set = setInteger<off_t, &tarnexServer::aof_rewrite_min_size, 0, LLONG_MAX>},
    {.name = "slowlog-log-slower-than",
     .set = setInteger<long long, &tarnexServer::slowlog_log_slower_than, 0, LLONG_MAX>},
    {.name = "slowlog-max-len", .set = setInteger<unsigned long, &tarnexServer::slowlog_max_len, 0, LLONG_MAX>},
    {.name = "latency-monitor-threshold",
     .set = setInteger<long long, &tarnexServer::latency_monitor_threshold, 0, LLONG_MAX>},
    {.name = "cluster-node-timeout",
     .set = setInteger<mstime_t, &tarnexServer::cluster_node_timeout, 0, LLONG_MAX>},
    {.name = "hz", .set = setHz},
    {.name = "watchdog-period", .set = setWatchdogPeriod},
    {.name = "maxmemory", .set = setMaxmemory},
    {.name = "loglevel", .set = setEnum<&tarnexServer::verbosity, loglevel_enum>},
    {.name = "maxmemory-policy", .set = setEnum<&tarnexServer::maxmemory_policy, maxmemory_policy_enum>},
    {.name = "appendfsync", .set = setEnum<&tarnexServer::aof_fsync_policy, aof_fsync_enum>},
    {.name = "tls-cert-file", .set = setTlsText<&tarnexServer::tls_cert_file>},
    {.name = "tls-key-file", .set = setTlsText<&tarnexServer::tls_key_file>},
    {.name = "tls-key-file-pass", .set = setTlsText<&tarnexServer::tls_key_file_pass>},
    {.name = "tls-ca-cert-file", .set = setTlsText<&tarnexServer::tls_ca_cert_file>},
    {.name = "tls-ca-cert-dir", .set = setTlsText<&tarnexServer::tls_ca_cert_dir>},
    {.name = "tls-auth-clients", .set = setTlsAuthClients},
    {.name = "tls-protocols", .set = setTlsText<&tarnexServer::tls_protocols>},
    {.name = "tls-ciphers", .set = setTlsText<&tarnexServer::tls_ciphers>},
    {.name = "tls-ciphersuites", .set = setTlsText<&tarnexServer::tls_ciphersuites>},
    {.name = "tls-prefer-server-ciphers", .set = setTlsPreferServerCiphers},
};

// Compares lengths before text, so an argument with a NUL after a matching start does not count as
// equal. The encoding test comes first because the casts are valid only for string objects.
static bool argIs(robj *arg, const char *text) {
    return sdsEncodedObject(arg) && sdslen(static_cast<sds>(arg->ptr)) == strlen(text) &&
           strcasecmp(static_cast<sds>(arg->ptr), text) == 0;
}

// Looks at the words alone, not at whether the command would succeed, so a refused CONFIG SET of a
// password also gives true. The count is tested first, which makes argv[0] to argv[2] present.
// Another option that holds a secret must be added here and in lineHoldsPassword.
bool configRequestSetsSecret(robj **argv, int argc) {
    return argc >= 4 && argIs(argv[0], "config") && argIs(argv[1], "set") &&
           (argIs(argv[2], "requirepass") || argIs(argv[2], "tls-key-file-pass"));
}

// Finds the setter by name, in any letter case, and turns its result into a reply. The first
// matching row decides, and the loop ends with it.
void configSetCommand(client *c) {
    sds name = argSds(c, 2);
    sds val = argSds(c, 3);
    for (const configSetParam &p : config_set_params) {
        if (strcasecmp(p.name, name) != 0) {
            continue;
        }
        // Exactly one reply may go out per request. For CONFIG_SET_REPLIED the setter has already
        // sent its error, so the default branch must stay silent.
        switch (p.set(c, val)) {
        case CONFIG_SET_OK: addReply(c, shared.ok); break;
        case CONFIG_SET_INVALID: addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s'", val, name); break;
        default: break;
        }
        return;
    }
    addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", name);
}

// ---------------------------------------------------------------------------
// The command.

void configCommand(client *c) {
    // The position of a form in the list below is also the case label in the switch, so the two
    // must be kept in the same order. The counts include the word CONFIG itself: "CONFIG SET name
    // value" is 4.
    const char *sub = argSds(c, 1);
    struct {
        const char *name;
        int argc;
    } const forms[] = {{"set", 4}, {"get", 3}, {"resetstat", 2}, {"rewrite", 2}};
    int known = -1;
    for (int j = 0; j < 4; j++) {
        if (strcasecmp(sub, forms[j].name) == 0) {
            known = j;
        }
    }
    if (known == -1) {
        addReplyError(c, "CONFIG subcommand must be one of GET, SET, RESETSTAT, REWRITE");
        return;
    }
    // Checked here once for the four forms, which is what allows configGetCommand and
    // configSetCommand to read arguments 2 and 3 without looking at argc.
    if (c->argc != forms[known].argc) {
        addReplyErrorFormat(c, "Wrong number of arguments for CONFIG %s", sub);
        return;
    }
    switch (known) {
    case 0: configSetCommand(c); break;
    case 1: configGetCommand(c); break;
    case 2:
        resetServerStats();
        resetCommandTableStats();
        addReply(c, shared.ok);
        break;
    default:
        // Without a file name there is nothing to rewrite. The name is the one the server holds in
        // configfile, not something the client can choose in the request.
        if (server.configfile == nullptr) {
            addReplyError(c, "The server is running without a config file");
            return;
        }
        if (rewriteConfig(server.configfile) == C_ERR) {
            // errno is copied at once because logging may change it, and the same reason is used
            // for both the log line and the reply.
            int err = errno;
            serverLog(LL_WARNING, "CONFIG REWRITE failed: %s", strerror(err));
            addReplyErrorFormat(c, "Rewriting config file: %s", strerror(err));
        } else {
            serverLog(LL_WARNING, "CONFIG REWRITE executed with success.");
            addReply(c, shared.ok);
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// CONFIG REWRITE.

static void listReleaseVoid(void * /*privdata*/, void *l) {
    // Adapts listRelease to the value destructor signature of dictType. The list elements are line
    // numbers stored in the pointer itself, so releasing the nodes frees everything.
    listRelease(static_cast<list *>(l));
}

// Option name (sds, any letter case) -> list of line indexes.
static dictType optionToLineDictType = {
    .hashFunction = dictSdsCaseHash,
    .keyCompare = dictSdsKeyCaseCompare,
    .keyDestructor = dictSdsDestructor,
    .valDestructor = listReleaseVoid,
};

// Set of option names (sds, any letter case).
static dictType optionSetDictType = {
    .hashFunction = dictSdsCaseHash,
    .keyCompare = dictSdsKeyCaseCompare,
    .keyDestructor = dictSdsDestructor,
};

// Starts with no lines. has_tail records whether the signature comment is already in the file, so
// that repeated rewrites do not add it again. Release the result with rewriteConfigReleaseState.
static rewriteConfigState *rewriteConfigCreateState() {
    auto *state = static_cast<rewriteConfigState *>(zmalloc(sizeof(rewriteConfigState)));
    state->option_to_line = dictCreate(&optionToLineDictType, nullptr);
    state->rewritten = dictCreate(&optionSetDictType, nullptr);
    state->numlines = 0;
    state->lines = nullptr;
    state->has_tail = 0;
    return state;
}

// Takes ownership of line. The array grows by one slot per call, and zrealloc with a null pointer
// makes the first one. The old array pointer may become invalid, so callers refer to lines by
// index.
void rewriteConfigAppendLine(rewriteConfigState *state, sds line) {
    state->lines = static_cast<sds *>(zrealloc(state->lines, sizeof(sds) * static_cast<size_t>(state->numlines + 1)));
    state->lines[state->numlines++] = line;
}

// Appending at the tail keeps the line numbers of an option in file order, and
// rewriteConfigRewriteLine takes them from the head. The key is copied because the caller frees
// its words after the line is read. Line number 0 is valid even though it is stored as a null
// pointer.
static void rewriteConfigAddLineNumberToOption(rewriteConfigState *state, sds option, int linenum) {
    auto *l = static_cast<list *>(dictFetchValue(state->option_to_line, option));
    if (l == nullptr) {
        l = listCreate();
        dictAdd(state->option_to_line, sdsdup(option), l);
    }
    listAddNodeTail(l, reinterpret_cast<void *>(static_cast<intptr_t>(linenum)));
}

// Records that the rewrite has dealt with an option, whether or not it wrote a line.
// rewriteConfigRemoveOrphaned blanks leftover lines of recorded options only. Marking twice is
// normal, and the second copy of the name is freed here.
void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option) {
    sds opt = sdsnew(option);
    if (dictAdd(state->rewritten, opt, nullptr) != DICT_OK) {
        sdsfree(opt);
    }
}

// Parses the old file into lines plus an index from option name to line numbers. A missing file
// gives an empty state, so the rewrite then creates one; another failure to open gives null with
// errno still set for the caller.
rewriteConfigState *rewriteConfigReadOldFile(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr && errno != ENOENT) {
        return nullptr;
    }
    rewriteConfigState *state = rewriteConfigCreateState();
    if (fp == nullptr) {
        return state;
    }
    // The whole file, so that a line is one line however long it is.
    sds text = sdsempty();
    char buf[4096];
    size_t nread;
    while ((nread = fread(buf, 1, sizeof(buf), fp)) > 0) {
        text = sdscatlen(text, buf, nread);
    }
    if (ferror(fp)) {
        // The cleanup calls may change errno, so the read error is saved before them and put back
        // after. rewriteConfig passes it on to the reply in configCommand.
        int err = errno;
        fclose(fp);
        sdsfree(text);
        rewriteConfigReleaseState(state);
        errno = err;
        return nullptr;
    }
    fclose(fp);

    int count = 0;
    sds *lines = sdssplitlen(text, static_cast<ssize_t>(sdslen(text)), "\n", 1, &count);
    serverAssert(lines != nullptr);
    // The newline that ends the last line starts no line of its own.
    if (count > 0 && sdslen(text) > 0 && text[sdslen(text) - 1] == '\n') {
        // Splitting "a\nb\n" gives "a", "b" and an empty third piece. Dropping that piece keeps
        // the file from gaining a blank line at its end. The piece is freed here since the loop
        // below no longer reaches it.
        sdsfree(lines[--count]);
    }
    sdsfree(text);
    for (int j = 0; j < count; j++) {
        sds line = sdstrim(lines[j], "\r\n\t ");
        // The string has moved to line, and from there into the state, so the slot is cleared.
        // After the loop only the array itself is freed, not the strings, which the state now
        // owns.
        lines[j] = nullptr;
        int linenum = state->numlines;
        if (sdslen(line) == 0 || line[0] == '#') {
            // Compares the whole trimmed comment with the signature a previous rewrite left.
            // Comments and blank lines are kept in place but not indexed, so no option can take
            // them over.
            if (strcmp(line, CONFIG_REWRITE_SIGNATURE) == 0) {
                state->has_tail = 1;
            }
            rewriteConfigAppendLine(state, line);
            continue;
        }
        int argc = 0;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            // A line that cannot be split into words is kept as a comment, so its text is not lost
            // and the rewritten file does not fail on it at the next start.
            sds aux = sdscatsds(sdsnew("# ??? "), line);
            sdsfree(line);
            rewriteConfigAppendLine(state, aux);
            continue;
        }
        if (argc > 0) {
            // The words are a copy, so lowering the name affects the index and not the text kept
            // in line. linenum was read from numlines before the append and is therefore the slot
            // this line is about to take.
            sdstolower(argv[0]);
            rewriteConfigAddLineNumberToOption(state, argv[0], linenum);
        }
        rewriteConfigAppendLine(state, line);
        sdsfreesplitres(argv, argc);
    }
    zfree(lines);
    return state;
}

// Places the current value of an option, and takes ownership of line on each path. An existing
// line is replaced where it stands, even with a default value, so the file keeps its layout. With
// no line left, the option is appended if force is set and dropped otherwise.
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force) {
    rewriteConfigMarkAsProcessed(state, option);
    sds key = sdsnew(option);
    auto *l = static_cast<list *>(dictFetchValue(state->option_to_line, key));
    sdsfree(key);
    if (l != nullptr && listLength(l) > 0) {
        listNode *ln = listFirst(l);
        int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
        // The number is used up, so a second call for the same option takes the next old line
        // instead of overwriting this one. Numbers still in the list at the end belong to surplus
        // lines.
        listDelNode(l, ln);
        sdsfree(state->lines[linenum]);
        state->lines[linenum] = line;
        return;
    }
    if (!force) {
        sdsfree(line);
        return;
    }
    // Options the file did not have are gathered below one signature comment. It is added just
    // before the first of them, so a rewrite that appends nothing adds no signature.
    if (!state->has_tail) {
        rewriteConfigAppendLine(state, sdsnew(CONFIG_REWRITE_SIGNATURE));
        state->has_tail = 1;
    }
    rewriteConfigAppendLine(state, line);
}

// Uses the largest unit that divides evenly, so no precision is lost: 1073741824 gives "1gb",
// 1572864 gives "1536kb" and 1000 stays "1000". memtoll reads gb, mb and kb as the same powers of
// 1024. Zero is excluded from the tests because it divides by everything and would print as "0gb".
int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes) {
    const long long gb = 1024LL * 1024 * 1024;
    const long long mb = 1024LL * 1024;
    const long long kb = 1024;
    if (bytes != 0 && bytes % gb == 0) {
        return snprintf(buf, len, "%lldgb", bytes / gb);
    }
    if (bytes != 0 && bytes % mb == 0) {
        return snprintf(buf, len, "%lldmb", bytes / mb);
    }
    if (bytes != 0 && bytes % kb == 0) {
        return snprintf(buf, len, "%lldkb", bytes / kb);
    }
    return snprintf(buf, len, "%lld", bytes);
}

static sds optionLine(const char *option) {
    return sdscatlen(sdsnew(option), " ", 1);
}

static void rewriteConfigBytesOption(rewriteConfigState *state, const char *option, long long value,
                                     long long defvalue) {
    char buf[64];
    rewriteConfigFormatMemory(buf, sizeof(buf), value);
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), buf), value != defvalue);
}

static void rewriteConfigYesNoOption(rewriteConfigState *state, const char *option, int value, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), value ? "yes" : "no"), value != defvalue);
}

// A null value means the option is unset: no line is written, and marking it lets the old lines be
// blanked. A null default makes a set value count as changed. sdscatrepr quotes and escapes the
// text, so a value with spaces or an empty one is read back as one word.
static void rewriteConfigStringOption(rewriteConfigState *state, const char *option, const char *value,
                                      const char *defvalue) {
    if (value == nullptr) {
        rewriteConfigMarkAsProcessed(state, option);
        return;
    }
    bool force = defvalue == nullptr || strcmp(value, defvalue) != 0;
    rewriteConfigRewriteLine(state, option, sdscatrepr(optionLine(option), value, strlen(value)), force);
}

static void rewriteConfigNumericalOption(rewriteConfigState *state, const char *option, long long value,
                                         long long defvalue) {
    rewriteConfigRewriteLine(state, option, sdscatprintf(optionLine(option), "%lld", value), value != defvalue);
}

// Prints the mode in base 8, which applyUnixsocketperm expects: the stored 493 is written as 755.
// The decimal helper would produce a number that reads back as another mode or is refused.
static void rewriteConfigOctalOption(rewriteConfigState *state, const char *option, int value, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscatprintf(optionLine(option), "%o", static_cast<unsigned>(value)),
                             value != defvalue);
}

static void rewriteConfigEnumOption(rewriteConfigState *state, const char *option, int value,
                                    const configEnum *table, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), configEnumGetNameOrUnknown(table, value)),
                             value != defvalue);
}

// The directory has no field in server, so the value comes from getcwd. With a null default it is
// written even when the file had no "dir" line, which fixes the present directory for the next
// start.
static void rewriteConfigDirOption(rewriteConfigState *state) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        rewriteConfigMarkAsProcessed(state, "dir");
        return;
    }
    rewriteConfigStringOption(state, "dir", cwd, nullptr);
}

// Writes one line per class, in index order. Old lines are reused in file order, whichever class
// they named. If the file has a single line for class 1 and class 0 is at its defaults, class 0
// takes over that line and class 1 is appended when it differs from its defaults.
static void rewriteConfigClientoutputbufferlimitOption(rewriteConfigState *state) {
    const char *option = "client-output-buffer-limit";
    for (int j = 0; j < CLIENT_TYPE_COUNT; j++) {
        const clientBufferLimitsConfig &l = server.client_obuf_limits[j];
        const clientBufferLimitsConfig &d = clientBufferLimitsDefaults[j];
        bool force = l.hard_limit_bytes != d.hard_limit_bytes || l.soft_limit_bytes != d.soft_limit_bytes ||
                     l.soft_limit_seconds != d.soft_limit_seconds;
        char hard[64];
        char soft[64];
        rewriteConfigFormatMemory(hard, sizeof(hard), static_cast<long long>(l.hard_limit_bytes));
        rewriteConfigFormatMemory(soft, sizeof(soft), static_cast<long long>(l.soft_limit_bytes));
        sds line = sdscatprintf(optionLine(option), "%s %s %s %lld", getClientTypeName(j), hard, soft,
                                static_cast<long long>(l.soft_limit_seconds));
        rewriteConfigRewriteLine(state, option, line, force);
    }
}

// With no addresses the old bind lines are to disappear, so the option is only marked. Otherwise
// the addresses go on one line and force is 1, since having addresses at all is already a change
// from the default.
static void rewriteConfigBindOption(rewriteConfigState *state) {
    if (server.bindaddr_count == 0) {
        rewriteConfigMarkAsProcessed(state, "bind");
        return;
    }
    sds line = sdsnew("bind");
    for (int j = 0; j < server.bindaddr_count; j++) {
        line = sdscatlen(line, " ", 1);
        line = sdscat(line, server.bindaddr[j]);
    }
    rewriteConfigRewriteLine(state, "bind", line, 1);
}

// Hands the current value of each rewritable option to the helper for its type. The order of calls
// decides the order of newly appended lines. Options without a call, such as rename-command,
// include and databases, are not marked, and their lines stay as they were.
void rewriteConfigAllOptions(rewriteConfigState *state) {
    rewriteConfigYesNoOption(state, "daemonize", server.daemonize, CONFIG_DEFAULT_DAEMONIZE);
    rewriteConfigStringOption(state, "pidfile", server.pidfile, CONFIG_DEFAULT_PID_FILE);
    rewriteConfigNumericalOption(state, "port", server.port, CONFIG_DEFAULT_SERVER_PORT);
    rewriteConfigNumericalOption(state, "tcp-backlog", server.tcp_backlog, CONFIG_DEFAULT_TCP_BACKLOG);
    rewriteConfigBindOption(state);
    rewriteConfigStringOption(state, "unixsocket", server.unixsocket, nullptr);
    rewriteConfigOctalOption(state, "unixsocketperm", static_cast<int>(server.unixsocketperm),
                             static_cast<int>(CONFIG_DEFAULT_UNIX_SOCKET_PERM));
    rewriteConfigNumericalOption(state, "timeout", server.maxidletime, CONFIG_DEFAULT_CLIENT_TIMEOUT);
    rewriteConfigNumericalOption(state, "tcp-keepalive", server.tcpkeepalive, CONFIG_DEFAULT_TCP_KEEPALIVE);
    rewriteConfigEnumOption(state, "loglevel", server.verbosity, loglevel_enum, CONFIG_DEFAULT_VERBOSITY);
    rewriteConfigStringOption(state, "logfile", server.logfile, CONFIG_DEFAULT_LOGFILE);
    rewriteConfigYesNoOption(state, "syslog-enabled", server.syslog_enabled, CONFIG_DEFAULT_SYSLOG_ENABLED);
    rewriteConfigStringOption(state, "syslog-ident", server.syslog_ident, CONFIG_DEFAULT_SYSLOG_IDENT);
    rewriteConfigEnumOption(state, "syslog-facility", server.syslog_facility, syslog_facility_enum,
                            CONFIG_DEFAULT_SYSLOG_FACILITY);
    rewriteConfigDirOption(state);
    rewriteConfigStringOption(state, "requirepass", server.requirepass, nullptr);
    rewriteConfigNumericalOption(state, "maxclients", server.maxclients, CONFIG_DEFAULT_MAX_CLIENTS);
    rewriteConfigBytesOption(state, "maxmemory", static_cast<long long>(server.maxmemory),
                             static_cast<long long>(CONFIG_DEFAULT_MAXMEMORY));
    rewriteConfigEnumOption(state, "maxmemory-policy", server.maxmemory_policy, maxmemory_policy_enum,
                            CONFIG_DEFAULT_MAXMEMORY_POLICY);
    rewriteConfigNumericalOption(state, "maxmemory-samples", server.maxmemory_samples,
                                 CONFIG_DEFAULT_MAXMEMORY_SAMPLES);
    rewriteConfigYesNoOption(state, "appendonly", server.aof_state != AOF_OFF, 0);
    rewriteConfigStringOption(state, "appendfilename", server.aof_filename, CONFIG_DEFAULT_AOF_FILENAME);
    rewriteConfigEnumOption(state, "appendfsync", server.aof_fsync_policy, aof_fsync_enum,
                            CONFIG_DEFAULT_AOF_FSYNC);
    rewriteConfigYesNoOption(state, "no-appendfsync-on-rewrite", server.aof_no_fsync_on_rewrite,
                             CONFIG_DEFAULT_AOF_NO_FSYNC_ON_REWRITE);
    rewriteConfigNumericalOption(state, "auto-aof-rewrite-percentage", server.aof_rewrite_perc,
                                 CONFIG_DEFAULT_AOF_REWRITE_PERC);
    rewriteConfigBytesOption(state, "auto-aof-rewrite-min-size", server.aof_rewrite_min_size,
                             CONFIG_DEFAULT_AOF_REWRITE_MIN_SIZE);
    rewriteConfigStringOption(state, "cluster-config-file", server.cluster_configfile,
                              CONFIG_DEFAULT_CLUSTER_CONFIG_FILE);
    rewriteConfigNumericalOption(state, "cluster-node-timeout", server.cluster_node_timeout,
                                 CONFIG_DEFAULT_CLUSTER_NODE_TIMEOUT);
    rewriteConfigNumericalOption(state, "slowlog-log-slower-than", server.slowlog_log_slower_than,
                                 CONFIG_DEFAULT_SLOWLOG_LOG_SLOWER_THAN);
    rewriteConfigNumericalOption(state, "latency-monitor-threshold", server.latency_monitor_threshold,
                                 CONFIG_DEFAULT_LATENCY_MONITOR_THRESHOLD);
    rewriteConfigNumericalOption(state, "slowlog-max-len", static_cast<long long>(server.slowlog_max_len),
                                 static_cast<long long>(CONFIG_DEFAULT_SLOWLOG_MAX_LEN));
    rewriteConfigYesNoOption(state, "activerehashing", server.activerehashing, CONFIG_DEFAULT_ACTIVE_REHASHING);
    rewriteConfigClientoutputbufferlimitOption(state);
    rewriteConfigNumericalOption(state, "hz", server.hz, CONFIG_DEFAULT_HZ);
    rewriteConfigYesNoOption(state, "aof-rewrite-incremental-fsync", server.aof_rewrite_incremental_fsync,
                             CONFIG_DEFAULT_AOF_REWRITE_INCREMENTAL_FSYNC);
    rewriteConfigYesNoOption(state, "aof-load-truncated", server.aof_load_truncated,
                             CONFIG_DEFAULT_AOF_LOAD_TRUNCATED);
    rewriteConfigYesNoOption(state, "aof-enqueue-jobs-once", server.aof_enqueue_jobs_once,
                             CONFIG_DEFAULT_AOF_ENQUEUE_JOBS_ONCE);
    rewriteConfigNumericalOption(state, "tls-port", server.tls_port, 0);
    rewriteConfigStringOption(state, "tls-cert-file", server.tls_cert_file, nullptr);
    rewriteConfigStringOption(state, "tls-key-file", server.tls_key_file, nullptr);
    rewriteConfigStringOption(state, "tls-key-file-pass", server.tls_key_file_pass, nullptr);
    rewriteConfigStringOption(state, "tls-ca-cert-file", server.tls_ca_cert_file, nullptr);
    rewriteConfigStringOption(state, "tls-ca-cert-dir", server.tls_ca_cert_dir, nullptr);
    rewriteConfigEnumOption(state, "tls-auth-clients", server.tls_auth_clients, tls_auth_clients_enum,
                            TLS_CLIENT_AUTH_YES);
    rewriteConfigStringOption(state, "tls-protocols", server.tls_protocols, TLS_DEFAULT_PROTOCOLS);
    rewriteConfigStringOption(state, "tls-ciphers", server.tls_ciphers, nullptr);
    rewriteConfigStringOption(state, "tls-ciphersuites", server.tls_ciphersuites, nullptr);
    rewriteConfigYesNoOption(state, "tls-prefer-server-ciphers", server.tls_prefer_server_ciphers, 0);
}

// Must run after rewriteConfigAllOptions, which uses up the line numbers it replaces. What remains
// for a handled option is a surplus line: with three old "port" lines, the first now has the value
// and the other two are blanked here.
void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    dictIterator *di = dictGetIterator(state->option_to_line);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *l = static_cast<list *>(dictGetVal(de));
        auto option = static_cast<sds>(dictGetKey(de));
        if (listLength(l) == 0) {
            continue;
        }
        // An option the rewrite did not handle may be one it simply does not know how to write, so
        // its lines are left alone and only noted in the log.
        if (dictFind(state->rewritten, option) == nullptr) {
            serverLog(LL_DEBUG, "Not rewritten option: %s", option);
            continue;
        }
        listIter li;
        listRewind(l, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
            sdsfree(state->lines[linenum]);
            // Blanked instead of removed, because removing a slot would shift the line numbers
            // still stored in other lists. rewriteConfigGetContentFromState then folds the gaps.
            state->lines[linenum] = sdsempty();
        }
    }
    dictReleaseIterator(di);
}

// Joins the lines, ending each with a newline. A run of empty lines becomes one, so "a", "", "",
// "b" gives "a\n\nb\n"; this also hides most traces of blanked lines. The state is not changed,
// and the caller frees the result.
sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    bool was_empty = false;
    for (int j = 0; j < state->numlines; j++) {
        bool empty = sdslen(state->lines[j]) == 0;
        if (empty && was_empty) {
            continue;
        }
        was_empty = empty;
        content = sdscatsds(content, state->lines[j]);
        content = sdscatlen(content, "\n", 1);
    }
    return content;
}

// Frees the line strings before the array that points to them. The dictionaries free their own
// keys and lists through their types, so nothing that was stored in the state should be freed by
// the caller.
void rewriteConfigReleaseState(rewriteConfigState *state) {
    for (int j = 0; j < state->numlines; j++) {
        sdsfree(state->lines[j]);
    }
    zfree(state->lines);
    dictRelease(state->option_to_line);
    dictRelease(state->rewritten);
    zfree(state);
}

namespace {
// Closes a descriptor on every return path, keeping errno of the failure.
struct fdCloser {
    // -1 means there is nothing to close. close may set errno, which would hide why the write
    // failed, so the earlier value is put back for the caller.
    int fd;
    ~fdCloser() {
        if (fd != -1) {
            int err = errno;
            close(fd);
            errno = err;
        }
    }
};
} // namespace

// Puts content at the start of the file and cuts off what is left of the old text. The file is not
// replaced by a renamed copy, so it keeps its inode, owner and mode. Returns C_ERR with errno from
// the step that failed; content stays the caller's.
int rewriteConfigOverwriteFile(const char *configfile, sds content) {
    // A new file may hold the password, so only the owner may read it; an
    // existing file keeps its mode.
    int fd = open(configfile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1) {
        return C_ERR;
    }
    fdCloser closer{fd};
    struct stat sb;
    if (fstat(fd, &sb) == -1) {
        return C_ERR;
    }
    size_t content_size = sdslen(content);
    sds data = sdsdup(content);
    bool padded = false;
    // The file is overwritten in place, so a shorter content first covers
    // the old bytes with a comment line (a reader never sees a cut
    // directive) and the file is then truncated.
    if (static_cast<size_t>(sb.st_size) > content_size) {
        // With an old size of 100 and 80 new bytes, padlen is 20: byte 80 becomes a newline and
        // bytes 81 to 99 become 19 '#' characters. padlen is at least 1 here, so the subtraction
        // in memset cannot go below zero.
        size_t padlen = static_cast<size_t>(sb.st_size) - content_size;
        data = sdsgrowzero(data, static_cast<size_t>(sb.st_size));
        data[content_size] = '\n';
        memset(data + content_size + 1, '#', padlen - 1);
        padded = true;
    }
    size_t written = 0;
    while (written < sdslen(data)) {
        // pwrite may store fewer bytes than asked, so the loop continues from the offset reached.
        // A call interrupted by a signal before writing is simply repeated; another error gives
        // up.
        ssize_t n = pwrite(fd, data + written, sdslen(data) - written, static_cast<off_t>(written));
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            sdsfree(data);
            errno = err;
            return C_ERR;
        }
        written += static_cast<size_t>(n);
    }
    sdsfree(data);
    // Runs only after the padded text has been written in full. If it fails, the file still holds
    // the new directives, followed by a comment line of '#' characters.
    if (padded && ftruncate(fd, static_cast<off_t>(content_size)) == -1) {
        return C_ERR;
    }
    return C_OK;
}

// Runs the rewrite for one path: read, replace, blank surplus lines, join, write. Null from the
// first step means the old file exists but could not be read; stopping there keeps it from being
// overwritten with a version that has lost its comments.
int rewriteConfig(const char *path) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (state == nullptr) {
        return C_ERR;
    }
    rewriteConfigAllOptions(state);
    rewriteConfigRemoveOrphaned(state);
    sds content = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, content);
    // Releasing the content and the state may change errno, which configCommand turns into its
    // error message, so it is kept across the cleanup.
    int err = errno;
    sdsfree(content);
    rewriteConfigReleaseState(state);
    errno = err;
    return retval;
}
