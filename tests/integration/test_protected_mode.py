"""Protected mode seen from another host.

Every 127.x address is loopback, so the test builds its own non-loopback
path: a network namespace joined to this host by a veth pair with two
addresses of a private /30 (host end and namespace end). Clients and bus
peers run inside the namespace with ``ip netns exec`` and connect to the
host end only; no traffic goes anywhere else. The namespace and the veth
pair are removed at the end, also when a test fails. Needs root and
``ip netns``; skipped otherwise.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import PortLease, Server, server_binary
from tarnex_client import Status

DENIED = (b"-DENIED Tarnex is running in protected mode: no bind address and no password are configured, so "
          b"only connections from loopback addresses and the Unix socket are accepted. To accept this "
          b"connection, either set bind to the addresses to listen on and requirepass to a password (in the "
          b"configuration file, or --bind and --requirepass at start), or turn the protection off with CONFIG "
          b"SET protected-mode no from a loopback connection (CONFIG REWRITE keeps it) or --protected-mode no "
          b"at start.\r\n")

# Runs inside the namespace: connects, sends the bytes given in hex, reads
# until the peer closes or the given number of lines arrived (or a quiet
# time-out), and prints what it got as JSON.
PEER = r"""
import json, socket, sys
host, port, send, lines = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection((host, port), timeout=10)
if send:
    s.sendall(send)
data, closed = b"", False
try:
    while lines == 0 or data.count(b"\r\n") < lines:
        chunk = s.recv(65536)
        if not chunk:
            closed = True
            break
        data += chunk
except ConnectionResetError:
    closed = True
except socket.timeout:
    pass
