package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.File;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/** An agent with nothing beside tarvonio.jar: the library comes out of the jar, once. */
class JarAloneTest {
    private static final String HEADER = "45 00 00 1c 00 07 00 00 40 01 00 00 7f 00 00 01 7f 00 00 02";

    /** Run in the child VM: a builder call needs the library loaded. */
    public static void main(String[] args) {
        byte[] header = RawIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.2", 64, 0, 1, 7, 8);
        StringBuilder text = new StringBuilder();
        for (byte b : header) {
            text.append(text.length() == 0 ? "" : " ").append(String.format("%02x", b & 0xff));
        }
        System.out.println(text);
    }

    @Test
    void theLinuxLibraryIsExtractedOnceToAFileNamedByItsHash(@TempDir Path temp) throws Exception {
        Path noLibrary = Files.createDirectories(temp.resolve("no-library"));
        Path tmp = Files.createDirectories(temp.resolve("tmp"));
        Path folder = tmp.resolve("tarvonio-" + System.getProperty("user.name"));
        Path extracted = folder.resolve("tarvonio-" + sha256OfJarResource() + ".so");

        assertEquals(HEADER, runChild(noLibrary, tmp));
        assertEquals(List.of(extracted), list(folder));
        assertEquals(PosixFilePermissions.fromString("rwx------"), Files.getPosixFilePermissions(folder));

        // A second VM loads the same file as it is.
        FileTime written = Files.getLastModifiedTime(extracted);
        Thread.sleep(20);
        assertEquals(HEADER, runChild(noLibrary, tmp));
        assertEquals(List.of(extracted), list(folder));
        assertEquals(written, Files.getLastModifiedTime(extracted));
    }

    @Test
    void aLibraryOnTheLibraryPathWins(@TempDir Path temp) throws Exception {
        Path tmp = Files.createDirectories(temp.resolve("tmp"));
        assertEquals(HEADER, runChild(Paths.get(System.getProperty("java.library.path")), tmp));
        assertEquals(List.of(), list(tmp), "nothing extracted");
    }

    private static String sha256OfJarResource() throws Exception {
        try (InputStream in = NativeLibrary.class.getResourceAsStream("/tarvo/measurements/nio/native/linux-x86_64/libtarvonio.so")) {
            assertNotNull(in, "tarvonio.jar carries the Linux library");
            StringBuilder text = new StringBuilder();
            for (byte b : MessageDigest.getInstance("SHA-256").digest(in.readAllBytes())) {
                text.append(String.format("%02x", b & 0xff));
            }
            return text.toString();
        }
    }

    private static List<Path> list(Path folder) throws Exception {
        try (Stream<Path> files = Files.list(folder)) {
            return files.collect(Collectors.toList());
        }
    }

    private static String location(Class<?> cls) throws Exception {
        return Paths.get(cls.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** The child's one line of output, in a VM with tarvonio.jar and this class alone. */
    private static String runChild(Path libraryPath, Path tmp) throws Exception {
        Path java = Paths.get(System.getProperty("java.home"), "bin", "java");
        String classPath = location(NativeLibrary.class) + File.pathSeparator + location(JarAloneTest.class);
        Process process = new ProcessBuilder(java.toString(), "-Xcheck:jni", "-Djava.library.path=" + libraryPath,
                "-Djava.io.tmpdir=" + tmp, "-cp", classPath, JarAloneTest.class.getName())
                .redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, process.waitFor(), output);
        assertFalse(output.contains("WARNING in native method"), output);
        return output.strip();
    }
}
