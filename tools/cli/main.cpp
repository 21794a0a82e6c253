// tarnex-cli: the command-line client of tarnex-server.
//
//   tarnex-cli [options] COMMAND [ARG ...]   one command (repeated with -r/-i)
//   tarnex-cli [options]                     interactive on a terminal, else
//                                            one command per line of stdin
//
// Replies print by type (quoted bulk strings, "(integer) 5", "(nil)",
// "(error) ...", arrays numbered and indented), or raw for scripts, or as
// JSON. Interactive mode edits lines with libedit, keeps its history in
// ~/.tarnex_history (AUTH lines stay out of it) and completes command
// names. help and help COMMAND read the command reference of the library,
// the same table docs/commands.md is generated from.
#include "tarnex/client.h"
#include "tarnex/commands.h"

#include <editline/readline.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Selects the printer in printReply; raw mode also sends error replies to standard error in
// runCommand.
enum : uint8_t { OUT_HUMAN, OUT_RAW, OUT_JSON };

// Everything the command line decides. The defaults stand for a run without options, and
// parseOptions overwrites them in place.
struct cliConfig {
    tarnex::Endpoint endpoint;
    std::string password;
    // -1 repeats without end; 0 is refused by parseOptions.
    long long repeat = 1;
    double interval = 0;
    uint8_t output = OUT_HUMAN;
    bool cluster = false;
    tarnex::TlsOptions tls;
    // Empty means that no command was given, and main then reads commands from the terminal or
    // from standard input.
    std::vector<std::string> command;
};

// Status 1 is for a failed command or input line, 2 for a command line that could not be
// understood, so a script can tell them apart.
inline constexpr int CLI_EXIT_ERROR = 1;
inline constexpr int CLI_EXIT_USAGE = 2;
// 1048576 bytes; readSecret applies the same bound to a typed password.
inline constexpr size_t CLI_MAX_LINE = 1 << 20;  // a line of standard input

// The stream is a parameter because --help prints to standard output, while a usage error prints
// the same text to standard error.
void usage(FILE *out) {
    fprintf(out,
            "Usage: tarnex-cli [-h <host>] [-p <port>] [-s <socket>] [-a <password>] [--cluster]\n"
            "                  [-r <count>] [-i <seconds>] [--raw | --json]\n"
            "                  [--tls [--cacert <file>] [--cacert-dir <dir>] [--cert <file>]\n"
            "                  [--key <file>] [--sni <name>]] [command [arg ...]]\n\n"
            " -h <host>        Server host name (default 127.0.0.1)\n"
            " -p <port>        Server port (default 7711)\n"
            " -s <socket>      Server Unix socket (overrides host and port)\n"
            " -a <password>    Password for AUTH on every connect (TARNEX_PASSWORD also works,\n"
            "                  and keeps the password off the command line)\n"
            " --cluster        Follow HELLO: learn the other nodes and move to the next one\n"
            "                  when the connection breaks\n"
            " -r <count>       Run the command count times (-1: until interrupted)\n"
            " -i <seconds>     Wait this long between repetitions (fractions allowed)\n"
            " --raw            Replies as plain text, one element a line, for scripts\n"
            " --json           Replies as JSON, one value a line\n"
            " --tls            Connect with TLS (to the server's tls-port). The server's\n"
            "                  certificate must verify against the CA certificates and\n"
            "                  name the host (an address: among its IP entries), or\n"
            "                  the --sni name when given\n"
            " --cacert <file>  CA certificates (PEM) to verify the server with (default:\n"
            "                  the system's)\n"
            " --cacert-dir <dir>  A directory of hashed CA certificates, the same\n"
            " --cert <file>    Client certificate (PEM), for servers with tls-auth-clients\n"
            " --key <file>     Its private key (default: in the --cert file)\n"
            " --sni <name>     Server name to send and to check the certificate against\n"
            " --help           This help\n"
            " --version        The version\n\n"
            "Without a command: interactive on a terminal, else one command per line of\n"
            "standard input. Type help, help @<group> or help <command> for the reference;\n"
            "AUTH alone asks for the password without showing it.\n"
            "The exit status is 1 when a reply was an error or the server could not be reached.\n");
}

