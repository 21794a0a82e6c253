/* Power-loss recorder, loaded into tarnex-server with LD_PRELOAD.
 *
 * It records, for the append-only files (names ending in ".aof") of one
 * directory, what a power loss would keep: the bytes a successful fsync or
 * fdatasync made durable, the files created and renamed and removed there,
 * and each fsync of the directory itself, which makes the names durable.
 * The verifier replays the record after killing the process and rebuilds
 * the directory from what was durable only.
 *
 * Environment: TARNEX_PL_LOG (the record, appended; without it nothing is
 * recorded), TARNEX_PL_DIR (absolute path of the directory watched; the
 * working directory at start when unset), TARNEX_PL_RENAME_STALL_MS (a pause
 * after each rename onto a watched name, for aiming a crash there).
 *
 * Record lines (names are bare file names in the watched directory):
 *   C <ino> <name>            a file was created under that name
 *   S <ino> <off> <len>\n<len bytes>  bytes [off, off+len) of the file are durable
 *   R <from> <to>             rename
 *   U <name>                  unlink
 *   D                         the directory was synced: the current names are durable
 *
 * The bytes are read before the real fsync is called, so a write racing
 * with the sync is never counted as durable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t pl_lock = PTHREAD_MUTEX_INITIALIZER;
static char pl_dir[PATH_MAX];
static int pl_log = -1;
static int pl_ready = 0;

/* Durable size known to this process per inode, for incremental records. */
#define PL_SLOTS 64
static struct { ino_t ino; off_t size; } pl_known[PL_SLOTS];

static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static FILE *(*real_fopen)(const char *, const char *);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_unlink)(const char *);
static int (*real_ftruncate)(int, off_t);

