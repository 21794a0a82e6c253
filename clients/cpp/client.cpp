// Client: typed calls, cluster discovery and fail-over.
#include "tarnex/client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarnex {

namespace {

// Turns method calls into commands on the one connection a Client owns, and replies back into
// typed values or an Error. A typed call builds its argument list and passes it to call or
// callBlocking, which connects on demand, sends it and reads one reply; checked then separates
// error replies, and the method tests the shape of what is left. Where to connect follows from
// shared state: hello stores the node list, noteFetched may set a preferred node, and failures
// advance next_seed_; candidates combines the three. Scan and Pipeline borrow the same client, so
// they share its connection and fail-over state.
Error replyError(const Reply &r) {
    return Error{errorKindOfReply(r.str), r.str};
}

// A call's result with an error reply turned into its Error, so that a
// typed call sees either a reply of its command's own shape or an Error.
Result<Reply> checked(Result<Reply> r) {
    // A transport failure holds no reply, so r is tested before value() is used; such a failure
    // passes through unchanged.
    if (r && r.value().isError()) {
        return replyError(r.value());
    }
    return r;
}

Error shapeError(const char *cmd, const Reply &r) {
    // Indexed by the numeric value of ReplyType: the order must match that enum, and a new reply
    // type needs a word here, or the lookup runs past the end.
    static const char *names[] = {"status", "error", "integer", "bulk", "array", "nil"};
    return Error{ErrorKind::Protocol,
                 std::string(cmd) + ": unexpected " + names[static_cast<int>(r.type)] + " reply"};
}

bool isText(const Reply &r) {
    return r.type == ReplyType::Bulk || r.type == ReplyType::Status;
}

// A job in GETJOB's format: queue, ID, body[, "nacks", n, "additional-deliveries", n].
bool parseJob(const Reply &r, Job *job) {
    // The length tells the two forms apart: 3 elements without counters, 7 with them. Any other
    // length is refused before an element is indexed.
    if (r.type != ReplyType::Array || (r.elements.size() != 3 && r.elements.size() != 7)) {
        return false;
    }
    const auto &e = r.elements;
    if (!isText(e[0]) || !isText(e[1]) || !isText(e[2])) {
        return false;
    }
    job->queue = e[0].str;
    job->id = e[1].str;
    job->body = e[2].str;
    // The counters are taken by position, 4 and 6, and the labels at 3 and 5 are not compared.
    // With 3 elements the counters keep the values Job starts with. A false return can leave the
    // job partly filled, so the caller must discard it.
    if (e.size() == 7) {
        if (e[4].type != ReplyType::Integer || e[6].type != ReplyType::Integer) {
            return false;
        }
        job->nacks = e[4].integer;
        job->additional_deliveries = e[6].integer;
    }
    return true;
}

Result<std::vector<Job>> parseJobs(const char *cmd, const Reply &r) {
    std::vector<Job> jobs;
    // Nil is a success with no jobs, as when GETJOB times out, so callers see an empty list and
    // not an Error.
    if (r.isNil()) {
        return jobs;
    }
    if (r.type != ReplyType::Array) {
        return shapeError(cmd, r);
    }
    jobs.resize(r.elements.size());
    for (size_t i = 0; i < r.elements.size(); i++) {
        // One malformed job fails the whole batch, including the jobs already parsed. The message
        // names only the element's type: a job array of 4 elements is reported as "GETJOB:
        // unexpected array reply".
        if (!parseJob(r.elements[i], &jobs[i])) {
            return shapeError(cmd, r.elements[i]);
        }
    }
    return jobs;
}

// Elements that are not text are dropped without an error, so the list can be shorter than the
// array and its positions need not match.
std::vector<std::string> textList(const Reply &r) {
    std::vector<std::string> out;
    for (const Reply &e : r.elements) {
        if (isText(e)) {
            out.push_back(e.str);
        }
    }
    return out;
}

// Keeps "no value" apart from zero: a nil reply becomes nullopt, while an integer 0 stays 0.
std::optional<long long> optInt(const Reply &r) {
    if (r.type == ReplyType::Integer) {
        return r.integer;
    }
    return std::nullopt;
}

std::string ms(std::chrono::milliseconds d) {
    return std::to_string(d.count());
}

std::optional<std::string> optText(const Reply &r) {
    if (r.type == ReplyType::Bulk || r.type == ReplyType::Status) {
        return r.str;
    }
    return std::nullopt;
}

// The options of priorities, delivery limits and back-off, checked here so
// a wrong value is named before anything is sent.
Error appendRetryOptions(const AddJobOptions &o, std::vector<std::string> *a) {
    // An option left unset adds no words, so the server's own default applies. Words are appended
    // as the checks go along, so after an Error the list is incomplete and must not be sent;
    // addJob returns at that point.
    if (o.priority) {
        if (*o.priority < 0 || *o.priority > MAX_PRIORITY) {
            return Error{ErrorKind::Usage, "priority must be from 0 to 9"};
        }
        a->insert(a->end(), {"PRIORITY", std::to_string(*o.priority)});
    }
    if (o.max_deliveries) {
        if (*o.max_deliveries < 1 || *o.max_deliveries > MAX_DELIVERIES) {
            return Error{ErrorKind::Usage, "max_deliveries must be from 1 to 65535"};
        }
        a->insert(a->end(), {"MAXDELIVERIES", std::to_string(*o.max_deliveries)});
    }
    if (o.dead_letter) {
        a->insert(a->end(), {"DEADLETTER", *o.dead_letter});
    }
    // Tested before BACKOFF is written, since MAXRETRY is only added inside the back-off branch
    // below and would otherwise be dropped silently.
    if (o.max_retry && !o.backoff) {
        return Error{ErrorKind::Usage, "max_retry caps the back-off: it needs backoff"};
    }
    if (o.backoff) {
        a->push_back("BACKOFF");
        if (o.max_retry) {
            if (*o.max_retry < 0) {
                return Error{ErrorKind::Usage, "max_retry must be a whole number of seconds"};
            }
            a->insert(a->end(), {"MAXRETRY", std::to_string(*o.max_retry)});
        }
    }
    // A default Error is the success value: its ok() is what addJob tests.
    return Error{};
}

}  // namespace

