// Writes the seed corpora of the binary targets (bus, clusterauth, job, aof)
// server's own encoders, so that the seeds follow the formats as they are:
//   make_seeds <corpus dir>
// The text targets' seeds are plain files kept beside them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "clusterauth.h"
#include "harness.h"
#include "job.h"
#include "object.h"
#include "server.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Absolute path of the corpus directory, set once at start and read by put.
std::string root;

// Writes one seed to root/target/name, replacing an older one. The result of mkdir is ignored
// because the directory may already exist; if it could not be made, fopen fails and the program
// ends with status 1.
void put(const std::string &target, const std::string &name, const Bytes &bytes) {
    std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(fp);
}

// Builds a job with fixed fields, held by myself and the first peer, which matches repl = 2. Both
// nodes must already be in the table, and the cached time must be set, since etime is counted from
// server.unixtime. The caller frees the job.
job *sampleJob(int state, const char *body) {
    job *j = createJob(nullptr, state, 3600, 60);
    j->repl = 2;
    j->etime = static_cast<uint32_t>(server.unixtime + 3600);
    j->ctime = 1234567890ULL * 1000000;
    j->retry = 60;
    j->delay = 5;
    j->queue = createStringObject("myqueue", 7);
    // The job to use from here on is the returned one, so j is assigned again. The length comes
    // from strlen: "" gives an empty body.
    j = jobSetBody(j, body, strlen(body));
    for (const char *name : {FUZZ_NODE_SELF, FUZZ_NODE_PEER}) {
        clusterNode *n = clusterLookupNode(name);
        nodeSetAdd(&j->nodes_delivered, n);
    }
    return j;
}

Bytes record(const job *j, int sertype) {
    sds s = serializeJob(sdsempty(), j, sertype);
    Bytes out(s, s + sdslen(s));
    sdsfree(s);
    return out;
}

// Sets totlen before encoding, since the length is part of the message and also sizes the buffer.
// Gossip, job and queue name data are only pointed to by msg, so they must still be alive here.
Bytes message(clusterMsg *msg) {
    msg->totlen = static_cast<uint32_t>(clusterMsgLength(msg));
    Bytes out(msg->totlen);
    clusterMsgEncode(msg, out.data());
    return out;
}

// Writes one bus seed for each message type, named by its number. The gossip entry, the job record
// and the queue name are built before the loop and outlive each message that points to them.
void busSeeds(const job *j) {
    Bytes gossip(CLUSTERMSG_GOSSIP_SIZE);
    clusterMsgDataGossip g = {};
    memcpy(g.nodename, FUZZ_NODE_OTHER, CLUSTER_NAMELEN);
    strcpy(g.ip, "127.0.0.1");
    g.port = 7713;
    g.flags = CLUSTER_NODE_PFAIL;
    clusterMsgEncodeGossip(gossip.data(), &g);
    Bytes jobs = record(j, SER_MESSAGE);
    std::string qname = "myqueue";

    // Sent as the peer, so that the known link sees a known sender.
    clusterNode *saved = myself;
    clusterNode *peer = clusterLookupNode(FUZZ_NODE_PEER);
    myself = peer;
    for (int type = 0; type < CLUSTERMSG_TYPE_COUNT; type++) {
        clusterMsg msg;
        clusterBuildMessageHdr(&msg, type);
        switch (type) {
        case CLUSTERMSG_TYPE_PING:
        case CLUSTERMSG_TYPE_PONG:
        case CLUSTERMSG_TYPE_MEET:
            msg.count = 1;
            msg.data.ping.gossip = gossip.data();
            break;
        case CLUSTERMSG_TYPE_FAIL:
            memcpy(msg.data.fail.nodename, FUZZ_NODE_OTHER, CLUSTER_NAMELEN);
            break;
        case CLUSTERMSG_TYPE_REPLJOB:
        case CLUSTERMSG_TYPE_YOURJOBS:
            msg.data.jobs.numjobs = 1;
            msg.data.jobs.datasize = static_cast<uint32_t>(jobs.size());
            msg.data.jobs.jobs_data = jobs.data();
            break;
        case CLUSTERMSG_TYPE_NEEDJOBS:
        case CLUSTERMSG_TYPE_PAUSE:
            msg.data.queueop.aux = 3;
            msg.data.queueop.qnamelen = static_cast<uint32_t>(qname.size());
            msg.data.queueop.qname = reinterpret_cast<const unsigned char *>(qname.data());
            break;
        // Every type not listed above carries a job ID, so a new type with another payload needs
        // its own case.
        default:
            memcpy(msg.data.jobid.id, jobGetId(j).s, JOB_ID_LEN);
            msg.data.jobid.aux = 1;
            break;
        }
        Bytes frame = message(&msg);
        // The first byte picks the link: odd for the one to the peer.
        Bytes input = {1};
        input.insert(input.end(), frame.begin(), frame.end());
        put("bus", "type-" + std::to_string(type), input);
        // MEET is written a second time with an even first byte, so that it also arrives on a link
        // that is not the peer's.
        if (type == CLUSTERMSG_TYPE_MEET) {
            input[0] = 0;
            put("bus", "meet-accepted", input);
        }
    }
    // clusterauthSeeds builds its ping next, and that header must be made as our own node again.
    myself = saved;
}

