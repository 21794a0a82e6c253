"""LATENCY: samples of slow commands above the threshold, and the replies of
HISTORY, LATEST, GRAPH, DOCTOR and RESET."""

import time

from tarnex_client import ReplyError


def test_disabled_by_default(server):
    srv = server()
    c = srv.client()
    c.call("DEBUG", "SLEEP", "0.05")
    assert c.call("LATENCY", "LATEST") == []
    assert c.call("LATENCY", "HISTORY", "command") == []
    doctor = c.call("LATENCY", "DOCTOR")
    assert b"Latency monitoring is disabled in this Tarnex instance" in doctor
    assert b"CONFIG SET latency-monitor-threshold <milliseconds>." in doctor


def test_slow_command_is_sampled_above_threshold(server):
    srv = server(latency_monitor_threshold=100)
    c = srv.client()
    assert c.call("LATENCY", "DOCTOR").startswith(
        b"Dave, no latency spike was observed during the lifetime of this Tarnex instance, "
        b"not in the slightest bit.")
    c.call("DEBUG", "SLEEP", "0.01")  # below the threshold
    assert c.call("LATENCY", "LATEST") == []
    before = int(time.time())
    c.call("DEBUG", "SLEEP", "0.2")
    latest = c.call("LATENCY", "LATEST")
    assert len(latest) == 1
    name, when, latency, worst = latest[0]
    assert name == b"command"
    assert before - 1 <= when <= time.time() + 1
    assert latency >= 200 and worst == latency
    history = c.call("LATENCY", "HISTORY", "command")
    assert history == [[when, latency]]
    # The name is looked up exactly.
    assert c.call("LATENCY", "HISTORY", "Command") == []

    graph = c.call("LATENCY", "GRAPH", "command").decode()
    lines = graph.split("\n")
    assert lines[0] == "command - high %d ms, low %d ms (all time high %d ms)" % (latency, latency, latency)
    assert lines[1] == "-" * 80
    # One point, at the lowest level of the four rows, then its age label.
    assert lines[2:6] == [" ", " ", " ", "_"]
    assert lines[6] == ""
    assert lines[7].isdigit() and lines[8] == "s"

    doctor = c.call("LATENCY", "DOCTOR").decode()
    assert doctor.startswith("Dave, I have observed latency spikes in this Tarnex instance. "
                             "You don't mind talking about it, do you Dave?\n\n1. command: 1 latency spikes ")
    assert "\nI have a few advices for you:\n\n- " in doctor
    # Default slow-log threshold (10 ms) is below the monitor's: no tuning
    # advice, but the slow log is worth a look.
    assert "slowlog-log-slower-than" not in doctor
    assert "Check your Slow Log" in doctor

    assert c.call("LATENCY", "RESET", "COMMAND", "nosuch") == 1
    assert c.call("LATENCY", "LATEST") == []
    assert c.call("LATENCY", "GRAPH", "command") == ReplyError("ERR No samples available for event 'command'")


def test_reset_all_and_syntax_errors(server):
    srv = server(latency_monitor_threshold=50)
    c = srv.client()
    c.call("DEBUG", "SLEEP", "0.06")
    c.call("PING")  # fast, below the threshold
    assert [e[0] for e in c.call("LATENCY", "LATEST")] == [b"command"]
    assert c.call("LATENCY", "RESET") == 1
    assert c.call("LATENCY", "RESET") == 0
    for args in [("FOO",), ("HISTORY",), ("HISTORY", "a", "b"), ("GRAPH",), ("LATEST", "x"), ("DOCTOR", "x")]:
        assert c.call("LATENCY", *args) == ReplyError("ERR syntax error"), args
