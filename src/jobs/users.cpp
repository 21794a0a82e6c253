/*
 * Holds the named users, checks their passwords and rights, and paces and logs failed logins. A
 * definition from a config line or USER SET goes through usersSet, which parses it whole before it
 * touches the name-ordered list; usersConfigLine turns a user back into words the same parser
 * accepts. usersAuthenticate tries a cheap keyed digest first and the slow hash second. Pacing
 * works on a fixed table of addresses, separate from the users: authThrottleReserve hands out
 * waiting times and authThrottleFailed lengthens them. The list, the digest key and the address
 * table are file-level variables without locks, so calls must come from one thread.
 */
#include "users.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "adlist.h"
#include "anet.h"
#include "config.h"
#include "debug.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "util.h"
#include "zmalloc.h"

static constexpr size_t USER_SALT_LEN = 16;
static constexpr size_t USER_HASH_LEN = 32;
static constexpr const char *USER_HASH_PREFIX = "pbkdf2-sha256$";
// Stored hashes from a file may ask for more work; bounded so one line
// cannot make every login take minutes.
static constexpr long long USER_HASH_ITERATIONS_MAX = 10000000;

// One named user. The password itself is never kept: only its salted slow
// hash and, once it has been given correctly, a keyed digest of it so that
// repeated logins (a pool reconnecting) do not pay the slow hash again.
struct serverUser {
    sds name;
    unsigned char salt[USER_SALT_LEN];
    unsigned char hash[USER_HASH_LEN];
    long long iterations;
    unsigned char known[USER_HASH_LEN]; // keyed digest of the last password that matched
    // False until a slow-hash match fills `known`, and again after usersSet stores a new secret.
    // `known` must not be compared while this is false.
    bool has_known;
    uint8_t groups;                     // CMD_GROUP_* bits
    sds *queues;                        // glob patterns
    int numqueues;
    bool every_queue;                   // one pattern is "*"
};

// Users in name order; few enough that a walk is cheaper than a table.
static list *users_list = nullptr;
// Key of the "known password" digests: random per process, never shown.
static unsigned char known_key[32];
static bool known_key_ready = false;

// Created on first use, so config directives can add users without a separate init call having
// run.
static list *usersList() {
    if (users_list == nullptr) {
        users_list = listCreate();
    }
    return users_list;
}

// ---------------------------------------------------------------------------
// Groups.

struct groupName {
    const char *name;
    uint8_t bits;
};

// Read in both directions: parseGroups maps names to bits, usersGroupName and catGroups map bits
// to names. The order here is also the order in which catGroups prints.
static const groupName group_names[] = {
    {"produce", CMD_GROUP_PRODUCE},       {"consume", CMD_GROUP_CONSUME},
    {"inspect", CMD_GROUP_INSPECT},       {"administer", CMD_GROUP_ADMINISTER},
    {"dangerous", CMD_GROUP_DANGEROUS},   {"all", CMD_GROUP_ALL},
    {"none", 0},
};

// Matches the whole value, not single bits: a combination that has no row of its own comes back as
// "none", just like zero. Use catGroups for a mixed set.
const char *usersGroupName(uint8_t group) {
    for (const groupName &g : group_names) {
        if (g.bits == group) {
            return g.name;
        }
    }
    return "none";
}