const char *libraryVersion() {
    return TARNEX_VERSION;
}

std::string versionLine(std::string_view program) {
    // The build id names this build of the sources: a 64-bit FNV-1a hash of
    // the release, revision and dirty count.
    std::string tag = std::string(TARNEX_VERSION) + TARNEX_GIT_SHA1 + TARNEX_GIT_DIRTY;
    uint64_t id = 1469598103934665603ULL;
    for (unsigned char c : tag) {
        id = (id ^ c) * 1099511628211ULL;
    }
    char buf[256];
    // The precision argument bounds the copy of program, because a string_view need not end in a
    // NUL. The dirty count is text and is reduced to a flag: "0" prints 0 and "3" prints 1.
    // snprintf keeps at most 255 characters of the line.
    snprintf(buf, sizeof buf, "Tarnex %.*s v=%s sha=%s:%d malloc=libc bits=64 build=%llx\n",
             static_cast<int>(program.size()), program.data(), TARNEX_VERSION, TARNEX_GIT_SHA1,
             atoi(TARNEX_GIT_DIRTY) > 0 ? 1 : 0, static_cast<unsigned long long>(id));
    return buf;
}

// Accepts only the 40-character layout "T-", 8 characters, "-", 24 characters, "-", 4 characters,
// and returns the 8. For an ID that starts "T-0a1b2c3d-" that is "0a1b2c3d". Only the length, the
// T and the dashes are checked. The result is a view into id, so it must not outlive that string;
// empty means not a job ID.
std::string_view jobIdNodePrefix(std::string_view id) {
    if (id.size() != 40 || id[0] != 'T' || id[1] != '-' || id[10] != '-' || id[35] != '-') {
        return {};
    }
    return id.substr(2, 8);
}

Client::Client(ClientOptions options) : opts_(std::move(options)) {
    // Guarantees at least one seed, so candidates never returns an empty list.
    if (opts_.seeds.empty()) {
        opts_.seeds.push_back(Endpoint{});
    }
}

