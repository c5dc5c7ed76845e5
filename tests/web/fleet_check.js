#!/usr/bin/env node
// The fleet page in headless Chromium, against a talmer whose store already
// holds TOTAL cpu samples, ALPHA of them from VMs described "alpha" (run by
// fleet_test.cpp, which starts ClickHouse, talmer and the agents): the list
// links to the page, the page draws the fleet's flame graph, the filters of
// talmer query narrow it and live in the URL, a link reproduces the view,
// every view draws, the files are offered, no script fails and no request
// leaves talmer.
//
//   node fleet_check.js ORIGIN TOTAL ALPHA WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium).
"use strict";
const fs = require("fs");
const path = require("path");
const cdp = require("../browser/cdp");

const [origin, totalArg, alphaArg, workArg] = process.argv.slice(2);
if (!origin || !totalArg || !alphaArg || !workArg) {
  console.error("usage: fleet_check.js ORIGIN TOTAL ALPHA WORKDIR");
  process.exit(2);
}
cdp.skipWithoutChromium();
const total = Number(totalArg), alpha = Number(alphaArg);
const work = path.resolve(workArg);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browserHandle = cdp.launch(path.join(work, "profile"), { height: 900 });
const { send, listeners } = browserHandle;
const failures = [];
function check(cond, what) {
  if (cond) console.log(`ok: ${what}`); else { console.log(`FAIL: ${what}`); failures.push(what); }
}

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const S = (m, p) => send(m, p, sessionId);
  const exceptions = [], requests = [], consoleErrors = [];
  listeners.push((msg) => {
    if (msg.sessionId !== sessionId) return;
    if (msg.method === "Runtime.exceptionThrown") {
      const d = msg.params.exceptionDetails;
      exceptions.push(d.exception ? d.exception.description : d.text);
    }
    if (msg.method === "Network.requestWillBeSent") requests.push(msg.params.request.url);
    if (msg.method === "Log.entryAdded" && msg.params.entry.level === "error") consoleErrors.push(msg.params.entry.text);
  });
  for (const m of ["Page.enable", "Runtime.enable", "Network.enable", "Log.enable"]) await S(m);
  await S("Emulation.setDeviceMetricsOverride", { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
  async function evaluate(expression) {
    const r = await S("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`evaluate failed: ${expression}: ${r.exceptionDetails.text}`);
    return r.result.value;
  }
  async function open(url) {
    const loaded = new Promise((resolve) => {
      const l = (msg) => { if (msg.sessionId === sessionId && msg.method === "Page.loadEventFired") { listeners.splice(listeners.indexOf(l), 1); resolve(); } };
      listeners.push(l);
    });
    await S("Page.navigate", { url });
    await loaded;
    await evaluate("window.talmer && window.talmer.ready");
  }
  async function until(pred, what, ms = 60000) {
    const end = Date.now() + ms;
    let st;
    for (;;) {
      st = await evaluate("window.talmer.state()");
      if (pred(st)) return st;
      if (Date.now() > end) { console.log(`  (waited for ${what}; state ${JSON.stringify(st).slice(0, 600)})`); return st; }
      await sleep(100);
    }
  }
  const mouse = (type, x, y) => S("Input.dispatchMouseEvent", { type, x, y, button: type === "mouseMoved" ? "none" : "left", clickCount: 1 });
  async function clickOn(selector) {
    const r = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) return null;
      e.scrollIntoView({ block: "center" }); const b = e.getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; })()`);
    if (!r) throw new Error("nothing matches " + selector);
    await mouse("mouseMoved", r.x, r.y);
    await mouse("mousePressed", r.x, r.y);
    await mouse("mouseReleased", r.x, r.y);
  }
  async function type(selector, text) {
    await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); e.value = ${JSON.stringify(text)}; })()`);
  }
  const href = () => evaluate("location.href");

  // The list offers the fleet.
  await open(origin + "/");
  const link = await evaluate(`new Promise((resolve) => { const t0 = Date.now(); (function poll() {
    const a = document.getElementById("fleet-link"); if (a || Date.now() - t0 > 30000) resolve(a ? a.getAttribute("href") : null); else setTimeout(poll, 100); })(); })`);
  check(link === "/fleet", `the session list links to the fleet page (${link})`);

  // The whole fleet.
  await open(origin + "/fleet");
  let st = await until((x) => x.loaded, "the fleet profile");
  check(st.enabled && st.rootSamples === total && st.samples === total, `the fleet page shows every stored sample (${st.rootSamples} of ${total})`);
  check(st.vms === 2 && st.names.some((n) => n.includes("Worker")), `its flame graph holds the VMs' frames (${st.vms} VMs)`);
  check(/mode cpu/.test(st.summary) && /aggregated in ClickHouse/.test(st.summary), `the page names its mode and where it aggregated (${st.summary.slice(0, 200)})`);

  // A filter from the form: one description, kept in the URL.
  await type("#fleet-description", "alpha");
  await clickOn("#fleet-run");
  st = await until((x) => x.loaded && x.description === "alpha", "alpha alone");
  check(st.rootSamples === alpha, `a description narrows the profile (${st.rootSamples} of ${alpha})`);
  const alphaUrl = await href();
  check(/[?&]description=alpha/.test(alphaUrl), "the filter is in the URL");

  // Wall time, lines and the icicle, by link.
  await open(alphaUrl + "&mode=wall&lines=1&view=icicle&search=Worker");
  st = await until((x) => x.loaded && x.mode === "wall", "the linked view");
  check(st.mode === "wall" && st.lines && st.view === "icicle" && st.description === "alpha" && st.search === "Worker",
    "a link restores filters, mode, lines, view and search");
  check(st.rootSamples > alpha, `wall counts the waiting threads too (${st.rootSamples})`);
  check(st.matches > 0 && st.names.some((n) => /:\d+$/.test(n)), `search matches, frames carry lines (${st.matches} matches)`);
  check(/mode wall/.test(st.summary), "the page names the wall mode");

  // Zoom by click, in the URL.
  const marked = await evaluate(`(() => { const all = [...document.querySelectorAll('#chart .frame')];
    const f = all.find(f => f.textContent && f.textContent !== 'all'); if (!f) return all.slice(0, 8).map(e => e.textContent).join(" | ");
    f.id = 'worker-frame'; return null; })()`);
  if (marked !== null) throw new Error("no frame to zoom into: " + marked);
  const zoomName = await evaluate("document.getElementById('worker-frame').textContent");
  await clickOn("#worker-frame");
  st = await until((x) => x.zoomed !== null, "zoomed");
  check(st.zoomed !== null && st.zoomed.endsWith(zoomName) && /[?&]zoom=/.test(await href()), `a click zooms and the zoom is in the URL (${st.zoomed})`);
  await clickOn("#reset");

  // Every view draws; the summary is talmer query's.
  for (const v of ["flame", "hot", "summary"]) {
    await clickOn("#tab-" + v);
    st = await until((x) => x.view === v && x.frames > 0, v);
    check(st.view === v && st.frames > 0, `${v} view draws (${st.frames})`);
  }
  const summaryText = await evaluate("document.getElementById('fleet-summary').textContent");
  check(/stored in ClickHouse at/.test(summaryText) && /fleet description=alpha/.test(summaryText), "the summary view holds talmer query's summary");

  // The files of talmer query, with the same filters.
  const files = await evaluate("[...document.querySelectorAll('#downloads a')].map(a => a.getAttribute('href'))");
  check(files.length === 4 && files.every((f) => f.startsWith("/api/fleet/") && f.includes("description=alpha") && f.includes("mode=wall")),
    `the four files are offered with the page's filters (${files.join(", ")})`);
  const got = await evaluate(`fetch(${JSON.stringify(files.find((f) => f.startsWith("/api/fleet/profile.folded")))}).then(r => r.text())
    .then(t => t.split("\\n").filter(Boolean).reduce((n, l) => n + Number(l.slice(l.lastIndexOf(" ") + 1)), 0))`);
  check(got === st.rootSamples, `the folded file holds what the page shows (${got})`);

  // A bad filter is a clear error, not a blank page.
  await type("#fleet-from", "yesterday");
  await clickOn("#fleet-run");
  st = await until((x) => x.error !== null, "the error");
  check(st.error !== null && /from: not a time/.test(st.error), `a bad time says what is wrong (${st.error})`);

  // A 400 answer is logged by Chromium as a failed resource; only script errors count.
  const realErrors = consoleErrors.filter((e) => !/status of 400/.test(e));
  check(exceptions.length === 0, `no script errors (${exceptions.join("; ")})`);
  check(realErrors.length === 0, `no console errors (${realErrors.join("; ")})`);
  const outside = requests.filter((u) => !u.startsWith(origin + "/") && !u.startsWith("data:") && u !== "about:blank");
  check(outside.length === 0, `no request leaves talmer (${outside.join(", ")})`);
  await send("Browser.close").catch(() => {});
}

const deadline = setTimeout(() => { console.log("FAIL: timed out"); browserHandle.kill("SIGKILL"); process.exit(1); }, 240000);
main().then(() => {
  clearTimeout(deadline);
  console.log(failures.length ? `${failures.length} check(s) failed` : "all fleet page checks passed");
  browserHandle.kill("SIGKILL");
  process.exit(failures.length ? 1 : 0);
}).catch((e) => {
  clearTimeout(deadline);
  console.log(`FAIL: ${e.message}`);
  if (browserHandle.stderr()) console.log(browserHandle.stderr().slice(-2000));
  browserHandle.kill("SIGKILL");
  process.exit(1);
});
