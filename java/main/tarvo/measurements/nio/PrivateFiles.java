package tarvo.measurements.nio;

import static java.nio.file.LinkOption.NOFOLLOW_LINKS;
import static java.nio.file.StandardOpenOption.READ;

import java.io.Closeable;
import java.io.IOException;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Folders and files that no one but this user and the system can change. The
 * library is loaded only from such a folder, in a folder where no one else
 * can rename it (on Linux, nor any folder above it), so nothing can be put in
 * its place between its check and its load; on Linux the file is held open
 * from its check to its load as well. "This user" is the owner of what this
 * process makes, not a name: a uid without a name is still one user.
 */
abstract class PrivateFiles {
    /** Fallback folders younger than this may still be being filled by the VM that made them. */
    private static final long SWEEP_AFTER_MILLIS = 10 * 60 * 1000;

    /** The rules of the file system that tmp is on, for the user who owns what this VM makes there. */
    static PrivateFiles ofThisUser(Path tmp) throws IOException {
        Set<String> views = tmp.getFileSystem().supportedFileAttributeViews();
        if (views.contains("unix")) {
            return new Posix(Posix.fileSystemUid());
        }
        if (views.contains("acl")) {
            Path probe = Files.createTempFile(tmp, "tarvonio-", ".owner");
            try {
                return new Windows(Files.getOwner(probe, NOFOLLOW_LINKS));
            } finally {
                Files.deleteIfExists(probe);
            }
        }
        throw new IOException("cannot tell who may change the files under " + tmp);
    }

    /**
     * A library file held for loading: until it is closed, System.load(name)
     * opens the very file that bytes were read from.
     */
    static final class Held implements Closeable {
        private final String name;
        private final byte[] bytes;
        private final Closeable open;

        Held(String name, byte[] bytes, Closeable open) {
            this.name = name;
            this.bytes = bytes;
            this.open = open;
        }

        String name() {
            return name;
        }

        byte[] bytes() {
            return bytes;
        }

        @Override
        public void close() throws IOException {
            open.close();
        }
    }

    /**
     * The folder, its links resolved, when no one but this user and the system
     * can rename or replace what this user makes in it; an IOException names
     * what refuses it.
     */
    abstract Path trustedParent(Path folder) throws IOException;

    /** Where a fresh folder may go when java.io.tmpdir is refused, in order; each is checked as java.io.tmpdir is. */
    abstract List<Path> fallbackParents();

    /** The private file as it is to be loaded; an IOException when it is not this user's alone. */
    abstract Held hold(Path file) throws IOException;

    /** The name of the one folder under java.io.tmpdir that this user's VMs share. */
    abstract String sharedFolderName(String user);

    /** A directory itself (no link), that only this user and the system can change. */
    abstract boolean isPrivateFolder(Path folder) throws IOException;

    /** A regular file itself (no link), owned by this user and writable by no one else. */
    abstract boolean isPrivateFile(Path file) throws IOException;

    /** Makes folder, open to this user alone; FileAlreadyExistsException when something has the name. */
    abstract void createFolder(Path folder) throws IOException;

    /** A new folder of a fresh name starting with prefix, open to this user alone. */
    abstract Path createFreshFolder(Path parent, String prefix) throws IOException;

    /**
     * Removes this user's fallback folders (names starting with prefix) that
     * earlier VMs left behind in parent, a folder trustedParent passed. A file that cannot be removed (a library another
     * VM has loaded, on Windows) keeps its folder until a later start.
     */
    final void sweep(Path parent, String prefix) {
        FileTime before = FileTime.fromMillis(System.currentTimeMillis() - SWEEP_AFTER_MILLIS);
        try (DirectoryStream<Path> folders = Files.newDirectoryStream(parent,
                entry -> entry.getFileName().toString().startsWith(prefix))) {
            for (Path folder : folders) {
                try {
                    if (isPrivateFolder(folder) && Files.getLastModifiedTime(folder, NOFOLLOW_LINKS).compareTo(before) < 0) {
                        try (DirectoryStream<Path> inside = Files.newDirectoryStream(folder)) {
                            for (Path file : inside) {
                                Files.deleteIfExists(file);
                            }
                        }
                        Files.deleteIfExists(folder);
                    }
                } catch (IOException | SecurityException inUseOrGone) {
                    // best effort: the next start tries again
                }
            }
        } catch (IOException | SecurityException unreadable) {
            // nothing swept
        }
    }

