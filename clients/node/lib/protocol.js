// Wire format: request encoding, the incremental reply parser, and one
// connection with time-outs on connect and on every reply. A connection may
// be a TLS session (the connect time-out then covers the handshake).
//
// Replies decode to: status -> string, error -> ReplyError instance
// (returned, so pipelined replies stay aligned; callers throw it),
// integer -> number (BigInt beyond 2^53), bulk -> Buffer, null bulk and
// null array -> null, array -> Array.

import net from 'node:net';
import tls from 'node:tls';
import { ConnectionError, ProtocolError, TLSError, TimeoutError, errorFromReply } from './errors.js';

// Bounds on what a server may send, so a corrupt stream cannot make the
// parser buffer without limit or recurse without end.
const MAX_LINE = 64 * 1024;
const MAX_BULK = 512 * 1024 * 1024;
const MAX_ARRAY = 1 << 24;
const MAX_DEPTH = 32;

function argBuffer(arg) {
  if (Buffer.isBuffer(arg)) return arg;
  if (arg instanceof Uint8Array) return Buffer.from(arg.buffer, arg.byteOffset, arg.byteLength);
  if (typeof arg === 'string') return Buffer.from(arg, 'utf8');
  if (typeof arg === 'number' || typeof arg === 'bigint') return Buffer.from(String(arg), 'ascii');
  throw new TypeError(`unsupported argument type ${typeof arg}`);
}

// One request in the length-prefixed form.
export function encodeCommand(args) {
  const parts = [Buffer.from(`*${args.length}\r\n`, 'ascii')];
  for (const arg of args) {
    const b = argBuffer(arg);
    parts.push(Buffer.from(`$${b.length}\r\n`, 'ascii'), b, CRLF);
  }
  return Buffer.concat(parts);
}

const CRLF = Buffer.from('\r\n', 'ascii');
const INCOMPLETE = Symbol('incomplete');

function parseInteger(buf, start, end) {
  const text = buf.toString('ascii', start, end);
  if (!/^-?\d+$/.test(text)) throw new ProtocolError(`malformed number ${JSON.stringify(text.slice(0, 40))}`);
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : BigInt(text);
}

// Incremental parser: feed() chunks, then next() returns one reply or
// INCOMPLETE while the buffer holds no complete reply.
export class ReplyParser {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  feed(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
  }

  next() {
    const [value, end] = this.parse(0, 0);
    if (value === INCOMPLETE) return INCOMPLETE;
    this.buf = this.buf.subarray(end);
    return value;
  }

  lineEnd(pos) {
    const nl = this.buf.indexOf(CRLF, pos);
    if (nl < 0) {
      if (this.buf.length - pos > MAX_LINE) throw new ProtocolError(`reply line longer than ${MAX_LINE} bytes`);
      return -1;
    }
    if (nl - pos > MAX_LINE) throw new ProtocolError(`reply line longer than ${MAX_LINE} bytes`);
    return nl;
  }

  parse(pos, depth) {
    const buf = this.buf;
    if (pos >= buf.length) return [INCOMPLETE, pos];
    const kind = buf[pos];
    const nl = this.lineEnd(pos);
    if (nl < 0) return [INCOMPLETE, pos];
    const after = nl + 2;
    switch (kind) {
      case 0x2b: // +
        return [buf.toString('utf8', pos + 1, nl), after];
      case 0x2d: // -
        return [errorFromReply(buf.toString('utf8', pos + 1, nl)), after];
      case 0x3a: // :
        return [parseInteger(buf, pos + 1, nl), after];
      case 0x24: { // $
        const n = Number(parseInteger(buf, pos + 1, nl));
        if (n === -1) return [null, after];
        if (n < 0 || n > MAX_BULK) throw new ProtocolError(`bulk length ${n} out of range`);
        if (buf.length < after + n + 2) return [INCOMPLETE, pos];
        if (buf[after + n] !== 0x0d || buf[after + n + 1] !== 0x0a) {
          throw new ProtocolError('bulk string not terminated by CR LF');
        }
        return [Buffer.from(buf.subarray(after, after + n)), after + n + 2];
      }
      case 0x2a: { // *
        const n = Number(parseInteger(buf, pos + 1, nl));
        if (n === -1) return [null, after];
        if (n < 0 || n > MAX_ARRAY) throw new ProtocolError(`array length ${n} out of range`);
        if (depth >= MAX_DEPTH) throw new ProtocolError(`arrays nested deeper than ${MAX_DEPTH}`);
        const items = [];
        let cur = after;
        for (let i = 0; i < n; i++) {
          const [value, end] = this.parse(cur, depth + 1);
          if (value === INCOMPLETE) return [INCOMPLETE, pos];
          items.push(value);
          cur = end;
        }
        return [items, cur];
      }
      default:
        throw new ProtocolError(`unexpected reply type byte 0x${kind.toString(16)}`);
    }
  }
}

// {host, port} or {path} from "host:port", "[v6]:port", "unix:/path", a
// bare "/path" or an object of that shape.
export function parseAddress(addr) {
  if (typeof addr === 'object' && addr !== null) {
    return addr.path ? { path: String(addr.path) } : { host: String(addr.host), port: Number(addr.port) };
  }
  const s = String(addr);
  if (s.startsWith('unix:')) return { path: s.slice(5) };
  if (s.startsWith('/')) return { path: s };
  if (s.startsWith('[')) {
    const close = s.indexOf(']');
    const rest = s.slice(close + 1).replace(/^:/, '');
    return { host: s.slice(1, close), port: rest ? Number(rest) : 7711 };
  }
  const colon = s.lastIndexOf(':');
  if (colon < 0) return { host: s, port: 7711 };
  return { host: s.slice(0, colon), port: Number(s.slice(colon + 1)) };
}

