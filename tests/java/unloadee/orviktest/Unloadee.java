package orviktest;

// Loaded by its own class loader in the unload test, so that it can be
// unloaded once that loader is dropped.
public final class Unloadee {
    static volatile long sink;

    public static long work(long ms) {
        long end = System.nanoTime() + ms * 1_000_000L; // work: first line
        long x = 11;
        while (System.nanoTime() < end) {
            x = x * 13 + 1;
            sink = x;
        }
        return x; // work: last line
    }
}
