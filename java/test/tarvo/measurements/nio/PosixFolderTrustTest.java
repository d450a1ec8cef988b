package tarvo.measurements.nio;

import static java.nio.file.LinkOption.NOFOLLOW_LINKS;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Which folders the loader trusts on Linux, judged for a uid of no one (the
 * layouts are made as root), and how it holds the file it loads.
 */
class PosixFolderTrustTest {
    private static final int USER = 54321;
    private static final int OTHER = 54322;
    private static final PrivateFiles.Posix FILES = new PrivateFiles.Posix(USER);

    /** Makes a layout under temp and gives the folder to judge. */
    interface Layout {
        Path make(Path temp) throws Exception;
    }

    static Stream<Arguments> passing() {
        return Stream.of(
                Arguments.of("root's, 0755", (Layout) temp -> folder(temp.resolve("t"), 0, 0755), "t"),
                Arguments.of("the user's, 0700", (Layout) temp -> folder(temp.resolve("t"), USER, 0700), "t"),
                Arguments.of("root's, writable by all with the sticky bit, as /tmp",
                        (Layout) temp -> folder(temp.resolve("t"), 0, 01777), "t"),
                Arguments.of("the user's, writable by all with the sticky bit",
                        (Layout) temp -> folder(temp.resolve("t"), USER, 01777), "t"),
                Arguments.of("in a sticky folder writable by all, a folder of the user's", (Layout) temp ->
                        folder(folder(temp.resolve("s"), 0, 01777).resolve("t"), USER, 0755), "s/t"),
                Arguments.of("a link of root's in a sticky folder, to a folder that passes", (Layout) temp -> {
                    folder(temp.resolve("t"), 0, 0755);
                    return link(folder(temp.resolve("s"), 0, 01777).resolve("l"), Paths.get("../t"), 0);
                }, "t"),
                Arguments.of("another uid's link in a folder that passes: only root can replace it", (Layout) temp -> {
                    folder(temp.resolve("t"), 0, 0755);
                    return link(folder(temp.resolve("d"), 0, 0755).resolve("l"), temp.resolve("t"), OTHER);
                }, "t"),
                Arguments.of("a link on the way, then a folder", (Layout) temp -> {
                    folder(folder(temp.resolve("t"), 0, 0755).resolve("u"), USER, 0700);
                    return link(temp.resolve("l"), Paths.get("t"), 0).resolve("u");
                }, "t/u"),
                Arguments.of("a link to a link", (Layout) temp -> {
                    folder(temp.resolve("t"), 0, 0755);
                    link(temp.resolve("l1"), Paths.get("t"), 0);
                    return link(temp.resolve("l2"), temp.resolve("l1"), 0);
                }, "t"));
    }

