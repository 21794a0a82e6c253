// The glob matcher. The first byte gives the pattern's length (at most 255,
// so that a hostile pattern's cost stays within the fuzzer's time limit) and
// bit 7 of the second the case rule; the rest is pattern then string. A
// pattern with no special bytes must match exactly itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t plen = data[0];
    int nocase = data[1] >> 7;
    const char *rest = reinterpret_cast<const char *>(data + 2);
    size_t left = size - 2;
    if (plen > left) {
        plen = left;
    }
    const char *pattern = rest;
    const char *string = rest + plen;
    size_t slen = left - plen;
    int matched = stringmatchlen(pattern, plen, string, slen, nocase);
    bool literal = true;
    for (size_t i = 0; i < plen; i++) {
        literal = literal && memchr("*?[\\", pattern[i], 4) == nullptr;
    }
    if (literal && nocase == 0 && matched != (plen == slen && memcmp(pattern, string, plen) == 0)) {
        abort();
    }
    return 0;
}
