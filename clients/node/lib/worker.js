// A worker that runs an async handler over the jobs of some queues.
//
// Each of the `concurrency` slots is a loop with its own connection: it
// fetches one job with GETJOB, awaits handler(job), acknowledges the job
// when the handler resolves and sends NACK when it throws or rejects (the
// failure is logged). The ACK of a job travels in the same write as the
// slot's next GETJOB.
//
// While a handler runs, a heartbeat timer sends WORKING for its job: first
// after half a second (half of the shortest retry period), then every half
// of the retry period that WORKING reports, so a slow handler does not see
// its job delivered again to someone else.
//
// A handler that throws PermanentError has its job dead-lettered at once
// (DEADLETTER). With a RetryPolicy the worker fetches the jobs' counters and
// dead-letters a job whose handler failed on its last attempt, so a job that
// always fails is tried `attempts` times whatever options it was added with;
// a failure before that is NACKed, after the policy's delay when it has one
// (else the job's own back-off, or at once).
//
// stop() (and SIGTERM or SIGINT during run()) ends the fetching; running
// handlers get `grace` ms to finish and are acknowledged as usual; jobs
// still running after that are sent NACK so another consumer gets them.

import { ConnectionError, NoJobError, PermanentError, ReplyError, TooLateError } from './errors.js';

const FIRST_HEARTBEAT = 500;
const HEARTBEAT_TICK = 100;
const RECONNECT_PAUSE = 500;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// How often a failing job is tried, and how long it waits in between.
// attempts: deliveries a job gets in all (1 to 65535; undefined: no limit);
// backoff: the k-th re-delivery waits retry * 2^(k-1) s, capped by maxRetry
// seconds; deadLetter: the queue failed jobs end in (without one they are
// removed; it is set on a job when it is added, so a job added without it
// is removed when the worker gives up on it); delay: whole seconds a failed job waits before it is queued
// again (NACK DELAY), for jobs without back-off. The producer passes the
// policy to addJob ({ policy }), the Worker takes it as { retry }.
export class RetryPolicy {
  constructor(opts = {}) {
    const { attempts, backoff = false, maxRetry, deadLetter, delay } = opts;
    if (attempts !== undefined && (!Number.isInteger(attempts) || attempts < 1 || attempts > 65535)) {
      throw new RangeError('attempts must be a whole number from 1 to 65535');
    }
    if (maxRetry !== undefined && !backoff) throw new RangeError('maxRetry caps the back-off: it needs backoff');
    if (delay !== undefined && (!Number.isInteger(delay) || delay < 0)) {
      throw new RangeError('delay must be a whole number of seconds');
    }
    Object.assign(this, { attempts, backoff: Boolean(backoff), maxRetry, deadLetter, delay });
  }

  // The addJob options of this policy.
  jobOptions() {
    const opts = { backoff: this.backoff };
    if (this.attempts !== undefined) opts.maxDeliveries = this.attempts;
    if (this.maxRetry !== undefined) opts.maxRetry = this.maxRetry;
    if (this.deadLetter !== undefined) opts.deadLetter = this.deadLetter;
    return opts;
  }

  // How many times the job has been delivered, this time included: the
  // first delivery, the additional ones and the NACKs. REQUIRES a job
  // fetched with its counters.
  static deliveries(job) {
    return 1 + job.nacks + job.additionalDeliveries;
  }

  // True when this delivery of the job is its last attempt.
  exhausted(job) {
    return this.attempts !== undefined && RetryPolicy.deliveries(job) >= this.attempts;
  }
}

