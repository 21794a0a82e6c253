// The command reference shared by tarnex-cli's help and docs/commands.md.
#include "tarnex/commands.h"

#include <strings.h>

#include <cstring>

namespace tarnex {

namespace {

// Holds the command reference as two constant tables and offers it in two ways: looked up by name,
// or rendered as one Markdown page. The tables are tied together by text: a command's group must
// equal the first string of an entry here. commandsMarkdown walks the groups in this order and,
// inside each, the commands in their table order, passing the longer fields to appendField. The
// lookup ignores groups altogether. Nothing is changed at run time, so the views and pointers
// handed out stay valid for the life of the program.
const CommandGroup kGroups[] = {
    {"jobs", "Jobs"},
    {"queues", "Queues"},
    {"cluster", "Cluster"},
    {"server", "Connection and server"},
    {"admin", "Administration"},
};

// The initializers must name the fields in the order the struct declares them, as C++20 requires.
// Literals split over several source lines join into one string, so a line break in the output
// needs an explicit \n, and a space at a join has to be written out. In options, reply and errors
// each \n starts a new list item; syntax has to stay a single line. A field left out must still
// end up as an empty string and not null, because appendField reads its first character. An entry
// whose group matches no group is found by name but does not appear in the Markdown.
const CommandDoc kCommands[] = {
    // --- jobs
    {.name = "ADDJOB", .group = "jobs",
     .syntax = "ADDJOB queue body timeout [REPLICATE count] [DELAY sec] [RETRY sec] [TTL sec] [MAXLEN count] [ASYNC] "
               "[PRIORITY level] [MAXDELIVERIES count] [DEADLETTER queue] [BACKOFF [MAXRETRY sec]]",
     .summary = "Add a job to a queue; answers once the requested number of nodes hold a copy.",
     .options = "timeout: milliseconds to wait for the copies (0: without limit)\n"
                "REPLICATE count: nodes holding a copy, 1 to 65535 (default: the cluster size, at most 3)\n"
                "DELAY sec: queue the job only after this many seconds (default 0)\n"
                "RETRY sec: queue the job again if not acknowledged within this period (default TTL/10, "
                "1 to 300; 0: at most once, needs REPLICATE 1 in a cluster)\n"
                "TTL sec: the job's time to live (default 86400)\n"
                "MAXLEN count: refuse the job when the queue already holds count jobs\n"
                "ASYNC: answer at once and replicate in the background\n"
                "PRIORITY level: 0 (most urgent) to 9; GETJOB serves the most urgent level first, oldest first "
                "within a level (default 5)\n"
                "MAXDELIVERIES count: 1 to 65535 deliveries at most; a delivery is the first one, each "
                "additional delivery and each NACK (the counters of GETJOB WITHCOUNTERS). The re-queue that would "
                "exceed the limit moves the job to its DEADLETTER queue, or removes it everywhere when it has none\n"
                "DEADLETTER queue: where the job goes at its limit or when failed with DEADLETTER (the same job, "
                "ID, body and TTL)\n"
                "BACKOFF: the k-th re-delivery, and a NACK, wait RETRY * 2^(k-1) seconds (with the usual jitter), "
                "at most MAXRETRY\n"
                "MAXRETRY sec: the cap of BACKOFF (default TTL/10)",
     .reply = "status: the 40-character job ID",
     .errors = "NOREPL: not enough reachable nodes, or the copies were not made before the timeout\n"
               "PAUSED: the queue is paused for input\n"
               "MAXLEN: the queue is longer than MAXLEN\n"
               "LEAVING: this node is leaving the cluster\n"
               "OOM: over the memory limit\n"
               "ERR: a bad option or value (DELAY not below TTL, RETRY 0 without REPLICATE 1, MAXRETRY without "
               "BACKOFF, BACKOFF with RETRY 0, DEADLETTER naming the job's own queue, ...)\n"
               "NOREPL: with PRIORITY, MAXDELIVERIES, DEADLETTER or BACKOFF, too few reachable nodes of a version "
               "that reads such jobs"},
    {.name = "GETJOB", .group = "jobs",
     .syntax = "GETJOB [NOHANG] [TIMEOUT ms] [COUNT count] [WITHCOUNTERS] FROM queue [queue ...]",
     .summary = "Fetch jobs from the first of the queues that has any, waiting for one if none has.",
     .options = "NOHANG: do not wait; answer nil when no queue has a job\n"
                "TIMEOUT ms: wait at most this long (default 0: without limit)\n"
                "COUNT count: up to this many jobs (default 1)\n"
                "WITHCOUNTERS: add the job's nacks and additional-deliveries counters",
     .reply = "array of jobs, each [queue, id, body] (with WITHCOUNTERS also \"nacks\", n, "
              "\"additional-deliveries\", n); nil at the timeout or with NOHANG",
     .errors = "LEAVING: this node is leaving the cluster"},
    {.name = "ACKJOB", .group = "jobs", .syntax = "ACKJOB id [id ...]",
     .summary = "Acknowledge jobs as processed; the acknowledgement reaches every node holding a copy.",
     .reply = "integer: the jobs known here and not yet acknowledged",
     .errors = "BADID: a malformed job ID (nothing is done)"},
    {.name = "FASTACK", .group = "jobs", .syntax = "FASTACK id [id ...]",
     .summary = "Acknowledge and delete jobs everywhere at once, best effort.",
     .reply = "integer: the jobs known here", .errors = "BADID: a malformed job ID (nothing is done)"},
    {.name = "NACK", .group = "jobs", .syntax = "NACK id [id ...] [DELAY sec]",
     .summary = "Put jobs back in their queue, counting a negative acknowledgement: at once, or after the "
                "delay (a job with BACKOFF and no DELAY waits its back-off period). A job at its MAXDELIVERIES "
                "limit goes to its dead-letter queue instead, or is removed.",
     .options = "DELAY sec: queue the jobs again after this many seconds (0: at once)",
     .reply = "integer: the jobs queued, planned, dead-lettered or removed",
     .errors = "BADID: a malformed job ID\nOOM: over the memory limit\nERR: a bad DELAY"},
    {.name = "DEADLETTER", .group = "jobs", .syntax = "DEADLETTER id [id ...]",
     .summary = "Fail jobs that can never succeed: each goes to its dead-letter queue now, whatever its count, "
                "or is removed everywhere when it has none.",
     .reply = "integer: the jobs dead-lettered or removed (not those dead-lettered already)",
     .errors = "BADID: a malformed job ID (nothing is done)"},
    {.name = "REDRIVE", .group = "jobs", .syntax = "REDRIVE id [id ...] | REDRIVE QUEUE queue [COUNT count]",
     .summary = "Send dead-lettered jobs back to the queue they came from, their delivery count reset: the "
                "jobs named, or the first count (default all) of a dead-letter queue.",
     .reply = "integer: the jobs sent back",
     .errors = "BADID: a malformed job ID (nothing is done)\nERR: a bad COUNT"},
    {.name = "WORKING", .group = "jobs", .syntax = "WORKING id",
     .summary = "Postpone the job's next delivery by one retry period while it is being worked on.",
     .reply = "integer: the seconds gained (the retry period)",
     .errors = "BADID: a malformed job ID\nNOJOB: the job is not known here\n"
               "TOOLATE: half of the job's time to live has passed"},
    {.name = "ENQUEUE", .group = "jobs", .syntax = "ENQUEUE id [id ...]",
     .summary = "Queue jobs that are not queued, at once.",
     .reply = "integer: the jobs queued", .errors = "BADID: a malformed job ID\nOOM: over the memory limit"},
    {.name = "DEQUEUE", .group = "jobs", .syntax = "DEQUEUE id [id ...]",
     .summary = "Take queued jobs out of their queue (they come back after their retry period).",
     .reply = "integer: the jobs taken out", .errors = "BADID: a malformed job ID"},
    {.name = "SHOW", .group = "jobs", .syntax = "SHOW id",
     .summary = "Every field of one job.",
     .reply = "array of name/value pairs: id, queue, state, repl, ttl, ctime, delay, retry, nacks, "
              "additional-deliveries, nodes-delivered, nodes-confirmed, next-requeue-within, next-awake-within, "
              "body; then, for a job with PRIORITY, MAXDELIVERIES, DEADLETTER or BACKOFF: priority, "
              "max-deliveries, deliveries, dead-letter, backoff, max-retry, next-delivery-at (Unix ms), and "
              "while dead-lettered dead-lettered-from, dead-letter-reason (max-deliveries or failed), "
              "dead-lettered-at (Unix ms), each only when it applies; nil when the job is not known here",
     .errors = "BADID: a malformed job ID"},
    {.name = "DELJOB", .group = "jobs", .syntax = "DELJOB id [id ...]",
     .summary = "Delete jobs from this node only (other nodes keep their copies).",
     .reply = "integer: the jobs removed", .errors = "BADID: a malformed job ID (nothing is removed)"},
    {.name = "JSCAN", .group = "jobs",
     .syntax = "JSCAN [cursor] [COUNT n] [BUSYLOOP] [QUEUE name] [STATE name ...] [REPLY ID|ALL]",
     .summary = "Iterate over this node's jobs with filters; repeat with the returned cursor until it is 0.",
     .options = "COUNT n: about this many jobs a call (default 100)\nBUSYLOOP: scan to the end in one call\n"
                "QUEUE name: only jobs of this queue\n"
                "STATE name: only jobs in this state (wait-repl, active, queued, acked); repeatable\n"
                "REPLY ID|ALL: job IDs (default) or every field as SHOW gives them",
     .reply = "array: [next cursor, array of jobs]",
     .errors = "ERR: invalid state name, REPLY type, cursor or option"},
    {.name = "LOADJOB", .group = "jobs", .syntax = "LOADJOB serialized-job",
     .summary = "Replay a job from the append-only file (refused from clients).",
     .errors = "ERR: LOADJOB is a special command only processed from AOF"},
    // --- queues
    {.name = "QLEN", .group = "queues", .syntax = "QLEN queue",
     .summary = "The number of jobs queued in a queue on this node.",
     .reply = "integer (0 for a queue that does not exist)"},
    {.name = "QPEEK", .group = "queues", .syntax = "QPEEK queue count",
     .summary = "The oldest count jobs of a queue (the newest, newest first, for a negative count), "
                "without delivering them.",
     .reply = "array of jobs, each [queue, id, body]", .errors = "ERR: count is not an integer"},
    {.name = "QSTAT", .group = "queues", .syntax = "QSTAT queue",
     .summary = "Every statistic of one queue.",
     .reply = "array of name/value pairs: name, len, age, idle, blocked, import-from, import-rate, jobs-in, "
              "jobs-out, pause; then, once the queue has seen a job with PRIORITY, MAXDELIVERIES, DEADLETTER "
              "or BACKOFF: dead-lettered, removed-at-limit, backed-off (counted on this node) and "
              "dead-letter-queues (the names its jobs give); nil when the queue does not exist"},
    {.name = "QSCAN", .group = "queues",
     .syntax = "QSCAN [cursor] [COUNT n] [BUSYLOOP] [MINLEN n] [MAXLEN n] [IMPORTRATE n]",
     .summary = "Iterate over this node's queues with filters; repeat with the returned cursor until it is 0.",
     .options = "COUNT n: about this many queues a call (default 100)\nBUSYLOOP: scan to the end in one call\n"
                "MINLEN n: only queues of at least n jobs\nMAXLEN n: only queues of at most n jobs\n"
                "IMPORTRATE n: only queues importing at least n jobs a second",
     .reply = "array: [next cursor, array of queue names]", .errors = "ERR: invalid cursor or option"},
    {.name = "PAUSE", .group = "queues", .syntax = "PAUSE queue option [option ...]",
     .summary = "Pause a queue for input, output or both, here or (with BCAST) on every node.",
     .options = "in: refuse new jobs\nout: deliver no job\nall: both\nnone: neither\n"
                "state: only report the state\nbcast: send the resulting state to every node",
     .reply = "status: the state, none, in, out or all", .errors = "ERR: syntax error (an unknown option)"},
    // --- cluster
    {.name = "HELLO", .group = "cluster", .syntax = "HELLO",
     .summary = "The nodes of the cluster with their addresses and a priority each, for clients.",
     .reply = "array: 1, this node's ID, then [id, ip, port, priority] per node (lower priority is better)"},
    {.name = "CLUSTER", .group = "cluster",
     .syntax = "CLUSTER MEET ip port | NODES | MYID | INFO | SAVECONFIG | FORGET id | RESET [HARD|SOFT] | "
               "LEAVING [yes|no]",
     .summary = "Join, list, describe and leave the cluster.",
     .options = "MEET ip port: introduce a node\nNODES: one line per known node\nMYID: this node's ID\n"
                "INFO: the cluster's state and counters\nSAVECONFIG: write the node configuration file\n"
                "FORGET id: drop a node (for 60 seconds)\nRESET [HARD|SOFT]: forget every node and job\n"
                "LEAVING [yes|no]: report or set whether this node is leaving",
     .reply = "status +OK, or the bulk text asked for",
     .errors = "ERR: wrong subcommand or number of arguments, invalid address, unknown node"},
    // --- connection and server
    {.name = "AUTH", .group = "server", .syntax = "AUTH [username] password",
     .summary = "Authenticate the connection: as the default user with its password alone, or as a named user.",
     .options = "username: a user of the user directive or USER SET (default: the default user, whose "
                "password is requirepass)",
     .reply = "status OK",
     .errors = "ERR: invalid password or username-password pair, or no password is set (a failed attempt is "
               "answered after a growing delay, and the connection is closed after five)"},
    {.name = "PING", .group = "server", .syntax = "PING [message]",
     .summary = "Check the connection.", .reply = "status PONG, or the message as a bulk string"},
    {.name = "INFO", .group = "server", .syntax = "INFO [section]",
     .summary = "The server's state and statistics as \"field:value\" lines in sections.",
     .options = "section: server, clients, memory, jobs, queues, persistence, stats, cpu, commandstats, "
                "all or default",
     .reply = "bulk text"},
    {.name = "TIME", .group = "server", .syntax = "TIME",
     .summary = "The server's clock.", .reply = "array: [Unix seconds, microseconds]"},
    {.name = "COMMAND", .group = "server", .syntax = "COMMAND [COUNT | INFO name ...]",
     .summary = "The server's command table.", .reply = "array of [name, arity, flags, 0, 0, 0], or a count"},
    {.name = "CLIENT", .group = "server",
     .syntax = "CLIENT LIST | KILL ... | SETNAME name | GETNAME | PAUSE ms | REPLY ON|OFF|SKIP",
     .summary = "List, name, kill and pause client connections.",
     .reply = "depends on the subcommand", .errors = "ERR: syntax error, no such client"},
    // --- administration
    {.name = "CONFIG", .group = "admin", .syntax = "CONFIG GET pattern | SET name value | REWRITE | RESETSTAT",
     .summary = "Read and change the configuration at run time.",
     .reply = "array of name/value pairs for GET; status OK otherwise",
     .errors = "ERR: unknown or unsupported parameter, invalid value"},
    {.name = "SLOWLOG", .group = "admin", .syntax = "SLOWLOG GET [count] | LEN | RESET",
     .summary = "The log of commands slower than slowlog-log-slower-than."},
    {.name = "LATENCY", .group = "admin",
     .syntax = "LATENCY LATEST | HISTORY event | RESET [event ...] | GRAPH event | DOCTOR",
     .summary = "The latency monitor's samples (when latency-monitor-threshold is set)."},
    {.name = "BGREWRITEAOF", .group = "admin", .syntax = "BGREWRITEAOF",
     .summary = "Compact the append-only file in the background.", .reply = "status"},
    {.name = "DEBUG", .group = "admin", .syntax = "DEBUG subcommand [argument ...]",
     .summary = "Debugging aids for operators and tests (FLUSHALL, SLEEP, LOADAOF, ...)."},
    {.name = "MONITOR", .group = "admin", .syntax = "MONITOR",
     .summary = "Stream every command the server executes, until the connection closes."},
    {.name = "USER", .group = "admin",
     .syntax = "USER SET name [password pw | hash stored] [groups list] [queues pattern ...] | DEL name | LIST | WHOAMI",
     .summary = "Manage the named users and their rights.",
     .options = "SET: create (a password or hash is needed) or change a user; fields not given stay\n"
                "groups list: comma-separated produce, consume, inspect, administer, dangerous or all\n"
                "queues pattern ...: glob patterns of the queues its job commands may reach (default *)\n"
                "DEL: remove a user\n"
                "LIST: every user with its groups and queue patterns (never a password)\n"
                "WHOAMI: the user of this connection",
     .reply = "SET: status OK; DEL: integer 1 or 0; LIST: array of bulk lines; WHOAMI: bulk name",
     .errors = "NOPERM: SET and DEL need every group (all), LIST the administer group\n"
               "ERR: a bad field, a reserved name, or SET of a new user without a password"},
    {.name = "SHUTDOWN", .group = "admin", .syntax = "SHUTDOWN [REWRITE-AOF]",
     .summary = "Stop the server (rewriting the append-only file first with REWRITE-AOF).",
     .reply = "none: the connection closes", .errors = "ERR: Errors trying to SHUTDOWN. Check logs."},
};

// Writes one field of a command as a Markdown list item at the end of out, in one of two forms.
// ACKJOB's single error becomes "- Errors: BADID: a malformed job ID (nothing is done)", while
// ENQUEUE's two become "- Errors:" followed by an indented item for BADID and one for OOM. The
// text is copied as it is, with no Markdown escaping.
void appendField(std::string &out, const char *title, const char *text) {
    // An empty field leaves no trace, not even its title, so commands without options or listed
    // errors get no hollow entry. The test reads through the pointer, so text must not be null.
    if (*text == '\0') {
        return;
    }
    std::string_view t = text;
    // Options take the nested form even with a single line, so that each option is an item of its
    // own: NACK's one DELAY line still stands below "- Options:". The title is wrapped in a
    // string_view to compare its characters; two bare pointers would compare addresses.
    if (t.find('\n') == std::string_view::npos && std::string_view(title) != "Options") {
        out += std::string("- ") + title + ": " + text + "\n";
        return;
    }
    // The title stands alone on its line here, and the two spaces before each item below make
    // Markdown nest the items under it.
    out += std::string("- ") + title + ":\n";
    // Takes one line off the front of t in each round until nothing is left. A newline at the very
    // end adds no item, but two in a row would give an item with no text.
    while (!t.empty()) {
        size_t eol = t.find('\n');
        out += "  - ";
        // When no newline is left eol is npos, and substr then takes everything up to the end, so
        // the last line needs no case of its own.
        out += t.substr(0, eol);
        out += "\n";
        // The last line has to be singled out here: npos + 1 wraps to 0, so substr would return
        // the same text again and the loop would never end. Otherwise the step skips the newline
        // itself.
        t = eol == std::string_view::npos ? std::string_view() : t.substr(eol + 1);
    }
}

}  // namespace

// A view of the table, not a copy: it stays valid as long as the program runs, and the caller has
// nothing to free. The entries come in table order, which is by group and not alphabetical.
std::span<const CommandDoc> commandDocs() {
    return kCommands;
}

// In the order of the headings in the Markdown, so a listing that walks this span and filters
// commandDocs() by group comes out in the same order as the page.
std::span<const CommandGroup> commandGroups() {
    return kGroups;
}

// Searches the table from the top and ignores case, so "getjob" finds GETJOB. The name must be the
// bare command: "CLUSTER MEET" or a name with a trailing space finds nothing. The result points
// into the table and must not be freed.
const CommandDoc *findCommandDoc(std::string_view name) {
    for (const CommandDoc &c : kCommands) {
        // The lengths are compared first because strncasecmp looks at name.size() characters only:
        // without that test "GET" would match GETJOB, and an empty name would match the first
        // entry. Passing the length also means that name needs no terminating NUL, so a slice of a
        // longer string will do.
        if (name.size() == strlen(c.name) && strncasecmp(name.data(), c.name, name.size()) == 0) {
            return &c;
        }
    }
    // Null is the answer for an unknown name, the empty one included, so callers must test the
    // result before using it.
    return nullptr;
}

// Builds the whole page in memory and returns it; writing it to a file is up to the caller. The
// text depends on nothing but the two tables and the literals here, so repeated calls give
// identical output, which is what makes a comparison with a stored copy possible.
std::string commandsMarkdown() {
    std::string out =
        "# Command reference\n\n"
        "Every command of tarnex-server, by group. This file is generated from the table that\n"
        "`tarnex-cli help` reads (`tarnex-cli --commands-markdown > docs/commands.md`); a test\n"
        "checks that the two agree. Error replies start with their code (`-NOREPL ...`); the\n"
        "client libraries map each code to a typed error.\n";
    for (const CommandGroup &g : kGroups) {
        // The heading is written before any command is looked at, so a group without commands
        // would still show its title. Each heading starts with a newline, which leaves a blank
        // line after whatever came before.
        out += std::string("\n## ") + g.title + "\n";
        for (const CommandDoc &c : kCommands) {
            // The whole command table is passed over once per group, so commands of a group need
            // not stand next to each other to be listed together. The match is exact, case
            // included, and the string_view makes it compare text and not addresses.
            if (std::string_view(c.group) != g.name) {
                continue;
            }
            // The four spaces before the syntax make it a Markdown code block, which keeps its
            // brackets and bars literal; the blank lines around it are needed to set it off from
            // the heading and the summary. Only the first line is indented, so a newline inside
            // syntax would break out of the block.
            out += std::string("\n### ") + c.name + "\n\n    " + c.syntax + "\n\n" + c.summary + "\n\n";
            // The three fields follow the blank line after the summary, which lets Markdown read
            // them as one list. The word "Options" is more than a heading: appendField tests for
            // exactly this text to choose the nested form, so changing it here alone would change
            // the layout of commands with one option.
            appendField(out, "Options", c.options);
            appendField(out, "Reply", c.reply);
            appendField(out, "Errors", c.errors);
        }
    }
    return out;
}

}  // namespace tarnex
