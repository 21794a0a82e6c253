#pragma once

// Stream I/O over interchangeable back ends: a stdio file (the AOF rewrite
// writes through it, with optional periodic fdatasync) and an in-memory sds
// buffer. A rio is a plain record with a table of operations; the caller
// owns the FILE or the buffer behind it. Not thread safe.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "sds.h"

struct rio {
    // Back-end operations. read/write return 1 on success, 0 on failure
    // (a short transfer is a failure); flush returns 1 on success.
    size_t (*read)(rio *r, void *buf, size_t len);
    size_t (*write)(rio *r, const void *buf, size_t len);
    off_t (*tell)(rio *r);
    int (*flush)(rio *r);
    // Called on each chunk before it is written or after it is read; unset
    // unless a checksum is wanted.
    void (*update_cksum)(rio *r, const void *buf, size_t len);
    uint64_t cksum;
    size_t processed_bytes;     // bytes passed through so far
    size_t max_processing_chunk; // largest chunk per back-end call, 0 = all at once
    union {
        struct {
            sds ptr;   // the buffer; writes append (it may move)
            off_t pos; // read/write position
        } buffer;
        struct {
            FILE *fp;
            off_t buffered; // bytes written since the last sync
            off_t autosync; // fdatasync every so many bytes, 0 = never
        } file;
    } io;
};

extern const rio rioFileIO;
extern const rio rioBufferIO;

// A stream over fp; the caller keeps ownership of fp.
void rioInitWithFile(rio *r, FILE *fp);
// A stream over s; reads start at its beginning, writes append to it. The
// caller takes the possibly moved buffer back from r->io.buffer.ptr.
void rioInitWithBuffer(rio *r, sds s);
// File streams only: flush and fdatasync every `bytes` bytes written.
void rioSetAutoSync(rio *r, off_t bytes);

// Writes all len bytes; 1 on success, 0 at the first failed chunk.
[[nodiscard]] size_t rioWrite(rio *r, const void *buf, size_t len);
// Reads exactly len bytes; 1 on success, 0 on a short read.
[[nodiscard]] size_t rioRead(rio *r, void *buf, size_t len);
off_t rioTell(rio *r);
// 1 on success.
int rioFlush(rio *r);

// prefix (one character, '*' or '$'), count in decimal, CRLF. Returns the
// bytes written, 0 on failure.
[[nodiscard]] size_t rioWriteBulkCount(rio *r, char prefix, long long count);
// "$<len>\r\n<bytes>\r\n". Returns the bytes written, 0 on failure.
[[nodiscard]] size_t rioWriteBulkString(rio *r, const char *buf, size_t len);
// A decimal number as a bulk string. Returns the bytes written, 0 on failure.
[[nodiscard]] size_t rioWriteBulkLongLong(rio *r, long long value);