print(json.dumps({"data": data.hex(), "closed": closed}))
"""


def _run(*cmd, check=True):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=30, check=check)


class Netns:
    """A namespace with one veth pair to this host: host_ip here, peer_ip there."""

    def __init__(self):
        tag = "%d%03d" % (os.getpid() % 10000, random.randrange(1000))
        self.name = "tarnex-pm-" + tag
        self.host_if = "tnxh" + tag
        self.peer_if = "tnxp" + tag
        net = "10.%d.%d" % (random.randrange(200, 250), random.randrange(256))
        self.host_ip = net + ".1"
        self.peer_ip = net + ".2"

    def create(self):
        _run("ip", "netns", "add", self.name)
        _run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if)
        _run("ip", "link", "set", self.peer_if, "netns", self.name)
        _run("ip", "addr", "add", self.host_ip + "/30", "dev", self.host_if)
        _run("ip", "link", "set", self.host_if, "up")
        self.exec("ip", "addr", "add", self.peer_ip + "/30", "dev", self.peer_if)
        self.exec("ip", "link", "set", self.peer_if, "up")
        self.exec("ip", "link", "set", "lo", "up")

    def remove(self):
        # Deleting one end of a veth pair deletes both; the namespace goes
        # with its own link.
        _run("ip", "link", "del", self.host_if, check=False)
        _run("ip", "netns", "del", self.name, check=False)

    def exec(self, *cmd):
        return _run("ip", "netns", "exec", self.name, *cmd)

    def connect(self, port, send=b"", lines=0):
        """Connects from the namespace to the host end; returns (bytes, closed)."""
        r = self.exec(sys.executable, "-c", PEER, self.host_ip, str(port), send.hex(), str(lines))
        out = json.loads(r.stdout)
        return bytes.fromhex(out["data"]), out["closed"]


def _skip_reason():
    if os.geteuid() != 0:
        return "needs root to create a network namespace and a veth pair"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is not installed"
    if subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        return "ip netns is not available here"
    return None


@pytest.fixture(scope="module")
def netns():
    reason = _skip_reason()
    if reason:
        pytest.skip(reason)
    ns = Netns()
    try:
        try:
            ns.create()
        except subprocess.CalledProcessError as e:
            pytest.skip("cannot build a network namespace here: %s" % (e.stderr or e).strip())
        yield ns
    finally:
        ns.remove()


class UnboundServer(Server):
    """A server started without any bind directive (listening everywhere)."""

    def command_line(self):
        cmd = super().command_line()
        at = cmd.index("--bind")
        del cmd[at:at + 2]
        return cmd


@pytest.fixture
def unbound_server():
    started = []

    def start(*args):
        directory = tempfile.mkdtemp(prefix="tarnex-")
        srv = UnboundServer(server_binary(), directory, PortLease(), list(args), None, False)
        started.append(srv)
        return srv.start()

    yield start
    for srv in started:
        code = srv.stop()
        srv._lease.release()
        if code == 0:
            shutil.rmtree(srv.dir, ignore_errors=True)
        else:
            print(srv.log_tail(100))
        assert code == 0, "server on port %d exited with status %s" % (srv.port, code)


def test_protected_server_refuses_other_hosts_until_opened(netns, unbound_server):
    srv = unbound_server()
    assert "Protected mode is on: with no bind address and no password" in srv.log_text()
    # Loopback is served as always.
    assert srv.call("PING") == Status("PONG")

    for _ in range(2):
        assert netns.connect(srv.port) == (DENIED, True)
    log = srv.wait_log("Refused client %s:" % netns.peer_ip)
    assert log.count("Refused client %s:" % netns.peer_ip) == 1, "refusals are logged once a minute"
    refused = int(srv.client().check("INFO", "stats").split(b"rejected_connections:")[1].split(b"\r\n")[0])
    assert refused == 2

    # The configuration is read at each accept.
    admin = srv.client()
    assert admin.call("CONFIG", "SET", "protected-mode", "no") == Status("OK")
    assert netns.connect(srv.port, b"PING\r\n", lines=1) == (b"+PONG\r\n", False)
    assert admin.call("CONFIG", "SET", "protected-mode", "yes") == Status("OK")
    assert netns.connect(srv.port) == (DENIED, True)

    # A password opens the client port; AUTH is then required as usual.
    assert admin.call("CONFIG", "SET", "requirepass", "s3cret") == Status("OK")
    data, closed = netns.connect(srv.port, b"PING\r\nAUTH s3cret\r\nPING\r\n", lines=3)
    assert data == b"-NOAUTH Authentication required.\r\n+OK\r\n+PONG\r\n" and not closed


def test_bind_opens_the_client_port(netns, server):
    srv = server("--bind", "127.0.0.1", netns.host_ip)
    assert "Protected mode is on" not in srv.log_text()
    assert netns.connect(srv.port, b"PING\r\n", lines=1) == (b"+PONG\r\n", False)


def test_protection_off_at_start(netns, unbound_server):
    srv = unbound_server("--protected-mode", "no")
    assert "Protected mode is on" not in srv.log_text()
    assert netns.connect(srv.port, b"PING\r\n", lines=1) == (b"+PONG\r\n", False)


def test_bus_refuses_peers_from_other_hosts_without_bind(netns, unbound_server, server):
    srv = unbound_server("--loglevel", "verbose")
    # A refused client from the same host does not hide the bus line.
    assert netns.connect(srv.port) == (DENIED, True)
    srv.wait_log("Refused client %s:" % netns.peer_ip)
    # A password opens the client port but not the bus: nodes do not
    # authenticate.
    assert srv.client().call("CONFIG", "SET", "requirepass", "s3cret") == Status("OK")
    for _ in range(2):
        assert netns.connect(srv.bus_port) == (b"", True)
    log = srv.wait_log("Refused cluster bus link from %s:" % netns.peer_ip)
    assert log.count("Refused cluster bus link from %s:" % netns.peer_ip) == 1, "refusals are logged once a minute"
    assert "Accepted cluster node %s:" % netns.peer_ip not in log
    data, closed = netns.connect(srv.port, b"AUTH s3cret\r\nPING\r\n", lines=2)
    assert (data, closed) == (b"+OK\r\n+PONG\r\n", False)

    # With bind other hosts reach the node, so its bus takes a peer only
    # with a way to prove membership: none without a cluster secret.
    bound = server("--bind", "127.0.0.1", netns.host_ip, "--loglevel", "verbose")
    bound.wait_log("Cluster bus closed to other nodes: bind names an address that other hosts reach")
    assert netns.connect(bound.bus_port) == (b"", True)
    log = bound.wait_log("Refused cluster bus link from %s:" % netns.peer_ip)
    assert "the bus is closed (bind names an address that other hosts reach)" in log
    assert "Accepted cluster node" not in log

    # With a secret the bus takes the peer, as the client port does.
    bound = server("--bind", "127.0.0.1", netns.host_ip, "--loglevel", "verbose",
                   "--cluster-secret", "a-secret-for-the-namespace-test")
    netns.exec(sys.executable, "-c",
               "import socket; s = socket.create_connection((%r, %d), timeout=10); s.close()"
               % (netns.host_ip, bound.bus_port))
    log = bound.wait_log("Accepted cluster node %s:" % netns.peer_ip)
    assert "Refused cluster bus link" not in log and "Cluster bus closed" not in log
