"""IDs deleted cluster-wide are remembered for a while, so that a late copy
of such a job is refused (tests/integration/test_verify.py holds a REPLJOB
back to show that); INFO reports how many are held and refused."""

from tarnex_client import wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms


def info_jobs(srv):
    text = srv.call("INFO", "jobs").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def test_deljob_of_an_id_unknown_here_is_remembered_and_reported(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    fresh = info_jobs(b)
    assert (fresh["deleted_ids_remembered"], fresh["deleted_ids_evicted"],
            fresh["deleted_ids_refused"]) == ("0", "0", "0")
    # FASTACK of an ID a does not know sends DELJOB to every node.
    unknown = "T-" + a.call("CLUSTER", "MYID").decode()[:8] + "-" + "A" * 24 + "-0011"
    assert a.call("FASTACK", unknown) == 0
    wait_until(lambda: info_jobs(b)["deleted_ids_remembered"] == "1", 10)
    assert info_jobs(a)["deleted_ids_remembered"] == "0"


def test_collected_job_is_remembered_by_its_holders(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    jid = str(a.call("ADDJOB", "dq", "body", 5000, "REPLICATE", 2))
    assert a.call("ACKJOB", jid) == 1
    wait_until(lambda: a.call("SHOW", jid) is None and b.call("SHOW", jid) is None, 10)
    # a deleted it after collecting every confirmation; b on its DELJOB.
    wait_until(lambda: info_jobs(a)["deleted_ids_remembered"] == "1"
               and info_jobs(b)["deleted_ids_remembered"] == "1", 10)


def test_job_no_other_node_heard_of_is_not_remembered(cluster):
    a, b = cluster(2, cluster_node_timeout=TIMEOUT)
    jid = str(a.call("ADDJOB", "dq", "body", 5000, "REPLICATE", 1))
    assert a.call("ACKJOB", jid) == 1
    wait_until(lambda: a.call("SHOW", jid) is None, 10)
    assert info_jobs(a)["deleted_ids_remembered"] == "0"
    assert info_jobs(b)["deleted_ids_remembered"] == "0"
