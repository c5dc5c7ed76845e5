#!/usr/bin/env python3
"""Overhead on a real JVM: orvik (through the JVMTI bridge, streaming to
talmer) beside no profiler and the JDK's flight recorder.

Throughput: OverheadWorkload (bench/java) runs 8 threads of hashing, sorting,
String.format and allocation on a 2 GB heap, touched before main starts
(-XX:+AlwaysPreTouch; --no-pretouch leaves it out), a warm-up (8 s) and then
a measured window (12 s), with a probe thread that adds up the time it was
held (stalled ms per second). The pre-touch and the warm-up keep first page
faults on the heap and the JIT's last compilations out of the measured
window: in quiet stretches of the benchmark machine, runs without a
profiler differed by 5.2 % (SD) without them and by 2.5 % with them, while
the profiler's cost is a few per cent. Configurations: no profiler, orvik
at refresh 10 and 1 ms, the recorder at 10 ms (--refresh,
--recorder-refresh). One run of each configuration per round, the order
rotating from round to round; each run is compared with the run without a
profiler of the same round, and the table shows medians of those per-round
ratios.

Thread-count sweep (--sweep): 1, 10, 100 and 500 threads, either blocked in a
socket read or busy with a fixed amount of work, with no profiler, orvik and
the recorder: elapsed time, the latency of a thread start (Thread.start() to
the thread's first statement), the probe's stalled time and, for orvik, per
snapshot: the longest any one thread was held (its SuspendThread to its
ResumeThread), the time from the first SuspendThread to the last
ResumeThread, and the span (DisableGC to EnableGC: every stack taken and the
message built), timed by kernel uprobes on the
agent's take_snapshot and the bridge's table functions (needs root and a
mounted tracefs; --window). Each probe hit costs a few microseconds (3 per
snapshot, 2 per thread held); that cost, measured on a small program before
the sweep, is taken off for the hits inside a window.

--json FILE writes every figure for the goals table (bench/goals.py)."""

import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def log(text):
    print("jvm: " + text, file=sys.stderr, flush=True)


class Timeout(Exception):
    pass


def run_timed(cmd, stdout_path, timeout):
    """Runs CMD to completion; returns (stdout text, CPU seconds of the child).
    Raises Timeout when it runs longer than TIMEOUT seconds (it is killed)."""
    with open(stdout_path, "wb") as out, open(stdout_path + ".err", "wb") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            if time.time() > deadline:
                proc.kill()
                os.wait4(proc.pid, 0)
                raise Timeout()
            time.sleep(0.05)
        proc.returncode = os.waitstatus_to_exitcode(status)
    with open(stdout_path, "r", errors="replace") as f:
        text = f.read()
    if proc.returncode != 0:
        with open(stdout_path + ".err", "r", errors="replace") as f:
            raise RuntimeError("%s exited with %d: %s" % (cmd[0], proc.returncode, f.read()[-2000:]))
    return text, usage.ru_utime + usage.ru_stime


def figures(text):
    """The workload's key=value figures as floats (the checksum as text)."""
    out = {}
    for k, v in re.findall(r"(\w+)=(\S+)", text):
        try:
            out[k] = float(v)
        except ValueError:
            out[k] = v
    if not out:
        raise RuntimeError("the workload printed no figures: " + text[-500:])
    return out


