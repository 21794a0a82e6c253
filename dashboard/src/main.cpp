// tarnex-dashboard: metrics and a live web view of a tarnex cluster.
//
// Polls the nodes it is given (and those they name) and serves
//   /            the web dashboard (assets built into the binary)
//   /metrics     every figure in the text exposition format for monitoring
//   /api/state   the page's JSON
//   /api/queue, /api/job       a queue's first jobs, one job's fields
//   /api/session, /api/action  whether actions are allowed, and the actions
// It runs as its own process, so the nodes pay only for the polls.
//
// Actions change data, so they are off unless --allow-actions is given, and
// each must come from the page itself: a POST with a JSON body (which no
// other site can send without the preflight this server never grants), the
// token the page got from /api/session, and an Origin naming this server.
// Host must be an address literal, localhost, or a name given with
// --allow-host, so that a site whose name was pointed at this address
// cannot read the token, nor job bodies (/api/queue, /api/job), either.

#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <tarnex/client.h>

#include "../../tools/common/cmdline.h"
#include "actions.h"
#include "assets.h"
#include "node_client.h"
#include "poller.h"
#include "render.h"

namespace {

// Shared by the signal handler, the poll thread and main, hence atomic.
std::atomic<bool> g_stop{false};
httplib::Server *g_server = nullptr;

void onSignal(int) {
    g_stop.store(true);
    if (g_server) {
        g_server->stop();
    }
}

const char *USAGE =
    "Usage: tarnex-dashboard [options]\n"
    "\n"
    "Polls tarnex nodes and serves a live dashboard, /metrics for monitoring,\n"
    "and /api/state (JSON).\n"
    "\n"
    "Options:\n"
    "  --nodes HOST:PORT,...  nodes to poll; the others are found with HELLO\n"
    "                         (default 127.0.0.1:7711)\n"
    "  --no-discover          poll only the nodes given\n"
    "  --interval SECONDS     time between polls (default 1)\n"
    "  --bind ADDRESS         address to serve on (default 127.0.0.1)\n"
    "  --port PORT            port to serve on (default 7790)\n"
    "  --password-file FILE   password for the nodes' AUTH, read from FILE\n"
    "  --user NAME            log in to the nodes as this user (with --password-file)\n"
    "  --allow-actions        let the page send dead letters back, remove jobs,\n"
    "                         and pause and resume queues\n"
    "  --allow-host NAME      a host name the page may be reached by, besides\n"
    "                         addresses and localhost (repeatable)\n"
    "  --timeout SECONDS      connect and reply time-out per node (default 2)\n"
    "  -h, --help             this text\n"
    "  -v, --version          the version\n";

void printUsage(FILE *out) { std::fputs(USAGE, out); }

const cmdline::Program PROGRAM = {.name = "tarnex-dashboard", .usage = printUsage};

[[noreturn]] void usageError(const std::string &why) { cmdline::usageError(PROGRAM, why); }

// Splits at the last colon, so "[::1]:7711" gives host "::1" and port 7711. On failure out is left
// as it was.
bool parseHostPort(const std::string &word, std::pair<std::string, int> &out) {
    size_t colon = word.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == word.size()) {
        return false;
    }
    char *end = nullptr;
    long port = std::strtol(word.c_str() + colon + 1, &end, 10);
    // strtol stops at the first character that is no digit, so "77x" fails on the leftover x. A
    // number too big for a long comes back as the largest long and fails the range check.
    if (*end != '\0' || port < 1 || port > 65535) {
        return false;
    }
    std::string host = word.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    out = {host, static_cast<int>(port)};
    return true;
}

// Only the first line counts. Blanks and a CR at its end are dropped, so "abc \r" becomes "abc",
// while leading blanks are kept. If nothing is left the program exits, rather than go on with no
// password.
std::string readPasswordFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "tarnex-dashboard: can't read the password file %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    std::string pw;
    std::getline(in, pw);
    while (!pw.empty() && (pw.back() == '\r' || pw.back() == ' ' || pw.back() == '\t')) {
        pw.pop_back();
    }
    if (pw.empty()) {
        std::fprintf(stderr, "tarnex-dashboard: the password file %s is empty\n", path.c_str());
        std::exit(1);
    }
    return pw;
}