    static Stream<Arguments> refused() {
        return Stream.of(
                Arguments.of("another uid's, 0755", (Layout) temp -> folder(temp.resolve("t"), OTHER, 0755),
                        "directory {temp}/t owned by uid 54322, neither root nor this user"),
                Arguments.of("another uid's, writable by all with the sticky bit",
                        (Layout) temp -> folder(temp.resolve("t"), OTHER, 01777),
                        "directory {temp}/t owned by uid 54322, neither root nor this user"),
                Arguments.of("root's, writable by all without the sticky bit",
                        (Layout) temp -> folder(temp.resolve("t"), 0, 0777), "directory {temp}/t writable by group or others"),
                Arguments.of("root's, writable by its group", (Layout) temp -> folder(temp.resolve("t"), 0, 0775),
                        "directory {temp}/t writable by group or others"),
                Arguments.of("the user's, under a folder another uid owns", (Layout) temp ->
                        folder(folder(temp.resolve("o"), OTHER, 0755).resolve("t"), USER, 0700),
                        "directory {temp}/o owned by uid 54322, neither root nor this user"),
                Arguments.of("root's, under a folder writable by all without the sticky bit", (Layout) temp ->
                        folder(folder(temp.resolve("w"), 0, 0777).resolve("t"), 0, 0755),
                        "directory {temp}/w writable by group or others"),
                Arguments.of("another uid's link in a sticky folder", (Layout) temp -> {
                    folder(temp.resolve("t"), 0, 0755);
                    return link(folder(temp.resolve("s"), 0, 01777).resolve("l"), temp.resolve("t"), OTHER);
                }, "link {temp}/s/l owned by uid 54322 in a directory others can write"),
                Arguments.of("a link to a folder another uid owns", (Layout) temp -> {
                    folder(temp.resolve("t"), OTHER, 0700);
                    return link(temp.resolve("l"), Paths.get("t"), 0);
                }, "directory {temp}/t owned by uid 54322, neither root nor this user"),
                Arguments.of("a link to a path under a folder writable by all", (Layout) temp -> {
                    folder(folder(temp.resolve("w"), 0, 0777).resolve("t"), USER, 0700);
                    return link(temp.resolve("l"), temp.resolve("w/t"), 0);
                }, "directory {temp}/w writable by group or others"),
                Arguments.of("links in a loop", (Layout) temp -> {
                    link(temp.resolve("a"), Paths.get("b"), 0);
                    return link(temp.resolve("b"), Paths.get("a"), 0);
                }, "more than 40 symbolic links"),
                Arguments.of("a file", (Layout) temp -> Files.write(temp.resolve("f"), new byte[0]),
                        "{temp}/f not a directory"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("passing")
    void aFolderNoOtherUserControlsPassesAsTheFolderItNames(String what, Layout layout, String resolved,
            @TempDir Path temp) throws Exception {
        Path given = layout.make(temp);
        assertEquals(temp.resolve(resolved), FILES.trustedParent(given));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refused")
    void aFolderAnotherUserCouldRenameInIsRefusedNamingWhy(String what, Layout layout, String reason,
            @TempDir Path temp) throws Exception {
        Path given = layout.make(temp);
        IOException refusal = assertThrows(IOException.class, () -> FILES.trustedParent(given));
        assertEquals("refused " + given + ": " + reason.replace("{temp}", temp.toString()), refusal.getMessage());
    }

    /**
     * The held name opens the file that was read, whatever its name holds
     * later, and System.load keeps to it: its name resolves to no other file.
     */
    @Test
    void aHeldFileStaysTheOneReadWhenItsNameIsReplaced(@TempDir Path temp) throws Exception {
        PrivateFiles.Posix files = new PrivateFiles.Posix(PrivateFiles.Posix.fileSystemUid());
        Path file = Files.write(temp.resolve("library.so"), "checked".getBytes(StandardCharsets.US_ASCII));
        Path other = Files.write(temp.resolve("other.so"), "other".getBytes(StandardCharsets.US_ASCII));
        try (PrivateFiles.Held held = files.hold(file)) {
            assertEquals(List.of("library.so", "other.so"), names(temp), "the name it was held by is gone");
            Files.move(other, file, StandardCopyOption.REPLACE_EXISTING);
            assertArrayEquals("checked".getBytes(StandardCharsets.US_ASCII), held.bytes());
            assertArrayEquals("checked".getBytes(StandardCharsets.US_ASCII), Files.readAllBytes(Paths.get(held.name())));
            // What System.load opens: the name after its links are resolved.
            String canonical = new File(held.name()).getCanonicalPath();
            assertTrue(canonical.matches("/proc/[0-9]+/fd/[0-9]+"), canonical);
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"another uid's", "writable by its group", "writable by others", "a link", "a folder"})
    void aFileNotOursAloneIsNotHeld(String what, @TempDir Path temp) throws Exception {
        PrivateFiles.Posix files = new PrivateFiles.Posix(PrivateFiles.Posix.fileSystemUid());
        Path file = temp.resolve("library.so");
        switch (what) {
            case "another uid's":
                Files.setAttribute(Files.write(file, new byte[1]), "unix:uid", OTHER);
                break;
            case "writable by its group":
                Files.setAttribute(Files.write(file, new byte[1]), "unix:mode", 0620);
                break;
            case "writable by others":
                Files.setAttribute(Files.write(file, new byte[1]), "unix:mode", 0602);
                break;
            case "a link":
                Files.createSymbolicLink(file, Files.write(temp.resolve("target.so"), new byte[1]));
                break;
            default:
                Files.createDirectory(file);
                break;
        }
        List<String> before = names(temp);
        assertThrows(IOException.class, () -> files.hold(file).close());
        assertEquals(before, names(temp), "nothing left behind");
    }

    private static Path folder(Path folder, int uid, int mode) throws Exception {
        Files.createDirectory(folder);
        Files.setAttribute(folder, "unix:uid", uid);
        Files.setAttribute(folder, "unix:mode", mode);
        return folder;
    }

    private static Path link(Path link, Path target, int uid) throws Exception {
        Files.createSymbolicLink(link, target);
        Files.setAttribute(link, "unix:uid", uid, NOFOLLOW_LINKS);
        return link;
    }

    private static List<String> names(Path folder) throws Exception {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(path -> path.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }
}
