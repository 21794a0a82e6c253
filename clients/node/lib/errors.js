// Errors of the tarnex client. Every one derives from TarnexError. Error
// replies of the server are ReplyError subclasses chosen by the reply's first
// word (NOREPL, PAUSED, MAXLEN, NOJOB, BADID, TOOLATE, LEAVING, NOAUTH,
// LOADING, OOM), so callers catch exactly the refusals they handle.

export class TarnexError extends Error {
  constructor(message) {
    super(message);
    this.name = this.constructor.name;
  }
}

// No node could be reached, or a connection failed during a call.
export class ConnectionError extends TarnexError {}

// A connect, write or read did not complete within its time-out.
export class TimeoutError extends ConnectionError {}

// The TLS layer failed: a handshake error, a server certificate that did
// not verify, or an alert from the server (a missing or refused client
// certificate). `code` is Node's code for the failure
// (e.g. 'ERR_TLS_CERT_ALTNAME_INVALID', 'UNABLE_TO_VERIFY_LEAF_SIGNATURE').
export class TLSError extends ConnectionError {
  constructor(message, code = null) {
    super(message);
    this.code = code;
  }
}

// Thrown by a worker's handler for a job that can never succeed (a
// malformed body, a record that no longer exists): the worker sends it to
// its dead-letter queue at once instead of trying it again. Any other error
// is a transient failure, retried as the job's options allow.
export class PermanentError extends TarnexError {}

// The server sent bytes that are not a well-formed reply.
export class ProtocolError extends TarnexError {}

// An error reply: `code` is its first word, `message` the whole text.
export class ReplyError extends TarnexError {
  constructor(message) {
    super(message);
    this.code = message.split(' ', 1)[0];
  }
}

export class NoReplicationError extends ReplyError {}
export class PausedError extends ReplyError {}
export class MaxLenError extends ReplyError {}
export class NoJobError extends ReplyError {}
export class BadIdError extends ReplyError {}
export class TooLateError extends ReplyError {}
export class LeavingError extends ReplyError {}
export class AuthenticationError extends ReplyError {}
export class LoadingError extends ReplyError {}
// NOPERM: the user logged in has no right to the command or to the queue.
export class PermissionDeniedError extends ReplyError {}
export class OutOfMemoryError extends ReplyError {}

const BY_CODE = {
  NOREPL: NoReplicationError,
  PAUSED: PausedError,
  MAXLEN: MaxLenError,
  NOJOB: NoJobError,
  BADID: BadIdError,
  TOOLATE: TooLateError,
  LEAVING: LeavingError,
  NOAUTH: AuthenticationError,
  NOPERM: PermissionDeniedError,
  LOADING: LoadingError,
  OOM: OutOfMemoryError,
};

const AUTH_REFUSALS = ['ERR invalid password', 'ERR invalid username-password pair',
  'ERR too many failed AUTH attempts'];

// The error for an error reply's text (without "-" and CR LF).
export function errorFromReply(text) {
  const code = text.split(' ', 1)[0];
  let Cls = Object.prototype.hasOwnProperty.call(BY_CODE, code) ? BY_CODE[code] : null;
  // Refused logins answer ERR with one of these texts.
  if (!Cls && AUTH_REFUSALS.some((t) => text.startsWith(t))) Cls = AuthenticationError;
  return new (Cls || ReplyError)(text);
}
