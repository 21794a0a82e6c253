"""Telling the starter that the server serves: under --daemonize yes the
parent exits only once the child serves (or with the child's failure), and a
service manager that names a socket in NOTIFY_SOCKET gets READY=1 then, and
STOPPING=1 when the server shuts down."""

import os
import signal
import socket
import subprocess

import pytest

from conftest import PortLease, server_binary
from tarnex_client import Client, wait_until

# A record the loader refuses: the start must fail.
DAMAGED_AOF = b"*1\r\n$4\r\nPING\r\n"


@pytest.fixture
def lease():
    lease = PortLease()
    yield lease
    lease.release()


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(") ", 1)[1][0] != "Z"


def _stop(pid):
    if pid is not None and _alive(pid):
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not _alive(pid), 10)


def test_daemonized_start_returns_once_serving(tmp_path, lease):
    pidfile = tmp_path / "tarnex.pid"
    argv = [str(server_binary()), "--port", str(lease.port), "--bind", "127.0.0.1", "--daemonize", "yes",
            "--pidfile", str(pidfile), "--logfile", str(tmp_path / "tarnex.log"), "--appendonly", "yes"]
    started = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    pid = int(pidfile.read_text()) if pidfile.exists() else None
    try:
        assert started.returncode == 0, started.stderr
        # No waiting: the pid file and the listener are there when the parent exits.
        assert pid is not None
        assert Client(port=lease.port).call("PING") == "PONG"
    finally:
        if pid is None:
            # A server that answered too early still writes its pid file later.
            try:
                wait_until(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), 10)
                pid = int(pidfile.read_text())
            except AssertionError:
                pass
        _stop(pid)
    assert not pidfile.exists()


def test_daemonized_start_refused_fails_without_a_pid_file(tmp_path, lease):
    (tmp_path / "tarnex.aof").write_bytes(DAMAGED_AOF)
    pidfile = tmp_path / "tarnex.pid"
    log = tmp_path / "tarnex.log"
    argv = [str(server_binary()), "--port", str(lease.port), "--bind", "127.0.0.1", "--daemonize", "yes",
            "--pidfile", str(pidfile), "--logfile", str(log), "--appendonly", "yes"]
    started = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert started.returncode == 1
    assert "stopped before it was ready" in started.stderr
    assert not pidfile.exists()
    assert "Bad file format reading the append only file" in log.read_text()


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_service_manager_hears_ready_then_stopping(tmp_path, lease, abstract):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if abstract:
        name = "tarnex-notify-test-%d-%d" % (os.getpid(), lease.port)
        sock.bind("\0" + name)
        notify = "@" + name
    else:
        notify = str(tmp_path / "notify.sock")
        sock.bind(notify)
    sock.settimeout(30)
    env = dict(os.environ, NOTIFY_SOCKET=notify)
    proc = subprocess.Popen([str(server_binary()), "--port", str(lease.port), "--bind", "127.0.0.1"],
                            cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ready = sock.recv(4096).decode().split("\n")
        assert ready == ["READY=1", "MAINPID=%d" % proc.pid]
        # Serving by the time it says so.
        assert Client(port=lease.port).call("PING") == "PONG"
        proc.send_signal(signal.SIGTERM)
        assert sock.recv(4096) == b"STOPPING=1"
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sock.close()


def test_refused_start_never_says_ready(tmp_path, lease):
    (tmp_path / "tarnex.aof").write_bytes(DAMAGED_AOF)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(tmp_path / "notify.sock"))
    sock.setblocking(False)
    env = dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "notify.sock"))
    result = subprocess.run([str(server_binary()), "--port", str(lease.port), "--bind", "127.0.0.1",
                             "--appendonly", "yes"], cwd=tmp_path, env=env, capture_output=True, timeout=30)
    assert result.returncode == 1
    with pytest.raises(BlockingIOError):
        sock.recv(4096)
    sock.close()
