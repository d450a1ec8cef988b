package tarvo.measurements.nio;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native library tarvonio once for every class that has natives.
 * A library named tarvonio on java.library.path wins and is loaded as it is,
 * as with {@code System.loadLibrary("tarvonio")}: that path is the user's to
 * trust. Without one, the copy that tarvonio.jar carries for this JVM (Linux
 * x86-64, Windows x86-64 or Windows x86) is extracted once into a folder under
 * java.io.tmpdir that only this user and the system can change
 * (PrivateFiles), to a file named by its content's SHA-256, and loaded
 * from there; later VMs load that file once it is ours and its content checks
 * out. When that folder is not ours alone, a fresh one serves this VM: in
 * java.io.tmpdir, or, when others could rename what is made there (on Linux,
 * a directory on its path that is neither root's nor ours, or writable by
 * others without the sticky bit), in the first folder of
 * PrivateFiles#fallbackParents that passes. On Linux the file is loaded
 * through a descriptor held open, its owner and content checked through that
 * same descriptor.
 */
public final class NativeLibrary {
    private static final String NAME = "tarvonio";
    private static final String RESOURCES = "/tarvo/measurements/nio/native/";
    private static boolean loaded;
    /**
     * Where the library's console lines go under -Dtarvonio.console=log when no stack object takes them; held here
     * so that the library finds it from threads with no Java caller.
     */
    private static final java.util.logging.Logger NATIVE_LOG =
            java.util.logging.Logger.getLogger("tarvo.measurements.nio.native");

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
            loadFromJar();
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

    private static void loadFromJar() {
        String resource = resourceForThisVm();
        byte[] library = resource == null ? null : read(resource);
        if (library == null) {
            throw new UnsatisfiedLinkError("no " + NAME + " in java.library.path, and tarvonio.jar carries none for "
                    + System.getProperty("os.name") + " " + System.getProperty("os.arch"));
        }
        byte[] hash = sha256(library);
        String file = NAME + "-" + hex(hash) + resource.substring(resource.lastIndexOf('.'));
        Path tmp = Paths.get(System.getProperty("java.io.tmpdir")).toAbsolutePath();
        String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
        String fallbackPrefix = NAME + "-" + user + "-tmp";
        List<IOException> refused = new ArrayList<>();
        try {
            PrivateFiles files = PrivateFiles.ofThisUser(tmp);
            Path parent = trusted(files, tmp, refused);
            if (parent != null) {
                files.sweep(parent, fallbackPrefix);
                Path shared = parent.resolve(files.sharedFolderName(user));
                try {
                    try {
                        files.createFolder(shared);
                    } catch (FileAlreadyExistsException alreadyThere) {
                        // used if it is ours alone
                    }
                    if (files.isPrivateFolder(shared)) {
                        loadChecked(extractInto(shared, file, library, hash, files), hash, files);
                        return;
                    }
                } catch (IOException e) {
                    refused.add(e);
                }
            } else {
                for (Path candidate : files.fallbackParents()) {
                    parent = trusted(files, candidate, refused);
                    if (parent != null) {
                        files.sweep(parent, fallbackPrefix);
                        break;
                    }
                }
                if (parent == null) {
                    throw new IOException("no folder to extract to that only this user and the system can change");
                }
            }
            // Another user's, or open to others: a folder of this VM's own, removed at exit.
            Path fresh = files.createFreshFolder(parent, fallbackPrefix);
            fresh.toFile().deleteOnExit();
            if (!files.isPrivateFolder(fresh)) {
                throw new IOException(fresh + " is open to others as made");
            }
            Path extracted = extractInto(fresh, file, library, hash, files);
            // Registered after its folder, so removed before it.
            extracted.toFile().deleteOnExit();
            loadChecked(extracted, hash, files);
        } catch (IOException e) {
            for (IOException refusal : refused) {
                e.addSuppressed(refusal);
            }
            UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot extract " + resource + ": " + e);
            error.initCause(e);
            throw error;
        }
    }

    /** The folder as PrivateFiles#trustedParent gives it, or null with the refusal added to refused. */
    private static Path trusted(PrivateFiles files, Path folder, List<IOException> refused) {
        try {
            return files.trustedParent(folder);
        } catch (IOException e) {
            refused.add(e);
            return null;
        }
    }

    /** Loads the library file as it is held, once what was read from it checks out. */
    private static void loadChecked(Path library, byte[] hash, PrivateFiles files) throws IOException {
        try (PrivateFiles.Held held = files.hold(library)) {
            if (!Arrays.equals(sha256(held.bytes()), hash)) {
                throw new IOException(library + " changed before it was loaded");
            }
            System.load(held.name());
        }
    }

    /**
     * The library as folder/name: a file there that is ours and holds it, or
     * one written under a temporary name, checked, and renamed to name. The
     * folder is ours alone, and no one else can rename it or a folder above it.
     */
    private static Path extractInto(Path folder, String name, byte[] library, byte[] hash, PrivateFiles files)
            throws IOException {
        Path target = folder.resolve(name);
        if (holds(target, hash, files)) {
            return target;
        }
        Path part = Files.createTempFile(folder, NAME + "-", ".part");
        try {
            Files.write(part, library);
            if (!holds(part, hash, files)) {
                throw new IOException(part + " does not hold what was written to it");
            }
            try {
                Files.move(part, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
            } catch (AccessDeniedException | FileAlreadyExistsException loadedElsewhere) {
                // Windows keeps a DLL that another VM has loaded from being replaced;
                // it is the same library if it holds the same bytes.
                if (!holds(target, hash, files)) {
                    throw loadedElsewhere;
                }
            }
        } finally {
            Files.deleteIfExists(part);
        }
        return target;
    }

    private static byte[] read(String resource) {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            return null;
        }
    }

    /** A file of ours alone that holds the bytes of this hash. */
    private static boolean holds(Path file, byte[] hash, PrivateFiles files) {
        try {
            return files.isPrivateFile(file) && Arrays.equals(sha256(Files.readAllBytes(file)), hash);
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
