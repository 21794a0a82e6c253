"""Acknowledgements on a node alone in its cluster: ACKJOB and FASTACK remove
the job at once, since this node is the only holder."""

import pytest

from tarnex_client import ReplyError, Status

BADID = ReplyError("BADID Invalid Job ID format.")
# Never registered; the last hex digit carries the retry bit.
UNKNOWN_RETRY = "T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-05a1"
UNKNOWN_ONCE = "T-00000000-BBBBBBBBBBBBBBBBBBBBBBBB-05a0"


@pytest.fixture
def c(server):
    return server().client()


def addjob(c, queue, body, *options):
    reply = c.call("ADDJOB", queue, body, "0", *options)
    assert isinstance(reply, Status), reply
    return str(reply)


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK"])
def test_acknowledged_queued_job_disappears(c, command):
    jid = addjob(c, "q", "b")
    other = addjob(c, "q", "c")
    assert c.call(command, jid) == 1
    assert c.call("SHOW", jid) is None
    assert c.call("QLEN", "q") == 1
    # Gone, so a second acknowledgement knows nothing.
    assert c.call(command, jid) == 0
    assert c.call("GETJOB", "FROM", "q") == [[b"q", other.encode(), b"c"]]


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK"])
def test_acknowledged_delivered_job_is_not_queued_again(c, command, wait_until):
    jid = addjob(c, "q", "b", "RETRY", "1")
    keep = addjob(c, "q", "c", "RETRY", "1")
    assert c.call("GETJOB", "COUNT", "2", "FROM", "q") == [
        [b"q", jid.encode(), b"b"], [b"q", keep.encode(), b"c"]]
    assert c.call(command, jid) == 1
    assert c.call("SHOW", jid) is None
    # The unacknowledged one comes back; the acknowledged one does not.
    wait_until(lambda: c.call("QLEN", "q") == 1, timeout=10)
    assert c.call("GETJOB", "FROM", "q") == [[b"q", keep.encode(), b"c"]]


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK"])
def test_acknowledging_several_counts_the_known_ones(c, command):
    a = addjob(c, "q", "1")
    b = addjob(c, "q", "2", "DELAY", "100")
    assert c.call(command, a, UNKNOWN_RETRY, b, UNKNOWN_ONCE) == 2
    assert c.call("JSCAN") == [b"0", []]


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK"])
def test_unknown_ids_leave_nothing_behind_on_a_single_node(c, command):
    # Alone in the cluster nobody else can deliver the job: no placeholder.
    assert c.call(command, UNKNOWN_RETRY, UNKNOWN_ONCE) == 0
    assert c.call("SHOW", UNKNOWN_RETRY) is None
    assert c.call("SHOW", UNKNOWN_ONCE) is None


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK"])
def test_without_ids_the_count_is_zero(c, command):
    assert c.call_raw(command) == b":0\r\n"


@pytest.mark.parametrize("command", ["ACKJOB", "FASTACK", "DELJOB"])
@pytest.mark.parametrize("bad", ["short", UNKNOWN_RETRY + "x", "X" + UNKNOWN_RETRY[1:],
                                 UNKNOWN_RETRY[:10] + "+" + UNKNOWN_RETRY[11:]])
def test_one_bad_id_acts_on_none(c, command, bad):
    a = addjob(c, "q", "1")
    b = addjob(c, "q", "2")
    assert c.call_raw(command, a, bad, b) == b"-BADID Invalid Job ID format.\r\n"
    assert c.call("QLEN", "q") == 2
    assert c.call("SHOW", a) is not None and c.call("SHOW", b) is not None
