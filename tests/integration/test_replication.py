"""Jobs living on several nodes: synchronous replication of ADDJOB, the
cluster-wide removal after ACKJOB and FASTACK, the re-queue of an
unacknowledged job settled between its holders, and PAUSE broadcasts."""

import pytest

from tarnex_client import ReplyError, Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms


def myid(srv):
    return srv.call("CLUSTER", "MYID").decode()


def show(srv, jid):
    reply = srv.call("SHOW", jid)
    if reply is None:
        return None
    assert isinstance(reply, list) and len(reply) == 30, reply
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def addjob(srv, *args):
    reply = srv.call("ADDJOB", *args)
    assert isinstance(reply, Status), reply
    return str(reply)


@pytest.fixture
def three(cluster):
    return cluster(3, cluster_node_timeout=TIMEOUT)


def test_addjob_answers_once_every_copy_exists(three):
    a, b, c = three
    names = sorted(myid(s).encode() for s in three)
    jid = addjob(a, "q", "body", 5000, "REPLICATE", 3)
    # Synchronous replication: the copies exist by the time of the reply.
    for srv, state in ((a, b"queued"), (b, b"active"), (c, b"active")):
        info = show(srv, jid)
        assert info is not None, srv
        assert info["state"] == state
        assert info["body"] == b"body" and info["queue"] == b"q"
        assert sorted(info["nodes-delivered"]) == names
    assert a.call("QLEN", "q") == 1 and b.call("QLEN", "q") == 0

    # Commands pipelined behind a waiting ADDJOB run, in order, once it is
    # answered: the second waits in turn, the QLEN sees both jobs queued.
    replies = a.client().pipeline([("ADDJOB", "p", "one", 5000, "REPLICATE", 3),
                                   ("ADDJOB", "p", "two", 5000, "REPLICATE", 3), ("QLEN", "p")], timeout=10)
    assert [type(r) for r in replies[:2]] == [Status, Status] and replies[0] != replies[1], replies
    assert replies[2] == 2
    assert [show(srv, str(replies[1]))["state"] for srv in (a, b, c)] == [b"queued", b"active", b"active"]

    # More copies than nodes: refused, and the job is gone everywhere.
    reply = a.call("ADDJOB", "q", "x", 2000, "REPLICATE", 4)
    assert reply == ReplyError("NOREPL Not enough reachable nodes for the requested replication level")
    assert a.call("QLEN", "q") == 1


def test_ackjob_and_fastack_remove_every_copy(three):
    a, b, c = three
    acked = addjob(a, "q", "one", 5000, "REPLICATE", 3)
    fast = addjob(a, "q", "two", 5000, "REPLICATE", 3)
    # Acknowledged on a node that only holds a copy.
    assert b.call("ACKJOB", acked) == 1
    assert b.call("FASTACK", fast) == 1
    wait_until(lambda: all(show(s, j) is None for s in three for j in (acked, fast)), 15,
               message=lambda: [(show(s, acked), show(s, fast)) for s in three])
    assert a.call("QLEN", "q") == 0

    # An ID unknown on the acknowledging node still reaches the holders.
    other = addjob(a, "q", "three", 5000, "REPLICATE", 2)
    holders = [s for s in three if show(s, other) is not None]
    outsider = next(s for s in three if s not in holders)
    assert outsider.call("ACKJOB", other) == 0
    wait_until(lambda: all(show(s, other) is None for s in three), 15,
               message=lambda: [show(s, other) for s in three])


def test_unacknowledged_job_is_queued_again_on_exactly_one_holder(three):
    a, b, c = three
    jid = addjob(a, "q", "body", 5000, "REPLICATE", 3, "RETRY", 1)
    got = a.call("GETJOB", "NOHANG", "FROM", "q")
    assert got[0][1].decode() == jid

    def settled():
        queued = [s for s in three if show(s, jid)["state"] == b"queued"]
        deliv = max(int(show(s, jid)["additional-deliveries"]) for s in three)
        return len(queued) == 1 and deliv >= 1 and queued[0]
    holder = wait_until(settled, 15, message=lambda: [show(s, jid) for s in three])
    again = holder.call("GETJOB", "NOHANG", "FROM", "q")
    assert again is not None and again[0][1].decode() == jid
    assert holder.call("ACKJOB", jid) == 1
    wait_until(lambda: all(show(s, jid) is None for s in three), 15)


def test_pause_with_bcast_reaches_every_node(three):
    a, b, c = three
    assert a.call("PAUSE", "pq", "in", "bcast") == Status("in")
    wait_until(lambda: all(s.call("PAUSE", "pq", "state") == Status("in") for s in (b, c)), 10)
    assert b.call("ADDJOB", "pq", "x", 1000) == ReplyError("PAUSED Queue paused in input, try later")
    # A job replicated from a node where the queue runs is not stored by a
    # paused node, so a full replication cannot be reached.
    assert a.call("PAUSE", "pq", "none") == Status("none")
    reply = a.call("ADDJOB", "pq", "x", 1000, "REPLICATE", 3)
    assert isinstance(reply, ReplyError) and str(reply).startswith("NOREPL"), reply

    assert a.call("PAUSE", "pq", "none", "bcast") == Status("none")
    wait_until(lambda: all(s.call("PAUSE", "pq", "state") == Status("none") for s in (b, c)), 10)
    addjob(a, "pq", "x", 5000, "REPLICATE", 3)


@pytest.mark.parametrize("retry,delay,mode", [
    (1, 0, "sync"), (1, 0, "async"), (1, 1, "sync"),
    (0, 0, "sync"), (0, 0, "async"), (0, 1, "async"),
])
def test_node_that_keeps_no_copy_hands_the_job_over(cluster, retry, delay, mode):
    # A leaving node replicates a new job elsewhere only and asks the holder
    # to queue it; a job delivered at most once must be queued there too.
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    assert a.call("CLUSTER", "LEAVING", "yes") == Status("OK")
    wait_until(lambda: b"cluster_reachable_nodes:0" in b.call("CLUSTER", "INFO"), timeout=10)
    extra = ["ASYNC"] if mode == "async" else []
    jid = addjob(a, "q", "handed", 5000, "REPLICATE", 1, "RETRY", retry, "DELAY", delay, *extra)
    got = b.call("GETJOB", "TIMEOUT", 10000, "FROM", "q")
    assert got is not None, show(b, jid)
    assert got == [[b"q", jid.encode(), b"handed"]]
    wait_until(lambda: show(a, jid) is None, timeout=10)


def test_async_copy_learns_of_an_ack_taken_after_a_restart_from_the_aof(cluster, wait_until):
    # a logs the ASYNC job before b joins its holders; after a kill -9 it
    # comes back from its AOF and must still know b holds a copy, or the
    # acknowledgement taken on a never reaches b, which then delivers the
    # job again every retry period.
    a, b = cluster(2, appendonly="yes", appendfsync="always")
    jid = str(a.call("ADDJOB", "q", "body", "0", "REPLICATE", "2", "RETRY", "30", "ASYNC"))
    wait_until(lambda: b.call("SHOW", jid) is not None, 10)
    a.kill9()
    a.start()
    wait_until(lambda: a.call("SHOW", jid) is not None, 10)
    assert a.call("ACKJOB", jid) == 1

    def acked_on_b():
        info = b.call("SHOW", jid)
        return info is None or dict(zip(info[0::2], info[1::2]))[b"state"] == b"acked"

    wait_until(acked_on_b, 15)
