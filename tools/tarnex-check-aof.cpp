// tarnex-check-aof: verifies an append-only file and cuts a damaged tail.
//
// The file is read by the server's own record reader, with the checks the
// loader makes of each record (aofCheckFile), so the tool and the server
// cannot disagree on what a sound file is. A check changes nothing. --fix
// cuts the file back to the end of its last sound record, after keeping the
// whole original as FILE.bak; a sound file is never touched.
//
// Exit status: 0 for a sound file (also after a successful fix), 1 for a
// damaged file left as it is or a failed fix, 2 for a usage error or a file
// that cannot be read.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cmdline.h"
#include "aof.h"
#include "cluster.h"
#include "sds.h"
#include "server.h"

namespace {

inline constexpr int CHECK_EXIT_SOUND = 0;
inline constexpr int CHECK_EXIT_DAMAGED = 1;
inline constexpr int CHECK_EXIT_USAGE = 2;

struct checkOptions {
    bool fix = false;
    bool yes = false;
    const char *filename = nullptr;
};

void usage(FILE *out) {
    fprintf(out, "Usage: tarnex-check-aof [--fix [--yes]] <file.aof>\n"
                 "       tarnex-check-aof -v or --version\n"
                 "       tarnex-check-aof -h or --help\n\n"
                 "Checks an append-only file record by record, as the server loads it, and\n"
                 "reports the sound records and the offset of the first bad byte.\n\n"
                 " --fix    Cut the file back to the end of its last sound record, keeping\n"
                 "          the original as <file.aof>.bak; asks for confirmation (y)\n"
                 " --yes    With --fix: do not ask\n\n"
                 "Exit status: 0 sound (or fixed), 1 damaged, 2 usage error or unreadable file.\n");
}

const cmdline::Program CHECK_PROGRAM = {"tarnex-check-aof", usage};

checkOptions parseOptions(int argc, char **argv) {
    enum : int { OPT_FIX = 256, OPT_YES };
    static const struct option longopts[] = {
        {"fix", no_argument, nullptr, OPT_FIX},
        {"yes", no_argument, nullptr, OPT_YES},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    checkOptions opts;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:hv", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
            usage(stdout);
            exit(CHECK_EXIT_SOUND);
        case 'v':
            serverPrintVersion(stdout, "check-aof");
            exit(CHECK_EXIT_SOUND);
        case OPT_FIX: opts.fix = true; break;
        case OPT_YES: opts.yes = true; break;
        default: cmdline::badOption(CHECK_PROGRAM, c, argv);
        }
    }
    if (optind == argc) {
        cmdline::usageError(CHECK_PROGRAM, "no file given");
    }
    if (argc - optind > 1) {
        cmdline::usageError(CHECK_PROGRAM, std::string("more than one file: ") + argv[optind + 1]);
    }
    opts.filename = argv[optind];
    if (opts.yes && !opts.fix) {
        cmdline::usageError(CHECK_PROGRAM, "--yes goes with --fix");
    }
    return opts;
}

void printReport(const char *filename, const aofCheckReport &r) {
    if (r.status == AOF_CHECK_OK) {
        printf("%s: %lld records, %lld bytes: sound\n", filename, r.records, static_cast<long long>(r.file_size));
        return;
    }
    printf("%s: %lld valid records in the first %lld of %lld bytes\n", filename, r.records,
           static_cast<long long>(r.valid_up_to), static_cast<long long>(r.file_size));
    printf("%s: first bad byte at offset %lld: %s", filename, static_cast<long long>(r.valid_up_to),
           aofCheckStatusText(r.status));
    if (r.status == AOF_CHECK_UNKNOWN_COMMAND) {
        sds name = sdscatrepr(sdsempty(), r.command, strlen(r.command));
        printf(" %s", name);
        sdsfree(name);
    } else if (r.status == AOF_CHECK_IOERR) {
        printf(": %s", strerror(r.read_errno));
    }
    printf("\n");
}

bool confirmed(const char *filename, const aofCheckReport &r) {
    printf("This cuts %s to %lld bytes, dropping the %lld bytes from offset %lld on; the original is kept "
           "as %s.bak.\nContinue? [y/N]: ",
           filename, static_cast<long long>(r.valid_up_to), static_cast<long long>(r.file_size - r.valid_up_to),
           static_cast<long long>(r.valid_up_to), filename);
    fflush(stdout);
    char answer[16];
    if (fgets(answer, sizeof(answer), stdin) == nullptr) {
        printf("\n");
        return false;
    }
    std::string_view a = answer;
    return a == "y\n" || a == "Y\n" || a == "y" || a == "Y";
}

