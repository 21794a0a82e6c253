// A worker process for the SIGTERM tests: its handler writes the job ID to
// a marker file, then takes the given time.
//   node term-worker.js host:port queue marker handler-ms grace-ms
import { writeFileSync } from 'node:fs';
import { Client, Worker } from '../index.js';

const [addr, queue, marker, handlerMs, graceMs] = process.argv.slice(2);
const worker = new Worker(new Client([addr]), queue, async (job) => {
  writeFileSync(marker, job.id);
  await new Promise((resolve) => { setTimeout(resolve, Number(handlerMs)); });
}, { poll: 200, grace: Number(graceMs) });
await worker.run();
console.log('stopped');
// A handler past its grace may still hold a timer; its job was handed back.
process.exit(0);