    /**
     * Owner compared by uid; no access at all for group and others. A folder
     * is trusted as the library's service database is: every directory from /
     * down to it owned by root or this user and writable by no one else, or
     * world-writable with the sticky bit, as /tmp is; links are followed only
     * inside directories that pass, and their targets are checked the same way.
     */
    static final class Posix extends PrivateFiles {
        private static final int TYPE = 0170000;
        private static final int DIRECTORY = 0040000;
        private static final int REGULAR = 0100000;
        private static final int LINK = 0120000;
        private static final int STICKY = 01000;
        private static final int GROUP_OR_OTHERS_WRITE = 0022;
        private static final int MOST_LINKS = 40;
        private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
        private static final SecureRandom NAMES = new SecureRandom();
        private final int uid;

        Posix(int uid) {
            this.uid = uid;
        }

        /** The file-system uid of this process, which owns what it makes. */
        static int fileSystemUid() throws IOException {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                // real, effective, saved set and file-system uid
                String[] ids = line.split("\\s+");
                if (ids[0].equals("Uid:") && ids.length == 5) {
                    return Integer.parseInt(ids[4]);
                }
            }
            throw new IOException("/proc/self/status tells no uid");
        }

        @Override
        Path trustedParent(Path folder) throws IOException {
            Path pending = folder.toAbsolutePath().normalize();
            Path root = pending.getRoot();
            Path current = root;
            Map<String, Object> currentStat = stat(current);
            int links = 0;
            int index = 0;
            while (index < pending.getNameCount()) {
                refuseUnlessSafeToPassThrough(folder, current, currentStat);
                Path entry = current.resolve(pending.getName(index));
                Map<String, Object> stat = stat(entry);
                int type = mode(stat) & TYPE;
                if (type == LINK) {
                    // In a directory others can write, only a link of ours or root's stays as it was checked.
                    if (writableByOthers(currentStat) && !ownedByRootOrUser(stat)) {
                        throw refusal(folder, "link " + entry + " owned by uid " + stat.get("uid")
                                + " in a directory others can write");
                    }
                    if (++links > MOST_LINKS) {
                        throw refusal(folder, "more than " + MOST_LINKS + " symbolic links");
                    }
                    Path target = current.resolve(Files.readSymbolicLink(entry));
                    if (index + 1 < pending.getNameCount()) {
                        target = target.resolve(pending.subpath(index + 1, pending.getNameCount()));
                    }
                    // The path through the link's target, walked again from /.
                    pending = target.normalize();
                    current = root;
                    currentStat = stat(current);
                    index = 0;
                    continue;
                }
                if (type != DIRECTORY) {
                    throw refusal(folder, entry + " not a directory");
                }
                current = entry;
                currentStat = stat;
                index++;
            }
            refuseUnlessSafeToPassThrough(folder, current, currentStat);
            return current;
        }

        /** A directory whose entries of this user's no one else can rename or remove. */
        private void refuseUnlessSafeToPassThrough(Path folder, Path directory, Map<String, Object> stat)
                throws IOException {
            if (!ownedByRootOrUser(stat)) {
                throw refusal(folder, "directory " + directory + " owned by uid " + stat.get("uid")
                        + ", neither root nor this user");
            }
            // Others may write a sticky directory, but not rename or remove what they do not own.
            if (writableByOthers(stat) && (mode(stat) & STICKY) == 0) {
                throw refusal(folder, "directory " + directory + " writable by group or others");
            }
        }

        private static IOException refusal(Path folder, String reason) {
            return new IOException("refused " + folder + ": " + reason);
        }

        private static Map<String, Object> stat(Path path) throws IOException {
            return Files.readAttributes(path, "unix:mode,uid", NOFOLLOW_LINKS);
        }

        private static int mode(Map<String, Object> stat) {
            return (Integer) stat.get("mode");
        }

        private static boolean writableByOthers(Map<String, Object> stat) {
            return (mode(stat) & GROUP_OR_OTHERS_WRITE) != 0;
        }

        private boolean ownedByRootOrUser(Map<String, Object> stat) {
            int owner = (Integer) stat.get("uid");
            return owner == 0 || owner == uid;
        }

        /**
         * The system's temporary folder, where java.io.tmpdir points unless told
         * otherwise, then this user's runtime folder and home.
         */
        @Override
        List<Path> fallbackParents() {
            List<Path> parents = new ArrayList<>(List.of(Paths.get("/tmp")));
            for (String folder : new String[] {System.getenv("XDG_RUNTIME_DIR"), System.getProperty("user.home")}) {
                if (folder != null && folder.startsWith("/")) {
                    parents.add(Paths.get(folder));
                }
            }
            return parents;
        }

