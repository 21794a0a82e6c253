#include "job.h"

#include <array>
#include <climits>
#include <cstdio>
#include <openssl/rand.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>
#include <utility>

#include "ack.h"
#include "ackmemo.h"
#include "adlist.h"
#include "aof.h"
#include "awake.h"
#include "blocked.h"
#include "bytereader.h"
#include "cluster.h"
#include "debug.h"
#include "latency.h"
#include "object.h"
#include "networking.h"
#include "queue.h"
#include "server.h"
#include "sha1.h"
#include "registry.h"
#include "skiplist.h"
#include "zmalloc.h"

// Appends a complete, preformatted reply ("-CODE text\r\n").
static void addReplyLiteral(client *c, std::string_view reply) {
    addReplyString(c, reply.data(), reply.size());
}

static constexpr std::string_view REPLY_BADID = "-BADID Invalid Job ID format.\r\n";
static constexpr std::string_view REPLY_NOREPL_REMOVED =
    "-NOREPL job removed (expired?) before the requested replication level was achieved\r\n";
static constexpr std::string_view REPLY_NOREPL_NOT_ENOUGH =
    "-NOREPL Not enough reachable nodes for the requested replication level\r\n";
static constexpr std::string_view REPLY_NOREPL_NO_EXT =
    "-NOREPL Not enough reachable nodes that read jobs with PRIORITY, MAXDELIVERIES, DEADLETTER or BACKOFF "
    "for the requested replication level\r\n";
static constexpr std::string_view REPLY_MAXLEN =
    "-MAXLEN Queue is already longer than the specified MAXLEN count\r\n";
static constexpr std::string_view REPLY_PAUSED = "-PAUSED Queue paused in input, try later\r\n";

// ---------------------------------------------------------------------------
// The registry's table type.

// How long the registry stays mostly empty before the cron shrinks it.
static constexpr long long JOB_REGISTRY_SHRINK_DELAY_MS = 10000;

// The registry's hash. Its keys are IDs this node made (24 characters of a
// digest of a secret seed: uniform already) or IDs of peers and files, which
// the registry bounds whatever they are: it refuses a record that would lie
// far from its home slot, so no lookup reads more than a short run. So two
// keyed multiply-folds over the five words of the ID do here what the
// general keyed hash of the other tables does at several times the cost,
// and the key still keeps anyone without it from aiming IDs at one slot.
static uint64_t job_hash_key[6];

