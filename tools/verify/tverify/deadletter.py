"""Jobs whose consumers always fail, with a delivery limit.

A producer adds jobs with MAXDELIVERIES to a queue of their own, most with a
dead-letter queue, some without; consumers fetch them and fail every time
(a NACK, or nothing at all so the retry period re-delivers them). At the
end, after the drain, every job must be in its dead-letter queue, or gone
when it has none; none may vanish before its limit; and none may be
delivered from its first queue more often than the bound below.

The bound: every holder of a copy counts the re-queues it makes and those
the others announce, and decides by its own count. While holders cannot
hear each other (a partition, a node stopped or killed), each side counts
only its own, so each may deliver the job up to the limit before it moves
it: a job is delivered from its first queue at most LIMIT times for each
node that held a copy of it. Without faults the bound is LIMIT itself; the
summary reports how many jobs went beyond LIMIT and the most deliveries
seen."""

import threading
import time

from . import resp, workload

WORK = "dlv:work"     # jobs with a dead-letter queue start here
DEAD = "dlv:dead"     # ... and must end here
NODL = "dlv:nodl"     # jobs without one start here and must end removed
LIMIT = 3


def _text(v):
    return v.decode(errors="replace") if isinstance(v, bytes) else v


def show(node, jid):
    """SHOW as a dict, None for an unknown job, False when the node did not
    answer."""
    try:
        r = node.call("SHOW", jid, timeout=5.0)
    except Exception:  # noqa: BLE001 - a node that does not answer
        return False
    if not isinstance(r, list):
        return None
    return {_text(r[i]): r[i + 1] for i in range(0, len(r) - 1, 2)}


class Producer(workload.Client):
    def __init__(self, name, nodes, history, rng, stop, ttl, rate=10.0):
        super().__init__(name, nodes, history, rng, stop)
        self.ttl = ttl
        self.rate = rate
        self.seq = 0
        self.added = {}          # jid -> {"t", "queue", "repl", "holders"}

    def run(self):
        while not self.stop_event.is_set():
            self.seq += 1
            node = self.rng.choice(self.nodes)
            repl = self.rng.randint(1, min(3, len(self.nodes)))
            with_dlq = self.rng.random() < 0.75
            queue = WORK if with_dlq else NODL
            args = ["ADDJOB", queue, "%s-%d" % (self.cname, self.seq), "3000", "REPLICATE", str(repl),
                    "RETRY", "1", "MAXDELIVERIES", str(LIMIT), "TTL", str(self.ttl)]
            if with_dlq:
                args += ["DEADLETTER", DEAD]
            t0 = time.time()
            jid = self.call(node, *args)
            if isinstance(jid, resp.Status):
                info = self.call(node, "SHOW", str(jid))
                holders = set()
                if isinstance(info, list):
                    d = {_text(info[i]): info[i + 1] for i in range(0, len(info) - 1, 2)}
                    holders = {_text(n) for n in d.get("nodes-delivered") or []}
                self.added[str(jid)] = {"t": t0, "queue": queue, "repl": repl, "holders": holders}
            self.stop_event.wait(1.0 / self.rate)
        self.close()


class FailingConsumer(workload.Client):
    """Fetches from random nodes and fails every job: mostly a NACK on the
    node it came from, sometimes nothing (the retry period re-delivers it)."""

    def __init__(self, name, nodes, history, rng, stop):
        super().__init__(name, nodes, history, rng, stop)
        self.deliveries = {}     # jid -> [(time, node name, queue)]
        self.lost_replies = 0    # GETJOB requests whose outcome is unknown

    def run(self):
        while not self.stop_event.is_set():
            node = self.rng.choice(self.nodes)
            t = time.time()
            reply = self.call(node, "GETJOB", "TIMEOUT", "200", "COUNT", "5", "FROM", WORK, NODL)
            if reply is None:
                self.lost_replies += 1
                continue
            if not isinstance(reply, list):
                continue
            for item in reply:
                if not (isinstance(item, list) and len(item) >= 3):
                    continue
                queue, jid = _text(item[0]), _text(item[1])
                self.deliveries.setdefault(jid, []).append((t, node.name, queue))
                if self.rng.random() < 0.8:
                    self.call(node, "NACK", jid)
        self.close()


