// talmer's web view: the session list (/), one session (/sessions/ID), the
// diff of two sessions (/diff?base=ID&test=ID) and, with a store, the fleet
// (/fleet). Plain script, no libraries;
// it asks only talmer's own API, and every name from a profile reaches the
// page as text, never as markup.
"use strict";
(() => {
  const main = document.getElementById("main");
  const title = document.getElementById("title");
  const tooltip = document.getElementById("tooltip");
  const POLL_MS = 1000;
  const ROW = 17;
  // What the browser checks read; nothing here depends on it.
  const talmer = (window.talmer = { renders: 0, page: "", data: {}, state: () => ({}) });

  // ---------------------------------------------------------------- helpers
  function el(tag, props, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else if (k === "style") Object.assign(e.style, v);
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? "" : String(v));
    }
    for (const kid of kids) if (kid !== null && kid !== undefined) e.append(kid instanceof Node ? kid : String(kid));
    return e;
  }
  async function get(path, params) {
    const q = new URLSearchParams();
    for (const [k, v] of params || []) q.append(k, v);
    const s = q.toString();
    const r = await fetch(path + (s ? "?" + s : ""), { cache: "no-store" });
    const text = await r.text();
    if (!r.ok) throw new Error(text.trim() || "HTTP " + r.status);
    return text;
  }
  const getJson = async (path, params) => JSON.parse(await get(path, params));
  const pad = (n) => String(n).padStart(2, "0");
  function fmtTime(ms) {
    if (ms === null || ms === undefined) return "";
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }
  function fmtDuration(ms) {
    if (!(ms >= 0)) return "";
    if (ms < 1000) return `${Math.round(ms)} ms`;
    if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
    const m = Math.floor(ms / 60000);
    return m < 60 ? `${m} min ${Math.round((ms % 60000) / 1000)} s` : `${Math.floor(m / 60)} h ${m % 60} min`;
  }
  const pct = (n, total) => (total > 0 ? ((100 * n) / total).toFixed(2) : "0.00") + "%";
  const sessionUrl = (id) => "/sessions/" + encodeURIComponent(id);
  const apiUrl = (id) => "/api/sessions/" + encodeURIComponent(id);
  function showError(where, e) {
    where.replaceChildren(el("p", { class: "error", text: String(e.message || e) }));
  }
  function tip(e, lines) {
    tooltip.textContent = lines.join("\n");
    tooltip.style.whiteSpace = "pre";
    tooltip.hidden = false;
    const x = Math.min(e.clientX + 12, window.innerWidth - tooltip.offsetWidth - 4);
    const y = e.clientY + 16 + tooltip.offsetHeight > window.innerHeight ? e.clientY - tooltip.offsetHeight - 8 : e.clientY + 16;
    tooltip.style.left = Math.max(0, x) + "px";
    tooltip.style.top = Math.max(0, y) + "px";
  }
  const untip = () => { tooltip.hidden = true; };

  // ---------------------------------------------------------------- profiles
  // "a;b;c 12" lines -> [[frames], count] (the count is the last word).
  function parseFolded(text, columns = 1) {
    const out = [];
    for (const line of text.split("\n")) {
      if (!line) continue;
      let end = line.length;
      const values = [];
      for (let i = 0; i < columns; i++) {
        const sp = line.lastIndexOf(" ", end - 1);
        values.unshift(Number(line.slice(sp + 1, end)));
        end = sp;
      }
      out.push([line.slice(0, end).split(";"), ...values]);
    }
    return out;
  }
  const node = (name, parent) => ({ name, total: 0, self: 0, base: 0, children: new Map(), parent });
  // A call tree from stacks; BASE (diffs) is a second count carried beside.
  function buildTree(stacks, rootName = "all") {
    const root = node(rootName, null);
    for (const [frames, n, t] of stacks) {
      const test = t === undefined ? n : t;
      const base = t === undefined ? 0 : n;
      let at = root;
      at.total += test;
      at.base += base;
      for (const f of frames) {
        let c = at.children.get(f);
        if (!c) at.children.set(f, (c = node(f, at)));
        c.total += test;
        c.base += base;
        at = c;
      }
      at.self += test;
    }
    return root;
  }
  function pathOf(n) {
    const p = [];
    for (; n && n.parent; n = n.parent) p.unshift(n.name);
    return p;
  }
  function findPath(root, path) {
    let at = root;
    for (const name of path) {
      const c = at.children.get(name);
      if (!c) return root;
      at = c;
    }
    return at;
  }
  function hash(s) {
    let h = 2166136261;
    for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
    return h;
  }
  function flameColor(name) {
    const h = hash(name);
    if (/^(java|javax|jdk|sun)\//.test(name)) return `hsl(${45 + (h % 15)}, 65%, ${62 + ((h >> 8) % 14)}%)`;
    return `hsl(${h % 35}, 78%, ${55 + ((h >> 8) % 18)}%)`;
  }
  const sortedChildren = (n) => [...n.children.values()].sort((a, b) => b.total - a.total || (a.name < b.name ? -1 : 1));

  // Draws ROOT into CHART as a flame graph (root at the bottom) or, with
  // INVERTED, an icicle. The zoomed node spans the width; its ancestors are
  // drawn above/below it full width. Returns what was drawn.
  function drawFlame(chart, root, o) {
    const zoom = o.zoom ? findPath(root, o.zoom) : root;
    const width = Math.max(chart.clientWidth, 300);
    const needle = (o.search || "").toLowerCase();
    const items = [];
    const ancestors = [];
    for (let n = zoom; n; n = n.parent) ancestors.unshift(n);
    ancestors.forEach((n, depth) => items.push([n, depth, 0, width]));
    const scale = zoom.total > 0 ? width / zoom.total : 0;
    const stack = [[zoom, ancestors.length - 1, 0]];
    let maxDepth = ancestors.length - 1;
    while (stack.length) {
      const [n, depth, x] = stack.pop();
      let cx = x;
      for (const c of sortedChildren(n)) {
        const w = c.total * scale;
        if (w >= 0.4) {
          items.push([c, depth + 1, cx, w]);
          maxDepth = Math.max(maxDepth, depth + 1);
          stack.push([c, depth + 1, cx]);
        }
        cx += w;
      }
    }
    const height = (maxDepth + 1) * ROW;
    const frag = document.createDocumentFragment();
    const byElement = new Map();
    let matched = 0;
    let matches = 0;
    for (const [n, depth, x, w] of items) {
      const isMatch = needle && n.parent && n.name.toLowerCase().includes(needle);
      const e = el("div", {
        class: "frame" + (isMatch ? " match" : "") + (depth < ancestors.length - 1 ? " faded" : ""),
        style: {
          left: x + "px", width: Math.max(w - 1, 0.5) + "px",
          top: (o.inverted ? depth * ROW : height - (depth + 1) * ROW) + "px",
          background: o.color ? o.color(n) : n.parent ? flameColor(n.name) : "#ccc",
        },
      });
      if (w > 24) e.textContent = n.parent ? n.name : o.rootLabel || "all";
      byElement.set(e, n);
      frag.append(e);
      if (isMatch) {
        matches++;
        let outer = true;
        for (let p = n.parent; p && p !== zoom.parent; p = p.parent) if (p.parent && p.name.toLowerCase().includes(needle)) outer = false;
        if (outer && depth >= ancestors.length - 1) matched += n.total;
      }
    }
    chart.replaceChildren(frag);
    chart.style.height = height + "px";
    chart.onclick = (e) => {
      const n = byElement.get(e.target);
      if (n && o.onZoom) o.onZoom(n === zoom && n.parent ? n.parent : n);
    };
    chart.onmousemove = (e) => {
      const n = byElement.get(e.target);
      if (!n) return untip();
      tip(e, o.tip ? o.tip(n, zoom) : [n.parent ? n.name : o.rootLabel || "all", `${n.total} samples, ${pct(n.total, root.total)}`]);
    };
    chart.onmouseleave = untip;
    return { frames: items.length, matches, matched, zoomed: zoom === root ? null : pathOf(zoom) };
  }

  // Per method: samples where it is the leaf, and where it is on the stack
  // at all (counted once per stack, so recursion does not inflate it).
  function methodTable(stacks) {
    const m = new Map();
    const get = (f) => m.get(f) || (m.set(f, { name: f, self: 0, total: 0 }), m.get(f));
    for (const [frames, n] of stacks) {
      if (!frames.length) continue;
      get(frames[frames.length - 1]).self += n;
      for (const f of new Set(frames)) get(f).total += n;
    }
    return [...m.values()];
  }

  // ---------------------------------------------------------------- the list
  async function listPage() {
    talmer.page = "list";
    title.textContent = "sessions";
    const table = el("table", { class: "list", id: "sessions" });
    const status = el("p", { class: "note", id: "status" });
    const baseSel = el("select", { id: "diff-base" });
    const testSel = el("select", { id: "diff-test" });
    const compare = el("button", {
      id: "compare", text: "Compare", onclick: () => {
        if (baseSel.value && testSel.value)
          location.href = "/diff?" + new URLSearchParams([["base", baseSel.value], ["test", testSel.value]]);
      },
    });
    main.replaceChildren(el("h1", { text: "Sessions" }), status, table,
      el("div", { class: "bar" }, "Compare ", baseSel, " (base) with ", testSel, " (test) ", compare));
    let sessions = [];
    talmer.state = () => ({ rows: sessions.length, ids: sessions.map((s) => s.id), states: sessions.map((s) => s.state) });
    const head = el("tr", {}, ...["Session", "PID", "Description", "State", "Units", "Samples", "Wall samples", "Started", "Duration"]
      .map((h, i) => el("th", { class: i >= 4 && i <= 6 ? "num" : "", text: h })));
    function fillSelect(sel) {
      const keep = sel.value;
      sel.replaceChildren(...sessions.map((s) => el("option", { value: s.id, text: s.id })));
      if (sessions.some((s) => s.id === keep)) sel.value = keep;
    }
    async function poll() {
      try {
        sessions = await getJson("/api/sessions");
        const rows = sessions.map((s) => el("tr", { class: "row", onclick: () => { location.href = sessionUrl(s.id); } },
          el("td", {}, el("a", { href: sessionUrl(s.id), text: s.id })),
          el("td", { text: s.pid ?? "" }), el("td", { text: s.description ?? "" }),
          el("td", { class: "state-" + s.state, text: s.state + (s.error ? ": " + s.error : "") }),
          el("td", { class: "num", text: s.units }), el("td", { class: "num", text: s.samples }),
          el("td", { class: "num", text: s.wall_samples }), el("td", { text: fmtTime(s.started) }),
          el("td", { text: fmtDuration((s.ended ?? Date.now()) - s.started) })));
        table.replaceChildren(head, ...rows);
        status.textContent = sessions.length ? `${sessions.length} sessions; updated ${fmtTime(Date.now())}` : "No sessions yet: start an agent against talmer.";
        fillSelect(baseSel);
        fillSelect(testSel);
        if (!testSel.dataset.touched && sessions.length > 1) { baseSel.value = sessions[1].id; testSel.value = sessions[0].id; }
        talmer.renders++;
      } catch (e) {
        status.textContent = "Cannot reach talmer: " + e.message;
      }
    }
    // With a fleet store, a way to the fleet page.
    getJson("/api/fleet").then((f) => {
      if (f.enabled) main.append(el("p", {}, el("a", { href: "/fleet", id: "fleet-link", text: "Fleet" }),
        ` · every VM that any collector stored in ClickHouse (${f.store})`));
    }).catch(() => {});
    testSel.addEventListener("change", () => { testSel.dataset.touched = "1"; });
    baseSel.addEventListener("change", () => { testSel.dataset.touched = "1"; });
    await poll();
    setInterval(poll, POLL_MS);
  }

  // ---------------------------------------------------------------- one session
  const VIEWS = [["flame", "Flame graph"], ["icicle", "Icicle"], ["sandwich", "Sandwich"], ["tree", "Top-down"],
    ["bottomup", "Bottom-up"], ["hot", "Hot methods"]];

  function readState() {
    const q = new URLSearchParams(location.search);
    const num = (v) => (v !== null && /^[0-9]+$/.test(v) ? Number(v) : null);
    const view = q.get("view");
    return {
      mode: q.get("mode") === "wall" ? "wall" : "cpu",
      from: num(q.get("from")), to: num(q.get("to")),
      threads: q.getAll("thread"), hideJvm: q.get("hidejvm") === "1",
      view: VIEWS.some(([v]) => v === view) ? view : "flame",
      zoom: q.get("zoom") ? q.get("zoom").split(";") : [],
      search: q.get("search") || "", method: q.get("method") || "",
    };
  }
  function writeState(s) {
    const q = new URLSearchParams();
    if (s.mode !== "cpu") q.set("mode", s.mode);
    if (s.from !== null) q.set("from", s.from);
    if (s.to !== null) q.set("to", s.to);
    for (const t of s.threads) q.append("thread", t);
    if (s.hideJvm) q.set("hidejvm", "1");
    if (s.view !== "flame") q.set("view", s.view);
    if (s.zoom.length) q.set("zoom", s.zoom.join(";"));
    if (s.search) q.set("search", s.search);
    if (s.method) q.set("method", s.method);
    const qs = q.toString();
    history.replaceState(null, "", location.pathname + (qs ? "?" + qs : ""));
  }

  // The threads a query names: the picked ones (less the JVM's when they are
  // hidden), or every program thread when only hiding; null: all threads.
  function threadNames(s, threads) {
    const jvm = new Set(threads.filter((t) => t.jvm).map((t) => t.name));
    if (s.threads.length) return s.threads.filter((t) => !(s.hideJvm && jvm.has(t)));
    if (s.hideJvm) return threads.filter((t) => !t.jvm).map((t) => t.name);
    return null;
  }

  async function sessionPage(id) {
    talmer.page = "session";
    const api = apiUrl(id);
    const s = readState();
    let data = { info: null, threads: [], timeline: [], stacks: [], tree: buildTree([]) };
    let drawn = {};
    let generation = 0;
    const expanded = new Set();

    const heading = el("h1", { text: id });
    const summary = el("div", { id: "summary" });
    const modeCpu = el("input", { type: "radio", name: "mode", id: "mode-cpu", value: "cpu" });
    const modeWall = el("input", { type: "radio", name: "mode", id: "mode-wall", value: "wall" });
    const search = el("input", { type: "search", id: "search", placeholder: "Search frames", value: s.search });
    const matchedText = el("span", { id: "matched" });
    const rangeText = el("span", { id: "range" });
    const clearRange = el("button", { id: "clear-range", text: "Whole session" });
    const resetZoom = el("button", { id: "reset", text: "Reset zoom" });
    const pprofLink = el("a", { id: "pprof", text: "pprof" });
    const tabs = el("span", { class: "tabs" }, ...VIEWS.map(([v, label]) => el("button", { "data-view": v, id: "tab-" + v, text: label })));
    const timeline = el("div", { id: "timeline" });
    const hideJvm = el("input", { type: "checkbox", id: "hide-jvm" });
    const threadList = el("div", { id: "threads" });
    const allThreads = el("button", { id: "all-threads", text: "All threads" });
    const side = el("div", { id: "side" }, el("label", {}, hideJvm, " hide JVM threads"), " ", allThreads, threadList);
    const view = el("div", { id: "view" });
    main.replaceChildren(heading, summary,
      el("div", { class: "bar" }, el("label", {}, modeCpu, " cpu (runnable threads)"), el("label", {}, modeWall, " wall (every thread)"),
        search, matchedText, resetZoom, pprofLink),
      el("div", { class: "bar" }, "Samples per second; drag to pick a range:", rangeText, clearRange),
      timeline, el("div", { class: "bar" }, tabs), el("div", { class: "layout" }, side, view));

    const changed = (refetch) => { writeState(s); refetch ? load() : render(); };
    modeCpu.onchange = modeWall.onchange = () => { s.mode = modeWall.checked ? "wall" : "cpu"; s.zoom = []; changed(true); };
    search.oninput = () => { s.search = search.value; changed(false); };
    clearRange.onclick = () => { s.from = s.to = null; changed(true); };
    resetZoom.onclick = () => { s.zoom = []; changed(false); };
    hideJvm.onchange = () => { s.hideJvm = hideJvm.checked; changed(true); };
    allThreads.onclick = () => { s.threads = []; changed(true); };
    tabs.onclick = (e) => { const v = e.target.dataset && e.target.dataset.view; if (v) { s.view = v; changed(false); } };

    // Range selection on the timeline.
    let dragFrom = null;
    const sel = el("div", { class: "sel" });
    const span = () => {
      const t = data.timeline;
      const t0 = t.length ? t[0].t : data.info ? Math.floor(data.info.started / 1000) * 1000 : 0;
      const t1 = t.length ? t[t.length - 1].t + 1000 : t0 + 1000;
      return [t0, t1];
    };
    const msAt = (x) => { const [t0, t1] = span(); return t0 + (x / Math.max(timeline.clientWidth, 1)) * (t1 - t0); };
    const xOf = (ms) => { const [t0, t1] = span(); return ((ms - t0) / (t1 - t0)) * timeline.clientWidth; };
    timeline.addEventListener("mousedown", (e) => {
      dragFrom = e.clientX - timeline.getBoundingClientRect().left;
      timeline.append(sel);
      Object.assign(sel.style, { left: dragFrom + "px", width: "0px" });
      e.preventDefault();
    });
    window.addEventListener("mousemove", (e) => {
      if (dragFrom === null) return;
      const x = e.clientX - timeline.getBoundingClientRect().left;
      Object.assign(sel.style, { left: Math.min(x, dragFrom) + "px", width: Math.abs(x - dragFrom) + "px" });
    });
    window.addEventListener("mouseup", (e) => {
      if (dragFrom === null) return;
      const x = e.clientX - timeline.getBoundingClientRect().left;
      const a = Math.min(x, dragFrom), b = Math.max(x, dragFrom);
      dragFrom = null;
      if (b - a < 3) { render(); return; }
      // Whole seconds, as the timeline counts them: from <= t < to.
      s.from = Math.floor(msAt(a) / 1000) * 1000;
      s.to = Math.max(Math.ceil(msAt(b) / 1000) * 1000, s.from + 1000);
      s.zoom = [];
      changed(true);
    });

    function filterParams(withRange, withThreads) {
      const p = [["mode", s.mode]];
      if (withRange && s.from !== null) p.push(["from", s.from]);
      if (withRange && s.to !== null) p.push(["to", s.to]);
      if (withThreads) for (const t of threadNames(s, data.threads) || []) p.push(["thread_name", t]);
      return p;
    }

    async function load() {
      const mine = ++generation;
      try {
        const info = await getJson(api);
        const threads = await getJson(api + "/threads", filterParams(true, false));
        data.threads = threads;
        const names = threadNames(s, threads);
        const none = names !== null && names.length === 0;
        const [tl, folded] = await Promise.all([
          none ? [] : getJson(api + "/timeline", filterParams(false, true)),
          none ? "" : get(api + "/folded", filterParams(true, true)),
        ]);
        if (mine !== generation) return;
        const stacks = parseFolded(folded);
        data = { info, threads, timeline: tl, stacks, tree: buildTree(stacks) };
        talmer.data = data;
        render();
      } catch (e) {
        if (mine === generation) showError(view, e);
      }
    }

    function renderTimeline() {
      const t = data.timeline;
      const max = Math.max(1, ...t.map((b) => b.samples));
      const [t0, t1] = span();
      const w = Math.max(timeline.clientWidth, 1);
      const bars = t.map((b) => el("div", {
        class: "tbar", "data-t": b.t,
        style: { left: xOf(b.t) + "px", width: Math.max((1000 / (t1 - t0)) * w - 1, 1) + "px", height: Math.max(2, (56 * b.samples) / max) + "px" },
      }));
      const kids = [...bars, el("span", { class: "axis", style: { left: "4px" }, text: fmtTime(t0) }),
        el("span", { class: "axis", style: { right: "4px" }, text: fmtTime(t1) })];
      if (s.from !== null || s.to !== null) {
        const a = s.from !== null ? xOf(s.from) : 0, b = s.to !== null ? xOf(s.to) : w;
        kids.push(Object.assign(sel, {}));
        Object.assign(sel.style, { left: Math.max(0, a) + "px", width: Math.max(0, Math.min(w, b) - Math.max(0, a)) + "px" });
      }
      timeline.replaceChildren(...kids);
      timeline.onmousemove = (e) => {
        if (dragFrom !== null) return;
        const ms = msAt(e.clientX - timeline.getBoundingClientRect().left);
        const b = t.find((x) => x.t <= ms && ms < x.t + 1000);
        tip(e, [fmtTime(ms), b ? `${b.samples} samples in this second` : "no samples"]);
      };
      timeline.onmouseleave = untip;
      rangeText.textContent = s.from !== null || s.to !== null
        ? ` ${fmtTime(s.from ?? t0)} to ${fmtTime(s.to ?? t1)} (${fmtDuration((s.to ?? t1) - (s.from ?? t0))})` : " whole session";
    }

    function renderThreads() {
      const picked = new Set(s.threads);
      const shown = data.threads.filter((t) => !(s.hideJvm && t.jvm));
      threadList.replaceChildren(...shown.map((t) => {
        const box = el("input", { type: "checkbox", checked: picked.has(t.name) || undefined, "data-name": t.name });
        box.onchange = () => {
          s.threads = box.checked ? [...s.threads, t.name] : s.threads.filter((x) => x !== t.name);
          changed(true);
        };
        return el("label", { class: "thread" + (t.jvm ? " jvm" : ""), title: t.name }, box, ` ${t.name} (${t.samples})`);
      }));
      if (!shown.length) threadList.replaceChildren(el("p", { class: "note", text: "No threads with samples." }));
    }

    function zoomTo(n) { s.zoom = pathOf(n); changed(false); }

    function renderFlame(inverted) {
      const chart = el("div", { class: "chart", id: "chart" });
      view.replaceChildren(chart);
      drawn = drawFlame(chart, data.tree, { inverted, zoom: s.zoom, search: s.search, onZoom: zoomTo });
    }

    function renderSandwich() {
      const methods = methodTable(data.stacks).sort((a, b) => b.self - a.self || b.total - a.total);
      if (!s.method && methods.length) s.method = methods[0].name;
      const picker = el("select", { id: "method" }, ...methods.map((m) => el("option", { value: m.name, text: `${m.name} (self ${m.self}, total ${m.total})` })));
      picker.value = s.method;
      picker.onchange = () => { s.method = picker.value; changed(false); };
      const callers = [], callees = [];
      for (const [frames, n] of data.stacks) {
        const i = frames.indexOf(s.method);
        if (i < 0) continue;
        callers.push([frames.slice(0, i).reverse(), n]);
        callees.push([frames.slice(i + 1), n]);
      }
      const up = el("div", { class: "chart", id: "callers" }), down = el("div", { class: "chart", id: "callees" });
      view.replaceChildren(el("div", { class: "sandwich" }, el("div", { class: "bar" }, "Method ", picker),
        el("h2", { text: "Callers (who calls it, outward up)" }), up, el("h2", { text: "Callees (what it calls)" }), down));
      const total = data.tree.total;
      const tipOf = (n) => [n.parent ? n.name : s.method, `${n.total} samples, ${pct(n.total, total)} of all`];
      drawn = drawFlame(up, buildTree(callers, s.method), { search: s.search, rootLabel: s.method, tip: tipOf });
      drawFlame(down, buildTree(callees, s.method), { inverted: true, search: s.search, rootLabel: s.method, tip: tipOf });
    }

    function renderTree(bottomUp) {
      const root = bottomUp ? buildTree(data.stacks.map(([f, n]) => [[...f].reverse(), n])) : data.tree;
      const total = root.total;
      const key = (n) => (bottomUp ? "b:" : "t:") + pathOf(n).join(";");
      if (![...expanded].some((k) => k.startsWith(bottomUp ? "b:" : "t:"))) {
        // Open the heavy path a few levels deep.
        for (let n = root, d = 0; n && d < 12; d++) {
          expanded.add(key(n));
          const next = sortedChildren(n)[0];
          n = next && next.total * 2 >= n.total ? next : null;
        }
      }
      const needle = s.search.toLowerCase();
      const rows = [];
      const walk = (n, depth) => {
        const open = expanded.has(key(n));
        const toggle = el("span", { class: "toggle", text: n.children.size ? (open ? "▾" : "▸") : "" });
        toggle.onclick = () => { open ? expanded.delete(key(n)) : expanded.add(key(n)); render(); };
        const name = el("td", { class: "name", style: { paddingLeft: depth * 14 + "px" } }, toggle, n.parent ? n.name : "all");
        if (needle && n.parent && n.name.toLowerCase().includes(needle)) name.style.background = "#f6d";
        rows.push(el("tr", {}, name, el("td", { class: "num", text: n.total }), el("td", { class: "num", text: pct(n.total, total) }),
          el("td", { class: "num", text: bottomUp ? "" : n.self }), el("td", { class: "num", text: bottomUp ? "" : pct(n.self, total) })));
        if (open && rows.length < 5000) for (const c of sortedChildren(n)) walk(c, depth + 1);
      };
      walk(root, 0);
      view.replaceChildren(el("table", { class: "list tree", id: "tree" },
        el("tr", {}, el("th", { text: bottomUp ? "Method, then its callers" : "Method, then its callees" }), el("th", { class: "num", text: "Total" }),
          el("th", { class: "num", text: "Total %" }), el("th", { class: "num", text: bottomUp ? "" : "Self" }), el("th", { class: "num", text: bottomUp ? "" : "Self %" })),
        ...rows));
      drawn = { frames: rows.length };
    }

    let hotSort = "self";
    function renderHot() {
      const total = data.tree.total;
      const needle = s.search.toLowerCase();
      const methods = methodTable(data.stacks).filter((m) => !needle || m.name.toLowerCase().includes(needle))
        .sort((a, b) => b[hotSort] - a[hotSort] || (a.name < b.name ? -1 : 1)).slice(0, 500);
      const th = (k, text) => el("th", { class: "num sort", text: text + (hotSort === k ? " ▾" : ""), onclick: () => { hotSort = k; render(); } });
      view.replaceChildren(el("table", { class: "list", id: "hot" },
        el("tr", {}, el("th", { text: "Method" }), th("self", "Self"), el("th", { class: "num", text: "Self %" }), th("total", "Total"), el("th", { class: "num", text: "Total %" })),
        ...methods.map((m) => el("tr", { class: "row", title: "Show callers and callees", onclick: () => { s.method = m.name; s.view = "sandwich"; changed(false); } },
          el("td", { class: "name", text: m.name }), el("td", { class: "num", text: m.self }), el("td", { class: "num", text: pct(m.self, total) }),
          el("td", { class: "num", text: m.total }), el("td", { class: "num", text: pct(m.total, total) })))));
      drawn = { frames: methods.length };
    }

    function render() {
      const info = data.info;
      if (info) {
        title.textContent = id;
        heading.textContent = `${id}${info.description ? " (" + info.description + ")" : ""}`;
        const duration = (info.last_unit || 0) - (info.first_unit || 0);
        summary.replaceChildren(
          el("span", { class: "state-" + info.state, text: info.state }),
          ` · mode ${s.mode === "wall" ? "wall: every thread with frames" : "cpu: runnable threads"}` +
          ` · interval ${info.interval_ms ? info.interval_ms + " ms" : "unknown"} · duration ${fmtDuration(duration)}` +
          ` · ${info.units} units · ${s.mode === "wall" ? info.wall_samples : info.samples} samples in the session, ${data.tree.total} shown` +
          (info.vm ? ` · ${info.vm}` : "") + (info.error ? ` · ${info.error}` : ""));
      }
      (s.mode === "wall" ? modeWall : modeCpu).checked = true;
      hideJvm.checked = s.hideJvm;
      if (search.value !== s.search) search.value = s.search;
      for (const b of tabs.children) b.classList.toggle("on", b.dataset.view === s.view);
      pprofLink.href = api + "/profile.pb.gz?" + new URLSearchParams(filterParams(true, true));
      renderTimeline();
      renderThreads();
      if (s.view === "flame" || s.view === "icicle") renderFlame(s.view === "icicle");
      else if (s.view === "sandwich") renderSandwich();
      else if (s.view === "tree" || s.view === "bottomup") renderTree(s.view === "bottomup");
      else renderHot();
      matchedText.textContent = s.search && drawn.matches !== undefined ? `matched ${pct(drawn.matched, data.tree.total)} (${drawn.matches} frames)` : "";
      talmer.renders++;
    }

    talmer.state = () => ({
      view: s.view, mode: s.mode, from: s.from, to: s.to, threads: [...s.threads], hideJvm: s.hideJvm, search: s.search,
      zoomed: drawn.zoomed ? drawn.zoomed.join(";") : null, frames: drawn.frames || 0, matches: drawn.matches || 0,
      rootSamples: data.tree.total, units: data.info ? data.info.units : 0, state: data.info ? data.info.state : null,
      names: [...document.querySelectorAll("#view .frame")].map((e) => e.textContent).filter((t) => t),
      threadNames: data.threads.map((t) => t.name), bars: data.timeline.length,
    });
    window.addEventListener("resize", () => render());
    await load();
    // Live: while the session grows (or its state changes), load again.
    setInterval(async () => {
      try {
        const info = await getJson(api);
        if (!data.info || info.units !== data.info.units || info.state !== data.info.state) load();
      } catch (e) { /* talmer gone; keep what is shown */ }
    }, POLL_MS);
  }

  // ---------------------------------------------------------------- diff
  async function diffPage() {
    talmer.page = "diff";
    title.textContent = "diff";
    const q = new URLSearchParams(location.search);
    const s = { base: q.get("base") || "", test: q.get("test") || "", mode: q.get("mode") === "wall" ? "wall" : "cpu",
      zoom: q.get("zoom") ? q.get("zoom").split(";") : [], search: q.get("search") || "", widthBy: q.get("width") === "base" ? "base" : "test" };
    let drawn = {};
    const baseSel = el("select", { id: "diff-base" }), testSel = el("select", { id: "diff-test" });
    const mode = el("select", { id: "diff-mode" }, el("option", { value: "cpu", text: "cpu" }), el("option", { value: "wall", text: "wall" }));
    const widthBy = el("select", { id: "diff-width" }, el("option", { value: "test", text: "widths from test" }), el("option", { value: "base", text: "widths from base" }));
    const search = el("input", { type: "search", id: "search", placeholder: "Search frames", value: s.search });
    const reset = el("button", { id: "reset", text: "Reset zoom" });
    const summary = el("div", { id: "summary" });
    const chart = el("div", { class: "chart", id: "chart" });
    main.replaceChildren(el("h1", { text: "Differential flame graph" }),
      el("div", { class: "bar" }, "Base ", baseSel, " test ", testSel, " mode ", mode, widthBy, search, reset),
      el("div", { class: "bar legend" }, el("span", { style: { background: "hsl(0, 85%, 60%)" }, text: "more in test" }),
        el("span", { style: { background: "hsl(220, 85%, 62%)" }, text: "less in test" }), el("span", { style: { background: "#ddd" }, text: "same share" })),
      summary, chart);
    let tree = buildTree([]);
    const save = () => {
      const p = new URLSearchParams([["base", s.base], ["test", s.test]]);
      if (s.mode !== "cpu") p.set("mode", s.mode);
      if (s.widthBy !== "test") p.set("width", s.widthBy);
      if (s.zoom.length) p.set("zoom", s.zoom.join(";"));
      if (s.search) p.set("search", s.search);
      history.replaceState(null, "", "/diff?" + p);
    };
    function draw() {
      const T = tree.total || 1, B = tree.base || 1;
      // Widths from one side: swap the counts for "base".
      const shown = s.widthBy === "base" ? swap(tree) : tree;
      drawn = drawFlame(chart, shown, {
        zoom: s.zoom, search: s.search, rootLabel: "all",
        onZoom: (n) => { s.zoom = pathOf(n); save(); draw(); },
        color: (n) => {
          const t = s.widthBy === "base" ? n.base : n.total, b = s.widthBy === "base" ? n.total : n.base;
          const d = t / T - b / B;
          const k = Math.min(1, Math.abs(d) / 0.05);
          return Math.abs(d) < 1e-9 ? "#ddd" : d > 0 ? `hsl(0, 85%, ${92 - 32 * k}%)` : `hsl(220, 85%, ${92 - 30 * k}%)`;
        },
        tip: (n) => {
          const t = s.widthBy === "base" ? n.base : n.total, b = s.widthBy === "base" ? n.total : n.base;
          const d = 100 * (t / T - b / B);
          return [n.parent ? n.name : "all", `base ${b} (${pct(b, B)}), test ${t} (${pct(t, T)})`, `change ${d >= 0 ? "+" : ""}${d.toFixed(2)} points`];
        },
      });
      summary.textContent = `base ${s.base}: ${tree.base} samples · test ${s.test}: ${tree.total} samples · ${s.mode}` +
        " · address suffixes of lambda and hidden classes removed, so two runs line up";
      talmer.renders++;
    }
    // A tree whose "total" is the base count, for widths from base.
    function swap(n, parent = null) {
      const m = { name: n.name, total: n.base, base: n.total, self: 0, children: new Map(), parent };
      for (const [k, c] of n.children) if (c.base > 0) m.children.set(k, swap(c, m));
      return m;
    }
    async function load() {
      save();
      if (!s.base || !s.test) { summary.textContent = "Pick two sessions."; return; }
      try {
        const text = await get("/api/diff", [["base", s.base], ["test", s.test], ["mode", s.mode]]);
        tree = buildTree(parseFolded(text, 2));
        talmer.data = { tree };
        draw();
      } catch (e) { showError(summary, e); chart.replaceChildren(); }
    }
    talmer.state = () => ({ base: s.base, test: s.test, mode: s.mode, frames: drawn.frames || 0, rootSamples: tree.total,
      baseSamples: tree.base, zoomed: drawn.zoomed ? drawn.zoomed.join(";") : null,
      colors: [...chart.querySelectorAll(".frame")].map((e) => e.style.backgroundColor) });
    try {
      const sessions = await getJson("/api/sessions");
      for (const sel of [baseSel, testSel]) sel.replaceChildren(...sessions.map((x) => el("option", { value: x.id, text: x.id })));
      if (!s.base && sessions.length > 1) s.base = sessions[1].id;
      if (!s.test && sessions.length) s.test = sessions[0].id;
    } catch (e) { showError(summary, e); }
    baseSel.value = s.base; testSel.value = s.test; mode.value = s.mode; widthBy.value = s.widthBy;
    baseSel.onchange = () => { s.base = baseSel.value; s.zoom = []; load(); };
    testSel.onchange = () => { s.test = testSel.value; s.zoom = []; load(); };
    mode.onchange = () => { s.mode = mode.value; s.zoom = []; load(); };
    widthBy.onchange = () => { s.widthBy = widthBy.value; s.zoom = []; save(); draw(); };
    search.oninput = () => { s.search = search.value; save(); draw(); };
    reset.onclick = () => { s.zoom = []; save(); draw(); };
    window.addEventListener("resize", draw);
    await load();
  }

  // ---------------------------------------------------------------- fleet
  // The profile of every VM that any collector stored in ClickHouse, as
  // `talmer query` writes it; the filters are that command's flags.
  async function fleetPage() {
    talmer.page = "fleet";
    title.textContent = "fleet";
    const FLEET_VIEWS = [["flame", "Flame graph"], ["icicle", "Icicle"], ["hot", "Hot methods"], ["summary", "Summary"]];
    const FIELDS = ["description", "pid", "from", "to", "top"];
    const q = new URLSearchParams(location.search);
    const s = { mode: q.get("mode") === "wall" ? "wall" : "cpu", lines: q.get("lines") === "1",
      view: FLEET_VIEWS.some(([v]) => v === q.get("view")) ? q.get("view") : "flame",
      zoom: q.get("zoom") ? q.get("zoom").split(";") : [], search: q.get("search") || "" };
    for (const f of FIELDS) s[f] = q.get(f);  // null: not given
    let data = null, drawn = {}, error = null, generation = 0;

    const status = await getJson("/api/fleet").catch((e) => ({ enabled: false, error: e.message }));
    if (!status.enabled) {
      main.replaceChildren(el("h1", { text: "Fleet" }), el("p", { class: "note", id: "fleet-off",
        text: "No fleet store: start talmer with --clickhouse URL to see the profile of every VM stored there." }));
      talmer.state = () => ({ enabled: false });
      return;
    }
    const inputs = {};
    const field = (name, label, placeholder, size) => {
      inputs[name] = el("input", { type: "text", id: "fleet-" + name, placeholder, size, value: s[name] ?? "" });
      return el("label", {}, label + " ", inputs[name]);
    };
    const mode = el("select", { id: "fleet-mode" }, el("option", { value: "cpu", text: "cpu (runnable threads)" }),
      el("option", { value: "wall", text: "wall (every thread)" }));
    const lines = el("input", { type: "checkbox", id: "fleet-lines" });
    const run = el("button", { id: "fleet-run", text: "Query" });
    const search = el("input", { type: "search", id: "search", placeholder: "Search frames", value: s.search });
    const matchedText = el("span", { id: "matched" });
    const resetZoom = el("button", { id: "reset", text: "Reset zoom" });
    const tabs = el("span", { class: "tabs" }, ...FLEET_VIEWS.map(([v, label]) => el("button", { "data-view": v, id: "tab-" + v, text: label })));
    const summary = el("div", { id: "summary" });
    const downloads = el("span", { id: "downloads" });
    const view = el("div", { id: "view" });
    main.replaceChildren(el("h1", { text: "Fleet" }),
      el("p", { class: "note", text: `Every VM that any collector stored in ClickHouse at ${status.store}, database ${status.database}; aggregated there.` }),
      el("form", { class: "bar", id: "fleet-form" }, field("description", "Description", "any", 16), field("pid", "PID", "any", 7),
        field("from", "From", "-1h, 2026-12-22T08:00:00Z", 22), field("to", "To", "now", 22), mode,
        el("label", {}, lines, " lines"), field("top", "Top", "20", 4), run),
      summary, el("div", { class: "bar" }, tabs, search, matchedText, resetZoom, downloads), view);

    function params(withTop) {
      const p = [["mode", s.mode]];
      for (const f of FIELDS) if (s[f] !== null && s[f] !== "" && (withTop || f !== "top")) p.push([f, s[f]]);
      if (s.lines) p.push(["lines", "1"]);
      return p;
    }
    function save() {
      const p = new URLSearchParams(params(true));
      if (s.mode === "cpu") p.delete("mode");
      if (s.view !== "flame") p.set("view", s.view);
      if (s.zoom.length) p.set("zoom", s.zoom.join(";"));
      if (s.search) p.set("search", s.search);
      const qs = p.toString();
      history.replaceState(null, "", "/fleet" + (qs ? "?" + qs : ""));
    }
    function render() {
      mode.value = s.mode;
      lines.checked = s.lines;
      for (const b of tabs.children) b.classList.toggle("on", b.dataset.view === s.view);
      const qs = new URLSearchParams(params(true)).toString();
      downloads.replaceChildren("Files: ", ...["profile.folded", "flamegraph.html", "summary.txt", "profile.pb.gz"]
        .flatMap((f, i) => [i ? " · " : "", el("a", { href: `/api/fleet/${f}?${qs}`, id: "file-" + f.replace(/\./g, "-"), text: f })]));
      drawn = {};
      matchedText.textContent = "";
      if (error) { showError(view, error); summary.textContent = ""; talmer.renders++; return; }
      if (!data) { view.replaceChildren(el("p", { class: "note", text: "Asking ClickHouse…" })); return; }
      const range = data.first !== null ? ` · ${fmtTime(data.first)} to ${fmtTime(data.last)} (${fmtDuration(data.last - data.first)})` : "";
      summary.textContent = `mode ${data.mode === "wall" ? "wall: every thread with frames" : "cpu: runnable threads"} · ` +
        `${data.status}${range} · ${data.rows} (thread, stack) rows aggregated in ClickHouse in ${data.query_ms} ms`;
      const total = data.tree.total;
      if (s.view === "flame" || s.view === "icicle") {
        const chart = el("div", { class: "chart", id: "chart" });
        view.replaceChildren(chart);
        drawn = drawFlame(chart, data.tree, { inverted: s.view === "icicle", zoom: s.zoom, search: s.search,
          onZoom: (n) => { s.zoom = pathOf(n); save(); render(); } });
      } else if (s.view === "hot") {
        const needle = s.search.toLowerCase();
        const methods = methodTable(data.stacks).filter((m) => !needle || m.name.toLowerCase().includes(needle))
          .sort((a, b) => b.self - a.self || b.total - a.total || (a.name < b.name ? -1 : 1)).slice(0, 500);
        view.replaceChildren(el("table", { class: "list", id: "hot" },
          el("tr", {}, el("th", { text: "Method" }), el("th", { class: "num", text: "Self" }), el("th", { class: "num", text: "Self %" }),
            el("th", { class: "num", text: "Total" }), el("th", { class: "num", text: "Total %" })),
          ...methods.map((m) => el("tr", {}, el("td", { class: "name", text: m.name }), el("td", { class: "num", text: m.self }),
            el("td", { class: "num", text: pct(m.self, total) }), el("td", { class: "num", text: m.total }), el("td", { class: "num", text: pct(m.total, total) })))));
        drawn = { frames: methods.length };
      } else {
        view.replaceChildren(el("pre", { id: "fleet-summary", text: data.summary }));
        drawn = { frames: data.summary ? 1 : 0 };
      }
      if (s.search && drawn.matches !== undefined) matchedText.textContent = `matched ${pct(drawn.matched, total)} (${drawn.matches} frames)`;
      talmer.renders++;
    }
    async function load() {
      const mine = ++generation;
      save();
      data = null;
      error = null;
      render();
      try {
        const r = await getJson("/api/fleet/profile", params(true));
        if (mine !== generation) return;
        const stacks = parseFolded(r.folded);
        data = Object.assign(r, { stacks, tree: buildTree(stacks) });
        talmer.data = data;
      } catch (e) {
        if (mine !== generation) return;
        error = e;
      }
      render();
    }
    document.getElementById("fleet-form").onsubmit = (e) => {
      e.preventDefault();
      for (const f of FIELDS) s[f] = inputs[f].value.trim() === "" ? null : inputs[f].value.trim();
      s.mode = mode.value;
      s.lines = lines.checked;
      s.zoom = [];
      load();
    };
    tabs.onclick = (e) => { const v = e.target.dataset && e.target.dataset.view; if (v) { s.view = v; save(); render(); } };
    search.oninput = () => { s.search = search.value; save(); render(); };
    resetZoom.onclick = () => { s.zoom = []; save(); render(); };
    window.addEventListener("resize", () => { if (data) render(); });
    talmer.state = () => ({
      enabled: true, loaded: !!data, error: error ? String(error.message || error) : null, mode: s.mode, lines: s.lines,
      view: s.view, search: s.search, zoomed: drawn.zoomed ? drawn.zoomed.join(";") : null, frames: drawn.frames || 0,
      matches: drawn.matches || 0, rootSamples: data ? data.tree.total : 0, samples: data ? data.samples : 0,
      vms: data ? data.vms : 0, summary: document.getElementById("summary").textContent,
      names: [...document.querySelectorAll("#view .frame")].map((e) => e.textContent).filter((t) => t),
      ...Object.fromEntries(FIELDS.map((f) => [f, s[f]])),
    });
    await load();
  }

  // ---------------------------------------------------------------- route
  const path = location.pathname;
  let run;
  if (path === "/") run = listPage();
  else if (path === "/diff") run = diffPage();
  else if (path === "/fleet") run = fleetPage();
  else if (path.startsWith("/sessions/")) run = sessionPage(decodeURIComponent(path.slice("/sessions/".length)));
  else run = Promise.resolve(main.replaceChildren(el("p", { class: "error", text: "No such page." })));
  talmer.ready = run.catch((e) => showError(main, e));
})();
