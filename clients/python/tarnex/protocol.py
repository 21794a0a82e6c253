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


class ReplyParser:
    """Incremental parser: feed() bytes, then get() returns one reply or
    raises LookupError while the buffer holds no complete reply."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data):
        self._buf += data

    def get(self):
        value, end = self._parse(0, 0)
        if value is _INCOMPLETE:
            raise LookupError("incomplete reply")
        del self._buf[:end]
        return value

    def _line(self, pos):
        nl = self._buf.find(b"\r\n", pos)
        if nl < 0:
            if len(self._buf) - pos > MAX_LINE:
                raise ProtocolError("reply line longer than %d bytes" % MAX_LINE)
            return None, pos
        if nl - pos > MAX_LINE:
            raise ProtocolError("reply line longer than %d bytes" % MAX_LINE)
        return bytes(self._buf[pos + 1:nl]), nl + 2

    @staticmethod
    def _int(line):
        try:
            return int(line)
        except ValueError:
            raise ProtocolError("malformed number %r" % line[:40]) from None

    def _parse(self, pos, depth):
        if pos >= len(self._buf):
            return _INCOMPLETE, pos
        kind = self._buf[pos]
        line, after = self._line(pos)
        if line is None:
            return _INCOMPLETE, pos
        if kind == 0x2B:  # +
            return Status(line.decode("utf-8", "replace")), after
        if kind == 0x2D:  # -
            return error_from_reply(line.decode("utf-8", "replace")), after
        if kind == 0x3A:  # :
            return self._int(line), after
        if kind == 0x24:  # $
            n = self._int(line)
            if n == -1:
                return None, after
            if n < 0 or n > MAX_BULK:
                raise ProtocolError("bulk length %d out of range" % n)
            if len(self._buf) < after + n + 2:
                return _INCOMPLETE, pos
            if self._buf[after + n:after + n + 2] != b"\r\n":
                raise ProtocolError("bulk string not terminated by CR LF")
            return bytes(self._buf[after:after + n]), after + n + 2
        if kind == 0x2A:  # *
            n = self._int(line)
            if n == -1:
                return None, after
            if n < 0 or n > MAX_ARRAY:
                raise ProtocolError("array length %d out of range" % n)
            if depth >= MAX_DEPTH:
                raise ProtocolError("arrays nested deeper than %d" % MAX_DEPTH)
            items = []
            cur = after
            for _ in range(n):
                value, cur = self._parse(cur, depth + 1)
                if value is _INCOMPLETE:
                    return _INCOMPLETE, pos
                items.append(value)
            return items, cur
        raise ProtocolError("unexpected reply type byte %r" % bytes([kind]))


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
