#!/usr/bin/env python3
"""Overhead on a real JVM: the CPU-bound BenchWorkload (bench/java) timed with
no agent, with orvik (through the JVMTI bridge) at refresh 10 ms and 1 ms,
streaming to talmer, and with the JDK's flight recorder sampling methods
every 10 ms. Runs are alternated (one of each configuration per round, the
order rotating from round to round). Prints a markdown table: median elapsed
time of the work, slowdown against no agent, median CPU time of the JVM
process, samples delivered (orvik: runnable thread blocks counted by talmer;
the recorder: its jdk.ExecutionSample events), samples per second of work,
and the wall and CPU time added per delivered sample."""

import argparse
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


def run_timed(cmd, stdout_path):
    """Runs CMD to completion; returns (stdout text, CPU seconds of the child)."""
    with open(stdout_path, "wb") as out, open(stdout_path + ".err", "wb") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    with open(stdout_path, "r", errors="replace") as f:
        text = f.read()
    if proc.returncode != 0:
        with open(stdout_path + ".err", "r", errors="replace") as f:
            raise RuntimeError("%s exited with %d: %s" % (cmd[0], proc.returncode, f.read()[-2000:]))
    return text, usage.ru_utime + usage.ru_stime


def elapsed_ms(text):
    m = re.search(r"elapsed_ms=(\d+)", text)
    if not m:
        raise RuntimeError("the workload printed no elapsed time: " + text[-500:])
    return int(m.group(1))


class Talmer:
    """talmer on 127.0.0.1, a kernel-chosen port, for one JVM run."""

    def __init__(self, program, out_dir):
        self.err_path = os.path.join(out_dir, "talmer.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([program, "--port", "0", "--out", os.path.join(out_dir, "sessions")],
                                     stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        m = re.match(r"listening on (127\.0\.0\.1):(\d+)$", line)
        if not m:
            self.stop()
            raise RuntimeError("talmer said: " + line)
        self.port = int(m.group(2))

    def session_end(self, timeout=60):
        """The samples and units of the session's end line (waits for it)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(self.err_path, "r", errors="replace") as f:
                text = f.read()
            m = re.search(r" ended[^\n]*?: (\d+) units, (\d+) samples, (\d+) bytes", text)
            if m:
                return int(m.group(1)), int(m.group(2))
            time.sleep(0.02)
        raise RuntimeError("talmer logged no session end")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def jfr_samples(jfr_tool, path):
    text = subprocess.run([jfr_tool, "summary", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*jdk\.ExecutionSample\s+(\d+)", text, re.M)
    return int(m.group(1)) if m else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--agent", required=True, help="liborvik.so")
    p.add_argument("--talmer", required=True, help="the talmer program")
    p.add_argument("--jdk", default="/usr/lib/jvm/java-17-openjdk-amd64", help="JDK home (default: %(default)s)")
    p.add_argument("--runs", type=int, default=5, help="runs of each configuration (default: %(default)s)")
    p.add_argument("--threads", type=int, default=8, help="worker threads (default: %(default)s)")
    p.add_argument("--rounds", type=int, default=800, help="work rounds per thread (default: %(default)s)")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    if args.runs < 1 or args.threads < 1 or args.rounds < 1:
        p.error("--runs, --threads and --rounds must be positive")
    java = os.path.join(args.jdk, "bin", "java")
    javac = os.path.join(args.jdk, "bin", "javac")
    jfr = os.path.join(args.jdk, "bin", "jfr")
    for tool in (java, javac, jfr, args.agent, args.talmer):
        if not os.path.exists(tool):
            p.error("not found: " + tool)

    work = tempfile.mkdtemp(prefix="orvik-jvm-")
    try:
        classes = os.path.join(work, "classes")
        subprocess.run([javac, "-d", classes, os.path.join(here, "java", "BenchWorkload.java")], check=True)
        workload = ["-cp", classes, "BenchWorkload", str(args.threads), str(args.rounds)]

        configs = ["none", "orvik 10 ms", "orvik 1 ms", "flight recorder 10 ms", "flight recorder 1 ms"]
        results = {c: [] for c in configs}  # (elapsed ms, cpu s, samples)
        for r in range(args.runs):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for c in order:
                run_dir = os.path.join(work, "run-%d-%s" % (r, c.replace(" ", "-")))
                os.makedirs(run_dir)
                out = os.path.join(run_dir, "out.txt")
                samples = 0
                if c == "none":
                    text, cpu = run_timed([java] + workload, out)
                elif c.startswith("orvik"):
                    refresh = c.split()[1]
                    talmer = Talmer(args.talmer, run_dir)
                    try:
                        opts = "server=127.0.0.1,port=%d,refresh=%s" % (talmer.port, refresh)
                        text, cpu = run_timed([java, "-agentpath:%s=%s" % (args.agent, opts)] + workload, out)
                        _, samples = talmer.session_end()
                    finally:
                        talmer.stop()
                else:
                    rec = os.path.join(run_dir, "rec.jfr")
                    flag = ("-XX:StartFlightRecording=filename=%s,settings=profile,"
                            "jdk.ExecutionSample#period=%sms" % (rec, c.split()[2]))
                    text, cpu = run_timed([java, flag] + workload, out)
                    samples = jfr_samples(jfr, rec)
                ms = elapsed_ms(text)
                results[c].append((ms, cpu, samples))
                log("round %d/%d %-22s %6d ms  %6.2f s CPU  %6d samples" % (r + 1, args.runs, c, ms, cpu, samples))
                if not args.keep:
                    shutil.rmtree(run_dir)

        # Each round's runs are compared with that round's run without an
        # agent, so drifts in the machine's load cancel; medians over rounds.
        base = results["none"]
        print("\n### Overhead on a real JVM (JDK %s, %d threads, %d rounds each; %d alternated runs of each, "
              "medians of per-round comparisons)\n" % (os.path.basename(args.jdk), args.threads, args.rounds, args.runs))
        print("| configuration | elapsed ms | slowdown | CPU s | extra CPU | samples | samples/s "
              "| wall µs per sample | CPU µs per sample |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c in configs:
            runs = results[c]
            ms = statistics.median(x[0] for x in runs)
            cpu = statistics.median(x[1] for x in runs)
            if c == "none":
                print("| %s | %d | - | %.2f | - | - | - | - | - |" % (c, ms, cpu))
                continue
            samples = statistics.median(x[2] for x in runs)
            slowdown = statistics.median((x[0] - b[0]) / b[0] * 100.0 for x, b in zip(runs, base))
            extra_cpu = statistics.median((x[1] - b[1]) / b[1] * 100.0 for x, b in zip(runs, base))
            rate = statistics.median(x[2] / (x[0] / 1000.0) for x in runs)
            wall_per = statistics.median((x[0] - b[0]) * 1000.0 / x[2] if x[2] else float("nan")
                                         for x, b in zip(runs, base))
            cpu_per = statistics.median((x[1] - b[1]) * 1e6 / x[2] if x[2] else float("nan")
                                        for x, b in zip(runs, base))
            print("| %s | %d | %+.1f%% | %.2f | %+.1f%% | %d | %.0f | %.1f | %.1f |"
                  % (c, ms, slowdown, cpu, extra_cpu, samples, rate, wall_per, cpu_per))
        print("\nruns (elapsed ms / CPU s / samples):")
        for c in configs:
            print("  %-22s %s" % (c, "  ".join("%d/%.2f/%d" % x for x in results[c])))
        sys.stdout.flush()
    finally:
        if args.keep:
            log("working folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
