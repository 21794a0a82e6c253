/*
 * Turns configuration text and the CONFIG command into fields of the global server object, and
 * turns those fields back into text. One static table of rows drives it: the loader splits lines
 * into words for configApplyDirective, CONFIG SET goes through setByType, CONFIG GET through
 * valueByType and CONFIG REWRITE through rewriteByType, with a row's hook taking the place of its
 * type's handling. A bad line in the file ends the process, while a bad CONFIG SET gets an error
 * reply. configSetDefaults belongs before loading, since it overwrites what the rows point at.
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

#include <openssl/crypto.h>

#include "aof.h"
#include "clusterauth.h"
#include "debug.h"
#include "fileio.h"
#include "networking.h"
#include "server.h"
#include "tls.h"
#include "users.h"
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

// The entry with a null name ends the table, and both lookup directions stop there, so it must
// stay last. Names are compared without regard to letter case: LOCAL0 and local0 both give
// LOG_LOCAL0.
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

const configEnum tls_auth_clients_enum[] = {
    {.name = "no", .val = TLS_CLIENT_AUTH_NO},
    {.name = "yes", .val = TLS_CLIENT_AUTH_YES},
    {.name = "optional", .val = TLS_CLIENT_AUTH_OPTIONAL},
    {.name = nullptr, .val = 0},
};

const configEnum open_dangerous_enum[] = {
    {.name = "local", .val = OPEN_DANGEROUS_LOCAL},
    {.name = "yes", .val = OPEN_DANGEROUS_YES},
    {.name = "no", .val = OPEN_DANGEROUS_NO},
    {.name = nullptr, .val = 0},
};

const configEnum maxmemory_policy_enum[] = {
    {.name = "acks", .val = MAXMEMORY_ACKS},
    {.name = "noeviction", .val = MAXMEMORY_NO_EVICTION},
    {.name = nullptr, .val = 0},
};

// Three outcomes, not two: 1 for yes, 0 for no and -1 for anything else. Callers must test for -1
// before they use the result as a truth value, because -1 would count as yes.
int yesnotoi(const char *s) {
    if (strcasecmp(s, "yes") == 0) {
        return 1;
    }
    if (strcasecmp(s, "no") == 0) {
        return 0;
    }
    return -1;
}

// Walks the table up to its null name and returns the value of the first name that matches. A word
// that is not in the table gives CONFIG_ENUM_NO_MATCH rather than 0, so that an entry may have the
// value 0; no entry may use the marker itself as its value.
int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name != nullptr; ce++) {
        if (strcasecmp(ce->name, name) == 0) {
            return ce->val;
        }
    }
    return CONFIG_ENUM_NO_MATCH;
}

// The reverse of configEnumGetValue. If two entries shared a value, the earlier one would supply
// the name. Null means that the table has no such value; the returned text belongs to the table
// and must not be freed.
const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name != nullptr; ce++) {
        if (ce->val == val) {
            return ce->name;
        }
    }
    return nullptr;
}

// For callers that print the name directly and so cannot take a null. CONFIG GET, CONFIG REWRITE
// and the sample file go through here.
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
    // Where long has 64 bits, 4294967297 arrives whole and the test below turns it into INT_MAX.
    // Where long is as narrow as int, strtol itself already stops at the limits and the two tests
    // never fire.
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

// Gives the field its own copy of the value, so the words of the line can be freed afterwards. The
// old text is freed before the copy is made, so value must not point into the text the field holds
// now.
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
// File handlers of the directives whose form is their own. Each gets the
// words of its line (argv[0] is the name, the count already checked against
// its row) and returns null or the error text. A check fails before anything
// is stored, so an error leaves the field as it was.

using configApplyProc = const char *(int argc, sds *argv);

// A later bind line replaces the addresses of an earlier one instead of adding to them. The row's
// arity of -2 guarantees at least one address here, so count is 1 or more.
static const char *applyBind(int argc, sds *argv) {
    int count = argc - 1;
    // Tested before the old addresses are freed, so that a line with too many leaves the present
    // list whole. It also keeps the copy loop inside the fixed array.
    if (count > CONFIG_BINDADDR_MAX) {
        return "Too many bind addresses specified";
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        zfree(server.bindaddr[j]);
        // Cleared because the new list can be shorter than the old one: going from three addresses
        // to one would otherwise leave two dangling pointers behind the new count.
        server.bindaddr[j] = nullptr;
    }
    for (int j = 0; j < count; j++) {
        server.bindaddr[j] = zstrdup(argv[j + 1]);
    }
    server.bindaddr_count = count;
    return nullptr;
}

static const char *applyUnixsocketperm(int /*argc*/, sds *argv) {
    // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE from an
    // earlier call would make a good value look bad.
    errno = 0;
    // Base 8 makes the digits mean what they mean to chmod: 755 is read as octal and stored as
    // 493. The rewrite prints the field with %o and gets 755 back.
    long v = strtol(argv[1], nullptr, 8);
    // A negative mode would reach chmod as a mask with the set-id and sticky
    // bits on, so it is refused along with values above 0777.
    if (errno == ERANGE || v < 0 || v > 0777) {
        return "Invalid socket file permissions";
    }
    server.unixsocketperm = static_cast<mode_t>(v);
    return nullptr;
}

// Takes effect at once, in the middle of loading, so relative paths on later lines, such as those
// of include or logfile, are resolved against the new directory. A failure ends the process here
// instead of being returned as an error text.
static const char *applyDir(int /*argc*/, sds *argv) {
    if (chdir(argv[1]) == -1) {
        serverLog(LL_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
        exit(1);
    }
    return nullptr;
}

// Loads the named file on the spot, between the include line and the line after it. That is what
// lets later lines of the outer file override the included ones, and included lines override
// earlier ones.
static const char *applyInclude(int /*argc*/, sds *argv) {
    // A file that includes itself would otherwise recurse until the stack runs out. The counter is
    // the number of include lines being processed at this moment, so many includes side by side do
    // not add up, only nested ones.
    if (config_include_depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        snprintf(config_errbuf, sizeof(config_errbuf),
                 "Too many nested include files (more than %d levels): does a file include itself?",
                 CONFIG_MAX_INCLUDE_DEPTH);
        return config_errbuf;
    }
    config_include_depth++;
    // No options are passed, since those of the command line belong after the outermost file. The
    // call returns only on success, because a failure inside it exits; the counter therefore needs
    // no repair on an error path.
    loadServerConfig(argv[1], nullptr);
    config_include_depth--;
    return nullptr;
}

// Moves the command's entry to another key of the command table. The pointer is fetched first,
// since the entry that leads to it is gone after the delete, and the same command object is then
// added under the new name.
static const char *applyRenameCommand(int /*argc*/, sds *argv) {
    serverCommand *cmd = lookupCommand(argv[1]);
    if (cmd == nullptr) {
        return "No such command in rename-command";
    }
    // The table's key destructor frees the old name.
    int retval = dictDelete(server.commands, argv[1]);
    // The lookup above has just found the command, so a failed delete would mean that the lookup
    // and the table disagree.
    serverAssert(retval == DICT_OK);
    resetCommandLookupCache();
    // An empty new name leaves the command unreachable.
    if (sdslen(argv[2]) != 0) {
        // The table keeps the key it is given, while argv is freed by the loader after the line,
        // so the key has to be a separate copy. When the add fails the table has not taken the
        // copy, and it is freed here.
        sds copy = sdsdup(argv[2]);
        if (dictAdd(server.commands, copy, cmd) != DICT_OK) {
            sdsfree(copy);
            return "Target command name already exists";
        }
    }
    return nullptr;
}

// Reads one class per line, in the form: class, hard limit, soft limit, seconds. With "normal 10mb
// 5mb 60" the hard limit becomes 10485760 bytes, the soft limit 5242880 bytes and the period 60
// seconds. Other classes keep their limits, so a file uses one line for each class it changes.
static const char *applyClientOutputBufferLimit(int /*argc*/, sds *argv) {
    int klass = getClientTypeByName(argv[1]);
    if (klass == -1) {
        return "Unrecognized client limit class";
    }
    long long hard = memtoll(argv[2], nullptr);
    long long soft = memtoll(argv[3], nullptr);
    int soft_seconds = configAtoi(argv[4]);
    // The last test that can fail; the three fields are assigned after it, so that a refused line
    // does not leave a class with half of its new limits.
    if (soft_seconds < 0) {
        return "Negative number of seconds in soft limit is invalid";
    }
    server.client_obuf_limits[klass].hard_limit_bytes = static_cast<unsigned long long>(hard);
    server.client_obuf_limits[klass].soft_limit_bytes = static_cast<unsigned long long>(soft);
    server.client_obuf_limits[klass].soft_limit_seconds = soft_seconds;
    return nullptr;
}

// Checks of text directives in the file, run before the value is stored.

static const char *checkLogfile(const char *path) {
    // Opened once here so that a bad path fails at start instead of every
    // later log line being dropped silently.
    if (path[0] != '\0') {
        // Append mode creates a missing file and leaves the content of an existing one alone, so
        // this trial opening does not lose old log lines. An empty path means standard output and
        // is not tried.
        FILE *fp = fopen(path, "a");
        if (fp == nullptr) {
            snprintf(config_errbuf, sizeof(config_errbuf), "Can't open the log file: %s", strerror(errno));
            return config_errbuf;
        }
        fclose(fp);
    }
    return nullptr;
}

// The append-only file belongs inside the working directory, which dir chooses, so the name may
// not carry a directory of its own.
static const char *checkAppendfilename(const char *name) {
    if (!pathIsBaseName(name)) {
        return "appendfilename can't be a path, just a filename";
    }
    return nullptr;
}

// Measures with strlen, which is the full length here: configApplyDirective has already refused
// words that contain a NUL byte. CONFIG SET enforces the same limit in setRequirepass.
static const char *checkRequirepass(const char *pass) {
    if (strlen(pass) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN)) {
        return "Password is longer than CONFIG_AUTHPASS_MAX_LEN";
    }
    return nullptr;
}

static const char *checkClusterSecret(const char *secret) {
    if (strlen(secret) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN)) {
        return "cluster-secret is longer than 512 bytes";
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Values as CONFIG GET shows them.

// Requests arrive as raw strings (the parsers never encode arguments).
static sds argSds(client *c, int j) {
    serverAssert(sdsEncodedObject(c->argv[j]));
    return objectSds(c->argv[j]);
}

// Null and empty text look the same to a client: both are shown as an empty string. Like the other
// value helpers it returns a new sds that passes to the caller.
static sds textValue(const char *s) {
    return sdsnew(s != nullptr ? s : "");
}

static sds numberValue(long long v) {
    return sdsfromlonglong(v);
}

static sds yesNoValue(int v) {
    return sdsnew(v ? "yes" : "no");
}

// The directory has no field in server; the working directory of the process is the value. If
// getcwd fails, for example because the directory was removed or its path does not fit the buffer,
// the client sees an empty string.
static sds currentDirValue() {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) {
        buf[0] = '\0';
    }
    return sdsnew(buf);
}

