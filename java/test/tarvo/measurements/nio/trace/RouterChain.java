package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import tarvo.measurements.nio.TestNamespaces;

/**
 * tests/net/router-chain beside the test's own namespace: four routers in a row, a destination
 * behind them, a host off the path hanging off the second router.
 */
final class RouterChain {
    static final List<String> HOPS_V4 = List.of("192.0.2.2", "198.51.100.2", "198.51.100.6", "198.51.100.10",
            "203.0.113.1");
    static final List<String> HOPS_V6 = List.of("2001:db8:1::2", "2001:db8:11::2", "2001:db8:12::2", "2001:db8:13::2",
            "2001:db8:20::1");
    static final String DESTINATION_V4 = "203.0.113.1";
    static final String DESTINATION_V6 = "2001:db8:20::1";
    /** The second router has no route there: it answers network unreachable. */
    static final String NO_ROUTE_V4 = "198.51.100.200";
    static final String NO_ROUTE_V6 = "2001:db8:99::1";
    static final String OFF_PATH_V4 = "198.51.100.66";

    final String name;
    private final String script;

    private RouterChain(String name, String script) {
        this.name = name;
        this.script = script;
    }

    /** Up beside this namespace, which must be a test's own holding only lo. */
    static RouterChain up(String name) throws Exception {
        TestNamespaces.requireOwnNamespace();
        String script = System.getenv("TARVO_ROUTER_CHAIN");
        assertTrue(script != null, "TARVO_ROUTER_CHAIN names tests/net/router-chain");
        RouterChain chain = new RouterChain(name, script);
        run(script, "up", name);
        return chain;
    }

    void down() throws Exception {
        run(script, "down", name);
    }

    /** Router k (1 to 4) sends no Time Exceeded until loud again. */
    void silent(int router) throws Exception {
        run(script, "silent", name, Integer.toString(router));
    }

    void loud(int router) throws Exception {
        run(script, "loud", name, Integer.toString(router));
    }

    /** A command in one of the chain's namespaces (r1..r4, dst, off), started. */
    ProcessBuilder in(String namespace, String... command) {
        List<String> line = new ArrayList<>(List.of("ip", "netns", "exec", name + "-" + namespace));
        line.addAll(List.of(command));
        return new ProcessBuilder(line);
    }

    /** A command here, to its end; its output. */
    static String run(String... command) throws Exception {
        return TestNamespaces.run(command);
    }
}
