// sdssplitargs: any line either fails or splits into words, and the quoted
// form of those words splits back into the same words.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    int argc = 0;
    sds *argv = sdssplitargs(line.c_str(), &argc);
    if (argv == nullptr) {
        return 0;
    }
    sds quoted = sdsempty();
    for (int i = 0; i < argc; i++) {
        quoted = sdscatrepr(quoted, argv[i], sdslen(argv[i]));
        quoted = sdscat(quoted, " ");
    }
    int argc2 = 0;
    sds *argv2 = sdssplitargs(quoted, &argc2);
    if (argv2 == nullptr || argc2 != argc) {
        abort();
    }
    for (int i = 0; i < argc; i++) {
        if (sdslen(argv[i]) != sdslen(argv2[i]) || memcmp(argv[i], argv2[i], sdslen(argv[i])) != 0) {
            abort();
        }
    }
    sdsfreesplitres(argv2, argc2);
    sdsfreesplitres(argv, argc);
    sdsfree(quoted);
    return 0;
}
