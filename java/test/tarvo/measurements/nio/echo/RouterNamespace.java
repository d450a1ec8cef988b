package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import tarvo.measurements.nio.TestNamespaces;

/**
 * tests/net/router-namespace beside the test's own namespace: 192.0.2.1 here on h0, the router
 * 192.0.2.2 on r0, forwarding to 198.51.100.0/24 over a link of MTU 1280 where only 198.51.100.1
 * has a (silent) neighbour. A test plays other hosts from the router's namespace.
 */
final class RouterNamespace {
    static final String HERE = "192.0.2.1";
    static final String ROUTER = "192.0.2.2";

    final String name;
    private final String script;

    private RouterNamespace(String name, String script) {
        this.name = name;
        this.script = script;
    }

    /** Up beside this namespace, which must be a test's own holding only lo. */
    static RouterNamespace up(String name) throws Exception {
        TestNamespaces.requireOwnNamespace();
        String script = System.getenv("TARVO_ROUTER_NAMESPACE");
        assertTrue(script != null, "TARVO_ROUTER_NAMESPACE names tests/net/router-namespace");
        RouterNamespace router = new RouterNamespace(name, script);
        run(script, "up", name);
        return router;
    }

    /** Gone, and its link with it: the kernel takes a namespace down after the command returns. */
    void down() throws Exception {
        run(script, "down", name);
        long until = System.nanoTime() + 10_000_000_000L;
        while (NetworkInterface.getByName("h0") != null && System.nanoTime() - until < 0) Thread.sleep(10);
    }

    /** A command here, to its end; its output. */
    static String run(String... command) throws Exception {
        return TestNamespaces.run(command);
    }

    /** A command in the router's namespace, to its end; its output. */
    String inRouter(String... command) throws Exception {
        List<String> line = new ArrayList<>(List.of("ip", "netns", "exec", name));
        line.addAll(List.of(command));
        return run(line.toArray(new String[0]));
    }

    /** A Java class of the tests started in the router's namespace, its standard error passed on. */
    Process javaInRouter(Class<?> main, String... args) throws IOException {
        List<String> line = new ArrayList<>(List.of("ip", "netns", "exec", name, System.getProperty("java.home")
                + "/bin/java", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dtarvonio.console=off", "-cp", System.getProperty("tarvonio.test.classpath"), main.getName()));
        line.addAll(List.of(args));
        return new ProcessBuilder(line).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    }

    /** Sends one Ethernet frame, given in hex, from the router's r0 to h0. */
    void sendFrame(String hex) throws Exception {
        inRouter(System.getenv("TARVO_LINK_FRAMES"), "send", "r0", hex);
    }

    /** Frames arriving at the router's r0 from h0, in hex, for forMillis from when this returns. */
    Capture capture(long forMillis) throws Exception {
        Process process = new ProcessBuilder("ip", "netns", "exec", name, System.getenv("TARVO_LINK_FRAMES"),
                "capture", "r0", Long.toString(forMillis)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader lines = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        assertEquals("ready", lines.readLine());
        return new Capture(process, lines);
    }

    /** What a capture has seen, as it comes. */
    static final class Capture {
        private final Process process;
        private final BlockingQueue<String> frames = new LinkedBlockingQueue<>();
        private final Thread reader;

        Capture(Process process, BufferedReader lines) {
            this.process = process;
            reader = new Thread(() -> {
                try {
                    for (String line = lines.readLine(); line != null; line = lines.readLine()) frames.add(line);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            });
            reader.start();
        }

        /** The next frame, or null when none came within millis. */
        String next(long millis) throws InterruptedException {
            return frames.poll(millis, TimeUnit.MILLISECONDS);
        }

        /** Every frame seen, once the capture has ended. */
        List<String> all() throws InterruptedException {
            assertTrue(process.waitFor(30, TimeUnit.SECONDS), "capture still running");
            reader.join();
            List<String> all = new ArrayList<>();
            frames.drainTo(all);
            return all;
        }
    }

    /** A frame's bytes from its hex. */
    static byte[] bytes(String hex) {
        byte[] bytes = new byte[hex.length() / 2];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        return bytes;
    }

    static String hex(byte[] bytes) {
        StringBuilder hex = new StringBuilder();
        for (byte b : bytes) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }
}
