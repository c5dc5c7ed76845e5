// Workloads for the JVM benchmarks (bench/jvm_overhead.py). Each prints one
// line of key=value figures.
//
//   java OverheadWorkload throughput THREADS WARMUP_S MEASURED_S
//     THREADS workers run mixed, allocation-heavy operations (hashing,
//     sorting, String.format, short-lived objects); after the warm-up the
//     operations finished in the measured seconds are counted. A probe thread
//     spins on System.nanoTime and adds up every gap longer than 100 us (the
//     time it was held: a safepoint, a suspension, a stack walk, or the OS).
//     Prints ops=, ops_per_s=, stall_ms_per_s=, stalls= (how many holds),
//     stall_median_us=, stall_p99_us= (how long one lasted), checksum=.
//
//   java OverheadWorkload sweep blocked|busy THREADS SECONDS
//     blocked: THREADS threads wait in a socket read on loopback for SECONDS.
//     busy: THREADS threads share a fixed amount of CPU work: SECONDS of
//     work for each of min(THREADS, processors), at 0.34 ms a unit (what one
//     unit takes on the benchmark machine's processors; the same for every
//     configuration, so their elapsed times compare).
//     Meanwhile a starter thread starts a short-lived thread every 5 ms and
//     times Thread.start() to the new thread's first statement; the probe runs
//     as above. Prints elapsed_ms=, starts=, start_median_us=, start_p99_us=
//     and the probe's figures.
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;

