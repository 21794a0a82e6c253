"""The cluster-aware client and its pipeline.

A Client holds one connection at a time to one node of a cluster. It starts
from a list of seed addresses, asks the first node it reaches for HELLO (the
nodes of the cluster with a priority each, lower is better) and keeps that
list; when a connection fails it closes it, moves to the next node in
priority order, authenticates again when a password is set, re-reads HELLO,
and re-sends the call (up to ``retries`` times). Every connect, write and
read has a time-out, so no call blocks forever.

With TLS every connection, the ones after a failover included, is a TLS
session whose server certificate is verified: its chain against the CA,
and the name dialled (host name or IP address) or ``server_hostname``
against the certificate's names. HELLO lists each node's plain client port,
so over TLS the nodes it names are only dialled through ``address_map``.

Durations are seconds (floats); they are converted to the milliseconds the
server takes where it takes milliseconds.

A Client is not thread-safe: give each thread its own (``clone()``).
"""

import ssl
from collections import namedtuple

from .errors import ReplyError, TarnexConnectionError, TarnexTimeoutError, TarnexTLSError
from .protocol import Connection, encode_command, format_address, parse_address

__all__ = ["Client", "Hello", "Job", "Node", "Pipeline", "make_tls_context"]

# Commands whose effect belongs to the node they reach: after a lost
# connection they are not re-sent to another node (a SHUTDOWN re-sent would
# stop the next node, and the next).
NODE_BOUND = frozenset((b"SHUTDOWN", b"DEBUG", b"CLUSTER", b"CLIENT", b"CONFIG",
                        b"MONITOR", b"BGREWRITEAOF"))

# A GETJOB without a time-out is sent as repeated waits of this length, so a
# consumer blocked on an idle queue still notices a node that went away.
BLOCK_SLICE = 5.0


class Job(namedtuple("Job", "queue id body nacks additional_deliveries")):
    """A delivered job. ``body`` is bytes; the counters are None unless the
    fetch asked for them (withcounters)."""

    __slots__ = ()

    @property
    def text(self):
        """The body decoded as UTF-8."""
        return self.body.decode("utf-8")


Job.__new__.__defaults__ = (None, None)

Node = namedtuple("Node", "id host port priority")
Node.__doc__ = "A node listed by HELLO; a lower priority is a better choice."

Hello = namedtuple("Hello", "version myself nodes")
Hello.__doc__ = "The HELLO reply: protocol version, this node's ID, every known node."


def _arg_name(arg):
    if isinstance(arg, str):
        arg = arg.encode("utf-8", "replace")
    return bytes(arg).upper() if isinstance(arg, (bytes, bytearray)) else b""


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def _ms(seconds):
    if seconds is None:
        return 0
    ms = int(round(seconds * 1000))
    if seconds > 0 and ms == 0:
        ms = 1
    return ms


def _secs(value, name):
    if isinstance(value, bool) or int(value) != value:
        raise ValueError("%s must be a whole number of seconds" % name)
    return int(value)


MAX_PRIORITY = 9
MAX_DELIVERIES = 65535


def _retry_options(priority, max_deliveries, dead_letter, backoff, max_retry):
    """The ADDJOB options of priorities, delivery limits and back-off,
    checked here so a wrong value names its parameter."""
    args = []
    if priority is not None:
        if isinstance(priority, bool) or int(priority) != priority or not 0 <= priority <= MAX_PRIORITY:
            raise ValueError("priority must be a whole number from 0 to %d" % MAX_PRIORITY)
        args += ["PRIORITY", int(priority)]
    if max_deliveries is not None:
        if (isinstance(max_deliveries, bool) or int(max_deliveries) != max_deliveries
                or not 1 <= max_deliveries <= MAX_DELIVERIES):
            raise ValueError("max_deliveries must be a whole number from 1 to %d" % MAX_DELIVERIES)
        args += ["MAXDELIVERIES", int(max_deliveries)]
    if dead_letter is not None:
        args += ["DEADLETTER", dead_letter]
    if max_retry is not None and not backoff:
        raise ValueError("max_retry caps the back-off: it needs backoff=True")
    if backoff:
        args.append("BACKOFF")
        if max_retry is not None:
            args += ["MAXRETRY", _secs(max_retry, "max_retry")]
    return args


