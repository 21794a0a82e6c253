"""Producers and consumers, and the history they write.

Every request is recorded with its client, node, start and end time and its
reply (or "conn-error" when the outcome is unknown), so the checker can tell
what each client was promised."""

import json
import threading
import time

from . import resp

QUEUES = ("vq0", "vq1", "vq2")


class History:
    """Append-only, shared by all threads (list.append is atomic)."""

    def __init__(self):
        self.ops = []      # dicts: kind op/event
        self.lock = threading.Lock()

    def op(self, client, node, args, t0, t1, reply):
        self.ops.append({"k": "op", "c": client, "n": node, "a": args, "t0": t0, "t1": t1,
                         "r": reply})

    def event(self, client, what, **kw):
        d = {"k": "ev", "c": client, "e": what, "t0": time.time()}
        d.update(kw)
        self.ops.append(d)

    def dump(self, path):
        with open(path, "w") as f:
            for d in list(self.ops):
                f.write(json.dumps(d, default=_jsonable) + "\n")


def _jsonable(v):
    if isinstance(v, bytes):
        return v.decode(errors="replace")
    return str(v)


def plain(reply):
    """A reply in a form the history keeps: errors as {"err": text}."""
    if isinstance(reply, resp.Error):
        return {"err": str(reply)}
    if isinstance(reply, list):
        return [plain(x) for x in reply]
    if isinstance(reply, bytes):
        return reply.decode(errors="replace")
    return reply


class Client(threading.Thread):
    """One connection at a time to a node chosen at random per request."""

    def __init__(self, name, nodes, history, rng, stop):
        super().__init__(name=name, daemon=True)
        self.cname = name
        self.nodes = nodes
        self.history = history
        self.rng = rng
        self.stop_event = stop
        self.conns = {}
        self.requests = 0
        self.errors = 0

    def call(self, node, *args, timeout=4.0):
        """Sends one request; returns the reply, or None when the connection
        broke (recorded as conn-error)."""
        t0 = time.time()
        conn = self.conns.get(node.name)
        reply = None
        try:
            if conn is None:
                conn = resp.Conn(node.host, node.port, timeout)
                self.conns[node.name] = conn
            conn.settimeout(timeout)
            reply = conn.call(*args)
            rec = plain(reply)
        except resp.ConnError as e:
            self.conns.pop(node.name, None)
            rec = {"conn-error": str(e)}
            reply = None
            self.errors += 1
        self.requests += 1
        self.history.op(self.cname, node.name, [a.decode() if isinstance(a, bytes) else a for a in args],
                        t0, time.time(), rec)
        return reply

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns = {}


class Producer(Client):
    def __init__(self, name, nodes, history, rng, stop, ttl, rate=0.0):
        super().__init__(name, nodes, history, rng, stop)
        self.seq = 0
        self.ttl = ttl
        self.rate = rate       # ADDJOBs per second, 0 for as fast as the nodes answer

    def job_args(self):
        """ADDJOB words for one job with options drawn at random."""
        n = len(self.nodes)
        self.seq += 1
        body = "%s-%d-%08x" % (self.cname, self.seq, self.rng.getrandbits(32))
        queue = self.rng.choice(QUEUES)
        args = ["ADDJOB", queue, body, "3000"]
        roll = self.rng.random()
        if roll < 0.15:
            args += ["REPLICATE", "1", "RETRY", "0"]
        else:
            args += ["REPLICATE", str(self.rng.randint(1, min(3, n))),
                     "RETRY", str(self.rng.randint(1, 4))]
        if self.rng.random() < 0.15:
            args += ["DELAY", str(self.rng.randint(1, 2))]
        if self.rng.random() < 0.1:
            args += ["ASYNC"]
        args += ["TTL", str(self.ttl)]
        return args

    def run(self):
        due = time.monotonic()
        while not self.stop_event.is_set():
            node = self.rng.choice(self.nodes)
            jid = self.call(node, *self.job_args())
            if isinstance(jid, resp.Status):
                # Which nodes hold it, for the checker to know whose data
                # loss can excuse a job never delivered.
                self.call(node, "SHOW", jid)
            if self.rate > 0:
                # Paced from a schedule, not from the last reply, so a slow
                # answer is caught up on instead of lowering the load.
                due = max(due + 1.0 / self.rate, time.monotonic() - 1.0)
                wait = due - time.monotonic()
                if wait > 0:
                    self.stop_event.wait(wait)
            elif self.rng.random() < 0.3:
                self.stop_event.wait(self.rng.uniform(0.0, 0.02))
        self.close()


