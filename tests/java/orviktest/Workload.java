package orviktest;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

// Programs for the profiler's JVM tests. Each mode runs a known workload for
// a while and exits normally:
//   busy MS                a thread "orvik-busy" spins in spin(); part-way a
//                          thread "orvik-short" runs spinShort() and ends
//   unload CLASSDIR MS     runs orviktest.Unloadee from its own class loader,
//                          drops the loader and collects it
//   many THREADS MS        THREADS threads, all started first, alternate
//                          spinning and sleeping for MS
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

    // All threads are started first and released together, so all of them
    // are alive for the whole of the MS that follow.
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
        manyEnd = deadline(ms);
        go.countDown();
        for (Thread t : threads) t.join();
        System.out.println("many-done " + count);
    }

    public static void main(String[] args) throws Exception {
        switch (args.length > 0 ? args[0] : "") {
            case "busy":
                busy(Long.parseLong(args[1]));
                break;
            case "unload":
                unload(args[1], Long.parseLong(args[2]));
                break;
            case "many":
                many(Integer.parseInt(args[1]), Long.parseLong(args[2]));
                break;
            default:
                System.err.println("usage: Workload busy MS | unload CLASSDIR MS | many THREADS MS");
                System.exit(2);
        }
    }
}
