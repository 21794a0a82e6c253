"""tarnex-dashboard against real clusters: /metrics checked by a strict
parser of the text exposition format, /api/state, the password kept out of
everything it serves, and the web page end to end in Chromium."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO_ROOT, PortLease, server_binary
from tarnex_client import ReplyError, wait_until

DASHBOARD_DIR = REPO_ROOT / "dashboard"


def dashboard_binary():
    path = server_binary().parent / "tarnex-dashboard"
    assert path.exists(), "%s is not built (make deps installs its libraries and npm)" % path
    return path


class Dashboard:
    def __init__(self, nodes, *extra, interval="0.3"):
        # A leased port: an ephemeral one, free a moment ago, may be taken by
        # any outgoing connection of the tests running beside this one.
        self._lease = PortLease()
        self.port = self._lease.port
        self.url = "http://127.0.0.1:%d/" % self.port
        args = [str(dashboard_binary()), "--nodes", ",".join("%s:%d" % (n.host, n.port) for n in nodes),
                "--port", str(self.port), "--interval", interval, *extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_until(self._serving, 15, message="the dashboard did not start serving")

    def _serving(self):
        if self.proc.poll() is not None:
            raise AssertionError("the dashboard exited: %s" % self.proc.stdout.read().decode())
        try:
            self.get("api/state")
            return True
        except OSError:
            return False

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as r:
            return r.read().decode()

    def state(self):
        return json.loads(self.get("api/state"))

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        assert self.proc.returncode == 0, out.decode()
        return out.decode()


def test_a_taken_port_is_refused_and_a_port_in_time_wait_is_not(server, dashboard):
    srv = server()
    d = dashboard([srv])
    # A second dashboard on the same port must fail, not share it.
    second = subprocess.run([str(dashboard_binary()), "--nodes", "%s:%d" % (srv.host, srv.port),
                             "--port", str(d.port)], capture_output=True, text=True, timeout=15)
    assert second.returncode == 1 and "can't listen on 127.0.0.1:%d" % d.port in second.stderr
    # The port's connections closed by the dashboard stay in TIME_WAIT; a
    # new dashboard binds over them, as the server binds its own port.
    d.get("api/state")
    d.close()
    again = subprocess.Popen([str(dashboard_binary()), "--nodes", "%s:%d" % (srv.host, srv.port),
                              "--port", str(d.port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: again.poll() is not None or _answers(d.port), 15)
        assert again.poll() is None, again.stdout.read().decode()
    finally:
        again.terminate()
        again.wait(timeout=10)


def _answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=5):
            return True
    except OSError:
        return False


@pytest.fixture
def dashboard():
    made = []

    def start(nodes, *extra, **kw):
        d = Dashboard(nodes, *extra, **kw)
        made.append(d)
        return d

    yield start
    for d in made:
        if d.proc.poll() is None:
            d.close()
        d._lease.release()


# --- a strict reader of the text exposition format -------------------------

METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*$")
SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def parse_exposition(text):
    """Returns {family: {"type", "help", "samples": [(labels dict, value)]}};
    fails on anything the format does not allow: a sample before its TYPE,
    a TYPE after samples, a family split in two, a repeated series, a bad
    name, label, escape or value, a counter not ending in _total."""
    assert text.endswith("\n"), "the exposition must end with a newline"
    families, order, current = {}, [], None
    for n, line in enumerate(text.split("\n")[:-1], 1):
        where = "line %d: %r" % (n, line)
        assert line, "empty line " + where
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            kind, name, rest = line[2:6], *line[7:].split(" ", 1)
            assert METRIC_NAME.match(name), where
            fam = families.setdefault(name, {"type": None, "help": None, "samples": []})
            if name != current:
                assert name not in order, "family %s split in two, %s" % (name, where)
                order.append(name)
                current = name
            assert not fam["samples"], "%s after samples, %s" % (kind, where)
            if kind == "TYPE":
                assert fam["type"] is None, where
                assert rest in ("counter", "gauge", "histogram", "summary", "untyped"), where
                fam["type"] = rest
            else:
                assert fam["help"] is None and rest, where
                fam["help"] = rest
            continue
        assert not line.startswith("#"), "stray comment " + where
        m = SAMPLE.match(line)
        assert m, "bad sample " + where
        name, _, labels_text, value = m.groups()
        assert name == current and families[name]["type"], "sample outside its family, " + where
        labels = {}
        rest = labels_text or ""
        while rest:
            lm = LABEL.match(rest)
            assert lm, "bad labels " + where
            key, val = lm.group(1), lm.group(2)
            assert key not in labels, where
            labels[key] = val
            rest = rest[lm.end():]
        if value not in ("NaN", "+Inf", "-Inf"):
            float(value)
        series = tuple(sorted(labels.items()))
        assert series not in [tuple(sorted(l.items())) for l, _ in families[name]["samples"]], \
            "repeated series " + where
        families[name]["samples"].append((labels, float(value)))
    for name, fam in families.items():
        assert fam["type"] and fam["help"], "%s lacks TYPE or HELP" % name
        if fam["type"] == "counter":
            assert name.endswith("_total"), "counter %s must end in _total" % name
    return families


def sample(families, name, **labels):
    hits = [v for l, v in families[name]["samples"] if all(l.get(k) == w for k, w in labels.items())]
    assert len(hits) == 1, "%s%r: %r" % (name, labels, families[name]["samples"])
    return hits[0]


@pytest.mark.parametrize("text, fault", [
    ("a 1\n", "sample outside"),
    ("# TYPE a gauge\n# HELP a x\na{b=\"1\"} 1\na{b=\"1\"} 2\n", "repeated series"),
    ("# TYPE a_total counter\n# HELP a_total x\na_total{b=\"\\x\"} 1\n", "bad labels"),
    ("# TYPE a counter\n# HELP a x\na 1\n", "must end in _total"),
    ("# TYPE a gauge\n# HELP a x\na 1\n# TYPE b gauge\n# HELP b x\nb 1\n# TYPE a gauge\n", "split in two"),
    ("# TYPE a gauge\n# HELP a x\na one\n", "could not convert"),
])
def test_the_format_checker_rejects_broken_expositions(text, fault):
    with pytest.raises((AssertionError, ValueError), match=fault):
        parse_exposition(text)


def test_metrics_report_every_node_and_queue(cluster, dashboard):
    nodes = cluster(2)
    a, b = nodes
    for i in range(3):
        a.call("ADDJOB", "mail", "m%d" % i, "0", "REPLICATE", "1")
    b.call("ADDJOB", 'we"ird\\q', "x", "0", "REPLICATE", "1")
    b.call("PAUSE", "mail", "in")
    d = dashboard([a])  # b is found through HELLO
    want_jobs = {n.port: int(n.call("INFO", "jobs").decode().split("registered_jobs:")[1].split("\r")[0])
                 for n in nodes}

    def ready():
        fams = parse_exposition(d.get("metrics"))
        return len(fams["tarnex_up"]["samples"]) == 2 and len(fams["tarnex_queue_length"]["samples"]) >= 2
    wait_until(ready, 20, message="the dashboard did not find both nodes and their queues")
    fams = parse_exposition(d.get("metrics"))
    for n in nodes:
        addr = "%s:%d" % (n.host, n.port)
        assert sample(fams, "tarnex_up", node=addr) == 1
        assert sample(fams, "tarnex_node_state", node=addr, state="ok") == 1
        assert sample(fams, "tarnex_registered_jobs", node=addr) == want_jobs[n.port]
        assert sample(fams, "tarnex_used_memory_bytes", node=addr) > 0
        assert sample(fams, "tarnex_commands_processed_total", node=addr) > 0
        assert sample(fams, "tarnex_cluster_reachable_nodes", node=addr) == 1
    a_addr, b_addr = ("%s:%d" % (n.host, n.port) for n in nodes)
    assert sample(fams, "tarnex_queue_length", node=a_addr, queue="mail") == 3
    assert sample(fams, "tarnex_queue_jobs_in_total", node=a_addr, queue="mail") == 3
    assert sample(fams, "tarnex_queue_oldest_job_age_seconds", node=a_addr, queue="mail") >= 0
    # The label escapes survive the round trip.
    assert sample(fams, "tarnex_queue_length", node=b_addr, queue='we\\"ird\\\\q') == 1
    wait_until(lambda: sample(parse_exposition(d.get("metrics")), "tarnex_queue_paused_in",
                              node=b_addr, queue="mail") == 1, 10)
    for fam in ("tarnex_aof_enabled", "tarnex_bus_messages_sent_total", "tarnex_blocked_clients",
                "tarnex_rss_bytes", "tarnex_connected_clients", "tarnex_registered_queues",
                "tarnex_bus_link_handshake_failures_total", "tarnex_bus_auth_failures_total",
                "tarnex_bus_forged_messages_refused_total"):
        assert len(fams[fam]["samples"]) == 2, fam

    # A stopped node is reported down, and its figures are left out.
    b.stop()
    wait_until(lambda: sample(parse_exposition(d.get("metrics")), "tarnex_up", node=b_addr) == 0, 15)
    fams = parse_exposition(d.get("metrics"))
    assert [l["node"] for l, _ in fams["tarnex_registered_jobs"]["samples"]] == [a_addr]


def test_metrics_pass_promtool(server, dashboard):
    promtool = shutil.which("promtool")
    assert promtool, "no promtool (make deps installs Debian's prometheus)"
    srv = server()
    srv.call("ADDJOB", "q", "x", "0")
    srv.call("CONFIG", "SET", "latency-monitor-threshold", "1")
    srv.call("DEBUG", "SLEEP", "0.01")  # a latency event, reported in seconds
    d = dashboard([srv])
    wait_until(lambda: "tarnex_latency_event_max_seconds{" in d.get("metrics"), 10)
    text = d.get("metrics")
    r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "_milliseconds" not in text
    assert 0 < sample(parse_exposition(text), "tarnex_latency_event_max_seconds", event="command") < 5


def _census(d):
    state = d.state()
    return state["cluster"], {q["name"]: q for q in state["queues"]}


def test_jobs_are_counted_once_however_many_copies(cluster, dashboard):
    nodes = cluster(3)
    a = nodes[0]
    for i in range(5):
        a.call("ADDJOB", "mail", "m%d" % i, "0", "REPLICATE", "3")
    for i in range(2):
        a.call("ADDJOB", "later", "l%d" % i, "0", "REPLICATE", "2", "DELAY", "600")
    for i in range(3):
        a.call("ADDJOB", "work", "w%d" % i, "0", "REPLICATE", "2")
    assert len(a.call("GETJOB", "COUNT", "2", "FROM", "work")) == 2
    copies = 5 * 3 + 2 * 2 + 3 * 2
    d = dashboard([a])

    def counted(jobs, copies):
        cv, _ = _census(d)
        return cv["complete"] and cv["jobs"] == jobs and cv["copies"] == copies
    wait_until(lambda: counted(10, copies), 20, message=lambda: "counted %r" % (_census(d)[0],))
    cv, queues = _census(d)
    got = {name: (q["queued"], q["delayed"], q["active"]) for name, q in queues.items()}
    # A queue holding only delayed jobs has its row too.
    assert got == {"mail": (5, 0, 0), "later": (0, 2, 0), "work": (1, 0, 2)}
    assert (cv["queued"], cv["delayed"], cv["active"]) == (6, 2, 2)
    # The row opens into the nodes, whose copies add up to more than the row.
    assert sum(n["active"] for n in queues["work"]["nodes"]) == 4
    fams = parse_exposition(d.get("metrics"))
    assert sample(fams, "tarnex_cluster_jobs") == 10
    assert sample(fams, "tarnex_cluster_job_copies") == copies
    assert sample(fams, "tarnex_cluster_queue_jobs", queue="later", state="delayed") == 2
    assert sample(fams, "tarnex_cluster_queue_jobs", queue="work", state="active") == 2
    # Per-node series stay beside the cluster's.
    assert sample(fams, "tarnex_queue_length", node="%s:%d" % (a.host, a.port), queue="mail") == 5
    # A queue opens into its first jobs, queued or not, each once.
    for queue, queued, others in (("later", 0, 2), ("work", 1, 2), ("mail", 5, 0)):
        first = json.loads(d.get("api/queue?name=" + queue))
        assert (sum(len(n["jobs"]) for n in first["nodes"]), len(first["others"])) == (queued, others), first

    # A node going down takes copies away, not jobs: each has another copy.
    held = int(nodes[2].call("INFO", "jobs").decode().split("registered_jobs:")[1].split("\r")[0])
    nodes[2].kill9()
    wait_until(lambda: counted(10, copies - held), 20, message=lambda: "counted %r" % (_census(d)[0],))
    assert {n: (q["queued"], q["delayed"], q["active"]) for n, q in _census(d)[1].items()} == got

    # Acknowledged jobs leave the count.
    [[_, job_id, _]] = a.call("GETJOB", "FROM", "mail")
    a.call("ACKJOB", job_id)
    wait_until(lambda: _census(d)[0]["jobs"] == 9, 20, message=lambda: "counted %r" % (_census(d)[0],))


def test_dead_letters_and_delivery_limits_per_queue(cluster, dashboard):
    nodes = cluster(2)
    a = nodes[0]

    def fail_once(queue, *options):
        _add_with_options(a, queue, "x", "0", "REPLICATE", "2", *options)
        [[_, job_id, _]] = a.call("GETJOB", "FROM", queue)
        a.call("NACK", job_id)
        return job_id

    dead = fail_once("orders", "MAXDELIVERIES", "1", "DEADLETTER", "orders-dead").decode()
    fail_once("pings", "MAXDELIVERIES", "1")
    fail_once("retries", "RETRY", "1", "BACKOFF")
    a.call("ADDJOB", "plain", "x", "0", "REPLICATE", "2")
    d = dashboard([a])
    addr = "%s:%d" % (a.host, a.port)

    def ready():
        q = {r["name"]: r for r in d.state()["queues"]}
        return "orders-dead" in q and q["orders"]["dead_letter_queues"] == [{"name": "orders-dead", "depth": 1}]
    wait_until(ready, 20, message=lambda: repr(d.state()["queues"]))
    q = {r["name"]: r for r in d.state()["queues"]}
    assert q["orders-dead"]["dead_letters_of"] == ["orders"]
    # The counters stay per node: each node counts the copy it moved.
    on_a = {name: next(n for n in q[name]["nodes"] if n["addr"] == addr) for name in ("orders", "pings", "retries")}
    assert (on_a["orders"]["dead_lettered"], on_a["pings"]["removed_at_limit"], on_a["retries"]["backed_off"]) == \
        (1, 1, 1)
    fams = parse_exposition(d.get("metrics"))
    assert sample(fams, "tarnex_queue_dead_lettered_total", node=addr, queue="orders") == 1
    assert sample(fams, "tarnex_queue_removed_at_limit_total", node=addr, queue="pings") == 1
    assert sample(fams, "tarnex_queue_backed_off_total", node=addr, queue="retries") == 1
    # A queue whose jobs set no limits reports none, rather than a made-up 0.
    assert "plain" not in {l["queue"] for l, _ in fams["tarnex_queue_dead_lettered_total"]["samples"]}
    assert sample(fams, "tarnex_queue_length", node=addr, queue="plain") == 1

    # The job view tells where a dead letter came from, and the two nodes hold it.
    job = json.loads(d.get("api/job?id=" + urllib.parse.quote(dead)))
    fields = dict(job["fields"])
    assert (fields["queue"], fields["dead-lettered-from"], fields["dead-letter-reason"]) == \
        ("orders-dead", "orders", "max-deliveries")
    assert len(job["holders"]) == 2
    first = json.loads(d.get("api/queue?name=orders-dead"))
    assert [j["id"] for n in first["nodes"] for j in n["jobs"]] == [dead]


def _post(d, body, headers):
    req = urllib.request.Request(d.url + "api/action", data=body, method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def _get_status(d, path, host=None):
    req = urllib.request.Request(d.url + path, headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def _session(d, host=None):
    req = urllib.request.Request(d.url + "api/session", headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_actions_need_the_flag_the_token_and_the_page(cluster, dashboard):
    nodes = cluster(2)
    nodes[0].call("ADDJOB", "q", "x", "0", "REPLICATE", "2")
    pause = json.dumps({"action": "pause", "queue": "q", "mode": "all"}).encode()
    host = "127.0.0.1:%d"

    # Without --allow-actions the page offers none and the server refuses them.
    off = dashboard([nodes[0]])
    status, session = _session(off)
    assert (status, session) == (200, {"actions": False})
    status, body = _post(off, pause, {"Content-Type": "application/json", "Origin": "http://" + host % off.port,
                                      "X-Tarnex-Token": "x"})
    assert status == 403 and "--allow-actions" in body["error"]

    d = dashboard([nodes[0]], "--allow-actions")
    own = host % d.port
    status, session = _session(d)
    token = session["token"]
    assert status == 200 and session["actions"] and len(token) >= 32
    # A name pointed at this address by another site gets no token and no
    # job bodies; a name given with --allow-host does.
    assert _session(d, host="attacker.example:%d" % d.port)[0] == 403
    assert _get_status(d, "api/queue?name=q", host="attacker.example:%d" % d.port) == 403
    assert _get_status(d, "api/queue?name=q") == 200
    named = dashboard([nodes[0]], "--allow-actions", "--allow-host", "dash.example")
    assert _session(named, host="dash.example:%d" % named.port)[0] == 200
    good = {"Content-Type": "application/json", "Origin": "http://" + own, "X-Tarnex-Token": token}
    for change, why in [
        ({"X-Tarnex-Token": None}, "token"),
        ({"X-Tarnex-Token": token[:-1] + ("0" if token[-1] != "0" else "1")}, "token"),
        ({"Origin": None}, "page"),
        ({"Origin": "http://attacker.example"}, "page"),
        ({"Content-Type": "text/plain"}, "JSON"),
        ({"Host": "attacker.example:%d" % d.port, "Origin": "http://attacker.example:%d" % d.port}, "host name"),
    ]:
        headers = {k: v for k, v in {**good, **change}.items() if v is not None}
        status, body = _post(d, pause, headers)
        assert status == 403 and why in body["error"], (change, status, body)
    assert _pause_states(nodes, "q") == ["none", "none"]

    for bad, why in [(b"{", "no action"), (json.dumps({"action": "pause", "queue": "q", "mode": "sideways"}), "mode"),
                     (json.dumps({"action": "remove", "ids": ["not-an-id"]}), "job ID"),
                     (json.dumps({"action": "explode"}), "unknown action")]:
        status, body = _post(d, bad if isinstance(bad, bytes) else bad.encode(), good)
        assert status == 400 and why in body["error"], (bad, body)

    status, body = _post(d, pause, good)
    assert status == 200 and body["done"] == 2, body
    assert _pause_states(nodes, "q") == ["all", "all"]
    # A queue name cannot forge a line of the dashboard's log.
    forged = json.dumps({"action": "pause", "queue": "x\ntarnex-dashboard: forged", "mode": "in"}).encode()
    assert _post(d, forged, good)[0] == 200
    out = d.close()
    assert 'action from 127.0.0.1: queue "q": pause all set on 2 node(s)\n' in out
    assert 'queue "x\\x0atarnex-dashboard: forged": pause in set on 2 node(s)\n' in out


def test_many_queues_are_read_in_bounded_slices(server, dashboard):
    srv = server()
    c = srv.client()
    count = 2500  # more than one QSTAT slice and one QSCAN slice
    for start in range(0, count, 500):
        c.pipeline([("ADDJOB", "q%05d" % i, "x", "0") for i in range(start, start + 500)])
    d = dashboard([srv], interval="0.2")

    def all_read():
        return sum(1 for q in d.state()["queues"] if q["queued"] == 1) == count
    wait_until(all_read, 30, message="not every queue was read")
    assert len(parse_exposition(d.get("metrics"))["tarnex_queue_length"]["samples"]) == count


def test_the_password_is_used_and_never_shown(server, dashboard, tmp_path):
    secret = "s3cret-Pass-4d1e"
    srv = server(wait=False, requirepass=secret)
    c = wait_until(lambda: _authed_client(srv, secret), 10)
    c.call("ADDJOB", "q", "x", "0")
    pwfile = tmp_path / "pw"
    pwfile.write_text(secret + "\n")
    d = dashboard([srv], "--password-file", str(pwfile))
    wait_until(lambda: d.state()["nodes"][0]["up"], 10)
    served = [d.get(p) for p in ("", "app.js", "metrics", "api/state")]
    out = d.close()
    for text in served + [out]:
        assert secret not in text
    assert any('queue="q"' in t for t in served)

    # Without the password the node is reported down with the reason.
    d2 = dashboard([srv])
    node = d2.state()["nodes"][0]
    assert not node["up"]
    assert "auth" in node["error"].lower()


def test_the_dashboard_logs_in_as_a_user(server, dashboard, tmp_path):
    admin_pw, user_pw = "adm1n-Pass-77", "v1ewer-Pass-93"
    srv = server(wait=False, requirepass=admin_pw)
    c = wait_until(lambda: _authed_client(srv, admin_pw), 10)
    c.call("CONFIG", "SET", "slowlog-log-slower-than", "0")
    assert c.call("USER", "SET", "viewer", "password", user_pw, "groups", "inspect") == "OK"
    c.call("ADDJOB", "q", "x", "0")
    pwfile = tmp_path / "pw"
    pwfile.write_text(user_pw + "\n")
    d = dashboard([srv], "--user", "viewer", "--password-file", str(pwfile))
    wait_until(lambda: d.state()["nodes"][0]["up"] and d.state()["queues"], 10,
               message=lambda: repr(d.state()["nodes"]))
    node = d.state()["nodes"][0]
    # The viewer may not read the cluster's view; the node says so and
    # still shows what the viewer may read.
    assert any(w.startswith("NOPERM") for w in node["denied"]), node
    assert [q["name"] for q in d.state()["queues"]] == ["q"]
    # Neither password shows, though the slow log holds every command.
    wait_until(lambda: any(e["args"][:2] == ["USER", "SET"] for e in d.state()["slowlog"]), 10)
    served = [d.get(p) for p in ("", "app.js", "metrics", "api/state")]
    out = d.close()
    for text in served + [out]:
        assert admin_pw not in text and user_pw not in text

    # An action the user has no right to is refused with the node's reason.
    d = dashboard([srv], "--user", "viewer", "--password-file", str(pwfile), "--allow-actions")
    wait_until(lambda: d.state()["nodes"][0]["up"], 10)
    headers = {"Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % d.port,
               "X-Tarnex-Token": _session(d)[1]["token"]}
    status, body = _post(d, json.dumps({"action": "pause", "queue": "q", "mode": "all"}).encode(), headers)
    assert status == 502 and "NOPERM" in body["error"], body
    assert c.call("PAUSE", "q", "state") == "none"

    # A wrong password for the user: the node is down, with the server's reason.
    pwfile.write_text("wrong\n")
    node = dashboard([srv], "--user", "viewer", "--password-file", str(pwfile)).state()["nodes"][0]
    assert not node["up"] and "invalid" in node["error"].lower()


SECRET = "hunter2-Secret"
REDACTIONS = [
    (["AUTH", SECRET], ["AUTH", "(redacted)"]),
    (["auth", "bob", SECRET], ["auth", "(redacted)", "(redacted)"]),
    (["HELLO", "3", "AUTH", "bob", SECRET], ["HELLO", "3", "AUTH", "(redacted)", "(redacted)"]),
    (["CONFIG", "SET", "requirepass", SECRET], ["CONFIG", "SET", "requirepass", "(redacted)"]),
    (["config", "set", "Cluster-Secret", SECRET], ["config", "set", "Cluster-Secret", "(redacted)"]),
    (["CONFIG", "SET", "maxmemory", "10mb"], ["CONFIG", "SET", "maxmemory", "10mb"]),
    (["USER", "SET", "bob", "password", SECRET, "groups", "all"],
     ["USER", "SET", "bob", "password", "(redacted)", "groups", "all"]),
    (["USER", "SET", "bob", "HASH", SECRET], ["USER", "SET", "bob", "HASH", "(redacted)"]),
]


class _FakeNode:
    """Answers the dashboard's poll as a node whose slow log holds the given
    commands as they were sent, secrets and all."""

    def __init__(self, slowlog):
        self.host = "127.0.0.1"
        self.sock = socket.socket()
        self.sock.bind((self.host, 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.slowlog = slowlog
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _encode(v):
        if isinstance(v, int):
            return b":%d\r\n" % v
        if isinstance(v, list):
            return b"*%d\r\n" % len(v) + b"".join(_FakeNode._encode(e) for e in v)
        v = v.encode()
        return b"$%d\r\n%s\r\n" % (len(v), v)

    def _reply(self, args):
        name = " ".join(args[:2]).upper()
        if name.startswith("INFO"):
            return "# Server\r\nused_memory:1\r\n"
        if name in ("CLUSTER INFO", "CLUSTER NODES"):
            return ""
        if name == "CLUSTER MYID":
            return "f" * 40
        if name.startswith("HELLO"):
            return [1, "f" * 40]
        if name.startswith("SLOWLOG"):
            return [[i, 1700000000, 10, a] for i, a in enumerate(self.slowlog)]
        if name.startswith(("QSCAN", "JSCAN")):
            return ["0", []]
        return []

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        f = conn.makefile("rb")
        try:
            while True:
                line = f.readline()
                if not line.startswith(b"*"):
                    return
                args = []
                for _ in range(int(line[1:])):
                    size = int(f.readline()[1:])
                    args.append(f.read(size + 2)[:-2].decode())
                conn.sendall(self._encode(self._reply(args)))
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def test_secrets_in_the_slow_log_are_not_shown(dashboard):
    fake = _FakeNode(slowlog=[a for a, _ in REDACTIONS])
    try:
        d = dashboard([fake], "--no-discover")
        wait_until(lambda: d.state()["slowlog"], 10)
        shown = [e["args"] for e in d.state()["slowlog"]]
        assert shown == [r for _, r in REDACTIONS]
        assert SECRET not in d.get("api/state")
    finally:
        fake.close()


def _authed_client(srv, password):
    try:
        c = srv.client()
        return c if c.call("AUTH", password) == "OK" else None
    except OSError:
        return None


@pytest.mark.parametrize("args, code, text", [
    (["--help"], 0, "Usage: tarnex-dashboard"),
    (["--version"], 0, "Tarnex dashboard v="),
    (["--nodes", "nohost"], 2, "HOST:PORT"),
    (["--interval", "0"], 2, "invalid value for --interval: 0"),
    (["--port", "70000"], 2, "invalid value for --port: 70000"),
    (["--interval"], 2, "option --interval needs a value"),
    (["--bogus"], 2, "unknown option --bogus"),
    (["--user", "viewer"], 2, "--user needs --password-file"),
    (["--password-file", "/nonexistent/pw"], 1, "can't read the password file"),
])
def test_command_line(args, code, text):
    r = subprocess.run([str(dashboard_binary()), *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == code
    assert text in r.stdout + r.stderr


def _chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return os.environ.get("CHROMIUM")


def _pause_states(nodes, queue):
    return [str(n.call("PAUSE", queue, "state")) for n in nodes]


def _queue_of(nodes, job_id):
    """The queues the nodes holding a job say it is in."""
    shows = [n.call("SHOW", job_id) for n in nodes]
    return {dict(zip(s[::2], s[1::2]))[b"queue"] for s in shows if s}


def _add_with_options(node, *args):
    """ADDJOB with delivery options, once the other nodes have said they
    read jobs that carry them (they say so on the bus after joining)."""
    return wait_until(lambda: (lambda r: None if isinstance(r, ReplyError) else r)(node.call("ADDJOB", *args)), 10,
                      message="ADDJOB %r was refused" % (args,))


def test_dashboard_in_a_real_browser(cluster, dashboard):
    browser = _chromium()
    assert browser, "no chromium on PATH (make deps installs Debian's chromium)"
    assert (DASHBOARD_DIR / "node_modules" / "playwright-core").exists(), "npm ci has not run in dashboard/"
    nodes = cluster(3, cluster_node_timeout=1000)
    for i in range(4):
        nodes[0].call("ADDJOB", "alpha", "a%d" % i, "0", "REPLICATE", "3")
    for i in range(2):
        nodes[1].call("ADDJOB", "beta", "b%d" % i, "0", "REPLICATE", "3")
    for i in range(2):
        nodes[1].call("ADDJOB", "gamma", "g%d" % i, "0", "REPLICATE", "2", "DELAY", "600")
    jobs, copies = 8, 4 * 3 + 2 * 3 + 2 * 2
    # Jobs that failed their one delivery wait in their dead-letter queue.
    for i in range(2):
        _add_with_options(nodes[0], "orders", "o%d" % i, "0", "REPLICATE", "3", "MAXDELIVERIES", "1",
                          "DEADLETTER", "orders-dead")
        [[_, job_id, _]] = nodes[0].call("GETJOB", "FROM", "orders")
        nodes[0].call("NACK", job_id)
    wait_until(lambda: sum(n.call("QLEN", "orders-dead") for n in nodes) == 2, 10)
    jobs, copies = jobs + 2, copies + 6
    d = dashboard([nodes[0]], "--allow-actions", interval="0.5")
    artifacts = Path(os.environ.get("TARNEX_ARTIFACTS", server_binary().parent / "test-artifacts"))
    victim = nodes[2]
    env = dict(os.environ, DASH_URL=d.url, CHROMIUM=browser, ARTIFACTS=str(artifacts),
               EXPECT=json.dumps({"alpha": 4, "beta": 2, "gamma": 0}), DELAYED=json.dumps({"gamma": 2}),
               JOBS=str(jobs), COPIES=str(copies), GROW_QUEUE="alpha", GROW_TO="7",
               PAUSE_QUEUE="beta", REMOVE_QUEUE="alpha", DLQ="orders-dead",
               KILL_ADDR="%s:%d" % (victim.host, victim.port))

    def check(cond, what):
        try:
            wait_until(cond, 15, message=what)
            return "go"
        except AssertionError as e:
            return "fail %s" % e

    def act(step, arg):
        if step == "grow":
            for i in range(3):
                nodes[0].call("ADDJOB", "alpha", "late%d" % i, "0", "REPLICATE", "3")
            return "go"
        if step == "not-paused":
            states = _pause_states(nodes, arg)
            return "go" if states == ["none"] * 3 else "fail paused without asking: %r" % states
        if step == "paused":
            return check(lambda: _pause_states(nodes, arg) == ["all"] * 3, "%s not paused everywhere" % arg)
        if step == "resumed":
            return check(lambda: _pause_states(nodes, arg) == ["none"] * 3, "%s not resumed everywhere" % arg)
        if step == "removed":
            return check(lambda: all(n.call("SHOW", arg) is None for n in nodes), "job %s still held" % arg)
        if step == "redriven-one":
            return check(lambda: sum(n.call("QLEN", "orders-dead") for n in nodes) == 1 and
                         _queue_of(nodes, arg) == {b"orders"}, "%s not sent back" % arg)
        if step == "redriven":
            return check(lambda: sum(n.call("QLEN", arg) for n in nodes) == 0 and
                         sum(n.call("QLEN", "orders") for n in nodes) == 2, "%s not sent back" % arg)
        if step == "kill":
            victim.kill9()
            return "go"
        return "fail unknown step %s" % step

    proc = subprocess.Popen(["node", str(DASHBOARD_DIR / "test" / "browser.mjs")], cwd=DASHBOARD_DIR, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    deadline = time.monotonic() + 300
    try:
        for line in proc.stdout:
            log.append(line)
            assert time.monotonic() < deadline, "the browser test took too long"
            if not line.startswith("STEP "):
                continue
            step, _, arg = line[5:].strip().partition(" ")
            proc.stdin.write(act(step, arg) + "\n")
            proc.stdin.flush()
        proc.stdin.close()
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0 and "DONE\n" in log, "".join(log)
    out = d.close()
    for line in ('queue "beta": pause all set on 3 node(s)', 'queue "beta": pause none set on 3 node(s)',
                 "1 job(s) acknowledged", "1 job(s) sent back", 'queue "orders-dead": 1 job(s) sent back'):
        assert "action from 127.0.0.1: " + line in out, out
    for shot in ("dashboard.png", "dashboard-job.png", "dashboard-node-failed.png"):
        assert (artifacts / shot).stat().st_size > 10000
