#!/usr/bin/python3
"""Plants each fault of tools/verify/mutants/*.mutant in a scratch copy of
the tree, builds it, runs the scenario that should catch it with fixed
seeds, and fails unless every mutant is caught with every seed.

A mutant file holds `# ` lines saying which promise it breaks, then
    file: src/x.cpp        the file to change
  then one or more edits, applied in order:
    after: TEXT            (optional) the search starts below the line TEXT
    find: TEXT             the line to replace (the first one below `after`,
                           or the only one in the file), compared without the
                           leading and trailing blanks, so that edits
                           elsewhere in the file do not stale the mutant
    replace: TEXT          what goes in its place (the indentation is kept)
    run: ARGS              tarnex-verify options for the run (no --seed)
    expect: KIND ...       broken-promise kinds that count as caught
A mutant whose text is no longer found fails the run: it must be updated.

    tools/verify/mutants/run.py [--short] [--check] [--jobs N] [--keep] [NAME ...]
--short runs one seed and the shorter `short:` options when a mutant gives
them."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
VERIFY = os.path.join(REPO, "tools", "verify", "tarnex-verify")
SEEDS = (101, 202, 303)


class Mutant:
    def __init__(self, path):
        self.name = os.path.basename(path)[:-len(".mutant")]
        self.promise = []
        self.fields = {}
        self.edits = []          # [after or None, find, replace]
        after = None
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("#"):
                    self.promise.append(line.lstrip("# ").strip())
                elif ":" in line:
                    k, v = line.split(":", 1)
                    k, v = k.strip(), v.strip()
                    if k == "after":
                        after = v
                    elif k == "find":
                        self.edits.append([after, v, None])
                        after = None
                    elif k == "replace" and self.edits:
                        self.edits[-1][2] = v
                    else:
                        self.fields[k] = v
        for k in ("file", "run", "expect"):
            if k not in self.fields:
                raise SystemExit("%s: no '%s:' line" % (path, k))
        if not self.edits or any(e[2] is None for e in self.edits):
            raise SystemExit("%s: each 'find:' needs its 'replace:'" % path)
        self.expect = self.fields["expect"].split()

    def apply(self, tree):
        """Writes the planted lines into tree; returns the original text.
        Several edits of one mutant apply in order to the same file."""
        path = os.path.join(tree, self.fields["file"])
        with open(path) as f:
            text = f.read()
        lines = text.split("\n")
        for after, find, replace in self.edits:
            start = 0
            if after is not None:
                anchors = [i for i, l in enumerate(lines) if l.strip() == after]
                if len(anchors) != 1:
                    raise RuntimeError("%s: the 'after' line is found %d times in %s"
                                       % (self.name, len(anchors), self.fields["file"]))
                start = anchors[0] + 1
            hits = [i for i in range(start, len(lines)) if lines[i].strip() == find]
            if not hits or (after is None and len(hits) != 1):
                raise RuntimeError("%s: the 'find' line %r is found %d times in %s"
                                   % (self.name, find, len(hits), self.fields["file"]))
            i = hits[0]
            indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
            lines[i] = indent + replace
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return path, text


def copy_tree(dst):
    files = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           check=True, capture_output=True).stdout.split(b"\0")
    for rel in files:
        if not rel:
            continue
        rel = rel.decode()
        src = os.path.join(REPO, rel)
        if not os.path.isfile(src):
            continue
        os.makedirs(os.path.dirname(os.path.join(dst, rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(dst, rel))


def build(tree, log):
    jobs = str(max(2, (os.cpu_count() or 4) // 2))
    if not os.path.exists(os.path.join(tree, "build", "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", tree, "-B", os.path.join(tree, "build"), "-DTARNEX_SANITIZE=OFF",
                        "-DTARNEX_TESTS=OFF"], check=True, stdout=log, stderr=subprocess.STDOUT)
    p = subprocess.run(["cmake", "--build", os.path.join(tree, "build"), "-j", jobs, "--target", "tarnex-server",
                        "tarnex-powerloss"], stdout=log, stderr=subprocess.STDOUT)
    return p.returncode == 0


def run_one(mutant, binary, preload, seed, short, logdir):
    args = (mutant.fields.get("short") if short else None) or mutant.fields["run"]
    cmd = [sys.executable if sys.executable else "/usr/bin/python3", VERIFY] + args.split() + \
        ["--seed", str(seed), "--server", binary, "--preload", preload, "--quiet",
         "--workdir", os.path.join(logdir, "runs", "%s-%d" % (mutant.name, seed))]
    log = os.path.join(logdir, "%s-%d.log" % (mutant.name, seed))
    with open(log, "w") as f:
        f.write(" ".join(cmd) + "\n")
        f.flush()
        p = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, timeout=1800)
    with open(log) as f:
        out = f.read()
    kinds = re.findall(r"^BROKEN: (\S+) \(", out, re.M)
    caught = [k for k in kinds if k in mutant.expect]
    return seed, p.returncode, kinds, caught, log


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("names", nargs="*")
    ap.add_argument("--short", action="store_true", help="one seed, the shorter runs")
    ap.add_argument("--jobs", type=int, default=3, help="runs at once")
    ap.add_argument("--keep", action="store_true", help="keep the scratch tree and logs")
    ap.add_argument("--check", action="store_true", help="only check that every mutant still applies")
    a = ap.parse_args(argv)
    mutants = [Mutant(os.path.join(HERE, n)) for n in sorted(os.listdir(HERE)) if n.endswith(".mutant")]
    if a.names:
        mutants = [m for m in mutants if m.name in a.names]
    seeds = SEEDS[:1] if a.short else SEEDS
    if a.check:
        bad = 0
        for m in mutants:
            with tempfile.TemporaryDirectory() as d:
                os.makedirs(os.path.dirname(os.path.join(d, m.fields["file"])), exist_ok=True)
                shutil.copy2(os.path.join(REPO, m.fields["file"]), os.path.join(d, m.fields["file"]))
                try:
                    m.apply(d)
                    print("%-36s applies to %s" % (m.name, m.fields["file"]))
                except RuntimeError as e:
                    print("STALE: %s" % e)
                    bad += 1
        return 1 if bad else 0
    scratch = tempfile.mkdtemp(prefix="tarnex-mutants-")
    tree = os.path.join(scratch, "tree")
    bins = os.path.join(scratch, "bin")
    os.makedirs(bins)
    failed = []
    try:
        copy_tree(tree)
        with open(os.path.join(scratch, "build.log"), "w") as log:
            if not build(tree, log):
                raise SystemExit("the unchanged tree does not build: see %s/build.log" % scratch)
            preload = os.path.join(tree, "build", "tarnex-powerloss.so")
            for m in mutants:
                path, original = m.apply(tree)
                try:
                    ok = build(tree, log)
                finally:
                    with open(path, "w") as f:
                        f.write(original)
                if not ok:
                    raise SystemExit("mutant %s does not build: see %s/build.log" % (m.name, scratch))
                shutil.copy2(os.path.join(tree, "build", "tarnex-server"), os.path.join(bins, m.name))
                print("built %s" % m.name, flush=True)
        results = {}
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            futs = {pool.submit(run_one, m, os.path.join(bins, m.name), preload, s, a.short, scratch): m
                    for m in mutants for s in seeds}
            for fut in concurrent.futures.as_completed(futs):
                m = futs[fut]
                seed, rc, kinds, caught, log = fut.result()
                results.setdefault(m.name, []).append((seed, rc, kinds, caught, log))
                print("%-28s seed %d: %s" % (m.name, seed, ("caught by " + ",".join(sorted(set(caught))))
                                               if caught else "MISSED (exit %d, broken: %s) %s"
                                               % (rc, ",".join(kinds) or "none", log)), flush=True)
        print("\n| mutant | promise it breaks | caught by | seeds |\n|---|---|---|---|")
        for m in mutants:
            rows = sorted(results[m.name])
            got = [r for r in rows if r[3]]
            by = sorted({k for r in got for k in r[3]})
            print("| %s | %s | %s | %d of %d (%s) |" % (m.name, " ".join(m.promise), ", ".join(by) or "-",
                                                          len(got), len(rows), " ".join(str(r[0]) for r in got)))
            if len(got) != len(rows):
                failed.append(m.name)
    finally:
        if failed or a.keep:
            print("\nscratch tree and logs kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    if failed:
        print("\nNOT CAUGHT with every seed: %s" % ", ".join(failed))
        return 1
    print("\nevery mutant caught with every seed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