// parseOptions relies on this not returning: after a bad option or value it has no branch of its
// own to leave by.
[[noreturn]] void usageError(const std::string &message) {
    fprintf(stderr, "tarnex-cli: %s\n\n", message.c_str());
    usage(stderr);
    exit(CLI_EXIT_USAGE);
}

// Takes options up to the first word that is not one; from there on everything belongs to the
// command. In "-r 3 PING --raw" the --raw is thus an argument of PING.
void parseOptions(int argc, char **argv, cliConfig &cfg) {
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            exit(0);
        }
        if (a == "--version") {
            fputs(tarnex::versionLine("cli").c_str(), stdout);
            exit(0);
        }
        if (a == "--commands-markdown") {
            fputs(tarnex::commandsMarkdown().c_str(), stdout);
            exit(0);
        }
        if (a == "--raw") {
            cfg.output = OUT_RAW;
            continue;
        }
        if (a == "--json") {
            cfg.output = OUT_JSON;
            continue;
        }
        if (a == "--cluster") {
            cfg.cluster = true;
            continue;
        }
        if (a == "--tls") {
            cfg.tls.enabled = true;
            continue;
        }
        // Ends the options. A lone "-" is too short to be one and starts the command as well.
        if (a.size() < 2 || a[0] != '-') {
            break;
        }
        // Points at the string inside cfg.tls that belongs to this option, or is null when the
        // option is not one of the TLS options with a value. The pointer lets a single assignment
        // below serve them all.
        std::string *tls_field = tarnex::tlsOptionField(cfg.tls, a);
        if (a != "-h" && a != "-p" && a != "-s" && a != "-a" && a != "-r" && a != "-i" && tls_field == nullptr) {
            usageError("unknown option " + a);
        }
        // Checked before argv is advanced, so an option at the very end does not read past the
        // arguments.
        if (i + 1 >= argc) {
            usageError("option " + a + " needs a value");
        }
        // Takes the next word as it stands, even when it begins with a dash, which is what makes
        // "-r -1" work.
        const char *v = argv[++i];
        char *end = nullptr;
        // The strto functions set errno on overflow but do not reset it on success, so an older
        // value would look like a range error.
        errno = 0;
        if (tls_field != nullptr) {
            *tls_field = v;
        } else if (a == "-h") {
            cfg.endpoint.host = v;
        } else if (a == "-s") {
            cfg.endpoint.unix_path = v;
        } else if (a == "-a") {
            cfg.password = v;
        } else if (a == "-p") {
            long port = strtol(v, &end, 10);
            // A value with trailing characters, such as "7711x", leaves end short of the
            // terminator and is refused; an empty value parses as 0 and fails the range check.
            if (errno != 0 || *end != '\0' || port < 1 || port > 65535) {
                usageError(std::string("invalid value for -p: ") + v + " (expected 1 to 65535)");
            }
            cfg.endpoint.port = static_cast<int>(port);
        } else if (a == "-r") {
            cfg.repeat = strtoll(v, &end, 10);
            if (errno != 0 || *end != '\0' || cfg.repeat < -1 || cfg.repeat == 0) {
                usageError(std::string("invalid value for -r: ") + v + " (expected -1 or a positive count)");
            }
        } else {
            // The name check above leaves -i as the one option that can get here.
            cfg.interval = strtod(v, &end);
            if (errno != 0 || *end != '\0' || cfg.interval < 0 || cfg.interval > 86400) {
                usageError(std::string("invalid value for -i: ") + v + " (expected 0 to 86400 seconds)");
            }
        }
    }
    for (; i < argc; i++) {
        cfg.command.emplace_back(argv[i]);
    }
    // Checked after the loop, so that --cert may stand before --tls on the command line.
    if (tarnex::tlsFilesGiven(cfg.tls) && !cfg.tls.enabled) {
        usageError("--cacert, --cacert-dir, --cert, --key and --sni need --tls");
    }
    // The environment is a fallback: a password given with -a wins.
    if (cfg.password.empty()) {
        const char *env = getenv("TARNEX_PASSWORD");
        if (env != nullptr) {
            cfg.password = env;
        }
    }
}

