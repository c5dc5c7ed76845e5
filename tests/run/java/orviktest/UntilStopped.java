package orviktest;

import java.nio.file.Files;
import java.nio.file.Path;

// The program the talmer run and attach tests profile for as long as they
// need, however slow the machine: prints the system property orvik.user (set
// through the user's own JAVA_TOOL_OPTIONS) and "ready", spins in Spin.hot()
// until the file STOP exists, prints "done" and exits with STATUS (0 unless
// given).
public final class UntilStopped {
    public static void main(String[] args) {
        Path stop = Path.of(args[0]);
        int status = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        System.out.println("orvik.user=" + System.getProperty("orvik.user"));
        // Spin is loaded, and hot() run once, before anyone is told.
        Spin.hot(System.nanoTime() + 1_000_000L);
        System.out.println("ready");
        while (!Files.exists(stop)) {
            Spin.hot(System.nanoTime() + 20_000_000L);
        }
        System.out.println("done");
        System.exit(status);
    }
}

// Loaded before "ready", so before any attach.
final class Spin {
    static volatile long sink;

    // Arithmetic in blocks between looks at the clock, so samples land in
    // hot() itself rather than in System.nanoTime while it is interpreted.
    static long hot(long until) {
        long x = 1;
        do {
            for (int i = 0; i < 100_000; i++) {
                x = x * 31 + 7;
            }
            sink = x;
        } while (System.nanoTime() < until);
        return x;
    }
}
