#include "zmalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#ifdef TARNEX_LIBC_MALLOC
#include <malloc.h>
#else
#include <jemalloc/jemalloc.h>
#endif

#include "assertion.h"

// The count is kept in two parts. The thread that enabled thread safeness
// (the main thread, which makes nearly every allocation) is the only writer
// of the first and updates it with plain moves; the other threads add to
// the second with atomic operations. Readers sum both. Before thread safeness
// there is one thread, and the first part is its own.
static size_t used_memory_owned = 0;
static size_t used_memory_shared = 0;
static int zmalloc_thread_safe = 0;
static thread_local bool zmalloc_owner_thread = false;

static void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

static void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

static inline size_t roundedUsable(void *ptr) {
    size_t n = malloc_usable_size(ptr);
    return (n + 7) & ~static_cast<size_t>(7);
}

#ifndef TARNEX_LIBC_MALLOC
// The size class of each small request, by its size rounded up to 8, filled
// as sizes are first seen (0: not yet). Every class is a multiple of 8, so
// a request and its rounded size have the same class; asking the allocator
// costs several times this lookup. Background threads allocate too, so the
// entries are read and written as relaxed atomics: two threads learning one
// size store the same value.
static constexpr size_t ZMALLOC_CLASS_TABLE_MAX = 4096;
static uint16_t zmalloc_class_of[ZMALLOC_CLASS_TABLE_MAX / 8 + 1];

[[gnu::noinline]] static size_t learnSizeClass(size_t slot) {
    size_t n = (nallocx(slot == 0 ? 1 : slot * 8, 0) + 7) & ~static_cast<size_t>(7);
    __atomic_store_n(&zmalloc_class_of[slot], static_cast<uint16_t>(n), __ATOMIC_RELAXED);
    return n;
}
#endif

// What a fresh allocation of `size` bytes counts. The allocator's size
// classes are arithmetic, so this needs no lookup of the pointer; it equals
// what roundedUsable() gives for that pointer when it is freed.
static inline size_t allocatedSize(void *ptr, size_t size) {
#ifdef TARNEX_LIBC_MALLOC
    (void)size;
    return roundedUsable(ptr);
#else
    (void)ptr;
    if (size <= ZMALLOC_CLASS_TABLE_MAX) {
        size_t slot = (size + 7) >> 3;
        size_t n = __atomic_load_n(&zmalloc_class_of[slot], __ATOMIC_RELAXED);
        return n != 0 ? n : learnSizeClass(slot);
    }
    return (nallocx(size, 0) + 7) & ~static_cast<size_t>(7);
#endif
}

static inline bool zmallocCountsPlainly() {
    return zmalloc_owner_thread || !zmalloc_thread_safe;
}

static inline void updateStatAlloc(size_t n) {
    if (zmallocCountsPlainly()) {
        __atomic_store_n(&used_memory_owned, __atomic_load_n(&used_memory_owned, __ATOMIC_RELAXED) + n,
                         __ATOMIC_RELAXED);
    } else {
        __atomic_add_fetch(&used_memory_shared, n, __ATOMIC_RELAXED);
    }
}

static inline void updateStatFree(size_t n) {
    if (zmallocCountsPlainly()) {
        __atomic_store_n(&used_memory_owned, __atomic_load_n(&used_memory_owned, __ATOMIC_RELAXED) - n,
                         __ATOMIC_RELAXED);
    } else {
        __atomic_sub_fetch(&used_memory_shared, n, __ATOMIC_RELAXED);
    }
}

void *zmalloc(size_t size) {
    void *ptr = malloc(size);
    if (!ptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(allocatedSize(ptr, size));
    return ptr;
}

void *zcalloc(size_t size) {
    void *ptr = calloc(1, size);
    if (!ptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(allocatedSize(ptr, size));
    return ptr;
}

void *zrealloc(void *ptr, size_t size) {
    if (ptr == nullptr) {
        return zmalloc(size);
    }
    size_t oldsize = roundedUsable(ptr);
    void *newptr = realloc(ptr, size);
    if (!newptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatFree(oldsize);
    updateStatAlloc(roundedUsable(newptr));
    return newptr;
}

void zfree(void *ptr) {
    if (ptr == nullptr) {
        return;
    }
    updateStatFree(roundedUsable(ptr));
    free(ptr);
}

void zfree_sized(void *ptr, size_t size) {
    if (ptr == nullptr) {
        return;
    }
#ifdef TARNEX_LIBC_MALLOC
    serverAssert(size <= malloc_usable_size(ptr));
    zfree(ptr);
#else
    updateStatFree(allocatedSize(ptr, size));
    sdallocx(ptr, size == 0 ? 1 : size, 0);
#endif
}

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    if (p) {
        memcpy(p, s, l);
    }
    return p;
}

size_t zmalloc_size(void *ptr) {
    return roundedUsable(ptr);
}

size_t zmalloc_used_memory() {
    // The shared part may be below zero on its own (a block the main thread
    // made, freed by another): only the sum means anything.
    return __atomic_load_n(&used_memory_owned, __ATOMIC_RELAXED) +
           __atomic_load_n(&used_memory_shared, __ATOMIC_RELAXED);
}

void zmalloc_enable_thread_safeness() {
    zmalloc_owner_thread = true;
    zmalloc_thread_safe = 1;
}

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) {
    zmalloc_oom_handler = oom_handler;
}

size_t zmallocParseStatRssPages(const char *buf, size_t len) {
    const char *p = buf;
    const char *end = buf + len;
    for (int count = 23; count > 0; count--) {
        const void *sp = memchr(p, ' ', static_cast<size_t>(end - p));
        if (!sp) {
            return 0;
        }
        p = static_cast<const char *>(sp) + 1;
    }
    size_t pages = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        pages = pages * 10 + static_cast<size_t>(*p - '0');
        p++;
    }
    return pages;
}

