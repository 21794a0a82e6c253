"""The fault checker's delivery-limit check (tarnex-verify --deadletter): a
real run under kills keeps every promise, and synthetic end states pin what
the check reports and what it allows."""

import os
import subprocess
import sys
import threading
from pathlib import Path


REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "verify"))

from tverify import checker, deadletter  # noqa: E402

VERIFY = REPO_ROOT / "tools" / "verify" / "tarnex-verify"


class FakeNode:
    """Answers SHOW from a table: jid -> dict of fields, or absent."""

    def __init__(self, name, jobs):
        self.name = name
        self.node_id = name + "-id"
        self.jobs = jobs

    def call(self, *args, timeout=3.0):
        assert args[0] == "SHOW"
        info = self.jobs.get(args[1])
        if info is None:
            return None
        out = []
        for k, v in info.items():
            out += [k.encode(), v.encode() if isinstance(v, str) else v]
        return out


def end_state(shows, added, deliveries, data_loss=(), had_faults=False, lost_replies=0):
    """Runs the check on a finished workload: shows {node: {jid: fields}},
    added {jid: (queue, repl, holders)}, deliveries {jid: [(node, queue)]}."""
    cluster = [FakeNode(n, jobs) for n, jobs in shows.items()]
    stop = threading.Event()
    wl = deadletter.Workload(cluster, None, stop, stop, 600)
    for jid, (queue, repl, holders) in added.items():
        wl.producer.added[jid] = {"t": 100.0, "queue": queue, "repl": repl,
                                  "holders": {h + "-id" for h in holders}}
    wl.consumers[0].deliveries = {jid: [(200.0, n, q) for n, q in ds] for jid, ds in deliveries.items()}
    wl.consumers[0].lost_replies = lost_replies
    res = checker.Result()
    wl.check(list(data_loss), had_faults, res)
    return res


DEAD = {"state": "queued", "queue": deadletter.DEAD, "dead-lettered-from": deadletter.WORK}
STUCK = {"state": "queued", "queue": deadletter.WORK}
W, N = deadletter.WORK, deadletter.NODL


def test_end_states_that_keep_and_break_the_promises():
    res = end_state(
        shows={"n0": {"ok-dead": DEAD, "stuck": STUCK, "kept": {"state": "active", "queue": N},
                      "over": DEAD},
               "n1": {"ok-removed": {"state": "acked", "queue": N}}},
        added={"ok-dead": (W, 2, ["n0", "n1"]), "ok-removed": (N, 1, ["n1"]), "lost": (W, 2, ["n0", "n1"]),
               "stuck": (W, 1, ["n0"]), "kept": (N, 1, ["n0"]), "early": (N, 1, ["n1"]),
               "over": (W, 1, ["n0"])},
        deliveries={"ok-dead": [("n0", W)] * 3, "ok-removed": [("n1", N)] * 3, "lost": [("n0", W)],
                    "early": [("n1", N)], "over": [("n0", W)] * 4})
    kinds = sorted((kind, jid) for kind, jid, _ in res.anomalies)
    assert kinds == [("deadletter-bound", "over"), ("deadletter-early", "early"), ("deadletter-kept", "kept"),
                     ("deadletter-lost", "lost"), ("deadletter-stuck", "stuck")]
    assert res.counts["dead-letter jobs in their queue"] == 2
    assert res.counts["limited jobs removed at their limit"] == 1
    assert res.counts["limited jobs beyond the limit"] == 1
    assert res.counts["limited jobs, most deliveries from the first queue"] == 4


def test_allowances_need_their_cause():
    # Two of its two holders lost their data after it was added: excused;
    # one of two is not enough.
    res = end_state(shows={"n0": {}, "n1": {}},
                    added={"gone": (W, 2, ["n0", "n1"]), "half": (W, 2, ["n0", "n1"])},
                    deliveries={},
                    data_loss=[(150.0, "n0"), (160.0, "n1")])
    assert [jid for _, jid, _ in res.anomalies] == []
    res = end_state(shows={"n0": {}, "n1": {}}, added={"half": (W, 2, ["n0", "n1"])}, deliveries={},
                    data_loss=[(150.0, "n0")])
    assert [(k, jid) for k, jid, _ in res.anomalies] == [("deadletter-lost", "half")]
    # Removed before the limit was seen: allowed only with faults or lost
    # replies, which make deliveries nobody saw.
    for kw in ({"had_faults": True}, {"lost_replies": 1}):
        res = end_state(shows={"n0": {}}, added={"early": (N, 1, ["n0"])}, deliveries={"early": [("n0", N)]},
                        **kw)
        assert res.anomalies == [] and sum(res.allowed.values()) == 1, kw
    # Three holders: up to nine deliveries from the first queue are within
    # the bound, ten are not.
    for n, broken in ((9, False), (10, True)):
        res = end_state(shows={"n0": {"j": DEAD}}, added={"j": (W, 3, ["n0", "n1", "n2"])},
                        deliveries={"j": [("n0", W)] * n})
        assert bool(res.anomalies) == broken, n


def test_a_run_under_kills_keeps_every_promise(tmp_path):
    server = os.environ.get("TARNEX_SERVER", str(REPO_ROOT / "build" / "tarnex-server"))
    run = subprocess.run([sys.executable, str(VERIFY), "--scenario", "kill", "--seconds", "12", "--nodes", "3",
                          "--seed", "4", "--deadletter", "--drain", "15", "--quiet", "--server", server,
                          "--workdir", str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert "result: OK, no promise broken" in run.stdout
    counts = {}
    for line in run.stdout.splitlines():
        parts = line.rsplit(None, 1)
        if len(parts) == 2 and parts[1].isdigit():
            counts[parts[0].strip()] = int(parts[1])
    assert counts["dead-letter jobs added"] > 20
    assert counts["dead-letter jobs in their queue"] + counts["limited jobs removed at their limit"] > 0
