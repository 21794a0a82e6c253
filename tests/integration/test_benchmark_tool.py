"""tarnex-benchmark against a real server: its report lines, the requests it
actually sends, and its handling of bad options and unreachable servers."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import REPO_ROOT, PortLease, server_binary

LINE = re.compile(
    r"^(?P<test>\w+): (?P<rps>\d+\.\d{2}) requests per second, "
    r"p50=(?P<p50>\d+\.\d{3}) p99=(?P<p99>\d+\.\d{3}) p99\.9=(?P<p999>\d+\.\d{3}) "
    r"max=(?P<max>\d+\.\d{3}) msec, server cpu (?P<cpu>\d+\.\d{2} usec/request|n/a)$")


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
])
def test_bad_option_is_a_usage_error(args, message):
    r = run_benchmark(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert ("tarnex-benchmark: %s\n" % message) in r.stderr
    assert "Usage: tarnex-benchmark" in r.stderr


def test_help_lists_the_tests():
    r = run_benchmark("--help")
    assert r.returncode == 0
    assert "Usage: tarnex-benchmark" in r.stdout
    assert re.search(r"^ ping_inline +.*\(group ping\)$", r.stdout, re.M)
    assert re.search(r"^ ping_mbulk +.*\(group ping\)$", r.stdout, re.M)


def test_unreachable_server_is_reported_not_a_crash():
    lease = PortLease()
    try:
        r = run_benchmark("-p", str(lease.port), "-t", "ping", "-n", "10", "-q")
    finally:
        lease.release()
    assert r.returncode == 1
    assert "ping_inline: Could not connect to 127.0.0.1:%d: Connection refused\n" % lease.port in r.stderr


def test_reply_parser_self_test_passes():
    r = run_benchmark("--self-test")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "parser self-test: ok\n"
