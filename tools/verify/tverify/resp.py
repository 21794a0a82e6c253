"""Requests and replies of the verifier, spoken through the wire layer of
the Python client library (clients/python: its request encoding, its
bounded incremental reply parser and its connection with time-outs), so
that the checker reads replies exactly as the library's users do.

Replies: status -> Status (str), error -> Error (returned, not raised),
integer -> int, bulk -> bytes, null -> None, array -> list. A broken or
timed-out connection raises ConnError: the outcome of the request is
unknown.
"""

import os
import sys

_CLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__))))), "clients", "python")
if _CLIENT not in sys.path:
    sys.path.insert(0, _CLIENT)

from tarnex.errors import ProtocolError, ReplyError, TarnexConnectionError  # noqa: E402
from tarnex.protocol import Connection, Status, encode_command  # noqa: E402

Error = ReplyError

__all__ = ["Conn", "ConnError", "Error", "Status", "call_once", "encode"]


class ConnError(Exception):
    """The connection broke or timed out: the outcome of the request is unknown."""


def encode(args):
    return encode_command(list(args))


class Conn:
    def __init__(self, host, port, timeout=5.0):
        self.host, self.port = host, port
        try:
            self._conn = Connection((host, port), timeout, timeout)
        except TarnexConnectionError as e:
            raise ConnError(str(e)) from None

    @property
    def sock(self):
        return self._conn._sock

    def close(self):
        self._conn.close()

    def settimeout(self, t):
        self._conn.timeout = t

    def call(self, *args):
        try:
            self._conn.send(encode(args))
        except TarnexConnectionError as e:
            raise ConnError(str(e)) from None
        return self._read()

    def _read(self):
        try:
            return self._conn.read_reply()
        except (TarnexConnectionError, ProtocolError) as e:
            self._conn.close()
            raise ConnError(str(e)) from None


def call_once(host, port, *args, timeout=3.0):
    """One request on a fresh connection; raises ConnError on failure."""
    c = Conn(host, port, timeout)
    try:
        return c.call(*args)
    finally:
        c.close()
