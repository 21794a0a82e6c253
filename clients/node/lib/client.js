// The cluster-aware client and its pipeline.
//
// A Client holds one connection at a time to one node. It starts from seed
// addresses, asks the first node it reaches for HELLO (every node with a
// priority, lower is better) and keeps that list; when the connection fails
// it moves to the next node, authenticates again when a password is set,
// re-reads HELLO and re-sends the call (up to `retries` times). Every
// connect and every reply has a time-out.
//
// Time-outs are milliseconds; the job attributes ttl, retry and delay are
// whole seconds, as the server takes them. Calls may be issued concurrently:
// they share the connection and their replies come back in order, but a
// blocking getJobs holds the connection until it is answered, so give each
// consumer loop its own Client (clone()).
//
// With TLS every connection, the ones after a failover included, is a TLS
// session whose server certificate is verified: its chain against the CA,
// and the host dialled (name or IP address) or `servername` against the
// certificate's names. HELLO lists each node's plain client port, so over
// TLS the nodes it names are only dialled through the addressMap option.

import { ConnectionError, ReplyError, TLSError, TimeoutError } from './errors.js';
import { Connection, encodeCommand, formatAddress, parseAddress, sameAddress } from './protocol.js';

// Commands whose effect belongs to the node they reach: after a lost
// connection they are not re-sent to another node (a SHUTDOWN re-sent would
// stop the next node, and the next).
const NODE_BOUND = new Set(['SHUTDOWN', 'DEBUG', 'CLUSTER', 'CLIENT', 'CONFIG', 'MONITOR', 'BGREWRITEAOF']);
const resendable = (args) => !args.length || !NODE_BOUND.has(String(args[0]).toUpperCase());

// A getJobs without a time-out is sent as repeated waits of this length, so
// a consumer blocked on an idle queue still notices a node that went away.
const BLOCK_SLICE = 5000;

export class Job {
  constructor(queue, id, body, nacks, additionalDeliveries) {
    this.queue = queue;
    this.id = id;
    this.body = body;
    if (nacks !== undefined) {
      this.nacks = nacks;
      this.additionalDeliveries = additionalDeliveries;
    }
  }

  // The body decoded as UTF-8.
  get text() {
    return this.body.toString('utf8');
  }
}

const text = (v) => (Buffer.isBuffer(v) ? v.toString('utf8') : v);

function toJob(item) {
  if (item.length >= 7) return new Job(text(item[0]), text(item[1]), item[2], item[4], item[6]);
  return new Job(text(item[0]), text(item[1]), item[2]);
}

const toJobs = (reply) => (reply === null ? [] : reply.map(toJob));

// An object from an array of name/value pairs; bulk values become strings
// except under the names in keepBuffers, nested arrays lists of strings.
function toPairs(reply, keepBuffers = ['body']) {
  if (reply === null) return null;
  const out = {};
  for (let i = 0; i + 1 < reply.length; i += 2) {
    const key = text(reply[i]);
    let value = reply[i + 1];
    if (Array.isArray(value)) value = value.map(text);
    else if (Buffer.isBuffer(value) && !keepBuffers.includes(key)) value = text(value);
    out[key] = value;
  }
  return out;
}

// The INFO report as a flat object, numbers converted.
export function parseInfo(report) {
  const out = {};
  for (const line of text(report).split('\r\n')) {
    if (!line || line.startsWith('#')) continue;
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const value = line.slice(colon + 1);
    out[line.slice(0, colon)] = /^-?\d+(\.\d+)?$/.test(value) && Number.isSafeInteger(Math.trunc(Number(value)))
      ? Number(value) : value;
  }
  return out;
}

export function parseHello(reply) {
  return {
    version: reply[0],
    myself: text(reply[1]),
    nodes: reply.slice(2).map((n) => ({
      id: text(n[0]), host: text(n[1]), port: Number(text(n[2])), priority: Number(text(n[3])),
    })),
  };
}

function wholeSeconds(value, name) {
  if (!Number.isInteger(value) || value < 0) throw new RangeError(`${name} must be a whole number of seconds`);
  return value;
}

const list = (queues) => (Array.isArray(queues) ? queues : [queues]);

