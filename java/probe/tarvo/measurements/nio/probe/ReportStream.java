package tarvo.measurements.nio.probe;

import java.io.BufferedOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.Charset;

/**
 * Where the report goes. By default the library prints lines of its own on the process's
 * stdout (its clock, the driver service, each adapter's MAC address), where they would break
 * a JSON document; scripts/probe sets tarvonio.console=log so that they go to logging. A
 * caller that cannot may hand the probe its stdout as another descriptor, named by the
 * property tarvonio.probe.report (/dev/fd/3). Without the property the report goes to stdout.
 */
final class ReportStream {
    static final String PROPERTY = "tarvonio.probe.report";

    private ReportStream() {
    }

    static PrintStream open() {
        String path = System.getProperty(PROPERTY);
        if (path == null || path.isEmpty()) return System.out;
        String encoding = System.getProperty("sun.stdout.encoding");
        Charset charset = encoding != null && Charset.isSupported(encoding) ? Charset.forName(encoding)
                : Charset.defaultCharset();
        try {
            // Appending: a file that the shell opened for appending keeps what it held.
            return new PrintStream(new BufferedOutputStream(new FileOutputStream(path, true)), true, charset);
        } catch (IOException | SecurityException e) {
            return System.out;
        }
    }
}
