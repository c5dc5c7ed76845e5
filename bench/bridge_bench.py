#!/usr/bin/env python3
"""The JVMTI bridge on a real JVM (bench/java/BridgeWorkload.java):

- hold: a benchmark agent (bench/bridge_hold_agent.cpp, linked with the
  bridge) takes snapshots through the interface table every 10 ms and
  measures their window and how long application threads were held, with
  10, 100 and 500 threads computing in short bursts, 100 always computing,
  and 100 blocked in a socket read. The same agent built with the bridge as
  it was before the signal capture (--before-hold-agent; make it with
  bench/bridge_before_agent.sh) runs beside it.
- accuracy: share of cpu samples per method against the known truth, beside
  the flight recorder with its default settings and with
  -XX:+DebugNonSafepoints, on two programs: a loop whose time is in an
  inlined method, and one computing thread among threads blocked in accept,
  a socket read, parked and sleeping. Only the program's own threads, and
  only the measured window after a second of warm-up, count for either.
- overhead: the inlined loop's rounds per second with no profiler, orvik and
  the recorder at 10 ms and 1 ms, runs in rotating order, medians.

Prints markdown tables."""

import argparse
import datetime
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def log(text):
    print("bridge-bench: " + text, file=sys.stderr, flush=True)


class Collector:
    """A loopback listener that keeps the first connection's bytes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                self.data += chunk

    def finish(self):
        self.thread.join(timeout=10)
        self.sock.close()
        return self.data.decode("latin-1")


def parse_stream(text):
    """Per message, [(thread name, status, [method names, leaf first])] per
    thread block, with method names resolved through each message's tables."""
    samples = []
    messages = text.split("// start_message; num threads: ")
    for msg in messages[1:]:
        lines = msg.split("\n")
        i = 2
        blocks = []
        while i < len(lines) and lines[i].startswith("// start_thread "):
            name = lines[i + 2]
            status = int(lines[i + 6])
            count = int(lines[i + 8])
            frames = [lines[i + 9 + k].split(" ")[0] for k in range(max(count, 0))]
            blocks.append((name, status, frames))
            i += 9 + max(count, 0)
        methods, classes = {}, {}
        if i < len(lines) and lines[i].startswith("// sending methods now"):
            n = int(lines[i + 1])
            for k in range(n):
                cls, mid, rest = lines[i + 2 + k].split(" ", 2)
                methods[mid] = (cls, rest.split(" ")[0])
            i += 2 + n
        if i < len(lines) and lines[i].startswith("// sending classes now"):
            n = int(lines[i + 1])
            for k in range(n):
                cid, rest = lines[i + 2 + k].split(" ", 1)
                classes[cid] = rest.split(" ")[0]
            i += 2 + n
        message = []
        for name, status, frames in blocks:
            named = []
            for mid in frames:
                cls, meth = methods.get(mid, ("?", "?"))
                named.append(classes.get(cls, "?") + "." + meth)
            message.append((name, status, named))
        samples.append(message)
    return samples


# Only the program's own threads count (named bench-...): the JVM's start-up
# on main is not part of the known truth.
PROGRAM_THREAD = "bench-"


WINDOW_MARKER = "bench-window"


def cpu_stacks(samples_by_message):
    """The cpu view's samples of the program's threads that have frames, in
    the snapshots that list the window's marker but the first (whose verdict
    of running covers time before it): their stacks, leaf first."""
    stacks, first = [], True
    for blocks in samples_by_message:
        if not any(name == WINDOW_MARKER for name, _, _ in blocks):
            continue
        if first:
            first = False
            continue
        stacks += [frames for name, status, frames in blocks
                   if (status & ~0xC000) == 1 and frames and name.startswith(PROGRAM_THREAD)
                   and name != WINDOW_MARKER]
    return stacks


def window_of(out):
    m = re.search(r"window start=(\S+) end=(\S+)", out)
    if not m:
        raise RuntimeError("no window in: " + out[-500:])
    return parse_instant(m.group(1)), parse_instant(m.group(2))


