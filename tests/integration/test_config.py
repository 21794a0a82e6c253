"""The configuration file and options seen from outside: the fatal report and
its exit status, standard input as the file, include, rename-command, and
the errors that end the process through the log."""

import signal
import subprocess

import pytest

from conftest import PortLease, server_binary
from tarnex_client import Client, ReplyError, Status, wait_until

BANNER = b"\n*** FATAL CONFIG FILE ERROR ***\n"


def run(args, stdin=None, cwd=None):
    """Runs a server that must stop during start-up; returns its result."""
    return subprocess.run([str(server_binary())] + args, input=stdin, capture_output=True,
                          timeout=10, cwd=cwd)


def report(line, text, err):
    return BANNER + b"Reading the configuration file, at line %d\n>>> '%s'\n%s\n" % (line, text, err)


def call(port, *args):
    with Client("127.0.0.1", port, timeout=5) as c:
        return c.call(*args)


def answers(port, *args):
    """A reply to args once the port accepts connections, else None."""
    try:
        return call(port, *args)
    except OSError:
        return None


# --- fatal report ---------------------------------------------------------------

FATAL_CASES = [
    pytest.param("hz 10\n\n  port 7711 # the default\n", [],
                 report(3, b"port 7711 # the default", b"Bad directive or wrong number of arguments"),
                 id="file-line-with-trailing-comment"),
    pytest.param("# comment\nsyslog-ident 'tarnex\n", [],
                 report(2, b"syslog-ident 'tarnex", b"Unbalanced quotes in configuration line"),
                 id="file-unbalanced-quotes"),
    pytest.param("hz 10\nhz 11\nhz 12\n", ["--port", "70000"],
                 report(5, b'port "70000"', b"Invalid port"),
                 id="option-past-the-end-of-the-file"),
    pytest.param("hz 10\n", ["--maxmemory", "0"],
                 report(3, b'maxmemory "0"', b"You need to specify a memory limit greater than zero"),
                 id="option-after-a-one-line-file"),
    pytest.param(None, ["--hz", "10", "--bind"] + ["10.0.0.%d" % i for i in range(17)],
                 report(3, b"bind " + b" ".join(b'"10.0.0.%d"' % i for i in range(17)),
                        b"Too many bind addresses specified"),
                 id="option-without-a-file"),
    pytest.param("requirepass " + "x" * 513 + "\n", [],
                 report(1, b"requirepass <redacted>", b"Password is longer than CONFIG_AUTHPASS_MAX_LEN"),
                 id="password-line-is-redacted"),
    pytest.param(None, ["--requirepass", "hunter2", "extra"],
                 report(2, b"requirepass <redacted>", b"Bad directive or wrong number of arguments"),
                 id="password-option-is-redacted"),
]


@pytest.mark.parametrize("conf,options,expected", FATAL_CASES)
def test_fatal_report_bytes_and_status(tmp_path, conf, options, expected):
    args = []
    if conf is not None:
        (tmp_path / "t.conf").write_text(conf)
        args.append(str(tmp_path / "t.conf"))
    r = run(args + options, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == expected
    assert b"hunter2" not in r.stdout + r.stderr
    assert b"x" * 513 not in r.stdout + r.stderr


def test_fatal_report_for_standard_input_counts_option_lines_after_it(tmp_path):
    r = run(["-", "--loglevel", "loud"], stdin=b"hz 10\nhz 11", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == report(3, b'loglevel "loud"',
                              b"Invalid log level. Must be one of debug, verbose, notice, warning")


def test_include_loop_is_stopped_with_a_report(tmp_path):
    loop = tmp_path / "loop.conf"
    loop.write_text("hz 10\ninclude %s\n" % loop)
    r = run([str(loop)], cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == report(2, b"include %s" % bytes(loop),
                              b"Too many nested include files (more than 16 levels): "
                              b"does a file include itself?")


# --- failures through the log ---------------------------------------------------

def test_dir_failure_is_logged_without_a_report(tmp_path):
    missing = tmp_path / "no-such-dir"
    r = run(["--dir", str(missing)], cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b""
    assert (b"# Can't chdir to '%s': No such file or directory\n" % bytes(missing)) in r.stdout


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_unreadable_config_file_is_logged(tmp_path, kind):
    path = tmp_path / "missing.conf" if kind == "missing" else tmp_path
    r = run([str(path)], cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b""
    if kind == "missing":
        assert (b"# Fatal error, can't open config file '%s'\n" % bytes(path)) in r.stdout
    else:
        assert (b"# Fatal error, can't read config file '%s': Is a directory\n" % bytes(path)) in r.stdout


def test_included_file_missing_is_logged(tmp_path):
    missing = tmp_path / "absent.conf"
    r = run(["--include", str(missing)], cwd=tmp_path)
    assert r.returncode == 1
    assert (b"# Fatal error, can't open config file '%s'\n" % bytes(missing)) in r.stdout


# --- running servers ------------------------------------------------------------

def test_standard_input_is_the_file_and_options_follow_it(tmp_path):
    lease = PortLease()
    proc = None
    try:
        proc = subprocess.Popen([str(server_binary()), "-", "--port", str(lease.port)], cwd=tmp_path,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The file's port is overridden by the option; its password stays.
        proc.stdin.write(b"port 1\nbind 127.0.0.1\nrequirepass from-stdin\n")
        proc.stdin.close()
        reply = wait_until(lambda: proc.poll() is not None or answers(lease.port, "PING"), timeout=10)
        assert proc.poll() is None
        assert reply == ReplyError("NOAUTH Authentication required.")
        with Client("127.0.0.1", lease.port) as c:
            assert c.call("AUTH", "from-stdin") == Status("OK")
            assert c.call("PING") == Status("PONG")
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(10) == 0
        lease.release()


def test_include_applies_where_it_stands(server, tmp_path):
    inc = tmp_path / "inc.conf"
    inc.write_text("requirepass from-include\ntimeout 1\n")
    # The line after the include overrides the included password; the
    # included timeout stays.
    srv = server(config="include %s\nrequirepass from-main\n" % inc, wait=False)
    assert wait_until(lambda: answers(srv.port, "PING"), timeout=10) == ReplyError(
        "NOAUTH Authentication required.")
    c = srv.client()
    assert c.call("AUTH", "from-include") == ReplyError("ERR invalid password")
    assert c.call("AUTH", "from-main") == Status("OK")
    # Closed by the included idle time-out of one second.
    assert c.read_until_closed(timeout=10) == b""


def test_rename_command_moves_and_removes_commands(server):
    srv = server("--rename-command", "PING", "my-ping", "--rename-command", "time", "", wait=False)
    assert wait_until(lambda: answers(srv.port, "my-ping"), timeout=10) == Status("PONG")
    c = srv.client()
    assert c.call("MY-PING") == Status("PONG")
    for name in ("PING", "ping", "TIME"):
        assert c.call(name) == ReplyError("ERR unknown command '%s'" % name)


@pytest.mark.parametrize("options,err", [
    (["--rename-command", "no-such-command", "x"], b"No such command in rename-command"),
    (["--rename-command", "ping", "TIME"], b"Target command name already exists"),
])
def test_rename_command_errors(tmp_path, options, err):
    r = run(options, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == report(2, b'rename-command "%s" "%s"' % (options[1].encode(), options[2].encode()), err)
