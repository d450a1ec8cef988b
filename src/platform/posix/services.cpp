/*
 * Answers Windows service-control and registry-open calls from a directory of small text files,
 * one record per service. A call that needs a record checks its handle, opens the database
 * directory through openTrusted and reads the record from disk, so the files are the state that
 * processes share. Changes run under a lock file and replace the record whole. Drivers are loaded
 * per process: StartServiceA and ControlService change the record along with the caller's own
 * copy, and the follow functions bring another process's copy into line with it. Handles are heap
 * objects that count only while they stand in a set of live pointers.
 */
#include "services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "../refusals.h"
#include "kernel_drivers.h"
#include "paths.h"
#include "service_record.h"
#include "test_hooks.h"
#include "trusted_path.h"
#include "unique_fd.h"

namespace tarvonio {

// Managers and services share this type and isManager tells them apart. The rights are settled
// when the handle is made, and later calls test granted alone. The record is not kept here, so an
// operation reads it again; the database path is kept, so a later change of the environment does
// not move an open handle.
struct ServiceControlHandle {
    bool isManager;
    ACCESS_MASK granted;
    std::string database;
    std::string serviceName;  // as registered; empty for a manager
};

// The path lies below HKEY_LOCAL_MACHINE, with backslashes and in the caller's spelling. Opening a
// sub-key joins the two paths and looks the whole up again from the top.
struct RegistryKey {
    std::string path;
};

namespace {

constexpr const char* kDefaultDatabase = "/var/lib/tarvonio/services";
// Without the ".service" ending this name can neither clash with a record file nor be picked up by
// the directory scan.
constexpr const char* kLockFile = "lock";
constexpr std::size_t kMaxServiceName = service_record::kMaxServiceName;
// The limit is inclusive: a file of exactly 65536 bytes is still parsed.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Rights that change the database: an open that asks for one needs a caller
// that may write the database directory.
constexpr ACCESS_MASK kChangingStandardRights = DELETE | WRITE_DAC | WRITE_OWNER;
// Tested against masks that managerRightsOf has already expanded, so the generic bits need no
// place here; the same holds for the service rights and serviceRightsOf.
constexpr ACCESS_MASK kChangingManagerRights =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | kChangingStandardRights;
constexpr ACCESS_MASK kChangingServiceRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                               SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL |
                                               kChangingStandardRights;
// Tested against the caller's raw mask, since key rights are never expanded; that is why the two
// generic bits are listed.
constexpr REGSAM kChangingKeyRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kChangingStandardRights | GENERIC_WRITE | GENERIC_ALL;

// Guards the count and the error below, which are set together and must be read together.
std::mutex creationFailureMutex;
unsigned creationsToFail = 0;
DWORD creationFailure = ERROR_SUCCESS;

// The planted failure of this creation, or ERROR_SUCCESS.
DWORD plantedCreationFailure() {
    // Each call uses up one planted failure: with a count of 2, two creations fail and the third
    // goes on.
    std::lock_guard<std::mutex> lock(creationFailureMutex);
    if (creationsToFail == 0) return ERROR_SUCCESS;
    --creationsToFail;
    return creationFailure;
}

// Never destroyed: handles may still be closed while the process exits. One
// set per kind of handle, so that a handle of one kind is never taken for the other.
std::mutex& handlesMutexInstance() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
template <typename T>
std::set<const T*>& liveHandlesInstance() {
    static auto* handles = new std::set<const T*>;
    return *handles;
}

// Takes ownership of the handle: when the set cannot grow, the handle is deleted here and the
// caller gets null, with nothing left to free.
template <typename T>
T* remember(T* handle) {
    std::lock_guard<std::mutex> lock(handlesMutexInstance());
    try {
        liveHandlesInstance<T>().insert(handle);
    } catch (const std::bad_alloc&) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// Compares the pointer's value without following it, so a closed handle or a predefined key
// constant may be asked about.
template <typename T>
bool isLive(const T* handle) {
    std::lock_guard<std::mutex> lock(handlesMutexInstance());
    return liveHandlesInstance<T>().count(handle) == 1;
}

// The erase and its answer happen under one lock, so of two closes of the same handle only one
// gets true and goes on to delete it.
template <typename T>
bool forget(const T* handle) {
    std::lock_guard<std::mutex> lock(handlesMutexInstance());
    return liveHandlesInstance<T>().erase(handle) == 1;
}

// The order of the tests matters: isManager may be read only once the pointer is known to be live.
ServiceControlHandle* serviceOf(SC_HANDLE handle) {
    return handle != nullptr && isLive(handle) && !handle->isManager ? handle : nullptr;
}

ServiceControlHandle* managerOf(SC_HANDLE handle) {
    return handle != nullptr && isLive(handle) && handle->isManager ? handle : nullptr;
}

// Errors without a case of their own, such as EIO or ENOSPC, end as ERROR_GEN_FAILURE. Running out
// of descriptors is told as running out of memory.
DWORD errorOf(int linuxError) {
    switch (linuxError) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
        case EMFILE:
        case ENFILE: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

// The last refusal of this thread, for the library to tell whoever started
// what was refused. A plain array: no destructor runs at thread exit.
thread_local char lastRefusalText[512];

// The standard error stream gets the whole text, the thread's buffer at most 511 bytes and a
// terminator. The buffer keeps its text through later calls that succeed, until another refusal on
// this thread or clearLastRefusal.
void reportRefusal(const std::string& refusal) {
    std::fprintf(stderr, "tarvonio services: %s\n", refusal.c_str());
    std::fflush(stderr);
    std::snprintf(lastRefusalText, sizeof lastRefusalText, "%s", refusal.c_str());
}

void reportRefusal(const std::string& path, const std::string& reason) { reportRefusal("refused " + path + ": " + reason); }

// Whether a record, which sits in a checked directory, is safe from other
// users: owned by root or the caller, and writable by nobody else.
bool trusted(const struct stat& status, const std::string& path) {
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        reportRefusal(path, "owned by uid " + std::to_string(status.st_uid) + ", neither root nor the caller");
        return false;
    }
    // Mode 0644, which writeRecord asks for, passes; 0664 and 0646 do not. A umask can only take
    // bits away, so records written here pass as well.
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        reportRefusal(path, "writable by group or others");
        return false;
    }
    return true;
}

using service_record::upperAscii;

// Folds ASCII letters only; other bytes must match exactly.
bool equalNoCase(const std::string& a, const char* b) { return upperAscii(a) == upperAscii(b); }

using service_record::validServiceName;

// Service names compare without regard to case, so the record's file is named
// after the upper-case form.
std::string recordFileOf(const std::string& serviceName) { return upperAscii(serviceName) + ".service"; }

// Read from the environment at each call; a variable that is set but empty counts as unset.
// Functions that take a handle use the path stored in it instead.
std::string databasePath() {
    const char* configured = std::getenv("TARVONIO_SERVICE_DB");
    return configured != nullptr && configured[0] != '\0' ? configured : kDefaultDatabase;
}

// AT_EACCESS asks for the effective user, whose rights the later writes will have, not the real
// one. Asking for "." relative to the descriptor tests the directory that was opened, even if its
// path has since come to name another.
bool writableByCaller(int directory) { return faccessat(directory, ".", W_OK, AT_EACCESS) == 0; }

enum class DatabaseUse {
    Reading,   // a directory that does not exist is an empty database
    Changing,  // it is made when missing, and the caller must be able to write it
    Most,      // made when the caller may, else read
};

// The open database directory, checked with every directory above it. For
// reading, a database that does not exist leaves directory at -1.
DWORD openDatabase(const std::string& path, DatabaseUse use, UniqueFd* directory) {
    // Only Reading leaves a missing directory alone; the other two uses first try to make it.
    TrustedOpen opened = openTrusted(path, use == DatabaseUse::Reading ? TrustedKind::Directory : TrustedKind::MadeDirectory);
    // The second try is for a plain failure, such as having no right to make the directory. A
    // refusal is final and is not tried again.
    if (use == DatabaseUse::Most && opened.descriptor < 0 && opened.refusal.empty()) {
        opened = openTrusted(path, TrustedKind::Directory);
    }
    if (!opened.refusal.empty()) {
        reportRefusal(opened.refusal);
        return ERROR_ACCESS_DENIED;
    }
    if (opened.descriptor < 0) {
        // Success with no directory: callers must allow for -1. readRecord turns it into
        // ERROR_SERVICE_DOES_NOT_EXIST, and callers that lock skip the lock.
        if (opened.error == ENOENT && use != DatabaseUse::Changing) return ERROR_SUCCESS;
        // A directory that was to be made and is still missing is told as a lack of access, not as
        // a missing file.
        return opened.error == ENOENT ? ERROR_ACCESS_DENIED : errorOf(opened.error);
    }
    UniqueFd checked(opened.descriptor);
    if (use == DatabaseUse::Changing && !writableByCaller(checked.get())) return ERROR_ACCESS_DENIED;
    *directory = std::move(checked);
    return ERROR_SUCCESS;
}

// Held while a change reads, decides and writes, so that concurrent processes
// see one change after the other.
class DatabaseLock {
public:
    // The first change creates the lock file. Its mode lets other users open it for reading, which
    // is all acquireShared needs. Waits without limit for other holders.
    DWORD acquire(int directory) {
        lock_ = UniqueFd(openat(directory, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (lock_.get() < 0) return errorOf(errno);
        return take(LOCK_EX);
    }

    // For reading several records as one state: waits for a change under way
    // to end. Read-only, so that any reader may take it; with no lock file no
    // change was ever made, and there is nothing to wait for.
    DWORD acquireShared(int directory) {
        // O_NONBLOCK keeps the open from hanging should the name belong to a FIFO. It does not
        // affect flock, which still waits.
        lock_ = UniqueFd(openat(directory, kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (lock_.get() < 0) return errno == ENOENT ? ERROR_SUCCESS : errorOf(errno);
        return take(LOCK_SH);
    }

private:
    // The lock belongs to the open file, and each DatabaseLock opens its own, so threads of one
    // process exclude each other just as processes do. For the same reason a thread that holds the
    // exclusive lock must not take a second one: it would wait for itself. A signal during the
    // wait only starts the wait again.
    DWORD take(int operation) {
        while (flock(lock_.get(), operation) != 0) {
            if (errno != EINTR) return errorOf(errno);
        }
        return ERROR_SUCCESS;
    }

    UniqueFd lock_;  // closing it releases the lock
};

// A missing database and a missing file give the same ERROR_SERVICE_DOES_NOT_EXIST, the one code
// CreateServiceA takes as leave to go on. After any failure the contents of record must not be
// used, since a record with the wrong name has already been copied there.
DWORD readRecord(int directory, const std::string& database, const std::string& serviceName,
                 ServiceRecord* record) {
    if (directory < 0) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::string path = database + "/" + recordFileOf(serviceName);
    // O_NONBLOCK lets a FIFO of this name be opened without waiting for a writer, so that the type
    // check below can turn it away.
    UniqueFd file(openat(directory, recordFileOf(serviceName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
        // ELOOP is how O_NOFOLLOW answers for a symbolic link; it is reported as a refusal, where
        // other failures are just translated.
        if (errno != ELOOP) return errorOf(errno);
        reportRefusal(path, "not a regular file");
        return ERROR_ACCESS_DENIED;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) return errorOf(errno);
    if (!S_ISREG(status.st_mode)) {
        reportRefusal(path, "not a regular file");
        return ERROR_ACCESS_DENIED;
    }
    if (!trusted(status, path)) return ERROR_ACCESS_DENIED;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errorOf(errno);
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // Bounds the memory for an oversized file. Sixteen full chunks make 65536 bytes, which is
        // not yet over; one byte more ends the loop and fails the test below.
        if (text.size() > kMaxRecordBytes) break;
    }
    // The name inside must match the name asked for, apart from case: LOG.service may hold
    // "name=Log", but a copy of it under another service's file name is turned away.
    if (text.size() > kMaxRecordBytes || !parseRecord(text, record) || upperAscii(record->name) != upperAscii(serviceName)) {
        reportRefusal(path, "not a service record");
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

// A write may take only part of the text, so the loop goes on from what was taken. A result of 0
// counts as failure, as the loop might otherwise never end.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Replaces the record in one step: readers see the old or the new one, never
// a part. The caller holds the database lock.
DWORD writeRecord(int directory, const ServiceRecord& record) {
    std::string name = recordFileOf(record.name);
    std::string fresh = name + ".new";
    // A file left by a change that was cut short would make the O_EXCL open fail. Under the
    // database lock it cannot be another writer's work in progress.
    unlinkat(directory, fresh.c_str(), 0);
    UniqueFd file(openat(directory, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0) return errorOf(errno);
    // The order matters: the bytes are flushed before the rename, so that a crash cannot leave the
    // record's name on a file whose contents never reached the disk.
    if (!writeAll(file.get(), textOf(record)) || fsync(file.get()) != 0 ||
        renameat(directory, fresh.c_str(), directory, name.c_str()) != 0) {
        // Taken before the clean-up, which may overwrite errno.
        DWORD error = errorOf(errno);
        unlinkat(directory, fresh.c_str(), 0);
        return error;
    }
    return ERROR_SUCCESS;
}

// Loads the driver of a record into this process. The binary is reached
// through checked directories, opened once and checked, and the loader is
// handed that very file, so that nothing can be swapped between the check and
// the load.
DWORD loadDriverOf(const ServiceRecord& record) {
    // A driver that is already loaded counts as success, without comparing its image with the
    // record's path.
    if (kernelDriverLoaded(record.name.c_str())) return ERROR_SUCCESS;
    std::string path = linuxPathOf(record.binaryPath.c_str());
    // Tested after the backslashes are turned: "\opt\a.so" becomes "/opt/a.so" and passes, while
    // "C:\a.so" becomes "C:/a.so" and is not absolute here.
    if (path.empty() || path[0] != '/') return ERROR_PATH_NOT_FOUND;
    TrustedOpen binary = openTrusted(path, TrustedKind::File);
    if (!binary.refusal.empty()) {
        reportRefusal(binary.refusal);
        return ERROR_ACCESS_DENIED;
    }
    if (binary.descriptor < 0) return errorOf(binary.error);
    UniqueFd image(binary.descriptor);
    DWORD loaded = loadKernelDriverImage(record.name.c_str(), image.get());
    // Another thread may have loaded the driver since the test at the top; the outcome is the one
    // wanted.
    return loaded == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : loaded;
}

void unloadDriverOf(const std::string& serviceName) {
    if (kernelDriverLoaded(serviceName.c_str())) unloadKernelDriver(serviceName.c_str());
}

// Clears the fields not set here, and offers stop as a control only while the service runs.
void fillStatus(const ServiceRecord& record, SERVICE_STATUS* status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = record.serviceType;
    status->dwCurrentState = record.state;
    status->dwControlsAccepted = record.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// Drops bits outside SC_MANAGER_ALL_ACCESS, expands the generic ones and always adds connect.
// GENERIC_READ alone brings no changing right, while GENERIC_EXECUTE brings SC_MANAGER_LOCK and so
// makes the open ask for a writable database. MAXIMUM_ALLOWED gives everything, which
// OpenSCManagerA then cuts down.
ACCESS_MASK managerRightsOf(ACCESS_MASK requested) {
    ACCESS_MASK rights = (requested & SC_MANAGER_ALL_ACCESS) | SC_MANAGER_CONNECT;
    if (requested & GENERIC_READ) rights |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (requested & GENERIC_WRITE) rights |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (requested & GENERIC_EXECUTE) rights |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (requested & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= SC_MANAGER_ALL_ACCESS;
    return rights;
}

// Unlike the manager's mask, nothing is added unasked: a request for 0 gives a handle whose rights
// allow no query, start or stop.
ACCESS_MASK serviceRightsOf(ACCESS_MASK requested) {
    ACCESS_MASK rights = requested & SERVICE_ALL_ACCESS;
    if (requested & GENERIC_READ) {
        rights |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    }
    if (requested & GENERIC_WRITE) rights |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
    if (requested & GENERIC_EXECUTE) {
        rights |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                  SERVICE_USER_DEFINED_CONTROL;
    }
    if (requested & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= SERVICE_ALL_ACCESS;
    return rights;
}

// Allocation can fail in new, in copying the strings or inside remember; all three end as a null
// handle, so the error is set in one place.
SC_HANDLE newHandle(bool isManager, ACCESS_MASK granted, const std::string& database, const std::string& name) {
    SC_HANDLE handle = nullptr;
    try {
        handle = remember(new ServiceControlHandle{isManager, granted, database, name});
    } catch (const std::bad_alloc&) {
    }
    if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

template <typename T>
T failWith(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// The service handle's record, read fresh, for an operation that needs right.
DWORD recordOfHandle(SC_HANDLE handle, ACCESS_MASK right, UniqueFd* directory, ServiceRecord* record) {
    // Takes no lock: writeRecord swaps whole files, so a single record reads whole even while a
    // change is under way.
    ServiceControlHandle* service = serviceOf(handle);
    if (service == nullptr) return ERROR_INVALID_HANDLE;
    if ((service->granted & right) != right) return ERROR_ACCESS_DENIED;
    DWORD error = openDatabase(service->database, DatabaseUse::Reading, directory);
    if (error != ERROR_SUCCESS) return error;
    return readRecord(directory->get(), service->database, service->serviceName, record);
}

bool isServicesKey(const std::string& component, std::size_t depth) {
    static const char* const path[] = {"SYSTEM", "CurrentControlSet", "Services"};
    return depth < 3 && equalNoCase(component, path[depth]);
}

// Whether a key path below HKEY_LOCAL_MACHINE exists; a service's key exists
// exactly while its record does.
DWORD findKey(const std::string& path) {
    // Walks the path one component at a time. "SYSTEM\CurrentControlSet\Services\Log" matches the
    // three fixed names at depths 0 to 2, takes Log at depth 3 and ends at 4, where the record
    // decides. A shorter path that matches so far exists, as does the empty one; a fifth component
    // does not. One trailing backslash is ignored, but an empty component in the middle matches
    // nothing.
    std::size_t depth = 0;
    std::size_t start = 0;
    std::string serviceName;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        start = end + 1;
        if (depth == 3) serviceName = component;
        else if (!isServicesKey(component, depth)) return ERROR_FILE_NOT_FOUND;
        if (++depth > 4) return ERROR_FILE_NOT_FOUND;
    }
    if (depth < 4) return ERROR_SUCCESS;
    if (!validServiceName(serviceName.c_str())) return ERROR_FILE_NOT_FOUND;
    UniqueFd directory;
    std::string database = databasePath();
    DWORD error = openDatabase(database, DatabaseUse::Reading, &directory);
    if (error != ERROR_SUCCESS) return error;
    struct stat status {};
    // Looks only for the file's presence; its contents are neither read nor checked.
    if (directory.get() < 0 || fstatat(directory.get(), recordFileOf(serviceName).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
    // Only the local machine is served, so any machine name given is answered as a server that
    // cannot be reached.
    if (machineName != nullptr && machineName[0] != '\0') return failWith(RPC_S_SERVER_UNAVAILABLE, SC_HANDLE{});
    if (databaseName != nullptr && !equalNoCase(databaseName, SERVICES_ACTIVE_DATABASEA)) {
        return failWith(ERROR_INVALID_NAME, SC_HANDLE{});
    }
    std::string database = databasePath();
    ACCESS_MASK granted = managerRightsOf(desiredAccess);
    bool changing = (granted & kChangingManagerRights) != 0;
    UniqueFd directory;
    bool mostAllowed = (desiredAccess & MAXIMUM_ALLOWED) != 0;
    DatabaseUse use = mostAllowed ? DatabaseUse::Most : changing ? DatabaseUse::Changing : DatabaseUse::Reading;
    // Opened only to check it and settle the rights: the descriptor closes on return and the
    // handle keeps the path.
    DWORD error = openDatabase(database, use, &directory);
    if (error != ERROR_SUCCESS) return failWith(error, SC_HANDLE{});
    // The most a caller who cannot write the database may have is reading.
    if (mostAllowed && (directory.get() < 0 || !writableByCaller(directory.get()))) granted &= ~kChangingManagerRights;
    return newHandle(true, granted, database, std::string());
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    ServiceControlHandle* owner = managerOf(manager);
    if (owner == nullptr) return failWith(ERROR_INVALID_HANDLE, SC_HANDLE{});
    if (!validServiceName(serviceName)) return failWith(ERROR_INVALID_NAME, SC_HANDLE{});
    UniqueFd directory;
    DWORD error = openDatabase(owner->database, DatabaseUse::Reading, &directory);
    ServiceRecord record;
    if (error == ERROR_SUCCESS) error = readRecord(directory.get(), owner->database, serviceName, &record);
    if (error != ERROR_SUCCESS) return failWith(error, SC_HANDLE{});
    ACCESS_MASK granted = serviceRightsOf(desiredAccess);
    // The record was read, so the directory is open here. A caller without write access fails if
    // it named a changing right, but with MAXIMUM_ALLOWED it just loses those rights.
    if ((granted & kChangingServiceRights) && !writableByCaller(directory.get())) {
        if (!(desiredAccess & MAXIMUM_ALLOWED)) return failWith(ERROR_ACCESS_DENIED, SC_HANDLE{});
        granted &= ~kChangingServiceRights;
    }
    // Uses the record's own spelling of the name, which may differ in case from the caller's.
    return newHandle(false, granted, owner->database, record.name);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR /*loadOrderGroup*/, LPDWORD tagId, LPCSTR /*dependencies*/,
                         LPCSTR /*serviceStartName*/, LPCSTR /*password*/) {
    ServiceControlHandle* owner = managerOf(manager);
    if (owner == nullptr) return failWith(ERROR_INVALID_HANDLE, SC_HANDLE{});
    if (!(owner->granted & SC_MANAGER_CREATE_SERVICE)) return failWith(ERROR_ACCESS_DENIED, SC_HANDLE{});
    // Taken after the handle and its rights are checked but before the other arguments, so a
    // creation with a bad name uses up a planted failure too.
    DWORD planted = plantedCreationFailure();
    if (planted != ERROR_SUCCESS) return failWith(planted, SC_HANDLE{});
    if (!validServiceName(serviceName)) return failWith(ERROR_INVALID_NAME, SC_HANDLE{});
    if (displayName == nullptr) displayName = serviceName;
    // A line feed would end the value early in the record's text: a display name of "a\nstate=4"
    // would add a state line of its own. Service names are kept from this by validServiceName.
    bool goodText = std::strlen(displayName) <= kMaxServiceName && std::strchr(displayName, '\n') == nullptr &&
                    binaryPathName != nullptr && binaryPathName[0] != '\0' &&
                    std::strchr(binaryPathName, '\n') == nullptr;
    if (!goodText || serviceType != SERVICE_KERNEL_DRIVER || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL) {
        return failWith(ERROR_INVALID_PARAMETER, SC_HANDLE{});
    }
    UniqueFd directory;
    DWORD error = openDatabase(owner->database, DatabaseUse::Changing, &directory);
    DatabaseLock lock;
    // Locked before the look-up, so that two creators of one name cannot both find it missing.
    if (error == ERROR_SUCCESS) error = lock.acquire(directory.get());
    ServiceRecord existing;
    if (error == ERROR_SUCCESS) {
        error = readRecord(directory.get(), owner->database, serviceName, &existing);
        if (error == ERROR_SUCCESS) error = ERROR_SERVICE_EXISTS;
    }
    // A missing record is the one result that goes on; a record found has become
    // ERROR_SERVICE_EXISTS above, and other errors are passed to the caller.
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) return failWith(error, SC_HANDLE{});
    ServiceRecord record;
    record.name = serviceName;
    record.displayName = displayName;
    record.serviceType = serviceType;
    record.startType = startType;
    record.errorControl = errorControl;
    record.binaryPath = binaryPathName;
    error = writeRecord(directory.get(), record);
    if (error != ERROR_SUCCESS) return failWith(error, SC_HANDLE{});
    if (tagId != nullptr) *tagId = 0;
    // The rights need no further test for write access, as opening the database for changing has
    // already required it.
    return newHandle(false, serviceRightsOf(desiredAccess), owner->database, record.name);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (status == nullptr) return failWith(ERROR_INVALID_PARAMETER, FALSE);
    UniqueFd directory;
    ServiceRecord record;
    DWORD error = recordOfHandle(service, SERVICE_QUERY_STATUS, &directory, &record);
    if (error != ERROR_SUCCESS) return failWith(error, FALSE);
    fillStatus(record, status);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD /*argumentCount*/, LPCSTR* /*arguments*/) {
    ServiceControlHandle* handle = serviceOf(service);
    if (handle == nullptr) return failWith(ERROR_INVALID_HANDLE, FALSE);
    if (!(handle->granted & SERVICE_START)) return failWith(ERROR_ACCESS_DENIED, FALSE);
    UniqueFd directory;
    // Opened for reading so that a start never creates a database; if there is none, the lock is
    // skipped and readRecord reports the service as missing.
    DWORD error = openDatabase(handle->database, DatabaseUse::Reading, &directory);
    DatabaseLock lock;
    if (error == ERROR_SUCCESS && directory.get() >= 0) error = lock.acquire(directory.get());
    ServiceRecord record;
    if (error == ERROR_SUCCESS) error = readRecord(directory.get(), handle->database, handle->serviceName, &record);
    if (error != ERROR_SUCCESS) return failWith(error, FALSE);
    if (record.state == SERVICE_RUNNING) return failWith(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    if (record.startType == SERVICE_DISABLED) return failWith(ERROR_SERVICE_DISABLED, FALSE);
    // Remembered so that a failed record write undoes only a load made by this call.
    bool wasLoaded = kernelDriverLoaded(record.name.c_str());
    // Loaded before the record is written, so that the record says running only once a load has
    // succeeded. The lock is held throughout, and followers wait for both steps.
    error = loadDriverOf(record);
    if (error != ERROR_SUCCESS) return failWith(error, FALSE);
    record.state = SERVICE_RUNNING;
    error = writeRecord(directory.get(), record);
    if (error != ERROR_SUCCESS) {
        if (!wasLoaded) unloadDriverOf(record.name);
        return failWith(error, FALSE);
    }
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    ServiceControlHandle* handle = serviceOf(service);
    if (handle == nullptr) return failWith(ERROR_INVALID_HANDLE, FALSE);
    if (status == nullptr) return failWith(ERROR_INVALID_PARAMETER, FALSE);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
        return failWith(ERROR_INVALID_SERVICE_CONTROL, FALSE);
    }
    ACCESS_MASK right = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
    if (!(handle->granted & right)) return failWith(ERROR_ACCESS_DENIED, FALSE);
    UniqueFd directory;
    DWORD error = openDatabase(handle->database, DatabaseUse::Reading, &directory);
    DatabaseLock lock;
    // Only a stop changes the record; interrogating reads it without waiting for a change under
    // way.
    if (error == ERROR_SUCCESS && directory.get() >= 0 && control == SERVICE_CONTROL_STOP) {
        error = lock.acquire(directory.get());
    }
    ServiceRecord record;
    if (error == ERROR_SUCCESS) error = readRecord(directory.get(), handle->database, handle->serviceName, &record);
    if (error != ERROR_SUCCESS) return failWith(error, FALSE);
    // The call fails, yet status is still filled. A stop also drops the copy this process may hold
    // from before another process stopped the service.
    if (record.state != SERVICE_RUNNING) {
        if (control == SERVICE_CONTROL_STOP) unloadDriverOf(record.name);
        fillStatus(record, status);
        return failWith(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    }
    if (control == SERVICE_CONTROL_STOP) {
        // The reverse of the order in StartServiceA: if the record cannot be written, the driver
        // stays loaded and the record still says running, so the two agree.
        record.state = SERVICE_STOPPED;
        error = writeRecord(directory.get(), record);
        if (error != ERROR_SUCCESS) return failWith(error, FALSE);
        unloadDriverOf(record.name);
    }
    fillStatus(record, status);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Taken out of the live set before it is deleted, so a second close finds nothing and fails. A
    // registry key is not found here either, as it stands in the other set.
    if (handle == nullptr || !forget(handle)) return failWith(ERROR_INVALID_HANDLE, FALSE);
    delete handle;
    return TRUE;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM desiredAccess, PHKEY result) {
    if (result == nullptr) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::string path;
    if (key != HKEY_LOCAL_MACHINE) {
        // Apart from HKEY_LOCAL_MACHINE only keys opened by this function are taken; the path is
        // read once the key is known to be live.
        if (key == nullptr || !isLive(key)) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
        path = key->path;
    }
    // A null or empty sub-key opens the same key again under a new handle.
    if (subKey != nullptr && subKey[0] != '\0') path = path.empty() ? subKey : path + "\\" + subKey;
    DWORD error = findKey(path);
    if (error != ERROR_SUCCESS) return static_cast<LSTATUS>(error);
    // A service's key stands for its record, so rights to change it need the same write access to
    // the database directory.
    if (desiredAccess & kChangingKeyRights) {
        UniqueFd directory;
        error = openDatabase(databasePath(), DatabaseUse::Reading, &directory);
        if (error == ERROR_SUCCESS && (directory.get() < 0 || !writableByCaller(directory.get()))) {
            error = ERROR_ACCESS_DENIED;
        }
        if (error != ERROR_SUCCESS) return static_cast<LSTATUS>(error);
    }
    RegistryKey* opened = nullptr;
    try {
        opened = remember(new RegistryKey{path});
    } catch (const std::bad_alloc&) {
    }
    if (opened == nullptr) return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY);
    *result = opened;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key) {
    // The predefined root is not a heap object and was never remembered, so closing it succeeds
    // and frees nothing.
    if (key == HKEY_LOCAL_MACHINE) return static_cast<LSTATUS>(ERROR_SUCCESS);
    if (key == nullptr || !forget(key)) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    delete key;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

bool runningKernelDriverImage(const char* serviceName, char* imagePath, std::size_t size) {
    if (!validServiceName(serviceName) || imagePath == nullptr) return false;
    std::string database = databasePath();
    UniqueFd directory;
    ServiceRecord record;
    if (openDatabase(database, DatabaseUse::Reading, &directory) != ERROR_SUCCESS ||
        readRecord(directory.get(), database, serviceName, &record) != ERROR_SUCCESS ||
        record.state != SERVICE_RUNNING || record.serviceType != SERVICE_KERNEL_DRIVER) {
        return false;
    }
    std::string path = linuxPathOf(record.binaryPath.c_str());
    // The size must leave room for the terminator: a path of 9 characters needs 10 bytes. A path
    // that does not fit leaves imagePath untouched.
    if (path.size() >= size) return false;
    std::memcpy(imagePath, path.c_str(), path.size() + 1);
    return true;
}

// This process's copy of a recorded driver follows the record: loaded while
// it says running, unloaded otherwise.
DWORD followRecord(const ServiceRecord& record) {
    // ERROR_SERVICE_NOT_ACTIVE here tells the caller what the record says, not that following it
    // failed.
    if (record.state != SERVICE_RUNNING) {
        unloadDriverOf(record.name);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    return loadDriverOf(record);
}

DWORD followKernelDriverState(const char* serviceName) {
    if (!validServiceName(serviceName)) return ERROR_INVALID_NAME;
    std::string database = databasePath();
    UniqueFd directory;
    ServiceRecord record;
    DWORD error = openDatabase(database, DatabaseUse::Reading, &directory);
    // A start or stop under way finishes first: its load and its record go together.
    DatabaseLock lock;
    // Held until return, so no start or stop can fall between reading the record and loading or
    // unloading to match. Being shared, it lets several processes follow at once.
    if (error == ERROR_SUCCESS && directory.get() >= 0) error = lock.acquireShared(directory.get());
    if (error == ERROR_SUCCESS) error = readRecord(directory.get(), database, serviceName, &record);
    if (error != ERROR_SUCCESS) {
        // A service without a record must not stay loaded. Other errors say nothing about its
        // state, so the copy is left as it is.
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) unloadDriverOf(serviceName);
        return error;
    }
    return followRecord(record);
}

void followRecordedKernelDrivers() {
    std::string database = databasePath();
    UniqueFd directory;
    if (openDatabase(database, DatabaseUse::Reading, &directory) != ERROR_SUCCESS || directory.get() < 0) return;
    // A start or stop under way finishes first: its load and its record go together.
    DatabaseLock lock;
    if (lock.acquireShared(directory.get()) != ERROR_SUCCESS) return;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // original stays open for readRecord.
    int listed = dup(directory.get());
    DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        // When fdopendir fails it has not taken the descriptor over, so it is closed here.
        if (listed >= 0) close(listed);
        return;
    }
    const std::string suffix = ".service";
    while (const dirent* entry = readdir(entries)) {
        std::string file = entry->d_name;
        // Passes over the lock file, a leftover such as "LOG.service.new", and a bare ".service",
        // which has no name before the ending.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        ServiceRecord record;
        // The upper-case name taken from the file serves for the look-up, since names compare
        // without case. A record that cannot be read is passed over, so that it does not keep the
        // others from being followed.
        if (readRecord(directory.get(), database, file.substr(0, file.size() - suffix.size()), &record) !=
                ERROR_SUCCESS ||
            record.serviceType != SERVICE_KERNEL_DRIVER) {
            continue;
        }
        followRecord(record);
    }
    closedir(entries);
}

// Points into the calling thread's own buffer: empty when nothing was refused, and overwritten by
// the next refusal on that thread.
const char* lastRefusal() { return lastRefusalText; }

void clearLastRefusal() { lastRefusalText[0] = '\0'; }

// Replaces what was planted before instead of adding to it; a count of 0 cancels it.
void failNextServiceCreations(unsigned count, DWORD error) {
    std::lock_guard<std::mutex> lock(creationFailureMutex);
    creationsToFail = count;
    creationFailure = error;
}

// One mutex guards both sets, so the sum of managers, services and keys belongs to a single
// moment.
std::size_t openServiceHandles() {
    std::lock_guard<std::mutex> lock(handlesMutexInstance());
    return liveHandlesInstance<ServiceControlHandle>().size() + liveHandlesInstance<RegistryKey>().size();
}

}  // namespace tarvonio
