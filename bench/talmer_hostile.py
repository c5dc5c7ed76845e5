#!/usr/bin/env python3
"""talmer under hostile load, measured: each trial starts a fresh talmer
(--port 0 --no-http, its own --out folder), attacks it over loopback the way
a hostile local process could, and prints what it cost talmer: time, resident
memory (VmRSS now, VmHWM the peak, from /proc/PID/status), folder creations
(strace -c -f -e trace=mkdir,mkdirat) and what happened to the sessions.

Trials (--only NAME,NAME picks some; --scale 0.1 shrinks every count):
  one-byte       N connections that send one byte each, then all close:
                 mkdir calls and the time until every session is written out
  sigterm        SIGTERM with N open sessions (one byte each, and a valid
                 header and unit each): time until talmer has exited
  method-ids     40,000 distinct method ids in one unit (400 threads of 100
                 frames), chosen so that the old fixed multiplier put them all
                 in one slot, beside 40,000 random ones: time to the session's end
  key-reuse      80,000 units that reuse one thread key with a new name each
  idle           2,000 and 10,000 connections that send nothing: RSS
  slowloris      3,000 connections dribbling a header a byte at a time (with
                 --header-timeout 5: RSS while they dribble, then how many are
                 closed), and 3,000 that send a valid header and then dribble
                 a unit (no time-out applies to them)
  methods        4,000,000 distinct methods in one session, with the default
                 --session-memory and with no practical limit: peak RSS, the
                 budget's closing line
  big-units      8 sessions at once, each sending one 60 MB unit, with the
                 default budget and with --session-memory 64
  storm          a real agent (simvm-run, refresh 1 ms, 3 s) while 2,000
                 one-byte connections, 2,000 idle ones and an 80,000-unit
                 key-reusing client storm talmer: the agent's units counted by
                 its statistics block against the units of its session

Usage: bench/talmer_hostile.py [--build build/default] [--only ...] [--scale F]
Needs: python3, strace (for the mkdir counts), a descriptor hard limit of at
least 2.5 times the largest connection count (ulimit -Hn)."""

import argparse
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HEADER_PROPS = ("!os.arch=x86!os.name=Linux!os.version=6!java.vm.name=Hostile VM!java.vm.info=none"
                "!java.vm.version=1!java.vm.vendor=none!java.runtime.name=none!java.runtime.version=1\n")
OLD_MULTIPLIER = 0x9E3779B97F4A7C15  # the flat map's fixed multiplier before seeding


def log(text):
    print("hostile: " + text, file=sys.stderr, flush=True)


def header(pid, description):
    return "%d %s %s" % (pid, description, HEADER_PROPS)


def message(threads, methods, classes):
    """THREADS: (key, name, [frame lines]); METHODS and CLASSES: whole lines, in order."""
    out = ["// start_message; num threads: %d\n%d\n" % (len(threads), len(threads))]
    for key, name, frames in threads:
        out.append("// start_thread %s\n%s\n%s\nmain\nsystem\n1\n1\n" % (key, key, name))
        out.append("// num frames = %d\n%d\n" % (len(frames), len(frames)))
        out.append("".join(f + "\n" for f in frames))
    out.append("// sending methods now, count=%d\n%d\n" % (len(methods), len(methods)))
    out.append("".join(m + "\n" for m in methods))
    out.append("// sending classes now, count=%d\n%d\n" % (len(classes), len(classes)))
    out.append("".join(c + "\n" for c in classes))
    out.append("// end_message\n")
    return "".join(out)


def simple_unit(pid, description):
    return header(pid, description) + message(
        [("00000001", "main", ["00AE4F30 1"])], ["00AE2000 00AE4F30 compute (I)I"], ["00AE2000 Worker Worker.java"])


def status_of(pid):
    """VmRSS and VmHWM of PID in KiB."""
    got = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                got[line.split(":")[0]] = int(line.split()[1])
    return got.get("VmRSS", -1), got.get("VmHWM", -1)


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


_helps = {}