// The nodes to try, best first: the consumer mode's choice, HELLO's nodes
// by priority, then the seeds; the node that failed last goes to the end.
std::vector<Endpoint> Client::candidates() const {
    std::vector<Endpoint> out;
    auto add = [&out](const Endpoint &ep) {
        // A node can be preferred, listed by HELLO and a seed at once. Only its first occurrence
        // is kept, which is its best rank.
        if (std::find(out.begin(), out.end(), ep) == out.end()) {
            out.push_back(ep);
        }
    };
    if (preferred_) {
        add(*preferred_);
    }
    // HELLO names the nodes' plain ports: over TLS only the seeds serve.
    if (opts_.follow_cluster && !opts_.tls.enabled) {
        // Sorts a copy, as the method is const; the stable sort keeps HELLO's order among nodes of
        // equal priority.
        std::vector<HelloNode> sorted = nodes_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const HelloNode &a, const HelloNode &b) { return a.priority < b.priority; });
        for (const HelloNode &n : sorted) {
            add(n.endpoint);
        }
    }
    for (const Endpoint &ep : opts_.seeds) {
        add(ep);
    }
    // Rotate so that a fail-over starts from the node after the one lost.
    if (next_seed_ > 0 && !out.empty()) {
        // The remainder keeps the offset inside the list however far next_seed_ has grown: with A,
        // B, C, both 1 and 4 give B, C, A.
        std::rotate(out.begin(), out.begin() + static_cast<long>(next_seed_ % out.size()), out.end());
    }
    return out;
}

Error Client::connectTo(const Endpoint &ep) {
    Error e = conn_.connect(ep, opts_.timeouts, tls_.get());
    if (!e.ok()) {
        return e;
    }
    // AUTH goes straight to conn_, not through call(), which would advance next_seed_ for a
    // failure that the loop in connect() counts as well. It must come before HELLO, which a server
    // with a password may refuse.
    if (!opts_.password.empty()) {
        Result<Reply> r = opts_.username.empty() ? conn_.call({"AUTH", opts_.password})
                                                 : conn_.call({"AUTH", opts_.username, opts_.password});
        if (!r) {
            return r.error();
        }
        if (r.value().isError()) {
            // Without the close the connection would still count as connected, and the next
            // connect() would return success on an unauthenticated link.
            conn_.close();
            return Error{ErrorKind::NoAuth, ep.text() + ": AUTH refused: " + r.value().str};
        }
    }
    if (!opts_.follow_cluster) {
        return Error{};
    }
    // The connection is open at this point, so hello() does not call connect() again and the two
    // cannot recurse.
    Result<Hello> h = hello();
    if (!h) {
        // Only a lost connection or a demand for authentication makes the node unusable; other
        // errors, such as an unknown command or an odd reply, are tolerated.
        if (h.error().connectionLost() || h.error().kind == ErrorKind::NoAuth) {
            conn_.close();
            return h.error();
        }
        return Error{};  // a server without HELLO is served as a single node
    }
    return Error{};
}

Error Client::connect() {
    // Makes connect() cheap to call before every command: an open connection is kept as it is.
    if (conn_.connected()) {
        return Error{};
    }
    if (!opts_.username.empty() && opts_.password.empty()) {
        return Error{ErrorKind::Usage, "a username needs a password"};
    }
    // The context is built once and reused by later reconnects. The client owns it and connectTo
    // passes on the bare pointer, which stays null without TLS.
    if (opts_.tls.enabled && tls_ == nullptr) {
        Result<std::shared_ptr<TlsContext>> ctx = TlsContext::create(opts_.tls);
        if (!ctx) {
            return ctx.error();
        }
        tls_ = std::move(ctx).value();
    }
    // A snapshot: connectTo may replace nodes_ through hello(), and next_seed_ moves in the loop,
    // but neither may disturb the order being walked.
    std::vector<Endpoint> list = candidates();
    Error last{ErrorKind::Io, "no node to connect to"};
    for (size_t i = 0; i < list.size(); i++) {
        last = connectTo(list[i]);
        if (last.ok()) {
            return last;
        }
        // The same credentials would go to every node, so a refusal ends the search instead of
        // repeating it on the others.
        if (last.kind == ErrorKind::NoAuth) {
            return last;
        }
        // Moves the start past each node that failed. With A, B, C and a start of 0, if A and B
        // fail and C answers, next_seed_ is 2, so an unchanged list starts at C next time.
        next_seed_++;
    }
    return last;
}

// The pointer refers to the client's own member: it must not be deleted or outlive the client.
Result<Connection *> Client::connection() {
    Error e = connect();
    if (!e.ok()) {
        return e;
    }
    return &conn_;
}