static uint64_t foldMultiply(uint64_t a, uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

static void initJobHashKey() {
    unsigned char raw[sizeof(job_hash_key)];
    serverAssert(RAND_bytes(raw, sizeof(raw)) == 1);
    for (size_t i = 0; i < 6; i++) {
        // Odd, so that no word of the key can make a product vanish.
        job_hash_key[i] = readU64LE(raw + 8 * i) | 1;
    }
}

// The text an out-of-line key points at.
static const char *jobIdKeyText(const jobIdKey *key) {
    const char *text;
    memcpy(&text, key->b + JOB_ID_KEY_MARK_LEN, sizeof(text));
    return text;
}

uint32_t dictJobHash(const void *key) {
    static_assert(JOB_ID_LEN == 40, "the ID is five 64-bit words");
    static_assert(JOB_ID_KEY_LEN == 24, "the packed ID is three 64-bit words");
    const auto *k = static_cast<const jobIdKey *>(key);
    uint64_t h;
    if (!jobIdKeyIsText(k)) {
        const unsigned char *p = k->b;
        h = foldMultiply(readU64LE(p) ^ job_hash_key[0], readU64LE(p + 8) ^ job_hash_key[1]);
        h = foldMultiply(h ^ readU64LE(p + 16) ^ job_hash_key[2], job_hash_key[3]);
    } else {
        const auto *p = reinterpret_cast<const unsigned char *>(jobIdKeyText(k));
        h = foldMultiply(readU64LE(p) ^ job_hash_key[0], readU64LE(p + 8) ^ job_hash_key[1]) ^
            foldMultiply(readU64LE(p + 16) ^ job_hash_key[2], readU64LE(p + 24) ^ job_hash_key[3]);
        h = foldMultiply(h ^ readU64LE(p + 32) ^ job_hash_key[4], job_hash_key[5]);
    }
    // The home slot is the top bits: give them the best-mixed half.
    return static_cast<uint32_t>(h >> 32);
}

int dictJobKeyCompare(void * /*privdata*/, const void *key1, const void *key2) {
    const auto *a = static_cast<const jobIdKey *>(key1);
    const auto *b = static_cast<const jobIdKey *>(key2);
    // A packed key never begins with the mark, so keys of the two forms
    // differ here already.
    if (memcmp(a->b, b->b, JOB_ID_KEY_MARK_LEN) != 0) {
        return 0;
    }
    if (jobIdKeyIsText(a)) {
        return memcmp(jobIdKeyText(a), jobIdKeyText(b), JOB_ID_LEN) == 0;
    }
    return memcmp(a->b + JOB_ID_KEY_MARK_LEN, b->b + JOB_ID_KEY_MARK_LEN, JOB_ID_KEY_LEN - JOB_ID_KEY_MARK_LEN) == 0;
}

dictType jobsDictType = {
    .hashFunction = dictJobHash,
    .keyCompare = dictJobKeyCompare,
};

// ---------------------------------------------------------------------------
// IDs.

// Successive IDs of one process differ by the counter; the seed, drawn at
// start, keeps them apart from the IDs of earlier runs.
static uint64_t job_id_counter = 0;

// SHA-1 of the seed followed by the counter. The 48 bytes and their padding
// make exactly one block, the seed's first 32 bytes its first half: their
// rounds are done once for each seed (the server draws one at start, tests
// set their own), and each ID mixes only the second half. Digests are made
// two counters at a time, which the SHA instructions do in little more
// than the time of one; the second waits here for the next ID. A digest is
// left as its five state words, without the streaming interface's copies.
static SHA1_HEAD job_id_head;
static unsigned char job_id_head_seed[CONFIG_JOBID_SEED_SIZE];
static bool job_id_head_ready = false;
static uint64_t job_id_pair_counter = 0; // the counter of job_id_pair[0]; 0: none
static uint32_t job_id_pair[2][5];

// The next ID, packed ahead of its turn for its registry prefetch (see
// makeJobId), with what it was packed for; counter 0: none.
struct jobIdAhead {
    uint64_t counter;
    uint64_t node_chars;
    unsigned ttlfield;
    jobIdKey key;
};
static jobIdAhead job_id_ahead = {};

static bool sameSeed(const unsigned char *a, const unsigned char *b) {
    static_assert(CONFIG_JOBID_SEED_SIZE == 40);
    return ((readU64LE(a) ^ readU64LE(b)) | (readU64LE(a + 8) ^ readU64LE(b + 8)) |
            (readU64LE(a + 16) ^ readU64LE(b + 16)) | (readU64LE(a + 24) ^ readU64LE(b + 24)) |
            (readU64LE(a + 32) ^ readU64LE(b + 32))) == 0;
}

// The second half of the block for this counter.
static void jobIdTail(const unsigned char *seed, uint64_t counter, unsigned char tail[SHA1_HEAD_SIZE]) {
    static_assert(CONFIG_JOBID_SEED_SIZE >= SHA1_HEAD_SIZE);
    static_assert(CONFIG_JOBID_SEED_SIZE + 8 + 1 + 8 <= SHA1_BLOCK_SIZE);
    constexpr size_t SEED_REST = CONFIG_JOBID_SEED_SIZE - SHA1_HEAD_SIZE;
    memset(tail, 0, SHA1_HEAD_SIZE);
    memcpy(tail, seed + SHA1_HEAD_SIZE, SEED_REST);
    writeU64LE(tail + SEED_REST, counter);
    tail[SEED_REST + 8] = 0x80;
    writeU64BE(tail + SHA1_HEAD_SIZE - 8, (CONFIG_JOBID_SEED_SIZE + 8) * 8);
}

// Redoes the seed's rounds when the seed changed since they were done.
static void jobIdCheckSeed() {
    const auto *seed = reinterpret_cast<const unsigned char *>(server.jobid_seed);
    if (!job_id_head_ready || !sameSeed(seed, job_id_head_seed)) [[unlikely]] {
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1HeadInit(&job_id_head, ctx.state, seed);
        memcpy(job_id_head_seed, seed, CONFIG_JOBID_SEED_SIZE);
        job_id_head_ready = true;
        job_id_pair_counter = 0;
        job_id_ahead.counter = 0;
    }
}

// Digests of the pair starting at this counter.
[[gnu::noinline]] static void jobIdDigestPair(uint64_t counter) {
    const auto *seed = reinterpret_cast<const unsigned char *>(server.jobid_seed);
    unsigned char tails[2][SHA1_HEAD_SIZE];
    jobIdTail(seed, counter, tails[0]);
    jobIdTail(seed, counter + 1, tails[1]);
    SHA1TransformTailTwice(&job_id_head, tails[0], tails[1], job_id_pair[0], job_id_pair[1]);
    job_id_pair_counter = counter;
}

// The digest of a counter, valid until the next call. REQUIRES:
// jobIdCheckSeed() since the seed last changed.
static const uint32_t *jobIdDigest(uint64_t counter) {
    if (job_id_pair_counter == 0 || counter - job_id_pair_counter > 1) {
        jobIdDigestPair(counter);
    }
    return job_id_pair[counter - job_id_pair_counter];
}

// The alphabets of an ID's parts, and the digest bytes its Base64 part
// encodes.
static constexpr char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static constexpr char HEX_CHARS[] = "0123456789abcdef";
static constexpr int JOB_ID_DIGEST_BYTES = 18;

// The Base64 characters of every 12-bit value, the first in the low byte:
// an ID's 24 characters take twelve lookups and three stores.
static constexpr std::array<uint16_t, 4096> makeBase64Pairs() {
    std::array<uint16_t, 4096> pairs{};
    for (unsigned v = 0; v < pairs.size(); v++) {
        pairs[v] = static_cast<uint16_t>(static_cast<unsigned char>(BASE64_CHARS[v >> 6]) |
                                         (static_cast<unsigned char>(BASE64_CHARS[v & 0x3f]) << 8));
    }
    return pairs;
}
static constexpr std::array<uint16_t, 4096> BASE64_PAIRS = makeBase64Pairs();

// The two lower-case hex digits of every byte, the first in the low byte.
static constexpr std::array<uint16_t, 256> makeHexPairs() {
    std::array<uint16_t, 256> pairs{};
    for (unsigned v = 0; v < pairs.size(); v++) {
        pairs[v] = static_cast<uint16_t>(static_cast<unsigned char>(HEX_CHARS[v >> 4]) |
                                         (static_cast<unsigned char>(HEX_CHARS[v & 0xf]) << 8));
    }
    return pairs;
}
static constexpr std::array<uint16_t, 256> HEX_PAIRS = makeHexPairs();

// Eight Base64 characters for the 48 low bits of v, most significant first.
[[gnu::always_inline]] inline static void base64Of48Bits(unsigned char *out, uint64_t v) {
    writeU64LE(out, static_cast<uint64_t>(BASE64_PAIRS[(v >> 36) & 0xfff]) |
                        (static_cast<uint64_t>(BASE64_PAIRS[(v >> 24) & 0xfff]) << 16) |
                        (static_cast<uint64_t>(BASE64_PAIRS[(v >> 12) & 0xfff]) << 32) |
                        (static_cast<uint64_t>(BASE64_PAIRS[v & 0xfff]) << 48));
}

// The TTL field of an ID: the TTL in minutes (at least 1, at most 65535)
// with its lowest bit replaced by the retry bit.
static unsigned jobIdTtlField(long long ttl, long long retry) {
    long long minutes = ttl / 60;
    if (minutes > 65535) {
        minutes = 65535;
    } else if (minutes < 0) {
        minutes = 1;
    }
    unsigned ttlfield = static_cast<unsigned>(minutes);
    return retry > 0 ? ttlfield | 1 : ttlfield & ~1u;
}

// T-<8 bytes of the node name>-<Base64 of the digest's first 18 bytes>-<4
// hex digits: TTL minutes, low bit set when the job is retried>. The 18
// bytes are the first four state words and the top half of the fifth, in
// big-endian order; read as three 48-bit numbers they need no byte moves.
static void formatJobID(char *id, const char *node_name, const uint32_t digest[5], unsigned ttlfield) {
    auto *p = reinterpret_cast<unsigned char *>(id);
    p[0] = 'T';
    p[1] = '-';
    memcpy(p + 2, node_name, 8);
    p[10] = '-';
    base64Of48Bits(p + 11, (static_cast<uint64_t>(digest[0]) << 16) | (digest[1] >> 16));
    base64Of48Bits(p + 19, (static_cast<uint64_t>(digest[1] & 0xffff) << 32) | digest[2]);
    base64Of48Bits(p + 27, (static_cast<uint64_t>(digest[3]) << 16) | (digest[4] >> 16));
    p[35] = '-';
    writeU16LE(p + 36, HEX_PAIRS[ttlfield >> 8]);
    writeU16LE(p + 38, HEX_PAIRS[ttlfield & 0xff]);
    static_assert(JOB_ID_LEN == 40);
}

// ---------------------------------------------------------------------------
// Packed IDs.

// Table entries of characters that are no digit: a bit no digit value has,
// so that OR-ing the entries of a whole ID tells whether any was one.
static constexpr uint32_t ID_NO_DIGIT = 1u << 8;

struct idDigitTables {
    uint32_t b64[256];      // Base64 character -> its 6 bits, else ID_NO_DIGIT
    uint32_t hex[256];      // lower-case hex digit -> value, else ID_NO_DIGIT
};

static constexpr idDigitTables makeIdDigitTables() {
    idDigitTables t{};
    for (int c = 0; c < 256; c++) {
        t.b64[c] = ID_NO_DIGIT;
        t.hex[c] = ID_NO_DIGIT;
    }
    for (int v = 0; v < 64; v++) {
        t.b64[static_cast<unsigned char>(BASE64_CHARS[v])] = static_cast<uint32_t>(v);
    }
    for (int v = 0; v < 16; v++) {
        t.hex[static_cast<unsigned char>(HEX_CHARS[v])] = static_cast<uint32_t>(v);
    }
    return t;
}
static constexpr idDigitTables ID_DIGITS = makeIdDigitTables();

// Positions of the parts in the text, and of the Base64 part in the key.
static constexpr int ID_NODE_AT = 2;
static constexpr int ID_RANDOM_AT = 11;
static constexpr int ID_TTL_AT = 36;
static constexpr int KEY_RANDOM_AT = 4;
static constexpr int KEY_TTL_AT = 22;

static uint32_t idHexDigit(const char *p) {
    return ID_DIGITS.hex[static_cast<unsigned char>(*p)];
}
static uint32_t idB64Digit(const char *p) {
    return ID_DIGITS.b64[static_cast<unsigned char>(*p)];
}

// Packs 2 * n hex digits at p into n bytes, the first digit the high
// nibble; the result has ID_NO_DIGIT set when any was no lower-case digit.
static uint32_t idPackHex(const char *p, int n, unsigned char *out) {
    uint32_t bad = 0;
    for (int i = 0; i < n; i++) {
        uint32_t hi = idHexDigit(p + 2 * i);
        uint32_t lo = idHexDigit(p + 2 * i + 1);
        bad |= hi | lo;
        out[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return bad;
}

bool jobIdKeyFromText(const char *id, jobIdKey *key) {
    bool framed = id[0] == 'T' && id[1] == '-' && id[10] == '-' && id[35] == '-';
    uint32_t bad = framed ? 0 : ID_NO_DIGIT;
    // Eight hex digits, then four: each pair of digits a byte.
    unsigned char *b = key->b;
    bad |= idPackHex(id + ID_NODE_AT, 4, b);
    bad |= idPackHex(id + ID_TTL_AT, 2, b + KEY_TTL_AT);
    // Four characters of 6 bits, three bytes.
    for (int g = 0; g < 6; g++) {
        const char *c = id + ID_RANDOM_AT + 4 * g;
        uint32_t r0 = idB64Digit(c), r1 = idB64Digit(c + 1), r2 = idB64Digit(c + 2), r3 = idB64Digit(c + 3);
        bad |= r0 | r1 | r2 | r3;
        uint32_t v = (r0 << 18) | (r1 << 12) | (r2 << 6) | r3;
        unsigned char *o = b + KEY_RANDOM_AT + 3 * g;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    if (!(bad & ID_NO_DIGIT) && !jobIdKeyIsText(key)) {
        return true;
    }
    memset(key->b, 0xff, JOB_ID_KEY_MARK_LEN);
    memcpy(key->b + JOB_ID_KEY_MARK_LEN, &id, sizeof(id));
    return false;
}

void jobIdKeyToText(const jobIdKey *key, char *out) {
    if (jobIdKeyIsText(key)) {
        memcpy(out, jobIdKeyText(key), JOB_ID_LEN);
        return;
    }
    const unsigned char *b = key->b;
    auto *o = reinterpret_cast<unsigned char *>(out);
    o[0] = 'T';
    o[1] = '-';
    writeU64LE(o + ID_NODE_AT, static_cast<uint64_t>(HEX_PAIRS[b[0]]) | (static_cast<uint64_t>(HEX_PAIRS[b[1]]) << 16) |
                                   (static_cast<uint64_t>(HEX_PAIRS[b[2]]) << 32) |
                                   (static_cast<uint64_t>(HEX_PAIRS[b[3]]) << 48));
    o[10] = '-';
    // The 18 bytes as three big-endian 48-bit numbers; each 8-byte read
    // stays inside the key.
    base64Of48Bits(o + ID_RANDOM_AT, readU64BE(b + KEY_RANDOM_AT) >> 16);
    base64Of48Bits(o + ID_RANDOM_AT + 8, readU64BE(b + KEY_RANDOM_AT + 6) >> 16);
    base64Of48Bits(o + ID_RANDOM_AT + 16, readU64BE(b + KEY_RANDOM_AT + 12) >> 16);
    static_assert(KEY_RANDOM_AT + 12 + 8 <= JOB_ID_KEY_LEN);
    o[35] = '-';
    writeU32LE(o + ID_TTL_AT, static_cast<uint32_t>(HEX_PAIRS[b[KEY_TTL_AT]]) |
                                  (static_cast<uint32_t>(HEX_PAIRS[b[KEY_TTL_AT + 1]]) << 16));
}

jobIdText jobGetId(const job *j) {
    jobIdText t;
    jobIdKeyToText(&j->id, t.s);
    return t;
}

static bool idKeysEqual(const jobIdKey *a, const jobIdKey *b) {
    return ((readU64LE(a->b) ^ readU64LE(b->b)) | (readU64LE(a->b + 8) ^ readU64LE(b->b + 8)) |
            (readU64LE(a->b + 16) ^ readU64LE(b->b + 16))) == 0;
}

int jobCompareIds(const job *a, const job *b) {
    if (!jobIdKeyIsText(&a->id) && !jobIdKeyIsText(&b->id)) {
        // Hex digits order as their nibbles, so the node parts compare
        // packed; the Base64 part does not (its alphabet is not in byte
        // order) and is compared as text, which only equal creation times
        // ever ask for.
        int c = memcmp(a->id.b, b->id.b, KEY_RANDOM_AT);
        if (c != 0 || idKeysEqual(&a->id, &b->id)) {
            return c;
        }
    }
    jobIdText ta = jobGetId(a);
    jobIdText tb = jobGetId(b);
    return memcmp(ta.s, tb.s, JOB_ID_LEN);
}

// Gives a record an ID kept out of line: a copy of these 40 bytes.
static void jobKeepIdText(job *j, const char *id) {
    char *copy = static_cast<char *>(zmalloc(JOB_ID_LEN));
    memcpy(copy, id, JOB_ID_LEN);
    memset(j->id.b, 0xff, JOB_ID_KEY_MARK_LEN);
    memcpy(j->id.b + JOB_ID_KEY_MARK_LEN, &copy, sizeof(copy));
}

// Gives a new record the ID of these 40 bytes, copying them out of line
// when they do not pack.
static void jobAssignId(job *j, const char *id) {
    if (!jobIdKeyFromText(id, &j->id)) {
        jobKeepIdText(j, id);
    }
}

// The packed form of the ID of this digest, node name and TTL field; false
// when it does not pack (a node name that is not lower-case hex, or a key
// that would read as the out-of-line mark). The node part is the same for
// every ID this node makes: decoded once for each name it is seen with.
static bool packMadeJobId(const char *node_name, const uint32_t digest[5], unsigned ttlfield, jobIdKey *key) {
    static uint64_t node_chars = 0;
    static uint32_t node_bytes = 0;
    static bool node_packs = false;
    uint64_t chars = readU64LE(reinterpret_cast<const unsigned char *>(node_name));
    if (chars != node_chars || !node_packs) [[unlikely]] {
        unsigned char bytes[4];
        uint32_t bad = idPackHex(node_name, 4, bytes);
        node_chars = chars;
        node_bytes = readU32LE(bytes);
        node_packs = !(bad & ID_NO_DIGIT);
        if (!node_packs) {
            return false;
        }
    }
    unsigned char *b = key->b;
    writeU32LE(b, node_bytes);
    // The Base64 part encodes the digest's first 18 bytes: the state words
    // in big-endian order.
    static_assert(JOB_ID_DIGEST_BYTES == 18);
    writeU32BE(b + KEY_RANDOM_AT, digest[0]);
    writeU32BE(b + KEY_RANDOM_AT + 4, digest[1]);
    writeU32BE(b + KEY_RANDOM_AT + 8, digest[2]);
    writeU32BE(b + KEY_RANDOM_AT + 12, digest[3]);
    writeU16BE(b + KEY_RANDOM_AT + 16, static_cast<uint16_t>(digest[4] >> 16));
    writeU16BE(b + KEY_TTL_AT, static_cast<uint16_t>(ttlfield));
    // The mark is the first 16 bytes all ones: the node bytes and the first
    // three words. Asked of the values, not of the bytes just stored.
    static_assert(JOB_ID_KEY_MARK_LEN == 4 + 12);
    return (node_bytes & digest[0] & digest[1] & digest[2]) != UINT32_MAX;
}

// Makes this node's next ID: packed into key (true), or, when it does not
// pack, as its 40 bytes of text (false; key is then left undefined). The
// text of a packed ID is what jobIdKeyToText gives for it.
//
// The job is registered right after, and its registry slot is a cache miss
// in a large table. So the digest of the next counter is made now too,
// guessing the same options (producers mostly repeat theirs), and its slot
// is asked for: by the next ADDJOB the line is here. A wrong guess costs
// only the prefetch; the sequence of IDs is the same either way.
static bool makeJobId(long long ttl, long long retry, jobIdKey *key, char *text) {
    jobIdCheckSeed();
    uint64_t counter = ++job_id_counter;
    unsigned ttlfield = jobIdTtlField(ttl, retry);
    uint64_t node_chars = readU64LE(reinterpret_cast<const unsigned char *>(myself->name));
    bool packed;
    if (job_id_ahead.counter == counter && job_id_ahead.ttlfield == ttlfield &&
        job_id_ahead.node_chars == node_chars) {
        *key = job_id_ahead.key;
        packed = true;
    } else {
        const uint32_t *digest = jobIdDigest(counter);
        packed = packMadeJobId(myself->name, digest, ttlfield, key);
        if (!packed) {
            formatJobID(text, myself->name, digest, ttlfield);
        }
    }
    job_id_ahead.counter = 0;
    if (server.jobs != nullptr &&
        packMadeJobId(myself->name, jobIdDigest(counter + 1), ttlfield, &job_id_ahead.key)) {
        job_id_ahead.counter = counter + 1;
        job_id_ahead.node_chars = node_chars;
        job_id_ahead.ttlfield = ttlfield;
        registryPrefetch(server.jobs, &job_id_ahead.key);
    }
    return packed;
}

void generateJobIDWithPrefix(char *id, const char *node_name, long long ttl, long long retry) {
    jobIdCheckSeed();
    formatJobID(id, node_name, jobIdDigest(++job_id_counter), jobIdTtlField(ttl, retry));
}

void generateJobID(char *id, long long ttl, long long retry) {
    jobIdKey key;
    if (makeJobId(ttl, retry, &key, id)) {
        jobIdKeyToText(&key, id);
    }
}

int validateJobID(const char *id, size_t len) {
    if (len != JOB_ID_LEN) {
        return C_ERR;
    }
    if (id[0] != 'T' || id[1] != '-' || id[10] != '-' || id[35] != '-') {
        return C_ERR;
    }
    return C_OK;
}

int validateJobIdOrReply(client *c, const char *id, size_t len) {
    int retval = validateJobID(id, len);
    if (retval == C_ERR && c != nullptr) {
        addReplyLiteral(c, REPLY_BADID);
    }
    return retval;
}

// The ID text of an argument, or an empty view when it cannot be one.
static std::string_view jobIdArg(const robj *o) {
    return objectIsText(o) ? objectText(o) : std::string_view();
}

int validateJobIDs(client *c, robj **ids, int count) {
    for (int j = 0; j < count; j++) {
        std::string_view id = jobIdArg(ids[j]);
        if (validateJobIdOrReply(c, id.data(), id.size()) == C_ERR) {
            return C_ERR;
        }
    }
    return C_OK;
}

unsigned int hexToInt(const char *p, size_t count) {
    unsigned int value = 0;
    for (size_t j = 0; j < count; j++) {
        char ch = p[j];
        unsigned int digit = 0;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<unsigned int>(ch - '0');
        } else if (ch >= 'a' && ch <= 'f') {
            digit = static_cast<unsigned int>(ch - 'a' + 10);
        } else if (ch >= 'A' && ch <= 'F') {
            digit = static_cast<unsigned int>(ch - 'A' + 10);
        }
        value = (value << 4) | digit;
    }
    return value;
}

unsigned int getRawTTLFromJobID(const char *id) {
    return hexToInt(id + 36, 4);
}

void setJobTTLFromID(job *j) {
    j->etime = getRawTTLFromJobID(jobGetId(j).s) * 60 + static_cast<uint32_t>(server.unixtime);
}

int compareNodeIDsByJob(const clusterNode *a, const clusterNode *b, const job *j) {
    jobIdText id = jobGetId(j);
    for (int i = 0; i < CLUSTER_NAMELEN; i++) {
        unsigned char mask = static_cast<unsigned char>(id.s[11 + (i % 24)]);
        unsigned char ca = static_cast<unsigned char>(a->name[i]) ^ mask;
        unsigned char cb = static_cast<unsigned char>(b->name[i]) ^ mask;
        if (ca != cb) {
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Records and the registry.

// The extension fields of a job without one: what jobPriority and the other
// readers assume for it.
static constexpr jobExt JOB_EXT_NONE = {
    .priority = JOB_PRIORITY_DEFAULT, .xflags = 0, .max_deliv = 0, .max_retry = 0};

// False for a queued job linked to a neighbour (the sole job of a queue has
// no links and passes: callers check the awake time too, as every queued
// job has one).
static bool jobHasNoQueueLinks(const job *j) {
    return j->state != JOB_STATE_QUEUED || (j->queue_prev == nullptr && j->queue_next == nullptr);
}

// A job record with extra bytes after it in the same allocation.
static job *allocJob(const char *id, int state, long long ttl, long long retry, size_t extra) {
    job *j = static_cast<job *>(zmalloc(sizeof(job) + extra));
    if (id != nullptr) {
        jobAssignId(j, id);
    } else {
        // Made straight into the record: a new ID is packed already.
        char made[JOB_ID_LEN];
        if (!makeJobId(ttl, retry, &j->id, made)) {
            jobKeepIdText(j, made);
        }
    }
    j->state = static_cast<uint8_t>(state);
    j->gc_retry = 0;
    j->flags = 0;
    j->repl = 0;
    j->etime = 0;
    j->ctime = 0;
    j->delay = 0;
    j->retry = 0;
    j->num_nacks = 0;
    j->num_deliv = 0;
    j->body_len = JOB_NO_BODY;
    j->queue = nullptr;
    nodeSetInit(&j->nodes_delivered);
    j->qtime = 0;
    j->awake_prev = nullptr;
    j->awake_next = nullptr;
    // No queue links and no confirmations.
    j->queue_prev = nullptr;
    j->queue_next = nullptr;
    j->queue_anchor = 0;
    j->awakeme = 0;
    j->ext = JOB_EXT_NONE;
    return j;
}

job *createJob(const char *id, int state, long long ttl, long long retry) {
    return allocJob(id, state, ttl, retry, 0);
}

job *createJobWithBody(const char *id, int state, long long ttl, long long retry,
                       const char *body, size_t len) {
    serverAssert(len < JOB_NO_BODY);
    job *j = allocJob(id, state, ttl, retry, len);
    if (len > 0) {
        memcpy(j + 1, body, len);
    }
    j->body_len = static_cast<uint32_t>(len);
    return j;
}

job *jobSetBody(job *j, const char *body, size_t len) {
    serverAssert(len < JOB_NO_BODY && j->awakeme == 0 && jobHasNoQueueLinks(j));
    size_t ext = jobExtSize(j);
    j = static_cast<job *>(zrealloc(j, sizeof(job) + ext + len));
    if (len > 0) {
        memcpy(reinterpret_cast<char *>(j + 1) + ext, body, len);
    }
    j->body_len = static_cast<uint32_t>(len);
    return j;
}

bool jobOptionsNeedExt(const jobOptions &o) {
    return o.priority != JOB_PRIORITY_DEFAULT || o.max_deliv != 0 || o.backoff || o.dead_letter != nullptr;
}

// Sets the extension's small fields in the record and, when rare is not
// null, places the pointer to the rare fields in front of the body: only
// then does the record move.
static job *jobAttachExt(job *j, const jobExt &x, jobRare *rare) {
    serverAssert(!(j->flags & JOB_FLAG_EXT) && j->awakeme == 0 && jobHasNoQueueLinks(j));
    if (rare != nullptr) {
        size_t blen = jobBodyLen(j);
        j = static_cast<job *>(zrealloc(j, sizeof(job) + sizeof(jobRare *) + blen));
        char *base = reinterpret_cast<char *>(j + 1);
        if (blen > 0) {
            memmove(base + sizeof(jobRare *), base, blen);
        }
        *reinterpret_cast<jobRare **>(base) = rare;
    }
    j->ext = x;
    j->ext.xflags = static_cast<uint8_t>((x.xflags & ~JOB_XFLAG_RARE) | (rare != nullptr ? JOB_XFLAG_RARE : 0));
    j->flags |= JOB_FLAG_EXT;
    return j;
}

static jobRare *createJobRare(robj *dead_letter) {
    jobRare *r = static_cast<jobRare *>(zmalloc(sizeof(jobRare)));
    *r = jobRare{.dead_letter = dead_letter, .dl_from = nullptr, .dl_at = 0, .dl_reason = JOB_DL_REASON_NONE};
    return r;
}

job *jobSetOptions(job *j, const jobOptions &o) {
    if (!jobOptionsNeedExt(o)) {
        return j;
    }
    jobExt x = {.priority = static_cast<uint8_t>(o.priority),
                .xflags = static_cast<uint8_t>(o.backoff ? JOB_XFLAG_BACKOFF : 0),
                .max_deliv = o.max_deliv,
                .max_retry = o.backoff ? o.max_retry : 0};
    jobRare *rare = nullptr;
    if (o.dead_letter != nullptr) {
        incrRefCount(o.dead_letter);
        rare = createJobRare(o.dead_letter);
    }
    return jobAttachExt(j, x, rare);
}

long long jobDeliveries(const job *j) {
    long long counted = static_cast<long long>(j->num_deliv) + j->num_nacks;
    bool delivered = counted > 0 || (j->flags & JOB_FLAG_DELIVERED);
    return counted + (delivered ? 1 : 0);
}

static void freeJobRare(jobRare *r) {
    if (r == nullptr) {
        return;
    }
    decrRefCount(r->dead_letter);
    if (r->dl_from != nullptr) {
        decrRefCount(r->dl_from);
    }
    zfree(r);
}

void freeJob(job *j) {
    if (j == nullptr) {
        return;
    }
    if (j->queue != nullptr) {
        decrRefCount(j->queue);
    }
    freeJobRare(jobGetRare(j));
    nodeSetClear(&j->nodes_delivered);
    nodeSetRelease(jobConfirmations(j));
    if (jobIdKeyIsText(&j->id)) {
        zfree(const_cast<char *>(jobIdKeyText(&j->id)));
    }
    // The record, the rare fields' pointer and the body are one block of
    // the size last asked for (allocJob, jobSetBody, jobAttachExt).
    zfree_sized(j, sizeof(job) + jobExtSize(j) + jobBodyLen(j));
}

// Producers waiting on a job's replication, by job. Only jobs in wait-repl
// have one, so they are kept apart from the registry rather than costing
// every job a pointer.
static uint32_t waitingProducerHash(const void *key) {
    uintptr_t p = reinterpret_cast<uintptr_t>(key);
    return dictGenHashFunction(&p, sizeof(p));
}

static dictType waitingProducersDictType = {.hashFunction = waitingProducerHash};
static dict *waiting_producers = nullptr;

// registerJob without the awake time, for a caller that places the job in
// the awake list itself right after (queueing it does): the job would
// otherwise enter the list at its expiry only to move at once.
static int registerJobUnscheduled(job *j, void *val) {
    int res = registryAdd(server.jobs, j);
    if (res == REGISTRY_REFUSED) {
        serverLog(LL_WARNING, "Job %.*s refused: too many registered IDs share its hash", JOB_ID_LEN,
                  jobGetId(j).s);
    }
    if (res != REGISTRY_OK) {
        return C_ERR;
    }
    if (val != nullptr) {
        dictAdd(waiting_producers, j, val);
    }
    return C_OK;
}

int registerJob(job *j, void *val) {
    if (registerJobUnscheduled(j, val) != C_OK) {
        return C_ERR;
    }
    updateJobAwakeTime(j, 0);
    return C_OK;
}

// Removes and returns the producer waiting on the job, if any.
static client *takeWaitingProducer(job *j) {
    dictEntry *de = dictFind(waiting_producers, j);
    if (de == nullptr) {
        return nullptr;
    }
    client *c = static_cast<client *>(dictGetVal(de));
    dictDelete(waiting_producers, j);
    return c;
}

int unregisterJob(job *j) {
    j = static_cast<job *>(registryFind(server.jobs, &j->id));
    if (j == nullptr) {
        return C_ERR;
    }

    // Jobs still waiting for replication were never logged, acked ones were
    // logged as deleted when acknowledged.
    if (j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED) {
        AOFDelJob(j);
    }
    if (j->awakeme != 0) {
        serverAssert(awakeListRemove(server.awakeme,j));
        j->awakeme = 0;
    }
    if (j->state == JOB_STATE_QUEUED) {
        dequeueJob(j);
    }
    client *c = takeWaitingProducer(j);
    if (j->state == JOB_STATE_WAIT_REPL) {
        if (c != nullptr) {
            addReplyLiteral(c, REPLY_NOREPL_REMOVED);
        }
        // Active first, so that unblocking the producer does not delete the
        // job a second time.
        jobAbandonReplication(j);
        clusterBroadcastDelJob(j);
        if (c != nullptr) {
            unblockClient(c);
        }
    }
    registryDelete(server.jobs, &j->id);
    return C_OK;
}

void prefetchJobLookup(const char *id) {
    jobIdKey key;
    (void)jobIdKeyFromText(id, &key);
    registryPrefetch(server.jobs, &key);
}

job *lookupJob(const char *id) {
    jobIdKey key;
    (void)jobIdKeyFromText(id, &key);
    return static_cast<job *>(registryFind(server.jobs, &key));
}

job *lookupJobByKey(const jobIdKey *key) {
    return static_cast<job *>(registryFind(server.jobs, key));
}

void prefetchJobKey(const jobIdKey *key) {
    registryPrefetch(server.jobs, key);
}

// The registered job with the ID of j (j itself or another copy), or null.
static job *lookupJobOf(const job *j) {
    return static_cast<job *>(registryFind(server.jobs, &j->id));
}

void setJobAssociatedValue(job *j, void *val) {
    if (registryFind(server.jobs, &j->id) != j) {
        return;
    }
    takeWaitingProducer(j);
    if (val != nullptr) {
        dictAdd(waiting_producers, j, val);
    }
}

void *jobGetAssociatedValue(job *j) {
    dictEntry *de = dictFind(waiting_producers, j);
    return de != nullptr ? dictGetVal(de) : nullptr;
}

void *jobTakeAssociatedValue(job *j) {
    return takeWaitingProducer(j);
}

static constexpr const char *JOB_STATE_NAMES[] = {"wait-repl", "active", "queued", "acked"};

const char *jobStateToString(int state) {
    if (state < 0 || state > JOB_STATE_ACKED) {
        return "unknown";
    }
    return JOB_STATE_NAMES[state];
}

int jobStateFromString(const char *state) {
    for (int j = 0; j <= JOB_STATE_ACKED; j++) {
        if (strcasecmp(state, JOB_STATE_NAMES[j]) == 0) {
            return j;
        }
    }
    return -1;
}

void updateJobAwakeTime(job *j, mstime_t at) {
    if (at == 0) {
        // Never later than one second after expiry, so expiry always runs.
        at = (static_cast<mstime_t>(j->etime) + 1) * 1000;
        if (j->state == JOB_STATE_ACKED) {
            mstime_t retry_gc = getNextGCRetryTime(j);
            if (retry_gc < at) {
                at = retry_gc;
            }
        } else if ((j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED) && j->qtime != 0) {
            mstime_t qtime = j->qtime;
            if (j->flags & JOB_FLAG_BCAST_WILLQUEUE) {
                qtime -= JOB_WILLQUEUE_ADVANCE;
            }
            if (qtime < at) {
                at = qtime;
            }
        }
    }
    if (at == j->awakeme) {
        return;
    }
    // The list is ordered by awakeme: the job must leave it before the key
    // changes.
    if (j->awakeme != 0) {
        serverAssert(awakeListRemove(server.awakeme,j));
    }
    j->awakeme = at;
    awakeListInsert(server.awakeme, j);
}

void updateJobRequeueTime(job *j, mstime_t qtime) {
    if (j->retry == 0 || j->qtime == 0) {
        return;
    }
    j->qtime = qtime;
    updateJobAwakeTime(j, 0);
}

int skiplistCompareJobsToAwake(const void *a, const void *b) {
    const job *ja = static_cast<const job *>(a);
    const job *jb = static_cast<const job *>(b);
    if (ja == jb) {
        return 0;
    }
    if (ja->awakeme != jb->awakeme) {
        return ja->awakeme < jb->awakeme ? -1 : 1;
    }
    if (ja->ctime != jb->ctime) {
        return ja->ctime < jb->ctime ? -1 : 1;
    }
    return jobCompareIds(ja, jb);
}

void updateJobNodes(job *j) {
    job *old = lookupJobOf(j);
    if (old == nullptr || old == j) {
        return;
    }
    nodeSetIterator it;
    nodeSetIterInit(&it, &j->nodes_delivered);
    while (clusterNode *node = nodeSetNext(&it)) {
        nodeSetAdd(&old->nodes_delivered, node);
    }
    nodeSetIterRelease(&it);
}

job *jobTakeInCopy(job *copy, clusterNode *sender) {
    if (job *known = lookupJobOf(copy)) {
        updateJobNodes(copy);
        freeJob(copy);
        return known;
    }
    // A copy that arrives after the job was deleted cluster-wide (a message
    // held up by a cut link, a holder no collection reached) must not bring
    // it back: nobody would know it is acknowledged. The sender learns it
    // is, in case it still holds a copy.
    jobIdText id = jobGetId(copy);
    if (ackMemoContains(id.s, true)) {
        serverLog(LL_VERBOSE, "Refusing a late copy of %.*s from %.40s: deleted cluster-wide", JOB_ID_LEN,
                  id.s, sender->name);
        clusterSendJobIDMessage(CLUSTERMSG_TYPE_SETACK, sender, id.s, 0);
        freeJob(copy);
        return nullptr;
    }
    if (registerJob(copy) == C_ERR) {
        // The registry refused the ID (logged there): no copy is kept.
        freeJob(copy);
        return nullptr;
    }
    AOFLoadJob(copy);
    return copy;
}

void deleteJobFromCluster(job *j) {
    clusterBroadcastDelJob(j);
    unregisterJob(j);
    freeJob(j);
}

void jobInitRegistries() {
    initJobHashKey();
    server.jobs = registryCreate(&jobsDictType);
    // Queues drain and fill in bursts: a registry emptied by one keeps its
    // table for the next, rather than moving every job down and up again.
    registrySetShrinkDelay(server.jobs, JOB_REGISTRY_SHRINK_DELAY_MS);
    server.awakeme = awakeListCreate();
    if (waiting_producers == nullptr) {
        waiting_producers = dictCreate(&waitingProducersDictType, nullptr);
    }
}

void flushAllJobs() {
    // Unregistering changes the table, so the jobs are taken out first.
    uint64_t n = registrySize(server.jobs);
    job **all = static_cast<job **>(zmalloc(sizeof(job *) * (n + 1)));
    n = registryCollect(server.jobs, reinterpret_cast<void **>(all), n);
    for (uint64_t i = 0; i < n; i++) {
        unregisterJob(all[i]);
        freeJob(all[i]);
    }
    zfree(all);
}

// Lives with the jobs because only the job and queue modules know how to
// take every job and queue apart.
void flushServerData() {
    flushAllJobs();

    listIter li;
    listRewind(server.clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if ((c->flags & CLIENT_BLOCKED) && c->btype == BLOCKED_QUEUES) {
            addReply(c, shared.nullmultibulk);
            unblockClient(c);
        }
    }

    dictIterator *di = dictGetSafeIterator(server.queues);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        queue *q = static_cast<queue *>(dictGetVal(de));
        serverAssert(queueLength(q) == 0);
        destroyQueue(q->name);
    }
    dictReleaseIterator(di);
}

int evictRandomJob() {
    job *j = static_cast<job *>(registryRandom(server.jobs));
    if (j == nullptr) {
        return -1;
    }
    // Nobody can deliver these again: acknowledged, or at most once and
    // already delivered.
    if (j->state == JOB_STATE_ACKED || (j->retry == 0 && (j->flags & JOB_FLAG_DELIVERED))) {
        unregisterJob(j);
        freeJob(j);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Append-only file records.

void AOFLoadJob(job *j) {
    if (server.aof_state == AOF_OFF) {
        return;
    }
    robj *serialized = createObject(OBJ_STRING, serializeJob(sdsempty(), j, SER_STORAGE));
    robj *argv[2] = {shared.loadjob, serialized};
    feedAppendOnlyFile(argv, 2);
    decrRefCount(serialized);
}

void AOFDelJob(job *j) {
    if (server.aof_state == AOF_OFF) {
        return;
    }
    robj *id = createStringObject(jobGetId(j).s, JOB_ID_LEN);
    robj *argv[2] = {shared.deljob, id};
    feedAppendOnlyFile(argv, 2);
    decrRefCount(id);
}

void AOFAckJob(job *j) {
    AOFDelJob(j);
}

// ---------------------------------------------------------------------------
// Scheduler.

void logJobsDebugInfo(int level, const char *msg, job *j) {
    // Called for every processed job: skip building the line when it would
    // not be written.
    if ((level & 0xff) < server.verbosity) {
        return;
    }
    mstime_t now = mstime();
    serverLog(level,
              "%s %.*s: state=%d retry=%d delay=%d replicate=%d flags=%d now=%lld cached_now=%lld "
              "awake=%lld (%lld) qtime=%lld etime=%lld",
              msg, JOB_ID_LEN, jobGetId(j).s, static_cast<int>(j->state), static_cast<int>(j->retry),
              static_cast<int>(j->delay), static_cast<int>(j->repl), static_cast<int>(j->flags),
              static_cast<long long>(now), static_cast<long long>(server.mstime),
              static_cast<long long>(j->awakeme - now), static_cast<long long>(j->awakeme),
              static_cast<long long>(j->qtime - now),
              static_cast<long long>(static_cast<mstime_t>(j->etime) * 1000 - now));
}

// ---------------------------------------------------------------------------
// Lifecycle.

mstime_t jobRetryPeriod(const job *j) {
    // In 64 bits: a retry period beyond 49 days must not wrap around into a
    // much earlier re-queue.
    mstime_t period = static_cast<mstime_t>(j->retry) * 1000;
    const jobExt *x = jobGetExt(j);
    if (x == nullptr || !(x->xflags & JOB_XFLAG_BACKOFF)) {
        return period;
    }
    // Doubled once per counted re-delivery so far, never beyond the cap (and
    // never below one period): the loop ends after at most 32 doublings.
    mstime_t cap = static_cast<mstime_t>(x->max_retry) * 1000;
    if (cap < period) {
        cap = period;
    }
    long long k = static_cast<long long>(j->num_deliv) + j->num_nacks;
    for (long long i = 0; i < k && period < cap; i++) {
        period *= 2;
    }
    return period < cap ? period : cap;
}

mstime_t jobNextRetryTime(const job *j, mstime_t after) {
    return server.mstime + after + jobRetryPeriod(j) + randomTimeError(500);
}

bool jobCanBeQueued(const job *j) {
    if (j->state == JOB_STATE_QUEUED || j->state == JOB_STATE_ACKED || j->qtime == 0) {
        return false;
    }
    return !(j->retry == 0 && (j->flags & JOB_FLAG_DELIVERED));
}

static uint16_t saturatingIncr(uint16_t v) {
    return v == UINT16_MAX ? v : static_cast<uint16_t>(v + 1);
}

static void jobLogCounters(job *j);

void jobQueue(job *j, int nack) {
    serverAssert(jobCanBeQueued(j));
    // The queue links about to be written share their bytes with the
    // confirmations, which a queued job has no use for.
    if (j->nodes_confirmed != nullptr) { // a new job has none
        nodeSetRelease(j->nodes_confirmed);
        j->nodes_confirmed = nullptr;
    }
    serverAssert(j->queue_next == nullptr);
    j->state = JOB_STATE_QUEUED;
    bool counted = jobQueueingIsCounted(j, nack) && jobGetExt(j) != nullptr;
    // The first queueing on this node is not news to the other holders: it
    // is what every copy expects. Later ones are re-deliveries or NACKs and
    // are announced so that the holders agree on the counters. Counted
    // before the next re-queue time is set, which back-off derives from them.
    if (!nack && !(j->flags & JOB_FLAG_BCAST_QUEUED)) {
        j->flags |= JOB_FLAG_BCAST_QUEUED;
    } else if (nack) {
        clusterBroadcastQueued(j, CLUSTERMSG_FLAG0_INCR_NACKS);
        j->num_nacks = saturatingIncr(j->num_nacks);
    } else {
        clusterBroadcastQueued(j, CLUSTERMSG_FLAG0_INCR_DELIV);
        j->num_deliv = saturatingIncr(j->num_deliv);
    }
    if (j->retry > 0) {
        j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
        j->qtime = jobNextRetryTime(j);
    } else {
        j->qtime = 0;
    }
    updateJobAwakeTime(j, 0);
    if (counted) {
        jobLogCounters(j);
    }
}

bool jobQueueingIsCounted(const job *j, int nack) {
    return nack || (j->flags & JOB_FLAG_BCAST_QUEUED);
}

int jobLimitVerdict(const job *j) {
    const jobExt *x = jobGetExt(j);
    if (x == nullptr || x->max_deliv == 0 || (x->xflags & JOB_XFLAG_DEADLETTERED)) {
        return JOB_LIMIT_NONE;
    }
    // Every counted re-queue follows a delivery (the first one, then one per
    // re-delivery or NACK), so the counters alone say how many there were,
    // on whichever node holds a copy.
    long long deliveries = 1 + static_cast<long long>(j->num_deliv) + j->num_nacks;
    if (deliveries < x->max_deliv) {
        return JOB_LIMIT_NONE;
    }
    return (x->xflags & JOB_XFLAG_RARE) ? JOB_LIMIT_DEADLETTER : JOB_LIMIT_REMOVE;
}

void jobNackLater(job *j, mstime_t delay) {
    serverAssert(j->state == JOB_STATE_ACTIVE && j->retry > 0);
    // The NACK is counted and announced now; the queueing it leads to is
    // then a first one here, silent and not counted again. The other holders
    // wait the delay and one retry period before they queue it themselves.
    uint32_t aux = static_cast<uint32_t>((delay + 999) / 1000);
    clusterBroadcastQueued(j, CLUSTERMSG_FLAG0_INCR_NACKS, aux);
    j->num_nacks = saturatingIncr(j->num_nacks);
    j->flags &= static_cast<uint8_t>(~JOB_FLAG_BCAST_QUEUED);
    j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
    j->qtime = server.mstime + delay;
    updateJobAwakeTime(j, 0);
    jobLogCounters(j);
}

static void jobFollowMove(job *j, bool here);

void jobMarkDeadLettered(job *j, int reason, bool here) {
    jobExt *x = jobGetExt(j);
    jobRare *r = jobGetRare(j);
    serverAssert(x != nullptr && r != nullptr && !(x->xflags & JOB_XFLAG_DEADLETTERED) &&
                 j->state != JOB_STATE_QUEUED);
    x->xflags |= JOB_XFLAG_DEADLETTERED;
    r->dl_from = j->queue;
    r->dl_reason = static_cast<uint8_t>(reason);
    r->dl_at = mstime();
    j->queue = r->dead_letter;
    incrRefCount(j->queue);
    jobFollowMove(j, here);
}

// After a move between queues: queued here next as a first queueing, or, for
// the copy of a holder that made the move, as a re-delivery to announce.
static void jobFollowMove(job *j, bool here) {
    if (here) {
        jobPrepareFirstQueueing(j);
    } else {
        j->flags |= JOB_FLAG_BCAST_QUEUED;
    }
}

void jobPrepareFirstQueueing(job *j) {
    // Whatever it went through in its former queue, it may be delivered from
    // this one, and its queueing there is a first one, not a re-delivery.
    j->flags &= static_cast<uint8_t>(~(JOB_FLAG_BCAST_QUEUED | JOB_FLAG_DELIVERED));
    if (j->qtime == 0) {
        j->qtime = server.mstime;
    }
}

void jobMarkRedriven(job *j, bool here) {
    jobExt *x = jobGetExt(j);
    jobRare *r = jobGetRare(j);
    serverAssert(x != nullptr && r != nullptr && (x->xflags & JOB_XFLAG_DEADLETTERED) &&
                 j->state != JOB_STATE_QUEUED);
    x->xflags &= static_cast<uint8_t>(~JOB_XFLAG_DEADLETTERED);
    decrRefCount(j->queue);
    j->queue = r->dl_from;
    r->dl_from = nullptr;
    r->dl_reason = JOB_DL_REASON_NONE;
    r->dl_at = 0;
    j->num_nacks = 0;
    j->num_deliv = 0;
    jobFollowMove(j, here);
}

// Both leave the queued state only once the queue module has unlinked the
// job: from then on its link bytes read as its (absent) confirmations.
void jobUnqueue(job *j) {
    serverAssert(j->state == JOB_STATE_QUEUED && j->queue_prev == nullptr && j->queue_next == nullptr);
    j->state = JOB_STATE_ACTIVE;
}

void jobDeliver(job *j) {
    serverAssert(j->state == JOB_STATE_QUEUED && j->queue_prev == nullptr && j->queue_next == nullptr);
    j->flags |= JOB_FLAG_DELIVERED;
    j->state = JOB_STATE_ACTIVE;
}

void jobReplicated(job *j) {
    serverAssert(j->state == JOB_STATE_WAIT_REPL);
    j->state = JOB_STATE_ACTIVE;
}

void jobAbandonReplication(job *j) {
    serverAssert(j->state == JOB_STATE_WAIT_REPL);
    j->state = JOB_STATE_ACTIVE;
}

void jobAcknowledge(job *j) {
    serverAssert(j->state == JOB_STATE_WAIT_REPL || j->state == JOB_STATE_ACTIVE);
    j->state = JOB_STATE_ACKED;
    nodeSetRelease(j->nodes_confirmed);
    j->nodes_confirmed = nullptr;
    updateJobAwakeTime(j, 0);
}

void jobStartConfirmations(job *j) {
    serverAssert(j->state != JOB_STATE_QUEUED);
    if (j->nodes_confirmed == nullptr) {
        j->nodes_confirmed = nodeSetCreate();
        nodeSetAdd(j->nodes_confirmed, myself);
    }
}

void jobCountGCAttempt(job *j) {
    if (j->gc_retry < JOB_GC_RETRY_MAX) {
        j->gc_retry++;
    }
}

void jobImportReplica(job *j) {
    serverAssert(j->awakeme == 0);
    j->state = JOB_STATE_ACTIVE;
    j->flags |= JOB_FLAG_BCAST_QUEUED;
}

bool jobHandOver(job *j, mstime_t when) {
    serverAssert(j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_WAIT_REPL);
    j->flags &= static_cast<uint8_t>(~JOB_FLAG_BCAST_QUEUED);
    if (j->retry != 0 || j->qtime != 0 || (j->flags & JOB_FLAG_DELIVERED)) {
        return false;
    }
    j->qtime = when;
    if (j->awakeme != 0) {
        updateJobAwakeTime(j, 0);
    }
    return true;
}

void jobPostponeRequeue(job *j, mstime_t after) {
    j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
    updateJobRequeueTime(j, jobNextRetryTime(j, after));
}

// A job with a delivery limit keeps its counters across a restart: each
// counted queueing is logged, so the limit does not start over.
static void jobLogCounters(job *j) {
    const jobExt *x = jobGetExt(j);
    // A job still waiting for its copies is logged once they exist.
    bool logged = j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED;
    if (logged && x != nullptr && x->max_deliv != 0 && !(x->xflags & JOB_XFLAG_DEADLETTERED)) {
        AOFLoadJob(j);
    }
}

void jobCountRemoteQueueing(job *j, bool nack, bool deliv) {
    if (nack) {
        j->num_nacks = saturatingIncr(j->num_nacks);
    }
    if (deliv) {
        j->num_deliv = saturatingIncr(j->num_deliv);
    }
    if (nack || deliv) {
        jobLogCounters(j);
    }
}

// ---------------------------------------------------------------------------
// Processing due jobs.

void processJob(job *j) {
    mstime_t old_awakeme = j->awakeme;
    logJobsDebugInfo(LL_VERBOSE, "PROCESSING", j);

    if (static_cast<time_t>(j->etime) <= server.unixtime) {
        serverLog(LL_VERBOSE, "EVICT %.*s", JOB_ID_LEN, jobGetId(j).s);
        unregisterJob(j);
        freeJob(j);
        return;
    }

    if ((j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_QUEUED) &&
        (j->flags & JOB_FLAG_BCAST_WILLQUEUE) && j->qtime - JOB_WILLQUEUE_ADVANCE <= server.mstime) {
        // A queued job announces nothing: it is already where the re-queue
        // would put it.
        if (j->state != JOB_STATE_QUEUED) {
            clusterSendWillQueue(j);
        }
        j->flags &= static_cast<uint8_t>(~JOB_FLAG_BCAST_WILLQUEUE);
        updateJobAwakeTime(j, 0);
    }

    if (j->state == JOB_STATE_ACTIVE && j->qtime != 0 && j->qtime <= server.mstime) {
        queue *q = lookupQueue(j->queue);
        if (j->retry > 0 && q != nullptr && (q->flags & QUEUE_FLAG_PAUSED_IN)) {
            j->qtime = jobNextRetryTime(j);
            updateJobAwakeTime(j, 0);
        } else if (enqueueJob(j, 0) == QUEUE_JOB_REMOVED) {
            return; // at its delivery limit: acknowledged, possibly freed
        }
    }

    if (j->state == JOB_STATE_QUEUED && j->qtime <= server.mstime && j->retry > 0) {
        // Nobody fetched it during a whole retry period: it stays queued and
        // its next re-queue moves one period ahead.
        j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
        j->qtime = jobNextRetryTime(j);
        updateJobAwakeTime(j, 0);
    }

    if (j->state == JOB_STATE_ACKED) {
        if (tryJobGC(j)) {
            return;
        }
        updateJobAwakeTime(j, 0);
    }

    if (j->awakeme == old_awakeme) {
        logJobsDebugInfo(LL_WARNING, "~~~WARNING~~~ NOT PROCESSABLE JOB", j);
    }
}

int processJobs(aeEventLoop * /*eventLoop*/, long long /*id*/, void * /*clientData*/) {
    mstime_t now = mstime();
    server.mstime = now;
    long long start_us = server.latency_monitor_threshold != 0 ? ustime() : 0;

    int processed = 0;
    job *current = awakeListFirst(server.awakeme);
    while (current != nullptr && processed < JOBS_PROCESS_MAX_PER_CALL) {
        if (current->awakeme > now) {
            break;
        }
        // Processing moves or frees this job only, so its successor taken
        // before stays valid.
        job *next = awakeListNext(server.awakeme, current);
        processJob(current);
        processed++;
        current = next;
    }

    int period = JOBS_PROCESS_MAX_PERIOD;
    job *first = awakeListFirst(server.awakeme);
    if (first != nullptr) {
        mstime_t wait = first->awakeme - server.mstime;
        if (wait < JOBS_PROCESS_MIN_PERIOD) {
            wait = JOBS_PROCESS_MIN_PERIOD;
        } else if (wait > JOBS_PROCESS_MAX_PERIOD) {
            wait = JOBS_PROCESS_MAX_PERIOD;
        }
        period = static_cast<int>(wait);
    }
    if (server.latency_monitor_threshold != 0) {
        latencyAddSampleIfNeeded("jobs-processing", (ustime() - start_us) / 1000);
    }
    return period;
}

// ---------------------------------------------------------------------------
// Serialization.

unsigned char *serializeSdsString(unsigned char *p, const char *s) {
    return serializeBytes(p, s, s != nullptr ? sdslen(s) : 0);
}

unsigned char *serializeBytes(unsigned char *p, const char *s, size_t len) {
    writeU32LE(p, static_cast<uint32_t>(len));
    p += 4;
    if (len > 0) {
        memcpy(p, s, len);
        p += len;
    }
    return p;
}

static const char *jobQueueName(const job *j) {
    if (j->queue == nullptr || !sdsEncodedObject(j->queue)) {
        return nullptr;
    }
    return objectSds(j->queue);
}

// The fixed part of a serialized extension after its length field, and the
// fixed part of its rare fields (two 4-byte lengths, reason, time).
static constexpr size_t JOB_SER_EXT_FIXED_LEN = 8;
static constexpr size_t JOB_SER_RARE_FIXED_LEN = 4 + 4 + 1 + 8;

static size_t objectTextLen(const robj *o) {
    return o != nullptr && sdsEncodedObject(o) ? sdslen(objectSds(o)) : 0;
}

// Bytes of the extension in the record, its length field included; 0 for a
// job without one.
static size_t serializedExtLength(const job *j) {
    if (jobGetExt(j) == nullptr) {
        return 0;
    }
    size_t len = 4 + JOB_SER_EXT_FIXED_LEN;
    if (const jobRare *r = jobGetRare(j)) {
        len += JOB_SER_RARE_FIXED_LEN + objectTextLen(r->dead_letter) + objectTextLen(r->dl_from);
    }
    return len;
}

size_t serializedJobLength(const job *j) {
    const char *qname = jobQueueName(j);
    size_t qlen = qname != nullptr ? sdslen(qname) : 0;
    size_t blen = jobBodyLen(j);
    size_t nnodes = nodeSetSize(&j->nodes_delivered);
    return JOB_SER_MIN_LEN + qlen + blen + static_cast<size_t>(CLUSTER_NAMELEN) * nnodes + serializedExtLength(j);
}

static unsigned char *serializeObjectText(unsigned char *p, const robj *o) {
    size_t len = objectTextLen(o);
    return serializeBytes(p, len > 0 ? objectSds(o) : nullptr, len);
}

// Extension, after the node names, all little-endian:
//   X(4) = bytes that follow | priority(1) | xflags(1) | max_deliv(2) |
//   max_retry(4) | with JOB_XFLAG_RARE: D(4) dead-letter queue |
//   F(4) queue it came from | reason(1) | dead-lettered at, Unix ms(8)
// The same in both forms. A reader that does not know it finds the record
// longer than its fields and refuses the whole record.
static unsigned char *serializeExt(unsigned char *p, const job *j) {
    const jobExt *x = jobGetExt(j);
    if (x == nullptr) {
        return p;
    }
    writeU32LE(p, static_cast<uint32_t>(serializedExtLength(j) - 4));
    p += 4;
    *p++ = x->priority;
    *p++ = x->xflags;
    writeU16LE(p, x->max_deliv);
    p += 2;
    writeU32LE(p, x->max_retry);
    p += 4;
    if (const jobRare *r = jobGetRare(j)) {
        p = serializeObjectText(p, r->dead_letter);
        p = serializeObjectText(p, r->dl_from);
        *p++ = r->dl_reason;
        writeU64LE(p, static_cast<uint64_t>(r->dl_at));
        p += 8;
    }
    return p;
}

sds serializeJob(sds jobs, const job *j, int sertype) {
    const char *qname = jobQueueName(j);
    size_t nnodes = nodeSetSize(&j->nodes_delivered);
    size_t len = serializedJobLength(j);
    // Every count and the record length travel as 32 bits.
    serverAssert(len - 4 <= UINT32_MAX);

    jobs = sdsMakeRoomFor(jobs, len);
    unsigned char *msg = reinterpret_cast<unsigned char *>(jobs) + sdslen(jobs);
    unsigned char *p = msg;

    uint32_t etime = j->etime;
    uint8_t flags = j->flags;
    if (sertype == SER_MESSAGE) {
        // Relative, so that nodes whose clocks differ agree on the time left.
        uint32_t now = static_cast<uint32_t>(server.unixtime);
        etime = j->etime < now ? 1 : j->etime - now + 1;
        flags &= static_cast<uint8_t>(~JOB_FLAG_DELIVERED);
    }

    writeU32LE(p, static_cast<uint32_t>(len - 4));
    p += 4;
    jobIdKeyToText(&j->id, reinterpret_cast<char *>(p));
    p += JOB_ID_LEN;
    *p++ = static_cast<unsigned char>((j->state & 0xf) | ((j->gc_retry & 0xf) << 4));
    *p++ = flags;
    writeU16LE(p, j->repl);
    p += 2;
    writeU32LE(p, etime);
    p += 4;
    writeU64LE(p, j->ctime);
    p += 8;
    writeU32LE(p, j->delay);
    p += 4;
    writeU32LE(p, j->retry);
    p += 4;
    writeU16LE(p, j->num_nacks);
    p += 2;
    writeU16LE(p, j->num_deliv);
    p += 2;

    p = serializeSdsString(p, qname);
    p = serializeBytes(p, jobBody(j), jobBodyLen(j));

    writeU32LE(p, static_cast<uint32_t>(nnodes));
    p += 4;
    if (nnodes > 0) {
        nodeSetIterator it;
        nodeSetIterInit(&it, &j->nodes_delivered);
        while (const clusterNode *node = nodeSetNext(&it)) {
            memcpy(p, node->name, CLUSTER_NAMELEN);
            p += CLUSTER_NAMELEN;
        }
        nodeSetIterRelease(&it);
    }
    p = serializeExt(p, j);

    serverAssert(len == (size_t)(p-msg));
    sdsIncrLen(jobs, static_cast<ssize_t>(len));
    return jobs;
}

// The extension as read from a record, checked field by field.
struct decodedExt {
    jobExt x;
    std::span<const unsigned char> dead_letter;
    std::span<const unsigned char> dl_from;
    uint8_t dl_reason;
    uint64_t dl_at;
};

static void deserializeExt(ByteReader &rec, decodedExt *out) {
    ByteReader xr = rec.readSub(rec.readU32LE("extension length"), "extension length");
    out->x.priority = xr.readU8("priority");
    out->x.xflags = xr.readU8("extension flags");
    out->x.max_deliv = xr.readU16LE("max_deliv");
    out->x.max_retry = xr.readU32LE("max_retry");
    if (out->x.priority >= JOB_PRIORITY_LEVELS) {
        xr.fail("priority", "out of range");
    }
    if (out->x.xflags & ~JOB_XFLAG_ALL) {
        xr.fail("extension flags", "unknown flag");
    }
    bool rare = out->x.xflags & JOB_XFLAG_RARE;
    bool dead = out->x.xflags & JOB_XFLAG_DEADLETTERED;
    if (rare) {
        out->dead_letter = xr.readBytes(xr.readU32LE("dead-letter length"), "dead-letter queue");
        out->dl_from = xr.readBytes(xr.readU32LE("dead-lettered-from length"), "dead-lettered-from");
        out->dl_reason = xr.readU8("dead-letter reason");
        out->dl_at = xr.readU64LE("dead-lettered-at");
        if (out->dead_letter.empty()) {
            xr.fail("dead-letter queue", "empty name");
        }
        if (out->dl_reason > JOB_DL_REASON_FAILED || dead != (out->dl_reason != JOB_DL_REASON_NONE) ||
            dead != !out->dl_from.empty()) {
            xr.fail("dead-letter reason", "inconsistent with the dead-letter state");
        }
    } else if (dead) {
        xr.fail("extension flags", "dead-lettered without a dead-letter queue");
    }
    if (xr.remaining() != 0) {
        xr.fail("extension length", "longer than its fields");
    }
    if (!xr.ok()) {
        rec.fail(xr.failedField(), xr.failedReason());
    }
}

job *deserializeJob(const unsigned char *p, size_t len, const unsigned char **next, int sertype,
                    decodeError *err) {
    ByteReader in({p, len});
    uint32_t reclen = in.readU32LE("record length");
    // Every read below stays inside the record's own length.
    ByteReader rec = in.readSub(reclen, "record length");
    std::span<const unsigned char> id = rec.readBytes(JOB_ID_LEN, "id");
    uint8_t state = rec.readU8("state") & 0xf;
    uint8_t flags = rec.readU8("flags");
    uint16_t repl = rec.readU16LE("repl");
    uint32_t etime = rec.readU32LE("etime");
    uint64_t ctime = rec.readU64LE("ctime");
    uint32_t delay = rec.readU32LE("delay");
    uint32_t retry = rec.readU32LE("retry");
    uint16_t num_nacks = rec.readU16LE("num_nacks");
    uint16_t num_deliv = rec.readU16LE("num_deliv");
    if (sertype != SER_MESSAGE && state > JOB_STATE_ACKED) {
        // A stored state outside the four would make a job nothing handles.
        rec.fail("state", "not a job state");
    }
    std::span<const unsigned char> qname = rec.readBytes(rec.readU32LE("queue length"), "queue name");
    std::span<const unsigned char> body = rec.readBytes(rec.readU32LE("body length"), "body");
    uint32_t nnodes = rec.readU32LE("node count");
    std::span<const unsigned char> names = rec.readArray(nnodes, CLUSTER_NAMELEN, "node names");
    decodedExt ext = {};
    bool has_ext = flags & JOB_FLAG_EXT;
    if (has_ext) {
        deserializeExt(rec, &ext);
    }
    if (rec.remaining() != 0) {
        rec.fail("record length", "longer than its fields");
    }
    if (!rec.ok()) {
        rec.report(err);
        return nullptr;
    }

    // The body goes into the job's own allocation.
    job *j = static_cast<job *>(zcalloc(sizeof(job) + body.size()));
    jobAssignId(j, reinterpret_cast<const char *>(id.data()));
    // The stored form was checked above; a copy from another node arrives
    // active, whatever it was on the sender.
    j->state = sertype == SER_MESSAGE ? JOB_STATE_ACTIVE : state & 0x7;
    j->flags = flags & static_cast<uint8_t>(~JOB_FLAG_EXT); // set again when the extension is attached
    j->ext = JOB_EXT_NONE;
    j->repl = repl;
    j->etime = etime;
    j->ctime = ctime;
    j->delay = delay;
    j->retry = retry;
    j->num_nacks = num_nacks;
    j->num_deliv = num_deliv;
    if (sertype == SER_MESSAGE) {
        j->etime += static_cast<uint32_t>(server.unixtime);
    }
    j->gc_retry = 0;
    j->queue = createStringObject(reinterpret_cast<const char *>(qname.data()), qname.size());
    if (!body.empty()) {
        memcpy(j + 1, body.data(), body.size());
    }
    j->body_len = static_cast<uint32_t>(body.size());
    if (has_ext) {
        jobRare *rare = nullptr;
        if (ext.x.xflags & JOB_XFLAG_RARE) {
            rare = createJobRare(createStringObject(reinterpret_cast<const char *>(ext.dead_letter.data()),
                                                    ext.dead_letter.size()));
            if (!ext.dl_from.empty()) {
                rare->dl_from = createStringObject(reinterpret_cast<const char *>(ext.dl_from.data()),
                                                   ext.dl_from.size());
            }
            rare->dl_reason = ext.dl_reason;
            rare->dl_at = static_cast<mstime_t>(ext.dl_at);
        }
        j = jobAttachExt(j, ext.x, rare);
    }
    // A copy plans its own re-queue: the delay, then one retry period.
    if (j->retry > 0) {
        j->flags |= JOB_FLAG_BCAST_WILLQUEUE;
        j->qtime = jobNextRetryTime(j, static_cast<mstime_t>(j->delay) * 1000);
    } else {
        j->qtime = 0;
    }
    for (size_t off = 0; off < names.size(); off += CLUSTER_NAMELEN) {
        clusterNode *node = clusterLookupNode(reinterpret_cast<const char *>(names.data() + off));
        if (node != nullptr) {
            nodeSetAdd(&j->nodes_delivered, node);
        }
    }
    if (next != nullptr && in.remaining() > 0) {
        *next = p + in.offset();
    }
    return j;
}

// ---------------------------------------------------------------------------
// ADDJOB and synchronous replication.

void addReplyJobID(client *c, const job *j) {
    jobIdText id = jobGetId(j);
    addReplyStatusLength(c, id.s, JOB_ID_LEN);
}

// Strictly increasing per process, so that jobs created here are ordered in
// their queues even within one millisecond. Taken from the start of the
// command that creates the job, which call() has just read.
static uint64_t nextJobCtime() {
    static uint64_t last_ctime = 0;
    uint64_t ctime = static_cast<uint64_t>(server.call_start_us / 1000) * 1000000;
    if (ctime <= last_ctime) {
        ctime = last_ctime + 1;
    }
    last_ctime = ctime;
    return ctime;
}

// Reads an option value as an integer within [min, max]; replies err and
// returns C_ERR otherwise.
static int getOptionValueOrReply(client *c, robj *o, long long min, long long max, long long *value,
                                 const char *err) {
    long long v;
    if (getLongLongFromObject(o, &v) != C_OK || v < min || v > max) {
        addReplyError(c, err);
        return C_ERR;
    }
    *value = v;
    return C_OK;
}

// ADDJOB's options, as given or by default.
struct addjobArgs {
    long long replicate;
    long long ttl = JOB_DEFAULT_TTL;
    long long retry = JOB_DEFAULT_RETRY_MAX; // the default for the default TTL
    long long delay = 0;
    long long maxlen = 0;
    bool async = false;
    mstime_t timeout = 0;
    jobOptions opts;
};
static_assert(JOB_DEFAULT_TTL / 10 >= JOB_DEFAULT_RETRY_MAX, "the default TTL gets the longest default retry");

// Reads the timeout into a; C_ERR, with the error replied, for a bad one.
// The one producers nearly always give, "0" (no wait), is read without the
// general parser, to the same result.
[[gnu::always_inline]] inline static int addjobReadTimeout(client *c, addjobArgs *a) {
    const robj *o = c->argv[3];
    if (objectIsText(o) && sdslen(objectSds(o)) == 1 && objectSds(o)[0] == '0') {
        a->timeout = 0;
        return C_OK;
    }
    return getTimeoutFromObjectOrReply(c, c->argv[3], &a->timeout, UNIT_MILLISECONDS);
}

// Reads the options after the timeout into a and checks them together:
// C_ERR, with the error replied, for a bad one. The job's time fields are
// 32-bit: larger values could only wrap.
static int addjobReadOptions(client *c, addjobArgs *a) {
    bool retry_given = false;
    robj *dead_letter = nullptr;
    long long maxretry = 0;
    jobOptions &opts = a->opts;
    for (int j = 4; j < c->argc; j++) {
        robj *opt = c->argv[j];
        bool lastarg = j == c->argc - 1;
        if (argIs(opt, "replicate") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 1, JOB_REPL_MAX, &a->replicate,
                                      "REPLICATE must be between 1 and 65535") == C_ERR) {
                return C_ERR;
            }
        } else if (argIs(opt, "ttl") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 1, UINT32_MAX, &a->ttl, "TTL must be a number > 0") ==
                C_ERR) {
                return C_ERR;
            }
        } else if (argIs(opt, "retry") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 0, UINT32_MAX, &a->retry,
                                      "RETRY time must be a non negative number") == C_ERR) {
                return C_ERR;
            }
            retry_given = true;
        } else if (argIs(opt, "delay") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 0, UINT32_MAX, &a->delay,
                                      "DELAY time must be a non negative number") == C_ERR) {
                return C_ERR;
            }
        } else if (argIs(opt, "maxlen") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 1, LLONG_MAX, &a->maxlen,
                                      "MAXLEN must be a positive number") == C_ERR) {
                return C_ERR;
            }
        } else if (argIs(opt, "priority") && !lastarg) {
            long long v;
            if (getOptionValueOrReply(c, c->argv[++j], 0, JOB_PRIORITY_LEVELS - 1, &v,
                                      "PRIORITY must be between 0 and 9") == C_ERR) {
                return C_ERR;
            }
            opts.priority = static_cast<int>(v);
        } else if (argIs(opt, "maxdeliveries") && !lastarg) {
            long long v;
            if (getOptionValueOrReply(c, c->argv[++j], 1, JOB_MAX_DELIVERIES_MAX, &v,
                                      "MAXDELIVERIES must be between 1 and 65535") == C_ERR) {
                return C_ERR;
            }
            opts.max_deliv = static_cast<uint16_t>(v);
        } else if (argIs(opt, "deadletter") && !lastarg) {
            robj *name = c->argv[++j];
            if (!objectIsText(name) || objectText(name).empty()) {
                addReplyError(c, "DEADLETTER needs a queue name");
                return C_ERR;
            }
            dead_letter = name;
        } else if (argIs(opt, "backoff")) {
            opts.backoff = true;
        } else if (argIs(opt, "maxretry") && !lastarg) {
            if (getOptionValueOrReply(c, c->argv[++j], 1, UINT32_MAX, &maxretry,
                                      "MAXRETRY must be a positive number of seconds") == C_ERR) {
                return C_ERR;
            }
        } else if (argIs(opt, "async")) {
            a->async = true;
        } else {
            addReply(c, shared.syntaxerr);
            return C_ERR;
        }
    }

    if (addjobReadTimeout(c, a) == C_ERR) {
        return C_ERR;
    }

    if (a->replicate > 1 && retry_given && a->retry == 0) {
        addReplyError(c, "With RETRY set to 0 please explicitly set  REPLICATE to 1 (at-most-once delivery)");
        return C_ERR;
    }
    if (a->delay >= a->ttl) {
        addReplyError(c, "The specified DELAY is greater than TTL. Job refused since would never be delivered");
        return C_ERR;
    }
    if (!retry_given) {
        a->retry = a->ttl / 10;
        if (a->retry == 0) {
            a->retry = 1;
        } else if (a->retry > JOB_DEFAULT_RETRY_MAX) {
            a->retry = JOB_DEFAULT_RETRY_MAX;
        }
    }
    if (maxretry != 0 && !opts.backoff) {
        addReplyError(c, "MAXRETRY is the cap of BACKOFF: give BACKOFF too");
        return C_ERR;
    }
    if (opts.backoff && a->retry == 0) {
        addReplyError(c, "BACKOFF needs a RETRY period above 0");
        return C_ERR;
    }
    if (dead_letter != nullptr && objectIsText(c->argv[1]) && objectText(dead_letter) == objectText(c->argv[1])) {
        addReplyError(c, "DEADLETTER must name a queue other than the job's own");
        return C_ERR;
    }
    if (opts.backoff) {
        opts.max_retry = static_cast<uint32_t>(maxretry != 0 ? maxretry : (a->ttl / 10 > 0 ? a->ttl / 10 : 1));
    }
    opts.dead_letter = dead_letter;
    return C_OK;
}

