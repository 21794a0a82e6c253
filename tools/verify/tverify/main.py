"""The driver: options, the run, the summary."""

import argparse
import os
import random
import signal
import sys
import tempfile
import threading
import time

from . import checker, nemesis, nodes as nodes_mod, resp, workload

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))


class Interrupted(Exception):
    pass


def _on_signal(signum, _frame):
    raise Interrupted("signal %d" % signum)


def parse(argv):
    p = argparse.ArgumentParser(prog="tarnex-verify", description=__doc__)
    p.add_argument("--scenario", choices=nemesis.SCENARIOS, default="mixed")
    p.add_argument("--seconds", type=float, default=30.0, help="length of the faulty phase")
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
    a = p.parse_args(argv)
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
    hosts, port = nodes_mod.pick_addresses(args.nodes, rng)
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
    drain = threading.Event()
    acked = set()
    threads = []
    nem = None
    try:
        if args.scenario in ("partition", "mixed"):
            fw.setup()
        for node in cluster:
            node.start()
        nodes_mod.join(cluster)
        for node in cluster:
            info = nodes_mod.cluster_info(node)
            node.node_id = info.get("cluster_my_id")
        print("tarnex-verify: scenario %s, %d nodes (%s), %.0f s, seed %d, AOF on %s, directory %s"
              % (args.scenario, len(cluster), " ".join("%s=%s:%d" % (n.name, n.host, n.port) for n in cluster),
                 args.seconds, args.seed, ",".join(n.name + "(" + n.fsync + ")" for n in cluster if n.aof) or "none",
                 workdir), flush=True)
        producers = [workload.Producer("p%d" % i, cluster, history, random.Random(rng.random()),
                                       stop_producers, args.ttl) for i in range(args.producers)]
        consumers = [workload.Consumer("c%d" % i, cluster, history, random.Random(rng.random()),
                                       stop_consumers, drain, acked) for i in range(args.consumers)]
        nem = nemesis.Nemesis(args.scenario, cluster, fw, history, random.Random(rng.random()), stop_faults,
                              power_loss=power)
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
        final = {}
        for node in cluster:
            for jid, state in live_jobs(node).items():
                final.setdefault(jid, {})[node.name] = state
        res = checker.check(history.ops, nem.data_loss, faults_end, args.bound, final,
                            had_faults=bool(nem.faults_log), end_time=time.time(), down=nem.down,
                            faults=nem.faults_log, node_timeout=args.node_timeout / 1000.0,
                            fsync={n.name: (n.fsync if n.aof else None) for n in cluster})
        crashed = []
        for node in cluster:
            if not node.running():
                crashed.append(node.name)
        return report(args, cluster, history, nem, res, whole, crashed, workdir)
    finally:
        stop_faults.set()
        stop_producers.set()
        stop_consumers.set()
        stop_progress.set()
        stop_watch.set()
        fw.heal()
        fw.teardown()
        for node in cluster:
            try:
                node.stop()
            except Exception:  # noqa: BLE001 - best effort at the end
                node.kill9()
        if power is not None:
            power.close()


def report(args, cluster, history, nem, res, whole, crashed, workdir):
    broken = list(res.anomalies)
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
             ("power losses", nem.counts["power_losses"]), ("rewrites", nem.counts["rewrites"]),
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
    if args.scenario in ("partition", "mixed") and os.geteuid() != 0:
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
    if code == 0 and created and not args.keep:
        nodes_mod.remove_tree(workdir)
    return code
