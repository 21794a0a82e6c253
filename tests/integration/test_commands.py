"""The server's own commands: AUTH, PING, TIME, COMMAND, MONITOR, SHUTDOWN."""

import re
import time

import pytest

from tarnex_client import ReplyError, Status, wait_until

NOAUTH = ReplyError("NOAUTH Authentication required.")


def answers_noauth(srv):
    try:
        return srv.call("PING") == NOAUTH
    except OSError:
        return False


def password_server(server, **kwargs):
    """A server with a password: the kit's readiness PING cannot pass, so
    wait for the NOAUTH answer instead."""
    srv = server(wait=False, **kwargs)
    wait_until(lambda: answers_noauth(srv), timeout=10)
    return srv


# --- AUTH ---------------------------------------------------------------------

def test_auth_without_password_configured(server):
    c = server().client()
    assert c.call("AUTH", "x") == ReplyError("ERR Client sent AUTH, but no password is set")
    assert c.call("PING") == "PONG"


def test_auth_gates_commands_and_a_failure_resets_it(server):
    c = password_server(server, requirepass="s3cret").client()
    # Admission order: lookup and arity come before authentication.
    assert c.call("PING") == NOAUTH
    assert c.call("NOSUCH") == ReplyError("ERR unknown command 'NOSUCH'")
    assert c.call("AUTH") == ReplyError("ERR wrong number of arguments for 'auth' command")
    assert c.call("AUTH", "wrong") == ReplyError("ERR invalid password")
    assert c.call("AUTH", "s3cret") == Status("OK")
    assert c.call("PING") == "PONG"
    assert c.call("AUTH", "s3cre") == ReplyError("ERR invalid password")
    assert c.call("PING") == NOAUTH
    # The whole argument is the password: bytes after a NUL still count.
    assert c.call("AUTH", b"s3cret\x00junk") == ReplyError("ERR invalid password")
    assert c.call("PING") == NOAUTH


def test_quit_needs_no_authentication(server):
    c = password_server(server, requirepass="pw").client()
    c.send_command("quit")
    assert c.read_until_closed() == b"+OK\r\n"


def test_authentication_is_per_connection(server):
    srv = password_server(server, requirepass="pw")
    a, b = srv.client(), srv.client()
    assert a.call("AUTH", "pw") == Status("OK")
    assert b.call("PING") == NOAUTH


def info_field(client, name):
    text = client.call("INFO", "stats").decode()
    for line in text.split("\r\n"):
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError("no %s in INFO stats" % name)


def test_failed_auth_is_counted_and_logged_without_the_password(server):
    srv = password_server(server, requirepass="right-one")
    admin = srv.client()
    assert admin.call("AUTH", "right-one") == Status("OK")
    assert info_field(admin, "auth_failures") == 0
    guesser = srv.client()
    for guess in ("guess-one", "guess-two", "guess-three"):
        assert guesser.call("AUTH", guess) == ReplyError("ERR invalid password")
    assert info_field(admin, "auth_failures") == 3
    # A successful AUTH is not a failure.
    assert guesser.call("AUTH", "right-one") == Status("OK")
    assert info_field(admin, "auth_failures") == 3
    port = guesser.sock.getsockname()[1]
    log = srv.wait_log("Failed AUTH from 127.0.0.1:%d" % port)
    # Rate-limited: three attempts within well under a second are one line,
    # and no attempted or real password ever reaches the log.
    assert log.count("Failed AUTH from") == 1
    # The kit's first log line is the command line, which holds the password.
    server_lines = log.split("\n", 1)[1]
    for secret in ("guess-one", "guess-two", "guess-three", "right-one"):
        assert secret not in server_lines
    assert admin.call("CONFIG", "RESETSTAT") == Status("OK")
    assert info_field(admin, "auth_failures") == 0


def test_password_change_keeps_authenticated_clients(server):
    srv = password_server(server, requirepass="old-pass")
    kept, changer, idle = srv.client(), srv.client(), srv.client()
    assert kept.call("AUTH", "old-pass") == Status("OK")
    assert changer.call("AUTH", "old-pass") == Status("OK")
    assert changer.call("CONFIG", "SET", "requirepass", "new-pass") == Status("OK")
    assert kept.call("PING") == "PONG"
    assert changer.call("PING") == "PONG"
    # A connection that never authenticated still has to, with the new one.
    assert idle.call("PING") == NOAUTH
    assert idle.call("AUTH", "old-pass") == ReplyError("ERR invalid password")
    assert idle.call("AUTH", "new-pass") == Status("OK")
    fresh = srv.client()
    assert fresh.call("PING") == NOAUTH
    assert fresh.call("AUTH", "new-pass") == Status("OK")