// Parses "produce,consume"; false on an unknown name.
static bool parseGroups(const char *text, uint8_t *out) {
    uint8_t bits = 0;
    const char *p = text;
    while (true) {
        // Takes one comma-separated piece per pass. For "produce,consume" the first piece has
        // length 7 and p then moves to "consume". An empty piece, as in "produce,", has length 0,
        // matches no name and fails the whole text.
        const char *end = strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        bool found = false;
        for (const groupName &g : group_names) {
            // Both tests are needed: comparing only len characters would let the piece "in" pass
            // as "inspect".
            if (strlen(g.name) == len && strncasecmp(g.name, p, len) == 0) {
                bits |= g.bits;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    *out = bits;
    return true;
}

// The full set and the empty set get their own words first; the loop then skips those two rows, so
// a partial set is printed as single groups joined by commas. parseGroups reads each of these
// forms back.
static sds catGroups(sds s, uint8_t groups) {
    if (groups == CMD_GROUP_ALL) {
        return sdscat(s, "all");
    }
    if (groups == 0) {
        return sdscat(s, "none");
    }
    bool first = true;
    for (const groupName &g : group_names) {
        if (g.bits != 0 && g.bits != CMD_GROUP_ALL && (groups & g.bits)) {
            if (!first) {
                s = sdscatlen(s, ",", 1);
            }
            s = sdscat(s, g.name);
            first = false;
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// Passwords.

static void slowHash(const char *pass, size_t len, const unsigned char *salt, long long iterations,
                     unsigned char *out) {
    // The cast of the iteration count relies on the limit in parseStoredHash: 10000000 fits an
    // int, while an unbounded long long might not.
    int ok = PKCS5_PBKDF2_HMAC(pass, static_cast<int>(len), salt, static_cast<int>(USER_SALT_LEN),
                               static_cast<int>(iterations), EVP_sha256(), static_cast<int>(USER_HASH_LEN), out);
    serverAssert(ok == 1);
}

// One HMAC instead of many hash rounds makes a repeated login cheap. The key is drawn at the first
// call and then stays the same, because a changed key would make the digests already held in
// `known` useless.
static void knownDigest(const char *pass, size_t len, unsigned char *out) {
    if (!known_key_ready) {
        serverAssert(RAND_bytes(known_key, sizeof(known_key)) == 1);
        known_key_ready = true;
    }
    unsigned int outlen = 0;
    serverAssert(HMAC(EVP_sha256(), known_key, sizeof(known_key), reinterpret_cast<const unsigned char *>(pass), len,
                      out, &outlen) != nullptr &&
                 outlen == USER_HASH_LEN);
}

static sds catHex(sds s, const unsigned char *p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        char pair[2] = {digits[p[i] >> 4], digits[p[i] & 15]};
        s = sdscatlen(s, pair, 2);
    }
    return s;
}

// Accepts exactly two digits per output byte, in either case. For "4a" the even position stores
// 0x40 and the odd one adds 0x0a, giving 0x4a. On a bad digit `out` is left partly written, so
// callers must discard it when this returns false.
static bool parseHex(const char *p, size_t len, unsigned char *out, size_t outlen) {
    if (len != outlen * 2) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        char ch = p[i];
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else {
            return false;
        }
        if (i % 2 == 0) {
            out[i / 2] = static_cast<unsigned char>(v << 4);
        } else {
            out[i / 2] = static_cast<unsigned char>(out[i / 2] | v);
        }
    }
    return true;
}

// Writes prefix, iteration count, 32 hex digits of salt and 64 of hash, separated by '$'.
// parseStoredHash reads exactly this layout, so the two have to change together.
static sds catStoredHash(sds s, const serverUser *u) {
    s = sdscatprintf(s, "%s%lld$", USER_HASH_PREFIX, u->iterations);
    s = catHex(s, u->salt, USER_SALT_LEN);
    s = sdscatlen(s, "$", 1);
    return catHex(s, u->hash, USER_HASH_LEN);
}

// Reads the stored form into salt, hash and iterations.
static bool parseStoredHash(const char *text, unsigned char *salt, unsigned char *hash, long long *iterations) {
    size_t plen = strlen(USER_HASH_PREFIX);
    if (strncmp(text, USER_HASH_PREFIX, plen) != 0) {
        return false;
    }
    const char *p = text + plen;
    const char *d1 = strchr(p, '$');
    if (d1 == nullptr) {
        return false;
    }
    const char *d2 = strchr(d1 + 1, '$');
    if (d2 == nullptr) {
        return false;
    }
    long long iter;
    // At least one round is required, and the upper limit applies here because this count comes
    // from text and is run again at logins.
    if (!string2ll(p, static_cast<size_t>(d1 - p), &iter) || iter < 1 || iter > USER_HASH_ITERATIONS_MAX) {
        return false;
    }
    // The lengths must match exactly: the salt is whatever lies between the two '$' signs, the
    // hash runs to the end of the text, so trailing characters make it fail.
    if (!parseHex(d1 + 1, static_cast<size_t>(d2 - d1 - 1), salt, USER_SALT_LEN) ||
        !parseHex(d2 + 1, strlen(d2 + 1), hash, USER_HASH_LEN)) {
        return false;
    }
    *iterations = iter;
    return true;
}

// Draws a new salt at each call, so hashing the same password twice gives two different texts. The
// temporary user only carries the values to catStoredHash and never enters the list.
sds usersHashPassword(const char *pass, size_t len) {
    serverUser u = {};
    serverAssert(RAND_bytes(u.salt, USER_SALT_LEN) == 1);
    u.iterations = USER_HASH_ITERATIONS;
    slowHash(pass, len, u.salt, u.iterations, u.hash);
    return catStoredHash(sdsempty(), &u);
}

serverUser *usersAuthenticate(const char *name, size_t namelen, const char *pass, size_t passlen) {
    serverUser *u = usersLookup(name, namelen);
    unsigned char digest[USER_HASH_LEN];
    knownDigest(pass, passlen, digest);
    // Fast path: the same password as at the last successful slow check gives the same digest. The
    // comparison takes constant time, so it does not reveal how many leading bytes agree.
    if (u != nullptr && u->has_known && CRYPTO_memcmp(digest, u->known, USER_HASH_LEN) == 0) {
        return u;
    }
    // An unknown name costs the same slow hash as a wrong password, so the
    // time taken does not tell which names exist.
    static const unsigned char dummy_salt[USER_SALT_LEN] = {};
    unsigned char computed[USER_HASH_LEN];
    slowHash(pass, passlen, u != nullptr ? u->salt : dummy_salt,
             u != nullptr ? u->iterations : USER_HASH_ITERATIONS, computed);
    if (u == nullptr || CRYPTO_memcmp(computed, u->hash, USER_HASH_LEN) != 0) {
        return nullptr;
    }
    // Only reached after the slow hash matched, so `known` never holds the digest of a wrong
    // password.
    memcpy(u->known, digest, USER_HASH_LEN);
    u->has_known = true;
    return u;
}

// ---------------------------------------------------------------------------
// The table.

serverUser *usersLookup(const char *name, size_t len) {
    listIter li;
    listRewind(usersList(), &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *u = static_cast<serverUser *>(listNodeValue(ln));
        // Names are compared by length and bytes, so case matters: "Bob" and "bob" are two users.
        if (sdslen(u->name) == len && memcmp(u->name, name, len) == 0) {
            return u;
        }
    }
    return nullptr;
}

size_t usersCount() {
    return listLength(usersList());
}

// A null user stands for the unnamed default login, which is why validUserName refuses "default"
// in any case: a reply with that name would otherwise be ambiguous.
const char *userName(const serverUser *u) {
    return u != nullptr ? u->name : "default";
}

static void freeQueues(sds *queues, int n) {
    for (int j = 0; j < n; j++) {
        sdsfree(queues[j]);
    }
    zfree(queues);
}

// The caller must first unlink the user and clear the client pointers to it, as usersDelete does.
// The strings are freed before the wipe, since the wipe also destroys the pointers to them; it
// removes salt, hash and digest from memory before the block is given back.
static void freeUser(serverUser *u) {
    sdsfree(u->name);
    freeQueues(u->queues, u->numqueues);
    OPENSSL_cleanse(u, sizeof(*u));
    zfree(u);
}

// Rejects spaces and control bytes, so a name is one visible word; bytes from 0x80 up are allowed.
static bool validUserName(sds name) {
    if (sdslen(name) == 0 || sdslen(name) > 128 || strcasecmp(name, "default") == 0) {
        return false;
    }
    for (size_t i = 0; i < sdslen(name); i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch <= ' ' || ch == 0x7f) {
            return false;
        }
    }
    return true;
}

static void linkInNameOrder(serverUser *u) {
    list *l = usersList();
    listIter li;
    listRewind(l, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *other = static_cast<serverUser *>(listNodeValue(ln));
        // Inserts before the first name that sorts later in byte order, so capitals come before
        // small letters. When there is none, the user goes to the tail.
        if (strcmp(other->name, u->name) > 0) {
            listInsertNode(l, ln, u, 0);
            return;
        }
    }
    listAddNodeTail(l, u);
}

// The fields of a user definition, parsed before anything changes.
struct userFields {
    bool has_secret = false;
    unsigned char salt[USER_SALT_LEN];
    unsigned char hash[USER_HASH_LEN];
    long long iterations = 0;
    bool has_groups = false;
    uint8_t groups = 0;
    int queues_from = -1; // index of the first queue pattern, -1: none given
};

// Null when the words parse, else the error text (valid until the next call).
static const char *parseUserFields(int argc, sds *argv, userFields *fields) {
    static char err[256];
    for (int j = 0; j < argc; j++) {
        const char *word = argv[j];
        // A keyword in last place has no value and falls through to the syntax error, so the `++j`
        // reads below stay inside the array.
        bool has_value = j + 1 < argc;
        bool is_password = strcasecmp(word, "password") == 0;
        if ((is_password || strcasecmp(word, "hash") == 0) && has_value) {
            // Catches a second secret of either kind, so "password x hash y" is refused and
            // neither silently wins.
            if (fields->has_secret) {
                return "give one password or one hash";
            }
            sds value = argv[++j];
            if (is_password) {
                if (sdslen(value) == 0 || sdslen(value) > static_cast<size_t>(CONFIG_AUTHPASS_MAX_LEN)) {
                    return "the password must be 1 to 512 bytes";
                }
                serverAssert(RAND_bytes(fields->salt, USER_SALT_LEN) == 1);
                fields->iterations = USER_HASH_ITERATIONS;
                slowHash(value, sdslen(value), fields->salt, fields->iterations, fields->hash);
            } else if (!parseStoredHash(value, fields->salt, fields->hash, &fields->iterations)) {
                return "invalid hash (expected pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>)";
            }
            fields->has_secret = true;
        } else if (strcasecmp(word, "groups") == 0 && has_value) {
            if (!parseGroups(argv[++j], &fields->groups)) {
                snprintf(err, sizeof(err),
                         "unknown group in '%.100s' (produce, consume, inspect, administer, dangerous, all, none)",
                         argv[j]);
                return err;
            }
            fields->has_groups = true;
        } else if (strcasecmp(word, "queues") == 0 && has_value) {
            // Everything after "queues" is a pattern, even a word such as "groups", so this field
            // has to come last. has_value guarantees at least one pattern.
            fields->queues_from = j + 1;
            return nullptr;
        } else {
            snprintf(err, sizeof(err), "syntax error near '%.100s' (password, hash, groups or queues expected)",
                     word);
            return err;
        }
    }
    return nullptr;
}

// Replaces the old patterns instead of adding to them, and copies the new ones, since the caller
// keeps its argument strings. every_queue is worked out again from scratch, so dropping "*" from
// the list also takes the shortcut away.
static void setUserQueues(serverUser *u, int n, const sds *patterns) {
    freeQueues(u->queues, u->numqueues);
    u->numqueues = n;
    u->queues = static_cast<sds *>(zmalloc(sizeof(sds) * static_cast<size_t>(n)));
    u->every_queue = false;
    for (int j = 0; j < n; j++) {
        u->queues[j] = sdsdup(patterns[j]);
        if (strcmp(u->queues[j], "*") == 0) {
            u->every_queue = true;
        }
    }
}

const char *usersSet(sds name, int argc, sds *argv) {
    if (!validUserName(name)) {
        return "invalid user name (1 to 128 bytes without spaces or control characters; 'default' is reserved)";
    }
    userFields fields;
    // Every check that can fail runs before the first write to a user, so an error return leaves
    // an existing user as it was and adds no half-made one.
    const char *err = parseUserFields(argc, argv, &fields);
    if (err != nullptr) {
        return err;
    }
    serverUser *u = usersLookup(name, sdslen(name));
    if (u == nullptr && !fields.has_secret) {
        return "a new user needs a password or a hash";
    }
    if (u == nullptr && usersCount() >= USERS_MAX) {
        return "too many users";
    }
    bool created = u == nullptr;
    if (created) {
        // A new user has no group and every queue until told otherwise.
        u = static_cast<serverUser *>(zcalloc(sizeof(serverUser)));
        u->name = sdsdup(name);
        u->queues = static_cast<sds *>(zmalloc(sizeof(sds)));
        u->queues[0] = sdsnew("*");
        u->numqueues = 1;
        u->every_queue = true;
    }
    if (fields.has_secret) {
        memcpy(u->salt, fields.salt, USER_SALT_LEN);
        memcpy(u->hash, fields.hash, USER_HASH_LEN);
        u->iterations = fields.iterations;
        // Forgets the digest of the previous password; otherwise the fast path in
        // usersAuthenticate would go on accepting it after the change.
        u->has_known = false;
    }
    // Fields not given keep their value: setting only the groups of an existing user leaves its
    // password and queues alone. A new user starts with zero bits from zcalloc, which means no
    // group.
    if (fields.has_groups) {
        u->groups = fields.groups;
    }
    if (fields.queues_from >= 0) {
        setUserQueues(u, argc - fields.queues_from, argv + fields.queues_from);
    }
    if (created) {
        // Linked only once complete; the count in server state is refreshed after that so it
        // includes the new user.
        linkInNameOrder(u);
        server.named_users = static_cast<unsigned int>(usersCount());
    }
    return nullptr;
}

bool usersDelete(sds name) {
    list *l = usersList();
    listIter li;
    listRewind(l, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *u = static_cast<serverUser *>(listNodeValue(ln));
        if (sdslen(u->name) != sdslen(name) || memcmp(u->name, name, sdslen(name)) != 0) {
            continue;
        }
        // Its sessions end with it: logged out at once, closed by the cron.
        listIter ci;
        listRewind(server.clients, &ci);
        listNode *cn;
        while ((cn = listNext(&ci)) != nullptr) {
            auto *c = static_cast<client *>(listNodeValue(cn));
            // Each client that points to this user has to be detached before freeUser below, or it
            // would keep a pointer to freed memory.
            if (c->user != u) {
                continue;
            }
            c->user = nullptr;
            c->authenticated = 0;
            // The client deleting its own user still gets its reply; it is
            // logged out, like after a failed AUTH.
            if (c != server.current_client) {
                c->flags |= CLIENT_CLOSE_AFTER_REPLY;
                // The asynchronous form only schedules the close, so the client list is not
                // changed while this loop walks it.
                freeClientAsync(c);
            }
        }
        // The list has no free method, so removing the node leaves the user intact; freeUser then
        // releases it. Returning right after also means the iterator is not used again.
        listDelNode(l, ln);
        freeUser(u);
        server.named_users = static_cast<unsigned int>(usersCount());
        return true;
    }
    return false;
}

// Walks the list to position i, which must be below usersCount(); anything else stops at the
// assert.
static serverUser *userAt(size_t i) {
    listNode *ln = listIndex(usersList(), static_cast<long>(i));
    serverAssert(ln != nullptr);
    return static_cast<serverUser *>(listNodeValue(ln));
}

// A word as sdssplitargs reads it back: quoted only when it must be.
static sds catWord(sds s, const char *p, size_t len) {
    // An empty word counts as not plain, because without quotes it would vanish from the line and
    // shift the words after it.
    bool plain = len > 0;
    for (size_t i = 0; i < len && plain; i++) {
        unsigned char ch = static_cast<unsigned char>(p[i]);
        plain = ch > ' ' && ch < 0x7f && ch != '"' && ch != '\'' && ch != '\\';
    }
    return plain ? sdscatlen(s, p, len) : sdscatrepr(s, p, len);
}

static sds catQueues(sds s, const serverUser *u) {
    for (int j = 0; j < u->numqueues; j++) {
        if (j > 0) {
            s = sdscatlen(s, " ", 1);
        }
        s = catWord(s, u->queues[j], sdslen(u->queues[j]));
    }
    return s;
}

// Meant for display, so the hash is left out; usersConfigLine is the form that includes it.
sds usersDescribe(size_t i) {
    const serverUser *u = userAt(i);
    sds s = catWord(sdsempty(), u->name, sdslen(u->name));
    s = catGroups(sdscat(s, " groups="), u->groups);
    return catQueues(sdscat(s, " queues="), u);
}

sds usersConfigLine(size_t i) {
    const serverUser *u = userAt(i);
    sds s = catWord(sdsnew("user "), u->name, sdslen(u->name));
    s = catStoredHash(sdscat(s, " hash "), u);
    s = catGroups(sdscat(s, " groups "), u->groups);
    // The queues go last because parseUserFields takes every word after "queues" as a pattern; a
    // field written behind them would be read back as a queue name.
    return catQueues(sdscat(s, " queues "), u);
}

// ---------------------------------------------------------------------------
// Rights.

bool userHasGroup(const serverUser *u, uint8_t group) {
    // A mask of several bits needs all of them: with only some of the bits held the comparison
    // fails. `u` must not be null unless `group` is CMD_GROUP_ALWAYS.
    return group == CMD_GROUP_ALWAYS || (u->groups & group) == group;
}

bool userMayUseQueue(const serverUser *u, const char *queue, size_t len) {
    if (u->every_queue) {
        return true;
    }
    for (int j = 0; j < u->numqueues; j++) {
        // One matching pattern is enough, and the final 0 keeps the match case-sensitive.
        if (stringmatchlen(u->queues[j], sdslen(u->queues[j]), queue, len, 0)) {
            return true;
        }
    }
    return false;
}

// True only when one pattern is literally "*". Patterns that together happen to cover all names,
// or "**", do not count.
bool userMayUseEveryQueue(const serverUser *u) {
    return u->every_queue;
}

// ---------------------------------------------------------------------------
// Slowing down guesses.

// Delay after the n-th recent failure of an address: 25 ms doubling to 1 s.
static constexpr long long AUTH_DELAY_FIRST_MS = 25;
static constexpr long long AUTH_DELAY_MAX_MS = 1000;
// Failures of an address are forgotten after this long without one.
static constexpr long long AUTH_FORGET_MS = 60000;
// Addresses remembered; the one idle longest is reused first.
static constexpr size_t AUTH_ADDRESSES = 1024;

struct authAddress {
    char ip[NET_IP_STR_LEN];
    int failures;             // recent failures
    long long last_failure;   // ms
    long long next_slot;      // ms: when the next attempt may be checked
};

static authAddress auth_addresses[AUTH_ADDRESSES];

// The key an address is paced under. An IPv6 host usually holds a whole
// /64, so its addresses count as one; IPv4 addresses stand for themselves.
static void addressKey(const char *ip, char *out, size_t outlen) {
    struct in6_addr a6;
    // Mapped IPv4 addresses are left out because they all share the same first 64 bits; clearing
    // the rest would put every IPv4 client under one key. Text that does not parse as IPv6 is used
    // as it stands.
    if (inet_pton(AF_INET6, ip, &a6) == 1 && !IN6_IS_ADDR_V4MAPPED(&a6)) {
        memset(a6.s6_addr + 8, 0, 8);
        if (inet_ntop(AF_INET6, &a6, out, static_cast<socklen_t>(outlen)) != nullptr) {
            return;
        }
    }
    snprintf(out, outlen, "%s", ip);
}

// Takes the later of the two times, because authThrottleReserve moves next_slot without a new
// failure; an address with attempts still waiting must not look idle.
static long long lastUse(const authAddress &a) {
    return a.last_failure > a.next_slot ? a.last_failure : a.next_slot;
}

static authAddress *authAddressFor(const char *addr, long long now_ms, bool create) {
    char ip[NET_IP_STR_LEN];
    addressKey(addr, ip, sizeof(ip));
    authAddress *victim = nullptr;
    for (authAddress &a : auth_addresses) {
        if (a.ip[0] != '\0' && strcmp(a.ip, ip) == 0) {
            // The count is cleared only when the last failure is over 60 s old and no reserved
            // slot lies ahead. Otherwise a queue of waiting attempts could lose its pace halfway.
            if (now_ms - a.last_failure > AUTH_FORGET_MS && a.next_slot <= now_ms) {
                a.failures = 0;
            }
            return &a;
        }
        // Picks the entry to reuse while searching: an empty one wins over a used one, and among
        // used ones the smallest lastUse wins. The victim is overwritten only if the address was
        // not found and `create` is set.
        if (victim == nullptr || (victim->ip[0] != '\0' && (a.ip[0] == '\0' || lastUse(a) < lastUse(*victim)))) {
            victim = &a;
        }
    }
    if (!create) {
        return nullptr;
    }
    snprintf(victim->ip, sizeof(victim->ip), "%s", ip);
    victim->failures = 0;
    victim->last_failure = 0;
    victim->next_slot = 0;
    return victim;
}

// Gives 25 ms for 1 failure, 50 for 2, 100 for 3 and 800 for 6; the 7th would give 1600 and is cut
// to 1000. The loop stops once the maximum is reached, so a large count can't overflow the value.
static long long authDelayFor(int failures) {
    if (failures <= 0) {
        return 0;
    }
    long long d = AUTH_DELAY_FIRST_MS;
    for (int j = 1; j < failures && d < AUTH_DELAY_MAX_MS; j++) {
        d *= 2;
    }
    return d < AUTH_DELAY_MAX_MS ? d : AUTH_DELAY_MAX_MS;
}

// Returns how long the attempt must wait in milliseconds, 0 for at once, or -1 when the wait would
// exceed AUTH_HOLD_MAX_MS. It looks up without creating, so an address with no failure takes no
// table entry.
long long authThrottleReserve(const char *ip, long long now_ms) {
    authAddress *a = authAddressFor(ip, now_ms, false);
    if (a == nullptr || a->failures == 0) {
        return 0;
    }
    // With 3 failures and next_slot 100 ms ahead, this attempt waits 100 ms and the next one 200
    // ms. A refused attempt returns before next_slot moves, so it does not push the queue further
    // back.
    long long slot = a->next_slot > now_ms ? a->next_slot : now_ms;
    if (slot - now_ms > AUTH_HOLD_MAX_MS) {
        return -1;
    }
    // Each waiting attempt takes its own slot, so parallel connections from
    // one address are checked one after another at the address's pace.
    a->next_slot = slot + authDelayFor(a->failures);
    return slot - now_ms;
}

void authThrottleFailed(const char *ip, long long now_ms) {
    authAddress *a = authAddressFor(ip, now_ms, true);
    a->failures++;
    a->last_failure = now_ms;
    long long earliest = now_ms + authDelayFor(a->failures);
    // next_slot only moves forward: slots already handed to waiting attempts may reach past
    // `earliest`, and setting it back would let a later attempt share their time.
    if (a->next_slot < earliest) {
        a->next_slot = earliest;
    }
}

static long long log_unreported = 0;
static mstime_t log_last = 0;
static char log_peer[NET_PEER_ID_LEN];

// Reports the peer of the latest failure together with the count since the last report, then
// resets both the count and the clock.
static void authLogFailures() {
    serverLog(LL_WARNING, "Failed AUTH from %s (%lld failed attempts since the last report)", log_peer,
              log_unreported);
    log_unreported = 0;
    log_last = mstime();
}

// Writes at most one line per second however many attempts fail. After a report, 50 failures
// within the same second are only counted, and the total appears in a later line.
void authNoteFailureForLog(const char *peer) {
    log_unreported++;
    snprintf(log_peer, sizeof(log_peer), "%s", peer);
    if (mstime() - log_last >= 1000) {
        authLogFailures();
    }
}

// Needs to be called from time to time: when failures stop within a second of the last report,
// nothing else would write the remaining count.
void authFlushFailureLog() {
    if (log_unreported > 0 && mstime() - log_last >= 1000) {
        authLogFailures();
    }
}

// ---------------------------------------------------------------------------
// Configuration and the USER command.

const char *usersApplyDirective(int argc, sds *argv) {
    // user <name> fields...
    return usersSet(argv[1], argc - 2, argv + 2);
}

void usersRewriteConfig(rewriteConfigState *state) {
    // Marked before the loop, so the directive counts as handled even when no user is left and no
    // line is written.
    rewriteConfigMarkAsProcessed(state, "user");
    for (size_t i = 0; i < usersCount(); i++) {
        rewriteConfigRewriteLine(state, "user", usersConfigLine(i), 1);
    }
}

static bool argIs(robj *arg, const char *word) {
    return sdsEncodedObject(arg) && strcasecmp(objectSds(arg), word) == 0;
}

// Tells whether argument j is the word after "password" or "hash" in USER SET; slowlogCreateEntry
// asks it for each argument. The shortest such request has five words, hence the limit on argc.
bool userRequestArgIsSecret(robj **argv, int argc, int j) {
    if (argc < 5 || !argIs(argv[0], "user") || !argIs(argv[1], "set")) {
        return false;
    }
    for (int k = 3; k < j; k++) {
        // Words behind "queues" are patterns, so a queue called "password" does not hide the
        // pattern after it. This follows the rule in parseUserFields.
        if (argIs(argv[k], "queues")) {
            return false;
        }
        if (argIs(argv[k], "password") || argIs(argv[k], "hash")) {
            if (k + 1 == j) {
                return true;
            }
            // Steps over the value, so a password that is itself the word "hash" is not taken for
            // a keyword.
            k++;
        }
    }
    return false;
}

static bool subIs(client *c, const char *name) {
    return c->argc >= 2 && strcasecmp(objectSds(c->argv[1]), name) == 0;
}

uint8_t userCommandGroup(client *c) {
    // Looks at the subcommand only. A wrong number of arguments is reported later by userCommand,
    // and an unknown subcommand needs the full set of rights.
    if (subIs(c, "whoami")) {
        return CMD_GROUP_ALWAYS;
    }
    if (subIs(c, "list")) {
        return CMD_GROUP_ADMINISTER;
    }
    // SET and DEL hand out rights: only a holder of every right may.
    return CMD_GROUP_ALL;
}

void userCommand(client *c) {
    if (subIs(c, "whoami") && c->argc == 2) {
        addReplyBulkCString(c, userName(c->user));
    } else if (subIs(c, "list") && c->argc == 2) {
        addReplyMultiBulkLen(c, static_cast<long>(usersCount()));
        for (size_t i = 0; i < usersCount(); i++) {
            addReplyBulkSds(c, usersDescribe(i));
        }
    } else if (subIs(c, "del") && c->argc == 3) {
        addReply(c, usersDelete(objectSds(c->argv[2])) ? shared.cone : shared.czero);
    } else if (subIs(c, "set") && c->argc >= 3) {
        // A borrowed view of the argument strings in the form usersSet expects. usersSet copies
        // what it keeps, so only the array is freed afterwards.
        sds *words = static_cast<sds *>(zmalloc(sizeof(sds) * static_cast<size_t>(c->argc)));
        for (int j = 0; j < c->argc; j++) {
            words[j] = objectSds(c->argv[j]);
        }
        const char *err = usersSet(words[2], c->argc - 3, words + 3);
        zfree(words);
        // The text may sit in the static buffer of parseUserFields, so it is sent before another
        // definition is parsed.
        if (err != nullptr) {
            addReplyErrorFormat(c, "%s", err);
        } else {
            addReply(c, shared.ok);
        }
    } else {
        addReplyError(c, "Unknown subcommand or wrong number of arguments. Try USER SET, DEL, LIST or WHOAMI.");
    }
}
