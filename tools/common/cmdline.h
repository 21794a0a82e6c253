#pragma once
// The command line of the project's programs: every one parses its options
// with getopt_long, in the same way, through these helpers.
//
//   - Options come first and stop at the first word that is not one (the
//     optstring starts with "+:"), so a command's own words may begin with
//     '-'; "--" ends them too.
//   - --help prints the usage on standard output and exits 0; --version
//     prints the version line. -h means --help too wherever the program has
//     no other use for it (tarnex-cli keeps -h for the host).
//   - A usage error names the option, prints the usage on standard error
//     and exits 2.
// Header-only, so that programs over different libraries share it.

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cmdline {

inline constexpr int EXIT_USAGE = 2;

// The program's name and usage printer, set once by main.
struct Program {
    const char *name;
    void (*usage)(FILE *out);
};

[[noreturn]] inline void usageError(const Program &p, const std::string &message) {
    fprintf(stderr, "%s: %s\n\n", p.name, message.c_str());
    p.usage(stderr);
    exit(EXIT_USAGE);
}

// getopt_long returned '?' or ':' for argv[optind - 1]: say which.
[[noreturn]] inline void badOption(const Program &p, int code, char **argv) {
    std::string opt = argv[optind - 1];
    if (code == ':') {
        usageError(p, "option " + opt + " needs a value");
    }
    usageError(p, "unknown option " + opt);
}

// A whole decimal integer in [lo, hi], or a usage error naming the option.
inline long long number(const Program &p, const char *option, const char *v, long long lo, long long hi,
                        const char *expected) {
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < lo || n > hi) {
        usageError(p, std::string("invalid value for ") + option + ": " + v + " (expected " + expected + ")");
    }
    return n;
}

// A decimal number in [lo, hi] (fractions allowed).
inline double decimal(const Program &p, const char *option, const char *v, double lo, double hi,
                      const char *expected) {
    char *end = nullptr;
    errno = 0;
    double d = strtod(v, &end);
    if (errno != 0 || end == v || *end != '\0' || !(d >= lo && d <= hi)) {
        usageError(p, std::string("invalid value for ") + option + ": " + v + " (expected " + expected + ")");
    }
    return d;
}

}  // namespace cmdline