void addjobCommand(client *c) {
    addjobArgs a;
    a.replicate = server.cluster->size > JOB_DEFAULT_REPL_MAX ? JOB_DEFAULT_REPL_MAX : server.cluster->size;
    // Without options (the usual request) the defaults need no checks.
    if (c->argc > 4 ? addjobReadOptions(c, &a) == C_ERR : addjobReadTimeout(c, &a) == C_ERR) {
        return;
    }
    bool can_hold_copy = !(myself->flags & CLUSTER_NODE_LEAVING) && getMemoryWarningLevel() == 0;
    long long replicate = a.replicate;
    long long ttl = a.ttl;
    long long retry = a.retry;
    long long delay = a.delay;
    long long maxlen = a.maxlen;
    bool async = a.async;
    mstime_t timeout = a.timeout;
    jobOptions &opts = a.opts;
    robj *dead_letter = opts.dead_letter;
    bool ext = jobOptionsNeedExt(opts);

    // Jobs with an extension only go to nodes that can read them; older
    // nodes would refuse the copy.
    long long reachable = ext ? clusterReachableNodesReadingJobExt() : server.cluster->reachable_nodes_count;
    if (ext && replicate - (can_hold_copy ? 1 : 0) > reachable &&
        replicate - (can_hold_copy ? 1 : 0) <= server.cluster->reachable_nodes_count) {
        addReplyLiteral(c, REPLY_NOREPL_NO_EXT);
        return;
    }
    if (can_hold_copy) {
        if (replicate - 1 > reachable) {
            addReplyLiteral(c, REPLY_NOREPL_NOT_ENOUGH);
            return;
        }
    } else if (replicate > reachable) {
        if (reachable == replicate - 1) {
            const char *reason =
                (myself->flags & CLUSTER_NODE_LEAVING) ? "I'm leaving the cluster" : "I'm out of memory";
            addReplySds(c, sdscatprintf(sdsempty(),
                                        "-NOREPL Not enough reachable nodes for the requested replication "
                                        "level, since I'm unable to hold a copy of the message for the "
                                        "following reason: %s\r\n",
                                        reason));
        } else {
            addReplyLiteral(c, REPLY_NOREPL_NOT_ENOUGH);
        }
        return;
    }

    robj *qname = c->argv[1];
    queue *q = lookupQueue(qname);
    if (q != nullptr) {
        if (maxlen > 0 && queueLength(q) >= static_cast<unsigned long>(maxlen)) {
            addReplyLiteral(c, REPLY_MAXLEN);
            return;
        }
        if (q->flags & QUEUE_FLAG_PAUSED_IN) {
            addReplyLiteral(c, REPLY_PAUSED);
            return;
        }
    }

    // The body is copied into the job's own allocation.
    robj *body = c->argv[2];
    robj *decoded = objectIsText(body) ? nullptr : getDecodedObject(body);
    std::string_view body_text = decoded == nullptr
                                     ? objectText(body)
                                     : std::string_view(objectSds(decoded),
                                                        sdslen(objectSds(decoded)));
    job *j = createJobWithBody(nullptr, JOB_STATE_WAIT_REPL, ttl, retry, body_text.data(),
                               body_text.size());
    if (decoded != nullptr) {
        decrRefCount(decoded);
    }
    if (ext) {
        // The dead-letter queue's own name value when it exists, or the one
        // other jobs of the queue name, else a compact copy, as for the job's
        // queue below.
        robj *dlq = nullptr;
        if (dead_letter != nullptr) {
            queue *dq = lookupQueue(dead_letter);
            robj *shared_name = dq != nullptr ? dq->name : queueKnownDeadLetterName(q, dead_letter);
            if (shared_name != nullptr) {
                dlq = shared_name;
                incrRefCount(dlq);
            } else {
                std::string_view text = objectText(dead_letter);
                dlq = createStringObject(text.data(), text.size());
            }
            opts.dead_letter = dlq;
        }
        j = jobSetOptions(j, opts);
        if (dlq != nullptr) {
            decrRefCount(dlq);
        }
    }
    // Jobs of an existing queue share its name value; otherwise a compact
    // copy, so the argument (possibly a buffer with spare room the client
    // reuses) is not pinned by the job.
    if (q != nullptr) {
        j->queue = q->name;
        incrRefCount(q->name);
    } else if (objectIsText(qname)) {
        std::string_view text = objectText(qname);
        j->queue = createStringObject(text.data(), text.size());
    } else {
        j->queue = getDecodedObject(qname);
    }
    j->repl = static_cast<uint16_t>(replicate);
    if (can_hold_copy) {
        nodeSetAdd(&j->nodes_delivered, myself);
    }
    j->ctime = nextJobCtime();
    uint64_t etime = static_cast<uint64_t>(server.unixtime) + static_cast<uint64_t>(ttl);
    j->etime = etime > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(etime);
    j->delay = static_cast<uint32_t>(delay);
    j->retry = static_cast<uint32_t>(retry);
    bool blocking = (!can_hold_copy || replicate > 1) && !async;
    // The first queueing: after the delay, or now, when the queueing below
    // sets the re-queue time; a job that waits for its copies first, or
    // leaves for another node, plans its re-queue like any copy.
    if (delay > 0) {
        j->qtime = server.mstime + delay * 1000;
    } else if (can_hold_copy && !blocking) {
        j->qtime = server.mstime;
    } else {
        j->qtime = jobNextRetryTime(j);
    }

    bool registered = false;
    if (can_hold_copy || !async) {
        // A blocking job is registered with its producer as the entry's
        // value at once, sparing a second lookup of the registry. Every
        // other registered job gets its awake time below (delayed, or
        // queued).
        int res = blocking ? registerJob(j, c) : registerJobUnscheduled(j, nullptr);
        if (res == C_ERR) {
            serverLog(LL_WARNING, "ID already existing in ADDJOB command!");
            freeJob(j);
            addReplyError(c, "Internal error creating the job, check server logs");
            return;
        }
        registered = true;
    }

    if (blocking) {
        c->bpop.job = j;
        c->bpop.timeout = timeout;
        c->bpop.added_node_time = server.mstime;
        blockClient(c, BLOCKED_JOB_REPL);
        j->nodes_confirmed = nodeSetCreate();
        if (can_hold_copy) {
            nodeSetAdd(j->nodes_confirmed, myself);
        }
    } else if (delay > 0) {
        jobReplicated(j);
        if (registered) {
            updateJobAwakeTime(j, 0);
        }
        addReplyJobID(c, j);
        if (can_hold_copy) {
            AOFLoadJob(j);
        }
    } else if (can_hold_copy) {
        // Queueing computes the awake time; after a refusal (not possible
        // for a new job) it is computed here.
        if (enqueueJobInQueue(j, q, 0) == C_ERR) {
            updateJobAwakeTime(j, 0);
        }
        addReplyJobID(c, j);
        AOFLoadJob(j);
    } else {
        addReplyJobID(c, j);
    }

    long long extrepl = can_hold_copy ? replicate - 1 : replicate;
    if (extrepl > 0) {
        int added = clusterReplicateJob(j, static_cast<int>(extrepl), async);
        // An ASYNC job went to the AOF above, before the nodes it was just
        // sent to joined its holders: a later record names them, so that a
        // restart from the AOF still knows whom to tell of an
        // acknowledgement (a job this node believed held here alone would be
        // collected without a word to the others).
        if (async && can_hold_copy && added > 0) {
            AOFLoadJob(j);
        }
    }

    if (!can_hold_copy && async) {
        // Never registered here: hand it to one of the nodes just chosen.
        if (clusterNode *node = nodeSetRandom(&j->nodes_delivered)) {
            clusterSendEnqueue(node, j, j->delay);
        }
        freeJob(j);
    }
}

