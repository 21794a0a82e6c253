"""A job acknowledged and deleted cluster-wide stays deleted: a copy held by
a node that no collection reached (here: a node that imported the job from
another one) is told the job is acknowledged the next time it is about to
queue it, instead of being delivered again until its TTL."""


from tarnex_client import Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms


def show(srv, jid):
    reply = srv.call("SHOW", jid)
    if reply is None:
        return None
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def info_jobs(srv):
    text = srv.call("INFO", "jobs").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def test_imported_copy_of_acknowledged_job_is_collected(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    reply = a.call("ADDJOB", "rq", "once", 5000, "REPLICATE", 1, "RETRY", 2)
    assert isinstance(reply, Status), reply
    jid = str(reply)

    # b imports the job (a keeps its copy: the job has a retry); a does not
    # learn that b holds one.
    consumer = b.client()
    got = consumer.call("GETJOB", "TIMEOUT", 10000, "FROM", "rq", timeout=15)
    assert got == [[b"rq", jid.encode(), b"once"]]

    # Acknowledged on a, which knows of no other holder and deletes it.
    assert a.call("ACKJOB", jid) == 1
    wait_until(lambda: show(a, jid) is None, 10)

    # b's copy must not be queued again: a answers b's warning before the
    # re-queue with the acknowledgement, and b collects the job.
    wait_until(lambda: show(b, jid) is None, 15)
    assert consumer.call("GETJOB", "TIMEOUT", 3000, "FROM", "rq", timeout=10) is None
    assert show(a, jid) is None
    memo = info_jobs(a)
    assert memo["deleted_ids_remembered"] == "1"
    assert int(memo["deleted_ids_refused"]) >= 1


def test_deljob_of_unknown_id_is_remembered_and_reported(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    fresh = info_jobs(b)
    assert fresh["deleted_ids_remembered"] == "0"
    assert fresh["deleted_ids_evicted"] == "0"
    assert fresh["deleted_ids_refused"] == "0"
    # FASTACK of an ID a does not know sends DELJOB to every node.
    unknown = "T-" + a.call("CLUSTER", "MYID").decode()[:8] + "-" + "A" * 24 + "-0011"
    assert a.call("FASTACK", unknown) == 0
    wait_until(lambda: info_jobs(b)["deleted_ids_remembered"] == "1", 10)
