#pragma once
// libtarnex: the C++ client of tarnex-server.
//
// Three layers, each usable alone:
//   - ReplyParser: the incremental, bounded parser of the server's replies
//     (feed bytes, pull complete replies) and appendCommand, the encoder of
//     requests. Every program of the project that reads replies uses it.
//   - Connection: one blocking connection over TCP (plain or TLS) or a Unix
//     socket, with time-outs on connect, read and write, and pipelining
//     (append several requests, flush once, read the replies in order).
//     Its Transport, the socket and TLS session read and written without
//     blocking, can be taken over by callers with an event loop of their own.
//   - Client: typed calls over a connection to the best node of a cluster,
//     found from seed nodes through HELLO; on a connection error it moves to
//     the next node, authenticating on every (re)connect.
//
// The library throws no exceptions: a call answers a Result, which holds
// either its value or an Error whose kind names the server's error code
// (NOREPL, PAUSED, ...) or the local failure (I/O, time-out, protocol).
//
// Thread safety: none of the objects may be used from two threads at once;
// separate objects are independent.
//
// The header is C++20 (std::span, defaulted comparisons): build with
// -std=c++20, as `pkg-config --cflags tarnex` and the CMake package's
// tarnex::client say.

#if __cplusplus < 202002L
#error "tarnex/client.h needs C++20: compile with -std=c++20 (pkg-config --cflags tarnex gives it)"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// OpenSSL's records, opaque here so that callers need not include its headers.
struct ssl_ctx_st;
struct ssl_st;

namespace tarnex {

// The release of tarnex this library belongs to ("1.0-rc1").
const char *libraryVersion();
// The version line every tarnex program prints for --version, in the
// server's form: "Tarnex <program> v=<release> sha=<rev>:<dirty>
// malloc=<allocator> bits=64 build=<id>", with a newline.
std::string versionLine(std::string_view program);

// ---------------------------------------------------------------------------
// Errors and results

enum class ErrorKind : uint8_t {
    None,
    Io,         // connect, read or write failed, or the server closed the connection
    Timeout,    // a connect, read or write time-out passed
    Protocol,   // the server's bytes are not a well-formed reply, or not the expected shape
    Usage,      // the call's arguments cannot be sent (empty ID list, bad endpoint)
    Tls,        // TLS set-up or session failed (bad file, handshake, alert from the server)
    TlsVerify,  // the server's certificate did not verify (chain or name)
    // Error replies, by their first word.
    Err,        // -ERR: a generic error (syntax, range, ...)
    NoRepl,     // -NOREPL: the requested copies could not be made (or in time)
    Paused,     // -PAUSED: the queue refuses input
    MaxLen,     // -MAXLEN: the queue is longer than the MAXLEN given
    Leaving,    // -LEAVING: the node is leaving the cluster
    NoJob,      // -NOJOB: the job is not known to this node
    BadId,      // -BADID: a job ID is malformed
    TooLate,    // -TOOLATE: WORKING after half the job's time to live
    Oom,        // -OOM: the server is over its memory limit
    NoAuth,     // -NOAUTH or a refused AUTH
    NoPerm,     // -NOPERM: the user has no right to the command or the queue
    Misconf,    // -MISCONF: the server cannot write its append-only file
    OtherReply, // an error reply with a code not listed here
};

// The name of a kind as text ("NOREPL", "io", ...).
const char *errorKindName(ErrorKind kind);
// The kind of an error reply's text (without its leading '-').
ErrorKind errorKindOfReply(std::string_view text);

struct Error {
    ErrorKind kind = ErrorKind::None;
    std::string message = {};  // the server's error text, or what failed locally

    bool ok() const { return kind == ErrorKind::None; }
    // True for the kinds after which the connection is unusable.
    bool connectionLost() const {
        return kind == ErrorKind::Io || kind == ErrorKind::Timeout || kind == ErrorKind::Protocol ||
               kind == ErrorKind::Tls || kind == ErrorKind::TlsVerify;
    }
};

// A value or an Error. value() REQUIRES ok(); a call on an error aborts.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {
        if (error_.ok()) {
            std::abort();  // an error result must carry an error
        }
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return checked(); }
    T &value() & { return const_cast<T &>(checked()); }
    T &&value() && { return std::move(const_cast<T &>(checked())); }
    const Error &error() const { return error_; }

private:
    const T &checked() const {
        if (!value_) {
            std::abort();
        }
        return *value_;
    }
    std::optional<T> value_ = {};
    Error error_;
};

