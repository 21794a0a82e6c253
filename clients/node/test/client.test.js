// The Node.js client against real servers: typed calls and their errors,
// cursor iterators, pipelining, concurrent calls, AUTH, time-outs,
// discovery and failover.

import test from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import * as tarnex from '../index.js';
import {
  BAD_ID, authNode, clusterNodes, noAuthServer, noCluster, noServer, node, password, queueName, sleep,
  withClients,
} from '../testing/env.js';

test('ADDJOB options reach the job', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const q = queueName('opts');
  const id = await c.addJob(q, Buffer.from('\x00body\r\n', 'latin1'), { ttl: 100, retry: 7, delay: 5, replicate: 1 });
  const job = await c.show(id);
  assert.equal(job.id, id);
  assert.equal(job.queue, q);
  assert.deepEqual(job.body, Buffer.from('\x00body\r\n', 'latin1'));
  assert.deepEqual([job.retry, job.delay, job.repl, job.state], [7, 5, 1, 'active']);
  assert.ok(job.ttl >= 98 && job.ttl <= 100);
  assert.equal(typeof job.ctime, 'bigint'); // beyond 2^53
  assert.equal(await c.show(BAD_ID), null);
  assert.equal(await c.qlen(q), 0);
  assert.deepEqual(await c.getJobs(q, { nohang: true }), []);
}));

test('fetch, NACK, WORKING, DEQUEUE, ENQUEUE and ACK', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const q = queueName('flow');
  const ids = [];
  for (let i = 0; i < 3; i++) ids.push(await c.addJob(q, `job ${i}`, { retry: 30 }));
  assert.equal(await c.qlen(q), 3);
  assert.deepEqual((await c.qpeek(q, 2)).map((j) => j.id), ids.slice(0, 2));
  assert.deepEqual((await c.qpeek(q, -1)).map((j) => j.id), ids.slice(2));

  const jobs = await c.getJobs([queueName('other'), q], { count: 2, timeout: 1000, withCounters: true });
  assert.deepEqual(jobs.map((j) => [j.queue, j.id, j.text, j.nacks]),
    [[q, ids[0], 'job 0', 0], [q, ids[1], 'job 1', 0]]);
  assert.equal(await c.nack(ids[0]), 1);
  const again = await c.getJob(q, { timeout: 1000, withCounters: true });
  assert.deepEqual([again.id, again.nacks], [ids[0], 1]);
  assert.equal(await c.working(ids[0]), 30);
  assert.equal(await c.dequeue(ids[2]), 1);
  assert.equal(await c.qlen(q), 0);
  assert.equal(await c.enqueue(ids[2]), 1);
  assert.equal(await c.ack(...ids), 3);
  assert.equal(await c.qlen(q), 0);
  assert.equal(await c.show(ids[0]), null);
  const fast = await c.addJob(q, 'fast');
  assert.equal(await c.fastAck(fast, BAD_ID), 1);
  assert.equal(await c.show(fast), null);
  assert.equal(await c.getJob(q, { timeout: 100 }), null);
  // 0 means do not wait (the server would read TIMEOUT 0 as no limit).
  assert.deepEqual(await c.getJobs(q, { timeout: 0 }), []);
}));

test('error replies reject with typed errors', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const paused = queueName('paused');
  const full = queueName('full');
  await c.pause(paused, 'in');
  await c.addJob(full, 'a');
  await c.addJob(full, 'b');
  const cases = [
    [tarnex.BadIdError, 'BADID', () => c.ack('not-an-id')],
    [tarnex.NoJobError, 'NOJOB', () => c.working(BAD_ID)],
    [tarnex.PausedError, 'PAUSED', () => c.addJob(paused, 'x')],
    [tarnex.MaxLenError, 'MAXLEN', () => c.addJob(full, 'x', { maxlen: 2 })],
    [tarnex.NoReplicationError, 'NOREPL', () => c.addJob(full, 'x', { replicate: 2 })],
    [tarnex.ReplyError, 'ERR', () => c.addJob(full, 'x', { ttl: 5, delay: 5 })],
    [tarnex.ReplyError, 'ERR', () => c.call('NOSUCHCOMMAND')],
  ];
  for (const [Cls, code, call] of cases) {
    await assert.rejects(call(), (err) => err instanceof Cls && err.code === code);
  }
  assert.equal(await c.ping(), 'PONG');
  // The TTL counts from the server's whole-second clock: a TTL of 4 s lasts
  // more than 3 s, and half of it has passed after at most 2 s.
  const short = await c.addJob(full, 'short', { ttl: 4, retry: 1 });
  await sleep(2100);
  await assert.rejects(c.working(short), tarnex.TooLateError);
  await c.pause(paused, 'none');
}));

test('PAUSE states and QSTAT', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const q = queueName('pause');
  assert.equal(await c.pause(q), 'none');
  assert.equal(await c.pause(q, 'out'), 'out');
  assert.equal(await c.pause(q, ['in', 'out']), 'all');
  assert.equal((await c.qstat(q)).pause, 'all');
  assert.equal(await c.pause(q, 'none'), 'none');
  assert.equal(await c.qstat(queueName('never')), null);
}));

