"""GETJOB: options, fetching order, blocking on one or several queues,
time-outs, disconnection while blocked and pipelined commands behind a
blocked GETJOB."""

import pytest

from queue_kit import addjob, blocked_on, pairs, show
from tarnex_client import ReplyError, Status, wait_until

SYNTAX = ReplyError("ERR syntax error")
NULL_ARRAY = b"*-1\r\n"


def qstat(c, queue):
    return pairs(c.call("QSTAT", queue))


@pytest.mark.parametrize("args, error", [
    (["FROM"], SYNTAX),
    (["NOHANG"], SYNTAX),
    (["NOHANG", "q"], SYNTAX),
    (["BOGUS", "FROM", "q"], SYNTAX),
    (["TIMEOUT"], SYNTAX),
    (["COUNT"], SYNTAX),
    (["COUNT", "0", "FROM", "q"], ReplyError("ERR COUNT must be a number greater than zero")),
    (["COUNT", "-3", "FROM", "q"], ReplyError("ERR COUNT must be a number greater than zero")),
    (["COUNT", "x", "FROM", "q"], ReplyError("ERR COUNT must be a number greater than zero")),
    (["TIMEOUT", "x", "FROM", "q"], ReplyError("ERR timeout is not an integer or out of range")),
    (["TIMEOUT", "-1", "FROM", "q"], ReplyError("ERR timeout is negative")),
    # A deadline past the 64-bit range of milliseconds is out of range.
    (["TIMEOUT", "9223372036854775807", "FROM", "q"],
     ReplyError("ERR timeout is not an integer or out of range")),
])
def test_option_errors_reply_and_leave_the_client_usable(server, args, error):
    c = server().client()
    assert c.call("GETJOB", *args) == error
    assert c.call("PING") == "PONG"
    assert c.call("QLEN", "q") == 0


def test_nohang_on_an_empty_queue_returns_null_and_creates_it(server):
    c = server().client()
    assert c.call("QSTAT", "fresh") is None
    assert c.call_raw("GETJOB", "nohang", "FROM", "fresh") == NULL_ARRAY
    assert qstat(c, "fresh")[b"len"] == 0


def test_one_job_by_default_and_it_becomes_active_delivered(server):
    c = server().client()
    ids = [addjob(c, "q", "body%d" % i) for i in range(3)]
    assert c.call("GETJOB", "FROM", "q") == [[b"q", ids[0], b"body0"]]
    assert c.call("QLEN", "q") == 2
    assert show(c, ids[0])[b"state"] == b"active"
    assert show(c, ids[1])[b"state"] == b"queued"
    stats = qstat(c, "q")
    assert (stats[b"jobs-in"], stats[b"jobs-out"]) == (3, 1)


def test_count_takes_one_job_per_queue_per_pass(server):
    c = server().client()
    a = [addjob(c, "a", "a%d" % i) for i in range(3)]
    b = [addjob(c, "b", "b0")]
    reply = c.call("GETJOB", "COUNT", "5", "FROM", "a", "b")
    assert reply == [[b"a", a[0], b"a0"], [b"b", b[0], b"b0"],
                     [b"a", a[1], b"a1"], [b"a", a[2], b"a2"]]
    assert c.call_raw("GETJOB", "NOHANG", "COUNT", "5", "FROM", "a", "b") == NULL_ARRAY


def test_count_stops_at_the_requested_number(server):
    c = server().client()
    ids = [addjob(c, "q", "j%d" % i) for i in range(4)]
    reply = c.call("GETJOB", "count", "2", "from", "q")
    assert [job[1] for job in reply] == ids[:2]
    assert c.call("QLEN", "q") == 2


def test_withcounters_reports_nacks_and_additional_deliveries(server):
    c = server().client()
    jid = addjob(c, "q", "payload")
    assert c.call("GETJOB", "WITHCOUNTERS", "FROM", "q") == [
        [b"q", jid, b"payload", b"nacks", 0, b"additional-deliveries", 0]]
    assert c.call("NACK", jid) == 1
    assert c.call("GETJOB", "WITHCOUNTERS", "FROM", "q") == [
        [b"q", jid, b"payload", b"nacks", 1, b"additional-deliveries", 0]]
    assert c.call("ENQUEUE", jid) == 1
    assert c.call("GETJOB", "WITHCOUNTERS", "FROM", "q") == [
        [b"q", jid, b"payload", b"nacks", 1, b"additional-deliveries", 1]]


def test_timeout_replies_null_and_the_client_goes_on(server):
    srv = server()
    c = srv.client()
    c.send_command("GETJOB", "TIMEOUT", "100", "FROM", "empty")
    # The client cron visits every client about once a second.
    assert c.read_reply_raw(timeout=10) == NULL_ARRAY
    assert c.call("PING") == "PONG"
    assert blocked_on(srv.client(), "empty") == 0


def test_timeout_zero_waits_without_limit(server):
    srv = server()
    consumer, producer = srv.client(), srv.client()
    consumer.send_command("GETJOB", "TIMEOUT", "0", "FROM", "q")
    wait_until(lambda: blocked_on(producer, "q") == 1)
    assert consumer.no_reply_within(1.5)
    jid = addjob(producer, "q", "late")
    assert consumer.read_reply(timeout=10) == [[b"q", jid, b"late"]]