        /**
         * Opens the file under a name of its own and unlinks that name: the
         * descriptor found for it in /proc/self/fd then names this file and no
         * other while it is open. System.load resolves links by name, but the
         * descriptor of an unlinked file it can only open as the descriptor.
         */
        @Override
        Held hold(Path file) throws IOException {
            Path name = file.resolveSibling(file.getFileName() + "-" + Long.toHexString(NAMES.nextLong()) + ".load");
            try {
                Files.createLink(name, file);
            } catch (UnsupportedOperationException | FileSystemException noLinks) {
                Files.copy(file, name, NOFOLLOW_LINKS);
            }
            FileChannel channel = null;
            try {
                channel = FileChannel.open(name, READ, NOFOLLOW_LINKS);
                Path descriptor = descriptorOf(name);
                Files.delete(name);
                // Read through the descriptor: the file itself, whatever its names are now.
                Map<String, Object> stat = Files.readAttributes(descriptor, "unix:mode,uid");
                int mode = mode(stat);
                if ((mode & TYPE) != REGULAR || (Integer) stat.get("uid") != uid || (mode & GROUP_OR_OTHERS_WRITE) != 0) {
                    throw new IOException(file + " is not this user's alone");
                }
                return new Held(descriptor.toString(), Channels.newInputStream(channel).readAllBytes(), channel);
            } catch (IOException | RuntimeException e) {
                try {
                    if (channel != null) {
                        channel.close();
                    }
                    Files.deleteIfExists(name);
                } catch (IOException cleanup) {
                    e.addSuppressed(cleanup);
                }
                throw e;
            }
        }

        /** The entry of /proc/self/fd that a file this process has just opened under a name of its own has. */
        private static Path descriptorOf(Path name) throws IOException {
            try (DirectoryStream<Path> descriptors = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
                for (Path descriptor : descriptors) {
                    try {
                        if (Files.readSymbolicLink(descriptor).equals(name)) {
                            return descriptor;
                        }
                    } catch (NoSuchFileException closedMeanwhile) {
                        // another thread's, gone
                    }
                }
            }
            throw new IOException("no descriptor in /proc/self/fd for " + name);
        }

        @Override
        String sharedFolderName(String user) {
            return "tarvonio-" + user + "-" + uid;
        }

        @Override
        boolean isPrivateFolder(Path folder) throws IOException {
            Map<String, Object> stat = Files.readAttributes(folder, "unix:mode,uid", NOFOLLOW_LINKS);
            int mode = (Integer) stat.get("mode");
            return (mode & TYPE) == DIRECTORY && (Integer) stat.get("uid") == uid && (mode & 0777) == 0700;
        }

        @Override
        boolean isPrivateFile(Path file) throws IOException {
            Map<String, Object> stat = Files.readAttributes(file, "unix:mode,uid", NOFOLLOW_LINKS);
            int mode = (Integer) stat.get("mode");
            return (mode & TYPE) == REGULAR && (Integer) stat.get("uid") == uid && (mode & 0022) == 0;
        }

        @Override
        void createFolder(Path folder) throws IOException {
            Files.createDirectory(folder, OWNER_ONLY);
        }

