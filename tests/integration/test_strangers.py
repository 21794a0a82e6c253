"""Connections that are not trusted yet, and clients that do not read.

A stranger (a connection before its first command, or before AUTH when a
password is set) may send only small requests, has a bounded time to prove
itself, and strangers together are capped; a client whose unread replies
grow while memory is short is closed instead of the producers failing.
"""

import socket
import time

import pytest

from certs import certs, client_hello, tls_directives, tls_port  # noqa: F401 (fixtures)
from tarnex_client import Client, ConnectionClosed, ReplyError, Status, wait_until

TOO_BIG = b"-ERR Protocol error: request too big before AUTH\r\n"


def info_field(srv, section, name, client=None):
    reply = (client or srv).call("INFO", section)
    for line in reply.decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    raise AssertionError("no %s in INFO %s" % (name, section))


@pytest.mark.parametrize("request_bytes", [
    b"*2\r\n$4\r\nAUTH\r\n$1025\r\n",            # one argument longer than a password can be
    b"*2\r\n$6\r\nADDJOB\r\n$100000000\r\n",     # the length line alone announces 100 MB
    b"*4\r\n$4\r\nAUTH\r\n",                     # more arguments than AUTH user password
    b"AUTH " + b"x" * 5000,                      # an inline line with no end in sight
    b"ADDJOB q a b c d e f\r\n",                 # an inline request with too many arguments
], ids=["long-argument", "huge-argument", "many-arguments", "long-inline", "inline-many-arguments"])
def test_big_requests_before_auth_close_the_connection(server, request_bytes):
    srv = server(requirepass="s3cret")
    c = srv.client()
    c.send_raw(request_bytes)
    assert c.read_until_closed(timeout=10) == TOO_BIG


def test_small_requests_before_auth_and_big_ones_after(server):
    srv = server(requirepass="s3cret")
    c = srv.client()
    assert c.call("PING") == ReplyError("NOAUTH Authentication required.")
    assert c.call("AUTH", "x" * 512) == ReplyError("ERR invalid password")
    c.close()
    c = srv.client()
    assert c.call("AUTH", "s3cret") == Status("OK")
    body = "b" * 200000
    jid = c.call("ADDJOB", "q", body, 0)
    assert c.call("QPEEK", "q", 1)[0][2] == body.encode()
    assert c.call("SHOW", jid) is not None


def test_strangers_buffer_nothing_big(server):
    # Four unauthenticated connections each announcing a 400 MB argument
    # are refused at once; memory does not move.
    srv = server(requirepass="s3cret")
    admin = srv.client()
    admin.check("AUTH", "s3cret")
    before = int(info_field(srv, "memory", "used_memory", admin))
    socks = []
    for _ in range(4):
        c = Client(srv.host, srv.port)
        c.send_raw(b"*3\r\n$6\r\nADDJOB\r\n$1\r\nq\r\n$400000000\r\n" + b"x" * 60000)
        socks.append(c)
    for c in socks:
        assert c.read_until_closed(timeout=10).startswith(TOO_BIG)
        c.close()
    assert int(info_field(srv, "memory", "used_memory", admin)) < before + 4 * 1024 * 1024


def test_half_sent_requests_and_silent_connections_time_out(server, wait_until):
    srv = server(handshake_timeout=1)
    half = srv.client()
    half.send_raw(b"*1\r\n$4\r\nPI")
    silent = srv.client()
    trusted = srv.client()
    assert trusted.call("PING") == Status("PONG")
    assert half.is_closed(timeout=10)
    assert silent.is_closed(timeout=10)
    # A connection whose first command ran is trusted: only timeout closes it.
    assert trusted.no_reply_within(1.5)
    assert trusted.call("PING") == Status("PONG")
    assert int(info_field(srv, "stats", "unauthenticated_closed")) == 2


def test_unauthenticated_connection_times_out_even_while_busy(server):
    srv = server(requirepass="s3cret", handshake_timeout=2)
    c = srv.client()
    deadline = time.monotonic() + 10
    # Pinging without ever logging in does not keep the connection.
    while time.monotonic() < deadline:
        try:
            assert c.call("PING", timeout=5) == ReplyError("NOAUTH Authentication required.")
        except (ConnectionClosed, OSError):
            break
        time.sleep(0.2)
    else:
        pytest.fail("the unauthenticated connection was never closed")
    ok = srv.client()
    assert ok.call("AUTH", "s3cret") == Status("OK")
    assert ok.no_reply_within(3)
    assert ok.call("PING") == Status("PONG")


