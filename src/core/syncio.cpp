/*
 * Turns non-blocking reads and writes into whole transfers by looping over attempt, wait and clock
 * check. Each call tries the descriptor first and waits with aeWait only if bytes are still
 * missing. The deadline covers the entire transfer, so progress does not extend it.
 */
#include "syncio.h"

#include <cerrno>
#include <unistd.h>

#include "ae.h"
#include "util.h"

// Waits between attempts are never shorter than this, so a nearly expired
// deadline still gives the peer a fair chance.
static constexpr long long SYNCIO_RESOLUTION = 10;

ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout) {
    if (size == 0) {
        return 0;
    }
    ssize_t totread = 0;
    long long start = mstime();
    long long remaining = timeout;
    while (true) {
        // With a timeout of 5000 and 4996 ms elapsed, 4 remain and the wait is raised to 10.
        long long wait = remaining < SYNCIO_RESOLUTION ? SYNCIO_RESOLUTION : remaining;
        ssize_t nread = read(fd, ptr, static_cast<size_t>(size - totread));
        // End of file before size bytes is a failure, even if part of the data is already in ptr.
        if (nread == 0) {
            return -1;
        }
        if (nread == -1) {
            if (errno != EAGAIN) {
                return -1;
            }
        } else {
            ptr += nread;
            totread += nread;
            if (totread == size) {
                return totread;
            }
        }
        aeWait(fd, AE_READABLE, wait);
        long long elapsed = mstime() - start;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout) {
    // size counts down to what is left, so the total to return is saved first.
    ssize_t ret = size;
    long long start = mstime();
    long long remaining = timeout;
    while (true) {
        long long wait = remaining < SYNCIO_RESOLUTION ? SYNCIO_RESOLUTION : remaining;
        ssize_t nwritten = write(fd, ptr, static_cast<size_t>(size));
        if (nwritten == -1) {
            if (errno != EAGAIN) {
                return -1;
            }
        } else {
            ptr += nwritten;
            size -= nwritten;
        }
        if (size == 0) {
            return ret;
        }
        aeWait(fd, AE_WRITABLE, wait);
        long long elapsed = mstime() - start;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}
