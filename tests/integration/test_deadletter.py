"""Priorities, delivery limits, dead-letter queues and retry back-off, on
real servers: a consumer that always fails sees its job as often as the
limit allows, then the job waits in its dead-letter queue, on every holder
and across restarts, until it is sent back or acknowledged."""

import os
import time

import pytest

from tarnex_client import ReplyError, Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of the cluster tests, ms


def show(srv, jid):
    reply = srv.call("SHOW", jid)
    if reply is None:
        return None
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def qstat(srv, q):
    reply = srv.call("QSTAT", q)
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def addjob(srv, *args):
    reply = srv.call("ADDJOB", *args)
    assert isinstance(reply, Status), reply
    return str(reply)


def fetch(srv, queue, timeout=5000):
    reply = srv.call("GETJOB", "TIMEOUT", timeout, "WITHCOUNTERS", "FROM", queue)
    return None if reply is None else reply[0]


def fail_until_gone(srv, queue, jid, limit=20):
    """A consumer whose handler always fails: fetches and NACKs the job until
    it no longer comes from `queue`. Returns how many times it was handed
    out."""
    handed = 0
    while handed <= limit:
        job = fetch(srv, queue, timeout=3000)
        if job is None:
            return handed
        assert job[1].decode() == jid
        handed += 1
        assert srv.call("NACK", jid) == 1
    return handed


def test_getjob_serves_the_most_urgent_level_first_and_fifo_within(server):
    srv = server(appendonly="yes")
    made = [("p9a", 9), ("plain1", None), ("p0a", 0), ("p9b", 9), ("p0b", 0), ("plain2", None), ("p5", 5)]
    for body, prio in made:
        extra = ["PRIORITY", prio] if prio is not None else []
        addjob(srv, "q", body, 0, "RETRY", 1, *extra)
    want = [b"p0a", b"p0b", b"plain1", b"plain2", b"p5", b"p9a", b"p9b"]
    assert [j[2] for j in srv.call("QPEEK", "q", 10)] == want
    assert [j[2] for j in srv.call("QPEEK", "q", -10)] == want[::-1]
    assert srv.call("QLEN", "q") == 7
    # Only jobs that asked for something get the extra SHOW pairs.
    first, plain = srv.call("QPEEK", "q", 3)[0], srv.call("QPEEK", "q", 3)[2]
    assert len(srv.call("SHOW", plain[1])) == 30
    info = show(srv, first[1])
    assert (info["priority"], info["deliveries"], info["backoff"]) == (0, 0, 0)
    assert "max-deliveries" not in info and "dead-letter" not in info

    # A restart from the append-only file brings each job back at its level.
    srv.restart()
    wait_until(lambda: srv.call("QLEN", "q") == 7, timeout=15)
    got = srv.call("GETJOB", "COUNT", 10, "FROM", "q")
    assert [j[2] for j in got] == want


def test_failing_consumer_sees_the_job_its_limit_then_the_dead_letter_queue_keeps_it(server):
    srv = server(appendonly="yes")
    jid = addjob(srv, "work", "always fails", 0, "RETRY", 1, "MAXDELIVERIES", 3, "DEADLETTER", "work-dlq")
    assert fail_until_gone(srv, "work", jid) == 3
    assert srv.call("QLEN", "work") == 0 and srv.call("QLEN", "work-dlq") == 1
    info = show(srv, jid)
    assert info["queue"] == b"work-dlq" and info["state"] == b"queued"
    assert (info["max-deliveries"], info["deliveries"], info["dead-letter"]) == (3, 3, b"work-dlq")
    assert (info["dead-lettered-from"], info["dead-letter-reason"]) == (b"work", b"max-deliveries")
    assert abs(info["dead-lettered-at"] - time.time() * 1000) < 60000
    stats = qstat(srv, "work")
    assert (stats["dead-lettered"], stats["removed-at-limit"], stats["dead-letter-queues"]) == (1, 0, [b"work-dlq"])
    assert srv.log_text().count("Job %s dead-lettered from work to work-dlq" % jid) == 1

    # Dead-lettered it stays: after a restart from the file, and after a
    # rewrite of the file and another restart.
    for rewrite in (False, True):
        if rewrite:
            assert srv.call("BGREWRITEAOF") is not None
            wait_until(lambda: "Background AOF rewrite finished successfully" in srv.log_text(), timeout=15)
        srv.restart()
        info = show(srv, jid)
        assert (info["queue"], info["dead-lettered-from"]) == (b"work-dlq", b"work")
        assert info["deliveries"] >= 3  # deliveries from the dead-letter queue count on
        # A consumer of the dead-letter queue gets it, with no limit there.
        job = wait_until(lambda: fetch(srv, "work-dlq", timeout=500), timeout=15)
        assert job[1].decode() == jid
        assert srv.call("NACK", jid) == 1
        assert show(srv, jid)["queue"] == b"work-dlq"

    # Sent back, with its count reset: the consumer gets three more tries.
    assert srv.call("REDRIVE", "QUEUE", "work-dlq") == 1
    info = show(srv, jid)
    assert (info["queue"], info["deliveries"]) == (b"work", 0)
    assert "dead-lettered-from" not in info
    assert fail_until_gone(srv, "work", jid) == 3
    # Acknowledged in the dead-letter queue, the job is gone.
    assert srv.call("ACKJOB", jid) == 1
    assert show(srv, jid) is None and srv.call("QLEN", "work-dlq") == 0