def _job_from_reply(item):
    if len(item) >= 7:
        return Job(_text(item[0]), _text(item[1]), item[2], item[4], item[6])
    return Job(_text(item[0]), _text(item[1]), item[2])


def _jobs(reply):
    if reply is None:
        return []
    return [_job_from_reply(item) for item in reply]


def _pairs(reply, bytes_keys=("body",)):
    """A dict from an array of name/value pairs; bulk values become str
    except under the names listed, nested arrays become lists of str."""
    if reply is None:
        return None
    out = {}
    for i in range(0, len(reply) - 1, 2):
        key = _text(reply[i])
        value = reply[i + 1]
        if isinstance(value, list):
            value = [_text(v) for v in value]
        elif isinstance(value, bytes) and key not in bytes_keys:
            value = _text(value)
        out[key] = value
    return out


def _number(text):
    if text.lstrip("-").isdigit():
        return int(text)
    try:
        return float(text)
    except ValueError:
        return text


def parse_info(text):
    """The INFO report as a flat dict, numbers converted to int or float."""
    out = {}
    for line in _text(text).split("\r\n"):
        if not line or line.startswith("#") or ":" not in line:
            continue
        key, value = line.split(":", 1)
        out[key] = _number(value)
    return out


def parse_hello(reply):
    nodes = [Node(_text(n[0]), _text(n[1]), int(n[2]), int(n[3])) for n in reply[2:]]
    return Hello(reply[0], _text(reply[1]), nodes)


def _ok_state(reply):
    return str(reply)


