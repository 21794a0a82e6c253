#pragma once
// Accounted allocation. Every block of the process, C++ operator new included,
// is obtained here, so used_memory is the exact sum of the allocator's usable
// sizes (rounded up to 8) of all live blocks. No header is added to blocks.
//
// Thread safety: the counter is updated plainly until
// zmalloc_enable_thread_safeness() is called (once, at the start of main,
// before any thread exists). From then on the calling thread keeps counting
// plainly, into a part only it writes, and every other thread counts
// atomically; zmalloc_used_memory() may be read from any thread.

#include <cstddef>

#ifdef TARNEX_LIBC_MALLOC
inline constexpr bool ZMALLOC_JEMALLOC = false;
#else
inline constexpr bool ZMALLOC_JEMALLOC = true;
#endif

// Allocate, or call the out-of-memory handler with the size. The handler is
// not expected to return; if it does, the result is null.
void *zmalloc(size_t size);
void *zcalloc(size_t size);
// A null ptr behaves as zmalloc(size).
void *zrealloc(void *ptr, size_t size);
// A null ptr is ignored.
void zfree(void *ptr);
// zfree for a caller that knows the size it last asked for: the allocator
// then finds the block's class without looking the pointer up, twice.
// REQUIRES: size is the size of the zmalloc, zcalloc or zrealloc that
// gave ptr (a wrong size corrupts the heap; the libc build checks it).
void zfree_sized(void *ptr, size_t size);
char *zstrdup(const char *s);

size_t zmalloc_used_memory();
void zmalloc_enable_thread_safeness();
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));

// Usable size of a block obtained from zmalloc (what the accounting counts).
size_t zmalloc_size(void *ptr);

// Resident set size in bytes from /proc/<pid>/stat; 0 on any failure.
size_t zmalloc_get_rss();
float zmalloc_get_fragmentation_ratio(size_t rss);
// Sum of the Private_Dirty lines of /proc/self/smaps in bytes; 0 when the
// file cannot be opened.
size_t zmalloc_get_private_dirty();

// "jemalloc-<version>" of the allocator actually linked, or "libc".
const char *zmalloc_lib_name();

// Parsing helpers behind zmalloc_get_rss and zmalloc_get_private_dirty,
// exposed so their rules can be checked on fixed inputs.
// Resident pages: field 24 of a stat line (23 single-space separated fields
// skipped); 0 when a space is missing.
size_t zmallocParseStatRssPages(const char *buf, size_t len);
