#!/usr/bin/env node
// The web view in headless Chromium (driven over the DevTools protocol on a
// pipe; no packages needed) against a live talmer fed by this script: the
// session list updates while a session streams, the session page updates
// without a reload, a range picked on the timeline changes the flame graph,
// the thread picker and the JVM-thread filter work, the view's state lives
// in the URL, every view draws, the diff page colours gains and losses,
// hostile names stay text, no script fails and no request leaves talmer.
//
//   node web_check.js TALMER WORKDIR [SCREENSHOT.png]
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium).
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const net = require("net");
const path = require("path");
const cdp = require("../browser/cdp");

const [talmerPath, workArg, screenshotArg] = process.argv.slice(2);
if (!talmerPath || !workArg) {
  console.error("usage: web_check.js TALMER WORKDIR [SCREENSHOT.png]");
  process.exit(2);
}
cdp.skipWithoutChromium();
const work = path.resolve(workArg);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

// ---------------------------------------------------------------- streams
const header = (d) => `4711 ${d} !os.arch=amd64!os.name=Linux!os.version=6.1!java.vm.name=Example VM!` +
  "java.vm.info=mixed mode!java.vm.version=17!java.vm.vendor=Example Vendor!java.runtime.name=Example Runtime!" +
  "java.runtime.version=17.0\n";
const evilThread = "<img src=x onerror=\"window.__pwned=1\">";
const methods = {
  "00000110": ["00000010", "main ([Ljava/lang/String;)V"], "00000120": ["00000020", "one ()V"],
  "00000130": ["00000020", "two ()V"], "00000140": ["00000020", "three ()V"], "00000150": ["00000030", "work ()V"],
  "00000160": ["00000040", "wait ()V"], "00000170": ["00000050", "run ()V"],
};
const classes = { "00000010": "demo/Main Main.java", "00000020": "demo/Phase Phase.java", "00000030": "demo/Worker Worker.java",
  "00000040": "java/lang/Object unknown", "00000050": "demo/Evil Evil.java" };