class Commands:
    """The typed calls. Each builds its arguments and a converter for the
    reply and hands both to _command, which the Client runs at once and the
    Pipeline queues."""

    def _command(self, args, convert=None, extra_wait=0.0):
        raise NotImplementedError

    def call(self, *args):
        """Any command; the reply as decoded, an error reply raised."""
        return self._command(list(args))

    def ping(self):
        return self._command(["PING"], str)

    # --- jobs ---

    def add_job(self, queue, body, timeout=5.0, replicate=None, delay=None,
                retry=None, ttl=None, maxlen=None, asynchronous=False, priority=None,
                max_deliveries=None, dead_letter=None, backoff=False, max_retry=None,
                policy=None):
        """ADDJOB: the new job's ID. ``timeout`` (seconds, None = no limit)
        bounds the wait for replication; ttl, retry and delay are whole
        seconds. retry=0 asks for at-most-once delivery (give replicate=1 in
        a cluster). priority: 0 (most urgent) to 9, 5 when not given.
        max_deliveries (1 to 65535): after that many deliveries the job goes
        to the queue ``dead_letter``, or is removed without one. backoff:
        the k-th re-delivery waits retry * 2**(k-1) seconds, at most
        ``max_retry``. policy: a RetryPolicy whose options apply where the
        call gives none. Raises NoReplicationError, PausedError, MaxLenError."""
        if policy is not None:
            max_deliveries = policy.attempts if max_deliveries is None else max_deliveries
            dead_letter = policy.dead_letter if dead_letter is None else dead_letter
            backoff = backoff or policy.backoff
            max_retry = policy.max_retry if max_retry is None else max_retry
        args = ["ADDJOB", queue, body, _ms(timeout)]
        if replicate is not None:
            args += ["REPLICATE", int(replicate)]
        if delay is not None:
            args += ["DELAY", _secs(delay, "delay")]
        if retry is not None:
            args += ["RETRY", _secs(retry, "retry")]
        if ttl is not None:
            args += ["TTL", _secs(ttl, "ttl")]
        if maxlen is not None:
            args += ["MAXLEN", int(maxlen)]
        if asynchronous:
            args.append("ASYNC")
        args += _retry_options(priority, max_deliveries, dead_letter, backoff, max_retry)
        return self._command(args, str, extra_wait=timeout or 0.0)

    def get_jobs(self, queues, timeout=None, count=1, nohang=False, withcounters=False):
        """GETJOB: a list of Job, empty when none arrived within ``timeout``
        seconds (None = wait until one arrives; 0 or nohang = do not wait)."""
        if isinstance(queues, (str, bytes)):
            queues = [queues]
        if timeout is not None and timeout <= 0:
            nohang = True   # the server reads TIMEOUT 0 as "wait without limit"
        args = ["GETJOB"]
        if nohang:
            args.append("NOHANG")
        wait = 0.0
        if timeout is not None and not nohang:
            args += ["TIMEOUT", _ms(timeout)]
            wait = timeout
        elif timeout is None and not nohang:
            return self._get_jobs_blocking(queues, count, withcounters)
        if count != 1:
            args += ["COUNT", int(count)]
        if withcounters:
            args.append("WITHCOUNTERS")
        args.append("FROM")
        args += list(queues)
        return self._command(args, _jobs, extra_wait=wait)

    def _get_jobs_blocking(self, queues, count, withcounters):
        while True:
            jobs = self.get_jobs(queues, timeout=BLOCK_SLICE, count=count,
                                 withcounters=withcounters)
            if jobs:
                return jobs

    def get_job(self, queues, timeout=None, withcounters=False):
        """One Job, or None when none arrived within ``timeout`` seconds."""
        jobs = self.get_jobs(queues, timeout=timeout, withcounters=withcounters)
        return jobs[0] if jobs else None

    def ack(self, *ids):
        """ACKJOB: how many of the jobs this node knew and had not acked yet."""
        return self._command(["ACKJOB"] + list(ids), int)

    def fast_ack(self, *ids):
        """FASTACK: how many of the jobs this node knew (deleted at once)."""
        return self._command(["FASTACK"] + list(ids), int)

    def nack(self, *ids, delay=None):
        """NACK: how many jobs were handed back, counted as failures. They
        are queued again at once, after ``delay`` whole seconds when given,
        or after their back-off delay for jobs added with backoff; a job at
        its max_deliveries goes to its dead-letter queue instead."""
        args = ["NACK"] + list(ids)
        if delay is not None:
            args += ["DELAY", _secs(delay, "delay")]
        return self._command(args, int)

    def dead_letter(self, *ids):
        """DEADLETTER: moves jobs that can never succeed to their
        dead-letter queue now, whatever their count (a job without one is
        removed everywhere); how many were moved or removed."""
        return self._command(["DEADLETTER"] + list(ids), int)

    def redrive(self, *ids):
        """REDRIVE: sends dead-lettered jobs back to the queue they came
        from, their delivery count reset; how many went back."""
        return self._command(["REDRIVE"] + list(ids), int)

    def redrive_queue(self, dead_letter_queue, count=None):
        """REDRIVE QUEUE: the same for the first ``count`` jobs (all when
        None) queued in a dead-letter queue."""
        args = ["REDRIVE", "QUEUE", dead_letter_queue]
        if count is not None:
            args += ["COUNT", int(count)]
        return self._command(args, int)

    def working(self, job_id):
        """WORKING: seconds the next re-delivery was postponed by.
        Raises NoJobError, TooLateError."""
        return self._command(["WORKING", job_id], int)

    def enqueue(self, *ids):
        return self._command(["ENQUEUE"] + list(ids), int)

    def dequeue(self, *ids):
        return self._command(["DEQUEUE"] + list(ids), int)

    def del_job(self, *ids):
        return self._command(["DELJOB"] + list(ids), int)

    def show(self, job_id):
        """SHOW: the job's fields as a dict (body as bytes), None if unknown."""
        return self._command(["SHOW", job_id], _pairs)

    # --- queues ---

    def qlen(self, queue):
        return self._command(["QLEN", queue], int)

    def qpeek(self, queue, count):
        """QPEEK: up to count oldest jobs (newest first for a negative count)."""
        return self._command(["QPEEK", queue, int(count)], _jobs)

    def qstat(self, queue):
        """QSTAT: the queue's statistics as a dict, None if it does not exist."""
        return self._command(["QSTAT", queue], lambda r: _pairs(r, ()))

    def pause(self, queue, *states, bcast=False):
        """PAUSE queue in/out/all/none (several allowed; none given only
        reports): the resulting state as a str."""
        args = ["PAUSE", queue] + (list(states) or ["state"])
        if bcast:
            args.append("bcast")
        return self._command(args, _ok_state)

    # --- cluster and server ---

    def hello(self):
        return self._command(["HELLO"], parse_hello)

    def info(self, section=None):
        """INFO as a flat dict of field to value."""
        args = ["INFO"] if section is None else ["INFO", section]
        return self._command(args, parse_info)


