"""A worker that runs a handler over the jobs of some queues.

Each of the ``concurrency`` slots is a thread with its own connection: it
fetches one job with GETJOB, runs ``handler(job)``, acknowledges the job
when the handler returns and sends NACK when it raises (the failure is
logged with its traceback). The ACK of a job travels in the same write as
the slot's next GETJOB.

A handler that raises PermanentError has its job dead-lettered at once
(DEADLETTER). With a RetryPolicy the worker fetches the jobs' counters and
dead-letters a job whose handler failed on its last attempt, so a job that
always fails is tried ``attempts`` times, whatever options it was added
with; a failure before that is NACKed, after the policy's ``delay`` when it
has one (else the job's own back-off, or at once).

While a handler runs, a heartbeat thread sends WORKING for its job: first
after half a second (half of the shortest retry period), then every half of
the retry period that WORKING reports, so a slow handler does not see its
job delivered again to someone else.

stop() (and SIGTERM or SIGINT while run() waits in the main thread) ends
the fetching; handlers that are running get ``grace`` seconds to finish and
are acknowledged as usual; jobs still running after that are sent NACK so
another consumer gets them at once.
"""

import logging
import signal
import threading
import time

from .errors import NoJobError, PermanentError, ReplyError, TarnexConnectionError, TooLateError

__all__ = ["RetryPolicy", "Worker"]

FIRST_HEARTBEAT = 0.5
HEARTBEAT_TICK = 0.1
RECONNECT_PAUSE = 0.5


class RetryPolicy:
    """How often a failing job is tried, and how long it waits in between.

    attempts: deliveries a job gets in all (1 to 65535; None: no limit);
    backoff: the k-th re-delivery waits retry * 2**(k-1) seconds, capped by
    max_retry seconds; dead_letter: the queue failed jobs end in (without
    one they are removed; it is set on a job when it is added, so a job
    added without it is removed when the worker gives up on it); delay:
    whole seconds a failed job waits before it is queued again (NACK
    DELAY), for jobs without back-off.

    The same policy serves both sides: the producer passes it to add_job
    (policy=...), which turns it into the job's MAXDELIVERIES, BACKOFF,
    MAXRETRY and DEADLETTER, and the Worker (retry=...) counts each job's
    deliveries so a job added without them still stops after ``attempts``.
    """

    def __init__(self, attempts=None, backoff=False, max_retry=None, dead_letter=None, delay=None):
        if attempts is not None and (isinstance(attempts, bool) or int(attempts) != attempts
                                     or not 1 <= attempts <= 65535):
            raise ValueError("attempts must be a whole number from 1 to 65535")
        if max_retry is not None and not backoff:
            raise ValueError("max_retry caps the back-off: it needs backoff=True")
        if delay is not None and (isinstance(delay, bool) or int(delay) != delay or delay < 0):
            raise ValueError("delay must be a whole number of seconds")
        self.attempts = attempts
        self.backoff = bool(backoff)
        self.max_retry = max_retry
        self.dead_letter = dead_letter
        self.delay = delay

    def job_options(self):
        """The add_job keyword arguments of this policy."""
        opts = {"backoff": self.backoff}
        for name in ("max_retry", "dead_letter"):
            if getattr(self, name) is not None:
                opts[name] = getattr(self, name)
        if self.attempts is not None:
            opts["max_deliveries"] = self.attempts
        return opts

    @staticmethod
    def deliveries(job):
        """How many times the job has been delivered, this time included:
        the first delivery, the additional ones and the NACKs. REQUIRES a
        job fetched with its counters."""
        return 1 + job.nacks + job.additional_deliveries

    def exhausted(self, job):
        """True when this delivery of the job is its last attempt."""
        return self.attempts is not None and self.deliveries(job) >= self.attempts

    def __repr__(self):
        return ("RetryPolicy(attempts=%r, backoff=%r, max_retry=%r, dead_letter=%r, delay=%r)"
                % (self.attempts, self.backoff, self.max_retry, self.dead_letter, self.delay))


class _Running:
    # done: the handler returned or the job was handed back; no WORKING may
    # be sent after that, since WORKING takes a NACKed job out of its queue.
    __slots__ = ("job", "started", "next_beat", "done")

    def __init__(self, job, now):
        self.job = job
        self.started = now
        self.next_beat = now + FIRST_HEARTBEAT
        self.done = False


