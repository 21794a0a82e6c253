"""Jobs on a node alone in its cluster: ADDJOB with its options and refusals,
the scheduler's delays, re-queues and expiry, and SHOW, JSCAN, DELJOB and
LOADJOB."""

import re
import time

import pytest

from tarnex_client import ReplyError, Status, wait_until

ID_RE = re.compile(r"^T-[0-9a-f]{8}-[A-Za-z0-9+/]{24}-[0-9a-f]{4}$")
BADID = ReplyError("BADID Invalid Job ID format.")
UNKNOWN_ID = "T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-05a1"

SHOW_FIELDS = ["id", "queue", "state", "repl", "ttl", "ctime", "delay", "retry", "nacks",
               "additional-deliveries", "nodes-delivered", "nodes-confirmed",
               "next-requeue-within", "next-awake-within", "body"]


def show(c, jid):
    """SHOW as a dict, or None for an unknown job."""
    reply = c.call("SHOW", jid)
    if reply is None:
        return None
    assert isinstance(reply, list) and len(reply) == 30, reply
    names = [n.decode() for n in reply[0::2]]
    assert names == SHOW_FIELDS
    return dict(zip(names, reply[1::2]))


def addjob(c, queue, body, *options, timeout="0"):
    reply = c.call("ADDJOB", queue, body, timeout, *options)
    assert isinstance(reply, Status) and ID_RE.match(reply), reply
    return str(reply)


def jscan_all(c, *args):
    """Every ID a complete JSCAN iteration returns, following the cursor."""
    cursor, seen, calls = "0", [], 0
    while True:
        reply = c.call("JSCAN", cursor, *args)
        assert isinstance(reply, list) and len(reply) == 2, reply
        cursor = reply[0].decode()
        seen.extend(str(x) for x in reply[1])
        calls += 1
        if cursor == "0":
            return seen, calls


@pytest.fixture
def node(server):
    return server()


@pytest.fixture
def c(node):
    return node.client()


# --- ADDJOB ---------------------------------------------------------------------

def test_addjob_queues_at_once_and_shows_every_field(c):
    myid = c.call("CLUSTER", "MYID").decode()
    jid = addjob(c, "q", "hello")
    # The default TTL is one day (1440 minutes) and the retry bit is set.
    assert jid.startswith("T-" + myid[:8] + "-") and jid.endswith("-05a1")
    assert c.call("QLEN", "q") == 1

    info = show(c, jid)
    assert info["id"] == jid.encode()
    assert info["queue"] == b"q"
    assert info["state"] == b"queued"
    assert info["repl"] == 1
    assert 86398 <= info["ttl"] <= 86400
    assert info["delay"] == 0
    assert info["retry"] == 300  # a tenth of the TTL, capped at 300
    assert info["nacks"] == 0 and info["additional-deliveries"] == 0
    assert info["nodes-delivered"] == [myid.encode()]
    assert info["nodes-confirmed"] == []
    assert 299000 <= info["next-requeue-within"] <= 300250
    assert 0 <= info["next-awake-within"] <= info["next-requeue-within"]
    assert info["body"] == b"hello"

    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid.encode(), b"hello"]]
    assert show(c, jid)["state"] == b"active"


def test_addjob_body_is_binary_safe(c):
    body = b"\x00\r\n\xff" * 100
    jid = addjob(c, "q", body)
    assert show(c, jid)["body"] == body


@pytest.mark.parametrize("options,retry,field", [
    (["TTL", "5"], 1, "0001"),           # 5 / 10 rounds to 0, raised to 1
    (["TTL", "100"], 10, "0001"),        # 1 minute, its low bit is the retry bit
    (["TTL", "7200", "RETRY", "0"], 0, "0078"),
    (["TTL", "5", "TTL", "100"], 10, "0001"),  # the later option wins
    (["TTL", "180"], 18, "0003"),
    (["RETRY", "7", "ASYNC"], 7, "05a1"),     # ASYNC may be the last word
])
def test_addjob_retry_defaults_and_ttl_field(c, options, retry, field):
    jid = addjob(c, "q", "b", *options)
    assert jid.endswith("-" + field)
    assert show(c, jid)["retry"] == retry