export class Worker {
  // client: the template of the worker's connections (each slot and the
  // heartbeat get a clone); queues: names to fetch from; handler: async
  // function of a Job, a rejection meaning failure. Options: concurrency,
  // poll (ms each GETJOB waits, which bounds how long stop() takes to be
  // noticed), grace (ms running handlers get after stop()), withCounters,
  // logger (an object with error, warn and info; console by default),
  // retry (a RetryPolicy or its options; it turns withCounters on).
  constructor(client, queues, handler, opts = {}) {
    this.template = client;
    this.queues = Array.isArray(queues) ? [...queues] : [queues];
    this.handler = handler;
    this.concurrency = opts.concurrency ?? 1;
    if (!(this.concurrency >= 1)) throw new RangeError('concurrency must be at least 1');
    this.poll = opts.poll ?? 1000;
    this.grace = opts.grace ?? 30000;
    const retry = opts.retry ?? null;
    this.retry = retry === null || retry instanceof RetryPolicy ? retry : new RetryPolicy(retry);
    this.withCounters = (opts.withCounters ?? false) || this.retry !== null;
    this.log = opts.logger ?? console;
    this.processed = 0;
    this.failed = 0;
    this.deadLettered = 0;
    this.running = new Map();
    this.stopping = false;
    this.slots = null;
    this.beatClient = null;
    this.beatTimer = null;
    this.stopped = null;
    this.wakeStop = null;
  }

  // Starts the slots and the heartbeat timer; returns at once.
  start() {
    if (this.slots) throw new Error('worker already started');
    this.stopping = false;
    this.stopped = new Promise((resolve) => { this.wakeStop = resolve; });
    this.beatClient = this.template.clone();
    this.beatTimer = setInterval(() => this.heartbeats(), HEARTBEAT_TICK);
    this.slots = [];
    for (let i = 0; i < this.concurrency; i++) this.slots.push(this.slot());
  }

  // Asks the worker to stop; join() or run() waits for it.
  stop() {
    if (this.stopping) return;
    this.stopping = true;
    if (this.wakeStop) this.wakeStop();
  }

  // Waits for the slots after stop(): up to `grace` ms for running
  // handlers, then NACKs the jobs still running.
  async join() {
    if (!this.slots) return;
    const all = Promise.all(this.slots);
    await Promise.race([all, this.stopped]);
    let timer;
    const graceOver = new Promise((resolve) => { timer = setTimeout(() => resolve('grace'), this.grace); });
    const outcome = await Promise.race([all.then(() => 'done'), graceOver]);
    clearTimeout(timer);
    if (outcome === 'grace') await this.abandonRunning();
    clearInterval(this.beatTimer);
    this.beatTimer = null;
    this.beatClient.close();
    this.slots = null;
  }

  // Runs until stop() or SIGTERM or SIGINT.
  async run(opts = {}) {
    const installSignals = opts.installSignals ?? true;
    const onSignal = (name) => {
      this.log.info(`${name}: stopping, ${this.running.size} job(s) running`);
      this.stop();
    };
    if (installSignals) {
      process.on('SIGTERM', onSignal);
      process.on('SIGINT', onSignal);
    }
    try {
      this.start();
      await this.join();
    } finally {
      if (installSignals) {
        process.removeListener('SIGTERM', onSignal);
        process.removeListener('SIGINT', onSignal);
      }
    }
  }

  async slot() {
    const client = this.template.clone();
    let acks = [];
    try {
      while (!this.stopping) {
        let jobs;
        [jobs, acks] = await this.fetch(client, acks);
        for (const job of jobs) {
          if (await this.handle(client, job)) acks.push(job.id);
        }
      }
      if (acks.length) {
        try {
          await client.ack(...acks);
        } catch (err) {
          this.log.error(`ACKJOB of ${acks.length} job(s) failed while stopping: ${err.message}`);
        }
      }
    } finally {
      client.close();
    }
  }