int jobReplicationAchieved(job *j) {
    serverLog(LL_VERBOSE, "Replication ACHIEVED %.*s", JOB_ID_LEN, jobGetId(j).s);
    jobReplicated(j);

    client *c = static_cast<client *>(jobTakeAssociatedValue(j));
    if (c != nullptr) {
        addReplyJobID(c, j);
        unblockClient(c);
    }

    if (nodeSetFind(&j->nodes_delivered, myself->name) != nullptr) {
        nodeSetRelease(j->nodes_confirmed);
        j->nodes_confirmed = nullptr;
        if (j->delay > 0) {
            updateJobAwakeTime(j, 0);
        } else {
            enqueueJob(j, 0);
        }
        AOFLoadJob(j);
        return C_OK;
    }

    // This node keeps no copy: one of the confirmed holders queues it.
    if (j->nodes_confirmed != nullptr) {
        if (clusterNode *node = nodeSetRandom(j->nodes_confirmed)) {
            clusterSendEnqueue(node, j, j->delay);
        }
    }
    unregisterJob(j);
    freeJob(j);
    return C_ERR;
}

int clientsCronHandleDelayedJobReplication(client *c) {
    if (!(c->flags & CLIENT_BLOCKED) || c->btype != BLOCKED_JOB_REPL || c->bpop.job == nullptr) {
        return 0;
    }
    if (server.mstime - c->bpop.added_node_time >= JOB_REPL_WIDEN_PERIOD) {
        if (clusterReplicateJob(c->bpop.job, 1, 0) > 0) {
            c->bpop.added_node_time = server.mstime;
        }
    }
    return 0;
}

