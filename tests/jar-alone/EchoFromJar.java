// A program with tarvonio.jar alone on its class path, run from source:
//   java -cp tarvonio.jar EchoFromJar.java [TARGET]
// Prints the results of five echo probes and exits 0 when all were answered.
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResults;

public class EchoFromJar {
    public static void main(String[] args) throws Exception {
        EchoResults results = EchoProbe.to(args.length > 0 ? args[0] : "127.0.0.1")
                .count(5).intervalMillis(10).timeoutMillis(1000).run();
        System.out.println(results);
        System.exit(results.summary().received() == 5 ? 0 : 1);
    }
}
