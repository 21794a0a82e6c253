// The worker helper against a real server: ACK on success, NACK and a log
// line on failure, WORKING heartbeats for a slow handler, graceful stop on
// SIGTERM.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Worker } from '../index.js';
import { noServer, node, queueName, sleep, waitUntil, withClients } from '../testing/env.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

function capturingLogger() {
  const lines = { error: [], warn: [], info: [] };
  const logger = {};
  for (const level of Object.keys(lines)) {
    logger[level] = (...args) => lines[level].push(args.map((a) => (a instanceof Error ? a.stack : String(a))).join(' '));
  }
  return { logger, lines };
}

test('ACK on success, NACK and a logged failure on a throw', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node]);
  const q = queueName('wq');
  const ids = [];
  for (const body of ['ok', 'fail', 'ok2']) ids.push(await c.addJob(q, body, { retry: 30 }));
  const seen = [];
  const { logger, lines } = capturingLogger();
  const worker = new Worker(c, q, async (job) => {
    seen.push(job.text);
    if (job.text === 'fail') throw new Error('handler broke');
  }, { concurrency: 2, poll: 200, logger });
  worker.start();
  try {
    await waitUntil(async () => (await c.show(ids[0])) === null && (await c.show(ids[2])) === null, 10000, 'acks');
    await waitUntil(async () => ((await c.show(ids[1])) || {}).nacks >= 1, 10000, 'nack');
  } finally {
    await c.pause(q, 'out'); // the failing job would loop otherwise
    worker.stop();
    await worker.join();
  }
  for (const body of ['ok', 'ok2', 'fail']) assert.ok(seen.includes(body), body);
  const failure = lines.error.find((l) => l.includes('handler broke'));
  assert.ok(failure && failure.includes(ids[1]), lines.error.join('\n'));
  assert.equal(worker.processed, 2);
  assert.ok(worker.failed >= 1);
}));

test('heartbeats keep a slow job from being delivered again', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node]);
  const q = queueName('slow');
  const id = await c.addJob(q, 'x', { retry: 1, ttl: 60 });
  const calls = [];
  const worker = new Worker(c, q, async (job) => {
    calls.push(job.id);
    await sleep(3000);
  }, { concurrency: 2, poll: 200 });
  worker.start();
  try {
    await waitUntil(async () => (await c.show(id)) === null, 15000, 'the slow job acked');
  } finally {
    worker.stop();
    await worker.join();
  }
  // Without WORKING the job would be queued again after one second and the
  // second slot would have run it too.
  assert.deepEqual(calls, [id]);
}));

for (const [handlerMs, graceMs, finished] of [[1500, 30000, true], [60000, 500, false]]) {
  test(`SIGTERM with a ${handlerMs} ms handler and ${graceMs} ms grace`, { skip: noServer }, withClients(async (mk) => {
    const c = mk([node]);
    const q = queueName('term');
    const id = await c.addJob(q, 'x', { retry: 120 });
    const dir = mkdtempSync(path.join(tmpdir(), 'tarnex-node-'));
    const marker = path.join(dir, 'started');
    const child = spawn(process.execPath, [path.join(HERE, '..', 'testing', 'term-worker.js'),
      node, q, marker, String(handlerMs), String(graceMs)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    try {
      await waitUntil(() => existsSync(marker) && readFileSync(marker, 'utf8') === id, 15000, 'handler started');
      child.kill('SIGTERM');
      let lateTimer;
      const late = new Promise((resolve) => {
        lateTimer = setTimeout(() => resolve('still running 20 s after SIGTERM'), 20000);
      });
      try {
        assert.equal(await Promise.race([exited, late]), 0);
      } finally {
        clearTimeout(lateTimer);
      }
    } finally {
      child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    }
    assert.ok(out.includes('stopped'), out);
    const job = await c.show(id);
    if (finished) assert.equal(job, null);
    else assert.deepEqual([job.nacks, job.state], [1, 'queued']);
  }));
}