def test_addjob_longest_ttl_saturates_the_expire_time(c):
    jid = addjob(c, "q", "b", "TTL", "4294967295")
    assert jid.endswith("-ffff")
    info = show(c, jid)
    # Expires at the last second a 32-bit Unix time can hold, not in the past.
    assert info["ttl"] > 2000000000
    assert info["state"] == b"queued"


def test_addjob_ctime_is_the_time_of_the_command(c):
    # Milliseconds since the epoch times a million, from the same clock the
    # client reads; spread over the first second of the server's life, when
    # the clock it dates commands by changes source.
    for _ in range(5):
        before = int(time.time() * 1000)
        jid = addjob(c, "q", "b")
        after = int(time.time() * 1000)
        assert before - 1 <= show(c, jid)["ctime"] // 1000000 <= after + 1
        time.sleep(0.2)


def test_addjob_ctime_increases_strictly_within_a_millisecond(c):
    replies = c.pipeline([("ADDJOB", "q", "b", "0") for _ in range(200)])
    ctimes = [show(c, str(jid))["ctime"] for jid in replies]
    assert all(b > a for a, b in zip(ctimes, ctimes[1:]))
    # Milliseconds times a million: equal neighbours were bumped by exactly 1.
    assert any(b - a == 1 for a, b in zip(ctimes, ctimes[1:]))
    # Jobs are delivered in creation order.
    got = c.call("GETJOB", "COUNT", "200", "FROM", "q")
    assert [j[1] for j in got] == [r.encode() for r in replies]


SYNTAX = ReplyError("ERR syntax error")
REPLICATE_ERR = ReplyError("ERR REPLICATE must be between 1 and 65535")
TTL_ERR = ReplyError("ERR TTL must be a number > 0")
RETRY_ERR = ReplyError("ERR RETRY time must be a non negative number")
DELAY_ERR = ReplyError("ERR DELAY time must be a non negative number")
MAXLEN_ERR = ReplyError("ERR MAXLEN must be a positive number")
TIMEOUT_INT = ReplyError("ERR timeout is not an integer or out of range")
TIMEOUT_NEG = ReplyError("ERR timeout is negative")
AT_MOST_ONCE = ReplyError(
    "ERR With RETRY set to 0 please explicitly set  REPLICATE to 1 (at-most-once delivery)")
DELAY_TTL = ReplyError(
    "ERR The specified DELAY is greater than TTL. Job refused since would never be delivered")
NOREPL = ReplyError("NOREPL Not enough reachable nodes for the requested replication level")


@pytest.mark.parametrize("args,error", [
    (["0", "REPLICATE", "0"], REPLICATE_ERR),
    (["0", "REPLICATE", "65536"], REPLICATE_ERR),
    (["0", "REPLICATE", "abc"], REPLICATE_ERR),
    (["0", "TTL", "0"], TTL_ERR),
    (["0", "TTL", "-1"], TTL_ERR),
    (["0", "TTL", "1x"], TTL_ERR),
    (["0", "RETRY", "-1"], RETRY_ERR),
    (["0", "DELAY", "-1"], DELAY_ERR),
    (["0", "DELAY", " 1"], DELAY_ERR),
    (["0", "MAXLEN", "0"], MAXLEN_ERR),
    # The job's time fields are 32-bit: larger values would wrap.
    (["0", "TTL", "4294967296"], TTL_ERR),
    (["0", "RETRY", "4294967296"], RETRY_ERR),
    (["0", "DELAY", "4294967296"], DELAY_ERR),
    (["0", "TTL"], SYNTAX),                  # a value option as the last word
    (["0", "ASYNC", "MAXLEN"], SYNTAX),
    (["0", "BOGUS"], SYNTAX),
    (["x"], TIMEOUT_INT),
    (["-1"], TIMEOUT_NEG),
    (["0", "DELAY", "10", "TTL", "10"], DELAY_TTL),
    (["0", "REPLICATE", "2"], NOREPL),
    (["0", "REPLICATE", "2", "RETRY", "0"], AT_MOST_ONCE),
    # Checking order: options, then the timeout, then RETRY 0 with
    # replication, then DELAY against TTL, then feasibility.
    (["x", "TTL", "0"], TTL_ERR),
    (["x", "TTL", "5", "BOGUS"], SYNTAX),
    (["-1", "REPLICATE", "2", "RETRY", "0"], TIMEOUT_NEG),
    (["0", "REPLICATE", "2", "RETRY", "0", "DELAY", "9", "TTL", "5"], AT_MOST_ONCE),
    (["0", "REPLICATE", "2", "DELAY", "9", "TTL", "5"], DELAY_TTL),
    (["0", "TTL", "0", "TTL", "5"], TTL_ERR),  # the first bad value ends parsing
])
def test_addjob_refusals_in_checking_order(c, args, error):
    assert c.call("ADDJOB", "q", "b", *args) == error
    # Nothing was created.
    assert c.call("JSCAN") == [b"0", []]
    assert c.call("QLEN", "q") == 0


