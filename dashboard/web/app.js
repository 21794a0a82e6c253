// tarnex dashboard: polls the dashboard's JSON state and redraws the page.
// The server side does all the talking to the nodes; this page only reads
// /api/state, so any number of open pages costs the nodes nothing extra.
"use strict";

const MAX_QUEUE_ROWS = 500; // rows drawn at once; the filter narrows the rest
const state = { data: null, sortKey: "queued", sortDir: -1, filter: "", node: null, charts: {},
                open: new Set(), peek: new Map(), peekedAt: new Map(), details: new Map(), job: null, session: { actions: false } };

function $(sel) { return document.querySelector(sel); }

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function human(bytes) {
  const units = ["B", "K", "M", "G", "T"];
  let v = bytes, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 ? v.toFixed(0) : v.toFixed(2)) + units[i];
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return "–";
  if (seconds < 120) return seconds.toFixed(0) + "s";
  if (seconds < 7200) return (seconds / 60).toFixed(0) + "m";
  return (seconds / 3600).toFixed(1) + "h";
}

// Glob as the server's pattern matching understands it: * ? and [set].
function globToRegExp(pattern) {
  let re = "^";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "*") re += ".*";
    else if (c === "?") re += ".";
    else if (c === "[") {
      const end = pattern.indexOf("]", i + 1);
      if (end < 0) { re += "\\["; continue; }
      let set = pattern.slice(i + 1, end).replace(/\\/g, "\\\\");
      if (set.startsWith("^")) set = "\\" + set;
      re += "[" + set + "]";
      i = end;
    } else re += c.replace(/[.+^${}()|\\]/g, "\\$&");
  }
  return new RegExp(re + "$");
}