def parse_instant(text):
    """Seconds since the epoch of an ISO-8601 UTC instant (nanoseconds allowed)."""
    m = re.match(r"(\d+-\d+-\d+T\d+:\d+:\d+)(?:\.(\d+))?Z$", text)
    if not m:
        raise RuntimeError("not an instant: " + text)
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return whole.timestamp() + (float("0." + m.group(2)) if m.group(2) else 0.0)


def jfr_stacks(jfr, recording, window):
    """The recording's execution samples of the program's threads inside the
    window: their stacks, leaf first."""
    out = subprocess.run([jfr, "print", "--json", "--stack-depth", "64", "--events", "jdk.ExecutionSample",
                          recording], capture_output=True, text=True, check=True).stdout
    stacks = []
    for event in json.loads(out)["recording"]["events"]:
        v = event["values"]
        name = (v.get("sampledThread") or {}).get("javaName") or ""
        if not name.startswith(PROGRAM_THREAD) or name == WINDOW_MARKER:
            continue
        if not window[0] <= parse_instant(v["startTime"]) <= window[1]:
            continue
        frames = [f["method"]["type"]["name"].replace("/", ".") + "." + f["method"]["name"]
                  for f in (v.get("stackTrace") or {}).get("frames", [])]
        if frames:
            stacks.append(frames)
    return stacks


def shares(stacks, rule):
    """Share (%) of the stacks in each method by RULE: "leaf" counts a
    sample for its leaf method, "stack" for every method on its stack."""
    counts = {}
    for frames in stacks:
        for method in (frames[:1] if rule == "leaf" else set(frames)):
            counts[method] = counts.get(method, 0) + 1
    total = len(stacks)
    return {m: 100.0 * n / total for m, n in counts.items()} if total else {}, total


def statistics_packets(out):
    m = re.search(r"packets\tbytes\trefresh\n(\d+)\t", out)
    return int(m.group(1)) if m else 0


class Runner:
    def __init__(self, args, classes):
        self.args = args
        self.classes = classes
        self.java = os.path.join(args.jdk, "bin", "java")
        self.jfr = os.path.join(args.jdk, "bin", "jfr")

    def run(self, workload, agent=None, refresh=10, jvm_args=(), jfr=None, timeout=300, options=None):
        """Runs the workload; returns (stdout, stream text, seconds). With
        options, the agent is the benchmark agent and gets them as they are."""
        cmd = [self.java] + list(jvm_args)
        collector = None
        if agent and options:
            cmd.append("-agentpath:%s=%s" % (agent, options))
        elif agent:
            collector = Collector()
            cmd.append("-agentpath:%s=server=127.0.0.1,port=%d,refresh=%d" % (agent, collector.port, refresh))
        if jfr:
            cmd.append("-XX:StartFlightRecording=filename=%s,settings=profile,jdk.ExecutionSample#period=%s"
                       % jfr)
        cmd += ["-cp", self.classes, "BridgeWorkload"] + [str(w) for w in workload]
        start = time.monotonic()
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise RuntimeError("%s exited with %d: %s" % (" ".join(cmd), proc.returncode, proc.stderr[-2000:]))
        stream = collector.finish() if collector else ""
        return proc.stdout, stream, seconds


def result_field(out, name):
    m = re.search(r"result .*\b%s=([0-9.]+)" % name, out)
    if not m:
        raise RuntimeError("no %s in: %s" % (name, out[-500:]))
    return float(m.group(1))


def hold_fields(out):
    m = re.search(r"hold-agent snapshots=(\d+) window_median_us=([0-9.]+) window_p99_us=([0-9.]+) "
                  r"held_per_snapshot_us=([0-9.]+) runnable_per_snapshot=([0-9.]+)", out)
    if not m:
        raise RuntimeError("the hold agent printed nothing: " + out[-500:])
    g = re.search(r"result held_ms=([0-9.]+) computed_ms=([0-9.]+)", out)
    if not g:
        raise RuntimeError("the workload printed no result: " + out[-500:])
    return {"snapshots": int(m.group(1)), "median": float(m.group(2)), "p99": float(m.group(3)),
            "held": float(m.group(4)), "runnable": float(m.group(5)),
            "gaps": 100.0 * float(g.group(1)) / max(float(g.group(2)), 1e-9)}


