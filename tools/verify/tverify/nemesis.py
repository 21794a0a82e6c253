"""The nemesis: kills and restarts nodes, pauses them, cuts the network
between groups of them and makes them leave the cluster, on a schedule drawn
from a seed. Every fault it starts it also ends, and the partition rules live
in one nftables table of their own that is deleted at the end whatever
happens."""

import subprocess
import threading
import time

from . import resp, workload


class Firewall:
    """Drop rules between chosen loopback addresses, in a table of ours.

    Only 127.0.0.x addresses of the nodes under test are ever named, and only
    their client and bus ports, so nothing else on the machine is touched."""

    def __init__(self, tag):
        self.table = "tarnex_verify_%s" % tag
        self.active = False
        self.lock = threading.Lock()

    def _nft(self, script):
        p = subprocess.run(["nft", "-f", "-"], input=script.encode(), capture_output=True)
        if p.returncode != 0:
            raise RuntimeError("nft failed: %s" % p.stderr.decode(errors="replace").strip())

    def setup(self):
        with self.lock:
            self._nft("add table ip %s\n"
                      "add chain ip %s out { type filter hook output priority 0; policy accept; }\n"
                      % (self.table, self.table))
            self.active = True

    def cut(self, side_a, side_b):
        """Drops all traffic between the nodes of side_a and those of side_b,
        on the client and bus ports of both ends."""
        lines = []
        for a in side_a:
            for b in side_b:
                for src, dst in ((a, b), (b, a)):
                    _check_loopback(src.host)
                    _check_loopback(dst.host)
                    lines.append("add rule ip %s out ip saddr %s ip daddr %s tcp dport { %d, %d } drop"
                                 % (self.table, src.host, dst.host, dst.port, dst.bus_port))
                    lines.append("add rule ip %s out ip saddr %s ip daddr %s tcp sport { %d, %d } drop"
                                 % (self.table, src.host, dst.host, src.port, src.bus_port))
        with self.lock:
            self._nft("\n".join(lines) + "\n")

    def drop_one_way(self, src, dst):
        """Drops what src sends to dst on dst's ports and what src sends from
        its own ports to dst; dst still reaches src."""
        _check_loopback(src.host)
        _check_loopback(dst.host)
        with self.lock:
            self._nft("add rule ip %s out ip saddr %s ip daddr %s tcp dport { %d, %d } drop\n"
                      "add rule ip %s out ip saddr %s ip daddr %s tcp sport { %d, %d } drop\n"
                      % (self.table, src.host, dst.host, dst.port, dst.bus_port,
                         self.table, src.host, dst.host, src.port, src.bus_port))

    def heal(self):
        with self.lock:
            if self.active:
                self._nft("flush chain ip %s out\n" % self.table)

    def teardown(self):
        with self.lock:
            if self.active:
                subprocess.run(["nft", "delete", "table", "ip", self.table], capture_output=True)
                self.active = False


def _check_loopback(host):
    if not host.startswith("127.0.0.") or host == "127.0.0.1":
        raise RuntimeError("refusing to cut traffic of %s: only node loopback addresses" % host)


SCENARIOS = ("kill", "pause", "partition", "leave", "mixed", "soak")


