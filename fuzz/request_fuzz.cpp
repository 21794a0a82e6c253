// The request parser, inline and multibulk: the input is fed in chunks of
// sizes drawn from its first two bytes, the way reads split it on a socket,
// and must give the same argument vectors as when it arrives whole.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "networking.h"
#include "server.h"

namespace {

using Requests = std::vector<std::vector<std::string>>;

// Parses what the buffer holds, without running commands; false once the
// client is to be closed for a protocol error.
bool parseAvailable(client *c, Requests *out) {
    while (c->qb_pos < sdslen(c->querybuf) && !(c->flags & CLIENT_CLOSE_AFTER_REPLY)) {
        if (c->reqtype == 0) {
            c->reqtype = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        }
        int ret = c->reqtype == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkBuffer(c);
        if (ret != C_OK) {
            break;
        }
        std::vector<std::string> args;
        for (int i = 0; i < c->argc; i++) {
            if (!sdsEncodedObject(c->argv[i])) {
                abort();
            }
            sds s = static_cast<sds>(c->argv[i]->ptr);
            args.emplace_back(s, sdslen(s));
        }
        if (!args.empty()) {
            out->push_back(std::move(args));
        }
        resetClient(c);
    }
    if (c->qb_pos > 0) {
        sdsrange(c->querybuf, static_cast<ssize_t>(c->qb_pos), -1);
        c->qb_pos = 0;
    }
    return !(c->flags & CLIENT_CLOSE_AFTER_REPLY);
}

// Feeds data in chunks; sizes come from a small generator seeded by seed.
bool feed(const uint8_t *data, size_t size, uint32_t seed, Requests *out) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) {
        abort();
    }
    client *c = createClient(sv[0]);
    size_t pos = 0;
    bool open = true;
    while (pos < size && open) {
        size_t chunk = size - pos;
        if (seed != 0) {
            seed = seed * 1103515245 + 12345;
            chunk = std::min(chunk, static_cast<size_t>(1 + ((seed >> 16) % 64)));
        }
        c->querybuf = sdscatlen(c->querybuf, data + pos, chunk);
        pos += chunk;
        open = parseAvailable(c, out);
    }
    freeClient(c);
    close(sv[1]);
    return open;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 2) {
        return 0;
    }
    uint32_t seed = (static_cast<uint32_t>(data[0]) << 8 | data[1]) | 1;
    Requests whole;
    Requests split;
    bool whole_open = feed(data + 2, size - 2, 0, &whole);
    bool split_open = feed(data + 2, size - 2, seed, &split);
    // Limits on what may wait in the buffer depend on how much arrived at
    // once; below them the split must not matter, errors included.
    if (size < 16 * 1024 && (whole != split || whole_open != split_open)) {
        abort();
    }
    return 0;
}