export const MAX_PRIORITY = 9;
export const MAX_DELIVERIES = 65535;

const definedOnly = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));

function wholeInRange(value, lo, hi, name) {
  if (!Number.isInteger(value) || value < lo || value > hi) {
    throw new RangeError(`${name} must be a whole number from ${lo} to ${hi}`);
  }
  return value;
}

// The ADDJOB options of priorities, delivery limits and back-off, checked
// here so a wrong value names its option.
function retryOptions(opts) {
  const args = [];
  if (opts.priority !== undefined) args.push('PRIORITY', wholeInRange(opts.priority, 0, MAX_PRIORITY, 'priority'));
  if (opts.maxDeliveries !== undefined) {
    args.push('MAXDELIVERIES', wholeInRange(opts.maxDeliveries, 1, MAX_DELIVERIES, 'maxDeliveries'));
  }
  if (opts.deadLetter !== undefined) args.push('DEADLETTER', opts.deadLetter);
  if (opts.maxRetry !== undefined && !opts.backoff) throw new RangeError('maxRetry caps the back-off: it needs backoff');
  if (opts.backoff) {
    args.push('BACKOFF');
    if (opts.maxRetry !== undefined) args.push('MAXRETRY', wholeSeconds(opts.maxRetry, 'maxRetry'));
  }
  return args;
}

// The typed calls. Each builds its arguments and a converter and hands them
// to _command, which the Client runs and the Pipeline queues.
class Commands {
  // Any command; the reply as decoded, an error reply thrown.
  call(...args) {
    return this._command(args);
  }

  ping() {
    return this._command(['PING']);
  }

  // ADDJOB: the new job's ID. timeout (ms, 0 = no limit) bounds the wait
  // for replication. retry: 0 asks for at-most-once delivery.
  addJob(queue, body, opts = {}) {
    const timeout = opts.timeout === undefined ? 5000 : opts.timeout;
    const args = ['ADDJOB', queue, body, Math.max(0, Math.round(timeout))];
    if (opts.replicate !== undefined) args.push('REPLICATE', opts.replicate);
    if (opts.delay !== undefined) args.push('DELAY', wholeSeconds(opts.delay, 'delay'));
    if (opts.retry !== undefined) args.push('RETRY', wholeSeconds(opts.retry, 'retry'));
    if (opts.ttl !== undefined) args.push('TTL', wholeSeconds(opts.ttl, 'ttl'));
    if (opts.maxlen !== undefined) args.push('MAXLEN', opts.maxlen);
    if (opts.async) args.push('ASYNC');
    args.push(...retryOptions(opts.policy ? { ...opts.policy.jobOptions(), ...definedOnly(opts) } : opts));
    return this._command(args, null, timeout);
  }

  // GETJOB: an array of Job, empty when none arrived within timeout ms
  // (undefined = wait until one arrives; 0 or nohang = do not wait).
  getJobs(queues, opts = {}) {
    const { timeout, count = 1, withCounters = false } = opts;
    // The server reads TIMEOUT 0 as "wait without limit": 0 means do not wait.
    const nohang = opts.nohang || (timeout !== undefined && timeout <= 0);
    if (timeout === undefined && !nohang) return this._getJobsBlocking(queues, count, withCounters);
    const args = ['GETJOB'];
    let extra = 0;
    if (nohang) args.push('NOHANG');
    else {
      args.push('TIMEOUT', Math.max(1, Math.round(timeout)));
      extra = timeout;
    }
    if (count !== 1) args.push('COUNT', count);
    if (withCounters) args.push('WITHCOUNTERS');
    args.push('FROM', ...list(queues));
    return this._command(args, toJobs, extra);
  }

  async _getJobsBlocking(queues, count, withCounters) {
    for (;;) {
      const jobs = await this.getJobs(queues, { timeout: BLOCK_SLICE, count, withCounters });
      if (jobs.length) return jobs;
    }
  }

  // One Job, or null when none arrived within the time-out.
  async getJob(queues, opts = {}) {
    const jobs = await this.getJobs(queues, { ...opts, count: 1 });
    return jobs.length ? jobs[0] : null;
  }

