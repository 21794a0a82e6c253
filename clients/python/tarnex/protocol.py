"""Wire format: request encoding, the incremental reply parser, and one
connection with time-outs on connect, write and read.

A connection may run over TLS (an ssl.SSLContext and the name to check the
server's certificate against); its handshake runs within the connect
time-out.

Replies decode to Python values: status -> Status (a str), error ->
ReplyError instance (returned, so pipelined replies stay aligned; the
caller raises it), integer -> int, bulk -> bytes, null bulk and null
array -> None, array -> list.
"""

import socket
import ssl
import time

from .errors import (ProtocolError, TarnexConnectionError, TarnexTimeoutError,
                     TarnexTLSError, error_from_reply)

__all__ = ["Connection", "ReplyParser", "Status", "encode_command"]

# Bounds on what the server may send, so a corrupt stream cannot make the
# parser buffer without limit or recurse without end.
MAX_LINE = 64 * 1024
MAX_BULK = 512 * 1024 * 1024
MAX_ARRAY = 1 << 24
MAX_DEPTH = 32
READ_SIZE = 65536


class Status(str):
    """A status reply ("+OK" reads as Status("OK"))."""

    __slots__ = ()


def _arg_bytes(arg):
    if isinstance(arg, bytes):
        return arg
    if isinstance(arg, (bytearray, memoryview)):
        return bytes(arg)
    if isinstance(arg, str):
        return arg.encode("utf-8")
    if isinstance(arg, bool):
        raise TypeError("a bool is not a valid command argument")
    if isinstance(arg, (int, float)):
        return str(arg).encode("ascii")
    raise TypeError("unsupported argument type %s" % type(arg).__name__)


def encode_command(args):
    """One request in the length-prefixed form."""
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        b = _arg_bytes(arg)
        parts.append(b"$%d\r\n" % len(b))
        parts.append(b)
        parts.append(b"\r\n")
    return b"".join(parts)


_INCOMPLETE = object()


def _parse_number(line, what, offset):
    """A signed decimal as the server writes it: no sign but "-", no leading
    zeros, no "-0"."""
    body = line[1:] if line[:1] == b"-" else line
    if not body or not body.isdigit() or (len(body) > 1 and body[:1] == b"0") or line == b"-0":
        raise ProtocolError("malformed %s %r at offset %d" % (what, line[:40], offset))
    return int(line)


class ReplyParser:
    """Incremental, strict parser: feed() bytes, then get() returns one
    reply (consuming exactly its bytes) or raises LookupError while the
    buffer holds no complete reply. Bytes that cannot be a reply raise
    ProtocolError as soon as they are recognisable, naming the fault and its
    offset in the unconsumed buffer: an unknown type byte, a bare CR or LF
    inside a line, a number with a sign other than "-" or leading zeros, a
    length out of range, a bulk not followed by CR LF.

    status and error make the values of status and error replies from their
    text (Status and the typed errors by default), decoded from UTF-8 with
    text_errors; max_line and max_depth bound a line without CR LF and the
    nesting of arrays.
    """

    def __init__(self, status=Status, error=error_from_reply, text_errors="replace", max_line=MAX_LINE,
                 max_depth=MAX_DEPTH):
        self._buf = bytearray()
        self._text_errors = text_errors
        self._status = status
        self._error = error
        self._max_line = max_line
        self._max_depth = max_depth

    def feed(self, data):
        self._buf += data

    def get(self):
        value, end = self._parse(0, 0)
        if value is _INCOMPLETE:
            raise LookupError("incomplete reply")
        del self._buf[:end]
        return value

    def get_raw(self):
        """As get, but returns the exact bytes of the reply."""
        value, end = self._parse(0, 0)
        if value is _INCOMPLETE:
            raise LookupError("incomplete reply")
        return self.take(end)

    def pending(self):
        """Bytes received and not yet consumed as a reply."""
        return bytes(self._buf)

    def take(self, n):
        """Removes and returns up to n raw bytes from the buffer."""
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def _line(self, pos):
        """(line without its type byte, position after CR LF), or (None, pos)
        while incomplete. A CR at the very end may still get its LF."""
        nl = self._buf.find(b"\r\n", pos)
        stop = len(self._buf) if nl < 0 else nl
        bad = self._buf.find(b"\n", pos, stop)
        cr = self._buf.find(b"\r", pos, stop)
        if bad >= 0 or (0 <= cr and (nl >= 0 or cr < len(self._buf) - 1)):
            raise ProtocolError("line at offset %d has a bare CR or LF: %r"
                                % (pos, bytes(self._buf[pos:min(stop + 2, pos + 80)])))
        if nl < 0:
            if len(self._buf) - pos > self._max_line:
                raise ProtocolError("line at offset %d exceeds %d bytes without CR LF" % (pos, self._max_line))
            return None, pos
        if nl - pos > self._max_line:
            raise ProtocolError("line at offset %d exceeds %d bytes" % (pos, self._max_line))
        return bytes(self._buf[pos + 1:nl]), nl + 2

    def _parse(self, pos, depth):
        if pos >= len(self._buf):
            return _INCOMPLETE, pos
        kind = self._buf[pos:pos + 1]
        if kind not in (b"+", b"-", b":", b"$", b"*"):
            raise ProtocolError("unexpected reply type byte %r at offset %d (context %r)"
                                % (kind, pos, bytes(self._buf[pos:pos + 40])))
        line, after = self._line(pos)
        if line is None:
            return _INCOMPLETE, pos
        if kind == b"+":
            return self._status(line.decode("utf-8", self._text_errors)), after
        if kind == b"-":
            return self._error(line.decode("utf-8", self._text_errors)), after
        if kind == b":":
            return _parse_number(line, "integer", pos), after
        if kind == b"$":
            n = _parse_number(line, "bulk length", pos)
            if n == -1:
                return None, after
            if n < -1 or n > MAX_BULK:
                raise ProtocolError("invalid bulk length %d at offset %d" % (n, pos))
            if len(self._buf) < after + n + 2:
                return _INCOMPLETE, pos
            if self._buf[after + n:after + n + 2] != b"\r\n":
                raise ProtocolError("bulk of length %d at offset %d is not followed by CR LF (got %r)"
                                    % (n, pos, bytes(self._buf[after + n:after + n + 2])))
            return bytes(self._buf[after:after + n]), after + n + 2
        n = _parse_number(line, "array length", pos)
        if n == -1:
            return None, after
        if n < -1 or n > MAX_ARRAY:
            raise ProtocolError("invalid array length %d at offset %d" % (n, pos))
        if depth >= self._max_depth:
            raise ProtocolError("arrays nested deeper than %d levels" % self._max_depth)
        items = []
        cur = after
        for _ in range(n):
            value, cur = self._parse(cur, depth + 1)
            if value is _INCOMPLETE:
                return _INCOMPLETE, pos
            items.append(value)
        return items, cur


