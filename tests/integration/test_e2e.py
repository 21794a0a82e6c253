"""Whole-system scenarios as producers, consumers and operators meet them:
at-least-once delivery across a cluster, redelivery of unacknowledged jobs,
the loss and return of a node, persistence through a hard kill, and blocking
consumers under a burst of producers."""

import collections
import random
import threading
import time

import pytest

from tarnex_client import Client, ConnectionClosed, Status, wait_until

TIMEOUT = 1000  # cluster-node-timeout of these tests, ms
DEADLINE = 20  # seconds for any one scenario to settle


def addjob(c, *args):
    reply = c.call("ADDJOB", *args)
    assert isinstance(reply, Status), reply
    return str(reply)


def registered_jobs(srv):
    text = srv.call("INFO", "jobs").decode()
    fields = dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)
    return int(fields["registered_jobs"])


def all_ids(srv):
    """Every job ID registered on the node, by a complete JSCAN."""
    ids, cursor = [], b"0"
    for _ in range(10000):
        cursor, page = srv.call("JSCAN", cursor, "COUNT", 100)
        ids += [str(j) for j in page]
        if cursor == b"0":
            return ids
    pytest.fail("JSCAN on port %d did not finish" % srv.port)


def show(srv, jid):
    reply = srv.call("SHOW", jid)
    if reply is None:
        return None
    return {k.decode(): v for k, v in zip(reply[0::2], reply[1::2])}


def nothing_left(nodes):
    return all(registered_jobs(s) == 0 and all_ids(s) == [] for s in nodes)


def run_threads(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE + 10)
        assert not t.is_alive(), "a worker thread did not finish"


def consume(clients, until, deliveries, errors, count=5, ack=True):
    """Consumer loops, one per client: blocking GETJOB on "q", each job
    recorded and (with ack) acknowledged, until until() holds."""

    def loop(c):
        try:
            deadline = time.monotonic() + DEADLINE
            while time.monotonic() < deadline:
                jobs = c.call("GETJOB", "TIMEOUT", 200, "COUNT", count, "FROM", "q")
                if jobs is None:
                    if until():
                        return
                    continue
                for queue, jid, body in jobs:
                    deliveries.append((c, jid.decode(), body))
                    if ack:
                        assert c.call("ACKJOB", jid) in (0, 1)
            errors.append("consumer gave up at its deadline")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(repr(e))

    return [lambda c=c: loop(c) for c in clients]


def test_every_job_delivered_and_gone_after_acks_across_three_nodes(cluster):
    nodes = cluster(3, cluster_node_timeout=TIMEOUT)
    rng = random.Random()
    produced = {}
    producer_done = threading.Event()
    deliveries, errors = [], []

    def produce():
        try:
            clients = [s.client() for s in nodes]
            for i in range(90):
                body = "job-%d" % i
                c = rng.choice(clients)
                jid = addjob(c, "q", body, 5000, "REPLICATE", rng.choice((2, 3)), "RETRY", 30)
                produced[jid] = body.encode()
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(repr(e))
        finally:
            producer_done.set()

    def all_delivered():
        return producer_done.is_set() and set(produced) <= {jid for _, jid, _ in deliveries}

    consumers = [s.client() for s in nodes for _ in range(2)]
    run_threads([produce] + consume(consumers, all_delivered, deliveries, errors))
    assert errors == []
    assert len(produced) == 90
    for _, jid, body in deliveries:
        assert produced[jid] == body
    assert {jid for _, jid, _ in deliveries} == set(produced)
    # Acknowledged on whichever node delivered it: every copy goes.
    wait_until(lambda: nothing_left(nodes), DEADLINE,
               message=lambda: [(s.port, registered_jobs(s), all_ids(s)[:5]) for s in nodes])
    for s in nodes:
        assert s.call("QLEN", "q") == 0


def test_unacknowledged_job_is_delivered_again(cluster):
    nodes = cluster(3, cluster_node_timeout=TIMEOUT)
    a = nodes[0]
    jid = addjob(a, "q", "payload", 5000, "REPLICATE", 3, "RETRY", 1)
    first = a.call("GETJOB", "WITHCOUNTERS", "FROM", "q")
    assert first == [[b"q", jid.encode(), b"payload", b"nacks", 0, b"additional-deliveries", 0]]

    # Not acknowledged: one of the holders queues it again after the retry
    # period, and consumers on any node (each asking its peers) get it.
    clients = [s.client() for s in nodes]
    again = []

    def redelivered():
        for c in clients:
            jobs = c.call("GETJOB", "TIMEOUT", 100, "WITHCOUNTERS", "FROM", "q")
            if jobs:
                again.extend(jobs)
                return True
        return False

    wait_until(redelivered, DEADLINE, message=lambda: [show(s, jid) for s in nodes])
    assert len(again) == 1
    queue, got, body, _, nacks, _, deliv = again[0]
    assert (queue, got, body, nacks) == (b"q", jid.encode(), b"payload", 0)
    assert deliv >= 1
    # Acknowledged now: no copy is left and it does not come back.
    assert a.call("ACKJOB", jid) in (0, 1)
    wait_until(lambda: nothing_left(nodes), DEADLINE,
               message=lambda: [show(s, jid) for s in nodes])


