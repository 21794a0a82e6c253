"""Fixtures that run real tarnex-server processes for black-box tests.

Each server gets its own temporary directory (its working directory, so the
node configuration file and the append-only file stay there), a log file
(the server logs to standard output, which goes to ``server.log`` there), and
a free loopback port whose bus port (port + 10000) is free too. Ports are
reserved with lock files under the system temporary directory, so test runs
in parallel (other checkouts, several pytest processes) do not collide.

The binary comes from the environment variable TARNEX_SERVER, by default
build/tarnex-server under the repository root.

Fixtures:
    server(*args, config=None, unixsocket=False, wait=True, **directives)
        starts one server; see ``ServerFactory.__call__``.
    cluster(n, *args, per_node=None, **directives)
        starts n servers and joins them into one cluster.
    wait_until(cond, timeout=10)
        the polling helper of tarnex_client, as a fixture.

At the end of a test every server still running is stopped (SIGTERM, then
SIGKILL); a server that exited by itself without the test looking at its exit
(``stop``, ``kill9`` or ``wait_exit``), or that did not stop cleanly on
SIGTERM, fails the test. On failure the logs of the test's servers are
printed.
"""

import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tarnex_client import Client, ReplyError, Status, wait_until as _wait_until  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
BUS_PORT_OFFSET = 10000
START_TIMEOUT = float(os.environ.get("TARNEX_START_TIMEOUT", "10"))
STOP_TIMEOUT = 10.0
# Client ports are drawn below the kernel's ephemeral range (32768 and up
# on Linux) together with their bus ports, so outgoing connections of other
# programs cannot hold them.
PORT_MIN = 12000
PORT_MAX = 32767 - BUS_PORT_OFFSET
LOCK_DIR = Path(tempfile.gettempdir()) / "tarnex-test-ports"


def server_binary():
    path = os.environ.get("TARNEX_SERVER")
    if path:
        return Path(path)
    return REPO_ROOT / "build" / "tarnex-server"


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # The server sets SO_REUSEADDR too, so a port only in TIME_WAIT is
        # usable by it and should count as free here.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class PortLease:
    """A client port and its bus port, reserved until release()."""

    def __init__(self):
        LOCK_DIR.mkdir(parents=True, exist_ok=True)
        rng = random.Random()
        for _ in range(2000):
            port = rng.randint(PORT_MIN, PORT_MAX)
            fd = os.open(LOCK_DIR / ("%d.lock" % port), os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if _port_free(port) and _port_free(port + BUS_PORT_OFFSET):
                self.port = port
                self._fd = fd
                return
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)
        raise RuntimeError("no free port pair found")

    def release(self):
        if self._fd is not None:
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            os.close(self._fd)
            self._fd = None


def _directive_args(directives):
    """--name value options from keyword arguments (underscores become
    dashes; a list or tuple gives several values; True/False give yes/no)."""
    out = []
    for name, value in directives.items():
        out.append("--" + name.replace("_", "-"))
        values = value if isinstance(value, (list, tuple)) else [value]
        for v in values:
            if v is True:
                v = "yes"
            elif v is False:
                v = "no"
            out.append(str(v))
    return out