def parse_address(addr):
    """("host", port) or ("unix", path) from "host:port", "[v6]:port",
    "unix:/path", a (host, port) pair or a bare path starting with "/"."""
    if isinstance(addr, tuple):
        return (str(addr[0]), int(addr[1]))
    addr = str(addr)
    if addr.startswith("unix:"):
        return ("unix", addr[5:])
    if addr.startswith("/"):
        return ("unix", addr)
    if addr.startswith("["):
        host, _, rest = addr[1:].partition("]")
        return (host, int(rest.lstrip(":") or 7711))
    host, sep, port = addr.rpartition(":")
    if not sep:
        return (addr, 7711)
    return (host, int(port))


def format_address(addr):
    host, port = addr
    if host == "unix":
        return "unix:" + port
    if ":" in host:
        return "[%s]:%d" % (host, port)
    return "%s:%d" % (host, port)


def _transport_error(exc, what):
    """The library's error for a socket or TLS failure during what."""
    if isinstance(exc, socket.timeout):
        return TarnexTimeoutError("%s timed out" % what)
    if isinstance(exc, ssl.SSLCertVerificationError):
        return TarnexTLSError("%s failed: the server's certificate did not verify: %s"
                              % (what, exc.verify_message), exc.verify_message)
    if isinstance(exc, ssl.SSLError):
        # Alerts from the server (a missing or refused client certificate)
        # arrive here, with TLS 1.3 often only on the first read.
        return TarnexTLSError("%s failed: %s" % (what, exc))
    return TarnexConnectionError("%s failed: %s" % (what, exc))


class Connection:
    """One socket to one node. Not thread-safe. Any transport failure closes
    it and raises TarnexConnectionError (TarnexTimeoutError on time-out,
    TarnexTLSError when the TLS layer fails).

    ssl_context: speak TLS, verifying the server as the context says;
    server_hostname: the name its certificate must carry (and the SNI name),
    by default the host of the address, an IP address included."""

    def __init__(self, address, connect_timeout, timeout, ssl_context=None, server_hostname=None):
        self.address = address
        self.timeout = timeout
        self._parser = ReplyParser()
        self._sock = None
        host, port = address
        if ssl_context is not None and host == "unix":
            raise TarnexConnectionError("TLS is not spoken on a Unix socket (%s)" % format_address(address))
        try:
            if host == "unix":
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.settimeout(connect_timeout)
                try:
                    sock.connect(port)
                except BaseException:
                    sock.close()
                    raise
            else:
                sock = socket.create_connection((host, port), timeout=connect_timeout)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        except socket.timeout as e:
            raise TarnexTimeoutError("connect to %s timed out" % format_address(address)) from e
        except OSError as e:
            raise TarnexConnectionError("connect to %s failed: %s" % (format_address(address), e)) from e
        if ssl_context is not None:
            # The connect time-out still applies to the socket: it bounds the
            # handshake as well.
            try:
                sock = ssl_context.wrap_socket(sock, server_hostname=server_hostname or host)
            except OSError as e:
                sock.close()
                raise _transport_error(e, "TLS handshake with %s" % format_address(address)) from e
        self._sock = sock

    @property
    def closed(self):
        return self._sock is None

    def close(self):
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None

    def _fail(self, exc, what):
        self.close()
        return _transport_error(exc, "%s on %s" % (what, format_address(self.address)))

    def send(self, data):
        if self._sock is None:
            raise TarnexConnectionError("connection to %s is closed" % format_address(self.address))
        try:
            self._sock.settimeout(self.timeout)
            self._sock.sendall(data)
        except OSError as e:
            raise self._fail(e, "write") from e

    def read_reply(self, extra=0.0):
        """The next reply; waits at most the time-out plus extra seconds."""
        deadline = time.monotonic() + self.timeout + extra
        while True:
            try:
                return self._parser.get()
            except LookupError:
                pass
            except ProtocolError:
                self.close()
                raise
            if self._sock is None:
                raise TarnexConnectionError("connection to %s is closed" % format_address(self.address))
            left = deadline - time.monotonic()
            if left <= 0:
                raise self._fail(socket.timeout(), "read")
            try:
                self._sock.settimeout(left)
                data = self._sock.recv(READ_SIZE)
            except OSError as e:
                raise self._fail(e, "read") from e
            if not data:
                raise self._fail(OSError("connection closed by the server"), "read")
            self._parser.feed(data)
