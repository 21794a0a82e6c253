// Type declarations of the tarnex Node.js client.
// Time-outs are milliseconds; ttl, retry and delay are whole seconds.

/// <reference types="node" />

import type { ConnectionOptions } from 'node:tls';

export type Address = string | { host: string; port: number } | { path: string };
export type Arg = string | Buffer | Uint8Array | number | bigint;
export type Reply = string | number | bigint | Buffer | null | ReplyError | Reply[];

export interface ClientOptions {
  /** Sent with AUTH on every (re)connect. */
  password?: string | null;
  /** Log in as this user (AUTH username password); needs password. A denied command rejects with PermissionDeniedError. */
  username?: string | null;
  /** Connect time-out in ms (default 5000). */
  connectTimeout?: number;
  /** Reply time-out in ms (default 10000); a blocking call waits its own time-out on top. */
  timeout?: number;
  /** Re-sends of a call on another node after a connection failure (default 3). */
  retries?: number;
  /** Follow HELLO to learn every node (default true). */
  discover?: boolean;
  /**
   * Speak TLS: true, or the options of Node's tls.connect. The server's
   * certificate is verified by default: its chain against `ca` (Node's
   * bundled CAs when absent) and the host dialled, an IP address included,
   * or `servername` against its names. `cert` and `key` are the client
   * certificate a server with tls-auth-clients yes asks for. Failures
   * reject with TLSError.
   */
  tls?: boolean | TLSOptions;
  /**
   * Where to dial a node HELLO lists (host and plain client port), null to
   * skip it; not applied to the node in use. With TLS and no map, HELLO's
   * nodes are not dialled and failover goes through the seeds.
   */
  addressMap?: ((host: string, port: number) => Address | null) | null;
}

/** The options of tls.connect; host, port and path come from the address. */
export interface TLSOptions extends Omit<ConnectionOptions, 'host' | 'port' | 'path' | 'socket'> {
  /** The name the server's certificate must carry, and the SNI name. */
  servername?: string;
  /** Default true: a server certificate that does not verify fails the connect. */
  rejectUnauthorized?: boolean;
}

export interface RetryOptions {
  /** 0 (most urgent) to 9; 5 when not given. */
  priority?: number;
  /** 1 to 65535 deliveries, then the job goes to deadLetter (or is removed). */
  maxDeliveries?: number;
  /** The queue a job goes to after its last delivery or a DEADLETTER. */
  deadLetter?: string;
  /** The k-th re-delivery waits retry * 2^(k-1) s, and NACK waits it too. */
  backoff?: boolean;
  /** Seconds that cap the back-off (default a tenth of the TTL); needs backoff. */
  maxRetry?: number;
}

export interface AddJobOptions extends RetryOptions {
  /** Options taken from a retry policy where these options give none. */
  policy?: RetryPolicy;
  /** Wait for replication at most this many ms; 0 = no limit (default 5000). */
  timeout?: number;
  replicate?: number;
  /** Seconds before the job is queued. */
  delay?: number;
  /** Seconds before an unacknowledged job is queued again; 0 = at most once. */
  retry?: number;
  /** Seconds the job lives. */
  ttl?: number;
  /** Refuse (MaxLenError) when the queue already holds this many jobs. */
  maxlen?: number;
  /** Answer at once and replicate in the background. */
  async?: boolean;
}

export interface GetJobsOptions {
  /** Wait at most this many ms; undefined = until a job arrives; 0 = do not wait. */
  timeout?: number;
  count?: number;
  nohang?: boolean;
  withCounters?: boolean;
}

export class Job {
  readonly queue: string;
  readonly id: string;
  readonly body: Buffer;
  /** Present when fetched withCounters. */
  readonly nacks?: number;
  readonly additionalDeliveries?: number;
  /** The body decoded as UTF-8. */
  readonly text: string;
}

export interface JobInfo {
  id: string;
  queue: string | null;
  state: 'wait-repl' | 'active' | 'queued' | 'acked' | 'unknown';
  repl: number;
  ttl: number;
  ctime: number | bigint;
  delay: number;
  retry: number;
  nacks: number;
  'additional-deliveries': number;
  'nodes-delivered': string[];
  'nodes-confirmed': string[];
  'next-requeue-within': number | null;
  'next-awake-within': number | null;
  body: Buffer | null;
  // Present for jobs added with priorities, limits or back-off.
  priority?: number;
  'max-deliveries'?: number;
  deliveries?: number;
  'dead-letter'?: string;
  backoff?: 0 | 1;
  'max-retry'?: number;
  /** Unix ms, or null. */
  'next-delivery-at'?: number | null;
  // Present for a dead-lettered job.
  'dead-lettered-from'?: string;
  'dead-letter-reason'?: 'max-deliveries' | 'failed';
  /** Unix ms. */
  'dead-lettered-at'?: number;
}

