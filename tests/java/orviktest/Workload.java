package orviktest;

import java.io.File;
import java.io.InputStream;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import java.util.zip.Deflater;

// Programs for the profiler's JVM tests. Each mode runs a known workload for
// a while and exits normally:
//   busy MS                a thread "orvik-busy" spins in spin() for about
//                          MS; part-way a thread "orvik-short" runs
//                          spinShort() for MS/6 (300 at least) of CPU time
//                          and ends
//   held MS                "orvik-busy" spins in spin() until a test agent
//                          sets Workload.released, or for MS at most
//   unload CLASSDIR MS     runs orviktest.Unloadee from its own class loader,
//                          drops the loader and collects it
//   states MS              threads sleeping, waiting, parked, blocked on a
//                          monitor, and spinning with the interrupt flag set;
//                          "orvik-states-ready" lives for MS while all are so
//   many THREADS MS        THREADS threads, all started first, alternate
//                          spinning and sleeping for MS
//   honest MS              daemon threads blocked in accept ("orvik-accept"),
//                          in a socket read ("orvik-read"), parked and
//                          sleeping, one computing in Java ("orvik-compute":
//                          a loop calling cheap() and expensive(), which the
//                          JIT inlines and where nearly all the time goes) and
//                          one compressing in native code ("orvik-deflate");
//                          "orvik-honest-ready" lives for MS once the blocking
//                          ones have blocked
//   churn CLASSDIR THREADS MS
//                          many THREADS MS, while another thread loads
//                          orviktest.Unloadee in a new class loader again and
//                          again, drops it and collects (past MS until one
//                          loader was collected)
public final class Workload {
    static volatile long sink;

    // Ends spin(): set by a test agent (through JNI) in the "held" mode, by
    // main in the "busy" mode.
    static volatile boolean released;

    static long spin(long until) {
        long x = 1; // spin: first line
        while (System.nanoTime() < until && !released) {
            x = x * 31 + 7;
            sink = x;
        }
        return x; // spin: last line
    }

    static long spinShort(long until) {
        long x = 3; // spinShort: first line
        while (System.nanoTime() < until) {
            x = x * 17 + 5;
            sink = x;
        }
        return x; // spinShort: last line
    }

    static long deadline(long ms) {
        return System.nanoTime() + ms * 1_000_000L;
    }

    // orvik-busy spins until released: from before orvik-short starts until
    // a while after it ended, however late a loaded machine runs each step.
    static void busy(long ms) throws Exception {
        Thread busy = new Thread(() -> spin(deadline(600_000)), "orvik-busy");
        busy.start();
        Thread.sleep(ms / 3);
        // As long on a CPU however long it waits for one, so that the
        // sampler, which must wait as well, has time to see it.
        long shortCpu = Math.max(300, ms / 6) * 1_000_000L;
        Thread brief = new Thread(() -> {
            ThreadMXBean bean = ManagementFactory.getThreadMXBean();
            long end = bean.getCurrentThreadCpuTime() + shortCpu;
            do spinShort(deadline(10)); while (bean.getCurrentThreadCpuTime() < end);
        }, "orvik-short");
        brief.start();
        brief.join();
        System.out.println("short-ended");
        Thread.sleep(ms / 3);
        released = true;
        busy.join();
    }

    // One thread spinning for a test agent that ends it when it is done, so
    // the agent's checks never race the program's own clock.
    static void held(long ms) throws Exception {
        long end = deadline(ms);
        Thread busy = new Thread(() -> spin(end), "orvik-busy");
        busy.start();
        busy.join();
        System.out.println("held-done " + (released ? "released" : "timed-out"));
    }

    static void unload(String dir, long ms) throws Exception {
        runUnloadee(dir, ms);
        for (int i = 0; i < 10; i++) {
            System.gc();
            Thread.sleep(100);
        }
        Thread.sleep(300);
        System.out.println("unload-done");
    }

    // Kept out of unload() so nothing on its frame holds the loader.
    static void runUnloadee(String dir, long ms) throws Exception {
        URLClassLoader loader = new URLClassLoader(new URL[] {new File(dir).toURI().toURL()}, null);
        Class<?> cls = loader.loadClass("orviktest.Unloadee");
        Method work = cls.getMethod("work", long.class);
        Thread t = new Thread(() -> {
            try {
                sink = (Long) work.invoke(null, ms);
            } catch (ReflectiveOperationException e) {
                throw new RuntimeException(e);
            }
        }, "orvik-unload");
        t.start();
        t.join();
        loader.close();
    }

