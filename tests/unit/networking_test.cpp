/*
 * Checks how the server queues replies and parses requests for one client, by calling the
 * networking functions directly and then looking at the client's own fields. Input is appended to
 * the query buffer by hand, and replies are read back from the reply buffer followed by the reply
 * list. The global server state is set up once and shared by the suite, while each test gets a
 * fresh client on a new socket pair. A test that changes shared state therefore has to leave it
 * fit for the tests after it, and loops that reuse a client must clear its leftovers between
 * rounds.
 */
#include "networking.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "zmalloc.h"

namespace {

// A server with its lists, loop and shared values, and one client on a
// socketpair whose far end the test never reads: replies stay in the
// client's buffers where the test can look at them.
class Networking : public ::testing::Test {
protected:
    // Runs once for the whole suite, so a change to the global server (limits, clock, command
    // names) outlives the test that makes it. Only the output limits of normal clients are put
    // back, in SetUp.
    static void SetUpTestSuite() {
        initServerConfig();
        initServerState(1024);
        server.verbosity = LL_WARNING + 1; // keep test output quiet
    }

    // A failed ASSERT here skips the test body but TearDown still runs, which is why the fixture
    // starts with c null and both descriptors at -1. The limits are restored because some tests
    // lower them far enough to get a later test's client closed.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c = createClient(fds[0]);
        ASSERT_NE(c, nullptr);
        server.client_obuf_limits[CLIENT_TYPE_NORMAL] = clientBufferLimitsDefaults[CLIENT_TYPE_NORMAL];
    }

    // A test that has already got its client freed must set c to null, or it would be freed twice
    // here. The queue is drained as well, so no client scheduled for closing is left for the next
    // test. Only the far end is closed here, since fds[0] was handed to createClient.
    void TearDown() override {
        if (c != nullptr) {
            freeClient(c);
        }
        freeClientsInAsyncFreeQueue();
        close(fds[1]);
    }

    // Everything queued for the client, buffer then chunks.
    std::string output() const {
        std::string out(c->buf, c->bufpos);
        listIter li;
        listRewind(c->reply, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            sds s = static_cast<sds>(listNodeValue(ln));
            // A node with a null value is a deferred length not filled in yet. It is spelled out
            // so that a forgotten one breaks the comparison instead of vanishing from the text.
            out.append(s ? std::string(s, sdslen(s)) : std::string("<placeholder>"));
        }
        return out;
    }

    // Shows how the list is split, which output() hides by joining everything. A deferred length
    // still unset counts as 0, and the buffer is not included.
    std::vector<size_t> chunkSizes() const {
        std::vector<size_t> sizes;
        listIter li;
        listRewind(c->reply, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            sds s = static_cast<sds>(listNodeValue(ln));
            sizes.push_back(s ? sdslen(s) : 0);
        }
        return sizes;
    }

    // The append may move the string, so the result has to be stored back. qb_pos is left alone,
    // which lets a second feed continue a request the parser has begun.
    void feed(const std::string &bytes) {
        c->querybuf = sdscatlen(c->querybuf, bytes.data(), bytes.size());
    }

    // Gives the arguments finished so far, so it is also useful after a parse that is still
    // waiting for bytes. Lengths come from sdslen, which keeps empty arguments and embedded line
    // ends intact.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        for (int j = 0; j < c->argc; j++) {
            sds s = static_cast<sds>(c->argv[j]->ptr);
            out.emplace_back(s, sdslen(s));
        }
        return out;
    }

    int fds[2] = {-1, -1};
    client *c = nullptr;
};

TEST_F(Networking, SmallRepliesGoToTheBufferAndLargeOnesWholeToTheList) {
    addReplyString(c, "abc", 3);
    addReplyString(c, "de", 2);
    EXPECT_EQ(c->bufpos, 5u);
    EXPECT_EQ(listLength(c->reply), 0u);

    // Does not fit the buffer's free part: one chunk, never split.
    std::string big(PROTO_REPLY_CHUNK_BYTES, 'x');
    // With 5 bytes already in the buffer, a reply of a full chunk size cannot fit. The 5 bytes
    // stay where they are and the new reply becomes the first list node.
    addReplyString(c, big.data(), big.size());
    EXPECT_EQ(c->bufpos, 5u);
    EXPECT_EQ(chunkSizes(), std::vector<size_t>{big.size()});

    // Once the list holds data, small replies follow it there; the full
    // chunk takes no more, so they start a new one and then coalesce.
    addReplyString(c, "f", 1);
    addReplyString(c, "g", 1);
    EXPECT_EQ(c->bufpos, 5u);
    EXPECT_EQ(chunkSizes(), (std::vector<size_t>{big.size(), 2}));
    EXPECT_EQ(c->reply_bytes, big.size() + 2);
    EXPECT_EQ(output(), "abcde" + big + "fg");
}

