"""Moving jobs between queued and active (ENQUEUE, NACK, DEQUEUE, WORKING),
queue inspection (QLEN, QPEEK, QSTAT, QSCAN) and queue pausing (PAUSE)."""

import pytest

from queue_kit import addjob, blocked_on, pairs, show
from tarnex_client import ReplyError, Status, wait_until

BADID = ReplyError("BADID Invalid Job ID format.")
NOJOB = ReplyError("NOJOB Job not known in the context of this node.")
TOOLATE = ReplyError("TOOLATE Half of job TTL already elapsed, you are no longer allowed "
                     "to postpone the next delivery.")
PAUSED = ReplyError("PAUSED Queue paused in input, try later")
SYNTAX = ReplyError("ERR syntax error")
NOT_INTEGER = ReplyError("ERR value is not an integer or out of range")
# Well formed, but never handed out by any node.
UNKNOWN_ID = "T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-05a1"


def counters(c, jid):
    info = show(c, jid)
    return info[b"nacks"], info[b"additional-deliveries"]


# --- ENQUEUE, NACK, DEQUEUE ---------------------------------------------------

def test_dequeue_and_enqueue_move_a_job_and_count_redeliveries(server):
    c = server().client()
    jid = addjob(c, "q", "b")
    assert c.call("ENQUEUE", jid) == 0  # already queued
    assert c.call("DEQUEUE", jid) == 1
    assert c.call("QLEN", "q") == 0
    assert show(c, jid)[b"state"] == b"active"
    assert c.call("DEQUEUE", jid) == 0  # active now
    # Queued once already on this node: this one is a re-delivery.
    assert c.call("ENQUEUE", jid) == 1
    assert c.call("QLEN", "q") == 1
    assert show(c, jid)[b"state"] == b"queued"
    assert counters(c, jid) == (0, 1)


def test_nack_requeues_a_delivered_job_and_counts_it(server):
    c = server().client()
    jid = addjob(c, "q", "b")
    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid, b"b"]]
    assert c.call("NACK", jid) == 1
    assert c.call("NACK", jid) == 0  # queued again, not active
    assert counters(c, jid) == (1, 0)
    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid, b"b"]]


def test_several_ids_are_counted_one_by_one(server):
    c = server().client()
    a, b = addjob(c, "q", "a"), addjob(c, "q", "b")
    assert c.call("DEQUEUE", a, UNKNOWN_ID, b, a) == 2
    assert c.call("ENQUEUE", b, a, UNKNOWN_ID) == 2
    assert c.call("QLEN", "q") == 2


@pytest.mark.parametrize("cmd", ["ENQUEUE", "NACK", "DEQUEUE"])
def test_unknown_ids_are_skipped(server, cmd):
    c = server().client()
    assert c.call(cmd, UNKNOWN_ID) == 0
    assert c.call(cmd) == 0


@pytest.mark.parametrize("cmd, fetch, qlen", [
    ("ENQUEUE", True, 0),
    ("NACK", True, 0),
    ("DEQUEUE", False, 1),
])
def test_a_bad_id_anywhere_means_no_job_is_touched(server, cmd, fetch, qlen):
    c = server().client()
    jid = addjob(c, "q", "b")
    if fetch:
        c.check("GETJOB", "FROM", "q")
    for bad in ("bad", UNKNOWN_ID[:-1], UNKNOWN_ID + "0", "X" + UNKNOWN_ID[1:]):
        assert c.call(cmd, jid, bad) == BADID
    assert c.call("QLEN", "q") == qlen
    assert counters(c, jid) == (0, 0)


def test_retry_zero_job_is_never_queued_again(server):
    c = server().client()
    jid = addjob(c, "q", "once", "RETRY", "0")
    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid, b"once"]]
    assert c.call("ENQUEUE", jid) == 0
    assert c.call("NACK", jid) == 0
    assert c.call("QLEN", "q") == 0
    assert counters(c, jid) == (0, 0)


# --- WORKING --------------------------------------------------------------------

def test_working_replies_the_retry_and_takes_a_queued_job_out(server):
    c = server().client()
    jid = addjob(c, "q", "b", "RETRY", "7")
    assert c.call("WORKING", jid) == 7
    assert c.call("QLEN", "q") == 0
    assert show(c, jid)[b"state"] == b"active"
    assert c.call("WORKING", jid) == 7