std::string randomToken() {
    unsigned char bytes[24];
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(bytes), sizeof bytes)) {
        std::fprintf(stderr, "tarnex-dashboard: can't read /dev/urandom for the action token\n");
        std::exit(1);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool equalInConstantTime(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The host part of a Host header ("name:port", "[v6]:port").
std::string hostName(const std::string &host) {
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        return end == std::string::npos ? host : host.substr(1, end - 1);
    }
    size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

bool isAddressLiteral(const std::string &name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

struct Guard {
    bool allow_actions = false;
    std::vector<std::string> allowed_hosts;
    std::string token;

    bool hostAllowed(const httplib::Request &req) const {
        std::string name = hostName(req.get_header_value("Host"));
        if (name.empty()) {
            return false;
        }
        if (name == "localhost" || isAddressLiteral(name)) {
            return true;
        }
        return std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end();
    }
    // Why an action request is refused, or empty when it may run.
    std::string refuse(const httplib::Request &req) const {
        if (!allow_actions) {
            return "actions are off: start the dashboard with --allow-actions";
        }
        if (!hostAllowed(req)) {
            return "this host name is not one the dashboard serves (see --allow-host)";
        }
        std::string origin = req.get_header_value("Origin");
        if (origin != "http://" + req.get_header_value("Host")) {
            return "the request does not come from the dashboard's page";
        }
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            return "an action is a JSON request";
        }
        if (!equalInConstantTime(req.get_header_value("X-Tarnex-Token"), token)) {
            return "the action token is missing or stale: reload the page";
        }
        return "";
    }
};

void replyJson(httplib::Response &res, int status, const nlohmann::json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    res.set_header("Cache-Control", "no-store");
}

struct Options {
    dash::PollerOptions poller;
    Guard guard;
    std::string bind = "127.0.0.1";
    int port = 7790;
};

// Parses the command line; a usage error exits 2, --help and --version 0.
Options parseOptions(int argc, char **argv) {
    Options o;
    dash::PollerOptions &opts = o.poller;
    Guard &guard = o.guard;
    std::string nodes = "127.0.0.1:7711";
    enum : int { OPT_NODES = 256, OPT_NO_DISCOVER, OPT_INTERVAL, OPT_TIMEOUT, OPT_BIND, OPT_PORT, OPT_PASSWORD_FILE,
                 OPT_USER, OPT_ALLOW_ACTIONS, OPT_ALLOW_HOST };
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"nodes", required_argument, nullptr, OPT_NODES},
        {"no-discover", no_argument, nullptr, OPT_NO_DISCOVER},
        {"interval", required_argument, nullptr, OPT_INTERVAL},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"bind", required_argument, nullptr, OPT_BIND},
        {"port", required_argument, nullptr, OPT_PORT},
        {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
        {"user", required_argument, nullptr, OPT_USER},
        {"allow-actions", no_argument, nullptr, OPT_ALLOW_ACTIONS},
        {"allow-host", required_argument, nullptr, OPT_ALLOW_HOST},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+:hv", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
            printUsage(stdout);
            std::exit(0);
        case 'v':
            std::fputs(tarnex::versionLine("dashboard").c_str(), stdout);
            std::exit(0);
        case OPT_NODES:
            nodes = optarg;
            break;
        case OPT_NO_DISCOVER:
            opts.discover = false;
            break;
        case OPT_INTERVAL:
            opts.interval = cmdline::decimal(PROGRAM, "--interval", optarg, 0.001, 86400, "seconds above 0");
            break;
        case OPT_TIMEOUT:
            opts.timeout = cmdline::decimal(PROGRAM, "--timeout", optarg, 0.001, 86400, "seconds above 0");
            break;
        case OPT_BIND:
            o.bind = optarg;
            break;
        case OPT_PORT:
            o.port = static_cast<int>(cmdline::number(PROGRAM, "--port", optarg, 1, 65535, "a port from 1 to 65535"));
            break;
        case OPT_PASSWORD_FILE:
            opts.password = readPasswordFile(optarg);
            break;
        case OPT_USER:
            opts.user = optarg;
            if (opts.user.empty()) {
                usageError("--user needs a user name");
            }
            break;
        case OPT_ALLOW_ACTIONS:
            guard.allow_actions = true;
            break;
        case OPT_ALLOW_HOST:
            guard.allowed_hosts.push_back(optarg);
            break;
        default:
            cmdline::badOption(PROGRAM, c, argv);
        }
    }
    if (optind < argc) {
        usageError(std::string("unexpected argument ") + argv[optind]);
    }
    std::stringstream list(nodes);
    std::string word;
    while (std::getline(list, word, ',')) {
        std::pair<std::string, int> hp;
        if (!parseHostPort(word, hp)) {
            usageError("--nodes wants HOST:PORT words separated by commas, not '" + word + "'");
        }
        opts.seeds.push_back(hp);
    }
    if (opts.seeds.empty()) {
        usageError("--nodes names no node");
    }
    if (!opts.user.empty() && opts.password.empty()) {
        usageError("--user needs --password-file");
    }
    if (guard.allow_actions) {
        guard.token = randomToken();
    }
    return o;
}

// Refuses a request whose Host another site could have pointed here.
bool refuseForeignHost(const Guard &guard, const httplib::Request &req, httplib::Response &res) {
    if (guard.hostAllowed(req)) {
        return false;
    }
    replyJson(res, 403, {{"error", "this host name is not one the dashboard serves (see --allow-host)"}});
    return true;
}

