"""A minimal request/reply client for tarnex-server (standard library only).

Replies: status -> Status (str), error -> Error (str subclass, not raised),
integer -> int, bulk -> bytes, null -> None, array -> list.
"""

import socket


class Status(str):
    __slots__ = ()


class Error(str):
    __slots__ = ()


class ConnError(Exception):
    """The connection broke or timed out: the outcome of the request is unknown."""


MAX_LINE = 1 << 20
MAX_BULK = 64 << 20


def encode(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        elif isinstance(a, int):
            a = str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Conn:
    def __init__(self, host, port, timeout=5.0):
        self.host, self.port = host, port
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise ConnError(str(e)) from None
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def settimeout(self, t):
        self.sock.settimeout(t)

    def call(self, *args):
        try:
            self.sock.sendall(encode(args))
            return self._read()
        except (OSError, ValueError) as e:
            self.close()
            raise ConnError(str(e) or type(e).__name__) from None

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnError("connection closed")
        self.buf += data

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line, self.buf = self.buf[:i], self.buf[i + 2:]
                return line
            if len(self.buf) > MAX_LINE:
                raise ValueError("reply line too long")
            self._fill()

    def _read(self):
        line = self._line()
        if not line:
            raise ValueError("empty reply line")
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return Status(rest.decode(errors="replace"))
        if kind == b"-":
            return Error(rest.decode(errors="replace"))
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            if n > MAX_BULK:
                raise ValueError("bulk too long")
            while len(self.buf) < n + 2:
                self._fill()
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            n = int(rest)
            if n < 0:
                return None
            return [self._read() for _ in range(n)]
        raise ValueError("bad reply type %r" % kind)


def call_once(host, port, *args, timeout=3.0):
    """One request on a fresh connection; raises ConnError on failure."""
    c = Conn(host, port, timeout)
    try:
        return c.call(*args)
    finally:
        c.close()
