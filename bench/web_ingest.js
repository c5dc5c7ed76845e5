#!/usr/bin/env node
// talmer's ingest with the web view in use: one session streams a large
// stream over loopback as fast as talmer takes it, once with nobody looking
// and once with headless Chromium open on that session's live page (which
// polls and redraws every second), runs alternated. Prints MB/s of each and
// the ratio, for two spans from the bulk's first byte: until talmer closes
// the connection (all parsed), and until the session's files are written
// (its reports, then the web view's profile.pb.gz and timeline.json, which
// the web view's own thread makes from the index it keeps for the page, or
// builds at the end when nobody looked). Also talmer's CPU time over the
// first span (every thread: ingest, the web view's worker, the HTTP
// server). Each run waits for the last one's files, then removes its folder.
//
//   node bench/web_ingest.js TALMER [--mb N] [--runs N]
// Exit status: 0, or 77 when Chromium is missing.
"use strict";
const { execFileSync, spawn } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const cdp = require("../tests/browser/cdp");

const argv = process.argv.slice(2);
const talmerPath = argv[0];
const opt = (name, def) => { const i = argv.indexOf(name); return i > 0 ? Number(argv[i + 1]) : def; };
const totalMb = opt("--mb", 1024), runs = opt("--runs", 3);
if (!talmerPath) { console.error("usage: web_ingest.js TALMER [--mb N] [--runs N]"); process.exit(2); }
cdp.skipWithoutChromium();
const work = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-web-ingest-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
// CPU seconds PID has used (user and system, all threads).
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / ticks;
}

// A block of units: 64 threads, stacks of 20 to 40 frames drawn from 2,000
// methods, about 4 MB; sent over and over.
function block() {
  let seed = 12345;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) >>> 0; return seed % n; };
  const header = "4242 web-bench !os.arch=amd64!os.name=Linux!os.version=6.1!java.vm.name=Bench VM!java.vm.info=mixed mode!" +
    "java.vm.version=17!java.vm.vendor=Bench!java.runtime.name=Bench Runtime!java.runtime.version=17\n";
  const hex = (v) => v.toString(16).toUpperCase().padStart(8, "0");
  let out = "";
  while (out.length < 4 << 20) {
    const used = new Set();
    let m = "// start_message; num threads: 64\n64\n";
    for (let t = 0; t < 64; t++) {
      const key = hex(0x10000 + t * 16);
      const depth = 20 + rnd(21);
      m += `// start_thread ${key}\n${key}\nworker-${t}\nmain\nsystem\n1\n${t % 4 ? 1 : 2}\n// num frames = ${depth}\n${depth}\n`;
      for (let f = 0; f < depth; f++) { const id = 0x1000 + rnd(2000); used.add(id); m += `${hex(id)} ${f + 1}\n`; }
    }
    const ids = [...used].sort((x, y) => x - y);
    const classes = [...new Set(ids.map((id) => id >> 4))].sort((x, y) => x - y);
    m += `// sending methods now, count=${ids.length}\n${ids.length}\n`;
    for (const id of ids) m += `${hex(id >> 4)} ${hex(id)} m${id} ()V\n`;
    m += `// sending classes now, count=${classes.length}\n${classes.length}\n`;
    for (const c of classes) m += `${hex(c)} bench/C${c} C${c}.java\n`;
    out += header + m + "// end_message\n";
  }
  return Buffer.from(out);
}