public final class OverheadWorkload {
    static volatile boolean stop;
    static volatile long sink;

    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("throughput")) {
            throughput(Integer.parseInt(args[1]), Double.parseDouble(args[2]), Double.parseDouble(args[3]));
        } else if (args.length == 4 && args[0].equals("sweep")) {
            sweep(args[1], Integer.parseInt(args[2]), Double.parseDouble(args[3]));
        } else {
            System.err.println("usage: OverheadWorkload throughput THREADS WARMUP_S MEASURED_S"
                    + " | sweep blocked|busy THREADS SECONDS");
            System.exit(2);
        }
    }

    // ---- the probe: time the thread was not running Java code

    static final class Probe extends Thread {
        volatile boolean counting;
        volatile boolean done;
        long stalledNanos, countedFrom, countedTo;
        final long[] gaps = new long[1 << 20];  // the counted stalls, in order
        int gapCount;

        Probe() {
            super("jitter-probe");
            setDaemon(true);
        }

        @Override
        public void run() {
            long last = System.nanoTime();
            boolean was = false;
            long acc = 0;
            while (!done) {
                for (int i = 0; i < 64; i++) acc = acc * 31 + i;  // a little Java work per look
                long now = System.nanoTime();
                boolean c = counting;
                if (c && !was) countedFrom = now;
                if (c && now - last > 100_000) {
                    stalledNanos += now - last;
                    if (gapCount < gaps.length) gaps[gapCount++] = now - last;
                }
                if (c) countedTo = now;
                was = c;
                last = now;
            }
            sink = acc;
        }

        double stallMsPerSecond() {
            double seconds = (countedTo - countedFrom) / 1e9;
            return seconds > 0 ? stalledNanos / 1e6 / seconds : 0;
        }

        // " stalls=N stall_median_us=M stall_p99_us=P": how long one hold lasted.
        String stallFigures() {
            long[] g = Arrays.copyOf(gaps, gapCount);
            Arrays.sort(g);
            double median = g.length > 0 ? g[g.length / 2] / 1e3 : 0;
            double p99 = g.length > 0 ? g[Math.min(g.length - 1, (int) (g.length * 0.99))] / 1e3 : 0;
            return String.format(" stalls=%d stall_median_us=%.1f stall_p99_us=%.1f", g.length, median, p99);
        }
    }

    // ---- throughput

    static void throughput(int threads, double warmup, double measured) throws Exception {
        AtomicLong[] ops = new AtomicLong[threads];
        Thread[] workers = new Thread[threads];
        long[] checks = new long[threads];
        for (int t = 0; t < threads; t++) {
            final int index = t;
            ops[t] = new AtomicLong();
            workers[t] = new Thread(() -> checks[index] = worker(index, ops[index]), "worker-" + t);
            workers[t].start();
        }
        Probe probe = new Probe();
        probe.start();
        Thread.sleep((long) (warmup * 1000));
        long before = 0;
        for (AtomicLong o : ops) before += o.get();
        long t0 = System.nanoTime();
        probe.counting = true;
        Thread.sleep((long) (measured * 1000));
        probe.counting = false;
        long after = 0;
        for (AtomicLong o : ops) after += o.get();
        long t1 = System.nanoTime();
        stop = true;
        for (Thread w : workers) w.join();
        probe.done = true;
        probe.join();
        long checksum = 0;
        for (long c : checks) checksum ^= c;
        double seconds = (t1 - t0) / 1e9;
        System.out.printf("ops=%d ops_per_s=%.1f stall_ms_per_s=%.3f%s checksum=%x%n", after - before,
                (after - before) / seconds, probe.stallMsPerSecond(), probe.stallFigures(), checksum);
    }

    static long worker(int seed, AtomicLong ops) {
        long acc = seed;
        MessageDigest sha;
        try {
            sha = MessageDigest.getInstance("SHA-256");
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
        int i = 0;
        while (!stop) {
            switch (i++ & 3) {
                case 0: acc += hashing(sha, seed + i); break;
                case 1: acc += sorting(seed * 31 + i); break;
                case 2: acc += formatting(seed + i); break;
                default: acc += allocating(seed + i); break;
            }
            ops.lazySet(ops.get() + 1);
        }
        return acc;
    }

    static long hashing(MessageDigest sha, int seed) {
        byte[] data = new byte[4096];
        for (int i = 0; i < data.length; i++) data[i] = (byte) (seed * 31 + i * 7);
        long h = 0;
        for (int r = 0; r < 8; r++) {
            sha.update(data);
            byte[] d = sha.digest();
            h = h * 31 + d[0] + d[31];
            data[r] ^= d[1];
        }
        return h;
    }

    static long sorting(int seed) {
        int[] a = new int[20_000];
        int x = seed | 1;
        for (int i = 0; i < a.length; i++) {
            x ^= x << 13;
            x ^= x >>> 17;
            x ^= x << 5;
            a[i] = x;
        }
        Arrays.sort(a);
        List<String> words = new ArrayList<>();
        for (int i = 0; i < 2_000; i++) words.add(Integer.toHexString(a[i * 7] ^ seed));
        words.sort(null);
        return a[a.length / 2] + words.get(words.size() / 2).hashCode();
    }

    static long formatting(int seed) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < 200; i++)
            sb.append(String.format("%08x %5d %.3f %s;", seed * i, i, seed / (i + 1.0), "row"));
        return sb.toString().hashCode();
    }

    static long allocating(int seed) {
        Map<Integer, List<long[]>> m = new HashMap<>();
        for (int i = 0; i < 5_000; i++) m.computeIfAbsent(i % 257, k -> new ArrayList<>()).add(new long[4 + (i & 15)]);
        long s = 0;
        for (List<long[]> l : m.values()) s += l.size() * 31L + l.get(0).length;
        return s + seed;
    }

    // ---- thread-count sweep

    static void sweep(String mode, int threads, double seconds) throws Exception {
        boolean busy = mode.equals("busy");
        if (!busy && !mode.equals("blocked")) throw new IllegalArgumentException("mode must be blocked or busy");
        List<Thread> workers = new ArrayList<>();
        List<Socket> sockets = new ArrayList<>();
        ServerSocket server = null;
        long units = 0;
        if (busy) {
            double unitSeconds = 0.34e-3;
            int cpus = Runtime.getRuntime().availableProcessors();
            long total = (long) (seconds * Math.min(threads, cpus) / unitSeconds);
            units = Math.max(1, total / threads);
        } else {
            server = new ServerSocket(0, threads + 16, InetAddress.getLoopbackAddress());
        }
        Probe probe = new Probe();
        probe.start();
        long t0 = System.nanoTime();
        probe.counting = true;
        for (int t = 0; t < threads; t++) {
            Thread w;
            if (busy) {
                final long n = units;
                final int seed = t;
                w = new Thread(() -> {
                    long acc = 0;
                    for (long u = 0; u < n; u++) acc += unit(seed + (int) u);
                    sink += acc;
                }, "busy-" + t);
            } else {
                Socket client = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort());
                sockets.add(client);
                sockets.add(server.accept());
                InputStream in = client.getInputStream();
                w = new Thread(() -> {
                    try {
                        in.read();  // nothing is ever written: blocked until the socket closes
                    } catch (Exception ignored) {
                    }
                }, "blocked-" + t);
            }
            workers.add(w);
            w.start();
        }
        // Thread starts are timed while the workers exist.
        List<Long> latencies = new ArrayList<>();
        long deadline = t0 + (long) (seconds * 1e9);
        while (true) {
            boolean running = busy ? workers.stream().anyMatch(Thread::isAlive) : System.nanoTime() < deadline;
            if (!running) break;
            final long[] started = new long[1];
            Thread s = new Thread(() -> started[0] = System.nanoTime(), "start-probe");
            long before = System.nanoTime();
            s.start();
            s.join();
            latencies.add(started[0] - before);
            Thread.sleep(5);
        }
        long t1 = System.nanoTime();
        probe.counting = false;
        for (Socket s : sockets) s.close();
        for (Thread w : workers) w.join();
        probe.done = true;
        probe.join();
        if (server != null) server.close();
        long[] l = latencies.stream().mapToLong(Long::longValue).sorted().toArray();
        System.out.printf("elapsed_ms=%d starts=%d start_median_us=%.1f start_p99_us=%.1f stall_ms_per_s=%.3f%s%n",
                (t1 - t0) / 1_000_000, l.length, l.length > 0 ? l[l.length / 2] / 1e3 : 0.0,
                l.length > 0 ? l[Math.min(l.length - 1, (int) (l.length * 0.99))] / 1e3 : 0.0,
                probe.stallMsPerSecond(), probe.stallFigures());
    }

    static long unit(int seed) {
        long h = seed;
        for (int i = 0; i < 200_000; i++) h = h * 0x9E3779B97F4A7C15L + (h >>> 29) + i;
        return h;
    }
}
