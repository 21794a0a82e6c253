// tarnex-cli: the command-line client of tarnex-server.
//
//   tarnex-cli [options] COMMAND [ARG ...]   one command (repeated with -r/-i)
//   tarnex-cli [options]                     interactive on a terminal, else
//                                            one command per line of stdin
//
// Replies print as output.h describes: typed, as lines of text on a
// terminal, raw for scripts, or as JSON. Interactive mode edits lines with
// libedit, keeps its history in ~/.tarnex_history (lines holding secrets
// stay out of it), completes command names and their options, and lets
// Ctrl-C cancel a waiting command. help and help COMMAND read the command
// reference of the library, the same table docs/commands.md is generated
// from.
#include "tarnex/client.h"
#include "tarnex/commands.h"
#include "output.h"
#include "../common/cmdline.h"

#include <editline/readline.h>
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum : uint8_t { OUT_DEFAULT, OUT_RAW, OUT_JSON };

struct cliConfig {
    tarnex::Endpoint endpoint;
    std::string user;  // empty: the default user
    std::string password;
    long long repeat = 1;
    double interval = 0;
    uint8_t output = OUT_DEFAULT;  // typed: a terminal gets the lines of texts
    bool cluster = false;
    tarnex::TlsOptions tls;
    // Empty means that no command was given, and main then reads commands from the terminal or
    // from standard input.
    std::vector<std::string> command;
};

inline constexpr int CLI_EXIT_ERROR = 1;
// 1048576 bytes; readSecret applies the same bound to a typed password.
inline constexpr size_t CLI_MAX_LINE = 1 << 20;  // a line of standard input

void usage(FILE *out) {
    fprintf(out,
            "Usage: tarnex-cli [-h <host>] [-p <port>] [-s <socket>] [-a <password>] [--user <name>]\n"
            "                  [--cluster]"
            "\n"
            "                  [-r <count>] [-i <seconds>] [--raw | --json]\n"
            "                  [--tls [--cacert <file>] [--cacert-dir <dir>] [--cert <file>]\n"
            "                  [--key <file>] [--sni <name>]] [command [arg ...]]\n\n"
            " -h <host>        Server host name (default 127.0.0.1)\n"
            " -p <port>        Server port (default 7711)\n"
            " -s <socket>      Server Unix socket (overrides host and port)\n"
            " -a <password>    Password for AUTH on every connect (TARNEX_PASSWORD also works,\n"
            "                  and keeps the password off the command line)\n"
            " --user <name>    Log in as this user (AUTH name password) instead of the\n"
            "                  default one\n"
            " --cluster        Follow HELLO: learn the other nodes and move to the next one\n"
            "                  when the connection breaks\n"
            " -r <count>       Run the command count times (-1: until interrupted)\n"
            " -i <seconds>     Wait this long between repetitions (fractions allowed)\n"
            " --raw            Replies as plain text, one element a line, for scripts\n"
            " --json           Replies as JSON, one value a line: maps (QSTAT, SHOW, INFO,\n"
            "                  CONFIG GET, CLUSTER INFO, CLIENT LIST) as objects, strings\n"
            "                  that are not UTF-8 as {\"base64\": ...}, errors as\n"
            "                  {\"error\": ...}\n"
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
            "Without --raw or --json, replies print typed (\"text\", (integer) 5, (nil)); on a\n"
            "terminal a reply of several lines of text (INFO, CLUSTER NODES, ...) prints as\n"
            "its lines, while a pipe keeps the one-line form.\n\n"
            "Without a command: interactive on a terminal, else one command per line of\n"
            "standard input. Type help, help @<group> or help <command> for the reference;\n"
            "Tab completes commands and their options; AUTH alone asks for the password\n"
            "without showing it; lines holding a password or a secret stay out of the\n"
            "history. Ctrl-C cancels a command that waits; at the prompt it drops the line,\n"
            "and a second one in a row quits.\n"
            "The exit status is 1 when a reply was an error or the server could not be reached.\n");
}

const cmdline::Program CLI_PROGRAM = {"tarnex-cli", usage};

[[noreturn]] void usageError(const std::string &message) {
    cmdline::usageError(CLI_PROGRAM, message);
}

// Long options without a short form get codes past any character.
enum : int {
    OPT_RAW = 256,
    OPT_JSON,
    OPT_CLUSTER,
    OPT_TLS,
    OPT_CACERT,
    OPT_CACERT_DIR,
    OPT_CERT,
    OPT_KEY,
    OPT_SNI,
    OPT_HELP,
    OPT_VERSION,
    OPT_COMMANDS_MARKDOWN,
    OPT_USER,
};

