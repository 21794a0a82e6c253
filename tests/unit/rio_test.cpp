/*
 * Drives rio streams over an sds buffer and over a stdio file, comparing the bytes produced with
 * the position and counters the stream reports. A shared write path runs through both: the bulk
 * helpers call into rioWrite, which cuts data into chunks and feeds each to an optional checksum
 * callback. The buffer stays owned by the test, which frees whatever r.io.buffer.ptr points to at
 * the end, since appends may move it.
 */
#include "rio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string bufferText(const rio &r) {
    return std::string(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
}

// A literal with its embedded NUL bytes.
template <size_t N>
std::string lit(const char (&s)[N]) {
    // N counts the terminator the compiler adds, so it is dropped while NULs inside the literal
    // stay.
    return std::string(s, N - 1);
}

// File-level because the callback is a plain function pointer; a test has to reset it before use.
size_t chunks_seen = 0;
void countChunk(rio * /*r*/, const void * /*buf*/, size_t len) {
    chunks_seen++;
    EXPECT_LE(len, 3u);
}

} // namespace

TEST(Rio, BufferWritesAppendAndReadsStopAtTheEnd) {
    rio r;
    rioInitWithBuffer(&r, sdsnew("ab"));
    ASSERT_EQ(rioWrite(&r, "cdef", 4), 1u);
    EXPECT_EQ(bufferText(r), "abcdef");
    EXPECT_EQ(rioTell(&r), 4);
    EXPECT_EQ(r.processed_bytes, 4u);
    EXPECT_EQ(rioFlush(&r), 1);

    rio in;
    // Shares r's string instead of copying it, so only one sdsfree follows.
    rioInitWithBuffer(&in, r.io.buffer.ptr);
    char got[8] = {};
    ASSERT_EQ(rioRead(&in, got, 4), 1u);
    EXPECT_EQ(std::string(got, 4), "abcd");
    // A short read fails whole and consumes nothing, which is why "ef" can still be read next.
    EXPECT_EQ(rioRead(&in, got, 3), 0u) << "only 2 bytes are left";
    ASSERT_EQ(rioRead(&in, got, 2), 1u);
    EXPECT_EQ(std::string(got, 2), "ef");
    EXPECT_EQ(rioRead(&in, got, 1), 0u);
    sdsfree(r.io.buffer.ptr);
}

TEST(Rio, BulkHeadersAndStrings) {
    struct Case {
        const char *what;
        size_t (*write)(rio *r);
        std::string expected;
    };
    const Case cases[] = {
        {"count", [](rio *r) { return rioWriteBulkCount(r, '*', 2); }, lit("*2\r\n")},
        {"negative count", [](rio *r) { return rioWriteBulkCount(r, '$', -1); }, lit("$-1\r\n")},
        {"string", [](rio *r) { return rioWriteBulkString(r, "LOADJOB", 7); }, lit("$7\r\nLOADJOB\r\n")},
        {"empty string", [](rio *r) { return rioWriteBulkString(r, "", 0); }, lit("$0\r\n\r\n")},
        {"binary string", [](rio *r) { return rioWriteBulkString(r, "a\0\r\nb", 5); }, lit("$5\r\na\0\r\nb\r\n")},
        {"number", [](rio *r) { return rioWriteBulkLongLong(r, -1234); }, lit("$5\r\n-1234\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rio r;
        rioInitWithBuffer(&r, sdsempty());
        EXPECT_EQ(c.write(&r), c.expected.size());
        EXPECT_EQ(bufferText(r), c.expected);
        sdsfree(r.io.buffer.ptr);
    }
}

TEST(Rio, ChunksAreBoundedAndChecksummedEach) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    r.max_processing_chunk = 3;
    r.update_cksum = countChunk;
    chunks_seen = 0;
    ASSERT_EQ(rioWrite(&r, "0123456789", 10), 1u);
    // 10 bytes in pieces of at most 3 give 3+3+3+1.
    EXPECT_EQ(chunks_seen, 4u);
    EXPECT_EQ(bufferText(r), "0123456789");
    EXPECT_EQ(r.processed_bytes, 10u);
    sdsfree(r.io.buffer.ptr);
}

TEST(Rio, FileStreamWritesReadsAndSyncs) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    rio w;
    rioInitWithFile(&w, fp);
    rioSetAutoSync(&w, 8);
    ASSERT_EQ(rioWriteBulkString(&w, "hello", 5), 11u);
    // Header (4) and body (5) passed the 8-byte mark: synced, and only the
    // final line end counts towards the next sync.
    EXPECT_EQ(w.io.file.buffered, 2);
    ASSERT_EQ(rioWrite(&w, "xy", 2), 1u);
    EXPECT_EQ(w.io.file.buffered, 4);
    EXPECT_EQ(rioFlush(&w), 1);
    EXPECT_EQ(rioTell(&w), 13);

    // Both streams share fp and its position, and stdio requires a reposition between writing and
    // reading.
    rewind(fp);
    rio r;
    rioInitWithFile(&r, fp);
    char got[13];
    ASSERT_EQ(rioRead(&r, got, sizeof(got)), 1u);
    EXPECT_EQ(std::string(got, sizeof(got)), "$5\r\nhello\r\nxy");
    EXPECT_EQ(rioRead(&r, got, 1), 0u) << "end of file";
    fclose(fp);
}

TEST(RioDeathTest, AutoSyncIsOnlyForFiles) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    // The abort happens in the death test's child process, so the parent still owns and frees the
    // buffer.
    EXPECT_DEATH(rioSetAutoSync(&r, 1), "r->read == rioFileIO.read");
    sdsfree(r.io.buffer.ptr);
}
