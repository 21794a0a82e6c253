"""The checker: reads the history and the final state of the nodes and says
which promises were broken.

Promises checked:
  delivered   every job whose ADDJOB returned an ID is delivered at least once,
              unless REPLICATE or more nodes lost their data (killed and restarted
              without their jobs) after it was added and before its first delivery;
  at-most-once  no job with RETRY 0 is delivered twice;
  acked-gone  every job acknowledged with ACKJOB is, after the faults have ended
              and the bound has passed, neither live on any node nor delivered again
              (an ACKJOB answered only by nodes without a copy reaches the holders with
              the placeholder's collection attempts, retried up to every 180 s: such a
              job gets 180 s more);
  body        every delivered job carries the body its producer sent.
Allowed by design, and counted apart:
  ASYNC jobs that are never delivered (the reply comes before replication);
  jobs whose holders all lost their data (REPLICATE or more restarts without data);
  RETRY 0 jobs lost in a hand-over while faults ran (at-most-once delivery);
  jobs removed with FASTACK that come back (best effort by design);
  acknowledged jobs that come back when the nodes holding them were down at
  the acknowledgement and every node that answered the ACKJOB was killed
  before telling them (the AOF records an acknowledged job as deleted, so a
  restarted node forgets the collection it had to finish);
  jobs delivered whose ADDJOB got an error or no reply (the producer was not promised
  anything; such a job may still exist)."""

import re

ID_RE = re.compile(r"^T-[0-9a-f]{8}-[A-Za-z0-9+/]{24}-[0-9a-f]{4}$")


def id_retry_bit(jid):
    try:
        return int(jid[-4:], 16) & 1
    except ValueError:
        return 1


def _opt(args, name, default=None):
    up = [str(a).upper() for a in args]
    if name in up:
        i = up.index(name)
        if name == "ASYNC":
            return True
        if i + 1 < len(args):
            return args[i + 1]
    return default


class Job:
    __slots__ = ("jid", "body", "queue", "replicate", "retry", "delay", "async_", "t0", "t1",
                 "client", "deliveries", "acks", "fastacks", "ack_known", "ack_nodes")

    def __init__(self, jid, op):
        a = op["a"]
        self.jid = jid
        self.queue = a[1]
        self.body = a[2]
        self.replicate = int(_opt(a, "REPLICATE", "1"))
        self.retry = int(_opt(a, "RETRY", "1"))
        self.delay = int(_opt(a, "DELAY", "0"))
        self.async_ = bool(_opt(a, "ASYNC", False))
        self.t0, self.t1, self.client = op["t0"], op["t1"], op["c"]
        self.deliveries = []
        self.acks = []
        self.ack_nodes = []
        self.fastacks = []
        self.ack_known = False


class Result:
    def __init__(self):
        self.counts = {}
        self.anomalies = []     # (kind, jid, text)
        self.allowed = {}       # kind -> count

    def anomaly(self, kind, jid, text):
        self.anomalies.append((kind, jid, text))

    def allow(self, kind):
        self.allowed[kind] = self.allowed.get(kind, 0) + 1


PLACEHOLDER_GC_MAX = 180