def test_addjob_noreply_texts_are_exact(c):
    assert c.call_raw("ADDJOB", "q", "b", "0", "REPLICATE", "3") == (
        b"-NOREPL Not enough reachable nodes for the requested replication level\r\n")


def test_addjob_maxlen_counts_the_queue(c):
    # A queue that does not exist passes.
    addjob(c, "q", "1", "MAXLEN", "1")
    addjob(c, "q", "2", "MAXLEN", "2")
    assert c.call_raw("ADDJOB", "q", "3", "0", "MAXLEN", "2") == (
        b"-MAXLEN Queue is already longer than the specified MAXLEN count\r\n")
    addjob(c, "q", "3", "MAXLEN", "3")
    assert c.call("QLEN", "q") == 3


def test_addjob_refused_on_a_queue_paused_for_input(c):
    addjob(c, "q", "b")
    c.check("PAUSE", "q", "in")
    paused = b"-PAUSED Queue paused in input, try later\r\n"
    assert c.call_raw("ADDJOB", "q", "b", "0") == paused
    assert c.call_raw("ADDJOB", "q", "b", "0", "ASYNC") == paused
    c.check("PAUSE", "q", "none")
    addjob(c, "q", "b")
    assert c.call("QLEN", "q") == 2


# --- Scheduler --------------------------------------------------------------------

def test_delayed_job_is_queued_after_its_delay(c):
    jid = addjob(c, "q", "b", "DELAY", "1")
    info = show(c, jid)
    assert info["state"] == b"active" and info["delay"] == 1
    assert c.call("QLEN", "q") == 0
    wait_until(lambda: c.call("QLEN", "q") == 1, timeout=10)
    info = show(c, jid)
    assert info["state"] == b"queued"
    # The first queueing is not a re-delivery.
    assert info["additional-deliveries"] == 0


def test_unacknowledged_job_is_queued_again_after_retry(c):
    jid = addjob(c, "q", "b", "RETRY", "1")
    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid.encode(), b"b"]]
    assert show(c, jid)["state"] == b"active"
    wait_until(lambda: show(c, jid)["state"] == b"queued", timeout=10)
    assert show(c, jid)["additional-deliveries"] == 1
    assert c.call("GETJOB", "WITHCOUNTERS", "FROM", "q") == [
        [b"q", jid.encode(), b"b", b"nacks", 0, b"additional-deliveries", 1]]


def test_queued_job_nobody_fetches_stays_queued_once(c):
    jid = addjob(c, "q", "b", "RETRY", "1")
    first = show(c, jid)["next-requeue-within"]
    # Wait until the re-queue time has come and moved one period ahead.
    samples = [first]

    def renewed():
        samples.append(show(c, jid)["next-requeue-within"])
        return samples[-1] > samples[-2]

    wait_until(renewed, timeout=10)
    info = show(c, jid)
    assert info["state"] == b"queued"
    assert info["additional-deliveries"] == 0
    assert c.call("QLEN", "q") == 1


