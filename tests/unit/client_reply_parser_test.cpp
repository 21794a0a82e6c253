// The reply parser on fixed bytes: every reply type, fed whole and one
// byte at a time, the bounds, and pipelined streams.
#include "tarnex/client.h"

#include <gtest/gtest.h>

#include <string>

using tarnex::ParseStatus;
using tarnex::ParserLimits;
using tarnex::Reply;
using tarnex::ReplyParser;
using tarnex::ReplyType;
using tarnex::ReplyView;

namespace {

// Feeds input whole (mode 0) or one byte at a time (mode 1) and returns the
// status of the first reply, with the parser left holding it.
ParseStatus parseFirst(ReplyParser &p, std::string_view input, int mode, ReplyView *out) {
    // The input is handed over in one piece here, so bytes after the first reply stay inside the
    // parser; v.bytes() is what shows where the first reply ended.
    if (mode == 0) {
        p.feed(input);
        return p.next(out);
    }
    // Starting from Incomplete lets the loop begin, and it is also what comes back when the input
    // runs out before a reply is whole.
    ParseStatus st = ParseStatus::Incomplete;
    // Feeding stops at the first status that is not Incomplete. For "+OK\r\n+NEXT\r\n" that is
    // after 5 of the 12 bytes, so here the second reply never reaches the parser.
    for (size_t i = 0; i < input.size() && st == ParseStatus::Incomplete; i++) {
        p.feed(input.substr(i, 1));
        st = p.next(out);
    }
    return st;
}

// type and bytes are compared for rows that expect Done; in the Incomplete and Malformed rows the
// Nil and 0 are fillers.
struct Case {
    std::string_view input;
    ParseStatus expect;
    ReplyType type;
    size_t bytes;  // of the first reply
};

// The byte counts cover the first reply alone. In the nested row that is 4 for *2, 4 for *3, 7 for
// q, 8 for id, 5 for the null and 4 for *0, together 32, and the trailing :1 is left out. The bulk
// row shows that a CR LF inside the body is data: 4 + 5 + 2 = 11.
const Case kCases[] = {
    {"+OK\r\n", ParseStatus::Done, ReplyType::Status, 5},
    {"+OK\r\n+NEXT\r\n", ParseStatus::Done, ReplyType::Status, 5},
    {"-ERR unknown command\r\n", ParseStatus::Done, ReplyType::Error, 22},
    {":-12\r\n", ParseStatus::Done, ReplyType::Integer, 6},
    {"$5\r\nhe\r\no\r\n", ParseStatus::Done, ReplyType::Bulk, 11},
    {"$0\r\n\r\n", ParseStatus::Done, ReplyType::Bulk, 6},
    {"$-1\r\n", ParseStatus::Done, ReplyType::Nil, 5},
    {"*-1\r\n", ParseStatus::Done, ReplyType::Nil, 5},
    {"*0\r\n", ParseStatus::Done, ReplyType::Array, 4},
    {"*2\r\n*3\r\n$1\r\nq\r\n$2\r\nid\r\n$-1\r\n*0\r\n:1\r\n", ParseStatus::Done, ReplyType::Array, 32},
    {"*3\r\n*1\r\n*1\r\n:7\r\n-ERR x\r\n+s\r\n", ParseStatus::Done, ReplyType::Array, 28},
    {"*2\r\n:1\r\n", ParseStatus::Incomplete, ReplyType::Nil, 0},
    {"$3\r\nab", ParseStatus::Incomplete, ReplyType::Nil, 0},
    {"+no end", ParseStatus::Incomplete, ReplyType::Nil, 0},
    {"?x\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {":01\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {":-0\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {":\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {":9223372036854775808\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"$-2\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"$2\r\nabc\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"*-2\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"+a\rb\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"+a\nb\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
    {"*1\r\n!\r\n", ParseStatus::Malformed, ReplyType::Nil, 0},
};

TEST(ReplyParser, EveryCaseGivesTheSameResultWhateverTheSplit) {
    for (const Case &c : kCases) {
        for (int mode = 0; mode < 2; mode++) {
            // PrintToString escapes the CR and LF bytes, which would otherwise break up the trace.
            SCOPED_TRACE(::testing::Message() << "input " << ::testing::PrintToString(std::string(c.input))
                                              << " mode " << mode);
            ReplyParser p;
            ReplyView v;
            ParseStatus st = parseFirst(p, c.input, mode, &v);
            ASSERT_EQ(st, c.expect) << p.error();
            if (st == ParseStatus::Done) {
                EXPECT_EQ(v.type(), c.type);
                EXPECT_EQ(v.bytes(), c.bytes);
            }
            if (st == ParseStatus::Malformed) {
                EXPECT_FALSE(p.error().empty());
                // Sticky: more bytes do not revive it.
                p.feed("+OK\r\n");
                EXPECT_EQ(p.next(&v), ParseStatus::Malformed);
            }
        }
    }
}

TEST(ReplyParser, NestedArraysKeepTheirShapeInViewsAndCopies) {
    ReplyParser p;
    // Three elements: an array of "q", "id" and a null bulk string, then an empty array, then the
    // integer 42.
    p.feed("*3\r\n*3\r\n$1\r\nq\r\n$2\r\nid\r\n$-1\r\n*0\r\n:42\r\n");
    ReplyView v;
    ASSERT_EQ(p.next(&v), ParseStatus::Done);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.at(0).size(), 3u);
    EXPECT_EQ(v.at(0).at(1).str(), "id");
    EXPECT_EQ(v.at(0).at(2).type(), ReplyType::Nil);
    // The null came from $-1, a bulk string; the type is Nil for *-1 as well, so nullArray() has
    // to carry the difference.
    EXPECT_FALSE(v.at(0).at(2).nullArray());
    EXPECT_EQ(v.at(1).type(), ReplyType::Array);
    EXPECT_EQ(v.at(1).size(), 0u);
    EXPECT_EQ(v.at(2).integer(), 42);

    // The same shape is checked again in the Reply tree, where children, text and number are plain
    // members.
    Reply r = v.toReply();
    ASSERT_EQ(r.elements.size(), 3u);
    EXPECT_EQ(r.elements[0].elements[0].str, "q");
    EXPECT_EQ(r.elements[0].elements[2].type, ReplyType::Nil);
    EXPECT_EQ(r.elements[2].integer, 42);
    EXPECT_EQ(p.buffered(), 0u);
}

TEST(ReplyParser, PipelinedStreamComesOutReplyByReplyAcrossReads) {
    std::string stream;
    for (int i = 0; i < 1000; i++) {
        // An even and an odd reply together take 19 + 7 = 26 bytes. As 7 and 26 share no factor,
        // the 7-byte reads end at each possible offset of that pair somewhere in the stream.
        stream += (i % 2) ? "+PONG\r\n" : "*2\r\n$1\r\na\r\n*1\r\n:5\r\n";
    }
    // Reads of an awkward size, through prepare and commit as a socket would.
    ReplyParser p;
    int count = 0;
    for (size_t off = 0; off < stream.size(); off += 7) {
        // The stream is 13000 bytes, so the last read holds a single byte; without the min the
        // copy would run past its end.
        size_t n = std::min<size_t>(7, stream.size() - off);
        std::span<char> room = p.prepare(n);
        memcpy(room.data(), stream.data() + off, n);
        // prepare hands out room, and the bytes written there count as input once commit is told
        // their number.
        p.commit(n);
        ReplyView v;
        while (p.next(&v) == ParseStatus::Done) {
            // The parity of count matches the parity of i in the loop that built the stream, so a
            // lost or doubled reply shows up as a wrong kind here.
            if (count % 2) {
                EXPECT_EQ(v.str(), "PONG");
            } else {
                EXPECT_EQ(v.at(1).at(0).integer(), 5);
            }
            count++;
        }
    }
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(p.buffered(), 0u);
}

TEST(ReplyParser, LargeBulkSplitOverManyReadsIsWhole) {
    std::string big(100000, 'b');
    std::string bytes = "+OK\r\n$100000\r\n" + big + "\r\n:1\r\n";
    ReplyParser p;
    std::vector<Reply> got;
    // The stream is 100020 bytes, which makes 101 reads; the bulk body is spread over them, and
    // the last read holds the end of the body and the integer.
    for (size_t off = 0; off < bytes.size(); off += 997) {
        p.feed(std::string_view(bytes).substr(off, 997));
        Reply r;
        while (p.next(&r) == ParseStatus::Done) {
            got.push_back(r);
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].str, big);
    EXPECT_EQ(got[2].integer, 1);
}

TEST(ReplyParser, BoundsRefuseWhatExceedsThem) {
    // The bounds are tiny so that one short input can cross a chosen one; the rows below exceed
    // them by little.
    ParserLimits limits{.max_line = 16, .max_bulk = 10, .max_depth = 3, .max_elements = 8};
    struct Bound {
        std::string input;
        const char *error;
    };
    // The last row keeps its array length at the bound of 8 and still fails: the outer array
    // counts as an element too, which makes 9. The nesting row opens four arrays against a depth
    // of 3.
    const Bound bounds[] = {
        {"+" + std::string(40, 'x'), "reply line too long"},  // no CR yet, already past the bound
        {"$11\r\n", "bulk string too long"},
        {"*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "arrays nested too deeply"},
        {"*9\r\n", "array too long"},
        {"*8\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n", "reply has too many elements"},
    };
    for (const Bound &b : bounds) {
        SCOPED_TRACE(b.input);
        ReplyParser p(limits);
        p.feed(b.input);
        ReplyView v;
        ASSERT_EQ(p.next(&v), ParseStatus::Malformed);
        // rfind with position 0 matches at the start only, so the parser may add detail after the
        // expected words.
        EXPECT_EQ(p.error().rfind(b.error, 0), 0u) << p.error();
    }
    // Just inside every bound.
    ReplyParser p(limits);
    // The line has 16 bytes before its CR LF, the bulk string has 10, and three arrays are nested:
    // the line, bulk and depth bounds are met exactly.
    p.feed("+" + std::string(15, 'x') + "\r\n$10\r\n0123456789\r\n*1\r\n*1\r\n*1\r\n:1\r\n");
    ReplyView v;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(p.next(&v), ParseStatus::Done) << p.error();
    }
}

TEST(ReplyParser, ErrorKindsComeFromTheFirstWord) {
    EXPECT_EQ(tarnex::errorKindOfReply("NOREPL Timeout reached"), tarnex::ErrorKind::NoRepl);
    EXPECT_EQ(tarnex::errorKindOfReply("PAUSED Queue paused in input, try later"), tarnex::ErrorKind::Paused);
    EXPECT_EQ(tarnex::errorKindOfReply("MAXLEN Queue is already longer"), tarnex::ErrorKind::MaxLen);
    EXPECT_EQ(tarnex::errorKindOfReply("LEAVING This node"), tarnex::ErrorKind::Leaving);
    EXPECT_EQ(tarnex::errorKindOfReply("ERR syntax error"), tarnex::ErrorKind::Err);
    // The whole first word is compared: ERRX starts with ERR and is still a different kind.
    EXPECT_EQ(tarnex::errorKindOfReply("ERRX what"), tarnex::ErrorKind::OtherReply);
}

TEST(Encoding, RequestsAreArraysOfBulkStrings) {
    std::string out;
    tarnex::appendCommand(out, {"ADDJOB", "q", "", "0"});
    // The empty argument is sent as $0 with its own CR LF, so the count of 4 stays true.
    EXPECT_EQ(out, "*4\r\n$6\r\nADDJOB\r\n$1\r\nq\r\n$0\r\n\r\n$1\r\n0\r\n");
}

TEST(Endpoint, ParsesTheForms) {
    struct Row {
        const char *text;
        bool ok;
        const char *host;
        int port;
        const char *path;
    };
    // Without a port the result is 7711, and a socket path leaves host and port at their defaults.
    // A bare ::1 is refused, since its colons cannot be told from a port separator; brackets
    // settle that.
    const Row rows[] = {
        {"127.0.0.1:7712", true, "127.0.0.1", 7712, ""},
        {"localhost", true, "localhost", 7711, ""},
        {"[::1]:7000", true, "::1", 7000, ""},
        {"/tmp/t.sock", true, "127.0.0.1", 7711, "/tmp/t.sock"},
        {"h:0", false, "", 0, ""},
        {"h:65536", false, "", 0, ""},
        {"h:", false, "", 0, ""},
        {"::1", false, "", 0, ""},
        {":7711", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        auto ep = tarnex::Endpoint::parse(r.text);
        ASSERT_EQ(ep.has_value(), r.ok);
        if (r.ok) {
            EXPECT_EQ(ep->host, r.host);
            EXPECT_EQ(ep->port, r.port);
            EXPECT_EQ(ep->unix_path, r.path);
        }
    }
}

TEST(JobId, NodePrefixOnlyOfWellFormedIds) {
    // The parts add up to 40: "T-", 8 hex digits, a dash, 24 characters, a dash and 4 more.
    std::string id = "T-6c9ef145-" + std::string(24, 'A') + "-0e11";
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(tarnex::jobIdNodePrefix(id), "6c9ef145");
    // Without its first character the ID has 39 characters and no leading T, and the result is
    // empty rather than a shifted prefix.
    EXPECT_EQ(tarnex::jobIdNodePrefix(id.substr(1)), "");
}

}  // namespace