def test_limit_counts_redeliveries_and_removes_a_job_without_a_dead_letter_queue(server):
    srv = server()
    # Never acknowledged nor NACKed: each retry period re-delivers it.
    jid = addjob(srv, "q", "x", 0, "RETRY", 1, "MAXDELIVERIES", 2)
    for expected in (0, 1):
        job = fetch(srv, "q")
        assert job[1].decode() == jid and job[6] == expected  # additional-deliveries
    wait_until(lambda: show(srv, jid) is None, timeout=10)
    stats = qstat(srv, "q")
    assert (stats["dead-lettered"], stats["removed-at-limit"]) == (0, 1)
    assert "Job %s removed from q at its delivery limit" % jid in srv.log_text()


def test_deadletter_command_fails_jobs_at_once(server):
    srv = server()
    kept = addjob(srv, "q", "a", 0, "DEADLETTER", "dlq")
    dropped = addjob(srv, "q", "b", 0, "MAXDELIVERIES", 10)
    plain = addjob(srv, "q", "c", 0)
    assert srv.call("DEADLETTER", kept, dropped, plain) == 3
    info = show(srv, kept)
    assert (info["queue"], info["dead-letter-reason"], info["deliveries"]) == (b"dlq", b"failed", 0)
    assert show(srv, dropped) is None and show(srv, plain) is None
    # Already dead-lettered, or unknown: nothing to do.
    assert srv.call("DEADLETTER", kept, dropped) == 0
    assert srv.call("REDRIVE", kept, kept) == 1
    assert show(srv, kept)["queue"] == b"q"
    assert srv.call("REDRIVE", kept) == 0
    assert srv.call("QLEN", "q") == 1 and srv.call("QLEN", "dlq") == 0


def test_redrive_queue_with_a_count_sends_back_the_oldest(server):
    srv = server()
    ids = [addjob(srv, "q", "j%d" % i, 0, "DEADLETTER", "dlq") for i in range(4)]
    assert srv.call("DEADLETTER", *ids) == 4
    assert srv.call("REDRIVE", "QUEUE", "dlq", "COUNT", 3) == 3
    assert [j[1].decode() for j in srv.call("QPEEK", "q", 10)] == ids[:3]
    assert srv.call("REDRIVE", "QUEUE", "dlq") == 1
    assert srv.call("REDRIVE", "QUEUE", "nothing-here") == 0
    assert srv.call("QLEN", "dlq") == 0 and srv.call("QLEN", "q") == 4


