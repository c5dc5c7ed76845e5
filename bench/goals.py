#!/usr/bin/env python3
"""The performance goals, measured side by side in one run: agent memory in
hotspot mode (bench/orvik_bench_memory), throughput, the probe's stalls and
the thread-count sweep on a real JVM (bench/jvm_overhead.py), and talmer's
ingest and memory (bench/orvik_bench_ingest, fed the JVM's stream at refresh
1 ms from the same run). Prints every part's own report, then one table with
each goal, its figures and whether it was met; writes the report and a JSON
file of the figures beside the build.

The run is pinned (sched_setaffinity, like taskset) to the CPUs that were
least busy over a few seconds before it starts (--cpus), and the load on the
machine is reported: load averages, and how busy the CPUs outside the chosen
set were during each part (work of others only, since every process of the
run stays on the chosen set).

    python3 bench/goals.py                 # builds, then the full run (about half an hour)
    python3 bench/goals.py --rounds 3      # fewer JVM throughput rounds
    python3 bench/goals.py --quick         # short runs, a first look (a few minutes)"""

import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def log(text):
    print("goals: " + text, file=sys.stderr, flush=True)


def cpu_times():
    """{cpu: (busy, total)} jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+)\s+(.*)", line)
            if not m:
                continue
            v = [int(x) for x in m.group(2).split()]
            idle = v[3] + (v[4] if len(v) > 4 else 0)  # idle + iowait
            total = sum(v[:8])  # guest time is already counted in user
            out[int(m.group(1))] = (total - idle, total)
    return out


def busy_between(before, after, cpus):
    """Share of CPUS' time that was busy between two cpu_times() readings."""
    busy = sum(after[c][0] - before[c][0] for c in cpus)
    total = sum(after[c][1] - before[c][1] for c in cpus)
    return busy / total if total else 0.0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def choose_cpus(spec, allowed):
    """The CPUs to pin to: a list ("0-3,8"), "all", or the N least busy over
    3 s ("auto:N")."""
    if spec == "all":
        return sorted(allowed), {}
    m = re.match(r"auto:(\d+)$", spec)
    if not m:
        cpus = set()
        for part in spec.split(","):
            a, _, b = part.partition("-")
            cpus.update(range(int(a), int(b or a) + 1))
        if not cpus <= allowed:
            raise SystemExit("goals: --cpus names CPUs outside this process's set %s" % sorted(allowed))
        return sorted(cpus), {}
    n = min(int(m.group(1)), len(allowed))
    before = cpu_times()
    time.sleep(3)
    after = cpu_times()
    share = {c: busy_between(before, after, [c]) for c in allowed}
    return sorted(sorted(allowed, key=lambda c: (share[c], c))[:n]), share


def run_part(name, cmd, parts, cpus, others):
    """Runs one benchmark; returns its standard output. Records the part's
    duration and how busy the chosen and the other CPUs were meanwhile."""
    log("%s: %s" % (name, " ".join(cmd)))
    t0 = time.time()
    before, load0 = cpu_times(), loadavg()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    after, load1 = cpu_times(), loadavg()
    if proc.returncode != 0:
        raise SystemExit("goals: %s failed (exit %d)" % (name, proc.returncode))
    parts.append({"part": name, "seconds": time.time() - t0, "load_start": load0, "load_end": load1,
                  "busy_chosen": busy_between(before, after, cpus),
                  "busy_others": busy_between(before, after, others) if others else None})
    return proc.stdout


