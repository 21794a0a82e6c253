"""Client for the tarnex job-queue server.

    import tarnex
    client = tarnex.Client(["127.0.0.1:7711", "127.0.0.1:7712"])
    job_id = client.add_job("q", b"body")
    for job in client.get_jobs(["q"], timeout=1.0):
        client.ack(job.id)

Client: typed calls, HELLO discovery, failover, AUTH, TLS, pipelining.
Worker: runs a handler over fetched jobs with ACK, NACK and WORKING.
"""

from .client import Client, Hello, Job, Node, Pipeline, make_tls_context, parse_info
from .errors import (AuthenticationError, BadIdError, LeavingError,
                     LoadingError, MaxLenError, NoJobError, NoReplicationError,
                     OutOfMemoryError, PausedError, PermanentError, PermissionDeniedError, ProtocolError, ReplyError,
                     TarnexConnectionError, TarnexError, TarnexTLSError,
                     TarnexTimeoutError, TooLateError)
from .protocol import Status
from .worker import RetryPolicy, Worker

__version__ = "0.1.0"

__all__ = [
    "AuthenticationError", "BadIdError", "Client", "Hello", "Job",
    "LeavingError", "LoadingError", "MaxLenError", "NoJobError",
    "NoReplicationError", "Node", "OutOfMemoryError", "PausedError",
    "PermanentError", "PermissionDeniedError", "Pipeline", "ProtocolError", "ReplyError", "RetryPolicy", "Status",
    "TarnexConnectionError", "TarnexError", "TarnexTLSError", "TarnexTimeoutError",
    "TooLateError", "Worker", "make_tls_context", "parse_info",
]
