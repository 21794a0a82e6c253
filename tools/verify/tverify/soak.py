"""The long run: samples each node's memory and open descriptors while the
load and the faults go on, computes the latency of the requests minute by
minute from the history, checks that nothing grew without bound, and draws
the whole run as one picture.

Nodes the nemesis may kill start from nothing at each restart, so growth is
judged on the nodes it spares (they are paused, cut off and made to leave,
but never killed): their process lives through the whole run."""

import os
import threading
import time

from . import resp

# Growth allowed from the start of the steady state to the end of the run:
# a fraction of the start plus a constant, so that small nodes are not held
# to a bound tighter than the allocator's own granularity.
MEMORY_FACTOR = 1.25
MEMORY_SLACK = 8 << 20
RSS_SLACK = 32 << 20
FD_SLACK = 8

LATENCY_COMMANDS = ("ADDJOB", "ACKJOB", "GETJOB")


def _info_field(text, name):
    for line in text.split("\r\n"):
        if line.startswith(name + ":"):
            try:
                return int(line.split(":", 1)[1])
            except ValueError:
                return None
    return None


def proc_rss(pid):
    """Resident set size of a process in bytes, from /proc, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def proc_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class Sampler(threading.Thread):
    """Every `period` seconds, one sample per node: the allocator's
    used_memory (INFO memory), the process's RSS and its open descriptors
    (/proc), with the process ID so restarts show."""

    def __init__(self, cluster, stop, started, period):
        super().__init__(name="soak-sampler", daemon=True)
        self.cluster = cluster
        self.stop_event = stop
        self.started = started
        self.period = period
        self.samples = []      # dicts: t (seconds since start), node, pid, used, rss, fds

    def sample_all(self, phase):
        now = time.time()
        for node in self.cluster:
            proc = node.proc
            if proc is None or proc.poll() is not None:
                continue
            used = None
            if not node.paused:
                try:
                    info = node.call("INFO", "memory", timeout=2.0)
                    if isinstance(info, bytes):
                        used = _info_field(info.decode(errors="replace"), "used_memory")
                except resp.ConnError:
                    pass
            self.samples.append({"t": now - self.started, "node": node.name, "pid": proc.pid,
                                 "used": used, "rss": proc_rss(proc.pid), "fds": proc_fds(proc.pid),
                                 "phase": phase})

    def run(self):
        self.sample_all("load")
        while not self.stop_event.wait(self.period):
            self.sample_all("load")


def latency_by_minute(history, started, width=60.0):
    """{command: [(minute, count, p50, p99)]} over the answered requests of
    the history (seconds), minute counted from `started`."""
    buckets = {c: {} for c in LATENCY_COMMANDS}
    for d in history:
        if d.get("k") != "op":
            continue
        cmd = str(d["a"][0]).upper()
        b = buckets.get(cmd)
        if b is None or (isinstance(d["r"], dict) and "conn-error" in d["r"]):
            continue
        b.setdefault(int((d["t0"] - started) // width), []).append(d["t1"] - d["t0"])
    out = {}
    for cmd, b in buckets.items():
        rows = []
        for minute in sorted(b):
            v = sorted(b[minute])
            rows.append((minute, len(v), v[len(v) // 2], v[min(len(v) - 1, int(len(v) * 0.99))]))
        out[cmd] = rows
    return out


def check_growth(samples, spared, steady_from, end_samples):
    """Problems (strings) with memory or descriptors of the spared nodes:
    the last sample of each, taken once the load and the faults were over,
    against the first sample of the steady state, of the same process."""
    problems = []
    figures = []
    for name in spared:
        mine = [s for s in samples if s["node"] == name]
        end = [s for s in end_samples if s["node"] == name]
        if not mine or not end:
            problems.append("%s: no samples" % name)
            continue
        last = end[-1]
        start = next((s for s in mine if s["t"] >= steady_from and s["pid"] == last["pid"]
                      and s["used"] is not None), None)
        if start is None:
            problems.append("%s: no sample of the steady state from the process alive at the end" % name)
            continue
        figures.append((name, start, last))
        if last["used"] is not None and last["used"] > start["used"] * MEMORY_FACTOR + MEMORY_SLACK:
            problems.append("%s: used_memory grew from %d at %.0f s to %d at the end"
                            % (name, start["used"], start["t"], last["used"]))
        if start["rss"] and last["rss"] and last["rss"] > start["rss"] * MEMORY_FACTOR + RSS_SLACK:
            problems.append("%s: RSS grew from %d at %.0f s to %d at the end"
                            % (name, start["rss"], start["t"], last["rss"]))
        if start["fds"] is not None and last["fds"] is not None and last["fds"] > start["fds"] + FD_SLACK:
            problems.append("%s: open descriptors grew from %d at %.0f s to %d at the end"
                            % (name, start["fds"], start["t"], last["fds"]))
    return problems, figures


def plot(path, samples, latency, faults_end_s, title):
    """One PNG: p50 and p99 latency per minute of ADDJOB and ACKJOB (log
    scale), requests per minute, used_memory and RSS per node, and open
    descriptors per node. Needs matplotlib; returns an error text or None."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        return "matplotlib is not installed (%s)" % e
    fig, axes = plt.subplots(4, 1, figsize=(11, 13), sharex=True)
    ax = axes[0]
    colors = {"ADDJOB": "tab:blue", "ACKJOB": "tab:green", "GETJOB": "tab:gray"}
    for cmd in ("ADDJOB", "ACKJOB"):
        rows = latency.get(cmd, [])
        if not rows:
            continue
        xs = [m + 0.5 for m, _, _, _ in rows]
        ax.plot(xs, [p99 * 1000 for _, _, _, p99 in rows], color=colors[cmd], label=cmd + " p99")
        ax.plot(xs, [p50 * 1000 for _, _, p50, _ in rows], color=colors[cmd], linestyle="--",
                label=cmd + " p50")
    ax.set_yscale("log")
    ax.set_ylabel("latency (ms)")
    ax.legend(loc="upper right", fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    ax.set_title(title)
    ax = axes[1]
    for cmd in LATENCY_COMMANDS:
        rows = latency.get(cmd, [])
        if rows:
            ax.plot([m + 0.5 for m, _, _, _ in rows], [n for _, n, _, _ in rows], color=colors[cmd], label=cmd)
    ax.set_ylabel("answered requests / minute")
    ax.legend(loc="upper right", fontsize=8)
    ax.grid(True, alpha=0.3)
    names = sorted({s["node"] for s in samples})
    for ax, key, label, scale in ((axes[2], "used", "memory (MiB): used_memory solid, RSS dotted", 1 << 20),
                                  (axes[3], "fds", "open descriptors", 1)):
        for i, name in enumerate(names):
            mine = [s for s in samples if s["node"] == name and s[key] is not None]
            color = "C%d" % i
            ax.plot([s["t"] / 60 for s in mine], [s[key] / scale for s in mine], color=color, marker=".",
                    label=name)
            if key == "used":
                rss = [s for s in samples if s["node"] == name and s["rss"] is not None]
                ax.plot([s["t"] / 60 for s in rss], [s["rss"] / scale for s in rss], color=color,
                        linestyle=":")
        ax.set_ylabel(label)
        ax.legend(loc="upper left", fontsize=8, ncol=len(names))
        ax.grid(True, alpha=0.3)
    for ax in axes:
        ax.axvline(faults_end_s / 60, color="black", linewidth=0.8, alpha=0.6)
    axes[-1].set_xlabel("minutes since the load started (vertical line: end of the faults)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return None