def supported(program, args):
    """ARGS without the flags (each with its value) that PROGRAM does not
    know: an older talmer, measured for the figures before a change."""
    if program not in _helps:
        _helps[program] = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
    kept = []
    for flag, value in zip(args[::2], args[1::2]):
        if flag + " " in _helps[program]:
            kept += [flag, value]
        else:
            log("%s has no %s: left out" % (program, flag))
    return kept


class Talmer:
    """A talmer on a free loopback port, its standard error in a file."""

    def __init__(self, build, work, args, strace_to=None):
        program = os.path.join(build, "talmer", "talmer")
        args = supported(program, args)
        self.out = os.path.join(work, "out")
        self.err_path = os.path.join(work, "talmer.err")
        cmd = [program, "--port", "0", "--no-http", "--out", self.out] + args
        if strace_to:
            cmd = ["strace", "-c", "-f", "-e", "trace=mkdir,mkdirat", "-o", strace_to] + cmd
        self.strace_to = strace_to
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError("talmer did not start: %r %s" % (line, self.stderr()[-2000:]))
        self.port = int(m.group(1))
        self.pid = self.proc.pid
        if strace_to:  # the traced talmer is strace's child
            deadline = time.time() + 10
            while time.time() < deadline:
                kids = open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)).read().split()
                if kids:
                    self.pid = int(kids[0])
                    break
                time.sleep(0.01)

    def stderr(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def count(self, pattern):
        return len(re.findall(pattern, self.stderr(), re.M))

    def wait_count(self, pattern, n, timeout=600):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.count(pattern) >= n:
                return True
            time.sleep(0.02)
        return False

    def wait_fds(self, n, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if open_fds(self.pid) >= n:
                return True
            time.sleep(0.02)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=600):
        """SIGTERM; returns (exit code, seconds until it exited)."""
        t0 = time.time()
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        took = time.time() - t0
        self.err.close()
        return rc, took

    def mkdir_calls(self):
        calls = 0
        with open(self.strace_to) as f:
            for line in f:
                parts = line.split()
                if parts and parts[-1] in ("mkdir", "mkdirat"):
                    calls += int(parts[3])
        return calls


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_all(port, data):
    s = connect(port)
    try:
        s.sendall(data)
    except OSError:
        pass  # closed by talmer (a budget, say)
    s.close()


ENDED = r"^talmer: .* ended"


class Trials:
    def __init__(self, args):
        self.build = args.build
        self.scale = args.scale
        self.rows = []  # (trial, scale, figure)
        self.root = tempfile.mkdtemp(prefix="talmer-hostile-")
        self.n = 0

    def n_of(self, count):
        return max(1, int(count * self.scale))

    def talmer(self, args, strace=False):
        self.n += 1
        work = os.path.join(self.root, "t%02d" % self.n)
        os.makedirs(work)
        return Talmer(self.build, work, args, os.path.join(work, "strace.txt") if strace else None)

    def row(self, trial, scale, figure):
        self.rows.append((trial, scale, figure))
        log("%s | %s | %s" % (trial, scale, figure))

    # --- trials ---

    def one_byte(self):
        for count in (2000, 4000):
            n = self.n_of(count)
            for traced in (False, True):
                t = self.talmer(["--max-connections", "20000"], strace=traced)
                socks = []
                for _ in range(n):
                    s = connect(t.port)
                    s.send(b"x")
                    socks.append(s)
                t.wait_fds(n)
                t0 = time.time()
                for s in socks:
                    s.close()
                ok = t.wait_count(ENDED, n)
                took = time.time() - t0
                rc, _ = t.stop()
                if traced:
                    self.row("one-byte connections closed", "%d" % n,
                             "%d mkdir calls (under strace); exit %d" % (t.mkdir_calls(), rc))
                else:
                    self.row("one-byte connections closed", "%d" % n,
                             "%.2f s until all %d were written out%s; exit %d" %
                             (took, n, "" if ok else " (NOT ALL)", rc))

    def sigterm(self):
        # A session with a header holds three descriptors (socket, stream.txt,
        # arrivals.txt): as many as the hard limit lets talmer keep.
        fit = (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 64) // 3 - 100
        for kind in ("one byte", "a header and a unit"):
            n = self.n_of(8000) if kind == "one byte" else min(self.n_of(8000), fit)
            t = self.talmer(["--max-connections", "20000"])
            socks = []
            for i in range(n):
                s = connect(t.port)
                s.sendall(b"x" if kind == "one byte" else simple_unit(100000 + i, "open").encode())
                socks.append(s)
            if kind != "one byte":
                t.wait_count(r"^talmer: \d+-open-.* session from", n, timeout=300)
            t.wait_fds(n)
            rss, hwm = status_of(t.pid)
            rc, took = t.stop()
            done = t.count(ENDED)
            self.row("SIGTERM with open sessions (%s each)" % kind, "%d" % n,
                     "exit %d after %.2f s; %d sessions written out; RSS before %s" % (rc, took, done, mib(rss)))
            for s in socks:
                s.close()

    def method_ids(self):
        n = self.n_of(40000)
        inverse = pow(OLD_MULTIPLIER, -1, 1 << 64)
        rnd = random.Random(7)
        sets = {
            "ids the old fixed multiplier sent to one slot": [(j * inverse) % (1 << 64) for j in range(1, n + 1)],
            "random ids": rnd.sample(range(1 << 40, 1 << 60), n),
        }
        for label, ids in sets.items():
            ids = sorted(set(ids))
            threads = []
            for k in range(0, len(ids), 100):
                frames = ["%016X 1" % m for m in ids[k:k + 100]]
                threads.append(("%08X" % (k // 100 + 1), "t%d" % k, frames))
            methods = ["0000000000000010 %016X m%d ()V" % (m, i) for i, m in enumerate(ids)]
            stream = header(4100, "ids") + message(threads, methods, ["0000000000000010 Ids Ids.java"]) + "/*done*/"
            t = self.talmer([])
            t0 = time.time()
            send_all(t.port, stream.encode())
            ok = t.wait_count(ENDED + " with the end marker", 1)
            took = time.time() - t0
            rc, _ = t.stop()
            self.row("distinct method ids in one unit: " + label, "%d" % len(ids),
                     "%.2f s to the session's end%s; exit %d" % (took, "" if ok else " (FAILED)", rc))

    def key_reuse(self):
        n = self.n_of(80000)
        parts = []
        for i in range(n):
            parts.append(header(31337, "keyreuse") + message(
                [("00000001", "reused-%d" % i, ["00AE4F30 1"])], ["00AE2000 00AE4F30 compute (I)I"],
                ["00AE2000 Worker Worker.java"]))
        stream = "".join(parts) + "/*done*/"
        t = self.talmer([])
        t0 = time.time()
        send_all(t.port, stream.encode())
        ok = t.wait_count(ENDED + " with the end marker: %d units" % n, 1)
        took = time.time() - t0
        rc, _ = t.stop()
        self.row("units reusing one thread key, new name each", "%d" % n,
                 "%.2f s to the session's end (%.1f MB)%s; exit %d" %
                 (took, len(stream) / 1e6, "" if ok else " (FAILED)", rc))

    def idle(self):
        for count in (2000, 10000):
            n = self.n_of(count)
            t = self.talmer(["--max-connections", "20000"])
            base = open_fds(t.pid)
            rss0, _ = status_of(t.pid)
            socks = [connect(t.port) for _ in range(n)]
            t.wait_fds(base + n)
            time.sleep(0.5)
            rss, hwm = status_of(t.pid)
            rc, took = t.stop()
            self.row("idle connections", "%d" % n, "VmRSS %s, VmHWM %s (%s before they came); exit %d" %
                     (mib(rss), mib(hwm), mib(rss0), rc))
            for s in socks:
                s.close()

    def slowloris(self):
        n = self.n_of(3000)
        # A header a byte at a time: closed by the header time-out.
        t = self.talmer(["--max-connections", "20000", "--header-timeout", "5"])
        text = header(5150, "slow").encode()
        socks = [connect(t.port) for _ in range(n)]
        t0 = time.time()
        closed = set()
        hwm_during = 0
        at = 0
        while time.time() - t0 < 30 and len(closed) < n:
            for i, s in enumerate(socks):
                if i in closed:
                    continue
                try:
                    s.send(text[at % (len(text) - 1):at % (len(text) - 1) + 1])
                except OSError:
                    closed.add(i)
            at += 1
            if time.time() - t0 < 4:
                hwm_during = max(hwm_during, status_of(t.pid)[0])
            time.sleep(0.05)
        took = time.time() - t0
        rss, hwm = status_of(t.pid)
        rc, _ = t.stop()
        self.row("slowloris: a header a byte at a time, --header-timeout 5", "%d" % n,
                 "VmRSS %s while dribbling, VmHWM %s; %d of %d closed after %.1f s; exit %d" %
                 (mib(hwm_during), mib(hwm), len(closed), n, took, rc))
        for s in socks:
            s.close()
        # A valid header, then a unit a byte at a time: never timed out.
        t = self.talmer(["--max-connections", "20000", "--header-timeout", "5"])
        socks = []
        for i in range(n):
            s = connect(t.port)
            s.sendall(header(20000 + i, "drip").encode())
            socks.append(s)
        # The unit's message, then the next unit's header (the same as the first), and so on.
        msg = message([("00000001", "main", ["00AE4F30 1"] * 100)], ["00AE2000 00AE4F30 compute (I)I"],
                      ["00AE2000 Worker Worker.java"])
        bodies = [(msg + header(20000 + i, "drip")).encode() * 2 for i in range(n)]  # twice: slices wrap
        t0 = time.time()
        at = 0
        failed = 0
        while time.time() - t0 < 8:
            for s, body in zip(socks, bodies):
                try:
                    off = at % (len(body) // 2)
                    s.send(body[off:off + 16])
                except OSError:
                    failed += 1
            at += 16
            time.sleep(0.05)
        rss, hwm = status_of(t.pid)
        rc, _ = t.stop()
        self.row("slowloris: a valid header, then a unit 16 bytes at a time for 8 s", "%d" % n,
                 "VmRSS %s, VmHWM %s; %d sends refused (none expected); exit %d" % (mib(rss), mib(hwm), failed, rc))
        for s in socks:
            s.close()

    def methods(self):
        n = self.n_of(4000000)
        for label, args in (("default --session-memory (512 MiB)", []),
                            ("--session-memory 1048576 (no practical limit)", ["--session-memory", "1048576"])):
            t = self.talmer(args)
            s = connect(t.port)
            sent_methods = 0
            t0 = time.time()
            try:
                for u in range(0, n // 100):
                    first = 0x100000 + u * 100
                    frames = ["%08X 1" % (first + k) for k in range(100)]
                    cls = "%08X" % (0x10000000 + u)
                    methods = ["%s %08X method%07d (Ljava/lang/String;I)V" % (cls, first + k, u * 100 + k)
                               for k in range(100)]
                    s.sendall((header(4444, "methods") + message([("00000001", "main", frames)], methods,
                                                                  ["%s gen/Class%d Class%d.java" % (cls, u, u)])
                               ).encode())
                    sent_methods += 100
                s.sendall(b"/*done*/")
            except OSError:
                pass
            s.close()
            t.wait_count(ENDED, 1)
            took = time.time() - t0
            rss, hwm = status_of(t.pid)
            m = re.search(r"memory budget of .*", t.stderr())
            rc, _ = t.stop()
            self.row("distinct methods in one session, " + label, "%d" % n,
                     "%s; %d methods sent in %.1f s; VmHWM %s; exit %d" %
                     (m.group(0) if m else "not closed", sent_methods, took, mib(hwm), rc))

    def big_units(self):
        frames = int(60e6 // len("00AE4F30 1\n"))
        n = 8
        for label, args in (("default --session-memory (512 MiB)", []), ("--session-memory 64", ["--session-memory", "64"])):
            t = self.talmer(args)
            units = [(header(7000 + i, "big") + message([("00000001", "main", ["00AE4F30 1"] * frames)],
                                                        ["00AE2000 00AE4F30 compute (I)I"],
                                                        ["00AE2000 Worker Worker.java"]) + "/*done*/").encode()
                     for i in range(n)]
            t0 = time.time()
            senders = [threading.Thread(target=send_all, args=(t.port, u)) for u in units]
            for th in senders:
                th.start()
            for th in senders:
                th.join()
            t.wait_count(ENDED, n)
            took = time.time() - t0
            rss, hwm = status_of(t.pid)
            whole = t.count(ENDED + " with the end marker: 1 unit")
            budget = t.count(r"memory budget of \d+ MiB exceeded .*; closing the connection")
            rc, _ = t.stop()
            self.row("8 sessions at once, one %.0f MB unit each, %s" % (len(units[0]) / 1e6, label), "8",
                     "VmHWM %s; %d ended whole, %d closed by the budget, in %.1f s; exit %d" %
                     (mib(hwm), whole, budget, took, rc))

    def storm(self):
        n_one, n_idle, n_reuse = self.n_of(2000), self.n_of(2000), self.n_of(80000)
        t = self.talmer(["--max-connections", "20000"])
        vm = subprocess.Popen([os.path.join(self.build, "simvm", "simvm-run"), "--agent",
                               os.path.join(self.build, "liborvik.so"), "--options",
                               "server=127.0.0.1,port=%d,refresh=1" % t.port, "--seconds", "3", "--threads", "4"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        idle = []

        def idler():
            for _ in range(n_idle):
                idle.append(connect(t.port))

        def tiny():
            for _ in range(n_one):
                s = connect(t.port)
                s.send(b"x")
                s.close()

        reuse = "".join(header(31337, "keyreuse") + message(
            [("00000001", "reused-%d" % i, ["00AE4F30 1"])], ["00AE2000 00AE4F30 compute (I)I"],
            ["00AE2000 Worker Worker.java"]) for i in range(n_reuse)) + "/*done*/"
        workers = [threading.Thread(target=idler), threading.Thread(target=tiny),
                   threading.Thread(target=send_all, args=(t.port, reuse.encode()))]
        for w in workers:
            w.start()
        out, _ = vm.communicate(timeout=300)
        for w in workers:
            w.join()
        m = re.search(r"packets\tbytes\trefresh\n(\d+)\t(\d+)", out.decode())
        packets = int(m.group(1)) if m else -1
        t.wait_count(r"^talmer: %d-.* ended" % vm.pid, 1)
        got = re.search(r"^talmer: %d-.* ended (.*?): (\d+) units" % vm.pid, t.stderr(), re.M)
        rss, hwm = status_of(t.pid)
        rc, took = t.stop()
        for s in idle:
            s.close()
        self.row("real agent (refresh 1 ms, 3 s) beside %d one-byte, %d idle and a %d-unit key-reusing client" %
                 (n_one, n_idle, n_reuse), "1 agent",
                 "statistics block: %d packets; its session: %s units, %s; talmer VmHWM %s; exit %d after %.2f s" %
                 (packets, got.group(2) if got else "?", got.group(1) if got else "not ended", mib(hwm), rc, took))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/default")
    p.add_argument("--only", default="")
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    trials = Trials(args)
    names = ["one_byte", "sigterm", "method_ids", "key_reuse", "idle", "slowloris", "methods", "big_units", "storm"]
    chosen = [n.replace("-", "_") for n in args.only.split(",") if n] or names
    try:
        for name in chosen:
            log("trial " + name)
            getattr(trials, name)()
    finally:
        if not args.keep:
            shutil.rmtree(trials.root, ignore_errors=True)
    print("| trial | scale | after |\n|---|---:|---|")
    for trial, scale, figure in trials.rows:
        print("| %s | %s | %s |" % (trial, scale, figure))


if __name__ == "__main__":
    main()