def test_client_blocked_on_several_queues_is_served_by_any(server):
    srv = server()
    consumer, producer = srv.client(), srv.client()
    consumer.send_command("GETJOB", "WITHCOUNTERS", "FROM", "q1", "q2", "q3", "q2")
    wait_until(lambda: all(blocked_on(producer, q) == 1 for q in ("q1", "q2", "q3")))
    jid = addjob(producer, "q2", "hello")
    assert consumer.read_reply(timeout=10) == [
        [b"q2", jid, b"hello", b"nacks", 0, b"additional-deliveries", 0]]
    # Served once, it waits on none of its queues any more.
    assert [blocked_on(producer, q) for q in ("q1", "q2", "q3")] == [0, 0, 0]
    addjob(producer, "q1", "unclaimed")
    assert producer.call("QLEN", "q1") == 1


def test_waiters_on_one_queue_are_served_in_blocking_order(server):
    srv = server()
    first, second, producer = srv.client(), srv.client(), srv.client()
    first.send_command("GETJOB", "FROM", "q")
    wait_until(lambda: blocked_on(producer, "q") == 1)
    second.send_command("GETJOB", "FROM", "q")
    wait_until(lambda: blocked_on(producer, "q") == 2)
    j1 = addjob(producer, "q", "one")
    assert first.read_reply(timeout=10) == [[b"q", j1, b"one"]]
    assert second.no_reply_within(0.3)
    assert blocked_on(producer, "q") == 1
    j2 = addjob(producer, "q", "two")
    assert second.read_reply(timeout=10) == [[b"q", j2, b"two"]]
    assert producer.call("QLEN", "q") == 0


def test_disconnected_waiter_leaves_its_queues(server):
    srv = server()
    consumer, producer = srv.client(), srv.client()
    consumer.send_command("GETJOB", "FROM", "a", "b")
    wait_until(lambda: blocked_on(producer, "a") == 1)
    consumer.close()
    wait_until(lambda: blocked_on(producer, "a") == 0 and blocked_on(producer, "b") == 0)
    jid = addjob(producer, "a", "kept")
    assert producer.call("QLEN", "a") == 1
    assert show(producer, jid)[b"state"] == b"queued"
    assert producer.call("GETJOB", "FROM", "a") == [[b"a", jid, b"kept"]]


def test_pipelined_commands_run_in_order_after_the_blocked_getjob(server):
    srv = server()
    consumer, producer = srv.client(), srv.client()
    consumer.send_raw(b"".join([
        b"*3\r\n$6\r\nGETJOB\r\n$4\r\nFROM\r\n$1\r\nq\r\n",
        b"PING\r\n",
        b"*2\r\n$4\r\nQLEN\r\n$1\r\nr\r\n",
        b"*4\r\n$6\r\nGETJOB\r\n$6\r\nNOHANG\r\n$4\r\nFROM\r\n$1\r\nr\r\n",
    ]))
    wait_until(lambda: blocked_on(producer, "q") == 1)
    # A job for another queue neither wakes it nor lets the pipeline run.
    other = addjob(producer, "r", "other")
    assert consumer.no_reply_within(0.3)
    jid = addjob(producer, "q", "first")
    assert consumer.read_replies(4, timeout=10) == [
        [[b"q", jid, b"first"]], Status("PONG"), 1, [[b"r", other, b"other"]]]


def test_output_pause_holds_jobs_until_lifted(server):
    srv = server()
    consumer, producer = srv.client(), srv.client()
    assert producer.call("PAUSE", "q", "out") == Status("out")
    jid = addjob(producer, "q", "held")
    assert producer.call_raw("GETJOB", "NOHANG", "FROM", "q") == NULL_ARRAY
    assert producer.call("QLEN", "q") == 1
    consumer.send_command("GETJOB", "FROM", "q")
    wait_until(lambda: blocked_on(producer, "q") == 1)
    assert consumer.no_reply_within(0.3)
    assert producer.call("PAUSE", "q", "none") == Status("none")
    assert consumer.read_reply(timeout=10) == [[b"q", jid, b"held"]]
    assert producer.call("QLEN", "q") == 0


def used_memory(c):
    for line in c.call("INFO", "memory").decode().split("\r\n"):
        if line.startswith("used_memory:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("no used_memory in INFO")


def test_blocked_consumers_wait_without_their_buffers_and_are_all_served(server, wait_until):
    srv = server()
    ctl = srv.client()
    n = 200
    consumers = [srv.client() for _ in range(n)]
    before = used_memory(ctl)
    for c in consumers:
        # A reply and a read first, so each consumer has had both buffers.
        assert c.call("PING") == "PONG"
        c.send_command("GETJOB", "FROM", "mq")
    wait_until(lambda: blocked_on(ctl, "mq") == n)
    # A connection costs 16 KiB and more while it holds its buffers; a
    # waiting one keeps its record, its blocking state and its arguments.
    per_client = (used_memory(ctl) - before) / n
    assert per_client < 4096, per_client

    ids = {addjob(ctl, "mq", "b%d" % i) for i in range(n)}
    got = set()
    for c in consumers:
        reply = c.read_reply()
        assert reply[0][0] == b"mq"
        got.add(reply[0][1])
        assert c.call("PING") == "PONG"  # the buffers are taken again
    assert got == ids
