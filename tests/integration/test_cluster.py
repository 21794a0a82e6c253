"""Nodes talking over the cluster bus: the handshake of CLUSTER MEET and
gossip, failure detection of a killed node and its return under its own
name, and a bus listener that survives malformed input."""

import socket
import struct
import time

from conftest import _cluster_info
from tarnex_client import Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms


def myid(srv):
    return srv.call("CLUSTER", "MYID").decode()


def node_table(srv):
    """CLUSTER NODES as {name: (address, flag set, link state)}."""
    out = {}
    for line in srv.call("CLUSTER", "NODES").decode().splitlines():
        name, addr, flags, _ping, _pong, link = line.split(" ")
        out[name] = (addr, set(flags.split(",")), link)
    return out


def test_three_nodes_meet_and_learn_each_other_by_gossip(cluster):
    # Only B and C meet A; B and C learn of each other through A's gossip.
    nodes = cluster(3, cluster_node_timeout=TIMEOUT)
    names = {myid(s): s for s in nodes}
    assert len(names) == 3

    def all_linked():
        for srv in nodes:
            table = node_table(srv)
            if set(table) != set(names):
                return False
            for name, (addr, flags, link) in table.items():
                if flags & {"handshake", "fail?", "fail", "noaddr"} or link != "connected":
                    return False
                if addr != "127.0.0.1:%d" % names[name].port:
                    return False
        return True

    wait_until(all_linked, 20, message=lambda: [node_table(s) for s in nodes])
    # The node files list every member, none in handshake.
    for srv in nodes:
        lines = (srv.dir / "nodes.conf").read_text().splitlines()
        assert sorted(line.split(" ")[0] for line in lines if line) == sorted(names)


def test_killed_node_is_flagged_failing_and_rejoins_with_its_name(cluster):
    a, b, c = cluster(3, cluster_node_timeout=TIMEOUT)
    cname = myid(c)
    c.kill9()

    def flagged(srv, word):
        return word in node_table(srv)[cname][1]

    # Both survivors suspect it, exchange reports, and one of them reaches
    # the quorum and tells the other.
    wait_until(lambda: flagged(a, "fail") and flagged(b, "fail"), 20,
               message=lambda: (node_table(a), node_table(b)))
    assert a.call("CLUSTER", "INFO").decode().count("cluster_reachable_nodes:1") == 1

    c.start()
    assert myid(c) == cname

    def healthy():
        for srv in (a, b):
            addr, flags, link = node_table(srv)[cname]
            if flags & {"fail", "fail?"} or link != "connected":
                return False
        return len(node_table(c)) == 3
    wait_until(healthy, 20, message=lambda: [node_table(s) for s in (a, b, c)])


def bus_header(msgtype, totlen, sender=b"f" * 40, count=0, ver=1, port=7711):
    return (b"TxkB" + struct.pack(">IHHHH", totlen, ver, 0, msgtype, count) + sender
            + bytes(46 + 34) + struct.pack(">HHB3s", port, 0, 0, bytes(3)))


def test_malformed_bus_input_never_stops_the_node(server):
    srv = server(cluster_node_timeout=TIMEOUT)

    def bus():
        s = socket.create_connection(("127.0.0.1", srv.bus_port), timeout=5)
        return s

    def closed(s):
        s.settimeout(5)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True

    # A bad signature or a length below a header closes the link after 8
    # bytes.
    for start in (b"XXXX" + struct.pack(">I", 200), b"TxkB" + struct.pack(">I", 143)):
        s = bus()
        s.sendall(start + bytes(300))
        assert closed(s)
        s.close()

    # Malformed but well framed messages are dropped and the link stays:
    # a wrong version, a FAIL of the wrong length, an unknown type, a
    # NEEDJOBS whose name length wraps past 2^32, job messages from an
    # unknown sender. A PING afterwards is still answered with a PONG.
    s = bus()
    junk = [
        bus_header(0, 144, ver=2),
        bus_header(3, 188) + bytes(44),
        bus_header(20, 400) + bytes(256),
        bus_header(12, 152) + struct.pack(">II", 1, 0xFFFFFFF8),
        bus_header(11, 188) + b"T-01234567-ABCDEFGHIJKLMNOPQRSTUVWX-05a1" + bytes(4),
        bus_header(4, 160) + struct.pack(">II", 1, 8) + bytes(8),
    ]
    s.sendall(b"".join(junk) + bus_header(0, 144))
    reply = b""
    s.settimeout(5)
    while len(reply) < 8:
        chunk = s.recv(4096)
        assert chunk, "the node closed a link that only carried well framed messages"
        reply += chunk
    sig, totlen = reply[:4], struct.unpack(">I", reply[4:8])[0]
    assert sig == b"TxkB"
    while len(reply) < totlen:
        reply += s.recv(4096)
    assert struct.unpack(">H", reply[12:14])[0] == 1  # PONG
    assert reply[16:56] == myid(srv).encode()
    s.close()

    # A frame cut short by the peer closing it.
    s = bus()
    s.sendall(bus_header(0, 144)[:100])
    s.close()
    assert srv.call("PING") == Status("PONG")
    # The unknown sender of the PING was not added to the table.
    time.sleep(0.3)
    assert list(node_table(srv)) == [myid(srv)]


def test_a_link_speaks_only_for_the_node_it_first_named(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    jid = a.call("ADDJOB", "q", "body", 5000, "REPLICATE", 1)
    deljob = lambda sender: bus_header(11, 188, sender=sender) + str(jid).encode() + bytes(4)
    refused = lambda: _cluster_info(a).get("cluster_forged_messages_refused")
    assert refused() == "0"

    # A link that named a stranger first cannot speak for a member later:
    # the member's DELJOB is refused and counted, and the job stays.
    s = socket.create_connection(("127.0.0.1", a.bus_port), timeout=5)
    s.sendall(bus_header(0, 144, sender=b"e" * 40) + deljob(myid(b).encode()) + deljob(b"e" * 40))
    wait_until(lambda: refused() == "1", 10)
    assert a.call("QLEN", "q") == 1
    s.close()

    # Its own name, or one the node does not know, acts on nothing.
    s = socket.create_connection(("127.0.0.1", a.bus_port), timeout=5)
    s.sendall(deljob(myid(a).encode()))
    s.close()
    time.sleep(0.3)
    assert a.call("QLEN", "q") == 1
    assert refused() == "1"

    # On loopback without a password any local peer may join, so a link
    # that speaks for the member from its first message is heard.
    s = socket.create_connection(("127.0.0.1", a.bus_port), timeout=5)
    s.sendall(deljob(myid(b).encode()))
    wait_until(lambda: a.call("SHOW", str(jid)) is None, 10)
    s.close()
    assert refused() == "1"
