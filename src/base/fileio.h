#pragma once
// Descriptors and stdio files owned by one scope, and the rewrite of a small
// file in place (the node table, the configuration). One of each, so every
// path closes and retries alike.
//
// Thread safety: none shared; each guard belongs to its scope.

#include <cstddef>
#include <cstdio>

// A descriptor closed when the scope ends, unless released. The close keeps
// errno, so a failure's errno survives the return that ends the scope.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // The descriptor, no longer closed here.
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A stdio file closed when the scope ends, unless closed first.
class ScopedFile {
  public:
    explicit ScopedFile(FILE *fp) : fp_(fp) {}
    ~ScopedFile();
    ScopedFile(const ScopedFile &) = delete;
    ScopedFile &operator=(const ScopedFile &) = delete;
    [[nodiscard]] FILE *get() const { return fp_; }
    // fclose's result; the file is gone either way.
    int close();

  private:
    FILE *fp_;
};

// Writes all len bytes at offset, retrying on EINTR and after short writes.
// 0, or -1 with errno of the failing write.
[[nodiscard]] int fileWriteAllAt(int fd, const char *data, size_t len, long long offset);

// Replaces the content of the open file with len bytes without truncating
// it first, so that at every moment the file holds either the old content
// or the whole new one: where the old file was longer, the new content goes
// out in one piece with its old tail covered (a newline, then `filler` up to
// the old size), then, synced first when do_fsync, the file is cut to len.
// 0, or -1 with errno set.
[[nodiscard]] int fileRewriteInPlace(int fd, const char *data, size_t len, char filler, bool do_fsync);
