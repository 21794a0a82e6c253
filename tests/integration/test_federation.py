"""Federation: a consumer waiting on an empty queue of one node gets the
jobs queued on another (NEEDJOBS, YOURJOBS), moved or copied as their retry
says; a node whose queue is paused for output keeps its jobs."""

import time

from tarnex_client import Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms


def show(srv, jid):
    reply = srv.call("SHOW", jid)
    if reply is None:
        return None
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def addjob(srv, *args):
    reply = srv.call("ADDJOB", *args)
    assert isinstance(reply, Status), reply
    return str(reply)


def test_waiting_consumer_imports_jobs_from_another_node(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    moved = addjob(a, "fq", "at-most-once", 5000, "REPLICATE", 1, "RETRY", 0)
    copied = addjob(a, "fq", "at-least-once", 5000, "REPLICATE", 1, "RETRY", 30)
    assert a.call("QLEN", "fq") == 2

    consumer = b.client()
    first = consumer.call("GETJOB", "TIMEOUT", 10000, "FROM", "fq", timeout=15)
    assert first == [[b"fq", moved.encode(), b"at-most-once"]]
    second = consumer.call("GETJOB", "TIMEOUT", 10000, "FROM", "fq", timeout=15)
    assert second == [[b"fq", copied.encode(), b"at-least-once"]]

    # A job that is never queued again now lives only on the importer; one
    # with a retry stays with the sender, active, to be queued again there.
    assert show(a, moved) is None
    assert show(a, copied)["state"] == b"active"
    assert a.call("QLEN", "fq") == 0
    assert show(b, copied)["state"] == b"active"

    assert consumer.call("ACKJOB", copied) == 1
    wait_until(lambda: show(a, copied) is None and show(b, copied) is None, 15)


def test_queue_paused_for_output_keeps_its_jobs(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    jid = addjob(a, "pq", "body", 5000, "REPLICATE", 1)
    assert a.call("PAUSE", "pq", "out") == Status("out")
    consumer = b.client()
    assert consumer.call("GETJOB", "TIMEOUT", 1500, "FROM", "pq", timeout=10) is None
    assert show(a, jid)["state"] == b"queued"

    # Lifting the pause lets the next request through.
    assert a.call("PAUSE", "pq", "none") == Status("none")
    got = consumer.call("GETJOB", "TIMEOUT", 10000, "FROM", "pq", timeout=15)
    assert got == [[b"pq", jid.encode(), b"body"]]
    time.sleep(0.1)
    assert a.call("QLEN", "pq") == 0


def test_importer_is_remembered_across_a_restart_of_the_sender(cluster):
    # The sender learns that the importer holds a copy; that must survive a
    # restart from its AOF, or an acknowledgement taken there afterwards is
    # collected without telling the importer, whose copy then lives on.
    a, b = cluster(2, cluster_node_timeout=TIMEOUT, appendonly="yes", appendfsync="always")
    jid = addjob(a, "rq", "body", 5000, "REPLICATE", 1, "RETRY", 60)
    got = b.client().call("GETJOB", "TIMEOUT", 10000, "FROM", "rq", timeout=15)
    assert got == [[b"rq", jid.encode(), b"body"]]
    a.kill9()
    a.restart()
    wait_until(lambda: b"cluster_reachable_nodes:1" in a.call("CLUSTER", "INFO"), 15)
    assert a.call("ACKJOB", jid) == 1
    wait_until(lambda: show(b, jid) is None, 15)