TEST_F(Networking, SmallAppendsCoalesceIntoTheLastChunkUpToItsLimit) {
    std::string fill(PROTO_REPLY_CHUNK_BYTES - 10, 'a');
    addReplyString(c, fill.data(), fill.size());       // buffer
    addReplyString(c, fill.data(), fill.size());       // first chunk
    // These 10 bytes go to the list although the buffer may still have room, because a non-empty
    // list must receive everything that follows or the replies would be sent out of order. The
    // chunk goes from PROTO_REPLY_CHUNK_BYTES - 10 to exactly the limit, so the next byte needs a
    // second chunk.
    addReplyString(c, "0123456789", 10);               // exactly fills it
    addReplyString(c, "z", 1);                          // new chunk
    EXPECT_EQ(chunkSizes(), (std::vector<size_t>{PROTO_REPLY_CHUNK_BYTES, 1}));
}

TEST_F(Networking, DeferredLengthLandsInPlaceAndMergesTheNextChunk) {
    for (int i = 0; i < 10; i++) {
        addReplyStatus(c, "x");
    }
    // The ten statuses take only 40 bytes, yet the placeholder goes to the list, and from then on
    // the replies after it do too. Its place in the stream is fixed here, before the number of
    // elements is known.
    void *node = addDeferredMultiBulkLength(c);
    ASSERT_NE(node, nullptr);
    addReplyLongLong(c, 7);
    addReplyLongLong(c, 42);
    setDeferredMultiBulkLength(c, node, 2);
    // One chunk holds "*2\r\n" (4 bytes), ":7\r\n" (4) and ":42\r\n" (5). The size of 13 shows
    // that the header was merged with the chunk behind it, and reply_bytes must count the header
    // as well.
    EXPECT_EQ(chunkSizes(), std::vector<size_t>{4 + 4 + 5});
    EXPECT_EQ(c->reply_bytes, 13u);
    std::string head;
    for (int i = 0; i < 10; i++) {
        head += "+x\r\n";
    }
    EXPECT_EQ(output(), head + "*2\r\n:7\r\n:42\r\n");
}

TEST_F(Networking, DeferredLengthBeforeAnotherDeferredStaysSeparate) {
    void *outer = addDeferredMultiBulkLength(c);
    void *inner = addDeferredMultiBulkLength(c);
    addReplyBulkCString(c, "a");
    // The inner length is filled while the outer one before it is still a placeholder, as nested
    // replies do when they finish from the inside out. The check is on the joined bytes, so it
    // fixes their order and not the number of chunks.
    setDeferredMultiBulkLength(c, inner, 1);
    setDeferredMultiBulkLength(c, outer, 1);
    EXPECT_EQ(output(), "*1\r\n*1\r\n$1\r\na\r\n");
}

