// The reply parser and the request encoder of libtarnex.
#include "tarnex/client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarnex {

namespace {

// Signed decimal without leading zeros (nor "-0"), fitting 64 bits.
bool parseStrictNumber(std::string_view s, long long *out) {
    size_t i = 0;
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        i = 1;
    }
    // Refuses the empty string, a lone "-", leading zeros as in "007", and "-0", so each value has
    // just one accepted spelling.
    if (i == s.size() || (s[i] == '0' && s.size() - i > 1) || (neg && s[i] == '0')) {
        return false;
    }
    unsigned long long v = 0;
    // The negative range reaches one further. The magnitude is gathered unsigned and negated as 0
    // - v, so the lowest 64-bit value needs no signed overflow.
    unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying. With the positive limit and v = 922337203685477580, a digit 7
        // passes, while for 8 the quotient is 922337203685477579 and the number is refused.
        if (v > (limit - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

// The smallest size the buffer grows to, so tiny feeds don't cause a string of small
// reallocations.
inline constexpr size_t PARSER_MIN_ROOM = 16384;

}  // namespace

ReplyParser::ReplyParser(ParserLimits limits) : limits_(limits) {}

// Makes the parser usable again after a failure. The buffer keeps its memory; with len_ at 0 its
// old bytes no longer count.
void ReplyParser::reset() {
    start_ = pos_ = len_ = done_ = 0;
    nodes_.clear();
    open_.clear();
    error_.clear();
    failed_ = false;
}

// Drops the consumed front when it is the larger part, so appends stay
// amortised. Offsets of the reply being scanned are relative to start_ and
// survive the move.
void ReplyParser::compact() {
    // Retires the last reply returned, as next() does. From here its views are invalid, because
    // their nodes are gone.
    if (done_ > 0) {
        start_ += done_;
        done_ = 0;
        pos_ = 0;
        nodes_.clear();
        open_.clear();
    }
    // With a 32768-byte buffer, start_ at 16384 and len_ at 20000, 3616 bytes move to the front.
    // If everything is consumed, nothing is copied and the whole buffer is free again.
    if (start_ > 0 && (start_ == len_ || start_ >= buf_.size() / 2)) {
        memmove(buf_.data(), buf_.data() + start_, len_ - start_);
        len_ -= start_;
        start_ = 0;
    }
}

// The bytes must not lie in the parser's own buffer, since prepare() may move or reallocate it
// before the copy.
void ReplyParser::feed(std::string_view bytes) {
    std::span<char> room = prepare(bytes.size());
    memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// Returns writable space after the received bytes, at least min long. Write there, then call
// commit() with the count before any other prepare(), which may move the buffer. Views of the last
// reply end here.
std::span<char> ReplyParser::prepare(size_t min) {
    compact();
    if (buf_.size() - len_ < min) {
        // Doubling keeps repeated growth cheap; len_ + min covers a single large request. With
        // size 16384, len_ 10000 and min 16384, the new size is 32768.
        buf_.resize(std::max({buf_.size() * 2, len_ + min, PARSER_MIN_ROOM}));
    }
    return std::span<char>(buf_.data() + len_, buf_.size() - len_);
}

void ReplyParser::commit(size_t n) {
    // Clamped to the space there is, so len_ can't pass the end of the buffer.
    len_ += std::min(n, buf_.size() - len_);
}

// at is relative to start_, like the node offsets. Up to 32 bytes from there are quoted, with
// unprintable ones escaped, so CR shows as \x0d. The failure sticks: next() keeps answering
// Malformed until reset(), as the start of the next reply is unknown.
ParseStatus ReplyParser::fail(const char *what, size_t at) {
    std::string shown;
    const char *p = buf_.data() + start_ + at;
    size_t n = std::min<size_t>(32, len_ - start_ - at);
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(p[i]);
        if (ch >= 32 && ch < 127) {
            shown += static_cast<char>(ch);
        } else {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", ch);
            shown += esc;
        }
    }
    error_ = std::string(what) + " near \"" + shown + "\"";
    failed_ = true;
    return ParseStatus::Malformed;
}

ParseStatus ReplyParser::next(Reply *out) {
    ReplyView v;
    ParseStatus st = next(&v);
    if (st == ParseStatus::Done) {
        *out = v.toReply();
    }
    return st;
}

// Resumable scan that flattens one reply into nodes_, parents before children. Incomplete leaves
// pos_ at the first unfinished element, so after more input the scan goes on there and finished
// elements aren't parsed again. On Done the view points at node 0 and stays valid until the next
// call of next(), prepare(), feed() or reset().
ParseStatus ReplyParser::next(ReplyView *out) {
    if (failed_) {
        return ParseStatus::Malformed;
    }
    if (done_ > 0) {
        start_ += done_;
        done_ = 0;
        pos_ = 0;
        nodes_.clear();
        open_.clear();
    }
    const char *base = buf_.data() + start_;
    size_t avail = len_ - start_;
    while (true) {
        size_t p = pos_;
        if (p >= avail) {
            return ParseStatus::Incomplete;
        }
        char type = base[p];
        if (type != '+' && type != '-' && type != ':' && type != '$' && type != '*') {
            return fail("unexpected reply type byte", p);
        }
        // Bounds the search for CR, so a peer that never ends its line is refused after max_line +
        // 3 bytes instead of filling memory. With fewer bytes at hand, more input may still bring
        // the CR.
        size_t scan = std::min(avail - p, limits_.max_line + 3);
        const void *cr = memchr(base + p, '\r', scan);
        if (cr == nullptr) {
            if (scan == limits_.max_line + 3) {
                return fail("reply line too long", p);
            }
            return ParseStatus::Incomplete;
        }
        size_t crpos = static_cast<size_t>(static_cast<const char *>(cr) - base);
        // The CR is the last byte received; its LF may come with the next chunk.
        if (crpos + 1 >= avail) {
            return ParseStatus::Incomplete;
        }
        if (base[crpos + 1] != '\n') {
            return fail("bare CR in reply line", p);
        }
        std::string_view line(base + p + 1, crpos - p - 1);
        if (line.find('\n') != std::string_view::npos) {
            return fail("bare LF in reply line", p);
        }
        size_t next = crpos + 2;
        // Nil is the starting type, so "$-1" and "*-1" need no type set; null_array tells the two
        // apart. A span of 1 is right for everything but a non-empty array.
        Node node{.type = ReplyType::Nil, .null_array = false, .off = 0, .len = 0, .integer = 0, .span = 1};
        long long n = 0;
        if (type == '+' || type == '-') {
            node.type = type == '+' ? ReplyType::Status : ReplyType::Error;
            node.off = static_cast<uint32_t>(p + 1);
            node.len = static_cast<uint32_t>(line.size());
        } else if (type == ':') {
            if (!parseStrictNumber(line, &n)) {
                return fail("malformed integer", p);
            }
            node.type = ReplyType::Integer;
            node.integer = n;
        } else if (type == '$') {
            if (!parseStrictNumber(line, &n) || n < -1) {
                return fail("malformed bulk length", p);
            }
            if (n > limits_.max_bulk) {
                return fail("bulk string too long", p);
            }
            if (n >= 0) {
                size_t blen = static_cast<size_t>(n);
                // Waits for the payload and its CR LF together. pos_ hasn't moved, so only the
                // short length line is read again later. next can't exceed avail here, as the LF
                // was already seen.
                if (avail - next < blen + 2) {
                    return ParseStatus::Incomplete;
                }
                // The payload is taken by length and may hold CR or LF itself; only the two bytes
                // after it are checked.
                if (base[next + blen] != '\r' || base[next + blen + 1] != '\n') {
                    return fail("bulk not followed by CR LF", next + blen);
                }
                node.type = ReplyType::Bulk;
                node.off = static_cast<uint32_t>(next);
                node.len = static_cast<uint32_t>(blen);
                next += blen + 2;
            }
        } else {
            if (!parseStrictNumber(line, &n) || n < -1) {
                return fail("malformed array length", p);
            }
            if (n > limits_.max_elements) {
                return fail("array too long", p);
            }
            if (n == -1) {
                node.null_array = true;
            } else {
                node.type = ReplyType::Array;
                node.integer = n;
            }
        }
        // Offsets are 32-bit: a reply of 4 GB or more is refused.
        if (next > UINT32_MAX) {
            return fail("reply too large", p);
        }
        // Counts nodes over the whole reply, which also bounds many small nested arrays that each
        // pass the check on their own length.
        if (static_cast<long long>(nodes_.size()) >= limits_.max_elements) {
            return fail("reply has too many elements", p);
        }
        // The element is complete: record it, then close finished arrays.
        pos_ = next;
        uint32_t idx = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(node);
        // An array counts as one element of its parent as soon as its header is read, before its
        // own children.
        if (!open_.empty()) {
            open_.back().second--;
        }
        // Only a non-empty array waits for children. An empty one is complete at once and doesn't
        // count towards the depth.
        if (node.type == ReplyType::Array && n > 0) {
            if (open_.size() >= limits_.max_depth) {
                return fail("arrays nested too deeply", p);
            }
            open_.emplace_back(idx, n);
            continue;
        }
        // One element can finish several arrays. For an array of 1 and a nested array holding "a",
        // the nodes are outer 0, integer 1, inner 2, string 3; the string closes the inner one
        // with span 2, then the outer with span 4.
        while (!open_.empty() && open_.back().second == 0) {
            uint32_t a = open_.back().first;
            nodes_[a].span = static_cast<uint32_t>(nodes_.size() - a);
            open_.pop_back();
        }
        if (open_.empty()) {
            done_ = pos_;
            *out = ReplyView(this, 0);
            return ParseStatus::Done;
        }
    }
}

ReplyType ReplyView::type() const {
    return parser_->nodes_[idx_].type;
}

bool ReplyView::nullArray() const {
    return parser_->nodes_[idx_].null_array;
}

// Points into the parser's buffer without copying. Nil and an empty bulk string both give an empty
// view, so type() must be asked to tell them apart.
std::string_view ReplyView::str() const {
    const auto &n = parser_->nodes_[idx_];
    if (n.type != ReplyType::Status && n.type != ReplyType::Error && n.type != ReplyType::Bulk) {
        return {};
    }
    return std::string_view(parser_->buf_.data() + parser_->start_ + n.off, n.len);
}

long long ReplyView::integer() const {
    const auto &n = parser_->nodes_[idx_];
    return n.type == ReplyType::Integer ? n.integer : 0;
}

size_t ReplyView::size() const {
    const auto &n = parser_->nodes_[idx_];
    return n.type == ReplyType::Array ? static_cast<size_t>(n.integer) : 0;
}

// i must be below size(); it isn't checked. Children aren't adjacent when arrays nest, so each
// earlier sibling is skipped by its span, which makes the cost grow with i.
ReplyView ReplyView::at(size_t i) const {
    uint32_t child = idx_ + 1;
    for (size_t k = 0; k < i; k++) {
        child += parser_->nodes_[child].span;
    }
    return ReplyView(parser_, child);
}

// The size of the whole top-level reply on the wire, even when called on a view of a nested
// element.
size_t ReplyView::bytes() const {
    return parser_->done_;
}

// Builds a copy that outlives the parser's buffer. The recursion goes no deeper than the nesting
// that next() allowed through max_depth.
Reply ReplyView::toReply() const {
    Reply r;
    r.type = type();
    switch (r.type) {
    case ReplyType::Status:
    case ReplyType::Error:
    case ReplyType::Bulk:
        r.str = std::string(str());
        break;
    case ReplyType::Integer:
        r.integer = integer();
        break;
    case ReplyType::Array: {
        size_t n = size();
        r.elements.reserve(n);
        // Steps from child to child by span; calling at(k) each time would walk from the first
        // child again and make long arrays quadratic.
        uint32_t child = idx_ + 1;
        for (size_t k = 0; k < n; k++) {
            r.elements.push_back(ReplyView(parser_, child).toReply());
            child += parser_->nodes_[child].span;
        }
        break;
    }
    case ReplyType::Nil:
        r.null_array = nullArray();
        break;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

void appendLength(std::string &out, char prefix, size_t n) {
    // Fits the largest 64-bit length: prefix, 20 digits, CR LF and the NUL make exactly 24.
    char buf[24];
    int len = snprintf(buf, sizeof(buf), "%c%zu\r\n", prefix, n);
    out.append(buf, static_cast<size_t>(len));
}

// Writes a request as an array of bulk strings: the single argument "PING" becomes
// "*1\r\n$4\r\nPING\r\n". Lengths are sent first, so arguments may hold spaces, line ends or NUL
// bytes without escaping. It appends, so several requests can be queued in one string.
template <class It>
void appendArgs(std::string &out, It begin, It end, size_t count) {
    appendLength(out, '*', count);
    for (It it = begin; it != end; ++it) {
        std::string_view a = *it;
        appendLength(out, '$', a.size());
        out.append(a);
        out.append("\r\n", 2);
    }
}

}  // namespace

void appendCommand(std::string &out, std::span<const std::string_view> args) {
    appendArgs(out, args.begin(), args.end(), args.size());
}

void appendCommand(std::string &out, std::initializer_list<std::string_view> args) {
    appendArgs(out, args.begin(), args.end(), args.size());
}

void appendCommand(std::string &out, const std::vector<std::string> &args) {
    appendArgs(out, args.begin(), args.end(), args.size());
}

// ---------------------------------------------------------------------------
// Errors

const char *errorKindName(ErrorKind kind) {
    // There is no default case, which lets compilers warn when a new kind isn't listed. The return
    // after the switch covers values outside the enumeration.
    switch (kind) {
    case ErrorKind::None: return "ok";
    case ErrorKind::Io: return "io";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Usage: return "usage";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::TlsVerify: return "tls-verify";
    case ErrorKind::Err: return "ERR";
    case ErrorKind::NoRepl: return "NOREPL";
    case ErrorKind::Paused: return "PAUSED";
    case ErrorKind::MaxLen: return "MAXLEN";
    case ErrorKind::Leaving: return "LEAVING";
    case ErrorKind::NoJob: return "NOJOB";
    case ErrorKind::BadId: return "BADID";
    case ErrorKind::TooLate: return "TOOLATE";
    case ErrorKind::Oom: return "OOM";
    case ErrorKind::NoAuth: return "NOAUTH";
    case ErrorKind::NoPerm: return "NOPERM";
    case ErrorKind::Misconf: return "MISCONF";
    case ErrorKind::OtherReply: return "error";
    }
    return "error";
}

// Takes the error text without its leading "-", as ReplyView::str() gives it. The first word
// decides: "NOAUTH login first" gives NoAuth.
ErrorKind errorKindOfReply(std::string_view text) {
    // Without a space, find() returns npos and the whole text becomes the code.
    std::string_view code = text.substr(0, text.find(' '));
    static const std::pair<std::string_view, ErrorKind> codes[] = {
        {"ERR", ErrorKind::Err},         {"NOREPL", ErrorKind::NoRepl}, {"PAUSED", ErrorKind::Paused},
        {"MAXLEN", ErrorKind::MaxLen},   {"LEAVING", ErrorKind::Leaving}, {"NOJOB", ErrorKind::NoJob},
        {"BADID", ErrorKind::BadId},     {"TOOLATE", ErrorKind::TooLate}, {"OOM", ErrorKind::Oom},
        {"NOAUTH", ErrorKind::NoAuth},   {"MISCONF", ErrorKind::Misconf}, {"NOPERM", ErrorKind::NoPerm},
    };
    for (const auto &[name, kind] : codes) {
        // The whole word must match, with case, so "ERRX" or "err" falls through to OtherReply.
        if (code == name) {
            return kind;
        }
    }
    return ErrorKind::OtherReply;
}

}  // namespace tarnex