// ---------------------------------------------------------------------------
// Replies

enum class ReplyType : uint8_t { Status, Error, Integer, Bulk, Array, Nil };

// A reply owned by the caller. Nil covers the null bulk and the null array
// ("$-1" and "*-1"); null_array tells them apart.
struct Reply {
    ReplyType type = ReplyType::Nil;
    std::string str = {};              // Status, Error, Bulk
    long long integer = 0;        // Integer
    std::vector<Reply> elements = {};  // Array
    bool null_array = false;      // Nil from "*-1"

    bool isError() const { return type == ReplyType::Error; }
    bool isNil() const { return type == ReplyType::Nil; }
};

class ReplyParser;

// A view of a reply inside the parser's buffer: no copy, no allocation.
// Valid until the next call of feed, prepare or next on its parser.
class ReplyView {
public:
    ReplyView() = default;
    ReplyType type() const;
    bool nullArray() const;
    std::string_view str() const;       // Status, Error, Bulk text
    long long integer() const;          // Integer value
    size_t size() const;                // Array: number of elements
    ReplyView at(size_t i) const;       // REQUIRES: i < size(); O(i)
    size_t bytes() const;               // length on the wire of the top-level reply it belongs to
    bool valid() const { return parser_ != nullptr; }
    Reply toReply() const;              // an owning copy

private:
    friend class ReplyParser;
    ReplyView(const ReplyParser *p, uint32_t idx) : parser_(p), idx_(idx) {}
    const ReplyParser *parser_ = nullptr;
    uint32_t idx_ = 0;
};

struct ParserLimits {
    size_t max_line = 64 * 1024;               // a status, error, integer or length line
    long long max_bulk = 512LL * 1024 * 1024;  // one bulk string
    size_t max_depth = 64;                     // nested arrays
    long long max_elements = 1LL << 24;        // elements of one reply, all levels
};

enum class ParseStatus : int8_t { Incomplete, Done, Malformed };

// Incremental reply parser. Bytes go in with feed (or prepare + commit, to
// read from a socket straight into the buffer); complete replies come out
// with next, in order. A reply split anywhere is scanned once: the parser
// remembers the open arrays and continues where the bytes ended. Every
// length is bounded by ParserLimits; past a bound, or on any malformed
// byte, the parser stops for good with Malformed and error() says why.
class ReplyParser {
public:
    explicit ReplyParser(ParserLimits limits = {});

    void feed(std::string_view bytes);
    // Writable room of at least min bytes at the end of the buffer; commit
    // then appends the n bytes written there.
    std::span<char> prepare(size_t min);
    void commit(size_t n);

    // Done: *out views the next complete reply, consumed from the buffer.
    [[nodiscard]] ParseStatus next(ReplyView *out);
    // The same with an owning copy.
    [[nodiscard]] ParseStatus next(Reply *out);

    const std::string &error() const { return error_; }
    size_t buffered() const { return len_ - start_ - done_; }  // bytes not yet returned as replies
    void reset();

private:
    friend class ReplyView;
    struct Node {
        ReplyType type;
        bool null_array;
        uint32_t off;      // text: offset from the reply's first byte
        uint32_t len;
        long long integer; // Integer value, or the Array length
        uint32_t span;     // nodes in this subtree, itself included
    };
    ParseStatus fail(const char *what, size_t at);
    void compact();

    ParserLimits limits_;
    std::vector<char> buf_ = {};
    size_t start_ = 0;  // first byte of the reply being scanned
    size_t pos_ = 0;    // next unscanned byte, from start_
    size_t len_ = 0;    // bytes held
    size_t done_ = 0;   // bytes of the reply last returned, consumed on the next call
    std::vector<Node> nodes_ = {};
    std::vector<std::pair<uint32_t, long long>> open_ = {};  // open arrays: node, elements still due
    std::string error_ = {};
    bool failed_ = false;
};

// Appends one request, as an array of bulk strings, to out.
void appendCommand(std::string &out, std::span<const std::string_view> args);
void appendCommand(std::string &out, std::initializer_list<std::string_view> args);
void appendCommand(std::string &out, const std::vector<std::string> &args);

// ---------------------------------------------------------------------------
// Connections

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 7711;
    std::string unix_path = {};  // non-empty: a Unix socket, host and port unused

    std::string text() const;  // "host:port" or the path
    // "host:port", "[v6]:port", "host" (port 7711) or a path starting with '/'.
    static std::optional<Endpoint> parse(std::string_view text);
    bool operator==(const Endpoint &o) const = default;
};

