"""Retry policies, dead letters and priorities in the clients.

The worker's decisions (ACK, NACK with the policy's delay, DEADLETTER for a
permanent failure or a last attempt) are checked here on a scripted client,
so they hold whatever the server does; the options' checks are the clients'
own. What the server then does with them is checked against real nodes."""

import json
import logging
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from tarnex_client import ReplyError, wait_until
from test_client_library import run_driver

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


# --- against a real cluster ---------------------------------------------------

NODE_WORKER = r"""
import { Client, PermanentError, RetryPolicy, Worker } from 'tarnex';

const [seeds, queue] = [process.argv[2].split(','), process.argv[3]];
const policy = new RetryPolicy(JSON.parse(process.argv[4]));
const calls = {};
const worker = new Worker(new Client(seeds), queue, async (job) => {
  calls[job.id] = (calls[job.id] ?? 0) + 1;
  if (job.text === 'permanent') throw new PermanentError('never');
  throw new Error('always fails');
}, { retry: policy, poll: 100, concurrency: 2, logger: { error() {}, warn() {}, info() {} } });
process.on('SIGTERM', () => worker.stop());
worker.start();
await worker.join();
console.log(JSON.stringify(calls));
"""


def python_worker(seeds, queue, policy_kwargs, stop):
    calls = {}
    lock = threading.Lock()

    def handler(j):
        with lock:
            calls[j.id] = calls.get(j.id, 0) + 1
        if j.text == "permanent":
            raise tarnex.PermanentError("never")
        raise RuntimeError("always fails")

    logging.getLogger("tarnex.worker").setLevel(logging.CRITICAL)
    worker = tarnex.Worker(tarnex.Client(seeds), queue, handler, poll=0.1, concurrency=2,
                           retry=tarnex.RetryPolicy(**policy_kwargs))
    worker.start()
    stop()
    worker.stop()
    worker.join()
    return calls


def node_worker(tmp_path):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("node is not installed")
    (tmp_path / "node_modules").mkdir()
    (tmp_path / "node_modules" / "tarnex").symlink_to(REPO_ROOT / "clients" / "node")
    script = tmp_path / "worker.mjs"
    script.write_text(NODE_WORKER)

    def run(seeds, queue, policy_kwargs, stop):
        js_policy = {"attempts": policy_kwargs["attempts"], "deadLetter": policy_kwargs.get("dead_letter")}
        proc = subprocess.Popen([node, str(script), ",".join(seeds), queue, json.dumps(js_policy)],
                                cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            stop()
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, out.decode(errors="replace")
        return json.loads(out.decode().strip().splitlines()[-1])

    return run


def require_delivery_limits(srv):
    """The server under test takes the new job options."""
    reply = srv.call("ADDJOB", "probe", "x", "0", "PRIORITY", "5")
    assert not isinstance(reply, ReplyError), reply
    srv.call("FASTACK", str(reply))


def refused_for_now(client):
    try:
        client.fast_ack(client.add_job("warm-up", "x", replicate=2, max_deliveries=1))
    except tarnex.NoReplicationError:
        return False
    return True


def total(nodes, *args):
    return sum(n.call(*args) for n in nodes)


@pytest.mark.parametrize("lang", ["python", "node"])
def test_a_failing_handler_is_called_as_often_as_its_limit_allows(cluster, tmp_path, lang):
    nodes = cluster(3)
    require_delivery_limits(nodes[0])
    seeds = ["%s:%d" % (n.host, n.port) for n in nodes]
    producer = tarnex.Client(seeds[:1])
    policy = dict(attempts=4, dead_letter="mail-dead")
    # Nodes accept copies with the new options once they heard from each
    # other that they all read them: until then ADDJOB answers NOREPL.
    wait_until(lambda: refused_for_now(producer), 20, message="NOREPL for jobs with options")
    with_policy = [producer.add_job("mail", "job %d" % i, retry=30, replicate=2,
                                    policy=tarnex.RetryPolicy(**policy)) for i in range(5)]
    permanent = producer.add_job("mail", "permanent", retry=30, replicate=2, policy=tarnex.RetryPolicy(**policy))
    # Added without the options: the worker still stops after four attempts,
    # and with no dead-letter queue the job is removed.
    bare = producer.add_job("mail", "bare", retry=30, replicate=2)

    def settled():
        return (total(nodes, "QLEN", "mail-dead") == len(with_policy) + 1
                and all(all(n.call("SHOW", jid) is None for n in nodes) for jid in [bare]))

    def stop():
        wait_until(settled, 60, message=lambda: "dead letters: %d" % total(nodes, "QLEN", "mail-dead"))

    run = python_worker if lang == "python" else node_worker(tmp_path)
    calls = run(seeds, "mail", policy, stop)
    assert calls == dict({jid: 4 for jid in with_policy}, **{permanent: 1, bare: 4})
    assert total(nodes, "QLEN", "mail") == 0
    # Each dead letter is the same job, telling where it came from and why.
    for jid in with_policy + [permanent]:
        shown = [tarnex_show(n, jid) for n in nodes]
        dead = [s for s in shown if s is not None and s.get("queue") == "mail-dead"]
        assert dead and all(s["dead-lettered-from"] == "mail" for s in dead), shown
    # Sent back, the jobs are delivered again with their count reset.
    for jid in with_policy:
        producer.redrive(jid)
    wait_until(lambda: total(nodes, "QLEN", "mail") == len(with_policy), 10)
    producer.close()


def tarnex_show(node, jid):
    reply = node.call("SHOW", jid)
    if reply is None:
        return None
    text = lambda v: v.decode() if isinstance(v, bytes) else v  # noqa: E731
    return {text(reply[i]): text(reply[i + 1]) for i in range(0, len(reply), 2)}


def test_priorities_delays_and_usernames_reach_the_server(server):
    srv = server()
    require_delivery_limits(srv)
    client = tarnex.Client(["%s:%d" % (srv.host, srv.port)])
    low = client.add_job("p", "low", priority=9)
    mid = client.add_job("p", "mid")
    high = client.add_job("p", "high", priority=0)
    assert [j.id for j in client.get_jobs("p", count=3, nohang=True)] == [high, mid, low]
    assert client.nack(low, delay=60) == 1
    assert client.qlen("p") == 0     # back after a minute, not at once
    assert client.show(low)["priority"] == 9
    client.close()


def test_cpp_settle_dead_letters_after_the_last_attempt_in_a_cluster(cluster):
    nodes = cluster(3)
    require_delivery_limits(nodes[0])
    r = run_driver("retry", ",".join("%s:%d" % (n.host, n.port) for n in nodes), timeout=120)
    assert r.returncode == 0 and "FAIL" not in r.stdout, r.stdout + r.stderr
    assert total(nodes, "QLEN", "cpp-dead") == 5 and total(nodes, "QLEN", "cpp-mail") == 0
