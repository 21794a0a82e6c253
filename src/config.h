#pragma once
// Configuration: the text grammar shared by the configuration file and the
// command-line options (lines of a directive name and its arguments), the
// enumeration tables that map option words to values, and the loading that
// applies every line to the global `server`. Start-up errors end the process:
// a bad line through the fatal report on standard error, an unreadable file
// and a failing "dir" through the log; both exit with status 1.
//
// Main thread only, before initServer: directives write `server` directly and
// "dir" changes the working directory of the process.

#include <climits>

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
// the error text. A requirepass line shows the directive name followed by
// "<redacted>" instead of the password. The caller frees the result.
[[nodiscard]] sds configFatalReport(int linenum, const char *line, const char *err);