class Talmer:
    """talmer on 127.0.0.1, a kernel-chosen port, for one JVM run; on CPUS
    when given (a collector is mostly a machine of its own), else on this
    process's."""

    def __init__(self, program, out_dir, cpus=None):
        self.out_dir = out_dir
        self.err_path = os.path.join(out_dir, "talmer.err")
        self.err = open(self.err_path, "wb")
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen([program, "--port", "0", "--out", os.path.join(out_dir, "sessions")],
                                     stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL,
                                     preexec_fn=pin)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        m = re.match(r"listening on (127\.0\.0\.1):(\d+)$", line)
        if not m:
            self.stop()
            raise RuntimeError("talmer said: " + line)
        self.port = int(m.group(2))

    def session_end(self, timeout=60):
        """The samples of the session's end line (waits for it)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(self.err_path, "r", errors="replace") as f:
                text = f.read()
            m = re.search(r" ended[^\n]*?: (\d+) units, (\d+) samples, (\d+) bytes", text)
            if m:
                return int(m.group(2))
            time.sleep(0.02)
        raise RuntimeError("talmer logged no session end")

    def stream_file(self):
        found = glob.glob(os.path.join(self.out_dir, "sessions", "*", "stream.txt"))
        return found[0] if found else None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


class WindowProbe:
    """Times every snapshot of liborvik.so with uprobes on the agent's
    take_snapshot and the bridge's table functions, at their entries: each
    thread's hold (SuspendThread to ResumeThread), the first suspend to the
    last resume, and the span from DisableGC (after the thread registry was
    copied) to EnableGC (every stack taken and the message built).
    take_snapshot's entry tells a snapshot's pair from the one around a later
    request for class events. Events go to a tracing instance of our own, so
    nothing else's tracing changes."""

    TRACEFS = "/sys/kernel/tracing"
    PROBES = (("snap_arm", "orvik::take_snapshot("),  # a prefix: the parameters follow
              ("snap_begin", "orvik::bridge::(anonymous namespace)::disable_gc()"),
              ("snap_end", "orvik::bridge::(anonymous namespace)::enable_gc()"),
              ("snap_suspend", "orvik::bridge::suspend_thread(JNIEnv_*)"),
              ("snap_resume", "orvik::bridge::resume_thread(JNIEnv_*)"))

    def __init__(self, lib):
        self.group = "orvikbench%d" % os.getpid()
        self.instance = os.path.join(self.TRACEFS, "instances", self.group)
        self.events = []
        lib = os.path.realpath(lib)
        offsets = self._offsets(lib)
        if not os.path.isdir(os.path.join(self.TRACEFS, "instances")):
            raise RuntimeError("no tracefs at %s (mount -t tracefs nodev %s)" % (self.TRACEFS, self.TRACEFS))
        for name, sym in self.PROBES:
            self._append_event("p:%s/%s %s:0x%x\n" % (self.group, name, lib, offsets[sym]))
            self.events.append(name)
        os.makedirs(self.instance, exist_ok=True)
        self._write("trace_clock", "mono")
        self._write("buffer_size_kb", "16384")
        self.trap_us = self._trap_cost()

    def _trap_cost(self):
        """Microseconds one probe hit adds on this machine: a small program's
        call timed with and without a probe on the called function (needs a C
        compiler; 0, so nothing is taken off, without one)."""
        work = tempfile.mkdtemp(prefix="orvik-trap-")
        name = "trap"
        try:
            src = os.path.join(work, "t.c")
            exe = os.path.join(work, "t")
            with open(src, "w") as f:
                f.write("#include <stdio.h>\n#include <time.h>\n"
                        "__attribute__((noinline)) void probed(void) { __asm__ volatile(\"\"); }\n"
                        "int main(void) { struct timespec a, b; double best = 1e9;\n"
                        "  for (int r = 0; r < 5; r++) { clock_gettime(CLOCK_MONOTONIC, &a);\n"
                        "    for (int i = 0; i < 20000; i++) probed();\n"
                        "    clock_gettime(CLOCK_MONOTONIC, &b);\n"
                        "    double us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 20000 / 1e3;\n"
                        "    if (us < best) best = us; }\n"
                        "  printf(\"%f\\n\", best); return 0; }\n")
            subprocess.run(["cc", "-O2", "-o", exe, src], check=True, capture_output=True)
            offset = None
            for line in subprocess.run(["nm", exe], capture_output=True, text=True, check=True).stdout.splitlines():
                if line.endswith(" probed"):
                    addr = int(line.split()[0], 16)
            for line in subprocess.run(["readelf", "-lW", exe], capture_output=True, text=True,
                                       check=True).stdout.splitlines():
                f = line.split()
                if f and f[0] == "LOAD" and int(f[2], 16) <= addr < int(f[2], 16) + int(f[5], 16):
                    offset = addr - int(f[2], 16) + int(f[1], 16)
            plain = float(subprocess.run([exe], capture_output=True, text=True, check=True).stdout)
            self._append_event("p:%s/%s %s:0x%x\n" % (self.group, name, exe, offset))
            try:
                self._write(os.path.join("events", self.group, name, "enable"), "1")
                probed = float(subprocess.run([exe], capture_output=True, text=True, check=True).stdout)
                self._write(os.path.join("events", self.group, name, "enable"), "0")
            finally:
                self._append_event("-:%s/%s\n" % (self.group, name))
            return max(0.0, probed - plain)
        except (OSError, subprocess.CalledProcessError, ValueError, TypeError):
            return 0.0
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _offsets(self, lib):
        """File offsets of the probed functions (uprobes take file offsets)."""
        syms = {}
        for line in subprocess.run(["nm", "-C", lib], capture_output=True, text=True, check=True).stdout.splitlines():
            parts = line.split(" ", 2)
            if len(parts) != 3:
                continue
            for _, sym in self.PROBES:
                if parts[2] == sym or (sym.endswith("(") and parts[2].startswith(sym) and parts[2].endswith(")")):
                    syms[sym] = int(parts[0], 16)  # not a [clone .cold] part
        missing = [sym for _, sym in self.PROBES if sym not in syms]
        if missing:
            raise RuntimeError("%s lacks the symbols %s" % (lib, ", ".join(missing)))
        loads = []
        for line in subprocess.run(["readelf", "-lW", lib], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            f = line.split()
            if f and f[0] == "LOAD":
                loads.append((int(f[2], 16), int(f[1], 16), int(f[5], 16)))  # vaddr, offset, memsz
        out = {}
        for sym, addr in syms.items():
            for vaddr, offset, size in loads:
                if vaddr <= addr < vaddr + size:
                    out[sym] = addr - vaddr + offset
        if len(out) != len(self.PROBES):
            raise RuntimeError("cannot place the probes in " + lib)
        return out

    def _append_event(self, line):
        # Not open(..., "a"): tracefs refuses the seek to the end it makes.
        fd = os.open(os.path.join(self.TRACEFS, "uprobe_events"), os.O_WRONLY | os.O_APPEND)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    def _write(self, name, text):
        with open(os.path.join(self.instance, name), "w") as f:
            f.write(text)

    def start(self):
        self._write("trace", "")
        self._write(os.path.join("events", self.group, "enable"), "1")

    def stop(self):
        """Per snapshot since start(), in microseconds: (longest hold, first
        suspend to last resume, span); (None, None, None) when the trace lost
        events. A hold is one thread's SuspendThread to its ResumeThread
        (paired last in, first out, which fits both one thread at a time and
        a group resumed in reverse); each figure is less the probe hits
        inside it."""
        self._write(os.path.join("events", self.group, "enable"), "0")
        state = {}  # tid: the snapshot being followed on that thread
        holds, held_spans, spans = [], [], []
        lost = False
        trap = self.trap_us
        with open(os.path.join(self.instance, "trace")) as f:
            for line in f:
                if "LOST" in line and "EVENTS" in line:
                    lost = True
                m = re.search(r"-(\d+)\s+\[\d+\].*?\s(\d+\.\d+): snap_(\w+):", line)
                if not m:
                    continue
                tid, t, what = m.group(1), float(m.group(2)) * 1e6, m.group(3)
                s = state.get(tid)
                if what == "arm":
                    state[tid] = {"armed": True}
                elif s is None:
                    continue
                elif what == "begin":
                    if s.get("armed"):
                        state[tid] = {"begin": t, "hits": 0, "open": [], "longest": 0.0, "first": None,
                                      "last": None}
                elif "begin" not in s:
                    continue
                elif what == "suspend":
                    s["open"].append((t, s["hits"]))
                    if s["first"] is None:
                        s["first"] = (t, s["hits"])
                    s["hits"] += 1
                elif what == "resume":
                    if s["open"]:
                        t0, i0 = s["open"].pop()
                        s["longest"] = max(s["longest"], t - t0 - (s["hits"] - i0) * trap)
                        s["last"] = (t, s["hits"])
                    s["hits"] += 1
                elif what == "end":
                    spans.append(max(0.0, t - s["begin"] - (s["hits"] + 1) * trap))
                    holds.append(max(0.0, s["longest"]))
                    if s["first"] and s["last"]:
                        held_spans.append(max(0.0, s["last"][0] - s["first"][0] - (s["last"][1] - s["first"][1]) * trap))
                    else:
                        held_spans.append(0.0)
                    del state[tid]
        return (None, None, None) if lost else (holds, held_spans, spans)

    def close(self):
        try:
            self._write(os.path.join("events", self.group, "enable"), "0")
        except OSError:
            pass
        try:
            os.rmdir(self.instance)
        except OSError:
            pass
        for name in self.events:
            try:
                self._append_event("-:%s/%s\n" % (self.group, name))
            except OSError:
                pass


def cpu_list(text):
    """CPUs from a list such as "0-3,8"."""
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return sorted(cpus)


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def jfr_samples(jfr_tool, path):
    text = subprocess.run([jfr_tool, "summary", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*jdk\.ExecutionSample\s+(\d+)", text, re.M)
    return int(m.group(1)) if m else 0


class Runner:
    def __init__(self, args, work, classes):
        self.args = args
        self.work = work
        self.classes = classes
        self.java = os.path.join(args.jdk, "bin", "java")
        self.jfr = os.path.join(args.jdk, "bin", "jfr")
        self.count = 0
        self.window = None  # a WindowProbe: orvik runs also get their snapshot windows

    def run(self, config, workload, jvm_flags, timeout, save_stream=None):
        """One JVM run of WORKLOAD under CONFIG ("none", "orvik R", "recorder
        R"). Returns (figures, CPU s, samples), or None after a timeout. With
        a window probe, an orvik run's figures also get "windows" (the
        longest hold), "held_spans" and "spans" (µs, one each per snapshot;
        None when the trace lost events)."""
        self.count += 1
        run_dir = os.path.join(self.work, "run-%d" % self.count)
        os.makedirs(run_dir)
        out = os.path.join(run_dir, "out.txt")
        cmd = [self.java] + jvm_flags + ["-cp", self.classes, "OverheadWorkload"] + workload
        kind, _, period = config.partition(" ")
        samples = 0
        try:
            if kind == "none":
                text, cpu = run_timed(cmd, out, timeout)
            elif kind == "orvik":
                talmer = Talmer(self.args.talmer, run_dir, self.args.collector_cpus)
                try:
                    opts = "server=127.0.0.1,port=%d,refresh=%s" % (talmer.port, period)
                    cmd.insert(1, "-agentpath:%s=%s" % (self.args.agent, opts))
                    if self.window:
                        self.window.start()
                    try:
                        text, cpu = run_timed(cmd, out, timeout)
                    except Timeout:
                        return None
                    finally:
                        windows = self.window.stop() if self.window else None
                    samples = talmer.session_end()
                    if save_stream and talmer.stream_file():
                        shutil.copyfile(talmer.stream_file(), save_stream)
                finally:
                    talmer.stop()
            else:
                rec = os.path.join(run_dir, "rec.jfr")
                cmd.insert(1, "-XX:StartFlightRecording=filename=%s,settings=profile,"
                              "jdk.ExecutionSample#period=%sms" % (rec, period))
                text, cpu = run_timed(cmd, out, timeout)
                samples = jfr_samples(self.jfr, rec)
        except Timeout:
            return None
        finally:
            if not self.args.keep:
                shutil.rmtree(run_dir, ignore_errors=True)
        f = figures(text)
        if kind == "orvik" and self.window:
            f["windows"], f["held_spans"], f["spans"] = windows
        return f, cpu, samples


def label(config):
    kind, _, period = config.partition(" ")
    if kind == "none":
        return "none"
    return "%s %s ms" % ("orvik" if kind == "orvik" else "flight recorder", period)


def throughput(runner, args):
    configs = ["none"] + ["orvik %s" % r for r in args.refresh] + ["recorder %s" % r for r in args.recorder_refresh]
    results = {c: [] for c in configs}
    workload = ["throughput", str(args.threads), str(args.warmup), str(args.seconds)]
    flags = ["-Xms%s" % args.heap, "-Xmx%s" % args.heap] + ([] if args.no_pretouch else ["-XX:+AlwaysPreTouch"])
    timeout = (args.warmup + args.seconds) * 4 + 60
    for r in range(args.rounds):
        order = configs[r % len(configs):] + configs[:r % len(configs)]
        for c in order:
            save = args.save_stream if (c == "orvik %s" % args.refresh[-1] and r == args.rounds - 1) else None
            res = runner.run(c, workload, flags, timeout, save)
            if res is None:
                raise RuntimeError("%s did not finish within %d s" % (label(c), timeout))
            results[c].append(res)
            f, cpu, samples = res
            log("round %d/%d %-22s %8.1f ops/s  stall %7.2f ms/s  %6.2f s CPU  %6d samples"
                % (r + 1, args.rounds, label(c), f["ops_per_s"], f["stall_ms_per_s"], cpu, samples))

    base = results["none"]
    print("\n### Throughput on a real JVM (JDK %s; %d threads of hashing, sorting, String.format and allocation, "
          "heap %s%s, %g s warm-up, %g s measured; %d round(s) in rotating order, medians of per-round ratios)\n"
          % (os.path.basename(args.jdk.rstrip("/")), args.threads, args.heap,
             "" if args.no_pretouch else " pre-touched", args.warmup, args.seconds, args.rounds))
    if args.collector_cpus:
        print("talmer, the collector, ran on CPU(s) %s, outside the JVM's.\n" % ",".join(map(str, args.collector_cpus)))
    print("| configuration | ops/s | throughput vs none | probe stalled ms/s | probe hold median / p99 µs "
          "| CPU s | samples/s |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    out = {}
    for c in configs:
        runs = results[c]
        ops = statistics.median(x[0]["ops_per_s"] for x in runs)
        stall = statistics.median(x[0]["stall_ms_per_s"] for x in runs)
        cpu = statistics.median(x[1] for x in runs)
        hold = "%.0f / %.0f" % (statistics.median(x[0]["stall_median_us"] for x in runs),
                                statistics.median(x[0]["stall_p99_us"] for x in runs))
        out[label(c)] = {"ops_per_s": ops, "stall_ms_per_s": stall, "cpu_s": cpu,
                         "ratios": [x[0]["ops_per_s"] / b[0]["ops_per_s"] for x, b in zip(runs, base)]}
        if c == "none":
            print("| none | %.1f | 1.000 | %.2f | %s | %.2f | - |" % (ops, stall, hold, cpu))
            continue
        ratio = statistics.median(out[label(c)]["ratios"])
        out[label(c)]["ratio"] = ratio
        rate = statistics.median(x[2] / (args.warmup + args.seconds) for x in runs)
        out[label(c)]["samples_per_s"] = rate
        print("| %s | %.1f | %.3f | %.2f | %s | %.2f | %.0f |" % (label(c), ops, ratio, stall, hold, cpu, rate))
    print("\nper round (ops/s, stalled ms/s):")
    for c in configs:
        print("  %-22s %s" % (label(c), "  ".join("%.0f/%.1f" % (x[0]["ops_per_s"], x[0]["stall_ms_per_s"])
                                                  for x in results[c])))
    # How far one run strays from the next without a profiler, and the middle half of each configuration's
    # per-round ratios: a median ratio this close to its goal is only met or missed beyond these.
    if len(base) > 1:
        ops = [x[0]["ops_per_s"] for x in base]
        print("\nrun to run: none's ops/s SD %.1f %% of its mean" % (100 * statistics.stdev(ops) / statistics.mean(ops)))
    if len(base) > 3:
        for c in configs[1:]:
            q = statistics.quantiles(out[label(c)]["ratios"], n=4)
            out[label(c)]["ratio_quartiles"] = [q[0], q[2]]
            print("  %-22s per-round ratios, middle half %.3f - %.3f" % (label(c), q[0], q[2]))
    sys.stdout.flush()
    return out


def sweep(runner, args):
    configs = [c for c in ("none", "orvik %s" % args.refresh[0], "recorder %s" % args.recorder_refresh[0])
               if c.split(" ")[0] in args.sweep_configs]
    print("\n### Thread-count sweep (JDK %s; blocked: threads in a socket read for %g s; busy: threads sharing "
          "work sized to %g s of this machine's processors; %d round(s), medians)\n"
          % (os.path.basename(args.jdk.rstrip("/")), args.sweep_seconds, args.sweep_seconds, args.sweep_rounds))
    if args.collector_cpus:
        print("talmer, the collector, ran on CPU(s) %s, outside the JVM's.\n" % ",".join(map(str, args.collector_cpus)))
    if runner.window:
        print("Snapshot windows less %.1f µs per probe hit inside them (the probes' cost, measured on a small "
              "program before the sweep).\n" % runner.window.trap_us)
    print("| threads | mode | configuration | elapsed s | vs none | thread start median / p99 ms "
          "| probe stalled ms/s | probe hold median / p99 ms | snapshot: longest hold median / p99 ms "
          "| first suspend to last resume median / p99 ms | span median / p99 ms |")
    print("|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    out = []
    for n, mode in args.sweep_rows:
        workload = ["sweep", mode, str(n), str(args.sweep_seconds)]
        timeout = args.sweep_timeout
        results = {c: [] for c in configs}
        for r in range(args.sweep_rounds):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for c in order:
                res = runner.run(c, workload, [], timeout)
                results[c].append(res)
                if res is None:
                    log("sweep %s %d %-22s did not finish within %d s" % (mode, n, label(c), timeout))
                else:
                    f = res[0]
                    log("sweep %s %d %-22s %7.2f s  start %6.2f / %6.2f ms  stall %7.2f ms/s"
                        % (mode, n, label(c), f["elapsed_ms"] / 1e3, f["start_median_us"] / 1e3,
                           f["start_p99_us"] / 1e3, f["stall_ms_per_s"]))
        base = results["none"]
        for c in configs:
            row = {"threads": n, "mode": mode, "config": label(c), "finished": False, "timeout_s": timeout}
            out.append(row)
            done = [x for x in results[c] if x is not None]
            if not done:
                print("| %d | %s | %s | did not finish in %d s | - | - | - | - | - | - | - |"
                      % (n, mode, label(c), timeout))
                continue
            med = lambda key: statistics.median(x[0][key] for x in done)
            ratios = [x[0]["elapsed_ms"] / b[0]["elapsed_ms"] for x, b in zip(results[c], base)
                      if x is not None and b is not None]
            vs = "-" if c == "none" or not ratios else "%.3f" % statistics.median(ratios)
            window = held = span = "-"
            if any("windows" in x[0] and x[0]["windows"] is None for x in done):
                window = held = span = "events lost"
                row["window_lost"] = True
            windows = [w for x in done for w in (x[0].get("windows") or [])]
            spans = [w for x in done for w in (x[0].get("spans") or [])]
            held_spans = [w for x in done for w in (x[0].get("held_spans") or [])]
            if windows and window == "-":
                row["window_median_ms"] = statistics.median(windows) / 1e3
                row["window_p99_ms"] = percentile(windows, 0.99) / 1e3
                row["span_median_ms"] = statistics.median(spans) / 1e3
                row["span_p99_ms"] = percentile(spans, 0.99) / 1e3
                row["held_span_median_ms"] = statistics.median(held_spans) / 1e3
                row["held_span_p99_ms"] = percentile(held_spans, 0.99) / 1e3
                held = "%.3f / %.3f" % (row["held_span_median_ms"], row["held_span_p99_ms"])
                row["snapshots"] = len(windows)
                row["probe_hit_us"] = runner.window.trap_us
                window = "%.3f / %.3f" % (row["window_median_ms"], row["window_p99_ms"])
                span = "%.3f / %.3f" % (row["span_median_ms"], row["span_p99_ms"])
            row.update(finished=len(done) == len(results[c]), elapsed_s=med("elapsed_ms") / 1e3,
                       start_median_ms=med("start_median_us") / 1e3, start_p99_ms=med("start_p99_us") / 1e3,
                       stall_ms_per_s=med("stall_ms_per_s"))
            if c != "none" and ratios:
                row["vs_none"] = statistics.median(ratios)
            # Thread starts against none's in the same round: from run to
            # run a start's latency moves with where the scheduler puts the
            # two threads (waking an idle processor of a virtual machine
            # costs tens of µs), so rounds are compared pairwise, as the
            # throughput is.
            pairs = [(x[0]["start_median_us"] / b[0]["start_median_us"],
                      x[0]["start_p99_us"] / b[0]["start_p99_us"]) for x, b in zip(results[c], base)
                     if x is not None and b is not None and b[0]["start_median_us"] > 0
                     and b[0]["start_p99_us"] > 0]
            if c != "none" and pairs:
                row["start_ratios"] = pairs
                row["start_median_vs_none"] = statistics.median(m for m, _ in pairs)
                row["start_p99_vs_none"] = statistics.median(p for _, p in pairs)
                log("sweep %s %d %-22s thread start vs none, per round: %s" % (
                    mode, n, label(c), "  ".join("%.2f/%.2f" % pr for pr in pairs)))
            print("| %d | %s | %s | %.2f | %s | %.2f / %.2f | %.2f | %.2f / %.2f | %s | %s | %s |"
                  % (n, mode, label(c), med("elapsed_ms") / 1e3, vs, med("start_median_us") / 1e3,
                     med("start_p99_us") / 1e3, med("stall_ms_per_s"), med("stall_median_us") / 1e3,
                     med("stall_p99_us") / 1e3, window, held, span))
        sys.stdout.flush()
    paired = [r for r in out if r.get("start_ratios")]
    if paired:
        print("\nThread start against none's in the same round (median ratio / p99 ratio, one pair per round; "
              "medians over the rounds last):\n")
        for r in paired:
            print("- %d %s, %s: %s; median %.2f / %.2f" % (
                r["threads"], r["mode"], r["config"], ", ".join("%.2f / %.2f" % pr for pr in r["start_ratios"]),
                r["start_median_vs_none"], r["start_p99_vs_none"]))
    sys.stdout.flush()
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--agent", required=True, help="liborvik.so")
    p.add_argument("--talmer", required=True, help="the talmer program")
    p.add_argument("--jdk", default="/usr/lib/jvm/java-17-openjdk-amd64", help="JDK home (default: %(default)s)")
    p.add_argument("--rounds", type=int, default=11, help="throughput rounds (default: %(default)s)")
    p.add_argument("--threads", type=int, default=8, help="throughput worker threads (default: %(default)s)")
    p.add_argument("--warmup", type=float, default=8, help="warm-up seconds (default: %(default)s)")
    p.add_argument("--seconds", type=float, default=12, help="measured seconds (default: %(default)s)")
    p.add_argument("--heap", default="2g", help="heap size, -Xms and -Xmx (default: %(default)s)")
    p.add_argument("--no-pretouch", action="store_true", help="throughput runs without -XX:+AlwaysPreTouch")
    p.add_argument("--refresh", default="10,1", help="orvik's refresh periods in ms (default: %(default)s; "
                                                     "the sweep uses the first)")
    p.add_argument("--recorder-refresh", default="10", help="the recorder's sampling periods in ms (default: "
                                                            "%(default)s; the sweep uses the first)")
    p.add_argument("--no-throughput", action="store_true", help="skip the throughput runs")
    p.add_argument("--sweep", action="store_true", help="run the thread-count sweep too")
    p.add_argument("--sweep-threads", default="1,10,100,500", help="(default: %(default)s)")
    p.add_argument("--sweep-modes", default="blocked,busy", help="the sweep's rows: blocked, busy or both "
                   "(default: %(default)s)")
    p.add_argument("--sweep-rows", help="the sweep's rows as THREADS:MODE pairs, e.g. 100:busy,500:blocked "
                   "(default: every mode with every thread count)")
    p.add_argument("--sweep-configs", default="none,orvik,recorder", help="the sweep's configurations: none and "
                   "any of orvik, recorder (default: %(default)s)")
    p.add_argument("--sweep-seconds", type=float, default=10, help="(default: %(default)s)")
    p.add_argument("--sweep-rounds", type=int, default=1, help="(default: %(default)s)")
    p.add_argument("--sweep-timeout", type=int, default=120, help="seconds before a sweep run counts as not "
                                                                  "finished (default: %(default)s)")
    p.add_argument("--collector-cpus", type=cpu_list, help="CPUs for talmer, e.g. 10 or 10-11 (default: "
                                                            "this process's, with the JVM)")
    p.add_argument("--save-stream", help="copy the last round's stream of orvik at the last refresh here")
    p.add_argument("--window", choices=["auto", "on", "off"], default="auto",
                   help="time orvik's snapshot windows in the sweep with uprobes (auto: where tracefs allows; "
                        "default: %(default)s)")
    p.add_argument("--json", help="write every figure here as JSON")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    try:
        args.refresh = [str(int(x)) for x in args.refresh.split(",")]
        args.recorder_refresh = [str(int(x)) for x in args.recorder_refresh.split(",")]
        args.sweep_threads = [int(x) for x in args.sweep_threads.split(",")]
        args.sweep_modes = args.sweep_modes.split(",")
        args.sweep_configs = args.sweep_configs.split(",")
        if args.sweep_rows:
            args.sweep_rows = [(int(n), m) for n, _, m in (x.partition(":") for x in args.sweep_rows.split(","))]
            args.sweep_threads = [n for n, _ in args.sweep_rows]
            args.sweep_modes = sorted({m for _, m in args.sweep_rows})
        else:
            args.sweep_rows = [(n, m) for m in args.sweep_modes for n in args.sweep_threads]
    except ValueError:
        p.error("--refresh, --recorder-refresh, --sweep-threads and --sweep-rows take comma-separated whole "
                "numbers (--sweep-rows: THREADS:MODE)")
    if (args.rounds < 1 or args.threads < 1 or args.warmup < 0 or args.seconds <= 0 or args.sweep_rounds < 1
            or args.sweep_seconds <= 0 or min(args.sweep_threads) < 1 or min(int(r) for r in args.refresh + args.recorder_refresh) < 1):
        p.error("counts, periods and durations must be positive")
    if not args.sweep_modes or any(m not in ("blocked", "busy") for m in args.sweep_modes):
        p.error("--sweep-modes takes blocked, busy or both")
    if "none" not in args.sweep_configs or any(c not in ("none", "orvik", "recorder") for c in args.sweep_configs):
        p.error("--sweep-configs takes none (always) and any of orvik, recorder")
    javac = os.path.join(args.jdk, "bin", "javac")
    for tool in (os.path.join(args.jdk, "bin", "java"), javac, os.path.join(args.jdk, "bin", "jfr"), args.agent,
                 args.talmer):
        if not os.path.exists(tool):
            p.error("not found: " + tool)

    work = tempfile.mkdtemp(prefix="orvik-jvm-")
    try:
        classes = os.path.join(work, "classes")
        subprocess.run([javac, "-d", classes, os.path.join(here, "java", "OverheadWorkload.java")], check=True)
        runner = Runner(args, work, classes)
        report = {"jdk": os.path.basename(args.jdk.rstrip("/")), "rounds": args.rounds}
        if not args.no_throughput:
            report["throughput"] = throughput(runner, args)
        if args.sweep:
            if args.window != "off":
                try:
                    runner.window = WindowProbe(args.agent)
                except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
                    if args.window == "on":
                        raise
                    log("no snapshot windows: %s" % e)
                    report["window_error"] = str(e)
            try:
                report["sweep"] = sweep(runner, args)
            finally:
                if runner.window:
                    runner.window.close()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=1)
    finally:
        if args.keep:
            log("working folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