def test_jobs_survive_a_killed_node_and_stay_acked_when_it_returns(cluster):
    # With fsync always every answered job is in the file before its reply.
    # Under everysec a write may wait up to two seconds behind a background
    # fsync while replies go out, so a kill -9 right after the adds can lose
    # some of them: that is the policy's trade-off, not what is tested here.
    nodes = cluster(3, cluster_node_timeout=TIMEOUT, appendonly="yes", appendfsync="always")
    a, b, c = nodes
    ids = {addjob(a, "q", "body-%d" % i, 5000, "REPLICATE", 3, "RETRY", 1): b"body-%d" % i
           for i in range(20)}
    # Every job is queued on a, with copies on b and c.
    assert a.call("QLEN", "q") == 20
    assert a.kill9() == -9

    # The copies on b and c are queued again after the retry period and
    # delivered there, even though a is gone.
    deliveries, errors = [], []

    def all_delivered():
        return set(ids) <= {jid for _, jid, _ in deliveries}

    run_threads(consume([b.client(), c.client()], all_delivered, deliveries, errors))
    assert errors == []
    for _, jid, body in deliveries:
        assert ids[jid] == body

    # a comes back with the jobs of its append-only file, rejoins, learns
    # that they were acknowledged, and never delivers them again.
    a.restart()
    assert registered_jobs(a) == 20
    wait_until(lambda: all(s.call("CLUSTER", "INFO").decode().count("cluster_reachable_nodes:2")
                           for s in nodes), DEADLINE)
    consumer = a.client()
    redelivered = []

    def settled():
        jobs = consumer.call("GETJOB", "NOHANG", "COUNT", 20, "FROM", "q")
        if jobs:
            redelivered.extend(jobs)
        return nothing_left(nodes)

    wait_until(settled, DEADLINE,
               message=lambda: [(s.port, [show(s, j) for j in all_ids(s)[:2]]) for s in nodes])
    assert redelivered == []


def test_every_job_with_an_id_survives_a_kill_with_fsync_always(server):
    srv = server(appendonly="yes", appendfsync="always")
    produced = []
    stop = threading.Event()
    errors = []

    def produce():
        c = Client(srv.host, srv.port, timeout=5)
        try:
            for i in range(100000):
                if stop.is_set():
                    return
                produced.append(addjob(c, "q", "body-%d" % i, 0, "RETRY", 30))
        except (OSError, ConnectionClosed):  # the kill
            return
        finally:
            c.close()
        errors.append("producer ran out of jobs")

    t = threading.Thread(target=produce, daemon=True)
    t.start()
    wait_until(lambda: len(produced) >= 300, DEADLINE)
    # Killed mid-stream, while the producer keeps sending.
    assert srv.kill9() == -9
    stop.set()
    t.join(10)
    assert not t.is_alive()
    assert errors == []

    srv.restart()
    # Loaded jobs are active; every ID the producer was given is there.
    present = set(all_ids(srv))
    missing = [jid for jid in produced if jid not in present]
    assert missing == []
    assert len(present) - len(produced) in (0, 1)  # at most the one in flight
    for jid in produced[:5] + produced[-5:]:
        assert show(srv, jid)["queue"] == b"q"



def test_node_killed_during_a_rewrite_restarts_at_once_with_its_jobs(server):
    srv = server(appendonly="yes", appendfsync="always")
    c = srv.client()
    ids = [addjob(c, "q", "body-%d" % i, 0, "RETRY", 30) for i in range(300)]
    assert srv.call("BGREWRITEAOF") == Status("Background append only file rewriting started")
    # Killed while the rewrite child works: the child outlives its parent for
    # a while, and the restarted node must not find its node file locked.
    assert srv.kill9() == -9
    srv.restart()
    assert sorted(all_ids(srv)) == sorted(ids)
    assert "already used by a different" not in srv.log_text()

