#pragma once
// Process title: the memory that held the argument and environment strings at
// start is taken over so that `ps` shows a title of our choosing. The
// environment moves to new storage and the arguments after argv[0] are
// duplicated, so nothing still points into the area once it is overwritten.

#include <cstddef>

// Takes over the area. Call once, first thing in main, with main's own
// argc/argv; does nothing when the strings are not contiguous.
void spt_init(int argc, char *argv[]);

// Writes the title (cut to the area and to SPT_MAXTITLE bytes). Does nothing
// before spt_init or when no area could be taken.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline constexpr size_t SPT_MAXTITLE = 256;

// Bytes available for the title; 0 when no area was taken.
size_t sptAreaSize();
