#pragma once
// How tarnex-cli prints a reply.
//
//   Human     typed and quoted, one reply a line per element: "(integer) 5",
//             "\"text\"", "(nil)", numbered arrays. What a pipe gets by default.
//   Terminal  Human, except that a status or bulk reply of several lines of
//             text (INFO, CLUSTER NODES, LATENCY DOCTOR, ...) prints as its
//             lines. What a terminal gets by default.
//   Raw       the bytes of every element, one a line, nothing quoted (--raw).
//   Json      one JSON value a line (--json). Replies that are maps by nature
//             (QSTAT, SHOW, CONFIG GET, JSCAN ... REPLY ALL, INFO, CLUSTER INFO)
//             become objects; a string that is not valid UTF-8 becomes
//             {"base64": "..."}; an error becomes {"error": "..."}.

#include "tarnex/client.h"

#include <string>
#include <vector>

namespace cli {

enum class Output : uint8_t { Human, Terminal, Raw, Json };

// The text to print for a reply to the command in words, ending in a newline.
std::string formatReply(const tarnex::Reply &r, Output mode, const std::vector<std::string> &words);

// True when s is valid UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view s);

}  // namespace cli
