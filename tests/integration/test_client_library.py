"""The C++ client library against real servers, through its test driver
(build/tarnex-client-driver): the typed calls and their errors, AUTH on
every connect, and a producer and a worker moving 10,000 jobs through a
3-node cluster while the node they use is killed and restarted."""

import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import REPO_ROOT, server_binary
from tarnex_client import Status


def driver_binary():
    beside = server_binary().parent / "tarnex-client-driver"
    return beside if beside.exists() else REPO_ROOT / "build" / "tarnex-client-driver"


def run_driver(*args, timeout=60):
    return subprocess.run([str(driver_binary()), *args], capture_output=True, text=True, timeout=timeout)


def test_typed_calls_answer_values_and_typed_errors(server):
    srv = server()
    r = run_driver("typed", "%s:%d" % (srv.host, srv.port))
    assert r.returncode == 0 and "FAIL" not in r.stdout, r.stdout + r.stderr


def test_auth_on_every_connect_and_a_refused_password(server):
    srv = server()
    assert srv.call("CONFIG", "SET", "requirepass", "s3cret") == Status("OK")
    r = run_driver("auth", "%s:%d" % (srv.host, srv.port), "s3cret")
    assert r.returncode == 0 and "FAIL" not in r.stdout, r.stdout + r.stderr


def test_consumer_mode_moves_to_the_node_producing_the_jobs(cluster):
    a, b = cluster(2)
    r = run_driver("consumer", "%s:%d" % (a.host, a.port), "%s:%d" % (b.host, b.port), timeout=90)
    assert r.returncode == 0 and "FAIL" not in r.stdout, r.stdout + r.stderr


def test_jobs_move_through_a_cluster_while_a_node_is_killed_and_restarted(cluster):
    nodes = cluster(3)
    seeds = ",".join("%s:%d" % (n.host, n.port) for n in nodes)
    proc = subprocess.Popen([str(driver_binary()), "move", "10000", seeds], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()

    def produced():
        done = [int(l.split()[1]) for l in list(lines) if l.startswith("produced ")]
        return max(done, default=0)

    def wait_for(cond, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not cond():
            assert proc.poll() is None or cond(), "driver ended early: %r %s" % (lines, proc.stderr.read())
            assert time.monotonic() < deadline, "%s: %r" % (what, lines[-3:])
            time.sleep(0.05)

    try:
        # The first seed is the node both clients start on.
        wait_for(lambda: produced() >= 2000, "2000 jobs produced")
        nodes[0].kill9()
        wait_for(lambda: produced() >= 5000, "5000 jobs produced with a node down")
        nodes[0].start()
        proc.wait(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(5)
    assert proc.returncode == 0, "".join(lines) + proc.stderr.read()
    done = [l for l in lines if l.startswith("done ")]
    assert done, lines
    fields = dict(kv.split("=") for kv in done[0].split()[1:])
    assert int(fields["produced"]) == 10000
    # The driver ends only once every produced job was processed.
    assert int(fields["processed"]) >= 10000
    # The kill cut connections, which both clients got over.
    assert int(fields["producer_errors"]) + int(fields["worker_errors"]) >= 1