def test_silent_tls_handshake_times_out(server, certs, tls_port):
    srv = server(handshake_timeout=1, **tls_directives(certs, tls_port, tls_auth_clients="no"))
    silent = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
    halfway = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
    hello = client_hello()
    halfway.sendall(hello[: len(hello) // 2])
    for sock in (silent, halfway):
        assert sock.recv(100) == b""
        sock.close()
    assert srv.call("PING") == Status("PONG")


def test_strangers_beyond_the_cap_displace_the_oldest(server, wait_until):
    srv = server(max_unauthenticated_clients=5)
    trusted = srv.client()
    assert trusted.call("PING") == Status("PONG")
    half = []
    for _ in range(20):
        c = srv.client()
        c.send_raw(b"*1\r\n$4\r\nPI")
        half.append(c)
    # A newcomer always gets in and is served, displacing one more; the
    # oldest strangers went, the trusted client stays.
    assert srv.call("PING") == Status("PONG")
    assert all(c.is_closed(timeout=10) for c in half[:16])
    assert not any(c.is_closed(timeout=0.2) for c in half[16:])
    assert int(info_field(srv, "clients", "unauthenticated_clients", trusted)) == 4
    assert int(info_field(srv, "stats", "unauthenticated_closed", trusted)) == 16
    # A lower cap applies at the next connection, down to the cap at once.
    assert trusted.call("CONFIG", "SET", "max-unauthenticated-clients", 2) == Status("OK")
    late = srv.client()
    late.send_raw(b"*1\r\n$4\r\nPI")
    assert sum(c.is_closed(timeout=2) for c in half[16:]) == 3
    assert int(info_field(srv, "clients", "unauthenticated_clients", trusted)) == 2


def test_client_that_never_reads_is_closed_not_the_producers(server, wait_until):
    srv = server(maxmemory="200mb")
    body = "j" * (8 * 1024 * 1024)
    producer = srv.client()
    producer.call("ADDJOB", "big", body, 0)
    # 100 pipelined peeks of an 8 MB job, never read: 800 MB of replies.
    hog = Client(srv.host, srv.port)
    hog.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    hog.send_raw(b"".join(b"*3\r\n$5\r\nQPEEK\r\n$3\r\nbig\r\n$1\r\n1\r\n" for _ in range(100)))
    # A consumer that reads fetches the big job over and over, untouched.
    consumer = srv.client()
    for _ in range(10):
        assert len(consumer.call("QPEEK", "big", 1)[0][2]) == len(body)
    wait_until(lambda: int(info_field(srv, "stats", "unread_replies_closed")) == 1, timeout=20)
    # The producer is not refused, and the memory came back.
    for _ in range(5):
        assert not isinstance(producer.call("ADDJOB", "other", "x" * 1024 * 1024, 0), ReplyError)
    assert int(info_field(srv, "memory", "used_memory")) < 200 * 1024 * 1024
    assert len(consumer.call("QPEEK", "big", 1)[0][2]) == len(body)
    assert "holds more unread replies than client-unread-limit" in srv.log_text()
    hog.close()


def test_client_buffers_show_in_info(server):
    srv = server()
    c = srv.client()
    c.send_raw(b"*3\r\n$6\r\nADDJOB\r\n$1\r\nq\r\n$3000000\r\n" + b"x" * 2000000)
    wait_until(lambda: int(info_field(srv, "memory", "mem_clients_query_buffers")) >= 2000000, timeout=10)
    assert int(info_field(srv, "memory", "mem_clients_reply_buffers")) >= 0
    got = {}
    for name in ("handshake-timeout", "max-unauthenticated-clients", "client-unread-limit"):
        reply = srv.call("CONFIG", "GET", name)
        got[reply[0].decode()] = reply[1].decode()
    assert got == {"handshake-timeout": "10", "max-unauthenticated-clients": "1000",
                   "client-unread-limit": str(64 * 1024 * 1024)}