export interface QueueStats {
  name: string;
  len: number;
  age: number;
  idle: number;
  blocked: number;
  'import-from': string[];
  'import-rate': number;
  'jobs-in': number;
  'jobs-out': number;
  pause: PauseState;
  // Present for a queue that saw jobs with the new options.
  'dead-lettered'?: number;
  'removed-at-limit'?: number;
  'backed-off'?: number;
  'dead-letter-queues'?: string[];
}

export type PauseState = 'none' | 'in' | 'out' | 'all';

export interface HelloNode { id: string; host: string; port: number; priority: number }
export interface Hello { version: number; myself: string; nodes: HelloNode[] }

export interface QscanOptions { count?: number; minlen?: number; maxlen?: number; importRate?: number }
export interface JscanOptions {
  count?: number;
  queue?: string;
  states?: string | string[];
  reply?: 'id' | 'all';
}

interface Commands<R> {
  call(...args: Arg[]): R;
  ping(): R;
  addJob(queue: string, body: string | Buffer, opts?: AddJobOptions): R;
  getJobs(queues: string | string[], opts?: GetJobsOptions): R;
  ack(...ids: string[]): R;
  fastAck(...ids: string[]): R;
  /** A last argument { delay } (whole seconds) queues the jobs again after it. */
  nack(...ids: Array<string | { delay?: number }>): R;
  deadLetter(...ids: string[]): R;
  redrive(...ids: string[]): R;
  redriveQueue(deadLetterQueue: string, opts?: { count?: number }): R;
  working(id: string): R;
  enqueue(...ids: string[]): R;
  dequeue(...ids: string[]): R;
  delJob(...ids: string[]): R;
  show(id: string): R;
  qlen(queue: string): R;
  qpeek(queue: string, count: number): R;
  qstat(queue: string): R;
  pause(queue: string, states?: PauseState | PauseState[], opts?: { bcast?: boolean }): R;
  hello(): R;
  info(section?: string): R;
}

export class Client {
  constructor(nodes?: Address | Address[], options?: ClientOptions);
  /** "host:port" of the node in use, null when not connected. */
  readonly address: string | null;
  /** The ID of the node in use, once HELLO was read. */
  readonly nodeId: string | null;
  nodes(): string[];
  clone(): Client;
  close(): void;
  pipeline(): Pipeline;

  call(...args: Arg[]): Promise<Reply>;
  ping(): Promise<string>;
  /** Resolves with the job ID. Rejects with NoReplicationError, PausedError, MaxLenError, ... */
  addJob(queue: string, body: string | Buffer, opts?: AddJobOptions): Promise<string>;
  getJobs(queues: string | string[], opts?: GetJobsOptions): Promise<Job[]>;
  getJob(queues: string | string[], opts?: Omit<GetJobsOptions, 'count'>): Promise<Job | null>;
  ack(...ids: string[]): Promise<number>;
  fastAck(...ids: string[]): Promise<number>;
  /** A last argument { delay } (whole seconds) queues the jobs again after it. */
  nack(...ids: Array<string | { delay?: number }>): Promise<number>;
  deadLetter(...ids: string[]): Promise<number>;
  redrive(...ids: string[]): Promise<number>;
  redriveQueue(deadLetterQueue: string, opts?: { count?: number }): Promise<number>;
  /** Seconds the next delivery was postponed by. Rejects with NoJobError, TooLateError. */
  working(id: string): Promise<number>;
  enqueue(...ids: string[]): Promise<number>;
  dequeue(...ids: string[]): Promise<number>;
  delJob(...ids: string[]): Promise<number>;
  show(id: string): Promise<JobInfo | null>;
  qlen(queue: string): Promise<number>;
  qpeek(queue: string, count: number): Promise<Job[]>;
  qstat(queue: string): Promise<QueueStats | null>;
  pause(queue: string, states?: PauseState | PauseState[], opts?: { bcast?: boolean }): Promise<PauseState>;
  hello(): Promise<Hello>;
  info(section?: string): Promise<Record<string, string | number>>;
  qscan(opts?: QscanOptions): AsyncGenerator<string, void, void>;
  jscan(opts?: JscanOptions & { reply?: 'id' }): AsyncGenerator<string, void, void>;
  jscan(opts: JscanOptions & { reply: 'all' }): AsyncGenerator<JobInfo, void, void>;
}

