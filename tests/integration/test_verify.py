"""The fault checker (tools/verify): a short run of every kind of fault
ends with every promise kept; the checker tells an acknowledgement lost with
every node that knew of it from one that was not; a copy of a job that reaches a node after the
job was deleted cluster-wide does not bring it back; the power-loss recorder
keeps exactly what was made durable, and with appendfsync always a power
loss loses no answered job.

Tests that cut the network need root and nftables and are skipped without."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from tarnex_client import Status, wait_until

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "verify"))

from tverify import checker, nemesis, nodes, powerloss  # noqa: E402

VERIFY = REPO_ROOT / "tools" / "verify" / "tarnex-verify"
CAN_CUT = os.geteuid() == 0 and shutil.which("nft") is not None
needs_nft = pytest.mark.skipif(not CAN_CUT, reason="cutting the network needs root and nftables")


def server_binary():
    return os.environ.get("TARNEX_SERVER", str(REPO_ROOT / "build" / "tarnex-server"))


def preload_library():
    lib = Path(server_binary()).parent / "tarnex-powerloss.so"
    if not lib.exists():
        pytest.skip("tarnex-powerloss.so not built beside the server")
    return str(lib)


def show(host, port, jid):
    reply = nodes.resp.call_once(host, port, "SHOW", jid)
    if reply is None:
        return None
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


@needs_nft
def test_short_mixed_run_keeps_every_promise():
    p = subprocess.run([sys.executable, str(VERIFY), "--scenario", "mixed", "--seconds", "20",
                        "--seed", "11", "--drain", "12", "--bound", "10", "--quiet",
                        "--server", server_binary()],
                       capture_output=True, text=True, timeout=240)
    out = p.stdout
    assert p.returncode == 0, out[-6000:] + p.stderr[-3000:]
    assert "result: OK, no promise broken" in out
    summary = {}
    for name in ("added", "delivered", "lost", "duplicated (RETRY 0)", "anomalies"):
        line = next(l for l in out.splitlines() if l.strip().startswith(name + " ") or
                    l.strip().split("  ")[0] == name)
        summary[name] = int(line.split()[-1])
    assert summary["added"] > 100
    assert summary["delivered"] > 0
    assert summary["lost"] == summary["duplicated (RETRY 0)"] == summary["anomalies"] == 0
    assert "allowed by design" in out


JID = "T-aaaaaaaa-REquT8HY972zefrMUyl9tyi3-000b"


def op(t, client, node, args, reply):
    return {"k": "op", "c": client, "n": node, "a": args, "t0": t, "t1": t + 0.002, "r": reply}


def scan(t, node, acked):
    return {"k": "scan", "n": node, "t0": t, "t1": t + 0.002, "acked": acked}


def acked_job_history(scans=(), again=True):
    """A REPLICATE 2 job added on n4, delivered and acknowledged there at 12,
    and delivered again by n2 at 40 and by n1 (which took it from n2) at 42,
    after the faults (ended at 30) and the bound (5 s)."""
    got = [["vq1", JID, "body-1"]]
    hist = [op(10, "p0", "n4", ["ADDJOB", "vq1", "body-1", "3000", "REPLICATE", "2", "RETRY", "4"], JID),
            op(12, "c0", "n4", ["GETJOB", "FROM", "vq1"], got),
            op(12.1, "c0", "n4", ["ACKJOB", JID], 1)]
    if again:
        hist += [op(40, "c1", "n2", ["GETJOB", "FROM", "vq1"], got),
                 op(42, "c2", "n1", ["GETJOB", "FROM", "vq1"], got)]
    return sorted(hist + list(scans), key=lambda d: d["t0"])


# Each case: the kills {node: [(killed, back, came back with data)]}, the
# listings of acknowledged jobs, AOF policies, and the verdict.
LOST_ACK_CASES = {
    # n2, the other holder, was down at the acknowledgement and back 1.4 s
    # before n4, the only node that knew of it, was killed without its data.
    "killed-before-telling": ({"n2": [(11, 13.8, True)], "n4": [(15.2, 17, False)]},
                              [scan(12.5, "n4", [JID]), scan(14, "n2", []), scan(16, "n2", [])], {}, True),
    # The same with n4 killed but restarted with its AOF: it comes back
    # without the job, so it cannot tell anyone either.
    "killed-with-aof": ({"n2": [(11, 13.8, True)], "n4": [(15.2, 17, True)]}, [], {"n4": "always"}, True),
    # n2 was up and linked at the acknowledgement: the first SETACK reaches
    # it at once, so n4 dying 3 s later does not excuse the copy.
    "holder-up-at-the-ack": ({"n4": [(15.2, 17, False)]}, [scan(12.5, "n4", [JID])], {}, False),
    # No node lost anything: n4 still knew, it had to finish the collection.
    "nobody-lost-it": ({"n2": [(11, 13.8, True)]}, [scan(12.5, "n4", [JID])], {}, False),
    # n4 died, but n0 had learned of the acknowledgement and lives on.
    "another-node-knew": ({"n2": [(11, 13.8, True)], "n4": [(15.2, 17, False)]},
                          [scan(12.5, "n4", [JID]), scan(16, "n0", [JID])], {}, False),
    # n2 was back and reachable for 11 s before n4 died: time enough.
    "time-to-tell": ({"n2": [(11, 13.8, True)], "n4": [(25, 27, False)]}, [], {}, False),
    # The collection finished (n4 no longer lists it), and n2, synced once
    # a second, was killed afterwards and may have lost the deletion...
    "collected-then-unsynced": ({"n2": [(13, 14, True)]}, [scan(12.4, "n4", [])],
                                {"n2": "everysec"}, True),
    # ...which an AOF synced on every write cannot lose.
    "collected-then-synced": ({"n2": [(13, 14, True)]}, [scan(12.4, "n4", [])], {"n2": "always"}, False),
}


@pytest.mark.parametrize("case", sorted(LOST_ACK_CASES))
def test_acknowledgement_lost_only_with_every_node_that_knew(case):
    down, scans, fsync, allowed = LOST_ACK_CASES[case]
    hist = acked_job_history(scans=scans)
    data_loss = [(back, n) for n, spans in down.items() for _, back, kept in spans if not kept]
    res = checker.check(hist, data_loss, 30.0, 5.0, {}, True, 50.0, down=down, faults=[],
                        node_timeout=2.0, fsync=fsync)
    kinds = [a[0] for a in res.anomalies]
    lost = sum(v for k, v in res.allowed.items() if k.startswith("acknowledgement lost"))
    if allowed:
        assert kinds == [] and lost == 1, (res.anomalies, res.allowed)
    else:
        assert kinds == ["acked-again"] and lost == 0, (res.anomalies, res.allowed)


def test_acknowledgement_lost_holds_for_a_copy_live_at_the_end_and_a_cut_counts_as_unreachable():
    # n2 was never down, but cut off from n4 from before the acknowledgement
    # until n4 was killed; the copy is still queued on n2 at the end.
    hist = acked_job_history(again=False)
    down = {"n4": [(20, 22, False)]}
    final = {JID: {"n2": "queued"}}
    cut = [(11, 19, "partition", "n4 | n0n1n2n3")]
    res = checker.check(hist, [(22, "n4")], 30.0, 5.0, final, True, 50.0, down=down, faults=cut)
    assert res.anomalies == [] and sum(res.allowed.values()) == 1, (res.anomalies, res.allowed)
    # Without the cut, n2 could have been told for 8 s: a broken promise.
    res = checker.check(hist, [(22, "n4")], 30.0, 5.0, final, True, 50.0, down=down, faults=[])
    assert [a[0] for a in res.anomalies] == ["acked-alive"], res.anomalies
    assert "had time to tell" in res.anomalies[0][2]


IDS = {"id%d" % i: "n%d" % i for i in range(5)}


def holders_history(holders, start=10):
    """A REPLICATE 1 job added on n4 at `start`; the producer's SHOW lists
    `holders` (None: no SHOW answered)."""
    hist = [{"k": "ev", "c": "verify", "e": "node-ids", "t0": 0, "ids": IDS},
            op(start, "p0", "n4", ["ADDJOB", "vq1", "body-1", "3000", "REPLICATE", "1", "RETRY", "4"], JID)]
    if holders is not None:
        hist.append(op(start + 0.01, "p0", "n4", ["SHOW", JID],
                       ["id", JID, "nodes-delivered", ["id%s" % h[1:] for h in holders]]))
    return hist


# A job never delivered: (its holders as SHOW listed them, the nodes that
# came back without their data after it was added, excused or lost).
NEVER_DELIVERED_CASES = {
    "its-only-holder-lost-it": (["n4"], ["n4"], True),
    "another-node-lost-data": (["n4"], ["n2"], False),
    "holders-unknown-any-node-counts": (None, ["n2"], True),
    "the-listed-holder-is-what-counts": (["n3"], ["n3"], True),
}


@pytest.mark.parametrize("case", sorted(NEVER_DELIVERED_CASES))
def test_a_lost_job_is_excused_only_by_losses_of_its_own_holders(case):
    holders, losers, excused = NEVER_DELIVERED_CASES[case]
    res = checker.check(holders_history(holders), [(15, n) for n in losers], 30.0, 5.0, {}, True, 50.0,
                        down={n: [(14, 15, False)] for n in losers}, faults=[])
    if excused:
        assert res.anomalies == [] and [j for j, _ in res.excused] == [JID], (res.anomalies, res.excused)
        assert ",".join(losers) in res.excused[0][1]
    else:
        assert [a[0] for a in res.anomalies] == ["lost"] and res.excused == []


# A job held by n4 alone, acknowledged at 12 only on n1, which has no copy,
# and delivered again by n4 at `again`; faults end at 30, the bound is 5 s,
# the run ends at 60. (kills, cuts, again, verdict).
PLACEHOLDER_CASES = {
    # n1 and n4 linked: the placeholder's first attempt tells n4 at once.
    "linked-at-the-ack": ({}, [], 40, "acked-again"),
    # Cut until 25: the attempt at 12+29 s tells n4 by about 43 s; a
    # delivery at 41 precedes it, one at 50 comes after it and the bound.
    "told-late-delivered-before": ({}, [(11, 25, "partition", "n1 | n0n2n3n4")], 41, None),
    "told-late-delivered-after": ({}, [(11, 25, "partition", "n1 | n0n2n3n4")], 50, "acked-again"),
    # Cut, then n1 killed: the placeholder is gone and nobody knew.
    "placeholder-killed-while-cut": ({"n1": [(20, 21, False)]},
                                     [(11, 25, "partition", "n1 | n0n2n3n4")], 50, None),
}


@pytest.mark.parametrize("case", sorted(PLACEHOLDER_CASES))
def test_an_acknowledgement_on_a_node_without_a_copy_is_checked_within_the_run(case):
    down, cuts, again, verdict = PLACEHOLDER_CASES[case]
    got = [["vq1", JID, "body-1"]]
    hist = holders_history(["n4"]) + [
        op(11.9, "c0", "n4", ["GETJOB", "FROM", "vq1"], got),
        op(12, "c0", "n1", ["ACKJOB", JID], 0),
        op(again, "c1", "n4", ["GETJOB", "FROM", "vq1"], got)]
    res = checker.check(hist, [], 30.0, 5.0, {}, True, 60.0, down=down, faults=cuts, node_timeout=2.0)
    kinds = [a[0] for a in res.anomalies]
    assert kinds == ([verdict] if verdict else []), (res.anomalies, res.allowed)


def replicated_history(extra):
    """A REPLICATE 2 job added on n4 (SHOW: n4 and n2) at 10, delivered by n4
    at 11, then the records of `extra`."""
    got = [["vq1", JID, "body-1"]]
    hist = [{"k": "ev", "c": "verify", "e": "node-ids", "t0": 0, "ids": IDS},
            op(10, "p0", "n4", ["ADDJOB", "vq1", "body-1", "3000", "REPLICATE", "2", "RETRY", "4"], JID),
            op(10.01, "p0", "n4", ["SHOW", JID], ["id", JID, "nodes-delivered", ["id4", "id2"]]),
            op(11, "c0", "n4", ["GETJOB", "FROM", "vq1"], got)]
    return hist + [op(t, c, n, a, r) for t, c, n, a, r in extra]


AGAIN = [["vq1", JID, "body-1"]]
# (records after the delivery, faults, cuts held surely, the kinds reported)
OWN_CHECK_CASES = {
    # FASTACK on n4, linked with n2: n2 must not deliver it 4 s later...
    "fastack-linked": ([(11.1, "c0", "n4", ["FASTACK", JID], 1), (15, "c1", "n2", ["GETJOB"], AGAIN)],
                       [], [], ["fastacked-again"]),
    # ...unless n2 was cut off when the DELJOB went out (best effort).
    "fastack-cut": ([(11.1, "c0", "n4", ["FASTACK", JID], 1), (15, "c1", "n2", ["GETJOB"], AGAIN)],
                    [(9, 12, "partition", "n2 | n0n1n3n4")], [], []),
    # A FASTACK on n1, which holds no copy, tells nobody: best effort.
    "fastack-without-copy": ([(11.1, "c0", "n1", ["FASTACK", JID], 1), (15, "c1", "n2", ["GETJOB"], AGAIN)],
                             [], [], []),
    # Neither acknowledged nor delivered again for 40 s after a RETRY 4
    # delivery, n4 running all along: the retry did not happen.
    "never-redelivered": ([], [], [], ["not-redelivered"]),
    "redelivered": ([(15.5, "c1", "n2", ["GETJOB"], AGAIN), (15.6, "c1", "n2", ["ACKJOB", JID], 1)],
                    [], [], []),
    # n4 paused through its retry: no promise.
    "paused-holder": ([], [(12, 20, "pause", "n4")], [], []),
}


@pytest.mark.parametrize("case", sorted(OWN_CHECK_CASES))
def test_fastack_and_retry_have_checks_of_their_own(case):
    extra, faults, cuts, kinds = OWN_CHECK_CASES[case]
    res = checker.check(replicated_history(extra), [], 30.0, 5.0, {}, True, 60.0, faults=faults,
                        node_timeout=2.0, consumers_end=55.0, cuts=cuts)
    assert sorted(a[0] for a in res.anomalies) == kinds, res.anomalies


@pytest.mark.parametrize("down,kinds", [
    ({}, ["fastacked-again"]),               # n1 ran on: it was told and must not deliver
    ({"n1": [(11.5, 12.5, True)]}, []),      # killed just after: the DELJOB may not be durable
])
def test_fastack_covers_a_copy_moved_to_another_node(down, kinds):
    # The SHOW names n4 and n2; n1 got its copy later (a consumer's node
    # asked for it), so the FASTACK's DELJOB reached n1 too.
    extra = [(11.1, "c0", "n4", ["FASTACK", JID], 1), (15, "c1", "n1", ["GETJOB"], AGAIN)]
    res = checker.check(replicated_history(extra), [], 30.0, 5.0, {}, True, 60.0, faults=[], down=down,
                        node_timeout=2.0, consumers_end=55.0, cuts=[])
    assert sorted(a[0] for a in res.anomalies if a[0] == "fastacked-again") == kinds, res.anomalies


@pytest.mark.parametrize("cut_from,delivered_first,broken", [
    (9.5, False, True),     # n4 cut off from all from before the ADDJOB to its answer
    (10.005, False, False), # the cut came after the ADDJOB was sent: the copy may have gone out
    (9.5, True, False),     # delivered from a replica and acknowledged before the answer
])
def test_replication_answered_while_cut_off(cut_from, delivered_first, broken):
    hist = [{"k": "ev", "c": "verify", "e": "node-ids", "t0": 0, "ids": IDS},
            {"k": "op", "c": "p0", "n": "n4", "t0": 10, "t1": 12, "r": JID,
             "a": ["ADDJOB", "vq1", "body-1", "3000", "REPLICATE", "2", "RETRY", "4"]}]
    if delivered_first:
        hist.append(op(11, "c0", "n2", ["GETJOB", "FROM", "vq1"], AGAIN))
    cuts = [(cut_from, 20, {"n4"}, {"n0", "n1", "n2", "n3"})]
    res = checker.check(hist, [], 30.0, 5.0, {}, True, 60.0, faults=[], cuts=cuts)
    assert [a[0] for a in res.anomalies if a[0] == "replication"] == (["replication"] if broken else [])


@pytest.fixture
def loopback_cluster():
    """Three nodes on their own loopback addresses and a firewall table,
    all removed at the end."""
    import random
    rng = random.Random()
    hosts, port = nodes.pick_addresses(3, rng)
    base = tempfile.mkdtemp(prefix="tarnex-late-")
    fw = nemesis.Firewall("t%d" % os.getpid())
    made = [nodes.Node(i, server_binary(), h, port, os.path.join(base, "n%d" % i), False, "always",
                       "verbose", 20000) for i, h in enumerate(hosts)]
    fw.setup()
    try:
        for n in made:
            n.start()
        nodes.join(made)
        yield made, fw
    finally:
        fw.teardown()
        for n in made:
            n.stop()
        shutil.rmtree(base, ignore_errors=True)


@needs_nft
def test_a_met_node_whose_own_handshake_failed_still_learns_its_peer():
    # a is told to meet b. b answers a's MEET, but its own handshake with a
    # (its connection to a's bus port) cannot complete before its handshake
    # timeout, so b drops it, while a already counts b as a peer. b must
    # still learn a: else it ignores a's messages, and an ADDJOB REPLICATE 2
    # on a waits on a copy b never confirms.
    import random
    hosts, port = nodes.pick_addresses(2, random.Random())
    base = tempfile.mkdtemp(prefix="tarnex-meet-")
    fw = nemesis.Firewall("m%d" % os.getpid())
    a, b = [nodes.Node(i, server_binary(), h, port, os.path.join(base, "n%d" % i), False, "always",
                       "verbose", 1000) for i, h in enumerate(hosts)]
    fw.setup()
    try:
        a.start()
        b.start()
        fw._nft("add rule ip %s out ip saddr %s ip daddr %s tcp dport %d drop\n"
                % (fw.table, b.host, a.host, a.bus_port))
        assert a.call("CLUSTER", "MEET", b.host, str(b.port)) == "OK"
        wait_until(lambda: nodes.cluster_info(a).get("cluster_size") == "2", 10)
        # b's record of a, left in handshake, is dropped after a second.
        time.sleep(2.5)
        fw.heal()
        wait_until(lambda: nodes.joined([a, b]), 15)
        jid = a.call("ADDJOB", "q", "x", "5000", "REPLICATE", "2")
        assert isinstance(jid, nodes.resp.Status), jid
    finally:
        fw.teardown()
        for n in (a, b):
            n.stop()
        shutil.rmtree(base, ignore_errors=True)


@needs_nft
def test_copy_arriving_after_the_delete_does_not_revive_the_job(loopback_cluster):
    (a, b, c), fw = loopback_cluster
    # What a sends to c is held up: the REPLJOB to c is retransmitted by
    # TCP, and reaches c only once the cut is lifted, after the DELJOB.
    fw.drop_one_way(a, c)
    producer = nodes.resp.Conn(a.host, a.port, 20)
    producer.sock.sendall(nodes.resp.encode(["ADDJOB", "lq", "late", "8000", "REPLICATE", "3", "RETRY", "1"]))

    # b's copy is queued after its retry; a consumer takes it there and
    # acknowledges it. c confirms the acknowledgement without knowing the
    # job, so the collection ends and every node is told to delete it.
    got = nodes.resp.call_once(b.host, b.port, "GETJOB", "TIMEOUT", "8000", "FROM", "lq", timeout=12)
    assert isinstance(got, list) and len(got) == 1, got
    jid = got[0][1].decode()
    assert got[0][2] == b"late"
    assert nodes.resp.call_once(b.host, b.port, "ACKJOB", jid) == 1
    assert producer._read() == jid
    wait_until(lambda: show(a.host, a.port, jid) is None and show(b.host, b.port, jid) is None, 15)
    assert show(c.host, c.port, jid) is None

    fw.heal()
    # The held-up REPLJOB reaches c within TCP's retransmission back-off.
    def refused(node):
        text = nodes.resp.call_once(node.host, node.port, "INFO", "jobs").decode()
        fields = dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)
        return int(fields.get("deleted_ids_refused", "0"))

    wait_until(lambda: show(c.host, c.port, jid) is not None or refused(c) >= 1, 40)
    assert show(c.host, c.port, jid) is None, "the acknowledged job came back on c"
    got = nodes.resp.call_once(c.host, c.port, "GETJOB", "TIMEOUT", "3000", "FROM", "lq", timeout=10)
    assert got is None
    producer.close()


def run_under_recorder(directory, script):
    """Runs a Python snippet in directory with the recorder preloaded; the
    snippet's fsync and rename are the libc calls the recorder sees."""
    env = dict(os.environ, LD_PRELOAD=preload_library(), TARNEX_PL_LOG="powerloss.record")
    subprocess.run([sys.executable, "-c", script], cwd=directory, env=env, check=True, timeout=30)
    return (Path(directory) / "powerloss.record").read_bytes()


