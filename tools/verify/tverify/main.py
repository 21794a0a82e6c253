"""The driver: options, the run, the summary."""

import argparse
import json
import os
import random
import signal
import sys
import tempfile
import threading
import time

from . import checker, deadletter, nemesis, nodes as nodes_mod, resp, soak, workload

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))


class Interrupted(Exception):
    pass


def _on_signal(signum, _frame):
    raise Interrupted("signal %d" % signum)


def parse(argv):
    p = argparse.ArgumentParser(prog="tarnex-verify", description=__doc__)
    p.add_argument("--scenario", choices=nemesis.SCENARIOS, default="mixed")
    p.add_argument("--seconds", type=float, default=None,
                   help="length of the faulty phase (30 s; an hour for the soak)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--nodes", type=int, default=5, help="3 to 7")
    p.add_argument("--server", default=os.environ.get("TARNEX_SERVER",
                                                      os.path.join(REPO_ROOT, "build", "tarnex-server")))
    p.add_argument("--producers", type=int, default=3)
    p.add_argument("--consumers", type=int, default=4)
    p.add_argument("--drain", type=float, default=20.0,
                   help="seconds the consumers go on after the faults end")
    p.add_argument("--bound", type=float, default=12.0,
                   help="seconds after the faults end by which acknowledged jobs must be gone")
    p.add_argument("--aof", choices=("mixed", "all", "none"), default="mixed",
                   help="which nodes run with the append-only file")
    p.add_argument("--power-loss", action="store_true",
                   help="some kills of AOF nodes are simulated power losses (needs the preload library)")
    p.add_argument("--preload", default=None, help="path of the power-loss preload library")
    p.add_argument("--ttl", type=int, default=600)
    p.add_argument("--node-timeout", type=int, default=2000)
    p.add_argument("--loglevel", default="notice", choices=("debug", "verbose", "notice", "warning"))
    p.add_argument("--workdir", default=None, help="directory for the nodes (default: a new temporary one)")
    p.add_argument("--keep", action="store_true", help="keep the node directories and history even on success")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    p.add_argument("--deadletter", action="store_true",
                   help="also run jobs with a delivery limit whose consumers always fail (see deadletter.py)")
    p.add_argument("--rate", type=float, default=None,
                   help="ADDJOBs per second over all producers (0: as fast as answered; 150 in the soak)")
    p.add_argument("--sample-every", type=float, default=None,
                   help="seconds between memory and descriptor samples (soak; 60, or less in short runs)")
    p.add_argument("--out", default=None,
                   help="directory for the soak's samples, latencies and picture (default: the run's directory)")
    a = p.parse_args(argv)
    soak_run = a.scenario == "soak"
    if a.seconds is None:
        a.seconds = 3600.0 if soak_run else 30.0
    if a.rate is None:
        a.rate = 150.0 if soak_run else 0.0
    if a.sample_every is None:
        a.sample_every = min(60.0, max(2.0, a.seconds / 10))
    if a.out:
        a.out = os.path.abspath(a.out)
    if not 3 <= a.nodes <= 7:
        p.error("--nodes must be between 3 and 7")
    a.server = os.path.abspath(a.server)
    if a.preload:
        a.preload = os.path.abspath(a.preload)
    if a.seed is None:
        a.seed = random.SystemRandom().randint(1, 1 << 30)
    return a


def progress(args, started, clients, nem, history, stop):
    last_len = 0
    while not stop.wait(1.0):
        if args.quiet:
            continue
        ops = len(history.ops)
        added = sum(getattr(c, "seq", 0) for c in clients)
        line = ("[%5.1fs] requests %d (+%d/s)  addjob %d  kills %d  pauses %d  partitions %d  leaves %d"
                % (time.time() - started, ops, ops - last_len, added, nem.counts["kills"],
                   nem.counts["pauses"], nem.counts["partitions"], nem.counts["leaves"]))
        last_len = ops
        if sys.stderr.isatty():
            sys.stderr.write("\r" + line + "   ")
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()


def live_jobs(node):
    """IDs of the jobs this node holds live (not acknowledged)."""
    out = {}
    cursor = "0"
    for _ in range(100000):
        r = node.call("JSCAN", cursor, "COUNT", "1000", "STATE", "wait-repl", "STATE", "active",
                      "STATE", "queued", "REPLY", "ALL", timeout=10.0)
        if not isinstance(r, list) or len(r) != 2:
            raise RuntimeError("JSCAN on %s answered %r" % (node.name, r))
        for info in r[1]:
            d = {}
            for i in range(0, len(info) - 1, 2):
                d[info[i].decode() if isinstance(info[i], bytes) else info[i]] = info[i + 1]
            jid = d.get("id")
            if isinstance(jid, bytes):
                out[jid.decode()] = (d.get("state") or b"").decode()
        cursor = r[0].decode() if isinstance(r[0], bytes) else str(r[0])
        if cursor == "0":
            break
    return out