void unblockClientWaitingJobRepl(client *c) {
    job *j = c->bpop.job;
    if (j != nullptr && j->state == JOB_STATE_WAIT_REPL) {
        // Active first, so that the removal does not reply to the producer
        // and unblock it again.
        jobAbandonReplication(j);
        deleteJobFromCluster(j);
    }
    c->bpop.job = nullptr;
}

// ---------------------------------------------------------------------------
// Inspection and removal.

static void addReplyNodeNames(client *c, const nodeSet *nodes) {
    if (nodes == nullptr) {
        addReplyMultiBulkLen(c, 0);
        return;
    }
    addReplyMultiBulkLen(c, static_cast<long>(nodeSetSize(nodes)));
    nodeSetIterator it;
    nodeSetIterInit(&it, nodes);
    while (const clusterNode *node = nodeSetNext(&it)) {
        addReplyBulkCBuffer(c, node->name, CLUSTER_NAMELEN);
    }
    nodeSetIterRelease(&it);
}

// Pairs after the 15 of every job, for a job with an extension; absent
// fields are left out.
static long jobExtInfoPairs(const job *j) {
    const jobExt *x = jobGetExt(j);
    if (x == nullptr) {
        return 0;
    }
    long pairs = 4; // priority, deliveries, backoff, next-delivery-at
    pairs += x->max_deliv != 0;
    pairs += jobGetRare(j) != nullptr;
    pairs += (x->xflags & JOB_XFLAG_BACKOFF) != 0;
    pairs += (x->xflags & JOB_XFLAG_DEADLETTERED) ? 3 : 0;
    return pairs;
}

