#pragma once
// The slow log: the most recent commands whose execution took at least
// `slowlog_log_slower_than` microseconds, newest first, with their arguments
// shortened. Main thread only. The list lives in `server.slowlog` and owns
// its entries; an entry holds one reference to each stored argument.

#include <ctime>

struct client;
struct tarnexObject;

// Arguments kept per entry; a longer vector keeps the first 31 and a note of
// how many were left out.
inline constexpr int SLOWLOG_ENTRY_MAX_ARGC = 32;
// Bytes kept of one string argument; longer ones end with a note of the cut.
inline constexpr int SLOWLOG_ENTRY_MAX_STRING = 128;

struct slowlogEntry {
    tarnexObject **argv; // stored arguments, one reference each
    int argc;            // at most SLOWLOG_ENTRY_MAX_ARGC
    long long id;        // unique, growing across SLOWLOG RESET
    long long duration;  // microseconds
    time_t time;         // Unix time of the entry's creation
};

// Creates the empty log and resets the identifier; called once at start-up.
void slowlogInit();
// Records the command when logging is on and `duration` (microseconds)
// reaches the threshold, then trims the log to `slowlog_max_len`.
void slowlogPushEntryIfNeeded(tarnexObject **argv, int argc, long long duration);
// Builds an entry from the argument vector, shortening it; the arguments of
// AUTH are stored redacted so no password can be read back.
slowlogEntry *slowlogCreateEntry(tarnexObject **argv, int argc, long long duration);
// Releases the argument references, the array and the entry (list callback).
void slowlogFreeEntry(void *septr);
// Removes every entry, from the tail.
void slowlogReset();
// SLOWLOG GET [count] | LEN | RESET.
void slowlogCommand(client *c);
