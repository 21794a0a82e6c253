"""The process: command line, start-up from defaults, a file, standard input
and options, logging, signals, idle time-outs, the client limit, daemon mode
and listeners."""

import os
import re
import selectors
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import PortLease, server_binary
from tarnex_client import Client, ReplyError, Status, wait_until

LOG_LINE = re.compile(r"(\d+):([PC]) \d\d [A-Z][a-z]{2} \d\d:\d\d:\d\d\.\d{3} ([.\-*#]) (.*)")


def run(args, stdin=None, timeout=10, cwd=None):
    return subprocess.run([str(server_binary())] + args, input=stdin, capture_output=True,
                          timeout=timeout, cwd=cwd)


def answers_ping(port, host="127.0.0.1"):
    try:
        with Client(host, port, timeout=1) as c:
            return c.call("PING") == "PONG"
    except OSError:
        return False


def admitted_client(srv):
    """A connection that got in: the kit's readiness connection may still
    count against a small client limit until the server sees it close."""
    def attempt():
        c = srv.client()
        try:
            return c if c.call("PING") == "PONG" else None
        except Exception:  # noqa: BLE001 - refused while the old one lingers
            c.close()
            return None
    return wait_until(attempt, timeout=10)


# --- command line -------------------------------------------------------------

def test_version_line():
    r = run(["--version"])
    assert r.returncode == 0
    assert re.fullmatch(rb"Tarnex server v=1\.0-rc1 sha=[0-9a-f]+:[01] malloc=(jemalloc-[0-9.]+\S*|libc) "
                        rb"bits=64 build=[0-9a-f]+\n", r.stdout), r.stdout
    assert run(["-v"]).stdout == r.stdout


USAGE = (b"Usage: ./tarnex-server [/path/to/tarnex.conf] [options]\n"
         b"       ./tarnex-server - (read config from stdin)\n"
         b"       ./tarnex-server -v or --version\n"
         b"       ./tarnex-server -h or --help\n"
         b"       ./tarnex-server --test-memory <megabytes>\n\n"
         b"Examples:\n"
         b"       ./tarnex-server (run the server with default conf)\n"
         b"       ./tarnex-server /etc/tarnex/7711.conf\n"
         b"       ./tarnex-server --port 7777\n"
         b"       ./tarnex-server /etc/mytarnex.conf --loglevel verbose\n\n")


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_usage(flag):
    r = run([flag])
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", USAGE)


@pytest.mark.parametrize("args", [["--test-memory"], ["--test-memory", "1", "2"]])
def test_test_memory_needs_one_size(args):
    r = run(args)
    assert r.returncode == 1
    assert r.stderr == (b"Please specify the amount of memory to test in megabytes.\n"
                        b"Example: ./tarnex-server --test-memory 4096\n\n")


# --- start-up -----------------------------------------------------------------

def _read_lines_until(proc, done, timeout=10):
    """Lines of proc's (unbuffered) standard output until done(line) or the
    end of the output."""
    lines = []
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if not sel.select(deadline - time.monotonic()):
                break
            line = proc.stdout.readline().decode()
            if not line:
                break
            lines.append(line)
            if done(line):
                break
    return lines


