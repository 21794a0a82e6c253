"""tarnex-benchmark against a real server: its report lines, the requests it
actually sends, what its job workloads leave on the server, and its handling
of bad options and unreachable servers."""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import REPO_ROOT, PortLease, server_binary
from tarnex_client import Status

LINE = re.compile(
    r"^(?P<test>\w+): (?P<rps>\d+\.\d{2}) requests per second, "
    r"p50=(?P<p50>\d+\.\d{3}) p99=(?P<p99>\d+\.\d{3}) p99\.9=(?P<p999>\d+\.\d{3}) "
    r"max=(?P<max>\d+\.\d{3}) msec, server cpu (?P<cpu>\d+\.\d{2} usec/request|n/a)"
    r"(?:, (?P<extra>.+))?$")
MEMORY_LINE = re.compile(
    r"^memory: (?P<jobs>\d+) jobs of (?P<body>\d+) bytes, (?P<per_job>\d+\.\d) bytes of used_memory "
    r"per queued job \(used_memory (?P<mem0>\d+) -> (?P<mem1>\d+), "
    r"registered_jobs (?P<reg0>\d+) -> (?P<reg1>\d+)\)$")


def benchmark_binary():
    path = os.environ.get("TARNEX_BENCHMARK")
    if path:
        return Path(path)
    beside = server_binary().parent / "tarnex-benchmark"
    return beside if beside.exists() else REPO_ROOT / "build" / "tarnex-benchmark"


def run_benchmark(*args):
    return subprocess.run([str(benchmark_binary()), *args], capture_output=True, text=True, timeout=120)


def quiet_lines(out):
    """Parses the -q report: {test name: match}, each line checked whole."""
    lines = {}
    for line in out.splitlines():
        m = LINE.match(line)
        assert m, "malformed report line: %r" % line
        lines[m["test"]] = m
    return lines


def info_fields(client, section):
    text = client.call("INFO", section)
    assert isinstance(text, bytes), text
    fields = {}
    for line in text.decode().split("\r\n"):
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k] = v
    return fields


def command_calls(client):
    return {k[len("cmdstat_"):]: int(v.split(",")[0][len("calls="):])
            for k, v in info_fields(client, "commandstats").items() if k.startswith("cmdstat_")}


def registered_jobs(client):
    return int(info_fields(client, "jobs")["registered_jobs"])


class ServerDelta:
    """Commands executed and jobs registered between start() and stop(),
    leaving out the INFO calls this helper makes itself."""

    def __init__(self, client):
        self.client = client
        self.calls = command_calls(client)
        self.jobs = registered_jobs(client)

    def stop(self):
        calls = command_calls(self.client)
        sent = {k: v - self.calls.get(k, 0) for k, v in calls.items() if v != self.calls.get(k, 0)}
        # The two INFO calls of the first snapshot; the last one does not
        # count itself.
        sent["info"] -= 2
        if sent["info"] == 0:
            del sent["info"]
        return sent, registered_jobs(self.client) - self.jobs


@pytest.mark.parametrize("extra", [[], ["-P", "16"], ["--threads", "2", "-P", "3"]],
                         ids=["plain", "pipeline16", "threads2"])
def test_ping_tests_report_a_rate_and_send_exactly_n_pings_each(server, extra):
    srv = server()
    c = srv.client()
    calls_before = command_calls(c)
    conns_before = int(info_fields(c, "stats")["total_connections_received"])

    r = run_benchmark("-p", str(srv.port), "-t", "ping", "-n", "2000", "-c", "5", "-q", *extra)
    assert r.returncode == 0, r.stderr
    lines = quiet_lines(r.stdout)
    assert sorted(lines) == ["ping_inline", "ping_mbulk"]
    for m in lines.values():
        assert float(m["rps"]) > 0
        assert float(m["p50"]) <= float(m["p99"]) <= float(m["p999"]) <= float(m["max"])
        # The server was found through its listening socket.
        assert m["cpu"] != "n/a"

    calls_after = command_calls(c)
    conns_after = int(info_fields(c, "stats")["total_connections_received"])
    # Nothing but the named command, never more than -n per test; the two
    # INFO calls of this test account for the rest.
    sent = {k: calls_after[k] - calls_before.get(k, 0) for k in calls_after}
    assert sent.pop("ping") == 4000
    assert sent.pop("info") == 2
    assert sent == {}
    assert conns_after - conns_before == 10