// Joins the classes into one line of groups of four words, in class order, with limits in plain
// bytes. The result has the shape that setClientOutputBufferLimit parses, so what CONFIG GET
// prints can be handed back to CONFIG SET.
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

// Gives the addresses separated by single blanks, in the order they were configured. Without a
// bind line the count is 0 and the value is empty.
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

// ---------------------------------------------------------------------------
// CONFIG SET: the outcome of a setter and the setters whose form is their own.

// Outcome of one setter.
enum : uint8_t {
    CONFIG_SET_OK = 0,      // changed; the caller replies +OK
    CONFIG_SET_INVALID = 1, // value refused; the caller replies the generic error
    CONFIG_SET_REPLIED = 2, // the setter replied its own error
};

// Reads a whole integer argument within [min, max].
static bool configSetInteger(sds val, long long min, long long max, long long *out) {
    long long v;
    // The order of the tests matters: v has no value until string2ll has succeeded, so the range
    // may be looked at only after it. On failure *out is left untouched.
    if (!string2ll(val, sdslen(val), &v) || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Text options are C strings, so a value with a NUL byte is refused rather
// than silently cut short.
static bool hasNul(sds val) {
    // An sds knows its length while strlen stops at the first NUL. For the four bytes a, b, NUL, c
    // the two give 4 and 2, so the value is refused.
    return strlen(val) != sdslen(val);
}

// Connections already authenticated stay so: they proved who they are
// under the old password. The connection that sets a password knows it, so
// it counts as authenticated too instead of locking itself out.
static int setRequirepass(client *c, sds val) {
    if (sdslen(val) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN) || hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    zfree(server.requirepass);
    // An empty value removes the password, and that state is stored as a null pointer, not as an
    // empty string. The connection is then left as it is, since there is no password for it to
    // prove.
    server.requirepass = sdslen(val) != 0 ? zstrdup(val) : nullptr;
    if (server.requirepass != nullptr) {
        c->authenticated = 1;
    }
    return CONFIG_SET_OK;
}

// TLS settings take effect by building a whole new context for new
// connections (connections in progress keep theirs), so certificates are
// reloaded by setting their file again. A change whose context cannot be
// built is refused with the reason, and the old value and context stay.
static bool tlsRebuildOrReply(client *c) {
    // Without a TLS port and without TLS on the cluster bus there is no context to keep in step,
    // so the new value is accepted without being tried. It is not checked against the other TLS
    // settings at that point.
    if (server.tls_port == 0 && !server.tls_cluster) {
        return true;
    }
    char err[512];
    if (tlsConfigure(err, sizeof(err)) == C_OK) {
        return true;
    }
    // After this reply the setter must report CONFIG_SET_REPLIED, otherwise configSetCommand would
    // send a second answer to the same request.
    addReplyErrorFormat(c, "Unable to update the TLS configuration: %s", err);
    return false;
}

// The member is a template argument, so each TLS text option gets a plain function with the
// signature of the row's set hook, and the row needs no extra data to say which field is meant.
template <char *tarnexServer::*Field>
static int setTlsText(client *c, sds val) {
    if (hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    char *old = server.*Field;
    // Stored before the rebuild, because tlsConfigure takes no settings as arguments and works
    // from the server fields. The old pointer is kept aside, not freed, until the new context
    // stands.
    server.*Field = sdslen(val) != 0 ? zstrdup(val) : nullptr;
    if (!tlsRebuildOrReply(c)) {
        // Puts the field back as it was: the refused copy is freed and the old pointer returns, so
        // field and context match again. The old text may be freed only on the path where the
        // rebuild worked.
        zfree(server.*Field);
        server.*Field = old;
        return CONFIG_SET_REPLIED;
    }
    zfree(old);
    return CONFIG_SET_OK;
}

// The counterpart of setTlsText for settings held as an int: store, try to build the context,
// restore on failure. There is nothing to free, so the old number is all that has to be
// remembered.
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

// Needed as a hook because the general enumeration handling would store the number without
// building a new context. The word is translated first, so an unknown one is refused before
// anything changes.
static int setTlsAuthClients(client *c, sds val) {
    int v = configEnumGetValue(tls_auth_clients_enum, val);
    return v == CONFIG_ENUM_NO_MATCH ? CONFIG_SET_INVALID : setTlsChoice<&tarnexServer::tls_auth_clients>(c, v);
}

// Tests for -1 before passing the number on; setTlsChoice stores whatever it gets and would
// otherwise keep -1 as the setting.
static int setTlsPreferServerCiphers(client *c, sds val) {
    int v = yesnotoi(val);
    return v == -1 ? CONFIG_SET_INVALID : setTlsChoice<&tarnexServer::tls_prefer_server_ciphers>(c, v);
}

// Links already authenticated keep running on the secret they proved; only
// links made from now on must prove the new one. So a cluster changes its
// secret node by node without losing the links it has, and the links that
// reconnect meanwhile wait until both ends agree again. Empty turns the
// handshake off for new links.
static int setClusterSecret(client * /*c*/, sds val) {
    if (sdslen(val) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN) || hasNul(val)) {
        return CONFIG_SET_INVALID;
    }
    if (server.cluster_secret != nullptr) {
        // Wiped before the memory goes back to the allocator, so the old secret does not linger in
        // a freed block. OPENSSL_cleanse is used because a compiler may drop a plain memset on
        // memory that is about to be freed.
        OPENSSL_cleanse(server.cluster_secret, strlen(server.cluster_secret));
    }
    zfree(server.cluster_secret);
    // Must come before clusterAuthPrepareKey, which is given no argument and so has to find the
    // new secret in the field.
    server.cluster_secret = sdslen(val) != 0 ? zstrdup(val) : nullptr;
    // The slow key derivation runs here, once per secret, not per link.
    clusterAuthPrepareKey();
    return CONFIG_SET_OK;
}

// The bus secret never leaves the server either: a node proves it without
// sending it, and no client needs it.
static sds clusterSecretValue() {
    // Two forms of "no secret" have to be told from a real one: CONFIG SET stores an empty value
    // as null, whereas a file line with an empty word stores an empty string. Both show as empty,
    // and a set secret shows only as the marker.
    return textValue(server.cluster_secret != nullptr && server.cluster_secret[0] != '\0' ? "<redacted>" : nullptr);
}

// Unlike requirepass, the key's passphrase never leaves the server: no
// client needs it, and it unlocks the key that proves the server's identity.
static sds tlsKeyFilePassValue() {
    return textValue(server.tls_key_file_pass ? "<redacted>" : nullptr);
}

// The most descriptors the kernel lets one process have: asking for more
// can only fail, one step at a time.
static long long kernelMaxOpenFiles() {
    // The fallback of 1048576 stays in force when the file cannot be opened, as on systems without
    // /proc, or when its content is not a positive number.
    long long max = 1024 * 1024;
    FILE *fp = fopen("/proc/sys/fs/nr_open", "r");
    if (fp != nullptr) {
        char buf[32];
        if (fgets(buf, sizeof(buf), fp) != nullptr) {
            long long v;
            // string2ll accepts nothing but the number itself, so the newline that ends the file's
            // line has to be trimmed off first.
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

// A change takes three steps: find out how many descriptors the system grants, refuse if that is
// too few, then enlarge the event loop's set. Both failure paths put the old limit back before
// they reply, so a refused request changes nothing in maxclients.
static int setMaxclients(client *c, sds val) {
    long long v;
    // The bound keeps maxclients plus the event loop's margin inside an int.
    if (!configSetInteger(val, 1, INT_MAX - CONFIG_FDSET_INCR - CONFIG_MIN_RESERVED_FDS, &v)) {
        return CONFIG_SET_INVALID;
    }
    unsigned int old = server.maxclients;
    server.maxclients = static_cast<unsigned int>(v);
    // Lowering the limit, or setting it to what it was, needs no new descriptors, so it ends here.
    // The event loop keeps its size, and this function closes no connection that is over the new
    // limit.
    if (server.maxclients <= old) {
        return CONFIG_SET_OK;
    }
    // The descriptor limit is raised in steps down from the request; a
    // request beyond what the kernel allows starts at that ceiling instead,
    // so a huge value cannot stall the loop in millions of failing calls.
    long long ceiling = kernelMaxOpenFiles() - CONFIG_MIN_RESERVED_FDS;
    // With a kernel maximum of 1048576, a request for 2000000 is cut to 1048576 less the reserve.
    // The test after adjustOpenFilesLimit then finds less than 2000000 and refuses, and the error
    // names a number that could be had instead of the one asked for.
    if (ceiling >= 1 && v > ceiling) {
        server.maxclients = static_cast<unsigned int>(ceiling);
    }
    adjustOpenFilesLimit();
    // adjustOpenFilesLimit reports through the field: it leaves maxclients smaller when the system
    // grants fewer descriptors. The comparison is with the original request v, so a request cut to
    // the ceiling fails here too.
    if (server.maxclients < v) {
        int can = static_cast<int>(server.maxclients);
        server.maxclients = old;
        addReplyErrorFormat(c,
                            "The operating system is not able to handle the specified number of clients, try "
                            "with %d",
                            can);
        return CONFIG_SET_REPLIED;
    }
    int wanted = static_cast<int>(server.maxclients) + CONFIG_FDSET_INCR;
    // Resizes only when the set is too small. After an earlier, larger maxclients the set may
    // already have room, and then nothing is done.
    if (aeGetSetSize(server.el) < wanted && aeResizeSetSize(server.el, wanted) != AE_OK) {
        server.maxclients = old;
        addReplyError(c, "The event loop API used by Tarnex is not able to handle the specified number of clients");
        return CONFIG_SET_REPLIED;
    }
    return CONFIG_SET_OK;
}

// Acts only on a real change. While the state is the third one, waiting for its rewrite, it is not
// AOF_OFF: a repeated yes does not start a second time, and a no stops it.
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

// A hook because a period takes more than a stored number: 0 goes to disableWatchdog and a
// positive one to enableWatchdog. The upper bound makes the cast to int lossless.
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

// Changes the directory of the whole process, and a relative path starts from the present one. A
// failed chdir leaves the directory as it was, and the client gets the system's reason; the file
// side exits in the same case.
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

// Accepts several classes at once, as groups of four words: "normal 0 0 0" is one group. Numbers
// must be plain and not negative here, so 10mb is refused although the file form takes it. If a
// class occurs twice, the later group wins.
static int setClientOutputBufferLimit(client * /*c*/, sds val) {
    int count = 0;
    sds *v = sdssplitlen(val, static_cast<ssize_t>(sdslen(val)), " ", 1, &count);
    if (v == nullptr) {
        return CONFIG_SET_INVALID;
    }
    // Every group is checked before any is applied.
    bool ok = count % 4 == 0;
    for (int j = 0; ok && j < count; j += 4) {
        long long n;
        ok = getClientTypeByName(v[j]) != -1;
        for (int k = 1; ok && k <= 3; k++) {
            ok = string2ll(v[j + k], sdslen(v[j + k]), &n) && n >= 0;
        }
    }
    if (ok) {
        // Second pass over the same words. The first pass has shown that the class names exist and
        // the numbers parse, so the results are not tested again and the class index cannot be -1.
        for (int j = 0; j < count; j += 4) {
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
    // Reached on both outcomes, so the split words are released whether or not the value was
    // accepted. Keep this as the single exit after the split.
    sdsfreesplitres(v, count);
    return ok ? CONFIG_SET_OK : CONFIG_SET_INVALID;
}

// Takes a word, whereas the file takes a number of seconds for the same field. The stored value is
// 1 or 0.
static int setTcpKeepalive(client * /*c*/, sds val) {
    int yes = yesnotoi(val);
    if (yes == -1) {
        return CONFIG_SET_INVALID;
    }
    server.tcpkeepalive = yes;
    return CONFIG_SET_OK;
}

static int setMaxmemory(client * /*c*/, sds val) {
    int err = 0;
    // Goes through memtoll, so units work here, unlike in the general CONFIG SET of a memory
    // option: 100mb becomes 104857600. The err flag is what tells a malformed amount from a real
    // 0.
    long long v = memtoll(val, &err);
    if (err || v < 0) {
        return CONFIG_SET_INVALID;
    }
    server.maxmemory = static_cast<unsigned long long>(v);
    // Runs after the store, so freeMemoryIfNeeded works against the new limit at once instead of
    // waiting for the next time it is called. With 0 both the warning and the eviction are
    // skipped.
    if (server.maxmemory != 0) {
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

// ---------------------------------------------------------------------------
// CONFIG REWRITE: the working state and the line helpers of each form.

static void listReleaseVoid(void * /*privdata*/, void *l) {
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

// Starts with no lines at all: the null array is what the first zrealloc in
// rewriteConfigAppendLine grows from. The result is to be released with rewriteConfigReleaseState.
static rewriteConfigState *rewriteConfigCreateState() {
    auto *state = static_cast<rewriteConfigState *>(zmalloc(sizeof(rewriteConfigState)));
    state->option_to_line = dictCreate(&optionToLineDictType, nullptr);
    state->rewritten = dictCreate(&optionSetDictType, nullptr);
    state->numlines = 0;
    state->lines = nullptr;
    state->has_tail = 0;
    return state;
}

// Takes ownership of line, which must not be freed or used by the caller as its own afterwards.
// The new line gets the index that numlines had before the call; the reader relies on this when it
// notes an index first and appends later.
void rewriteConfigAppendLine(rewriteConfigState *state, sds line) {
    state->lines = static_cast<sds *>(zrealloc(state->lines, sizeof(sds) * static_cast<size_t>(state->numlines + 1)));
    state->lines[state->numlines++] = line;
}

static void rewriteConfigAddLineNumberToOption(rewriteConfigState *state, sds option, int linenum) {
    auto *l = static_cast<list *>(dictFetchValue(state->option_to_line, option));
    if (l == nullptr) {
        l = listCreate();
        // The dictionary frees its keys, and the caller frees option with the rest of its words,
        // so the key has to be a copy.
        dictAdd(state->option_to_line, sdsdup(option), l);
    }
    // The index itself is stored in the pointer, with no allocation behind it. Index 0 becomes a
    // null pointer, so users of the list must test the node, not its value. Adding at the tail
    // keeps the lines in file order.
    listAddNodeTail(l, reinterpret_cast<void *>(static_cast<intptr_t>(linenum)));
}

// Records that CONFIG REWRITE has dealt with this option, which allows rewriteConfigRemoveOrphaned
// to blank its leftover lines. Calling it without writing a line is how an option that is now
// unset loses its old line.
void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option) {
    sds opt = sdsnew(option);
    // An option with several lines gets here more than once. From the second time on the add
    // fails, the set has not taken the name, and it must be freed here.
    if (dictAdd(state->rewritten, opt, nullptr) != DICT_OK) {
        sdsfree(opt);
    }
}

// Splits the present file into trimmed lines and notes for each option name the indexes of its
// lines. Comments and blank lines are kept, so they survive the rewrite in their places. Null
// means a read failure with errno set, and the file is then not touched.
rewriteConfigState *rewriteConfigReadOldFile(const char *path) {
    FILE *fp = fopen(path, "r");
    // A missing file is no error: the empty state returned below makes the rewrite create the file
    // with just the options that have to be written. Other failures, such as missing permission,
    // are reported.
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
        // fclose and the releases may change errno, and the caller prints it as the reason, so it
        // is saved first and put back last.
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
        sdsfree(lines[--count]);
    }
    sdsfree(text);
    for (int j = 0; j < count; j++) {
        sds line = sdstrim(lines[j], "\r\n\t ");
        lines[j] = nullptr;
        // Noted before the line is appended, because appending moves numlines on to the next
        // index.
        int linenum = state->numlines;
        if (sdslen(line) == 0 || line[0] == '#') {
            // Remembers a signature left by an earlier rewrite, so that options appended now do
            // not bring a second one with them.
            if (strcmp(line, CONFIG_REWRITE_SIGNATURE) == 0) {
                state->has_tail = 1;
            }
            rewriteConfigAppendLine(state, line);
            continue;
        }
        int argc = 0;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            // A line whose quotes do not balance cannot be assigned to an option. It is turned
            // into a comment rather than dropped, which keeps its text for the administrator and
            // lets the file be loaded.
            sds aux = sdscatsds(sdsnew("# ??? "), line);
            sdsfree(line);
            rewriteConfigAppendLine(state, aux);
            continue;
        }
        if (argc > 0) {
            sdstolower(argv[0]);
            rewriteConfigAddLineNumberToOption(state, argv[0], linenum);
        }
        rewriteConfigAppendLine(state, line);
        sdsfreesplitres(argv, argc);
    }
    // Only the array is freed: each element has moved into the state or was replaced by a new line
    // there, so freeing the elements as well would free them twice.
    zfree(lines);
    return state;
}

// Takes ownership of line and uses it in one of three ways: it replaces the option's next old
// line, is appended at the end if force is set, or is freed. Callers set force when the value
// differs from the default, so a default value updates a line that exists but does not add one.
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force) {
    rewriteConfigMarkAsProcessed(state, option);
    sds key = sdsnew(option);
    auto *l = static_cast<list *>(dictFetchValue(state->option_to_line, key));
    sdsfree(key);
    if (l != nullptr && listLength(l) > 0) {
        listNode *ln = listFirst(l);
        int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
        // Uses up the index, so the next call for the same option gets its next line. With two
        // port lines in the file, the first takes the new value and the second index stays in the
        // list, where rewriteConfigRemoveOrphaned finds it and blanks that line.
        listDelNode(l, ln);
        sdsfree(state->lines[linenum]);
        state->lines[linenum] = line;
        return;
    }
    if (!force) {
        sdsfree(line);
        return;
    }
    // The signature goes in once, ahead of the first appended option, so that generated lines
    // stand below it and apart from the hand-written part.
    if (!state->has_tail) {
        rewriteConfigAppendLine(state, sdsnew(CONFIG_REWRITE_SIGNATURE));
        state->has_tail = 1;
    }
    rewriteConfigAppendLine(state, line);
}

// Picks the largest unit that divides the amount without a rest, so nothing is lost when the text
// is read back: 1073741824 gives 1gb, 1610612736 gives 1536mb, and 1000 stays 1000. Returns what
// snprintf returns.
int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes) {
    const long long gb = 1024LL * 1024 * 1024;
    const long long mb = 1024LL * 1024;
    const long long kb = 1024;
    // Zero is divisible by every unit, so without this test it would come out as 0gb; excluded
    // here and below, it falls through to a plain 0.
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

// The unit form goes only into the text; the decision to force the line compares the raw numbers,
// so 1024mb and 1gb count as the same value.
static void rewriteConfigBytesOption(rewriteConfigState *state, const char *option, long long value,
                                     long long defvalue) {
    char buf[64];
    rewriteConfigFormatMemory(buf, sizeof(buf), value);
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), buf), value != defvalue);
}

static void rewriteConfigYesNoOption(rewriteConfigState *state, const char *option, int value, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), value ? "yes" : "no"), value != defvalue);
}