def test_working_on_a_retry_zero_job_replies_zero(server):
    c = server().client()
    jid = addjob(c, "q", "b", "RETRY", "0")
    assert c.call("WORKING", jid) == 0


@pytest.mark.parametrize("jid, reply", [
    (UNKNOWN_ID, NOJOB),
    ("short", BADID),
    (UNKNOWN_ID + "x", BADID),
])
def test_working_errors(server, jid, reply):
    c = server().client()
    assert c.call("WORKING", jid) == reply


def test_working_is_refused_after_half_the_ttl(server):
    c = server().client()
    jid = addjob(c, "q", "b", "TTL", "4", "RETRY", "1")
    assert c.call("WORKING", jid) == 1
    # Refused from about two seconds on; the job lives at least four.
    reply = wait_until(lambda: (lambda r: r if not isinstance(r, int) else None)(c.call("WORKING", jid)),
                       timeout=10)
    assert reply == TOOLATE


# --- QLEN, QPEEK ------------------------------------------------------------------

def test_qlen_of_a_missing_queue_is_zero_and_creates_nothing(server):
    c = server().client()
    assert c.call("QLEN", "nothing") == 0
    assert c.call_raw("QSTAT", "nothing") == b"*-1\r\n"


@pytest.mark.parametrize("count, picks", [
    ("2", [0, 1]),
    ("-2", [2, 1]),
    ("10", [0, 1, 2]),
    ("-10", [2, 1, 0]),
    ("-9223372036854775808", [2, 1, 0]),
    ("0", []),
])
def test_qpeek_returns_oldest_or_newest_without_delivering(server, count, picks):
    c = server().client()
    ids = [addjob(c, "q", "j%d" % i) for i in range(3)]
    assert c.call("QPEEK", "q", count) == [[b"q", ids[i], b"j%d" % i] for i in picks]
    assert c.call("GETJOB", "WITHCOUNTERS", "FROM", "q") == [
        [b"q", ids[0], b"j0", b"nacks", 0, b"additional-deliveries", 0]]
    assert c.call("QPEEK", "q", "1") == [[b"q", ids[1], b"j1"]]


def test_qpeek_of_missing_queue_and_bad_count(server):
    c = server().client()
    assert c.call_raw("QPEEK", "nothing", "5") == b"*0\r\n"
    assert c.call("QPEEK", "q", "x") == NOT_INTEGER
    assert c.call("QPEEK", "q", "1.5") == NOT_INTEGER


# --- QSTAT ------------------------------------------------------------------------

def test_qstat_reports_every_field_in_order(server):
    srv = server()
    c, waiter = srv.client(), srv.client()
    for i in range(3):
        addjob(c, "q", "j%d" % i)
    c.check("GETJOB", "FROM", "q")
    reply = c.call("QSTAT", "q")
    assert reply[0::2] == [b"name", b"len", b"age", b"idle", b"blocked", b"import-from",
                           b"import-rate", b"jobs-in", b"jobs-out", b"pause"]
    stats = pairs(reply)
    assert 0 <= stats[b"age"] <= 5 and 0 <= stats[b"idle"] <= 5
    del stats[b"age"], stats[b"idle"]
    assert stats == {b"name": b"q", b"len": 2, b"blocked": 0, b"import-from": [],
                     b"import-rate": 0, b"jobs-in": 3, b"jobs-out": 1, b"pause": b"none"}

    waiter.send_command("GETJOB", "FROM", "empty")
    wait_until(lambda: blocked_on(c, "empty") == 1)
    assert c.call("PAUSE", "q", "out") == Status("out")
    assert pairs(c.call("QSTAT", "q"))[b"pause"] == b"out"


# --- QSCAN ------------------------------------------------------------------------

def scan_all(c, *opts):
    """Follows the cursor to its end; returns the names seen and the number
    of calls it took."""
    names, cursor, calls = [], b"0", 0
    while True:
        reply = c.call("QSCAN", cursor, *opts)
        assert isinstance(reply, list) and len(reply) == 2, reply
        cursor, batch = reply
        names += batch
        calls += 1
        if cursor == b"0":
            return names, calls
        assert calls < 10000


