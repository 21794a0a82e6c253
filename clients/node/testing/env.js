// Where the tests find their servers: the test run that starts them passes
// the addresses through the environment.
//   TARNEX_TEST_NODE       one standalone server, host:port
//   TARNEX_TEST_AUTH_NODE  a server with a password, host:port
//   TARNEX_TEST_PASSWORD   its password
//   TARNEX_TEST_CLUSTER    three joined nodes, host:port,host:port,host:port
//   TARNEX_TEST_TLS_CLUSTER  the TLS ports (tls-auth-clients yes) of the
//                          nodes of TARNEX_TEST_CLUSTER, in the same order
//   TARNEX_TEST_TLS_CERTS  the directory of their certificates: ca, otherca,
//                          client, stranger (signed by otherca); the nodes'
//                          certificate names 127.0.0.1 and tarnex.test

import { randomBytes } from 'node:crypto';

import { Client } from '../index.js';

export const node = process.env.TARNEX_TEST_NODE;
export const authNode = process.env.TARNEX_TEST_AUTH_NODE;
export const password = process.env.TARNEX_TEST_PASSWORD;
export const clusterNodes = process.env.TARNEX_TEST_CLUSTER ? process.env.TARNEX_TEST_CLUSTER.split(',') : [];

export const tlsClusterNodes = process.env.TARNEX_TEST_TLS_CLUSTER ? process.env.TARNEX_TEST_TLS_CLUSTER.split(',') : [];
export const tlsCerts = process.env.TARNEX_TEST_TLS_CERTS;

export const noServer = node ? false : 'TARNEX_TEST_NODE is not set (no server to test against)';
export const noAuthServer = authNode ? false : 'TARNEX_TEST_AUTH_NODE is not set';
export const noCluster = clusterNodes.length === 3 ? false : 'TARNEX_TEST_CLUSTER does not name three nodes';
export const noTlsCluster = !noCluster && tlsClusterNodes.length === 3 && tlsCerts ? false
  : 'TARNEX_TEST_TLS_CLUSTER (three nodes, with TARNEX_TEST_CLUSTER) or TARNEX_TEST_TLS_CERTS is not set';

// A queue name of its own for each test, as the test files share servers.
export const queueName = (tag) => `${tag}-${randomBytes(6).toString('hex')}`;

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export async function waitUntil(cond, timeout = 10000, message = 'condition') {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`${message} not met within ${timeout} ms`);
    await sleep(20);
  }
}

export const BAD_ID = 'T-00000000-000000000000000000000000-0000';

// Wraps a test body that makes its clients with mk(nodes, options): every
// one is closed when the body ends, failed or not, so no open socket keeps
// the test process alive.
export function withClients(body) {
  return async (t) => {
    const made = [];
    const mk = (nodes, options) => {
      const c = new Client(nodes, options);
      made.push(c);
      return c;
    };
    try {
      await body(mk, t);
    } finally {
      for (const c of made) c.close();
    }
  };
}