class Consumer(Client):
    """Fetches from random nodes and mostly acknowledges on another random
    node; some jobs are NACKed, some extended with WORKING, some never
    acknowledged (left to be delivered again), some FASTACKed."""

    def __init__(self, name, nodes, history, rng, stop, drain, acked):
        super().__init__(name, nodes, history, rng, stop)
        self.drain = drain     # set once faults are over: acknowledge everything
        self.acked = acked     # IDs some ACKJOB was answered for, shared

    def run(self):
        while not self.stop_event.is_set():
            node = self.rng.choice(self.nodes)
            reply = self.call(node, "GETJOB", "TIMEOUT", "200", "COUNT", str(self.rng.randint(1, 5)),
                              "FROM", *QUEUES)
            if not isinstance(reply, list):
                continue
            for item in reply:
                if not (isinstance(item, list) and len(item) >= 3):
                    continue
                jid = item[1].decode(errors="replace") if isinstance(item[1], bytes) else str(item[1])
                self.handle(node, jid)
        self.close()

    def handle(self, node, jid):
        r = self.rng.random()
        if self.drain.is_set():
            # A job acknowledged before is left alone once the faults are
            # over: the cluster must collect it by itself, and a copy that
            # nobody knows to be acknowledged then stays visible to the
            # final check instead of being hidden by a second ACKJOB.
            if jid in self.acked:
                return
            r = 0.5
        target = node if self.rng.random() < 0.75 else self.rng.choice(self.nodes)
        if r < 0.05:
            return                                   # never acknowledged
        if r < 0.12:
            self.call(target, "NACK", jid)
            return
        if r < 0.18:
            self.call(target, "WORKING", jid)
        if r < 0.25 and not self.drain.is_set():
            self.call(target, "FASTACK", jid)
            return
        if isinstance(self.call(target, "ACKJOB", jid), int):
            self.acked.add(jid)


class Watcher(threading.Thread):
    """Lists, over and over, the acknowledged jobs one node holds (JSCAN
    STATE acked), and records each complete listing with the time it was
    asked for and answered. The checker learns from it which nodes knew of
    an acknowledgement and when a node was seen no longer holding a job it
    had acknowledged. A node that is down or stopped gives no listing."""

    def __init__(self, node, history, stop, period=0.25):
        super().__init__(name="watch-" + node.name, daemon=True)
        self.node = node
        self.history = history
        self.stop_event = stop
        self.period = period
        self.scans = 0

    def listing(self, conn):
        ids = []
        cursor = "0"
        for _ in range(10000):
            r = conn.call("JSCAN", cursor, "COUNT", "1000", "STATE", "acked")
            if not isinstance(r, list) or len(r) != 2 or not isinstance(r[1], list):
                return None
            ids.extend(str(x) for x in r[1])
            cursor = r[0].decode() if isinstance(r[0], bytes) else str(r[0])
            if cursor == "0":
                return ids
        return None

    def run(self):
        conn = None
        while not self.stop_event.wait(self.period):
            t0 = time.time()
            try:
                if conn is None:
                    conn = resp.Conn(self.node.host, self.node.port, 1.0)
                ids = self.listing(conn)
            except resp.ConnError:
                if conn is not None:
                    conn.close()
                conn = None
                continue
            if ids is not None:
                self.scans += 1
                self.history.ops.append({"k": "scan", "n": self.node.name, "t0": t0, "t1": time.time(),
                                         "acked": ids})
        if conn is not None:
            conn.close()