def test_setting_a_first_password_keeps_the_setter_in(server):
    srv = server()
    setter, other = srv.client(), srv.client()
    assert setter.call("CONFIG", "SET", "requirepass", "first") == Status("OK")
    assert setter.call("PING") == "PONG"
    assert other.call("PING") == NOAUTH
    # Clearing it opens the server to everyone again.
    assert setter.call("CONFIG", "SET", "requirepass", "") == Status("OK")
    assert other.call("PING") == "PONG"


@pytest.mark.parametrize("name", ["requirepass", "tls-key-file-pass"])
def test_secrets_set_at_run_time_stay_out_of_monitor_and_slowlog(server, name):
    srv = server(slowlog_log_slower_than=0)
    mon, admin = srv.client(), srv.client()
    assert mon.call("MONITOR") == Status("OK")
    assert admin.call("CONFIG", "SET", name, "very-hidden") == Status("OK")
    assert read_feed(mon)[1] == b'"CONFIG" "SET" "%s" "(redacted)"' % name.encode()
    entries = admin.call("SLOWLOG", "GET", 10)
    assert [b"CONFIG", b"SET", name.encode(), b"(redacted)"] in [e[3] for e in entries]


# --- PING, TIME -----------------------------------------------------------------

def test_ping_forms(server):
    c = server().client()
    assert c.call_raw("PING") == b"+PONG\r\n"
    assert c.call_raw("PING", "") == b"$0\r\n\r\n"
    assert c.call_raw("PING", "hi there") == b"$8\r\nhi there\r\n"


def test_time_is_seconds_and_microseconds(server):
    c = server().client()
    before = time.time()
    reply = c.call("TIME")
    after = time.time()
    assert isinstance(reply, list) and len(reply) == 2
    assert all(re.fullmatch(rb"0|[1-9][0-9]*", x) for x in reply)
    seconds, micros = int(reply[0]), int(reply[1])
    assert 0 <= micros < 1000000
    assert int(before) - 1 <= seconds + micros / 1e6 <= after + 1


# --- COMMAND ----------------------------------------------------------------------

def test_command_info_entry_bytes(server):
    c = server().client()
    assert c.call_raw("COMMAND", "INFO", "ping") == (
        b"*1\r\n*6\r\n$4\r\nping\r\n:-1\r\n*2\r\n+readonly\r\n+fast\r\n:0\r\n:0\r\n:0\r\n")
    assert c.call("COMMAND", "INFO", "AUTH", "nosuch", "shutdown") == [
        [b"auth", -2, ["readonly", "loading", "fast"], 0, 0, 0],
        None,
        [b"shutdown", -1, ["readonly", "admin", "loading"], 0, 0, 0],
    ]
    assert c.call("COMMAND", "INFO") == []


def test_command_lists_every_command_once(server):
    c = server().client()
    count = c.call("COMMAND", "COUNT")
    table = c.call("COMMAND")
    assert len(table) == count
    names = sorted(entry[0] for entry in table)
    assert len(set(names)) == count
    for name in (b"auth", b"ping", b"time", b"shutdown", b"monitor", b"command"):
        assert name in names


@pytest.mark.parametrize("args", [("COUNT", "x"), ("nosuch",), ("count", "a", "b")])
def test_command_bad_subcommand(server, args):
    c = server().client()
    assert c.call("COMMAND", *args) == ReplyError("ERR Unknown subcommand or wrong number of arguments.")


# --- MONITOR ------------------------------------------------------------------------

FEED = re.compile(rb"\+(\d+)\.(\d{6}) \[([^\]]+)\] (.*)\r\n")


def read_feed(mon):
    raw = mon.read_reply_raw()
    m = FEED.fullmatch(raw)
    assert m, raw
    return m.group(3), m.group(4)


def test_monitor_feeds_commands_with_escaped_arguments(server):
    srv = server()
    mon = srv.client()
    assert mon.call("MONITOR") == Status("OK")
    other = srv.client()
    assert other.call("PING", "a b\n\"q\"\x01") == b"a b\n\"q\"\x01"
    assert other.call("TIME") is not None
    source, line = read_feed(mon)
    assert re.fullmatch(rb"127\.0\.0\.1:\d+", source)
    assert line == b'"PING" "a b\\n\\"q\\"\\x01"'
    assert read_feed(mon)[1] == b'"TIME"'


def test_second_monitor_gets_no_reply(server):
    srv = server()
    mon = srv.client()
    assert mon.call("MONITOR") == Status("OK")
    mon.send_command("MONITOR")
    # The second MONITOR is fed to the monitor itself, but gets no +OK.
    assert read_feed(mon)[1] == b'"MONITOR"'
    assert mon.no_reply_within(0.3)
    srv.call("PING")
    assert read_feed(mon)[1] == b'"PING"'


