#pragma once
// Named users and their rights, and the bookkeeping that slows down password
// guessing. Owns the user table (each user: a name, a salted slow hash of its
// password, the command groups it may run and the queue-name patterns its
// job commands may touch) and the table of recent AUTH failures per address.
// The default user is not in the table: it is requirepass, with every right.
// Clients point at their user (client.user); a user is freed only after
// every client logged in as it has been closed (USER DEL closes them).
//
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "sds.h"

struct client;
struct rewriteConfigState;
struct tarnexObject;

// The command groups (CMD_GROUP_*) and queue positions (CMD_QUEUES_*) of
// the command rows are declared with the rows, in server.h.

// A user as dispatch sees it.
struct serverUser;

// Most named users; USER SET refuses more.
inline constexpr size_t USERS_MAX = 10000;
// Cost of the password hash (PBKDF2-HMAC-SHA256 iterations).
inline constexpr int USER_HASH_ITERATIONS = 10000;

// ---------------------------------------------------------------------------
// The table.

// Creates or changes the user from the words after its name:
//   [password <clear> | hash <stored>] [groups <g,g,...>] [queues <pattern> ...]
// A new user needs a password or a hash; words not given keep their value
// (a new user: no groups, every queue). Null on success, else the error text
// (valid until the next call) and nothing changed.
[[nodiscard]] const char *usersSet(sds name, int argc, sds *argv);
// Frees the user after closing every client logged in as it; false when no
// such user exists.
bool usersDelete(sds name);
[[nodiscard]] serverUser *usersLookup(const char *name, size_t len);
[[nodiscard]] size_t usersCount();
// "name groups=produce,consume queues=orders.* mail" for user i, in name
// order; never the password or its hash. The caller frees it.
// REQUIRES: i < usersCount().
[[nodiscard]] sds usersDescribe(size_t i);
// The configuration line of user i ("user <name> hash <stored> groups ...
// queues ..."), names and patterns quoted where needed. The caller frees it.
[[nodiscard]] sds usersConfigLine(size_t i);
[[nodiscard]] const char *userName(const serverUser *u);

// ---------------------------------------------------------------------------
// Passwords.

// The stored form of a fresh salted hash of pass:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>". The caller frees it.
[[nodiscard]] sds usersHashPassword(const char *pass, size_t len);
// The user whose name and password match, or null. The slow hash runs for a
// wrong password and for an unknown name alike; a password that matched once
// is recognised again by a keyed digest without the slow hash.
[[nodiscard]] serverUser *usersAuthenticate(const char *name, size_t namelen, const char *pass, size_t passlen);

// ---------------------------------------------------------------------------
// Rights.

// Whether u may run commands of group (CMD_GROUP_ALWAYS: always).
[[nodiscard]] bool userHasGroup(const serverUser *u, uint8_t group);
// Whether u's queue patterns admit the queue name.
[[nodiscard]] bool userMayUseQueue(const serverUser *u, const char *queue, size_t len);
// Whether u may use every queue (its patterns include "*").
[[nodiscard]] bool userMayUseEveryQueue(const serverUser *u);
// The group name for a bit ("produce"), or "none".
[[nodiscard]] const char *usersGroupName(uint8_t group);

// ---------------------------------------------------------------------------
// Slowing down guesses. Every address gets a growing delay after each failed
// AUTH (forgotten after a quiet minute) and its attempts are taken one at a
// time at that pace, however many connections it opens. The addresses of an
// IPv6 /64 count as one.

// Longest an AUTH is held; an address whose queue of attempts is longer is
// refused at once.
inline constexpr long long AUTH_HOLD_MAX_MS = 10000;
// Failed attempts after which a connection is closed.
inline constexpr int AUTH_MAX_FAILURES_PER_CONNECTION = 5;
// Reserves the next attempt of the address: milliseconds to wait before
// checking it (0: at once), or -1 when the address has too many waiting.
[[nodiscard]] long long authThrottleReserve(const char *ip, long long now_ms);
// Records a failed attempt of the address.
void authThrottleFailed(const char *ip, long long now_ms);
// Counts a failure for the log: at most one line a second, and the cron
// (authFlushFailureLog) reports the rest, so every failure is counted.
void authNoteFailureForLog(const char *peer);
void authFlushFailureLog();

// ---------------------------------------------------------------------------
// Configuration and the USER command.

// The "user" directive: user <name> <fields ...> as for usersSet.
[[nodiscard]] const char *usersApplyDirective(int argc, sds *argv);
void usersRewriteConfig(rewriteConfigState *state);
// USER SET name fields... | DEL name | LIST | WHOAMI
void userCommand(client *c);
// True when argv[j] of the request is the password or hash of a USER SET:
// wherever requests are shown (monitors, the slow log) it is redacted.
[[nodiscard]] bool userRequestArgIsSecret(tarnexObject **argv, int argc, int j);
// The group USER needs for its subcommand (argv[1]).
[[nodiscard]] uint8_t userCommandGroup(client *c);