function sparkline(values, width = 110, height = 22) {
  const c = el("canvas", { width, height, class: "sparkline" });
  const g = c.getContext("2d");
  if (!values || values.length < 2) return c;
  const max = Math.max(1, ...values);
  g.strokeStyle = "#2f5d9e";
  g.lineWidth = 1.5;
  g.beginPath();
  values.forEach((v, i) => {
    const x = (i / (values.length - 1)) * (width - 2) + 1;
    const y = height - 2 - (v / max) * (height - 4);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  return c;
}

function drawMap(nodes) {
  const svg = $("#map");
  svg.replaceChildren();
  const ns = "http://www.w3.org/2000/svg";
  const n = nodes.length;
  const pos = new Map();
  nodes.forEach((node, i) => {
    const a = (2 * Math.PI * i) / Math.max(n, 1) - Math.PI / 2;
    pos.set(node.id, { x: 200 + 110 * Math.cos(a), y: 150 + 100 * Math.sin(a) });
  });
  for (const node of nodes) {
    for (const link of node.links || []) {
      if (!pos.has(link.to) || link.to < node.id) continue;
      const a = pos.get(node.id), b = pos.get(link.to);
      const line = document.createElementNS(ns, "line");
      line.setAttribute("x1", a.x); line.setAttribute("y1", a.y);
      line.setAttribute("x2", b.x); line.setAttribute("y2", b.y);
      const other = nodes.find(m => m.id === link.to);
      const up = link.connected && node.state === "ok" && other && other.state === "ok";
      line.setAttribute("class", "link" + (up ? "" : " down"));
      svg.append(line);
    }
  }
  for (const node of nodes) {
    const p = pos.get(node.id);
    const g = document.createElementNS(ns, "g");
    g.setAttribute("data-node", node.id);
    g.setAttribute("data-state", node.state);
    g.setAttribute("data-addr", node.addr);
    const circle = document.createElementNS(ns, "circle");
    circle.setAttribute("cx", p.x); circle.setAttribute("cy", p.y); circle.setAttribute("r", 18);
    circle.setAttribute("class", "state-" + node.state);
    circle.addEventListener("click", () => openNode(node.id));
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", p.x); label.setAttribute("y", p.y + 34);
    label.textContent = node.addr + " · " + node.state;
    const title = document.createElementNS(ns, "title");
    title.textContent = node.id;
    g.append(circle, label, title);
    svg.append(g);
  }
}

function stateCell(node) {
  const td = el("td", { class: "state state-" + node.state, text: node.state });
  if (node.denied && node.denied.length) {
    td.append(" ", el("span", { class: "badge", title: node.denied.join("\n"), text: "partly hidden" }));
  } else if (node.error) {
    td.title = node.error;
  }
  return td;
}

function drawNodes(nodes) {
  const body = $("#nodes tbody");
  body.replaceChildren();
  for (const node of nodes) {
    const m = node.metrics || {};
    const tr = el("tr", { "data-node": node.id, "data-state": node.state },
      el("td", { text: node.id ? node.id.slice(0, 8) : "?" }),
      el("td", { text: node.addr }),
      stateCell(node),
      el("td", { class: "num copies", text: m.registered_jobs ?? "–" }),
      el("td", { class: "num", text: m.registered_queues ?? "–" }),
      el("td", { class: "num", text: m.connected_clients ?? "–" }),
      el("td", { class: "num", text: m.blocked_clients ?? "–" }),
      el("td", { class: "num", text: m.used_memory !== undefined ? human(m.used_memory) : "–" }),
      el("td", { class: "num", text: m.instantaneous_ops_per_sec ?? "–" }),
      el("td", { text: m.aof_state ?? "–" }));
    tr.addEventListener("click", () => openNode(node.id));
    body.append(tr);
  }
}

function queueRows(data) {
  const rx = state.filter ? globToRegExp(state.filter) : null;
  let rows = data.queues.filter(q => !rx || rx.test(q.name));
  const k = state.sortKey, d = state.sortDir;
  rows.sort((a, b) => {
    const x = a[k] ?? -1, y = b[k] ?? -1;
    return (x < y ? -1 : x > y ? 1 : 0) * d || a.name.localeCompare(b.name);
  });
  return rows;
}

const QUEUE_COLUMNS = 13;

function pauseText(p) { return p === "none" ? "" : p; }

function deadLetterCell(q) {
  const td = el("td", { class: "dlq" });
  for (const d of q.dead_letter_queues) {
    td.append(el("span", { class: "dlq-link", "data-dlq": d.name, title: "dead-letter queue of " + q.name,
                           text: `${d.name} (${d.depth})` }), " ");
  }
  if (q.dead_letters_of.length) {
    td.append(el("span", { class: "badge", text: "dead letters of " + q.dead_letters_of.join(", ") }));
  }
  return td;
}

function queueRow(q) {
  const open = state.open.has(q.name);
  const spark = el("td", { class: "spark" });
  spark.append(sparkline(q.history_len));
  const rateSpark = el("td", { class: "spark" });
  rateSpark.append(sparkline(q.history_out));
  const tr = el("tr", { class: "queue-row" + (open ? " open" : ""), "data-queue": q.name },
    el("td", { class: "name", text: (open ? "▾ " : "▸ ") + q.name }),
    el("td", { class: "num queued", text: q.queued }),
    el("td", { class: "num delayed" + (q.delayed ? "" : " zero"), text: q.delayed }),
    el("td", { class: "num active" + (q.active ? "" : " zero"), text: q.active }),
    spark,
    el("td", { class: "num", text: age(q.oldest) }),
    el("td", { class: "num", text: q.rate_in.toFixed(1) }),
    el("td", { class: "num", text: q.rate_out.toFixed(1) }),
    rateSpark,
    el("td", { class: "num", text: q.blocked }),
    el("td", { class: "pause", text: pauseText(q.pause) }),
    deadLetterCell(q),
    el("td", { class: "num", text: q.nodes.length }));
  tr.addEventListener("click", e => {
    const dlq = e.target.closest(".dlq-link");
    if (dlq) { openQueue(dlq.dataset.dlq); return; }
    if (open) state.open.delete(q.name); else openQueue(q.name);
    drawQueues(state.data);
  });
  return tr;
}

function openQueue(name) {
  state.open.add(name);
  loadPeek(name);
  if (state.data) drawQueues(state.data);
}

function nodeRows(q) {
  return q.nodes.map(n => el("tr", { class: "node-row", "data-queue": q.name, "data-node-addr": n.addr },
    el("td", { class: "name", text: n.addr }),
    el("td", { class: "num", text: n.len }),
    el("td", { class: "num", text: n.delayed }),
    el("td", { class: "num", text: n.active }),
    el("td", {}),
    el("td", { class: "num", text: age(n.oldest) }),
    el("td", { class: "num", text: n.rate_in.toFixed(1) }),
    el("td", { class: "num", text: n.rate_out.toFixed(1) }),
    el("td", {}),
    el("td", { class: "num", text: n.blocked }),
    el("td", { class: "pause", text: pauseText(n.pause) }),
    el("td", {}), el("td", {})));
}

function button(text, cls, onClick) {
  const b = el("button", { type: "button", class: cls, text });
  b.addEventListener("click", e => { e.stopPropagation(); onClick(); });
  return b;
}

function queueDetail(q) {
  const box = el("div", { class: "detail" });
  // Each node counts the copies it moved, so the counters stay per node.
  if (q.has_limits) {
    const figures = el("table", { class: "figures" });
    figures.append(el("caption", { text: "delivery limits, as each node counted its copies" }));
    for (const n of q.nodes.filter(n => n.dead_lettered !== undefined)) {
      figures.append(el("tr", { "data-node-addr": n.addr }, el("td", { text: n.addr }),
        el("td", { class: "num", text: `${n.dead_lettered} dead-lettered` }),
        el("td", { class: "num", text: `${n.removed_at_limit} removed at their limit` }),
        el("td", { class: "num", text: `${n.backed_off} backed off` })));
    }
    box.append(figures);
  }
  if (state.session.actions) {
    const bar = el("div", { class: "actions" });
    const mode = el("select", { class: "pause-mode", "aria-label": "pause mode" });
    for (const [v, t] of [["all", "input and output"], ["in", "input"], ["out", "output"]]) {
      mode.append(el("option", { value: v, text: t }));
    }
    mode.addEventListener("click", e => e.stopPropagation());
    bar.append(button("Pause", "act-pause", () =>
      act({ action: "pause", queue: q.name, mode: mode.value },
          `Pause ${mode.options[mode.selectedIndex].text} of queue "${q.name}" on every node?`, q.name)), mode);
    if (q.pause !== "none") {
      bar.append(button("Resume", "act-resume", () =>
        act({ action: "pause", queue: q.name, mode: "none" }, `Resume queue "${q.name}" on every node?`, q.name)));
    }
    if (q.dead_letters_of.length && q.queued) {
      bar.append(button(`Send all ${q.queued} back`, "act-redrive-all", () =>
        act({ action: "redrive", queue: q.name },
            `Send every job of "${q.name}" back to the queue it came from?`, q.name)));
    }
    box.append(bar);
  }
  const peek = state.peek.get(q.name);
  const list = el("table", { class: "jobs" });
  list.append(el("caption", { text: "first jobs queued" }));
  if (!peek) {
    list.append(el("tr", {}, el("td", { class: "empty", text: "reading…" })));
  } else {
    let any = false;
    for (const n of peek.nodes) {
      if (n.error) list.append(el("tr", {}, el("td", { class: "error", colspan: 3, text: `${n.addr}: ${n.error}` })));
      for (const j of n.jobs) {
        any = true;
        list.append(el("tr", { "data-job": j.id }, jobLink(j.id), el("td", { text: n.addr }),
          el("td", { class: "body", text: preview(j.body, j.body_len) })));
      }
    }
    if (!any) list.append(el("tr", {}, el("td", { class: "empty", colspan: 3, text: "none queued" })));
  }
  box.append(list);
  if (peek && peek.others && peek.others.length) {
    const others = el("table", { class: "jobs others" });
    others.append(el("caption", { text: "not queued: delayed, delivered, or waiting for their copies" }));
    for (const j of peek.others) others.append(el("tr", { "data-job": j.id }, jobLink(j.id), el("td", { text: j.addr })));
    box.append(others);
  }
  return el("tr", { class: "detail-row", "data-queue": q.name }, el("td", { colspan: QUEUE_COLUMNS }, box));
}

function jobLink(id) {
  const td = el("td", { class: "job-id" });
  const a = el("a", { href: "#", "data-job": id, text: id });
  a.addEventListener("click", e => { e.preventDefault(); e.stopPropagation(); openJob(id); });
  td.append(a);
  return td;
}

function preview(body, len) {
  const shown = body.length > 120 ? body.slice(0, 120) + "…" : body;
  return len > body.length || body.length > 120 ? `${shown} (${human(len)})` : shown;
}

async function loadPeek(name) {
  state.peekedAt.set(name, Date.now());
  try {
    const res = await fetch("api/queue?count=10&name=" + encodeURIComponent(name), { cache: "no-store" });
    state.peek.set(name, await res.json());
  } catch (err) {
    state.peek.set(name, { nodes: [{ addr: "dashboard", error: err.message, jobs: [] }] });
  }
  if (state.data) drawQueues(state.data);
}

function drawQueues(data) {
  const body = $("#queues tbody");
  body.replaceChildren();
  const rows = queueRows(data);
  for (const q of rows.slice(0, MAX_QUEUE_ROWS)) {
    body.append(queueRow(q));
    if (state.open.has(q.name)) {
      // The detail is rebuilt only when what it shows changed, so a choice
      // in its controls survives the redraws between.
      const key = JSON.stringify([q.pause, q.dead_letters_of, q.dead_letters_of.length ? q.queued : 0,
                                  q.nodes.map(n => [n.dead_lettered, n.removed_at_limit, n.backed_off]),
                                  state.peek.get(q.name)]);
      let d = state.details.get(q.name);
      if (!d || d.key !== key) {
        d = { key, el: queueDetail(q) };
        state.details.set(q.name, d);
      }
      body.append(...nodeRows(q), d.el);
    }
  }
  if (rows.length === 0) {
    body.append(el("tr", {}, el("td", { class: "empty", colspan: QUEUE_COLUMNS, text: "no queues" })));
  } else if (rows.length > MAX_QUEUE_ROWS) {
    body.append(el("tr", {}, el("td", { class: "empty", colspan: QUEUE_COLUMNS,
      text: `${rows.length - MAX_QUEUE_ROWS} more queues: narrow the filter` })));
  }
  document.querySelectorAll("#queues th[data-key]").forEach(th => {
    th.classList.toggle("sorted-asc", th.dataset.key === state.sortKey && state.sortDir > 0);
    th.classList.toggle("sorted-desc", th.dataset.key === state.sortKey && state.sortDir < 0);
  });
}

function fieldText(v, name) {
  if (v === null || v === undefined) return "–";
  if (name === "ctime") return new Date(v / 1e6).toLocaleString();
  if (name.endsWith("-at") && typeof v === "number") return new Date(v).toLocaleString();
  if (name.endsWith("-within")) return age(v / 1000);
  if (name === "ttl" || name === "delay" || name === "retry" || name === "max-retry") return age(v);
  if (Array.isArray(v)) return v.map(x => typeof x === "string" ? x.slice(0, 8) : String(x)).join(", ") || "–";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

async function openJob(id) {
  state.job = id;
  const page = $("#job-page");
  page.hidden = false;
  $("#job-title").textContent = id;
  page.scrollIntoView({ block: "nearest" });
  const body = $("#job-fields tbody");
  body.replaceChildren(el("tr", {}, el("td", { class: "empty", text: "reading…" })));
  let job;
  try {
    const res = await fetch("api/job?id=" + encodeURIComponent(id), { cache: "no-store" });
    job = await res.json();
    if (!res.ok) throw new Error(job.error);
  } catch (err) {
    body.replaceChildren(el("tr", {}, el("td", { class: "error", text: err.message })));
    return;
  }
  if (state.job !== id) return;
  body.replaceChildren();
  const fields = Object.fromEntries(job.fields);
  if (!job.fields.length) body.append(el("tr", {}, el("td", { class: "empty", colspan: 2, text: "no reachable node holds this job" })));
  for (const [name, value] of job.fields) {
    body.append(el("tr", { "data-field": name }, el("th", { text: name }),
      el("td", { class: name === "body" ? "body" : "", text: fieldText(value, name) })));
  }
  $("#job-holders").textContent = job.holders.length ? "held by " + job.holders.join(", ") : "";
  const bar = $("#job-actions");
  bar.replaceChildren();
  if (state.session.actions && job.fields.length) {
    if (fields["dead-lettered-from"]) {
      bar.append(button(`Send back to ${fields["dead-lettered-from"]}`, "act-redrive-job", () =>
        act({ action: "redrive", ids: [id] }, `Send job ${id} back to "${fields["dead-lettered-from"]}"?`, fields.queue)));
    }
    bar.append(button("Remove", "act-remove danger", () =>
      act({ action: "remove", ids: [id] }, `Remove job ${id} from every node? This cannot be undone.`, fields.queue)));
  }
}

// Asks, then runs an action through the dashboard; the notice says what
// happened, and the queue's first jobs are read again.
async function act(body, question, queue) {
  if (!window.confirm(question)) return;
  let text, bad = false;
  try {
    const res = await fetch("api/action", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarnex-Token": state.session.token },
      body: JSON.stringify(body),
    });
    const out = await res.json();
    bad = !res.ok;
    text = bad ? "failed: " + out.error : out.text;
  } catch (err) {
    bad = true;
    text = "failed: " + err.message;
  }
  const notice = $("#notice");
  notice.textContent = text;
  notice.className = "notice" + (bad ? " bad" : "");
  notice.hidden = false;
  if (queue) loadPeek(queue);
  if (state.job && body.action === "remove" && !bad) $("#job-page").hidden = true;
  else if (state.job) openJob(state.job);
}

function drawLogs(data) {
  const slow = $("#slowlog tbody");
  slow.replaceChildren();
  for (const s of data.slowlog) {
    slow.append(el("tr", {},
      el("td", { text: s.node_addr }), el("td", { text: s.id }),
      el("td", { text: new Date(s.time * 1000).toLocaleTimeString() }),
      el("td", { class: "num", text: s.usec }), el("td", { text: s.args.join(" ") })));
  }
  if (!data.slowlog.length) slow.append(el("tr", {}, el("td", { class: "empty", colspan: 5, text: "empty" })));
  const lat = $("#latency tbody");
  lat.replaceChildren();
  for (const e of data.latency) {
    lat.append(el("tr", {},
      el("td", { text: e.node_addr }), el("td", { text: e.event }),
      el("td", { text: new Date(e.time * 1000).toLocaleTimeString() }),
      el("td", { class: "num", text: e.latest }), el("td", { class: "num", text: e.max })));
  }
  if (!data.latency.length) lat.append(el("tr", {}, el("td", { class: "empty", colspan: 5, text: "no events" })));
}

function chart(id, label, times, values, fmt) {
  const box = document.getElementById(id);
  const data = [times, values];
  if (state.charts[id]) { state.charts[id].setData(data); return; }
  box.replaceChildren();
  state.charts[id] = new uPlot({
    width: 420, height: 180,
    series: [{}, { label, stroke: "#2f5d9e", width: 1.5, fill: "rgba(47,93,158,.08)", value: (u, v) => v == null ? "–" : fmt(v) }],
    axes: [{}, { values: (u, vals) => vals.map(fmt), size: 80 }],
  }, data, box);
}

function drawNodePage(data) {
  const page = $("#node-page");
  const node = state.node && data.nodes.find(n => n.id === state.node);
  if (!node) { page.hidden = true; return; }
  page.hidden = false;
  $("#node-title").textContent = `${node.addr} (${node.id.slice(0, 8)}, ${node.state})`;
  const h = node.history || { t: [], used_memory: [], ops: [] };
  chart("chart-memory", "used memory", h.t, h.used_memory, human);
  chart("chart-ops", "ops/s", h.t, h.ops, v => v.toFixed(0));
}

function openNode(id) {
  state.node = id;
  for (const c of Object.values(state.charts)) c.destroy();
  state.charts = {};
  if (state.data) drawNodePage(state.data);
}

function render(data) {
  state.data = data;
  const up = data.nodes.filter(n => n.state === "ok").length;
  const c = data.cluster;
  $("#summary").textContent = `${up}/${data.nodes.length} nodes ok · ${data.queues.length} queues · ` +
    `${c.jobs} jobs` + (c.complete ? "" : " (counting…)");
  $("#summary-detail").textContent = `${c.queued} queued · ${c.delayed} delayed · ${c.active} active · ` +
    `${c.copies} copies on the nodes` + (c.acked ? ` · ${c.acked} acknowledged, being removed` : "");
  $("#summary").dataset.jobs = c.jobs;
  $("#summary").dataset.copies = c.copies;
  $("#updated").textContent = "updated " + new Date(data.time * 1000).toLocaleTimeString();
  drawMap(data.nodes);
  drawNodes(data.nodes);
  for (const name of state.open) {
    if (Date.now() - (state.peekedAt.get(name) || 0) > 5000) loadPeek(name);
  }
  drawQueues(data);
  drawLogs(data);
  drawNodePage(data);
  document.body.dataset.generation = data.generation;
}

async function poll() {
  let interval = 1000;
  try {
    const res = await fetch("api/state", { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const data = await res.json();
    interval = Math.max(250, data.interval * 1000);
    render(data);
  } catch (err) {
    $("#summary").textContent = "dashboard unreachable: " + err.message;
  }
  setTimeout(poll, interval);
}

document.querySelectorAll("#queues th[data-key]").forEach(th => th.addEventListener("click", () => {
  if (state.sortKey === th.dataset.key) state.sortDir = -state.sortDir;
  else { state.sortKey = th.dataset.key; state.sortDir = th.dataset.key === "name" ? 1 : -1; }
  if (state.data) drawQueues(state.data);
}));
$("#queue-filter").addEventListener("input", e => {
  state.filter = e.target.value.trim();
  if (state.data) drawQueues(state.data);
});
$("#node-close").addEventListener("click", () => { state.node = null; $("#node-page").hidden = true; });
$("#job-close").addEventListener("click", () => { state.job = null; $("#job-page").hidden = true; });
$("#notice").addEventListener("click", () => { $("#notice").hidden = true; });

async function start() {
  try {
    const res = await fetch("api/session", { cache: "no-store" });
    if (res.ok) state.session = await res.json();
  } catch (err) {
    // Without a session the page only reads.
  }
  document.body.dataset.actions = state.session.actions ? "on" : "off";
  poll();
}
start();