struct Timeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds read{5000};   // per reply, beyond a blocking command's own time-out
    std::chrono::milliseconds write{5000};
};

// ---------------------------------------------------------------------------
// TLS

// How a connection speaks TLS. With verify_peer (the default) the server's
// certificate must chain to a CA of ca_file or ca_dir (neither set: the
// system's default store), and the name checked against it is server_name,
// else the endpoint's host. An address is checked against the certificate's
// IP entries (subjectAltName IP:...), a name against its DNS names (or its
// common name when it lists none): a server reached by address whose
// certificate names only a host needs server_name set to that host.
// server_name is also sent as SNI (a DNS host is sent when no server_name
// is set; an address never is).
struct TlsOptions {
    bool enabled = false;
    std::string ca_file = {};      // PEM file of CA certificates
    std::string ca_dir = {};       // directory of CA certificates in hashed form
    std::string cert_file = {};    // client certificate (PEM), for servers that ask for one
    std::string key_file = {};     // its private key; empty: the key is in cert_file
    std::string server_name = {};
    bool verify_peer = true;
};

// For the command-line programs, which share their TLS options: the field
// an option sets ("--cacert" ca_file, "--cacert-dir" ca_dir, "--cert"
// cert_file, "--key" key_file, "--sni" server_name), or null for another
// option; and whether any of them is set.
std::string *tlsOptionField(TlsOptions &opts, std::string_view option);
bool tlsFilesGiven(const TlsOptions &opts);

// The CA store, client certificate and settings that TLS connections share,
// loaded once. Connections take their own reference to what they need, so
// the context may go before them.
class TlsContext {
public:
    // Errors are of kind Tls and name the file that failed and why.
    static Result<std::shared_ptr<TlsContext>> create(const TlsOptions &opts);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    const TlsOptions &options() const { return opts_; }
    ::ssl_ctx_st *native() const { return ctx_; }

private:
    TlsContext() = default;
    TlsOptions opts_ = {};
    ::ssl_ctx_st *ctx_ = nullptr;
};

// Which readiness a transfer that could not move waits for. A TLS session
// may need the other direction: a read can wait to write, a write to read.
enum class IoWait : uint8_t { None, Read, Write };

// A connected, non-blocking socket, plain or TLS, that owns its descriptor
// and session. Both transfers answer the bytes moved (> 0), 0 when the peer
// closed the connection (read only), -1 when nothing can move until *wait's
// readiness (then call again with the same bytes), or -2 when the transfer
// failed: errorKind() and error() say why, and the transport is unusable.
class Transport {
public:
    Transport() = default;
    ~Transport() { close(); }
    Transport(Transport &&other) noexcept;
    Transport &operator=(Transport &&other) noexcept;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    bool open() const { return fd_ != -1; }
    bool tls() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }
    void close();

    // Starts a TLS session over the connected socket, to a server reached
    // as host (empty for a Unix socket); false with the reason in error().
    // handshake then drives it: 1 when done, -1 to wait for *wait's
    // readiness, -2 when it failed (TlsVerify: the server's certificate was
    // refused).
    [[nodiscard]] bool startTls(const TlsContext &tls, const std::string &host);
    long handshake(IoWait *wait);

    long read(char *buf, size_t n, IoWait *wait);
    long write(const char *buf, size_t n, IoWait *wait);
    // True when the TLS session holds bytes already taken from the socket:
    // a read answers them although the socket may never turn readable again.
    bool buffered() const;

    ErrorKind errorKind() const { return error_kind_; }
    const std::string &error() const { return error_; }

private:
    friend class Connection;
    long tlsFailure(int rv, IoWait *wait);
    int fd_ = -1;
    ::ssl_st *ssl_ = nullptr;
    ErrorKind error_kind_ = ErrorKind::None;
    std::string error_ = {};
};