class Workload:
    """The producer and consumers of this check, with a history of their own
    so that the main checker, whose jobs are acknowledged, never sees them."""

    def __init__(self, cluster, rng, stop_producers, stop_consumers, ttl, consumers=2):
        self.history = workload.History()
        self.producer = Producer("dlp", cluster, self.history, rng, stop_producers, ttl)
        self.consumers = [FailingConsumer("dlc%d" % i, cluster, self.history, rng, stop_consumers)
                          for i in range(consumers)]
        self.threads = [self.producer] + self.consumers
        self.cluster = cluster

    def check(self, data_loss, had_faults, res):
        """Adds this check's anomalies and counts to res (a checker.Result)."""
        by_name = {n.name: n for n in self.cluster}
        ids_to_names = {getattr(n, "node_id", None): n.name for n in self.cluster}
        deliveries = {}
        for c in self.consumers:
            for jid, ds in c.deliveries.items():
                deliveries.setdefault(jid, []).extend(ds)
        lost_replies = sum(c.lost_replies for c in self.consumers)
        counts = {"dead-letter jobs added": len(self.producer.added), "dead-letter jobs in their queue": 0,
                  "limited jobs removed at their limit": 0, "limited jobs beyond the limit": 0,
                  "limited jobs, most deliveries from the first queue": 0}
        for jid, job in sorted(self.producer.added.items()):
            first = [d for d in deliveries.get(jid, []) if d[2] == job["queue"]]
            holders = {ids_to_names.get(h, h) for h in job["holders"]} | {d[1] for d in first}
            losers = {n for t, n in data_loss if t >= job["t"] and n in holders}
            excused = len(losers) >= job["repl"]
            copies = {}
            for name, node in by_name.items():
                info = show(node, jid)
                if info:
                    copies[name] = info
            live = {n: i for n, i in copies.items() if _text(i.get("state")) != "acked"}
            n_first = len(first)
            counts["limited jobs, most deliveries from the first queue"] = max(
                counts["limited jobs, most deliveries from the first queue"], n_first)
            if n_first > LIMIT:
                counts["limited jobs beyond the limit"] += 1
            bound = LIMIT * max(1, len(holders))
            if n_first > bound:
                res.anomaly("deadletter-bound", jid, "delivered %d times from %s, bound %d (limit %d x %d holders)"
                            % (n_first, job["queue"], bound, LIMIT, len(holders)))
            if job["queue"] == WORK:
                dead = [n for n, i in live.items() if _text(i.get("queue")) == DEAD
                        and _text(i.get("dead-lettered-from")) == WORK]
                if dead:
                    counts["dead-letter jobs in their queue"] += 1
                elif excused:
                    res.allow("limited job lost with the data of %d of its holders" % len(losers))
                elif not live:
                    res.anomaly("deadletter-lost", jid, "gone, never seen in %s (%d deliveries seen)"
                                % (DEAD, n_first))
                else:
                    res.anomaly("deadletter-stuck", jid, "still outside %s at the end: %s (%d deliveries seen)"
                                % (DEAD, {n: _text(i.get("queue")) for n, i in live.items()}, n_first))
            else:
                if live:
                    res.anomaly("deadletter-kept", jid, "not removed at its limit: live on %s (%d deliveries seen)"
                                % (",".join(sorted(live)), n_first))
                elif n_first >= LIMIT:
                    counts["limited jobs removed at their limit"] += 1
                elif excused:
                    res.allow("limited job lost with the data of %d of its holders" % len(losers))
                elif lost_replies or had_faults:
                    # A re-queue counts as a delivery whether or not a
                    # consumer fetched the job: holders that cannot hear
                    # each other each re-queue it, and a fetch whose reply
                    # was lost is a delivery nobody saw.
                    res.allow("limited job removed with fewer deliveries seen than its limit "
                              "(re-queues while holders were cut off, or lost GETJOB replies)")
                else:
                    res.anomaly("deadletter-early", jid, "removed after %d deliveries, limit %d" % (n_first, LIMIT))
        for k, v in counts.items():
            res.counts[k] = v


def start(cluster, rng, stop_producers, stop_consumers, ttl):
    wl = Workload(cluster, rng, stop_producers, stop_consumers, ttl)
    for t in wl.threads:
        t.start()
    return wl


def finish(wl, nem, res):
    for t in wl.threads:
        t.join(15)
    wl.check(nem.data_loss, bool(nem.faults_log), res)
