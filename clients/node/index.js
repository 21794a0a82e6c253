// Client for the tarnex job-queue server.
//
//   import { Client, Worker } from 'tarnex';
//   const client = new Client(['127.0.0.1:7711']);
//   const id = await client.addJob('q', 'body');
//   for (const job of await client.getJobs('q', { timeout: 1000 })) await client.ack(job.id);
//
// Client: typed calls, HELLO discovery, failover, AUTH, TLS, pipelining.
// Worker: runs an async handler over fetched jobs with ACK, NACK and WORKING.

export { Client, Job, Pipeline, parseInfo, parseHello } from './lib/client.js';
export { RetryPolicy, Worker } from './lib/worker.js';
export {
  AuthenticationError, BadIdError, ConnectionError, LeavingError, LoadingError, MaxLenError,
  NoJobError, NoReplicationError, OutOfMemoryError, PausedError, PermanentError, PermissionDeniedError, ProtocolError, ReplyError,
  TarnexError, TimeoutError, TLSError, TooLateError,
} from './lib/errors.js';
export { encodeCommand, ReplyParser } from './lib/protocol.js';