  // [jobs, acks still to send]: the next jobs, with the ACKs of the previous
  // ones sent in the same write.
  async fetch(client, acks) {
    const opts = { timeout: this.poll, withCounters: this.withCounters };
    try {
      if (!acks.length) return [await client.getJobs(this.queues, opts), acks];
      const [acked, jobs] = await client.pipeline().ack(...acks).getJobs(this.queues, opts).exec();
      if (acked instanceof Error) this.log.error(`ACKJOB of ${acks.length} job(s) failed: ${acked.message}`);
      if (jobs instanceof Error) throw jobs;
      return [jobs, []];
    } catch (err) {
      if (err instanceof ConnectionError) {
        this.log.warn(`fetch failed, reconnecting: ${err.message}`);
      } else if (err instanceof ReplyError) {
        // LEAVING and the like: another node will serve us.
        this.log.warn(`fetch refused by ${client.address}: ${err.message}`);
        client.close();
      } else {
        throw err;
      }
    }
    await Promise.race([sleep(RECONNECT_PAUSE), this.stopped]);
    return [[], acks];
  }

  // Runs the handler; true when the job is to be acknowledged.
  async handle(client, job) {
    // done: the handler settled or the job was handed back; no WORKING may
    // follow, since WORKING takes a NACKed job out of its queue.
    const rec = { job, nextBeat: Date.now() + FIRST_HEARTBEAT, done: false, beat: null };
    this.running.set(job.id, rec);
    let ok = false;
    let giveUp = false;
    try {
      await this.handler(job);
      ok = true;
    } catch (err) {
      if (err instanceof PermanentError) {
        giveUp = true;
        this.log.warn(`job ${job.id} from queue ${job.queue} failed for good: ${err.message}`);
      } else if (this.retry && this.retry.exhausted(job)) {
        giveUp = true;
        this.log.error(`job ${job.id} from queue ${job.queue} failed on its last attempt `
          + `(${RetryPolicy.deliveries(job)}):`, err);
      } else {
        this.log.error(`job ${job.id} from queue ${job.queue} failed:`, err);
      }
    } finally {
      this.running.delete(job.id);
      if (ok) this.processed++;
      else this.failed++;
    }
    const abandoned = rec.done;
    rec.done = true;
    if (ok) return true;
    // A WORKING still on its way on the heartbeat connection goes first.
    if (rec.beat) await rec.beat;
    if (!abandoned) await this.settleFailure(client, job, giveUp);
    return false;
  }

  async settleFailure(client, job, giveUp) {
    if (giveUp) {
      try {
        await client.deadLetter(job.id);
        this.deadLettered++;
      } catch (err) {
        this.log.error(`DEADLETTER of job ${job.id} failed: ${err.message}`);
      }
      return;
    }
    const delay = this.retry ? this.retry.delay : undefined;
    try {
      await (delay === undefined ? client.nack(job.id) : client.nack(job.id, { delay }));
    } catch (err) {
      this.log.error(`NACK of job ${job.id} failed: ${err.message}`);
    }
  }

  heartbeats() {
    const now = Date.now();
    for (const rec of this.running.values()) {
      if (rec.nextBeat <= now && !rec.done && !rec.beat) rec.beat = this.beat(rec);
    }
  }

  async beat(rec) {
    try {
      const retry = await this.beatClient.working(rec.job.id);
      rec.nextBeat = retry > 0 ? Date.now() + (retry * 1000) / 2 : Infinity;
    } catch (err) {
      if (err instanceof NoJobError || err instanceof TooLateError) {
        this.log.warn(`WORKING for job ${rec.job.id} refused, no further heartbeats: ${err.message}`);
        rec.nextBeat = Infinity;
      } else {
        this.log.warn(`WORKING for job ${rec.job.id} failed: ${err.message}`);
        rec.nextBeat = Date.now() + FIRST_HEARTBEAT;
      }
    } finally {
      rec.beat = null;
    }
  }

  async abandonRunning() {
    const held = [...this.running.values()].filter((rec) => !rec.done);
    for (const rec of held) rec.done = true;
    for (const rec of held) {
      this.log.warn(`job ${rec.job.id} still running after ${this.grace} ms grace: NACK`);
      try {
        await this.beatClient.nack(rec.job.id);
      } catch (err) {
        this.log.error(`NACK of job ${rec.job.id} failed: ${err.message}`);
      }
    }
  }
}