class Server:
    """One tarnex-server process with its directory, port and log."""

    def __init__(self, binary, directory, lease, args, config, unixsocket):
        self.binary = Path(binary)
        self.dir = Path(directory)
        self._lease = lease
        self.port = lease.port
        self.bus_port = self.port + BUS_PORT_OFFSET
        self.host = "127.0.0.1"
        self.args = list(args)
        self.config = config
        self.unixsocket = str(self.dir / "tarnex.sock") if unixsocket else None
        self.log_path = self.dir / "server.log"
        self.proc = None
        self.exit_seen = True
        self.clients = []

    # --- life cycle ---

    def command_line(self):
        cmd = [str(self.binary)]
        if self.config is not None:
            conf = self.dir / "tarnex.conf"
            if not conf.exists():
                conf.write_text(self.config)
            cmd.append(str(conf))
        cmd += ["--port", str(self.port), "--bind", self.host]
        if self.unixsocket:
            cmd += ["--unixsocket", self.unixsocket]
        return cmd + self.args

    def start(self, wait=True):
        """Starts the process; with wait, returns once it answers PING."""
        if not self.binary.exists():
            pytest.fail("server binary %s does not exist (build it, or set TARNEX_SERVER)" % self.binary)
        with open(self.log_path, "ab") as log:
            log.write(b"==== start: %s\n" % " ".join(self.command_line()).encode())
            log.flush()
            self.proc = subprocess.Popen(
                self.command_line(), cwd=self.dir, stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.exit_seen = False
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            code = self.proc.poll()
            if code is not None:
                self.exit_seen = True
                pytest.fail("server on port %d exited during start-up with status %s\n%s"
                            % (self.port, code, self.log_tail()))
            try:
                with Client(self.host, self.port, timeout=1.0) as c:
                    last = c.call("PING")
                    # A server with a password answers, but asks for it.
                    if last == Status("PONG") or last == ReplyError("NOAUTH Authentication required."):
                        return
            except OSError as e:
                last = e
            except Exception as e:  # noqa: BLE001 - a malformed answer while starting
                last = e
            time.sleep(0.05)
        pytest.fail("server on port %d did not answer PING within %.0f s (last: %r)\n%s"
                    % (self.port, timeout, last, self.log_tail()))

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _close_clients(self):
        for c in self.clients:
            c.close()
        self.clients = []

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Waits for the process to end by itself; returns its exit status
        (negative: killed by that signal). Fails the test on time-out."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("server on port %d still running after %.0f s\n%s"
                        % (self.port, timeout, self.log_tail()))
        self.exit_seen = True
        self._close_clients()
        return code

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM, then SIGKILL after the deadline; returns the exit status
        (negative when a signal ended it, -9 meaning SIGTERM was ignored)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.exit_seen = True
        self._close_clients()
        return self.proc.returncode

    def kill9(self):
        """SIGKILL; returns the exit status (-9)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        code = self.proc.wait()
        self.exit_seen = True
        self._close_clients()
        return code

    def signal(self, signum):
        self.proc.send_signal(signum)

    def restart(self, wait=True):
        """Stops the server if it runs and starts it again on the same port,
        in the same directory (its files are kept)."""
        if self.running():
            code = self.stop()
            if code != 0:
                pytest.fail("server on port %d exited with status %s on SIGTERM before a restart\n%s"
                            % (self.port, code, self.log_tail()))
        return self.start(wait)

    # --- access ---

    def client(self, timeout=10.0, unix=False):
        """A new connection, closed at the end of the test."""
        if unix:
            c = Client(unix_path=self.unixsocket, timeout=timeout)
        else:
            c = Client(self.host, self.port, timeout=timeout)
        self.clients.append(c)
        return c

    def call(self, *args):
        """One request on a fresh connection; returns its reply."""
        with Client(self.host, self.port) as c:
            return c.call(*args)

    def log_text(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=60):
        text = self.log_text().splitlines()
        return "---- %s (last %d lines) ----\n%s" % (self.log_path, lines, "\n".join(text[-lines:]))

    def wait_log(self, text, timeout=10.0):
        """Waits until the log contains text; returns the whole log."""
        _wait_until(lambda: text in self.log_text(), timeout,
                    message=lambda: "log of server on port %d never contained %r\n%s"
                    % (self.port, text, self.log_tail()))
        return self.log_text()

    def __repr__(self):
        return "<Server port=%d pid=%s dir=%s>" % (self.port, self.pid, self.dir)


class ServerFactory:
    def __init__(self):
        self.servers = []
        self.dirs = []

    def __call__(self, *args, config=None, unixsocket=False, wait=True, **directives):
        """Starts a server.

        args: raw command-line options ("--appendonly", "yes", ...);
        directives: the same as keyword arguments (appendonly="yes",
        cluster_node_timeout=3000); config: the text of a configuration file
        given as the first argument; unixsocket: also listen on
        <dir>/tarnex.sock; wait: return only once it answers PING (otherwise
        at once, e.g. to test a start-up that must fail).
        """
        binary = server_binary()
        if not binary.exists():
            pytest.fail("server binary %s does not exist (build it, or set TARNEX_SERVER)" % binary)
        # A short path: Unix socket names are limited to about 100 bytes.
        directory = tempfile.mkdtemp(prefix="tarnex-")
        self.dirs.append(directory)
        lease = PortLease()
        srv = Server(binary, directory, lease,
                     list(args) + _directive_args(directives), config, unixsocket)
        self.servers.append(srv)
        srv.start(wait)
        return srv

    def teardown(self, failed):
        problems = []
        for srv in self.servers:
            if srv.proc is None:
                continue
            if not srv.exit_seen and srv.proc.poll() is not None:
                problems.append("server on port %d exited by itself with status %s"
                                % (srv.port, srv.proc.returncode))
                srv.exit_seen = True
            elif srv.running():
                code = srv.stop()
                if code != 0:
                    problems.append("server on port %d exited with status %s on SIGTERM"
                                    % (srv.port, code))
        if failed or problems:
            for srv in self.servers:
                print(srv.log_tail(200))
        for srv in self.servers:
            srv._close_clients()
            srv._lease.release()
        if not failed and not problems:
            for d in self.dirs:
                shutil.rmtree(d, ignore_errors=True)
        else:
            print("server directories kept: %s" % " ".join(self.dirs))
        return problems


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def _test_failed(request):
    rep = getattr(request.node, "rep_call", None)
    setup = getattr(request.node, "rep_setup", None)
    return (rep is not None and rep.failed) or (setup is not None and setup.failed)


@pytest.fixture
def server(request):
    factory = ServerFactory()
    yield factory
    problems = factory.teardown(_test_failed(request))
    if problems:
        pytest.fail("; ".join(problems))


class Cluster(list):
    """The servers of one cluster, in start order."""

    def clients(self):
        return [s.client() for s in self]


def _cluster_info(srv):
    reply = srv.call("CLUSTER", "INFO")
    if not isinstance(reply, bytes):
        return {}
    fields = {}
    for line in reply.decode(errors="replace").split("\r\n"):
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k] = v
    return fields


def _joined(nodes):
    n = str(len(nodes))
    for srv in nodes:
        info = _cluster_info(srv)
        if info.get("cluster_size") != n or info.get("cluster_known_nodes") != n:
            return False
        if info.get("cluster_reachable_nodes") != str(len(nodes) - 1):
            return False
    return True


@pytest.fixture
def cluster(server):
    """cluster(n, *args, timeout=30, per_node=None, **directives): starts n
    servers with the same options (plus per_node(i), a dict of directives for
    the i-th node, when given), introduces every node to the first one with
    CLUSTER MEET, and waits until every node counts all n nodes, none in
    handshake, and sees the other n - 1 as reachable."""

    def make(n, *args, timeout=30.0, per_node=None, **directives):
        nodes = Cluster(server(*args, **directives, **(per_node(i) if per_node else {})) for i in range(n))
        for srv in nodes[1:]:
            reply = srv.call("CLUSTER", "MEET", nodes[0].host, str(nodes[0].port))
            if reply != Status("OK"):
                pytest.fail("CLUSTER MEET on port %d answered %r" % (srv.port, reply))
        _wait_until(lambda: _joined(nodes), timeout,
                    message=lambda: "the %d nodes did not join within %.0f s: %r"
                    % (n, timeout, [_cluster_info(s) for s in nodes]))
        return nodes

    return make


@pytest.fixture
def wait_until():
    return _wait_until