static void pl_init(void) {
    if (pl_ready) {
        return;
    }
    real_open = dlsym(RTLD_NEXT, "open");
    real_openat = dlsym(RTLD_NEXT, "openat");
    real_fopen = dlsym(RTLD_NEXT, "fopen");
    real_fsync = dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    real_rename = dlsym(RTLD_NEXT, "rename");
    real_unlink = dlsym(RTLD_NEXT, "unlink");
    real_ftruncate = dlsym(RTLD_NEXT, "ftruncate");
    const char *dir = getenv("TARNEX_PL_DIR");
    const char *log = getenv("TARNEX_PL_LOG");
    if (dir == NULL && log != NULL && getcwd(pl_dir, sizeof(pl_dir)) != NULL) {
        dir = pl_dir;
    }
    if (dir != NULL && log != NULL && strlen(dir) < sizeof(pl_dir)) {
        if (dir != pl_dir) {
            strcpy(pl_dir, dir);
        }
        pl_log = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    pl_ready = 1;
}

__attribute__((constructor)) static void pl_constructor(void) {
    pl_init();
}

/* The bare name when path names a watched file (".aof" in the directory),
 * else NULL. Relative paths are taken from the working directory. */
static const char *pl_watched(const char *path, char *buf, size_t len) {
    if (pl_log < 0 || path == NULL) {
        return NULL;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    size_t n = strlen(name);
    if (n < 5 || strcmp(name + n - 4, ".aof") != 0) {
        return NULL;
    }
    char dir[PATH_MAX];
    if (slash == NULL) {
        if (getcwd(dir, sizeof(dir)) == NULL) {
            return NULL;
        }
    } else {
        size_t dl = (size_t)(slash - path);
        if (dl >= sizeof(dir)) {
            return NULL;
        }
        memcpy(dir, path, dl);
        dir[dl] = '\0';
        char real[PATH_MAX];
        if (realpath(dir, real) == NULL) {
            return NULL;
        }
        strcpy(dir, real);
    }
    if (strcmp(dir, pl_dir) != 0 || n >= len) {
        return NULL;
    }
    memcpy(buf, name, n + 1);
    return buf;
}

static void pl_write_all(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(pl_log, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

__attribute__((format(printf, 3, 4))) static void pl_record(const char *data, size_t datalen, const char *fmt, ...) {
    char head[PATH_MAX * 2 + 64];
    va_list ap;
    va_start(ap, fmt);
    int hl = vsnprintf(head, sizeof(head), fmt, ap);
    va_end(ap);
    if (hl < 0 || (size_t)hl >= sizeof(head)) {
        return;
    }
    /* One write per record keeps records whole among processes (the
     * rewrite child appends to the same file). */
    size_t total = (size_t)hl + datalen;
    char *buf = malloc(total);
    if (buf == NULL) {
        return;
    }
    memcpy(buf, head, (size_t)hl);
    if (datalen > 0) {
        memcpy(buf + hl, data, datalen);
    }
    pl_write_all(buf, total);
    free(buf);
}

static void pl_note_create(const char *name, int fd) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        pthread_mutex_lock(&pl_lock);
        for (int i = 0; i < PL_SLOTS; i++) {
            if (pl_known[i].ino == st.st_ino) {
                pl_known[i].ino = 0;
            }
        }
        pl_record(NULL, 0, "C %lu %s\n", (unsigned long)st.st_ino, name);
        pthread_mutex_unlock(&pl_lock);
    }
}

static int pl_open_common(int dirfd, const char *path, int flags, mode_t mode, int at) {
    char name[NAME_MAX + 1];
    const char *w = (dirfd == AT_FDCWD || path[0] == '/') ? pl_watched(path, name, sizeof(name)) : NULL;
    int existed = 1;
    if (w != NULL && (flags & O_CREAT)) {
        struct stat st;
        existed = stat(path, &st) == 0;
    }
    int fd = at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    if (fd >= 0 && w != NULL && !existed) {
        pl_note_create(w, fd);
    }
    return fd;
}

int open(const char *path, int flags, ...) {
    pl_init();
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return pl_open_common(AT_FDCWD, path, flags, mode, 0);
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...) {
    pl_init();
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return pl_open_common(dirfd, path, flags, mode, 1);
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int creat(const char *path, mode_t mode) {
    pl_init();
    return pl_open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0);
}

FILE *fopen(const char *path, const char *mode) {
    pl_init();
    char name[NAME_MAX + 1];
    const char *w = pl_watched(path, name, sizeof(name));
    struct stat st;
    int existed = w == NULL || stat(path, &st) == 0;
    FILE *fp = real_fopen(path, mode);
    if (fp != NULL && !existed) {
        pl_note_create(w, fileno(fp));
    }
    return fp;
}
FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));

/* The watched name of an open descriptor, or NULL; sets *is_dir for the
 * watched directory itself. */
static const char *pl_fd_watched(int fd, char *buf, size_t len, int *is_dir) {
    *is_dir = 0;
    if (pl_log < 0) {
        return NULL;
    }
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) {
        return NULL;
    }
    target[n] = '\0';
    if (strcmp(target, pl_dir) == 0) {
        *is_dir = 1;
        return "";
    }
    return pl_watched(target, buf, len);
}