def test_monitor_never_shows_a_password(server):
    # From a file, so that the command line logged by the test kit holds no
    # password either.
    srv = password_server(server, config="requirepass hunter2secret\n")
    mon = srv.client()
    assert mon.call("AUTH", "hunter2secret") == Status("OK")
    assert mon.call("MONITOR") == Status("OK")
    other = srv.client()
    assert other.call("AUTH", "wrong-guess") == ReplyError("ERR invalid password")
    assert other.call("auth", "hunter2secret") == Status("OK")
    assert other.call("PING", "done") == b"done"
    lines = [read_feed(mon)[1] for _ in range(3)]
    assert lines == [b'"AUTH" "(redacted)"', b'"auth" "(redacted)"', b'"PING" "done"']
    assert "hunter2" not in srv.log_text()


def test_monitor_shows_unix_socket_clients(server):
    srv = server(unixsocket=True)
    mon = srv.client()
    assert mon.call("MONITOR") == Status("OK")
    u = srv.client(unix=True)
    assert u.call("PING") == "PONG"
    source, line = read_feed(mon)
    assert source == b"unix:" + srv.unixsocket.encode()
    assert line == b'"PING"'


# --- SHUTDOWN -------------------------------------------------------------------------

@pytest.mark.parametrize("args", [("nosave",), ("rewrite-aof", "x")])
def test_shutdown_syntax_errors(server, args):
    srv = server()
    c = srv.client()
    assert c.call("SHUTDOWN", *args) == ReplyError("ERR syntax error")
    assert c.call("PING") == "PONG"


def test_shutdown_exits_without_reply(server):
    srv = server()
    c = srv.client()
    c.send_command("shutdown")
    assert c.read_until_closed() == b""
    assert srv.wait_exit() == 0
    log = srv.log_text()
    assert "# User requested shutdown..." in log
    assert "# Tarnex is now ready to exit, bye bye..." in log


# --- INFO ---------------------------------------------------------------------------------

def sections(text):
    return re.findall(rb"^# (\w+)\r$", text, re.M)


def test_info_sections(server):
    c = server().client()
    default = c.call("INFO")
    assert sections(default) == [b"Server", b"Clients", b"Memory", b"Jobs", b"Queues", b"Persistence",
                                 b"Stats", b"CPU"]
    assert default.endswith(b"\r\n") and b"\r\n\r\n# Clients\r\n" in default
    assert sections(c.call("INFO", "default")) == sections(default)
    assert sections(c.call("INFO", "ALL")) == sections(default) + [b"Commandstats"]
    assert c.call("INFO", "CommandStats").startswith(b"# Commandstats\r\n")
    assert c.call_raw("INFO", "foo") == b"$0\r\n\r\n"
    assert c.call("INFO", "a", "b") == ReplyError("ERR syntax error")


def test_info_fields(server):
    srv = server()
    c = srv.client()
    fields = dict(line.split(b":", 1) for line in c.call("INFO").split(b"\r\n") if b":" in line)
    assert fields[b"tarnex_version"] == b"1.0-rc1"
    assert fields[b"tcp_port"] == str(srv.port).encode()
    assert fields[b"process_id"] == str(srv.pid).encode()
    assert re.fullmatch(rb"[0-9a-f]{40}", fields[b"run_id"])
    assert fields[b"multiplexing_api"] == b"epoll"
    assert fields[b"aof_state"] == b"off" and b"aof_current_size" not in fields
    assert fields[b"registered_jobs"] == b"0" and fields[b"registered_queues"] == b"0"
    assert fields[b"connected_clients"] == b"1"
    assert re.fullmatch(rb"\d+(\.\d\d[KMGTP]|B)", fields[b"used_memory_human"])


def test_commandstats_count_calls(server):
    c = server().client()

    def ping_calls():
        m = re.search(r"^cmdstat_ping:calls=(\d+),usec=\d+,usec_per_call=\d+\.\d\d\r$",
                      c.call("INFO", "commandstats").decode(), re.M)
        return int(m.group(1))
    before = ping_calls()  # the test kit's readiness PING
    c.pipeline([("PING",)] * 5 + [("TIME",)])
    assert ping_calls() == before + 5
    stats = c.call("INFO", "commandstats").decode()
    assert re.search(r"^cmdstat_time:calls=1,", stats, re.M)
    assert re.search(r"^cmdstat_info:calls=2,", stats, re.M)
    assert "cmdstat_monitor" not in stats


def test_rejected_connections_are_counted(server):
    srv = server(maxclients=1)
    c = wait_until(lambda: _sole_client(srv))
    refused = srv.client()
    assert refused.read_until_closed() == b"-ERR max number of clients reached\r\n"
    stats = c.call("INFO", "stats")
    assert re.search(rb"^rejected_connections:1\r$", stats, re.M)


def _sole_client(srv):
    c = srv.client()
    try:
        return c if c.call("PING") == "PONG" else None
    except Exception:  # noqa: BLE001 - the kit's readiness connection still counted
        c.close()
        return None