def make_tls_context(cafile=None, certfile=None, keyfile=None):
    """A client TLS context that verifies the server: its chain against
    cafile (the system's CAs when None) and its name. certfile (with keyfile
    when the key is in a file of its own) is the client certificate a server
    with tls-auth-clients yes asks for."""
    if keyfile is not None and certfile is None:
        raise ValueError("keyfile needs certfile")
    ctx = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=cafile)
    if certfile is not None:
        ctx.load_cert_chain(certfile, keyfile)
    return ctx


class Client(Commands):
    """A connection to a tarnex cluster.

    nodes: seed addresses ("host:port", "unix:/path" or (host, port));
    password: sent with AUTH on every (re)connect, as the password of the
    user ``username`` when one is given (else of the default user);
    connect_timeout and
    timeout: seconds for a connect (the TLS handshake included) and for each
    write or read (a blocking call waits its own time-out on top); retries:
    how many times a call is re-sent on another node after a connection
    failure (an ADDJOB whose reply was lost may then be added twice, so use
    retries=0 where a job must not be duplicated; SHUTDOWN, DEBUG, CLUSTER,
    CLIENT, CONFIG, MONITOR and BGREWRITEAOF are never re-sent); discover:
    follow HELLO to learn every node.

    tls: True to speak TLS with a context made from cafile, certfile and
    keyfile (see make_tls_context), or an ssl.SSLContext of your own (its
    verification settings then rule). server_hostname: the name every
    node's certificate must carry, in place of the host dialled (give it
    when nodes are dialled by IP address but certificates name hosts).
    address_map: a function (host, port) -> address or None, applied to each
    node HELLO lists other than the one in use; None skips the node. With
    TLS and no address_map, HELLO's nodes are not dialled (their ports are
    the plain ones) and failover goes through the seeds.
    """

    def __init__(self, nodes=("127.0.0.1:7711",), password=None, connect_timeout=5.0,
                 timeout=10.0, retries=3, discover=True, tls=False, cafile=None,
                 certfile=None, keyfile=None, server_hostname=None, address_map=None,
                 username=None):
        if isinstance(nodes, (str, tuple)):
            nodes = [nodes]
        self._seeds = [parse_address(n) for n in nodes]
        if not self._seeds:
            raise ValueError("at least one node address is needed")
        if username is not None and password is None:
            raise ValueError("username needs a password")
        self.username = username
        self.password = password
        self.connect_timeout = connect_timeout
        self.timeout = timeout
        self.retries = retries
        self.discover = discover
        self.address_map = address_map
        self.server_hostname = server_hostname
        if isinstance(tls, ssl.SSLContext):
            if cafile is not None or certfile is not None or keyfile is not None:
                raise ValueError("give cafile, certfile and keyfile to the SSLContext, not beside it")
            self.ssl_context = tls
        elif tls:
            self.ssl_context = make_tls_context(cafile, certfile, keyfile)
        elif cafile is not None or certfile is not None or keyfile is not None or server_hostname is not None:
            raise ValueError("cafile, certfile, keyfile and server_hostname need tls=True")
        else:
            self.ssl_context = None
        if self.ssl_context is not None and any(host == "unix" for host, _ in self._seeds):
            raise ValueError("TLS is not spoken on a Unix socket")
        self._known = list(self._seeds)   # candidates, best first
        self._conn = None
        self._node_id = None
        self._next = 0

    # --- connection management ---

    @property
    def address(self):
        """"host:port" of the node in use, None when not connected."""
        return format_address(self._conn.address) if self._conn else None

    @property
    def node_id(self):
        """The ID of the node in use, when HELLO gave it."""
        return self._node_id

    def nodes(self):
        """The candidate addresses, best first."""
        return [format_address(a) for a in self._known]

    def clone(self):
        """A new, unconnected Client with the same settings and known nodes."""
        c = Client(self._seeds, self.password, self.connect_timeout, self.timeout,
                   self.retries, self.discover, tls=self.ssl_context or False,
                   server_hostname=self.server_hostname, address_map=self.address_map,
                   username=self.username)
        c._known = list(self._known)
        return c

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _candidates(self):
        """Every known address once, starting after the last one used, seeds
        last so a stale HELLO list cannot lock the client out."""
        known = self._known
        n = len(known)
        order = [known[(self._next + i) % n] for i in range(n)] if n else []
        for s in self._seeds:
            if s not in order:
                order.append(s)
        return order

    def _connect(self):
        errors = []
        for addr in self._candidates():
            try:
                conn = Connection(addr, self.connect_timeout, self.timeout,
                                  self.ssl_context, self.server_hostname)
            except TarnexConnectionError as e:
                errors.append(e)
                continue
            try:
                self._handshake(conn)
            except TarnexConnectionError as e:
                conn.close()
                errors.append(e)
                continue
            except ReplyError:
                conn.close()
                raise
            if addr in self._known:
                self._next = (self._known.index(addr) + 1) % len(self._known)
            self._conn = conn
            return conn
        cls = TarnexConnectionError
        for kind in (TarnexTimeoutError, TarnexTLSError):
            if errors and all(isinstance(e, kind) for e in errors):
                cls = kind
        message = "no node reachable: " + "; ".join(str(e) for e in errors)
        last = errors[-1] if errors else None
        if cls is TarnexTLSError:
            raise TarnexTLSError(message, last.verify_message) from last
        raise cls(message) from last

    def _roundtrip(self, conn, args):
        conn.send(encode_command(args))
        reply = conn.read_reply()
        if isinstance(reply, ReplyError):
            raise reply
        return reply

    def _handshake(self, conn):
        if self.username is not None:
            self._roundtrip(conn, ["AUTH", self.username, self.password])
        elif self.password is not None:
            self._roundtrip(conn, ["AUTH", self.password])
        if not self.discover:
            return
        hello = parse_hello(self._roundtrip(conn, ["HELLO"]))
        self._node_id = hello.myself
        if self.ssl_context is not None and self.address_map is None:
            return      # HELLO's ports are the plain ones: keep to the seeds
        ranked = sorted(hello.nodes, key=lambda n: n.priority)
        addrs = []
        for n in ranked:
            if n.priority >= 100:
                continue    # failing or leaving
            if n.id == hello.myself:
                addr = conn.address
            else:
                addr = self._listed_address(n.host or conn.address[0], n.port)
                if addr is None:
                    continue
            if addr not in addrs:
                addrs.append(addr)
        if conn.address not in addrs and conn.address[0] != "unix":
            addrs.append(conn.address)
        if addrs:
            self._known = addrs

    def _listed_address(self, host, port):
        """Where to dial a node HELLO lists at host and port, None to skip it."""
        if self.address_map is None:
            return (host, port)
        mapped = self.address_map(host, port)
        return None if mapped is None else parse_address(mapped)

    def _connection(self):
        if self._conn is None or self._conn.closed:
            self._conn = None
            return self._connect()
        return self._conn

    def _run(self, payload, count, extra_wait, resend=True):
        """Sends the encoded requests, reads count replies; on a transport
        failure moves to another node and, with resend, starts again."""
        attempt = 0
        while True:
            conn = self._connection()
            try:
                conn.send(payload)
                return [conn.read_reply(extra_wait) for _ in range(count)]
            except TarnexConnectionError:
                self.close()
                if not resend or attempt >= self.retries:
                    raise
                attempt += 1

    @staticmethod
    def _resendable(args):
        return _arg_name(args[0]) not in NODE_BOUND if args else True

    def _command(self, args, convert=None, extra_wait=0.0):
        reply = self._run(encode_command(args), 1, extra_wait, self._resendable(args))[0]
        if isinstance(reply, ReplyError):
            raise reply
        return convert(reply) if convert is not None else reply

    # --- iterators over the node's queues and jobs ---

    def qscan(self, count=None, minlen=None, maxlen=None, importrate=None):
        """Yields the name of every queue of the node in use (QSCAN, following
        the cursor to its end; a queue may be named more than once)."""
        opts = []
        for name, value in (("COUNT", count), ("MINLEN", minlen),
                            ("MAXLEN", maxlen), ("IMPORTRATE", importrate)):
            if value is not None:
                opts += [name, int(value)]
        for item in self._scan("QSCAN", opts):
            yield _text(item)

    def jscan(self, queue=None, states=(), count=None, reply="id"):
        """Yields every job of the node in use (JSCAN, following the cursor):
        its ID, or with reply="all" its SHOW dict. states filters by state
        names ("queued", "active", "acked", "wait-repl")."""
        opts = []
        if count is not None:
            opts += ["COUNT", int(count)]
        if queue is not None:
            opts += ["QUEUE", queue]
        for state in ([states] if isinstance(states, str) else states):
            opts += ["STATE", state]
        full = reply.lower() == "all"
        opts += ["REPLY", "ALL" if full else "ID"]
        for item in self._scan("JSCAN", opts):
            yield _pairs(item) if full else str(item)

    def _scan(self, command, opts):
        cursor = "0"
        while True:
            reply = self._command([command, cursor] + opts)
            cursor = _text(reply[0])
            yield from reply[1]
            if cursor == "0":
                return

    def pipeline(self):
        """A Pipeline: calls are queued, then execute() sends them in one
        write and returns their results in order."""
        return Pipeline(self)


class Pipeline(Commands):
    """Queued calls on a Client. execute() returns one result per call, an
    error reply as its exception instance (or raised, with raise_on_error).
    GETJOB without a time-out is not allowed here."""

    def __init__(self, client):
        self._client = client
        self._calls = []

    def _command(self, args, convert=None, extra_wait=0.0):
        self._calls.append((args, convert, extra_wait))
        return self

    def _get_jobs_blocking(self, queues, count, withcounters):
        raise ValueError("a pipelined GETJOB needs a timeout or nohang")

    def __len__(self):
        return len(self._calls)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._calls = []

    def execute(self, raise_on_error=False):
        calls, self._calls = self._calls, []
        if not calls:
            return []
        payload = b"".join(encode_command(a) for a, _, _ in calls)
        wait = sum(w for _, _, w in calls)
        resend = all(Client._resendable(a) for a, _, _ in calls)
        replies = self._client._run(payload, len(calls), wait, resend)
        out = []
        for (_, convert, _), reply in zip(calls, replies):
            if isinstance(reply, ReplyError):
                if raise_on_error:
                    raise reply
                out.append(reply)
            else:
                out.append(convert(reply) if convert is not None else reply)
        return out

