#include "zmalloc.h"

#include <cerrno>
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

static size_t used_memory = 0;
static int zmalloc_thread_safe = 0;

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

// What a fresh allocation of `size` bytes counts. The allocator's size
// classes are arithmetic, so this needs no lookup of the pointer; it equals
// what roundedUsable() gives for that pointer when it is freed.
static inline size_t allocatedSize(void *ptr, size_t size) {
#ifdef TARNEX_LIBC_MALLOC
    (void)size;
    return roundedUsable(ptr);
#else
    (void)ptr;
    return (nallocx(size == 0 ? 1 : size, 0) + 7) & ~static_cast<size_t>(7);
#endif
}

static inline void updateStatAlloc(size_t n) {
    if (zmalloc_thread_safe) {
        __atomic_add_fetch(&used_memory, n, __ATOMIC_RELAXED);
    } else {
        used_memory += n;
    }
}

static inline void updateStatFree(size_t n) {
    if (zmalloc_thread_safe) {
        __atomic_sub_fetch(&used_memory, n, __ATOMIC_RELAXED);
    } else {
        used_memory -= n;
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
    if (zmalloc_thread_safe) {
        return __atomic_load_n(&used_memory, __ATOMIC_RELAXED);
    }
    return used_memory;
}

void zmalloc_enable_thread_safeness() {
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
