#include "job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ack.h"
#include "ackmemo.h"
#include "adlist.h"
#include "awake.h"
#include "queue.h"
#include "cluster.h"
#include "server.h"
#include "sha1.h"
#include "skiplist.h"
#include "zmalloc.h"

// A node table of three known nodes, this node first, and an empty job
// registry with its awake list. The append-only file stays off, so removing
// jobs writes nothing.
class Job : public ::testing::Test {
protected:
    // The names are 40 characters long and differ from the first one on. Generated IDs carry the
    // first eight characters of this node's name, which is why the ID test looks for "aaaaaaaa".
    static constexpr const char *NAMES[3] = {
        "aaaaaaaa11111111111111111111111111111111",
        "bbbbbbbb22222222222222222222222222222222",
        "cccccccc33333333333333333333333333333333",
    };
    // Has the same form as the names above but is not put into the node table, so looking it up
    // there fails.
    static constexpr const char *UNKNOWN_NAME = "dddddddd44444444444444444444444444444444";

    // Owned by the fixture. The cluster table refers to the same records, and TearDown frees them
    // through this array once the table is gone.
    clusterNode *nodes[3] = {};

    void SetUp() override {
        memcpy(server.jobid_seed, "0123456789abcdef0123456789abcdef01234567", CONFIG_JOBID_SEED_SIZE);
        server.verbosity = LL_WARNING;
        server.aof_state = AOF_OFF;
        server.aof_enqueue_jobs_once = 0;
        initServerState(1024);
        server.unixtime = time(nullptr);
        server.mstime = mstime();
        for (int i = 0; i < 3; i++) {
            nodes[i] = createClusterNode(NAMES[i], i == 0 ? CLUSTER_NODE_MYSELF : 0);
            ASSERT_EQ(clusterAddNode(nodes[i]), C_OK);
        }
        myself = server.cluster->myself = nodes[0];
        server.cluster->size = 3;
    }

    void TearDown() override {
        flushServerData();
        EXPECT_EQ(awakeListLength(server.awakeme), 0u);
        freeServerState();
    }

    // A fully populated job, as a peer or the append-only file would carry it.
    job *makeJob(const char *queue, const std::string &body, int nnodes) {
        job *j = createJob(nullptr, JOB_STATE_QUEUED, 3600, 60);
        // Nearly every field gets its own non-zero value, and the wide ones have differing bytes,
        // as in 0x1234 or 0x0102030405060708. A swapped byte order or a field written at a
        // neighbour's offset then shows up in the comparisons.
        j->gc_retry = 3;
        j->flags = JOB_FLAG_BCAST_QUEUED | JOB_FLAG_DELIVERED;
        j->repl = 3;
        j->etime = static_cast<uint32_t>(server.unixtime) + 100;
        j->ctime = 0x0102030405060708ULL;
        j->delay = 7;
        j->retry = 60;
        j->num_nacks = 0x1234;
        j->num_deliv = 0x5678;
        j->queue = createStringObject(queue, strlen(queue));
        // The body lives in the job's own allocation, so setting it can move the job. The returned
        // pointer replaces the old one, which must not be used afterwards.
        j = jobSetBody(j, body.data(), body.size());
        // Takes the first nnodes entries of the fixture's array, so nnodes must lie between 0 and
        // 3.
        for (int i = 0; i < nnodes; i++) {
            nodeSetAdd(&j->nodes_delivered, nodes[i]);
        }
        return j;
    }

    static std::vector<unsigned char> serialize(const job *j, int sertype) {
        // serializeJob appends to the string it is given and returns the string to use from then
        // on. The bytes are copied into a vector so that callers have nothing to free.
        sds s = serializeJob(sdsempty(), j, sertype);
        std::vector<unsigned char> out(s, s + sdslen(s));
        sdsfree(s);
        return out;
    }

    // Parses exactly the given bytes from a buffer of that size, so that the
    // sanitizer build catches any read past the end.
    static job *parse(const std::vector<unsigned char> &bytes, int sertype,
                      const unsigned char **next = nullptr, decodeError *err = nullptr) {
        // The copy and shrink_to_fit aim at a heap block that ends right after the last byte. The
        // block is gone on return, so a job that still pointed into its record would be caught as
        // well.
        std::vector<unsigned char> exact(bytes);
        exact.shrink_to_fit();
        const unsigned char *p = exact.empty() ? nullptr : exact.data();
        // An empty vector may have a null data pointer. This byte gives the parser a valid address
        // together with a size of 0, so the zero-length case tests the length check and not a null
        // pointer.
        static const unsigned char empty = 0;
        return deserializeJob(p != nullptr ? p : &empty, exact.size(), next, sertype, err);
    }
};

// ---------------------------------------------------------------------------
// IDs.

static std::string idOf(const job *j) {
    return std::string(jobGetId(j).s, JOB_ID_LEN);
}

// The last four hex digits of an ID hold the TTL in whole minutes, with the lowest bit replaced by
// a flag that is set when retry is non-zero. For 86400 seconds that is 1440 = 0x05a0, which
// becomes 0x05a1 with a retry. The minutes are limited to what four digits can hold: 65536 * 60 *
// 4 seconds would be 262144 minutes and ends up as 0xffff.
TEST_F(Job, IdEndsWithTtlMinutesAndRetryBit) {
    struct Case {
        long long ttl, retry;
        const char *field;
    } cases[] = {
        {86400, 300, "05a1"},       // 1440 minutes, retry bit set
        {86400, 0, "05a0"},
        {65536LL * 60 * 4, 1, "ffff"}, // saturates at 65535 minutes
        {65536LL * 60 * 4, 0, "fffe"},
        {59, 1, "0001"},            // below a minute
        {59, 0, "0000"},
        {-120, 0, "0000"},          // negative becomes 1, then the retry bit is cleared
        {-120, 5, "0001"},
        {61 * 60, 0, "003c"},       // odd minute count loses its low bit to the retry bit
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.ttl) + "/" + std::to_string(tc.retry));
        char id[JOB_ID_LEN];
        generateJobID(id, tc.ttl, tc.retry);
        std::string s(id, JOB_ID_LEN);
        // The layout adds up to 40 characters: "T-", 8 from the node name, "-", 24 of Base64, "-"
        // and the 4 TTL digits. The separators therefore sit at 1, 10 and 35.
        EXPECT_EQ(s.substr(0, 2), "T-");
        EXPECT_EQ(s.substr(2, 8), "aaaaaaaa");
        EXPECT_EQ(s[10], '-');
        EXPECT_EQ(s[35], '-');
        EXPECT_EQ(s.substr(36), tc.field);
        EXPECT_EQ(validateJobID(id, JOB_ID_LEN), C_OK);
    }
}

TEST_F(Job, IdCarriesTheNodeNameOfTheMomentItIsMade) {
    // Each ID is made ahead of its turn; a rename in between must not leak
    // the old name into the next one.
    char a[JOB_ID_LEN], b[JOB_ID_LEN];
    generateJobID(a, 3600, 1);
    memcpy(myself->name, "bbbbbbbb", 8);
    generateJobID(b, 3600, 1);
    memcpy(myself->name, "aaaaaaaa", 8);
    EXPECT_EQ(std::string(a + 2, 8), "aaaaaaaa");
    EXPECT_EQ(std::string(b + 2, 8), "bbbbbbbb");
    EXPECT_NE(std::string(a + 11, 24), std::string(b + 11, 24));
}

TEST_F(Job, NewJobOfANodeNameThatDoesNotPackKeepsItsText) {
    // A new record is given its ID packed as it is made; a node name that
    // is no lower-case hex cannot be packed, and the ID is kept whole, in
    // the same sequence as the packed ones around it.
    job *before = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    memcpy(myself->name, "Zzzzzzzz", 8);
    job *odd = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    memcpy(myself->name, "aaaaaaaa", 8);
    job *after = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    EXPECT_FALSE(jobIdKeyIsText(&before->id));
    EXPECT_TRUE(jobIdKeyIsText(&odd->id));
    EXPECT_FALSE(jobIdKeyIsText(&after->id));
    std::string id = idOf(odd);
    EXPECT_EQ(id.substr(0, 11), "T-Zzzzzzzz-");
    EXPECT_EQ(id.substr(35), "-003d");
    EXPECT_EQ(validateJobID(id.data(), id.size()), C_OK);
    EXPECT_NE(idOf(before).substr(11, 24), id.substr(11, 24));
    EXPECT_NE(idOf(after).substr(11, 24), id.substr(11, 24));
    ASSERT_EQ(registerJob(odd), C_OK);
    EXPECT_EQ(lookupJob(id.data()), odd);
    ASSERT_EQ(unregisterJob(odd), C_OK);
    freeJob(odd);
    freeJob(before);
    freeJob(after);
}

// An independent Base64 of the first 18 digest bytes.
static std::string base64Of18(const unsigned char *d) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // 18 bytes are six groups of three, so they encode to exactly 24 characters without padding.
    for (int i = 0; i < 18; i += 3) {
        uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
        // Counting k down emits the highest six bits first. The bytes 0, 0, 1 give v = 1 and the
        // characters "AAAB".
        for (int k = 3; k >= 0; k--) {
            out += alphabet[(v >> (6 * k)) & 0x3f];
        }
    }
    return out;
}

// The random part an independent digest gives for this counter.
static std::string randomPartOf(uint64_t counter) {
    unsigned char buf[CONFIG_JOBID_SEED_SIZE + 8];
    memcpy(buf, server.jobid_seed, CONFIG_JOBID_SEED_SIZE);
    memcpy(buf + CONFIG_JOBID_SEED_SIZE, &counter, 8);  // host order
    SHA1_CTX ctx;
    unsigned char digest[SHA1_DIGEST_SIZE];
    SHA1Init(&ctx);
    SHA1Update(&ctx, buf, sizeof(buf));
    SHA1Final(digest, &ctx);
    return base64Of18(digest);
}

