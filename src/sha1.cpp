#include "sha1.h"

#include <cstring>

#include "util.h"

static inline uint32_t rol(uint32_t v, int bits) {
    return (v << bits) | (v >> (32 - bits));
}

void SHA1Transform(uint32_t state[5], const unsigned char buffer[SHA1_BLOCK_SIZE]) {
    // The message schedule: the block's sixteen big-endian words, then each
    // further word the one-bit rotation of four earlier ones.
    uint32_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = readU32BE(buffer + 4 * t);
    }
    for (int t = 16; t < 80; t++) {
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f;
        uint32_t k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rol(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count = 0;
}

void SHA1Update(SHA1_CTX *context, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t used = static_cast<size_t>(context->count % SHA1_BLOCK_SIZE);
    context->count += len;

    if (used > 0) {
        size_t take = SHA1_BLOCK_SIZE - used;
        if (take > len) {
            take = len;
        }
        memcpy(context->buffer + used, p, take);
        p += take;
        len -= take;
        if (used + take < SHA1_BLOCK_SIZE) {
            return;
        }
        SHA1Transform(context->state, context->buffer);
    }
    // Whole blocks straight from the input, without copying.
    while (len >= SHA1_BLOCK_SIZE) {
        SHA1Transform(context->state, p);
        p += SHA1_BLOCK_SIZE;
        len -= SHA1_BLOCK_SIZE;
    }
    if (len > 0) {
        memcpy(context->buffer, p, len);
    }
}

void SHA1Final(unsigned char digest[SHA1_DIGEST_SIZE], SHA1_CTX *context) {
    // Padding: one 1 bit, zeros up to 56 bytes into a block, then the
    // message length in bits as a big-endian 64-bit number.
    uint64_t bits = context->count * 8;
    unsigned char pad[SHA1_BLOCK_SIZE * 2];
    size_t used = static_cast<size_t>(context->count % SHA1_BLOCK_SIZE);
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    memset(pad, 0, padlen);
    pad[0] = 0x80;
    writeU64BE(pad + padlen, bits);
    SHA1Update(context, pad, padlen + 8);

    for (int i = 0; i < 5; i++) {
        writeU32BE(digest + 4 * i, context->state[i]);
    }
    // The context held the message's last bytes; leave nothing behind.
    memset(context, 0, sizeof(*context));
}