EMPTY_NONE = "0 NOHANG replies found the queue empty"


# (test, options, commands it must send, figures the line must end with).
# Every workload removes the jobs it added (FASTACK of their IDs, 1000 a
# request), so the server is left with the jobs it had.
JOB_WORKLOADS = [
    ("addjob", [], {"addjob": 600, "fastack": 1, "config": 1, "info": 1}, []),
    ("addjob", ["-P", "8", "-d", "300", "-n", "2500"], {"addjob": 2500, "fastack": 3, "config": 1, "info": 1}, []),
    # The set-up's jobs are fetched, then removed.
    ("getjob", ["-P", "8"], {"addjob": 600, "getjob": 600, "fastack": 1}, [EMPTY_NONE]),
    ("ackjob", ["-P", "8"], {"addjob": 600, "ackjob": 600}, []),
    # 601 requests make 200 whole cycles; -P does not pipeline a cycle.
    ("cycle", ["-P", "8", "-n", "601"], {"addjob": 200, "getjob": 200, "ackjob": 200},
     ["cycles per second", EMPTY_NONE]),
]


@pytest.mark.parametrize("test,extra,sent,figures", JOB_WORKLOADS,
                         ids=["addjob", "addjob-pipelined", "getjob", "ackjob", "cycle"])
def test_job_workload_sends_what_it_says_and_leaves_no_job(server, test, extra, sent, figures):
    srv = server()
    c = srv.client()
    # A job of someone else's stays.
    c.call("ADDJOB", "bench:addjob", "theirs", "0")
    delta = ServerDelta(c)
    r = run_benchmark("-p", str(srv.port), "-t", test, "-n", "600", "-c", "5", "-q", *extra)
    assert r.returncode == 0, r.stderr
    lines = quiet_lines(r.stdout)
    assert list(lines) == [test]
    m = lines[test]
    assert float(m["rps"]) > 0 and m["cpu"] != "n/a"
    parts = m["extra"].split(", ") if m["extra"] else []
    assert [re.sub(r"^\d+\.\d{2} ", "", p) for p in parts] == figures
    if test == "cycle":
        assert float(parts[0].split()[0]) > 0

    assert delta.stop() == (sent, 0)
    assert c.call("QLEN", "bench:addjob") == 1


