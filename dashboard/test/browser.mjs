// End-to-end check of the dashboard page in a real browser (Chromium driven
// by playwright-core). Run by tests/integration/test_dashboard.py, which
// starts the cluster and the dashboard and talks to this script over
// standard input and output: the script prints "STEP name" when it wants the
// test to act, and waits for one line back before it goes on.
//
// "STEP name [argument]" asks the test to act or to check the cluster; the
// answer "go" goes on, "fail why" fails the run.
//
// Environment: DASH_URL (the dashboard), CHROMIUM (the browser binary),
// ARTIFACTS (where screenshots go), EXPECT (JSON: {queue: length, ...}),
// JOBS and COPIES (the cluster's jobs counted once, and their copies),
// DELAYED (JSON: {queue: delayed jobs}), GROW_QUEUE (a queue the test adds
// jobs to at STEP grow, GROW_TO its new queued count), PAUSE_QUEUE (a queue
// to pause and resume), REMOVE_QUEUE (a queue whose first job is removed),
// DLQ (a dead-letter queue holding two jobs to send back), KILL_ADDR (the
// node the test kills at STEP kill).
import { chromium } from "playwright-core";
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

const env = process.env;
const rl = createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
async function step(name, arg) {
  console.log("STEP " + name + (arg ? " " + arg : ""));
  const { value, done } = await lines.next();
  if (done) throw new Error("the test went away at step " + name);
  if (value.startsWith("fail")) fail(`at step ${name}: ${value}`);
  return value;
}

function fail(msg) {
  console.error("FAIL " + msg);
  process.exitCode = 1;
  throw new Error(msg);
}

