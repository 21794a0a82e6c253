"""A node's own identity and node table: the node configuration file (first
start, restart, lock, corruption), CLUSTER MEET handshake records, and the
replies and errors of CLUSTER and HELLO on a node without peers."""

import re
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import PortLease, server_binary
from tarnex_client import ReplyError, Status, wait_until

NAME = re.compile(r"[0-9a-f]{40}")
LOCK_MESSAGE = ("Sorry, the cluster configuration file nodes.conf is already used by a "
                "different Tarnex node. Please make sure that different nodes use different "
                "cluster configuration files.")
CORRUPTED = "Unrecoverable error: corrupted cluster config file."


def myid(srv):
    name = srv.call("CLUSTER", "MYID")
    assert isinstance(name, bytes) and NAME.fullmatch(name.decode()), name
    return name.decode()


def nodes_conf(srv):
    return (srv.dir / "nodes.conf").read_text()


def node_lines(srv):
    reply = srv.call("CLUSTER", "NODES")
    assert isinstance(reply, bytes) and reply.endswith(b"\n"), reply
    return reply.decode().splitlines()


def run_in(directory, *args, timeout=10):
    """Runs a server to completion in directory on a free port; returns the
    exit status and everything it wrote."""
    lease = PortLease()
    try:
        r = subprocess.run([str(server_binary()), "--port", str(lease.port), "--bind", "127.0.0.1"]
                           + list(args), cwd=directory, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    finally:
        lease.release()
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


# --- the node configuration file ----------------------------------------------------

def test_first_start_writes_a_new_name(server):
    srv = server()
    name = myid(srv)
    assert nodes_conf(srv) == "%s :%d myself 0 0 connected\n" % (name, srv.port)
    assert "No cluster configuration found, I'm %s" % name in srv.log_text()
    assert node_lines(srv) == ["%s :%d myself 0 0 connected" % (name, srv.port)]


def test_restart_keeps_the_name(server):
    srv = server()
    name = myid(srv)
    srv.restart()
    assert myid(srv) == name
    assert srv.call("HELLO") == [1, name.encode(), [name.encode(), b"", str(srv.port).encode(), b"1"]]
    assert "Node configuration loaded, I'm %s" % name in srv.log_text()
    assert nodes_conf(srv) == "%s :%d myself 0 0 connected\n" % (name, srv.port)


def test_second_server_on_the_same_file_refuses_to_start(server):
    srv = server()
    before = nodes_conf(srv)
    code, out = run_in(srv.dir)
    assert code == 1, out
    assert LOCK_MESSAGE in out
    # The running node is untouched and keeps its file.
    assert srv.call("PING") == Status("PONG")
    assert nodes_conf(srv) == before


@pytest.mark.parametrize("content, message", [
    ("%s :7711 myself 0 0\n" % ("a" * 40), CORRUPTED),
    ("%s :7711 myself 0 0 connected\n" % ("a" * 39), CORRUPTED),
    ("%s 127.0.0.1 myself 0 0 connected\n" % ("a" * 40), CORRUPTED),
    ("%s :7711 noflags 0 0 connected\n" % ("a" * 40), CORRUPTED),
    ("vars currentEpoch 1 lastVoteEpoch 2\n", CORRUPTED),
    ("%s :7711 myself,bogus 0 0 connected\n" % ("a" * 40),
     "Unknown flag in tarnex cluster config file"),
])
def test_corrupted_node_file_stops_the_start(content, message):
    with tempfile.TemporaryDirectory(prefix="tarnex-") as d:
        (Path(d) / "nodes.conf").write_text(content)
        code, out = run_in(d)
        assert code == 1, out
        assert message in out
        if content.startswith("vars"):
            assert "Skipping unknown cluster config variable 'currentEpoch'" in out
            assert "Skipping unknown cluster config variable 'lastVoteEpoch'" in out


def test_existing_file_with_other_nodes_is_loaded(server):
    srv = server()
    name = myid(srv)
    other = "b" * 40
    srv.stop()
    (srv.dir / "nodes.conf").write_text(
        "%s :%d myself 0 0 connected\n%s ::1:7999 fail? 1700000000000 0 disconnected\n"
        % (name, srv.port, other))
    srv.start()
    assert myid(srv) == name
    lines = dict((line.split(" ", 1)[0], line) for line in node_lines(srv))
    assert set(lines) == {name, other}
    # A pending ping from the file restarts from the load time.
    fields = lines[other].split(" ")
    assert fields[1:3] == ["::1:7999", "fail?"] and fields[4:] == ["0", "disconnected"]
    assert int(fields[3]) > 1700000000000


def test_stored_ports_without_a_bus_port_leave_the_node_running(server):
    # Ports are read from the file as atoi reads them; one with no bus port
    # beside it (above 55535, negative, beyond the int range) makes its
    # record unreachable, never a wrapped or negative bus port.
    srv = server()
    name = myid(srv)
    ports = ["2147483647", "99999999999", "-5000", "60000"]
    others = [c * 40 for c in "bcde"]
    srv.stop()
    (srv.dir / "nodes.conf").write_text(
        "%s :%d myself 0 0 connected\n" % (name, srv.port)
        + "".join("%s 127.0.0.1:%s noflags 0 0 connected\n" % (n, p)
                  for n, p in zip(others, ports)))
    srv.start()

    def pinged():
        # A failed connection attempt starts the wait for an answer.
        lines = dict((line.split(" ", 1)[0], line.split(" ")) for line in node_lines(srv))
        return all(n in lines and lines[n][3] != "0" for n in others)

    wait_until(pinged, timeout=10, message="the cron never tried the stored nodes")
    assert srv.client().call("PING") == Status("PONG")
    assert myid(srv) == name


def _free_port_above_bus_limit():
    """A loopback port above 55535 that nothing listens on right now: the
    server binds its client port before it refuses the bus port, so a port
    taken by another process would fail the start for the wrong reason."""
    for port in range(55536, 65536):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    pytest.fail("no free port above 55535")


def test_port_too_high_for_the_bus(tmp_path):
    port = _free_port_above_bus_limit()
    r = subprocess.run([str(server_binary()), "--port", str(port), "--bind", "127.0.0.1"],
                       cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert r.returncode == 1, out
    assert ("Tarnex port number too high. Cluster communication port is 10,000 port numbers "
            "higher than your Tarnex node port. Your Tarnex node port number must be lower "
            "than 55535.") in out


# --- CLUSTER and HELLO ----------------------------------------------------------------

def test_info_of_a_lone_node(server):
    srv = server()
    assert srv.call("cluster", "info") == (
        b"cluster_state:ok\r\ncluster_known_nodes:1\r\ncluster_reachable_nodes:0\r\n"
        b"cluster_size:1\r\ncluster_stats_messages_sent:0\r\ncluster_stats_messages_received:0\r\n"
        b"cluster_auth_failures:0\r\ncluster_link_handshake_failures:0\r\n"
        b"cluster_forged_messages_refused:0\r\n")


def test_meet_creates_one_handshake_record(server):
    srv = server()
    name = myid(srv)
    c = srv.client()
    assert c.call("cluster", "meet", "127.0.0.1", "17000") == Status("OK")
    # The same address again is a handshake already in progress.
    assert c.call("CLUSTER", "MEET", "127.0.0.1", "17000") == Status("OK")
    assert c.call("CLUSTER", "MEET", "::1", "17000") == Status("OK")

    lines = node_lines(srv)
    assert len(lines) == 3
    others = sorted((line for line in lines if not line.startswith(name)), key=lambda l: l[41:])
    assert [line[41:] for line in others] == ["127.0.0.1:17000 handshake 0 0 disconnected",
                                             "::1:17000 handshake 0 0 disconnected"]
    assert all(NAME.fullmatch(line[:40]) for line in others)

    info = c.call("CLUSTER", "INFO").decode()
    assert "cluster_known_nodes:3\r\n" in info
    assert "cluster_size:1\r\n" in info
    assert "cluster_reachable_nodes:0\r\n" in info

    hello = c.call("HELLO")
    assert hello[:2] == [1, name.encode()]
    entries = sorted(hello[2:])
    assert sorted(e[1:] for e in entries) == [[b"", str(srv.port).encode(), b"1"],
                                              [b"127.0.0.1", b"17000", b"5"],
                                              [b"::1", b"17000", b"5"]]

    # Handshake records never reach the file.
    assert c.call("CLUSTER", "SAVECONFIG") == Status("OK")
    assert nodes_conf(srv) == "%s :%d myself 0 0 connected\n" % (name, srv.port)

    # Forgetting one removes it from the table.
    assert c.call("CLUSTER", "FORGET", others[0][:40]) == Status("OK")
    assert len(node_lines(srv)) == 2


@pytest.mark.parametrize("args, error", [
    (["CLUSTER"], "ERR wrong number of arguments for 'cluster' command"),
    (["CLUSTER", "NODES", "extra"], "ERR Wrong CLUSTER subcommand or number of arguments"),
    (["CLUSTER", "MYID", "extra"], "ERR Wrong CLUSTER subcommand or number of arguments"),
    (["CLUSTER", "MEET", "127.0.0.1"], "ERR Wrong CLUSTER subcommand or number of arguments"),
    (["CLUSTER", "RESET", "HARD", "NOW"], "ERR Wrong CLUSTER subcommand or number of arguments"),
    (["CLUSTER", "BOGUS"], "ERR Wrong CLUSTER subcommand or number of arguments"),
    (["CLUSTER", "MEET", "127.0.0.1", "abc"], "ERR Invalid TCP port specified: abc"),
    (["CLUSTER", "MEET", "localhost", "7711"], "ERR Invalid node address specified: localhost:7711"),
    (["CLUSTER", "MEET", "127.0.0.1", "55536"], "ERR Invalid node address specified: 127.0.0.1:55536"),
    (["CLUSTER", "MEET", "127.0.0.1", "0"], "ERR Invalid node address specified: 127.0.0.1:0"),
    # Larger than an int: must not wrap into a valid port.
    (["CLUSTER", "MEET", "127.0.0.1", "4294975007"],
     "ERR Invalid node address specified: 127.0.0.1:4294975007"),
    (["CLUSTER", "FORGET", "a" * 39], "ERR Invalid node identifier"),
    (["CLUSTER", "FORGET", "b" * 40], "ERR Unknown node " + "b" * 40),
    (["CLUSTER", "RESET", "medium"], "ERR syntax error"),
    (["CLUSTER", "LEAVING", "maybe"], "ERR Wrong argument for CLUSTER LEAVING. Use 'yes' or 'no'"),
    (["HELLO", "x"], "ERR wrong number of arguments for 'hello' command"),
])
def test_command_errors(server, args, error):
    srv = server()
    assert srv.call(*args) == ReplyError(error)
    # Nothing was added by a refused command.
    assert len(node_lines(srv)) == 1


def test_forget_myself_is_refused(server):
    srv = server()
    assert srv.call("CLUSTER", "FORGET", myid(srv)) == ReplyError(
        "ERR I tried hard but I can't forget myself...")


def test_leaving_flag_is_shown_saved_and_kept(server, wait_until):
    srv = server()
    name = myid(srv)
    c = srv.client()
    assert c.call("CLUSTER", "LEAVING") == Status("no")
    assert c.call("CLUSTER", "leaving", "YES") == Status("OK")
    assert c.call("CLUSTER", "LEAVING", "yes") == Status("OK")
    assert c.call("CLUSTER", "LEAVING") == Status("yes")
    assert c.call("HELLO")[2] == [name.encode(), b"", str(srv.port).encode(), b"100"]
    wait_until(lambda: nodes_conf(srv) == "%s :%d myself,leaving 0 0 connected\n" % (name, srv.port))

    srv.restart()
    c = srv.client()
    assert c.call("CLUSTER", "LEAVING") == Status("yes")
    assert c.call("CLUSTER", "LEAVING", "no") == Status("OK")
    assert c.call("CLUSTER", "LEAVING") == Status("no")
    wait_until(lambda: nodes_conf(srv) == "%s :%d myself 0 0 connected\n" % (name, srv.port))


def test_reset_forgets_other_nodes_and_hard_reset_renames(server, wait_until):
    srv = server()
    name = myid(srv)
    c = srv.client()
    assert c.call("CLUSTER", "MEET", "127.0.0.1", "17001") == Status("OK")
    assert c.call("CLUSTER", "RESET") == Status("OK")
    assert node_lines(srv) == ["%s :%d myself 0 0 connected" % (name, srv.port)]

    assert c.call("CLUSTER", "MEET", "127.0.0.1", "17001") == Status("OK")
    assert c.call("CLUSTER", "RESET", "soft") == Status("OK")
    assert myid(srv) == name
    assert len(node_lines(srv)) == 1

    assert c.call("CLUSTER", "RESET", "HARD") == Status("OK")
    renamed = myid(srv)
    assert renamed != name
    assert node_lines(srv) == ["%s :%d myself 0 0 connected" % (renamed, srv.port)]
    wait_until(lambda: nodes_conf(srv) == "%s :%d myself 0 0 connected\n" % (renamed, srv.port))
    srv.restart()
    assert myid(srv) == renamed
