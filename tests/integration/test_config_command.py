"""CONFIG seen from outside: GET patterns and values, SET of every kind of
parameter with its checks, RESETSTAT, and REWRITE of the file in place."""

import os

import pytest

from tarnex_client import ReplyError, Status

OK = Status("OK")


def get(c, pattern):
    """CONFIG GET as an ordered list of (name, value) pairs."""
    reply = c.check("CONFIG", "GET", pattern)
    return list(zip(reply[0::2], reply[1::2]))


def value(c, name):
    pairs = dict(get(c, name))
    return pairs[name.encode()]


def invalid(val, param):
    return ReplyError("ERR Invalid argument '%s' for CONFIG SET '%s'" % (val, param))


def test_get_patterns(server):
    srv = server()
    c = srv.client()
    everything = get(c, "*")
    assert len(everything) == 53
    names = [n for n, _ in everything]
    assert names[:4] == [b"requirepass", b"unixsocket", b"logfile", b"pidfile"]
    assert names[35:37] == [b"bind", b"protected-mode"]
    assert names[-5:] == [b"tls-cluster", b"handshake-timeout", b"max-unauthenticated-clients",
                          b"client-unread-limit", b"open-dangerous-commands"]
    assert [n for n, _ in get(c, "maxmemory*")] == [b"maxmemory", b"maxmemory-samples", b"maxmemory-policy"]
    assert c.call("CONFIG", "GET", "MAXMEMORY") == []
    assert get(c, "h?") == [(b"hz", b"10")]
    assert get(c, "p*") == [(b"pidfile", b"/var/run/tarnex.pid"), (b"port", str(srv.port).encode()),
                            (b"protected-mode", b"yes")]
    values = dict(everything)
    assert values[b"bind"] == b"127.0.0.1"
    assert values[b"protected-mode"] == b"yes"
    assert values[b"requirepass"] == b""
    assert values[b"cluster-secret"] == b""
    assert values[b"maxmemory"] == b"1073741824"
    assert values[b"client-output-buffer-limit"] == b"normal 0 0 0"
    assert values[b"appendonly"] == b"no"
    assert values[b"maxmemory-policy"] == b"acks"
    assert values[b"syslog-facility"] == b"local0"
    assert values[b"unixsocketperm"] == b"0"
    assert values[b"dir"] == os.path.realpath(srv.dir).encode()
    assert values[b"tls-port"] == b"0"
    assert values[b"tls-auth-clients"] == b"yes"
    assert values[b"tls-protocols"] == b"TLSv1.2 TLSv1.3"
    assert values[b"tls-key-file-pass"] == b""


def test_get_renders_keepalive_and_octal_from_the_file(server):
    srv = server(config="tcp-keepalive 60\nunixsocketperm 755\n")
    c = srv.client()
    assert value(c, "tcp-keepalive") == b"yes"
    assert value(c, "unixsocketperm") == b"755"


@pytest.mark.parametrize("param, val, shown", [
    ("maxmemory", "100mb", b"104857600"),
    ("maxmemory", "0", b"0"),
    ("maxmemory-samples", "7", b"7"),
    ("timeout", "0", b"0"),
    ("timeout", "30", b"30"),
    ("auto-aof-rewrite-min-size", "1048576", b"1048576"),
    ("slowlog-max-len", "0", b"0"),
    ("cluster-node-timeout", "0", b"0"),
    ("hz", "0", b"1"),
    ("hz", "100000", b"500"),
    ("tcp-keepalive", "yes", b"yes"),
    ("activerehashing", "NO", b"no"),
    ("aof-enqueue-jobs-once", "yes", b"yes"),
    ("loglevel", "WARNING", b"warning"),
    ("maxmemory-policy", "noeviction", b"noeviction"),
    ("appendfsync", "always", b"always"),
    ("maxclients", "100", b"100"),
    ("client-output-buffer-limit", "normal 1048576 2048 60", b"normal 1048576 2048 60"),
    ("client-output-buffer-limit", "", b"normal 0 0 0"),
    ("protected-mode", "no", b"no"),
])
def test_set_accepted_values(server, param, val, shown):
    srv = server()
    c = srv.client()
    assert c.call("CONFIG", "SET", param.upper(), val) == OK
    assert value(c, param) == shown