// ---------------------------------------------------------------------------
// Lines to words: blanks separate words; "..." takes \n \r \t \" \\ \xHH
// escapes, '...' takes none. False on an unbalanced quote.

bool splitLine(std::string_view line, std::vector<std::string> &out) {
    // Each turn of the outer loop skips blanks and then collects one word. On a false result, out
    // holds the words completed before the open quote.
    out.clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
            i++;
        }
        // The way out with success: trailing blanks add no word, and an empty or blank line gives
        // an empty list.
        if (i == line.size()) {
            return true;
        }
        std::string word;
        char quote = 0;
        while (i < line.size()) {
            char c = line[i];
            // Blanks end a word just outside quotes; inside them they are part of it.
            if (quote == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
                break;
            }
            // A quote may open in the middle of a word: a"b c"d becomes the single word ab cd. A
            // pair with nothing between still makes a word, which is how an empty argument is
            // written.
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
                i++;
                continue;
            }
            // Closes the quoted part but not the word. The other kind of quote does not match here
            // and is taken as an ordinary character.
            if (quote != 0 && c == quote) {
                quote = 0;
                i++;
                continue;
            }
            // Escapes count in double quotes alone. A backslash that is the last character of the
            // line has nothing to escape and is added as it is; the quote is then still open, so
            // the line is refused.
            if (quote == '"' && c == '\\' && i + 1 < line.size()) {
                char e = line[i + 1];
                // Steps over the backslash and the letter, so in the \x case below line[i] is
                // already the first hex digit.
                i += 2;
                if (e == 'n') word += '\n';
                else if (e == 'r') word += '\r';
                else if (e == 't') word += '\t';
                else if (e == 'x' && i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i])) &&
                         isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                    // Setting bit 0x20 turns A-F into a-f. For \x4A the digits are 4 and 10, so
                    // the byte is 4 * 16 + 10 = 74, the letter J. Without two hex digits behind
                    // it, \x falls through to the last branch and yields a plain x.
                    auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
                    word += static_cast<char>(hex(line[i]) * 16 + hex(line[i + 1]));
                    i += 2;
                } else word += e;
                continue;
            }
            word += c;
            i++;
        }
        // The line ended inside quotes; the unfinished word is dropped.
        if (quote != 0) {
            return false;
        }
        out.push_back(std::move(word));
    }
}

// ---------------------------------------------------------------------------
// Printing replies

std::string quoted(std::string_view s) {
    // The output uses the same escapes that splitLine reads in double quotes, so a printed value
    // can be pasted back as an argument.
    std::string out = "\"";
    // Unsigned, so that bytes from 128 up compare as large numbers and reach the \x branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 32 || c >= 127) {
            char buf[8];
            // Four characters and the terminator, for instance \x1b for an escape byte, which thus
            // can't act on the terminal.
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends r to out, where the cursor already stands behind the parent's label; indent is what the
// later lines of a nested array begin with.
void human(const tarnex::Reply &r, const std::string &indent, std::string &out) {
    switch (r.type) {
    case tarnex::ReplyType::Status:
        out += r.str + "\n";
        break;
    case tarnex::ReplyType::Error:
        out += "(error) " + r.str + "\n";
        break;
    case tarnex::ReplyType::Integer:
        out += "(integer) " + std::to_string(r.integer) + "\n";
        break;
    case tarnex::ReplyType::Bulk:
        out += quoted(r.str) + "\n";
        break;
    case tarnex::ReplyType::Nil:
        out += "(nil)\n";
        break;
    case tarnex::ReplyType::Array: {
        if (r.elements.empty()) {
            out += "(empty array)\n";
            break;
        }
        // The digits of the highest number, so that shorter ones are padded and line up: with 12
        // elements the labels run from " 1) " to "12) ".
        size_t width = std::to_string(r.elements.size()).size();
        for (size_t i = 0; i < r.elements.size(); i++) {
            std::string num = std::to_string(i + 1);
            std::string label = std::string(width - num.size(), ' ') + num + ") ";
            // The first element shares its line with the parent's label, so just the later ones
            // need the indent.
            if (i > 0) {
                out += indent;
            }
            out += label;
            // The indent grows by the label's own width. An array of two inside element 1 prints
            // "1) 1) ..." and then "   2) ...", with three spaces in front of the 2.
            human(r.elements[i], indent + std::string(label.size(), ' '), out);
        }
        break;
    }
    }
}

// Structure is flattened: elements of nested arrays follow one another a line each, and an empty
// array prints nothing.
void raw(const tarnex::Reply &r, std::string &out) {
    switch (r.type) {
    case tarnex::ReplyType::Status:
    case tarnex::ReplyType::Error:
    case tarnex::ReplyType::Bulk:
        out += r.str + "\n";
        break;
    case tarnex::ReplyType::Integer:
        out += std::to_string(r.integer) + "\n";
        break;
    // A nil looks the same as an empty string here, a blank line, which keeps the line count of an
    // array's elements steady.
    case tarnex::ReplyType::Nil:
        out += "\n";
        break;
    case tarnex::ReplyType::Array:
        for (const tarnex::Reply &e : r.elements) {
            raw(e, out);
        }
        break;
    }
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c == 127) {
            // Six characters and the terminator fit into the eight bytes.
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);  // bytes above 127 pass as they are (UTF-8 stays UTF-8)
        }
    }
    return out + "\"";
}

