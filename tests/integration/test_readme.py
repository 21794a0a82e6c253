"""The README's command blocks, run as a reader pastes them, with only ports
and directories changed: programs come from the build under test (build/ and
the bare program names mean its directory), 7711 and the other ports of the
examples become leased ports, /etc/tarnex/ and /var/lib/tarnex/ become
scratch directories. Every indented block of the README is either run here
or named in ELSEWHERE with the test that covers it, so a new block cannot
go untried."""

import fcntl
import json
import os
import re
import shlex
import signal
import subprocess
import urllib.request

import pytest

from conftest import BUS_PORT_OFFSET, LOCK_DIR, REPO_ROOT, PortLease, _port_free, server_binary
from tarnex_client import Client, ConnectionClosed, wait_until

README = REPO_ROOT / "README.md"

# Blocks run elsewhere, by the first words of their first line.
ELSEWHERE = {
    "make run": ".ci/run: make run and a PING in a brand-new root, make test in another",
    "make  ": "the build itself; .ci/run runs make asan",
    "ADDJOB ──>": "a figure, not commands",
    "ADDJOB q ... MAXDELIVERIES": "a figure, not commands; test_deadletter.py runs each path it shows",
    "make install": "tests/package builds the packages, installs them and runs the unit's commands",
    "sudo tools/verify/tarnex-verify": ".ci/run runs this scenario for 60 s; test_verify.py shorter ones",
    "make fuzz": ".ci/run runs every target for 30 s",
}


def readme_blocks():
    """(line number, text) of each block indented by four spaces."""
    blocks = []
    lines = README.read_text().split("\n")
    current = None
    for number, line in enumerate(lines, 1):
        if line.startswith("    ") and (current is not None or lines[number - 2].strip() == ""):
            if current is None:
                current = (number, [])
            current[1].append(line[4:])
        elif line.strip() == "" and current is not None and number < len(lines) and \
                lines[number].startswith("    "):
            current[1].append("")
        elif current is not None:
            blocks.append((current[0], "\n".join(current[1]).rstrip("\n") + "\n"))
            current = None
    if current is not None:
        blocks.append((current[0], "\n".join(current[1]) + "\n"))
    return blocks


def block(first_words):
    found = [text for _, text in readme_blocks() if text.startswith(first_words)]
    assert len(found) == 1, "README: %d blocks start with %r" % (len(found), first_words)
    return found[0]


def build_dir():
    return server_binary().resolve().parent


def substitute(text, changes):
    for old, new in changes:
        text = text.replace(old, str(new))
    return text


