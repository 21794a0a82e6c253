"""Named users with rights, AUTH in both forms, and paced password guessing."""

import re
import socket
import time

import pytest

from tarnex_client import Client, ReplyError, Status, wait_until

USERS = """
user producer password p-secret groups produce queues orders.* mail
user consumer password c-secret groups consume,inspect queues orders.*
user watcher password w-secret groups inspect
user admin password a-secret groups administer
user root password r-secret groups all
"""


def login(srv, name, password):
    c = srv.client()
    assert c.call("AUTH", name, password) == Status("OK")
    return c


def noperm_run(name, what):
    return ReplyError("NOPERM user '%s' has no right to run '%s'" % (name, what))


def noperm_queue(name, queue):
    return ReplyError("NOPERM user '%s' has no right to queue '%s'" % (name, queue))


def local_address():
    """A non-loopback address of this host, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            ip = s.getsockname()[0]
    except OSError:
        return None
    return None if ip.startswith("127.") else ip


def test_groups_and_queue_patterns_decide_each_command(server):
    srv = server(config=USERS, requirepass="default-pw")
    root = login(srv, "root", "r-secret")
    paid = root.call("ADDJOB", "payroll", "salary", 0)
    order = root.call("ADDJOB", "orders.eu", "book", 0)
    sessions = {name: login(srv, name, name[0] + "-secret")
                for name in ("producer", "consumer", "watcher", "admin")}
    allowed = object()
    cases = [
        ("producer", ("ADDJOB", "orders.us", "x", 0), allowed),
        ("producer", ("ADDJOB", "mail", "x", 0), allowed),
        ("producer", ("ADDJOB", "payroll", "x", 0), noperm_queue("producer", "payroll")),
        ("producer", ("GETJOB", "NOHANG", "FROM", "orders.eu"), noperm_run("producer", "getjob")),
        ("producer", ("QLEN", "orders.eu"), noperm_run("producer", "qlen")),
        ("producer", ("PING",), Status("PONG")),
        ("producer", ("USER", "WHOAMI"), b"producer"),
        ("consumer", ("GETJOB", "NOHANG", "FROM", "orders.eu", "payroll"), noperm_queue("consumer", "payroll")),
        ("consumer", ("SHOW", paid), noperm_queue("consumer", "payroll")),
        ("consumer", ("ACKJOB", paid), noperm_queue("consumer", "payroll")),
        ("consumer", ("QPEEK", "orders.eu", 1), allowed),
        ("consumer", ("ADDJOB", "orders.eu", "x", 0), noperm_run("consumer", "addjob")),
        ("consumer", ("QSCAN",), noperm_run("consumer", "qscan")),
        ("watcher", ("QSCAN",), allowed),
        ("watcher", ("SHOW", paid), allowed),
        ("watcher", ("INFO", "server"), allowed),
        ("watcher", ("MONITOR",), noperm_run("watcher", "monitor")),
        ("watcher", ("CONFIG", "GET", "maxmemory"), noperm_run("watcher", "config get")),
        ("admin", ("CONFIG", "GET", "maxmemory"), allowed),
        ("admin", ("CONFIG", "SET", "timeout", 0), Status("OK")),
        ("admin", ("CONFIG", "GET", "*"), noperm_run("admin", "config get")),
        ("admin", ("CONFIG", "GET", "requirepass"), noperm_run("admin", "config get")),
        ("admin", ("CONFIG", "SET", "dir", "/tmp"), noperm_run("admin", "config set")),
        ("admin", ("CONFIG", "SET", "appendonly", "yes"), noperm_run("admin", "config set")),
        ("admin", ("CONFIG", "SET", "protected-mode", "no"), noperm_run("admin", "config set")),
        ("admin", ("CONFIG", "SET", "requirepass", "mine"), noperm_run("admin", "config set")),
        ("admin", ("DEBUG", "SLEEP", 0), noperm_run("admin", "debug")),
        ("admin", ("SHUTDOWN",), noperm_run("admin", "shutdown")),
        ("admin", ("USER", "SET", "admin", "groups", "all"), noperm_run("admin", "user set")),
        ("admin", ("USER", "LIST"), allowed),
        ("admin", ("ADDJOB", "orders.eu", "x", 0), noperm_run("admin", "addjob")),
    ]
    for name, cmd, want in cases:
        got = sessions[name].call(*cmd)
        if want is allowed:
            assert not isinstance(got, ReplyError), (name, cmd, got)
        else:
            assert got == want, (name, cmd)
    denied = sum(1 for _, _, want in cases if isinstance(want, ReplyError))
    assert ("denied_commands:%d\r\n" % denied).encode() in root.call("INFO", "stats")
    # Nothing denied happened: the job the consumer tried to acknowledge is there.
    assert root.call("SHOW", paid) is not None
    assert root.call("QLEN", "orders.eu") == 1 and order


def test_auth_forms_and_the_default_user(server):
    srv = server(config=USERS, requirepass="default-pw")
    c = srv.client()
    assert c.call("AUTH", "default-pw") == Status("OK")
    assert c.call("USER", "WHOAMI") == b"default"
    assert c.call("DEBUG", "SLEEP", 0) == Status("OK")
    assert c.call("AUTH", "producer", "wrong") == ReplyError("ERR invalid username-password pair")
    # A failed attempt logs the connection out.
    assert c.call("PING") == ReplyError("NOAUTH Authentication required.")
    assert c.call("AUTH", "default", "default-pw") == Status("OK")
    assert c.call("AUTH", "producer", "p-secret") == Status("OK")
    assert c.call("USER", "WHOAMI") == b"producer"
    assert c.call("AUTH", "a", "b", "c") == ReplyError("ERR syntax error")
    # With users but no requirepass the default user cannot log in at all.
    other = server(config=USERS)
    d = other.client()
    assert d.call("PING") == ReplyError("NOAUTH Authentication required.")
    assert d.call("AUTH", "") == ReplyError("ERR invalid password")
    assert d.call("AUTH", "root", "r-secret") == Status("OK")


def test_users_change_at_run_time_and_survive_a_rewrite(server):
    srv = server(config="requirepass default-pw\n")
    root = srv.client()
    root.check("AUTH", "default-pw")
    assert root.call("USER", "SET", "w", "groups", "produce") == \
        ReplyError("ERR a new user needs a password or a hash")
    assert root.call("USER", "SET", "w", "password", "w-pass", "groups", "produce,bogus") == \
        ReplyError("ERR unknown group in 'produce,bogus' (produce, consume, inspect, administer, dangerous, all, none)")
    assert root.call("USER", "SET", "w", "password", "w-pass", "groups", "produce", "queues", "a.*", "b") == \
        Status("OK")
    w = login(srv, "w", "w-pass")
    assert w.call("ADDJOB", "c", "x", 0) == noperm_queue("w", "c")
    # A change applies to the logged-in session at once.
    assert root.call("USER", "SET", "w", "queues", "c") == Status("OK")
    assert not isinstance(w.call("ADDJOB", "c", "x", 0), ReplyError)
    assert root.call("USER", "LIST") == [b"w groups=produce queues=c"]
    assert root.call("CONFIG", "REWRITE") == Status("OK")
    text = (srv.dir / "tarnex.conf").read_text()
    line = [ln for ln in text.splitlines() if ln.startswith("user ")]
    assert len(line) == 1 and "w-pass" not in text
    assert re.fullmatch(r"user w hash pbkdf2-sha256\$\d+\$[0-9a-f]{32}\$[0-9a-f]{64} groups produce queues c",
                        line[0]), line
    # Deleting a user ends its sessions.
    assert root.call("USER", "DEL", "w") == 1
    assert root.call("USER", "DEL", "w") == 0
    assert w.is_closed(timeout=10)
    # A user deleting itself gets its answer and is logged out.
    assert root.call("USER", "SET", "tmp", "password", "t", "groups", "all") == Status("OK")
    t = login(srv, "tmp", "t")
    assert t.call("USER", "DEL", "tmp") == 1
    assert t.call("PING") == ReplyError("NOAUTH Authentication required.")
    srv.restart()
    # The rewritten file brought the user back before its deletion; the
    # password still works against the stored hash.
    again = srv.client()
    again.check("AUTH", "default-pw")
    assert again.call("USER", "LIST") == [b"w groups=produce queues=c"]
    assert login(srv, "w", "w-pass").call("USER", "WHOAMI") == b"w"


@pytest.mark.skipif(local_address() is None, reason="needs a non-loopback address")
def test_without_password_dangerous_commands_are_local_only(server):
    ip = local_address()
    srv = server(bind=["127.0.0.1", ip], unixsocket=True)
    remote = Client(ip, srv.port)
    assert remote.call("PING") == Status("PONG")
    denied = ReplyError("NOPERM without a password, this command is open only to local connections "
                        "(see open-dangerous-commands)")
    for cmd in (("DEBUG", "SLEEP", 0), ("CONFIG", "SET", "protected-mode", "no"), ("MONITOR",), ("SHUTDOWN",),
                ("CONFIG", "SET", "dir", "/tmp")):
        assert remote.call(*cmd) == denied, cmd
    assert not isinstance(remote.call("CONFIG", "SET", "timeout", 0), ReplyError)
    assert srv.client().call("DEBUG", "SLEEP", 0) == Status("OK")
    assert srv.client(unix=True).call("DEBUG", "SLEEP", 0) == Status("OK")
    local = srv.client()
    assert local.call("CONFIG", "SET", "open-dangerous-commands", "yes") == Status("OK")
    assert remote.call("DEBUG", "SLEEP", 0) == Status("OK")
    assert local.call("CONFIG", "SET", "open-dangerous-commands", "no") == Status("OK")
    assert local.call("DEBUG", "SLEEP", 0) == denied
    remote.close()


def test_failed_auth_is_paced_and_closes_the_connection(server):
    srv = server(requirepass="right")
    c = srv.client()
    for attempt in range(1, 6):
        assert c.call("AUTH", "wrong") == ReplyError("ERR invalid password")
    assert c.is_closed(timeout=10)
    # Many connections from one address take turns: eight more failures
    # wait for at least the growing delays of the ones before them.
    conns = [srv.client() for _ in range(8)]
    start = time.monotonic()
    for k in conns:
        k.send_command("AUTH", "wrong")
    for k in conns:
        assert k.read_reply(timeout=30) == ReplyError("ERR invalid password")
    assert time.monotonic() - start >= 2.5
    # The right password still gets in, after its turn.
    ok = srv.client()
    assert ok.call("AUTH", "right", timeout=30) == Status("OK")
    assert ok.call("PING") == Status("PONG")


def test_every_failure_is_counted_in_the_log(server):
    srv = server(requirepass="right")
    c = srv.client()
    for _ in range(3):
        c.send_command("AUTH", "wrong")
    assert c.read_replies(3, timeout=30) == [ReplyError("ERR invalid password")] * 3

    def logged():
        return sum(int(n) for n in re.findall(r"Failed AUTH from \S+ \((\d+) failed attempts", srv.log_text()))
    wait_until(lambda: logged() == 3, timeout=10)


def test_user_passwords_never_reach_monitors_or_the_slow_log(server):
    srv = server(requirepass="default-pw", slowlog_log_slower_than=0)
    mon = login(srv, "default", "default-pw")
    assert mon.call("MONITOR") == Status("OK")
    c = login(srv, "default", "default-pw")
    assert c.call("USER", "SET", "eve", "password", "hidden-pw", "groups", "inspect", "queues", "password") == \
        Status("OK")
    line = mon.read_reply(timeout=10)
    assert line.endswith('"AUTH" "(redacted)" "(redacted)"')
    line = mon.read_reply(timeout=10)
    assert "hidden-pw" not in line
    assert line.endswith('"USER" "SET" "eve" "password" "(redacted)" "groups" "inspect" "queues" "password"')
    entries = c.call("SLOWLOG", "GET", 10)
    user_entry = [e for e in entries if e[3][0] == b"USER"][0]
    assert user_entry[3] == [b"USER", b"SET", b"eve", b"password", b"(redacted)", b"groups", b"inspect",
                             b"queues", b"password"]