def table_rows(text, heading):
    """Rows (lists of cells) of the first markdown table after the line that
    starts with HEADING."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(heading):
            rows = []
            for row in lines[i + 1:]:
                if row.startswith("|"):
                    cells = [c.strip() for c in row.strip().strip("|").split("|")]
                    if not all(re.fullmatch(r"-*:?-+:?", c) for c in cells):
                        rows.append(cells)
                elif rows:
                    break
                elif row.startswith("#"):
                    break
            return rows[1:]  # without the header
    return []


def row_of(rows, first):
    for r in rows:
        if r[0].startswith(first):
            return r
    return None


def number(cell):
    m = re.match(r"-?[\d.]+", cell.replace(",", ""))
    return float(m.group(0)) if m else None


def memory_figures(text):
    rows = table_rows(text, "### Agent memory:")
    hot, plain = row_of(rows, "hotspot"), row_of(rows, "plain")
    return {"hotspot_bytes_per_method": number(hot[-1]) if hot else None,
            "plain_bytes_per_method": number(plain[-1]) if plain else None}


def ingest_figures(text):
    out = {}
    for key, heading in (("diverse", "### talmer ingest over loopback: diverse"),
                         ("jvm", "### talmer ingest over loopback: stream recorded from a real JVM"),
                         ("repetitive", "### talmer ingest over loopback: repetitive")):
        rows = table_rows(text, heading)
        taken, reports = row_of(rows, "talmer, input taken"), row_of(rows, "talmer, until its reports")
        if taken:
            out[key] = {"input_taken": number(taken[3]), "reports_written": number(reports[3]) if reports else None,
                        "peak_rss_mib": number(taken[4])}
        m = re.search(re.escape(heading) + r"[^\n]*?(\d+) distinct stacks", text)
        if m and key == "diverse":
            out[key]["distinct_stacks"] = int(m.group(1))
    rows = table_rows(text, "### talmer memory as one session grows")
    out["long"] = {r[0]: {"samples": number(r[2]), "peak_rss_mib": number(r[5])} for r in rows}
    return out


def fmt(x, digits=3):
    return "-" if x is None else "%.*f" % (digits, x)


def goal_table(fig, ncpus):
    """(markdown lines, [(goal, met)])."""
    th = fig.get("jvm", {}).get("throughput", {})
    sw = fig.get("jvm", {}).get("sweep", [])
    mem, ing = fig.get("memory", {}), fig.get("ingest", {})

    def sweep_row(n, mode, config):
        for r in sw:
            if r["threads"] == n and r["mode"] == mode and r["config"] == config:
                return r
        return None

    rows, verdicts = [], []

    def add(figure, orvik, recorder, goal, met):
        verdict = "-" if met is None else ("met" if met else "**missed**")
        rows.append("| %s | %s | %s | %s | %s |" % (figure, orvik, recorder, goal, verdict))
        verdicts.append((figure, met))

    o10, o1 = th.get("orvik 10 ms"), th.get("orvik 1 ms")
    r10, r1, none = th.get("flight recorder 10 ms"), th.get("flight recorder 1 ms"), th.get("none")

    # The median of the per-round ratios, with their middle half beside it: how far one round strays.
    def ratio(r):
        if not r:
            return fmt(None)
        q = r.get("ratio_quartiles")
        return fmt(r["ratio"]) + (" (middle half %.3f - %.3f)" % tuple(q) if q else "")

    add("throughput vs no profiler, refresh 10 ms", ratio(o10), ratio(r10), ">= 0.98",
        o10["ratio"] >= 0.98 if o10 else None)
    add("throughput vs no profiler, refresh 1 ms", ratio(o1), ratio(r1), ">= 0.95",
        o1["ratio"] >= 0.95 if o1 else None)
    if o10 and r10 and none:
        add("a probe thread's stalled time, 10 ms", "%.1f ms/s (none %.1f)" % (o10["stall_ms_per_s"],
                                                                             none["stall_ms_per_s"]),
            "%.1f ms/s" % r10["stall_ms_per_s"], "<= the recorder's", o10["stall_ms_per_s"] <= r10["stall_ms_per_s"])

    def window(n, mode, limit_ms, what):
        r = sweep_row(n, mode, "orvik 10 ms")
        if r is None or "window_median_ms" not in r:
            add("snapshot window, %s" % what, "not measured" if r else "-", "-", "< %g ms" % limit_ms, None)
            return
        add("snapshot window, %s" % what, "longest hold %.3f ms median (%.3f ms p99, %d snapshots); first suspend "
            "to last resume %.3f ms, whole span %.3f ms (medians)" % (
                r["window_median_ms"], r["window_p99_ms"], r["snapshots"], r["held_span_median_ms"],
                r["span_median_ms"]), "-", "< %g ms (longest hold)" % limit_ms, r["window_median_ms"] < limit_ms)

    window(100, "blocked", 0.5, "100 threads blocked in I/O")
    window(100, "busy", 5, "100 busy threads on %d cores" % ncpus)

    o, n_, rec = (sweep_row(500, "busy", c) for c in ("orvik 10 ms", "none", "flight recorder 10 ms"))

    def elapsed(r):
        if r is None:
            return "-"
        if not r.get("elapsed_s"):
            return "did not finish in %d s" % r["timeout_s"]
        return "%.1f s" % r["elapsed_s"]

    if o is not None:
        add("500 busy threads, a 10 s program", "%s (none %s)" % (elapsed(o), elapsed(n_)),
            "%s" % elapsed(rec) + (" (%.3f of none)" % rec["vs_none"] if rec and rec.get("vs_none") else ""),
            "within 10% of none", bool(o.get("finished") and o.get("vs_none") is not None and o["vs_none"] <= 1.10))

    # Thread starts: from the rounds of their own part where it ran, judged
    # like the throughput by the medians of per-round ratios to none.
    starts = fig.get("jvm_starts", {}).get("sweep") or []

    def start_row(n, mode, config):
        for r in starts:
            if r["threads"] == n and r["mode"] == mode and r["config"] == config:
                return r
        return sweep_row(n, mode, config)

    for n, mode in ((100, "busy"), (500, "blocked")):
        o, n_, rec = (start_row(n, mode, c) for c in ("orvik 10 ms", "none", "flight recorder 10 ms"))
        if not (o and n_ and o.get("start_median_ms") is not None and n_.get("start_median_ms") is not None):
            continue

        def st(r):
            if not r or r.get("start_median_ms") is None:
                return "-"
            text = "%.2f / %.2f ms" % (r["start_median_ms"], r["start_p99_ms"])
            if r.get("start_ratios"):
                text += "; %.2f / %.2f x none (median of %d per-round ratios)" % (
                    r["start_median_vs_none"], r["start_p99_vs_none"], len(r["start_ratios"]))
            return text

        if o.get("start_ratios"):
            met = o["start_median_vs_none"] <= 1.25 and o["start_p99_vs_none"] <= 1.25
        else:
            met = (o["start_median_ms"] <= 1.25 * n_["start_median_ms"]
                   and o["start_p99_ms"] <= 1.25 * n_["start_p99_ms"])
        add("thread start latency, median / p99, %d %s threads" % (n, mode),
            "%s (none %.2f / %.2f ms)" % (st(o), n_["start_median_ms"], n_["start_p99_ms"]), st(rec),
            "= none (within 25%)", met)

    d, j = ing.get("diverse"), ing.get("jvm")
    if d:
        add("talmer ingest vs a plain reader, %s distinct stacks" % format(d.get("distinct_stacks", 0), ","),
            "%.3f (%.3f until its reports are written)" % (d["input_taken"], d["reports_written"] or 0), "-",
            ">= 0.5 (taking the input)", d["input_taken"] >= 0.5)
    if j:
        add("talmer ingest, a real JVM stream at refresh 1", "%.3f (%.3f until its reports are written)"
            % (j["input_taken"], j["reports_written"] or 0), "-", ">= 0.5 (taking the input)",
            j["input_taken"] >= 0.5)
    long = ing.get("long", {})
    if all(k in long for k in ("1x", "4x", "16x")):
        rss = [long[k]["peak_rss_mib"] for k in ("1x", "4x", "16x")]
        add("talmer memory, one stream repeated 1x / 4x / 16x", "%.1f / %.1f / %.1f MiB" % tuple(rss), "-",
            "grows with distinct stacks, not with samples (16x <= 1.25 x 1x)", rss[2] <= 1.25 * rss[0])
    if mem.get("hotspot_bytes_per_method") is not None:
        add("agent memory in hotspot mode", "%.0f B/method" % mem["hotspot_bytes_per_method"], "-",
            "<= 200 B/method", mem["hotspot_bytes_per_method"] <= 200)

    head = ["| figure | orvik | flight recorder | goal | verdict |", "|---|---|---|---|---|"]
    return head + rows, verdicts


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"), help="build folder (default preset)")
    p.add_argument("--no-build", action="store_true", help="do not build the targets first")
    p.add_argument("--rounds", type=int, default=11, help="JVM throughput rounds (default: %(default)s)")
    p.add_argument("--quick", action="store_true", help="short runs: 1 round, shorter JVM and ingest runs")
    p.add_argument("--cpus", default="auto:10", help="CPUs to pin to: a list (0-3,8), all, or auto:N, the N "
                                                     "least busy (default: %(default)s)")
    p.add_argument("--collector-cpus", default="auto", help="CPUs for talmer while the JVM runs: a list, "
                   "\"auto\" (one more of the least busy, outside --cpus: a collector is mostly a machine of its "
                   "own) or \"same\" (with the JVM) (default: %(default)s)")
    p.add_argument("--start-rounds", type=int, default=9, help="alternated rounds of the two thread-start rows "
                   "(100 busy, 500 blocked threads), a part of their own (default: %(default)s; 0: take them from "
                   "the sweep's one round)")
    p.add_argument("--recorder-1ms", action="store_true", help="also the recorder at 1 ms in the throughput rounds")
    p.add_argument("--jdk", default="/usr/lib/jvm/java-17-openjdk-amd64")
    p.add_argument("--out", help="report file (default: BUILD/goals-report.md; figures beside it as .json)")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    out = args.out or os.path.join(build, "goals-report.md")

    if not args.no_build:
        log("building in " + build)
        targets = ["orvik", "talmer", "orvik_bench_memory", "orvik_bench_ingest"]
        if build == os.path.join(ROOT, "build", "default"):
            subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", "--preset", "default", "-j8", "--target"] + targets, cwd=ROOT,
                           check=True, stdout=subprocess.DEVNULL)
        else:
            subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", build, "-j8", "--target"] + targets, check=True,
                           stdout=subprocess.DEVNULL)

    allowed = os.sched_getaffinity(0)
    collector = []
    if args.collector_cpus == "auto" and args.cpus.startswith("auto:"):
        # The least busy N+1: the JVM gets N, talmer the one left over.
        n = int(args.cpus[5:])
        chosen, share = choose_cpus("auto:%d" % (n + 1), allowed)
        if len(chosen) > n:
            collector = [sorted(chosen, key=lambda c: (share[c], c))[-1]]
        cpus = sorted(set(chosen) - set(collector))
    else:
        cpus, share = choose_cpus(args.cpus, allowed)
        if args.collector_cpus not in ("auto", "same"):
            collector, _ = choose_cpus(args.collector_cpus, allowed)
            if set(collector) & set(cpus):
                raise SystemExit("goals: --collector-cpus overlaps --cpus")
    others = sorted(allowed - set(cpus) - set(collector))
    os.sched_setaffinity(0, cpus)  # every benchmark process inherits the set
    if share:
        log("CPU busy over 3 s: " + " ".join("%d:%.0f%%" % (c, 100 * share[c]) for c in sorted(share)))
    log("pinned to CPUs %s%s" % (",".join(map(str, cpus)),
                                 "; talmer beside the JVM on %s" % ",".join(map(str, collector)) if collector else ""))

    started = datetime.datetime.now(datetime.timezone.utc)
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    parts, fig, reports = [], {}, []
    json_path = os.path.splitext(out)[0] + ".json"
    stream = os.path.join(build, "goals-jvm-stream.txt")
    jvm_json = os.path.join(build, "goals-jvm.json")
    for f in (stream, jvm_json):
        if os.path.exists(f):
            os.remove(f)

    text = run_part("agent memory", [os.path.join(build, "bench", "orvik_bench_memory")], parts, cpus, others)
    reports.append(text)
    fig["memory"] = memory_figures(text)

    jvm = ["--rounds", "1" if args.quick else str(args.rounds), "--sweep"]
    if args.quick:
        jvm += ["--warmup", "1", "--seconds", "3", "--sweep-seconds", "3", "--sweep-timeout", "60"]
    if args.recorder_1ms:
        jvm += ["--recorder-refresh", "10,1"]
    text = run_part("JVM", [sys.executable, os.path.join(HERE, "jvm_overhead.py"), "--jdk", args.jdk,
                            "--agent", os.path.join(build, "liborvik.so"),
                            "--talmer", os.path.join(build, "talmer", "talmer"), "--save-stream", stream,
                            "--json", jvm_json] + jvm
                   + (["--collector-cpus", ",".join(map(str, collector))] if collector else []),
                   parts, cpus + collector, others)
    reports.append(text)
    with open(jvm_json) as f:
        fig["jvm"] = json.load(f)

    # A start's latency moves by a quarter from one run to the next with
    # where the scheduler puts the starting threads, so one round of each
    # configuration cannot tell 25 % apart.
    start_rounds = 1 if args.quick else args.start_rounds
    if start_rounds > 0:
        starts_json = os.path.join(build, "goals-jvm-starts.json")
        text = run_part("JVM thread starts", [sys.executable, os.path.join(HERE, "jvm_overhead.py"), "--jdk",
                                              args.jdk, "--agent", os.path.join(build, "liborvik.so"),
                                              "--talmer", os.path.join(build, "talmer", "talmer"), "--json",
                                              starts_json, "--no-throughput", "--sweep", "--sweep-rows",
                                              "100:busy,500:blocked", "--sweep-rounds", str(start_rounds),
                                              "--window", "off"]
                        + (["--sweep-seconds", "3", "--sweep-timeout", "60"] if args.quick else [])
                        + (["--collector-cpus", ",".join(map(str, collector))] if collector else []),
                        parts, cpus + collector, others)
        reports.append(text)
        with open(starts_json) as f:
            fig["jvm_starts"] = json.load(f)

    # About 1 GB per session for the repeated streams: a plain reader takes
    # 250 MB in about 0.1 s, and timings that short swing by a third with the
    # shared machine's load; five alternated runs, medians.
    ingest = ["--mb", "64", "--runs", "1", "--units", "200"] if args.quick else ["--mb", "1024", "--runs", "5",
                                                                                  "--units", "800"]
    if os.path.exists(stream) and os.path.getsize(stream) > 0:
        ingest += ["--stream", stream]
    text = run_part("talmer ingest", [os.path.join(build, "bench", "orvik_bench_ingest"),
                                      "--talmer", os.path.join(build, "talmer", "talmer")] + ingest,
                    parts, cpus, others)
    reports.append(text)
    fig["ingest"] = ingest_figures(text)

    table, verdicts = goal_table(fig, len(cpus))
    met = sum(1 for _, m in verdicts if m)
    judged = sum(1 for _, m in verdicts if m is not None)
    with open("/proc/cpuinfo") as f:
        model = re.search(r"model name\s*:\s*(.*)", f.read())
    lines = ["## Performance goals, run of %s" % started.strftime("%Y-%m-%d %H:%M UTC"), "",
             "Tree: %s%s. Machine: %d CPUs (%s); this run pinned to CPUs %s (the %d least busy over 3 s before it "
             "started)." % (commit, " (with local changes)" if dirty else "", len(allowed),
                            model.group(1) if model else "?", ",".join(map(str, cpus)), len(cpus))
             + (" talmer ran on CPU %s while the JVM ran (outside the JVM's, as on a collector machine of its own); "
                "its ingest benchmark ran on the chosen CPUs." % ",".join(map(str, collector)) if collector else ""),
             "",
             "| part | minutes | load average at start / end | chosen CPUs busy | other CPUs busy (others' work) |",
             "|---|---:|---|---:|---:|"]
    for pt in parts:
        lines.append("| %s | %.1f | %s / %s | %.0f%% | %s |" % (
            pt["part"], pt["seconds"] / 60, pt["load_start"], pt["load_end"], 100 * pt["busy_chosen"],
            "-" if pt["busy_others"] is None else "%.0f%%" % (100 * pt["busy_others"])))
    lines += ["", "### Goals (%d of %d met)" % (met, judged), ""] + table
    report = "\n".join(lines) + "\n\n" + "\n".join(r.strip("\n") + "\n" for r in reports)
    print(report)
    with open(out, "w") as f:
        f.write(report)
    fig["parts"], fig["cpus"], fig["collector_cpus"], fig["tree"] = parts, cpus, collector, commit
    with open(json_path, "w") as f:
        json.dump(fig, f, indent=1)
    log("report written to %s, figures to %s" % (out, json_path))
    if os.path.exists(stream):
        os.remove(stream)


if __name__ == "__main__":
    main()