def test_backoff_holds_a_nack_back_for_growing_periods_and_delay_overrides(server):
    srv = server()
    jid = addjob(srv, "q", "x", 0, "RETRY", 1, "BACKOFF", "MAXRETRY", 3)
    waits = []
    for _ in range(3):
        job = fetch(srv, "q", timeout=10000)
        assert job[1].decode() == jid
        assert srv.call("NACK", jid) == 1
        info = show(srv, jid)
        # Not queued again at once: the next delivery lies ahead.
        assert info["state"] == b"active" and srv.call("QLEN", "q") == 0
        waits.append(info["next-delivery-at"] - time.time() * 1000)
    # 1 s, 2 s, then the 3 s cap (give or take the jitter and this test).
    assert 400 < waits[0] < 1600 and 1400 < waits[1] < 2600 and 2400 < waits[2] < 3600, waits
    assert qstat(srv, "q")["backed-off"] == 3

    # DELAY 0 is a NACK at once, with or without back-off.
    fetch(srv, "q", timeout=10000)
    assert srv.call("NACK", jid, "DELAY", 0) == 1
    assert srv.call("QLEN", "q") == 1
    plain = addjob(srv, "p", "y", 0, "RETRY", 30)
    fetch(srv, "p")
    assert srv.call("NACK", plain, "DELAY", 2) == 1
    at = show(srv, plain)["next-requeue-within"]
    assert 1000 < at <= 2000 and srv.call("QLEN", "p") == 0
    wait_until(lambda: srv.call("QLEN", "p") == 1, timeout=10)
    # Held back once, then queued as its first queueing: one NACK counted.
    assert show(srv, plain)["nacks"] == 1 and show(srv, plain)["additional-deliveries"] == 0


@pytest.mark.parametrize("args, error", [
    (["PRIORITY", 10], "ERR PRIORITY must be between 0 and 9"),
    (["PRIORITY", -1], "ERR PRIORITY must be between 0 and 9"),
    (["MAXDELIVERIES", 0], "ERR MAXDELIVERIES must be between 1 and 65535"),
    (["MAXDELIVERIES", 65536], "ERR MAXDELIVERIES must be between 1 and 65535"),
    (["MAXRETRY", 10], "ERR MAXRETRY is the cap of BACKOFF: give BACKOFF too"),
    (["BACKOFF", "RETRY", 0, "REPLICATE", 1], "ERR BACKOFF needs a RETRY period above 0"),
    (["DEADLETTER", "q"], "ERR DEADLETTER must name a queue other than the job's own"),
])
def test_addjob_refuses_bad_options(server, args, error):
    srv = server()
    assert srv.call("ADDJOB", "q", "x", 0, *args) == ReplyError(error)
    assert srv.call("QLEN", "q") == 0


def test_nack_refuses_a_bad_delay(server):
    srv = server()
    jid = addjob(srv, "q", "x", 0)
    fetch(srv, "q")
    assert srv.call("NACK", jid, "DELAY", -1) == ReplyError("ERR DELAY must be a non negative number of seconds")
    assert srv.call("NACK", jid, "DELAY", "soon") == ReplyError("ERR DELAY must be a non negative number of seconds")
    assert srv.call("NACK") == 0


@pytest.fixture
def three(cluster):
    return cluster(3, cluster_node_timeout=TIMEOUT, appendonly="yes")


def test_cluster_copies_follow_the_dead_letter_move_and_one_ack_removes_them(three):
    a, b, c = three
    jid = addjob(a, "work", "fails", 0, "REPLICATE", 3, "RETRY", 2, "MAXDELIVERIES", 2, "DEADLETTER", "dlq",
                 "PRIORITY", 1)
    for srv in three:
        info = show(srv, jid)
        assert (info["priority"], info["max-deliveries"], info["dead-letter"]) == (1, 2, b"dlq")
    assert fail_until_gone(a, "work", jid) == 2
    assert a.call("QLEN", "dlq") == 1
    # Every holder learned the move, and counts it once.
    for srv in (b, c):
        wait_until(lambda srv=srv: show(srv, jid)["queue"] == b"dlq", timeout=10)
        info = show(srv, jid)
        assert (info["dead-lettered-from"], info["dead-letter-reason"]) == (b"work", b"max-deliveries")
        assert info["state"] == b"active" and srv.call("QLEN", "work") == 0
        assert qstat(srv, "work")["dead-lettered"] == 1
    # A holder restarted from its file still has it dead-lettered.
    b.restart()
    wait_until(lambda: show(b, jid) is not None and show(b, jid)["queue"] == b"dlq", timeout=15)
    # A consumer of the dead-letter queue on another node can take it there.
    assert fetch(c, "dlq", timeout=10000)[1].decode() == jid
    # One acknowledgement removes every copy.
    assert c.call("ACKJOB", jid) == 1
    for srv in three:
        wait_until(lambda srv=srv: show(srv, jid) is None, timeout=15)