// One connection. Requests are appended to an output buffer and written by
// flush; replies are read in the order of their requests. After an error
// whose kind is connectionLost(), the connection is closed.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // With tls, the TLS handshake follows within the same connect time-out;
    // tls is not needed once connect returns.
    [[nodiscard]] Error connect(const Endpoint &ep, const Timeouts &timeouts = {}, const TlsContext *tls = nullptr);
    void close();
    bool connected() const { return io_.open(); }
    const Endpoint &endpoint() const { return endpoint_; }
    void setTimeouts(const Timeouts &t) { timeouts_ = t; }

    void append(std::initializer_list<std::string_view> args) { appendCommand(out_, args); }
    void append(const std::vector<std::string> &args) { appendCommand(out_, args); }
    void appendRaw(std::string_view bytes) { out_.append(bytes); }
    size_t pending() const { return out_.size(); }
    [[nodiscard]] Error flush();

    // The next reply; extra lengthens the read time-out (for a command that
    // blocks on the server). Error replies are values here, not Errors.
    Result<Reply> read(std::chrono::milliseconds extra = std::chrono::milliseconds(0));
    [[nodiscard]] Error readView(ReplyView *out, std::chrono::milliseconds extra = std::chrono::milliseconds(0));

    // One request and its reply.
    Result<Reply> call(std::initializer_list<std::string_view> args);
    Result<Reply> call(const std::vector<std::string> &args);

    int fd() const { return io_.fd(); }
    bool tls() const { return io_.tls(); }
    // Hands the socket and its TLS session to the caller; the connection
    // is left closed. Bytes read but not yet parsed would be lost, so call
    // it only between a reply and the next request.
    Transport release();

private:
    Error lost(ErrorKind kind, std::string message);
    Error startTls(const TlsContext &tls, long long deadline);
    Transport io_;
    Endpoint endpoint_ = {};
    Timeouts timeouts_ = {};
    std::string out_ = {};
    ReplyParser parser_;
};

// ---------------------------------------------------------------------------
// Typed calls

struct AddJobOptions {
    std::chrono::milliseconds timeout{5000};  // wait for the copies; 0: the server waits without limit
    std::optional<int> replicate = std::nullopt;
    std::optional<long long> delay = std::nullopt;   // seconds
    std::optional<long long> retry = std::nullopt;   // seconds; 0: at most once
    std::optional<long long> ttl = std::nullopt;     // seconds
    std::optional<long long> maxlen = std::nullopt;
    bool async = false;
    // 0 (most urgent) to 9; the server's default level 5 when not set.
    std::optional<int> priority = std::nullopt;
    // 1 to 65535 deliveries; after the last the job goes to dead_letter,
    // or is removed everywhere without one.
    std::optional<long long> max_deliveries = std::nullopt;
    std::optional<std::string> dead_letter = std::nullopt;
    // The k-th re-delivery (and a NACK) waits retry * 2^(k-1) seconds,
    // capped by max_retry seconds (default a tenth of the TTL).
    bool backoff = false;
    std::optional<long long> max_retry = std::nullopt;  // REQUIRES backoff
};

inline constexpr int MAX_PRIORITY = 9;
inline constexpr long long MAX_DELIVERIES = 65535;

struct GetJobOptions {
    // How long the server may hold the request; 0: the read time-out, so
    // that no call waits without limit.
    std::chrono::milliseconds timeout{0};
    long long count = 1;
    bool nohang = false;
    bool withcounters = false;
};

struct Job {
    std::string queue = {};
    std::string id = {};
    std::string body = {};
    long long nacks = -1;                  // with WITHCOUNTERS, else -1
    long long additional_deliveries = -1;  // with WITHCOUNTERS, else -1
};

// SHOW's fields.
struct JobInfo {
    std::string id = {};
    std::optional<std::string> queue = {};
    std::string state = {};
    long long repl = 0, ttl = 0, ctime = 0, delay = 0, retry = 0, nacks = 0, additional_deliveries = 0;
    std::vector<std::string> nodes_delivered = {}, nodes_confirmed = {};
    std::optional<long long> next_requeue_within = {}, next_awake_within = {};
    std::optional<std::string> body = {};
    // Present for jobs added with priorities, limits or back-off.
    std::optional<long long> priority = {}, max_deliveries = {}, deliveries = {}, max_retry = {};
    std::optional<std::string> dead_letter = {};
    bool backoff = false;
    std::optional<long long> next_delivery_at = {};  // Unix ms
    // Present for a dead-lettered job: its first queue, why ("max-deliveries"
    // or "failed") and when (Unix ms).
    std::optional<std::string> dead_lettered_from = {}, dead_letter_reason = {};
    std::optional<long long> dead_lettered_at = {};
};