class Worker:
    """Worker(client, queues, handler, concurrency=1).

    client: a Client used as the template of the worker's connections (each
    slot and the heartbeat thread get a clone); queues: the queue names to
    fetch from; handler: called with each Job, its return value ignored, an
    exception meaning failure; poll: seconds each GETJOB waits, which bounds
    how long stop() takes to be noticed; grace: seconds running handlers get
    after stop(); withcounters: fetch jobs with their nack and delivery
    counters (always on with a retry policy); retry: a RetryPolicy.
    """

    def __init__(self, client, queues, handler, concurrency=1, poll=1.0, grace=30.0,
                 withcounters=False, logger=None, retry=None):
        if concurrency < 1:
            raise ValueError("concurrency must be at least 1")
        self._template = client
        self.queues = [queues] if isinstance(queues, (str, bytes)) else list(queues)
        self.handler = handler
        self.concurrency = concurrency
        self.poll = poll
        self.grace = grace
        self.retry = retry
        self.withcounters = withcounters or retry is not None
        self.log = logger or logging.getLogger("tarnex.worker")
        self.processed = 0
        self.failed = 0
        self.dead_lettered = 0
        self._lock = threading.Lock()
        # Held while a WORKING is on its way and while a job is marked done,
        # so a heartbeat never reaches the server after that job's NACK.
        self._beat_lock = threading.Lock()
        self._running = {}
        self._stopping = threading.Event()
        self._threads = []
        self._beat_thread = None

    # --- life cycle ---

    def start(self):
        """Starts the slots and the heartbeat thread; returns at once."""
        if self._threads:
            raise RuntimeError("worker already started")
        self._stopping.clear()
        for i in range(self.concurrency):
            t = threading.Thread(target=self._slot, name="tarnex-worker-%d" % i, daemon=True)
            self._threads.append(t)
            t.start()
        self._beat_thread = threading.Thread(target=self._heartbeats, name="tarnex-heartbeat",
                                             daemon=True)
        self._beat_thread.start()

    def stop(self):
        """Asks the worker to stop; join() or run() waits for it."""
        self._stopping.set()

    @property
    def stopping(self):
        return self._stopping.is_set()

    def join(self):
        """Waits for the slots after stop(): up to ``grace`` seconds for
        running handlers, then NACKs the jobs still running."""
        deadline = None
        while True:
            alive = [t for t in self._threads if t.is_alive()]
            if not alive:
                break
            if self._stopping.is_set():
                if deadline is None:
                    deadline = time.monotonic() + self.grace
                elif time.monotonic() >= deadline:
                    self._abandon_running()
                    break
            alive[0].join(0.1)
        self._threads = []
        if self._beat_thread is not None:
            self._beat_thread.join(5.0)
            self._beat_thread = None

    def run(self, install_signals=True):
        """Runs until stop() or, from the main thread, SIGTERM or SIGINT."""
        previous = {}
        if install_signals and threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGTERM, signal.SIGINT):
                previous[signum] = signal.signal(signum, self._on_signal)
        try:
            self.start()
            self.join()
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)

    def _on_signal(self, signum, _frame):
        self.log.info("signal %d: stopping, %d job(s) running", signum, len(self._running))
        self.stop()

    # --- one slot ---

    def _slot(self):
        client = self._template.clone()
        acks = []
        try:
            while not self._stopping.is_set():
                jobs, acks = self._fetch(client, acks)
                for job in jobs:
                    if self._handle(client, job):
                        acks.append(job.id)
            if acks:
                self._flush_acks(client, acks)
        finally:
            client.close()

    def _fetch(self, client, acks):
        """(jobs, acks still to send): the next jobs, with the ACKs of the
        previous ones sent in the same write."""
        try:
            if not acks:
                return client.get_jobs(self.queues, timeout=self.poll,
                                       withcounters=self.withcounters), acks
            pipe = client.pipeline()
            pipe.ack(*acks)
            pipe.get_jobs(self.queues, timeout=self.poll, withcounters=self.withcounters)
            acked, jobs = pipe.execute()
            if isinstance(acked, Exception):
                self.log.error("ACKJOB of %d job(s) failed: %s", len(acks), acked)
            if isinstance(jobs, Exception):
                raise jobs
            return jobs, []
        except TarnexConnectionError as e:
            self.log.warning("fetch failed, reconnecting: %s", e)
        except ReplyError as e:
            # LEAVING and the like: another node will serve us.
            self.log.warning("fetch refused by %s: %s", client.address, e)
            client.close()
        self._stopping.wait(RECONNECT_PAUSE)
        return [], acks

    def _flush_acks(self, client, acks):
        try:
            client.ack(*acks)
        except (TarnexConnectionError, ReplyError) as e:
            self.log.error("ACKJOB of %d job(s) failed while stopping: %s", len(acks), e)

    def _handle(self, client, job):
        """Runs the handler; True when the job is to be acknowledged."""
        rec = _Running(job, time.monotonic())
        key = threading.get_ident()
        with self._lock:
            self._running[key] = rec
        ok = False
        give_up = False
        try:
            self.handler(job)
            ok = True
        except PermanentError as e:
            give_up = True
            self.log.warning("job %s from queue %s failed for good: %s", job.id, job.queue, e)
        except Exception:  # noqa: BLE001 - any failure of the handler is the job's failure
            give_up = self.retry is not None and self.retry.exhausted(job)
            if give_up:
                self.log.exception("job %s from queue %s failed on its last attempt (%d)",
                                   job.id, job.queue, self.retry.deliveries(job))
            else:
                self.log.exception("job %s from queue %s failed", job.id, job.queue)
        finally:
            with self._beat_lock:
                abandoned = rec.done
                rec.done = True
            with self._lock:
                self._running.pop(key, None)
                if ok:
                    self.processed += 1
                else:
                    self.failed += 1
        if ok:
            return True
        if not abandoned:
            self._settle_failure(client, job, give_up)
        return False

    def _settle_failure(self, client, job, give_up):
        if give_up:
            try:
                client.dead_letter(job.id)
            except (TarnexConnectionError, ReplyError) as e:
                self.log.error("DEADLETTER of job %s failed: %s", job.id, e)
            else:
                with self._lock:
                    self.dead_lettered += 1
            return
        delay = self.retry.delay if self.retry is not None else None
        try:
            client.nack(job.id, delay=delay)
        except (TarnexConnectionError, ReplyError) as e:
            self.log.error("NACK of job %s failed: %s", job.id, e)

    # --- heartbeats and stopping ---

    def _heartbeats(self):
        client = self._template.clone()
        try:
            while any(t.is_alive() for t in self._threads):
                now = time.monotonic()
                with self._lock:
                    due = [r for r in self._running.values() if r.next_beat <= now]
                for rec in due:
                    self._beat(client, rec)
                time.sleep(HEARTBEAT_TICK)
        finally:
            client.close()

    def _beat(self, client, rec):
        with self._beat_lock:
            if not rec.done:
                self._send_working(client, rec)

    def _send_working(self, client, rec):
        try:
            retry = client.working(rec.job.id)
        except (NoJobError, TooLateError) as e:
            self.log.warning("WORKING for job %s refused, no further heartbeats: %s",
                             rec.job.id, e)
            rec.next_beat = float("inf")
            return
        except (TarnexConnectionError, ReplyError) as e:
            self.log.warning("WORKING for job %s failed: %s", rec.job.id, e)
            rec.next_beat = time.monotonic() + FIRST_HEARTBEAT
            return
        rec.next_beat = float("inf") if retry <= 0 else time.monotonic() + retry / 2.0

    def _abandon_running(self):
        with self._lock:
            running = list(self._running.values())
        held = []
        with self._beat_lock:
            for rec in running:
                if not rec.done:
                    rec.done = True
                    held.append(rec)
        if not held:
            return
        client = self._template.clone()
        try:
            for rec in held:
                self.log.warning("job %s still running after %.0f s grace: NACK",
                                 rec.job.id, self.grace)
                try:
                    client.nack(rec.job.id)
                except (TarnexConnectionError, ReplyError) as e:
                    self.log.error("NACK of job %s failed: %s", rec.job.id, e)
        finally:
            client.close()