def run(args, workdir):
    rng = random.Random(args.seed)
    # Addresses are drawn apart from the seed: runs with the same seed at
    # the same time (the mutant runs) must not pick the same ones.
    hosts, port = nodes_mod.pick_addresses(args.nodes, random.SystemRandom())
    power = None
    if args.power_loss:
        from . import powerloss
        power = powerloss.PowerLoss(args.preload or powerloss.default_library(REPO_ROOT))
    cluster = []
    for i, host in enumerate(hosts):
        if args.aof == "all":
            aof = True
        elif args.aof == "none":
            aof = False
        else:
            aof = i % 2 == 0
        fsync = "always" if (args.power_loss or rng.random() < 0.7) else "everysec"
        # Every kill of a node is a power loss in that mode, so every AOF
        # there is under the promise of appendfsync always.
        node = nodes_mod.Node(i, args.server, host, port, os.path.join(workdir, "n%d" % i), aof, fsync,
                              args.loglevel, args.node_timeout)
        if power is not None:
            power.attach(node)
        cluster.append(node)
    fw = nemesis.Firewall("%d" % os.getpid())
    history = workload.History()
    stop_faults = threading.Event()
    stop_producers = threading.Event()
    stop_consumers = threading.Event()
    stop_progress = threading.Event()
    stop_watch = threading.Event()
    stop_sampler = threading.Event()
    drain = threading.Event()
    acked = set()
    threads = []
    nem = None
    try:
        if args.scenario in ("partition", "mixed", "soak"):
            fw.setup()
        for node in cluster:
            node.start()
        nodes_mod.join(cluster)
        for node in cluster:
            myid = node.call("CLUSTER", "MYID")
            node.node_id = myid.decode() if isinstance(myid, bytes) else None
        history.event("verify", "node-ids", ids={n.node_id: n.name for n in cluster if n.node_id})
        print("tarnex-verify: scenario %s, %d nodes (%s), %.0f s, seed %d, AOF on %s, directory %s"
              % (args.scenario, len(cluster), " ".join("%s=%s:%d" % (n.name, n.host, n.port) for n in cluster),
                 args.seconds, args.seed, ",".join(n.name + "(" + n.fsync + ")" for n in cluster if n.aof) or "none",
                 workdir), flush=True)
        producers = [workload.Producer("p%d" % i, cluster, history, random.Random(rng.random()),
                                       stop_producers, args.ttl, args.rate / args.producers)
                     for i in range(args.producers)]
        consumers = [workload.Consumer("c%d" % i, cluster, history, random.Random(rng.random()),
                                       stop_consumers, drain, acked) for i in range(args.consumers)]
        soaking = args.scenario == "soak"
        # The soak spares two nodes (one with the AOF, one without) from
        # kills, so that their processes live through the whole run and
        # their growth can be judged; faults come less densely than in the
        # short scenarios, so that the load between them is steady.
        spared = [n.name for n in cluster[:2]] if soaking else []
        nem = nemesis.Nemesis(args.scenario, cluster, fw, history, random.Random(rng.random()), stop_faults,
                              power_loss=power, spare=spared, acked=acked, ttl=args.ttl,
                              interval=(2.0, 6.0) if soaking else (1.0, 3.0))
        if power is not None:
            plain_nodes = [n for n in cluster if not n.aof]
            if plain_nodes:
                nem.late_aof = plain_nodes[0]
        started = time.time()
        prog = threading.Thread(target=progress, args=(args, started, producers, nem, history, stop_progress),
                                daemon=True)
        watchers = [workload.Watcher(n, history, stop_watch) for n in cluster]
        for w in watchers:
            w.start()
        threads = producers + consumers
        for t in threads:
            t.start()
        dl = deadletter.start(cluster, random.Random(args.seed ^ 0xd1e), stop_producers, stop_consumers,
                              args.ttl) if args.deadletter else None
        sampler = None
        stop_sampler = threading.Event()
        if soaking:
            sampler = soak.Sampler(cluster, stop_sampler, started, args.sample_every)
            sampler.start()
        nem.start()
        prog.start()
        stop_faults.wait(args.seconds)
        stop_faults.set()
        stop_producers.set()
        nem.join(60)
        fw.heal()
        for n in cluster:
            n.resume()
            if not n.running():
                n.start()
        whole = nodes_mod.wait_joined(cluster, 60)
        faults_end = time.time()
        history.event("verify", "faults-ended", whole=whole)
        drain.set()
        stop_consumers.wait(args.drain)
        consumers_end = time.time()
        stop_consumers.set()
        for t in threads:
            t.join(15)
        stop_progress.set()
        if not args.quiet and sys.stderr.isatty():
            sys.stderr.write("\n")
        # Leave the garbage collection its time: the bound counts from the end
        # of the faults, not from the end of the drain.
        wait = faults_end + args.bound - time.time()
        if wait > 0:
            time.sleep(wait)
        stop_watch.set()
        for w in watchers:
            w.join(15)
        soak_result = None
        if sampler is not None:
            stop_sampler.set()
            sampler.join(30)
            # One last sample once the load and the faults are over and the
            # acknowledged jobs had their time to be collected.
            end_samples = len(sampler.samples)
            sampler.sample_all("end")
            soak_result = finish_soak(args, workdir, sampler, sampler.samples[end_samples:], spared, history,
                                      started, faults_end)
        final = {}
        for node in cluster:
            for jid, state in live_jobs(node).items():
                final.setdefault(jid, {})[node.name] = state
        res = checker.check(history.ops, nem.data_loss, faults_end, args.bound, final,
                            had_faults=bool(nem.faults_log), end_time=time.time(), down=nem.down,
                            faults=nem.faults_log, node_timeout=args.node_timeout / 1000.0,
                            fsync={n.name: (n.fsync if n.aof else None) for n in cluster},
                            consumers_end=consumers_end, cuts=nem.cuts)
        if dl is not None:
            deadletter.finish(dl, nem, res)
        crashed = []
        for node in cluster:
            if not node.running():
                crashed.append(node.name)
        return report(args, cluster, history, nem, res, whole, crashed, workdir, soak_result)
    finally:
        stop_faults.set()
        stop_producers.set()
        stop_consumers.set()
        stop_progress.set()
        stop_watch.set()
        stop_sampler.set()
        fw.heal()
        fw.teardown()
        for node in cluster:
            try:
                node.stop()
            except Exception:  # noqa: BLE001 - best effort at the end
                node.kill9()
        if power is not None:
            power.close()


