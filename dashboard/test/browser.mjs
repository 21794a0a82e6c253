// End-to-end check of the dashboard page in a real browser (Chromium driven
// by playwright-core). Run by tests/integration/test_dashboard.py, which
// starts the cluster and the dashboard and talks to this script over
// standard input and output: the script prints "STEP name" when it wants the
// test to act, and waits for one line back before it goes on.
//
// Environment: DASH_URL (the dashboard), CHROMIUM (the browser binary),
// ARTIFACTS (where screenshots go), EXPECT (JSON: {queue: length, ...}),
// GROW_QUEUE (a queue the test adds jobs to at STEP grow, GROW_TO its new
// length), KILL_ADDR (the node the test kills at STEP kill).
import { chromium } from "playwright-core";
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

const env = process.env;
const rl = createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
async function step(name) {
  console.log("STEP " + name);
  const { value, done } = await lines.next();
  if (done) throw new Error("the test went away at step " + name);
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

  // The queue table shows the lengths the nodes report.
  const expect = JSON.parse(env.EXPECT);
  for (const [queue, len] of Object.entries(expect)) {
    await page.waitForFunction(([q, n]) => {
      const cells = [...document.querySelectorAll(`#queues tr[data-queue="${q}"] td.len`)];
      return cells.reduce((s, c) => s + Number(c.textContent), 0) === n;
    }, [queue, len], { timeout: 30000 });
  }

  // Live: jobs added now show up without a reload.
  await step("grow");
  await page.waitForFunction(([q, n]) => {
    const cells = [...document.querySelectorAll(`#queues tr[data-queue="${q}"] td.len`)];
    return cells.reduce((s, c) => s + Number(c.textContent), 0) === n;
  }, [env.GROW_QUEUE, Number(env.GROW_TO)], { timeout: 30000 });

  // The filter takes a name pattern; sorting by name orders the rows.
  await page.fill("#queue-filter", env.GROW_QUEUE.slice(0, 3) + "*");
  const shown = await page.locator("#queues tbody tr[data-queue]").evaluateAll(
    rows => [...new Set(rows.map(r => r.dataset.queue))]);
  if (shown.some(q => !q.startsWith(env.GROW_QUEUE.slice(0, 3)))) fail(`filter left ${shown}`);
  await page.fill("#queue-filter", "");
  await page.click("#queues th[data-key=name]");
  const names = await page.locator("#queues tbody tr[data-queue]").evaluateAll(rows => rows.map(r => r.dataset.queue));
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
