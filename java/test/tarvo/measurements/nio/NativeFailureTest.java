package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;

/** Failures underneath carry their reason as the cause; misuse carries none. Each case in a process of its own. */
@Tag("live")
class NativeFailureTest {
    /** Run in the child process: one init (two for "twice"), and what it threw on stdout. */
    public static void main(String[] args) {
        String kind = args[0];
        try (NetworkStack stack = kind.equals("mac") ? new MacLevelNetworkStack() : new RawNetworkStack()) {
            try {
                stack.init(new String[] {args[1]});
                if (kind.equals("twice")) stack.init(new String[] {args[1]});
                System.out.println("opened");
            } catch (MeasurementException e) {
                Throwable cause = e.getCause();
                System.out.println(e.getMessage() + "|" + (cause == null ? "no cause"
                        : cause instanceof NativeFailure failure
                                ? failure.getMessage() + "|" + failure.code() + "|" + failure.socketError()
                        : "other cause " + cause));
            }
        } catch (Exception e) {
            System.out.println("failed: " + e);
        }
    }

    @ParameterizedTest
    @CsvSource(delimiter = ';', value = {
        "no CAP_NET_RAW; raw; 127.0.0.1; unprivileged; Uninitialized network stack|raw socket: Operation not permitted (needs root or CAP_NET_RAW)|1|10013",
        "bad address; raw; 192.0.2.300; library; Uninitialized network stack|192.0.2.300 is not an IPv4 address|0|0",
        "no adapter has the address; raw; 192.0.2.1; library; Uninitialized network stack|bind to the address: Cannot assign requested address|99|10049",
        "no adapter; mac; 127.0.0.1; library; Uninitialized network stack|no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up, with an IPv4 address and a gateway whose MAC address it can learn|0|0",
        "no driver file; mac; 127.0.0.1; empty; Uninitialized network stack|no driver file tarvopacket*.sys in .\\Classes\\Base\\resources and .\\resources|3|0",
        "misuse: a second init; twice; 127.0.0.1; library; Network Stack must close before re initialization|no cause",
    })
    void theCauseTellsWhy(String name, String kind, String address, String where, String expected, @TempDir Path work)
            throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Path library = Paths.get(System.getProperty("java.library.path"));
        String classPath = System.getProperty("tarvonio.test.classpath");
        List<String> command = new ArrayList<>();
        if (where.equals("unprivileged")) {
            command.addAll(List.of("setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--inh-caps=-all"));
            // Copies that uid can read: the build tree may be in a folder of root's alone.
            Path readable = Files.createDirectory(work.resolve("readable"));
            Files.setPosixFilePermissions(readable, PosixFilePermissions.fromString("rwxr-xr-x"));
            List<String> copies = new ArrayList<>();
            for (String jar : classPath.split(File.pathSeparator)) {
                copies.add(readableCopy(Paths.get(jar), readable).toString());
            }
            readableCopy(library.resolve(System.mapLibraryName("tarvonio")), readable);
            library = readable;
            classPath = String.join(File.pathSeparator, copies);
        }
        command.addAll(List.of(java, "-Djava.library.path=" + library.toAbsolutePath(), "-Dtarvonio.console=off",
                "-cp", classPath, NativeFailureTest.class.getName(), kind, address));
        // The unprivileged user runs in the work folder; the service database refuses a folder others may write.
        if (where.equals("unprivileged")) Files.setPosixFilePermissions(work, PosixFilePermissions.fromString("rwxrwxrwx"));
        ProcessBuilder builder = new ProcessBuilder(command)
                .directory(where.equals("empty") || where.equals("unprivileged") ? work.toFile() : library.toFile());
        builder.environment().put("TARVONIO_SERVICE_DB", work.resolve("services").toString());
        Process child = builder.start();
        byte[] err = child.getErrorStream().readAllBytes();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS), name);
        assertEquals(expected + "\n", out, name + ": " + new String(err, StandardCharsets.UTF_8));
    }

    private static Path readableCopy(Path file, Path folder) throws Exception {
        Path copy = Files.copy(file, folder.resolve(file.getFileName()));
        Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rwxr-xr-x"));
        return copy;
    }
}
