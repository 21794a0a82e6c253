// The server's CPU time, read from /proc: the process is found through the
// socket it listens on, and its time is its threads' run time.
#include "bench.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// utime + stime of a process in clock ticks; false when unreadable.
static bool readProcessTicks(long pid, unsigned long long *ticks) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields are counted
    // from the last ')'. utime and stime are fields 14 and 15, i.e. the
    // 12th and 13th after it.
    char *p = strrchr(buf, ')');
    if (p == nullptr) {
        return false;
    }
    p++;
    unsigned long long vals[2] = {0, 0};
    for (int field = 3; field <= 15; field++) {
        while (*p == ' ') {
            p++;
        }
        if (*p == '\0') {
            return false;
        }
        char *end = p;
        while (*end != ' ' && *end != '\0') {
            end++;
        }
        if (field >= 14) {
            char *num_end = nullptr;
            vals[field - 14] = strtoull(p, &num_end, 10);
            if (num_end != end) {
                return false;
            }
        }
        p = end;
    }
    *ticks = vals[0] + vals[1];
    return true;
}

static bool parseHexU32(std::string_view s, uint32_t *out) {
    if (s.size() != 8) {
        return false;
    }
    uint32_t v = 0;
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

static std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            i++;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            i++;
        }
        if (i > start) {
            f.push_back(line.substr(start, i - start));
        }
    }
    return f;
}

static bool readWholeFile(const char *path, std::string &out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0;
}

// CPU time of a process in nanoseconds: the sum of its threads' run times
// from schedstat, exact to the nanosecond, or else utime + stime, counted
// in clock ticks (10 ms each, usually). False when neither is readable.
bool readProcessCpu(long pid, uint64_t *ns) {
    char path[96];
    snprintf(path, sizeof(path), "/proc/%ld/task", pid);
    DIR *tasks = opendir(path);
    if (tasks != nullptr) {
        uint64_t sum = 0;
        bool any = false;
        struct dirent *de;
        while ((de = readdir(tasks)) != nullptr) {
            if (de->d_name[0] == '.') {
                continue;
            }
            snprintf(path, sizeof(path), "/proc/%ld/task/%.20s/schedstat", pid, de->d_name);
            std::string text;
            unsigned long long run = 0;
            // A thread that ended since the listing is skipped.
            if (readWholeFile(path, text) && sscanf(text.c_str(), "%llu", &run) == 1) {
                sum += run;
                any = true;
            }
        }
        closedir(tasks);
        if (any) {
            *ns = sum;
            return true;
        }
    }
    unsigned long long ticks = 0;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || !readProcessTicks(pid, &ticks)) {
        return false;
    }
    *ns = ticks * (1000000000ULL / static_cast<unsigned long long>(hz));
    return true;
}

// One address of the target as /proc/net/tcp{,6} print it: each 32-bit
// word of the address as stored in memory, in hexadecimal.
struct benchTarget {
    int family = 0;
    uint32_t words[4] = {0, 0, 0, 0};
    bool loopback = false;
};

// Every address the host name resolves to (the connection may use any).
static std::vector<benchTarget> resolveTargets(const std::string &host) {
    std::vector<benchTarget> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
        return out;
    }
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        benchTarget t;
        if (ai->ai_family == AF_INET) {
            const auto *sa = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            t.family = AF_INET;
            t.words[0] = sa->sin_addr.s_addr;
            t.loopback = (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const auto *sa = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
            t.family = AF_INET6;
            memcpy(t.words, &sa->sin6_addr, 16);
            t.loopback = IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
        } else {
            continue;
        }
        out.push_back(t);
    }
    freeaddrinfo(res);
    return out;
}

