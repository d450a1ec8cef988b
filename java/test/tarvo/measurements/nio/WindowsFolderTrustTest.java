package tarvo.measurements.nio;

import static java.nio.file.attribute.AclEntryPermission.APPEND_DATA;
import static java.nio.file.attribute.AclEntryPermission.DELETE;
import static java.nio.file.attribute.AclEntryPermission.DELETE_CHILD;
import static java.nio.file.attribute.AclEntryPermission.EXECUTE;
import static java.nio.file.attribute.AclEntryPermission.READ_ACL;
import static java.nio.file.attribute.AclEntryPermission.READ_ATTRIBUTES;
import static java.nio.file.attribute.AclEntryPermission.READ_DATA;
import static java.nio.file.attribute.AclEntryPermission.READ_NAMED_ATTRS;
import static java.nio.file.attribute.AclEntryPermission.SYNCHRONIZE;
import static java.nio.file.attribute.AclEntryPermission.WRITE_ACL;
import static java.nio.file.attribute.AclEntryPermission.WRITE_ATTRIBUTES;
import static java.nio.file.attribute.AclEntryPermission.WRITE_DATA;
import static java.nio.file.attribute.AclEntryPermission.WRITE_NAMED_ATTRS;
import static java.nio.file.attribute.AclEntryPermission.WRITE_OWNER;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.UserPrincipal;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Which folders and files the loader counts as this user's alone on Windows,
 * told from their owner and entries as Java reads them.
 */
class WindowsFolderTrustTest {
    private static final Account ALICE = new Account("HOST\\alice");
    private static final Account BOB = new Account("HOST\\bob");
    private static final Account SYSTEM = new Account("NT AUTHORITY\\SYSTEM");
    private static final Account ADMINISTRATORS = new Account("BUILTIN\\Administrators");
    private static final Account USERS = new Account("BUILTIN\\Users");
    private static final Account EVERYONE = new Account("Everyone");
    private static final Account AUTHENTICATED = new Account("NT AUTHORITY\\Authenticated Users");
    private static final Account CREATOR_OWNER = new Account("CREATOR OWNER");
    private static final Set<AclEntryPermission> READ_AND_EXECUTE =
            EnumSet.of(READ_DATA, READ_NAMED_ATTRS, EXECUTE, READ_ATTRIBUTES, READ_ACL, SYNCHRONIZE);
    private static final Set<AclEntryFlag> INHERITED_BY_ALL = EnumSet.of(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT);

