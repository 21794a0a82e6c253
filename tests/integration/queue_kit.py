"""Small helpers shared by the queue and GETJOB tests: adding a job, reading
name/value replies, and counting the consumers blocked on a queue."""

from tarnex_client import Status


def addjob(c, queue, body, *opts):
    """ADDJOB with no replication wait; returns the ID as bytes."""
    reply = c.call("ADDJOB", queue, body, "0", *opts)
    assert isinstance(reply, Status) and len(reply) == 40, reply
    return reply.encode()


def pairs(reply):
    """A flat name/value array as a dict keyed by the names (bytes)."""
    assert isinstance(reply, list), reply
    return dict(zip(reply[0::2], reply[1::2]))


def show(c, jid):
    return pairs(c.call("SHOW", jid))


def blocked_on(c, queue):
    """Clients blocked on the queue; 0 also while it does not exist yet (a
    GETJOB just sent may not have been processed)."""
    reply = c.call("QSTAT", queue)
    return 0 if reply is None else pairs(reply)[b"blocked"]