  ack(...ids) { return this._command(['ACKJOB', ...ids]); }

  fastAck(...ids) { return this._command(['FASTACK', ...ids]); }

  // NACK: how many jobs were handed back, counted as failures. A last
  // argument { delay } (whole seconds) queues them again after it; without
  // it jobs added with backoff wait their back-off delay, others none. A
  // job at its maxDeliveries goes to its dead-letter queue instead.
  nack(...args) {
    const last = args[args.length - 1];
    const opts = last !== null && typeof last === 'object' && !Buffer.isBuffer(last) ? args.pop() : {};
    const cmd = ['NACK', ...args];
    if (opts.delay !== undefined) cmd.push('DELAY', wholeSeconds(opts.delay, 'delay'));
    return this._command(cmd);
  }

  // DEADLETTER: moves jobs that can never succeed to their dead-letter
  // queue now, whatever their count (a job without one is removed
  // everywhere): how many were moved or removed.
  deadLetter(...ids) { return this._command(['DEADLETTER', ...ids]); }

  // REDRIVE: sends dead-lettered jobs back to the queue they came from,
  // their delivery count reset: how many went back.
  redrive(...ids) { return this._command(['REDRIVE', ...ids]); }

  // REDRIVE QUEUE: the same for the first count jobs (all by default)
  // queued in a dead-letter queue.
  redriveQueue(deadLetterQueue, opts = {}) {
    const args = ['REDRIVE', 'QUEUE', deadLetterQueue];
    if (opts.count !== undefined) args.push('COUNT', opts.count);
    return this._command(args);
  }

  // WORKING: seconds the next re-delivery was postponed by.
  working(id) { return this._command(['WORKING', id]); }

  enqueue(...ids) { return this._command(['ENQUEUE', ...ids]); }

  dequeue(...ids) { return this._command(['DEQUEUE', ...ids]); }

  delJob(...ids) { return this._command(['DELJOB', ...ids]); }

  // SHOW: the job's fields (body as a Buffer), null when unknown.
  show(id) { return this._command(['SHOW', id], toPairs); }

  qlen(queue) { return this._command(['QLEN', queue]); }

  // QPEEK: up to count oldest jobs (newest first for a negative count).
  qpeek(queue, count) { return this._command(['QPEEK', queue, count], toJobs); }

  // QSTAT: the queue's statistics, null when it does not exist.
  qstat(queue) { return this._command(['QSTAT', queue], (r) => toPairs(r, [])); }

  // PAUSE queue in/out/all/none (none given only reports): the resulting state.
  pause(queue, states = [], opts = {}) {
    const args = ['PAUSE', queue, ...(list(states).length ? list(states) : ['state'])];
    if (opts.bcast) args.push('bcast');
    return this._command(args);
  }

  hello() { return this._command(['HELLO'], parseHello); }

  // INFO as a flat object of field to value.
  info(section) {
    return this._command(section === undefined ? ['INFO'] : ['INFO', section], parseInfo);
  }
}

export class Client extends Commands {
  // nodes: seed addresses ("host:port", "unix:/path" or {host, port});
  // options: password (AUTH on every connect, as the password of the user
  // `username` when given, else of the default user), connectTimeout and timeout
  // (ms; a blocking call waits its own time-out on top), retries (re-sends
  // after a connection failure: an ADDJOB whose reply was lost may then be
  // added twice, so use 0 where a job must not be duplicated; SHUTDOWN,
  // DEBUG, CLUSTER, CLIENT, CONFIG, MONITOR and BGREWRITEAOF are never
  // re-sent), discover (follow HELLO).
  // tls: true, or the options of Node's tls.connect (ca, cert, key,
  // servername, rejectUnauthorized: true by default, ...). addressMap:
  // (host, port) => address or null, applied to each node HELLO lists
  // other than the one in use; null skips it. With TLS and no addressMap,
  // HELLO's nodes are not dialled (their ports are the plain ones) and
  // failover goes through the seeds.
  constructor(nodes = ['127.0.0.1:7711'], options = {}) {
    super();
    const seeds = (Array.isArray(nodes) ? nodes : [nodes]).map(parseAddress);
    if (!seeds.length) throw new RangeError('at least one node address is needed');
    this.seeds = seeds;
    this.password = options.password ?? null;
    this.username = options.username ?? null;
    if (this.username !== null && this.password === null) throw new RangeError('username needs a password');
    this.connectTimeout = options.connectTimeout ?? 5000;
    this.timeout = options.timeout ?? 10000;
    this.retries = options.retries ?? 3;
    this.discover = options.discover ?? true;
    const t = options.tls ?? false;
    if (t !== false && t !== true && (typeof t !== 'object' || t === null)) {
      throw new TypeError('tls must be true, false or an object of TLS options');
    }
    this.tls = t === true ? {} : t || null;
    if (this.tls && seeds.some((a) => a.path)) throw new RangeError('TLS is not spoken on a Unix socket');
    this.addressMap = options.addressMap ?? null;
    this.known = [...seeds];
    this.conn = null;
    this.connecting = null;
    this.nextIndex = 0;
    this.nodeId = null;
  }