@pytest.fixture
def queues(server):
    """A server with queues of lengths 0, 0, 1 and 5."""
    c = server().client()
    for q in ("e1", "e2"):
        assert c.call_raw("GETJOB", "NOHANG", "FROM", q) == b"*-1\r\n"
    addjob(c, "one", "x")
    for i in range(5):
        addjob(c, "five", "x%d" % i)
    return c


@pytest.mark.parametrize("opts, expected", [
    ([], {b"e1", b"e2", b"one", b"five"}),
    (["MINLEN", "1"], {b"one", b"five"}),
    (["MAXLEN", "0"], {b"e1", b"e2"}),
    (["minlen", "2", "maxlen", "5"], {b"five"}),
    (["MINLEN", "5", "MAXLEN", "3"], set()),
    (["IMPORTRATE", "1"], set()),
    (["COUNT", "1", "MAXLEN", "1"], {b"e1", b"e2", b"one"}),
])
def test_qscan_filters(queues, opts, expected):
    names, _ = scan_all(queues, *opts)
    assert sorted(names) == sorted(expected)
    cursor, busy = queues.call("QSCAN", "BUSYLOOP", *opts)
    assert cursor == b"0" and sorted(busy) == sorted(expected)


def test_qscan_cursor_visits_every_queue_once(server):
    c = server().client()
    wanted = {b"queue-%d" % i for i in range(200)}
    for name in wanted:
        assert c.call_raw("GETJOB", "NOHANG", "FROM", name) == b"*-1\r\n"
    names, calls = scan_all(c, "COUNT", "5")
    assert sorted(names) == sorted(wanted)
    assert calls > 1
    reply = c.call("QSCAN", "BUSYLOOP")
    assert reply[0] == b"0" and sorted(reply[1]) == sorted(wanted)


@pytest.mark.parametrize("args, error", [
    (["0", "0"], SYNTAX),
    (["foo"], ReplyError("ERR invalid cursor or option name")),
    (["1x"], ReplyError("ERR invalid cursor or option name")),
    (["COUNT"], ReplyError("ERR invalid cursor or option name")),
    (["COUNT", "x"], NOT_INTEGER),
    (["MINLEN", "1", "MAXLEN", "x"], NOT_INTEGER),
    (["IMPORTRATE", "1.5"], NOT_INTEGER),
])
def test_qscan_errors(server, args, error):
    c = server().client()
    assert c.call("QSCAN", *args) == error


# --- PAUSE ------------------------------------------------------------------------

def test_pause_options_set_and_report_the_state(server):
    c = server().client()
    steps = [
        (["in"], "in"),
        (["state"], "in"),
        (["out"], "out"),
        (["in", "out"], "all"),
        (["none"], "none"),
        (["ALL"], "all"),
        (["all", "none"], "none"),
        (["none", "In"], "in"),
        (["out", "bcast"], "out"),
        (["state", "bcast"], "out"),
    ]
    for opts, state in steps:
        assert c.call("PAUSE", "q", *opts) == Status(state), opts
        assert pairs(c.call("QSTAT", "q"))[b"pause"] == state.encode()
    # A bad word anywhere changes nothing.
    assert c.call("PAUSE", "q", "in", "foo") == SYNTAX
    assert c.call("PAUSE", "q", "foo") == SYNTAX
    assert c.call("PAUSE", "q", "state") == Status("out")


def test_pause_creates_a_queue_only_when_pausing(server):
    c = server().client()
    assert c.call("PAUSE", "a", "none") == Status("none")
    assert c.call("PAUSE", "a", "state") == Status("none")
    assert c.call_raw("QSTAT", "a") == b"*-1\r\n"
    assert c.call("PAUSE", "b", "in") == Status("in")
    stats = pairs(c.call("QSTAT", "b"))
    assert (stats[b"pause"], stats[b"len"]) == (b"in", 0)


@pytest.mark.parametrize("state, refused", [("in", True), ("all", True), ("out", False), ("none", False)])
def test_input_pause_refuses_addjob(server, state, refused):
    c = server().client()
    addjob(c, "q", "before")
    assert c.call("PAUSE", "q", state) == Status(state)
    reply = c.call("ADDJOB", "q", "b", "0")
    if refused:
        assert reply == PAUSED
        assert c.call("QLEN", "q") == 1
    else:
        assert isinstance(reply, Status) and len(reply) == 40
        assert c.call("QLEN", "q") == 2
