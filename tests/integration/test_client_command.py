"""CLIENT seen from outside: the LIST line, KILL in both forms with its
filters, names, reply modes and the client pause."""

import re
import time

import pytest

from tarnex_client import ReplyError, Status

SYNTAX = ReplyError("ERR syntax error")
LINE = re.compile(
    rb"id=(\d+) addr=(\S+) fd=(-?\d+) name=(\S*) age=(\d+) idle=(\d+) flags=(\S+) "
    rb"qbuf=(\d+) qbuf-free=(\d+) obl=(\d+) oll=(\d+) omem=(\d+) events=(r?w?) cmd=(\S+)")


def listing(c):
    """CLIENT LIST as one dict of fields per line, keyed by id."""
    text = c.check("CLIENT", "LIST")
    assert text.endswith(b"\n")
    out = {}
    for line in text[:-1].split(b"\n"):
        m = LINE.fullmatch(line)
        assert m, line
        keys = ("id addr fd name age idle flags qbuf qbuf-free obl oll omem events cmd").split()
        fields = dict(zip(keys, m.groups()))
        out[int(fields["id"])] = fields
    return out


def own_entry(c):
    """The entry of the calling connection (the one whose last command is
    client and whose address matches its local socket)."""
    host, port = c.sock.getsockname()[:2]
    addr = ("%s:%d" % (host, port)).encode()
    for fields in listing(c).values():
        if fields["addr"] == addr:
            return fields
    raise AssertionError("own connection %s not listed" % addr)


def test_list_describes_every_connection(server):
    srv = server(unixsocket=True)
    a = srv.client()
    b = srv.client(unix=True)
    assert b.call("PING") == Status("PONG")
    assert a.call("CLIENT", "SETNAME", "worker-1") == Status("OK")
    me = own_entry(a)
    assert me["name"] == b"worker-1"
    assert me["flags"] == b"N"
    assert me["cmd"] == b"client"
    assert me["events"] == b"r"
    assert me["qbuf"] == b"0"
    entries = listing(a)
    unix = [e for e in entries.values() if e["flags"] == b"U"]
    assert len(unix) == 1
    assert unix[0]["addr"] == srv.unixsocket.encode() + b":0"
    assert unix[0]["cmd"] == b"ping"
    assert len(entries) == 2


def test_list_shows_null_command_before_any_lookup(server, wait_until):
    srv = server()
    a = srv.client()
    srv.client()  # connected, never sends anything
    entries = wait_until(lambda: (lambda e: e if len(e) == 2 else None)(listing(a)))
    assert sorted(e["cmd"] for e in entries.values()) == [b"NULL", b"client"]


def test_kill_by_address_old_form(server):
    srv = server()
    a = srv.client()
    victim = srv.client()
    assert victim.call("PING") == Status("PONG")
    host, port = victim.sock.getsockname()[:2]
    assert a.call("CLIENT", "KILL", "%s:%d" % (host, port)) == Status("OK")
    assert victim.is_closed(timeout=5)
    assert a.call("CLIENT", "KILL", "%s:%d" % (host, port)) == ReplyError("ERR No such client")
    assert a.call("CLIENT", "KILL") == SYNTAX


def test_kill_own_address_replies_then_closes(server):
    srv = server()
    a = srv.client()
    host, port = a.sock.getsockname()[:2]
    assert a.call("CLIENT", "KILL", "%s:%d" % (host, port)) == Status("OK")
    assert a.is_closed(timeout=5)


def test_kill_filters(server):
    srv = server()
    a = srv.client()
    b = srv.client()
    assert b.call("PING") == Status("PONG")
    host, port = a.sock.getsockname()[:2]
    me = "%s:%d" % (host, port)
    # Skip-me is on by default for the filter form.
    assert a.call("CLIENT", "KILL", "ADDR", me) == 0
    assert a.call("CLIENT", "KILL", "addr", me, "SKIPME", "yes") == 0
    ids = {int(i) for i in listing(a)}
    own = int(own_entry(a)["id"])
    other = (ids - {own}).pop()
    assert a.call("CLIENT", "KILL", "ID", str(own + 1000)) == 0
    assert a.call("CLIENT", "KILL", "ID", str(other), "TYPE", "Normal") == 1
    assert b.is_closed(timeout=5)
    assert a.call("CLIENT", "KILL", "ADDR", me, "SKIPME", "no") == 1
    assert a.is_closed(timeout=5)