// Makes the new name of path durable, so that a crash after the cut cannot
// lose the copy.
bool syncParentDirectory(const char *path) {
    const char *slash = strrchr(path, '/');
    sds dir = slash == nullptr ? sdsnew(".")
                               : sdsnewlen(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    bool ok = fd != -1 && fsync(fd) == 0;
    if (!ok) {
        fprintf(stderr, "tarnex-check-aof: syncing the directory %s: %s\n", dir, strerror(errno));
    }
    if (fd != -1) {
        close(fd);
    }
    sdsfree(dir);
    return ok;
}

// Copies the descriptor's whole content, from offset 0, to a new file bak
// with the given mode, synced. false with the reason printed otherwise.
bool writeBackup(int src, const char *bak, mode_t mode) {
    int dst = open(bak, O_WRONLY | O_CREAT | O_EXCL, mode & 0777);
    if (dst == -1) {
        fprintf(stderr, "tarnex-check-aof: cannot create %s: %s\n", bak, strerror(errno));
        return false;
    }
    char buf[64 * 1024];
    off_t pos = 0;
    bool ok = true;
    while (ok) {
        ssize_t n = pread(src, buf, sizeof(buf), pos);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            fprintf(stderr, "tarnex-check-aof: reading for the copy: %s\n", strerror(errno));
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(dst, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                fprintf(stderr, "tarnex-check-aof: writing %s: %s\n", bak, strerror(errno));
                ok = false;
            } else {
                done += w;
            }
        }
        pos += n;
    }
    if (ok && fsync(dst) == -1) {
        fprintf(stderr, "tarnex-check-aof: syncing %s: %s\n", bak, strerror(errno));
        ok = false;
    }
    close(dst);
    if (!ok) {
        unlink(bak);
    }
    return ok && syncParentDirectory(bak);
}

// Keeps the copy, then cuts the file to the end of its last sound record.
// The size is compared with the checked one first: a file still growing
// belongs to a running server and is left alone.
bool cutFile(const char *filename, const aofCheckReport &r) {
    sds bak = sdscatfmt(sdsempty(), "%s.bak", filename);
    bool ok = false;
    struct stat sb;
    int fd = open(filename, O_RDWR);
    if (fd == -1 || fstat(fd, &sb) == -1) {
        fprintf(stderr, "tarnex-check-aof: cannot open %s for writing: %s\n", filename, strerror(errno));
    } else if (sb.st_size != r.file_size) {
        fprintf(stderr, "tarnex-check-aof: %s changed size since it was checked (is a server writing it?); "
                        "nothing changed\n",
                filename);
    } else if (writeBackup(fd, bak, sb.st_mode)) {
        if (ftruncate(fd, r.valid_up_to) == -1 || fsync(fd) == -1) {
            fprintf(stderr, "tarnex-check-aof: cannot cut %s: %s (the original is in %s)\n", filename,
                    strerror(errno), bak);
        } else {
            ok = true;
        }
    }
    if (fd != -1) {
        close(fd);
    }
    sdsfree(bak);
    return ok;
}

int fix(const char *filename, const aofCheckReport &r, bool yes) {
    if (r.status == AOF_CHECK_IOERR) {
        fprintf(stderr, "tarnex-check-aof: a file that cannot be read is not cut; nothing changed\n");
        return CHECK_EXIT_DAMAGED;
    }
    sds bak = sdscatfmt(sdsempty(), "%s.bak", filename);
    struct stat sb;
    bool bak_exists = lstat(bak, &sb) == 0;
    sdsfree(bak);
    if (bak_exists) {
        fprintf(stderr, "tarnex-check-aof: %s.bak exists: move it away first; nothing changed\n", filename);
        return CHECK_EXIT_DAMAGED;
    }
    if (!yes && !confirmed(filename, r)) {
        printf("Nothing changed.\n");
        return CHECK_EXIT_DAMAGED;
    }
    if (!cutFile(filename, r)) {
        return CHECK_EXIT_DAMAGED;
    }
    aofCheckReport after;
    if (aofCheckFile(filename, &after) == C_ERR || after.status != AOF_CHECK_OK) {
        fprintf(stderr, "tarnex-check-aof: %s is still not sound after the cut (the original is in %s.bak)\n",
                filename, filename);
        return CHECK_EXIT_DAMAGED;
    }
    printf("%s: cut to %lld bytes, %lld records; the original is in %s.bak\n", filename,
           static_cast<long long>(after.file_size), after.records, filename);
    return CHECK_EXIT_SOUND;
}

} // namespace

int main(int argc, char **argv) {
    checkOptions opts = parseOptions(argc, argv);
    // The command table: records are checked against the names the server
    // knows, through the same lookup. The node table, empty, is what job
    // records name their nodes against when they are decoded.
    initServerConfig();
    clusterCreateState();

    aofCheckReport report;
    if (aofCheckFile(opts.filename, &report) == C_ERR) {
        fprintf(stderr, "tarnex-check-aof: cannot read %s: %s\n", opts.filename, strerror(errno));
        return CHECK_EXIT_USAGE;
    }
    printReport(opts.filename, report);
    if (report.status == AOF_CHECK_OK) {
        if (opts.fix) {
            printf("Nothing to fix.\n");
        }
        return CHECK_EXIT_SOUND;
    }
    if (!opts.fix) {
        return CHECK_EXIT_DAMAGED;
    }
    return fix(opts.filename, report, opts.yes);
}
