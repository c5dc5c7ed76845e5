#!/usr/bin/env node
// Opens a flame graph page made by `talmer report` in headless Chromium,
// driven over the DevTools protocol on a pipe (no packages needed), and
// checks that it draws, that a known method is there, that clicking zooms,
// that search highlights, that the tooltip and thread selector work, and
// that hostile names in the data stay text.
//
//   node flamegraph_check.js TALMER WORKDIR [SCREENSHOT.png]
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium).
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const cdp = require("./cdp");

const [talmer, workArg, screenshotArg] = process.argv.slice(2);
if (!talmer || !workArg) {
  console.error("usage: flamegraph_check.js TALMER WORKDIR [SCREENSHOT.png]");
  process.exit(2);
}
cdp.skipWithoutChromium();

const work = path.resolve(workArg);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

// --- a stream with two busy threads, a hostile class name and a hostile thread name
const header = "2144 BrowserCheck !os.arch=amd64!os.name=Linux!os.version=6.1!java.vm.name=Example VM!" +
  "java.vm.info=mixed mode!java.vm.version=17!java.vm.vendor=Example Vendor!java.runtime.name=Example Runtime!" +
  "java.runtime.version=17.0\n";
const evilClass = "</script><script>window.__pwned=1</script>";
const evilThread = "<img src=x onerror=\"window.__pwned=2\">";
function unit(i) {
  const threads = [
    ["00001000", "main", [["00000130", 10 + (i % 3)], ["00000120", 20], ["00000110", 30]]],
    ["00002000", "worker-1", [["00000140", 5], ["00000120", 21], ["00000110", 31]]],
    ["00003000", evilThread, [["00000150", 1], ["00000110", 32]]],
  ];
  let m = `// start_message; num threads: ${threads.length}\n${threads.length}\n`;
  for (const [key, name, frames] of threads) {
    m += `// start_thread ${key}\n${key}\n${name}\nmain\nsystem\n1\n1\n`;
    m += `// num frames = ${frames.length}\n${frames.length}\n`;
    for (const [id, line] of frames) m += `${id} ${line}\n`;
  }
  m += "// sending methods now, count=5\n5\n" +
    "00000010 00000110 main ([Ljava/lang/String;)V\n" +
    "00000010 00000120 process (I)V\n" +
    "00000020 00000130 compute (I)I\n" +
    "00000020 00000140 parse (Ljava/lang/String;)V\n" +
    "00000030 00000150 evil ()V\n" +
    "// sending classes now, count=3\n3\n" +
    "00000010 demo/Main Main.java\n" +
    "00000020 demo/Worker Worker.java\n" +
    `00000030 ${evilClass} Evil.java\n` +
    "// end_message\n";
  return header + m;
}
let stream = "";
for (let i = 0; i < 30; i++) stream += unit(i);
stream += "/*done*/";
const streamPath = path.join(work, "stream.txt");
fs.writeFileSync(streamPath, stream);
execFileSync(talmer, ["report", streamPath, "--out", work], { stdio: ["ignore", "ignore", "inherit"] });
const page = path.join(work, "flamegraph.html");

// --- a second session: one trace 5,000 frames deep (deeper than any agent
// sends; the page must not recurse per frame) and one of exactly 100 frames,
// the agent's limit, which the page marks as cut.
function deepUnit(depthA, depthB) {
  const ids = (n) => Array.from({ length: n }, (_, k) => (0x1000 + (k % 50)).toString(16).toUpperCase().padStart(8, "0"));
  let m = "// start_message; num threads: 2\n2\n";
  for (const [key, depth] of [["00001000", depthA], ["00002000", depthB]]) {
    m += `// start_thread ${key}\n${key}\nt${key}\nmain\nsystem\n1\n1\n// num frames = ${depth}\n${depth}\n`;
    for (const id of ids(depth)) m += `${id} 1\n`;
  }
  m += "// sending methods now, count=50\n50\n";
  for (let k = 0; k < 50; k++) m += `00000010 ${(0x1000 + k).toString(16).toUpperCase().padStart(8, "0")} m${k} ()V\n`;
  m += "// sending classes now, count=1\n1\n00000010 deep/Deep Deep.java\n// end_message\n";
  return header + m;
}
const deepWork = path.join(work, "deep");
fs.mkdirSync(deepWork, { recursive: true });
fs.writeFileSync(path.join(deepWork, "stream.txt"), deepUnit(5000, 100) + deepUnit(5000, 100) + "/*done*/");
execFileSync(talmer, ["report", path.join(deepWork, "stream.txt"), "--out", deepWork, "--mode", "wall"],
  { stdio: ["ignore", "ignore", "inherit"] });
