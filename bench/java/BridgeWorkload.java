import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

// Programs for the bridge's benchmarks (bench/bridge_bench.py). Each runs for
// SECONDS and prints one "result ..." line; inlined and mixed run a second of
// warm-up first and mark the SECONDS measured (window()).
//   hold THREADS SECONDS BURST_MS PERIOD_MS
//       THREADS threads, each computing for BURST_MS out of every PERIOD_MS
//       (the rest asleep) while it adds up every gap of more than 20 us
//       between two readings of the clock: the time it was held (by a
//       suspension, a safepoint, a signal handler, or the OS giving its CPU
//       away). Prints the total held and computing time of all threads.
//   blocked THREADS SECONDS
//       THREADS threads blocked in a socket read that never gets data, and
//       one thread computing as above.
//   inlined SECONDS
//       one thread ("bench-loop") in a loop calling cheap() and expensive(), both inlined by
//       the JIT; nearly all the time is spent in expensive(). Prints the loop
//       rounds done per second.
//   mixed SECONDS
//       threads blocked in accept, in a socket read, parked and sleeping,
//       and one thread computing in spin(): all the CPU time is in spin().
public final class BridgeWorkload {
    static volatile long sink;
    static volatile boolean stop;

    static final long GAP_NS = 20_000;

    // Computes until the deadline; adds the gaps it saw to held[0] and the
    // time it computed to held[1].
    static void compute(long until, long[] held) {
        long last = System.nanoTime();
        long start = last;
        long x = 7;
        while (last < until) {
            for (int i = 0; i < 64; i++) x = x * 6364136223846793005L + 1442695040888963407L;
            long now = System.nanoTime();
            if (now - last > GAP_NS) held[0] += now - last;
            last = now;
        }
        held[1] += last - start;
        sink += x;
    }

    static void hold(int count, double seconds, long burstMs, long periodMs) throws Exception {
        long end = System.nanoTime() + (long) (seconds * 1e9);
        List<Thread> threads = new ArrayList<>();
        long[][] held = new long[count][2];
        for (int i = 0; i < count; i++) {
            final long[] mine = held[i];
            final long offset = (periodMs * i) / Math.max(1, count);
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(offset);
                    while (System.nanoTime() < end) {
                        compute(Math.min(end, System.nanoTime() + burstMs * 1_000_000L), mine);
                        if (periodMs > burstMs) Thread.sleep(periodMs - burstMs);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "bench-hold-" + i);
            threads.add(t);
            t.start();
        }
        for (Thread t : threads) t.join();
        long heldNs = 0, computedNs = 0;
        for (long[] h : held) {
            heldNs += h[0];
            computedNs += h[1];
        }
        System.out.printf("result held_ms=%.3f computed_ms=%.3f%n", heldNs / 1e6, computedNs / 1e6);
    }

    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    static void blocked(int count, double seconds) throws Exception {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        ServerSocket server = new ServerSocket(0, count + 10, loopback);
        List<Socket> keep = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            Socket client = new Socket(loopback, server.getLocalPort());
            keep.add(server.accept());
            keep.add(client);
            daemon("bench-blocked-" + i, () -> {
                try {
                    InputStream in = client.getInputStream();
                    while (in.read() >= 0) {}
                } catch (Exception e) {
                    // closed at exit
                }
            });
        }
        hold(1, seconds, 1000, 1000);
    }

    static int cheap(int x) {
        return x * 31 + 7;
    }

    static int expensive(int x) {
        for (int i = 0; i < 256; i++) x = (x * 1103515245 + 12345) ^ (x >>> 13);
        return x;
    }

    static void loop(double seconds) {
        long start = System.nanoTime();
        long end = start + (long) (seconds * 1e9);
        long rounds = 0;
        int x = 1;
        while (System.nanoTime() < end) {
            for (int k = 0; k < 1000; k++) {
                x = cheap(x);
                x = expensive(x);
            }
            rounds++;
        }
        sink = x;
        double elapsed = (System.nanoTime() - start) / 1e9;
        // Printed by main: formatting is not the loop's work.
        loopResult = "result rounds_per_s=" + (rounds / elapsed) + "\n";
    }

    static final double WARM_UP_S = 1.0;

    // The measured window, after a warm-up (the JIT, the threads reaching
    // their states): a thread "bench-window" lives for SECONDS, and its start
    // and end are printed as instants ("window start=... end=...").
    static void window(double seconds) throws Exception {
        Thread.sleep((long) (WARM_UP_S * 1000));
        Thread marker = new Thread(() -> {
            while (!stop) LockSupport.park();
        }, "bench-window");
        Instant start = Instant.now();
        marker.start();
        Thread.sleep((long) (seconds * 1000));
        stop = true;
        LockSupport.unpark(marker);
        marker.join();
        System.out.println("window start=" + start + " end=" + Instant.now());
    }

    static volatile String loopResult = "";

    static void inlined(double seconds) throws Exception {
        Thread t = new Thread(() -> loop(WARM_UP_S + seconds + 0.2), "bench-loop");
        t.start();
        window(seconds);
        t.join();
        System.out.print(loopResult);
    }

    static long spin(long until) {
        long x = 1;
        while (System.nanoTime() < until) {
            for (int i = 0; i < 64; i++) x = x * 31 + 7;
            sink = x;
        }
        return x;
    }

    static void mixed(double seconds) throws Exception {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        ServerSocket acceptor = new ServerSocket(0, 50, loopback);
        ServerSocket quiet = new ServerSocket(0, 50, loopback);
        Socket client = new Socket(loopback, quiet.getLocalPort());
        Socket silent = quiet.accept();
        daemon("bench-accept", () -> {
            try {
                acceptor.accept();
            } catch (Exception e) {
                // closed at exit
            }
        });
        daemon("bench-read", () -> {
            try {
                InputStream in = client.getInputStream();
                while (in.read() >= 0) {}
            } catch (Exception e) {
                // closed at exit
            }
        });
        daemon("bench-parked", () -> {
            while (true) LockSupport.park();
        });
        daemon("bench-sleeping", () -> {
            try {
                while (true) Thread.sleep(100_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        long end = System.nanoTime() + (long) ((WARM_UP_S + seconds + 0.2) * 1e9);
        Thread busy = new Thread(() -> spin(end), "bench-spin");
        busy.start();
        window(seconds);
        busy.join();
        silent.close();
        System.out.println("result done=1");
    }

    public static void main(String[] args) throws Exception {
        switch (args.length > 0 ? args[0] : "") {
            case "hold":
                hold(Integer.parseInt(args[1]), Double.parseDouble(args[2]), Long.parseLong(args[3]),
                        Long.parseLong(args[4]));
                break;
            case "blocked":
                blocked(Integer.parseInt(args[1]), Double.parseDouble(args[2]));
                break;
            case "inlined":
                inlined(Double.parseDouble(args[1]));
                break;
            case "mixed":
                mixed(Double.parseDouble(args[1]));
                break;
            default:
                System.err.println("usage: BridgeWorkload hold THREADS SECONDS BURST_MS PERIOD_MS | blocked THREADS SECONDS"
                        + " | inlined SECONDS | mixed SECONDS");
                System.exit(2);
        }
    }
}
