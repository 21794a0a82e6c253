"""The black-box tests' client of tarnex-server: a thin layer over the
protocol module of the Python client library (clients/python/tarnex), whose
strict parser reads every reply, so that a reply off by a single byte fails
the test instead of being tolerated. On top it sends either request form
(multibulk and inline lines) and arbitrary bytes, returns error replies as
values and reads raw bytes.

Reply values:

    status  "+OK"        -> Status("OK")             (a str subclass)
    error   "-ERR x"     -> ReplyError("ERR x")      (returned, not raised)
    integer ":12"        -> 12                       (int)
    bulk    "$3 abc"     -> b"abc"                   (bytes)
    null bulk "$-1"      -> None
    array   "*2 ..."     -> [elem, elem]             (list, nested arrays too)
    null array "*-1"     -> None

Error replies are returned, so that a pipeline of replies stays aligned and a
test can assert the exact text: ``assert c.call("X") == ReplyError("ERR ...")``.
``Client.check`` is the variant that raises them, for set-up steps. A
``Status`` never compares equal to a ``ReplyError``, so "+OK" and "-OK" stay
distinct; a ``Status`` compares equal to the plain str of its text.

Both nulls read as None; a test that must tell "*-1" from "$-1" (or check
any reply byte for byte) uses ``read_reply_raw`` / ``call_raw``, which return
the exact bytes of one complete reply.

Malformed input raises ``ProtocolError``; a peer that closes the connection
raises ``ConnectionClosed``; a reply that does not arrive in time raises
``ReplyTimeout``.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "clients", "python"))

from tarnex import protocol  # noqa: E402
from tarnex.errors import ProtocolError  # noqa: E402

__all__ = [
    "Client",
    "ConnectionClosed",
    "ProtocolError",
    "ReplyError",
    "ReplyParser",
    "ReplyTimeout",
    "Status",
    "encode_command",
    "wait_until",
]

# A status or error line longer than this without its CR LF is malformed
# rather than waited for forever (the library's own bound is tighter).
MAX_LINE = 1 << 20
MAX_DEPTH = 64
READ_SIZE = 65536


class Status(str):
    """A status reply: the text after "+", without the CR LF."""

    __slots__ = ()

    def __eq__(self, other):
        if isinstance(other, ReplyError):
            return False
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = str.__hash__

    def __repr__(self):
        return "Status(%s)" % str.__repr__(self)


class ReplyError(Exception):
    """An error reply: ``text`` is the line after "-", without the CR LF.

    ``code`` is its first word ("ERR", "NOJOB", ...). Two errors are equal
    when their texts are equal; an error never equals a str or a Status.
    """

    def __init__(self, text):
        super().__init__(text)
        self.text = text
        self.code = text.split(" ", 1)[0]

    def __eq__(self, other):
        if isinstance(other, ReplyError):
            return self.text == other.text
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, ReplyError):
            return self.text != other.text
        return NotImplemented

    def __hash__(self):
        return hash(("ReplyError", self.text))

    def __repr__(self):
        return "ReplyError(%r)" % self.text

    def __str__(self):
        return self.text


class ConnectionClosed(Exception):
    """The server closed the connection (or reset it)."""


class ReplyTimeout(TimeoutError):
    """No complete reply (or not enough bytes) arrived within the time-out."""


class ReplyParser:
    """The library's incremental parser, with the values above: ``feed``
    appends bytes, ``next_reply`` returns one complete reply (consuming
    exactly its bytes) or raises ``LookupError``, ``next_reply_raw`` the
    same as bytes. Malformed bytes raise ``ProtocolError``."""

    def __init__(self):
        self._p = protocol.ReplyParser(status=Status, error=ReplyError, text_errors="surrogateescape",
                                       max_line=MAX_LINE, max_depth=MAX_DEPTH)

    def feed(self, data):
        self._p.feed(data)

    def pending(self):
        """Bytes received and not yet consumed as a reply."""
        return self._p.pending()

    def take(self, n):
        """Removes and returns up to n raw bytes from the buffer."""
        return self._p.take(n)

    def buffered(self):
        return len(self._p.pending())

    def next_reply(self):
        return self._p.get()

    def next_reply_raw(self):
        return self._p.get_raw()


def encode_command(*args):
    """The multibulk form of one request (args: bytes, str or int; a float
    or a bool is refused, so a test states the exact text it sends)."""
    for a in args:
        if isinstance(a, (bool, float)) or not isinstance(a, (bytes, bytearray, memoryview, str, int)):
            raise TypeError("command argument of type %s" % type(a).__name__)
    return protocol.encode_command(args)


class Client:
    """One connection to a server, over TCP or a Unix socket.

    Every read takes a time-out (the client's default when not given).
    """

    def __init__(self, host="127.0.0.1", port=7711, unix_path=None, timeout=10.0):
        self.timeout = timeout
        self.parser = ReplyParser()
        self.closed_by_peer = False
        if unix_path is not None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            try:
                self.sock.connect(unix_path)
            except OSError:
                self.sock.close()
                raise
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @classmethod
    def from_socket(cls, sock, timeout=10.0):
        """A client over an already connected stream socket (e.g. one end of
        a socketpair)."""
        c = cls.__new__(cls)
        c.timeout = timeout
        c.parser = ReplyParser()
        c.closed_by_peer = False
        c.sock = sock
        return c

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    # --- sending ---

    def send_raw(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.sock.sendall(data)

    def send_command(self, *args):
        """Sends one multibulk request."""
        self.send_raw(encode_command(*args))

    def send_inline(self, line, terminator=b"\r\n"):
        """Sends one inline request: the line and its terminator."""
        if isinstance(line, str):
            line = line.encode("utf-8")
        self.send_raw(line + terminator)

    # --- receiving ---

    def _recv(self, deadline):
        """Reads once into the parser; raises on time-out or end of stream."""
        # Past the deadline one non-blocking attempt is still made, so bytes
        # already received are seen even with a time-out of 0.
        self.sock.settimeout(max(deadline - time.monotonic(), 0.0))
        try:
            data = self.sock.recv(READ_SIZE)
        except (socket.timeout, BlockingIOError):
            raise ReplyTimeout("no reply within the time-out; pending %r" % self.parser.pending()[:200]) from None
        except (ConnectionResetError, BrokenPipeError) as e:
            self.closed_by_peer = True
            raise ConnectionClosed("connection reset: %s" % e) from None
        if not data:
            self.closed_by_peer = True
            raise ConnectionClosed("connection closed by the server; pending %r" % self.parser.pending()[:200])
        self.parser.feed(data)

    def _deadline(self, timeout):
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def read_reply(self, timeout=None):
        """Reads exactly one reply."""
        deadline = self._deadline(timeout)
        while True:
            try:
                return self.parser.next_reply()
            except LookupError:
                pass
            self._recv(deadline)

    def read_reply_raw(self, timeout=None):
        """Reads exactly one reply and returns its bytes as received (checked
        for well-formedness like read_reply)."""
        deadline = self._deadline(timeout)
        while True:
            try:
                return self.parser.next_reply_raw()
            except LookupError:
                pass
            self._recv(deadline)

    def read_replies(self, n, timeout=None):
        """Reads n replies under one time-out."""
        deadline = self._deadline(timeout)
        out = []
        while len(out) < n:
            try:
                out.append(self.parser.next_reply())
                continue
            except LookupError:
                pass
            self._recv(deadline)
        return out

    def read_raw(self, n, timeout=None):
        """Reads exactly n bytes, unparsed (bytes already buffered first)."""
        deadline = self._deadline(timeout)
        while self.parser.buffered() < n:
            self._recv(deadline)
        return self.parser.take(n)

    def read_until_closed(self, timeout=None):
        """Reads until the server closes the connection; returns every byte
        received and not yet consumed. Raises ReplyTimeout if it stays open."""
        deadline = self._deadline(timeout)
        while True:
            try:
                self._recv(deadline)
            except ConnectionClosed:
                return self.parser.take(self.parser.buffered())

    def is_closed(self, timeout=1.0):
        """Whether the server closes the connection within the time-out.

        Bytes that arrive meanwhile are kept for later reads. Returns False
        when the connection is still open at the deadline.
        """
        if self.closed_by_peer:
            return True
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._recv(deadline)
            except ConnectionClosed:
                return True
            except ReplyTimeout:
                return False

    def no_reply_within(self, seconds):
        """True when nothing at all arrives for the given time (used to show
        that a request got no reply; the caller follows up with a request
        whose reply proves the connection still works)."""
        if self.parser.buffered():
            return False
        try:
            self._recv(time.monotonic() + seconds)
        except ReplyTimeout:
            return True
        return False

    # --- conveniences ---

    def call(self, *args, timeout=None):
        """Sends one multibulk request and returns its reply (errors returned)."""
        self.send_command(*args)
        return self.read_reply(timeout)

    def call_raw(self, *args, timeout=None):
        """Sends one multibulk request and returns the exact bytes of its reply."""
        self.send_command(*args)
        return self.read_reply_raw(timeout)

    def check(self, *args, timeout=None):
        """As call, but an error reply is raised as ReplyError."""
        reply = self.call(*args, timeout=timeout)
        if isinstance(reply, ReplyError):
            raise reply
        return reply

    def call_inline(self, line, timeout=None):
        """Sends one inline request and returns its reply."""
        self.send_inline(line)
        return self.read_reply(timeout)

    def pipeline(self, commands, timeout=None):
        """Sends every command (each a tuple of arguments) in one write, then
        reads as many replies."""
        self.send_raw(b"".join(encode_command(*cmd) for cmd in commands))
        return self.read_replies(len(commands), timeout)


def wait_until(cond, timeout=10.0, interval=0.02, message=None):
    """Polls cond() until it returns a true value, which is returned.

    Raises AssertionError with message (a text, or a callable giving one,
    called only then) or the condition's repr when the deadline passes;
    exceptions from cond propagate.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            if callable(message):
                message = message()
            raise AssertionError(message or "condition not met within %.1f s: %r" % (timeout, cond))
        time.sleep(interval)