const deepPage = path.join(deepWork, "flamegraph.html");

// --- Chromium over --remote-debugging-pipe
const { send, listeners, waitEvent, ...browserHandle } = cdp.launch(path.join(work, "profile"));
const browser = browserHandle.proc;

const failures = [];
function check(cond, what) {
  if (cond) console.log(`ok: ${what}`); else { console.log(`FAIL: ${what}`); failures.push(what); }
}

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const S = (m, p) => send(m, p, sessionId);
  const exceptions = [];
  listeners.push((msg) => {
    if (msg.sessionId === sessionId && msg.method === "Runtime.exceptionThrown")
      exceptions.push(msg.params.exceptionDetails.exception
        ? msg.params.exceptionDetails.exception.description : msg.params.exceptionDetails.text);
  });
  const requests = [];
  listeners.push((msg) => {
    if (msg.sessionId === sessionId && msg.method === "Network.requestWillBeSent") requests.push(msg.params.request.url);
  });
  await S("Page.enable");
  await S("Runtime.enable");
  await S("Network.enable");
  await S("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  const loaded = waitEvent("Page.loadEventFired");
  await S("Page.navigate", { url: "file://" + page });
  await loaded;

  async function evaluate(expression) {
    const r = await S("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`evaluate failed: ${expression}: ${r.exceptionDetails.text}`);
    return r.result.value;
  }
  async function mouse(type, x, y) {
    await S("Input.dispatchMouseEvent", { type, x, y, button: type === "mouseMoved" ? "none" : "left", clickCount: 1 });
  }
  async function click(x, y) {
    await mouse("mouseMoved", x, y);
    await mouse("mousePressed", x, y);
    await mouse("mouseReleased", x, y);
  }
  const rectOf = (expr) => evaluate(`(() => { const e = ${expr}; if (!e) return null;
      const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; })()`);
  const frameByName = (name) =>
    `Array.from(document.querySelectorAll('#chart .frame')).find(e => e.textContent === ${JSON.stringify(name)})`;

  const state = await evaluate("window.talmer.state()");
  check(state.frames > 5, `flame graph drawn (${state.frames} frames)`);
  check(state.rootSamples === 90, `all samples counted (${state.rootSamples})`);
  check(await evaluate(`!!${frameByName("demo/Worker.compute")}`), "known method demo/Worker.compute present");
  check(await evaluate(`!!${frameByName(evilClass + ".evil")}`), "hostile class name shown as text");
  check(await evaluate("window.__pwned === undefined"), "no injected script or handler ran");
  check(await evaluate("document.querySelectorAll('img').length === 0"), "no element made from data");
  check((await evaluate("document.getElementById('vm').textContent")).includes("BrowserCheck"),
    "VM description shown");
  check((await evaluate("document.getElementById('props').textContent")).includes("java.vm.vendorExample Vendor"),
    "VM properties shown");

  // Tooltip on hover.
  const target = await rectOf(frameByName("demo/Worker.compute"));
  const chart = await rectOf("document.getElementById('chart')");
  await mouse("mouseMoved", target.x + target.w / 2, target.y + target.h / 2);
  const tip = await evaluate("(() => { const t = document.getElementById('tooltip'); " +
    "return { shown: getComputedStyle(t).display !== 'none', text: t.textContent }; })()");
  check(tip.shown && tip.text.includes("demo/Worker.compute") && tip.text.includes("30 samples") &&
        tip.text.includes("33.33%"), `tooltip shows samples and percentage (${tip.text})`);

  // Screenshot of the whole view before zooming.
  if (screenshotArg) {
    const shot = await S("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(path.resolve(screenshotArg), Buffer.from(shot.data, "base64"));
    console.log(`screenshot: ${path.resolve(screenshotArg)}`);
  }

  // A real click zooms: the frame then spans the chart.
  await click(target.x + target.w / 2, target.y + target.h / 2);
  const zoomedState = await evaluate("window.talmer.state()");
  const zoomedRect = await rectOf(frameByName("demo/Worker.compute"));
  check(zoomedState.zoomed === "demo/Worker.compute", "click zooms into the frame");
  check(zoomedRect && zoomedRect.w > target.w * 2 && Math.abs(zoomedRect.w - chart.w) < 2,
    `zoomed frame spans the chart (${target.w.toFixed(0)}px -> ${zoomedRect && zoomedRect.w.toFixed(0)}px)`);
  check((await evaluate(`!!${frameByName("demo/Worker.parse")}`)) === false, "siblings leave the zoomed view");

  // Reset.
  const reset = await rectOf("document.getElementById('reset')");
  await click(reset.x + reset.w / 2, reset.y + reset.h / 2);
  check((await evaluate("window.talmer.state()")).zoomed === null, "reset shows the whole tree again");

  // Search highlights matches.
  await evaluate("document.getElementById('search').focus()");
  await S("Input.insertText", { text: "worker.P" });
  const searched = await evaluate("({ s: window.talmer.state(), m: document.getElementById('matched').textContent })");
  check(searched.s.matches === 1, `search highlights the matching frame (${searched.s.matches})`);
  check(searched.m.includes("33.33%"), `search reports the matched share (${searched.m})`);

  // Thread selector: all threads and each thread.
  const options = await evaluate("Array.from(document.querySelectorAll('#thread option')).map(o => o.textContent)");
  check(options.length === 4 && options[0].startsWith("All threads"), `thread selector lists all and each (${options.length})`);
  check(options.some((o) => o.includes(evilThread)), "hostile thread name listed as text");
  await evaluate("(() => { const s = document.getElementById('thread'); s.value = " +
    "String(window.talmer.data.threads.findIndex(t => t.name === 'worker-1')); " +
    "s.dispatchEvent(new Event('change')); })()");
  const one = await evaluate(`({ s: window.talmer.state(), compute: !!${frameByName("demo/Worker.compute")},
      parse: !!${frameByName("demo/Worker.parse")} })`);
  check(one.s.rootSamples === 30 && !one.compute && one.parse, "one thread's graph holds only its frames");

  check(exceptions.length === 0, `no script errors (${exceptions.join("; ")})`);
  check((await evaluate("window.talmer.state()")).view === "cpu" &&
        (await evaluate("document.getElementById('title').textContent")).includes("(cpu)"), "page names the cpu view");

  // The deep session: draws every level, marks the 100-frame trace as cut.
  const deepLoaded = waitEvent("Page.loadEventFired");
  await S("Page.navigate", { url: "file://" + deepPage });
  await deepLoaded;
  const deep = await evaluate("window.talmer.state()");
  check(deep.depth === 5000, `5,000-frame trace drawn to its top (depth ${deep.depth})`);
  check(deep.frames > 5000, `every level of it has a frame (${deep.frames} frames)`);
  check(deep.cut === 1, `the 100-frame trace hangs under the cut marker (${deep.cut})`);
  check(deep.view === "wall", "page names the wall view");
  await evaluate("window.talmer.search('m7')");
  check((await evaluate("document.getElementById('matched').textContent")).includes("%"), "search works on the deep tree");
  check(exceptions.length === 0, `no script errors on the deep page (${exceptions.join("; ")})`);
  const external = requests.filter((u) => !u.startsWith("file://") && !u.startsWith("data:") && u !== "about:blank");
  check(external.length === 0, `no network requests (${external.join(", ")})`);
  await send("Browser.close").catch(() => {});
}

const deadline = setTimeout(() => {
  console.log("FAIL: timed out");
  browser.kill("SIGKILL");
  process.exit(1);
}, 90000);

main().then(() => {
  clearTimeout(deadline);
  const exit = setTimeout(() => browser.kill("SIGKILL"), 10000);
  browser.on("exit", () => {
    clearTimeout(exit);
    if (failures.length) {
      console.log(`${failures.length} check(s) failed`);
      process.exit(1);
    }
    console.log("all browser checks passed");
    process.exit(0);
  });
  if (browser.exitCode !== null) browser.emit("exit");
}).catch((e) => {
  clearTimeout(deadline);
  console.log(`FAIL: ${e.message}`);
  if (browserHandle.stderr()) console.log(browserHandle.stderr().slice(-2000));
  browser.kill("SIGKILL");
  process.exit(1);
});
