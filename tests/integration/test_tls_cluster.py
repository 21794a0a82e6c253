"""The cluster bus over TLS (tls-cluster yes): nodes with certificates from
the configured authority join and replicate jobs; a node with a foreign
certificate, or one that speaks the plain bus, never becomes a member; a
stalled handshake on the bus port holds up nobody and is closed; start-up
and CONFIG refuse what would leave the bus unverified."""

import shutil
import socket
import ssl

import pytest

from certs import certs, client_hello, tls_client, tls_context, tls_port  # noqa: F401 (fixtures)
from tarnex_client import ReplyError, Status, wait_until

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")

TIMEOUT = 2000  # cluster-node-timeout of these tests, ms; also the handshake bound


def bus_tls(certs, name, ca="ca"):
    """Directives of a node whose bus speaks TLS with certificate `name`,
    trusting the authority `ca`."""
    return {"tls_cluster": "yes", "tls_cert_file": certs / (name + ".pem"), "tls_key_file": certs / (name + ".key"),
            "tls_ca_cert_file": certs / (ca + ".pem")}


def tls_cluster(cluster, certs, n):
    # The first node asks clients for no certificate: its bus must demand
    # them all the same.
    return cluster(n, cluster_node_timeout=TIMEOUT,
                   per_node=lambda i: dict(bus_tls(certs, "node%d" % (i + 1)), tls_auth_clients="no" if i == 0 else "yes"))


def cluster_info(srv):
    text = srv.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def handshake_failures(srv):
    return int(cluster_info(srv)["cluster_link_handshake_failures"])


def members(srv):
    """Addresses of the records out of handshake, with their link state."""
    out = {}
    for line in srv.call("CLUSTER", "NODES").decode().splitlines():
        _name, addr, flags, _ping, _pong, link = line.split(" ")
        if "handshake" not in flags.split(","):
            out[addr] = link
    return out


def test_three_nodes_join_over_tls_and_run_a_job_end_to_end(cluster, certs):
    a, b, c = tls_cluster(cluster, certs, 3)
    for srv in (a, b, c):
        assert srv.call("CONFIG", "GET", "tls-cluster") == [b"tls-cluster", b"yes"]
        assert handshake_failures(srv) == 0
    jid = a.call("ADDJOB", "q", "body", "5000", "REPLICATE", "3")
    assert isinstance(jid, Status) and len(jid) == 40, jid
    for srv in (b, c):
        assert srv.call("SHOW", jid) is not None
    # Another node fetches it: its empty queue asks the others for jobs.
    assert b.call("GETJOB", "TIMEOUT", "10000", "FROM", "q") == [[b"q", jid.encode(), b"body"]]
    assert b.call("ACKJOB", jid) == 1
    wait_until(lambda: all(srv.call("SHOW", jid) is None for srv in (a, b, c)), 10,
               message=lambda: [srv.call("SHOW", jid) for srv in (a, b, c)])

    # The bus port itself speaks TLS, presents the node's certificate, and
    # ends a session whose peer shows no certificate of the authority.
    def session(cert):
        raw = socket.create_connection((a.host, a.bus_port), timeout=10)
        sock = tls_context(certs, cert).wrap_socket(raw)
        subject = dict(field[0] for field in sock.getpeercert()["subject"])
        return sock, subject["commonName"]

    sock, peer = session("client")
    assert peer == "node1"
    sock.close()
    before = handshake_failures(a)
    for cert in (None, "stranger"):
        # With TLS 1.3 the client finishes first and learns of the refusal
        # when it reads.
        try:
            sock, _ = session(cert)
            assert sock.recv(100) == b""
            sock.close()
        except (ssl.SSLError, OSError):
            pass
    wait_until(lambda: handshake_failures(a) >= before + 2, 10)


@pytest.mark.parametrize("outsider", [
    # A certificate from another authority; the outsider itself trusts ours,
    # so it is our nodes' verification that keeps it out, in both directions.
    "stranger",
    # No TLS on its bus at all.
    "plain",
])
def test_an_outsider_never_becomes_a_member(cluster, server, certs, outsider):
    a, b = tls_cluster(cluster, certs, 2)
    extra = bus_tls(certs, "stranger") if outsider == "stranger" else {}
    x = server(cluster_node_timeout=TIMEOUT, **extra)
    x_addr = "%s:%d" % (x.host, x.port)
    # It asks to join, and is asked to: links in both directions fail.
    assert x.call("CLUSTER", "MEET", a.host, str(a.port)) == Status("OK")
    assert a.call("CLUSTER", "MEET", x.host, str(x.port)) == Status("OK")
    wait_until(lambda: handshake_failures(a) >= 2, 10, message=lambda: cluster_info(a))
    # Past the handshake timeout the records made for it are dropped again.
    wait_until(lambda: int(cluster_info(a)["cluster_known_nodes"]) == 2, 10, message=lambda: cluster_info(a))
    for srv in (a, b):
        assert x_addr not in members(srv)
        assert set(members(srv).values()) == {"connected"}
        assert cluster_info(srv)["cluster_size"] == "2"
    assert cluster_info(x)["cluster_size"] == "1"
    # Jobs go to the members only.
    reply = a.call("ADDJOB", "q", "body", "2000", "REPLICATE", "3")
    assert reply == ReplyError("NOREPL Not enough reachable nodes for the requested replication level")
    jid = a.call("ADDJOB", "q", "body", "5000", "REPLICATE", "2")
    assert isinstance(jid, Status), jid
    assert b.call("SHOW", jid) is not None
    assert x.call("SHOW", jid) is None
    assert "closed before its handshake completed" in a.log_text()