def test_start_without_arguments_uses_defaults():
    """No arguments: the default configuration (port 7711) with a warning.
    Port 7711 may be taken on a test host; the warning comes first either way."""
    with tempfile.TemporaryDirectory() as d:
        # Unbuffered, so that select() sees every line not yet read.
        proc = subprocess.Popen([str(server_binary())], cwd=d, stdout=subprocess.PIPE, bufsize=0,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            lines = _read_lines_until(proc, lambda line: "ready to accept connections" in line, timeout=30)
            assert lines, "no output from the server"
            m = LOG_LINE.fullmatch(lines[0].rstrip("\n"))
            assert m, lines
            assert m.group(2) == "P" and m.group(3) == "#"
            assert m.group(4) == ("WARNING: No config file specified, using the default config. In order to "
                                  "specify a config file use %s /path/to/tarnex.conf. Start from the commented "
                                  "sample tarnex.conf at the top of the source tree (or from the output of %s "
                                  "--sample-config): it lists every directive with its default."
                                  % (server_binary(), server_binary()))
            if "The server is now ready to accept connections on port 7711\n" in lines[-1]:
                # Listening on all interfaces: one of the two families may
                # have been taken by another program.
                assert answers_ping(7711, "::1") or answers_ping(7711)
            else:
                # The default port was busy on this host.
                assert proc.wait(30) == 1, lines
                assert "Creating Server TCP listening socket" in "".join(lines), lines
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(30) == 0
            proc.stdout.close()


def info_field(client, name):
    for line in client.call("INFO", "server").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line[len(name) + 1:]
    raise AssertionError("no %s in INFO" % name)


def test_start_from_file_with_options_overriding(server):
    srv = server(config="maxclients 1\nport 1\n")
    # The port given as an option after the file wins over the file's.
    a = admitted_client(srv)
    assert info_field(a, "config_file") == str(srv.dir / "tarnex.conf")
    assert info_field(a, "executable") == str(server_binary().resolve())
    b = srv.client()
    assert b.read_until_closed() == b"-ERR max number of clients reached\r\n"


def test_start_from_options_only_has_no_config_file(server):
    assert info_field(server().client(), "config_file") == ""


def test_start_from_standard_input(tmp_path):
    lease = PortLease()
    try:
        conf = "port %d\nbind 127.0.0.1\nlogfile server.log\n" % lease.port
        proc = subprocess.Popen([str(server_binary()), "-"], cwd=tmp_path, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            proc.stdin.write(conf.encode())
            proc.stdin.close()
            wait_until(lambda: proc.poll() is not None or answers_ping(lease.port), timeout=10)
            assert proc.poll() is None
            with Client("127.0.0.1", lease.port) as c:
                # "-" is kept as a path, made absolute like any other.
                assert info_field(c, "config_file") == str(tmp_path / "-")
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(10) == 0
        assert "Server started, Tarnex version 1.0-rc1" in (tmp_path / "server.log").read_text()
    finally:
        lease.release()


def test_fatal_config_error_on_command_line(tmp_path):
    (tmp_path / "a.conf").write_text("# two lines\nloglevel notice\n")
    r = run([str(tmp_path / "a.conf"), "--loglevel", "loud"])
    assert r.returncode == 1
    assert r.stderr == (b"\n*** FATAL CONFIG FILE ERROR ***\n"
                        b"Reading the configuration file, at line 4\n"
                        b">>> 'loglevel \"loud\"'\n"
                        b"Invalid log level. Must be one of debug, verbose, notice, warning\n")


def test_not_listening_anywhere(server):
    srv = server("--port", "0", wait=False)
    assert srv.wait_exit() == 1
    assert "# Configured to not listen anywhere, exiting." in srv.log_text()


def test_bind_failure_is_fatal(server):
    # TEST-NET-3: never a local address.
    srv = server("--bind", "127.0.0.1", "203.0.113.7", wait=False)
    assert srv.wait_exit() == 1
    assert re.search(r"# Creating Server TCP listening socket 203\.0\.113\.7:%d: bind: \S" % srv.port,
                     srv.log_text())


def test_log_lines_and_banner(server):
    srv = server()
    log = srv.log_text()
    assert "Port: %d\n" % srv.port in log and "PID: %d\n" % srv.pid in log
    assert re.search(r"Tarnex 1\.0-rc1 \([0-9a-f]+/[01]\) 64 bit", log)
    lines = [LOG_LINE.fullmatch(line) for line in log.splitlines()]
    started = [m for m in lines if m and m.group(4) == "Server started, Tarnex version 1.0-rc1"]
    assert len(started) == 1
    assert started[0].group(1) == str(srv.pid) and started[0].group(2) == "P" and started[0].group(3) == "#"
    assert any(m and m.group(3) == "*" and m.group(4) ==
               "The server is now ready to accept connections on port %d" % srv.port for m in lines)


def test_small_maxmemory_warning(server):
    srv = server(maxmemory=1000)
    assert ("# WARNING: You specified a maxmemory value that is less than 1MB (current value is 1000 bytes). "
            "Are you sure this is what you really want?") in srv.log_text()


def test_log_file_is_reopened_for_every_line(server):
    srv = server(logfile="tarnex.log", loglevel="verbose")
    log = srv.dir / "tarnex.log"
    wait_until(lambda: log.exists() and "Server started" in log.read_text())
    os.rename(log, srv.dir / "tarnex.log.1")
    assert srv.call("PING") == "PONG"
    # The next line goes to a new file of the same name.
    wait_until(lambda: log.exists() and "Accepted 127.0.0.1:" in log.read_text())
    assert "Server started" not in log.read_text()


def test_process_title(server):
    srv = server()
    cmdline = Path("/proc/%d/cmdline" % srv.pid).read_bytes()
    assert cmdline.split(b"\0")[0] == b"%s 127.0.0.1:%d" % (str(server_binary()).encode(), srv.port)


def test_unix_socket_with_permissions(server):
    srv = server(unixsocket=True, unixsocketperm=700)
    mode = os.stat(srv.unixsocket).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o700
    assert srv.client(unix=True).call("PING") == "PONG"
    assert "* The server is now ready to accept connections at %s" % srv.unixsocket in srv.log_text()
    assert srv.stop() == 0
    assert not os.path.exists(srv.unixsocket)
    assert "* Removing the unix socket file." in srv.log_text()


# --- signals --------------------------------------------------------------------

def test_sigterm_shuts_down_cleanly(server):
    srv = server()
    c = srv.client()
    assert c.call("PING") == "PONG"
    srv.signal(signal.SIGTERM)
    assert srv.wait_exit() == 0
    log = srv.log_text()
    assert re.search(r"^%d:signal-handler \(\d+\) Received SIGTERM scheduling shutdown\.\.\.$" % srv.pid, log,
                     re.M)
    assert log.index("Received SIGTERM") < log.index("User requested shutdown...") < log.index("bye bye")


def test_second_sigint_exits_at_once(server):
    """The second SIGINT must arrive while the first is still pending: with
    hz 1 the cron acts up to a second later. Should the cron win the race
    (a clean exit with status 0), try again."""
    for _ in range(5):
        srv = server(hz=1)
        srv.signal(signal.SIGINT)
        srv.wait_log("Received SIGINT scheduling shutdown...")
        srv.signal(signal.SIGINT)
        code = srv.wait_exit()
        if code == 0 and "You insist" not in srv.log_text():
            continue
        assert code == 1
        assert re.search(r"^%d:signal-handler \(\d+\) You insist\.\.\. exiting now\.$" % srv.pid,
                         srv.log_text(), re.M)
        assert "bye bye" not in srv.log_text()
        return
    pytest.fail("the shutdown always completed before the second SIGINT")


# --- clients --------------------------------------------------------------------

def test_idle_clients_are_closed(server):
    srv = server(timeout=1, loglevel="verbose")
    idle = srv.client()
    busy = srv.client()
    assert idle.call("PING") == "PONG"
    start = time.monotonic()
    while time.monotonic() - start < 3.5:
        assert busy.call("PING") == "PONG"
        time.sleep(0.2)
    assert idle.is_closed(timeout=5)
    assert busy.call("PING") == "PONG"
    assert "- Closing idle client" in srv.log_text()


def test_maxclients_refusal(server):
    srv = server(maxclients=2)
    admitted_client(srv)
    b = admitted_client(srv)
    c = srv.client()
    assert c.read_until_closed() == b"-ERR max number of clients reached\r\n"
    b.close()
    # The freed slot is usable again.
    wait_until(lambda: answers_ping(srv.port))


def _server_with_loaded_aof(server, jobs=3000):
    """A server whose AOF holds enough jobs that reloading it serves events
    several times."""
    srv = server(appendonly="yes")
    c = srv.client()
    c.send_raw(b"ADDJOB q body 0\r\n" * jobs)
    replies = c.read_replies(jobs)
    assert all(str(r).startswith("T-") for r in replies)
    return srv


def test_client_closing_during_its_own_aof_reload(server):
    srv = _server_with_loaded_aof(server)
    with socket.create_connection(("127.0.0.1", srv.port)) as s:
        s.sendall(b"DEBUG LOADAOF\r\n")
    # Its end of stream is seen while the reload serves events; the client
    # must stay alive until the command is over.
    wait_until(lambda: "Append Only File loaded by DEBUG LOADAOF" in srv.log_text())
    assert answers_ping(srv.port)
    assert b"registered_jobs:3000\r\n" in srv.call("INFO", "jobs")


# --- daemon mode ------------------------------------------------------------------

def test_daemonize_writes_and_removes_pid_file(server):
    with tempfile.TemporaryDirectory() as d:
        pidfile = Path(d) / "tarnex.pid"
        srv = server(daemonize=True, pidfile=pidfile, logfile="daemon.log", wait=False)
        # The parent exits at once; the daemon keeps serving.
        assert srv.wait_exit() == 0
        wait_until(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"))
        pid = int(pidfile.read_text())
        assert pid != srv.pid
        try:
            wait_until(lambda: answers_ping(srv.port))
        finally:
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not pidfile.exists())
        wait_until(lambda: not answers_ping(srv.port))
        log = (srv.dir / "daemon.log").read_text()
        assert "* Removing the pid file." in log
        assert re.search(r"^%d:P .* # Server started" % pid, log, re.M)


# --- descriptor limit --------------------------------------------------------------

def _can_raise_nofile():
    """Whether a process may raise its hard descriptor limit (root may)."""
    probe = ("import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)); "
             "resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))")
    return subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True).returncode == 0


def _start_with_nofile(tmp_path, port, limit, maxclients):
    import resource

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return subprocess.Popen([str(server_binary()), "--port", str(port), "--bind", "127.0.0.1",
                             "--maxclients", str(maxclients), "--logfile", "server.log"],
                            cwd=tmp_path, preexec_fn=lower, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def test_descriptor_limit_is_raised_or_maxclients_lowered(tmp_path):
    lease = PortLease()
    try:
        proc = _start_with_nofile(tmp_path, lease.port, 64, 10000)
        try:
            wait_until(lambda: proc.poll() is not None or answers_ping(lease.port))
            assert proc.poll() is None
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(10) == 0
        log = (tmp_path / "server.log").read_text()
        if _can_raise_nofile():
            assert "* Increased maximum number of open files to 10032 (it was originally set to 64)." in log
        else:
            assert "# You requested maxclients of 10000 requiring at least 10032 max file descriptors." in log
            assert re.search(r"# Server can't set maximum open files to 10032 because of OS error: .+\.", log)
            assert ("# Current maximum open files is 64. maxclients has been reduced to 32 to compensate for "
                    "low ulimit. If you need higher maxclients increase 'ulimit -n'.") in log
    finally:
        lease.release()


def test_descriptor_limit_too_low_to_start(tmp_path):
    if _can_raise_nofile():
        pytest.skip("this process may raise its descriptor limit, so the limit cannot be forced")
    lease = PortLease()
    try:
        proc = _start_with_nofile(tmp_path, lease.port, 32, 10000)
        assert proc.wait(10) == 1
        assert ("# Your current 'ulimit -n' of 32 is not enough for the server to start. Please increase your "
                "open file limit to at least 10032. Exiting.") in (tmp_path / "server.log").read_text()
    finally:
        lease.release()