static void rewriteConfigStringOption(rewriteConfigState *state, const char *option, const char *value,
                                      const char *defvalue) {
    // An unset text has no line to write, and marking the option makes sure that an old line does
    // not bring the value back at the next start.
    if (value == nullptr) {
        rewriteConfigMarkAsProcessed(state, option);
        return;
    }
    // Without a default there is nothing a set value could equal, so it is written even if the
    // file had no line for it.
    bool force = defvalue == nullptr || strcmp(value, defvalue) != 0;
    // Written in quoted, escaped form, so that a text with blanks, quotes or no characters at all
    // is still exactly one word when the loader splits the line.
    rewriteConfigRewriteLine(state, option, sdscatrepr(optionLine(option), value, strlen(value)), force);
}

static void rewriteConfigNumericalOption(rewriteConfigState *state, const char *option, long long value,
                                         long long defvalue) {
    rewriteConfigRewriteLine(state, option, sdscatprintf(optionLine(option), "%lld", value), value != defvalue);
}

// Printed in the base the file is read in: the stored number 493 becomes 755. A decimal 493 in the
// file would fail as octal after its first digit.
static void rewriteConfigOctalOption(rewriteConfigState *state, const char *option, int value, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscatprintf(optionLine(option), "%o", static_cast<unsigned>(value)),
                             value != defvalue);
}

static void rewriteConfigEnumOption(rewriteConfigState *state, const char *option, int value,
                                    const configEnum *table, int defvalue) {
    rewriteConfigRewriteLine(state, option, sdscat(optionLine(option), configEnumGetNameOrUnknown(table, value)),
                             value != defvalue);
}