@pytest.mark.parametrize("param, val", [
    ("maxmemory", "100xb"),
    ("maxmemory", "-1"),
    ("maxmemory-samples", "0"),
    ("timeout", "-1"),
    ("timeout", "10s"),
    ("timeout", "99999999999"),
    ("hz", "-1"),
    ("slowlog-log-slower-than", "-5"),
    ("activerehashing", "maybe"),
    ("tcp-keepalive", "60"),
    ("loglevel", "loud"),
    ("maxclients", "0"),
    ("client-output-buffer-limit", "normal 1mb 0 0"),
    ("client-output-buffer-limit", "normal 1 2"),
    ("client-output-buffer-limit", "pubsub 1 2 3"),
    ("client-output-buffer-limit", "normal 1 2 3 normal 4 5 x"),
    ("requirepass", "x" * 513),
    ("protected-mode", "off"),
])
def test_set_invalid_values_change_nothing(server, param, val):
    srv = server()
    c = srv.client()
    before = get(c, "*")
    assert c.call("CONFIG", "SET", param, val) == invalid(val, param)
    assert get(c, "*") == before


def test_set_dir_and_unknown_parameters(server, tmp_path):
    srv = server()
    c = srv.client()
    assert c.call("CONFIG", "SET", "dir", str(tmp_path)) == OK
    assert value(c, "dir") == os.path.realpath(tmp_path).encode()
    missing = str(tmp_path / "missing")
    assert c.call("CONFIG", "SET", "dir", missing) == ReplyError(
        "ERR Changing directory: No such file or directory")
    assert c.call("CONFIG", "SET", "port", "1") == ReplyError("ERR Unsupported CONFIG parameter: port")


def test_requirepass_set_and_removed(server):
    srv = server()
    c = srv.client()
    assert c.call("CONFIG", "SET", "requirepass", "s3cret") == OK
    other = srv.client()
    assert other.call("CONFIG", "GET", "requirepass") == ReplyError("NOAUTH Authentication required.")
    assert c.call("AUTH", "s3cret") == OK
    assert value(c, "requirepass") == b"s3cret"
    assert c.call("CONFIG", "SET", "requirepass", "") == OK
    assert value(c, "requirepass") == b""
    assert other.call("PING") == Status("PONG")


def test_maxclients_beyond_the_system_is_refused(server):
    srv = server()
    c = srv.client()
    reply = c.call("CONFIG", "SET", "maxclients", "2000000000")
    assert isinstance(reply, ReplyError)
    assert str(reply).startswith("ERR The operating system is not able to handle the specified number of "
                                 "clients, try with ")
    assert value(c, "maxclients") == b"10000"


@pytest.mark.parametrize("args, err", [
    (("GET",), "ERR Wrong number of arguments for CONFIG GET"),
    (("get", "a", "b"), "ERR Wrong number of arguments for CONFIG get"),
    (("set", "hz"), "ERR Wrong number of arguments for CONFIG set"),
    (("ResetStat", "x"), "ERR Wrong number of arguments for CONFIG ResetStat"),
    (("rewrite", "x"), "ERR Wrong number of arguments for CONFIG rewrite"),
    (("FLUSH",), "ERR CONFIG subcommand must be one of GET, SET, RESETSTAT, REWRITE"),
])
def test_subcommand_errors(server, args, err):
    srv = server()
    assert srv.call("CONFIG", *args) == ReplyError(err)


def info_field(c, section, name):
    for line in c.check("INFO", section).decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


def test_resetstat(server):
    srv = server()
    c = srv.client()
    for _ in range(5):
        c.call("PING")
    assert int(info_field(c, "stats", "total_commands_processed")) >= 5
    assert c.call("CONFIG", "RESETSTAT") == OK
    assert int(info_field(c, "stats", "total_commands_processed")) <= 1
    assert info_field(c, "commandstats", "cmdstat_ping") is None


def test_rewrite_without_a_file(server):
    srv = server()
    assert srv.call("CONFIG", "REWRITE") == ReplyError("ERR The server is running without a config file")


ORIGINAL = """# top comment
port 7711
   
hz 20


databases 8
port 7712
rename-command qpeek ""
   # indented comment
"""


def answer(srv, *args):
    try:
        return srv.call(*args)
    except OSError:
        return None