// Appends one value without a line break, because it calls itself for array elements; printReply
// adds the newline at the end.
void json(const tarnex::Reply &r, std::string &out) {
    switch (r.type) {
    case tarnex::ReplyType::Status:
    case tarnex::ReplyType::Bulk:
        out += jsonString(r.str);
        break;
    case tarnex::ReplyType::Error:
        // An error becomes an object, so a reader can tell it from a string with the same text.
        out += "{\"error\":" + jsonString(r.str) + "}";
        break;
    case tarnex::ReplyType::Integer:
        out += std::to_string(r.integer);
        break;
    case tarnex::ReplyType::Nil:
        out += "null";
        break;
    case tarnex::ReplyType::Array:
        out += "[";
        for (size_t i = 0; i < r.elements.size(); i++) {
            // A comma goes before each element except the first, since JSON allows none at the
            // end.
            if (i > 0) {
                out += ",";
            }
            json(r.elements[i], out);
        }
        out += "]";
        break;
    }
}

void printReply(const cliConfig &cfg, const tarnex::Reply &r) {
    std::string out;
    // raw and human end their own lines, so just the JSON branch adds one.
    if (cfg.output == OUT_RAW) {
        raw(r, out);
    } else if (cfg.output == OUT_JSON) {
        json(r, out);
        out += "\n";
    } else {
        human(r, "", out);
    }
    fputs(out.c_str(), stdout);
    // Pushes each reply out at once, even into a pipe, where output would otherwise sit in a
    // buffer between the runs of a repeated command.
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// help

void helpCommand(const tarnex::CommandDoc &c) {
    printf("\n  %s\n  summary: %s\n  group: %s\n", c.syntax, c.summary, c.group);
    // Prints one titled part of the reference, its lines indented by four, and nothing at all for
    // an empty text.
    auto block = [](const char *title, const char *text) {
        if (*text == '\0') {
            return;
        }
        printf("  %s:\n", title);
        std::string_view t = text;
        while (!t.empty()) {
            size_t eol = t.find('\n');
            // When no newline is left, eol is npos and substr takes the rest. The length is passed
            // because the view is not terminated at the line's end.
            printf("    %.*s\n", static_cast<int>(t.substr(0, eol).size()), t.substr(0, eol).data());
            // An empty view ends the loop, so a newline at the very end of the text does not print
            // a blank line.
            t = eol == std::string_view::npos ? std::string_view() : t.substr(eol + 1);
        }
    };
    block("options", c.options);
    block("reply", c.reply);
    block("errors", c.errors);
    printf("\n");
}

// False when the topic is unknown.
bool help(const std::vector<std::string> &words) {
    // words[0] is help itself, so fewer than two words means that no topic was given.
    if (words.size() < 2) {
        printf("tarnex-cli %s: type a command and its arguments, or\n"
               "  help <command>   its syntax, options, reply and errors\n"
               "  help @<group>    the commands of a group\n"
               "  quit             leave\n\n",
               tarnex::libraryVersion());
        for (const tarnex::CommandGroup &g : tarnex::commandGroups()) {
            printf("@%s (%s):", g.name, g.title);
            for (const tarnex::CommandDoc &c : tarnex::commandDocs()) {
                // Wrapped in a string_view to compare the text of the names, not their addresses.
                if (std::string_view(c.group) == g.name) {
                    printf(" %s", c.name);
                }
            }
            printf("\n");
        }
        return true;
    }
    std::string_view topic = words[1];
    if (!topic.empty() && topic[0] == '@') {
        bool any = false;
        for (const tarnex::CommandDoc &c : tarnex::commandDocs()) {
            // The group name is matched without regard to case. The temporary string supplies the
            // terminator strcasecmp needs and lives until the call is over.
            if (strcasecmp(c.group, std::string(topic.substr(1)).c_str()) == 0) {
                printf("%-14s %s\n", c.name, c.summary);
                any = true;
            }
        }
        // A group without any command counts as unknown.
        return any;
    }
    const tarnex::CommandDoc *c = tarnex::findCommandDoc(topic);
    if (c == nullptr) {
        return false;
    }
    helpCommand(*c);
    return true;
}

// ---------------------------------------------------------------------------
// Running commands

struct cliSession {
    cliConfig cfg;
    tarnex::Client client;
    // The endpoint of the command line is the single seed. With follow_cluster set, the client can
    // learn further nodes from there.
    explicit cliSession(const cliConfig &c)
        : cfg(c), client(tarnex::ClientOptions{.seeds = {c.endpoint},
                                               .password = c.password,
                                               .timeouts = {},
                                               .follow_cluster = c.cluster,
                                               .tls = c.tls}) {}
};

// Names the commands for which runCommand lifts the read time-out. words must not be empty, since
// the first one is looked at without a check.
bool isBlocking(const std::vector<std::string> &words) {
    return strcasecmp(words[0].c_str(), "GETJOB") == 0 || strcasecmp(words[0].c_str(), "MONITOR") == 0 ||
           strcasecmp(words[0].c_str(), "ADDJOB") == 0 || strcasecmp(words[0].c_str(), "DEBUG") == 0;
}

// Runs one command and prints its reply; false when the reply was an error
// or the server could not be reached.
bool runCommand(cliSession &s, const std::vector<std::string> &words) {
    // help is answered from the built-in reference, before any connection is made, so it works
    // without a server.
    if (strcasecmp(words[0].c_str(), "help") == 0) {
        if (!help(words)) {
            // words[1] exists here: help fails just when a topic was given and not found.
            fprintf(stderr, "(error) no help for %s\n", words[1].c_str());
            return false;
        }
        return true;
    }
    // The connection is fetched before the call because the time-outs are set on it, and they have
    // to match the command that follows.
    tarnex::Result<tarnex::Connection *> conn = s.client.connection();
    if (!conn) {
        fprintf(stderr, "%s\n", conn.error().message.c_str());
        return false;
    }
    // A blocking command (GETJOB without a time-out, say) waits as long as
    // the server holds it: the user interrupts it.
    if (isBlocking(words)) {
        // A read time-out of 0 sets no limit. Connecting and writing stay bounded, so an
        // unreachable server is still noticed.
        conn.value()->setTimeouts({.connect = std::chrono::milliseconds(2000),
                                   .read = std::chrono::milliseconds(0),
                                   .write = std::chrono::milliseconds(5000)});
    } else {
        // Puts the defaults back, as the same connection may still carry the unlimited wait of an
        // earlier GETJOB.
        conn.value()->setTimeouts(tarnex::Timeouts{});
    }
    tarnex::Result<tarnex::Reply> r = s.client.call(words);
    if (!r) {
        fprintf(stderr, "%s\n", r.error().message.c_str());
        return false;
    }
    if (r.value().isError() && s.cfg.output == OUT_RAW) {
        // Scripts see errors on standard error.
        fprintf(stderr, "%s\n", r.value().str.c_str());
        return false;
    }
    // In the human and JSON forms an error reply is printed like any other, on standard output;
    // the return value still reports it.
    printReply(s.cfg, r.value());
    return !r.value().isError();
}

// Decides that a line stays out of the history and, when it is a single word, that the password is
// asked for.
bool isAuth(const std::vector<std::string> &words) {
    return !words.empty() && strcasecmp(words[0].c_str(), "AUTH") == 0;
}

// Just the bare word counts; with arguments the line goes to the server like any other command.
bool isQuit(const std::vector<std::string> &words) {
    return words.size() == 1 &&
           (strcasecmp(words[0].c_str(), "quit") == 0 || strcasecmp(words[0].c_str(), "exit") == 0);
}

// ---------------------------------------------------------------------------
// Interactive mode

char *completionGenerator(const char *text, int state) {
    // The line editor calls this again and again for one completion, with state 0 first, until it
    // gets a null. The position has to survive between the calls, hence the static.
    static size_t next;
    if (state == 0) {
        next = 0;
    }
    auto docs = tarnex::commandDocs();
    size_t len = strlen(text);
    while (next < docs.size()) {
        // Moves on before the test, so that the call after a match resumes behind it and does not
        // return the same name for ever.
        const char *name = docs[next++].name;
        // Compares as many characters as were typed, in either case; with nothing typed, every
        // name matches.
        if (strncasecmp(name, text, len) == 0) {
            // Completed in the case the user started typing in.
            std::string word = name;
            // The first typed letter decides: "ge" is completed to getjob in small letters, while
            // "Ge" gets the spelling of the table.
            if (len > 0 && islower(static_cast<unsigned char>(text[0]))) {
                for (char &c : word) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
            }
            // The line editor releases each match with free, so it has to come from malloc, as
            // strdup provides.
            return strdup(word.c_str());
        }
    }
    return nullptr;
}

char **completeCommand(const char *text, int start, int /*end*/) {
    // Command names only, and only for the first word.
    rl_attempted_completion_over = 1;
    // start is the word's offset in the line, so anything but 0 is an argument. Together with the
    // flag above, the null also keeps the editor from offering file names.
    if (start != 0) {
        return nullptr;
    }
    return rl_completion_matches(text, completionGenerator);
}

// An empty result means that there is no home directory; interactive then keeps the history in
// memory alone.
std::string historyPath() {
    const char *home = getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return "";
    }
    return std::string(home) + "/.tarnex_history";
}

