// The worker's decisions on a failed job (NACK with the policy's delay,
// DEADLETTER for a PermanentError or a last attempt) on a scripted client,
// and the checks of the new job options; no server needed.

import test from 'node:test';
import assert from 'node:assert/strict';

import { Client, Job, PermanentError, RetryPolicy, Worker } from '../index.js';

const quiet = { error() {}, warn() {}, info() {} };
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Hands out the jobs given, once each, and records what the worker answers.
// clone() returns itself, so slots and the heartbeat all report here.
class ScriptedClient {
  constructor(jobs) {
    this.jobs = [...jobs];
    this.calls = [];
    this.fetchedWithCounters = [];
    this.address = 'scripted';
  }

  clone() { return this; }

  close() {}

  async getJobs(queues, opts) {
    this.fetchedWithCounters.push(Boolean(opts.withCounters));
    if (this.jobs.length) return [this.jobs.shift()];
    await sleep(5);
    return [];
  }

  pipeline() {
    const ops = [];
    const pipe = {
      ack: (...ids) => { ops.push(() => this.ack(...ids)); return pipe; },
      getJobs: (q, o) => { ops.push(() => this.getJobs(q, o)); return pipe; },
      exec: async () => { const out = []; for (const op of ops) out.push(await op()); return out; },
    };
    return pipe;
  }

  async ack(...ids) { this.calls.push(['ack', ids]); return ids.length; }

  async nack(...args) { this.calls.push(['nack', args]); return 1; }

  async deadLetter(...ids) { this.calls.push(['deadLetter', ids]); return ids.length; }

  async working() { return 30; }
}

async function runWorker(jobs, handler, opts) {
  const client = new ScriptedClient(jobs);
  const worker = new Worker(client, 'q', handler, { poll: 10, logger: quiet, ...opts });
  worker.start();
  for (let i = 0; i < 500 && (client.jobs.length || client.calls.length < jobs.length); i++) await sleep(10);
  worker.stop();
  await worker.join();
  return { client, worker };
}

const job = (n, nacks = 0, additional = 0) => new Job('q', `T-${n}`, Buffer.from(`body ${n}`), nacks, additional);
const failsWith = (err) => async () => { throw err; };

test('a failed job is NACKed or dead-lettered as its policy says', async (t) => {
  const cases = [
    ['no policy: NACK at once', undefined, [5, 5], new Error('down'), ['nack', ['T-0']]],
    ['attempts left: NACK with the delay', { attempts: 3, delay: 7 }, [1, 0], new Error('down'),
      ['nack', ['T-0', { delay: 7 }]]],
    ['third of three deliveries', { attempts: 3, delay: 7 }, [1, 1], new Error('down'), ['deadLetter', ['T-0']]],
    ['one attempt only', new RetryPolicy({ attempts: 1 }), [0, 0], new Error('down'), ['deadLetter', ['T-0']]],
    ['permanent, no policy', undefined, [0, 0], new PermanentError('bad body'), ['deadLetter', ['T-0']]],
    ['permanent, attempts left', { attempts: 5 }, [0, 0], new PermanentError('bad body'), ['deadLetter', ['T-0']]],
  ];
  for (const [name, retry, [nacks, additional], err, expected] of cases) {
    await t.test(name, async () => {
      const { client, worker } = await runWorker([job(0, nacks, additional)], failsWith(err), { retry });
      assert.deepEqual(client.calls, [expected]);
      assert.equal(worker.failed, 1);
      assert.equal(worker.deadLettered, expected[0] === 'deadLetter' ? 1 : 0);
      // A policy needs the counters, so the worker asks for them.
      assert.ok(client.fetchedWithCounters.every((w) => w === (retry !== undefined)));
    });
  }
});

test('successes are acknowledged beside a permanent failure', async () => {
  const handler = async (j) => { if (j.id === 'T-1') throw new PermanentError('never'); };
  const { client, worker } = await runWorker([job(0), job(1), job(2)], handler, { retry: { attempts: 2 } });
  const acked = client.calls.filter(([c]) => c === 'ack').flatMap(([, ids]) => ids).sort();
  assert.deepEqual(acked, ['T-0', 'T-2']);
  assert.deepEqual(client.calls.filter(([c]) => c === 'deadLetter'), [['deadLetter', ['T-1']]]);
  assert.deepEqual([worker.processed, worker.failed, worker.deadLettered], [2, 1, 1]);
});

test('job options out of range are refused before anything is sent', async () => {
  const c = new Client(['127.0.0.1:1'], { retries: 0 });
  for (const opts of [{ priority: 10 }, { priority: -1 }, { priority: 1.5 }, { maxDeliveries: 0 },
    { maxDeliveries: 65536 }, { maxRetry: 30 }]) {
    assert.throws(() => c.addJob('q', 'body', opts), RangeError, JSON.stringify(opts));
  }
  assert.throws(() => c.nack('T-1', { delay: -1 }), RangeError);
  for (const opts of [{ attempts: 0 }, { attempts: 70000 }, { maxRetry: 5 }, { delay: -1 }]) {
    assert.throws(() => new RetryPolicy(opts), RangeError, JSON.stringify(opts));
  }
  assert.throws(() => new Client(['127.0.0.1:1'], { username: 'producer' }), RangeError);
  c.close();
});

test('a retry policy maps onto the job options', () => {
  const policy = new RetryPolicy({ attempts: 4, backoff: true, maxRetry: 60, deadLetter: 'q-failed' });
  assert.deepEqual(policy.jobOptions(), { maxDeliveries: 4, backoff: true, maxRetry: 60, deadLetter: 'q-failed' });
  assert.deepEqual(new RetryPolicy().jobOptions(), { backoff: false });
});
