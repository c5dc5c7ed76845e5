// Headless Chromium driven over the DevTools protocol on a pipe (fd 3: to
// the browser, fd 4: from it), for the browser checks; no packages needed.
//
//   const cdp = require("./cdp");
//   cdp.skipWithoutChromium();             // exits 77 when there is none
//   const b = cdp.launch(profileDir);      // { send, listeners, waitEvent, kill, stderr }
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");

const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

function skipWithoutChromium() {
  if (fs.existsSync(chromium)) return;
  console.log(`SKIP: ${chromium} not found; install Debian's chromium to run the browser check`);
  process.exit(77);
}

function launch(profileDir, { width = 1280, height = 800 } = {}) {
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
    `--user-data-dir=${profileDir}`, `--window-size=${width},${height}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  args.push("about:blank");
  const proc = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => { err += d; });
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let inbox = "";
  proc.stdio[4].on("data", (chunk) => {
    inbox += chunk.toString("utf8");
    let end;
    while ((end = inbox.indexOf("\0")) >= 0) {
      const msg = JSON.parse(inbox.slice(0, end));
      inbox = inbox.slice(end + 1);
      if (msg.id && pending.has(msg.id)) {
        const { resolve, reject } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(JSON.stringify(msg.error))); else resolve(msg.result);
      } else if (msg.method) {
        for (const l of listeners.slice()) l(msg);
      }
    }
  });
  function send(method, params = {}, sessionId) {
    const id = nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    proc.stdio[3].write(JSON.stringify(msg) + "\0");
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  }
  function waitEvent(method, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`timed out waiting for ${method}`)), timeoutMs);
      const l = (msg) => {
        if (msg.method === method) {
          clearTimeout(t);
          listeners.splice(listeners.indexOf(l), 1);
          resolve(msg.params);
        }
      };
      listeners.push(l);
    });
  }
  return { proc, send, listeners, waitEvent, kill: (sig) => proc.kill(sig), stderr: () => err };
}

module.exports = { skipWithoutChromium, launch };
