#pragma once
// Configuration: the text grammar shared by the configuration file and the
// command-line options (lines of a directive name and its arguments), the
// enumeration tables that map option words to values, the directive table
// that declares every option once, and the loading that applies every line
// to the global `server`. Start-up errors end the process:
// a bad line through the fatal report on standard error, an unreadable file
// and a failing "dir" through the log; both exit with status 1.
//
// Main thread only, before initServer: directives write `server` directly and
// "dir" changes the working directory of the process.

#include <climits>
#include <cstddef>
#include <cstdint>

#include "sds.h"

// ---------------------------------------------------------------------------
// Limits.

// The longest accepted password.
inline constexpr int CONFIG_AUTHPASS_MAX_LEN = 512;
// How deep "include" may nest. A file that includes itself, directly or
// through others, stops here with a fatal report instead of recursing until
// the stack or the descriptors run out.
inline constexpr int CONFIG_MAX_INCLUDE_DEPTH = 16;

// ---------------------------------------------------------------------------
// Enumerations. A table ends with a row whose name is null.

struct configEnum {
    const char *name;
    int val;
};

extern const configEnum loglevel_enum[];
extern const configEnum syslog_facility_enum[];
extern const configEnum aof_fsync_enum[];
extern const configEnum maxmemory_policy_enum[];
extern const configEnum tls_auth_clients_enum[];
extern const configEnum open_dangerous_enum[];

// Returned by configEnumGetValue when no row matches.
inline constexpr int CONFIG_ENUM_NO_MATCH = INT_MIN;

// 1 for "yes", 0 for "no" (any letter case), -1 for anything else.
[[nodiscard]] int yesnotoi(const char *s);
// The value of the row whose name equals name without regard to letter case;
// CONFIG_ENUM_NO_MATCH (INT_MIN) when none does.
[[nodiscard]] int configEnumGetValue(const configEnum *ce, const char *name);
// The name of the first row with that value, or null.
[[nodiscard]] const char *configEnumGetName(const configEnum *ce, int val);
// As configEnumGetName, but "unknown" when no row has that value.
[[nodiscard]] const char *configEnumGetNameOrUnknown(const configEnum *ce, int val);

// ---------------------------------------------------------------------------
// The directive table. Every option is declared once, by one row: its name,
// the field it sets, its type, its range, its default and one sentence of
// help. The file loader, CONFIG GET / SET / REWRITE, the sample file and the
// help of the command line all read the same rows.

// The kind of value a directive takes.
enum : uint8_t {
    CONFIG_TYPE_BOOL = 0,      // yes or no
    CONFIG_TYPE_INT = 1,       // decimal integer
    CONFIG_TYPE_LONG_LONG = 2, // 64-bit decimal integer
    CONFIG_TYPE_MEMORY = 3,    // bytes, with an optional unit (64mb, 1gb)
    CONFIG_TYPE_ENUM = 4,      // one word of a fixed list
    CONFIG_TYPE_STRING = 5,    // one text or path
    CONFIG_TYPE_SPECIAL = 6,   // a form of its own (several words, octal, ...)
};

// One row as seen from outside this module.
struct configDirectiveInfo {
    const char *name;
    uint8_t type;     // CONFIG_TYPE_*
    bool in_file;     // accepted in the configuration file and as --name value
    bool settable;    // CONFIG SET changes it at run time
    const char *help; // one sentence
};

// Rows in table order, which is the order of CONFIG REWRITE and of the
// sample file.
[[nodiscard]] size_t configDirectiveCount();
// REQUIRES: i < configDirectiveCount().
[[nodiscard]] configDirectiveInfo configDirectiveAt(size_t i);
// The default of row i as a configuration line writes it ("7711", "yes",
// "1gb", "\"tarnex.aof\"", "normal 0 0 0"); empty when the directive has
// none (bind, requirepass, include). The caller frees it.
// REQUIRES: i < configDirectiveCount().
[[nodiscard]] sds configDirectiveDefault(size_t i);
// Sets every option of a table row to its default: the one place a
// directive's default is written. The texts are fresh copies; what the
// fields held before is not freed. Called by initServerConfig.
void configSetDefaults();
// A short name of the type for help texts ("yes|no", "integer", "bytes").
[[nodiscard]] const char *configTypeName(uint8_t type);
// The commented sample configuration file: a short header, then for every
// file directive its help as a comment and a line with its default (commented
// out, with an example value, when it has no default). Loading it leaves
// every option at its default. The caller frees it.
[[nodiscard]] sds configSampleFile();

// ---------------------------------------------------------------------------
// Loading.

