"""The Node.js client package (clients/node): its own test suite run with
`node --test` against servers started here (the cluster's nodes with TLS
ports beside their plain ones), and a producer and a worker
moving 10,000 jobs through a cluster while a node is killed and restarted."""

import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from certs import certs, named_certs, tls_nodes  # noqa: F401 (fixtures)
from tarnex_client import wait_until

REPO_ROOT = Path(__file__).resolve().parents[2]
NODE_CLIENT = REPO_ROOT / "clients" / "node"
NODE = shutil.which("node") or shutil.which("nodejs")

pytestmark = pytest.mark.skipif(
    NODE is None, reason="node is not installed (scripts/deps.sh installs Debian's nodejs)")


def addr(srv):
    return "%s:%d" % (srv.host, srv.port)


def password_server(server, password):
    srv = server(wait=False, requirepass=password)

    def answers():
        try:
            return srv.call("PING") is not None
        except OSError:
            return False

    wait_until(answers, 10)
    return srv


def test_node_client_suite(server, tls_nodes, named_certs):
    single = server()
    auth = password_server(server, "n0de-secret")
    nodes = tls_nodes(3, cluster_node_timeout=2000, tls_auth_clients="yes")
    env = dict(os.environ,
               TARNEX_TEST_NODE=addr(single),
               TARNEX_TEST_AUTH_NODE=addr(auth),
               TARNEX_TEST_PASSWORD="n0de-secret",
               TARNEX_TEST_CLUSTER=",".join(addr(s) for s in nodes),
               TARNEX_TEST_TLS_CLUSTER=",".join("%s:%d" % (s.host, s.tls_port) for s in nodes),
               TARNEX_TEST_TLS_CERTS=str(named_certs))
    proc = subprocess.Popen([NODE, "--test", "test/"], cwd=NODE_CLIENT, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        pytest.fail("node --test did not finish within 180 s:\n" + out.decode(errors="replace"))
    out = out.decode(errors="replace")
    assert proc.returncode == 0, out
    assert "# fail 0" in out and "# skipped 0" in out, out
    passed = re.search(r"^# pass (\d+)$", out, re.M)
    assert passed and int(passed.group(1)) > 0, out


LOAD_JOBS = 10000


def test_ten_thousand_jobs_survive_a_node_kill_and_restart(cluster):
    nodes = cluster(3, cluster_node_timeout=1000)
    seeds = ",".join(addr(s) for s in nodes)
    proc = subprocess.Popen([NODE, str(Path(__file__).with_name("node_load.mjs")), seeds, str(LOAD_JOBS)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(l.decode().rstrip() for l in proc.stdout),
                              daemon=True)
    reader.start()
    try:
        connected = wait_until(lambda: next((l for l in lines if l.startswith("connected ")), None), 20)
        victim = next((s for s in nodes if addr(s) == connected.split()[1]), nodes[0])

        def produced():
            counts = [int(l.split()[1]) for l in lines if l.startswith("produced ")]
            return counts and counts[-1] >= LOAD_JOBS // 3

        wait_until(lambda: produced() or proc.poll() is not None, 30)
        victim.kill9()
        time.sleep(1.0)
        victim.start()
        proc.wait(90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(5)
    assert proc.returncode == 0, "\n".join(lines[-30:])
    assert "processed %d" % LOAD_JOBS in lines, "\n".join(lines[-30:])
