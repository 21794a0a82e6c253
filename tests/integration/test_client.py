"""The test client's own reply parser and socket handling, checked against
fixed byte strings over a socketpair. No server is needed."""

import socket
import threading
import time

import pytest

from tarnex_client import (Client, ConnectionClosed, ProtocolError, ReplyError,
                           ReplyParser, ReplyTimeout, Status, encode_command,
                           wait_until)


def same(a, b):
    """Equal values of exactly the same types, recursively: a Status is not a
    str and a bytes value is not a str, which plain == would blur."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.fixture
def pair():
    """(client over one end of a socketpair, the raw other end)."""
    a, b = socket.socketpair()
    b.settimeout(5.0)
    c = Client.from_socket(a, timeout=5.0)
    yield c, b
    c.close()
    b.close()


REPLIES = [
    (b"+OK\r\n", Status("OK")),
    (b"+\r\n", Status("")),
    (b"+two words\r\n", Status("two words")),
    (b"-ERR syntax error\r\n", ReplyError("ERR syntax error")),
    (b"-NOJOB\r\n", ReplyError("NOJOB")),
    (b":0\r\n", 0),
    (b":-42\r\n", -42),
    (b":9223372036854775807\r\n", 9223372036854775807),
    (b":-9223372036854775808\r\n", -9223372036854775808),
    (b"$0\r\n\r\n", b""),
    (b"$5\r\nhello\r\n", b"hello"),
    (b"$6\r\na\r\n\x00b\n\r\n", b"a\r\n\x00b\n"),
    (b"$-1\r\n", None),
    (b"*0\r\n", []),
    (b"*-1\r\n", None),
    (b"*3\r\n:1\r\n$2\r\nab\r\n+x\r\n", [1, b"ab", Status("x")]),
    (b"*4\r\n$-1\r\n*-1\r\n-ERR e\r\n*0\r\n", [None, None, ReplyError("ERR e"), []]),
    (b"*2\r\n*2\r\n:1\r\n*1\r\n$1\r\nz\r\n*0\r\n", [[1, [b"z"]], []]),
]


@pytest.mark.parametrize("data,expected", REPLIES, ids=[repr(d) for d, _ in REPLIES])
def test_every_reply_form_parses_to_its_value_and_consumes_exactly_its_bytes(data, expected):
    p = ReplyParser()
    p.feed(data + b"+NEXT\r\n")
    assert same(p.next_reply(), expected)
    assert p.pending() == b"+NEXT\r\n"


def test_reply_is_incomplete_until_its_last_byte_at_every_split_point():
    stream = b"".join(d for d, _ in REPLIES)
    expected = [v for _, v in REPLIES]
    p = ReplyParser()
    got = []
    for i in range(len(stream)):
        p.feed(stream[i:i + 1])
        while True:
            try:
                got.append(p.next_reply())
            except LookupError:
                break
    assert same(got, expected)
    assert p.pending() == b""


def test_raw_reply_is_the_exact_bytes_of_one_reply():
    p = ReplyParser()
    p.feed(b"*2\r\n$-1\r\n*-1\r\n$-1\r\n")
    assert p.next_reply_raw() == b"*2\r\n$-1\r\n*-1\r\n"
    assert p.next_reply_raw() == b"$-1\r\n"
    with pytest.raises(LookupError):
        p.next_reply_raw()


MALFORMED = [
    (b"?what\r\n", "type byte"),
    (b"OK\r\n", "type byte"),
    (b"+OK\n", "bare CR or LF"),
    (b"+O\rK\r\n", "bare CR or LF"),
    (b"-ERR a\nb\r\n", "bare CR or LF"),
    (b":12a\r\n", "malformed integer"),
    (b":012\r\n", "malformed integer"),
    (b":+1\r\n", "malformed integer"),
    (b":-0\r\n", "malformed integer"),
    (b":\r\n", "malformed integer"),
    (b"$x\r\n", "malformed bulk length"),
    (b"$01\r\na\r\n", "malformed bulk length"),
    (b"$-2\r\n", "invalid bulk length"),
    (b"$3\r\nabcd\r\n", "not followed by CR LF"),
    (b"$3\r\nab\r\n\r\n", "not followed by CR LF"),
    (b"*-2\r\n", "invalid array length"),
    (b"*1 \r\n:1\r\n", "malformed array length"),
    (b"*2\r\n:1\r\n!\r\n", "type byte"),
]


@pytest.mark.parametrize("data,fragment", MALFORMED, ids=[repr(d) for d, _ in MALFORMED])
def test_malformed_reply_raises_protocol_error_naming_the_fault(data, fragment):
    p = ReplyParser()
    p.feed(data)
    with pytest.raises(ProtocolError, match=fragment):
        p.next_reply()


def test_overlong_line_without_terminator_is_an_error_not_a_wait():
    p = ReplyParser()
    p.feed(b"+" + b"x" * (1 << 20) + b"y")
    with pytest.raises(ProtocolError, match="exceeds"):
        p.next_reply()


def test_status_and_error_of_the_same_text_never_compare_equal():
    assert Status("OK") == "OK"
    assert Status("OK") != ReplyError("OK")
    assert ReplyError("OK") != Status("OK")
    assert ReplyError("OK") != "OK"
    assert ReplyError("ERR x") == ReplyError("ERR x")
    assert ReplyError("ERR x") != ReplyError("ERR y")
    assert ReplyError("NOJOB Job not found").code == "NOJOB"


@pytest.mark.parametrize("args,wire", [
    (("PING",), b"*1\r\n$4\r\nPING\r\n"),
    ((b"A", "", 12, -3), b"*4\r\n$1\r\nA\r\n$0\r\n\r\n$2\r\n12\r\n$2\r\n-3\r\n"),
    (("\u00e9", b"\r\n\x00"), b"*2\r\n$2\r\n\xc3\xa9\r\n$3\r\n\r\n\x00\r\n"),
    ((), b"*0\r\n"),
])
def test_encode_command_writes_multibulk(args, wire):
    assert encode_command(*args) == wire


def test_encode_command_rejects_values_that_are_not_arguments():
    with pytest.raises(TypeError):
        encode_command("X", 1.5)
    with pytest.raises(TypeError):
        encode_command("X", True)


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        assert chunk, "peer closed early"
        out += chunk
    return out


def test_call_sends_multibulk_and_reads_a_reply_split_across_reads(pair):
    c, peer = pair
    request = encode_command("GETJOB", "FROM", "q")

    received = []

    def serve():
        received.append(recv_exactly(peer, len(request)))
        peer.sendall(b"*1\r\n*3\r\n$1\r\nq\r\n$2")
        time.sleep(0.05)
        peer.sendall(b"\r\nid\r\n")
        time.sleep(0.05)
        peer.sendall(b"$4\r\nbody\r\n")

    t = threading.Thread(target=serve)
    t.start()
    assert same(c.call("GETJOB", "FROM", "q"), [[b"q", b"id", b"body"]])
    t.join()
    assert received == [request]


def test_inline_and_raw_sends_go_out_unchanged(pair):
    c, peer = pair
    c.send_inline("PING")
    c.send_inline(b"PING", terminator=b"\n")
    c.send_raw(b"*1\r\n$4\r\nPI")
    expected = b"PING\r\nPING\n*1\r\n$4\r\nPI"
    assert recv_exactly(peer, len(expected)) == expected


def test_pipeline_writes_all_requests_then_reads_as_many_replies(pair):
    c, peer = pair
    cmds = [("PING",), ("QLEN", "q"), ("X",)]
    wire = b"".join(encode_command(*cmd) for cmd in cmds)

    received = []

    def serve():
        received.append(recv_exactly(peer, len(wire)))
        peer.sendall(b"+PONG\r\n:3\r\n-ERR unknown command 'X'\r\n+EXTRA\r\n")

    t = threading.Thread(target=serve)
    t.start()
    replies = c.pipeline(cmds)
    t.join()
    assert received == [wire]
    assert same(replies, [Status("PONG"), 3, ReplyError("ERR unknown command 'X'")])
    assert same(c.read_reply(), Status("EXTRA"))


def test_read_raw_returns_exact_bytes_including_already_buffered_ones(pair):
    c, peer = pair
    peer.sendall(b"+A\r\n+B\r\n")
    assert same(c.read_reply(), Status("A"))
    peer.sendall(b"tail")
    assert c.read_raw(8) == b"+B\r\ntail"
    peer.sendall(b"xy")
    assert c.read_raw(1) == b"x"
    assert c.read_raw(1) == b"y"


def test_call_raw_returns_the_reply_bytes(pair):
    c, peer = pair
    peer.sendall(b"*-1\r\n$-1\r\n")
    assert c.call_raw("GETJOB", "FROM", "q") == b"*-1\r\n"
    assert c.read_reply_raw() == b"$-1\r\n"


def test_check_raises_an_error_reply(pair):
    c, peer = pair
    peer.sendall(b"-PAUSED Queue paused in input\r\n+OK\r\n")
    with pytest.raises(ReplyError) as e:
        c.check("ADDJOB", "q", "x", 0)
    assert e.value == ReplyError("PAUSED Queue paused in input")
    assert same(c.check("PING"), Status("OK"))


def test_missing_reply_times_out_and_a_late_one_is_still_read(pair):
    c, peer = pair
    peer.sendall(b"$5\r\nab")
    with pytest.raises(ReplyTimeout):
        c.read_reply(timeout=0.2)
    peer.sendall(b"cde\r\n")
    assert same(c.read_reply(), b"abcde")
    assert c.no_reply_within(0.1)


def test_peer_closing_mid_reply_raises_connection_closed(pair):
    c, peer = pair
    peer.sendall(b"*2\r\n:1\r\n")
    peer.close()
    assert c.is_closed(timeout=0)
    with pytest.raises(ConnectionClosed):
        c.read_reply()


def test_is_closed_waits_for_the_close_and_keeps_bytes_sent_before_it(pair):
    c, peer = pair
    assert not c.is_closed(timeout=0.1)
    peer.sendall(b"-ERR Protocol error: invalid bulk length\r\n")
    threading.Timer(0.1, peer.close).start()
    assert c.is_closed(timeout=5)
    assert same(c.read_reply(), ReplyError("ERR Protocol error: invalid bulk length"))


def test_read_until_closed_returns_everything_sent(pair):
    c, peer = pair
    peer.sendall(b"+OK\r\npartial")
    peer.shutdown(socket.SHUT_WR)
    assert c.read_until_closed() == b"+OK\r\npartial"


def test_connects_over_a_unix_socket(tmp_path):
    path = str(tmp_path / "s.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(5.0)

    received = []

    def serve():
        conn, _ = listener.accept()
        with conn:
            received.append(recv_exactly(conn, 14))
            conn.sendall(b"+PONG\r\n")

    t = threading.Thread(target=serve)
    t.start()
    with Client(unix_path=path, timeout=5) as c:
        assert same(c.call("PING"), Status("PONG"))
    t.join()
    listener.close()
    assert received == [encode_command("PING")]


def test_wait_until_returns_the_value_or_fails_with_the_message():
    values = iter([0, None, "ready"])
    assert wait_until(lambda: next(values), timeout=5, interval=0) == "ready"
    with pytest.raises(AssertionError, match="never true"):
        wait_until(lambda: False, timeout=0.05, message=lambda: "never true")
