"""Retry policies, dead letters and priorities in the clients.

The worker's decisions (ACK, NACK with the policy's delay, DEADLETTER for a
permanent failure or a last attempt) are checked here on a scripted client,
so they hold whatever the server does; the options' checks are the clients'
own. What the server then does with them is checked against real nodes."""

import logging
import sys
import threading
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "clients" / "python"))

import tarnex  # noqa: E402


class ScriptedClient:
    """Hands out the jobs given, once each, and records what the worker
    answers for them. clone() returns itself: the worker's slots, heartbeat
    and stop path all report here."""

    def __init__(self, jobs):
        self.jobs = list(jobs)
        self.calls = []
        self.lock = threading.Lock()
        self.fetched_with_counters = []

    def clone(self):
        return self

    def close(self):
        pass

    def get_jobs(self, queues, timeout=None, withcounters=False, **_):
        with self.lock:
            self.fetched_with_counters.append(withcounters)
            if self.jobs:
                return [self.jobs.pop(0)]
        threading.Event().wait(0.01)
        return []

    def pipeline(self):
        return ScriptedPipeline(self)

    def _record(self, *call):
        with self.lock:
            self.calls.append(call)

    def ack(self, *ids):
        self._record("ack", ids)
        return len(ids)

    def nack(self, *ids, delay=None):
        self._record("nack", ids, delay)
        return len(ids)

    def dead_letter(self, *ids):
        self._record("dead_letter", ids)
        return len(ids)

    def working(self, job_id):
        return 30


class ScriptedPipeline:
    def __init__(self, client):
        self.client, self.ops = client, []

    def ack(self, *ids):
        self.ops.append(lambda: self.client.ack(*ids))

    def get_jobs(self, *args, **kwargs):
        self.ops.append(lambda: self.client.get_jobs(*args, **kwargs))

    def execute(self):
        return [op() for op in self.ops]


def job(n, nacks=0, additional=0):
    return tarnex.Job("q", "T-%d" % n, b"body %d" % n, nacks, additional)


def run_worker(jobs, handler, **kwargs):
    client = ScriptedClient(jobs)
    worker = tarnex.Worker(client, "q", handler, poll=0.01, **kwargs)
    worker.start()
    deadline = threading.Event()
    for _ in range(500):
        with client.lock:
            if not client.jobs and len(client.calls) >= len(jobs):
                break
        deadline.wait(0.01)
    worker.stop()
    worker.join()
    return client, worker


def fails(exc):
    def handler(job):
        raise exc
    return handler


@pytest.mark.parametrize("policy,counters,error,expected", [
    # No policy: every transient failure is handed back at once.
    (None, (5, 5), RuntimeError("down"), ("nack", ("T-0",), None)),
    # The policy's delay goes with the NACK while attempts remain.
    (tarnex.RetryPolicy(attempts=3, delay=7), (1, 0), RuntimeError("down"), ("nack", ("T-0",), 7)),
    # The third delivery (1 + 1 NACK + 1 re-delivery) is the last of three.
    (tarnex.RetryPolicy(attempts=3, delay=7), (1, 1), RuntimeError("down"), ("dead_letter", ("T-0",))),
    (tarnex.RetryPolicy(attempts=1), (0, 0), RuntimeError("down"), ("dead_letter", ("T-0",))),
    # A permanent failure goes at once, with or without a policy.
    (None, (0, 0), tarnex.PermanentError("bad body"), ("dead_letter", ("T-0",))),
    (tarnex.RetryPolicy(attempts=5), (0, 0), tarnex.PermanentError("bad body"), ("dead_letter", ("T-0",))),
])
def test_worker_settles_a_failed_job(policy, counters, error, expected, caplog):
    caplog.set_level(logging.WARNING, logger="tarnex.worker")
    client, worker = run_worker([job(0, *counters)], fails(error), retry=policy)
    assert client.calls == [expected]
    assert worker.failed == 1 and worker.processed == 0
    assert worker.dead_lettered == (1 if expected[0] == "dead_letter" else 0)
    # A policy needs the counters, so the worker asks for them.
    assert all(client.fetched_with_counters) == (policy is not None)


def test_worker_acks_successes_beside_failures():
    def handler(j):
        if j.id == "T-1":
            raise tarnex.PermanentError("never")

    client, worker = run_worker([job(0), job(1), job(2)], handler, retry=tarnex.RetryPolicy(attempts=2))
    acked = [i for call in client.calls if call[0] == "ack" for i in call[1]]
    assert sorted(acked) == ["T-0", "T-2"]
    assert ("dead_letter", ("T-1",)) in client.calls
    assert (worker.processed, worker.failed, worker.dead_lettered) == (2, 1, 1)


@pytest.mark.parametrize("kwargs,message", [
    ({"priority": 10}, "priority"),
    ({"priority": -1}, "priority"),
    ({"priority": 1.5}, "priority"),
    ({"max_deliveries": 0}, "max_deliveries"),
    ({"max_deliveries": 65536}, "max_deliveries"),
    ({"max_retry": 30}, "backoff"),
])
def test_add_job_refuses_options_out_of_range(kwargs, message):
    client = tarnex.Client(["127.0.0.1:1"])   # nothing is sent: the check comes first
    with pytest.raises(ValueError, match=message):
        client.add_job("q", "body", **kwargs)


@pytest.mark.parametrize("kwargs", [{"attempts": 0}, {"attempts": 70000}, {"max_retry": 5}, {"delay": -1}])
def test_retry_policy_refuses_values_out_of_range(kwargs):
    with pytest.raises(ValueError):
        tarnex.RetryPolicy(**kwargs)


def test_retry_policy_maps_onto_job_options():
    policy = tarnex.RetryPolicy(attempts=4, backoff=True, max_retry=60, dead_letter="q-failed")
    assert policy.job_options() == {"max_deliveries": 4, "backoff": True, "max_retry": 60,
                                    "dead_letter": "q-failed"}
    assert tarnex.RetryPolicy().job_options() == {"backoff": False}


def test_username_needs_a_password():
    with pytest.raises(ValueError, match="password"):
        tarnex.Client(["127.0.0.1:1"], username="producer")