// Inodes of the sockets listening on the target port in one table file.
static void listenerInodes(const char *path, bool v6, const std::vector<benchTarget> &targets, int port,
                           std::vector<unsigned long> &inodes) {
    std::string text;
    if (!readWholeFile(path, text)) {
        return;
    }
    size_t start = text.find('\n');  // skip the header line
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        std::string_view line(text.data() + start + 1,
                              (end == std::string::npos ? text.size() : end) - start - 1);
        start = end;
        std::vector<std::string_view> f = splitFields(line);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (f.size() < 10 || f[3] != "0A") {
            continue;
        }
        std::string_view local = f[1];
        size_t colon = local.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view addr = local.substr(0, colon);
        unsigned long p = strtoul(std::string(local.substr(colon + 1)).c_str(), nullptr, 16);
        if (p != static_cast<unsigned long>(port)) {
            continue;
        }
        uint32_t words[4] = {0, 0, 0, 0};
        size_t nwords = v6 ? 4 : 1;
        if (addr.size() != nwords * 8) {
            continue;
        }
        bool ok = true;
        bool wildcard = true;
        for (size_t i = 0; i < nwords; i++) {
            ok = ok && parseHexU32(addr.substr(i * 8, 8), &words[i]);
            wildcard = wildcard && words[i] == 0;
        }
        if (!ok) {
            continue;
        }
        bool match = false;
        for (const benchTarget &t : targets) {
            bool same = false;
            if (t.family == AF_INET && !v6) {
                same = words[0] == t.words[0];
            } else if (t.family == AF_INET6 && v6) {
                same = memcmp(words, t.words, 16) == 0;
            } else if (t.family == AF_INET && v6) {
                // An IPv4 client reaches a dual-stack listener as ::ffff:a.b.c.d.
                struct in6_addr mapped;
                memcpy(&mapped, words, 16);
                same = IN6_IS_ADDR_V4MAPPED(&mapped) && words[3] == t.words[0];
            }
            // A wildcard listener serves a loopback target; for another
            // address the port may be another host's, so it is not taken.
            match = match || same || (wildcard && t.loopback);
        }
        if (match) {
            inodes.push_back(strtoul(std::string(f[9]).c_str(), nullptr, 10));
        }
    }
}

// Inode of the Unix socket bound to path, from /proc/net/unix.
static void unixListenerInodes(const std::string &path, std::vector<unsigned long> &inodes) {
    std::string text;
    if (!readWholeFile("/proc/net/unix", text)) {
        return;
    }
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        std::string_view line(text.data() + start + 1,
                              (end == std::string::npos ? text.size() : end) - start - 1);
        start = end;
        // Num RefCount Protocol Flags Type St Inode Path; listening: Flags 00010000.
        std::vector<std::string_view> f = splitFields(line);
        if (f.size() >= 8 && f[7] == path && f[3] == "00010000") {
            inodes.push_back(strtoul(std::string(f[6]).c_str(), nullptr, 10));
        }
    }
}

// The pid of a process holding one of the socket inodes; 0 when none.
static long pidOwningInodes(const std::vector<unsigned long> &inodes) {
    if (inodes.empty()) {
        return 0;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    long found = 0;
    struct dirent *de;
    while (found == 0 && (de = readdir(proc)) != nullptr) {
        char *end = nullptr;
        long pid = strtol(de->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char fddir[64];
        snprintf(fddir, sizeof(fddir), "/proc/%ld/fd", pid);
        DIR *fds = opendir(fddir);
        if (fds == nullptr) {
            continue;
        }
        struct dirent *fe;
        while (found == 0 && (fe = readdir(fds)) != nullptr) {
            char link[384];
            char target[128];
            snprintf(link, sizeof(link), "%s/%s", fddir, fe->d_name);
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n <= 0) {
                continue;
            }
            target[n] = '\0';
            unsigned long ino = 0;
            if (sscanf(target, "socket:[%lu]", &ino) == 1 &&
                std::find(inodes.begin(), inodes.end(), ino) != inodes.end()) {
                found = pid;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

long findServerPid(const tarnex::Endpoint &ep) {
    std::vector<unsigned long> inodes;
    if (!ep.unix_path.empty()) {
        unixListenerInodes(ep.unix_path, inodes);
    } else {
        std::vector<benchTarget> targets = resolveTargets(ep.host);
        listenerInodes("/proc/net/tcp", false, targets, ep.port, inodes);
        listenerInodes("/proc/net/tcp6", true, targets, ep.port, inodes);
    }
    return pidOwningInodes(inodes);
}
