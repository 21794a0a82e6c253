/*
 * Builds slow log entries from timed commands, keeps them in a bounded list and serves them to
 * clients. slowlogPushEntryIfNeeded compares a command's duration with the threshold, has
 * slowlogCreateEntry make a shortened, redacted record, puts it at the head and trims the tail.
 * slowlogCommand reads the same list from the head, so the newest entry comes first. slowlogInit
 * has to run before the others, since it creates the list they share.
 */
#include "slowlog.h"

#include <strings.h>

#include "adlist.h"
#include "config.h"
#include "networking.h"
#include "object.h"
#include "sds.h"
#include "server.h"
#include "users.h"
#include "zmalloc.h"

// The length test is needed because strcasecmp stops at a zero byte: a longer name that starts
// with "auth" and a zero byte would otherwise match.
static bool isAuthCommand(robj **argv, int argc) {
    if (argc < 1 || !sdsEncodedObject(argv[0])) {
        return false;
    }
    sds name = objectSds(argv[0]);
    return sdslen(name) == 4 && strcasecmp(name, "auth") == 0;
}

slowlogEntry *slowlogCreateEntry(robj **argv, int argc, long long duration) {
    auto *se = static_cast<slowlogEntry *>(zmalloc(sizeof(slowlogEntry)));
    int slargc = argc < SLOWLOG_ENTRY_MAX_ARGC ? argc : SLOWLOG_ENTRY_MAX_ARGC;
    se->argc = slargc;
    se->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * static_cast<size_t>(slargc)));
    // A password must never be readable from the log.
    bool redact = isAuthCommand(argv, argc);
    bool redact_value = configRequestSetsSecret(argv, argc);
    // The order of the tests matters: redaction comes before shortening, so a secret longer than
    // 128 bytes is replaced whole and its start is not kept.
    for (int j = 0; j < slargc; j++) {
        // With 40 arguments slargc is 32: slots 0 to 30 hold arguments and slot 31 says 9 more (40
        // - 32 + 1). Exactly 32 arguments fit without a note.
        if (slargc != argc && j == slargc - 1) {
            se->argv[j] = createObject(
                OBJ_STRING, sdscatprintf(sdsempty(), "... (%d more arguments)", argc - slargc + 1));
        } else if ((redact && j > 0) || (redact_value && j == 3) || userRequestArgIsSecret(argv, argc, j)) {
            se->argv[j] = createStringObject("(redacted)", 10);
        } else if (sdsEncodedObject(argv[j]) &&
                   sdslen(objectSds(argv[j])) > static_cast<size_t>(SLOWLOG_ENTRY_MAX_STRING)) {
            sds arg = objectSds(argv[j]);
            sds s = sdsnewlen(arg, SLOWLOG_ENTRY_MAX_STRING);
            s = sdscatprintf(s, "... (%lu more bytes)",
                             static_cast<unsigned long>(sdslen(arg) - SLOWLOG_ENTRY_MAX_STRING));
            se->argv[j] = createObject(OBJ_STRING, s);
        } else {
            // Short arguments are shared, not copied; the extra reference is the one
            // slowlogFreeEntry drops later.
            se->argv[j] = argv[j];
            incrRefCount(argv[j]);
        }
    }
    se->time = time(nullptr);
    se->duration = duration;
    se->id = server.slowlog_entry_id++;
    return se;
}

void slowlogFreeEntry(void *septr) {
    auto *se = static_cast<slowlogEntry *>(septr);
    for (int j = 0; j < se->argc; j++) {
        decrRefCount(se->argv[j]);
    }
    zfree(se->argv);
    zfree(se);
}

void slowlogInit() {
    server.slowlog = listCreate();
    server.slowlog_entry_id = 0;
    // Trimming and slowlogReset only call listDelNode; this callback is what releases the entries
    // themselves.
    listSetFreeMethod(server.slowlog, slowlogFreeEntry);
}

void slowlogPushEntryIfNeeded(robj **argv, int argc, long long duration) {
    // A negative threshold turns logging off and skips the trim too; zero records every command
    // passed in.
    if (server.slowlog_log_slower_than < 0) {
        return;
    }
    if (duration >= server.slowlog_log_slower_than) {
        listAddNodeHead(server.slowlog, slowlogCreateEntry(argv, argc, duration));
    }
    // Runs even when nothing was added, and loops, so a lowered slowlog_max_len takes effect at
    // the next call.
    while (listLength(server.slowlog) > server.slowlog_max_len) {
        listDelNode(server.slowlog, listLast(server.slowlog));
    }
}

void slowlogReset() {
    while (listLength(server.slowlog) > 0) {
        listDelNode(server.slowlog, listLast(server.slowlog));
    }
}

void slowlogCommand(client *c) {
    const char *sub = objectSds(c->argv[1]);
    if (c->argc == 2 && strcasecmp(sub, "reset") == 0) {
        slowlogReset();
        addReply(c, shared.ok);
        return;
    }
    if (c->argc == 2 && strcasecmp(sub, "len") == 0) {
        addReplyLongLong(c, static_cast<long long>(listLength(server.slowlog)));
        return;
    }
    if ((c->argc == 2 || c->argc == 3) && strcasecmp(sub, "get") == 0) {
        long count = 10;
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) {
            return;
        }
        // The array length is filled in after the loop, because the log may hold fewer entries
        // than asked for. The count is parsed before this, so a bad number yields just an error
        // reply.
        void *totentries = addDeferredMultiBulkLength(c);
        long sent = 0;
        listIter li;
        listRewind(server.slowlog, &li);
        listNode *ln;
        // A negative count asks for every entry.
        while ((count < 0 || sent < count) && (ln = listNext(&li)) != nullptr) {
            auto *se = static_cast<slowlogEntry *>(listNodeValue(ln));
            addReplyMultiBulkLen(c, 4);
            addReplyLongLong(c, se->id);
            addReplyLongLong(c, static_cast<long long>(se->time));
            addReplyLongLong(c, se->duration);
            addReplyMultiBulkLen(c, se->argc);
            for (int j = 0; j < se->argc; j++) {
                addReplyBulk(c, se->argv[j]);
            }
            sent++;
        }
        setDeferredMultiBulkLength(c, totentries, sent);
        return;
    }
    addReplyError(c, "Unknown SLOWLOG subcommand or wrong # of args. Try GET, RESET, LEN.");
}
