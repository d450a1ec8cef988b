package tarvo.measurements.nio.packet.builder;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Runs {@link UnconfiguredLinkTest} in a VM where nothing has touched the link state yet. */
class UnconfiguredLinkProcessTest {

    private static String location(Class<?> cls) throws URISyntaxException {
        return Paths.get(cls.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @Test
    void unconfiguredLinkTestsPassInAFreshVm() throws Exception {
        Set<String> classPath = new LinkedHashSet<>();
        classPath.add(location(Class.forName("org.junit.platform.console.ConsoleLauncher")));
        classPath.add(location(RawIPHeaderBuilder.class));
        classPath.add(location(UnconfiguredLinkTest.class));
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            if (!entry.isEmpty()) {
                classPath.add(entry);
            }
        }
        Path java = Paths.get(System.getProperty("java.home"), "bin", "java");
        List<String> command = new ArrayList<>(List.of(java.toString(), "-Xcheck:jni",
                "-D" + UnconfiguredLinkTest.OWN_PROCESS + "=true",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", String.join(File.pathSeparator, classPath),
                "org.junit.platform.console.ConsoleLauncher", "--disable-banner", "--details=tree",
                "--fail-if-no-tests", "--select-class", UnconfiguredLinkTest.class.getName()));

        String output = run(command);
        System.out.println(output);

        assertFalse(output.contains("WARNING in native method"), "JNI warning in the fresh VM");
        // Every test ran: none skipped (the property did not arrive) or failed.
        assertTrue(Pattern.compile("\\[\\s+[1-9]\\d* tests successful").matcher(output).find(), output);
        assertTrue(Pattern.compile("\\[\\s+0 tests skipped").matcher(output).find(), output);
    }

    private static String run(List<String> command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String text = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, process.waitFor(), text);
        return text;
    }
}