    static Stream<Arguments> folders() {
        return Stream.of(
                Arguments.of("the user's own, open to the system", ALICE,
                        List.of(full(ALICE), full(SYSTEM), full(ADMINISTRATORS)), true),
                Arguments.of("owned by Administrators (an elevated user's)", ADMINISTRATORS,
                        List.of(full(ADMINISTRATORS), full(SYSTEM)), true),
                Arguments.of("owned by SYSTEM", SYSTEM, List.of(full(SYSTEM)), true),
                Arguments.of("accounts Java could only name by their SIDs", new Account("S-1-5-32-544"),
                        List.of(full(new Account("S-1-5-18")), full(ALICE)), true),
                Arguments.of("names in another case", new Account("nt authority\\system"), List.of(full(ALICE)), true),
                Arguments.of("Users may read and list", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.ALLOW, USERS, READ_AND_EXECUTE, INHERITED_BY_ALL)), true),
                Arguments.of("Everyone is denied writing", ALICE,
                        List.of(entry(AclEntryType.DENY, EVERYONE, EnumSet.of(WRITE_DATA), Set.of()), full(ALICE)), true),
                Arguments.of("writes by Everyone are audited", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.AUDIT, EVERYONE, EnumSet.of(WRITE_DATA), Set.of())), true),

                Arguments.of("owned by another user", BOB, List.of(full(ALICE)), false),
                Arguments.of("owned by an account named SYSTEM of another domain", new Account("EVIL\\SYSTEM"),
                        List.of(full(ALICE)), false),
                Arguments.of("owned by a namesake of the user in another domain", new Account("OTHER\\alice"),
                        List.of(full(ALICE)), false),
                Arguments.of("Users may add files", ALICE, List.of(full(ALICE), allow(USERS, WRITE_DATA)), false),
                Arguments.of("Everyone may add folders", ALICE, List.of(full(ALICE), allow(EVERYONE, APPEND_DATA)), false),
                Arguments.of("Authenticated Users may modify", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.ALLOW, AUTHENTICATED,
                                EnumSet.of(READ_DATA, WRITE_DATA, APPEND_DATA, DELETE, EXECUTE), INHERITED_BY_ALL)), false),
                Arguments.of("another user may change the entries", ALICE, List.of(full(ALICE), allow(BOB, WRITE_ACL)), false),
                Arguments.of("another user may take ownership", ALICE, List.of(full(ALICE), allow(BOB, WRITE_OWNER)), false),
                Arguments.of("another user may delete it", ALICE, List.of(full(ALICE), allow(BOB, DELETE)), false),
                Arguments.of("a deny before the allow does not count", ALICE,
                        List.of(entry(AclEntryType.DENY, USERS, EnumSet.of(WRITE_DATA), Set.of()), full(ALICE),
                                allow(USERS, WRITE_DATA)), false),
                Arguments.of("Users may write what is made inside", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.ALLOW, USERS, EnumSet.of(WRITE_DATA),
                                EnumSet.of(AclEntryFlag.FILE_INHERIT, AclEntryFlag.INHERIT_ONLY))), false),
                Arguments.of("CREATOR OWNER, for what others make inside", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.ALLOW, CREATOR_OWNER,
                                EnumSet.allOf(AclEntryPermission.class), EnumSet.of(AclEntryFlag.INHERIT_ONLY,
                                        AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT))), false),
                Arguments.of("generic rights, which Java does not name", ALICE,
                        List.of(full(ALICE), entry(AclEntryType.ALLOW, USERS, Set.of(), INHERITED_BY_ALL)), false),
                Arguments.of("made by SYSTEM in C:\\Windows\\Temp, as inherited", SYSTEM,
                        List.of(full(SYSTEM), full(ADMINISTRATORS), entry(AclEntryType.ALLOW, USERS,
                                EnumSet.of(WRITE_DATA, APPEND_DATA, EXECUTE, SYNCHRONIZE),
                                EnumSet.of(AclEntryFlag.DIRECTORY_INHERIT))), false));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("folders")
    void onlyTheUserAndTheSystemMayChangeIt(String what, Account owner, List<AclEntry> entries, boolean used) {
        assertEquals(used, PrivateFiles.Windows.onlyTrustedCanChange(owner, entries, ALICE));
    }

    @ParameterizedTest
    @EnumSource(AclEntryPermission.class)
    void everyRightToChangeGrantedToEveryoneRefuses(AclEntryPermission right) {
        Set<AclEntryPermission> changes =
                EnumSet.of(WRITE_DATA, APPEND_DATA, WRITE_NAMED_ATTRS, WRITE_ATTRIBUTES, DELETE_CHILD, DELETE, WRITE_ACL, WRITE_OWNER);
        assertEquals(!changes.contains(right),
                PrivateFiles.Windows.onlyTrustedCanChange(ALICE, List.of(full(ALICE), allow(EVERYONE, right)), ALICE));
    }

    private static AclEntry full(Account who) {
        return entry(AclEntryType.ALLOW, who, EnumSet.allOf(AclEntryPermission.class), INHERITED_BY_ALL);
    }

    private static AclEntry allow(Account who, AclEntryPermission right) {
        return entry(AclEntryType.ALLOW, who, EnumSet.of(right), Set.of());
    }

    private static AclEntry entry(AclEntryType type, Account who, Set<AclEntryPermission> rights, Set<AclEntryFlag> flags) {
        return AclEntry.newBuilder().setType(type).setPrincipal(who).setPermissions(rights).setFlags(flags).build();
    }

    /** An account as Java on Windows names it; the same account when the name is the same. */
    static final class Account implements UserPrincipal {
        private final String name;

        Account(String name) {
            this.name = name;
        }

        @Override
        public String getName() {
            return name;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Account && ((Account) other).name.equals(name);
        }

        @Override
        public int hashCode() {
            return name.hashCode();
        }

        @Override
        public String toString() {
            return name;
        }
    }
}