def test_retry_zero_job_is_delivered_once(c):
    jid = addjob(c, "q", "b", "RETRY", "0")
    info = show(c, jid)
    assert info["retry"] == 0 and info["next-requeue-within"] is None
    assert c.call("GETJOB", "FROM", "q") == [[b"q", jid.encode(), b"b"]]
    assert c.call("GETJOB", "NOHANG", "FROM", "q") is None


def test_job_expires_at_its_ttl(c):
    jid = addjob(c, "q", "b", "TTL", "1")
    keep = addjob(c, "q", "b", "TTL", "100")
    wait_until(lambda: show(c, jid) is None, timeout=10)
    assert c.call("QLEN", "q") == 1
    assert show(c, keep)["state"] == b"queued"


# --- SHOW -------------------------------------------------------------------------

def test_show_unknown_and_malformed_ids(c):
    assert c.call_raw("SHOW", UNKNOWN_ID) == b"$-1\r\n"
    assert c.call_raw("SHOW", UNKNOWN_ID[:39]) == b"-BADID Invalid Job ID format.\r\n"
    assert c.call("SHOW", UNKNOWN_ID + "x") == BADID
    assert c.call("SHOW", "X" + UNKNOWN_ID[1:]) == BADID


def test_show_of_a_delayed_job(c):
    jid = addjob(c, "q", "b", "DELAY", "50", "TTL", "100", "RETRY", "20")
    info = show(c, jid)
    assert info["state"] == b"active"
    assert 98 <= info["ttl"] <= 100
    # Queued once the delay has passed.
    assert 49000 <= info["next-requeue-within"] <= 50000
    assert info["next-requeue-within"] - 1000 <= info["next-awake-within"] <= info["next-requeue-within"]


# --- JSCAN ------------------------------------------------------------------------

def test_jscan_without_arguments_returns_every_job(c):
    ids = {addjob(c, "q", str(i)) for i in range(5)}
    reply = c.call("JSCAN")
    assert reply[0] == b"0"
    assert all(isinstance(x, Status) for x in reply[1])
    assert set(reply[1]) == ids and len(reply[1]) == 5


def test_jscan_filters_by_state_and_queue(c):
    queued_a = addjob(c, "a", "1")
    queued_b = addjob(c, "b", "2")
    delayed = addjob(c, "a", "3", "DELAY", "100")
    ids, _ = jscan_all(c, "STATE", "active")
    assert ids == [delayed]
    ids, _ = jscan_all(c, "STATE", "QUEUED", "STATE", "active")
    assert set(ids) == {queued_a, queued_b, delayed}
    ids, _ = jscan_all(c, "QUEUE", "a")
    assert set(ids) == {queued_a, delayed}
    ids, _ = jscan_all(c, "QUEUE", "a", "STATE", "queued")
    assert ids == [queued_a]
    ids, _ = jscan_all(c, "QUEUE", "none")
    assert ids == []


def test_jscan_reply_all_gives_show_arrays(c):
    jid = addjob(c, "q", "body")
    reply = c.call("JSCAN", "REPLY", "all")
    assert reply[0] == b"0" and len(reply[1]) == 1
    entry = reply[1][0]
    shown = c.call("SHOW", jid)
    assert [n.decode() for n in entry[0::2]] == SHOW_FIELDS
    # Equal but for the fields that count down with the clock.
    clock = {9, 25, 27}
    assert [v for i, v in enumerate(entry) if i not in clock] == \
        [v for i, v in enumerate(shown) if i not in clock]
    assert entry[1] == jid.encode() and entry[29] == b"body"