TEST_F(Networking, ReplyFormats) {
    struct Case {
        std::string name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the client as their parameter.
        void (*add)(client *);
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"zero", [](client *c) { addReplyLongLong(c, 0); }, ":0\r\n"},
        {"one", [](client *c) { addReplyLongLong(c, 1); }, ":1\r\n"},
        {"negative", [](client *c) { addReplyLongLong(c, -9223372036854775807LL - 1); },
         ":-9223372036854775808\r\n"},
        {"mbulk31", [](client *c) { addReplyMultiBulkLen(c, 31); }, "*31\r\n"},
        {"mbulk32", [](client *c) { addReplyMultiBulkLen(c, 32); }, "*32\r\n"},
        {"null-array", [](client *c) { addReplyMultiBulkLen(c, -1); }, "*-1\r\n"},
        {"bulk-int", [](client *c) { addReplyBulk(c, shared.integers[1234]); }, "$4\r\n1234\r\n"},
        {"bulk-negative-int",
         [](client *c) {
             // Builds an integer-encoded string by hand, where ptr holds the value itself and not
             // an address. The shared integers are indexed by value and so cannot supply a
             // negative one. The reply length must count the sign: "-17" is 3 bytes.
             robj *o = createObject(OBJ_STRING, nullptr);
             o->encoding = OBJ_ENCODING_INT;
             o->ptr = reinterpret_cast<void *>(static_cast<intptr_t>(-17));
             addReplyBulk(c, o);
             // The object is released before the output is compared, so the reply must not depend
             // on it any longer.
             decrRefCount(o);
         },
         "$3\r\n-17\r\n"},
        {"bulk-null", [](client *c) { addReplyBulkCString(c, nullptr); }, "$-1\r\n"},
        {"bulk-empty", [](client *c) { addReplyBulkCBuffer(c, "", 0); }, "$0\r\n\r\n"},
        {"bulk-sds", [](client *c) { addReplyBulkSds(c, sdsnew("hey")); }, "$3\r\nhey\r\n"},
        {"bulk-ll", [](client *c) { addReplyBulkLongLong(c, -5); }, "$2\r\n-5\r\n"},
        {"error", [](client *c) { addReplyError(c, "boom"); }, "-ERR boom\r\n"},
        {"error-one-line", [](client *c) { addReplyErrorFormat(c, "a\r\nb%s", "\nc"); }, "-ERR a  b c\r\n"},
        {"status", [](client *c) { addReplyStatus(c, "fine"); }, "+fine\r\n"},
        {"status-long", [](client *c) { addReplyStatus(c, std::string(300, 's').c_str()); },
         "+" + std::string(300, 's') + "\r\n"},
        // Without a buffer to write into, short and long alike.
        {"status-no-buffer",
         [](client *c) {
             // The buffer is given up only when it holds no pending output, which the loop ensures
             // by setting bufpos to 0 before each case.
             clientReleaseIdleBuffers(c);
             addReplyStatus(c, "fine");
         },
         "+fine\r\n"},
        {"status-long-no-buffer",
         [](client *c) {
             clientReleaseIdleBuffers(c);
             addReplyStatus(c, std::string(300, 's').c_str());
         },
         "+" + std::string(300, 's') + "\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Drops the previous case's reply. Only the buffer is emptied, so a reply that reached the
        // list would show up in the following cases as well.
        c->bufpos = 0;
        k.add(c);
        EXPECT_EQ(output(), k.bytes);
    }
}

TEST_F(Networking, NothingIsAddedWhileRepliesAreOffOrClosing) {
    c->flags |= CLIENT_REPLY_OFF;
    addReplyError(c, "x");
    // The string passes to addReplySds even when nothing is queued, so the caller must not free it
    // on this path either.
    addReplySds(c, sdsnew("owned and freed"));
    // With replies off there is no node to fill in later, and callers get null in its place.
    EXPECT_EQ(addDeferredMultiBulkLength(c), nullptr);
    EXPECT_EQ(output(), "");
    c->flags &= ~CLIENT_REPLY_OFF;

    addReply(c, shared.ok);
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    addReply(c, shared.pong);
    // Twice the chunk size can only go to the list, so together with the short reply before it
    // both ways of queueing are shown to be closed. The "+OK" queued before the flag was set must
    // remain.
    std::string big(PROTO_REPLY_CHUNK_BYTES * 2, 'y');
    addReplyString(c, big.data(), big.size());
    EXPECT_EQ(output(), "+OK\r\n");
}

TEST_F(Networking, HardOutputLimitSchedulesTheClientForClosing) {
    server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes = 1000;
    // One byte more than a chunk is sure to go to the list, whose size is what the limit is
    // checked against. The append itself marks the client, with no separate call to check limits.
    std::string big(PROTO_REPLY_CHUNK_BYTES + 1, 'h');
    addReplyString(c, big.data(), big.size());
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    EXPECT_EQ(listLength(server.clients_to_close), 1u);
    // Output is still accepted until the cron frees it.
    addReplyString(c, "x", 1);
    EXPECT_EQ(c->reply_bytes, big.size() + 1);
    freeClientsInAsyncFreeQueue();
    // Draining the queue has freed the client, so the pointer is cleared to keep TearDown from
    // freeing it again.
    c = nullptr;
    EXPECT_EQ(listLength(server.clients), 0u);
}