// Encodes one handshake frame; a null nonce or mac leaves that field all zero. Hello and challenge
// carry a nonce, proof and accept a MAC.
Bytes authFrame(uint16_t type, const unsigned char *nonce, const unsigned char *mac) {
    clusterAuthFrame f = {.type = type, .nonce = {}, .mac = {}};
    if (nonce != nullptr) {
        memcpy(f.nonce, nonce, CLUSTERAUTH_NONCE_LEN);
    }
    if (mac != nullptr) {
        memcpy(f.mac, mac, CLUSTERAUTH_MAC_LEN);
    }
    sds s = clusterAuthEncodeFrame(sdsempty(), f);
    Bytes out(s, s + sdslen(s));
    sdsfree(s);
    return out;
}

// Whole handshakes with the target's fixed secret and nonces, so the state
// machine path starts past the MAC checks, and a bus message behind each.
void clusterauthSeeds() {
    unsigned char ni[CLUSTERAUTH_NONCE_LEN];
    unsigned char nr[CLUSTERAUTH_NONCE_LEN];
    memset(ni, FUZZ_AUTH_NONCE_I, sizeof(ni));
    memset(nr, FUZZ_AUTH_NONCE_R, sizeof(nr));
    std::span<const unsigned char> secret(reinterpret_cast<const unsigned char *>(FUZZ_CLUSTER_SECRET),
                                          strlen(FUZZ_CLUSTER_SECRET));
    unsigned char mac_i[CLUSTERAUTH_MAC_LEN];
    unsigned char mac_r[CLUSTERAUTH_MAC_LEN];
    // Both MACs cover the same two nonces and differ by the role letter. Each seed holds just one
    // side's frames, so the MAC in it fits only if the target uses the same fixed nonce for its
    // own side.
    clusterAuthMac(secret, 'I', ni, nr, mac_i);
    clusterAuthMac(secret, 'R', ni, nr, mac_r);
    clusterMsg ping;
    clusterBuildMessageHdr(&ping, CLUSTERMSG_TYPE_PING);
    Bytes bus = message(&ping);
    Bytes hello = authFrame(CLUSTERAUTH_HELLO, ni, nullptr);
    Bytes challenge = authFrame(CLUSTERAUTH_CHALLENGE, nr, nullptr);
    Bytes proof = authFrame(CLUSTERAUTH_PROOF, nullptr, mac_i);
    Bytes accept = authFrame(CLUSTERAUTH_ACCEPT, nullptr, mac_r);
    auto seed = [&](const char *name, unsigned char first, std::initializer_list<const Bytes *> parts) {
        Bytes input = {first};
        for (const Bytes *b : parts) {
            input.insert(input.end(), b->begin(), b->end());
        }
        put("clusterauth", name, input);
    };
    // First byte: bit 0 outbound, bit 1 through a link, the rest piece size.
    seed("accepted-whole", 0xfc, {&hello, &proof, &bus});
    // The upper six bits are the piece size field: 0xfc gives 63 and 0x00 gives 0, both with bits
    // 0 and 1 clear.
    seed("accepted-bytewise", 0x00, {&hello, &proof, &bus});
    // No handshake comes before the bus message here.
    seed("accepted-bus-first", 0xfc, {&bus});
    seed("opened-whole", 0xfd, {&challenge, &accept, &bus});
    // 0x1d is 00011101: bit 0 set, bit 1 clear, and 7 in the upper six bits.
    seed("opened-pieces", 0x1d, {&challenge, &accept, &bus});
    seed("link-accepted", 0x02, {&hello, &proof, &bus});
    seed("link-opened", 0x03, {&challenge, &accept, &bus});
}