TEST_F(Job, IdRandomPartIsBase64OfSeedAndCounterDigest) {
    // IDs come from the one made ahead when the options repeat, from its
    // digest when they change, and from a fresh digest after an ID made
    // with another prefix: every way must follow the counter.
    struct Case {
        const char *prefix; // null: this node's name, via generateJobID
        long long ttl, retry;
        const char *field;
    } cases[] = {
        {nullptr, 3600, 1, "003d"}, {nullptr, 3600, 1, "003d"}, {nullptr, 7200, 0, "0078"},
        {nullptr, 7200, 0, "0078"}, {"zzzzzzzz", 7200, 0, "0078"}, {nullptr, 7200, 0, "0078"},
        {nullptr, 60, 5, "0001"},   {nullptr, 60, 5, "0001"},
    };
    std::vector<std::string> ids;
    for (const Case &tc : cases) {
        char id[JOB_ID_LEN];
        if (tc.prefix != nullptr) {
            generateJobIDWithPrefix(id, tc.prefix, tc.ttl, tc.retry);
        } else {
            generateJobID(id, tc.ttl, tc.retry);
        }
        ids.emplace_back(id, JOB_ID_LEN);
    }

    // The counter is process-wide; find the value that produced the first,
    // then the others must come from the next ones.
    uint64_t first = 0;
    for (uint64_t counter = 1; counter < 100000 && first == 0; counter++) {
        if (randomPartOf(counter) == ids[0].substr(11, 24)) {
            first = counter;
        }
    }
    ASSERT_NE(first, 0u);
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(i);
        std::string prefix = cases[i].prefix != nullptr ? cases[i].prefix : "aaaaaaaa";
        EXPECT_EQ(ids[i], "T-" + prefix + "-" + randomPartOf(first + i) + "-" + cases[i].field);
    }
}

TEST_F(Job, IdFollowsTheSeedWhenItChanges) {
    // Work done once per seed must be done again for a new one, whichever
    // half of the seed changes. The seed is drawn before the first ID in
    // the server; the ID right after a change was made ahead, under the old
    // seed, so the one after it is checked.
    char id[JOB_ID_LEN];
    generateJobID(id, 3600, 1);
    uint64_t counter = 0;
    for (uint64_t c = 1; c < 100000 && counter == 0; c++) {
        if (randomPartOf(c) == std::string(id + 11, 24)) {
            counter = c;
        }
    }
    ASSERT_NE(counter, 0u);
    for (size_t at : {0, 31, 32, 39}) {
        SCOPED_TRACE(at);
        server.jobid_seed[at] ^= 0x55;
        generateJobID(id, 3600, 1);
        generateJobID(id, 3600, 1);
        counter += 2;
        EXPECT_EQ(std::string(id + 11, 24), randomPartOf(counter));
    }
}

// The good ID has a node part, a random part and a TTL field that generateJobID would not produce,
// and it is still accepted. The rejected ones each break one thing: the length, the leading "T",
// or one of the dashes at 1, 10 and 35.
TEST_F(Job, ValidationLooksAtLengthAndSeparatorsOnly) {
    std::string good = "T-xxxxxxxx-!!!!!!!!!!!!!!!!!!!!!!!!-zzzz";
    ASSERT_EQ(good.size(), 40u);
    struct Case {
        std::string id;
        int expected;
    } cases[] = {
        {good, C_OK},
        {good.substr(0, 39), C_ERR},
        {good + "-", C_ERR},
        {"X" + good.substr(1), C_ERR},
        {"T+" + good.substr(2), C_ERR},
        {good.substr(0, 10) + "x" + good.substr(11), C_ERR},
        {good.substr(0, 35) + "x" + good.substr(36), C_ERR},
        {"", C_ERR},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.id);
        EXPECT_EQ(validateJobID(tc.id.data(), tc.id.size()), tc.expected);
        // The replying variant has to give the same verdict when it has no client to reply to.
        EXPECT_EQ(validateJobIdOrReply(nullptr, tc.id.data(), tc.id.size()), tc.expected);
    }
}

TEST_F(Job, TtlFieldReadsHexOfEitherCase) {
    EXPECT_EQ(hexToInt("05a1", 4), 0x05a1u);
    EXPECT_EQ(hexToInt("05A1", 4), 0x05a1u);
    EXPECT_EQ(hexToInt("0x1g", 4), 0x0010u);  // non-hex characters count as 0
    EXPECT_EQ(hexToInt("ffff", 4), 0xffffu);

    job *j = createJob("T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1", JOB_STATE_ACKED, 0, 0);
    EXPECT_EQ(getRawTTLFromJobID(jobGetId(j).s), 0x05a1u);
    setJobTTLFromID(j);
    EXPECT_EQ(j->etime, static_cast<uint32_t>(server.unixtime) + 1441 * 60);
    freeJob(j);
}

TEST_F(Job, StateNames) {
    EXPECT_STREQ(jobStateToString(JOB_STATE_WAIT_REPL), "wait-repl");
    EXPECT_STREQ(jobStateToString(JOB_STATE_ACKED), "acked");
    // A number outside the known states gets a fallback name, so the result can be printed without
    // checking the state first.
    EXPECT_STREQ(jobStateToString(9), "unknown");
    EXPECT_EQ(jobStateFromString("QUEUED"), JOB_STATE_QUEUED);
    EXPECT_EQ(jobStateFromString("Active"), JOB_STATE_ACTIVE);
    // Parsing ignores case but needs the whole word, so a prefix of "queued" is refused with -1.
    EXPECT_EQ(jobStateFromString("queue"), -1);
    EXPECT_EQ(jobStateFromString(""), -1);
}

TEST_F(Job, NodeOrderDependsOnTheJob) {
    job *j = createJob("T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1", JOB_STATE_ACTIVE, 0, 0);
    job *k = createJob("T-aaaaaaaa-zzzzzzzzzzzzzzzzzzzzzzzz-05a1", JOB_STATE_ACTIVE, 0, 0);
    for (int x = 0; x < 3; x++) {
        for (int y = 0; y < 3; y++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            for (const job *jj : {j, k}) {
                // The reference: memcmp of both names XOR-ed with the ID bytes.
                unsigned char ax[40], bx[40];
                for (int i = 0; i < 40; i++) {
                    ax[i] = static_cast<unsigned char>(nodes[x]->name[i] ^ jobGetId(jj).s[11 + i % 24]);
                    bx[i] = static_cast<unsigned char>(nodes[y]->name[i] ^ jobGetId(jj).s[11 + i % 24]);
                }
                int want = memcmp(ax, bx, 40);
                int got = compareNodeIDsByJob(nodes[x], nodes[y], jj);
                EXPECT_EQ(got < 0, want < 0);
                EXPECT_EQ(got == 0, want == 0);
            }
        }
    }
    // 'a' ^ 'A' = 0x20 < 'b' ^ 'A' = 0x23, but 'a' ^ 'z' = 0x1b > 'b' ^ 'z' = 0x18.
    EXPECT_LT(compareNodeIDsByJob(nodes[0], nodes[1], j), 0);
    EXPECT_GT(compareNodeIDsByJob(nodes[0], nodes[1], k), 0);
    freeJob(j);
    freeJob(k);
}

// ---------------------------------------------------------------------------
// Registry and awake list.

TEST_F(Job, RegisteringTwiceFailsAndKeepsOneEntry) {
    job *j = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
    job *dup = createJob(jobGetId(j).s, JOB_STATE_ACTIVE, 0, 0);
    dup->etime = j->etime;

    ASSERT_EQ(registerJob(j), C_OK);
    EXPECT_EQ(registerJob(dup), C_ERR);
    EXPECT_EQ(registrySize(server.jobs), 1u);
    EXPECT_EQ(awakeListLength(server.awakeme), 1u);
    EXPECT_EQ(lookupJob(jobGetId(j).s), j);
    // Without a qtime the job wakes one second after it expires.
    EXPECT_EQ(j->awakeme, (static_cast<mstime_t>(j->etime) + 1) * 1000);

    // A copy with the same ID unregisters the registered record.
    EXPECT_EQ(unregisterJob(dup), C_OK);
    EXPECT_EQ(lookupJob(jobGetId(j).s), nullptr);
    EXPECT_EQ(awakeListLength(server.awakeme), 0u);
    EXPECT_EQ(unregisterJob(j), C_ERR);
    freeJob(j);
    freeJob(dup);
}

// IDs of every form validateJobID lets in: the form IDs are made in packs,
// anything else is kept as text; both must read back, be found, travel and
// order exactly as their text.
TEST_F(Job, IdsOfEveryFormReadBackAreFoundAndOrderAsTheirText) {
    struct Case {
        const char *id;
        bool packed;
    };
    const Case cases[] = {
        {"T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAB-05a1", true},
        // The Base64 alphabet is not in byte order: + / 0-9 A-Z a-z.
        {"T-aaaaaaaa-+AAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-aaaaaaaa-/AAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-aaaaaaaa-9AAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-aaaaaaaa-ZAAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-aaaaaaaa-zAAAAAAAAAAAAAAAAAAAAAAA-05a1", true},
        {"T-0aaaaaaa-zzzzzzzzzzzzzzzzzzzzzzzz-ffff", true},
        {"T-faaaaaaa-++++++++++++++++++++++++-0000", true},
        // Upper-case hex, a character outside the alphabet, a space.
        {"T-AAAAAAAA-AAAAAAAAAAAAAAAAAAAAAAAA-05a1", false},
        {"T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05A1", false},
        {"T-aaaaaaaa-AAAA!AAAAAAAAAAAAAAAAAAA-05a1", false},
        {"T-aaaa aaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1", false},
        // Would pack to bytes that begin with the out-of-line mark.
        {"T-ffffffff-////////////////AAAAAAAA-05a1", false},
        {"T-ffffffff-////////////////AAAAAAAB-05a1", false},
        {"T-ffffffff-///////////////+AAAAAAAA-05a1", true},
    };
    std::vector<job *> jobs;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.id);
        ASSERT_EQ(validateJobID(tc.id, strlen(tc.id)), C_OK);
        job *j = createJob(tc.id, JOB_STATE_ACTIVE, 0, 0);
        j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
        j->queue = createStringObject("q", 1);
        EXPECT_EQ(!jobIdKeyIsText(&j->id), tc.packed);
        EXPECT_EQ(idOf(j), tc.id);
        ASSERT_EQ(registerJob(j), C_OK);
        jobs.push_back(j);
        // The record carries the text.
        std::vector<unsigned char> rec = serialize(j, SER_STORAGE);
        EXPECT_EQ(std::string(rec.begin() + 4, rec.begin() + 4 + JOB_ID_LEN), tc.id);
        job *copy = parse(rec, SER_STORAGE, nullptr, nullptr);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(idOf(copy), tc.id);
        EXPECT_EQ(registerJob(copy), C_ERR); // the same ID, whatever its form
        freeJob(copy);
    }
    for (size_t a = 0; a < jobs.size(); a++) {
        SCOPED_TRACE(cases[a].id);
        // A lookup from a buffer of its own finds this job and no other.
        std::string text = cases[a].id;
        EXPECT_EQ(lookupJob(text.data()), jobs[a]);
        for (size_t b = 0; b < jobs.size(); b++) {
            SCOPED_TRACE(cases[b].id);
            int want = memcmp(cases[a].id, cases[b].id, JOB_ID_LEN);
            int got = jobCompareIds(jobs[a], jobs[b]);
            EXPECT_EQ((got > 0) - (got < 0), (want > 0) - (want < 0));
        }
    }
    for (job *j : jobs) {
        EXPECT_EQ(unregisterJob(j), C_OK);
        freeJob(j);
    }
    EXPECT_EQ(registrySize(server.jobs), 0u);
}