def test_rewrite_round_trip(server, wait_until):
    srv = server(config=ORIGINAL)
    conf = srv.dir / "tarnex.conf"
    c = srv.client()
    assert c.call("CONFIG", "SET", "maxmemory", "3mb") == OK
    assert c.call("CONFIG", "SET", "hz", "33") == OK
    assert c.call("CONFIG", "SET", "timeout", "0") == OK
    assert c.call("CONFIG", "SET", "loglevel", "verbose") == OK
    assert c.call("CONFIG", "SET", "requirepass", "pw word") == OK
    assert c.call("AUTH", "pw word") == OK
    inode = conf.stat().st_ino
    assert c.call("CONFIG", "REWRITE") == OK
    srv.wait_log("CONFIG REWRITE executed with success.")
    text = conf.read_text()
    lines = text.split("\n")
    assert conf.stat().st_ino == inode
    # The first port line is rewritten (the command line's port wins), the
    # second is emptied; comments and unknown directives stay; runs of blank
    # lines shrink to one.
    assert lines[:9] == ["# top comment", "port %d" % srv.port, "", "hz 33", "", "databases 8", "",
                         'rename-command qpeek ""', "# indented comment"]
    tail = lines[lines.index("# Generated by CONFIG REWRITE"):]
    assert "bind 127.0.0.1" in tail
    assert "maxmemory 3mb" in tail
    assert "loglevel verbose" in tail
    assert 'requirepass "pw word"' in tail
    assert 'dir "%s"' % os.path.realpath(srv.dir) in tail
    # Options at their defaults that the file never mentioned stay out.
    assert not any(l.startswith(("timeout", "pidfile", "tcp-backlog", "appendonly")) for l in lines)
    assert text.endswith("\n") and "#####" not in text
    settings = get(c, "*")

    # A second rewrite changes nothing and adds no second marker.
    assert c.call("CONFIG", "REWRITE") == OK
    assert conf.read_text() == text

    # The kit's readiness check pings, which the password now refuses.
    srv.restart(wait=False)
    wait_until(lambda: answer(srv, "PING") == ReplyError("NOAUTH Authentication required."))
    c = srv.client()
    assert c.call("AUTH", "pw word") == OK
    assert get(c, "*") == settings


def test_rewrite_shortens_the_file_without_filler(server):
    long_comment = "# " + "x" * 3000
    srv = server(config="hz 20\nhz 30\nmaxmemory 2gb\nmaxmemory 5mb\n" + long_comment + "\n")
    conf = srv.dir / "tarnex.conf"
    c = srv.client()
    assert value(c, "maxmemory") == b"5242880"
    assert c.call("CONFIG", "SET", "maxmemory", "1gb") == OK
    assert c.call("CONFIG", "REWRITE") == OK
    lines = conf.read_text().split("\n")
    # A long line stays one line; the later duplicates are emptied.
    assert lines[:5] == ["hz 30", "", "maxmemory 1gb", "", long_comment]
    # Many duplicates shrink to one line: the rewrite is much shorter than
    # the file it overwrites.
    conf.write_text("hz 30\n" * 500)
    assert c.call("CONFIG", "REWRITE") == OK
    data = conf.read_bytes()
    assert os.path.getsize(conf) == len(data) < 600
    assert b"#" * 10 not in data
    assert data.startswith(b"hz 30\n\n# Generated by CONFIG REWRITE\n")


def test_rewrite_failure_is_reported(server):
    srv = server(config="hz 20\n")
    conf = srv.dir / "tarnex.conf"
    conf.unlink()
    conf.mkdir()
    reply = srv.call("CONFIG", "REWRITE")
    assert isinstance(reply, ReplyError)
    assert str(reply).startswith("ERR Rewriting config file: ")
    srv.wait_log("CONFIG REWRITE failed: ")
    conf.rmdir()
    conf.write_text("hz 20\n")


def test_appendonly_starts_and_stops_the_file(server, wait_until):
    srv = server()
    c = srv.client()
    aof = srv.dir / "tarnex.aof"
    assert c.call("CONFIG", "SET", "appendonly", "maybe") == invalid("maybe", "appendonly")
    assert c.call("CONFIG", "SET", "appendonly", "yes") == OK
    assert value(c, "appendonly") == b"yes"
    wait_until(lambda: info_field(c, "persistence", "aof_rewrite_in_progress") == "0"
               and info_field(c, "persistence", "aof_enabled") == "1")
    assert aof.exists()
    # Turning it on again changes nothing.
    assert c.call("CONFIG", "SET", "appendonly", "yes") == OK
    assert c.call("CONFIG", "SET", "appendonly", "no") == OK
    assert value(c, "appendonly") == b"no"
    assert info_field(c, "persistence", "aof_enabled") == "0"


def test_watchdog_period(server):
    srv = server()
    c = srv.client()
    assert c.call("CONFIG", "SET", "watchdog-period", "-1") == invalid("-1", "watchdog-period")
    assert c.call("CONFIG", "SET", "watchdog-period", "500") == OK
    assert value(c, "watchdog-period") == b"500"
    assert c.call("PING") == Status("PONG")
    assert c.call("CONFIG", "SET", "watchdog-period", "0") == OK
    assert value(c, "watchdog-period") == b"0"


def test_enqueue_jobs_once_is_switched_off_in_the_file(server):
    srv = server()
    srv.stop()
    (srv.dir / "tarnex.aof").write_bytes(b"")
    srv.config = "# keep me\naof-enqueue-jobs-once yes\n"
    srv.start()
    c = srv.client()
    assert value(c, "aof-enqueue-jobs-once") == b"no"
    assert (srv.dir / "tarnex.conf").read_text().startswith("# keep me\naof-enqueue-jobs-once no\n")