TEST_F(Networking, SoftOutputLimitNeedsItsDurationExceeded) {
    clientBufferLimitsConfig &limits = server.client_obuf_limits[CLIENT_TYPE_NORMAL];
    limits.soft_limit_bytes = 1000;
    limits.soft_limit_seconds = 10;
    // The clock is set by hand, so the elapsed time is exact and the test need not sleep.
    server.unixtime = 1000000;
    std::string big(2000, 's');
    c->bufpos = PROTO_REPLY_CHUNK_BYTES; // buffer full: appends go to the list
    addReplyString(c, big.data(), big.size());
    EXPECT_EQ(c->obuf_soft_limit_reached_time, 1000000);
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    // Exactly 10 seconds over the limit is still allowed; only the 11th makes the check return 1.
    // The duration has to be exceeded, not just reached.
    server.unixtime += 10;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    server.unixtime += 1;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 1);
    // Below the soft limit the timer resets.
    limits.soft_limit_bytes = 1000000;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    EXPECT_EQ(c->obuf_soft_limit_reached_time, 0);
    // bufpos was raised by hand with no bytes written behind it, so it is put back before the
    // client is freed.
    c->bufpos = 0;
}

TEST_F(Networking, MultibulkParserResumesAtAnyByte) {
    const std::string request = "*3\r\n$4\r\nPING\r\n$0\r\n\r\n$5\r\na\r\nbc\r\n";
    // The request is 31 bytes long, so this tries 32 cuts, including the two where one half is
    // empty. An empty argument and one containing "\r\n" are in it to show that arguments end by
    // their length and not at a line end.
    for (size_t cut = 0; cut <= request.size(); cut++) {
        SCOPED_TRACE(cut);
        c->reqtype = PROTO_REQ_MULTIBULK;
        feed(request.substr(0, cut));
        int first = processMultibulkBuffer(c);
        feed(request.substr(cut));
        // When the first half was already a whole request, as it is for the last cut, there is
        // nothing left to resume and a second call would have no request to read.
        if (first != C_OK) {
            ASSERT_EQ(processMultibulkBuffer(c), C_OK);
        }
        EXPECT_EQ(args(), (std::vector<std::string>{"PING", "", "a\r\nbc"}));
        // The arguments are dropped first, then the bytes. qb_pos must return to 0 together with
        // the cleared buffer, or it would point past its end in the next round.
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

TEST_F(Networking, LengthLinesAreReadAlikeWhateverTheirShape) {
    // Plain short lengths take a quicker road than the rest; every shape
    // must come out as it always did: the arguments, an error, or a wait.
    struct Case {
        std::string in;
        int ret;
        std::vector<std::string> args;
        std::string reply;
    };
    // C_ERR has two meanings, told apart by the reply: an empty one means more bytes are needed,
    // while an error text means the request is refused. 1048577 and 536870913 are one more than
    // 2^20 and 2^29 and are refused as lengths. A count of 0 or below is a complete request
    // without arguments, but a negative argument length is an error.
    const std::vector<Case> cases = {
        {"*1\r\n$1\r\nx\r\n", C_OK, {"x"}, ""},
        {"*1\r\n$0\r\n\r\n", C_OK, {""}, ""},
        {"*1\r\n$12\r\nabcdefghijkl\r\n", C_OK, {"abcdefghijkl"}, ""},
        // The byte after "\r" is taken as the "\n" unseen.
        {"*1\r\n$1\rXx\r\n", C_OK, {"x"}, ""},
        {"*0\r\n", C_OK, {}, ""},
        {"*-1\r\n", C_OK, {}, ""},
        {"*1\r\n$3\r\nab", C_ERR, {}, ""},
        {"*1\r\n$3\r", C_ERR, {}, ""},
        {"*1\r\n$", C_ERR, {}, ""},
        {"*1\r", C_ERR, {}, ""},
        {"*01\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*+1\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*1048577\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*1\r\n$01\r\nx\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$+1\r\nx\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$-1\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$1x\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$536870913\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$0000000001\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$99999999999\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*2\r\n$1\r\na\r\nX1\r\n", C_ERR, {}, "-ERR Protocol error: expected '$', got 'X'\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        c->reqtype = PROTO_REQ_MULTIBULK;
        feed(k.in);
        EXPECT_EQ(processMultibulkBuffer(c), k.ret);
        if (k.ret == C_OK) {
            EXPECT_EQ(args(), k.args);
        }
        EXPECT_EQ(output(), k.reply);
        EXPECT_EQ((c->flags & CLIENT_CLOSE_AFTER_REPLY) != 0, !k.reply.empty());
        // While this flag is set no reply is queued, so leaving it on would make the next error
        // case see empty output.
        c->flags &= ~CLIENT_CLOSE_AFTER_REPLY;
        c->bufpos = 0;
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

TEST_F(Networking, BigArgumentTakesTheBufferOverWithoutCopy) {
    // More than the argument in the buffer: it is copied out, and the rest
    // stays for the next request.
    std::string payload(100000, 'b');
    // The whole request and the start of the next one are in the buffer at once, so the buffer
    // cannot be handed over as the argument.
    feed("*1\r\n$100000\r\n" + payload + "\r\nPING\r\n");
    c->reqtype = PROTO_REQ_MULTIBULK;
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    ASSERT_EQ(c->argc, 1);
    sds arg = static_cast<sds>(c->argv[0]->ptr);
    EXPECT_EQ(std::string(arg, sdslen(arg)), payload);
    EXPECT_EQ(std::string(c->querybuf + c->qb_pos), "PING\r\n");
    resetClient(c);
    sdsclear(c->querybuf);
    c->qb_pos = 0;

    // Exactly the argument: the buffer itself becomes the argument.
    c->reqtype = PROTO_REQ_MULTIBULK;
    feed("*1\r\n$40000\r\n");
    ASSERT_EQ(processMultibulkBuffer(c), C_ERR);
    // The header has been consumed and cut off, so the argument will begin at the very start of
    // the buffer. That is what makes it possible to hand the buffer over.
    EXPECT_EQ(c->qb_pos, 0u);
    feed(std::string(40000, 'q') + "\r\n");
    // Taken after the feed, since appending may move the string and an earlier pointer could be
    // stale.
    sds buffer = c->querybuf;
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    EXPECT_EQ(c->argv[0]->ptr, buffer);
    // 40002 bytes were fed, so the closing "\r\n" has been cut from the string that became the
    // argument. The client must then get a different, empty query buffer, because the old one now
    // belongs to argv.
    EXPECT_EQ(sdslen(static_cast<sds>(c->argv[0]->ptr)), 40000u);
    EXPECT_NE(c->querybuf, buffer);
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    resetClient(c);
}

TEST_F(Networking, ArgumentsAroundABigOneKeepTheirPlaces) {
    // Small arguments read in one pass, then a big one read apart, then
    // small ones again, the request arriving in two pieces.
    std::string big(40000, 'z');
    feed("*4\r\n$1\r\na\r\n$2\r\nbc\r\n$40000\r\n" + big.substr(0, 100));
    c->reqtype = PROTO_REQ_MULTIBULK;
    ASSERT_EQ(processMultibulkBuffer(c), C_ERR);
    // The 100 bytes of the big argument that have arrived do not count yet: argc covers finished
    // arguments only.
    EXPECT_EQ(args(), (std::vector<std::string>{"a", "bc"}));
    feed(big.substr(100) + "\r\n$3\r\ndef\r\nPING\r\n");
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"a", "bc", big, "def"}));
    EXPECT_EQ(std::string(c->querybuf + c->qb_pos), "PING\r\n");
    resetClient(c);
    sdsclear(c->querybuf);
    c->qb_pos = 0;
}

TEST_F(Networking, WarmArgumentsAreReused) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        feed("*2\r\n$4\r\nPING\r\n$3\r\nabc\r\n");
        c->reqtype = PROTO_REQ_MULTIBULK;
        // Measured after the feed, so growth of the query buffer is not counted and only what the
        // parser allocates can make a difference. The first round is left out because there are no
        // parked objects to reuse yet.
        size_t before = zmalloc_used_memory();
        ASSERT_EQ(processMultibulkBuffer(c), C_OK);
        if (round > 0) {
            // The parked objects of the previous request are refilled.
            EXPECT_EQ(zmalloc_used_memory(), before);
        }
        EXPECT_EQ(args(), (std::vector<std::string>{"PING", "abc"}));
        c->qb_pos = 0;
        sdsclear(c->querybuf);
        resetClient(c);
    }
    // An argument still referenced elsewhere is never reused.
    robj *parked = c->spare_args[0];
    feed("*1\r\n$4\r\nkeep\r\n");
    c->reqtype = PROTO_REQ_MULTIBULK;
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    robj *kept = c->argv[0];
    EXPECT_EQ(kept, parked);
    // Stands for another holder of the argument. With a count of 2, resetClient may only drop its
    // own reference; parking the object would let the next request overwrite a value still in use.
    incrRefCount(kept);
    resetClient(c);
    EXPECT_EQ(c->spare_args[0], nullptr);
    EXPECT_EQ(kept->refcount, 1);
    EXPECT_EQ(std::string(static_cast<sds>(kept->ptr)), "keep");
    decrRefCount(kept);
}

