// The Node.js client over TLS: jobs end to end with a client certificate,
// the server's certificate checks and refusals as TLSError, and failover
// over TLS to a node learned through HELLO and the address map.

import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

import * as tarnex from '../index.js';
import {
  clusterNodes, noTlsCluster, queueName, tlsCerts, tlsClusterNodes, withClients,
} from '../testing/env.js';

const [tlsNode, tlsPlainNode] = [tlsClusterNodes[0], clusterNodes[0]];
const pem = (name) => readFileSync(join(tlsCerts, name));
const certs = noTlsCluster ? {} : {
  ca: pem('ca.pem'),
  otherCa: pem('otherca.pem'),
  client: { cert: pem('client.pem'), key: pem('client.key') },
  stranger: { cert: pem('stranger.pem'), key: pem('stranger.key') },
};

test('ADDJOB, GETJOB and ACK over TLS with a client certificate', { skip: noTlsCluster }, withClients(async (mk) => {
  const c = mk([tlsNode], { tls: { ca: certs.ca, ...certs.client }, timeout: 5000 });
  const q = queueName('tls');
  const id = await c.addJob(q, Buffer.from('over\r\ntls'), { retry: 30 });
  const job = await c.getJob(q, { timeout: 1000 });
  assert.deepEqual([job.id, job.text], [id, 'over\r\ntls']);
  assert.equal(await c.ack(id), 1);
  // The other nodes hold copies: the job is gone once they confirm, which
  // takes a round trip over the bus, not at once.
  const deadline = Date.now() + 10000;
  let info = await c.show(id);
  while (info !== null && Date.now() < deadline) {
    assert.equal(info.state, 'acked');
    await new Promise((resolve) => setTimeout(resolve, 50));
    info = await c.show(id);
  }
  assert.equal(info, null);
  assert.equal(c.conn.socket.encrypted, true);
  // Clones (each worker slot is one) keep the TLS settings.
  const clone = c.clone();
  try {
    assert.equal(await clone.ping(), 'PONG');
    assert.equal(clone.conn.socket.encrypted, true);
  } finally {
    clone.close();
  }
}));

test('server certificate checks and client certificate refusals', { skip: noTlsCluster }, withClients(async (mk) => {
  const cases = [
    // The server's certificate names 127.0.0.1 and tarnex.test, and no other.
    [{ ca: certs.ca, ...certs.client }, null],
    [{ ca: certs.ca, ...certs.client, servername: 'tarnex.test' }, null],
    [{ ca: certs.ca, ...certs.client, servername: 'elsewhere.test' }, 'did not verify'],
    [{ ca: certs.otherCa, ...certs.client }, 'did not verify'],
    [{ ca: certs.otherCa, ...certs.client, rejectUnauthorized: false }, null],
    // No client certificate, or one from an authority the server does not
    // trust: the server ends the session.
    [{ ca: certs.ca }, 'alert'],
    [{ ca: certs.ca, ...certs.stranger }, 'alert'],
  ];
  for (const [tls, failure] of cases) {
    const c = mk([tlsNode], { tls, retries: 0, timeout: 5000 });
    if (failure === null) {
      assert.equal(await c.ping(), 'PONG', JSON.stringify(Object.keys(tls)));
      continue;
    }
    const err = await c.ping().then(() => null, (e) => e);
    assert.ok(err instanceof tarnex.TLSError && err instanceof tarnex.ConnectionError, String(err));
    assert.ok(err.message.includes(failure), err.message);
    assert.equal(typeof err.code, 'string');
  }
  // TLS on the plain port is a TLSError too; tls must be true or options.
  const plain = mk([tlsPlainNode], { tls: { ca: certs.ca }, retries: 0, timeout: 2000 });
  await assert.rejects(plain.ping(), tarnex.TLSError);
  assert.throws(() => new tarnex.Client([tlsNode], { tls: 'yes' }), TypeError);
  // A peer that accepts but never answers the handshake: the connect
  // time-out covers it.
  const held = [];
  const silent = net.createServer((sock) => held.push(sock));
  await new Promise((resolve) => { silent.listen(0, '127.0.0.1', resolve); });
  try {
    const stalled = mk([`127.0.0.1:${silent.address().port}`],
      { tls: { ca: certs.ca }, connectTimeout: 300, retries: 0 });
    await assert.rejects(stalled.ping(),
      (err) => err instanceof tarnex.TimeoutError && /TLS handshake/.test(err.message));
  } finally {
    for (const sock of held) sock.destroy();
    silent.close();
  }
}));

test('failover over TLS to a node HELLO named, via the address map', { skip: noTlsCluster }, withClients(async (mk) => {
  const tls = { ca: certs.ca, ...certs.client };
  // Without a map HELLO's entries (plain ports) are not adopted.
  const seedsOnly = mk([tlsNode], { tls });
  assert.equal(await seedsOnly.ping(), 'PONG');
  assert.deepEqual(seedsOnly.nodes(), [tlsNode]);

  const port = (a) => Number(a.slice(a.lastIndexOf(':') + 1));
  const tlsOf = new Map(clusterNodes.map((plain, i) => [port(plain), tlsClusterNodes[i]]));
  const c = mk([tlsNode], { tls, timeout: 5000, addressMap: (host, p) => tlsOf.get(p) ?? null });
  const id = await c.addJob(queueName('failover'), 'kept', { replicate: 3, retry: 30 });
  assert.deepEqual([...c.nodes()].sort(), [...tlsClusterNodes].sort());
  const [first, firstAddress] = [c.conn.socket, c.address];
  const admin = mk([clusterNodes[tlsClusterNodes.indexOf(firstAddress)]]);
  await admin.call('CLIENT', 'KILL', 'ADDR', `127.0.0.1:${first.localPort}`);
  // The next call goes to the next node of the list, over TLS.
  const job = await c.show(id);
  assert.equal(job.body.toString(), 'kept');
  assert.notEqual(c.address, firstAddress);
  assert.ok(tlsClusterNodes.includes(c.address), c.address);
  assert.equal(c.conn.socket.encrypted, true);
  assert.equal(await c.ack(id), 1);
}));