// Random IDs mixing the characters of each part with others (upper-case
// hex, bytes above 0x7f, punctuation): each packs exactly when every part
// is of the made form, reads back unchanged either way, and orders as its
// text.
TEST_F(Job, RandomIdsPackOnlyInTheMadeFormAndReadBackUnchanged) {
    const std::string hex = "0123456789abcdef";
    const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string others = std::string("ABCDEFG-!* ~") + '\x80' + '\xff' + '\x00' + ',' + '.' + '@' + '[' + '`' + '{';
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    auto pick = [&](const std::string &from) { return from[next() % from.size()]; };
    std::vector<std::string> ids;
    for (int n = 0; n < 20000; n++) {
        std::string id = "T-";
        bool odd = false;
        for (int i = 2; i < JOB_ID_LEN; i++) {
            const std::string &part = (i < 10 || i > 35) ? hex : b64;
            if (i == 10 || i == 35) {
                id += '-';
            } else if (next() % 64 == 0) {
                char c = pick(others);
                odd |= part.find(c) == std::string::npos;
                id += c;
            } else {
                id += pick(part);
            }
        }
        ASSERT_EQ(id.size(), static_cast<size_t>(JOB_ID_LEN));
        jobIdKey key;
        bool packed = jobIdKeyFromText(id.data(), &key);
        // No random ID can begin with the mark: 16 bytes of ones.
        ASSERT_EQ(packed, !odd) << id;
        char back[JOB_ID_LEN];
        jobIdKeyToText(&key, back);
        ASSERT_EQ(std::string(back, JOB_ID_LEN), id);
        ids.push_back(id);
    }
    for (size_t i = 0; i + 1 < ids.size(); i++) {
        job *a = createJob(ids[i].data(), JOB_STATE_ACTIVE, 0, 0);
        job *b = createJob(ids[i + 1].data(), JOB_STATE_ACTIVE, 0, 0);
        int want = memcmp(ids[i].data(), ids[i + 1].data(), JOB_ID_LEN);
        int got = jobCompareIds(a, b);
        ASSERT_EQ((got > 0) - (got < 0), (want > 0) - (want < 0)) << ids[i] << " " << ids[i + 1];
        freeJob(a);
        freeJob(b);
    }
}

TEST_F(Job, CopyFromAnotherNodeIsRegisteredMergedOrRefused) {
    ackMemoInit();
    auto copyOf = [&](const char *id, clusterNode *holder) {
        job *c = createJob(id, JOB_STATE_ACTIVE, 3600, 60);
        c->etime = static_cast<uint32_t>(server.unixtime) + 3600;
        nodeSetAdd(&c->nodes_delivered, holder);
        return c;
    };
    job *first = copyOf(nullptr, nodes[1]);
    EXPECT_EQ(jobTakeInCopy(first, nodes[1]), first);
    EXPECT_EQ(lookupJob(jobGetId(first).s), first);

    // A second copy of the same job only adds its holders.
    job *again = copyOf(jobGetId(first).s, nodes[2]);
    EXPECT_EQ(jobTakeInCopy(again, nodes[2]), first);
    EXPECT_EQ(registrySize(server.jobs), 1u);
    EXPECT_EQ(nodeSetSize(&first->nodes_delivered), 2u);
    EXPECT_NE(nodeSetFind(&first->nodes_delivered, NAMES[2]), nullptr);

    // A job deleted cluster-wide does not come back, and the refusal counts.
    job *late = copyOf(nullptr, nodes[1]);
    std::string late_id(jobGetId(late).s, JOB_ID_LEN);
    ackMemoAdd(jobGetId(late).s);
    unsigned long long refused = ackMemoGetStats().refused;
    EXPECT_EQ(jobTakeInCopy(late, nodes[1]), nullptr);
    EXPECT_EQ(lookupJob(late_id.c_str()), nullptr);
    EXPECT_EQ(ackMemoGetStats().refused, refused + 1);
}

TEST_F(Job, AwakeListOrdersByTimeThenCtimeThenId) {
    // The IDs are deliberately out of order, so that neither insertion order nor array order could
    // pass for the sorted one.
    const char *ids[] = {
        "T-aaaaaaaa-CCCCCCCCCCCCCCCCCCCCCCCC-0001",
        "T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-0001",
        "T-aaaaaaaa-BBBBBBBBBBBBBBBBBBBBBBBB-0001",
        "T-aaaaaaaa-DDDDDDDDDDDDDDDDDDDDDDDD-0001",
    };
    struct Shape {
        mstime_t awakeme;
        uint64_t ctime;
    } shapes[] = {{5000, 10}, {5000, 10}, {5000, 10}, {4000, 99}};
    job *jobs[4];
    for (int i = 0; i < 4; i++) {
        jobs[i] = createJob(ids[i], JOB_STATE_ACTIVE, 0, 0);
        jobs[i]->etime = static_cast<uint32_t>(server.unixtime) + 3600;
        jobs[i]->ctime = shapes[i].ctime;
        ASSERT_EQ(registerJob(jobs[i]), C_OK);
        // Registering has already given the job an awake time derived from its expiry. The wanted
        // time has to be set afterwards or it would be overwritten.
        updateJobAwakeTime(jobs[i], shapes[i].awakeme);
    }
    // One more with equal time and a smaller ctime than the equal-time trio.
    job *early = createJob("T-aaaaaaaa-ZZZZZZZZZZZZZZZZZZZZZZZZ-0001", JOB_STATE_ACTIVE, 0, 0);
    early->etime = jobs[0]->etime;
    early->ctime = 9;
    ASSERT_EQ(registerJob(early), C_OK);
    updateJobAwakeTime(early, 5000);

    std::vector<job *> order;
    for (job *n = awakeListFirst(server.awakeme); n != nullptr; n = awakeListNext(server.awakeme, n)) {
        order.push_back(n);
    }
    // jobs[3] leads with time 4000 in spite of its larger ctime of 99. At 5000 the job with ctime
    // 9 comes first, then the three with ctime 10 by ID: A, B, C, which are jobs 1, 2 and 0.
    std::vector<job *> want = {jobs[3], early, jobs[1], jobs[2], jobs[0]};
    EXPECT_EQ(order, want);

    // Moving a job re-sorts it and keeps every job in the list once.
    updateJobAwakeTime(jobs[0], 1000);
    EXPECT_EQ(awakeListFirst(server.awakeme), jobs[0]);
    EXPECT_EQ(awakeListLength(server.awakeme), 5u);
}

TEST_F(Job, AwakeTimeFollowsStateAndRequeueTime) {
    job *j = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
    j->retry = 60;
    // The re-queue is due long before the expiry an hour ahead, so the earlier of the two decides
    // the awake time.
    j->qtime = server.mstime + 10000;
    ASSERT_EQ(registerJob(j), C_OK);
    EXPECT_EQ(j->awakeme, server.mstime + 10000);

    // The WILLQUEUE warning comes 500 ms before the re-queue.
    j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
    // Passing 0 asks for the time to be worked out from the job's own fields. A non-zero argument,
    // as in the ordering test, is used as the time itself.
    updateJobAwakeTime(j, 0);
    EXPECT_EQ(j->awakeme, server.mstime + 9500);

    // Moves qtime and recomputes the awake time in one call. The flag is still set, so the job
    // wakes at 20000 - 500 = 19500 ms from now.
    updateJobRequeueTime(j, server.mstime + 20000);
    EXPECT_EQ(j->qtime, server.mstime + 20000);
    EXPECT_EQ(j->awakeme, server.mstime + 19500);

    // At most once: the re-queue time is never moved.
    j->retry = 0;
    updateJobRequeueTime(j, server.mstime + 30000);
    EXPECT_EQ(j->qtime, server.mstime + 20000);

    // Waiting for replication only expiry matters.
    j->state = JOB_STATE_WAIT_REPL;
    updateJobAwakeTime(j, 0);
    EXPECT_EQ(j->awakeme, (static_cast<mstime_t>(j->etime) + 1) * 1000);
}

TEST_F(Job, SchedulerPeriodFollowsTheFirstAwakeTime) {
    EXPECT_EQ(processJobs(nullptr, 0, nullptr), 100);

    job *j = createJob(nullptr, JOB_STATE_WAIT_REPL, 3600, 60);
    j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
    ASSERT_EQ(registerJob(j), C_OK);
    EXPECT_EQ(processJobs(nullptr, 0, nullptr), 100);

    updateJobAwakeTime(j, mstime() + 30);
    int period = processJobs(nullptr, 0, nullptr);
    EXPECT_GE(period, 1);
    EXPECT_LE(period, 30);
    EXPECT_EQ(lookupJob(jobGetId(j).s), j);

    updateJobAwakeTime(j, mstime() + 500);
    EXPECT_EQ(processJobs(nullptr, 0, nullptr), 100);
}

