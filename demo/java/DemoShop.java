// A small Java program for orvik's demo: a pretend web shop whose worker
// threads price orders, render receipts, look up a shared cache behind a lock
// and wait for a slow "payment service", so the flame graph shows a few
// recognisable hot paths, contention and idle threads.
//
//   java DemoShop [seconds]
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

public final class DemoShop {
    private static final Map<Integer, Long> CACHE = new HashMap<>();
    private static volatile boolean running = true;

    public static void main(String[] args) throws Exception {
        final double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 4.0;
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 3; i++) threads.add(new Thread(DemoShop::pricingWorker, "pricing-" + i));
        for (int i = 0; i < 2; i++) threads.add(new Thread(DemoShop::receiptWorker, "receipts-" + i));
        for (int i = 0; i < 2; i++) threads.add(new Thread(DemoShop::cacheWorker, "cache-" + i));
        threads.add(new Thread(DemoShop::paymentWorker, "payments"));
        for (Thread t : threads) t.start();
        Thread.sleep((long) (seconds * 1000));
        running = false;
        for (Thread t : threads) t.join();
        System.err.println("DemoShop: done");
    }

    static void pricingWorker() {
        long total = 0;
        while (running) total += priceOrder((int) (total & 0xffff));
        if (total == 42) System.err.println(total);
    }

    static long priceOrder(int seed) {
        long price = 0;
        for (int line = 0; line < 50; line++) price += priceLine(seed + line);
        return applyDiscounts(price, seed);
    }

    static long priceLine(int item) {
        long p = 1;
        for (int i = 0; i < 200; i++) p = p * 31 + ((item ^ i) % 97);
        return p & 0xffff;
    }

    static long applyDiscounts(long price, int seed) {
        for (int i = 0; i < 500; i++) price = (price * 7 + seed) % 1_000_003;
        return price;
    }

    static void receiptWorker() {
        long chars = 0;
        while (running) chars += renderReceipt((int) chars).length();
        if (chars == 42) System.err.println(chars);
    }

    static String renderReceipt(int seed) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < 40; i++) sb.append(formatLine(seed + i));
        return sb.toString();
    }

    static String formatLine(int n) {
        return String.format("%08d  item-%d  %10.2f%n", n, n % 1000, n / 7.0);
    }

    static void cacheWorker() {
        int k = 0;
        while (running) {
            synchronized (CACHE) {
                CACHE.merge(k++ % 4096, expensiveKey(k), Long::sum);
            }
        }
    }

    static long expensiveKey(int k) {
        long h = k;
        for (int i = 0; i < 2000; i++) h = h * 6364136223846793005L + 1442695040888963407L;
        return h;
    }

    static void paymentWorker() {
        while (running) {
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                return;
            }
        }
    }
}