// The page's requests beyond its state: the session, a queue's first jobs,
// a job, and the actions.
void serveRequests(httplib::Server &http, const dash::Poller &poller, dash::Operator &op, const Guard &guard) {
    http.Get("/api/session", [&guard](const httplib::Request &req, httplib::Response &res) {
        if (refuseForeignHost(guard, req, res)) {
            return;
        }
        nlohmann::json body = {{"actions", guard.allow_actions}};
        if (guard.allow_actions) {
            body["token"] = guard.token;
        }
        replyJson(res, 200, body);
    });
    // Job bodies are the users' data: only for a page this dashboard served.
    http.Get("/api/queue", [&](const httplib::Request &req, httplib::Response &res) {
        if (refuseForeignHost(guard, req, res)) {
            return;
        }
        try {
            int count = 10;
            if (req.has_param("count")) {
                count = std::atoi(req.get_param_value("count").c_str());
            }
            replyJson(res, 200, op.firstJobs(*poller.snapshot(), req.get_param_value("name"), count));
        } catch (const dash::RequestError &e) {
            replyJson(res, e.status, {{"error", e.what()}});
        }
    });
    http.Get("/api/job", [&](const httplib::Request &req, httplib::Response &res) {
        if (refuseForeignHost(guard, req, res)) {
            return;
        }
        try {
            replyJson(res, 200, op.showJob(*poller.snapshot(), req.get_param_value("id")));
        } catch (const dash::RequestError &e) {
            replyJson(res, e.status, {{"error", e.what()}});
        }
    });
    http.Post("/api/action", [&](const httplib::Request &req, httplib::Response &res) {
        std::string why = guard.refuse(req);
        if (!why.empty()) {
            replyJson(res, 403, {{"error", why}});
            return;
        }
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        try {
            nlohmann::json done = op.act(*poller.snapshot(), body);
            std::printf("tarnex-dashboard: action from %s: %s\n", req.remote_addr.c_str(),
                        done["text"].get<std::string>().c_str());
            std::fflush(stdout);
            replyJson(res, 200, done);
        } catch (const dash::RequestError &e) {
            replyJson(res, e.status, {{"error", e.what()}});
        }
    });
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parseOptions(argc, argv);
    const dash::PollerOptions &opts = o.poller;
    dash::Poller poller(opts, dash::connectNode);
    httplib::Server http;
    g_server = &http;
    // The largest request the page sends is an action naming 100 job IDs.
    http.set_payload_max_length(64 * 1024);

    for (const dash::Asset &a : dash::assets()) {
        std::string path = std::string(a.name) == "index.html" ? "/" : "/" + std::string(a.name);
        http.Get(path, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string(a.data, a.size), a.mime);
            res.set_header("Cache-Control", "no-cache");
        });
    }
    // One rendering per poll, however many scrapes come in between.
    std::mutex metrics_mutex;
    uint64_t metrics_generation = 0;
    auto metrics_text = std::make_shared<const std::string>();
    http.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
        auto snap = poller.snapshot();
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard<std::mutex> lock(metrics_mutex);
            if (metrics_generation != snap->generation || snap->generation == 0) {
                metrics_text = std::make_shared<const std::string>(dash::renderMetrics(*snap));
                metrics_generation = snap->generation;
            }
            text = metrics_text;
        }
        res.set_content(*text, "text/plain; version=0.0.4; charset=utf-8");
    });
    http.Get("/api/state", [&poller](const httplib::Request &, httplib::Response &res) {
        res.set_content(dash::renderState(*poller.snapshot()), "application/json");
        res.set_header("Cache-Control", "no-store");
    });

    dash::Operator op(dash::connectNode, opts.user, opts.password, opts.timeout);
    serveRequests(http, poller, op, o.guard);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    // SO_REUSEADDR alone, as the server binds: the library's default of
    // SO_REUSEPORT refuses a port whose last connections are in TIME_WAIT,
    // and would let a second dashboard share the port without a word.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (!http.bind_to_port(o.bind, o.port)) {
        std::fprintf(stderr, "tarnex-dashboard: can't listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    // The first poll before the first page, so nothing starts out empty.
    poller.pollOnce();
    std::thread poll_thread([&poller] { poller.run(g_stop); });
    std::printf("tarnex-dashboard: serving http://%s:%d/ for %zu node(s), polling every %gs%s\n", o.bind.c_str(),
                o.port, opts.seeds.size(), opts.interval, o.guard.allow_actions ? ", actions allowed" : "");
    std::fflush(stdout);
    http.listen_after_bind();
    g_stop.store(true);
    poll_thread.join();
    return 0;
}