static void addReplyJobExtInfo(client *c, const job *j) {
    const jobExt *x = jobGetExt(j);
    if (x == nullptr) {
        return;
    }
    const jobRare *r = jobGetRare(j);
    addReplyBulkCString(c, "priority");
    addReplyLongLong(c, x->priority);
    if (x->max_deliv != 0) {
        addReplyBulkCString(c, "max-deliveries");
        addReplyLongLong(c, x->max_deliv);
    }
    addReplyBulkCString(c, "deliveries");
    addReplyLongLong(c, jobDeliveries(j));
    if (r != nullptr) {
        addReplyBulkCString(c, "dead-letter");
        addReplyBulk(c, r->dead_letter);
    }
    addReplyBulkCString(c, "backoff");
    addReplyLongLong(c, (x->xflags & JOB_XFLAG_BACKOFF) ? 1 : 0);
    if (x->xflags & JOB_XFLAG_BACKOFF) {
        addReplyBulkCString(c, "max-retry");
        addReplyLongLong(c, x->max_retry);
    }
    // A queued job can be fetched now; otherwise its next queueing.
    addReplyBulkCString(c, "next-delivery-at");
    if (j->state == JOB_STATE_QUEUED) {
        addReplyLongLong(c, mstime());
    } else if ((j->state == JOB_STATE_ACTIVE || j->state == JOB_STATE_WAIT_REPL) && j->qtime != 0) {
        addReplyLongLong(c, j->qtime);
    } else {
        addReply(c, shared.nullbulk);
    }
    if (x->xflags & JOB_XFLAG_DEADLETTERED) {
        addReplyBulkCString(c, "dead-lettered-from");
        addReplyBulk(c, r->dl_from);
        addReplyBulkCString(c, "dead-letter-reason");
        addReplyBulkCString(c, r->dl_reason == JOB_DL_REASON_FAILED ? "failed" : "max-deliveries");
        addReplyBulkCString(c, "dead-lettered-at");
        addReplyLongLong(c, r->dl_at);
    }
}

