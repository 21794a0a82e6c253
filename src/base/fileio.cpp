/*
 * Closes descriptors and stdio files at scope end and writes whole buffers at explicit offsets.
 * The in-place rewrite goes through the positional write loop, so neither moves the descriptor's
 * file position. Failures travel as -1 with errno, which is why cleanup that runs after a failure
 * puts errno back.
 */
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "zmalloc.h"

ScopedFd::~ScopedFd() {
    if (fd_ != -1) {
        int err = errno;
        ::close(fd_);
        errno = err;
    }
}

ScopedFile::~ScopedFile() {
    if (fp_ != nullptr) {
        int err = errno;
        fclose(fp_);
        errno = err;
    }
}

// Clearing the pointer keeps the destructor from closing the file a second time. The file must
// still be open here, since fclose gets the pointer unchecked.
int ScopedFile::close() {
    int rc = fclose(fp_);
    fp_ = nullptr;
    return rc;
}

int fileWriteAllAt(int fd, const char *data, size_t len, long long offset) {
    size_t written = 0;
    while (written < len) {
        ssize_t n = pwrite(fd, data + written, len - written, static_cast<off_t>(offset + written));
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // A short write is followed by another: one that cannot go on
        // reports why (ENOSPC, EFBIG).
        written += static_cast<size_t>(n);
    }
    return 0;
}

int fileRewriteInPlace(int fd, const char *data, size_t len, char filler, bool do_fsync) {
    struct stat sb;
    if (fstat(fd, &sb) == -1) {
        return -1;
    }
    size_t old_size = static_cast<size_t>(sb.st_size);
    int rc;
    if (old_size > len) {
        // One write: a reader never sees the new content before an old,
        // cut line.
        char *padded = static_cast<char *>(zmalloc(old_size));
        memcpy(padded, data, len);
        padded[len] = '\n';
        // old_size > len leaves room for the newline. With old_size 10 and len 6 it sits at byte 6
        // and the filler takes bytes 7 to 9.
        memset(padded + len + 1, filler, old_size - len - 1);
        rc = fileWriteAllAt(fd, padded, old_size, 0);
        int err = errno;
        zfree(padded);
        errno = err;
    } else {
        rc = fileWriteAllAt(fd, data, len, 0);
    }
    if (rc == 0 && do_fsync && fsync(fd) == -1) {
        rc = -1;
    }
    if (rc == 0 && old_size > len && ftruncate(fd, static_cast<off_t>(len)) == -1) {
        rc = -1;
    }
    return rc;
}
