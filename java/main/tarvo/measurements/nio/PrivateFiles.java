package tarvo.measurements.nio;

import static java.nio.file.LinkOption.NOFOLLOW_LINKS;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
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
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Folders and files that no one but this user and the system can change. The
 * library is loaded only from such a folder, so nothing can be put in its
 * place between its check and its load. "This user" is the owner of a file
 * this VM has just made, not a name: a uid without a name is still one user.
 */
abstract class PrivateFiles {
    /** Fallback folders younger than this may still be being filled by the VM that made them. */
    private static final long SWEEP_AFTER_MILLIS = 10 * 60 * 1000;

    /** The rules of the file system that tmp is on, for the user who owns what this VM makes there. */
    static PrivateFiles ofThisUser(Path tmp) throws IOException {
        Set<String> views = tmp.getFileSystem().supportedFileAttributeViews();
        Path probe = Files.createTempFile(tmp, "tarvonio-", ".owner");
        try {
            if (views.contains("unix")) {
                return new Posix((Integer) Files.getAttribute(probe, "unix:uid", NOFOLLOW_LINKS));
            }
            if (views.contains("acl")) {
                return new Windows(Files.getOwner(probe, NOFOLLOW_LINKS));
            }
            throw new IOException("cannot tell who may change the files under " + tmp);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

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
     * earlier VMs left behind. A file that cannot be removed (a library another
     * VM has loaded, on Windows) keeps its folder until a later start.
     */
    final void sweep(Path tmp, String prefix) {
        FileTime before = FileTime.fromMillis(System.currentTimeMillis() - SWEEP_AFTER_MILLIS);
        try (DirectoryStream<Path> folders = Files.newDirectoryStream(tmp,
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

    /** Owner compared by uid; no access at all for group and others. */
    static final class Posix extends PrivateFiles {
        private static final int TYPE = 0170000;
        private static final int DIRECTORY = 0040000;
        private static final int REGULAR = 0100000;
        private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
        private final int uid;

        Posix(int uid) {
            this.uid = uid;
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
