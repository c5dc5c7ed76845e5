package orviktest;

// The program the talmer run and attach tests profile: prints the system
// property orvik.user (set through the user's own JAVA_TOOL_OPTIONS) and
// "hot-ready", spins in hot() for MS milliseconds, prints "hot-done" and
// exits with STATUS (0 unless given).
public final class Hot {
    static volatile long sink;

    static long hot(long until) {
        long x = 1;
        while (System.nanoTime() < until) {
            x = x * 31 + 7;
            sink = x;
        }
        return x;
    }

    public static void main(String[] args) {
        long ms = Long.parseLong(args[0]);
        int status = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        System.out.println("orvik.user=" + System.getProperty("orvik.user"));
        System.out.println("hot-ready");
        hot(System.nanoTime() + ms * 1_000_000L);
        System.out.println("hot-done");
        System.exit(status);
    }
}