static int pl_sync(int fd, int data_only) {
    pl_init();
    char name[NAME_MAX + 1];
    int is_dir;
    const char *w = pl_fd_watched(fd, name, sizeof(name), &is_dir);
    if (w == NULL) {
        return data_only ? real_fdatasync(fd) : real_fsync(fd);
    }
    if (is_dir) {
        int rc = data_only ? real_fdatasync(fd) : real_fsync(fd);
        if (rc == 0) {
            pthread_mutex_lock(&pl_lock);
            pl_record(NULL, 0, "D\n");
            pthread_mutex_unlock(&pl_lock);
        }
        return rc;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return data_only ? real_fdatasync(fd) : real_fsync(fd);
    }
    pthread_mutex_lock(&pl_lock);
    int slot = -1, free_slot = -1;
    for (int i = 0; i < PL_SLOTS; i++) {
        if (pl_known[i].ino == st.st_ino && st.st_ino != 0) {
            slot = i;
        } else if (pl_known[i].ino == 0 && free_slot < 0) {
            free_slot = i;
        }
    }
    off_t from = slot >= 0 && pl_known[slot].size <= st.st_size ? pl_known[slot].size : 0;
    size_t len = (size_t)(st.st_size - from);
    char *data = len ? malloc(len) : NULL;
    size_t got = 0;
    /* The descriptor may be write-only (the AOF is): read through a
     * descriptor of our own on the same file. */
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    int rfd = data != NULL ? real_open(link, O_RDONLY | O_CLOEXEC) : -1;
    if (rfd >= 0) {
        while (got < len) {
            ssize_t r = pread(rfd, data + got, len - got, from + (off_t)got);
            if (r <= 0) {
                break;
            }
            got += (size_t)r;
        }
        close(rfd);
    }
    pthread_mutex_unlock(&pl_lock);
    int rc = data_only ? real_fdatasync(fd) : real_fsync(fd);
    if (rc == 0) {
        pthread_mutex_lock(&pl_lock);
        pl_record(data, got, "S %lu %lld %zu\n", (unsigned long)st.st_ino, (long long)from, got);
        if (slot < 0) {
            slot = free_slot >= 0 ? free_slot : (int)(st.st_ino % PL_SLOTS);
        }
        pl_known[slot].ino = st.st_ino;
        pl_known[slot].size = from + (off_t)got;
        pthread_mutex_unlock(&pl_lock);
    }
    free(data);
    return rc;
}

int fsync(int fd) {
    return pl_sync(fd, 0);
}

int fdatasync(int fd) {
    return pl_sync(fd, 1);
}

int ftruncate(int fd, off_t length) {
    pl_init();
    int rc = real_ftruncate(fd, length);
    struct stat st;
    if (rc == 0 && fstat(fd, &st) == 0) {
        pthread_mutex_lock(&pl_lock);
        for (int i = 0; i < PL_SLOTS; i++) {
            if (pl_known[i].ino == st.st_ino && pl_known[i].size > length) {
                pl_known[i].size = length;
            }
        }
        pthread_mutex_unlock(&pl_lock);
    }
    return rc;
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int rename(const char *from, const char *to) {
    pl_init();
    char a[NAME_MAX + 1], b[NAME_MAX + 1];
    const char *wa = pl_watched(from, a, sizeof(a));
    const char *wb = pl_watched(to, b, sizeof(b));
    int rc = real_rename(from, to);
    if (rc == 0 && (wa != NULL || wb != NULL)) {
        pthread_mutex_lock(&pl_lock);
        if (wa != NULL && wb != NULL) {
            pl_record(NULL, 0, "R %s %s\n", wa, wb);
        } else if (wa != NULL) {
            pl_record(NULL, 0, "U %s\n", wa);
        }
        pthread_mutex_unlock(&pl_lock);
        /* Holds the caller between a rename and whatever it does next (the
         * directory sync) for TARNEX_PL_RENAME_STALL_MS, so that a crash can
         * be aimed at that moment. */
        const char *stall = getenv("TARNEX_PL_RENAME_STALL_MS");
        if (wb != NULL && stall != NULL) {
            long ms = strtol(stall, NULL, 10);
            if (ms > 0 && ms < 10000) {
                struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
                nanosleep(&ts, NULL);
            }
        }
    }
    return rc;
}

int unlink(const char *path) {
    pl_init();
    char a[NAME_MAX + 1];
    const char *w = pl_watched(path, a, sizeof(a));
    int rc = real_unlink(path);
    if (rc == 0 && w != NULL) {
        pthread_mutex_lock(&pl_lock);
        pl_record(NULL, 0, "U %s\n", w);
        pthread_mutex_unlock(&pl_lock);
    }
    return rc;
}