size_t zmalloc_get_rss() {
    char path[64];
    char buf[4096];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(getpid()));
    int fd = open(path, O_RDONLY);
    if (fd == -1) {
        return 0;
    }
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n <= 0) {
        return 0;
    }
    long page = sysconf(_SC_PAGESIZE);
    return zmallocParseStatRssPages(buf, static_cast<size_t>(n)) * static_cast<size_t>(page > 0 ? page : 4096);
}

float zmalloc_get_fragmentation_ratio(size_t rss) {
    size_t used = zmalloc_used_memory();
    return used ? static_cast<float>(rss) / static_cast<float>(used) : 0.0f;
}

size_t zmalloc_get_private_dirty() {
    FILE *fp = fopen("/proc/self/smaps", "r");
    if (!fp) {
        return 0;
    }
    char line[1024];
    size_t pd = 0;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, "Private_Dirty:", 14) == 0) {
            pd += strtoull(line + 14, nullptr, 10) * 1024;
        }
    }
    fclose(fp);
    return pd;
}

const char *zmalloc_lib_name() {
#ifdef TARNEX_LIBC_MALLOC
    return "libc";
#else
    // The version of the library actually loaded, not of the header built
    // against: the two may differ after a package upgrade.
    static char name[64];
    if (name[0] == '\0') {
        const char *version = nullptr;
        size_t sz = sizeof(version);
        if (mallctl("version", &version, &sz, nullptr, 0) != 0 || version == nullptr) {
            version = JEMALLOC_VERSION;
        }
        // Only the release number: "5.3.0-0-g54ea..." reports as 5.3.0.
        size_t n = strcspn(version, "-");
        snprintf(name, sizeof(name), "jemalloc-%.*s", static_cast<int>(n), version);
    }
    return name;
#endif
}

// C++ allocations go through the same accounting, so standard containers used
// inside modules show up in used_memory. Allocation failure ends in the
// out-of-memory handler, which does not return.
static void *zmallocAligned(size_t size, size_t align) {
    void *ptr = nullptr;
    if (posix_memalign(&ptr, align < sizeof(void *) ? sizeof(void *) : align, size ? size : 1) != 0) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(roundedUsable(ptr));
    return ptr;
}

void *operator new(size_t size) { return zmalloc(size ? size : 1); }
void *operator new[](size_t size) { return zmalloc(size ? size : 1); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return zmalloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return zmalloc(size ? size : 1); }
void *operator new(size_t size, std::align_val_t al) { return zmallocAligned(size, static_cast<size_t>(al)); }
void *operator new[](size_t size, std::align_val_t al) { return zmallocAligned(size, static_cast<size_t>(al)); }
void *operator new(size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    return zmallocAligned(size, static_cast<size_t>(al));
}
void *operator new[](size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    return zmallocAligned(size, static_cast<size_t>(al));
}
void operator delete(void *ptr) noexcept { zfree(ptr); }
void operator delete[](void *ptr) noexcept { zfree(ptr); }
void operator delete(void *ptr, size_t) noexcept { zfree(ptr); }
void operator delete[](void *ptr, size_t) noexcept { zfree(ptr); }
void operator delete(void *ptr, const std::nothrow_t &) noexcept { zfree(ptr); }
void operator delete[](void *ptr, const std::nothrow_t &) noexcept { zfree(ptr); }
void operator delete(void *ptr, std::align_val_t) noexcept { zfree(ptr); }
void operator delete[](void *ptr, std::align_val_t) noexcept { zfree(ptr); }
void operator delete(void *ptr, size_t, std::align_val_t) noexcept { zfree(ptr); }
void operator delete[](void *ptr, size_t, std::align_val_t) noexcept { zfree(ptr); }
