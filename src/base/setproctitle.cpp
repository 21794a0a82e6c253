#include "setproctitle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "zmalloc.h"

extern char **environ;

namespace {

struct titleArea {
    char *base = nullptr; // argv[0]
    char *end = nullptr;  // one past the last byte of the area
    size_t used = 0;      // bytes of the last title, for clearing
    bool cleared = false; // the whole area is wiped once, the first time
};

titleArea spt;

} // namespace

void spt_init(int argc, char *argv[]) {
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        return;
    }
    // The area runs from argv[0] over every string that directly follows the
    // previous one; a gap ends it, since the bytes past it belong to someone
    // else.
    char *base = argv[0];
    char *end = base + strlen(base) + 1;
    for (int i = 1; i < argc; i++) {
        if (argv[i] != end) {
            break;
        }
        end = argv[i] + strlen(argv[i]) + 1;
    }
    size_t envc = 0;
    while (environ != nullptr && environ[envc] != nullptr) {
        envc++;
    }
    for (size_t i = 0; i < envc; i++) {
        if (environ[i] != end) {
            break;
        }
        end = environ[i] + strlen(environ[i]) + 1;
    }

    // Move the environment to storage of its own.
    char **newenv = static_cast<char **>(zmalloc((envc + 1) * sizeof(char *)));
    for (size_t i = 0; i < envc; i++) {
        newenv[i] = zstrdup(environ[i]);
    }
    newenv[envc] = nullptr;
    environ = newenv;

    // Arguments after argv[0] are still read later (configuration path,
    // options), so they get copies outside the area.
    for (int i = 1; i < argc; i++) {
        argv[i] = zstrdup(argv[i]);
    }

    spt.base = base;
    spt.end = end;
    spt.used = strlen(base);
}

size_t sptAreaSize() {
    return spt.base ? static_cast<size_t>(spt.end - spt.base) : 0;
}

void setproctitle(const char *fmt, ...) {
    if (spt.base == nullptr) {
        return;
    }
    char buf[SPT_MAXTITLE + 1];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (len < 0) {
        return;
    }
    size_t n = static_cast<size_t>(len);
    if (n > SPT_MAXTITLE) {
        n = SPT_MAXTITLE;
    }
    size_t area = sptAreaSize();
    // Keep one byte for the terminator.
    if (n > area - 1) {
        n = area - 1;
    }
    if (!spt.cleared) {
        memset(spt.base, 0, area);
        spt.cleared = true;
    } else {
        memset(spt.base, 0, spt.used < area ? spt.used + 1 : area);
    }
    memcpy(spt.base, buf, n);
    spt.base[n] = '\0';
    spt.used = n;
}