// How often a failing job is tried and how long it waits in between. The
// producer applies it to a job's options (MAXDELIVERIES, BACKOFF, MAXRETRY,
// DEADLETTER); the consumer passes it to Client::settle with each job it
// handled, fetched with withcounters, so a job added without those options
// still stops after `attempts`.
struct RetryPolicy {
    std::optional<long long> attempts = std::nullopt;  // 1 to 65535; none: no limit
    bool backoff = false;
    std::optional<long long> max_retry = std::nullopt;  // REQUIRES backoff
    std::optional<std::string> dead_letter = std::nullopt;  // none: failed jobs are removed
    std::optional<long long> delay = std::nullopt;  // seconds a failed job waits (NACK DELAY)

    // Sets the options of this policy that opts leaves unset.
    void applyTo(AddJobOptions *opts) const;
    // The deliveries of a job fetched with its counters, this one
    // included (1 + NACKs + additional deliveries); -1 without counters.
    static long long deliveries(const Job &job);
    // True when this delivery is the job's last attempt.
    bool exhausted(const Job &job) const;
};

// What became of a job a consumer handled.
enum class Outcome : uint8_t {
    Done,       // success: acknowledge it
    Retry,      // a transient failure: try again as the policy allows
    Permanent,  // it can never succeed: dead-letter it now
};

// QSTAT's fields.
struct QueueStat {
    std::string name = {};
    long long len = 0, age = 0, idle = 0, blocked = 0, import_rate = 0, jobs_in = 0, jobs_out = 0;
    std::vector<std::string> import_from = {};
    std::string pause = {};
};

struct HelloNode {
    std::string id = {};
    Endpoint endpoint = {};
    int priority = 0;  // lower is better
};

struct Hello {
    long long version = 0;
    std::string my_id = {};
    std::vector<HelloNode> nodes = {};
};

// Returns the 8-character node prefix of a job ID, or an empty view when
// the text is not shaped like one.
std::string_view jobIdNodePrefix(std::string_view id);

struct ScanOptions {
    long long count = 0;   // 0: the server's default
    // QSCAN filters (-1: off).
    long long minlen = -1, maxlen = -1, importrate = -1;
    // JSCAN filters.
    std::string queue = {};
    std::vector<std::string> states = {};
};

class Client;

// Follows a QSCAN or JSCAN cursor to its end, one batch at a time.
class Scan {
public:
    // The next queue name or job ID; false at the end or on an error.
    bool next(std::string *out);
    const Error &error() const { return error_; }

private:
    friend class Client;
    Scan(Client *c, const char *cmd, ScanOptions opts) : client_(c), cmd_(cmd), opts_(std::move(opts)) {}
    bool fetch();
    Client *client_;
    const char *cmd_;
    ScanOptions opts_;
    std::string cursor_ = "0";
    bool started_ = false;
    std::vector<std::string> batch_ = {};
    size_t pos_ = 0;
    Error error_;
};

struct ClientOptions {
    std::vector<Endpoint> seeds{Endpoint{}};
    std::string password = {};           // AUTH on every (re)connect when set
    std::string username = {};           // with password: AUTH username password
    Timeouts timeouts = {};
    bool follow_cluster = true;     // read HELLO and fail over to the other nodes
    // Consumer mode: count the producing node of the jobs fetched and move
    // to the node that produces most of them, so jobs stop hopping between
    // nodes. Checked every consumer_window jobs.
    bool consumer_mode = false;
    long long consumer_window = 1000;
    // TLS to every node. HELLO lists the nodes' plain ports, so over TLS
    // the client fails over among the seeds only and consumer mode stays
    // on its node.
    TlsOptions tls = {};
};

// A connection to the best reachable node. Each call connects when needed:
// the nodes known (seeds, then HELLO's list by priority) are tried in order;
// a call that fails with a lost connection leaves the client disconnected
// and the next call starts from the next node. A call is never resent by
// the library after its request may have reached a server.
class Client {
public:
    explicit Client(ClientOptions options);

    [[nodiscard]] Error connect();
    // The password of later (re)connects; the current connection is kept.
    void setPassword(std::string password) { opts_.password = std::move(password); }
    // The same with a username (empty: the default user).
    void setLogin(std::string username, std::string password) {
        opts_.username = std::move(username);
        opts_.password = std::move(password);
    }
    bool connected() const { return conn_.connected(); }
    const Endpoint &endpoint() const { return conn_.endpoint(); }
    const std::string &nodeId() const { return node_id_; }  // from HELLO; empty without it
    const std::vector<HelloNode> &nodes() const { return nodes_; }