def test_recorder_keeps_synced_bytes_and_synced_names(tmp_path):
    record = run_under_recorder(tmp_path, """
import os
fd = os.open("a.aof", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(fd, b"one;")
os.fsync(fd)
d = os.open(".", os.O_RDONLY)
os.fsync(d)                      # a.aof's name is durable now
os.write(fd, b"two;")
os.fdatasync(fd)
os.write(fd, b"lost;")           # never synced
t = os.open("temp.aof", os.O_WRONLY | os.O_CREAT, 0o644)
os.write(t, b"new;")
os.fsync(t)
os.rename("temp.aof", "a.aof")   # not durable: no directory sync after it
os.open("other.aof", os.O_WRONLY | os.O_CREAT, 0o644)
open("notes.txt", "w").write("not watched")
""")
    assert powerloss.replay(record, {}) == {"a.aof": b"one;two;"}
    # With the directory synced after the rename, the new file wins.
    record2 = record + b"D\n"
    assert powerloss.replay(record2, {}) == {"a.aof": b"new;", "other.aof": b""}


def test_replay_of_a_record_cut_short_keeps_what_came_before():
    rec = b"C 5 x.aof\nS 5 0 3\nabcD\nS 5 3 10\nde"
    assert powerloss.replay(rec, {}) == {"x.aof": b"abc"}
    assert powerloss.replay(b"U x.aof\n", {"x.aof": (7, b"old")}) == {"x.aof": b"old"}
    assert powerloss.replay(b"U x.aof\nD\n", {"x.aof": (7, b"old")}) == {}