def test_blocked_consumers_on_several_queues_get_each_job_once(server):
    srv = server()
    queues = ["q%d" % i for i in range(4)]
    produced = {}
    lock = threading.Lock()
    deliveries, errors = [], []
    producers_done = threading.Event()
    remaining = [4]

    def producer(n):
        def run():
            try:
                c = srv.client()
                for i in range(50):
                    q = queues[(n + i) % len(queues)]
                    jid = addjob(c, q, "%d-%d" % (n, i), 0, "REPLICATE", 1, "RETRY", 0)
                    with lock:
                        produced[jid] = (q.encode(), ("%d-%d" % (n, i)).encode())
            except Exception as e:  # noqa: BLE001 - reported by the test
                errors.append(repr(e))
            finally:
                with lock:
                    remaining[0] -= 1
                    if remaining[0] == 0:
                        producers_done.set()
        return run

    def consumer(c, watched):
        def run():
            try:
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline:
                    jobs = c.call("GETJOB", "TIMEOUT", 300, "FROM", *watched)
                    if jobs is None:
                        with lock:
                            if producers_done.is_set() and len(deliveries) >= len(produced):
                                return
                        continue
                    with lock:
                        deliveries.extend((q, jid.decode(), body) for q, jid, body in jobs)
                errors.append("consumer gave up at its deadline")
            except Exception as e:  # noqa: BLE001 - reported by the test
                errors.append(repr(e))
        return run

    # Consumers block first, each on two or more queues, overlapping.
    consumers = [consumer(srv.client(), queues[i:] + queues[:i][:1]) for i in range(len(queues))]
    consumers += [consumer(srv.client(), queues[::-1]) for _ in range(2)]
    threads = [threading.Thread(target=t, daemon=True) for t in consumers]
    for t in threads:
        t.start()
    wait_until(lambda: "blocked_clients:6" in srv.call("INFO", "clients").decode(), DEADLINE)
    run_threads([producer(n) for n in range(4)])
    for t in threads:
        t.join(DEADLINE + 10)
        assert not t.is_alive()
    assert errors == []
    assert len(produced) == 200
    counts = collections.Counter(jid for _, jid, _ in deliveries)
    assert [jid for jid, n in counts.items() if n != 1] == []
    assert set(counts) == set(produced)
    for q, jid, body in deliveries:
        assert produced[jid] == (q, body)
    for q in queues:
        assert srv.call("QLEN", q) == 0


def test_consumers_away_from_the_producer_get_every_job(cluster):
    nodes = cluster(3, cluster_node_timeout=TIMEOUT)
    a, b, c = nodes
    # Everything is queued on a; only b and c have consumers, so every job
    # has to travel to them.
    ids = {}
    for i in range(60):
        ids[addjob(a, "q", "body-%d" % i, 5000, "REPLICATE", 2, "RETRY", 30)] = b"body-%d" % i
    deliveries, errors = [], []

    def all_delivered():
        return set(ids) <= {jid for _, jid, _ in deliveries}

    run_threads(consume([b.client(), c.client()], all_delivered, deliveries, errors))
    assert errors == []
    assert {jid for _, jid, _ in deliveries} == set(ids)
    for _, jid, body in deliveries:
        assert ids[jid] == body
    wait_until(lambda: nothing_left(nodes), DEADLINE,
               message=lambda: [(s.port, registered_jobs(s), all_ids(s)[:5]) for s in nodes])


def test_killed_holder_of_some_copies_loses_no_job(cluster):
    nodes = cluster(3, cluster_node_timeout=TIMEOUT)
    a, b, c = nodes
    ids = {}
    for i in range(30):
        ids[addjob(nodes[i % 3], "q", "b%d" % i, 5000, "REPLICATE", 2, "RETRY", 1)] = b"b%d" % i
    assert b.kill9() == -9
    # Every job has a copy on a or c; those not queued there come back after
    # their retry period and are delivered from the survivors.
    deliveries, errors = [], []

    def all_delivered():
        return set(ids) <= {jid for _, jid, _ in deliveries}

    run_threads(consume([a.client(), c.client()], all_delivered, deliveries, errors))
    assert errors == []
    assert {jid for _, jid, _ in deliveries} == set(ids)
    # Back, empty (no append-only file): it confirms it knows none of them,
    # and the acknowledged jobs are collected everywhere.
    b.restart()
    wait_until(lambda: nothing_left(nodes), DEADLINE,
               message=lambda: [(s.port, registered_jobs(s), [show(s, j) for j in all_ids(s)[:2]])
                                for s in nodes])