mkdirSync(env.ARTIFACTS, { recursive: true });
const browser = await chromium.launch({
  executablePath: env.CHROMIUM,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const errors = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on("pageerror", e => errors.push(e.message));
  await page.goto(env.DASH_URL);

  // The map and the node table show every node as ok.
  await page.waitForFunction(() => document.querySelectorAll("#map g[data-state=ok]").length === 3,
                             null, { timeout: 30000 });
  const nodeRows = await page.locator("#nodes tbody tr").count();
  if (nodeRows !== 3) fail(`node table has ${nodeRows} rows, wanted 3`);

  // Jobs are counted once, their copies apart.
  await page.waitForFunction(([jobs, copies]) => {
    const s = document.querySelector("#summary");
    return s.dataset.jobs === jobs && s.dataset.copies === copies;
  }, [env.JOBS, env.COPIES], { timeout: 30000 });

  // One row per queue, with the cluster's figures: queued as the nodes
  // report them, delayed jobs beside them (a queue with only those too).
  const cell = (q, col) => document.querySelector(`#queues tr.queue-row[data-queue="${q}"] td.${col}`);
  const expect = JSON.parse(env.EXPECT);
  for (const [queue, len] of Object.entries(expect)) {
    await page.waitForFunction(([q, n]) => {
      const rows = document.querySelectorAll(`#queues tr.queue-row[data-queue="${q}"]`);
      const c = document.querySelector(`#queues tr.queue-row[data-queue="${q}"] td.queued`);
      return rows.length === 1 && c && Number(c.textContent) === n;
    }, [queue, len], { timeout: 30000 });
  }
  for (const [queue, n] of Object.entries(JSON.parse(env.DELAYED))) {
    await page.waitForFunction(([q, n]) => {
      const c = document.querySelector(`#queues tr.queue-row[data-queue="${q}"] td.delayed`);
      return c && Number(c.textContent) === n;
    }, [queue, n], { timeout: 30000 });
  }

  // Live: jobs added now show up without a reload.
  await step("grow");
  await page.waitForFunction(([q, n]) => {
    const c = document.querySelector(`#queues tr.queue-row[data-queue="${q}"] td.queued`);
    return c && Number(c.textContent) === n;
  }, [env.GROW_QUEUE, Number(env.GROW_TO)], { timeout: 30000 });

  // A queue opens into its nodes and its first jobs.
  await page.click(`#queues tr.queue-row[data-queue="${env.GROW_QUEUE}"]`);
  await page.waitForFunction(q => document.querySelectorAll(`#queues tr.node-row[data-queue="${q}"]`).length > 0 &&
                                  document.querySelectorAll(`#queues tr.detail-row[data-queue="${q}"] td.job-id a`).length > 0,
                             env.GROW_QUEUE, { timeout: 10000 });
  const perNode = await page.locator(`#queues tr.node-row[data-queue="${env.GROW_QUEUE}"] td:nth-child(2)`)
    .evaluateAll(cells => cells.reduce((s, c) => s + Number(c.textContent), 0));
  if (perNode !== Number(env.GROW_TO)) fail(`the node rows add up to ${perNode}, not ${env.GROW_TO}`);
  await page.click(`#queues tr.queue-row[data-queue="${env.GROW_QUEUE}"]`);

  // The filter takes a name pattern; sorting by name orders the rows.
  await page.fill("#queue-filter", env.GROW_QUEUE.slice(0, 3) + "*");
  const shown = await page.locator("#queues tbody tr.queue-row").evaluateAll(
    rows => [...new Set(rows.map(r => r.dataset.queue))]);
  if (shown.some(q => !q.startsWith(env.GROW_QUEUE.slice(0, 3)))) fail(`filter left ${shown}`);
  await page.fill("#queue-filter", "");
  await page.click("#queues th[data-key=name]");
  const names = await page.locator("#queues tbody tr.queue-row").evaluateAll(rows => rows.map(r => r.dataset.queue));
  const sorted = [...names].sort((a, b) => a.localeCompare(b));
  if (names.join() !== sorted.join()) fail(`not sorted by name: ${names}`);

  // Sparklines are drawn for every shown queue.
  const sparks = await page.locator("#queues canvas.sparkline").count();
  if (sparks < 2 * names.length) fail(`only ${sparks} sparklines for ${names.length} rows`);

  // The node page charts memory and command rate with several samples.
  await page.click("#nodes tbody tr >> nth=0");
  await page.waitForFunction(() => !document.querySelector("#node-page").hidden);
  await page.waitForFunction(() => document.querySelectorAll("#node-page .uplot canvas").length === 2,
                             null, { timeout: 10000 });
  await page.screenshot({ path: join(env.ARTIFACTS, "dashboard.png"), fullPage: true });
  await page.click("#node-close");

  // Actions ask first: dismissed, nothing changes; accepted, the test
  // checks the cluster.
  let answer = "dismiss";
  page.on("dialog", d => (answer === "accept" ? d.accept() : d.dismiss()));
  const openQueue = async q => {
    if (!(await page.locator(`#queues tr.detail-row[data-queue="${q}"]`).count())) {
      await page.click(`#queues tr.queue-row[data-queue="${q}"]`);
    }
    await page.waitForSelector(`#queues tr.detail-row[data-queue="${q}"] .actions`);
  };
  const pauseButton = `#queues tr.detail-row[data-queue="${env.PAUSE_QUEUE}"] button.act-pause`;
  await openQueue(env.PAUSE_QUEUE);
  await page.click(pauseButton);
  await page.waitForTimeout(1000);
  if (await page.locator("#notice:not([hidden])").count()) fail("a dismissed action ran");
  await step("not-paused", env.PAUSE_QUEUE);
  answer = "accept";
  await page.click(pauseButton);
  await page.waitForSelector("#notice:not([hidden])");
  await step("paused", env.PAUSE_QUEUE);
  await page.waitForFunction(q => {
    const c = document.querySelector(`#queues tr.queue-row[data-queue="${q}"] td.pause`);
    return c && c.textContent === "all";
  }, env.PAUSE_QUEUE, { timeout: 15000 });
  await page.click(`#queues tr.detail-row[data-queue="${env.PAUSE_QUEUE}"] button.act-resume`);
  await step("resumed", env.PAUSE_QUEUE);

  // The job view shows a job picked from a queue's first jobs; removing it
  // removes every copy.
  await openQueue(env.REMOVE_QUEUE);
  const link = page.locator(`#queues tr.detail-row[data-queue="${env.REMOVE_QUEUE}"] td.job-id a`).first();
  await link.waitFor();
  const id = await link.textContent();
  await link.click();
  await page.waitForFunction(id => document.querySelector("#job-fields tr[data-field=id] td")?.textContent === id,
                             id, { timeout: 10000 });
  const queueField = await page.locator("#job-fields tr[data-field=queue] td").textContent();
  if (queueField !== env.REMOVE_QUEUE) fail(`the job view says queue ${queueField}`);
  await page.screenshot({ path: join(env.ARTIFACTS, "dashboard-job.png"), fullPage: true });
  await page.click("#job-actions button.act-remove");
  await step("removed", id);

  // Dead letters go back to the queue they came from.
  await openQueue(env.DLQ);
  const dead = page.locator(`#queues tr.detail-row[data-queue="${env.DLQ}"] td.job-id a`).first();
  await dead.waitFor();
  const deadId = await dead.textContent();
  await dead.click();
  await page.waitForSelector("#job-actions button.act-redrive-job");
  await page.click("#job-actions button.act-redrive-job");
  await step("redriven-one", deadId);
  await page.waitForFunction(q => {
    const b = document.querySelector(`#queues tr.detail-row[data-queue="${q}"] button.act-redrive-all`);
    return b && b.textContent.includes(" 1 ");
  }, env.DLQ, { timeout: 15000 });
  await page.click(`#queues tr.detail-row[data-queue="${env.DLQ}"] button.act-redrive-all`);
  await step("redriven", env.DLQ);

  // A node killed with SIGKILL turns to failed on the map.
  await step("kill");
  await page.waitForFunction(addr => {
    const g = document.querySelector(`#map g[data-addr="${addr}"]`);
    return g && g.dataset.state === "fail";
  }, env.KILL_ADDR, { timeout: 60000 });
  const row = await page.locator(`#nodes tbody tr:has-text("${env.KILL_ADDR}") td.state`).textContent();
  if (row !== "fail") fail(`node table says ${row} for the killed node`);
  await page.screenshot({ path: join(env.ARTIFACTS, "dashboard-node-failed.png"), fullPage: true });

  if (errors.length) fail("errors on the page: " + errors.join("; "));
  console.log("DONE");
} finally {
  await browser.close();
  rl.close();
}