TEST_F(Job, SchedulerRemovesExpiredJobs) {
    job *expired = createJob(nullptr, JOB_STATE_WAIT_REPL, 3600, 60);
    expired->etime = static_cast<uint32_t>(server.unixtime);
    job *alive = createJob(nullptr, JOB_STATE_WAIT_REPL, 3600, 60);
    alive->etime = static_cast<uint32_t>(server.unixtime) + 3600;
    ASSERT_EQ(registerJob(expired), C_OK);
    ASSERT_EQ(registerJob(alive), C_OK);
    std::string expired_id = idOf(expired);
    // Due now, rather than one second after expiry.
    updateJobAwakeTime(expired, mstime() - 1);

    processJobs(nullptr, 0, nullptr);
    EXPECT_EQ(lookupJob(expired_id.data()), nullptr);
    EXPECT_EQ(lookupJob(jobGetId(alive).s), alive);
    EXPECT_EQ(awakeListLength(server.awakeme), 1u);
}

// ---------------------------------------------------------------------------
// Serialization.

TEST_F(Job, RecordSizeAndLengthField) {
    job *j = makeJob("queue", "0123456789", 3);
    std::vector<unsigned char> rec = serialize(j, SER_STORAGE);
    ASSERT_EQ(rec.size(), 84u + 5 + 10 + 120);
    EXPECT_EQ(readU32LE(rec.data()), 215u);
    // Fixed fields at their offsets, little-endian.
    EXPECT_EQ(memcmp(rec.data() + 4, jobGetId(j).s, JOB_ID_LEN), 0);
    EXPECT_EQ(rec[44], JOB_STATE_QUEUED | (3 << 4));
    EXPECT_EQ(rec[45], JOB_FLAG_BCAST_QUEUED | JOB_FLAG_DELIVERED);
    EXPECT_EQ(readU16LE(rec.data() + 46), 3u);
    EXPECT_EQ(readU32LE(rec.data() + 48), j->etime);
    EXPECT_EQ(rec[52], 0x08);
    EXPECT_EQ(readU64LE(rec.data() + 52), 0x0102030405060708ULL);
    EXPECT_EQ(readU32LE(rec.data() + 60), 7u);
    EXPECT_EQ(readU32LE(rec.data() + 64), 60u);
    EXPECT_EQ(readU16LE(rec.data() + 68), 0x1234u);
    EXPECT_EQ(readU16LE(rec.data() + 70), 0x5678u);
    EXPECT_EQ(readU32LE(rec.data() + 72), 5u);
    EXPECT_EQ(memcmp(rec.data() + 76, "queue", 5), 0);
    EXPECT_EQ(readU32LE(rec.data() + 81), 10u);
    EXPECT_EQ(readU32LE(rec.data() + 95), 3u);

    // Appending keeps what the string held.
    sds s = serializeJob(sdsnew("head"), j, SER_STORAGE);
    EXPECT_EQ(sdslen(s), 4 + rec.size());
    EXPECT_EQ(memcmp(s, "head", 4), 0);
    EXPECT_EQ(memcmp(s + 4, rec.data(), rec.size()), 0);
    sdsfree(s);
    freeJob(j);
}

TEST_F(Job, StorageRoundTripKeepsEveryField) {
    // The explicit length keeps the zero byte inside the body, so anything that treats the body as
    // a C string would lose its tail.
    job *j = makeJob("q1", std::string("bo\0dy", 5), 3);
    std::vector<unsigned char> rec = serialize(j, SER_STORAGE);
    job *copy = parse(rec, SER_STORAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(idOf(copy), idOf(j));
    EXPECT_EQ(copy->state, JOB_STATE_QUEUED);
    EXPECT_EQ(copy->gc_retry, 0);  // collection restarts on the loading node
    // Loading adds this flag to a job that has a retry, so the copy will wake early to announce
    // its re-queue. The case without retry below shows the flag staying off.
    EXPECT_EQ(copy->flags, j->flags | JOB_FLAG_BCAST_WILLQUEUE);
    EXPECT_EQ(copy->repl, j->repl);
    EXPECT_EQ(copy->etime, j->etime);
    EXPECT_EQ(copy->ctime, j->ctime);
    EXPECT_EQ(copy->delay, j->delay);
    EXPECT_EQ(copy->retry, j->retry);
    EXPECT_EQ(copy->num_nacks, j->num_nacks);
    EXPECT_EQ(copy->num_deliv, j->num_deliv);
    EXPECT_TRUE(equalStringObjects(copy->queue, j->queue));
    ASSERT_EQ(jobBodyLen(copy), 5u);
    EXPECT_EQ(memcmp(jobBody(copy), "bo\0dy", 5), 0);
    EXPECT_EQ(nodeSetSize(&copy->nodes_delivered), 3u);
    for (clusterNode *n : nodes) {
        EXPECT_NE(nodeSetFind(&copy->nodes_delivered, n->name), nullptr);
    }
    EXPECT_EQ(copy->nodes_confirmed, nullptr);
    // Parsing does not schedule anything. The copy is in no list until someone registers it.
    EXPECT_EQ(copy->awakeme, 0);
    // The receiver schedules its own re-queue one delay plus one retry ahead.
    mstime_t want = server.mstime + (7 + 60) * 1000;
    // The planned time carries a random shift of -250 to +249 ms. With a delay of 7 and a retry of
    // 60 seconds it falls between 66750 and 67249 ms from now.
    EXPECT_GE(copy->qtime, want - 250);
    EXPECT_LE(copy->qtime, want + 249);
    freeJob(copy);

    // Without retry there is no re-queue at all.
    j->retry = 0;
    copy = parse(serialize(j, SER_STORAGE), SER_STORAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->qtime, 0);
    EXPECT_EQ(copy->flags & JOB_FLAG_BCAST_WILLQUEUE, 0);
    freeJob(copy);
    freeJob(j);
}

TEST_F(Job, MessageFormMakesExpiryRelativeAndStateActive) {
    job *j = makeJob("q", "b", 1);
    std::vector<unsigned char> rec = serialize(j, SER_MESSAGE);
    EXPECT_EQ(readU32LE(rec.data() + 48), 101u);          // 100 s left, plus one
    EXPECT_EQ(rec[45] & JOB_FLAG_DELIVERED, 0);           // a copy was never delivered
    EXPECT_EQ(j->flags & JOB_FLAG_DELIVERED, JOB_FLAG_DELIVERED);  // the original is untouched

    server.unixtime += 50;  // the receiver's clock
    job *copy = parse(rec, SER_MESSAGE);
    ASSERT_NE(copy, nullptr);
    // The record holds the remaining seconds and not a point in time, so the expiry is rebuilt
    // from the receiver's clock. Two nodes whose clocks differ by 50 seconds still give the copy
    // the same remaining life.
    EXPECT_EQ(copy->etime, static_cast<uint32_t>(server.unixtime) + 101);
    // The sender had the job queued, but a copy is not in any queue of the receiver and therefore
    // starts out as active.
    EXPECT_EQ(copy->state, JOB_STATE_ACTIVE);
    freeJob(copy);

    // Already expired: written as 1, so the copy expires a second after receipt.
    j->etime = static_cast<uint32_t>(server.unixtime) - 10;
    rec = serialize(j, SER_MESSAGE);
    EXPECT_EQ(readU32LE(rec.data() + 48), 1u);
    copy = parse(rec, SER_MESSAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->etime, static_cast<uint32_t>(server.unixtime) + 1);
    freeJob(copy);
    freeJob(j);
}

TEST_F(Job, UnknownNodesAreDroppedFromTheCopy) {
    job *j = makeJob("q", "b", 2);
    clusterNode *stranger = createClusterNode(UNKNOWN_NAME, 0);  // not in the table
    nodeSetAdd(&j->nodes_delivered, stranger);
    job *copy = parse(serialize(j, SER_MESSAGE), SER_MESSAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(nodeSetSize(&copy->nodes_delivered), 2u);
    EXPECT_EQ(nodeSetFind(&copy->nodes_delivered, UNKNOWN_NAME), nullptr);
    freeJob(copy);
    freeJob(j);
    listRelease(stranger->fail_reports);
    zfree(stranger);
}

TEST_F(Job, EmptyQueueAndBodyRoundTrip) {
    job *j = makeJob("", "", 0);
    std::vector<unsigned char> rec = serialize(j, SER_STORAGE);
    // With all three variable parts empty just the fixed 84 bytes remain, which makes this the
    // shortest record that can be valid.
    EXPECT_EQ(rec.size(), JOB_SER_MIN_LEN);
    job *copy = parse(rec, SER_STORAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(sdslen(static_cast<sds>(copy->queue->ptr)), 0u);
    EXPECT_EQ(jobBodyLen(copy), 0u);
    // An empty body still has an address, so callers may pass it on together with a length of 0.
    EXPECT_NE(jobBody(copy), nullptr);
    EXPECT_EQ(nodeSetSize(&copy->nodes_delivered), 0u);
    freeJob(copy);
    freeJob(j);
}

// Bodies kept in the job's own allocation, across every header width of the
// string: what ADDJOB creates and a parsed record holds reads back byte for
// byte, and freeing the job releases all of it.
TEST_F(Job, BodyInTheJobAllocationRoundTripsAndIsFreed) {
    // The sizes sit on both sides of the points where the string header grows: 31 to 32, 255 to
    // 256, and 70000, which no longer fits in 16 bits.
    for (size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{255}, size_t{256},
                       size_t{70000}}) {
        SCOPED_TRACE("body of " + std::to_string(len));
        std::string body(len, '\0');
        for (size_t i = 0; i < len; i++) {
            // The pattern wraps around in a byte, and because 7 is odd it passes through all 256
            // values, zero included, before repeating. A body shifted by a few bytes would not
            // compare equal.
            body[i] = static_cast<char>(i * 7 + 1);
        }
        // Measured anew for each length and before the first job is created, so the comparison at
        // the end covers the job, its queue name, the serialized string and the parsed copy.
        size_t used_before = zmalloc_used_memory();
        job *j = createJobWithBody(nullptr, JOB_STATE_ACTIVE, 3600, 60, body.data(), len);
        j->queue = createStringObject("q", 1);
        ASSERT_EQ(jobBodyLen(j), len);
        EXPECT_EQ(std::string(jobBody(j), len), body);
        // The block holding the job must be large enough for the body too, which shows that the
        // body was not allocated separately.
        EXPECT_GE(zmalloc_size(j), sizeof(job) + len);

        job *copy = parse(serialize(j, SER_STORAGE), SER_STORAGE);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(jobBodyLen(copy), len);
        EXPECT_EQ(std::string(jobBody(copy), len), body);
        freeJob(copy);
        freeJob(j);
        EXPECT_EQ(zmalloc_used_memory(), used_before);
    }
}

TEST_F(Job, RecordsBackToBackAdvanceTheOutPointer) {
    job *a = makeJob("first", "one", 1);
    job *b = makeJob("second", "two", 2);
    std::vector<unsigned char> ra = serialize(a, SER_MESSAGE);
    std::vector<unsigned char> both = ra;
    std::vector<unsigned char> rb = serialize(b, SER_MESSAGE);
    both.insert(both.end(), rb.begin(), rb.end());

    const unsigned char *next = nullptr;
    // Called directly and not through parse, because next has to point into a buffer that outlives
    // the call.
    job *ca = deserializeJob(both.data(), both.size(), &next, SER_MESSAGE);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(idOf(ca), idOf(a));
    ASSERT_EQ(next, both.data() + ra.size());

    const unsigned char *after = next;
    // The remaining size shrinks by the first record. The same variable serves as input and
    // output, so its old value is saved above for the comparison.
    job *cb = deserializeJob(next, both.size() - ra.size(), &next, SER_MESSAGE);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(idOf(cb), idOf(b));
    EXPECT_EQ(next, after);  // nothing follows the last record
    freeJob(ca);
    freeJob(cb);
    freeJob(a);
    freeJob(b);
}

// Offsets of the variable parts of a record made by makeJob(queue, body, n).
static size_t qlenAt() { return 72; }
static size_t blenAt(size_t q) { return 76 + q; }
// For "queue" and a body of 10 bytes the three length fields are at 72, 81 and 95.
static size_t nAt(size_t q, size_t b) { return 80 + q + b; }

TEST_F(Job, MalformedRecordsYieldNullAndNameTheBadField) {
    job *j = makeJob("queue", "body-bytes", 2);
    const std::vector<unsigned char> good = serialize(j, SER_STORAGE);
    job *whole = parse(good, SER_STORAGE);
    ASSERT_NE(whole, nullptr) << "the unbroken record must parse";
    freeJob(whole);
    freeJob(j);

    // Every truncation, including those that cut the length field itself:
    // the record length then promises more than there is.
    for (size_t len = 0; len < good.size(); len++) {
        SCOPED_TRACE("truncated to " + std::to_string(len));
        std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(len));
        // Both forms share the length check, so the result must not depend on which one is
        // expected.
        for (int sertype : {SER_STORAGE, SER_MESSAGE}) {
            decodeError err;
            EXPECT_EQ(parse(cut, sertype, nullptr, &err), nullptr);
            EXPECT_STREQ(err.field, "record length");
            EXPECT_STREQ(err.reason, "truncated");
        }
    }

    // Each row overwrites one field of the good record, which is 84 + 5 + 10 + 80 = 179 bytes long
    // with a length field of 175. A body length of 9 moves the node count one byte forward, so it
    // is read as 's', 2, 0, 0 = 0x0273 = 627 nodes. The count 0x06666667 times 40 is 2^32 + 24,
    // which would look like 24 bytes in 32-bit arithmetic and pass.
    struct Case {
        const char *what;
        size_t offset;
        uint32_t value;
        size_t extra;  // bytes appended after the record
        const char *field;
        const char *reason;
    } cases[] = {
        {"length field one larger than the data", 0, 0, 0, "record length", "truncated"},
        {"length field one larger, a byte follows", 0, 0, 1, "record length", "longer than its fields"},
        {"length field one smaller", 0, 0, 0, "node names", "truncated"},
        {"length field huge", 0, 0xffffffffu, 0, "record length", "truncated"},
        {"queue length past the end", qlenAt(), 1000, 0, "queue name", "truncated"},
        {"queue length huge", qlenAt(), 0xffffffffu, 0, "queue name", "truncated"},
        {"body length past the end", blenAt(5), 1000, 0, "body", "truncated"},
        {"body length one short", blenAt(5), 9, 0, "node names", "truncated"},
        {"node count past the end", nAt(5, 10), 3, 0, "node names", "truncated"},
        {"node count that wraps 40 * n", nAt(5, 10), 0x06666667u, 0, "node names", "truncated"},
        {"node count one short", nAt(5, 10), 1, 0, "record length", "longer than its fields"},
        {"state outside the four", 44, 0x05, 0, "state", "not a job state"},
    };
    const uint32_t reclen = readU32LE(good.data());
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<unsigned char> bad = good;
        bad.insert(bad.end(), tc.extra, 0);
        uint32_t value = tc.value;
        // For the rows about a length one off, the value depends on the record's real length and
        // is computed here. The row is recognized by its label, so rewording a label changes what
        // the row tests.
        if (strstr(tc.what, "one larger") != nullptr) {
            value = reclen + 1;
        } else if (strstr(tc.what, "length field one smaller") != nullptr) {
            value = reclen - 1;
        }
        // The state is a single byte. Writing four bytes here would also overwrite the flags and
        // the replica count that follow it.
        if (tc.offset == 44) {
            bad[44] = static_cast<unsigned char>(value);
        } else {
            writeU32LE(bad.data() + tc.offset, value);
        }
        decodeError err;
        EXPECT_EQ(parse(bad, SER_STORAGE, nullptr, &err), nullptr);
        EXPECT_STREQ(err.field, tc.field);
        EXPECT_STREQ(err.reason, tc.reason);
    }
}