void addReplyJobInfo(client *c, job *j) {
    addReplyMultiBulkLen(c, 30 + 2 * jobExtInfoPairs(j));

    addReplyBulkCString(c, "id");
    addReplyBulkCBuffer(c, jobGetId(j).s, JOB_ID_LEN);

    addReplyBulkCString(c, "queue");
    if (j->queue != nullptr) {
        addReplyBulk(c, j->queue);
    } else {
        addReply(c, shared.nullbulk);
    }

    addReplyBulkCString(c, "state");
    addReplyBulkCString(c, jobStateToString(j->state));

    addReplyBulkCString(c, "repl");
    addReplyLongLong(c, j->repl);

    long long ttl = static_cast<long long>(j->etime) - static_cast<long long>(time(nullptr));
    addReplyBulkCString(c, "ttl");
    addReplyLongLong(c, ttl < 0 ? 0 : ttl);

    addReplyBulkCString(c, "ctime");
    addReplyLongLong(c, static_cast<long long>(j->ctime));

    addReplyBulkCString(c, "delay");
    addReplyLongLong(c, j->delay);

    addReplyBulkCString(c, "retry");
    addReplyLongLong(c, j->retry);

    addReplyBulkCString(c, "nacks");
    addReplyLongLong(c, j->num_nacks);

    addReplyBulkCString(c, "additional-deliveries");
    addReplyLongLong(c, j->num_deliv);

    addReplyBulkCString(c, "nodes-delivered");
    addReplyNodeNames(c, &j->nodes_delivered);

    addReplyBulkCString(c, "nodes-confirmed");
    addReplyNodeNames(c, jobConfirmations(j));

    mstime_t now = mstime();
    addReplyBulkCString(c, "next-requeue-within");
    if (j->qtime == 0) {
        addReply(c, shared.nullbulk);
    } else {
        mstime_t within = j->qtime - now;
        addReplyLongLong(c, within < 0 ? 0 : within);
    }

    addReplyBulkCString(c, "next-awake-within");
    if (j->awakeme == 0) {
        addReply(c, shared.nullbulk);
    } else {
        mstime_t within = j->awakeme - now;
        addReplyLongLong(c, within < 0 ? 0 : within);
    }

    addReplyBulkCString(c, "body");
    if (jobBody(j) != nullptr) {
        addReplyBulkCBuffer(c, jobBody(j), jobBodyLen(j));
    } else {
        addReply(c, shared.nullbulk);
    }
    addReplyJobExtInfo(c, j);
}