// PHASE picks main's method; worker-1 always works; the JVM's thread and the
// idle one wait (the idle one is not runnable, so only wall counts it).
function unit(description, phase) {
  const threads = [
    ["00001000", "main", "main", 1, [[phase, 10], ["00000110", 3]]],
    ["00002000", "worker-1", "main", 1, [["00000150", 4], ["00000110", 3]]],
    ["00003000", "Signal Dispatcher", "system", 1, [["00000160", -1]]],
    ["00004000", "idle", "main", 2, [["00000160", -1], ["00000110", 3]]],
    ["00005000", evilThread, "main", 1, [["00000170", 1]]],
  ];
  let m = `// start_message; num threads: ${threads.length}\n${threads.length}\n`;
  const used = new Set();
  for (const [key, name, group, status, frames] of threads) {
    m += `// start_thread ${key}\n${key}\n${name}\n${group}\nsystem\n1\n${status}\n// num frames = ${frames.length}\n${frames.length}\n`;
    for (const [id, line] of frames) { m += `${id} ${line}\n`; used.add(id); }
  }
  const ids = [...used].sort();
  const cls = [...new Set(ids.map((id) => methods[id][0]))].sort();
  m += `// sending methods now, count=${ids.length}\n${ids.length}\n`;
  for (const id of ids) m += `${methods[id][0]} ${id} ${methods[id][1]}\n`;
  m += `// sending classes now, count=${cls.length}\n${cls.length}\n`;
  for (const c of cls) m += `${c} ${classes[c]}\n`;
  return header(description) + m + "// end_message\n";
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits until the wall clock is just past a whole second, so units sent
// next fall in a new second of the timeline.
const nextSecond = () => sleep(1000 - (Date.now() % 1000) + 150);

// ---------------------------------------------------------------- talmer
const talmer = spawn(talmerPath, ["--port", "0", "--http-port", "0", "--out", path.join(work, "out")],
  { stdio: ["ignore", "pipe", "pipe"] });
let talmerOut = "", talmerErr = "";
talmer.stdout.on("data", (d) => { talmerOut += d; });
talmer.stderr.on("data", (d) => { talmerErr += d; });
async function ports() {
  for (let i = 0; i < 1200; i++) {
    const m = /^listening on 127\.0\.0\.1:(\d+)\nweb view on http:\/\/(127\.0\.0\.1:\d+)\/\n/.exec(talmerOut);
    if (m) return [Number(m[1]), m[2]];
    await sleep(50);
  }
  throw new Error("talmer did not start: " + talmerOut + talmerErr);
}
function agent(port) {
  const sock = net.connect(port, "127.0.0.1");
  sock.setNoDelay(true);
  return { send: (text) => new Promise((r) => sock.write(text, r)), end: () => new Promise((r) => sock.end("/*done*/", r)) };
}

// ---------------------------------------------------------------- Chromium
const browserHandle = cdp.launch(path.join(work, "profile"), { height: 900 });
const { send, listeners } = browserHandle;
const browser = browserHandle.proc;

const failures = [];
function check(cond, what) {
  if (cond) console.log(`ok: ${what}`); else { console.log(`FAIL: ${what}`); failures.push(what); }
}

async function main() {
  const [agentPort, web] = await ports();
  const origin = `http://${web}`;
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
  await S("Page.enable");
  await S("Runtime.enable");
  await S("Network.enable");
  await S("Log.enable");
  await S("Emulation.setDeviceMetricsOverride", { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
  async function evaluate(expression) {
    const r = await S("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`evaluate failed: ${expression}: ${r.exceptionDetails.text}`);
    return r.result.value;
  }
  // Resolves once the page's next load has fired and its script is ready.
  function nextLoad() {
    const loaded = new Promise((resolve) => {
      const l = (msg) => { if (msg.sessionId === sessionId && msg.method === "Page.loadEventFired") { listeners.splice(listeners.indexOf(l), 1); resolve(); } };
      listeners.push(l);
    });
    return loaded.then(() => evaluate("window.talmer && window.talmer.ready"));
  }
  async function open(url) {
    const loaded = nextLoad();
    await S("Page.navigate", { url });
    await loaded;
  }
  // Polls the page's state until PRED holds (or 30 s pass, for a loaded
  // machine); returns the last state.
  async function until(pred, what, ms = 30000) {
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
  const href = () => evaluate("location.href");
  // Polls an API answer (JSON) until PRED holds.
  async function untilApi(target, pred, what, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
      const x = await evaluate(`fetch(${JSON.stringify(target)}).then(r => r.json())`);
      if (pred(x) || Date.now() > end) {
        if (!pred(x)) console.log(`  (waited for ${what}; got ${JSON.stringify(x).slice(0, 600)})`);
        return x;
      }
      await sleep(100);
    }
  }

  // --- the list, live
  await open(origin + "/");
  let st = await until((x) => x.rows === 0, "an empty list");
  check(st.rows === 0, "the list opens empty");
  const a = agent(agentPort);
  await nextSecond();
  for (let i = 0; i < 5; i++) await a.send(unit("first", "00000120"));
  st = await until((x) => x.rows === 1 && x.states[0] === "running", "the first session, running");
  check(st.rows === 1 && st.states[0] === "running", "a streaming session appears in the list without a reload");
  const first = st.ids[0];

  // Phase two in a second after every unit of phase one has arrived.
  await untilApi(`/api/sessions/${encodeURIComponent(first)}`, (x) => x.units === 5, "phase one at talmer");
  await nextSecond();
  for (let i = 0; i < 5; i++) await a.send(unit("first", "00000130"));

  // --- the session page, live
  await open(`${origin}/sessions/${encodeURIComponent(first)}`);
  st = await until((x) => x.units === 10 && x.bars >= 2, "ten units in two seconds");
  check(st.units === 10 && st.bars >= 2, `session page shows its units and a timeline (${st.units} units, ${st.bars} bars)`);
  check(st.names.includes("demo/Phase.one") && st.names.includes("demo/Phase.two"), "flame graph holds both phases");
  check(st.rootSamples === 40, `cpu counts the runnable threads (${st.rootSamples} samples)`);
  const summary = await evaluate("document.getElementById('summary').textContent");
  check(/mode cpu/.test(summary) && /interval/.test(summary) && /duration/.test(summary), `the page names mode, interval and duration (${summary})`);
  if (screenshotArg) {
    const shot = await S("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(path.resolve(screenshotArg), Buffer.from(shot.data, "base64"));
    console.log(`screenshot: ${path.resolve(screenshotArg)}`);
  }

  // --- a range on the timeline filters the flame graph. Phase one is
  // mostly in the first second; on a loaded machine its units may spill
  // into the next, so the counts expected are the first bar's.
  const firstBar = await evaluate("window.talmer.data.timeline[0].samples");
  const bar = await evaluate(`(() => { const b = document.querySelector('#timeline .tbar').getBoundingClientRect();
    return { x: b.x, y: b.y + b.height / 2, w: b.width }; })()`);
  await mouse("mouseMoved", bar.x + 2, bar.y);
  await mouse("mousePressed", bar.x + 2, bar.y);
  await mouse("mouseMoved", bar.x + bar.w / 2, bar.y);
  await mouse("mouseReleased", bar.x + bar.w - 2, bar.y);
  st = await until((x) => x.from !== null && x.rootSamples === firstBar, "the first second only");
  check(st.from !== null && st.to !== null, "dragging on the timeline picks a range");
  check(st.names.includes("demo/Phase.one") && !st.names.includes("demo/Phase.two"), "the range leaves only the first phase in the flame graph");
  const rangeUrl = await href();
  check(/[?&]from=\d+/.test(rangeUrl) && /[?&]to=\d+/.test(rangeUrl), "the range is in the URL");
  // The range filters every view, and the pprof link carries it.
  for (const v of ["hot", "tree"]) {
    await clickOn("#tab-" + v);
    await until((x) => x.view === v && x.frames > 0, v + " in the range");
    const cells = await evaluate("[...document.querySelectorAll('#view td.name')].map(e => e.textContent)");
    check(cells.some((c) => c.includes("demo/Phase.one")) && !cells.some((c) => c.includes("demo/Phase.two")),
      `the range filters the ${v} view too`);
  }
  const pprofHref = await evaluate("document.getElementById('pprof').href");
  const pprofStatus = await evaluate(`fetch(${JSON.stringify(pprofHref)}).then(r => r.status)`);
  check(/[?&]from=\d+/.test(pprofHref) && /[?&]to=\d+/.test(pprofHref) && pprofStatus === 200,
    `the pprof link carries the range (${pprofHref}: ${pprofStatus})`);

  // --- state in the URL: a link reproduces the view
  await open(rangeUrl.replace(/$/, "&view=icicle&search=Phase&mode=wall"));
  st = await until((x) => x.view === "icicle" && x.mode === "wall" && x.rootSamples > 0, "the linked view");
  check(st.view === "icicle" && st.mode === "wall" && st.search === "Phase" && st.from !== null, "a link restores view, mode, search and range");
  check(st.matches > 0 && !st.names.includes("demo/Phase.two"), `the linked view searches and filters (${st.matches} matches)`);
  // Four of a unit's five threads are runnable; wall counts the idle one too.
  check(st.rootSamples === firstBar / 4 * 5, `wall counts the waiting thread too (${st.rootSamples} of ${firstBar / 4 * 5})`);
  await clickOn("#mode-cpu");
  st = await until((x) => x.mode === "cpu" && x.rootSamples === firstBar, "cpu again");
  check(st.rootSamples === firstBar && /mode=wall/.test(await href()) === false, "the cpu/wall switch changes the counts and the URL");

  // --- live update without a reload, whole session
  await clickOn("#clear-range");
  await clickOn("#tab-flame");
  await until((x) => x.from === null && x.view === "flame", "the whole session");
  const rendersBefore = (await evaluate("window.talmer.renders"));
  await nextSecond();
  for (let i = 0; i < 3; i++) await a.send(unit("first", "00000140"));
  st = await until((x) => x.names.includes("demo/Phase.three") && x.units === 13, "the third phase, live");
  check(st.names.includes("demo/Phase.three") && st.units === 13, "new units show up without a reload");
  check((await evaluate("window.talmer.renders")) > rendersBefore, "the page redrew itself");

  // --- zoom by click, kept in the URL
  await evaluate(`[...document.querySelectorAll('#chart .frame')].find(f => f.textContent === 'demo/Main.main').id = 'main-frame'`);
  await clickOn("#main-frame");
  st = await until((x) => x.zoomed === "demo/Main.main", "zoomed into main");
  check(st.zoomed === "demo/Main.main" && /zoom=demo%2FMain.main/.test(await href()), "a click zooms and the zoom is in the URL");
  await clickOn("#reset");

  // --- thread picker and JVM threads
  const labels = await evaluate("[...document.querySelectorAll('#threads label')].map(l => l.textContent)");
  check(labels.some((l) => l.includes("Signal Dispatcher")) && labels.some((l) => l.includes(evilThread)), "threads listed, hostile names as text");
  await clickOn("#threads input[data-name='worker-1']");
  st = await until((x) => x.threads.length === 1 && x.rootSamples === 13, "worker-1 alone");
  check(st.threads[0] === "worker-1" && st.rootSamples === 13 && !st.names.includes("demo/Phase.one") && st.names.includes("demo/Worker.work"),
    `picking a thread shows only its samples (${st.rootSamples})`);
  await clickOn("#threads input[data-name='main']");
  st = await until((x) => x.threads.length === 2 && x.rootSamples === 26, "worker-1 and main");
  check(st.rootSamples === 26 && (await href()).includes("thread=worker-1") && (await href()).includes("thread=main"), "several threads can be picked; they are in the URL");
  await open((await href()) + "&zoom=demo%2FMain.main");
  st = await until((x) => x.threads.length === 2 && x.rootSamples === 26 && x.zoomed === "demo/Main.main", "the linked threads and zoom");
  check(st.threads.length === 2 && st.rootSamples === 26 && st.zoomed === "demo/Main.main", "a link restores the picked threads and the zoom");
  await clickOn("#reset");
  await clickOn("#all-threads");
  await until((x) => x.threads.length === 0, "all threads");
  await clickOn("#hide-jvm");
  st = await until((x) => x.hideJvm && x.rootSamples === 39, "JVM threads hidden");
  const hidden = await evaluate("[...document.querySelectorAll('#threads label')].map(l => l.textContent)");
  check(!hidden.some((l) => l.includes("Signal Dispatcher")) && st.rootSamples === 39, `hiding JVM threads drops them from the list and the counts (${st.rootSamples})`);
  await clickOn("#hide-jvm");

  // --- every view draws (search cleared, as a user would)
  await evaluate("(() => { const e = document.getElementById('search'); e.value = ''; e.dispatchEvent(new Event('input')); })()");
  check(!/search=/.test(await href()), "clearing the search clears it from the URL");
  for (const v of ["icicle", "sandwich", "tree", "bottomup", "hot"]) {
    await clickOn("#tab-" + v);
    st = await until((x) => x.view === v && x.frames > 0, v);
    check(st.view === v && st.frames > 0, `${v} view draws (${st.frames})`);
  }
  // A hot method's row opens the sandwich of that method.
  await evaluate(`[...document.querySelectorAll('#hot tr.row')].find(r => r.firstChild.textContent === 'demo/Main.main').id = 'main-row'`);
  await clickOn("#main-row");
  st = await until((x) => x.view === "sandwich", "the sandwich of main");
  const sw = await evaluate("({ callers: document.querySelectorAll('#callers .frame').length, callees: [...document.querySelectorAll('#callees .frame')].map(e => e.textContent), method: document.getElementById('method').value })");
  check(sw.method === "demo/Main.main" && sw.callees.includes("demo/Worker.work") && sw.callees.includes("demo/Phase.one") && sw.callers >= 1,
    "a hot method opens its sandwich: callers and callees");
  check(await evaluate("window.__pwned === undefined && document.querySelectorAll('img').length === 0"), "no markup made from profile data");

  // --- the diff page
  await a.end();
  const b = agent(agentPort);
  for (let i = 0; i < 6; i++) await b.send(unit("second", i % 3 ? "00000130" : "00000120"));
  await b.end();
  await open(origin + "/");
  st = await until((x) => x.rows === 2 && x.states.every((s) => s === "ended"), "two ended sessions");
  check(st.rows === 2 && st.states.every((s) => s === "ended"), "the list shows both sessions ended");
  const second = st.ids.find((i) => i !== first);
  // The list's compare picker leads to the diff page.
  await evaluate(`(() => { document.getElementById('diff-base').value = ${JSON.stringify(first)};
    document.getElementById('diff-test').value = ${JSON.stringify(second)}; })()`);
  const diffLoaded = nextLoad();
  await clickOn("#compare");
  await diffLoaded;
  const diffUrl = new URL(await href());
  check(diffUrl.pathname === "/diff" && diffUrl.searchParams.get("base") === first && diffUrl.searchParams.get("test") === second,
    `the list's compare picker opens the diff of the two (${diffUrl})`);
  st = await until((x) => x.frames > 0, "the diff drawn");
  const reds = st.colors.filter((c) => /^rgb\((\d+), (\d+), (\d+)\)$/.test(c) && +RegExp.$1 > +RegExp.$3 + 30).length;
  const blues = st.colors.filter((c) => /^rgb\((\d+), (\d+), (\d+)\)$/.test(c) && +RegExp.$3 > +RegExp.$1 + 30).length;
  check(st.rootSamples === 24 && st.baseSamples === 52, `diff counts both sessions (${st.baseSamples} base, ${st.rootSamples} test)`);
  check(reds > 0 && blues > 0, `differential colours show gain and loss (${reds} red, ${blues} blue)`);

  check(exceptions.length === 0, `no script errors (${exceptions.join("; ")})`);
  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join("; ")})`);
  const outside = requests.filter((u) => !u.startsWith(origin + "/") && !u.startsWith("data:") && u !== "about:blank");
  check(outside.length === 0, `no request leaves talmer (${outside.join(", ")})`);
  await send("Browser.close").catch(() => {});
}

// Stops talmer and checks that it ended cleanly (a sanitizer's report would not).
function finish(code) {
  browser.kill("SIGKILL");
  const kill = setTimeout(() => talmer.kill("SIGKILL"), 20000);
  talmer.on("exit", (status) => {
    clearTimeout(kill);
    if (status !== 0) {
      console.log(`FAIL: talmer exited with ${status}\n${talmerErr.slice(-3000)}`);
      code = 1;
    }
    process.exit(code);
  });
  talmer.kill("SIGTERM");
}
const deadline = setTimeout(() => { console.log("FAIL: timed out"); finish(1); }, 240000);
main().then(() => {
  clearTimeout(deadline);
  if (failures.length) console.log(`${failures.length} check(s) failed`); else console.log("all web view checks passed");
  finish(failures.length ? 1 : 0);
}).catch((e) => {
  clearTimeout(deadline);
  console.log(`FAIL: ${e.message}`);
  if (browserHandle.stderr()) console.log(browserHandle.stderr().slice(-2000));
  if (talmerErr) console.log(talmerErr.slice(-2000));
  finish(1);
});