        @Override
        Path createFreshFolder(Path parent, String prefix) throws IOException {
            return Files.createTempDirectory(parent, prefix, OWNER_ONLY);
        }
    }

    /**
     * Owner and every entry that lets anyone change the folder or what is in
     * it must be this user, SYSTEM or Administrators. A shared temporary folder
     * (C:\Windows\Temp of a service) lets every user make folders of any name.
     * The folders above are not judged, and the library is loaded by its name.
     */
    static final class Windows extends PrivateFiles {
        private static final List<String> SYSTEM_ACCOUNTS = List.of("NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators");
        private static final Set<String> SYSTEM_NAMES =
                Set.of("NT AUTHORITY\\SYSTEM", "S-1-5-18", "BUILTIN\\ADMINISTRATORS", "S-1-5-32-544");
        private static final Set<AclEntryPermission> CHANGES = EnumSet.of(AclEntryPermission.WRITE_DATA,
                AclEntryPermission.APPEND_DATA, AclEntryPermission.WRITE_NAMED_ATTRS, AclEntryPermission.WRITE_ATTRIBUTES,
                AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL,
                AclEntryPermission.WRITE_OWNER);
        private final UserPrincipal user;

        Windows(UserPrincipal user) {
            this.user = user;
        }

        /**
         * Whether only user, SYSTEM and Administrators can change what has this
         * owner and these entries. Deny entries are not counted on: an entry
         * that allows a change to anyone else refuses, wherever it stands and
         * whether it applies here or only to what is made inside.
         */
        static boolean onlyTrustedCanChange(UserPrincipal owner, List<AclEntry> entries, UserPrincipal user) {
            if (!trusted(owner, user)) {
                return false;
            }
            for (AclEntry entry : entries) {
                if (entry.type() != AclEntryType.ALLOW || trusted(entry.principal(), user)) {
                    continue;
                }
                // Generic rights (left in inheritable entries) have no name here; they may be any right.
                if (entry.permissions().isEmpty() || !Collections.disjoint(entry.permissions(), CHANGES)) {
                    return false;
                }
            }
            return true;
        }

        private static boolean trusted(UserPrincipal principal, UserPrincipal user) {
            return principal.equals(user) || SYSTEM_NAMES.contains(principal.getName().toUpperCase(Locale.ROOT));
        }

        @Override
        Path trustedParent(Path folder) {
            return folder;
        }

        @Override
        List<Path> fallbackParents() {
            return List.of();
        }

        @Override
        Held hold(Path file) throws IOException {
            if (!isPrivateFile(file)) {
                throw new IOException(file + " is not this user's alone");
            }
            return new Held(file.toString(), Files.readAllBytes(file), () -> { });
        }

        @Override
        String sharedFolderName(String user) {
            return "tarvonio-" + user;
        }

        @Override
        boolean isPrivateFolder(Path folder) throws IOException {
            BasicFileAttributes attributes = Files.readAttributes(folder, BasicFileAttributes.class, NOFOLLOW_LINKS);
            // isOther: a junction or another reparse point
            return attributes.isDirectory() && !attributes.isOther() && onlyTrustedCanChange(folder);
        }

        @Override
        boolean isPrivateFile(Path file) throws IOException {
            return Files.readAttributes(file, BasicFileAttributes.class, NOFOLLOW_LINKS).isRegularFile()
                    && onlyTrustedCanChange(file);
        }

        private boolean onlyTrustedCanChange(Path path) throws IOException {
            AclFileAttributeView view = Files.getFileAttributeView(path, AclFileAttributeView.class, NOFOLLOW_LINKS);
            return onlyTrustedCanChange(view.getOwner(), view.getAcl(), user);
        }

        @Override
        void createFolder(Path folder) throws IOException {
            Files.createDirectory(folder);
            restrict(folder);
        }

        @Override
        Path createFreshFolder(Path parent, String prefix) throws IOException {
            Path folder = Files.createTempDirectory(parent, prefix);
            try {
                restrict(folder);
                // Whoever could add to the parent could add here before the entries were set.
                try (DirectoryStream<Path> inside = Files.newDirectoryStream(folder)) {
                    if (inside.iterator().hasNext()) {
                        throw new IOException(folder + " was written to by someone else as it was made");
                    }
                }
                return folder;
            } catch (IOException | RuntimeException e) {
                try {
                    Files.deleteIfExists(folder);
                } catch (IOException notEmpty) {
                    e.addSuppressed(notEmpty);
                }
                throw e;
            }
        }

        /** Replaces what the folder inherited with entries for this user, SYSTEM and Administrators alone. */
        private void restrict(Path folder) throws IOException {
            UserPrincipalLookupService lookup = folder.getFileSystem().getUserPrincipalLookupService();
            List<UserPrincipal> owners = new ArrayList<>(List.of(user));
            for (String name : SYSTEM_ACCOUNTS) {
                try {
                    UserPrincipal account = lookup.lookupPrincipalByName(name);
                    // Only accounts this class trusts: a folder it made must pass its own check.
                    if (trusted(account, user) && !owners.contains(account)) {
                        owners.add(account);
                    }
                } catch (IOException notFound) {
                    // the folder is this user's alone then
                }
            }
            List<AclEntry> entries = new ArrayList<>();
            for (UserPrincipal owner : owners) {
                entries.add(AclEntry.newBuilder().setType(AclEntryType.ALLOW).setPrincipal(owner)
                        .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                        .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT).build());
            }
            Files.getFileAttributeView(folder, AclFileAttributeView.class, NOFOLLOW_LINKS).setAcl(entries);
        }
    }
}