class Nemesis(threading.Thread):
    """Runs faults one at a time until stop is set, then ends the last one.

    Records every action in the history as a "nemesis" event, and keeps the
    data-loss log the checker needs: for each restart, whether the node came
    back without its jobs (no AOF, or its AOF removed)."""

    def __init__(self, scenario, nodes, firewall, history, rng, stop, interval=(1.0, 3.0),
                 power_loss=None, leave_enabled=True, spare=(), acked=None, ttl=600):
        super().__init__(name="nemesis", daemon=True)
        self.scenario = scenario
        self.nodes = nodes
        self.fw = firewall
        self.history = history
        self.rng = rng
        self.stop_event = stop
        self.interval = interval
        self.power_loss = power_loss
        self.spare = set(spare)   # names of nodes never killed (paused, cut, made to leave)
        # Requests of its own right before a power loss, recorded like a
        # client's, so that the crash comes just after an answer.
        self.probe = workload.Client("pl", nodes, history, rng, stop)
        self.acked = acked if acked is not None else set()
        self.ttl = ttl
        self.probes = 0
        self.counts = {"kills": 0, "restarts_without_data": 0, "pauses": 0,
                       "partitions": 0, "leaves": 0, "power_losses": 0}
        self.data_loss = []       # (time, node name) when a node lost its jobs
        self.faults_log = []      # (start, end, kind, detail)
        self.cuts = []            # (installed, lifting, side_a, side_b): surely cut in between
        self.error = None
        self.down = {}            # node -> [(killed, answering again, came back with its data)]
        self.late_aof = None      # a node whose AOF is turned on with CONFIG SET
        self.late_aof_done = None # when its first rewrite had finished
        self.counts["rewrites"] = 0
        self.counts["aimed_crashes"] = 0

    def _sleep(self, lo, hi):
        t = self.rng.uniform(lo, hi)
        self.stop_event.wait(t)

    def _event(self, what, **kw):
        self.history.event("nemesis", what, **kw)

    def run(self):
        try:
            self._sleep(*self.interval)
            while not self.stop_event.is_set():
                kind = self.scenario
                if kind in ("mixed", "soak"):
                    kind = self.rng.choice(("kill", "pause", "partition", "partition", "leave"))
                if self.power_loss is not None:
                    # Power losses need files that move: rewrites, and the
                    # AOF turned on at run time once.
                    # Every other fault is a crash aimed at a rewrite's
                    # install, so that each run has several.
                    if self.late_aof is not None and self.late_aof_done is None:
                        kind = "aof_on"
                    elif len(self.faults_log) % 2 == 1:
                        kind = "aimed"
                    elif self.rng.random() < 0.35:
                        kind = "rewrite"
                start = time.time()
                detail = getattr(self, "_do_" + kind)()
                self.faults_log.append((start, time.time(), kind, detail))
                self._sleep(*self.interval)
        except Exception as e:  # noqa: BLE001 - reported by the driver
            self.error = "%s: %s" % (type(e).__name__, e)
            self._event("error", text=self.error)
        finally:
            self.fw.heal()
            for n in self.nodes:
                n.resume()

    def _hold(self, lo, hi):
        """Keeps a fault on for a while; ends early when the run stops."""
        self._sleep(lo, hi)

    def _answer_then(self, node):
        """An ADDJOB of one copy on node, and sometimes an ACKJOB of a job
        taken there, so that a crash right after lands just after answers
        the AOF must have made durable."""
        self.probes += 1
        body = "pl-%d-%08x" % (self.probes, self.rng.getrandbits(32))
        self.probe.call(node, "ADDJOB", self.rng.choice(workload.QUEUES), body, "2000", "REPLICATE", "1",
                        "RETRY", "2", "TTL", str(self.ttl), timeout=3.0)
        if self.rng.random() < 0.5:
            got = self.probe.call(node, "GETJOB", "NOHANG", "COUNT", "1", "FROM", *workload.QUEUES)
            if isinstance(got, list) and got and isinstance(got[0], list) and len(got[0]) >= 3:
                jid = got[0][1].decode(errors="replace")
                if isinstance(self.probe.call(node, "ACKJOB", jid), int):
                    # Left alone by the consumers from then on, so that a
                    # copy brought back by the crash stays visible.
                    self.acked.add(jid)
        self.probe.close()

    def _do_kill(self):
        node = self.rng.choice([n for n in self.nodes if n.name not in self.spare] or self.nodes)
        power = self.power_loss is not None and node.aof and self.rng.random() < 0.6
        return self._crash(node, power)

    def _crash(self, node, power, answered=False):
        keep = (not node.aof) or power or self.rng.random() < 0.7
        # A node restarted with its AOF keeps what it answered: after a
        # kill -9 whatever its fsync policy (the records are written before
        # the replies), after a power loss under appendfsync always.
        if node.aof and keep and not answered and (not power or node.fsync == "always") and \
                node is not self.late_aof:
            self._answer_then(node)
        if power:
            self._event("power-loss", node=node.name)
            self.power_loss.crash(node)
            self.counts["power_losses"] += 1
            if node is self.late_aof:
                # Jobs answered before its AOF was complete were not promised
                # to survive.
                self.data_loss.append((self.late_aof_done or time.time(), node.name))
        else:
            self._event("kill", node=node.name)
            node.kill9()
        self.counts["kills"] += 1
        killed_at = time.time()
        lost = not node.aof or not keep
        if node.aof and not keep:
            node.wipe_aof()
        self._hold(0.5, 2.5)
        if lost:
            self.data_loss.append((time.time(), node.name))
            self.counts["restarts_without_data"] += 1
        self._event("restart", node=node.name, with_data=not lost)
        node.start()
        self.down.setdefault(node.name, []).append((killed_at, time.time(), not lost))
        return "%s%s%s" % (node.name, " power-loss" if power else "", "" if not lost else " without data")

    def _do_pause(self):
        node = self.rng.choice(self.nodes)
        self._event("pause", node=node.name)
        node.pause()
        self.counts["pauses"] += 1
        self._hold(1.0, 5.0)
        node.resume()
        self._event("resume", node=node.name)
        return node.name

    def _do_partition(self):
        nodes = list(self.nodes)
        self.rng.shuffle(nodes)
        k = self.rng.randint(1, len(nodes) // 2)
        side_a, side_b = nodes[:k], nodes[k:]
        names = ("".join(n.name for n in side_a), "".join(n.name for n in side_b))
        self._event("partition", a=names[0], b=names[1])
        self.fw.cut(side_a, side_b)
        installed = time.time()
        self.counts["partitions"] += 1
        self._hold(3.0, 10.0)
        self.cuts.append((installed, time.time(), {n.name for n in side_a}, {n.name for n in side_b}))
        self.fw.heal()
        self._event("heal")
        return "%s | %s" % names

    def _do_leave(self):
        node = self.rng.choice(self.nodes)
        self._event("leaving", node=node.name)
        try:
            node.call("CLUSTER", "LEAVING", "yes")
        except resp.ConnError:
            pass
        self.counts["leaves"] += 1
        self._hold(2.0, 6.0)
        try:
            node.call("CLUSTER", "LEAVING", "no")
        except resp.ConnError:
            pass
        self._event("back", node=node.name)
        return node.name

    def _do_rewrite(self):
        nodes = [n for n in self.nodes if n.aof]
        if not nodes:
            return "-"
        node = self.rng.choice(nodes)
        self._event("bgrewriteaof", node=node.name)
        try:
            node.call("BGREWRITEAOF")
        except resp.ConnError:
            pass
        self.counts["rewrites"] += 1
        self._hold(0.2, 1.5)
        return node.name

    def _do_aimed(self):
        nodes = [n for n in self.nodes if n.aof and n.fsync == "always" and n.name not in self.spare]
        if not nodes:
            return self._do_rewrite()
        return self._rewrite_crash(self.rng.choice(nodes))

    def _rewrite_crash(self, node):
        """A power loss aimed between the install of a rewritten AOF (its
        rename) and the sync of the directory: an ADDJOB sent once the rename
        is seen is answered only after the sync, and must survive."""
        since = self.power_loss.record_size(node)
        self._event("bgrewriteaof", node=node.name, aimed=True)
        try:
            node.call("BGREWRITEAOF")
        except resp.ConnError:
            pass
        self.counts["rewrites"] += 1
        if not self.power_loss.wait_install(node, since, 10.0):
            return node.name + " rewrite not seen"
        self._answer_then(node)
        self.counts["aimed_crashes"] += 1
        return "rewrite " + self._crash(node, True, answered=True)

    def _do_aof_on(self):
        node = self.late_aof
        self._event("aof-on", node=node.name)
        node.call("CONFIG", "SET", "appendfsync", "always")
        r = node.call("CONFIG", "SET", "appendonly", "yes")
        if r != "OK":
            raise RuntimeError("CONFIG SET appendonly yes on %s answered %r" % (node.name, r))
        node.aof = True
        node.fsync = "always"
        deadline = time.time() + 30
        while time.time() < deadline:
            info = node.call("INFO", "persistence")
            text = info.decode(errors="replace") if isinstance(info, bytes) else ""
            if "aof_rewrite_in_progress:0" in text and "aof_enabled:1" in text:
                break
            time.sleep(0.05)
        self.late_aof_done = time.time()
        self._event("aof-complete", node=node.name)
        return node.name