def hold_table(runner, args):
    agents = [("before: JVMTI suspend, GetStackTrace", args.before_hold_agent)] if args.before_hold_agent else []
    agents.append(("after: signal, AsyncGetCallTrace", args.hold_agent))
    cases = []
    for n in args.hold_threads:
        # Bursts of 2 ms out of every PERIOD ms: about 10 threads want a CPU
        # at any time, whatever their number.
        period = max(2, 2 * n // 10)
        cases.append(("%d threads, 2 ms of work every %d ms" % (n, period), ["hold", n, args.hold_seconds, 2, period]))
    cases.append(("100 threads always computing (oversubscribed)", ["hold", 100, args.hold_seconds, 1000, 1000]))
    cases.append(("100 threads blocked in a socket read, 1 computing", ["blocked", 100, args.hold_seconds]))
    print("\n### Snapshot window and held time (JDK %s, %d CPUs, the bridge's benchmark agent at refresh 10 ms, "
          "%g s runs, median of %d rounds)\n" % (os.path.basename(args.jdk.rstrip("/")), os.cpu_count(),
                                                args.hold_seconds, args.rounds))
    print("| program | bridge | snapshots | threads held per snapshot | held per snapshot, all threads | "
          "held per held thread | window median / p99 | gaps seen by the computing threads |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for label, workload in cases:
        for name, agent in agents:
            runs = []
            for r in range(args.rounds):
                out, _, _ = runner.run(workload, agent=agent, refresh=10, options="refresh=10")
                runs.append(hold_fields(out))
                log("%s, %s: %s" % (label, name, runs[-1]))
            med = {k: statistics.median(x[k] for x in runs) for k in runs[0]}
            per_thread = med["held"] / med["runnable"] if med["runnable"] > 0 else 0.0
            print("| %s | %s | %d | %.1f | %.1f us | %.1f us | %.0f / %.0f us | %.1f%% |" % (
                label, name, med["snapshots"], med["runnable"], med["held"], per_thread, med["median"],
                med["p99"], med["gaps"]), flush=True)


# Program -> (method, rule, truth): the share of cpu samples that belongs to
# the method is 100% by construction.
TRUTH = {
    "inlined": ("BridgeWorkload.expensive", "leaf",
                "leaf in expensive() (inlined into the loop; ~99% of the work)"),
    "mixed": ("BridgeWorkload.spin", "stack",
              "in spin() (the one computing thread; accept, read, parked, sleeping use no CPU)"),
}


def accuracy_table(runner, args, work):
    print("\n### Accuracy: share of cpu samples in the method that takes the time (JDK %s, %g s runs, refresh / "
          "period %d ms)\n" % (os.path.basename(args.jdk.rstrip("/")), args.accuracy_seconds, args.accuracy_period))
    print("| program | truth: 100% of samples | profiler | samples | share in the method | error | "
          "other leaves (largest) |")
    print("|---|---|---|---:|---:|---:|---|")
    for program, (method, rule, truth) in TRUTH.items():
        workload = [program, args.accuracy_seconds]
        rows = []
        _, stream, _ = runner.run(workload, agent=args.agent, refresh=args.accuracy_period)
        rows.append(("orvik (cpu view)", cpu_stacks(parse_stream(stream))))
        for label, extra in (("flight recorder", []),
                             ("flight recorder, DebugNonSafepoints",
                              ["-XX:+UnlockDiagnosticVMOptions", "-XX:+DebugNonSafepoints"])):
            rec = os.path.join(work, "%s.jfr" % program)
            out, _, _ = runner.run(workload, jvm_args=extra, jfr=(rec, "%dms" % args.accuracy_period))
            rows.append((label, jfr_stacks(runner.jfr, rec, window_of(out))))
        for label, stacks in rows:
            share, total = shares(stacks, rule)
            leaves, _ = shares(stacks, "leaf")
            others = sorted(((v, k) for k, v in leaves.items() if k != method), reverse=True)[:2]
            other_text = ", ".join("%s %.1f%%" % (k.replace("BridgeWorkload.", ""), v) for v, k in others) or "-"
            print("| %s | %s | %s | %d | %.1f%% | %.1f pp | %s |" % (
                program, truth, label, total, share.get(method, 0.0), 100.0 - share.get(method, 0.0), other_text),
                flush=True)


def overhead_table(runner, args, work):
    configs = [("none", {}), ("orvik 10 ms", {"agent": args.agent, "refresh": 10}),
               ("orvik 1 ms", {"agent": args.agent, "refresh": 1}),
               ("flight recorder 10 ms", {"jfr": "10ms"}), ("flight recorder 1 ms", {"jfr": "1ms"})]
    rates = {c: [] for c, _ in configs}
    for r in range(args.rounds):
        order = configs[r % len(configs):] + configs[:r % len(configs)]
        for label, cfg in order:
            kw = dict(cfg)
            if "jfr" in kw:
                kw["jfr"] = (os.path.join(work, "overhead.jfr"), kw["jfr"])
            out, _, _ = runner.run(["inlined", args.overhead_seconds], **kw)
            rates[label].append(result_field(out, "rounds_per_s"))
            log("overhead %-22s %.1f rounds/s" % (label, rates[label][-1]))
    print("\n### Overhead on the inlined loop (JDK %s, %g s runs, %d rounds in rotating order, medians)\n"
          % (os.path.basename(args.jdk.rstrip("/")), args.overhead_seconds, args.rounds))
    print("| configuration | rounds/s | slowdown |")
    print("|---|---|---|")
    none = statistics.median(rates["none"])
    for label, _ in configs:
        rate = statistics.median(rates[label])
        print("| %s | %.1f | %+.1f%% |" % (label, rate, 100.0 * (none - rate) / none))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--agent", required=True, help="liborvik.so")
    p.add_argument("--hold-agent", help="the benchmark agent library (default: beside this build's liborvik.so)")
    p.add_argument("--before-hold-agent", help="the benchmark agent built with an older bridge, to compare with")
    p.add_argument("--jdk", default="/usr/lib/jvm/java-17-openjdk-amd64")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--hold-threads", default="10,100,500")
    p.add_argument("--hold-seconds", type=float, default=5)
    p.add_argument("--accuracy-seconds", type=float, default=5)
    p.add_argument("--accuracy-period", type=int, default=10, help="orvik's refresh and the recorder's period, ms")
    p.add_argument("--overhead-seconds", type=float, default=5)
    p.add_argument("--only", choices=["hold", "accuracy", "overhead"], help="run one part")
    args = p.parse_args()
    try:
        args.hold_threads = [int(x) for x in args.hold_threads.split(",")]
    except ValueError:
        p.error("--hold-threads takes comma-separated whole numbers")
    if args.rounds < 1 or min(args.hold_threads) < 1:
        p.error("--rounds and --hold-threads must be positive")
    if not args.hold_agent:
        args.hold_agent = os.path.join(os.path.dirname(os.path.abspath(args.agent)), "bench",
                                       "liborvik_bridge_hold_agent.so")
    for lib in [args.agent, args.hold_agent] + ([args.before_hold_agent] if args.before_hold_agent else []):
        if not os.path.exists(lib):
            p.error("no such library: " + lib)
    work = tempfile.mkdtemp(prefix="orvik-bridge-bench-")
    try:
        classes = os.path.join(work, "classes")
        subprocess.run([os.path.join(args.jdk, "bin", "javac"), "--release", "17", "-d", classes,
                        os.path.join(here, "java", "BridgeWorkload.java")], check=True)
        runner = Runner(args, classes)
        if args.only in (None, "hold"):
            hold_table(runner, args)
        if args.only in (None, "accuracy"):
            accuracy_table(runner, args, work)
        if args.only in (None, "overhead"):
            overhead_table(runner, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
