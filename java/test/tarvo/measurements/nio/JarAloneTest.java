package tarvo.measurements.nio;

import static java.nio.file.LinkOption.NOFOLLOW_LINKS;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * An agent with nothing beside tarvonio.jar: the library comes out of the jar,
 * once, into a folder that no other user can change. The cases that switch
 * users run as root.
 */
class JarAloneTest {
    private static final String HEADER = "45 00 00 1c 00 07 00 00 40 01 00 00 7f 00 00 01 7f 00 00 02";
    private static final String LINUX_LIBRARY = "/tarvo/measurements/nio/native/linux-x86_64/libtarvonio.so";
    /** A uid with no passwd entry, as in containers: its VMs see user.name "?". */
    private static final int NAMELESS = 54321;
    private static final String NAMELESS_FOLDER = "tarvonio-_-" + NAMELESS;
    private static final int OTHER = 54322;

    /**
     * Run in the child VM: a builder call needs the library loaded. With
     * "mapped", a second line names the file the library is mapped from.
     */
    public static void main(String[] args) throws Exception {
        byte[] header = RawIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.2", 64, 0, 1, 7, 8);
        StringBuilder text = new StringBuilder();
        for (byte b : header) {
            text.append(text.length() == 0 ? "" : " ").append(String.format("%02x", b & 0xff));
        }
        System.out.println(text);
        if (args.length > 0 && args[0].equals("mapped")) {
            // The pathname field of /proc/self/maps starts at the sixth column.
            Files.readAllLines(Paths.get("/proc/self/maps")).stream()
                    .map(line -> line.split("\\s+", 6))
                    .filter(fields -> fields.length == 6 && fields[5].contains("/tarvonio-"))
                    .map(fields -> fields[5]).distinct().forEach(System.out::println);
        }
    }