def sh(text, cwd, timeout=120, env=None, **changes):
    """Runs a block with bash, the build's programs first on the PATH and
    build/ meaning the build under test."""
    script = text.replace("build/", str(build_dir()) + "/")
    full_env = dict(os.environ, PATH="%s:%s" % (build_dir(), os.environ["PATH"]))
    full_env.update(env or {})
    return subprocess.run(["bash", "-e", "-c", script], cwd=cwd, env=full_env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture
def ports():
    leases = []

    def lease():
        leases.append(PortLease())
        return leases[-1].port
    yield lease
    for lease_ in leases:
        lease_.release()


@pytest.fixture
def background(tmp_path):
    """Starts a block's server lines as processes of their own; all are
    stopped at the end."""
    procs = []

    def start(command, cwd, port):
        argv = shlex.split(command)
        argv[0] = str(build_dir() / argv[0].split("/")[-1])
        proc = subprocess.Popen(argv, cwd=cwd, stdout=open(cwd / ("%d.log" % port), "w"),
                                stderr=subprocess.STDOUT)
        procs.append(proc)
        wait_until(lambda: proc.poll() is not None or _pings(port), 30)
        assert proc.poll() is None, (cwd / ("%d.log" % port)).read_text()
        return proc
    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def _pings(port):
    # A node shutting down may reset the connection instead of refusing it.
    try:
        return Client(port=port, timeout=2).call("PING") == "PONG"
    except (OSError, ConnectionClosed):
        return False


def _cluster_info(port):
    text = Client(port=port).call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


def _joined(ports_, n):
    return all(_cluster_info(p)["cluster_reachable_nodes"] == str(n - 1) for p in ports_)


def test_every_block_is_run_or_accounted_for():
    for number, text in readme_blocks():
        first = text.split("\n")[0]
        known = [k for k in list(ELSEWHERE) + RUN_HERE if first.startswith(k)]
        assert len(known) == 1, "README line %d: no test runs %r (add one, or say in ELSEWHERE which does)" % (
            number, first)


# The first words of the blocks run below.
RUN_HERE = [
    "tarnex-server /etc/tarnex/7711.conf",
    "ADDJOB myqueue",
    "tarnex-server --port 7711 --cluster-config-file",
    "make cluster",
    "openssl req -x509",
    "tls-port 7712",
    "build/tarnex-cli -p 7712 --tls",
    "# clients (leave tls-port out",
    "build/tarnex-benchmark",
    "build/tarnex-cli -p 7711 ADDJOB",
    "build/tarnex-dashboard",
    "tarnex-check-aof /var/lib/tarnex/7711/tarnex.aof",
    "user worker",
]


def test_block_configuration_file_copy(tmp_path, ports, background):
    port = ports()
    conf_dir = tmp_path / "etc"
    conf_dir.mkdir()
    sample = (REPO_ROOT / "tarnex.conf").read_text()
    assert re.search(r"^port 7711$", sample, re.M)
    (conf_dir / "7711.conf").write_text(sample.replace("\nport 7711\n", "\nport %d\n" % port))
    command = substitute(block("tarnex-server /etc/tarnex/7711.conf").strip(), [("/etc/tarnex/", "%s/" % conf_dir)])
    background(command, tmp_path, port)
    assert Client(port=port).call("CONFIG", "GET", "port") == [b"port", b"%d" % port]


def test_block_protocol_session(server):
    srv = server()
    client = srv.client()
    job_id = None
    for line in block("ADDJOB myqueue").strip().split("\n"):
        command, expected = [part.strip() for part in line.split("->")]
        args = shlex.split(command)
        if args[0] == "ACKJOB":
            args[1] = job_id
        reply = client.call(*args)
        if args[0] == "ADDJOB":
            assert expected.startswith("+T-") and reply.startswith("T-")
            job_id = str(reply)
        elif args[0] == "GETJOB":
            assert reply == [[b"myqueue", job_id.encode(), b"resize image 42"]]
        else:
            assert reply == int(expected.lstrip(":"))


def test_block_cluster_by_hand(tmp_path, ports, background):
    first, second = ports(), ports()
    lines = block("tarnex-server --port 7711 --cluster-config-file").strip().split("\n")
    changes = [("7711", first), ("7712", second)]
    background(substitute(lines[0], changes), tmp_path, first)
    background(substitute(lines[1], changes), tmp_path, second)
    meet = substitute(lines[2].split("(")[0], changes).split()
    assert lines[2].endswith("(sent to the first node)")
    assert Client(port=first).call(*meet) == "OK"
    wait_until(lambda: _joined([first, second], 2), 30)
    assert (tmp_path / ("nodes-%d.conf" % first)).exists()


def test_block_make_cluster(tmp_path):
    """make cluster builds the server and the CLI, then starts the nodes. The
    test checks the build steps with a dry run and runs the step the target
    ends with: building here would relink the server that the tests running
    beside this one start (the revision compiled in changes with the tree)."""
    lease = _port_run(3)
    try:
        first = lease[0].port
        text = block("make cluster")
        env = {"TARNEX_CLUSTER_DIR": str(tmp_path / "cluster"), "TARNEX_SERVER": str(server_binary()),
               "TARNEX_CLI": str(build_dir() / "tarnex-cli")}
        lines = [line.split("#")[0].strip() for line in text.strip().split("\n")]
        assert lines == ["make cluster", "scripts/cluster.sh status", "scripts/cluster.sh stop"]
        dry = sh("make -n --no-print-directory cluster PORT=%d" % first, REPO_ROOT)
        assert dry.returncode == 0, dry.stdout + dry.stderr
        steps = dry.stdout.strip().split("\n")
        assert "--target tarnex-server tarnex-cli" in steps[-2], steps
        assert steps[-1] == "bash scripts/cluster.sh start 3 %d" % first, steps
        start = steps[-1]
        try:
            started = sh(start, REPO_ROOT, timeout=600, env=env)
            assert started.returncode == 0, started.stdout + started.stderr
            assert "started 3 nodes on ports %d..%d" % (first, first + 2) in started.stdout
            assert _joined([first, first + 1, first + 2], 3)
            status = sh(lines[1], REPO_ROOT, env=env)
            assert status.stdout.split("\n")[:3] == ["%d: PONG" % (first + i) for i in range(3)]
        finally:
            stopped = sh(lines[2], REPO_ROOT, env=env)
        assert stopped.stdout.count("stopped node in") == 3
        wait_until(lambda: not any(_pings(first + i) for i in range(3)), 15)
    finally:
        for lease_ in lease:
            lease_.release()


def _port_run(n):
    """n leases of consecutive ports (make cluster takes the first)."""
    for _ in range(200):
        taken = [PortLease()]
        while len(taken) < n:
            lease = _lease_exact(taken[0].port + len(taken))
            if lease is None:
                break
            taken.append(lease)
        if len(taken) == n:
            return taken
        for lease in taken:
            lease.release()
    raise RuntimeError("no run of %d free ports" % n)


def _lease_exact(port):
    fd = os.open(LOCK_DIR / ("%d.lock" % port), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    if not (_port_free(port) and _port_free(port + BUS_PORT_OFFSET)):
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        return None
    lease = PortLease.__new__(PortLease)
    lease.port = port
    lease._fd = fd
    return lease


def _tls_files(tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    made = sh(block("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 365 "
                    "-subj /CN=tarnex-ca\nopenssl req -newkey rsa:2048 -nodes -keyout server.key"), certs)
    assert made.returncode == 0, made.stderr
    return certs


def test_block_tls_recipe(tmp_path, ports, background):
    """The certificates as the recipe makes them, the configuration as it
    reads, and the client line after it."""
    certs = _tls_files(tmp_path)
    plain, tls = ports(), ports()
    conf = substitute(block("tls-port 7712"), [("/etc/tarnex/", "%s/" % certs), ("7712", tls)])
    (tmp_path / "tls.conf").write_text(conf)
    background("tarnex-server %s --port %d" % (tmp_path / "tls.conf", plain), tmp_path, plain)
    cli = substitute(block("build/tarnex-cli -p 7712 --tls"), [("7712", tls)])
    answered = sh(cli, certs)
    assert answered.returncode == 0, answered.stderr
    assert answered.stdout.strip() == "PONG"


def test_block_cluster_certificates(tmp_path, ports, background):
    """The recipe's loop as written, then node1's configuration on two
    nodes (node2 with its own files): they join over TLS."""
    certs = tmp_path / "certs"
    certs.mkdir()
    recipe = [text for _, text in readme_blocks() if text.startswith("openssl req -x509") and "for n in" in text]
    assert len(recipe) == 1
    made = sh(recipe[0], certs)
    assert made.returncode == 0, made.stderr
    for name in ("node1", "node2", "node3"):
        assert (certs / (name + ".pem")).exists() and (certs / (name + ".key")).exists()
    text = block("# clients (leave tls-port out")
    nodes = []
    for name in ("node1", "node2"):
        plain, tls = ports(), ports()
        conf = substitute(text, [("/etc/tarnex/", "%s/" % certs), ("7712", tls), ("node1", name)])
        (tmp_path / (name + ".conf")).write_text(conf)
        (tmp_path / name).mkdir()
        background("tarnex-server %s --port %d" % (tmp_path / (name + ".conf"), plain), tmp_path / name, plain)
        nodes.append(plain)
    assert Client(port=nodes[0]).call("CLUSTER", "MEET", "127.0.0.1", str(nodes[1])) == "OK"
    wait_until(lambda: _joined(nodes, 2), 30)


def test_block_benchmark(server):
    srv = server()
    text = block("build/tarnex-benchmark")
    text = "\n".join(line.replace("build/tarnex-benchmark ", "build/tarnex-benchmark -p %d " % srv.port)
                     for line in text.strip().split("\n"))
    ran = sh(text, srv.dir, timeout=600)
    assert ran.returncode == 0, ran.stderr
    for workload in ("ping_inline", "addjob", "cycle"):
        assert re.search(r"^%s: [0-9.]+ requests per second" % workload, ran.stdout, re.M), ran.stdout
    # Each workload removed its jobs.
    assert srv.call("INFO", "jobs").decode().count("registered_jobs:0") == 1


def test_block_cli(server):
    srv = server()
    lines = [line for line in block("build/tarnex-cli -p 7711 ADDJOB").strip().split("\n")]
    added = sh(substitute(lines[0], [("7711", srv.port)]), srv.dir)
    assert re.fullmatch(r"T-\S+\n", added.stdout), added.stdout + added.stderr
    got = sh(substitute(lines[1], [("7711", srv.port)]), srv.dir)
    assert got.returncode == 0 and "my job" in got.stdout
    # The interactive line reads commands from its input when that is not a terminal.
    interactive = lines[2].split("#")[0].strip() + " -p %d" % srv.port
    piped = subprocess.run(["bash", "-c", interactive.replace("build/", str(build_dir()) + "/")],
                           input="PING\n", capture_output=True, text=True, timeout=30)
    assert piped.stdout.strip() == "PONG"
    stat = sh(lines[3].replace("build/tarnex-cli ", "build/tarnex-cli -p %d " % srv.port), srv.dir)
    assert stat.returncode == 0, stat.stderr
    assert json.loads(stat.stdout)["name"] == "myqueue"


def test_block_dashboard(server, ports):
    srv = server()
    web = ports()
    command = block("build/tarnex-dashboard").split("#")[0].strip()
    command = substitute(command, [("7711", srv.port)]) + " --port %d" % web
    argv = shlex.split(command.replace("build/", str(build_dir()) + "/"))
    log = srv.dir / "dashboard.log"
    proc = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    # Straight to the loopback address, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        def metrics():
            try:
                with opener.open("http://127.0.0.1:%d/metrics" % web, timeout=5) as r:
                    return r.read().decode()
            except OSError:
                return ""
        wait_until(lambda: proc.poll() is not None or "tarnex_up" in metrics(), 60,
                   message=lambda: "no tarnex_up in /metrics; dashboard said: %s" % log.read_text())
        assert proc.poll() is None, "the dashboard exited: %s" % log.read_text()
        with opener.open("http://127.0.0.1:%d/" % web, timeout=5) as page:
            assert page.status == 200
    finally:
        proc.terminate()
        proc.wait(timeout=15)


def test_block_check_aof(server, tmp_path):
    srv = server(appendonly=True, appendfsync="always")
    srv.call("ADDJOB", "q", "body", "0")
    command = substitute(block("tarnex-check-aof").strip(), [("/var/lib/tarnex/7711/", "%s/" % srv.dir)])
    checked = sh(command, tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_block_users(server):
    srv = server(config=block("user worker"))
    feeder = srv.client()
    assert feeder.call("AUTH", "feeder", "another-secret") == "OK"
    assert feeder.call("ADDJOB", "orders.new", "x", "0").startswith("T-")
    refused = feeder.call("ADDJOB", "payroll", "x", "0")
    assert str(refused).startswith("NOPERM"), refused
    worker = srv.client()
    assert worker.call("AUTH", "worker", "choose-a-secret") == "OK"
    assert worker.call("GETJOB", "NOHANG", "FROM", "orders.new")[0][2] == b"x"