def test_addjob_runs_in_rounds_that_fit_the_memory_limit(server):
    # 20 MB leave room for about 10,000 jobs a round: 25,000 take three, and
    # the server never holds them all (it would refuse them past 75 %).
    srv = server(maxmemory="20mb")
    c = srv.client()
    r = run_benchmark("-p", str(srv.port), "-t", "addjob", "-n", "25000", "-c", "5", "-P", "16", "-q")
    assert r.returncode == 0, r.stderr
    m = quiet_lines(r.stdout)["addjob"]
    rounds = re.fullmatch(r"(\d+) rounds of at most (\d+) jobs, removed between rounds", m["extra"])
    assert rounds, m["extra"]
    assert int(rounds[1]) == -(-25000 // int(rounds[2])) >= 2
    assert registered_jobs(c) == 0
    assert int(info_fields(c, "memory")["used_memory_peak"]) < 15 * 1024 * 1024


@pytest.mark.parametrize("extra", [[], ["--async"]], ids=["sync", "async"])
def test_replicated_addjob_spread_over_three_nodes(cluster, wait_until, extra):
    nodes = cluster(3)
    before = [command_calls(n.client()).get("addjob", 0) for n in nodes]
    endpoints = ",".join("%s:%d" % (n.host, n.port) for n in nodes)
    r = run_benchmark("--nodes", endpoints, "--replicate", "3", "-t", "addjob", "-n", "300", "-c", "3", "-q", *extra)
    assert r.returncode == 0, r.stderr
    m = quiet_lines(r.stdout)["addjob"]
    assert float(m["rps"]) > 0 and m["cpu"] != "n/a"
    # Connection i went to node i; the connections share the budget.
    added = [command_calls(n.client()).get("addjob", 0) - b for n, b in zip(nodes, before)]
    assert sum(added) == 300 and min(added) > 0, added
    # FASTACK on the producing node removes every copy.
    wait_until(lambda: all(registered_jobs(n.client()) == 0 for n in nodes), 10)


def test_a_test_that_gets_no_reply_gives_up_and_says_why(cluster):
    a, b = cluster(2)
    # Stopped, b holds up the replication of every ADDJOB, which waits
    # without a time-out.
    b.signal(signal.SIGSTOP)
    try:
        r = run_benchmark("-p", str(a.port), "-t", "addjob", "--replicate", "2", "-n", "100", "-c", "2", "-q",
                          "--stall-timeout", "1")
    finally:
        b.signal(signal.SIGCONT)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr.count("no reply for 1 s (is the server stopped, or an ADDJOB waiting for a replication "
                          "that cannot complete?)") == 2, r.stderr


def test_keep_jobs_leaves_the_added_jobs(server):
    srv = server()
    c = srv.client()
    r = run_benchmark("-p", str(srv.port), "-t", "addjob", "-n", "300", "-c", "3", "-q", "--keep-jobs")
    assert r.returncode == 0, r.stderr
    assert c.call("QLEN", "bench:addjob") == 300


def test_first_error_reply_stops_the_test_and_is_reported_once(server):
    srv = server()
    c = srv.client()
    assert c.call("PAUSE", "bench:addjob", "in") == Status("in")
    r = run_benchmark("-p", str(srv.port), "-t", "addjob", "-n", "100000", "-c", "4", "-P", "4", "-q")
    assert r.returncode == 1
    stops = [l for l in r.stderr.splitlines() if "stopped by" in l]
    assert len(stops) == 1, r.stderr
    m = re.fullmatch(r"addjob: stopped by the server's error reply -PAUSED Queue paused in input, try later "
                     r"\((\d+) error replies to the requests in flight, (\d+) requests not sent\)", stops[0])
    assert m, stops[0]
    # At most one batch per connection was in flight when the first error came.
    assert 1 <= int(m[1]) <= 16
    assert int(m[1]) + int(m[2]) == 100000
    assert len(r.stderr.splitlines()) == 1, r.stderr


def test_getjob_counts_replies_that_found_no_job(server):
    srv = server()
    c = srv.client()
    # A queue paused for output keeps its jobs from GETJOB.
    assert c.call("PAUSE", "bench:getjob", "out") == Status("out")
    r = run_benchmark("-p", str(srv.port), "-t", "getjob", "-n", "40", "-c", "2", "-q")
    assert r.returncode == 1
    assert "getjob: 40 NOHANG replies found the queue empty\n" in r.stderr
    assert quiet_lines(r.stdout)["getjob"]["extra"] == "40 NOHANG replies found the queue empty"
    # The set-up's jobs were removed although nothing fetched them.
    assert c.call("QLEN", "bench:getjob") == 0


def test_memory_reports_used_memory_per_queued_job(server):
    srv = server()
    c = srv.client()
    delta = ServerDelta(c)
    r = run_benchmark("-p", str(srv.port), "-t", "memory", "--jobs", "3000", "-q")
    assert r.returncode == 0, r.stderr
    m = MEMORY_LINE.match(r.stdout.rstrip("\n"))
    assert m, r.stdout
    assert (int(m["jobs"]), int(m["body"])) == (3000, 64)
    assert int(m["reg1"]) - int(m["reg0"]) == 3000
    mem = int(m["mem1"]) - int(m["mem0"])
    assert abs(float(m["per_job"]) - mem / 3000) <= 0.05
    # Each job holds at least its body.
    assert float(m["per_job"]) > 64
    assert delta.stop() == ({"addjob": 3000, "info": 4, "fastack": 3}, 0)
    assert c.call("QLEN", "bench:memory") == 0


def test_stall_pings_while_delayed_jobs_come_due(server):
    srv = server()
    c = srv.client()
    delta = ServerDelta(c)
    r = run_benchmark("-p", str(srv.port), "-t", "stall", "--jobs", "3000", "--spread", "2", "-c", "3", "-q")
    assert r.returncode == 0, r.stderr
    m = quiet_lines(r.stdout)["stall"]
    assert float(m["rps"]) > 0
    extra = re.fullmatch(r"3000 jobs due over 2 s, (\d+) queued before the pings, 3000 by their end", m["extra"])
    assert extra, m["extra"]
    sent, jobs = delta.stop()
    assert jobs == 0
    assert sent.pop("ping") > 0
    assert sent == {"addjob": 3000, "qlen": 3, "fastack": 3}
    assert c.call("QLEN", "bench:stall") == 0


def test_unix_socket_run_with_an_explicit_server_pid(server):
    srv = server(unixsocket=True)
    r = run_benchmark("-s", srv.unixsocket, "-t", "ping_mbulk", "-n", "500", "-c", "3",
                      "--server-pid", str(srv.pid), "-q")
    assert r.returncode == 0, r.stderr
    lines = quiet_lines(r.stdout)
    assert list(lines) == ["ping_mbulk"]
    assert float(lines["ping_mbulk"]["rps"]) > 0
    assert lines["ping_mbulk"]["cpu"] != "n/a"


def test_full_report_names_the_settings(server):
    srv = server()
    r = run_benchmark("-p", str(srv.port), "-t", "ping_inline", "-n", "300", "-c", "2", "-P", "4")
    assert r.returncode == 0, r.stderr
    assert "====== ping_inline ======" in r.stdout
    assert "  300 requests completed in " in r.stdout
    assert "  2 parallel connections, pipeline 4, 1 thread\n" in r.stdout
    assert re.search(r"^  latency msec: p50=\d+\.\d{3} p99=\d+\.\d{3} p99\.9=\d+\.\d{3} max=\d+\.\d{3}$",
                     r.stdout, re.M)
    assert re.search(r"^  server cpu: \d+\.\d{2} usec/request$", r.stdout, re.M)


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown option --bogus"),
    (["-c", "0"], "invalid value for -c: 0 (expected 1 to 100000)"),
    (["-n", "12x"], "invalid value for -n: 12x (expected 1 to 1000000000000)"),
    (["-P"], "option -P needs a value"),
    (["-t", "ping,nosuchtest"], "unknown test nosuchtest"),
    (["--spread", "0"], "invalid value for --spread: 0 (expected 1 to 3600)"),
    (["--nodes", "127.0.0.1:0"], "invalid node in --nodes: 127.0.0.1:0"),
    (["--replicate", "0"], "invalid value for --replicate: 0 (expected 1 to 65535)"),
    (["--stall-timeout", "0"], "invalid value for --stall-timeout: 0 (expected 1 to 86400)"),
    (["--sni", "first"], "--cacert, --cacert-dir, --cert, --key and --sni need --tls"),
    (["--user", "bench"], "--user needs -a <password>"),
])
def test_bad_option_is_a_usage_error(args, message):
    r = run_benchmark(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert ("tarnex-benchmark: %s\n" % message) in r.stderr
    assert "Usage: tarnex-benchmark" in r.stderr


def test_logs_in_as_a_user_with_only_the_rights_it_needs(server):
    srv = server(config="user bench password b-pass groups produce,consume,inspect queues bench:*\n")
    args = ("-p", str(srv.port), "-t", "ping,addjob,cycle", "-n", "500", "-c", "4", "-q")
    r = run_benchmark(*args, "--user", "bench", "-a", "b-pass")
    assert r.returncode == 0, r.stderr
    assert sorted(quiet_lines(r.stdout)) == ["addjob", "cycle", "ping_inline", "ping_mbulk"]
    r = run_benchmark(*args, "--user", "bench", "-a", "wrong")
    assert r.returncode == 1
    assert "AUTH refused: ERR invalid username-password pair" in r.stderr


def test_help_lists_the_tests():
    r = run_benchmark("--help")
    assert r.returncode == 0
    assert "Usage: tarnex-benchmark" in r.stdout
    assert re.search(r"^ ping_inline +.*\(group ping\)$", r.stdout, re.M)
    assert re.search(r"^ ping_mbulk +.*\(group ping\)$", r.stdout, re.M)
    for name in ["addjob", "getjob", "ackjob", "cycle"]:
        assert re.search(r"^ %s +.*\(group jobs\)$" % name, r.stdout, re.M)
    for name in ["memory", "stall"]:
        assert re.search(r"^ %s +.*\(group jobs, only when named\)$" % name, r.stdout, re.M)


def test_jobs_group_runs_the_workloads_but_not_the_long_tests(server):
    srv = server()
    r = run_benchmark("-p", str(srv.port), "-t", "jobs", "-n", "30", "-c", "2", "-q")
    assert r.returncode == 0, r.stderr
    assert list(quiet_lines(r.stdout)) == ["addjob", "getjob", "ackjob", "cycle"]


def test_unreachable_server_is_reported_not_a_crash():
    lease = PortLease()
    try:
        r = run_benchmark("-p", str(lease.port), "-t", "ping", "-n", "10", "-q")
    finally:
        lease.release()
    assert r.returncode == 1
    assert "ping_inline: Could not connect to 127.0.0.1:%d: Connection refused\n" % lease.port in r.stderr