/** Queued calls; exec() sends them in one write and resolves with one result each. */
export class Pipeline implements Commands<Pipeline> {
  readonly length: number;
  call(...args: Arg[]): Pipeline;
  ping(): Pipeline;
  addJob(queue: string, body: string | Buffer, opts?: AddJobOptions): Pipeline;
  /** Needs a timeout or nohang. */
  getJobs(queues: string | string[], opts?: GetJobsOptions): Pipeline;
  ack(...ids: string[]): Pipeline;
  fastAck(...ids: string[]): Pipeline;
  /** A last argument { delay } (whole seconds) queues the jobs again after it. */
  nack(...ids: Array<string | { delay?: number }>): Pipeline;
  deadLetter(...ids: string[]): Pipeline;
  redrive(...ids: string[]): Pipeline;
  redriveQueue(deadLetterQueue: string, opts?: { count?: number }): Pipeline;
  working(id: string): Pipeline;
  enqueue(...ids: string[]): Pipeline;
  dequeue(...ids: string[]): Pipeline;
  delJob(...ids: string[]): Pipeline;
  show(id: string): Pipeline;
  qlen(queue: string): Pipeline;
  qpeek(queue: string, count: number): Pipeline;
  qstat(queue: string): Pipeline;
  pause(queue: string, states?: PauseState | PauseState[], opts?: { bcast?: boolean }): Pipeline;
  hello(): Pipeline;
  info(section?: string): Pipeline;
  /** Error replies come back as their error objects unless raiseOnError. */
  exec(opts?: { raiseOnError?: boolean }): Promise<unknown[]>;
}

export interface WorkerOptions {
  concurrency?: number;
  /** ms each GETJOB waits; bounds how long stop() takes to be noticed (default 1000). */
  poll?: number;
  /** ms running handlers get after stop() before their jobs are NACKed (default 30000). */
  grace?: number;
  withCounters?: boolean;
  /** How often a failing job is tried; turns withCounters on. */
  retry?: RetryPolicy | RetryPolicyOptions;
  logger?: { error(...a: unknown[]): void; warn(...a: unknown[]): void; info(...a: unknown[]): void };
}

export interface RetryPolicyOptions {
  /** Deliveries a job gets in all, 1 to 65535; undefined: no limit. */
  attempts?: number;
  backoff?: boolean;
  /** Seconds that cap the back-off; needs backoff. */
  maxRetry?: number;
  /** The queue failed jobs end in; without one they are removed. */
  deadLetter?: string;
  /** Whole seconds a failed job waits before it is queued again (NACK DELAY). */
  delay?: number;
}

/** How often a failing job is tried, and how long it waits in between. */
export class RetryPolicy {
  constructor(opts?: RetryPolicyOptions);
  readonly attempts?: number;
  readonly backoff: boolean;
  readonly maxRetry?: number;
  readonly deadLetter?: string;
  readonly delay?: number;
  /** The addJob options of this policy. */
  jobOptions(): RetryOptions;
  /** 1 + nacks + additionalDeliveries of a job fetched with its counters. */
  static deliveries(job: Job): number;
  /** True when this delivery of the job is its last attempt. */
  exhausted(job: Job): boolean;
}

export class Worker {
  constructor(client: Client, queues: string | string[], handler: (job: Job) => unknown | Promise<unknown>,
              opts?: WorkerOptions);
  readonly processed: number;
  readonly failed: number;
  readonly deadLettered: number;
  start(): void;
  stop(): void;
  join(): Promise<void>;
  /** Runs until stop(), SIGTERM or SIGINT. */
  run(opts?: { installSignals?: boolean }): Promise<void>;
}

export class TarnexError extends Error {}
export class ConnectionError extends TarnexError {}
export class TimeoutError extends ConnectionError {}
/** A TLS handshake, certificate check or TLS alert failure. */
export class TLSError extends ConnectionError {
  /** Node's code, e.g. 'ERR_TLS_CERT_ALTNAME_INVALID', 'SELF_SIGNED_CERT_IN_CHAIN'. */
  readonly code: string | null;
}
export class ProtocolError extends TarnexError {}
/** Thrown by a handler for a job that can never succeed: dead-lettered at once. */
export class PermanentError extends TarnexError {}
export class ReplyError extends TarnexError {
  /** The first word of the error reply: "ERR", "NOREPL", ... */
  readonly code: string;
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
/** NOPERM: the user has no right to the command or the queue. */
export class PermissionDeniedError extends ReplyError {}
export class OutOfMemoryError extends ReplyError {}

export function parseInfo(report: string | Buffer): Record<string, string | number>;
export function parseHello(reply: Reply[]): Hello;
export function encodeCommand(args: Arg[]): Buffer;
export class ReplyParser {
  feed(chunk: Buffer): void;
}
