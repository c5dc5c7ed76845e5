// A CPU-bound workload for the overhead benchmark: a fixed amount of work
// split over a number of threads (8 by default), with call stacks of some
// depth (recursive sorting, a small expression interpreter, hashing). Prints
// the elapsed wall time of the work in milliseconds and a checksum, so the
// work cannot be optimised away.
//
//   java BenchWorkload [threads] [rounds per thread]
public final class BenchWorkload {
    public static void main(String[] args) throws Exception {
        final int threads = args.length > 0 ? Integer.parseInt(args[0]) : 8;
        final int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 400;
        final long[] results = new long[threads];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int index = t;
            workers[t] = new Thread(() -> results[index] = work(index, rounds), "bench-worker-" + t);
        }
        long start = System.nanoTime();
        for (Thread w : workers) w.start();
        for (Thread w : workers) w.join();
        long elapsed = System.nanoTime() - start;
        long checksum = 0;
        for (long r : results) checksum ^= r;
        System.out.println("elapsed_ms=" + (elapsed / 1_000_000) + " checksum=" + Long.toHexString(checksum));
    }

    static long work(int seed, int rounds) {
        long acc = seed;
        for (int r = 0; r < rounds; r++) acc = acc * 31 + round(seed * 1_000_003 + r);
        return acc;
    }

    static long round(int seed) {
        int[] data = fill(seed, 20_000);
        quicksort(data, 0, data.length - 1);
        return checksum(data) + evaluate(seed, 14) + hashChain(seed, 2_000);
    }

    static int[] fill(int seed, int n) {
        int[] a = new int[n];
        int x = seed | 1;
        for (int i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >>> 17;
            x ^= x << 5;
            a[i] = x;
        }
        return a;
    }

    static void quicksort(int[] a, int lo, int hi) {
        while (lo < hi) {
            if (hi - lo < 16) {
                insertion(a, lo, hi);
                return;
            }
            int p = partition(a, lo, hi);
            if (p - lo < hi - p) {
                quicksort(a, lo, p - 1);
                lo = p + 1;
            } else {
                quicksort(a, p + 1, hi);
                hi = p - 1;
            }
        }
    }

    static int partition(int[] a, int lo, int hi) {
        int mid = (lo + hi) >>> 1;
        int pivot = a[mid];
        a[mid] = a[hi];
        a[hi] = pivot;
        int store = lo;
        for (int i = lo; i < hi; i++) {
            if (a[i] < pivot) {
                int t = a[i];
                a[i] = a[store];
                a[store] = t;
                store++;
            }
        }
        a[hi] = a[store];
        a[store] = pivot;
        return store;
    }

    static void insertion(int[] a, int lo, int hi) {
        for (int i = lo + 1; i <= hi; i++) {
            int v = a[i];
            int j = i - 1;
            while (j >= lo && a[j] > v) {
                a[j + 1] = a[j];
                j--;
            }
            a[j + 1] = v;
        }
    }

    static long checksum(int[] a) {
        long s = 0;
        for (int i = 0; i < a.length; i += 7) s = s * 1_000_003 + a[i];
        return s;
    }

    // A tree of expression nodes evaluated recursively: deep, varied stacks.
    interface Node {
        long eval(long x);
    }

    static Node build(int seed, int depth) {
        if (depth == 0) return x -> x + seed;
        Node left = build(seed * 7 + 1, depth - 1);
        Node right = build(seed * 13 + 5, depth - 1);
        switch ((seed & 0x7fffffff) % 3) {
            case 0: return x -> left.eval(x) + right.eval(x ^ 0x5bd1e995L);
            case 1: return x -> left.eval(x) * 31 - right.eval(x >>> 1);
            default: return x -> Math.max(left.eval(x), right.eval(x + depth));
        }
    }

    static long evaluate(int seed, int depth) {
        Node tree = build(seed, depth);
        long s = 0;
        for (int i = 0; i < 8; i++) s += tree.eval(i);
        return s;
    }

    static long hashChain(int seed, int n) {
        StringBuilder sb = new StringBuilder();
        long h = seed;
        for (int i = 0; i < n; i++) {
            sb.setLength(0);
            sb.append("item-").append(h).append('-').append(i);
            h = h * 0x9E3779B97F4A7C15L + sb.toString().hashCode();
        }
        return h;
    }
}