def test_stalled_bus_handshakes_block_nobody_and_are_closed(cluster, certs):
    a, b = tls_cluster(cluster, certs, 2)
    before = handshake_failures(a)
    silent = socket.create_connection((a.host, a.bus_port), timeout=10)
    halfway = socket.create_connection((a.host, a.bus_port), timeout=10)
    hello = client_hello()
    halfway.sendall(hello[: len(hello) // 2])
    # While both sit in their handshakes, clients are served and the other
    # link carries a replication.
    assert a.call("PING") == "PONG"
    jid = a.call("ADDJOB", "q", "body", "5000", "REPLICATE", "2")
    assert isinstance(jid, Status), jid
    assert b.call("SHOW", jid) is not None
    # The handshake timeout closes both.
    for sock in (silent, halfway):
        assert sock.recv(100) == b""
        sock.close()
    wait_until(lambda: handshake_failures(a) == before + 2, 10, message=lambda: cluster_info(a))
    assert set(members(a).values()) == {"connected"}


def test_startup_and_config_set_keep_the_bus_verified(server, certs, tls_port):
    cases = [
        ({"tls_cluster": "yes"}, "Failed to configure TLS: tls-cert-file is not set"),
        (dict(bus_tls(certs, "node1"), tls_ca_cert_file=""),
         "Failed to configure TLS: tls-cluster needs tls-ca-cert-file or tls-ca-cert-dir"),
    ]
    for directives, message in cases:
        srv = server(wait=False, **directives)
        assert srv.wait_exit() == 1, directives
        assert message in srv.log_text(), (directives, srv.log_tail())

    # Only the TLS listener: the node announces tls-port, and its bus is
    # 10000 above it.
    srv = server("--port", "0", wait=False, tls_port=tls_port, tls_auth_clients="no", **bus_tls(certs, "node1"))
    wait_until(lambda: "ready to accept TLS connections" in srv.log_text(), 10)
    raw = socket.create_connection(("127.0.0.1", tls_port + 10000), timeout=10)
    with tls_context(certs, "client").wrap_socket(raw) as sock:
        assert sock.version() is not None
    with tls_client(certs, tls_port, cert="client") as c:
        assert c.call("CONFIG", "SET", "tls-cluster", "no") == ReplyError(
            "ERR Unsupported CONFIG parameter: tls-cluster")
        reply = c.call("CONFIG", "SET", "tls-ca-cert-file", "")
        assert str(reply).startswith("ERR Unable to update the TLS configuration: tls-cluster needs"), reply
        myself = [line for line in c.call("CLUSTER", "NODES").decode().splitlines() if "myself" in line]
        assert myself[0].split(" ")[1].endswith(":%d" % tls_port), myself


def test_tls_bus_and_cluster_secret_together(cluster, server, certs):
    # The secret's handshake runs inside the TLS session: its first frame is
    # queued before TLS has finished and must leave once it has.
    secret = "cluster-secret tls-and-secret-0b5e\n"
    a, b = cluster(2, cluster_node_timeout=TIMEOUT, config=secret,
                   per_node=lambda i: bus_tls(certs, "node%d" % (i + 1)))
    jid = a.call("ADDJOB", "q", "both", "5000", "REPLICATE", "2")
    assert isinstance(jid, Status), jid
    assert b.call("SHOW", jid) is not None
    assert a.call("GETJOB", "NOHANG", "FROM", "q") == [[b"q", jid.encode(), b"both"]]
    assert b.call("ACKJOB", jid) == 1
    wait_until(lambda: a.call("SHOW", jid) is None and b.call("SHOW", jid) is None, 10)
    # A node with the certificate but another secret stays out.
    other = server(cluster_node_timeout=TIMEOUT, config="cluster-secret another-one\n", **bus_tls(certs, "node3"))
    assert other.call("CLUSTER", "MEET", a.host, str(a.port)) == Status("OK")
    wait_until(lambda: int(cluster_info(a)["cluster_auth_failures"]) >= 1, 10)
    assert handshake_failures(a) == 0
    assert cluster_info(other)["cluster_size"] == "1"
    assert a.call("ADDJOB", "q", "x", "5000", "REPLICATE", "3") == ReplyError(
        "NOREPL Not enough reachable nodes for the requested replication level")
