// The configuration file and the command-line options. The first byte
// chooses: the rest is the text of a file, or NUL-separated arguments that
// go through the option parser as if given after the program name. A fatal
// error ends the load through exit, which returns here.
//
// Inputs naming dir, logfile or include are skipped: those directives touch
// the file system (a chdir, a file created for append, a file read), and
// the fuzzer must not wander about the machine.

#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config.h"
#include "harness.h"
#include "server.h"

namespace {

// Built before the load, so that an exit out of it leaks nothing of ours.
struct Input {
    bool as_options;
    std::string bytes;
    sds options = nullptr;
};

void load(void *arg) {
    auto *in = static_cast<Input *>(arg);
    if (in->as_options) {
        loadServerConfig(nullptr, in->options);
    } else {
        loadServerConfigFromString(in->bytes.c_str());
    }
}

sds optionsOf(const std::string &bytes) {
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= bytes.size(); i++) {
        if (i == bytes.size() || bytes[i] == '\0') {
            words.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return buildOptionsText(static_cast<int>(words.size()), argv.data());
}

bool touchesFiles(const std::string &s) {
    for (const char *word : {"dir", "logfile", "include"}) {
        size_t n = strlen(word);
        for (size_t i = 0; i + n <= s.size(); i++) {
            if (strncasecmp(s.data() + i, word, n) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzInitServer();
    if (size < 1) {
        return 0;
    }
    Input in{.as_options = (data[0] & 1) != 0,
             .bytes = std::string(reinterpret_cast<const char *>(data + 1), size - 1)};
    if (touchesFiles(in.bytes)) {
        return 0;
    }
    if (!in.as_options && memchr(in.bytes.data(), '\0', in.bytes.size()) != nullptr) {
        // The string form ends at the first NUL; the file reader passes its
        // length, which the text form of the input cannot show.
        in.bytes.resize(strlen(in.bytes.c_str()));
    }
    if (in.as_options) {
        in.options = optionsOf(in.bytes);
    }
    (void)fuzzCatchExit(load, &in);
    sdsfree(in.options);
    return 0;
}
