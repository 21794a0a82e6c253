// A producer and a worker of the Node.js client moving jobs through a
// cluster, driven by test_client_node.py, which kills and restarts a node
// meanwhile.
//   node node_load.mjs host:port,host:port,... count
// Prints "connected ADDR" once the producer has a node, "produced N" after
// each batch, and "processed N" when every job was handled at least once.
import { Client, ConnectionError, Worker } from '../../clients/node/index.js';

const seeds = process.argv[2].split(',');
const total = Number(process.argv[3]);
const batch = 100;
const done = new Set();

const quiet = { error() {}, warn() {}, info() {} };
const worker = new Worker(new Client(seeds, { retries: 10 }), 'load', (job) => { done.add(job.text); },
  { concurrency: 4, poll: 200, logger: quiet });
worker.start();

const producer = new Client(seeds, { retries: 10 });
await producer.ping();
console.log(`connected ${producer.address}`);
for (let start = 0; start < total; start += batch) {
  for (;;) {
    const p = producer.pipeline();
    for (let i = start; i < Math.min(total, start + batch); i++) {
      p.addJob('load', String(i), { replicate: 2, retry: 2, timeout: 5000 });
    }
    let results;
    try {
      results = await p.exec();
    } catch (err) {
      if (err instanceof ConnectionError) continue;
      throw err;
    }
    // NOREPL while the cluster notices the dead node: the whole batch again
    // (duplicates are fine, at least once).
    if (!results.some((r) => r instanceof Error)) break;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  console.log(`produced ${Math.min(total, start + batch)}`);
}
const deadline = Date.now() + 50000;
while (done.size < total && Date.now() < deadline) {
  await new Promise((resolve) => { setTimeout(resolve, 50); });
}
worker.stop();
await worker.join();
producer.close();
let missing = 0;
for (let i = 0; i < total; i++) if (!done.has(String(i))) missing++;
console.log(`processed ${total - missing}`);
process.exit(missing === 0 ? 0 : 1);