// ---------------------------------------------------------------------------
// Record extension.

// A record as written before extensions existed, byte by byte: queue "q",
// body "hi", one node. New code must read it and write it back unchanged.
static std::vector<unsigned char> recordOfTodaysForm(const char *node) {
    std::vector<unsigned char> r;
    r.reserve(256);
    r.resize(4); // the length, written below
    const char *id = "T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1";
    r.insert(r.end(), id, id + JOB_ID_LEN);
    const unsigned char fixed[] = {
        JOB_STATE_QUEUED, JOB_FLAG_BCAST_QUEUED, // state, flags
        0x02, 0x00,                              // repl 2
        0x00, 0x00, 0x00, 0x7f,                  // etime 0x7f000000
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // ctime
        0x00, 0x00, 0x00, 0x00,                  // delay 0
        0x3c, 0x00, 0x00, 0x00,                  // retry 60
        0x01, 0x00, 0x02, 0x00,                  // nacks 1, additional deliveries 2
        0x01, 0x00, 0x00, 0x00, 'q',             // queue
        0x02, 0x00, 0x00, 0x00, 'h', 'i',        // body
        0x01, 0x00, 0x00, 0x00,                  // one node
    };
    r.insert(r.end(), fixed, fixed + sizeof(fixed));
    r.insert(r.end(), node, node + CLUSTER_NAMELEN);
    writeU32LE(r.data(), static_cast<uint32_t>(r.size() - 4));
    return r;
}

TEST_F(Job, RecordOfTodaysFormLoadsAndIsWrittenBackUnchanged) {
    std::vector<unsigned char> old = recordOfTodaysForm(NAMES[1]);
    decodeError err;
    job *j = parse(old, SER_STORAGE, nullptr, &err);
    ASSERT_NE(j, nullptr) << err.field << " " << err.reason;
    EXPECT_EQ(jobGetExt(j), nullptr);
    EXPECT_EQ(jobPriority(j), JOB_PRIORITY_DEFAULT);
    EXPECT_EQ(j->etime, 0x7f000000u);
    EXPECT_EQ(j->num_nacks, 1);
    EXPECT_EQ(j->num_deliv, 2);
    ASSERT_EQ(jobBodyLen(j), 2u);
    EXPECT_EQ(memcmp(jobBody(j), "hi", 2), 0);
    // The flag the decoder adds for its own schedule is not part of the form.
    j->flags &= static_cast<uint8_t>(~JOB_FLAG_BCAST_WILLQUEUE);
    EXPECT_EQ(serialize(j, SER_STORAGE), old);
    // Default options make no extension and leave the record alone.
    jobOptions defaults;
    EXPECT_FALSE(jobOptionsNeedExt(defaults));
    EXPECT_EQ(jobSetOptions(j, defaults), j);
    EXPECT_EQ(serialize(j, SER_STORAGE), old);
    freeJob(j);
}

// The same record with an extension, as the writer of the first extended
// form wrote it: priority 2, limit 5, back-off capped at 600 s, and with
// `rare` a dead-letter queue "dlq" it has not been moved to.
static std::vector<unsigned char> recordWithExtension(const char *node, bool rare) {
    std::vector<unsigned char> r = recordOfTodaysForm(node);
    r[45] |= JOB_FLAG_EXT;
    const unsigned char small[] = {
        0x02,                                                        // priority
        static_cast<unsigned char>(JOB_XFLAG_BACKOFF | (rare ? JOB_XFLAG_RARE : 0)),
        0x05, 0x00,                                                  // max deliveries
        0x58, 0x02, 0x00, 0x00,                                      // max retry 600
    };
    const unsigned char rare_fields[] = {
        0x03, 0x00, 0x00, 0x00, 'd', 'l', 'q', // dead-letter queue
        0x00, 0x00, 0x00, 0x00,                // not moved: no queue it came from
        JOB_DL_REASON_NONE,
        0, 0, 0, 0, 0, 0, 0, 0,                // dead-lettered at: never
    };
    size_t xlen = sizeof(small) + (rare ? sizeof(rare_fields) : 0);
    size_t at = r.size();
    r.resize(at + 4);
    writeU32LE(r.data() + at, static_cast<uint32_t>(xlen));
    r.insert(r.end(), small, small + sizeof(small));
    if (rare) {
        r.insert(r.end(), rare_fields, rare_fields + sizeof(rare_fields));
    }
    writeU32LE(r.data(), static_cast<uint32_t>(r.size() - 4));
    return r;
}