Result<Reply> Client::callBlocking(const std::vector<std::string> &args, std::chrono::milliseconds extra) {
    Error e = connect();
    if (!e.ok()) {
        return e;
    }
    conn_.append(args);
    e = conn_.flush();
    // extra passes on the time the command itself may wait on the server: addJob gives its
    // timeout, getJobs its wait, and call() zero.
    Result<Reply> r = e.ok() ? conn_.read(extra) : Result<Reply>(e);
    if (!r) {
        // The next call starts from the next node.
        next_seed_++;
        return r;
    }
    // A leaving node still answers, so the connection is closed here to make the next call connect
    // elsewhere. The caller gets this reply as it came, an error.
    if (r.value().isError() && errorKindOfReply(r.value().str) == ErrorKind::Leaving) {
        conn_.close();
        next_seed_++;
    }
    return r;
}

Result<Reply> Client::call(const std::vector<std::string> &args) {
    return callBlocking(args, std::chrono::milliseconds(0));
}

Result<std::string> Client::addJob(std::string_view queue, std::string_view body, const AddJobOptions &o) {
    std::vector<std::string> a = {"ADDJOB", std::string(queue), std::string(body), ms(o.timeout)};
    if (o.replicate) {
        a.insert(a.end(), {"REPLICATE", std::to_string(*o.replicate)});
    }
    if (o.delay) {
        a.insert(a.end(), {"DELAY", std::to_string(*o.delay)});
    }
    if (o.retry) {
        a.insert(a.end(), {"RETRY", std::to_string(*o.retry)});
    }
    if (o.ttl) {
        a.insert(a.end(), {"TTL", std::to_string(*o.ttl)});
    }
    if (o.maxlen) {
        a.insert(a.end(), {"MAXLEN", std::to_string(*o.maxlen)});
    }
    if (o.async) {
        a.push_back("ASYNC");
    }
    // The last step before sending: an Error here means that no job was added.
    if (Error e = appendRetryOptions(o, &a); !e.ok()) {
        return e;
    }
    Result<Reply> r = checked(callBlocking(a, o.timeout));
    if (!r) {
        return r.error();
    }
    const Reply &v = r.value();
    // The reply must be a status in job ID layout; any other text becomes a Protocol error, so a
    // caller never holds an ID that the other calls cannot use.
    if (v.type != ReplyType::Status || jobIdNodePrefix(v.str).empty()) {
        return shapeError("ADDJOB", v);
    }
    return v.str;
}

Result<std::vector<Job>> Client::getJobs(const std::vector<std::string> &queues, const GetJobOptions &o) {
    if (queues.empty()) {
        return Error{ErrorKind::Usage, "GETJOB needs at least one queue"};
    }
    std::vector<std::string> a = {"GETJOB"};
    std::chrono::milliseconds wait = o.timeout;
    if (o.nohang) {
        a.push_back("NOHANG");
        wait = std::chrono::milliseconds(0);
    } else if (wait.count() == 0) {
        // Zero takes the client's read timeout as the wait. With timeouts.read at 5000 ms the
        // command carries TIMEOUT 5000; if that is zero too, TIMEOUT is left out and the server
        // waits without limit.
        wait = opts_.timeouts.read;
    }
    if (!o.nohang && wait.count() > 0) {
        a.insert(a.end(), {"TIMEOUT", ms(wait)});
    }
    if (o.count != 1) {
        a.insert(a.end(), {"COUNT", std::to_string(o.count)});
    }
    if (o.withcounters) {
        a.push_back("WITHCOUNTERS");
    }
    // FROM must come last, since every word after it is read as a queue name.
    a.push_back("FROM");
    a.insert(a.end(), queues.begin(), queues.end());
    Result<Reply> r = checked(callBlocking(a, wait));
    if (!r) {
        return r.error();
    }
    Result<std::vector<Job>> jobs = parseJobs("GETJOB", r.value());
    // Counting comes after parsing, because noteFetched may close the connection.
    if (jobs && opts_.consumer_mode && !opts_.tls.enabled) {
        noteFetched(jobs.value());
    }
    return jobs;
}