export function formatAddress(a) {
  if (a.path) return `unix:${a.path}`;
  return a.host.includes(':') ? `[${a.host}]:${a.port}` : `${a.host}:${a.port}`;
}

export function sameAddress(a, b) {
  return formatAddress(a) === formatAddress(b);
}

// Errors of the TLS layer: OpenSSL's own (alerts from the server among
// them, which with TLS 1.3 often arrive only after the handshake) and
// Node's checks of the server's certificate.
function isTlsFailure(err) {
  return typeof err.code === 'string' && /^ERR_(SSL|TLS)_/.test(err.code);
}

function tlsError(what, err) {
  const verify = err.code && (!/^ERR_/.test(err.code) || err.code === 'ERR_TLS_CERT_ALTNAME_INVALID')
    ? "the server's certificate did not verify: " : '';
  // OpenSSL's own errors carry a short reason beside a long message.
  const why = typeof err.reason === 'string' && err.reason ? err.reason : err.message.trim();
  return new TLSError(`${what}: ${verify}${why}`, err.code ?? null);
}

// One socket to one node. Requests may be issued while earlier ones wait:
// replies are matched in order. Any transport failure destroys the socket
// and rejects every pending request with ConnectionError (TimeoutError when
// a reply is overdue).
export class Connection {
  constructor(address, timeout) {
    this.address = address;
    this.timeout = timeout;
    this.parser = new ReplyParser();
    this.pending = [];
    this.socket = null;
    this.failure = null;
    this.timer = null;
  }

  // tlsOptions: null for a plain connection, else the options of
  // tls.connect (ca, cert, key, servername, rejectUnauthorized, ...); the
  // server's certificate is verified unless rejectUnauthorized is false.
  static open(address, connectTimeout, timeout, tlsOptions = null) {
    const conn = new Connection(address, timeout);
    const name = formatAddress(address);
    return new Promise((resolve, reject) => {
      if (tlsOptions && address.path) {
        reject(new ConnectionError(`TLS is not spoken on a Unix socket (${name})`));
        return;
      }
      const opts = address.path ? { path: address.path } : { host: address.host, port: address.port };
      let tcpUp = false;
      const socket = tlsOptions
        ? tls.connect({ rejectUnauthorized: true, ...tlsOptions, ...opts })
        : net.createConnection(opts);
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new TimeoutError(`${tlsOptions && tcpUp ? 'TLS handshake with' : 'connect to'} ${name} timed out`));
      }, connectTimeout);
      socket.once('connect', () => { tcpUp = true; });
      socket.once(tlsOptions ? 'secureConnect' : 'connect', () => {
        clearTimeout(timer);
        socket.removeAllListeners('error');
        if (!address.path) {
          socket.setNoDelay(true);
          socket.setKeepAlive(true);
        }
        conn.attach(socket);
        resolve(conn);
      });
      socket.once('error', (err) => {
        clearTimeout(timer);
        socket.destroy();
        if (tlsOptions && (tcpUp || isTlsFailure(err))) {
          reject(tlsError(`TLS handshake with ${name} failed`, err));
        } else {
          reject(new ConnectionError(`connect to ${name} failed: ${err.message}`));
        }
      });
    });
  }

  attach(socket) {
    this.socket = socket;
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', (err) => {
      const what = `connection to ${formatAddress(this.address)} failed`;
      this.fail(isTlsFailure(err) ? tlsError(what, err) : new ConnectionError(`${what}: ${err.message}`));
    });
    socket.on('close', () => this.fail(new ConnectionError(
      `connection to ${formatAddress(this.address)} closed`)));
  }

  get closed() {
    return this.failure !== null || this.socket === null;
  }

  close() {
    this.fail(new ConnectionError(`connection to ${formatAddress(this.address)} closed by the client`));
  }

  fail(err) {
    if (this.failure) return;
    this.failure = err;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.socket) this.socket.destroy();
    const pending = this.pending;
    this.pending = [];
    for (const p of pending) p.reject(err);
  }

  onData(chunk) {
    this.parser.feed(chunk);
    for (;;) {
      let value;
      try {
        value = this.parser.next();
      } catch (err) {
        this.fail(err);
        return;
      }
      if (value === INCOMPLETE) break;
      const p = this.pending.shift();
      if (!p) {
        this.fail(new ProtocolError('reply received with no request waiting'));
        return;
      }
      p.resolve(value);
      // The node is alive and has reached the next request: its wait
      // (a blocking command's included) starts now at the latest.
      const head = this.pending[0];
      if (head) head.deadline = Math.max(head.deadline, Date.now() + this.timeout + head.extra);
    }
    this.arm();
  }

  // One timer for the oldest pending reply: its deadline is when it was
  // sent plus the time-out plus its own extra wait (a blocking command).
  arm() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.pending.length || this.failure) return;
    const head = this.pending[0];
    const left = Math.max(0, head.deadline - Date.now());
    this.timer = setTimeout(() => this.fail(new TimeoutError(
      `no reply from ${formatAddress(this.address)} within ${this.timeout + head.extra} ms`)), left);
    if (this.timer.unref) this.timer.unref();
  }

  // Sends the encoded requests and resolves with their count replies.
  request(payload, count, extra = 0) {
    if (this.failure) return Promise.reject(this.failure);
    const promises = [];
    const now = Date.now();
    for (let i = 0; i < count; i++) {
      promises.push(new Promise((resolve, reject) => {
        this.pending.push({ resolve, reject, extra, deadline: now + this.timeout + extra });
      }));
    }
    const wasIdle = this.pending.length === count;
    this.socket.write(payload);
    if (wasIdle) this.arm();
    return Promise.all(promises);
  }
}