async function main() {
  const talmer = spawn(talmerPath, ["--port", "0", "--http-port", "0", "--out", path.join(work, "sessions")],
    { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  talmer.stdout.on("data", (d) => { out += d; });
  let m;
  while (!(m = /^listening on 127\.0\.0\.1:(\d+)\nweb view on (http:\/\/[^/]+)\/\n/.exec(out))) await sleep(20);
  const port = Number(m[1]), origin = m[2];
  const browser = cdp.launch(path.join(work, "profile"));
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
  await browser.send("Page.enable", {}, sessionId);

  const data = block();
  const repeats = Math.max(1, Math.round((totalMb << 20) / data.length));
  const results = { none: [], browser: [] }, filesRate = { none: [], browser: [] }, cpu = { none: [], browser: [] };
  for (let r = 0; r < runs * 2; r++) {
    const withBrowser = r % 2 === 1;
    const sock = net.connect(port, "127.0.0.1");
    await new Promise((res) => sock.once("connect", res));
    const closed = new Promise((res) => sock.once("close", res));
    sock.on("data", () => {});
    sock.write(data.subarray(0, 1 << 20));
    // The session exists; open its page (or nothing) before the bulk.
    let id;
    while (!id) {
      const list = await (await fetch(origin + "/api/sessions")).json();
      const live = list.find((s) => s.state === "running");
      id = live && live.id;
      if (!id) await sleep(20);
    }
    if (withBrowser) {
      const loaded = browser.waitEvent("Page.loadEventFired");
      await browser.send("Page.navigate", { url: `${origin}/sessions/${id}` }, sessionId);
      await loaded;
      await sleep(1500);
    } else {
      await browser.send("Page.navigate", { url: "about:blank" }, sessionId);
      await sleep(1500);
    }
    const start = process.hrtime.bigint();
    const cpu0 = cpuSeconds(talmer.pid);
    let bytes = data.length - (1 << 20);
    const writeAll = (buf) => new Promise((res) => { if (sock.write(buf)) res(); else sock.once("drain", res); });
    await writeAll(data.subarray(1 << 20));
    for (let i = 1; i < repeats; i++) { await writeAll(data); bytes += data.length; }
    sock.end("/*done*/");
    await closed;
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const cpuUsed = cpuSeconds(talmer.pid) - cpu0;
    const folder = path.join(work, "sessions", id);
    while (!fs.existsSync(path.join(folder, "profile.pb.gz")) || !fs.existsSync(path.join(folder, "timeline.json"))) await sleep(5);
    const filesSeconds = Number(process.hrtime.bigint() - start) / 1e9;
    const kind = withBrowser ? "browser" : "none";
    results[kind].push(bytes / (1 << 20) / seconds);
    filesRate[kind].push(bytes / (1 << 20) / filesSeconds);
    cpu[kind].push(cpuUsed);
    console.error(`run ${r + 1}: ${withBrowser ? "browser open" : "no browser  "} ${(bytes / (1 << 20)).toFixed(0)} MB in ${seconds.toFixed(2)} s` +
      ` (files written at ${filesSeconds.toFixed(2)} s; talmer CPU ${cpuUsed.toFixed(2)} s)`);
    if (withBrowser) await browser.send("Page.navigate", { url: "about:blank" }, sessionId);
    fs.rmSync(folder, { recursive: true, force: true });
  }
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const none = median(results.none), open = median(results.browser);
  const noneFiles = median(filesRate.none), openFiles = median(filesRate.browser);
  console.log(`### talmer ingest with the web view open (${(data.length * repeats / (1 << 20)).toFixed(0)} MB, 64 threads, median of ${runs} alternated runs)\n`);
  console.log("| session page | MB/s, all parsed | vs nobody looking | MB/s, files written | vs nobody looking | talmer CPU s while parsing |\n|---|---:|---:|---:|---:|---:|");
  console.log(`| not open | ${none.toFixed(0)} | 1.000 | ${noneFiles.toFixed(0)} | 1.000 | ${median(cpu.none).toFixed(2)} |`);
  console.log(`| open in headless Chromium, polling every second | ${open.toFixed(0)} | ${(open / none).toFixed(3)} | ${openFiles.toFixed(0)} | ${(openFiles / noneFiles).toFixed(3)} | ${median(cpu.browser).toFixed(2)} |`);
  browser.kill("SIGKILL");
  talmer.kill("SIGTERM");
  await sleep(300);
  fs.rmSync(work, { recursive: true, force: true });
}
main().catch((e) => { console.error("web_ingest: " + e.message); process.exit(1); });