@pytest.mark.parametrize("args, err", [
    (("ID", "5", "TYPE", "pubsub"), ReplyError("ERR Unknown client type 'pubsub'")),
    (("ID", "5", "ADDR"), SYNTAX),
    (("ID", "x1", "TYPE", "normal"), ReplyError("ERR value is not an integer or out of range")),
    (("SKIPME", "maybe"), SYNTAX),
    (("COLOR", "red"), SYNTAX),
])
def test_kill_filter_errors_kill_nobody(server, args, err):
    srv = server()
    a = srv.client()
    b = srv.client()
    assert b.call("PING") == Status("PONG")
    # TYPE normal would match everybody: a bad later filter must stop it.
    assert a.call("CLIENT", "KILL", "TYPE", "normal", *args) == err
    assert b.call("PING") == Status("PONG")


def test_names(server):
    srv = server()
    c = srv.client()
    assert c.call("CLIENT", "GETNAME") is None
    for bad in ("two words", "line\nbreak", "tab\t", "caf\xe9", "\x7f"):
        assert c.call("CLIENT", "SETNAME", bad) == ReplyError(
            "ERR Client names cannot contain spaces, newlines or special characters."), bad
    assert c.call("CLIENT", "SETNAME", "!all~printable") == Status("OK")
    assert c.call("CLIENT", "GETNAME") == b"!all~printable"
    assert c.call("CLIENT", "SETNAME", "") == Status("OK")
    assert c.call("CLIENT", "GETNAME") is None


def test_reply_modes(server):
    srv = server()
    c = srv.client()
    c.send_command("CLIENT", "REPLY", "OFF")
    c.send_command("PING")
    # SKIP while replies are off changes nothing; ON answers again.
    c.send_command("CLIENT", "REPLY", "SKIP")
    assert c.no_reply_within(0.3)
    assert c.call("CLIENT", "REPLY", "ON") == Status("OK")
    assert c.call("CLIENT", "REPLY", "MAYBE") == SYNTAX
    # SKIP discards exactly the next reply, an error reply included.
    for cmd in (("CLIENT", "REPLY", "SKIP"), ("NOSUCHCOMMAND",), ("QLEN", "q")):
        c.send_command(*cmd)
    assert c.read_reply() == 0
    for cmd in (("CLIENT", "REPLY", "SKIP"), ("QLEN", "q"), ("PING",)):
        c.send_command(*cmd)
    assert c.read_reply() == Status("PONG")
    assert c.no_reply_within(0.2)
    assert c.call("PING") == Status("PONG")


@pytest.mark.parametrize("args", [
    ("FOO",), ("LIST", "extra"), ("GETNAME", "x"), ("SETNAME",), ("PAUSE",),
])
def test_unknown_forms(server, args):
    srv = server()
    assert srv.call("CLIENT", *args) == ReplyError(
        "ERR Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME connection-name)")


def test_pause_argument_errors(server):
    srv = server()
    c = srv.client()
    assert c.call("CLIENT", "PAUSE", "soon") == ReplyError("ERR timeout is not an integer or out of range")
    assert c.call("CLIENT", "PAUSE", "-1") == ReplyError("ERR timeout is negative")
    assert c.call("CLIENT", "PAUSE", "0") == Status("OK")
    assert c.call("PING") == Status("PONG")


def test_pause_delays_requests_until_it_ends(server):
    srv = server()
    admin = srv.client()
    worker = srv.client()
    assert worker.call("PING") == Status("PONG")
    start = time.monotonic()
    assert admin.call("CLIENT", "PAUSE", "1500") == Status("OK")
    worker.send_command("PING")
    admin.send_command("PING")
    assert worker.no_reply_within(0.3)
    # Both requests wait in their buffers and are answered once the pause is
    # over, without the clients sending anything else.
    assert worker.read_reply(timeout=15) == Status("PONG")
    assert admin.read_reply(timeout=15) == Status("PONG")
    assert time.monotonic() - start >= 1.4
