#pragma once
// The reference of the server's commands: one row per command with its
// group, syntax, summary, options, reply and errors. tarnex-cli's help and
// completion read it, and docs/commands.md is generated from it
// (tarnex-cli --commands-markdown), so the two cannot drift.

#include <span>
#include <string>
#include <string_view>

namespace tarnex {

struct CommandDoc {
    const char *name;     // upper case
    const char *group;    // "jobs", "queues", "cluster", "server", "admin"
    const char *syntax;   // the whole request, options in brackets
    const char *summary;  // one line
    const char *options = "";  // "NAME: meaning" lines, '\n'-separated
    const char *reply = "";
    const char *errors = "";
};

// Every command, grouped, in the order the reference lists them.
std::span<const CommandDoc> commandDocs();
// The groups in the reference's order, with a title each.
struct CommandGroup {
    const char *name;
    const char *title;
};
std::span<const CommandGroup> commandGroups();
// The row of a command, found without regard to case; null when unknown.
const CommandDoc *findCommandDoc(std::string_view name);
// The reference as Markdown (docs/commands.md).
std::string commandsMarkdown();

}  // namespace tarnex