def test_jscan_cursor_walks_every_job(c):
    replies = c.pipeline([("ADDJOB", "q", str(i), "0") for i in range(1000)])
    ids = {str(r) for r in replies}
    first = c.call("JSCAN", "COUNT", "2")
    assert first[0] != b"0"
    assert 1 <= len(first[1]) < 50
    seen, calls = jscan_all(c, "COUNT", "2")
    assert set(seen) == ids
    assert calls > 10
    # BUSYLOOP finishes in one call.
    reply = c.call("JSCAN", "COUNT", "2", "BUSYLOOP")
    assert reply[0] == b"0" and set(map(str, reply[1])) == ids


@pytest.mark.parametrize("command", ["JSCAN", "QSCAN"])
@pytest.mark.parametrize("count", ["-9223372036854775808", "-1", "0", "9223372036854775807"])
def test_scan_takes_any_count(c, command, count):
    # The step budget is ten times COUNT: no COUNT may overflow it.
    c.pipeline([("ADDJOB", "q%d" % i, "b", "0") for i in range(50)])
    cursor, items = c.call(command, "COUNT", count)
    if int(count) > 0:
        assert cursor == b"0" and len(items) == 50
    else:
        # One step: one bucket, which may be empty.
        assert int(cursor) >= 0 and len(items) <= 50
    assert c.call("PING") == Status("PONG")


@pytest.mark.parametrize("args,error", [
    (["STATE", "bogus"], ReplyError("ERR Invalid job state name")),
    (["REPLY", "some"], ReplyError("ERR Invalid REPLY type, try ID or ALL")),
    (["COUNT"], ReplyError("ERR invalid cursor or option name")),
    (["COUNT", "x"], ReplyError("ERR value is not an integer or out of range")),
    (["0", "5"], SYNTAX),
    (["1x"], ReplyError("ERR invalid cursor or option name")),
    (["nocursor"], ReplyError("ERR invalid cursor or option name")),
])
def test_jscan_option_errors(c, args, error):
    addjob(c, "q", "b")
    assert c.call("JSCAN", *args) == error


# --- DELJOB -----------------------------------------------------------------------

def test_deljob_removes_queued_and_active_jobs(c):
    queued = addjob(c, "q", "1")
    active = addjob(c, "q", "2", "DELAY", "100")
    other = addjob(c, "q", "3")
    assert c.call("DELJOB", queued, active, UNKNOWN_ID) == 2
    assert show(c, queued) is None and show(c, active) is None
    assert c.call("QLEN", "q") == 1
    assert c.call("DELJOB", queued) == 0
    assert c.call("GETJOB", "FROM", "q") == [[b"q", other.encode(), b"3"]]
    assert c.call("DELJOB") == 0


def test_deljob_with_one_bad_id_removes_nothing(c):
    a = addjob(c, "q", "1")
    b = addjob(c, "q", "2")
    assert c.call_raw("DELJOB", a, "bad", b) == b"-BADID Invalid Job ID format.\r\n"
    assert c.call("QLEN", "q") == 2
    assert show(c, a) is not None and show(c, b) is not None


# --- LOADJOB ----------------------------------------------------------------------

def test_loadjob_is_refused_from_clients(c):
    assert c.call("LOADJOB", "anything") == ReplyError(
        "ERR LOADJOB is a special command only processed from AOF")
    assert c.call("JSCAN") == [b"0", []]


# --- Removing everything ------------------------------------------------------------

def test_cluster_reset_removes_every_job_and_queue(node, c):
    queued = addjob(c, "q", "1")
    delayed = addjob(c, "other", "2", "DELAY", "100")
    waiter = node.client()
    waiter.send_command("GETJOB", "FROM", "empty")
    wait_until(lambda: c.call("QLEN", "empty") == 0 and
               c.call("QSTAT", "empty") is not None, timeout=10)
    assert c.call("CLUSTER", "RESET") == Status("OK")
    # A consumer blocked on a queue gets the null reply and is free again.
    assert waiter.read_reply_raw() == b"*-1\r\n"
    assert waiter.call("PING") == "PONG"
    assert show(c, queued) is None and show(c, delayed) is None
    assert c.call("JSCAN") == [b"0", []]
    assert c.call("QSCAN") == [b"0", []]
