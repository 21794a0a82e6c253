#pragma once
// The RAM tester behind "--test-memory": fills and compares a large area in
// patterns that defeat the caches, with a progress bar on the terminal.
// The two non-destructive primitives (word inversion, word-pair swap, each
// undone by applying it twice) also serve the crash report's fast test of
// the live process memory. Nothing here allocates through zmalloc.

#include <cstddef>

// Tests `megabytes` MB over `passes` passes, prints the final message and
// exits with status 0; a detected error exits with status 1.
[[noreturn]] void memtest(size_t megabytes, int passes);
// Allocates the area with the system allocator (exits with status 1 and a
// message when that fails), runs the passes, frees it.
void memtest_test(size_t megabytes, int passes);

// Writes every word's own address into it and reads it back.
void memtest_addressing(unsigned long *l, size_t bytes);
// Fills both halves of the area with the same random words.
void memtest_fill_random(unsigned long *l, size_t bytes);
// Fills both halves with v1 at even and v2 at odd word offsets.
void memtest_fill_value(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2, char sym);
// Compares the two halves; exits with status 1 on the first difference.
void memtest_compare(unsigned long *l, size_t bytes);
void memtest_compare_times(unsigned long *m, size_t bytes, int pass, int times);

// Bitwise complement of every 64-bit word in [addr, addr + size).
void memtest_non_destructive_invert(void *addr, size_t size);
// Exchanges the words of each consecutive pair; size is a whole number of
// word pairs (pages in practice).
void memtest_non_destructive_swap(void *addr, size_t size);

void memtest_progress_start(const char *title, int pass);
void memtest_progress_step(size_t curr, size_t size, char c);
void memtest_progress_end();