void showCommand(client *c) {
    std::string_view id = jobIdArg(c->argv[1]);
    if (validateJobIdOrReply(c, id.data(), id.size()) == C_ERR) {
        return;
    }
    job *j = lookupJob(id.data());
    if (j == nullptr) {
        addReply(c, shared.nullbulk);
        return;
    }
    addReplyJobInfo(c, j);
}

// JSCAN filter: which states and which queue are wanted.
struct jscanFilter {
    int state[16];  // state s is wanted when state[s] is non-zero
    int numstates;  // STATE options given; 0 = every state
    robj *queue;    // queue name to match, or null
};

struct jscanState {
    list *jobs;
    const jscanFilter *filter;
};

static void jscanCallback(void *privdata, void *record) {
    jscanState *st = static_cast<jscanState *>(privdata);
    job *j = static_cast<job *>(record);
    const jscanFilter *filter = st->filter;

    // Placeholder acknowledgements are not jobs anybody submitted.
    if (nodeSetSize(&j->nodes_delivered) == 0) {
        return;
    }
    if (filter->queue != nullptr && (j->queue == nullptr || !equalStringObjects(j->queue, filter->queue))) {
        return;
    }
    if (filter->numstates != 0 && !filter->state[j->state]) {
        return;
    }
    listAddNodeTail(st->jobs, j);
}

void jscanCommand(client *c) {
    unsigned long cursor = 0;
    bool cursor_given = false;
    long long count = 100;
    bool busyloop = false;
    int replytype = JSCAN_REPLY_ID;
    jscanFilter filter = {};

    for (int j = 1; j < c->argc; j++) {
        robj *opt = c->argv[j];
        bool lastarg = j == c->argc - 1;
        if (argIs(opt, "count") && !lastarg) {
            if (getLongLongFromObjectOrReply(c, c->argv[++j], &count, nullptr) != C_OK) {
                return;
            }
        } else if (argIs(opt, "busyloop")) {
            busyloop = true;
        } else if (argIs(opt, "queue") && !lastarg) {
            filter.queue = c->argv[++j];
        } else if (argIs(opt, "state") && !lastarg) {
            robj *name = c->argv[++j];
            int state = objectIsText(name) ? jobStateFromString(objectSds(name)) : -1;
            if (state == -1) {
                addReplyError(c, "Invalid job state name");
                return;
            }
            filter.state[state] = 1;
            filter.numstates++;
        } else if (argIs(opt, "reply") && !lastarg) {
            robj *type = c->argv[++j];
            if (argIs(type, "id")) {
                replytype = JSCAN_REPLY_ID;
            } else if (argIs(type, "all")) {
                replytype = JSCAN_REPLY_ALL;
            } else {
                addReplyError(c, "Invalid REPLY type, try ID or ALL");
                return;
            }
        } else {
            if (cursor_given) {
                addReply(c, shared.syntaxerr);
                return;
            }
            if (parseScanCursorOrReply(c, opt, &cursor) != C_OK) {
                return;
            }
            cursor_given = true;
        }
    }

    // Bounded so that a sparse table cannot make one call walk all of it;
    // clamped so that no COUNT overflows it (below 1 it allows one step).
    long long maxiterations = count <= 0 ? 0 : count > LLONG_MAX / 10 ? LLONG_MAX : count * 10;
    jscanState st = {.jobs = listCreate(), .filter = &filter};
    do {
        cursor = registryScan(server.jobs, cursor, jscanCallback, &st);
    } while (cursor != 0 &&
             (busyloop || (maxiterations-- > 0 && static_cast<long long>(listLength(st.jobs)) < count)));

    addReplyMultiBulkLen(c, 2);
    char buf[LONG_STR_SIZE];
    int len = snprintf(buf, sizeof(buf), "%lu", cursor);
    addReplyBulkCBuffer(c, buf, static_cast<size_t>(len));
    addReplyMultiBulkLen(c, static_cast<long>(listLength(st.jobs)));
    listIter li;
    listRewind(st.jobs, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        job *j = static_cast<job *>(listNodeValue(ln));
        if (replytype == JSCAN_REPLY_ALL) {
            addReplyJobInfo(c, j);
        } else {
            addReplyJobID(c, j);
        }
    }
    listRelease(st.jobs);
}

void deljobCommand(client *c) {
    if (validateJobIDs(c, c->argv + 1, c->argc - 1) == C_ERR) {
        return;
    }
    long long deleted = 0;
    for (int i = 1; i < c->argc; i++) {
        job *j = lookupJob(objectSds(c->argv[i]));
        if (j != nullptr) {
            unregisterJob(j);
            freeJob(j);
            deleted++;
        }
    }
    addReplyLongLong(c, deleted);
}

// Copies into the loaded job the queue, counters and dead-letter state of a
// later record of it. Only for jobs with an extension: for the others a
// later record adds holders and nothing else, as it always did.
static void jobAdoptLaterRecord(job *old, job *later) {
    jobExt *ox = jobGetExt(old);
    jobExt *lx = jobGetExt(later);
    if (ox == nullptr || lx == nullptr || (ox->xflags & JOB_XFLAG_RARE) != (lx->xflags & JOB_XFLAG_RARE)) {
        return;
    }
    bool was_queued = old->state == JOB_STATE_QUEUED;
    if (was_queued) {
        dequeueJob(old);
    }
    robj *q = old->queue;
    old->queue = later->queue;
    later->queue = q;
    old->num_nacks = later->num_nacks;
    old->num_deliv = later->num_deliv;
    ox->xflags = lx->xflags;
    if (jobRare *lr = jobGetRare(later)) {
        jobRare *orr = jobGetRare(old);
        std::swap(orr->dl_from, lr->dl_from);
        orr->dl_reason = lr->dl_reason;
        orr->dl_at = lr->dl_at;
    }
    if (was_queued) {
        enqueueJob(old, 0);
    }
}

void loadjobCommand(client *c) {
    if (!(c->flags & CLIENT_FAKE)) {
        addReplyError(c, "LOADJOB is a special command only processed from AOF");
        return;
    }
    robj *arg = c->argv[1];
    job *j = nullptr;
    decodeError err{.field = "record", .reason = "not a string"};
    if (objectIsText(arg)) {
        std::string_view data = objectText(arg);
        j = deserializeJob(reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr,
                           SER_STORAGE, &err);
    }
    if (j == nullptr) {
        serverLog(LL_WARNING, "LOADJOB record rejected: %s %s.", err.field, err.reason);
        serverLog(LL_WARNING, "Unrecoverable error loading AOF: corrupted LOADJOB data.");
        exit(1);
    }

    // A queued job comes back active; the scheduler queues it at qtime.
    bool was_queued = j->state == JOB_STATE_QUEUED;
    if (was_queued) {
        jobUnqueue(j);
    }
    if (static_cast<time_t>(j->etime) <= server.unixtime) {
        freeJob(j);
        return;
    }
    if (registerJob(j) == C_ERR) {
        // A later record of a job already loaded names the holders it
        // gained since (federation); its state stays the first record's.
        // One with an extension was also written when the job moved to or
        // from its dead-letter queue or was counted: it brings that along.
        updateJobNodes(j);
        jobAdoptLaterRecord(lookupJobOf(j), j);
        freeJob(j);
        return;
    }
    if (was_queued && server.aof_enqueue_jobs_once) {
        enqueueJob(j, 0);
    }
}
