package orviktest;

import java.io.File;
import java.io.InputStream;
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
//   busy MS                a thread "orvik-busy" spins in spin(); part-way a
//                          thread "orvik-short" runs spinShort() and ends
//   unload CLASSDIR MS     runs orviktest.Unloadee from its own class loader,
//                          drops the loader and collects it
//   states MS              threads sleeping, waiting, parked, blocked on a
//                          monitor, and spinning with the interrupt flag set
//   many THREADS MS        THREADS threads, all started first, alternate
//                          spinning and sleeping for MS
//   honest MS              daemon threads blocked in accept ("orvik-accept"),
//                          in a socket read ("orvik-read"), parked and
//                          sleeping, one computing in Java ("orvik-compute":
//                          a loop calling cheap() and expensive(), which the
//                          JIT inlines and where nearly all the time goes) and
//                          one compressing in native code ("orvik-deflate")
//   churn CLASSDIR THREADS MS
//                          many THREADS MS, while another thread loads
//                          orviktest.Unloadee in a new class loader again and
//                          again, drops it and collects
public final class Workload {
    static volatile long sink;

    static long spin(long until) {
        long x = 1; // spin: first line
        while (System.nanoTime() < until) {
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

    static void busy(long ms) throws Exception {
        long end = deadline(ms);
        Thread busy = new Thread(() -> spin(end), "orvik-busy");
        busy.start();
        Thread.sleep(ms / 3);
        long shortEnd = deadline(Math.max(300, ms / 6));
        Thread brief = new Thread(() -> spinShort(shortEnd), "orvik-short");
        brief.start();
        brief.join();
        System.out.println("short-ended");
        busy.join();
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

    // One thread in each state the profiler tells apart, for MS.
    static void states(long ms) throws Exception {
        long end = deadline(ms);
        Object monitor = new Object();
        Object waitOn = new Object();
        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(() -> {
            try {
                while (System.nanoTime() < end) Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "orvik-sleeping"));
        threads.add(new Thread(() -> {
            synchronized (waitOn) {
                try {
                    while (!statesDone) waitOn.wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "orvik-waiting"));
        threads.add(new Thread(() -> {
            while (!statesDone) LockSupport.park();
        }, "orvik-parked"));
        threads.add(new Thread(() -> {
            synchronized (monitor) {
                sink++;
            }
        }, "orvik-blocked"));
        threads.add(new Thread(() -> {
            Thread.currentThread().interrupt();
            spin(end);
        }, "orvik-interrupted"));
        synchronized (monitor) {
            for (Thread t : threads) t.start();
            Thread.sleep(ms);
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
        daemon("orvik-accept", quietly(() -> acceptor.accept()));
        daemon("orvik-read", quietly(() -> {
            InputStream in = client.getInputStream();
            while (in.read() >= 0) {}
        }));
        daemon("orvik-parked", () -> {
            while (true) LockSupport.park();
        });
        daemon("orvik-sleeping", quietly(() -> {
            while (true) Thread.sleep(100_000);
        }));
        Thread computing = daemon("orvik-compute", Workload::compute);
        Thread deflating = daemon("orvik-deflate", Workload::deflate);
        Thread.sleep(ms);
        honestStop = true;
        computing.join();
        deflating.join();
        silent.close();
        System.out.println("honest-done");
    }

    static volatile boolean churnStop;

    static void churn(String dir, int count, long ms) throws Exception {
        URL[] path = {new File(dir).toURI().toURL()};
        Thread churner = new Thread(quietly(() -> {
            int loaded = 0;
            while (!churnStop) {
                try (URLClassLoader loader = new URLClassLoader(path, null)) {
                    Class<?> cls = loader.loadClass("orviktest.Unloadee");
                    sink += (Long) cls.getMethod("work", long.class).invoke(null, 1L);
                }
                if (++loaded % 10 == 0) System.gc();
            }
            System.out.println("churn-loaded " + loaded);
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
                System.err.println("usage: Workload busy MS | unload CLASSDIR MS | states MS | many THREADS MS | honest MS"
                        + " | churn CLASSDIR THREADS MS");
                System.exit(2);
        }
    }
}
