package example;

import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResults;

/** Five echo probes to a target (default 127.0.0.1): prints the results, exits 0 when all were answered. */
public final class EchoProbes {
    private EchoProbes() {
    }

    public static void main(String[] args) throws Exception {
        EchoResults results = EchoProbe.to(args.length > 0 ? args[0] : "127.0.0.1")
                .count(5).intervalMillis(10).timeoutMillis(1000).run();
        System.out.println(results);
        System.exit(results.summary().received() == 5 ? 0 : 1);
    }
}