def test_cluster_redrive_resets_every_copy(three):
    a, b, c = three
    jid = addjob(a, "work", "x", 0, "REPLICATE", 2, "RETRY", 5, "MAXDELIVERIES", 1, "DEADLETTER", "dlq")
    holders = [s for s in three if show(s, jid) is not None]
    assert len(holders) == 2
    assert holders[0].call("DEADLETTER", jid) == 1
    for srv in holders:
        wait_until(lambda srv=srv: show(srv, jid)["queue"] == b"dlq", timeout=10)
    # Sent back from the other holder: both copies return, counters reset.
    assert holders[1].call("REDRIVE", jid) == 1
    for srv in holders:
        wait_until(lambda srv=srv: show(srv, jid)["queue"] == b"work", timeout=10)
        info = show(srv, jid)
        assert "dead-lettered-from" not in info and info["deliveries"] == 0
    assert sum(s.call("QLEN", "work") for s in holders) == 1
    assert sum(s.call("QLEN", "dlq") for s in holders) == 0


def test_priority_travels_with_federated_jobs(three):
    a, b, c = three
    ids = {}
    for body, prio in (("later", 8), ("plain", None), ("urgent", 0)):
        extra = ["PRIORITY", prio] if prio is not None else []
        ids[body] = addjob(a, "fed", body, 0, "REPLICATE", 1, *extra)
    # A consumer on another node pulls them over, the most urgent first, and
    # each keeps its level there.
    got = []
    while len(got) < 3:
        job = fetch(b, "fed", timeout=10000)
        assert job is not None
        got.append(job[2].decode())
        info = show(b, job[1])
        assert info.get("priority") == {"later": 8, "urgent": 0}.get(got[-1]), info
        assert b.call("ACKJOB", job[1]) == 1
    assert got[0] == "urgent" and sorted(got) == ["later", "plain", "urgent"]


OLD_SERVER = os.environ.get("TARNEX_OLD_SERVER")


@pytest.mark.skipif(not OLD_SERVER, reason="TARNEX_OLD_SERVER names no build from before job extensions")
def test_mixed_versions_never_hand_an_extended_job_to_an_older_node(server, monkeypatch):
    """Two current nodes and one built before job extensions (the binary
    TARNEX_OLD_SERVER names)."""
    new1, new2 = server(cluster_node_timeout=TIMEOUT), server(cluster_node_timeout=TIMEOUT)
    monkeypatch.setenv("TARNEX_SERVER", OLD_SERVER)
    old = server(cluster_node_timeout=TIMEOUT)
    monkeypatch.undo()
    nodes = [new1, new2, old]
    for srv in nodes[1:]:
        assert srv.call("CLUSTER", "MEET", new1.host, str(new1.port)) == Status("OK")
    wait_until(lambda: all(b"cluster_reachable_nodes:2" in s.call("CLUSTER", "INFO") for s in nodes), timeout=30)

    # Three copies would need the older node: refused, as the producer's
    # usual NOREPL, rather than sent where it would be refused or misread.
    reply = new1.call("ADDJOB", "q", "urgent", 5000, "REPLICATE", 3, "PRIORITY", 0)
    assert isinstance(reply, ReplyError) and str(reply).startswith("NOREPL"), reply
    jid = addjob(new1, "q", "urgent", 5000, "REPLICATE", 2, "PRIORITY", 0, "MAXDELIVERIES", 3)
    assert show(new2, jid)["priority"] == 0 and old.call("SHOW", jid) is None
    plain = addjob(new1, "p", "plain", 5000, "REPLICATE", 3)
    assert old.call("SHOW", plain) is not None

    # A consumer on the older node is not handed the job by federation; a
    # plain job of the same queue does reach it.
    addjob(new1, "q", "plain", 5000, "REPLICATE", 1)
    got = old.call("GETJOB", "TIMEOUT", 3000, "COUNT", 10, "FROM", "q")
    assert got is not None and [j[2] for j in got] == [b"plain"]
    assert old.call("GETJOB", "TIMEOUT", 1500, "FROM", "q") is None
    assert show(new1, jid)["state"] == b"queued" and show(new1, jid)["priority"] == 0
    assert "rejected" not in old.log_text()
