/*
 * Moves bytes through a table of function pointers, so the same calls can target an sds string or
 * a stdio file. An init function copies a constant template into the caller's record and then sets
 * the back end's own fields, so it has to run before any other call. rioWrite and rioRead split a
 * request into chunks, keep the checksum hook and byte count current, and pass each chunk to the
 * back end. The bulk helpers build protocol framing on top of rioWrite.
 */
#include "rio.h"

#include <cstring>
#include <unistd.h>

#include "assertion.h"
#include "util.h"

// ---------------------------------------------------------------------------
// In-memory buffer back end.

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    // The append may reallocate the string, so the returned pointer must replace the stored one.
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    r->io.buffer.pos += static_cast<off_t>(len);
    return 1;
}

static size_t rioBufferRead(rio *r, void *buf, size_t len) {
    size_t have = sdslen(r->io.buffer.ptr);
    size_t pos = static_cast<size_t>(r->io.buffer.pos);
    // Testing pos > have first keeps the unsigned subtraction from wrapping. With have 10, pos 8
    // and len 3, only 2 bytes remain, so the read fails with nothing copied and the position
    // unchanged.
    if (pos > have || have - pos < len) {
        return 0;
    }
    memcpy(buf, r->io.buffer.ptr + pos, len);
    r->io.buffer.pos += static_cast<off_t>(len);
    return 1;
}

static off_t rioBufferTell(rio *r) {
    return r->io.buffer.pos;
}

static int rioBufferFlush(rio * /*r*/) {
    return 1;
}

const rio rioBufferIO = {
    .read = rioBufferRead,
    .write = rioBufferWrite,
    .tell = rioBufferTell,
    .flush = rioBufferFlush,
    .update_cksum = nullptr,
    .cksum = 0,
    .processed_bytes = 0,
    .max_processing_chunk = 0,
    .io = {.buffer = {.ptr = nullptr, .pos = 0}},
};

void rioInitWithBuffer(rio *r, sds s) {
    *r = rioBufferIO;
    r->io.buffer.ptr = s;
    r->io.buffer.pos = 0;
}

// ---------------------------------------------------------------------------
// stdio file back end.

static size_t rioFileWrite(rio *r, const void *buf, size_t len) {
    // One item of len bytes makes fwrite return 1 only for a complete write, which matches the 1/0
    // convention of the table.
    size_t retval = fwrite(buf, len, 1, r->io.file.fp);
    r->io.file.buffered += static_cast<off_t>(len);
    // Syncing as we go keeps the kernel from holding a huge dirty backlog
    // that would stall the final fsync.
    if (r->io.file.autosync && r->io.file.buffered >= r->io.file.autosync) {
        // fdatasync sees only what the kernel holds, so stdio's own buffer must be flushed first.
        fflush(r->io.file.fp);
        fdatasync(fileno(r->io.file.fp));
        r->io.file.buffered = 0;
    }
    return retval;
}

static size_t rioFileRead(rio *r, void *buf, size_t len) {
    return fread(buf, len, 1, r->io.file.fp);
}

static off_t rioFileTell(rio *r) {
    return ftello(r->io.file.fp);
}

static int rioFileFlush(rio *r) {
    return fflush(r->io.file.fp) == 0 ? 1 : 0;
}

const rio rioFileIO = {
    .read = rioFileRead,
    .write = rioFileWrite,
    .tell = rioFileTell,
    .flush = rioFileFlush,
    .update_cksum = nullptr,
    .cksum = 0,
    .processed_bytes = 0,
    .max_processing_chunk = 0,
    .io = {.file = {.fp = nullptr, .buffered = 0, .autosync = 0}},
};

void rioInitWithFile(rio *r, FILE *fp) {
    *r = rioFileIO;
    r->io.file.fp = fp;
    r->io.file.buffered = 0;
    r->io.file.autosync = 0;
}

void rioSetAutoSync(rio *r, off_t bytes) {
    // The read pointer identifies the back end. The io members share a union, so setting autosync
    // on a buffer stream would touch storage that is not a file record.
    serverAssert(r->read == rioFileIO.read);
    r->io.file.autosync = bytes;
}

// ---------------------------------------------------------------------------
// Generic operations.

size_t rioWrite(rio *r, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len) {
        // With a limit of 4, a 10-byte request goes out as 4, 4 and 2. A zero length skips the
        // loop and succeeds without calling the back end.
        size_t chunk = (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        if (r->update_cksum) {
            r->update_cksum(r, p, chunk);
        }
        if (r->write(r, p, chunk) == 0) {
            return 0;
        }
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

size_t rioRead(rio *r, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len) {
        size_t chunk = (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        if (r->read(r, p, chunk) == 0) {
            return 0;
        }
        // The hook runs after the read because the destination holds the chunk's bytes only then.
        if (r->update_cksum) {
            r->update_cksum(r, p, chunk);
        }
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

off_t rioTell(rio *r) {
    return r->tell(r);
}

int rioFlush(rio *r) {
    return r->flush(r);
}

size_t rioWriteBulkCount(rio *r, char prefix, long long count) {
    char cbuf[128];
    cbuf[0] = prefix;
    // A 64-bit number takes at most 20 characters, so prefix, digits and CRLF fit easily. Prefix
    // '$' with count 12 gives a clen of 5.
    int clen = 1 + ll2string(cbuf + 1, sizeof(cbuf) - 1, count);
    cbuf[clen++] = '\r';
    cbuf[clen++] = '\n';
    if (rioWrite(r, cbuf, static_cast<size_t>(clen)) == 0) {
        return 0;
    }
    return static_cast<size_t>(clen);
}

size_t rioWriteBulkString(rio *r, const char *buf, size_t len) {
    size_t nwritten = rioWriteBulkCount(r, '$', static_cast<long long>(len));
    if (nwritten == 0) {
        return 0;
    }
    if (len > 0 && rioWrite(r, buf, len) == 0) {
        return 0;
    }
    if (rioWrite(r, "\r\n", 2) == 0) {
        return 0;
    }
    // For 5 bytes of content this is 4 + 5 + 2 = 11; an empty string still gets both CRLFs, 6
    // bytes in total. A failure midway returns 0 although earlier pieces may already be in the
    // stream.
    return nwritten + len + 2;
}

size_t rioWriteBulkLongLong(rio *r, long long value) {
    char lbuf[32];
    int llen = ll2string(lbuf, sizeof(lbuf), value);
    return rioWriteBulkString(r, lbuf, static_cast<size_t>(llen));
}