def power_loss(srv):
    """Kills the server and keeps only what its record says was durable."""
    srv.kill9()
    record = (srv.dir / "powerloss.record").read_bytes()
    kept = powerloss.replay(record, {})
    for p in srv.dir.glob("*.aof"):
        p.unlink()
    for name, data in kept.items():
        (srv.dir / name).write_bytes(data)
    (srv.dir / "powerloss.record").write_bytes(b"")


@pytest.mark.parametrize("rewrite", [False, True], ids=["created", "rewritten"])
def test_power_loss_keeps_jobs_answered_under_appendfsync_always(server, monkeypatch, rewrite):
    for k, v in nodes.preload_env(preload_library()).items():
        monkeypatch.setenv(k, v)
    monkeypatch.setenv("TARNEX_PL_LOG", "powerloss.record")
    srv = server(appendonly="yes", appendfsync="always")
    c = srv.client()
    ids = []
    for i in range(10):
        r = c.call("ADDJOB", "pq", "b%d" % i, 1000, "REPLICATE", 1, "DELAY", 600, "TTL", 3600)
        assert isinstance(r, Status), r
        ids.append(str(r))
    if rewrite:
        # Taken as durable from here on, so that only the rewrite is tried.
        with open(srv.dir / "powerloss.record", "ab") as f:
            f.write(b"D\n")
        c.call("BGREWRITEAOF")
        wait_until(lambda: b"aof_rewrite_in_progress:0" in srv.call("INFO", "persistence")
                   and b"aof_rewrite_scheduled:0" in srv.call("INFO", "persistence"), 20)
        for i in range(5):
            ids.append(str(c.call("ADDJOB", "pq", "after%d" % i, 1000, "REPLICATE", 1, "DELAY", 600,
                                  "TTL", 3600)))
    power_loss(srv)
    srv.start()
    missing = [jid for jid in ids if srv.call("SHOW", jid) is None]
    assert missing == [], "%d of %d answered jobs lost" % (len(missing), len(ids))


def test_soak_growth_is_judged_on_the_process_alive_at_the_end():
    from tverify import soak

    def sample(t, node, pid, used, fds=20):
        return {"t": t, "node": node, "pid": pid, "used": used, "rss": used + (8 << 20), "fds": fds, "phase": "load"}

    steady = [sample(0, "n0", 1, 1 << 20), sample(60, "n0", 1, 2 << 20), sample(60, "n1", 2, 2 << 20)]
    # n0 grew by 200 MiB; n1 stayed; n1's earlier process is not its start.
    end = [sample(600, "n0", 1, 200 << 20), sample(600, "n1", 2, 3 << 20, fds=40)]
    problems, _ = soak.check_growth(steady, ["n0", "n1"], 30, end)
    assert any(p.startswith("n0: used_memory grew") for p in problems), problems
    assert any(p.startswith("n1: open descriptors grew") for p in problems), problems
    assert not any(p.startswith("n1: used_memory") for p in problems), problems
    problems, _ = soak.check_growth(steady, ["n0"], 30, [sample(600, "n0", 1, 3 << 20)])
    assert problems == []