// Passes no default, so the directory is written even if the file had no dir line. The line then
// holds the absolute path in use now, and the next start does not depend on where the server is
// launched.
static void rewriteConfigDirOption(rewriteConfigState *state) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        rewriteConfigMarkAsProcessed(state, "dir");
        return;
    }
    rewriteConfigStringOption(state, "dir", cwd, nullptr);
}

// Writes one line per class, each through its own call, so the calls use up the old lines one
// after another. An old line may thus be reused for another class; this does no harm, since a line
// names its class and a changed class without a line left is appended.
static void rewriteConfigClientoutputbufferlimitOption(rewriteConfigState *state) {
    const char *option = "client-output-buffer-limit";
    for (int j = 0; j < CLIENT_TYPE_COUNT; j++) {
        const clientBufferLimitsConfig &l = server.client_obuf_limits[j];
        const clientBufferLimitsConfig &d = clientBufferLimitsDefaults[j];
        // Compared class by class with the built-in limits, so classes at their defaults add no
        // lines to a file that does not mention them.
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

static void rewriteConfigBindOption(rewriteConfigState *state) {
    // With no addresses a bare bind line would fail the arity check at the next start, so none is
    // written; the mark lets old bind lines be blanked.
    if (server.bindaddr_count == 0) {
        rewriteConfigMarkAsProcessed(state, "bind");
        return;
    }
    sds line = sdsnew("bind");
    for (int j = 0; j < server.bindaddr_count; j++) {
        line = sdscatlen(line, " ", 1);
        line = sdscat(line, server.bindaddr[j]);
    }
    // Forced, because the default is to have no address at all, and reaching this line means there
    // is at least one. All addresses go on a single line, as applyBind replaces the list with each
    // line it reads.
    rewriteConfigRewriteLine(state, "bind", line, 1);
}

// ---------------------------------------------------------------------------
// The directive table: every option is declared here once, by one row. The
// file loader, CONFIG GET / SET / REWRITE, the sample file and the help of
// the command line read these rows; a directive whose form fits its type
// needs nothing but its row.

// Where a directive is used.
enum : uint8_t {
    CONFIG_FLAG_FILE = 1 << 0,    // a line of the configuration file (and --name on the command line)
    CONFIG_FLAG_SET = 1 << 1,     // changed at run time by CONFIG SET
    CONFIG_FLAG_REWRITE = 1 << 2, // written back by CONFIG REWRITE, in table order
};

// A numeric field of `server`, read and written as a long long. The field's
// own type is restored on the way in; the ranges of the row keep the value
// inside it.
struct configField {
    long long (*get)();
    void (*put)(long long v);
};

// Left without a body on purpose of the language rule: only the specialization below can be used,
// so naming something other than a data member of tarnexServer in a row fails to compile.
template <auto Field>
struct configFieldAccess;

// T is deduced from the member pointer, so a row states just the member. Values wider than T would
// be cut by the cast in put; the range checks of a row have to run before it.
template <typename T, T tarnexServer::*Field>
struct configFieldAccess<Field> {
    static long long get() { return static_cast<long long>(server.*Field); }
    static void put(long long v) { server.*Field = static_cast<T>(v); }
};

template <auto Field>
inline constexpr configField fieldOf = {.get = configFieldAccess<Field>::get, .put = configFieldAccess<Field>::put};

// The append-only state is a three-way state (off, on, waiting for its
// rewrite) that the option sees as yes or no.
inline constexpr configField appendonlyField = {
    .get = [] { return static_cast<long long>(server.aof_state != AOF_OFF); },
    .put = [](long long v) { server.aof_state = v ? AOF_ON : AOF_OFF; },
};

// One row of the table. The rows name members with designated initializers, which C++ requires in
// declaration order, so moving a member here breaks the rows that use it. Members left out keep
// the values given here, and a null hook means that the type's handling applies.
struct configDirective {
    const char *name;
    uint8_t type;                   // CONFIG_TYPE_*
    uint8_t flags;                  // CONFIG_FLAG_*
    const char *help;               // one sentence, for the sample file and the help
    int arity = 2;                  // words with the name: n exactly, -n at least n
    // Bool, integer, memory and enumeration rows.
    configField field = {};
    // Serves three readers: configSetDefaults stores it, CONFIG REWRITE compares with it to decide
    // whether a missing line must be added, and the sample file prints it.
    long long def = 0;
    // The file refuses values outside [file_min, file_max] with file_err, or
    // with clamp stores the nearest bound instead. file_err is also the
    // text for an enumeration word the table does not know.
    long long file_min = LLONG_MIN;
    long long file_max = LLONG_MAX;
    const char *file_err = nullptr;
    bool clamp = false;
    // CONFIG SET takes a plain decimal integer in [set_min, set_max] (then
    // clamped like the file when clamp is set).
    long long set_min = 0;
    long long set_max = LLONG_MAX;
    const configEnum *table = nullptr;
    // Text rows: the field, its default (null: none) and a check the file
    // runs before storing (null or the error text).
    char *tarnexServer::*text = nullptr;
    // Kept as a pointer to constant text and copied by configSetDefaults, because the field itself
    // must own memory that replaceText can free.
    const char *text_def = nullptr;
    const char *(*check)(const char *value) = nullptr;
    // Hooks for what the type does not cover; each replaces the type's own
    // handling where set.
    configApplyProc *apply = nullptr;
    int (*set)(client *c, sds val) = nullptr;
    sds (*value)() = nullptr;
    void (*rewrite)(rewriteConfigState *state) = nullptr;
    // Sample file and help: the default of a special row as the file writes
    // it, and for a row without default an example value (the sample shows
    // it commented out).
    const char *default_text = nullptr;
    const char *example = nullptr;
};

// Shows the word that CONFIG SET takes, so a number of seconds from the file, such as 300, is
// reported as yes.
static sds tcpKeepaliveValue() {
    return yesNoValue(server.tcpkeepalive != 0);
}

// Octal, as in the file, so a client sees 755 and not 493.
static sds unixsocketpermValue() {
    return sdscatprintf(sdsempty(), "%o", static_cast<unsigned>(server.unixsocketperm));
}

static void rewriteConfigUnixsocketpermOption(rewriteConfigState *state) {
    rewriteConfigOctalOption(state, "unixsocketperm", static_cast<int>(server.unixsocketperm),
                             static_cast<int>(CONFIG_DEFAULT_UNIX_SOCKET_PERM));
}

// The flag sets used by the rows. A row without the rewrite flag is not marked as processed, which
// is why its lines, such as databases or include, pass through CONFIG REWRITE unchanged.
inline constexpr uint8_t CONFIG_FILE_ONLY = CONFIG_FLAG_FILE;
inline constexpr uint8_t CONFIG_FILE_AND_REWRITE = CONFIG_FLAG_FILE | CONFIG_FLAG_REWRITE;
inline constexpr uint8_t CONFIG_EVERYWHERE = CONFIG_FLAG_FILE | CONFIG_FLAG_SET | CONFIG_FLAG_REWRITE;

// In the order of CONFIG REWRITE and of the sample file.
static const configDirective config_directives[] = {
    {.name = "daemonize", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Run in the background as a daemon, writing the process id to pidfile.",
     .field = fieldOf<&tarnexServer::daemonize>, .def = CONFIG_DEFAULT_DAEMONIZE},
    {.name = "pidfile", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Where a daemonized server writes its process id.",
     .text = &tarnexServer::pidfile, .text_def = CONFIG_DEFAULT_PID_FILE},
    {.name = "port", .type = CONFIG_TYPE_INT, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "TCP port for clients (0: none); the cluster bus listens on this port plus 10000.",
     .field = fieldOf<&tarnexServer::port>, .def = CONFIG_DEFAULT_SERVER_PORT, .file_min = 0, .file_max = 65535,
     .file_err = "Invalid port"},
    {.name = "tcp-backlog", .type = CONFIG_TYPE_INT, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Length of the queue of connections not yet accepted (the kernel may cap it lower).",
     .field = fieldOf<&tarnexServer::tcp_backlog>, .def = CONFIG_DEFAULT_TCP_BACKLOG, .file_min = 0,
     .file_err = "Invalid backlog value"},
    {.name = "bind", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Addresses to listen on, up to 16 (default: every interface, guarded by protected-mode).",
     .arity = -2, .apply = applyBind, .value = bindValue, .rewrite = rewriteConfigBindOption,
     .default_text = "", .example = "127.0.0.1 ::1"},
    {.name = "protected-mode", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Without bind and requirepass, accept clients only from loopback addresses and the Unix socket; "
             "without bind, cluster peers only from loopback addresses.",
     .field = fieldOf<&tarnexServer::protected_mode>, .def = CONFIG_DEFAULT_PROTECTED_MODE},
    {.name = "unixsocket", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Path of a Unix socket to listen on as well (default: none).",
     .text = &tarnexServer::unixsocket, .example = "/tmp/tarnex.sock"},
    {.name = "unixsocketperm", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Permissions of the Unix socket, in octal (0: leave them as created).",
     .apply = applyUnixsocketperm, .value = unixsocketpermValue, .rewrite = rewriteConfigUnixsocketpermOption,
     .default_text = "0"},
    {.name = "timeout", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Close a client connection idle for this many seconds (0: never).",
     .field = fieldOf<&tarnexServer::maxidletime>, .def = CONFIG_DEFAULT_CLIENT_TIMEOUT, .file_min = 0,
     .file_err = "Invalid timeout value", .set_max = INT_MAX},
    {.name = "tcp-keepalive", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Seconds between TCP keepalive probes to clients (0: off; CONFIG SET takes yes or no).",
     .field = fieldOf<&tarnexServer::tcpkeepalive>, .def = CONFIG_DEFAULT_TCP_KEEPALIVE, .file_min = 0,
     .file_err = "Invalid tcp-keepalive value", .set = setTcpKeepalive, .value = tcpKeepaliveValue},
    {.name = "loglevel", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_EVERYWHERE,
     .help = "How much to log: debug, verbose, notice or warning.",
     .field = fieldOf<&tarnexServer::verbosity>, .def = CONFIG_DEFAULT_VERBOSITY,
     .file_err = "Invalid log level. Must be one of debug, verbose, notice, warning", .table = loglevel_enum},
    {.name = "logfile", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "File the log is appended to (empty: standard output).",
     .text = &tarnexServer::logfile, .text_def = CONFIG_DEFAULT_LOGFILE, .check = checkLogfile},
    {.name = "syslog-enabled", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Send the log to the system log as well.",
     .field = fieldOf<&tarnexServer::syslog_enabled>, .def = CONFIG_DEFAULT_SYSLOG_ENABLED},
    {.name = "syslog-ident", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Name under which the system log shows this server.",
     .text = &tarnexServer::syslog_ident, .text_def = CONFIG_DEFAULT_SYSLOG_IDENT},
    {.name = "syslog-facility", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "System log facility: user or local0 to local7.",
     .field = fieldOf<&tarnexServer::syslog_facility>, .def = CONFIG_DEFAULT_SYSLOG_FACILITY,
     .file_err = "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7",
     .table = syslog_facility_enum},
    {.name = "dir", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_EVERYWHERE,
     .help = "Working directory, which holds the append-only file and the node configuration file "
             "(default: where the server starts).",
     .apply = applyDir, .set = setDir, .value = currentDirValue, .rewrite = rewriteConfigDirOption,
     .default_text = "", .example = "/var/lib/tarnex"},
    {.name = "requirepass", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Password a client must give with AUTH before any other command (default: none).",
     .text = &tarnexServer::requirepass, .check = checkRequirepass, .set = setRequirepass,
     .example = "choose-a-long-secret"},
    {.name = "maxclients", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Most client connections at once; further ones are refused with an error.",
     .field = fieldOf<&tarnexServer::maxclients>, .def = CONFIG_DEFAULT_MAX_CLIENTS, .file_min = 1,
     .file_err = "Invalid max clients limit", .set = setMaxclients},
    {.name = "handshake-timeout", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Seconds a new connection gets to finish its TLS handshake and its first request, or its AUTH when "
             "a password or a user is set; then it is closed (0: no limit).",
     .field = fieldOf<&tarnexServer::handshake_timeout>, .def = CONFIG_DEFAULT_HANDSHAKE_TIMEOUT, .file_min = 0,
     .file_err = "Invalid handshake-timeout value", .set_max = INT_MAX},
    {.name = "max-unauthenticated-clients", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Most connections still within handshake-timeout; a new one beyond it closes the oldest, so "
             "half-open connections cannot keep trusted clients out.",
     .field = fieldOf<&tarnexServer::max_strangers>, .def = CONFIG_DEFAULT_MAX_STRANGERS, .file_min = 1,
     .file_err = "Invalid max-unauthenticated-clients value", .set_min = 1, .set_max = INT_MAX},
    {.name = "client-unread-limit", .type = CONFIG_TYPE_MEMORY, .flags = CONFIG_EVERYWHERE,
     .help = "While memory is near maxmemory, close a client holding more unread replies than this instead of "
             "refusing producers (0: never).",
     .field = fieldOf<&tarnexServer::client_unread_limit>,
     .def = static_cast<long long>(CONFIG_DEFAULT_CLIENT_UNREAD_LIMIT), .file_min = 0,
     .file_err = "Invalid client-unread-limit value"},
    {.name = "maxmemory", .type = CONFIG_TYPE_MEMORY, .flags = CONFIG_EVERYWHERE,
     .help = "Memory limit; near it maxmemory-policy decides what gives way.",
     .field = fieldOf<&tarnexServer::maxmemory>, .def = static_cast<long long>(CONFIG_DEFAULT_MAXMEMORY),
     .file_min = 1, .file_err = "You need to specify a memory limit greater than zero", .set = setMaxmemory},
    {.name = "maxmemory-policy", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_EVERYWHERE,
     .help = "At the memory limit: acks (evict acknowledged jobs and idle queues, then refuse) or noeviction "
             "(refuse new jobs).",
     .field = fieldOf<&tarnexServer::maxmemory_policy>, .def = CONFIG_DEFAULT_MAXMEMORY_POLICY,
     .file_err = "Invalid maxmemory policy", .table = maxmemory_policy_enum},
    {.name = "maxmemory-samples", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Kept and reported for tuning tools; eviction does not read it.",
     .field = fieldOf<&tarnexServer::maxmemory_samples>, .def = CONFIG_DEFAULT_MAXMEMORY_SAMPLES, .file_min = 1,
     .file_err = "maxmemory-samples must be 1 or greater", .set_min = 1, .set_max = INT_MAX},
    {.name = "appendonly", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Log every job change to the append-only file and replay it at start.",
     .field = appendonlyField, .def = 0, .set = setAppendonly},
    {.name = "appendfilename", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Name of the append-only file inside dir (a bare file name).",
     .text = &tarnexServer::aof_filename, .text_def = CONFIG_DEFAULT_AOF_FILENAME, .check = checkAppendfilename},
    {.name = "appendfsync", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_EVERYWHERE,
     .help = "When the append-only file is flushed to disk: always, everysec, or no (left to the system).",
     .field = fieldOf<&tarnexServer::aof_fsync_policy>, .def = CONFIG_DEFAULT_AOF_FSYNC,
     .file_err = "argument must be 'no', 'always' or 'everysec'", .table = aof_fsync_enum},
    {.name = "no-appendfsync-on-rewrite", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Do not flush the append-only file to disk while a background rewrite runs.",
     .field = fieldOf<&tarnexServer::aof_no_fsync_on_rewrite>, .def = CONFIG_DEFAULT_AOF_NO_FSYNC_ON_REWRITE},
    {.name = "auto-aof-rewrite-percentage", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "Rewrite the append-only file once it has grown by this percentage since the last rewrite "
             "(0: never).",
     .field = fieldOf<&tarnexServer::aof_rewrite_perc>, .def = CONFIG_DEFAULT_AOF_REWRITE_PERC, .file_min = 0,
     .file_err = "Invalid negative percentage for AOF auto rewrite", .set_max = INT_MAX},
    {.name = "auto-aof-rewrite-min-size", .type = CONFIG_TYPE_MEMORY, .flags = CONFIG_EVERYWHERE,
     .help = "Smallest append-only file that is rewritten automatically (CONFIG SET takes plain bytes).",
     .field = fieldOf<&tarnexServer::aof_rewrite_min_size>, .def = CONFIG_DEFAULT_AOF_REWRITE_MIN_SIZE},
    {.name = "cluster-config-file", .type = CONFIG_TYPE_STRING, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Node configuration file inside dir, where the node keeps its identity and the cluster membership.",
     .text = &tarnexServer::cluster_configfile, .text_def = CONFIG_DEFAULT_CLUSTER_CONFIG_FILE},
    {.name = "cluster-node-timeout", .type = CONFIG_TYPE_LONG_LONG, .flags = CONFIG_EVERYWHERE,
     .help = "Milliseconds without an answer after which a cluster node is suspected to have failed.",
     .field = fieldOf<&tarnexServer::cluster_node_timeout>, .def = CONFIG_DEFAULT_CLUSTER_NODE_TIMEOUT,
     .file_min = 1, .file_err = "cluster node timeout must be 1 or greater"},
    {.name = "cluster-secret", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Secret every node of the cluster shares: each new bus link proves it both ways before any other "
             "message (default: none; links are not checked, and a node with a password, named users or a bind "
             "address other hosts reach then takes no bus link at all). CONFIG GET shows it redacted. CONFIG SET "
             "applies to new links only; existing links stay up, so set the new secret on every node in turn.",
     .text = &tarnexServer::cluster_secret, .check = checkClusterSecret, .set = setClusterSecret,
     .value = clusterSecretValue, .example = "a-long-random-cluster-secret"},
    {.name = "slowlog-log-slower-than", .type = CONFIG_TYPE_LONG_LONG, .flags = CONFIG_EVERYWHERE,
     .help = "Record commands slower than this many microseconds in the slow log (negative: none).",
     .field = fieldOf<&tarnexServer::slowlog_log_slower_than>, .def = CONFIG_DEFAULT_SLOWLOG_LOG_SLOWER_THAN},
    {.name = "latency-monitor-threshold", .type = CONFIG_TYPE_LONG_LONG, .flags = CONFIG_EVERYWHERE,
     .help = "Record events slower than this many milliseconds in the latency monitor (0: off).",
     .field = fieldOf<&tarnexServer::latency_monitor_threshold>, .def = CONFIG_DEFAULT_LATENCY_MONITOR_THRESHOLD,
     .file_min = 0, .file_err = "The latency threshold can't be negative"},
    {.name = "slowlog-max-len", .type = CONFIG_TYPE_LONG_LONG, .flags = CONFIG_EVERYWHERE,
     .help = "Most entries the slow log keeps; the oldest go first.",
     .field = fieldOf<&tarnexServer::slowlog_max_len>, .def = static_cast<long long>(CONFIG_DEFAULT_SLOWLOG_MAX_LEN),
     // The field is unsigned: a negative length would wrap to an unbounded
     // slow log.
     .file_min = 0, .file_err = "The slowlog max length can't be negative"},
    {.name = "activerehashing", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Kept and reported; the periodic rehashing of the job and queue tables always runs.",
     .field = fieldOf<&tarnexServer::activerehashing>, .def = CONFIG_DEFAULT_ACTIVE_REHASHING},
    {.name = "client-output-buffer-limit", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_EVERYWHERE,
     .help = "Class, hard limit, soft limit and seconds: close a client whose pending replies pass the hard "
             "limit, or stay above the soft one that long (0: no limit).",
     .arity = 5, .apply = applyClientOutputBufferLimit, .set = setClientOutputBufferLimit,
     .value = clientOutputBufferLimitValue, .rewrite = rewriteConfigClientoutputbufferlimitOption,
     .default_text = "normal 0 0 0"},
    {.name = "hz", .type = CONFIG_TYPE_INT, .flags = CONFIG_EVERYWHERE,
     .help = "How many times a second the periodic tasks run (1 to 500; values outside are brought inside).",
     .field = fieldOf<&tarnexServer::hz>, .def = CONFIG_DEFAULT_HZ, .file_min = CONFIG_MIN_HZ,
     .file_max = CONFIG_MAX_HZ, .clamp = true},
    {.name = "aof-rewrite-incremental-fsync", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Flush the rewritten append-only file to disk every 32 MB while it is written.",
     .field = fieldOf<&tarnexServer::aof_rewrite_incremental_fsync>,
     .def = CONFIG_DEFAULT_AOF_REWRITE_INCREMENTAL_FSYNC},
    {.name = "aof-load-truncated", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Start with the records read so far when the append-only file ends in a cut record, instead of "
             "refusing to start.",
     .field = fieldOf<&tarnexServer::aof_load_truncated>, .def = CONFIG_DEFAULT_AOF_LOAD_TRUNCATED},
    {.name = "aof-enqueue-jobs-once", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "At the next start, queue the jobs loaded from the append-only file at once instead of after their "
             "retry period, then switch this off.",
     .field = fieldOf<&tarnexServer::aof_enqueue_jobs_once>, .def = CONFIG_DEFAULT_AOF_ENQUEUE_JOBS_ONCE},
    // TLS for clients: a listener on tls-port beside (or, with port 0,
    // instead of) the plain one. Changes made with CONFIG SET build a new
    // context for new connections.
    {.name = "tls-port", .type = CONFIG_TYPE_INT, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Port of the TLS listener for clients (0: none); port 0 turns the plain listener off.",
     .field = fieldOf<&tarnexServer::tls_port>, .def = 0, .file_min = 0, .file_max = 65535,
     .file_err = "Invalid tls-port"},
    {.name = "tls-cert-file", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "The server's certificate (PEM); setting it again reloads it.",
     .text = &tarnexServer::tls_cert_file, .set = setTlsText<&tarnexServer::tls_cert_file>,
     .example = "/etc/tarnex/tls/server.crt"},
    {.name = "tls-key-file", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "The certificate's private key (PEM; default: read from tls-cert-file).",
     .text = &tarnexServer::tls_key_file, .set = setTlsText<&tarnexServer::tls_key_file>,
     .example = "/etc/tarnex/tls/server.key"},
    {.name = "tls-key-file-pass", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Passphrase of an encrypted private key; CONFIG GET shows it redacted.",
     .text = &tarnexServer::tls_key_file_pass, .set = setTlsText<&tarnexServer::tls_key_file_pass>,
     .value = tlsKeyFilePassValue, .example = "key-passphrase"},
    {.name = "tls-ca-cert-file", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Certificates of the authorities that sign client certificates (PEM).",
     .text = &tarnexServer::tls_ca_cert_file, .set = setTlsText<&tarnexServer::tls_ca_cert_file>,
     .example = "/etc/tarnex/tls/ca.crt"},
    {.name = "tls-ca-cert-dir", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "A directory of authority certificates, as an alternative to tls-ca-cert-file.",
     .text = &tarnexServer::tls_ca_cert_dir, .set = setTlsText<&tarnexServer::tls_ca_cert_dir>,
     .example = "/etc/ssl/certs"},
    {.name = "tls-auth-clients", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_EVERYWHERE,
     .help = "Client certificates: yes (required), optional (checked when given) or no.",
     .field = fieldOf<&tarnexServer::tls_auth_clients>, .def = TLS_CLIENT_AUTH_YES,
     .file_err = "argument must be 'yes', 'no' or 'optional'", .table = tls_auth_clients_enum,
     .set = setTlsAuthClients},
    {.name = "tls-protocols", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "TLS versions accepted, separated by spaces.",
     .text = &tarnexServer::tls_protocols, .text_def = TLS_DEFAULT_PROTOCOLS,
     .set = setTlsText<&tarnexServer::tls_protocols>},
    {.name = "tls-ciphers", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Cipher list for TLS 1.2 (default: the library's).",
     .text = &tarnexServer::tls_ciphers, .set = setTlsText<&tarnexServer::tls_ciphers>,
     .example = "HIGH:!aNULL:!MD5"},
    {.name = "tls-ciphersuites", .type = CONFIG_TYPE_STRING, .flags = CONFIG_EVERYWHERE,
     .help = "Cipher suites for TLS 1.3 (default: the library's).",
     .text = &tarnexServer::tls_ciphersuites, .set = setTlsText<&tarnexServer::tls_ciphersuites>,
     .example = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"},
    {.name = "tls-prefer-server-ciphers", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_EVERYWHERE,
     .help = "Choose the cipher by the server's order of preference rather than the client's.",
     .field = fieldOf<&tarnexServer::tls_prefer_server_ciphers>, .def = 0, .set = setTlsPreferServerCiphers},
    // Start-up only: switching at run time would leave the links already up
    // on the old kind, and a cluster half on each kind cannot talk.
    {.name = "tls-cluster", .type = CONFIG_TYPE_BOOL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "Cluster bus links over TLS, each node verifying the other's certificate against "
             "tls-ca-cert-file or tls-ca-cert-dir (needs tls-cert-file; set at start-up only).",
     .field = fieldOf<&tarnexServer::tls_cluster>, .def = 0},
    // Not written back by CONFIG REWRITE.
    {.name = "databases", .type = CONFIG_TYPE_INT, .flags = CONFIG_FILE_ONLY,
     .help = "Accepted and reported for older files; jobs and queues live in one space.",
     .field = fieldOf<&tarnexServer::dbnum>, .def = CONFIG_DEFAULT_DBNUM, .file_min = 1,
     .file_err = "Invalid number of databases"},
    {.name = "watchdog-period", .type = CONFIG_TYPE_INT, .flags = CONFIG_FLAG_SET,
     .help = "Log a stack trace when one event loop iteration takes longer than this many milliseconds (0: off).",
     .field = fieldOf<&tarnexServer::watchdog_period>, .def = CONFIG_DEFAULT_WATCHDOG_PERIOD,
     .set = setWatchdogPeriod},
    {.name = "user", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_FILE_AND_REWRITE,
     .help = "A named user (one line each): user <name> password <clear> | hash <stored> [groups "
             "produce,consume,inspect,administer,dangerous|all] [queues <pattern> ...]; CONFIG REWRITE keeps "
             "only the hash.",
     .arity = -4, .apply = usersApplyDirective, .rewrite = usersRewriteConfig, .default_text = "",
     .example = "worker password choose-a-long-secret groups produce,consume queues orders.*"},
    {.name = "open-dangerous-commands", .type = CONFIG_TYPE_ENUM, .flags = CONFIG_EVERYWHERE,
     .help = "Without any password, who may run DEBUG, MONITOR, SHUTDOWN and CONFIG SET of paths and secrets: "
             "local (the Unix socket and loopback), yes (everyone) or no (nobody).",
     .field = fieldOf<&tarnexServer::open_dangerous>, .def = OPEN_DANGEROUS_LOCAL,
     .file_err = "argument must be 'local', 'yes' or 'no'", .table = open_dangerous_enum},
    {.name = "include", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_FILE_ONLY,
     .help = "Read another configuration file at this point; later lines override it.",
     .apply = applyInclude, .default_text = "", .example = "/etc/tarnex/common.conf"},
    {.name = "rename-command", .type = CONFIG_TYPE_SPECIAL, .flags = CONFIG_FILE_ONLY,
     .help = "Give a command another name, or the empty name \"\" to disable it.",
     .arity = 3, .apply = applyRenameCommand, .default_text = "", .example = "DEBUG \"\""},
};

// A linear search without regard to letter case. The result points into the static table, so it
// stays valid and must not be freed; null means there is no such option, and callers check the
// row's flags themselves.
static const configDirective *configLookupDirective(const char *name) {
    for (const configDirective &d : config_directives) {
        if (strcasecmp(d.name, name) == 0) {
            return &d;
        }
    }
    return nullptr;
}

// Stores an integer the file gave, after the row's range check.
static const char *applyNumber(const configDirective &d, long long v) {
    if (v < d.file_min || v > d.file_max) {
        if (!d.clamp) {
            return d.file_err;
        }
        // Reached by rows with clamp, such as hz: a value above CONFIG_MAX_HZ is stored as
        // CONFIG_MAX_HZ. A row without it refuses, so port 70000 ends in "Invalid port" because
        // 65535 is its upper bound.
        v = v < d.file_min ? d.file_min : d.file_max;
    }
    d.field.put(v);
    return nullptr;
}

// The file side of a row: the type's own form unless the row has its hook.
static const char *applyByType(const configDirective &d, int argc, sds *argv) {
    // The hook gets the whole line and not just one value, since forms such as bind or
    // rename-command have several words. Past this point a line has exactly two words, the name
    // and its value, so argv[1] exists.
    if (d.apply != nullptr) {
        return d.apply(argc, argv);
    }
    switch (d.type) {
    case CONFIG_TYPE_BOOL: {
        int yes = yesnotoi(argv[1]);
        if (yes == -1) {
            return ERR_YESNO;
        }
        d.field.put(yes);
        return nullptr;
    }
    case CONFIG_TYPE_INT: return applyNumber(d, configAtoi(argv[1]));
    case CONFIG_TYPE_LONG_LONG: return applyNumber(d, configAtoll(argv[1]));
    case CONFIG_TYPE_MEMORY: return applyNumber(d, memtoll(argv[1], nullptr));
    case CONFIG_TYPE_ENUM: {
        int v = configEnumGetValue(d.table, argv[1]);
        if (v == CONFIG_ENUM_NO_MATCH) {
            return d.file_err;
        }
        d.field.put(v);
        return nullptr;
    }
    case CONFIG_TYPE_STRING: {
        // The check runs on the new text while the field still holds the old one, and the field is
        // replaced only if the check returned null.
        const char *err = d.check != nullptr ? d.check(argv[1]) : nullptr;
        if (err == nullptr) {
            replaceText(&(server.*d.text), argv[1]);
        }
        return err;
    }
    default: break;
    }
    // Reached if a special row has no apply hook, which is a mistake in the table and not in the
    // user's file.
    serverPanic("config directive without a file handler");
}

// CONFIG SET of a row: the type's own form unless the row has its hook.
static int setByType(const configDirective &d, client *c, sds val) {
    // A hook takes over completely: the row's set_min and set_max are not consulted, so the hook
    // has to make its own checks. Text and special rows have no general handling below, so a row
    // of those types that carries CONFIG_FLAG_SET needs one.
    if (d.set != nullptr) {
        return d.set(c, val);
    }
    switch (d.type) {
    case CONFIG_TYPE_BOOL: {
        int yes = yesnotoi(val);
        if (yes == -1) {
            return CONFIG_SET_INVALID;
        }
        d.field.put(yes);
        return CONFIG_SET_OK;
    }
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_LONG_LONG:
    case CONFIG_TYPE_MEMORY: {
        long long v;
        // The range here is the row's own one for CONFIG SET and can differ from that of the file.
        // Memory options take plain bytes on this path: 1mb is refused, 1048576 is accepted.
        if (!configSetInteger(val, d.set_min, d.set_max, &v)) {
            return CONFIG_SET_INVALID;
        }
        if (d.clamp) {
            // Brought into the file's bounds before it is stored, since put narrows the number to
            // the field's type.
            v = v < d.file_min ? d.file_min : (v > d.file_max ? d.file_max : v);
        }
        d.field.put(v);
        return CONFIG_SET_OK;
    }
    case CONFIG_TYPE_ENUM: {
        int v = configEnumGetValue(d.table, val);
        if (v == CONFIG_ENUM_NO_MATCH) {
            return CONFIG_SET_INVALID;
        }
        d.field.put(v);
        return CONFIG_SET_OK;
    }
    default: break;
    }
    serverPanic("config directive without a CONFIG SET handler");
}

// The CONFIG GET value of a row.
static sds valueByType(const configDirective &d) {
    // Comes first so that a row can hide or reshape its field: the cluster secret and the key
    // passphrase are redacted this way, and special rows have no field to read. The result is a
    // new sds in every case.
    if (d.value != nullptr) {
        return d.value();
    }
    switch (d.type) {
    case CONFIG_TYPE_BOOL: return yesNoValue(static_cast<int>(d.field.get()));
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_LONG_LONG:
    case CONFIG_TYPE_MEMORY: return numberValue(d.field.get());
    case CONFIG_TYPE_ENUM:
        return sdsnew(configEnumGetNameOrUnknown(d.table, static_cast<int>(d.field.get())));
    case CONFIG_TYPE_STRING: return textValue(server.*d.text);
    default: break;
    }
    serverPanic("config directive without a CONFIG GET value");
}

// CONFIG REWRITE of a row.
static void rewriteByType(const configDirective &d, rewriteConfigState *state) {
    // A hook may write no line, one or several, so it gets the state and not the row; it is
    // responsible for marking its option as processed.
    if (d.rewrite != nullptr) {
        d.rewrite(state);
        return;
    }
    switch (d.type) {
    case CONFIG_TYPE_BOOL:
        rewriteConfigYesNoOption(state, d.name, static_cast<int>(d.field.get()), static_cast<int>(d.def));
        return;
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_LONG_LONG: rewriteConfigNumericalOption(state, d.name, d.field.get(), d.def); return;
    case CONFIG_TYPE_MEMORY: rewriteConfigBytesOption(state, d.name, d.field.get(), d.def); return;
    case CONFIG_TYPE_ENUM:
        rewriteConfigEnumOption(state, d.name, static_cast<int>(d.field.get()), d.table, static_cast<int>(d.def));
        return;
    // Passes the raw field, not the CONFIG GET value, so a secret that is shown redacted to
    // clients is written to the file in full and still works after a restart.
    case CONFIG_TYPE_STRING: rewriteConfigStringOption(state, d.name, server.*d.text, d.text_def); return;
    default: break;
    }
    serverPanic("config directive without a rewrite");
}

// Applies one split line and returns null or the error text. At least one word is required, since
// argv[0] is the name; the loader skips empty lines before it calls. The words remain the
// caller's, and handlers copy what they keep.
const char *configApplyDirective(int argc, sds *argv) {
    // Text options are kept as C strings: a NUL inside a word would silently
    // cut a path or a password short.
    for (int j = 0; j < argc; j++) {
        // A line without a NUL can still yield a word with one: inside double quotes sdssplitargs
        // turns the escape \x00 into that byte. The words are therefore checked even though the
        // loader has checked the line.
        if (strlen(argv[j]) != sdslen(argv[j])) {
            return "Configuration line contains a NUL byte";
        }
    }
    const configDirective *d = configLookupDirective(argv[0]);
    if (d != nullptr && (d->flags & CONFIG_FLAG_FILE)) {
        // A positive arity must match exactly, a negative one is a minimum. For rename-command,
        // with 3, only three words pass; for bind, with -2, two or more do.
        bool count_ok = d->arity > 0 ? argc == d->arity : argc >= -d->arity;
        if (count_ok) {
            return applyByType(*d, argc, argv);
        }
    }
    // Also the answer for an option that exists but may not stand in the file, such as
    // watchdog-period.
    return "Bad directive or wrong number of arguments";
}

// ---------------------------------------------------------------------------
// The table seen from outside: the sample file and the help.

size_t configDirectiveCount() {
    return sizeof(config_directives) / sizeof(config_directives[0]);
}

// Copies the public part of a row, so the row type itself stays private here. The texts still
// point into the static table; i must be below configDirectiveCount.
configDirectiveInfo configDirectiveAt(size_t i) {
    serverAssert(i < configDirectiveCount());
    const configDirective &d = config_directives[i];
    return {.name = d.name,
            .type = d.type,
            .in_file = (d.flags & CONFIG_FLAG_FILE) != 0,
            .settable = (d.flags & CONFIG_FLAG_SET) != 0,
            .help = d.help};
}

// Gives the fields of all rows their starting values. The text pointers are overwritten without
// freeing what they held, so this is meant for a server object whose texts are not yet set, and it
// must run before the configuration is loaded.
void configSetDefaults() {
    for (const configDirective &d : config_directives) {
        // Special rows have neither a number field nor a text, so both tests skip them; their
        // state needs to be set up elsewhere.
        if (d.field.put != nullptr) {
            d.field.put(d.def);
        }
        if (d.text != nullptr) {
            server.*d.text = d.text_def != nullptr ? zstrdup(d.text_def) : nullptr;
        }
    }
}

// Returns the default as a line of the file would give it, in a new sds that the caller frees. An
// empty result means that there is none to show, which configSampleFile takes as the sign to print
// a commented example.
sds configDirectiveDefault(size_t i) {
    serverAssert(i < configDirectiveCount());
    const configDirective &d = config_directives[i];
    if (d.default_text != nullptr) {
        return sdsnew(d.default_text);
    }
    switch (d.type) {
    case CONFIG_TYPE_BOOL: return sdsnew(d.def ? "yes" : "no");
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_LONG_LONG: return sdsfromlonglong(d.def);
    case CONFIG_TYPE_MEMORY: {
        char buf[64];
        rewriteConfigFormatMemory(buf, sizeof(buf), d.def);
        return sdsnew(buf);
    }
    case CONFIG_TYPE_ENUM: return sdsnew(configEnumGetNameOrUnknown(d.table, static_cast<int>(d.def)));
    case CONFIG_TYPE_STRING:
        // Quoted the way CONFIG REWRITE writes it, so an empty text stays a
        // word of the line.
        return d.text_def != nullptr ? sdscatrepr(sdsempty(), d.text_def, strlen(d.text_def)) : sdsempty();
    default: break;
    }
    return sdsempty();
}

// A short word for the help to show what kind of value an option takes. Special rows fall to the
// last case, because their form has several words.
const char *configTypeName(uint8_t type) {
    switch (type) {
    case CONFIG_TYPE_BOOL: return "yes|no";
    case CONFIG_TYPE_INT: return "integer";
    case CONFIG_TYPE_LONG_LONG: return "integer";
    case CONFIG_TYPE_MEMORY: return "bytes";
    case CONFIG_TYPE_ENUM: return "word";
    case CONFIG_TYPE_STRING: return "text";
    default: return "words";
    }
}

// Appends text as comment lines of at most 78 columns, broken at blanks.
static sds catWrappedComment(sds s, const char *text) {
    const size_t width = 78 - 2;
    const char *p = text;
    while (*p != '\0') {
        size_t len = strlen(p);
        size_t take = len;
        if (len > width) {
            // Starts at the column limit and steps back to the nearest blank. 76 characters of
            // text plus the leading "# " make the 78 columns.
            take = width;
            while (take > 0 && p[take] != ' ') {
                take--;
            }
            // No blank within the width means that the next word alone is too long. It is put on a
            // line of its own, uncut, which also guarantees progress for the loop.
            if (take == 0) {
                take = strcspn(p, " ");
            }
        }
        s = sdscatlen(s, "# ", 2);
        s = sdscatlen(s, p, take);
        s = sdscatlen(s, "\n", 1);
        p += take;
        // Skips the blanks at the break so that the next line does not begin with them.
        while (*p == ' ') {
            p++;
        }
    }
    return s;
}

// Builds the file from the same rows the loader reads, so a new row appears in the sample without
// further work. The result is a new sds that belongs to the caller.
sds configSampleFile() {
    sds s = sdsnew(
        "# Sample configuration of tarnex-server: every directive with its default\n"
        "# and what it does. Start the server with it as the first argument:\n"
        "#\n"
        "#     tarnex-server /path/to/tarnex.conf [--directive value ...]\n"
        "#\n"
        "# Options given on the command line as --directive value come after the\n"
        "# file and override it. Byte amounts take the units k, kb, m, mb, g, gb\n"
        "# (kb, mb and gb count in 1024s). Directives and yes/no words are read\n"
        "# without regard to letter case. Lines without a default (bind,\n"
        "# requirepass, ...) are shown commented out with an example value.\n"
        "#\n"
        "# Generated by tarnex-server --sample-config; CONFIG REWRITE keeps these\n"
        "# comments and updates the directive lines in place.\n");
    for (size_t i = 0; i < configDirectiveCount(); i++) {
        const configDirective &d = config_directives[i];
        // Options that exist only for CONFIG SET, such as watchdog-period, would be refused in a
        // file, so they are left out.
        if (!(d.flags & CONFIG_FLAG_FILE)) {
            continue;
        }
        s = sdscatlen(s, "\n", 1);
        s = catWrappedComment(s, d.help);
        sds def = configDirectiveDefault(i);
        // An empty text default arrives as two quote characters, has length 2 and is printed as a
        // live line. Only a row without a default has length 0 and gets its example behind a
        // comment sign.
        if (sdslen(def) > 0) {
            s = sdscatprintf(s, "%s %s\n", d.name, def);
        } else {
            s = sdscatprintf(s, "# %s %s\n", d.name, d.example != nullptr ? d.example : "");
        }
        sdsfree(def);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Loading.

// True when the first blank-separated token of line, quotes aside, names
// requirepass, tls-key-file-pass or cluster-secret: the report must not echo
// the secret.
static bool lineHoldsPassword(const char *line, size_t *namelen) {
    // The length handed out includes the quotes, as the report prints the token as it was typed.
    // The comparison below works on a stripped copy: for "requirepass" in double quotes the length
    // is 13, and 11 after stripping.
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
    // Lengths are compared first, so a longer or shorter name that shares a beginning does not
    // match. A user line counts as well, since it can hold a clear password.
    return (n == strlen("requirepass") && strncasecmp(p, "requirepass", n) == 0) ||
           (n == strlen("tls-key-file-pass") && strncasecmp(p, "tls-key-file-pass", n) == 0) ||
           (n == strlen("cluster-secret") && strncasecmp(p, "cluster-secret", n) == 0) ||
           (n == strlen("user") && strncasecmp(p, "user", n) == 0);
}

// Builds the message without printing it or exiting; configFatal does both. For a line that holds
// a secret only the directive's name is shown, followed by a marker.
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

// Does not return, so the callers neither free their words nor guard against going on with a line
// that failed.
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
        // Counts from 1 within the text of this call, so an error in an included file gives the
        // line in that file. Options from the command line are counted on after the lines of the
        // main file.
        int linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        // Reading the first character of an empty line is allowed, because an sds ends with a NUL
        // beyond its length.
        if (lines[i][0] == '#' || sdslen(lines[i]) == 0) {
            continue;
        }
        // Has to come before the split: sdssplitargs reads a C string and would stop at the NUL,
        // so the rest of the line would be ignored without a word.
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
        // For an include line this call loads the other file to its end before it returns. The
        // words stay valid meanwhile, because they are freed only afterwards.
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

// Reads the file, or standard input for the name "-", into one text, puts the options behind it
// and applies the lines from top to bottom. As a later line overrides an earlier one for
// single-value options, the command line wins over the file. Either argument may be null. It
// returns only if everything was applied.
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
        // Only a stream opened here is closed; standard input belongs to the process.
        if (!is_stdin) {
            fclose(fp);
        }
    }
    if (options != nullptr) {
        // A file need not end with a newline. Without this one, a last line "port 7000" and an
        // option "hz 10" would run together into a single line.
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromText(config, sdslen(config));
    sdsfree(config);
}

// ---------------------------------------------------------------------------
// CONFIG GET and CONFIG SET.

// The reply order of CONFIG GET; each name is a row of the table.
// The password is shown only to connections that may run CONFIG at all:
// while one is set, dispatch refuses CONFIG to a connection that has not
// authenticated with it, so no client learns a secret it did not have.
static const char *const config_get_order[] = {
    "requirepass", "unixsocket", "logfile", "pidfile", "maxmemory", "maxmemory-samples", "timeout",
    "auto-aof-rewrite-percentage", "auto-aof-rewrite-min-size", "slowlog-log-slower-than",
    "latency-monitor-threshold", "slowlog-max-len", "port", "tcp-backlog", "databases", "maxclients",
    "watchdog-period", "hz", "cluster-node-timeout", "cluster-secret", "tcp-keepalive", "no-appendfsync-on-rewrite", "daemonize",
    "activerehashing", "aof-rewrite-incremental-fsync", "aof-load-truncated", "aof-enqueue-jobs-once",
    "maxmemory-policy", "loglevel", "appendfsync", "syslog-facility", "appendonly", "dir",
    "client-output-buffer-limit", "unixsocketperm", "bind", "protected-mode", "tls-port", "tls-cert-file",
    "tls-key-file", "tls-key-file-pass", "tls-ca-cert-file", "tls-ca-cert-dir", "tls-auth-clients",
    "tls-protocols", "tls-ciphers", "tls-ciphersuites", "tls-prefer-server-ciphers", "tls-cluster",
    "handshake-timeout", "max-unauthenticated-clients", "client-unread-limit", "open-dangerous-commands",
};

void configGetCommand(client *c) {
    sds pattern = argSds(c, 2);
    // The number of matches is known only after the loop, so the reply's length is reserved here
    // and filled in at the end. Nothing may leave the function in between, or the client would be
    // left with an unfinished reply.
    void *len_node = addDeferredMultiBulkLength(c);
    long matches = 0;
    for (const char *name : config_get_order) {
        if (!stringmatchlen(pattern, sdslen(pattern), name, strlen(name), 0)) {
            continue;
        }
        const configDirective *d = configLookupDirective(name);
        // The list of names and the table are kept separately, so a name here that has no row is a
        // programming mistake. The reverse is allowed: a row that is not in the list, such as
        // appendfilename, is simply not shown.
        serverAssert(d != nullptr);
        addReplyBulkCString(c, name);
        addReplyBulkSds(c, valueByType(*d));
        // A match sends two items, the name and its value, and the length counts items: three
        // matching options give 6.
        matches += 2;
    }
    setDeferredMultiBulkLength(c, len_node, matches);
}

// Recognizes a CONFIG SET that carries a secret as its value. It looks at the raw request and
// needs no lookup in the table; the test of argc comes first so that argv[2] and the value are
// known to exist.
bool configRequestSetsSecret(robj **argv, int argc) {
    return argc >= 4 && argIs(argv[0], "config") && argIs(argv[1], "set") &&
           (argIs(argv[2], "requirepass") || argIs(argv[2], "tls-key-file-pass") ||
            argIs(argv[2], "cluster-secret"));
}

// Parameters whose change could take the server over: where it writes files,
// what it reads as certificates, its secrets and its protection.
static const char *const config_guarded[] = {
    "dir", "requirepass", "cluster-secret", "protected-mode", "open-dangerous-commands", "appendonly",
    "tls-cert-file", "tls-key-file", "tls-key-file-pass", "tls-ca-cert-file", "tls-ca-cert-dir",
    "tls-auth-clients", "tls-cluster", "tls-protocols", "tls-ciphers", "tls-ciphersuites",
};

// Looks at the subcommand and its parameter only, so the caller must already know that the command
// is CONFIG. Requests that are too short are not dangerous by this test; configCommand refuses
// them for their word count.
bool configRequestIsDangerous(robj **argv, int argc) {
    if (argc >= 3 && argIs(argv[1], "set")) {
        for (const char *name : config_guarded) {
            if (argIs(argv[2], name)) {
                return true;
            }
        }
        return false;
    }
    // Reading a secret is as good as holding it.
    if (argc >= 3 && argIs(argv[1], "get")) {
        sds pattern = objectSds(argv[2]);
        for (const char *name : {"requirepass", "tls-key-file-pass"}) {
            // The argument of CONFIG GET is a pattern, so it is matched against the names instead
            // of being compared. "*" and "req*" both reach requirepass and count as dangerous,
            // whereas "port" does not.
            if (stringmatchlen(pattern, sdslen(pattern), name, strlen(name), 0)) {
                return true;
            }
        }
    }
    return false;
}

void configSetCommand(client *c) {
    sds name = argSds(c, 2);
    sds val = argSds(c, 3);
    const configDirective *d = configLookupDirective(name);
    // An option that exists but can only be set at start-up gives the same error as an unknown
    // one. This test also keeps rows without any CONFIG SET handling away from the panic in
    // setByType.
    if (d == nullptr || !(d->flags & CONFIG_FLAG_SET)) {
        addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", name);
        return;
    }
    switch (setByType(*d, c, val)) {
    case CONFIG_SET_OK: addReply(c, shared.ok); break;
    case CONFIG_SET_INVALID: addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s'", val, name); break;
    // CONFIG_SET_REPLIED lands here: the setter has answered already, and a second reply would be
    // taken by the client as the answer to its next request.
    default: break;
    }
}

// ---------------------------------------------------------------------------
// The command.

void configCommand(client *c) {
    const char *sub = argSds(c, 1);
    struct {
        const char *name;
        // Words of the whole request, with CONFIG itself included. The position in this array is
        // the case number in the switch below, so the two must be changed together; rewrite, at
        // index 3, is the default case.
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
        // Without a file at start-up there is no path to write to, and none is made up.
        if (server.configfile == nullptr) {
            addReplyError(c, "The server is running without a config file");
            return;
        }
        if (rewriteConfig(server.configfile) == C_ERR) {
            // Saved at once, since writing the log line may change errno before the reply is put
            // together.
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
// CONFIG REWRITE: every row that has the flag, in table order; then the
// file is put together and written in place.

void rewriteConfigAllOptions(rewriteConfigState *state) {
    for (const configDirective &d : config_directives) {
        if (d.flags & CONFIG_FLAG_REWRITE) {
            rewriteByType(d, state);
        }
    }
}

// Blanks the old lines of options that were handled but still have unused indexes: duplicates, or
// options that are now unset. It has to run after rewriteConfigAllOptions, which fills the set of
// handled options and uses up the indexes.
void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    dictIterator *di = dictGetIterator(state->option_to_line);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *l = static_cast<list *>(dictGetVal(de));
        auto option = static_cast<sds>(dictGetKey(de));
        if (listLength(l) == 0) {
            continue;
        }
        // An option nobody rewrote is kept as it stands. That protects include and rename-command
        // lines, as well as names the table does not know.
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
            // Emptied instead of removed, because the remaining lists hold indexes into this array
            // and shifting the lines would make them point at the wrong ones.
            state->lines[linenum] = sdsempty();
        }
    }
    dictReleaseIterator(di);
}

sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    bool was_empty = false;
    for (int j = 0; j < state->numlines; j++) {
        bool empty = sdslen(state->lines[j]) == 0;
        // Runs of empty lines shrink to one, so blanked options leave no growing gaps from rewrite
        // to rewrite: lines A, empty, empty, empty, B come out as A, empty, B.
        if (empty && was_empty) {
            continue;
        }
        was_empty = empty;
        content = sdscatsds(content, state->lines[j]);
        // Puts back the newline that the split removed, and gives the last line one too, even if
        // the old file lacked it.
        content = sdscatlen(content, "\n", 1);
    }
    return content;
}

// Frees the lines, both dictionaries with the lists they own, and the state itself. A text made by
// rewriteConfigGetContentFromState is a separate copy and outlives it.
void rewriteConfigReleaseState(rewriteConfigState *state) {
    for (int j = 0; j < state->numlines; j++) {
        sdsfree(state->lines[j]);
    }
    zfree(state->lines);
    dictRelease(state->option_to_line);
    dictRelease(state->rewritten);
    zfree(state);
}

// Opens without truncating, so the old content is still there until it is written over. The
// content remains the caller's. On failure errno is what tells the reason.
int rewriteConfigOverwriteFile(const char *configfile, sds content) {
    // A new file may hold the password, so only the owner may read it; an
    // existing file keeps its mode.
    ScopedFd fd(open(configfile, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() == -1) {
        return C_ERR;
    }
    // A shorter content covers the old bytes with a comment line, so a
    // reader never sees a cut directive.
    return fileRewriteInPlace(fd.get(), content, sdslen(content), '#', false) == 0 ? C_OK : C_ERR;
}

// Runs the whole of CONFIG REWRITE: read the old file, update lines, blank the leftovers, join the
// text and write it. A failure to read ends it before the file is opened for writing. The caller
// gets C_OK or C_ERR, with errno set for the message.
int rewriteConfig(const char *path) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (state == nullptr) {
        return C_ERR;
    }
    rewriteConfigAllOptions(state);
    rewriteConfigRemoveOrphaned(state);
    sds content = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, content);
    // The releases that follow may change errno, so the result of the write is kept over them and
    // restored just before the return.
    int err = errno;
    sdsfree(content);
    rewriteConfigReleaseState(state);
    errno = err;
    return retval;
}