def check(history, data_loss, faults_end, bound, final_show, had_faults, end_time, down=None):
    """history: list of records; data_loss: [(time, node)]; faults_end: time
    the last fault ended (the cluster was whole again); bound: seconds after
    that by which acknowledged jobs must be gone; final_show: {jid: {node:
    state or None}} read at the end."""
    res = Result()
    down = down or {}     # node -> [(start, end)] while it was killed
    jobs = {}
    attempts_by_body = {}
    unconfirmed = 0
    for op in history:
        if op["k"] != "op":
            continue
        a = op["a"]
        cmd = str(a[0]).upper()
        r = op["r"]
        if cmd == "ADDJOB":
            attempts_by_body[a[2]] = op
            if isinstance(r, str) and ID_RE.match(r):
                jobs[r] = Job(r, op)
            else:
                unconfirmed += 1
    delivered_unknown = {}
    for op in history:
        if op["k"] != "op":
            continue
        a = op["a"]
        cmd = str(a[0]).upper()
        r = op["r"]
        if cmd == "GETJOB" and isinstance(r, list):
            for item in r:
                if not (isinstance(item, list) and len(item) >= 3):
                    continue
                jid, body = item[1], item[2]
                job = jobs.get(jid)
                if job is None:
                    delivered_unknown.setdefault(jid, []).append((op, body))
                    continue
                job.deliveries.append((op["t1"], op["c"], op["n"]))
                if body != job.body:
                    res.anomaly("body", jid, "delivered by %s with body %r, added with %r"
                                % (op["n"], body, job.body))
        elif cmd in ("ACKJOB", "FASTACK") and isinstance(r, int):
            for jid in a[1:]:
                job = jobs.get(jid)
                if job is None:
                    continue
                if cmd == "ACKJOB":
                    job.acks.append(op["t1"])
                    job.ack_nodes.append((op["t1"], op["n"]))
                    if r > 0:
                        job.ack_known = True
                else:
                    job.fastacks.append(op["t1"])
    for jid, items in delivered_unknown.items():
        for op, body in items:
            src = attempts_by_body.get(body)
            if src is None:
                res.anomaly("body", jid, "delivered by %s with body %r that no producer sent"
                            % (op["n"], body))
                break
        else:
            res.allow("delivered although its ADDJOB was not answered with an ID")

    lost = dup = redelivered = acked = 0
    for job in jobs.values():
        if not job.deliveries:
            losses = {n for (t, n) in data_loss if t >= job.t0}
            if job.async_:
                res.allow("ASYNC job never delivered")
            elif len(losses) >= job.replicate:
                res.allow("never delivered: REPLICATE or more holders lost their data")
            elif job.retry == 0 and had_faults:
                res.allow("RETRY 0 job never delivered while faults ran (at-most-once)")
            else:
                lost += 1
                res.anomaly("lost", job.jid, "ADDJOB answered at %.3f (REPLICATE %d), never delivered; "
                            "nodes that lost data since: %s" % (job.t1, job.replicate,
                                                                 ",".join(sorted(losses)) or "none"))
            continue
        if len(job.deliveries) > 1:
            if job.retry == 0:
                dup += 1
                res.anomaly("duplicate", job.jid, "RETRY 0 job delivered %d times: %s"
                            % (len(job.deliveries), ", ".join("%s@%.3f" % (n, t) for t, c, n in job.deliveries)))
            else:
                redelivered += 1
        if job.fastacks:
            continue
        if not job.acks or (job.retry == 0 and not job.ack_known):
            continue
        acked += 1
        first_ack = min(job.acks)
        late_nodes = {n for (t, c, n) in job.deliveries if t > first_ack and t > faults_end + bound}
        late_nodes |= {n for n, st in final_show.get(job.jid, {}).items() if st is not None and st != "acked"}
        if late_nodes and all(any(s >= ta for s, e in down.get(n, ())) for ta, n in job.ack_nodes) and \
                all(any(s <= first_ack <= e for s, e in down.get(n, ())) for n in late_nodes):
            # The nodes still holding it were down when it was acknowledged,
            # and every node that took the acknowledgement was killed before
            # it could tell them: restarted, it has forgotten the job (its AOF
            # records an acknowledged job as deleted) or lost its data.
            res.allow("acknowledgement forgotten: the node that took it was killed before the holders knew")
            continue
        limit = faults_end + bound
        if not job.ack_known:
            # Acknowledged only on nodes without a copy: the news travels
            # with the collection attempts of a placeholder, whose retry
            # period grows to 180 s.
            limit += PLACEHOLDER_GC_MAX
            if end_time < limit:
                res.allow("acknowledged only where no copy was (checked after %d s more)" % PLACEHOLDER_GC_MAX)
                continue
        late = [(t, n) for (t, c, n) in job.deliveries if t > first_ack and t > limit]
        if late:
            res.anomaly("acked-again", job.jid, "acknowledged at %.3f, delivered again after the faults "
                        "ended and the bound passed: %s" % (first_ack, ", ".join("%s@%.3f" % (n, t) for t, n in late)))
        for node, state in sorted(final_show.get(job.jid, {}).items()):
            if state is not None and state != "acked":
                res.anomaly("acked-alive", job.jid, "acknowledged at %.3f, still %s on %s at the end"
                            % (first_ack, state, node))
    res.counts = {
        "added": len(jobs),
        "addjob without an ID": unconfirmed,
        "delivered": sum(1 for j in jobs.values() if j.deliveries),
        "delivered again (retry)": redelivered,
        "acknowledged": acked,
        "duplicated (RETRY 0)": dup,
        "lost": lost,
    }
    return res


def job_story(history, jid, faults):
    """The records that mention an ID, with the nemesis events around them."""
    lines = []
    first = last = None
    for op in history:
        if op["k"] == "op" and (jid in op["a"] or jid in str(op["r"])):
            if first is None:
                first = op["t0"]
            last = op["t1"]
            lines.append("  %.3f-%.3f %s@%s %s -> %s" % (op["t0"], op["t1"], op["c"], op["n"],
                                                       " ".join(str(x) for x in op["a"])[:120],
                                                       str(op["r"])[:160]))
    for start, end, kind, detail in faults:
        if first is not None and end >= first - 1:
            lines.append("  fault %.3f-%.3f %s %s" % (start, end, kind, detail))
    return "\n".join(lines)
