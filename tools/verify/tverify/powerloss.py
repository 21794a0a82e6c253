"""Simulated power loss for nodes that run with the recorder preloaded
(tools/verify/powerloss): at a crash the node's process group is killed and
its append-only files are rebuilt from what the record says was durable.

Durable means: file bytes made so by an fsync or fdatasync of that file;
a name (creation, rename, removal) made so by an fsync of the directory. A
file whose name is not durable is gone; a name keeps pointing at the file
it named at the last directory sync, with that file's durable bytes."""

import os
import re
import signal
import time

# A crash aimed at a rewrite's install lands in this pause, which the
# recorder makes after the rename and before the directory sync.
RENAME_STALL_MS = 300
_INSTALL_RE = re.compile(rb"(?:^|\n)R \S+ tarnex\.aof\n")


def default_library(repo_root):
    for d in ("build", "build-fix"):
        p = os.path.join(repo_root, d, "tarnex-powerloss.so")
        if os.path.exists(p):
            return p
    return os.path.join(repo_root, "build", "tarnex-powerloss.so")


class _File:
    __slots__ = ("durable",)

    def __init__(self, data=b""):
        self.durable = data


def _aof_files(directory):
    return [n for n in os.listdir(directory) if n.endswith(".aof")
            and os.path.isfile(os.path.join(directory, n))]


def replay(record, initial):
    """Durable names -> bytes after the events of record (bytes), starting
    from initial: {name: (inode, bytes)}, all durable."""
    inodes = {}
    current = {}
    for name, (ino, data) in initial.items():
        f = _File(data)
        inodes[ino] = f
        current[name] = f
    durable = dict(current)
    i = 0
    n = len(record)
    while i < n:
        j = record.find(b"\n", i)
        if j < 0:
            break                     # a record cut short by the crash
        words = record[i:j].split(b" ")
        i = j + 1
        kind = words[0]
        if kind == b"C" and len(words) == 3:
            f = _File()
            inodes[int(words[1])] = f
            current[words[2].decode()] = f
        elif kind == b"S" and len(words) == 4:
            ino, off, length = int(words[1]), int(words[2]), int(words[3])
            if i + length > n:
                break
            data = record[i:i + length]
            i += length
            f = inodes.get(ino)
            if f is None:
                f = inodes[ino] = _File()
            if off <= len(f.durable):
                f.durable = f.durable[:off] + data
        elif kind == b"R" and len(words) == 3:
            src, dst = words[1].decode(), words[2].decode()
            if src in current:
                current[dst] = current.pop(src)
        elif kind == b"U" and len(words) == 2:
            current.pop(words[1].decode(), None)
        elif kind == b"D":
            durable = dict(current)
    return {name: f.durable for name, f in durable.items()}


class PowerLoss:
    def __init__(self, library):
        if not os.path.exists(library):
            raise RuntimeError("power-loss library %s not found (build the tarnex-powerloss target)" % library)
        self.library = library
        self.initial = {}

    def attach(self, node):
        node.preload = self.library
        node.preload_env = {"TARNEX_PL_DIR": os.path.realpath(node.dir),
                            "TARNEX_PL_LOG": self._log(node),
                            "TARNEX_PL_RENAME_STALL_MS": str(RENAME_STALL_MS)}
        old_start = node.start

        def start(*a, **kw):
            self._snapshot(node)
            return old_start(*a, **kw)
        node.start = start

    def _log(self, node):
        return os.path.join(node.dir, "powerloss.record")

    def _snapshot(self, node):
        state = {}
        for name in _aof_files(node.dir):
            path = os.path.join(node.dir, name)
            with open(path, "rb") as f:
                state[name] = (os.fstat(f.fileno()).st_ino, f.read())
        self.initial[node.name] = state
        with open(self._log(node), "wb"):
            pass

    def record_size(self, node):
        try:
            return os.path.getsize(self._log(node))
        except OSError:
            return 0

    def wait_install(self, node, since, timeout):
        """Waits until the record shows a file renamed onto the AOF's name
        after offset `since`; True when it does within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self._log(node), "rb") as f:
                f.seek(max(0, since - 1))
                if _INSTALL_RE.search(f.read()):
                    return True
            time.sleep(0.002)
        return False

    def crash(self, node):
        """Kills the node and its rewrite child at once, then keeps only what
        was durable."""
        if node.running():
            try:
                os.killpg(node.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if node.proc is not None:
            node.proc.wait()
        node.paused = False
        with open(self._log(node), "rb") as f:
            record = f.read()
        kept = replay(record, self.initial.get(node.name, {}))
        for name in _aof_files(node.dir):
            os.unlink(os.path.join(node.dir, name))
        for name, data in kept.items():
            with open(os.path.join(node.dir, name), "wb") as f:
                f.write(data)
        return kept

    def close(self):
        pass
