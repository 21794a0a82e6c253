"""DEBUG subcommands, the assertion and crash reports, and --test-memory."""

import os
import signal
import subprocess
import time

import pytest

from conftest import server_binary
from tarnex_client import ConnectionClosed, ReplyError, Status, Client

BANNER = "=== TARNEX BUG REPORT START: Cut & paste starting from here ==="
END = "=== TARNEX BUG REPORT END. Make sure to include from START to END. ==="


@pytest.fixture
def crash_env(monkeypatch):
    """The sanitizer build must leave SIGSEGV to the server's own handler."""
    opts = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (opts + ":" if opts else "") + "handle_segv=0:handle_sigbus=0")


def test_simple_subcommands(server):
    srv = server()
    c = srv.client()
    assert c.call_raw("DEBUG", "ERROR", "a\r\nb") == b"-a  b\r\n"
    assert c.call("DEBUG", "FOO") == ReplyError(
        "ERR Unknown DEBUG subcommand or wrong number of arguments for 'FOO'")
    assert c.call("DEBUG", "SLEEP") == ReplyError(
        "ERR Unknown DEBUG subcommand or wrong number of arguments for 'SLEEP'")
    for bad in ["x", "-1", "nan", "1e400", ""]:
        assert c.call("DEBUG", "SLEEP", bad) == ReplyError("ERR value is not a valid float"), bad
    sizes = c.call("DEBUG", "STRUCTSIZE").decode()
    names = [field.split(":")[0] for field in sizes.split(" ")[:-1]]
    assert names == ["bits", "job", "queue", "robj", "dictentry", "sdshdr5", "sdshdr8",
                     "sdshdr16", "sdshdr32", "sdshdr64"]
    assert sizes.endswith("sdshdr5:1 sdshdr8:3 sdshdr16:5 sdshdr32:9 sdshdr64:17 ")
    assert sizes.startswith("bits:64 ")


def test_sleep_blocks_the_server(server):
    srv = server()
    sleeper = srv.client()
    other = srv.client()
    sleeper.send_command("DEBUG", "SLEEP", "0.5")
    time.sleep(0.05)  # let the sleep begin; only a lower bound is asserted
    start = time.monotonic()
    assert other.call("PING") == Status("PONG")
    assert time.monotonic() - start >= 0.3
    assert sleeper.read_reply() == Status("OK")


def test_flushall_removes_jobs(server):
    srv = server()
    c = srv.client()
    c.call("ADDJOB", "q", "body", 0)
    assert c.call("QLEN", "q") == 1
    assert c.call("DEBUG", "FLUSHALL") == Status("OK")
    assert c.call("QLEN", "q") == 0


def crash_log(srv):
    code = srv.wait_exit(timeout=60)
    assert code == -signal.SIGSEGV, srv.log_tail()
    log = srv.log_text()
    assert log.count(BANNER) == 1, log
    for line in ["--- STACK TRACE", "--- INFO OUTPUT", "tarnex_version:",
                 "--- CLIENT LIST OUTPUT", "--- CURRENT CLIENT INFO", "argv[0]: 'DEBUG'", "--- REGISTERS",
                 "RIP:", "--- FAST MEMORY TEST", END,
                 "Suspect RAM error? Use tarnex-server --test-memory to verify it."]:
        assert line in log, line
    # The hash key stays inside the process: a crash report may be shared.
    assert "hash_init_value" not in log
    return log


def test_assert_ends_with_the_report(server, crash_env):
    srv = server()
    c = srv.client()
    c.send_command("DEBUG", "ASSERT", "hello")
    with pytest.raises(ConnectionClosed):
        c.read_reply(timeout=60)
    log = crash_log(srv)
    for line in ["=== ASSERTION FAILED CLIENT CONTEXT ===", "client->argc = 3",
                 'client->argv[2] = "hello" (refcount: 1)', "=== ASSERTION FAILED OBJECT CONTEXT ===",
                 'Object raw string content: "hello"', "=== ASSERTION FAILED ===", "'1 == 2' is not true",
                 "(forcing SIGSEGV to print the bug report.)", "crashed by signal: 11",
                 "    Failed assertion: 1 == 2 ("]:
        assert line in log, line
    # The client context comes first, the crash report after the assertion.
    assert log.index("CLIENT CONTEXT") < log.index("'1 == 2' is not true") < log.index("--- STACK TRACE")


def test_segfault_ends_with_the_report(server, crash_env):
    srv = server(wait=False, requirepass="s3cret")
    srv.wait_log("ready to accept connections")
    c = srv.client()
    assert c.call("AUTH", "s3cret") == Status("OK")
    c.send_command("DEBUG", "SEGFAULT")
    with pytest.raises(ConnectionClosed):
        c.read_reply(timeout=60)
    log = crash_log(srv)
    assert "    Failed assertion: <no assertion failed> (<no file>:0)" in log
    # The command line (first log line) holds the password; the report not.
    assert "s3cret" not in log[log.index(BANNER):]


def run_memtest(args, timeout=120):
    return subprocess.run([str(server_binary()), "--test-memory"] + args, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def test_test_memory_arguments():
    usage = (b"Please specify the amount of memory to test in megabytes.\n"
             b"Example: ./tarnex-server --test-memory 4096\n\n")
    for args in [[], ["1", "2"], ["x"], ["0"], ["-5"], ["99999999999999999999"]]:
        r = run_memtest(args)
        assert (r.returncode, r.stderr) == (1, usage), args


def test_test_memory_runs_on_one_megabyte():
    r = run_memtest(["1"])
    assert r.returncode == 0, r.stderr
    assert b"Addressing test [50]" in r.stdout
    assert b"Checkerboard fill [50]" in r.stdout
    assert b"\nYour memory passed this test.\nPlease if you are still in doubt use the following two tools:\n" \
        in r.stdout


def test_loadaof_reloads_the_jobs(server):
    srv = server(appendonly=True)
    c = srv.client()
    job_id = c.call("ADDJOB", "q", "body", 0)
    assert c.call("DEBUG", "LOADAOF") == Status("OK")
    assert "Append Only File loaded by DEBUG LOADAOF" in srv.wait_log("DEBUG LOADAOF")
    # The data was flushed and the job came back from the file.
    shown = c.call("SHOW", job_id)
    assert shown is not None and b"q" in shown
    # Reloading deleted nothing: the file still holds the job afterwards.
    later_id = c.call("ADDJOB", "q", "after", 0)
    srv.restart()
    c = srv.client()
    assert c.call("SHOW", job_id) is not None
    assert c.call("SHOW", later_id) is not None


def test_loadaof_without_a_file_is_refused_and_keeps_the_jobs(server):
    srv = server()
    c = srv.client()
    job_id = c.call("ADDJOB", "q", "body", 0)
    assert c.call("DEBUG", "LOADAOF") == ReplyError(
        "ERR Can't load the append only file 'tarnex.aof': No such file or directory (appendonly is no)")
    assert srv.running()
    assert c.call("PING") == Status("PONG")
    assert c.call("QLEN", "q") == 1
    assert c.call("SHOW", job_id) is not None