TEST_F(Job, RecordWithAnExtensionLoadsAndIsWrittenBackUnchanged) {
    std::vector<unsigned char> plain_rec = recordOfTodaysForm(NAMES[1]);
    job *plain = parse(plain_rec, SER_STORAGE, nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    for (bool rare : {false, true}) {
        SCOPED_TRACE(rare ? "with a dead-letter queue" : "small fields only");
        std::vector<unsigned char> rec = recordWithExtension(NAMES[1], rare);
        decodeError err;
        job *j = parse(rec, SER_STORAGE, nullptr, &err);
        ASSERT_NE(j, nullptr) << err.field << " " << err.reason;
        ASSERT_NE(jobGetExt(j), nullptr);
        EXPECT_EQ(jobPriority(j), 2);
        EXPECT_EQ(jobGetExt(j)->max_deliv, 5);
        EXPECT_EQ(jobRetryPeriod(j), 60 * 1000 * 8); // one NACK and two re-deliveries: doubled three times
        EXPECT_EQ(jobGetRare(j) != nullptr, rare);
        ASSERT_EQ(jobBodyLen(j), 2u);
        EXPECT_EQ(memcmp(jobBody(j), "hi", 2), 0);
        // The small fields live in the record: a job using them takes the
        // block of a job without; only the rare fields' pointer adds bytes.
        if (!rare) {
            EXPECT_EQ(zmalloc_size(j), zmalloc_size(plain));
        }
        j->flags &= static_cast<uint8_t>(~JOB_FLAG_BCAST_WILLQUEUE);
        EXPECT_EQ(serialize(j, SER_STORAGE), rec);
        freeJob(j);
    }
    freeJob(plain);
}

TEST_F(Job, OptionsWithoutADeadLetterQueueKeepTheRecordInPlace) {
    std::string body(64, 'b');
    job *j = createJobWithBody(nullptr, JOB_STATE_ACTIVE, 3600, 60, body.data(), body.size());
    size_t block = zmalloc_size(j);
    job *same = jobSetOptions(j, {.priority = 1, .max_deliv = 4, .backoff = true, .max_retry = 300});
    EXPECT_EQ(same, j);
    EXPECT_EQ(zmalloc_size(same), block);
    EXPECT_EQ(jobPriority(same), 1);
    EXPECT_EQ(std::string(jobBody(same), jobBodyLen(same)), body);
    freeJob(same);

    // A dead-letter queue adds the pointer to the rare fields, before the body.
    robj *dlq = createStringObject("dlq", 3);
    j = createJobWithBody(nullptr, JOB_STATE_ACTIVE, 3600, 60, body.data(), body.size());
    j = jobSetOptions(j, {.priority = 1, .dead_letter = dlq});
    decrRefCount(dlq);
    ASSERT_NE(jobGetRare(j), nullptr);
    EXPECT_TRUE(equalStringObjects(jobGetRare(j)->dead_letter, dlq));
    EXPECT_EQ(std::string(jobBody(j), jobBodyLen(j)), body);
    freeJob(j);
}

TEST_F(Job, ExtensionRoundTripsInBothForms) {
    robj *dlq = createStringObject("dead", 4);
    struct Case {
        const char *what;
        jobOptions o;
        bool dead_lettered;
        size_t ext_len; // bytes the extension adds to the record
    };
    const Case cases[] = {
        {"priority only", {.priority = 0}, false, 12},
        {"limit and back-off", {.max_deliv = 7, .backoff = true, .max_retry = 900}, false, 12},
        {"dead-letter queue", {.priority = 9, .max_deliv = 3, .dead_letter = dlq}, false, 12 + 17 + 4},
        // "queue" moves to the provenance and "dead" becomes the queue.
        {"dead-lettered", {.max_deliv = 3, .dead_letter = dlq}, true, 12 + 17 + 4 + 5 - 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        job *plain = makeJob("queue", "the body", 2);
        size_t plain_len = serializedJobLength(plain);
        job *j = jobSetOptions(plain, tc.o);
        ASSERT_NE(jobGetExt(j), nullptr);
        EXPECT_TRUE(j->flags & JOB_FLAG_EXT);
        if (tc.dead_lettered) {
            j->state = JOB_STATE_ACTIVE;
            jobMarkDeadLettered(j, JOB_DL_REASON_FAILED, true);
        }
        EXPECT_EQ(serializedJobLength(j), plain_len + tc.ext_len);
        for (int sertype : {SER_STORAGE, SER_MESSAGE}) {
            std::vector<unsigned char> rec = serialize(j, sertype);
            ASSERT_EQ(rec.size(), serializedJobLength(j));
            EXPECT_TRUE(rec[45] & JOB_FLAG_EXT);
            decodeError err;
            job *copy = parse(rec, sertype, nullptr, &err);
            ASSERT_NE(copy, nullptr) << err.field << " " << err.reason;
            const jobExt *x = jobGetExt(copy);
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(x->priority, tc.o.priority);
            EXPECT_EQ(x->max_deliv, tc.o.max_deliv);
            EXPECT_EQ(x->max_retry, tc.o.max_retry);
            EXPECT_EQ(x->xflags, jobGetExt(j)->xflags);
            EXPECT_EQ(std::string(jobBody(copy), jobBodyLen(copy)), "the body");
            EXPECT_TRUE(equalStringObjects(copy->queue, j->queue));
            EXPECT_EQ(jobGetRare(copy) != nullptr, tc.o.dead_letter != nullptr);
            if (const jobRare *r = jobGetRare(copy)) {
                EXPECT_TRUE(equalStringObjects(r->dead_letter, dlq));
                EXPECT_EQ(r->dl_reason, jobGetRare(j)->dl_reason);
                EXPECT_EQ(r->dl_at, jobGetRare(j)->dl_at);
                EXPECT_EQ(r->dl_from != nullptr, tc.dead_lettered);
                if (tc.dead_lettered) {
                    EXPECT_EQ(std::string(static_cast<sds>(r->dl_from->ptr)), "queue");
                    EXPECT_EQ(std::string(static_cast<sds>(copy->queue->ptr)), "dead");
                }
            }
            freeJob(copy);
        }
        freeJob(j);
    }
    decrRefCount(dlq);
}

TEST_F(Job, MalformedExtensionsAreRefusedAndNameTheField) {
    robj *dlq = createStringObject("dead", 4);
    job *j = jobSetOptions(makeJob("queue", "body-bytes", 1), {.max_deliv = 3, .dead_letter = dlq});
    decrRefCount(dlq);
    const std::vector<unsigned char> good = serialize(j, SER_STORAGE);
    const size_t ext = nAt(5, 10) + 4 + CLUSTER_NAMELEN; // the extension length field
    ASSERT_EQ(readU32LE(good.data() + ext), 8u + 17 + 4);
    freeJob(j);

    // Cutting the extension anywhere, with the record length kept honest.
    for (size_t len = ext; len < good.size(); len++) {
        SCOPED_TRACE("cut to " + std::to_string(len));
        std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(len));
        writeU32LE(cut.data(), static_cast<uint32_t>(len - 4));
        EXPECT_EQ(parse(cut, SER_STORAGE), nullptr);
    }

    struct Case {
        const char *what;
        size_t offset;     // from the extension length field
        int width;         // 1 or 4 bytes written
        uint32_t value;
        const char *field;
        const char *reason;
    } cases[] = {
        {"extension length one short", 0, 4, 8 + 17 + 3, "dead-lettered-at", "truncated"},
        {"extension length one long", 0, 4, 8 + 17 + 5, "extension length", "truncated"},
        {"priority beyond the levels", 4, 1, JOB_PRIORITY_LEVELS, "priority", "out of range"},
        {"unknown extension flag", 5, 1, JOB_XFLAG_RARE | 0x80, "extension flags", "unknown flag"},
        {"dead-lettered without a queue", 5, 1, JOB_XFLAG_DEADLETTERED, "extension flags",
         "dead-lettered without a dead-letter queue"},
        {"dead-lettered without provenance", 5, 1, JOB_XFLAG_RARE | JOB_XFLAG_DEADLETTERED,
         "dead-letter reason", "inconsistent with the dead-letter state"},
        {"empty dead-letter queue name", 12, 4, 0, "dead-letter queue", "empty name"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<unsigned char> bad = good;
        if (tc.width == 1) {
            bad[ext + tc.offset] = static_cast<unsigned char>(tc.value);
        } else {
            writeU32LE(bad.data() + ext + tc.offset, tc.value);
        }
        if (strcmp(tc.what, "empty dead-letter queue name") == 0) {
            // Keep the lengths consistent: drop the four name bytes.
            bad.erase(bad.begin() + static_cast<long>(ext + 16), bad.begin() + static_cast<long>(ext + 20));
            writeU32LE(bad.data() + ext, 8 + 17);
            writeU32LE(bad.data(), static_cast<uint32_t>(bad.size() - 4));
        }
        decodeError err;
        EXPECT_EQ(parse(bad, SER_STORAGE, nullptr, &err), nullptr);
        EXPECT_STREQ(err.field, tc.field);
        EXPECT_STREQ(err.reason, tc.reason);
    }

    // A reader that predates extensions knows no flag: to it the record is
    // longer than its fields, and the copy is refused as a whole.
    std::vector<unsigned char> unflagged = good;
    unflagged[45] &= static_cast<unsigned char>(~JOB_FLAG_EXT);
    {
        decodeError err;
        EXPECT_EQ(parse(unflagged, SER_MESSAGE, nullptr, &err), nullptr);
        EXPECT_STREQ(err.field, "record length");
        EXPECT_STREQ(err.reason, "longer than its fields");
    }

    // The flag without an extension: the record ends where one should start.
    std::vector<unsigned char> plain = recordOfTodaysForm(NAMES[1]);
    plain[45] |= JOB_FLAG_EXT;
    decodeError err;
    EXPECT_EQ(parse(plain, SER_STORAGE, nullptr, &err), nullptr);
    EXPECT_STREQ(err.field, "extension length");
}

TEST_F(Job, RetryPeriodDoublesWithBackoffUpToItsCap) {
    job *j = jobSetOptions(createJob(nullptr, JOB_STATE_ACTIVE, 3600, 10),
                           {.backoff = true, .max_retry = 100});
    j->retry = 10;
    struct Case {
        uint16_t deliv, nacks;
        mstime_t period;
    } cases[] = {
        {0, 0, 10000}, {1, 0, 20000}, {0, 2, 40000}, {2, 1, 80000}, {3, 1, 100000}, {65535, 65535, 100000},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.deliv) + "+" + std::to_string(tc.nacks));
        j->num_deliv = tc.deliv;
        j->num_nacks = tc.nacks;
        EXPECT_EQ(jobRetryPeriod(j), tc.period);
        mstime_t at = jobNextRetryTime(j, 5000);
        EXPECT_GE(at, server.mstime + 5000 + tc.period - 250);
        EXPECT_LE(at, server.mstime + 5000 + tc.period + 249);
    }
    // A cap below one period never shortens it; without back-off no growth.
    jobGetExt(j)->max_retry = 1;
    EXPECT_EQ(jobRetryPeriod(j), 10000);
    jobGetExt(j)->xflags &= static_cast<uint8_t>(~JOB_XFLAG_BACKOFF);
    jobGetExt(j)->max_retry = 100;
    EXPECT_EQ(jobRetryPeriod(j), 10000);
    freeJob(j);
}