// Reads the file (null: none; "-": standard input), appends "\n" and the
// option text when options is not null, and applies the whole with
// loadServerConfigFromString. A file that cannot be opened or read is logged
// at warning level and ends the process with status 1.
void loadServerConfig(const char *filename, const char *options);

// Applies every line of config, in order, to `server`. On the first bad line
// writes the fatal report to standard error and exits with status 1.
void loadServerConfigFromString(const char *config);

// Applies one directive already split into words (argv[0] is the name,
// matched without regard to letter case). Returns null on success, or the
// error text of the fatal report, valid until the next call. Does not return
// for "dir" failures and for errors inside an included file (the process
// ends through the log or the included file's own report).
// REQUIRES: argc >= 1; initServerConfig has run (rename-command changes
// server.commands).
[[nodiscard]] const char *configApplyDirective(int argc, sds *argv);

// The fatal report for one bad line, as written to standard error: the
// banner, "Reading the configuration file, at line <n>", ">>> '<line>'" and
// the error text. A requirepass, tls-key-file-pass or cluster-secret line
// shows the directive name followed by "<redacted>" instead of the secret. The caller frees the result.
[[nodiscard]] sds configFatalReport(int linenum, const char *line, const char *err);

// ---------------------------------------------------------------------------
// The CONFIG command (GET, SET, RESETSTAT, REWRITE). Main thread only.

struct client;
struct tarnexObject;

void configCommand(client *c);
// CONFIG GET pattern: name and value of every parameter whose name matches
// the glob pattern (letter case significant), in a fixed order.
void configGetCommand(client *c);
// CONFIG SET parameter value: changes a run-time option with its side
// effects; an error reply leaves the option unchanged.
void configSetCommand(client *c);
// True for "CONFIG SET" of a secret (requirepass, tls-key-file-pass,
// cluster-secret): its
// value, argv[3], must be redacted wherever requests are shown.
bool configRequestSetsSecret(tarnexObject **argv, int argc);
// True for a CONFIG request only the dangerous group may make: SET of a
// path, a secret or a protection setting, and GET of a pattern that matches
// a secret shown in clear.
[[nodiscard]] bool configRequestIsDangerous(tarnexObject **argv, int argc);

// ---------------------------------------------------------------------------
// Rewriting the configuration file in place. The old file's lines are kept
// in order: comments, blank lines and directives this rewrite does not
// handle stay as they are; each handled option replaces its first line and
// drops its later ones; options that differ from their defaults and are not
// in the file yet are appended after the marker line.

inline constexpr const char *CONFIG_REWRITE_SIGNATURE = "# Generated by CONFIG REWRITE";

struct dict;

// The working state of one rewrite.
struct rewriteConfigState {
    dict *option_to_line; // lower-case option name -> list of line indexes (as intptr_t), file order
    dict *rewritten;      // set of option names placed by the rewrite
    int numlines;         // entries in lines
    sds *lines;           // the new file, starting as the old one (owned)
    int has_tail;         // 1 once the marker line is present
};

// Reads path into a new state; a missing file gives an empty state. Null on
// any other error (errno set). Every line of the file is one entry, however
// long it is; a line that does not split becomes "# ??? " and the line.
[[nodiscard]] rewriteConfigState *rewriteConfigReadOldFile(const char *path);
void rewriteConfigReleaseState(rewriteConfigState *state);
void rewriteConfigAppendLine(rewriteConfigState *state, sds line);
void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option);
// Takes ownership of line: it replaces the first old line of the option, or
// with force is appended (after the marker line, added once); otherwise it
// is dropped. Marks the option processed either way.
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force);
// Writes bytes in the largest unit that divides it exactly ("1gb", "3mb",
// "5kb", "1000"); 0 is "0". Returns the length written.
int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes);
// Places every option of the running configuration, in a fixed order.
void rewriteConfigAllOptions(rewriteConfigState *state);
// Empties the later lines of processed options; leaves lines of options the
// rewrite does not handle (logged at debug level).
void rewriteConfigRemoveOrphaned(rewriteConfigState *state);
// Lines joined with "\n" after each; runs of empty lines shrink to one.
[[nodiscard]] sds rewriteConfigGetContentFromState(rewriteConfigState *state);
// Overwrites the file in place (keeping its inode, owner and mode; a new
// file gets mode 0600), truncating it to content. C_ERR with errno set.
int rewriteConfigOverwriteFile(const char *configfile, sds content);
// The whole rewrite of path. C_ERR with errno set on failure.
int rewriteConfig(const char *path);