    static volatile long manyEnd;

    // All threads are started first and released together once all of them
    // wait, so all of them are alive for the whole of the MS that follow.
    static void many(int count, long ms) throws Exception {
        CountDownLatch go = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            Thread t = new Thread(() -> {
                try {
                    go.await();
                    while (System.nanoTime() < manyEnd) {
                        spinShort(Math.min(manyEnd, deadline(2)));
                        Thread.sleep(3);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "orvik-many-" + i);
            threads.add(t);
            t.start();
        }
        // A thread that waits on the latch has finished starting, start
        // event included.
        for (Thread t : threads) {
            while (t.getState() != Thread.State.WAITING) Thread.sleep(1);
        }
        manyEnd = deadline(ms);
        go.countDown();
        for (Thread t : threads) t.join();
        System.out.println("many-done " + count);
    }

    static volatile boolean statesDone;
    static volatile boolean statesWindowOver;

    static void awaitState(Thread t, Thread.State state) throws InterruptedException {
        while (t.getState() != state) Thread.sleep(1);
    }

    // One thread in each state the profiler tells apart. Once every one is
    // in its state, a thread "orvik-states-ready" lives for MS and ends
    // before any of them changes: a snapshot that lists it shows each thread
    // in its state, however slowly the threads got there.
    static void states(long ms) throws Exception {
        Object monitor = new Object();
        Object waitOn = new Object();
        Thread sleeping = new Thread(() -> {
            try {
                while (!statesDone) Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "orvik-sleeping");
        Thread waiting = new Thread(() -> {
            synchronized (waitOn) {
                try {
                    while (!statesDone) waitOn.wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "orvik-waiting");
        Thread parked = new Thread(() -> {
            while (!statesDone) LockSupport.park();
        }, "orvik-parked");
        Thread blocked = new Thread(() -> {
            synchronized (monitor) {
                sink++;
            }
        }, "orvik-blocked");
        Thread interrupted = new Thread(() -> {
            Thread.currentThread().interrupt();
            while (!statesDone) spin(deadline(10));
        }, "orvik-interrupted");
        List<Thread> threads = List.of(sleeping, waiting, parked, blocked, interrupted);
        Thread ready = new Thread(() -> {
            while (!statesWindowOver) LockSupport.park();
        }, "orvik-states-ready");
        synchronized (monitor) {
            for (Thread t : threads) t.start();
            awaitState(sleeping, Thread.State.TIMED_WAITING);
            awaitState(waiting, Thread.State.WAITING);
            awaitState(parked, Thread.State.WAITING);
            awaitState(blocked, Thread.State.BLOCKED);
            while (!interrupted.isInterrupted()) Thread.sleep(1);
            ready.start();
            Thread.sleep(ms);
            // Its end is reported before join returns.
            statesWindowOver = true;
            LockSupport.unpark(ready);
            ready.join();
        }
        statesDone = true;
        synchronized (waitOn) {
            waitOn.notifyAll();
        }
        for (Thread t : threads) LockSupport.unpark(t);
        for (Thread t : threads) t.join();
        System.out.println("states-done");
    }

    static volatile boolean honestStop;

    static int cheap(int x) {
        return x * 31 + 7; // honest: cheap
    }

    static int expensive(int x) {
        for (int i = 0; i < 256; i++) x = (x * 1103515245 + 12345) ^ (x >>> 13); // honest: expensive
        return x;
    }

    static void compute() {
        int x = 1;
        while (!honestStop) {
            for (int k = 0; k < 1000; k++) {
                x = cheap(x);
                x = expensive(x);
            }
            sink = x;
        }
    }

    static void deflate() {
        byte[] input = new byte[1 << 16];
        new Random(42).nextBytes(input);
        for (int i = 0; i < input.length; i += 3) input[i] = (byte) (i & 7);
        byte[] output = new byte[1 << 17];
        Deflater deflater = new Deflater(9);
        while (!honestStop) {
            deflater.reset();
            deflater.setInput(input);
            deflater.finish();
            while (!deflater.finished()) sink += deflater.deflate(output);
        }
    }

    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    interface Blocking {
        void run() throws Exception;
    }

    static Runnable quietly(Blocking body) {
        return () -> {
            try {
                body.run();
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
        };
    }

    static void honest(long ms) throws Exception {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        ServerSocket acceptor = new ServerSocket(0, 50, loopback);
        ServerSocket quiet = new ServerSocket(0, 50, loopback);
        Socket client = new Socket(loopback, quiet.getLocalPort());
        Socket silent = quiet.accept();
        // Counted down by each blocking thread just before it blocks.
        CountDownLatch blocking = new CountDownLatch(4);
        daemon("orvik-accept", quietly(() -> {
            blocking.countDown();
            acceptor.accept();
        }));
        daemon("orvik-read", quietly(() -> {
            InputStream in = client.getInputStream();
            blocking.countDown();
            while (in.read() >= 0) {}
        }));
        daemon("orvik-parked", () -> {
            blocking.countDown();
            while (true) LockSupport.park();
        });
        Thread sleeping = daemon("orvik-sleeping", quietly(() -> {
            blocking.countDown();
            while (true) Thread.sleep(100_000);
        }));
        Thread computing = daemon("orvik-compute", Workload::compute);
        Thread deflating = daemon("orvik-deflate", Workload::deflate);
        blocking.await();
        awaitState(sleeping, Thread.State.TIMED_WAITING);
        // The few instructions from the latch into accept and read.
        Thread.sleep(100);
        Thread ready = daemon("orvik-honest-ready", () -> {
            while (!honestStop) LockSupport.park();
        });
        Thread.sleep(ms);
        honestStop = true;
        LockSupport.unpark(ready);
        computing.join();
        deflating.join();
        ready.join();
        silent.close();
        System.out.println("honest-done");
    }

    static volatile boolean churnStop;

    static void churn(String dir, int count, long ms) throws Exception {
        URL[] path = {new File(dir).toURI().toURL()};
        Thread churner = new Thread(quietly(() -> {
            int loaded = 0;
            // Each dropped loader is watched; the churn goes on past the
            // threads' end (60 s at most) until one was collected, however
            // few rounds a loaded machine gave it, and then collects again
            // so that the unload reaches the profiler while the VM runs.
            ReferenceQueue<ClassLoader> collected = new ReferenceQueue<>();
            List<WeakReference<ClassLoader>> watched = new ArrayList<>();
            boolean any = false;
            long giveUp = Long.MAX_VALUE;
            while (!churnStop || (!any && System.nanoTime() < giveUp)) {
                if (churnStop && giveUp == Long.MAX_VALUE) giveUp = deadline(60_000);
                try (URLClassLoader loader = new URLClassLoader(path, null)) {
                    Class<?> cls = loader.loadClass("orviktest.Unloadee");
                    sink += (Long) cls.getMethod("work", long.class).invoke(null, 1L);
                    watched.add(new WeakReference<>(loader, collected));
                }
                if (++loaded % 10 == 0 || churnStop) System.gc();
                any = any || collected.poll() != null;
            }
            for (int i = 0; i < 5; i++) {
                System.gc();
                Thread.sleep(100);
            }
            System.out.println("churn-loaded " + loaded + (any ? " collected" : " none-collected"));
        }), "orvik-churn");
        churner.start();
        many(count, ms);
        churnStop = true;
        churner.join();
    }

    public static void main(String[] args) throws Exception {
        switch (args.length > 0 ? args[0] : "") {
            case "busy":
                busy(Long.parseLong(args[1]));
                break;
            case "held":
                held(Long.parseLong(args[1]));
                break;
            case "unload":
                unload(args[1], Long.parseLong(args[2]));
                break;
            case "states":
                states(Long.parseLong(args[1]));
                break;
            case "many":
                many(Integer.parseInt(args[1]), Long.parseLong(args[2]));
                break;
            case "honest":
                honest(Long.parseLong(args[1]));
                break;
            case "churn":
                churn(args[1], Integer.parseInt(args[2]), Long.parseLong(args[3]));
                break;
            default:
                System.err.println("usage: Workload busy MS | held MS | unload CLASSDIR MS | states MS | many THREADS MS | honest MS"
                        + " | churn CLASSDIR THREADS MS");
                System.exit(2);
        }
    }
}