TEST_F(Job, LimitVerdictFollowsTheCountersOnly) {
    robj *dlq = createStringObject("dead", 4);
    job *with = jobSetOptions(createJob(nullptr, JOB_STATE_ACTIVE, 3600, 10), {.max_deliv = 3, .dead_letter = dlq});
    job *without = jobSetOptions(createJob(nullptr, JOB_STATE_ACTIVE, 3600, 10), {.max_deliv = 3});
    job *unlimited = jobSetOptions(createJob(nullptr, JOB_STATE_ACTIVE, 3600, 10), {.priority = 1});
    decrRefCount(dlq);
    struct Case {
        uint16_t deliv, nacks;
        int with, without;
    } cases[] = {
        {0, 0, JOB_LIMIT_NONE, JOB_LIMIT_NONE},
        {1, 0, JOB_LIMIT_NONE, JOB_LIMIT_NONE},
        {1, 1, JOB_LIMIT_DEADLETTER, JOB_LIMIT_REMOVE},
        {0, 9, JOB_LIMIT_DEADLETTER, JOB_LIMIT_REMOVE},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.deliv) + "+" + std::to_string(tc.nacks));
        for (job *j : {with, without, unlimited}) {
            j->num_deliv = tc.deliv;
            j->num_nacks = tc.nacks;
        }
        EXPECT_EQ(jobLimitVerdict(with), tc.with);
        EXPECT_EQ(jobLimitVerdict(without), tc.without);
        EXPECT_EQ(jobLimitVerdict(unlimited), JOB_LIMIT_NONE);
    }
    // Once in its dead-letter queue the limit no longer applies.
    jobMarkDeadLettered(with, JOB_DL_REASON_MAX_DELIVERIES, true);
    EXPECT_EQ(jobLimitVerdict(with), JOB_LIMIT_NONE);
    for (job *j : {with, without, unlimited}) {
        freeJob(j);
    }
}

// ---------------------------------------------------------------------------
// Garbage collection schedule.

TEST_F(Job, CollectionRetriesBackOffUpToThreeMinutes) {
    job *j = createJob(nullptr, JOB_STATE_ACKED, 3600, 60);
    struct Case {
        int gc_retry;
        mstime_t period;
    } cases[] = {{0, 1000}, {1, 2000}, {3, 8000}, {7, 128000}, {8, 180000}, {10, 180000}};
    // The period doubles with each attempt, starting at one second: 2^7 seconds is 128000 ms, and
    // 2^8 would be 256000 but is held at 180000.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.gc_retry);
        j->gc_retry = static_cast<uint8_t>(tc.gc_retry);
        // The time includes a random shift, so one draw proves little. Fifty draws per period make
        // a value outside the range likely to show.
        for (int k = 0; k < 50; k++) {
            mstime_t offset = getNextGCRetryTime(j) - server.mstime;
            EXPECT_GE(offset, tc.period - 250);
            EXPECT_LE(offset, tc.period + 249);
        }
    }
    freeJob(j);
}

// ---------------------------------------------------------------------------
// Replaying LOADJOB records.

// The append-only file's replay client, holding one LOADJOB argument.
class LoadJob : public Job {
protected:
    // Zeroed apart from what SetUp fills in, with no socket behind it. argv[1] stays null until a
    // record is supplied.
    client *fake = nullptr;

    void SetUp() override {
        Job::SetUp();
        fake = static_cast<client *>(zcalloc(sizeof(client)));
        fake->fd = -1;
        fake->flags = CLIENT_FAKE;
        fake->argc = 2;
        fake->argv = static_cast<robj **>(zcalloc(sizeof(robj *) * 2));
        fake->argv[0] = createStringObject("LOADJOB", 7);
    }

    void TearDown() override {
        for (int i = 0; i < fake->argc; i++) {
            // The record argument is still null when a test has not supplied one.
            if (fake->argv[i] != nullptr) {
                decrRefCount(fake->argv[i]);
            }
        }
        zfree(fake->argv);
        zfree(fake);
        // Comes last, since the base class flushes the jobs that the replayed records have
        // registered.
        Job::TearDown();
    }

    // Feeds a job through the command as a stored record. The job passed in is just the source:
    // what gets registered is a separate record with the same ID, and the caller still has to free
    // its own.
    void replay(const job *j) {
        sds rec = serializeJob(sdsempty(), j, SER_STORAGE);
        if (fake->argv[1] != nullptr) {
            decrRefCount(fake->argv[1]);
        }
        // The object takes over the serialized string, so it is not freed here. It goes away when
        // the next replay or TearDown drops the argument.
        fake->argv[1] = createObject(OBJ_STRING, rec);
        loadjobCommand(fake);
    }
};

TEST_F(LoadJob, QueuedJobReturnsActiveThenQueuesAtItsTime) {
    job *j = makeJob("q", "b", 1);
    replay(j);
    job *loaded = lookupJob(jobGetId(j).s);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->state, JOB_STATE_ACTIVE);
    EXPECT_EQ(queueNameLength(loaded->queue), 0u);
    EXPECT_EQ(loaded->awakeme, loaded->qtime - 500);  // WILLQUEUE warning first
    freeJob(j);
}

TEST_F(LoadJob, EnqueueOnceQueuesQueuedJobsAtOnce) {
    server.aof_enqueue_jobs_once = 1;
    job *queued = makeJob("q", "b", 1);
    job *active = makeJob("q", "c", 1);
    active->state = JOB_STATE_ACTIVE;
    replay(queued);
    replay(active);
    EXPECT_EQ(lookupJob(jobGetId(queued).s)->state, JOB_STATE_QUEUED);
    EXPECT_EQ(lookupJob(jobGetId(active).s)->state, JOB_STATE_ACTIVE);
    EXPECT_EQ(queueNameLength(queued->queue), 1u);
    freeJob(queued);
    freeJob(active);
}

TEST_F(LoadJob, ExpiredAndDuplicateRecordsRegisterNothing) {
    job *expired = makeJob("q", "b", 1);
    expired->etime = static_cast<uint32_t>(server.unixtime);
    replay(expired);
    EXPECT_EQ(lookupJob(jobGetId(expired).s), nullptr);

    job *first = makeJob("q", "first", 1);
    first->state = JOB_STATE_ACKED;
    replay(first);
    job *registered = lookupJob(jobGetId(first).s);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->state, JOB_STATE_ACKED);
    first = jobSetBody(first, "second", 6);
    replay(first);
    EXPECT_EQ(lookupJob(jobGetId(first).s), registered);
    EXPECT_EQ(std::string(jobBody(registered), jobBodyLen(registered)), "first");
    EXPECT_EQ(registrySize(server.jobs), 1u);
    freeJob(expired);
    freeJob(first);
}

TEST_F(LoadJob, CorruptedRecordEndsTheProcess) {
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, instead of continuing from a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    job *j = makeJob("q", "b", 1);
    sds rec = serializeJob(sdsempty(), j, SER_STORAGE);
    // Shortens the string without touching its length field, so the record promises one byte more
    // than the argument holds.
    sdsIncrLen(rec, -1);  // one byte short
    fake->argv[1] = createObject(OBJ_STRING, rec);
    EXPECT_EXIT(loadjobCommand(fake), ::testing::ExitedWithCode(1), "");
    freeJob(j);
}

// ---------------------------------------------------------------------------
// Lifecycle: every (starting state, event) pair the modules drive, with the
// state, flags, queue time and counters it must leave.

namespace {

// Delivered is not a state of its own: it is an active job that has been queued and fetched once.
// The order must match the names in startName, which uses the value as an index.
enum class Start { WaitRepl, Active, Queued, Delivered, Acked };
// The order must match the names in eventName. Nack is a queueing with the nack argument set, and
// HandOverAndQueue is two calls in a row.
enum class Event { Queue, Nack, Fetch, Unqueue, Acknowledge, HandOverAndQueue };

// One row of the table: the first three members describe how to get there, the rest what must hold
// after the event. The counters and the queue length are absolute values and not changes, so they
// include what the setup steps did.
struct LifecycleCase {
    Start start;
    uint32_t retry;
    Event event;
    int result;        // C_OK / C_ERR for the events that answer, else C_OK
    int state;         // afterwards
    uint8_t flags;     // JOB_FLAG_BCAST_QUEUED | JOB_FLAG_DELIVERED afterwards
    bool has_qtime;    // qtime != 0 afterwards
    uint16_t nacks;
    uint16_t deliv;
    unsigned long qlen;
};

const char *startName(Start s) {
    static const char *names[] = {"wait-repl", "active", "queued", "delivered", "acked"};
    return names[static_cast<int>(s)];
}

const char *eventName(Event e) {
    static const char *names[] = {"queue", "nack", "fetch", "unqueue", "acknowledge", "hand over"};
    return names[static_cast<int>(e)];
}

} // namespace