// Consumer mode: once a window of jobs is counted, move to the node that
// produced more than half of them, when it is not this one.
void Client::noteFetched(const std::vector<Job> &jobs) {
    for (const Job &j : jobs) {
        std::string_view p = jobIdNodePrefix(j.id);
        if (!p.empty()) {
            producers_[std::string(p)]++;
            fetched_++;
        }
    }
    // The window is tested after a whole batch, so fetched_ can exceed it; the majority below is
    // taken of the real count.
    if (fetched_ < opts_.consumer_window) {
        return;
    }
    auto best = std::max_element(producers_.begin(), producers_.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    // Doubling avoids a division and demands a strict majority: of 10 jobs, 6 from one node
    // qualify (12 > 10) and 5 do not. Node IDs are compared by the same 8 characters that job IDs
    // carry.
    if (best != producers_.end() && best->second * 2 > fetched_ && node_id_.compare(0, 8, best->first) != 0) {
        for (const HelloNode &n : nodes_) {
            if (n.id.compare(0, 8, best->first) == 0 && n.priority < 100) {
                preferred_ = n.endpoint;
                // A nonzero offset would rotate the preferred node away from the front of
                // candidates().
                next_seed_ = 0;
                // The move itself happens in the next call, which finds no connection and connects
                // anew.
                conn_.close();
                break;
            }
        }
    }
    // Each window starts from zero, whether or not the client moved, so old jobs do not weigh on
    // later choices.
    producers_.clear();
    fetched_ = 0;
}

// ids is really the rest of the command line: nack and redriveQueue also pass option words in it.
// The empty check therefore only guards callers that pass bare IDs.
Result<long long> Client::idsCommand(const char *cmd, const std::vector<std::string> &ids) {
    if (ids.empty()) {
        return Error{ErrorKind::Usage, std::string(cmd) + " needs at least one job ID"};
    }
    std::vector<std::string> a = {cmd};
    a.insert(a.end(), ids.begin(), ids.end());
    Result<Reply> r = checked(call(a));
    if (!r) {
        return r.error();
    }
    if (r.value().type != ReplyType::Integer) {
        return shapeError(cmd, r.value());
    }
    return r.value().integer;
}

Result<long long> Client::ack(const std::vector<std::string> &ids) { return idsCommand("ACKJOB", ids); }
Result<long long> Client::fastAck(const std::vector<std::string> &ids) { return idsCommand("FASTACK", ids); }
Result<long long> Client::nack(const std::vector<std::string> &ids, std::optional<long long> delay) {
    // Empty ids must reach idsCommand as they are: with DELAY appended the list would no longer be
    // empty and its check would not catch it.
    if (!delay || ids.empty()) {
        return idsCommand("NACK", ids);
    }
    if (*delay < 0) {
        return Error{ErrorKind::Usage, "NACK DELAY must be a whole number of seconds"};
    }
    std::vector<std::string> a = ids;
    a.insert(a.end(), {"DELAY", std::to_string(*delay)});
    return idsCommand("NACK", a);
}
Result<long long> Client::deadLetter(const std::vector<std::string> &ids) { return idsCommand("DEADLETTER", ids); }
Result<long long> Client::redrive(const std::vector<std::string> &ids) { return idsCommand("REDRIVE", ids); }

Result<long long> Client::redriveQueue(std::string_view dead_letter_queue, std::optional<long long> count) {
    std::vector<std::string> a = {"QUEUE", std::string(dead_letter_queue)};
    if (count) {
        a.insert(a.end(), {"COUNT", std::to_string(*count)});
    }
    return idsCommand("REDRIVE", a);
}

Result<long long> Client::settle(const Job &job, Outcome outcome, const RetryPolicy &policy) {
    switch (outcome) {
    case Outcome::Done:
        return ack({job.id});
    case Outcome::Permanent:
        return deadLetter({job.id});
    case Outcome::Retry:
        break;
    }
    // Unknown counters give -1, which is below any limit, so the policy would never end; the
    // mistake is reported before anything is sent, and the job stays unsettled.
    if (policy.attempts && RetryPolicy::deliveries(job) < 0) {
        return Error{ErrorKind::Usage, "a retry policy with attempts needs jobs fetched withcounters"};
    }
    if (policy.exhausted(job)) {
        return deadLetter({job.id});
    }
    // With no delay in the policy this is a plain NACK, which leaves the wait to the server and
    // the job's own back-off.
    return nack({job.id}, policy.delay);
}

void RetryPolicy::applyTo(AddJobOptions *opts) const {
    // Values already set on the job win; the policy only fills gaps.
    if (!opts->max_deliveries) {
        opts->max_deliveries = attempts;
    }
    if (!opts->dead_letter) {
        opts->dead_letter = dead_letter;
    }
    // Being a plain flag, backoff has no unset state: the policy can switch it on but not off.
    opts->backoff = opts->backoff || backoff;
    if (!opts->max_retry) {
        opts->max_retry = max_retry;
    }
}

long long RetryPolicy::deliveries(const Job &job) {
    if (job.nacks < 0 || job.additional_deliveries < 0) {
        return -1;
    }
    // The 1 is the first delivery. A job with 1 NACK and 1 additional delivery counts 3, so
    // attempts of 3 is exhausted and attempts of 4 is not.
    return 1 + job.nacks + job.additional_deliveries;
}

bool RetryPolicy::exhausted(const Job &job) const {
    return attempts && deliveries(job) >= *attempts;
}
Result<long long> Client::enqueue(const std::vector<std::string> &ids) { return idsCommand("ENQUEUE", ids); }
Result<long long> Client::dequeue(const std::vector<std::string> &ids) { return idsCommand("DEQUEUE", ids); }
Result<long long> Client::delJob(const std::vector<std::string> &ids) { return idsCommand("DELJOB", ids); }

Result<long long> Client::working(std::string_view id) {
    return idsCommand("WORKING", {std::string(id)});
}

Result<std::optional<JobInfo>> Client::show(std::string_view id) {
    Result<Reply> r = checked(call({"SHOW", std::string(id)}));
    if (!r) {
        return r.error();
    }
    const Reply &v = r.value();
    // An unknown job is a success holding an empty optional, which keeps it apart from a failed
    // call.
    if (v.isNil()) {
        return std::optional<JobInfo>();
    }
    if (v.type != ReplyType::Array || v.elements.size() % 2 != 0) {
        return shapeError("SHOW", v);
    }
    JobInfo j;
    for (size_t i = 0; i + 1 < v.elements.size(); i += 2) {
        const std::string &k = v.elements[i].str;
        const Reply &f = v.elements[i + 1];
        // Plain counters fall back to 0 when the value is not an integer, while fields that may be
        // absent use optInt or optText. Names not listed below are skipped, so additional fields
        // do no harm.
        long long n = f.type == ReplyType::Integer ? f.integer : 0;
        if (k == "id") j.id = f.str;
        else if (k == "queue") j.queue = f.isNil() ? std::nullopt : std::optional<std::string>(f.str);
        else if (k == "state") j.state = f.str;
        else if (k == "repl") j.repl = n;
        else if (k == "ttl") j.ttl = n;
        else if (k == "ctime") j.ctime = n;
        else if (k == "delay") j.delay = n;
        else if (k == "retry") j.retry = n;
        else if (k == "nacks") j.nacks = n;
        else if (k == "additional-deliveries") j.additional_deliveries = n;
        else if (k == "nodes-delivered") j.nodes_delivered = textList(f);
        else if (k == "nodes-confirmed") j.nodes_confirmed = textList(f);
        else if (k == "next-requeue-within") j.next_requeue_within = optInt(f);
        else if (k == "next-awake-within") j.next_awake_within = optInt(f);
        else if (k == "body") j.body = f.isNil() ? std::nullopt : std::optional<std::string>(f.str);
        else if (k == "priority") j.priority = optInt(f);
        else if (k == "max-deliveries") j.max_deliveries = optInt(f);
        else if (k == "deliveries") j.deliveries = optInt(f);
        else if (k == "dead-letter") j.dead_letter = optText(f);
        else if (k == "backoff") j.backoff = n != 0;
        else if (k == "max-retry") j.max_retry = optInt(f);
        else if (k == "next-delivery-at") j.next_delivery_at = optInt(f);
        else if (k == "dead-lettered-from") j.dead_lettered_from = optText(f);
        else if (k == "dead-letter-reason") j.dead_letter_reason = optText(f);
        else if (k == "dead-lettered-at") j.dead_lettered_at = optInt(f);
    }
    return std::optional<JobInfo>(std::move(j));
}

Result<long long> Client::qlen(std::string_view queue) {
    Result<Reply> r = checked(call({"QLEN", std::string(queue)}));
    if (!r) {
        return r.error();
    }
    if (r.value().type != ReplyType::Integer) {
        return shapeError("QLEN", r.value());
    }
    return r.value().integer;
}

Result<std::vector<Job>> Client::qpeek(std::string_view queue, long long count) {
    Result<Reply> r = checked(call({"QPEEK", std::string(queue), std::to_string(count)}));
    if (!r) {
        return r.error();
    }
    return parseJobs("QPEEK", r.value());
}

Result<std::optional<QueueStat>> Client::qstat(std::string_view queue) {
    Result<Reply> r = checked(call({"QSTAT", std::string(queue)}));
    if (!r) {
        return r.error();
    }
    const Reply &v = r.value();
    if (v.isNil()) {
        return std::optional<QueueStat>();
    }
    // Names and values alternate, so an odd length means the pairs cannot be matched up.
    if (v.type != ReplyType::Array || v.elements.size() % 2 != 0) {
        return shapeError("QSTAT", v);
    }
    QueueStat q;
    for (size_t i = 0; i + 1 < v.elements.size(); i += 2) {
        const std::string &k = v.elements[i].str;
        const Reply &f = v.elements[i + 1];
        long long n = f.type == ReplyType::Integer ? f.integer : 0;
        if (k == "name") q.name = f.str;
        else if (k == "len") q.len = n;
        else if (k == "age") q.age = n;
        else if (k == "idle") q.idle = n;
        else if (k == "blocked") q.blocked = n;
        else if (k == "import-from") q.import_from = textList(f);
        else if (k == "import-rate") q.import_rate = n;
        else if (k == "jobs-in") q.jobs_in = n;
        else if (k == "jobs-out") q.jobs_out = n;
        else if (k == "pause") q.pause = f.str;
    }
    return std::optional<QueueStat>(std::move(q));
}

Result<std::string> Client::pause(std::string_view queue, const std::vector<std::string> &options) {
    std::vector<std::string> a = {"PAUSE", std::string(queue)};
    a.insert(a.end(), options.begin(), options.end());
    Result<Reply> r = checked(call(a));
    if (!r) {
        return r.error();
    }
    if (r.value().type != ReplyType::Status) {
        return shapeError("PAUSE", r.value());
    }
    return r.value().str;
}

// Reads HELLO on the current connection (never reconnecting: connectTo
// calls it) and keeps its node list.
Result<Hello> Client::hello() {
    // On a closed connection connect() runs first, and with follow_cluster that already sends one
    // HELLO through connectTo before the one below.
    if (!conn_.connected()) {
        Error e = connect();
        if (!e.ok()) {
            return e;
        }
    }
    Result<Reply> r = checked(conn_.call({"HELLO"}));
    if (!r) {
        return r.error();
    }
    const Reply &v = r.value();
    if (v.type != ReplyType::Array || v.elements.size() < 2 || v.elements[0].type != ReplyType::Integer ||
        !isText(v.elements[1])) {
        return shapeError("HELLO", v);
    }
    Hello h;
    h.version = v.elements[0].integer;
    h.my_id = v.elements[1].str;
    for (size_t i = 2; i < v.elements.size(); i++) {
        const Reply &n = v.elements[i];
        if (n.type != ReplyType::Array || n.elements.size() < 4) {
            return shapeError("HELLO", n);
        }
        HelloNode node;
        node.id = n.elements[0].str;
        node.endpoint.host = n.elements[1].str;
        // atoi gives 0 for text that is not a number, and the port check below then drops the
        // node.
        node.endpoint.port = atoi(n.elements[2].str.c_str());
        node.priority = atoi(n.elements[3].str.c_str());
        if (node.id == h.my_id) {
            // A node alone knows no address of its own: the one in use.
            if (node.endpoint.host.empty() || !conn_.endpoint().unix_path.empty()) {
                node.endpoint = conn_.endpoint();
            }
        }
        if (node.endpoint.port <= 0 || node.endpoint.port > 65535 || node.endpoint.host.empty()) {
            if (node.endpoint.unix_path.empty()) {
                continue;
            }
        }
        h.nodes.push_back(std::move(node));
    }
    // Stored only once the whole reply has parsed, so a malformed HELLO leaves the earlier node
    // list in use.
    node_id_ = h.my_id;
    nodes_ = h.nodes;
    return h;
}

Result<std::map<std::string, std::string>> Client::info(std::string_view section) {
    std::vector<std::string> a = {"INFO"};
    if (!section.empty()) {
        a.emplace_back(section);
    }
    Result<Reply> r = checked(call(a));
    if (!r) {
        return r.error();
    }
    if (r.value().type != ReplyType::Bulk) {
        return shapeError("INFO", r.value());
    }
    std::map<std::string, std::string> out;
    std::string_view text = r.value().str;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline; npos must not reach the addition, where it would wrap
        // to 0 and repeat the text for ever.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Splits at the first colon only: "a:b:c" gives the name "a" and the value "b:c". A
        // repeated name keeps its last value.
        size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string_view::npos) {
            continue;
        }
        out[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Scans and pipelines

bool Scan::fetch() {
    std::vector<std::string> a = {cmd_, cursor_};
    if (opts_.count > 0) {
        a.insert(a.end(), {"COUNT", std::to_string(opts_.count)});
    }
    if (std::string_view(cmd_) == "QSCAN") {
        // Negative means no filter, so that 0 can be sent as a real limit.
        if (opts_.minlen >= 0) a.insert(a.end(), {"MINLEN", std::to_string(opts_.minlen)});
        if (opts_.maxlen >= 0) a.insert(a.end(), {"MAXLEN", std::to_string(opts_.maxlen)});
        if (opts_.importrate >= 0) a.insert(a.end(), {"IMPORTRATE", std::to_string(opts_.importrate)});
    } else {
        if (!opts_.queue.empty()) a.insert(a.end(), {"QUEUE", opts_.queue});
        for (const std::string &s : opts_.states) a.insert(a.end(), {"STATE", s});
    }
    Result<Reply> r = checked(client_->call(a));
    if (!r) {
        error_ = r.error();
        return false;
    }
    const Reply &v = r.value();
    if (v.type != ReplyType::Array || v.elements.size() != 2 || !isText(v.elements[0]) ||
        v.elements[1].type != ReplyType::Array) {
        error_ = shapeError(cmd_, v);
        return false;
    }
    cursor_ = v.elements[0].str;
    batch_ = textList(v.elements[1]);
    pos_ = 0;
    // Tells a scan that has come back to cursor "0" from one that has not begun.
    started_ = true;
    return true;
}

bool Scan::next(std::string *out) {
    // A loop, because a page can be empty while its cursor is not yet "0". The end is tested only
    // when the batch is used up, so the last page is still handed out. False covers both the end
    // and a failure; error_ tells them apart.
    while (pos_ >= batch_.size()) {
        if (!error_.ok() || (started_ && cursor_ == "0")) {
            return false;
        }
        if (!fetch()) {
            return false;
        }
    }
    *out = std::move(batch_[pos_++]);
    return true;
}

void Client::Pipeline::add(const std::vector<std::string> &args) {
    appendCommand(out_, args);
    count_++;
}

void Client::Pipeline::add(std::initializer_list<std::string_view> args) {
    appendCommand(out_, args);
    count_++;
}

Result<std::vector<Reply>> Client::Pipeline::exec() {
    // If no connection can be made the queued commands are kept, so exec can be called again.
    Result<Connection *> c = client_->connection();
    if (!c) {
        return c.error();
    }
    Connection *conn = c.value();
    conn->appendRaw(out_);
    // Emptied before the flush: from here on a failure loses the batch instead of sending it
    // twice.
    out_.clear();
    size_t n = count_;
    count_ = 0;
    Error e = conn->flush();
    if (!e.ok()) {
        client_->next_seed_++;
        return e;
    }
    std::vector<Reply> replies;
    replies.reserve(n);
    // Reads exactly one reply per command; one left unread would be taken as the answer to the
    // next call. Error replies are returned in place, in command order, and only a failed read
    // ends the batch, dropping the replies already read.
    for (size_t i = 0; i < n; i++) {
        Result<Reply> r = conn->read();
        if (!r) {
            client_->next_seed_++;
            return r.error();
        }
        replies.push_back(std::move(r).value());
    }
    return replies;
}

}  // namespace tarnex
