"""cluster-secret: every bus link proves the shared secret both ways before
any other message, so nodes with another secret, or none, never join, and
the secret itself never shows in replies, logs or the node file."""

import os
import socket
import struct

from tarnex_client import ReplyError, Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms
SECRET = "pale-heron-7f3e9a1c-unrolled-secret"


def conf(secret=None):
    text = "cluster-node-timeout %d\n" % TIMEOUT
    if secret is not None:
        text += "cluster-secret %s\n" % secret
    return text


def info(srv):
    reply = srv.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in reply.split("\r\n") if ":" in line)


def failures(srv):
    return int(info(srv)["cluster_auth_failures"])


def test_only_nodes_with_the_secret_join(cluster, server):
    a, b, c = cluster(3, config=conf(SECRET))
    assert all(failures(s) == 0 for s in (a, b, c))
    wrong = server(config=conf(SECRET + "x"))
    none = server(config=conf())
    # Both ways: the strangers knock on a, and a reaches out to them.
    for stranger in (wrong, none):
        assert stranger.call("CLUSTER", "MEET", a.host, str(a.port)) == Status("OK")
        assert a.call("CLUSTER", "MEET", stranger.host, str(stranger.port)) == Status("OK")
    wait_until(lambda: failures(a) >= 4, timeout=10)
    wait_until(lambda: failures(wrong) >= 2, timeout=10)
    # The handshake records of both sides expire unanswered.
    wait_until(lambda: info(a)["cluster_known_nodes"] == "3", timeout=15)
    for stranger in (wrong, none):
        wait_until(lambda: info(stranger)["cluster_known_nodes"] == "1", timeout=15)
        assert info(stranger)["cluster_size"] == "1"
    assert info(a)["cluster_size"] == "3" and info(a)["cluster_reachable_nodes"] == "2"
    assert "Bad message length or signature" in none.log_text()
    assert "failed the cluster-secret handshake" in a.log_text()

    # Jobs replicate among the members only.
    jid = str(a.call("ADDJOB", "q", "body", 5000, "REPLICATE", 3))
    assert b.call("SHOW", jid) is not None and c.call("SHOW", jid) is not None
    assert a.call("ADDJOB", "q", "x", 5000, "REPLICATE", 4) == ReplyError(
        "NOREPL Not enough reachable nodes for the requested replication level")
    assert b.call("GETJOB", "NOHANG", "FROM", "q") is None
    assert a.call("ACKJOB", jid) == 1
    wait_until(lambda: b.call("SHOW", jid) is None and c.call("SHOW", jid) is None, timeout=10)
    for stranger in (wrong, none):
        assert stranger.call("QLEN", "q") == 0

    assert a.call("CONFIG", "GET", "cluster-secret") == [b"cluster-secret", b"<redacted>"]
    assert none.call("CONFIG", "GET", "cluster-secret") == [b"cluster-secret", b""]
    # The operator put the secret in the configuration file: a rewrite keeps
    # it there, and only there.
    assert a.call("CONFIG", "REWRITE") == Status("OK")
    assert ("cluster-secret \"%s\"" % SECRET) in (a.dir / "tarnex.conf").read_text()
    for srv in (a, b, c, wrong):
        assert SECRET not in srv.log_text()
        assert SECRET not in (srv.dir / "nodes.conf").read_text()
        assert SECRET.encode() not in srv.call("INFO", "all")
        assert SECRET.encode() not in srv.call("CLUSTER", "INFO")


def test_a_secret_set_at_run_time_keeps_the_links_and_guards_new_ones(cluster, server):
    a, b = cluster(2, config=conf())
    for srv in (a, b):
        assert srv.call("CONFIG", "SET", "cluster-secret", SECRET) == Status("OK")
        assert SECRET not in srv.log_text()
    # The link a and b have stays up; a newcomer must know the new secret.
    c = server(config=conf(SECRET))
    assert c.call("CLUSTER", "MEET", a.host, str(a.port)) == Status("OK")
    wait_until(lambda: all(info(s)["cluster_size"] == "3" and info(s)["cluster_reachable_nodes"] == "2"
                           for s in (a, b, c)), timeout=20)
    assert [failures(s) for s in (a, b, c)] == [0, 0, 0]
    none = server(config=conf())
    assert none.call("CLUSTER", "MEET", a.host, str(a.port)) == Status("OK")
    wait_until(lambda: failures(a) >= 1, timeout=10)
    wait_until(lambda: info(none)["cluster_known_nodes"] == "1", timeout=15)
    long = "x" * 513
    assert a.call("CONFIG", "SET", "cluster-secret", long) == ReplyError(
        "ERR Invalid argument '%s' for CONFIG SET 'cluster-secret'" % long)


def test_a_password_without_a_secret_closes_the_bus(cluster):
    a, b = cluster(2, config=conf())
    ca = a.client()
    # A client that set the password stays authenticated.
    assert ca.call("CONFIG", "SET", "requirepass", "pw-1f9c") == Status("OK")
    a.wait_log("Cluster bus closed to other nodes: requirepass is set, and neither cluster-secret nor "
               "tls-cluster is")
    wait_until(lambda: info(b)["cluster_reachable_nodes"] == "0", timeout=15)
    # A peer's connection is closed before it gets a byte; a meeting is refused, saying why.
    with socket.create_connection((a.host, a.bus_port), timeout=5) as s:
        assert s.recv(1) == b""
    assert ca.call("CLUSTER", "MEET", b.host, str(b.port)) == ReplyError(
        "ERR The cluster bus is closed: requirepass is set; set cluster-secret (the same on every node) or "
        "tls-cluster yes to form a cluster")

    # The same secret on both reopens it, and the two find each other again.
    assert ca.call("CONFIG", "SET", "cluster-secret", SECRET) == Status("OK")
    assert b.call("CONFIG", "SET", "cluster-secret", SECRET) == Status("OK")
    a.wait_log("Cluster bus open to other nodes again")
    wait_until(lambda: info(b)["cluster_reachable_nodes"] == "1", timeout=20)
    jid = str(ca.call("ADDJOB", "q", "body", 5000, "REPLICATE", 2))
    assert b.call("SHOW", jid) is not None
    assert a.log_text().count("Cluster bus closed to other nodes") == 1


def _auth_frame(frame_type, payload):
    return b"TxkA" + struct.pack(">IHH", 12 + len(payload), 2, frame_type) + payload


def _recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_a_stranger_gets_only_a_nonce_before_it_must_prove_the_secret(server):
    # Nothing a connecting stranger receives depends on the secret, so there
    # is nothing to test guesses against offline; its wrong proof ends the
    # link without an answer.
    srv = server(config=conf(SECRET))
    with socket.create_connection((srv.host, srv.bus_port), timeout=10) as s:
        s.sendall(_auth_frame(1, os.urandom(32)))
        challenge = _recv_exactly(s, 44)
        assert challenge[:12] == b"TxkA" + struct.pack(">IHH", 44, 2, 2)
        s.sendall(_auth_frame(3, bytes(32)))
        s.settimeout(10)
        try:
            rest = s.recv(100)
        except ConnectionResetError:
            rest = b""
        assert rest == b""
    wait_until(lambda: failures(srv) == 1, timeout=10)
    assert "the peer's proof does not match the secret" in srv.log_text()
    # Two strangers get unrelated nonces.
    with socket.create_connection((srv.host, srv.bus_port), timeout=10) as s:
        s.sendall(_auth_frame(1, os.urandom(32)))
        assert _recv_exactly(s, 44)[12:] != challenge[12:]