    @Test
    void theLinuxLibraryIsExtractedOnceToAFileNamedByItsHash(@TempDir Path temp) throws Exception {
        Path noLibrary = Files.createDirectories(temp.resolve("no-library"));
        Path tmp = Files.createDirectories(temp.resolve("tmp"));
        Path folder = tmp.resolve(ownFolderName(temp));
        Path extracted = folder.resolve(libraryName());

        assertEquals(HEADER, runChild(noLibrary, tmp));
        assertEquals(List.of(extracted), list(folder));
        assertEquals(List.of(folder), list(tmp));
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

    @Test
    void aUidWithoutANameReusesItsOneFolder(@TempDir Path temp) throws Exception {
        Path tmp = sharedTmp(temp);
        for (int start = 0; start < 3; start++) {
            assertEquals(HEADER, runNameless(temp, tmp));
        }
        assertEquals(List.of(NAMELESS_FOLDER), names(tmp));
        Path folder = tmp.resolve(NAMELESS_FOLDER);
        assertEquals(NAMELESS, uid(folder));
        assertEquals(0700, mode(folder) & 07777);
        assertEquals(List.of(libraryName()), names(folder));
    }

    /** Something another user could have put under the shared folder's name: used in no way, and left as it was. */
    @ParameterizedTest
    @ValueSource(strings = {"owned by another uid", "writable by its group", "readable by others", "a link to a folder of ours",
            "a file"})
    void aSharedFolderThatIsNotOursAloneIsNotUsed(String what, @TempDir Path temp) throws Exception {
        Path tmp = sharedTmp(temp);
        Path shared = tmp.resolve(NAMELESS_FOLDER);
        Path linked = temp.resolve("linked");
        switch (what) {
            case "owned by another uid":
                makeFolder(shared, OTHER, 0700);
                break;
            case "writable by its group":
                makeFolder(shared, NAMELESS, 0770);
                break;
            case "readable by others":
                makeFolder(shared, NAMELESS, 0705);
                break;
            case "a link to a folder of ours":
                makeFolder(linked, NAMELESS, 0700);
                Files.createSymbolicLink(shared, linked);
                Files.setAttribute(shared, "unix:uid", NAMELESS, NOFOLLOW_LINKS);
                break;
            default:
                Files.write(shared, new byte[0]);
                Files.setAttribute(shared, "unix:uid", NAMELESS);
                Files.setAttribute(shared, "unix:mode", 0600);
                break;
        }
        int modeBefore = mode(shared);
        int uidBefore = uid(shared);

        assertEquals(HEADER, runNameless(temp, tmp));
        // The VM's own fallback folder went with it.
        assertEquals(List.of(NAMELESS_FOLDER), names(tmp));
        assertEquals(modeBefore, mode(shared));
        assertEquals(uidBefore, uid(shared));
        Path folder = what.equals("a link to a folder of ours") ? linked : shared;
        if (Files.isDirectory(folder, NOFOLLOW_LINKS)) {
            assertEquals(List.of(), names(folder));
        } else {
            assertEquals(0, Files.size(folder));
        }
    }

    /** A file of the library's name in our folder is loaded only when it is ours alone and holds the library. */
    @ParameterizedTest
    @ValueSource(strings = {"other bytes", "writable by its group", "writable by others", "owned by another uid",
            "a link to the library"})
    void aFileUnderTheLibrarysNameIsReplacedUnlessOursAndIntact(String what, @TempDir Path temp) throws Exception {
        Path noLibrary = Files.createDirectories(temp.resolve("no-library"));
        Path tmp = Files.createDirectories(temp.resolve("tmp"));
        Path folder = tmp.resolve(ownFolderName(temp));
        makeFolder(folder, uid(tmp), 0700);
        Path extracted = folder.resolve(libraryName());
        byte[] library = jarLibrary();
        switch (what) {
            case "other bytes":
                Files.write(extracted, "not the library".getBytes(StandardCharsets.US_ASCII));
                break;
            case "writable by its group":
                Files.write(extracted, library);
                Files.setAttribute(extracted, "unix:mode", 0620);
                break;
            case "writable by others":
                Files.write(extracted, library);
                Files.setAttribute(extracted, "unix:mode", 0602);
                break;
            case "owned by another uid":
                Files.write(extracted, library);
                Files.setAttribute(extracted, "unix:uid", OTHER);
                break;
            default:
                Path elsewhere = Files.write(temp.resolve("elsewhere.so"), library);
                Files.createSymbolicLink(extracted, elsewhere);
                break;
        }

        assertEquals(HEADER, runChild(noLibrary, tmp));
        assertEquals(List.of(libraryName()), names(folder));
        assertTrue(Files.isRegularFile(extracted, NOFOLLOW_LINKS));
        assertEquals(uid(tmp), uid(extracted));
        assertEquals(0, mode(extracted) & 0022);
        assertArrayEquals(library, Files.readAllBytes(extracted));
    }

    @Test
    void oldFallbackFoldersOfOursAreSweptAtStart(@TempDir Path temp) throws Exception {
        Path tmp = sharedTmp(temp);
        FileTime anHourAgo = FileTime.fromMillis(System.currentTimeMillis() - 3_600_000);
        Path old = makeFolder(tmp.resolve("tarvonio-_-tmp1"), NAMELESS, 0700);
        Files.setAttribute(Files.write(old.resolve(libraryName()), new byte[1]), "unix:uid", NAMELESS);
        Files.setLastModifiedTime(old, anHourAgo);
        makeFolder(tmp.resolve("tarvonio-_-tmp2"), NAMELESS, 0700);
        Files.setLastModifiedTime(makeFolder(tmp.resolve("tarvonio-_-tmp3"), OTHER, 0700), anHourAgo);
        Files.setLastModifiedTime(makeFolder(tmp.resolve("tarvonio-_-tmp4"), NAMELESS, 0770), anHourAgo);

        assertEquals(HEADER, runNameless(temp, tmp));
        // A recent one may be filling still; another uid's or one open to others is not ours to remove.
        assertEquals(List.of(NAMELESS_FOLDER, "tarvonio-_-tmp2", "tarvonio-_-tmp3", "tarvonio-_-tmp4"), names(tmp));
    }

    /**
     * A java.io.tmpdir in which the other uid can rename what the nameless one
     * makes: it swaps the nameless uid's folder there for one of its own,
     * holding its own library under the library's name, again and again while
     * the nameless uid's VMs load. None of them uses that tmpdir at all: each
     * loads from a fresh folder under /tmp.
     */
    @ParameterizedTest
    @ValueSource(strings = {"owned by the other uid, sticky", "writable by all, not sticky"})
    void aTmpdirAnotherUidCanRenameInIsNotUsedWhileItSwapsFolders(String what, @TempDir Path temp) throws Exception {
        Files.setAttribute(temp, "unix:mode", 0755);
        Path tmp = what.startsWith("owned") ? makeFolder(temp.resolve("tmp"), OTHER, 01777)
                : makeFolder(temp.resolve("tmp"), 0, 0777);
        Path jars = readableJars(temp);
        Path swapper = readableCopy(Paths.get(System.getProperty("tarvonio.test.swapper")), jars);
        Path decoy = makeFolder(tmp.resolve("decoy"), OTHER, 0755);
        Path intruder = Files.copy(Paths.get(System.getProperty("tarvonio.test.intruder")), decoy.resolve(libraryName()));
        Files.setAttribute(intruder, "unix:uid", OTHER);
        Files.setAttribute(intruder, "unix:mode", 0755);

        Process swapping = new ProcessBuilder("setpriv", "--reuid=" + OTHER, "--regid=" + OTHER, "--clear-groups",
                swapper.toString(), tmp.resolve(NAMELESS_FOLDER).toString(), decoy.toString(), "30", "20000")
                .redirectErrorStream(true).start();
        List<String> outputs = new ArrayList<>();
        try {
            ExecutorService starts = Executors.newFixedThreadPool(4);
            try {
                List<Future<String>> loads = new ArrayList<>();
                for (int load = 0; load < 12; load++) {
                    loads.add(starts.submit(() -> runNameless(temp, tmp, "mapped")));
                }
                for (Future<String> load : loads) {
                    outputs.add(load.get(60, TimeUnit.SECONDS));
                }
            } finally {
                starts.shutdownNow();
            }
        } finally {
            swapping.destroy();
            assertTrue(swapping.waitFor(10, TimeUnit.SECONDS), "the swapper stops");
        }
        for (String output : outputs) {
            List<String> lines = output.lines().collect(Collectors.toList());
            assertEquals(HEADER, lines.get(0), output);
            assertEquals(2, lines.size(), output);
            // Mapped from the name it was opened by, unlinked at once: it was loaded through its descriptor.
            assertTrue(lines.get(1).matches("/tmp/tarvonio-_-tmp[0-9]+/" + libraryName() + "-[0-9a-f]+\\.load \\(deleted\\)"),
                    output);
            assertFalse(Files.exists(Paths.get(lines.get(1)).getParent(), NOFOLLOW_LINKS), "removed at exit: " + output);
        }
        assertEquals(List.of("decoy"), names(tmp), "nothing made in the tmpdir");
        assertEquals(List.of(libraryName()), names(decoy));
    }

    private static String libraryName() throws Exception {
        StringBuilder text = new StringBuilder("tarvonio-");
        for (byte b : MessageDigest.getInstance("SHA-256").digest(jarLibrary())) {
            text.append(String.format("%02x", b & 0xff));
        }
        return text.append(".so").toString();
    }

    private static byte[] jarLibrary() throws Exception {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(LINUX_LIBRARY)) {
            assertNotNull(in, "tarvonio.jar carries the Linux library");
            return in.readAllBytes();
        }
    }

