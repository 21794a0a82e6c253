"""Request parsing and reply writing, byte for byte: both request forms, every
protocol error and limit, requests split across reads, large arguments and
replies, and pipelining."""

import pytest

from tarnex_client import encode_command

PONG = b"+PONG\r\n"


def bulk(data):
    return b"$%d\r\n%s\r\n" % (len(data), data)


@pytest.fixture
def srv(server):
    return server()


# --- inline requests ---------------------------------------------------------

@pytest.mark.parametrize("data,replies", [
    (b"PING\r\n", PONG),
    (b"PING\n", PONG),
    (b"PING\nPING\n", PONG + PONG),
    (b"ping hello\r\n", bulk(b"hello")),
    # Empty arguments are dropped: two blanks in a row and an empty quoted word.
    (b"PING  hello\r\n", bulk(b"hello")),
    (b'PING "" hello\r\n', bulk(b"hello")),
    (b'PING "a b\\x41"\r\n', bulk(b"a bA")),
    (b"PING 'it''s'\r\n", None),  # closing quote must be followed by a blank
    (b"\tPING x\x0by \r\n", bulk(b"x\x0by")),
], ids=["crlf", "lf", "two-lf", "arg", "double-blank", "empty-quoted", "quoted-escape",
        "quote-then-text", "vtab-in-arg"])
def test_inline_requests(srv, data, replies):
    c = srv.client()
    c.send_raw(data)
    if replies is None:
        assert c.read_until_closed() == b"-ERR Protocol error: unbalanced quotes in request\r\n"
    else:
        assert c.read_raw(len(replies)) == replies
        assert c.call("PING") == "PONG"


def test_inline_blank_lines_get_no_reply(srv):
    c = srv.client()
    c.send_raw(b"\r\n   \r\n\n")
    assert c.no_reply_within(0.3)
    assert c.call_raw("PING") == PONG


def test_inline_line_too_long(srv):
    c = srv.client()
    c.send_raw(b"P" * 65537)
    assert c.read_until_closed() == b"-ERR Protocol error: too big inline request\r\n"


def test_inline_line_at_limit_is_accepted(srv):
    # 65536 bytes without a newline are still waited on.
    c = srv.client()
    c.send_raw(b"PING " + b"a" * (65536 - 5))
    assert c.no_reply_within(0.3)
    c.send_raw(b"\r\n")
    assert c.read_reply() == b"a" * (65536 - 5)


# --- multibulk requests ------------------------------------------------------

@pytest.mark.parametrize("data", [b"*0\r\n", b"*-1\r\n", b"*-5\r\n"])
def test_empty_multibulk_counts_are_consumed_silently(srv, data):
    c = srv.client()
    c.send_raw(data)
    assert c.no_reply_within(0.2)
    assert c.call_raw("PING") == PONG


@pytest.mark.parametrize("data,error", [
    (b"*1048577\r\n", b"Protocol error: invalid multibulk length"),
    (b"*abc\r\n", b"Protocol error: invalid multibulk length"),
    (b"*01\r\n", b"Protocol error: invalid multibulk length"),
    (b"*\r\n", b"Protocol error: invalid multibulk length"),
    (b"*" + b"1" * 65537, b"Protocol error: too big mbulk count string"),
    (b"*1\r\n:4\r\nPING\r\n", b"Protocol error: expected '$', got ':'"),
    (b"*1\r\n$536870913\r\n", b"Protocol error: invalid bulk length"),
    (b"*1\r\n$-1\r\n", b"Protocol error: invalid bulk length"),
    (b"*1\r\n$4x\r\n", b"Protocol error: invalid bulk length"),
    (b"*1\r\n$" + b"1" * 65537, b"Protocol error: too big bulk count string"),
], ids=["count-over-max", "count-text", "count-leading-zero", "count-empty", "count-line-too-long",
        "expected-dollar", "bulk-over-max", "bulk-negative", "bulk-text", "bulk-line-too-long"])
def test_multibulk_protocol_errors_reply_then_close(srv, data, error):
    c = srv.client()
    c.send_raw(data)
    assert c.read_until_closed() == b"-ERR " + error + b"\r\n"