test('scans follow the cursor to the end', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const prefix = queueName('scan');
  const p = c.pipeline();
  for (let i = 0; i < 300; i++) p.addJob(`${prefix}-${i % 40}`, String(i));
  const ids = await p.exec({ raiseOnError: true });
  assert.equal(new Set(ids).size, 300);
  const found = new Set();
  for await (const id of c.jscan({ count: 7 })) found.add(id);
  for (const id of ids) assert.ok(found.has(id), id);
  const queues = new Set();
  for await (const name of c.qscan({ count: 3 })) queues.add(name);
  for (let i = 0; i < 40; i++) assert.ok(queues.has(`${prefix}-${i}`));
  const inOne = [];
  for await (const id of c.jscan({ queue: `${prefix}-1`, count: 2 })) inOne.push(id);
  assert.deepEqual(new Set(inOne), new Set(ids.filter((_, i) => i % 40 === 1)));
  const full = [];
  for await (const job of c.jscan({ queue: `${prefix}-3`, reply: 'all', states: ['queued'] })) full.push(job.body.toString());
  assert.deepEqual(full.sort(), ids.map((_, i) => i).filter((i) => i % 40 === 3).map(String).sort());
}));

test('a pipeline keeps replies aligned around an error', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const q = queueName('pipe');
  const p = c.pipeline().addJob(q, 'a').ack('bad-id').addJob(q, 'b').qlen(q);
  assert.equal(p.length, 4);
  const [first, err, second, length] = await p.exec();
  assert.ok(err instanceof tarnex.BadIdError);
  assert.ok(first.startsWith('T-') && second.startsWith('T-'));
  assert.equal(length, 2);
  await assert.rejects(c.pipeline().ack('bad-id').exec({ raiseOnError: true }), tarnex.BadIdError);
  assert.throws(() => c.pipeline().getJobs(q), RangeError);
}));

test('concurrent calls on one client resolve with their own replies', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const q = queueName('conc');
  const ids = await Promise.all(Array.from({ length: 200 }, (_, i) => c.addJob(q, `body ${i}`)));
  const shown = await Promise.all(ids.map((id) => c.show(id)));
  shown.forEach((job, i) => assert.equal(job.body.toString(), `body ${i}`));
  assert.equal(await c.qlen(q), 200);
}));

test('INFO and HELLO', { skip: noServer }, withClients(async (mk) => {
  const c = mk([node], { timeout: 5000 });
  const info = await c.info();
  assert.equal(info.tcp_port, Number(node.split(':').pop()));
  assert.equal(typeof info.uptime_in_seconds, 'number');
  assert.ok('registered_jobs' in (await c.info('jobs')));
  const hello = await c.hello();
  assert.equal(hello.version, 1);
  assert.equal(hello.nodes.length, 1);
  assert.equal(hello.nodes[0].id, hello.myself);
  assert.equal(c.nodeId, hello.myself);
  assert.equal(hello.nodes[0].priority, 1);
}));

test('AUTH on connect and again after the connection is lost', { skip: noAuthServer }, withClients(async (mk) => {
  await assert.rejects(mk([authNode]).ping(), tarnex.AuthenticationError);
  await assert.rejects(mk([authNode], { password: 'wrong' }).ping(), tarnex.AuthenticationError);
  const c = mk([authNode], { password });
  assert.equal(await c.ping(), 'PONG');
  const own = `127.0.0.1:${c.conn.socket.localPort}`;
  assert.equal(await c.call('CLIENT', 'KILL', 'ADDR', own, 'SKIPME', 'no'), 1);
  // The server closed this connection; the next call reconnects and authenticates.
  assert.equal(await c.ping(), 'PONG');
  assert.notEqual(`127.0.0.1:${c.conn.socket.localPort}`, own);
}));

test('time-outs on a node that never answers', withClients(async (mk) => {
  const sockets = [];
  const silent = net.createServer((s) => sockets.push(s));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  try {
    const c = mk([`127.0.0.1:${silent.address().port}`], { timeout: 300, retries: 0 });
    const start = Date.now();
    await assert.rejects(c.ping(), tarnex.TimeoutError);
    assert.ok(Date.now() - start < 10000);
  } finally {
    for (const s of sockets) s.destroy();
    silent.close();
  }
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const dead = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  await assert.rejects(mk([`127.0.0.1:${dead}`], { retries: 0 }).ping(), tarnex.ConnectionError);
}));

test('discovery through HELLO and failover past a dead seed', { skip: noCluster }, withClients(async (mk) => {
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const dead = `127.0.0.1:${closed.address().port}`;
  await new Promise((resolve) => closed.close(resolve));

  const c = mk([dead, clusterNodes[1]], { timeout: 5000 });
  const id = await c.addJob(queueName('fo'), 'replicated', { replicate: 3, retry: 60 });
  assert.equal(c.address, clusterNodes[1]);
  assert.deepEqual([...c.nodes()].sort(), [...clusterNodes].sort());
  // Lose the connection: the next call goes to a node HELLO named.
  const own = `127.0.0.1:${c.conn.socket.localPort}`;
  await c.call('CLIENT', 'KILL', 'ADDR', own, 'SKIPME', 'no');
  const job = await c.show(id);
  assert.equal(job.body.toString(), 'replicated');
  assert.ok(clusterNodes.includes(c.address));
  for (const addr of clusterNodes) {
    const other = mk([addr], { discover: false });
    assert.equal((await other.show(id)).id, id);
  }
}));
