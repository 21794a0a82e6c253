"""Exceptions raised by the tarnex client.

Every exception derives from TarnexError. Errors the server answers with are
ReplyError subclasses chosen by the first word of the reply, so a caller can
catch exactly the refusals it knows how to handle:

    NOREPL   NoReplicationError  not enough nodes confirmed the job in time
    PAUSED   PausedError         the queue is paused for input
    MAXLEN   MaxLenError         the queue holds at least MAXLEN jobs
    NOJOB    NoJobError          the node does not know the job
    BADID    BadIdError          a malformed job ID
    TOOLATE  TooLateError        half the job's TTL has elapsed (WORKING)
    LEAVING  LeavingError        the node is leaving the cluster
    NOAUTH   AuthenticationError authentication required or refused
    NOPERM   PermissionDeniedError the user has no right to the command or queue
    LOADING  LoadingError        the node is loading its append-only file
    OOM      OutOfMemoryError    the node refuses writes above maxmemory

Transport failures are TarnexConnectionError (also an OSError) and its
subclasses TarnexTimeoutError (also a TimeoutError) and TarnexTLSError (a
TLS handshake failed, the server's certificate did not verify, or the
server refused the session, e.g. for want of a client certificate);
malformed replies are ProtocolError.
"""

__all__ = [
    "AuthenticationError",
    "BadIdError",
    "LeavingError",
    "LoadingError",
    "MaxLenError",
    "NoJobError",
    "NoReplicationError",
    "OutOfMemoryError",
    "PermanentError",
    "PausedError",
    "PermissionDeniedError",
    "ProtocolError",
    "ReplyError",
    "TarnexConnectionError",
    "TarnexError",
    "TarnexTLSError",
    "TarnexTimeoutError",
    "TooLateError",
    "error_from_reply",
]


class TarnexError(Exception):
    """Base class of every error of this package."""


class TarnexConnectionError(TarnexError, OSError):
    """No node could be reached, or the connection failed during a call."""


class TarnexTimeoutError(TarnexConnectionError, TimeoutError):
    """A connect, write or read did not complete within its time-out."""


class TarnexTLSError(TarnexConnectionError):
    """The TLS layer failed: a handshake error, a server certificate that
    did not verify (``verify_message`` then says why), or an alert from the
    server, such as a refused or missing client certificate."""

    def __init__(self, message, verify_message=None):
        super().__init__(message)
        self.verify_message = verify_message


class ProtocolError(TarnexError):
    """The server sent bytes that are not a well-formed reply."""


class ReplyError(TarnexError):
    """An error reply. ``code`` is its first word, ``message`` the full text."""

    code = None

    def __init__(self, message):
        super().__init__(message)
        self.message = message
        self.code = message.split(" ", 1)[0]


class NoReplicationError(ReplyError):
    code = "NOREPL"


class PausedError(ReplyError):
    code = "PAUSED"


class MaxLenError(ReplyError):
    code = "MAXLEN"


class NoJobError(ReplyError):
    code = "NOJOB"


class BadIdError(ReplyError):
    code = "BADID"


class TooLateError(ReplyError):
    code = "TOOLATE"


class LeavingError(ReplyError):
    code = "LEAVING"


class AuthenticationError(ReplyError):
    code = "NOAUTH"


class PermissionDeniedError(ReplyError):
    """The user logged in has no right to the command or to the queue."""
    code = "NOPERM"


class LoadingError(ReplyError):
    code = "LOADING"


class OutOfMemoryError(ReplyError):
    code = "OOM"


_BY_CODE = {cls.code: cls for cls in (
    NoReplicationError, PausedError, MaxLenError, NoJobError, BadIdError,
    TooLateError, LeavingError, AuthenticationError, LoadingError,
    OutOfMemoryError, PermissionDeniedError)}

# Refused logins answer ERR with one of these texts.
_AUTH_REFUSALS = ("ERR invalid password", "ERR invalid username-password pair",
                  "ERR too many failed AUTH attempts")


class PermanentError(TarnexError):
    """Raised by a worker's handler for a job that can never succeed (a
    malformed body, a record that no longer exists): the worker sends it to
    its dead-letter queue at once instead of trying it again. Any other
    exception is a transient failure, retried as the job's options allow."""


def error_from_reply(text):
    """The exception for an error reply's text (without "-" and CR LF)."""
    code = text.split(" ", 1)[0]
    cls = _BY_CODE.get(code)
    if cls is None and text.startswith(_AUTH_REFUSALS):
        cls = AuthenticationError
    return (cls or ReplyError)(text)