  // "host:port" of the node in use, null when not connected.
  get address() {
    return this.conn && !this.conn.closed ? formatAddress(this.conn.address) : null;
  }

  // The candidate addresses, best first.
  nodes() {
    return this.known.map(formatAddress);
  }

  // A new, unconnected Client with the same settings and known nodes.
  clone() {
    const c = new Client(this.seeds, {
      password: this.password, username: this.username, connectTimeout: this.connectTimeout, timeout: this.timeout,
      retries: this.retries, discover: this.discover, tls: this.tls ?? false, addressMap: this.addressMap,
    });
    c.known = [...this.known];
    return c;
  }

  close() {
    if (this.conn) this.conn.close();
    this.conn = null;
  }

  candidates() {
    const n = this.known.length;
    const order = [];
    for (let i = 0; i < n; i++) order.push(this.known[(this.nextIndex + i) % n]);
    for (const s of this.seeds) if (!order.some((a) => sameAddress(a, s))) order.push(s);
    return order;
  }

  async roundtrip(conn, args) {
    const [reply] = await conn.request(encodeCommand(args), 1);
    if (reply instanceof ReplyError) throw reply;
    return reply;
  }

  async handshake(conn) {
    if (this.username !== null) await this.roundtrip(conn, ['AUTH', this.username, this.password]);
    else if (this.password !== null) await this.roundtrip(conn, ['AUTH', this.password]);
    if (!this.discover) return;
    const hello = parseHello(await this.roundtrip(conn, ['HELLO']));
    this.nodeId = hello.myself;
    if (this.tls && !this.addressMap) return; // HELLO's ports are the plain ones: keep to the seeds
    const ranked = [...hello.nodes].sort((a, b) => a.priority - b.priority);
    const addrs = [];
    for (const n of ranked) {
      if (n.priority >= 100) continue; // failing or leaving
      const addr = n.id === hello.myself ? conn.address : this.listedAddress(n.host || conn.address.host, n.port);
      if (!addr) continue;
      if (!addrs.some((a) => sameAddress(a, addr))) addrs.push(addr);
    }
    if (!conn.address.path && !addrs.some((a) => sameAddress(a, conn.address))) addrs.push(conn.address);
    if (addrs.length) this.known = addrs;
  }

  // Where to dial a node HELLO lists at host and port, null to skip it.
  listedAddress(host, port) {
    if (!this.addressMap) return { host, port };
    const mapped = this.addressMap(host, port);
    return mapped === null || mapped === undefined ? null : parseAddress(mapped);
  }

  async connect() {
    const errors = [];
    for (const addr of this.candidates()) {
      let conn;
      try {
        conn = await Connection.open(addr, this.connectTimeout, this.timeout, this.tls);
      } catch (err) {
        errors.push(err);
        continue;
      }
      try {
        await this.handshake(conn);
      } catch (err) {
        conn.close();
        if (!(err instanceof ConnectionError)) throw err;
        errors.push(err);
        continue;
      }
      const i = this.known.findIndex((a) => sameAddress(a, addr));
      if (i >= 0) this.nextIndex = (i + 1) % this.known.length;
      this.conn = conn;
      return conn;
    }
    const last = errors[errors.length - 1];
    let Cls = ConnectionError;
    for (const Kind of [TimeoutError, TLSError]) if (last && errors.every((e) => e instanceof Kind)) Cls = Kind;
    const err = new Cls(`no node reachable: ${errors.map((e) => e.message).join('; ')}`);
    if (last) {
      if (Cls === TLSError) err.code = last.code;
      err.cause = last;
    }
    throw err;
  }

