"""The checker: reads the history and the final state of the nodes and says
which promises were broken.

Promises checked:
  delivered   every job whose ADDJOB returned an ID is delivered at least once,
              unless REPLICATE or more of its own holders (the nodes the node that
              answered listed for it right after the answer, or every node when that
              listing is missing) lost their data (killed and restarted without their
              jobs) after it was added;
  at-most-once  no job with RETRY 0 is delivered twice;
  acked-gone  every job acknowledged with ACKJOB is, after the faults have ended
              and the bound has passed, neither live on any node nor delivered again.
              An ACKJOB answered by a node without a copy leaves a placeholder there
              whose collection attempts follow a fixed schedule (at once, then 1, 4,
              8, ... s apart, at most 180 s); the first attempt made while that node
              and a holder were linked tells the holder, which from then on counts as
              having taken the acknowledgement itself;
  body        every delivered job carries the body its producer sent.
Allowed by design, and counted apart:
  ASYNC jobs that are never delivered (the reply comes before replication);
  jobs whose holders all lost their data (REPLICATE or more restarts without data);
  RETRY 0 jobs lost in a hand-over while faults ran (at-most-once delivery);
  jobs removed with FASTACK that come back (best effort by design);
  acknowledged jobs that come back after the acknowledgement was lost (see
  ack_lost below: every node that knew of it was killed while the collection
  had not yet reached the copy that came back, or the collection finished and
  a holder then lost the deletion it had not yet synced);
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
                 "client", "node", "holders", "deliveries", "acks", "fastacks", "ack_known", "ack_ops",
                 "seen_acked", "told", "settles", "fastack_ops")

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
        self.node = op["n"]
        self.holders = None     # node names holding a copy after the answer, None: unknown
        self.told = None        # when a placeholder's attempt first reached a holder
        self.deliveries = []
        self.acks = []
        self.ack_ops = []       # (sent, answered, node, "taken" / "zero" / "unknown" / "told")
        self.seen_acked = []    # (scan asked, scan answered, node)
        self.fastacks = []
        self.settles = []       # when an ACKJOB or FASTACK for it was sent, whatever came of it
        self.fastack_ops = []   # (sent, answered, node)
        self.ack_known = False


class Result:
    def __init__(self):
        self.counts = {}
        self.anomalies = []     # (kind, jid, text)
        self.allowed = {}       # kind -> count
        self.lost_acks = []     # (jid, why): acknowledged jobs allowed to come back
        self.excused = []       # (jid, why): jobs never delivered whose holders lost them

    def anomaly(self, kind, jid, text):
        self.anomalies.append((kind, jid, text))

    def allow(self, kind):
        self.allowed[kind] = self.allowed.get(kind, 0) + 1


PLACEHOLDER_GC_MAX = 180
INF = float("inf")

# Offsets of a collection's attempts from the acknowledgement: at once, then
# 1000 ms doubled per attempt up to 180 s, each interval off by up to 250 ms.
GC_JITTER = 0.25


def gc_attempts(limit):
    """(offset, attempt number) of the collection attempts up to `limit` s."""
    t, k = 0.0, 0
    while t <= limit:
        yield t, k
        k += 1
        t += 1.0 if k == 1 else min(2.0 ** k, PLACEHOLDER_GC_MAX)


class Timeline:
    """What the nemesis did to each node, as intervals: kills (with whether
    the node came back with its data), pauses and cuts between two nodes."""

    def __init__(self, down, faults, node_timeout):
        self.kills = {}      # node -> [(killed, back, kept_data)]
        for node, spans in (down or {}).items():
            self.kills[node] = sorted((sp[0], sp[1], sp[2] if len(sp) > 2 else True) for sp in spans)
        self.pauses = {}     # node -> [(start, end)]
        self.cuts = []       # (start, end, side_a, side_b)
        self.leaves = {}     # node -> [(start, end)]
        for start, end, kind, detail in faults or ():
            if kind == "leave":
                self.leaves.setdefault(detail, []).append((start, end))
            if kind == "pause":
                self.pauses.setdefault(detail, []).append((start, end))
            elif kind == "partition" and "|" in detail:
                a, b = detail.split("|", 1)
                self.cuts.append((start, end, set(re.findall(r"n\d+", a)), set(re.findall(r"n\d+", b))))
        self.node_timeout = node_timeout

    def leaving_at(self, node, lo, hi):
        return any(s <= hi and lo <= e for s, e in self.leaves.get(node, ()))

    def linked(self, a, b, lo, hi):
        """Whether a could reach b during the whole of [lo, hi]."""
        return self.open_windows(a, b, lo, hi) == [(lo, hi)]

    def dead_at(self, node, t):
        return any(s <= t <= e for s, e, _ in self.kills.get(node, ()))

    def next_kill(self, node, t):
        """The first kill of node at or after t: (killed, back, kept_data) or None."""
        for sp in self.kills.get(node, ()):
            if sp[0] >= t:
                return sp
        return None

    def kills_between(self, node, lo, hi):
        return [sp for sp in self.kills.get(node, ()) if lo <= sp[0] <= hi]

    def blocked(self, a, b):
        """Intervals in which a message from a could not reach b."""
        out = [(s, e) for s, e, _ in self.kills.get(a, []) + self.kills.get(b, [])]
        out += self.pauses.get(a, []) + self.pauses.get(b, [])
        out += [(s, e) for s, e, x, y in self.cuts if (a in x and b in y) or (a in y and b in x)]
        return sorted(out)

    def open_windows(self, a, b, lo, hi):
        """The parts of [lo, hi] in which a could reach b."""
        out = []
        t = lo
        for s, e in self.blocked(a, b):
            if e <= t:
                continue
            if s >= hi:
                break
            if s > t:
                out.append((t, s))
            t = max(t, e)
        if t < hi:
            out.append((t, hi))
        return out


class Scans:
    """The listings of acknowledged jobs each node gave, in time order."""

    def __init__(self, history):
        self.by_node = {}    # node -> [(asked, answered, set of IDs)]
        for op in history:
            if op["k"] == "scan":
                self.by_node.setdefault(op["n"], []).append((op["t0"], op["t1"], set(op["acked"])))
        for v in self.by_node.values():
            v.sort(key=lambda x: x[0])

    def first_without(self, node, jid, after, before):
        """Time of the first listing asked for after `after` (and answered
        before `before`) that no longer names jid, or None."""
        for t0, t1, ids in self.by_node.get(node, ()):
            if t0 <= after:
                continue
            if t1 >= before:
                return None
            if jid not in ids:
                return t1
        return None


def ack_lost(job, comeback, tl, scans, fsync):
    """Whether an acknowledged job that came back is explained by the loss of
    its acknowledgement; returns (allowed, what). comeback: {node: first time
    seen holding it live after the acknowledgement}.

    A node knew of the acknowledgement from an ACKJOB sent to it (answered,
    or with the outcome unknown) until it was killed -- an acknowledged job
    is recorded in the AOF as deleted, so no node comes back knowing of it --
    or until a listing showed it no longer held the job (it had collected
    it: every holder had confirmed). Nodes a listing showed holding it
    acknowledged knew of it from then on. The return is allowed when either
      - every such node was killed, and for some node L that held it live
        afterwards, L could not be told: each window in which L could have
        been reached from a node that knew (L and that node up, not stopped,
        not cut apart) was shorter than the time the next collection attempt
        or L's own announcement of the copy takes, plus a link set-up
        (node timeout + 1 s + the larger of the retry and 2 s + the time since
        the acknowledgement), or than 1 s for the window that opens with an
        ACKJOB on a node linked with L for a link set-up before (its first
        attempt goes out at once); a node whose AOF was synced on every
        write cannot be L through a copy it had itself acknowledged;
      - or the collection finished (every holder confirmed, then deleted it),
        and some L that held it live afterwards was killed after the
        acknowledgement and came back with an AOF that is synced only once a
        second, which may have lost the deletion."""
    first_ack = min(t0 for t0, _, _, _ in job.ack_ops)
    knew = []       # (node, since, until, how, the kill that ended it or None)
    for t0, t1, node, kind in job.ack_ops:
        if tl.dead_at(node, t0):
            continue
        kill = tl.next_kill(node, t0)
        until, how = (kill[0], "killed") if kill else (INF, "alive")
        if kind == "taken":
            gone = scans.first_without(node, job.jid, t1, until)
            if gone is not None:
                until, how = gone, "collected"
        elif kind == "told":
            # Told by a placeholder's attempt: it knows from then on, and
            # has collected the job once listings that showed it acknowledged
            # there show it no more.
            seen = [a1 for a0, a1, n in job.seen_acked if n == node and t1 <= a0 < until]
            gone = scans.first_without(node, job.jid, min(seen), until) if seen else None
            if gone is not None:
                until, how = gone, "collected"
        elif kind == "zero":
            # A placeholder is dropped once a node holding the job took the
            # acknowledgement over: from then on that node is the one that
            # knows.
            gone = scans.first_without(node, job.jid, t1, until)
            if gone is not None:
                until, how = gone, "handed over"
        knew.append((node, t0, until, how, kill))
    for t0, t1, node in job.seen_acked:
        kill = tl.next_kill(node, t1)
        until, how = (kill[0], "killed") if kill else (INF, "alive")
        gone = scans.first_without(node, job.jid, t1, until)
        if gone is not None:
            until, how = gone, "collected"
        knew.append((node, t0, until, how, kill))
    still = sorted({k[0] for k in knew if k[3] == "alive"})
    if still:
        return False, "%s still knew of the acknowledgement" % ",".join(still)
    collected = any(k[3] == "collected" for k in knew)
    link = tl.node_timeout + 1
    for node, seen in sorted(comeback.items()):
        if collected:
            if any(kept for _, _, kept in tl.kills_between(node, first_ack, seen)) and \
                    fsync.get(node) == "everysec":
                return True, "collected, then %s lost the deletion in a kill before its AOF was synced" % node
            continue
        if any(k[0] == node and k[4] is not None and k[4][2] and fsync.get(node) == "always" for k in knew):
            continue
        reachable = False
        for other, since, until, _, _ in knew:
            if other == node:
                continue
            # A node that took an ACKJOB sends SETACK at once to every
            # holder it is linked with; one that came back, or was cut off,
            # is reached at a later attempt or when it announces its copy.
            taker = any(a[2] == other and a[0] == since for a in job.ack_ops)
            linked = tl.open_windows(other, node, since - link, since) == [(since - link, since)]
            for lo, hi in tl.open_windows(other, node, since, until):
                if taker and linked and lo == since:
                    grace = 1.0
                else:
                    grace = link + max(job.retry, 2 + lo - first_ack)
                if hi - lo >= grace:
                    reachable = True
        if not reachable:
            return True, "every node that knew of it was killed before it could reach %s" % node
    if collected:
        return False, "collected, and no holder lost the deletion"
    return False, "the nodes that knew of it had time to tell the holders before they were killed"


def placeholder_told(job, tl, everyone, end):
    """For a job acknowledged only by nodes without a copy: the first time a
    placeholder's collection attempt reached a holder, with that holder, or
    (None, None). An attempt reaches a holder when the placeholder's node had
    not been killed since the ACKJOB and the two were linked from a link
    set-up before the attempt (earliest, with the jitter) to a second after
    it (latest). A node leaving the cluster makes no placeholder."""
    if job.holders is None:
        # Only a node that held a copy when the attempt came is told; a copy
        # moved to a node later is told by its holder's own collection.
        return None, None
    holders = job.holders
    link = tl.node_timeout + 1
    best = (None, None)
    for t0, t1, node, kind in job.ack_ops:
        if kind != "zero" or tl.leaving_at(node, t0, t1) or tl.dead_at(node, t0):
            continue
        kill = tl.next_kill(node, t0)
        for off, k in gc_attempts(end - t0):
            lo, hi = t0 + off - GC_JITTER * k, t1 + off + GC_JITTER * k
            if (kill is not None and kill[0] <= hi) or hi + 1 > end:
                break
            if best[0] is not None and hi >= best[0]:
                break
            reached = sorted(h for h in holders if h != node and tl.linked(node, h, lo - link, hi + 1))
            if reached:
                best = (hi + 1, reached[0])
                break
    return best


def check_replication(job, cuts, everyone, res):
    """An ADDJOB with REPLICATE n answered (not ASYNC) by a node that was cut
    off, from its start to its answer, from all but fewer than n - 1 others:
    the answer came before n nodes held a copy. A job delivered (from a
    replica queued after its retry) and acknowledged before the answer is
    left out: the acknowledgement completes its replication."""
    if job.async_ or job.replicate < 2 or any(t <= job.t1 for t, _, _ in job.deliveries):
        return
    others = set(everyone) - {job.node}
    isolated = {h for h in others for on, off, a, b in cuts
                if on <= job.t0 and job.t1 <= off and ((job.node in a and h in b) or (job.node in b and h in a))}
    if len(others - isolated) < job.replicate - 1:
        res.anomaly("replication", job.jid, "ADDJOB REPLICATE %d answered by %s at %.3f while it was cut off "
                    "from %s since %.3f" % (job.replicate, job.node, job.t1, ",".join(sorted(isolated)), job.t0))


def check_fastack(job, tl, everyone, res):
    """A FASTACK answered by a node linked (from a link set-up before to a
    second after) with every node that holds the job deletes it everywhere:
    no GETJOB answered 1.5 s after it returns the job. Only for jobs whose
    holders are known and that no node outside them had delivered (a job
    moved to a node that asked for it has a holder the FASTACK's node may not
    know of)."""
    if job.holders is None:
        return
    holders = job.holders
    link = tl.node_timeout + 1
    for t0, t1, node in job.fastack_ops:
        if any(n not in holders for t, _, n in job.deliveries if t <= t1):
            return
        if node not in holders:
            # A node without a copy (at most a placeholder an ACKJOB left)
            # knows no holder to tell: its FASTACK is best effort.
            continue
        if not all(tl.linked(node, h, t0 - link, t1 + 1) for h in holders if h != node):
            continue
        # A copy the job's node handed to a consumer's node later (a holder
        # the SHOW after ADDJOB could not name) is told too, but a DELJOB that
        # node received just before it was killed may not have been made
        # durable, and FASTACK does not try again: such a node's delivery is
        # no broken promise, nor one by a node the FASTACK could not reach.
        late = [(t, n) for t, _, n in job.deliveries if t > t1 + 1.5 and
                (n == node or n in holders or
                 (tl.linked(node, n, t0 - link, t1 + 1) and not tl.kills_between(n, t0 - link, t1 + FASTACK_DURABLE)))]
        if late:
            res.anomaly("fastacked-again", job.jid, "FASTACK answered by %s at %.3f, linked with every holder "
                        "(%s), delivered again: %s" % (node, t1, ",".join(sorted(holders)),
                                                       ", ".join("%s@%.3f" % (n, t) for t, n in late)))
            return


REQUEUE_SLACK = 5.0
# Time within which a node that received a DELJOB has made it durable (one
# everysec sync, with room for the message to arrive).
FASTACK_DURABLE = 2.0


def check_requeue(job, tl, consumers_end, res):
    """A job delivered and then neither acknowledged nor FASTACKed is
    delivered again within its retry period plus a slack, when the node that
    delivered it ran all that time (not killed, stopped or leaving) and the
    consumers were still fetching."""
    if not job.deliveries:
        return
    t, _, node = max(job.deliveries)
    if job.settles:
        return
    due = t + job.retry + REQUEUE_SLACK
    if due >= consumers_end:
        return
    if tl.kills_between(node, t - 5, due) or tl.dead_at(node, t) or tl.leaving_at(node, t, due) or \
            any(s <= due and t <= e for s, e in tl.pauses.get(node, ())):
        return
    res.anomaly("not-redelivered", job.jid, "delivered by %s at %.3f, not acknowledged, RETRY %d, and not "
                "delivered again by %.3f" % (node, t, job.retry, due))


def check(history, data_loss, faults_end, bound, final_show, had_faults, end_time, down=None,
          faults=None, node_timeout=2.0, fsync=None, consumers_end=None, cuts=None):
    """history: list of records; data_loss: [(time, node)]; faults_end: time
    the last fault ended (the cluster was whole again); bound: seconds after
    that by which acknowledged jobs must be gone; final_show: {jid: {node:
    state or None}} read at the end; down: {node: [(killed, back, kept
    data)]}; faults: the nemesis log [(start, end, kind, detail)]; fsync:
    {node: AOF fsync policy, or None without AOF}; consumers_end: when the
    consumers stopped (None: the retry check is skipped); cuts: [(installed,
    lifting, side_a, side_b)], the times within which a cut surely held (None:
    the replication check is skipped)."""
    res = Result()
    timeline = Timeline(down, faults, node_timeout)
    scans = Scans(history)
    fsync = fsync or {}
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
    node_names = {}
    everyone = set()
    for op in history:
        if op["k"] == "ev" and op.get("e") == "node-ids":
            node_names.update(op["ids"])
            everyone.update(op["ids"].values())
        elif op["k"] == "op":
            everyone.add(op["n"])
    for op in history:
        # The producer's SHOW right after the answer names the holders.
        if op["k"] == "op" and str(op["a"][0]).upper() == "SHOW" and isinstance(op["r"], list):
            job = jobs.get(op["a"][1])
            info = dict(zip(op["r"][0::2], op["r"][1::2]))
            if job is not None and isinstance(info.get("nodes-delivered"), list) and node_names:
                names = {node_names.get(x) for x in info["nodes-delivered"]}
                if None not in names and names:
                    job.holders = names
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
        elif cmd == "ACKJOB" and (isinstance(r, int) or (isinstance(r, dict) and "conn-error" in r)):
            for jid in a[1:]:
                job = jobs.get(jid)
                if job is None:
                    continue
                job.settles.append(op["t0"])
                if isinstance(r, int):
                    job.acks.append(op["t1"])
                    if r > 0:
                        job.ack_known = True
                # One ID per ACKJOB: a count above 0 says this node held
                # the job and acknowledged it now.
                kind = "unknown" if not isinstance(r, int) else ("taken" if r > 0 and len(a) == 2 else "zero")
                job.ack_ops.append((op["t0"], op["t1"], op["n"], kind))
        elif cmd == "FASTACK":
            for jid in a[1:]:
                job = jobs.get(jid)
                if job is None:
                    continue
                job.settles.append(op["t0"])
                if isinstance(r, int):
                    job.fastacks.append(op["t1"])
                    job.fastack_ops.append((op["t0"], op["t1"], op["n"]))
    for op in history:
        if op["k"] == "scan":
            for jid in op["acked"]:
                job = jobs.get(jid)
                if job is not None:
                    job.seen_acked.append((op["t0"], op["t1"], op["n"]))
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
        if cuts is not None:
            check_replication(job, cuts, everyone, res)
        if consumers_end is not None and job.retry > 0:
            check_requeue(job, timeline, consumers_end, res)
        if not job.deliveries:
            losses = {n for (t, n) in data_loss if t >= job.t0}
            if job.holders is not None:
                losses &= job.holders
            if job.async_:
                res.allow("ASYNC job never delivered")
            elif len(losses) >= job.replicate:
                res.allow("never delivered: REPLICATE or more of its holders lost their data")
                res.excused.append((job.jid, "REPLICATE %d, holders %s, lost their data after %.3f: %s"
                                    % (job.replicate, ",".join(sorted(job.holders)) if job.holders
                                       else "unknown (any node)", job.t0, ",".join(sorted(losses)))))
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
            check_fastack(job, timeline, everyone, res)
            continue
        if not job.acks or (job.retry == 0 and not job.ack_known):
            continue
        if not job.ack_known:
            told, holder = placeholder_told(job, timeline, everyone, end_time - bound)
            if told is not None:
                job.told = told
                job.ack_ops.append((told - 1, told, holder, "told"))
            else:
                res.allow("acknowledged only where no copy was, no holder reachable by its attempts in the run")
                continue
        acked += 1
        first_ack = min(job.acks)
        live_end = {n for n, st in final_show.get(job.jid, {}).items() if st is not None and st != "acked"}
        came_back = any(t > first_ack and t > faults_end + bound for (t, c, n) in job.deliveries) or live_end
        why = ""
        if came_back:
            comeback = {}
            for t, c, n in job.deliveries:
                if t > first_ack and n not in comeback:
                    comeback[n] = t
            for n in live_end:
                comeback.setdefault(n, end_time)
            allowed, why = ack_lost(job, comeback, timeline, scans, fsync)
            if allowed:
                res.lost_acks.append((job.jid, why))
                res.allow("acknowledgement lost: " + ("collected, then a holder lost the deletion before "
                                                      "its AOF was synced" if why.startswith("collected") else
                                                      "every node that knew of it was killed before it "
                                                      "reached the copy that came back"))
                continue
            why = " (not a lost acknowledgement: %s)" % why
        limit = faults_end + bound
        if not job.ack_known:
            # Acknowledged only on nodes without a copy: the news travels
            # with the collection attempts of a placeholder; once one has
            # reached a holder, that holder collects the job as if it had
            # been acknowledged there.
            limit = max(limit, job.told + bound)
        late = [(t, n) for (t, c, n) in job.deliveries if t > first_ack and t > limit]
        if late:
            res.anomaly("acked-again", job.jid, "acknowledged at %.3f, delivered again after the faults "
                        "ended and the bound passed: %s%s" % (first_ack, ", ".join("%s@%.3f" % (n, t) for t, n in late),
                                                              why))
        for node, state in sorted(final_show.get(job.jid, {}).items()):
            if state is not None and state != "acked":
                res.anomaly("acked-alive", job.jid, "acknowledged at %.3f, still %s on %s at the end%s"
                            % (first_ack, state, node, why))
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
    seen = {}
    for op in history:
        if op["k"] == "scan" and jid in op["acked"]:
            span = seen.setdefault(op["n"], [op["t0"], op["t1"], 0])
            span[1] = op["t1"]
            span[2] += 1
    for node, (lo, hi, count) in sorted(seen.items()):
        lines.append("  %.3f-%.3f listed acknowledged on %s (%d listings)" % (lo, hi, node, count))
    for start, end, kind, detail in faults:
        if first is not None and end >= first - 1:
            lines.append("  fault %.3f-%.3f %s %s" % (start, end, kind, detail))
    return "\n".join(lines)