// Reads a line from the terminal without echoing it.
bool readSecret(const char *prompt, std::string *out) {
    fputs(prompt, stdout);
    // The prompt has no newline, so it might otherwise stay in the buffer while the program
    // already waits for input.
    fflush(stdout);
    struct termios old;
    // Fails when standard input is not a terminal; there is then no echo to turn off, and the line
    // is read as it comes.
    bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        struct termios quiet = old;
        // Clears the echo alone: the terminal still collects a whole line and handles the erase
        // key.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the switch, so stray keys do not end up in
        // the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    out->clear();
    // An int, so that EOF stays distinct from a byte of value 255.
    int ch;
    while ((ch = getchar()) != EOF && ch != '\n' && out->size() < CLI_MAX_LINE) {
        *out += static_cast<char>(ch);
    }
    if (tty) {
        // Both ways out of the loop come through here; skipping it would leave the user's shell
        // without echo.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    }
    // The Enter key was not echoed, so the cursor still stands behind the prompt.
    fputs("\n", stdout);
    // End of input counts as a cancelled entry, even when some characters came before it.
    return ch != EOF;
}

// Reads, records and runs lines until quit or end of input. The result is the status of the last
// command run, not of the worst one.
int interactive(cliSession &s) {
    std::string hist = historyPath();
    using_history();
    if (!hist.empty()) {
        read_history(hist.c_str());
    }
    rl_attempted_completion_function = completeCommand;
    std::string prompt = s.cfg.endpoint.text() + "> ";
    int status = 0;
    while (true) {
        char *line = readline(prompt.c_str());
        // A null line means end of input, such as Ctrl-D; the newline keeps the shell's prompt off
        // this one.
        if (line == nullptr) {
            printf("\n");
            break;
        }
        // Copied and released right away, so the many continue paths below have nothing to free.
        std::string text = line;
        free(line);
        std::vector<std::string> words;
        if (!splitLine(text, words)) {
            fprintf(stderr, "(error) unbalanced quotes\n");
            continue;
        }
        if (words.empty()) {
            continue;
        }
        // A password never reaches the history file.
        if (!isAuth(words)) {
            add_history(text.c_str());
            if (!hist.empty()) {
                // The file is rewritten after each recorded line rather than at exit, so a session
                // that is killed keeps its history.
                write_history(hist.c_str());
            }
        }
        if (isQuit(words)) {
            break;
        }
        // An AUTH line that carries its password skips this branch and is sent as typed.
        if (isAuth(words) && words.size() == 1) {
            // AUTH alone asks for the password without showing it, and
            // keeps it for reconnects.
            std::string pw;
            if (!readSecret("password: ", &pw)) {
                continue;
            }
            // Completes the command to AUTH and the password, which then runs like any other.
            words.push_back(pw);
            if (runCommand(s, words)) {
                // Handed to the client just after the server accepted it, so a mistyped password
                // does not replace a working one.
                s.client.setPassword(pw);
                status = 0;
            } else {
                status = CLI_EXIT_ERROR;
            }
            continue;
        }
        status = runCommand(s, words) ? 0 : CLI_EXIT_ERROR;
        // In cluster mode the client may have moved to another node, and the prompt then shows the
        // one in use. Without a connection the old prompt stays.
        if (s.client.connected()) {
            prompt = s.client.endpoint().text() + "> ";
        }
    }
    return status;
}

// One command per line of standard input.
int fromStdin(cliSession &s) {
    // Unlike in interactive mode, one failed line fixes the status at 1 for the whole run, so a
    // script notices it.
    int status = 0;
    std::string line;
    int ch;
    while (true) {
        line.clear();
        while ((ch = getchar()) != EOF && ch != '\n') {
            // Characters beyond the limit are read but not stored. Stopping at the limit instead
            // would make the rest of the line look like the next command.
            if (line.size() < CLI_MAX_LINE) {
                line += static_cast<char>(ch);
            }
        }
        // Storing stops at CLI_MAX_LINE, so a line that reaches it is treated as too long; the
        // longest one run has 1048575 bytes.
        if (line.size() >= CLI_MAX_LINE) {
            fprintf(stderr, "(error) line longer than %zu bytes skipped\n", CLI_MAX_LINE);
            status = CLI_EXIT_ERROR;
        } else {
            std::vector<std::string> words;
            if (!splitLine(line, words)) {
                fprintf(stderr, "(error) unbalanced quotes\n");
                status = CLI_EXIT_ERROR;
            } else if (!words.empty()) {
                if (isQuit(words)) {
                    // Leaves the rest of the input unread; failures of earlier lines still count.
                    break;
                }
                if (!runCommand(s, words)) {
                    status = CLI_EXIT_ERROR;
                }
            }
        }
        // Tested after the line has been handled, so a last line without a newline is still run.
        if (ch == EOF) {
            break;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    cliConfig cfg;
    // May end the program itself, for --help, --version or a usage error, before any session
    // exists.
    parseOptions(argc, argv, cfg);
    cliSession s(cfg);
    if (!cfg.command.empty()) {
        int status = 0;
        // A negative count makes the first half of the condition always true, so the loop runs
        // until the program is interrupted.
        for (long long i = 0; cfg.repeat < 0 || i < cfg.repeat; i++) {
            // The wait comes before each run but the first: -r 3 -i 2 waits twice, and there is no
            // delay after the last reply.
            if (i > 0 && cfg.interval > 0) {
                // A duration in double seconds keeps fractions, so -i 0.5 waits for half a second.
                std::this_thread::sleep_for(std::chrono::duration<double>(cfg.interval));
            }
            // A failure is remembered but does not stop the repetitions, so a server that comes
            // back is picked up by a later run.
            if (!runCommand(s, cfg.command)) {
                status = CLI_EXIT_ERROR;
            }
        }
        return status;
    }
    // Looks at standard input alone: with output sent to a file and a terminal for input, the mode
    // is still interactive.
    if (isatty(STDIN_FILENO)) {
        return interactive(s);
    }
    return fromStdin(s);
}