def test_protocol_error_ends_a_pipeline_after_earlier_replies(srv):
    c = srv.client()
    c.send_raw(b"PING\r\n*1\r\n$x\r\nPING\r\n")
    assert c.read_until_closed() == PONG + b"-ERR Protocol error: invalid bulk length\r\n"


def test_limits_themselves_are_accepted(srv):
    c = srv.client()
    # The largest count is accepted and waits for its arguments.
    c.send_raw(b"*1048576\r\n$4\r\nPING\r\n")
    assert c.no_reply_within(0.3)
    c2 = srv.client()
    c2.send_raw(b"*1\r\n$536870912\r\n")
    assert c2.no_reply_within(0.3)
    assert srv.call("PING") == "PONG"


def test_request_split_at_every_byte(srv):
    request = encode_command("PING", b"x\r\ny" * 30) + encode_command("PING")
    c = srv.client()
    for i in range(len(request)):
        c.send_raw(request[i:i + 1])
    assert c.read_reply() == b"x\r\ny" * 30
    assert c.read_reply() == "PONG"


@pytest.mark.parametrize("size", [32767, 32768, 100000, 1 << 20])
def test_large_argument_then_next_request(srv, size):
    payload = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
    c = srv.client()
    c.send_raw(encode_command("PING", payload) + encode_command("PING", "after"))
    assert c.read_raw(len(bulk(payload))) == bulk(payload)
    assert c.read_reply() == b"after"


def test_large_argument_arriving_in_pieces(srv):
    payload = b"q" * 200000
    request = encode_command("PING", payload) + encode_command("PING")
    c = srv.client()
    # Uneven pieces, including one that ends inside the length line.
    cuts = [0, 7, 12, 4000, 70001, 150000, len(request)]
    for a, b in zip(cuts, cuts[1:]):
        c.send_raw(request[a:b])
    assert c.read_reply() == payload
    assert c.read_reply() == "PONG"


def test_pipelined_requests_get_replies_in_order(srv):
    c = srv.client()
    commands = [("PING", str(i)) if i % 3 else ("PING",) for i in range(3000)]
    replies = c.pipeline(commands)
    expected = [str(i).encode() if i % 3 else "PONG" for i in range(3000)]
    assert replies == expected


def test_mixed_inline_and_multibulk_pipeline(srv):
    c = srv.client()
    c.send_raw(b"PING a\r\n" + encode_command("PING", "b") + b"PING\n" + encode_command("PING"))
    assert c.read_raw(len(bulk(b"a") + bulk(b"b") + PONG + PONG)) == bulk(b"a") + bulk(b"b") + PONG + PONG


def test_replies_larger_than_socket_buffers(srv):
    """Replies beyond the static buffer and the socket's capacity are kept
    and finish once the client reads: ordering across buffer and list."""
    c = srv.client()
    payload = b"r" * 100000
    commands = []
    for i in range(60):
        commands.append(("PING", payload))
        commands.append(("PING", str(i)))
    c.send_raw(b"".join(encode_command(*cmd) for cmd in commands))
    replies = c.read_replies(len(commands), timeout=30)
    for i in range(60):
        assert replies[2 * i] == payload
        assert replies[2 * i + 1] == str(i).encode()


# --- dispatch errors ---------------------------------------------------------

@pytest.mark.parametrize("args,reply", [
    (("NOSUCH",), b"-ERR unknown command 'NOSUCH'\r\n"),
    (("no\r\nsuch",), b"-ERR unknown command 'no  such'\r\n"),
    (("TIME", "x"), b"-ERR wrong number of arguments for 'time' command\r\n"),
    (("MONITOR", "x"), b"-ERR wrong number of arguments for 'monitor' command\r\n"),
    (("AUTH",), b"-ERR wrong number of arguments for 'auth' command\r\n"),
    (("PING", "a", "b"), b"-ERR wrong number of arguments for 'ping' command\r\n"),
    (("pInG",), PONG),
])
def test_dispatch_errors(srv, args, reply):
    c = srv.client()
    assert c.call_raw(*args) == reply
    assert c.call_raw("PING") == PONG


@pytest.mark.parametrize("word", ["QUIT", "quit", "QuIt"])
def test_quit_replies_and_closes_without_running_the_rest(srv, word):
    c = srv.client()
    c.send_raw(encode_command(word) + encode_command("PING") + b"PING\r\n")
    assert c.read_until_closed() == b"+OK\r\n"
