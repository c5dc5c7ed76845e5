package orviktest;

// A program whose threads have names with line breaks in them, as Java
// allows: "two\nlines" and "carriage\rreturn" spin for MS milliseconds.
//   OddNames MS
public final class OddNames {
    static volatile long sink;

    static void spin(long end) {
        long x = 0;
        while (System.nanoTime() < end) x += x * 31 + 7;
        sink = x;
    }

    public static void main(String[] args) throws Exception {
        long end = System.nanoTime() + Long.parseLong(args[0]) * 1_000_000L;
        Thread first = new Thread(() -> spin(end), "two\nlines");
        Thread second = new Thread(() -> spin(end), "carriage\rreturn");
        first.start();
        second.start();
        first.join();
        second.join();
        System.out.println("odd-names-done");
    }
}
