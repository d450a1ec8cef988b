package tarvo.measurements.nio;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.Locale;

/**
 * Loads the native library tarvonio once for every class that has natives.
 * A library named tarvonio on java.library.path wins, as with
 * {@code System.loadLibrary("tarvonio")}. Without one, the copy that
 * tarvonio.jar carries for this JVM (Linux x86-64, Windows x86-64 or Windows
 * x86) is extracted once into a folder of the user's own under java.io.tmpdir,
 * to a file named by its content's SHA-256, and loaded from there; later VMs
 * find it there and load it as it is once its content checks out.
 */
public final class NativeLibrary {
    private static final String NAME = "tarvonio";
    private static final String RESOURCES = "/tarvo/measurements/nio/native/";
    private static boolean loaded;

    private NativeLibrary() {
    }

    /** Loads the library unless it is loaded; an UnsatisfiedLinkError says why it cannot be. */
    public static synchronized void load() {
        if (loaded) {
            return;
        }
        if (onLibraryPath()) {
            System.loadLibrary(NAME);
        } else {
            System.load(extracted().toString());
        }
        loaded = true;
    }

    private static boolean onLibraryPath() {
        String file = System.mapLibraryName(NAME);
        for (String directory : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
            if (!directory.isEmpty() && new File(directory, file).isFile()) {
                return true;
            }
        }
        return false;
    }

    /** The resource of the library that fits this JVM, or null. */
    private static String resourceForThisVm() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        boolean x64 = arch.equals("amd64") || arch.equals("x86_64");
        boolean x86 = arch.equals("x86") || arch.matches("i[3-6]86");
        if (os.startsWith("linux") && x64) {
            return RESOURCES + "linux-x86_64/libtarvonio.so";
        }
        if (os.startsWith("windows") && x64) {
            return RESOURCES + "windows-x86_64/tarvonio.dll";
        }
        if (os.startsWith("windows") && x86) {
            return RESOURCES + "windows-x86/tarvonio.dll";
        }
        return null;
    }

    private static Path extracted() {
        String resource = resourceForThisVm();
        byte[] library = resource == null ? null : read(resource);
        if (library == null) {
            throw new UnsatisfiedLinkError("no " + NAME + " in java.library.path, and tarvonio.jar carries none for "
                    + System.getProperty("os.name") + " " + System.getProperty("os.arch"));
        }
        byte[] hash = sha256(library);
        String suffix = resource.substring(resource.lastIndexOf('.'));
        try {
            Path folder = privateFolder();
            Path target = folder.resolve(NAME + "-" + hex(hash) + suffix);
            if (!holds(target, hash)) {
                Path part = Files.createTempFile(folder, NAME + "-", ".part");
                try {
                    Files.write(part, library);
                    Files.move(part, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
                } catch (AccessDeniedException | FileAlreadyExistsException loadedElsewhere) {
                    // Windows keeps a DLL that another VM has loaded from being replaced;
                    // it is the same library if it holds the same bytes.
                    Files.deleteIfExists(part);
                    if (!holds(target, hash)) {
                        throw loadedElsewhere;
                    }
                } finally {
                    Files.deleteIfExists(part);
                }
            }
            return target;
        } catch (IOException e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot extract " + resource + ": " + e);
            error.initCause(e);
            throw error;
        }
    }

    private static byte[] read(String resource) {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * java.io.tmpdir/tarvonio-USER, open to its owner alone. One that is not a
     * plain folder of this user's with those rights (another user made it
     * first) is not used: a fresh private one is made instead.
     */
    private static Path privateFolder() throws IOException {
        String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
        Path folder = Paths.get(System.getProperty("java.io.tmpdir"), NAME + "-" + user);
        boolean posix = folder.getFileSystem().supportedFileAttributeViews().contains("posix");
        try {
            if (posix) {
                Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            } else {
                Files.createDirectory(folder);
            }
        } catch (FileAlreadyExistsException alreadyThere) {
            // checked below
        }
        // Windows gives each user a temporary folder of their own already.
        boolean ours = Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS) && (!posix
                || (Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS).getName().equals(System.getProperty("user.name"))
                        && Files.getPosixFilePermissions(folder, LinkOption.NOFOLLOW_LINKS)
                                .equals(PosixFilePermissions.fromString("rwx------"))));
        if (ours) {
            return folder;
        }
        return posix
                ? Files.createTempDirectory(NAME, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")))
                : Files.createTempDirectory(NAME);
    }

    private static boolean holds(Path file, byte[] hash) {
        try {
            return Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) && Arrays.equals(sha256(Files.readAllBytes(file)), hash);
        } catch (IOException e) {
            return false;
        }
    }

    private static byte[] sha256(byte[] bytes) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(bytes);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every Java platform has SHA-256", e);
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            text.append(String.format("%02x", b & 0xff));
        }
        return text.toString();
    }
}