TEST_F(Job, LifecycleTransitionsFollowTheTable) {
    constexpr uint8_t Q = JOB_FLAG_BCAST_QUEUED;
    constexpr uint8_t D = JOB_FLAG_DELIVERED;
    const int W = JOB_STATE_WAIT_REPL, A = JOB_STATE_ACTIVE, QD = JOB_STATE_QUEUED, K = JOB_STATE_ACKED;
    // To read a row, take Delivered, 60, Queue: the setup queues the job, which sets BCAST_QUEUED,
    // and fetches it, which sets DELIVERED and makes it active. The event queues it again, so it
    // ends as queued with both flags, one additional delivery, no nack and a queue length of 1.
    const LifecycleCase cases[] = {
        // First queueing is silent and sets BCAST_QUEUED; a retry plans the next.
        {Start::WaitRepl, 60, Event::Queue, C_OK, QD, Q, true, 0, 0, 1},
        {Start::Active, 60, Event::Queue, C_OK, QD, Q, true, 0, 0, 1},
        {Start::Active, 0, Event::Queue, C_OK, QD, Q, false, 0, 0, 1},
        {Start::Active, 60, Event::Nack, C_OK, QD, 0, true, 1, 0, 1},
        // Already queued: refused, nothing changes.
        {Start::Queued, 60, Event::Queue, C_ERR, QD, Q, true, 0, 0, 1},
        // A re-queue after a delivery counts as an additional delivery.
        {Start::Delivered, 60, Event::Queue, C_OK, QD, Q | D, true, 0, 1, 1},
        {Start::Delivered, 60, Event::Nack, C_OK, QD, Q | D, true, 1, 0, 1},
        // At most once: a delivered job never comes back.
        {Start::Delivered, 0, Event::Queue, C_ERR, A, Q | D, false, 0, 0, 0},
        {Start::Acked, 60, Event::Queue, C_ERR, K, 0, true, 0, 0, 0},
        {Start::Queued, 60, Event::Fetch, C_OK, A, Q | D, true, 0, 0, 0},
        {Start::Queued, 60, Event::Unqueue, C_OK, A, Q, true, 0, 0, 0},
        {Start::Active, 60, Event::Unqueue, C_ERR, A, 0, true, 0, 0, 0},
        {Start::WaitRepl, 60, Event::Acknowledge, C_OK, K, 0, true, 0, 0, 0},
        {Start::Queued, 60, Event::Acknowledge, C_OK, K, Q, true, 0, 0, 0},
        {Start::Delivered, 0, Event::Acknowledge, C_OK, K, Q | D, false, 0, 0, 0},
        {Start::Acked, 60, Event::Acknowledge, C_OK, K, 0, true, 0, 0, 0},
        // Handed over: the next queueing is a first one, and a job delivered
        // at most once that never had a queue time gets one.
        {Start::Active, 60, Event::HandOverAndQueue, C_OK, QD, Q, true, 0, 0, 1},
        {Start::Delivered, 60, Event::HandOverAndQueue, C_OK, QD, Q | D, true, 0, 0, 1},
        {Start::WaitRepl, 0, Event::HandOverAndQueue, C_OK, QD, Q, false, 0, 0, 1},
        {Start::Delivered, 0, Event::HandOverAndQueue, C_ERR, A, D, false, 0, 0, 0},
    };
    robj *qname = createStringObject("lifecycle", 9);
    for (const LifecycleCase &tc : cases) {
        SCOPED_TRACE(testing::Message() << startName(tc.start) << " retry " << tc.retry << " + "
                                        << eventName(tc.event));
        // Only the wait-repl rows start in that state directly. The others begin as active and
        // reach their start through the real operations below, so flags and times are those the
        // operations leave behind.
        job *j = createJob(nullptr, tc.start == Start::WaitRepl ? W : A, 3600, tc.retry);
        j->retry = tc.retry;
        j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
        j->queue = createStringObject("lifecycle", 9);
        // A replica of a job delivered at most once has no queue time.
        j->qtime = tc.retry == 0 && tc.start == Start::WaitRepl ? 0 : server.mstime;
        ASSERT_EQ(registerJob(j), C_OK);
        if (tc.start == Start::Queued || tc.start == Start::Delivered) {
            ASSERT_EQ(enqueueJob(j, 0), C_OK);
        }
        if (tc.start == Start::Delivered) {
            ASSERT_EQ(queueNameFetchJob(qname, nullptr), j);
            // Fetching a job without retry clears its re-queue time, which is what keeps it from
            // being queued a second time.
            if (tc.retry == 0) {
                EXPECT_EQ(j->qtime, 0);
            }
        }
        if (tc.start == Start::Acked) {
            acknowledgeJob(j);
        }

        int result = C_OK;
        switch (tc.event) {
        case Event::Queue: result = enqueueJob(j, 0); break;
        case Event::Nack: result = enqueueJob(j, 1); break;
        case Event::Fetch: EXPECT_EQ(queueNameFetchJob(qname, nullptr), j); break;
        case Event::Unqueue: result = dequeueJob(j); break;
        case Event::Acknowledge: acknowledgeJob(j); break;
        case Event::HandOverAndQueue:
            // Clears BCAST_QUEUED, so the queueing that follows counts as a first one: num_deliv
            // stays 0 here, while the same delivered job queued without a hand-over gets 1. It
            // does not lift the at-most-once rule, as the refused row with retry 0 shows.
            jobHandOver(j, server.mstime);
            result = enqueueJob(j, 0);
            break;
        }
        EXPECT_EQ(result, tc.result);
        EXPECT_EQ(static_cast<int>(j->state), tc.state);
        // The mask leaves out the other flags, which the table says nothing about.
        EXPECT_EQ(j->flags & (JOB_FLAG_BCAST_QUEUED | JOB_FLAG_DELIVERED), tc.flags);
        EXPECT_EQ(j->qtime != 0, tc.has_qtime);
        EXPECT_EQ(j->num_nacks, tc.nacks);
        EXPECT_EQ(j->num_deliv, tc.deliv);
        EXPECT_EQ(queueNameLength(qname), tc.qlen);
        // Every registered job stays in the awake list, due no later than
        // one second after expiry.
        EXPECT_NE(j->awakeme, 0);
        EXPECT_LE(j->awakeme, (static_cast<mstime_t>(j->etime) + 1) * 1000);
        // Also has to take a job that is still queued out of the queue. The rows share one queue
        // name, so a leftover would spoil the length expected by the next row.
        unregisterJob(j);
        freeJob(j);
    }
    decrRefCount(qname);
}

TEST_F(Job, LifecycleOperationsRefuseIllegalStartingStates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    job *j = createJob(nullptr, JOB_STATE_ACTIVE, 3600, 60);
    j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
    EXPECT_DEATH(jobDeliver(j), "state == JOB_STATE_QUEUED");
    EXPECT_DEATH(jobReplicated(j), "state == JOB_STATE_WAIT_REPL");
    EXPECT_DEATH(jobAbandonReplication(j), "state == JOB_STATE_WAIT_REPL");
    j->state = JOB_STATE_ACKED;
    EXPECT_DEATH(jobAcknowledge(j), "JOB_STATE_WAIT_REPL");
    EXPECT_DEATH(jobHandOver(j, server.mstime), "JOB_STATE_ACTIVE");
    // A queued job's link bytes are not confirmations.
    j->state = JOB_STATE_QUEUED;
    EXPECT_DEATH(jobStartConfirmations(j), "JOB_STATE_QUEUED");
    freeJob(j);
}

TEST_F(Job, QueueLinksTakeTheBytesOfConfirmationsOnlyWhileQueued) {
    robj *qname = createStringObject("shared", 6);
    auto make = [&](int state) {
        job *j = createJob(nullptr, state, 3600, 60);
        j->retry = 60;
        j->etime = static_cast<uint32_t>(server.unixtime) + 3600;
        j->qtime = server.mstime;
        j->queue = createStringObject("shared", 6);
        nodeSetAdd(&j->nodes_delivered, myself);
        EXPECT_EQ(registerJob(j), C_OK);
        return j;
    };
    job *first = make(JOB_STATE_ACTIVE);
    ASSERT_EQ(enqueueJob(first, 0), C_OK);
    // Waiting for its copies, with two confirmed, then told to queue: it
    // goes behind the first, so both of its links are set.
    job *j = make(JOB_STATE_WAIT_REPL);
    nodeSetAdd(&j->nodes_delivered, nodes[1]);
    jobStartConfirmations(j);
    nodeSetAdd(j->nodes_confirmed, nodes[1]);
    ASSERT_EQ(nodeSetSize(jobConfirmations(j)), 2u);
    job *last = make(JOB_STATE_ACTIVE);
    last->ctime = 2;
    first->ctime = 0;
    j->ctime = 1;
    ASSERT_EQ(enqueueJob(last, 0), C_OK);
    ASSERT_EQ(enqueueJob(j, 0), C_OK);
    queue *q = lookupQueue(qname);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queueNext(q, first), j);
    EXPECT_EQ(queueNext(q, j), last);
    EXPECT_EQ(queuePrev(q, last), j);
    EXPECT_EQ(jobConfirmations(j), nullptr);

    // Out of the queue its cleared links read as no confirmations, and a
    // collection starts a fresh set.
    ASSERT_EQ(dequeueJob(j), C_OK);
    EXPECT_EQ(jobConfirmations(j), nullptr);
    EXPECT_EQ(queueNext(q, first), last);
    acknowledgeJob(j);
    EXPECT_EQ(tryJobGC(j), 0);
    ASSERT_NE(jobConfirmations(j), nullptr);
    EXPECT_EQ(nodeSetSize(jobConfirmations(j)), 1u);
    EXPECT_NE(nodeSetFind(jobConfirmations(j), myself->name), nullptr);
    EXPECT_EQ(queueNameLength(qname), 2u);
    decrRefCount(qname);
}