// Options come first; the first word that is not one starts the command, so
// a command's own arguments may begin with '-'.
void parseOptions(int argc, char **argv, cliConfig &cfg) {
    static const struct option longopts[] = {
        {"raw", no_argument, nullptr, OPT_RAW},
        {"json", no_argument, nullptr, OPT_JSON},
        {"cluster", no_argument, nullptr, OPT_CLUSTER},
        {"tls", no_argument, nullptr, OPT_TLS},
        {"cacert", required_argument, nullptr, OPT_CACERT},
        {"cacert-dir", required_argument, nullptr, OPT_CACERT_DIR},
        {"cert", required_argument, nullptr, OPT_CERT},
        {"key", required_argument, nullptr, OPT_KEY},
        {"sni", required_argument, nullptr, OPT_SNI},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"commands-markdown", no_argument, nullptr, OPT_COMMANDS_MARKDOWN},
        {"user", required_argument, nullptr, OPT_USER},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:h:p:s:a:r:i:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': cfg.endpoint.host = optarg; break;
        case 's': cfg.endpoint.unix_path = optarg; break;
        case 'a': cfg.password = optarg; break;
        case 'p':
            cfg.endpoint.port = static_cast<int>(cmdline::number(CLI_PROGRAM, "-p", optarg, 1, 65535, "1 to 65535"));
            break;
        case 'r':
            cfg.repeat = cmdline::number(CLI_PROGRAM, "-r", optarg, -1, LLONG_MAX, "-1 or a positive count");
            if (cfg.repeat == 0) {
                usageError("invalid value for -r: 0 (expected -1 or a positive count)");
            }
            break;
        case 'i':
            cfg.interval = cmdline::decimal(CLI_PROGRAM, "-i", optarg, 0, 86400, "0 to 86400 seconds");
            break;
        case OPT_USER: cfg.user = optarg; break;
        case OPT_RAW: cfg.output = OUT_RAW; break;
        case OPT_JSON: cfg.output = OUT_JSON; break;
        case OPT_CLUSTER: cfg.cluster = true; break;
        case OPT_TLS: cfg.tls.enabled = true; break;
        case OPT_CACERT: cfg.tls.ca_file = optarg; break;
        case OPT_CACERT_DIR: cfg.tls.ca_dir = optarg; break;
        case OPT_CERT: cfg.tls.cert_file = optarg; break;
        case OPT_KEY: cfg.tls.key_file = optarg; break;
        case OPT_SNI: cfg.tls.server_name = optarg; break;
        case OPT_HELP:
            usage(stdout);
            exit(0);
        case OPT_VERSION:
            fputs(tarnex::versionLine("cli").c_str(), stdout);
            exit(0);
        case OPT_COMMANDS_MARKDOWN:
            fputs(tarnex::commandsMarkdown().c_str(), stdout);
            exit(0);
        default:
            cmdline::badOption(CLI_PROGRAM, c, argv);
        }
    }
    for (int i = optind; i < argc; i++) {
        cfg.command.emplace_back(argv[i]);
    }
    if (tarnex::tlsFilesGiven(cfg.tls) && !cfg.tls.enabled) {
        usageError("--cacert, --cacert-dir, --cert, --key and --sni need --tls");
    }
    if (cfg.password.empty()) {
        const char *env = getenv("TARNEX_PASSWORD");
        if (env != nullptr) {
            cfg.password = env;
        }
    }
    if (!cfg.user.empty() && cfg.password.empty()) {
        usageError("--user needs a password (-a or TARNEX_PASSWORD)");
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
    explicit cliSession(const cliConfig &c)
        : cfg(c), client(tarnex::ClientOptions{.seeds = {c.endpoint},
                                               .password = c.password,
                                               .username = c.user,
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

// Ctrl-C in interactive mode. While a command waits for its reply, the
// handler shuts its socket down, which ends the wait at once (shutdown is
// safe in a signal handler); the connection is then dropped, since the
// server may still answer the abandoned command, and the next command
// connects anew. At the prompt, the first Ctrl-C drops the line being typed
// and a second one in a row quits.
volatile sig_atomic_t g_call_fd = -1;
volatile sig_atomic_t g_interrupts = 0;

void onInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    int fd = g_call_fd;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

void catchInterrupts() {
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a read at the prompt must see EINTR
    sigaction(SIGINT, &sa, nullptr);
}

cli::Output outputMode(const cliConfig &cfg) {
    if (cfg.output == OUT_RAW) {
        return cli::Output::Raw;
    }
    if (cfg.output == OUT_JSON) {
        return cli::Output::Json;
    }
    return isatty(STDOUT_FILENO) ? cli::Output::Terminal : cli::Output::Human;
}

// Runs one command and prints its reply; false when the reply was an error
// or the server could not be reached.
bool runCommand(cliSession &s, const std::vector<std::string> &words) {
    if (strcasecmp(words[0].c_str(), "help") == 0) {
        if (!help(words)) {
            fprintf(stderr, "(error) no help for %s\n", words[1].c_str());
            return false;
        }
        return true;
    }
    tarnex::Result<tarnex::Connection *> conn = s.client.connection();
    if (!conn) {
        fprintf(stderr, "%s\n", conn.error().message.c_str());
        return false;
    }
    // A blocking command (GETJOB without a time-out, say) waits as long as
    // the server holds it: the user interrupts it.
    if (isBlocking(words)) {
        conn.value()->setTimeouts({.connect = std::chrono::milliseconds(2000),
                                   .read = std::chrono::milliseconds(0),
                                   .write = std::chrono::milliseconds(5000)});
    } else {
        conn.value()->setTimeouts(tarnex::Timeouts{});
    }
    g_interrupts = 0;
    g_call_fd = conn.value()->fd();
    tarnex::Result<tarnex::Reply> r = s.client.call(words);
    g_call_fd = -1;
    if (g_interrupts > 0) {
        g_interrupts = 0;
        if (tarnex::Result<tarnex::Connection *> c = s.client.connection(); c && c.value()->connected()) {
            c.value()->close();
        }
        fprintf(stderr, "(interrupted)\n");
        return false;
    }
    if (!r) {
        fprintf(stderr, "%s\n", r.error().message.c_str());
        return false;
    }
    if (r.value().isError() && s.cfg.output == OUT_RAW) {
        // Scripts see errors on standard error.
        fprintf(stderr, "%s\n", r.value().str.c_str());
        return false;
    }
    std::string out = cli::formatReply(r.value(), outputMode(s.cfg), words);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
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

// A line that may hold a password or a secret, which the history file never
// keeps: AUTH, HELLO with AUTH, any user-management command, and CONFIG SET
// of a directive whose name speaks of a password, a secret or a key.
bool holdsSecret(const std::vector<std::string> &words) {
    if (words.empty()) {
        return false;
    }
    auto is = [&](size_t i, const char *name) { return words.size() > i && strcasecmp(words[i].c_str(), name) == 0; };
    if (is(0, "AUTH") || is(0, "USER") || is(0, "USERS") || is(0, "ACL")) {
        return true;
    }
    for (size_t i = 1; i < words.size(); i++) {
        if (is(0, "HELLO") && is(i, "AUTH")) {
            return true;
        }
    }
    if (is(0, "CONFIG") && is(1, "SET")) {
        for (size_t i = 2; i < words.size(); i += 2) {
            std::string name = words[i];
            for (char &ch : name) {
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            }
            for (const char *word : {"pass", "secret", "key", "user"}) {
                if (name.find(word) != std::string::npos) {
                    return true;
                }
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Interactive mode

// The option words of a command, read from its syntax in the reference:
// every word in capitals but the command's own name ("REPLICATE", "ASYNC").
std::vector<std::string> optionWords(const tarnex::CommandDoc &doc) {
    std::vector<std::string> out;
    std::string_view syn = doc.syntax;
    size_t i = 0;
    bool first = true;
    while (i < syn.size()) {
        while (i < syn.size() && !isalpha(static_cast<unsigned char>(syn[i]))) {
            i++;
        }
        size_t b = i;
        while (i < syn.size() && (isalnum(static_cast<unsigned char>(syn[i])) || syn[i] == '-' || syn[i] == '_')) {
            i++;
        }
        std::string_view w = syn.substr(b, i - b);
        bool upper = w.size() >= 2;
        for (char ch : w) {
            upper = upper && !islower(static_cast<unsigned char>(ch));
        }
        if (upper && !first && std::find(out.begin(), out.end(), w) == out.end()) {
            out.emplace_back(w);
        }
        first = first && w.empty();
    }
    return out;
}

std::vector<std::string> g_candidates;

char *completionGenerator(const char *text, int state) {
    static size_t next;
    if (state == 0) {
        next = 0;
    }
    size_t len = strlen(text);
    while (next < g_candidates.size()) {
        const std::string &name = g_candidates[next++];
        if (strncasecmp(name.c_str(), text, len) == 0) {
            // Completed in the case the user started typing in.
            std::string word = name;
            if (len > 0 && islower(static_cast<unsigned char>(text[0]))) {
                for (char &c : word) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
            }
            return strdup(word.c_str());
        }
    }
    return nullptr;
}

// The first word completes to a command name, later words to the options of
// that command.
char **completeCommand(const char *text, int start, int /*end*/) {
    rl_attempted_completion_over = 1;
    g_candidates.clear();
    if (start == 0) {
        for (const tarnex::CommandDoc &d : tarnex::commandDocs()) {
            g_candidates.emplace_back(d.name);
        }
    } else {
        std::string_view line(rl_line_buffer, static_cast<size_t>(start));
        size_t b = line.find_first_not_of(" \t");
        size_t e = line.find_first_of(" \t", b);
        if (b == std::string_view::npos) {
            return nullptr;
        }
        const tarnex::CommandDoc *doc = tarnex::findCommandDoc(line.substr(b, e - b));
        if (doc == nullptr) {
            return nullptr;
        }
        g_candidates = optionWords(*doc);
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

// Ctrl-C at the prompt: 1 after a first one dropped the line, 2 to quit.
int g_prompt_interrupts = 0;
bool g_line_dropped = false;

// The line editor's input: one byte from the terminal. An interrupt drops
// the line being typed (the editor gets a newline, and the line is thrown
// away) or, when the last key was an interrupt too, ends input.
int promptGetc(FILE *) {
    // The editor leaves the terminal's interrupt key on, and its own signal
    // handling ends the line; with it off, Ctrl-C arrives here as a byte.
    // The editor puts the terminal back as it was when the line is done, so
    // a running command is still interrupted by a signal.
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ISIG) != 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    while (true) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1 && c != 3) {
            g_prompt_interrupts = 0;
            return c;
        }
        if (n == 0 || (n == -1 && errno != EINTR)) {
            return EOF;
        }
        if (n == -1 && g_interrupts == 0) {
            continue;  // another signal
        }
        g_interrupts = 0;
        if (++g_prompt_interrupts >= 2) {
            return EOF;
        }
        // The editor submits the line; interactive() drops it.
        g_line_dropped = true;
        (void)!write(STDOUT_FILENO, "^C", 2);
        return '\n';
    }
}

int interactive(cliSession &s) {
    // Set before the editor's first use, which reads them: the editor's own
    // signal handling would end the line on an interrupt.
    rl_catch_signals = 0;
    rl_getc_function = promptGetc;
    std::string hist = historyPath();
    using_history();
    if (!hist.empty()) {
        read_history(hist.c_str());
    }
    rl_attempted_completion_function = completeCommand;
    catchInterrupts();
    std::string prompt = s.cfg.endpoint.text() + "> ";
    int status = 0;
    while (true) {
        char *line = readline(prompt.c_str());
        if (line == nullptr) {
            printf("\n");
            break;
        }
        std::string text = line;
        free(line);
        if (g_line_dropped) {
            g_line_dropped = false;
            printf("(Ctrl-C again or quit to leave)\n");
            continue;
        }
        std::vector<std::string> words;
        if (!splitLine(text, words)) {
            fprintf(stderr, "(error) unbalanced quotes\n");
            continue;
        }
        if (words.empty()) {
            continue;
        }
        // A password or a secret never reaches the history file.
        if (!holdsSecret(words)) {
            add_history(text.c_str());
            if (!hist.empty()) {
                write_history(hist.c_str());
            }
        }
        if (isQuit(words)) {
            break;
        }
        if (isAuth(words) && words.size() <= 2) {
            // AUTH alone (or AUTH user) asks for the password without
            // showing it, and keeps the login for reconnects.
            std::string pw;
            if (!readSecret("password: ", &pw)) {
                continue;
            }
            std::string user = words.size() == 2 ? words[1] : "";
            words.push_back(pw);
            if (runCommand(s, words)) {
                s.client.setLogin(user, pw);
                status = 0;
            } else {
                status = CLI_EXIT_ERROR;
            }
            continue;
        }
        status = runCommand(s, words) ? 0 : CLI_EXIT_ERROR;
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
