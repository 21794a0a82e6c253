#pragma once

// Blocking transfers with a deadline over non-blocking descriptors, for code
// that may wait (the AOF rewrite child), never for the event loop's
// handlers.

#include <sys/types.h>

// Reads exactly size bytes within timeout milliseconds. Returns size (0 for
// a size of 0), or -1 on end of file, on an error other than EAGAIN, or on
// time-out (errno ETIMEDOUT).
[[nodiscard]] ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout);
// Writes exactly size bytes within timeout milliseconds. Returns size, or -1
// on an error other than EAGAIN or on time-out (errno ETIMEDOUT).
[[nodiscard]] ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout);