// Writes the job in both forms, after the first byte by which the job target picks the decoder:
// odd for SER_MESSAGE, even for SER_STORAGE.
void jobSeeds(job *j, const std::string &tag) {
    for (int sertype : {SER_STORAGE, SER_MESSAGE}) {
        Bytes input = {static_cast<unsigned char>(sertype == SER_MESSAGE ? 1 : 0)};
        Bytes one = record(j, sertype);
        input.insert(input.end(), one.begin(), one.end());
        std::string form = sertype == SER_MESSAGE ? "message-" : "storage-";
        put("job", form + tag, input);
        // input already holds one record, so this makes two in a row and takes the target's loop
        // through its step to the next record.
        input.insert(input.end(), one.begin(), one.end());
        put("job", form + tag + "-twice", input);
    }
}

// Appends one command in multibulk form: {"DELJOB", "x"} becomes *2, $6, DELJOB, $1, x, each ended
// by CR LF. The byte counts let an argument hold any bytes, as the binary job record needs.
void appendCommand(std::string *out, const std::vector<std::string> &args) {
    *out += "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) {
        *out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
}

// The log loads a job and then deletes it by the same ID. The same text is written after three
// different first bytes.
void aofSeeds(job *j) {
    Bytes rec = record(j, SER_STORAGE);
    std::string text;
    appendCommand(&text, {"LOADJOB", std::string(rec.begin(), rec.end())});
    appendCommand(&text, {"DELJOB", std::string(jobGetId(j).s, JOB_ID_LEN)});
    for (unsigned char flags : {0, 1, 3}) {
        Bytes input = {flags};
        input.insert(input.end(), text.begin(), text.end());
        put("aof", "loadjob-deljob-" + std::to_string(flags), input);
    }
    Bytes cut = {1};
    // Keeps the first half of the text, rounded down, so the log breaks off before its end.
    cut.insert(cut.end(), text.begin(), text.begin() + static_cast<long>(text.size() / 2));
    put("aof", "cut", cut);
}

} // namespace

// Linked like a target, for the coverage hooks of the library; it does its
// work in the initialization hook and never fuzzes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) {
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argcp, char ***argvp) {
    int argc = *argcp;
    char **argv = *argvp;
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        exit(1);
    }
    // Resolved before fuzzInitServer, which changes the working directory; a relative path would
    // afterwards point into the temporary one.
    char *dir = realpath(argv[1], nullptr);
    if (dir == nullptr) {
        perror(argv[1]);
        exit(1);
    }
    root = dir;
    free(dir);
    fuzzInitServer();
    // Must come before the first sampleJob, which reads server.unixtime.
    updateCachedTime();
    job *queued = sampleJob(JOB_STATE_QUEUED, "a job body");
    job *acked = sampleJob(JOB_STATE_ACKED, "");
    busSeeds(queued);
    clusterauthSeeds();
    jobSeeds(queued, "queued");
    jobSeeds(acked, "acked");
    // With every field of the extension: priority, limit, back-off and a
    // dead-letter queue, and dead-lettered, so provenance is filled in.
    robj *dlq = createStringObject("myqueue-dead", 12);
    job *limited = sampleJob(JOB_STATE_ACTIVE, "a failing job");
    limited = jobSetOptions(limited, {.priority = 2, .max_deliv = 3, .backoff = true, .max_retry = 600,
                                      .dead_letter = dlq});
    // Gives up the reference that came with creating the string.
    decrRefCount(dlq);
    jobMarkDeadLettered(limited, JOB_DL_REASON_MAX_DELIVERIES, true);
    jobSeeds(limited, "dead-lettered");
    freeJob(limited);
    aofSeeds(queued);
    freeJob(queued);
    freeJob(acked);
    // Ends the process inside the hook, before the fuzzing loop can start. Nothing has armed the
    // exit wrapper, so this is a real exit.
    exit(0);
}