TEST_F(Networking, CommandNamesInAnyCaseFollowTheLiveTable) {
    // Goes through processInputBuffer, so the request is parsed and executed, and both the "*1"
    // form and plain lines work. The query buffer is not cleared here, so each request passed in
    // must be complete or its rest would run into the next one.
    auto run = [this](const std::string &request) {
        c->bufpos = 0;
        feed(request);
        processInputBuffer(c);
        return output();
    };
    // Every spelling, and each again once it has been seen.
    for (int round = 0; round < 2; round++) {
        for (const char *name : {"ping", "PING", "PiNg"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(run("*1\r\n$4\r\n" + std::string(name) + "\r\n"), "+PONG\r\n");
        }
    }
    // The name has just been looked up successfully in several spellings, so an answer remembered
    // from before the rename would show up here as "+PONG".
    loadServerConfigFromString("rename-command ping my-ping");
    EXPECT_EQ(run("PING\r\n"), "-ERR unknown command 'PING'\r\n");
    EXPECT_EQ(run("my-ping\r\n"), "+PONG\r\n");
    // Renames the command back, both to see the change followed a second time and because the
    // command table is shared with the tests that follow.
    loadServerConfigFromString("rename-command my-ping ping");
    EXPECT_EQ(run("my-ping\r\n"), "-ERR unknown command 'my-ping'\r\n");
    EXPECT_EQ(run("PING\r\n"), "+PONG\r\n");
}

TEST_F(Networking, NumbersFromArgumentsReplyTheStandardErrors) {
    struct Case {
        std::string text;
        bool ok;
        long long value;
    };
    // Leading zeros, a plus sign and even the empty string (read as 0) are accepted here, unlike
    // in the protocol's length lines. The last entry is one more than the largest long long.
    const std::vector<Case> cases = {
        {"42", true, 42}, {"-7", true, -7}, {"+5", true, 5}, {"007", true, 7}, {"", true, 0},
        {" 1", false, 0}, {"1 ", false, 0}, {"12abc", false, 0}, {"9223372036854775808", false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        c->bufpos = 0;
        robj *o = createStringObject(k.text.data(), k.text.size());
        // No case expects -1, so a call that reports success without storing a value is noticed.
        long long ll = -1;
        long l = -1;
        EXPECT_EQ(getLongLongFromObjectOrReply(c, o, &ll, nullptr) == C_OK, k.ok);
        EXPECT_EQ(getLongFromObjectOrReply(c, o, &l, "custom text") == C_OK, k.ok);
        if (k.ok) {
            EXPECT_EQ(ll, k.value);
            EXPECT_EQ(l, k.value);
            EXPECT_EQ(output(), "");
        } else {
            // Both calls fail and their errors queue up in order: the standard text for the null
            // message, then the caller's own.
            EXPECT_EQ(output(), "-ERR value is not an integer or out of range\r\n-ERR custom text\r\n");
        }
        decrRefCount(o);
    }
}

TEST_F(Networking, ScanCursorParsing) {
    struct Case {
        std::string text;
        bool ok;
        unsigned long value;
    };
    // 18446744073709551615 is the largest 64-bit unsigned value and must come through whole; one
    // more overflows and is refused rather than clamped.
    const std::vector<Case> cases = {
        {"0", true, 0}, {"18446744073709551615", true, 18446744073709551615UL}, {"12", true, 12},
        {"18446744073709551616", false, 0}, {" 3", false, 0}, {"3x", false, 0}, {"count", false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        c->bufpos = 0;
        robj *o = createStringObject(k.text.data(), k.text.size());
        unsigned long cursor = 99;
        EXPECT_EQ(parseScanCursorOrReply(c, o, &cursor) == C_OK, k.ok);
        if (k.ok) {
            EXPECT_EQ(cursor, k.value);
        } else {
            EXPECT_EQ(output(), "-ERR invalid cursor or option name\r\n");
        }
        decrRefCount(o);
    }
}

} // namespace

TEST_F(Networking, AnEmptyReplyBufferIsGivenBackAndTakenAgain) {
    EXPECT_EQ(c->buf, nullptr); // a new connection holds no reply buffer
    addReplyString(c, "+first\r\n", 8);
    ASSERT_NE(c->buf, nullptr);

    // Pending output keeps the buffer.
    clientReleaseIdleBuffers(c);
    ASSERT_NE(c->buf, nullptr);
    EXPECT_EQ(output(), "+first\r\n");

    // Writes the pending bytes to the socket, which leaves the buffer empty and so lets the next
    // release succeed. The 8 bytes wait unread at the far end until the read below.
    handleClientsWithPendingWrites();
    EXPECT_EQ(c->bufpos, 0u);
    clientReleaseIdleBuffers(c);
    EXPECT_EQ(c->buf, nullptr);

    addReplyString(c, "+second\r\n", 9);
    // A bare addReply of an integer object queues just its digits, with no length or line end,
    // hence "42" at the end of the output.
    addReply(c, shared.integers[42]);
    EXPECT_EQ(output(), "+second\r\n42");
    handleClientsWithPendingWrites();
    char got[64];
    ssize_t n = read(fds[1], got, sizeof(got));
    // Both writes arrive in one read as 8 + 9 + 2 = 19 bytes, which shows that nothing was lost or
    // repeated when the buffer was released in between.
    ASSERT_EQ(n, 8 + 9 + 2);
    EXPECT_EQ(std::string(got, static_cast<size_t>(n)), "+first\r\n+second\r\n42");

    // Taken small, it grows with pending output up to the chunk size and no
    // further, keeping what it held.
    clientReleaseIdleBuffers(c);
    std::string expected;
    for (int i = 0; i < 300; i++) { // about 22 KB
        // Each piece is 73 to 75 bytes, 22390 in all. The first fits the smallest buffer size;
        // later ones make it grow, and what does not fit at the chunk size goes to the list.
        std::string piece = std::to_string(i) + std::string(70, 'p') + "\r\n";
        addReplyString(c, piece.data(), piece.size());
        expected += piece;
        EXPECT_LE(c->buf_size, PROTO_REPLY_CHUNK_BYTES);
        if (i == 0) {
            EXPECT_EQ(c->buf_size, PROTO_REPLY_MIN_BYTES);
        }
    }
    EXPECT_EQ(c->buf_size, PROTO_REPLY_CHUNK_BYTES);
    EXPECT_GT(listLength(c->reply), 0u);
    EXPECT_EQ(output(), expected);
}

TEST_F(Networking, QueryBufferStorageIsGivenBackOnlyBetweenRequests) {
    // Half a request: its bytes and the parser's place in them stay.
    const std::string request = "*2\r\n$4\r\nECHO\r\n$3\r\nabc\r\n";
    // The first 10 bytes end after "EC", in the middle of the first argument, so the parser has
    // already read both length lines.
    feed(request.substr(0, 10));
    ASSERT_EQ(processMultibulkBuffer(c), C_ERR);
    // Gives the buffer spare room worth releasing, so that keeping its size afterwards shows the
    // release was declined.
    c->querybuf = sdsMakeRoomFor(c->querybuf, PROTO_IOBUF_LEN);
    clientReleaseIdleBuffers(c);
    EXPECT_GE(sdsalloc(c->querybuf), PROTO_IOBUF_LEN);
    feed(request.substr(10));
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"ECHO", "abc"}));
    resetClient(c);

    // Everything consumed: only a small buffer remains.
    sdsclear(c->querybuf);
    c->qb_pos = 0;
    clientReleaseIdleBuffers(c);
    EXPECT_LE(sdsalloc(c->querybuf), CLIENT_IDLE_QUERYBUF_KEEP);
    // The storage may have been replaced by a smaller one, so a whole request is parsed again to
    // show that the client still works with it.
    feed(request);
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"ECHO", "abc"}));
}