def finish_soak(args, workdir, sampler, end_samples, spared, history, started, faults_end):
    """Writes the soak's samples, latencies and picture; returns (problems,
    text of its figures)."""
    out = args.out or workdir
    os.makedirs(out, exist_ok=True)
    latency = soak.latency_by_minute(history.ops, started)
    steady_from = min(300.0, args.seconds * 0.1)
    problems, figures = soak.check_growth(sampler.samples, spared, steady_from, end_samples)
    with open(os.path.join(out, "samples.json"), "w") as f:
        json.dump(sampler.samples, f, indent=0)
    with open(os.path.join(out, "latency.json"), "w") as f:
        json.dump(latency, f)
    png = os.path.join(out, "soak.png")
    err = soak.plot(png, sampler.samples, latency, faults_end - started,
                    "soak: %d nodes, %.0f s of faults, seed %d" % (args.nodes, args.seconds, args.seed))
    if err:
        problems.append("no picture: " + err)
    lines = ["soak (steady state from %.0f s; samples every %.0f s; spared from kills: %s)"
             % (steady_from, args.sample_every, ",".join(spared))]
    for name, start, last in figures:
        lines.append("  %s used_memory %.1f MiB at %.0f s -> %.1f MiB at the end; RSS %.1f -> %.1f MiB;"
                     " descriptors %s -> %s"
                     % (name, start["used"] / 2 ** 20, start["t"], (last["used"] or 0) / 2 ** 20,
                        (start["rss"] or 0) / 2 ** 20, (last["rss"] or 0) / 2 ** 20, start["fds"], last["fds"]))
    for cmd in ("ADDJOB", "ACKJOB"):
        rows = [r for r in latency.get(cmd, []) if r[0] * 60 < faults_end - started]
        if rows:
            p99s = sorted(r[3] for r in rows)
            lines.append("  %s p99 per minute: median %.1f ms, worst %.1f ms (minute %d); %d answered"
                         % (cmd, p99s[len(p99s) // 2] * 1000, p99s[-1] * 1000,
                            max(rows, key=lambda r: r[3])[0], sum(r[1] for r in rows)))
    lines.append("  picture %s; samples and latencies beside it" % png)
    return problems, "\n".join(lines)


def report(args, cluster, history, nem, res, whole, crashed, workdir, soak_result=None):
    broken = list(res.anomalies)
    if soak_result is not None:
        broken += [("soak", "-", text) for text in soak_result[0]]
    if nem.error:
        broken.append(("nemesis", "-", nem.error))
    if not whole:
        broken.append(("cluster", "-", "the nodes did not join again within 60 s after the faults"))
    for name in crashed:
        broken.append(("crash", "-", "node %s was not running at the end" % name))
    requests = sum(1 for d in history.ops if d["k"] == "op")
    conn_errors = sum(1 for d in history.ops if d["k"] == "op" and isinstance(d["r"], dict) and "conn-error" in d["r"])
    listings = sum(1 for d in history.ops if d["k"] == "scan")
    rows = [("requests", requests), ("connection errors (outcome unknown)", conn_errors),
            ("listings of acknowledged jobs", listings)]
    rows += list(res.counts.items())
    rows += [("kills", nem.counts["kills"]), ("restarts without data", nem.counts["restarts_without_data"]),
             ("power losses", nem.counts["power_losses"]),
             ("of them aimed at a rewrite's install", nem.counts["aimed_crashes"]),
             ("rewrites", nem.counts["rewrites"]),
             ("pauses", nem.counts["pauses"]),
             ("partitions", nem.counts["partitions"]), ("leaves", nem.counts["leaves"]),
             ("anomalies", len(broken))]
    width = max(len(k) for k, _ in rows)
    print("\nsummary (scenario %s, seed %d)" % (args.scenario, args.seed))
    for k, v in rows:
        print("  %-*s %8s" % (width, k, v))
    print("allowed by design (not counted as broken):")
    if res.allowed:
        for k, v in sorted(res.allowed.items()):
            print("  %-*s %8d" % (width + 20, k, v))
    else:
        print("  none seen")
    print("  (ASYNC jobs may be lost: their ADDJOB is answered before replication; a job may be lost when"
          " REPLICATE or more of its holders lose their data; FASTACK is best effort)")
    if res.excused:
        print("\njobs never delivered, excused because REPLICATE or more of their own holders lost their data"
              " after they were added (holders: the nodes the answering node listed right after the answer):")
        for jid, why in res.excused:
            print(" %s: %s" % (jid, why))
    if res.lost_acks:
        print("\nacknowledged jobs that came back after the acknowledgement was lost (allowed):")
        for jid, why in res.lost_acks[:3]:
            print(" %s: %s" % (jid, why))
            print(checker.job_story(history.ops, jid, nem.faults_log))
        if len(res.lost_acks) > 3:
            print(" ... and %d more" % (len(res.lost_acks) - 3))
    by_kind = {}
    for kind, jid, text in broken:
        by_kind.setdefault(kind, []).append((jid, text))
    for kind, items in sorted(by_kind.items()):
        print("\nBROKEN: %s (%d)" % (kind, len(items)))
        for jid, text in items[:10]:
            print(" %s: %s" % (jid, text))
            if jid != "-":
                print(checker.job_story(history.ops, jid, nem.faults_log))
        if len(items) > 10:
            print(" ... and %d more" % (len(items) - 10))
    if soak_result is not None:
        print("\n" + soak_result[1])
    hist_path = os.path.join(workdir, "history.jsonl")
    if broken or args.keep:
        history.dump(hist_path)
        print("\nhistory: %s; node directories kept under %s" % (hist_path, workdir))
    print("\nresult: %s" % ("OK, no promise broken" if not broken else "BROKEN promises: %d" % len(broken)),
          flush=True)
    return 0 if not broken else 1


def main(argv):
    args = parse(argv)
    if not os.path.exists(args.server):
        print("tarnex-verify: server binary %s not found (build it, or use --server)" % args.server,
              file=sys.stderr)
        return 2
    if args.scenario in ("partition", "mixed", "soak") and os.geteuid() != 0:
        print("tarnex-verify: partitions need nftables and root", file=sys.stderr)
        return 2
    created = args.workdir is None
    workdir = args.workdir or tempfile.mkdtemp(prefix="tarnex-verify-")
    os.makedirs(workdir, exist_ok=True)
    old = {s: signal.signal(s, _on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    code = 2
    try:
        code = run(args, workdir)
    except Interrupted as e:
        print("tarnex-verify: interrupted (%s); faults removed, nodes stopped" % e, file=sys.stderr)
        code = 130
    except (RuntimeError, resp.ConnError, OSError) as e:
        print("tarnex-verify: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        code = 2
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    # A soak without --out leaves its figures in the run's directory.
    if code == 0 and created and not args.keep and not (args.scenario == "soak" and not args.out):
        nodes_mod.remove_tree(workdir)
    return code
