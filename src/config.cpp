#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "debug.h"
#include "networking.h"
#include "server.h"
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

const configEnum aof_fsync_enum[] = {
    {.name = "everysec", .val = AOF_FSYNC_EVERYSEC},
    {.name = "always", .val = AOF_FSYNC_ALWAYS},
    {.name = "no", .val = AOF_FSYNC_NO},
    {.name = nullptr, .val = 0},
};

const configEnum maxmemory_policy_enum[] = {
    {.name = "acks", .val = MAXMEMORY_ACKS},
    {.name = "noeviction", .val = MAXMEMORY_NO_EVICTION},
    {.name = nullptr, .val = 0},
};

int yesnotoi(const char *s) {
    if (strcasecmp(s, "yes") == 0) {
        return 1;
    }
    if (strcasecmp(s, "no") == 0) {
        return 0;
    }
    return -1;
}

int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name != nullptr; ce++) {
        if (strcasecmp(ce->name, name) == 0) {
            return ce->val;
        }
    }
    return CONFIG_ENUM_NO_MATCH;
}

const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name != nullptr; ce++) {
        if (ce->val == val) {
            return ce->name;
        }
    }
    return nullptr;
}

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

template <int tarnexServer::*Field>
static const char *applyYesNo(int /*argc*/, sds *argv) {
    int yes = yesnotoi(argv[1]);
    if (yes == -1) {
        return ERR_YESNO;
    }
    server.*Field = yes;
    return nullptr;
}

template <char *tarnexServer::*Field>
static const char *applyText(int /*argc*/, sds *argv) {
    replaceText(&(server.*Field), argv[1]);
    return nullptr;
}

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

static const char *applyBind(int argc, sds *argv) {
    int count = argc - 1;
    if (count > CONFIG_BINDADDR_MAX) {
        return "Too many bind addresses specified";
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        zfree(server.bindaddr[j]);
        server.bindaddr[j] = nullptr;
    }
    for (int j = 0; j < count; j++) {
        server.bindaddr[j] = zstrdup(argv[j + 1]);
    }
    server.bindaddr_count = count;
    return nullptr;
}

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

static const char *applyInclude(int /*argc*/, sds *argv) {
    if (config_include_depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        snprintf(config_errbuf, sizeof(config_errbuf),
                 "Too many nested include files (more than %d levels): does a file include itself?",
                 CONFIG_MAX_INCLUDE_DEPTH);
        return config_errbuf;
    }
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

static const char *applyAppendonly(int /*argc*/, sds *argv) {
    int yes = yesnotoi(argv[1]);
    if (yes == -1) {
        return ERR_YESNO;
    }
    server.aof_state = yes ? AOF_ON : AOF_OFF;
    return nullptr;
}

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

static const char *applyRequirepass(int /*argc*/, sds *argv) {
    if (sdslen(argv[1]) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN)) {
        return "Password is longer than CONFIG_AUTHPASS_MAX_LEN";
    }
    replaceText(&server.requirepass, argv[1]);
    return nullptr;
}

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

// ---------------------------------------------------------------------------
// The directive table, in matching order.

struct configDirective {
    const char *name;
    int arity;              // n > 0: exactly n words with the name; -n: at least n
    configApplyProc *apply;
};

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
};

const char *configApplyDirective(int argc, sds *argv) {
    // Text options are kept as C strings: a NUL inside a word would silently
    // cut a path or a password short.
    for (int j = 0; j < argc; j++) {
        if (strlen(argv[j]) != sdslen(argv[j])) {
            return "Configuration line contains a NUL byte";
        }
    }
    for (const configDirective &d : config_directives) {
        if (strcasecmp(d.name, argv[0]) != 0) {
            continue;
        }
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
// requirepass: the report must not echo the password.
static bool lineHoldsPassword(const char *line, size_t *namelen) {
    size_t len = strcspn(line, " \t");
    *namelen = len;
    const char *p = line;
    size_t n = len;
    while (n > 0 && (*p == '"' || *p == '\'')) {
        p++;
        n--;
    }
    while (n > 0 && (p[n - 1] == '"' || p[n - 1] == '\'')) {
        n--;
    }
    return n == strlen("requirepass") && strncasecmp(p, "requirepass", n) == 0;
}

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
    int totlines = 0;
    sds *lines = sdssplitlen(config, static_cast<ssize_t>(len), "\n", 1, &totlines);
    serverAssert(lines != nullptr);
    for (int i = 0; i < totlines; i++) {
        int linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || sdslen(lines[i]) == 0) {
            continue;
        }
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

void loadServerConfigFromString(const char *config) {
    loadServerConfigFromText(config, strlen(config));
}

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
        while ((nread = fread(buf, 1, sizeof(buf), fp)) > 0) {
            config = sdscatlen(config, buf, nread);
        }
        // A read error (a directory, a device failing) must not pass for an
        // empty file.
        if (ferror(fp)) {
            serverLog(LL_WARNING, "Fatal error, can't read config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        if (!is_stdin) {
            fclose(fp);
        }
    }
    if (options != nullptr) {
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromText(config, sdslen(config));
    sdsfree(config);
}