    // Any request; error replies are values of the Reply.
    Result<Reply> call(const std::vector<std::string> &args);

    Result<std::string> addJob(std::string_view queue, std::string_view body, const AddJobOptions &opts = {});
    // Empty when no job came before the time-out (or at once with nohang).
    Result<std::vector<Job>> getJobs(const std::vector<std::string> &queues, const GetJobOptions &opts = {});
    Result<long long> ack(const std::vector<std::string> &ids);
    Result<long long> fastAck(const std::vector<std::string> &ids);
    // With delay (whole seconds), the jobs are queued again after it; without
    // it, jobs added with backoff wait their back-off delay, others none. A
    // job at its max_deliveries goes to its dead-letter queue instead.
    Result<long long> nack(const std::vector<std::string> &ids, std::optional<long long> delay = std::nullopt);
    // Dead-letters jobs that can never succeed, whatever their count (a job
    // without a dead-letter queue is removed everywhere).
    Result<long long> deadLetter(const std::vector<std::string> &ids);
    // Sends dead-lettered jobs back to the queue they came from, their
    // delivery count reset; redriveQueue does it for the first count jobs
    // (all when unset) queued in a dead-letter queue.
    Result<long long> redrive(const std::vector<std::string> &ids);
    Result<long long> redriveQueue(std::string_view dead_letter_queue, std::optional<long long> count = std::nullopt);
    // Ends a handled job's delivery: ACKJOB for Done, DEADLETTER for
    // Permanent and for a Retry on its last attempt, else NACK with the
    // policy's delay. A policy with attempts REQUIRES a job fetched with
    // withcounters (a Usage error otherwise, and nothing is sent).
    Result<long long> settle(const Job &job, Outcome outcome, const RetryPolicy &policy = {});
    Result<long long> enqueue(const std::vector<std::string> &ids);
    Result<long long> dequeue(const std::vector<std::string> &ids);
    Result<long long> delJob(const std::vector<std::string> &ids);
    Result<long long> working(std::string_view id);  // seconds gained
    Result<std::optional<JobInfo>> show(std::string_view id);
    Result<long long> qlen(std::string_view queue);
    Result<std::vector<Job>> qpeek(std::string_view queue, long long count);
    Result<std::optional<QueueStat>> qstat(std::string_view queue);
    // Options: "in", "out", "all", "none", "state", "bcast"; answers the state.
    Result<std::string> pause(std::string_view queue, const std::vector<std::string> &options);
    Result<Hello> hello();
    // "field" -> "value" of every section asked for (all by default).
    Result<std::map<std::string, std::string>> info(std::string_view section = {});
    Scan qscan(ScanOptions opts = {}) { return Scan(this, "QSCAN", std::move(opts)); }
    Scan jscan(ScanOptions opts = {}) { return Scan(this, "JSCAN", std::move(opts)); }

    // Pipelining: requests queued, then their replies read in order. exec
    // answers one Reply per request, or the error that broke the connection.
    class Pipeline {
    public:
        void add(const std::vector<std::string> &args);
        void add(std::initializer_list<std::string_view> args);
        size_t size() const { return count_; }
        Result<std::vector<Reply>> exec();

    private:
        friend class Client;
        explicit Pipeline(Client *c) : client_(c) {}
        Client *client_;
        std::string out_;
        size_t count_ = 0;
    };
    Pipeline pipeline() { return Pipeline(this); }

    // The connection in use (connected on demand), for callers that drive
    // requests themselves.
    Result<Connection *> connection();

private:
    Result<Reply> callBlocking(const std::vector<std::string> &args, std::chrono::milliseconds extra);
    Result<long long> idsCommand(const char *cmd, const std::vector<std::string> &ids);
    Error connectTo(const Endpoint &ep);
    void noteFetched(const std::vector<Job> &jobs);
    std::vector<Endpoint> candidates() const;

    ClientOptions opts_;
    std::shared_ptr<TlsContext> tls_ = {};  // built on the first connect
    Connection conn_;
    std::string node_id_ = {};
    std::vector<HelloNode> nodes_ = {};
    size_t next_seed_ = 0;
    std::optional<Endpoint> preferred_ = {};          // consumer mode's choice
    std::map<std::string, long long> producers_; // consumer mode: node prefix -> jobs
    long long fetched_ = 0;
};

}  // namespace tarnex