    /** tarvonio-USER-UID of this process, the uid read off a file it makes. */
    private static String ownFolderName(Path temp) throws Exception {
        Path probe = Files.createTempFile(temp, "uid", "");
        String user = System.getProperty("user.name").replaceAll("[^A-Za-z0-9._-]", "_");
        return "tarvonio-" + user + "-" + uid(probe);
    }

    private static int uid(Path path) throws Exception {
        return (Integer) Files.getAttribute(path, "unix:uid", NOFOLLOW_LINKS);
    }

    private static int mode(Path path) throws Exception {
        return (Integer) Files.getAttribute(path, "unix:mode", NOFOLLOW_LINKS);
    }

    private static Path makeFolder(Path folder, int uid, int mode) throws Exception {
        Files.createDirectory(folder);
        Files.setAttribute(folder, "unix:uid", uid);
        Files.setAttribute(folder, "unix:mode", mode);
        return folder;
    }

    /** temp open for the nameless uid to reach, and in it a temporary folder open to all, as /tmp is. */
    private static Path sharedTmp(Path temp) throws Exception {
        Files.setAttribute(temp, "unix:mode", 0755);
        Path tmp = Files.createDirectory(temp.resolve("tmp"));
        Files.setAttribute(tmp, "unix:mode", 01777);
        return tmp;
    }