  // The live connection, opening one when needed; concurrent callers share
  // one connection attempt.
  connection() {
    if (this.conn && !this.conn.closed) return Promise.resolve(this.conn);
    this.conn = null;
    if (!this.connecting) {
      this.connecting = this.connect().finally(() => { this.connecting = null; });
    }
    return this.connecting;
  }

  async run(payload, count, extra, resend = true) {
    for (let attempt = 0; ; attempt++) {
      const conn = await this.connection();
      try {
        return await conn.request(payload, count, extra);
      } catch (err) {
        if (!(err instanceof ConnectionError)) throw err;
        if (this.conn === conn) this.conn = null;
        conn.close();
        if (!resend || attempt >= this.retries) throw err;
      }
    }
  }

  async _command(args, convert = null, extra = 0) {
    const [reply] = await this.run(encodeCommand(args), 1, extra, resendable(args));
    if (reply instanceof ReplyError) throw reply;
    return convert ? convert(reply) : reply;
  }

  // Yields every queue name of the node in use (QSCAN, following the
  // cursor to its end; a name may come more than once).
  async* qscan(opts = {}) {
    const args = [];
    for (const [name, key] of [['COUNT', 'count'], ['MINLEN', 'minlen'], ['MAXLEN', 'maxlen'], ['IMPORTRATE', 'importRate']]) {
      if (opts[key] !== undefined) args.push(name, opts[key]);
    }
    for await (const item of this.scan('QSCAN', args)) yield text(item);
  }

  // Yields every job of the node in use (JSCAN): its ID, or with
  // reply: 'all' its SHOW object. states filters by state names.
  async* jscan(opts = {}) {
    const args = [];
    if (opts.count !== undefined) args.push('COUNT', opts.count);
    if (opts.queue !== undefined) args.push('QUEUE', opts.queue);
    for (const s of list(opts.states ?? [])) args.push('STATE', s);
    const all = String(opts.reply ?? 'id').toLowerCase() === 'all';
    args.push('REPLY', all ? 'ALL' : 'ID');
    for await (const item of this.scan('JSCAN', args)) yield all ? toPairs(item) : item;
  }

  async* scan(command, opts) {
    let cursor = '0';
    do {
      const reply = await this._command([command, cursor, ...opts]);
      cursor = text(reply[0]);
      yield* reply[1];
    } while (cursor !== '0');
  }

  // A Pipeline: calls are queued, then exec() sends them in one write.
  pipeline() {
    return new Pipeline(this);
  }
}

// Queued calls on a Client. exec() resolves with one result per call, an
// error reply as its error object (or rejects with it, with raiseOnError).
export class Pipeline extends Commands {
  constructor(client) {
    super();
    this.client = client;
    this.calls = [];
  }

  get length() {
    return this.calls.length;
  }

  _command(args, convert = null, extra = 0) {
    this.calls.push({ args, convert, extra });
    return this;
  }

  _getJobsBlocking() {
    throw new RangeError('a pipelined getJobs needs a timeout or nohang');
  }

  async getJob() {
    throw new RangeError('use getJobs in a pipeline');
  }

  async exec(opts = {}) {
    const calls = this.calls;
    this.calls = [];
    if (!calls.length) return [];
    const payload = Buffer.concat(calls.map((c) => encodeCommand(c.args)));
    const extra = calls.reduce((sum, c) => sum + c.extra, 0);
    const replies = await this.client.run(payload, calls.length, extra, calls.every((c) => resendable(c.args)));
    return replies.map((reply, i) => {
      if (reply instanceof ReplyError) {
        if (opts.raiseOnError) throw reply;
        return reply;
      }
      return calls[i].convert ? calls[i].convert(reply) : reply;
    });
  }
}
