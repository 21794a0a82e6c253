"""SLOWLOG: what is recorded, the reply formats, argument shortening,
capacity, and that a password never reaches the log."""

import re
import time

import pytest

from tarnex_client import Client, ReplyError, Status, wait_until


def password_server(server, **kwargs):
    """The kit's readiness PING cannot pass a password: wait for NOAUTH."""
    srv = server(wait=False, **kwargs)

    def noauth():
        try:
            with Client(srv.host, srv.port, timeout=1) as c:
                return c.call("PING") == ReplyError("NOAUTH Authentication required.")
        except OSError:
            return False
    wait_until(noauth, timeout=10)
    return srv


def test_records_commands_newest_first_with_formats(server):
    srv = server(slowlog_log_slower_than=0)
    c = srv.client()
    before = int(time.time())
    assert c.call("SLOWLOG", "RESET") == Status("OK")
    assert c.call("PING", "hello") == b"hello"
    # An entry is added once its command finished: LEN counts the RESET
    # and the PING, not itself.
    assert c.call("SLOWLOG", "LEN") == 2
    entries = c.call("SLOWLOG", "GET", 2)
    assert len(entries) == 2
    newest, oldest = entries
    assert newest[0] == oldest[0] + 1
    assert newest[3] == [b"SLOWLOG", b"LEN"]
    assert oldest[3] == [b"PING", b"hello"]
    for entry in entries:
        assert len(entry) == 4
        assert before - 1 <= entry[1] <= time.time() + 1
        assert isinstance(entry[2], int) and entry[2] >= 0
    assert c.call("SLOWLOG", "GET", 1)[0][3] == [b"SLOWLOG", b"GET", b"2"]
    assert c.call("SLOWLOG", "GET", 0) == []
    assert len(c.call("SLOWLOG", "GET", -1)) == 6


def test_reset_keeps_ids_growing_and_errors(server):
    srv = server(slowlog_log_slower_than=0)
    c = srv.client()
    c.call("PING")
    last_id = c.call("SLOWLOG", "GET", 1)[0][0]
    assert c.call("SLOWLOG", "reset") == Status("OK")
    # The RESET itself is recorded after the log was cleared.
    assert c.call("SLOWLOG", "LEN") == 1
    assert c.call("SLOWLOG", "GET", 1)[0][0] > last_id
    sub_error = ReplyError("ERR Unknown SLOWLOG subcommand or wrong # of args. Try GET, RESET, LEN.")
    assert c.call("SLOWLOG", "FOO") == sub_error
    assert c.call("SLOWLOG", "LEN", "x") == sub_error
    assert c.call("SLOWLOG", "GET", 1, 2) == sub_error
    assert c.call("SLOWLOG", "GET", "x") == ReplyError("ERR value is not an integer or out of range")


def test_arguments_are_shortened(server):
    srv = server(slowlog_log_slower_than=0)
    c = srv.client()
    args = ["a%d" % j for j in range(39)]
    c.call("PING", *args)  # 40 arguments: an error reply, still recorded
    stored = c.call("SLOWLOG", "GET", 1)[0][3]
    assert len(stored) == 32
    assert stored[:31] == [b"PING"] + [a.encode() for a in args[:30]]
    assert stored[31] == b"... (9 more arguments)"
    c.call("PING", "x" * 200)
    stored = c.call("SLOWLOG", "GET", 1)[0][3]
    assert stored == [b"PING", b"x" * 128 + b"... (72 more bytes)"]
    c.call("PING", "y" * 128)
    assert c.call("SLOWLOG", "GET", 1)[0][3] == [b"PING", b"y" * 128]


def test_capacity_and_threshold(server):
    srv = server(slowlog_log_slower_than=0, slowlog_max_len=3)
    c = srv.client()
    for j in range(5):
        c.call("PING", "p%d" % j)
    assert c.call("SLOWLOG", "LEN") == 3
    assert [e[3] for e in c.call("SLOWLOG", "GET")] == [
        [b"SLOWLOG", b"LEN"], [b"PING", b"p4"], [b"PING", b"p3"]]
    # With the default threshold (10 ms) fast commands stay out, a slow one
    # gets in; a negative threshold records nothing.
    fast = server()
    f = fast.client()
    assert f.call("SLOWLOG", "LEN") == 0
    assert f.call("DEBUG", "SLEEP", "0.02") == Status("OK")
    entries = f.call("SLOWLOG", "GET")
    assert [e[3] for e in entries] == [[b"DEBUG", b"SLEEP", b"0.02"]]
    assert entries[0][2] >= 20000
    off = server(slowlog_log_slower_than=-1)
    o = off.client()
    o.call("DEBUG", "SLEEP", "0.02")
    assert o.call("SLOWLOG", "LEN") == 0


def test_durations_are_the_time_commands_took(server):
    # Rounds spread over the first second, when the server times commands
    # first by the system clock and then by the cycle counter it measured
    # against it: each recorded duration lies between what the command
    # asked for and what the client saw go by around it.
    srv = server(slowlog_log_slower_than=0)
    c = srv.client()
    seen = 0
    for _ in range(5):
        start = time.monotonic()
        assert c.call("DEBUG", "SLEEP", "0.05") == Status("OK")
        elapsed = int((time.monotonic() - start) * 1000000)
        seen += elapsed
        entry = c.call("SLOWLOG", "GET", 1)[0]
        assert entry[3] == [b"DEBUG", b"SLEEP", b"0.05"]
        assert 50000 <= entry[2] <= elapsed
        time.sleep(0.2)
    stats = c.call("INFO", "commandstats").decode()
    usec = int(re.search(r"^cmdstat_debug:calls=5,usec=(\d+),", stats, re.M).group(1))
    assert 5 * 50000 <= usec <= seen


def test_auth_password_is_redacted(server):
    srv = password_server(server, slowlog_log_slower_than=0, requirepass="s3cret")
    c = srv.client()
    assert c.call("AUTH", "wrong") == ReplyError("ERR invalid password")
    assert c.call("AUTH", "s3cret") == Status("OK")
    entries = c.call("SLOWLOG", "GET")
    assert [e[3] for e in entries] == [[b"AUTH", b"(redacted)"], [b"AUTH", b"(redacted)"]]
    assert all(b"s3cret" not in arg for e in entries for arg in e[3])