    private static List<Path> list(Path folder) throws Exception {
        try (Stream<Path> files = Files.list(folder)) {
            return files.sorted().collect(Collectors.toList());
        }
    }

    private static List<String> names(Path folder) throws Exception {
        return list(folder).stream().map(path -> path.getFileName().toString()).collect(Collectors.toList());
    }

    private static String location(Class<?> cls) throws Exception {
        return Paths.get(cls.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** The child's one line of output, in a VM with tarvonio.jar and this class alone. */
    private static String runChild(Path libraryPath, Path tmp) throws Exception {
        String classPath = location(NativeLibrary.class) + File.pathSeparator + location(JarAloneTest.class);
        return run(List.of(), libraryPath, tmp, classPath, tmp.getParent());
    }

    /** runChild as the nameless uid, the two jars copied where that uid can read them. */
    private static String runNameless(Path temp, Path tmp, String... args) throws Exception {
        Path jars = readableJars(temp);
        String classPath = jars.resolve(Paths.get(location(NativeLibrary.class)).getFileName()) + File.pathSeparator
                + jars.resolve(Paths.get(location(JarAloneTest.class)).getFileName());
        // No performance data: that would go to /tmp, whatever java.io.tmpdir says.
        return run(List.of("setpriv", "--reuid=" + NAMELESS, "--regid=" + NAMELESS, "--clear-groups"),
                jars.resolve("no-library"), tmp, classPath, jars, args);
    }

    /** temp/jars, open to all to read, with the two jars in it: the build tree may be in a folder of root's alone. */
    private static synchronized Path readableJars(Path temp) throws Exception {
        Path jars = temp.resolve("jars");
        if (!Files.isDirectory(jars)) {
            Files.createDirectory(jars);
            Files.setAttribute(jars, "unix:mode", 0755);
            Files.createDirectory(jars.resolve("no-library"));
            for (Class<?> cls : List.of(NativeLibrary.class, JarAloneTest.class)) {
                readableCopy(Paths.get(location(cls)), jars);
            }
        }
        return jars;
    }

    private static Path readableCopy(Path file, Path folder) throws Exception {
        Path copy = Files.copy(file, folder.resolve(file.getFileName()), StandardCopyOption.REPLACE_EXISTING);
        Files.setAttribute(copy, "unix:mode", 0755);
        return copy;
    }

    private static String run(List<String> prefix, Path libraryPath, Path tmp, String classPath, Path directory,
            String... args) throws Exception {
        List<String> command = new ArrayList<>(prefix);
        command.addAll(List.of(Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-XX:-UsePerfData",
                "-Xcheck:jni", "-Djava.library.path=" + libraryPath, "-Djava.io.tmpdir=" + tmp, "-cp", classPath,
                JarAloneTest.class.getName()));
        command.addAll(List.of(args));
        Process process = new ProcessBuilder(command).directory(directory.toFile()).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, process.waitFor(), output);
        assertFalse(output.contains("WARNING in native method"), output);
        return output.strip();
    }
}
