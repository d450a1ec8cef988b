// The service control manager stand-in and its registry key: a database that
// every process shares and that outlives them, access rights of handles,
// Windows's error codes, the refusal of what other users could have planted,
// and the driver following the running state into other processes.
#include "platform/win32.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/adapter_device.h"
#include "capture/driver_service.h"
#include "net/private_netns.h"
#include "platform/posix/kernel_drivers.h"
#include "platform/posix/service_record.h"
#include "platform/posix/test_hooks.h"
#include "support/driver_tree.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::DriverTree;

// The tests also reach this service through kCaptureServiceKey, so both have to name the same
// service, as does the lower-case spelling used to show that case is ignored.
constexpr const char* kName = "TARVOPACKETVER1";
// The expected refusals spell this number out as "uid 4242", so a change here has to be made in
// those texts too.
constexpr uid_t kStranger = 4242;
// The user that the child process turns into when a test needs a caller without write access to
// the database.
constexpr uid_t kNobody = 65534;
// Appears as "uid 12345" in the expected texts of the path test, which have to change along with
// it.
constexpr uid_t kAnother = 12345;

// Collects text until read returns 0 or fails. On a pipe, the 0 comes only once no process holds
// the write end open any more, so callers close their own copy first.
std::string readAll(int fd) {
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// Runs body in a child process and returns the text it produced.
std::string inChild(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "pipe failed";
    // The child gets a copy of the test's memory, so body can use what it captured, but its
    // changes to variables are lost. The returned text and what it did to files are all the parent
    // can see.
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::string result = body();
        ssize_t ignored = write(pipeEnds[1], result.data(), result.size());
        (void)ignored;
        // Leaves without unwinding into the test or running exit handlers, so that the rest of the
        // test and the fixture's cleanup run in the parent only.
        _exit(0);
    }
    // Without this the parent would hold a write end itself, and readAll would never see the end
    // of the text.
    close(pipeEnds[1]);
    // Reads before waiting: a child whose text overfilled the pipe would block in write, and
    // waitpid would then never return.
    std::string result = readAll(pipeEnds[0]);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return result;
}

// A child process that stays, answering one-letter requests.
class Peer {
public:
    // Forks a process that calls serve once for each byte it receives. What serve keeps in memory,
    // such as an open device or a loaded driver, therefore stays in that process from one request
    // to the next.
    explicit Peer(std::function<std::string(char)> serve) {
        int requests[2];
        int answers[2];
        if (pipe(requests) != 0 || pipe(answers) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // The child must drop its own copy of the request pipe's write end. Otherwise its read
            // would not end when the parent closes the pipe, and the destructor would wait
            // forever.
            close(requests[1]);
            close(answers[0]);
            // Discards what serve prints, so that it does not mix with the output of the test
            // runner.
            if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
            char request;
            while (read(requests[0], &request, 1) == 1) {
                // The line break marks the end of the answer for ask, so serve must not return
                // text that contains one.
                std::string answer = serve(request) + "\n";
                if (write(answers[1], answer.data(), answer.size()) < 0) break;
            }
            _exit(0);
        }
        close(requests[0]);
        close(answers[1]);
        requests_ = requests[1];
        answers_ = answers[0];
    }
    // Closing the request pipe makes the child's read return 0, which ends its loop. Only then can
    // waitpid return, so the closing has to come first.
    ~Peer() {
        close(requests_);
        close(answers_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Sends one byte and blocks until a whole line has come back, so requests and answers stay in
    // step. If the peer ends early, the text read so far is returned, possibly empty.
    std::string ask(char request) {
        if (write(requests_, &request, 1) != 1) return "no peer";
        std::string answer;
        char c;
        while (read(answers_, &c, 1) == 1 && c != '\n') answer += c;
        return answer;
    }

private:
    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
};

// Does not expect the binary to exist: registering a missing file succeeds, and the error shows at
// the start, as StartChecksTheDriverBinary relies on. Returns null on failure, with the reason in
// GetLastError.
SC_HANDLE createService(SC_HANDLE manager, const char* name, const std::string& binary) {
    return CreateServiceA(manager, name, "display", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Gives 0 when the query fails, for instance for a null handle. That differs from SERVICE_STOPPED,
// which is 1, so a failed query cannot pass for a stopped service.
DWORD stateOf(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// False covers every failure to open, not just a missing key. The opened key is closed at once, so
// the check leaves no handle behind.
bool keyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != static_cast<LSTATUS>(ERROR_SUCCESS)) return false;
    RegCloseKey(key);
    return true;
}

// Googletest builds a new fixture object for each test, so each one gets its own DriverTree, and
// with it a database that no earlier test has touched. Tests that need several databases point
// TARVONIO_SERVICE_DB elsewhere.
class ServiceDatabase : public ::testing::Test {
protected:
    // Counts the handles of the test process only: a forked child may exit with handles open and
    // not fail this check. A test that returns early from a failed ASSERT can fail here as well.
    void TearDown() override { EXPECT_EQ(openServiceHandles(), 0u) << "every handle closed"; }

    // Registers kName with binary (stopped) and returns a full-access handle.
    SC_HANDLE registered(const std::string& binary) {
        // Uses EXPECT instead of ASSERT because googletest's ASSERT macros need a function that
        // returns void. After a failure the caller gets null.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager, nullptr);
        SC_HANDLE service = createService(manager, kName, binary);
        EXPECT_NE(service, nullptr) << GetLastError();
        // The service handle stays usable after its manager is closed, so callers have only the
        // returned handle to close.
        CloseServiceHandle(manager);
        return service;
    }

    DriverTree tree;
};

TEST_F(ServiceDatabase, ServiceLifecycleWithWindowsErrorCodes) {
    std::string binary = tree.placeDriver("resources/tarvopacket.sys");
    // Shows that the key is absent at first, so that its presence further down can be credited to
    // createService.
    EXPECT_FALSE(keyExists(kCaptureServiceKey));
    SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = createService(manager, kName, binary);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(keyExists(kCaptureServiceKey));
    EXPECT_TRUE(keyExists("system\\currentcontrolset\\services\\tarvopacketver1")) << "names ignore case";
    // The same name in other letters counts as taken. GetLastError has to follow directly, since a
    // later call could replace the code.
    EXPECT_EQ(createService(manager, "tarvopacketver1", binary), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwControlsAccepted, 0u);
    // Stopping a stopped service fails, yet the call still fills in status, which is why the state
    // is checked again after the error.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    // Checks the effect in this process besides the recorded state: a start has to load the
    // driver, and the stop below has to unload it.
    EXPECT_TRUE(kernelDriverLoaded(kName));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(kernelDriverLoaded(kName));
    EXPECT_TRUE(keyExists(kCaptureServiceKey)) << "stopping keeps the registration";
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << "start after stop";
    EXPECT_EQ(stateOf(service), SERVICE_RUNNING);

    SC_HANDLE other = OpenServiceA(manager, "OTHER", SERVICE_QUERY_STATUS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // An empty name or one with a separator is refused as malformed, which is a different error
    // from that of the well-formed but unknown OTHER above.
    for (const char* bad : {"", "a\\b", "a/b"}) {
        EXPECT_EQ(OpenServiceA(manager, bad, SERVICE_QUERY_STATUS), nullptr) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
    }
    EXPECT_TRUE(CloseServiceHandle(service));
    // The second close must be recognised by the handle's value alone, because what it referred to
    // is already gone.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(QueryServiceStatus(manager, &status)) << "a manager handle is no service handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(ServiceDatabase, HandlesHaveOnlyTheRightsAskedFor) {
    enum class Call { Query, Start, Stop, Interrogate };
    struct Case {
        const char* name;
        DWORD access;
        Call call;
        DWORD expected;  // ERROR_SUCCESS when the call succeeds
    };
    const Case cases[] = {
        {"start right cannot query", SERVICE_START, Call::Query, ERROR_ACCESS_DENIED},
        {"start right starts", SERVICE_START, Call::Start, ERROR_SUCCESS},
        {"start right cannot stop", SERVICE_START, Call::Stop, ERROR_ACCESS_DENIED},
        {"query right cannot start", SERVICE_QUERY_STATUS, Call::Start, ERROR_ACCESS_DENIED},
        {"query right queries", SERVICE_QUERY_STATUS, Call::Query, ERROR_SUCCESS},
        {"stop right stops", SERVICE_STOP, Call::Stop, ERROR_SUCCESS},
        {"stop right cannot interrogate", SERVICE_STOP, Call::Interrogate, ERROR_ACCESS_DENIED},
        {"generic read queries", GENERIC_READ, Call::Query, ERROR_SUCCESS},
        {"generic read interrogates", GENERIC_READ, Call::Interrogate, ERROR_SUCCESS},
        {"generic read cannot start", GENERIC_READ, Call::Start, ERROR_ACCESS_DENIED},
        {"generic execute starts", GENERIC_EXECUTE, Call::Start, ERROR_SUCCESS},
        {"generic execute cannot query", GENERIC_EXECUTE, Call::Query, ERROR_ACCESS_DENIED},
        {"all access stops", SERVICE_ALL_ACCESS, Call::Stop, ERROR_SUCCESS},
    };
    // This handle puts the service into the state a case needs, since the handle under test often
    // lacks the right to do so.
    SC_HANDLE full = registered(tree.placeDriver("resources/tarvopacket.sys"));
    // A manager opened for reading still hands out service handles with start or stop rights:
    // those depend on the access passed to OpenServiceA, not on the manager's own.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(createService(manager, "OTHER", "/x"), nullptr) << "a reading manager creates nothing";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (const Case& c : cases) {
        // The results of the preparing calls are ignored on purpose. After "start right starts"
        // the service is already running, so the start made for "start right cannot stop" fails,
        // and the state is right all the same.
        SERVICE_STATUS status{};
        // Stopping needs a running service, the others a stopped one.
        if (c.call == Call::Stop || c.call == Call::Interrogate) StartServiceA(full, 0, nullptr);
        else ControlService(full, SERVICE_CONTROL_STOP, &status);
        SC_HANDLE service = OpenServiceA(manager, kName, c.access);
        ASSERT_NE(service, nullptr) << c.name;
        // Cleared so that one comparison serves both outcomes: a call that succeeds and leaves the
        // code alone reads as ERROR_SUCCESS, and a refused one as ERROR_ACCESS_DENIED.
        SetLastError(ERROR_SUCCESS);
        BOOL done = FALSE;
        switch (c.call) {
            case Call::Query: done = QueryServiceStatus(service, &status); break;
            case Call::Start: done = StartServiceA(service, 0, nullptr); break;
            case Call::Stop: done = ControlService(service, SERVICE_CONTROL_STOP, &status); break;
            case Call::Interrogate: done = ControlService(service, SERVICE_CONTROL_INTERROGATE, &status); break;
        }
        EXPECT_EQ(done != FALSE, c.expected == ERROR_SUCCESS) << c.name;
        EXPECT_EQ(GetLastError(), c.expected) << c.name;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    CloseServiceHandle(full);
}

TEST_F(ServiceDatabase, StartChecksTheDriverBinary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* name;
        // Runs inside the loop, not while the table is built, so the files of a case appear just
        // before its own start.
        std::function<std::string()> place;  // returns the binary path to register
        DWORD expected;
        const char* refusal;  // the reason on standard error, or null
    };
    const std::string agent = tree.agent();
    const Case cases[] = {
        {"an ELF image loads", [&] { return tree.placeDriver("a/tarvopacket.sys"); }, ERROR_SUCCESS, nullptr},
        {"backslashes are separators",
         [&] { tree.placeDriver("b/resources/tarvopacket.sys"); return agent + "/b\\resources\\tarvopacket.sys"; },
         ERROR_SUCCESS, nullptr},
        {"a link to a good image loads",
         [&] {
             std::string image = tree.placeDriver("c/real.sys");
             symlink(image.c_str(), (agent + "/c/tarvopacket.sys").c_str());
             return agent + "/c/tarvopacket.sys";
         },
         ERROR_SUCCESS, nullptr},
        {"a missing file", [&] { return agent + "/d/tarvopacket.sys"; }, ERROR_FILE_NOT_FOUND, nullptr},
        {"not an image", [&] { return tree.placeText("e/tarvopacket.sys", "MZ not for here"); }, ERROR_BAD_EXE_FORMAT,
         nullptr},
        {"a relative path", [&] { return std::string("resources\\tarvopacket.sys"); }, ERROR_PATH_NOT_FOUND, nullptr},
        {"a directory",
         [&] { std::filesystem::create_directories(agent + "/f/tarvopacket.sys"); return agent + "/f/tarvopacket.sys"; },
         ERROR_ACCESS_DENIED, "not a regular file"},
        {"a pipe",
         [&] {
             // The mode 0644 would pass the permission checks, so the file type alone must stop
             // this one. Opening a pipe for reading normally waits for a writer, so a start that
             // tried it could hang.
             std::filesystem::create_directories(agent + "/g");
             mkfifo((agent + "/g/tarvopacket.sys").c_str(), 0644);
             return agent + "/g/tarvopacket.sys";
         },
         ERROR_ACCESS_DENIED, "not a regular file"},
        {"writable by others", [&] { return tree.placeDriver("h/tarvopacket.sys", 0646); }, ERROR_ACCESS_DENIED,
         "writable by group or others"},
        {"writable by the group", [&] { return tree.placeDriver("i/tarvopacket.sys", 0664); }, ERROR_ACCESS_DENIED,
         "writable by group or others"},
        {"owned by another user",
         [&] {
             // The mode stays acceptable and only the owner changes, so the refusal can come from
             // the owner check alone.
             std::string image = tree.placeDriver("j/tarvopacket.sys");
             chown(image.c_str(), kStranger, kStranger);
             return image;
         },
         ERROR_ACCESS_DENIED, "owned by uid 4242, neither root nor the caller"},
    };
    int round = 0;
    for (const Case& c : cases) {
        // A database per case: a registration is never changed.
        setenv("TARVONIO_SERVICE_DB", (tree.root() + "/db" + std::to_string(round++)).c_str(), 1);
        std::string binary = c.place();
        // Registration has to succeed in all cases, even for the missing file and the relative
        // path: the binary is judged at the start.
        SC_HANDLE service = registered(binary);
        // Capturing begins after the registration, so the text compared below comes from the start
        // alone.
        CaptureStderr();
        BOOL started = StartServiceA(service, 0, nullptr);
        // Saved before the captured text is fetched, because the calls in between could change the
        // last error.
        DWORD error = GetLastError();
        std::string complaint = GetCapturedStderr();
        EXPECT_EQ(started != FALSE, c.expected == ERROR_SUCCESS) << c.name;
        // The code is compared only after a failure, since a successful start need not reset an
        // older one.
        if (!started) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
        EXPECT_EQ(kernelDriverLoaded(kName), c.expected == ERROR_SUCCESS) << c.name;
        EXPECT_EQ(stateOf(service), c.expected == ERROR_SUCCESS ? SERVICE_RUNNING : SERVICE_STOPPED) << c.name;
        if (c.refusal == nullptr) {
            EXPECT_EQ(complaint, "") << c.name;
        } else {
            // The cases that expect a refusal register paths with forward slashes only, so the
            // message shows the path exactly as registered.
            std::string linuxPath = binary;
            EXPECT_EQ(complaint, "tarvonio services: refused " + linuxPath + ": " + c.refusal + "\n") << c.name;
        }
        // Loaded drivers are known by name within the process, whatever the database, so a driver
        // left running would still count as loaded in the next case. After a refused start this
        // call just fails.
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
    }
}

TEST_F(ServiceDatabase, RefusesADatabaseOthersCouldHaveWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* name;
        std::function<std::string()> spoil;  // returns the path the refusal names
        const char* refusal;
        // Tells the two levels apart: a bad directory already stops OpenSCManagerA, while a bad
        // record lets the manager open and fails only in OpenServiceA.
        bool managerRefused;  // else only the service's record is
    };
    const std::string db = tree.database();
    const std::string record = tree.recordOf(kName);
    const Case cases[] = {
        {"directory writable by the group", [&] { chmod(db.c_str(), 0775); return db; },
         "writable by group or others", true},
        {"directory writable by others", [&] { chmod(db.c_str(), 0757); return db; },
         "writable by group or others", true},
        {"directory of another user", [&] { chown(db.c_str(), kStranger, kStranger); return db; },
         "owned by uid 4242, neither root nor the caller", true},
        {"record writable by others", [&] { chmod(record.c_str(), 0646); return record; },
         "writable by group or others", false},
        {"record of another user", [&] { chown(record.c_str(), kStranger, kStranger); return record; },
         "owned by uid 4242, neither root nor the caller", false},
        {"record replaced by a link",
         [&] {
             // The record keeps its content, owner and mode under the new name, so being a link is
             // all that is left to refuse.
             std::filesystem::rename(record, db + "/elsewhere");
             symlink((db + "/elsewhere").c_str(), record.c_str());
             return record;
         },
         "not a regular file", false},
    };
    for (const Case& c : cases) {
        // Removes what the previous case spoiled. The registration that follows makes the
        // directory and the record again, with an owner and mode that pass.
        std::filesystem::remove_all(db);
        CloseServiceHandle(registered(tree.placeDriver("resources/tarvopacket.sys")));
        // Spoiling comes after the registration, because a directory that is refused could not
        // have taken the record.
        std::string named = c.spoil();
        CaptureStderr();
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
        DWORD managerError = GetLastError();
        // When the manager is refused, OpenServiceA is not called, so the second reading of
        // GetLastError returns the manager's code again. That is why serviceError is the same for
        // all the cases.
        SC_HANDLE service = manager ? OpenServiceA(manager, kName, SERVICE_QUERY_STATUS) : nullptr;
        DWORD serviceError = GetLastError();
        std::string complaint = GetCapturedStderr();
        EXPECT_EQ(manager == nullptr, c.managerRefused) << c.name;
        if (c.managerRefused) {
            EXPECT_EQ(managerError, ERROR_ACCESS_DENIED) << c.name;
        }
        EXPECT_EQ(service, nullptr) << c.name;
        EXPECT_EQ(serviceError, ERROR_ACCESS_DENIED) << c.name;
        // Comparing the whole text also shows that the refusal is reported once, and that opening
        // the manager prints nothing when only the record is bad.
        EXPECT_EQ(complaint, "tarvonio services: refused " + named + ": " + c.refusal + "\n") << c.name;
        if (!c.managerRefused) {
            // A refused record still counts as registered: the key opens although the service
            // behind it does not.
            EXPECT_TRUE(keyExists(kCaptureServiceKey)) << c.name << ": still registered";
        }
        if (manager) CloseServiceHandle(manager);
    }
}

TEST_F(ServiceDatabase, ChangesNeedACallerWhoCanWriteTheDatabase) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    CloseServiceHandle(registered(tree.placeDriver("resources/tarvopacket.sys")));
    // Done in a child because a root process that calls setuid gives up root for good, and the
    // later tests need it.
    std::string seen = inChild([] {
        // The group has to change first: once the user is no longer root, setgid to another group
        // is refused.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return std::string("setuid failed");
        // Reads the error code only after a failure. It must be called right after the step it
        // reports, before another call replaces the code.
        auto outcome = [](bool done) { return done ? std::string("ok") : std::to_string(GetLastError()); };
        // Collects one word for each step. Among the numbers expected at the end, 5 is
        // ERROR_ACCESS_DENIED, the 1 is the state SERVICE_STOPPED, and the last 0 is ERROR_SUCCESS
        // from the registry.
        std::string result;
        SC_HANDLE writer = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        result += outcome(writer != nullptr);
        SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
        result += " " + outcome(reader != nullptr);
        SC_HANDLE starter = OpenServiceA(reader, kName, SERVICE_START | SERVICE_QUERY_STATUS);
        result += " " + outcome(starter != nullptr);
        SC_HANDLE querier = OpenServiceA(reader, kName, SERVICE_QUERY_STATUS);
        result += " " + outcome(querier != nullptr);
        result += " " + std::to_string(stateOf(querier));
        SC_HANDLE most = OpenServiceA(reader, kName, MAXIMUM_ALLOWED);
        // Here "ok" needs two things: the handle opens, and starting through it fails. Asking for
        // the most allowed thus never fails outright, but gives this caller no right to start.
        result += " " + outcome(most != nullptr && !StartServiceA(most, 0, nullptr));
        SC_HANDLE mostManager = OpenSCManagerA(nullptr, nullptr, MAXIMUM_ALLOWED);
        // The conditions run from left to right, so GetLastError reads the code that the refused
        // createService has just set.
        result += " " + outcome(mostManager != nullptr && createService(mostManager, "OTHER", "/x") == nullptr &&
                                GetLastError() == ERROR_ACCESS_DENIED);
        HKEY key = nullptr;
        result += " " + std::to_string(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaptureServiceKey, 0, KEY_WRITE, &key));
        result += " " + std::to_string(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaptureServiceKey, 0, KEY_READ, &key));
        return result;
    });
    // Opening for writing, starting: refused; reading, querying: granted; the
    // most allowed is reading, for the service and the manager; the key opens
    // for reading only.
    EXPECT_EQ(seen, "5 ok 5 ok 1 ok ok 5 0");
}

TEST_F(ServiceDatabase, TheFirstChangeMakesTheDatabaseDirectory) {
    std::string nested = tree.root() + "/var/lib/services";
    // Replaces the fixture's database for the rest of this test, so both the reader and the
    // registration below work on the new path.
    setenv("TARVONIO_SERVICE_DB", nested.c_str(), 1);
    SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    ASSERT_NE(reader, nullptr) << "no directory yet: an empty database";
    EXPECT_EQ(OpenServiceA(reader, kName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Opening a manager and looking up a service must leave the disk alone, so the directory can
    // only come from the registration that follows.
    EXPECT_FALSE(std::filesystem::exists(nested)) << "reading makes nothing";
    CloseServiceHandle(reader);
    // Needs a manager with full access and a new record, which is the first change to this
    // database. The start after it shows that the directory was made with an owner and mode that
    // the checks accept.
    SC_HANDLE service = registered(tree.placeDriver("resources/tarvopacket.sys"));
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << "its own directory and records are trusted";
    CloseServiceHandle(service);
}

TEST_F(ServiceDatabase, RegistryKeysOfRegisteredServicesOnly) {
    CloseServiceHandle(registered(tree.placeDriver("resources/tarvopacket.sys")));
    struct Case {
        const char* path;
        LSTATUS expected;
    };
    // The fixed keys above the services open, and below them only those of registered services.
    // There are no subkeys and no second control set, and forward slashes do not separate, so that
    // path counts as one unknown name.
    const Case cases[] = {
        {"SYSTEM", ERROR_SUCCESS},
        {"SYSTEM\\CurrentControlSet\\Services", ERROR_SUCCESS},
        {kCaptureServiceKey, ERROR_SUCCESS},
        {"SYSTEM\\CurrentControlSet\\Services\\OTHER", ERROR_FILE_NOT_FOUND},
        {"SYSTEM\\CurrentControlSet\\Services\\TARVOPACKETVER1\\Parameters", ERROR_FILE_NOT_FOUND},
        {"SYSTEM\\ControlSet001\\Services\\TARVOPACKETVER1", ERROR_FILE_NOT_FOUND},
        {"SYSTEM/CurrentControlSet/Services/TARVOPACKETVER1", ERROR_FILE_NOT_FOUND},
        {"SOFTWARE", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Begins with a value other than null, so that finding null after a failed open proves
        // that the call itself cleared it.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key), c.expected) << c.path;
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << c.path;
        } else {
            EXPECT_EQ(key, nullptr) << c.path;
        }
    }
    HKEY services = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services),
              ERROR_SUCCESS);
    HKEY service = nullptr;
    // Opens by a name relative to a key opened before, and again without regard to case. The
    // lookup therefore has to join both parts before it searches for the service.
    EXPECT_EQ(RegOpenKeyExA(services, "tarvopacketver1", 0, KEY_READ, &service), ERROR_SUCCESS) << "relative open";
    EXPECT_EQ(RegCloseKey(service), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(services), ERROR_SUCCESS);
    // A key closed twice is an invalid handle. The predefined root differs: it was never opened,
    // and closing it succeeds.
    EXPECT_EQ(RegCloseKey(services), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(ServiceDatabase, RegistrationAndRunningStateOutliveTheProcessThatMadeThem) {
    std::string binary = tree.placeDriver("resources/tarvopacket.sys");
    // Expectations that fail inside a child are not counted in the parent, so whether the start
    // worked has to travel back as text.
    std::string made = inChild([&] {
        SC_HANDLE service = registered(binary);
        bool started = StartServiceA(service, 0, nullptr);
        CloseServiceHandle(service);
        return std::string(started ? "started" : "failed");
    });
    ASSERT_EQ(made, "started");
    EXPECT_TRUE(keyExists(kCaptureServiceKey));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    SC_HANDLE service = OpenServiceA(manager, kName, SERVICE_QUERY_STATUS);
    // The process that started the driver has ended, so the running state can only come from the
    // database on disk.
    EXPECT_EQ(stateOf(service), SERVICE_RUNNING);
    char image[1024];
    ASSERT_TRUE(runningKernelDriverImage(kName, image, sizeof image));
    EXPECT_EQ(std::string(image), binary);
    // The size passed is the length of the path without its terminating zero: a path of 40
    // characters needs 41 bytes, and with 40 the call has to fail rather than cut the text.
    EXPECT_FALSE(runningKernelDriverImage(kName, image, binary.size())) << "no room for the terminator";
    // The recorded state is shared, while the loaded image belongs to one process. Reading that a
    // service runs does not load its driver here.
    EXPECT_FALSE(kernelDriverLoaded(kName)) << "loaded in the other process only";
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(ServiceDatabase, ConcurrentProcessesNeitherLoseNorCorruptRecords) {
    std::string binary = tree.placeDriver("resources/tarvopacket.sys");
    // Six processes race to register one shared name, and each also starts and stops a service of
    // its own 15 times, so up to 90 such rounds compete for the same database.
    constexpr int processes = 6;
    constexpr int rounds = 15;
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int i = 0; i < processes; ++i) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            std::string own = "OWN" + std::to_string(i);
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            SC_HANDLE shared = createService(manager, kName, binary);
            // The code is read straight after the shared registration, before the process
            // registers its own service. The losers report just this number, which is what the
            // parent compares.
            std::string result = shared != nullptr ? "created" : std::to_string(GetLastError());
            SC_HANDLE mine = createService(manager, own.c_str(), binary);
            for (int r = 0; r < rounds && mine != nullptr; ++r) {
                SERVICE_STATUS status;
                // The stop runs only if the start succeeded, so the code added to the result
                // belongs to whichever of the two failed.
                if (!StartServiceA(mine, 0, nullptr) || !ControlService(mine, SERVICE_CONTROL_STOP, &status)) {
                    result += " round " + std::to_string(r) + " failed " + std::to_string(GetLastError());
                    break;
                }
            }
            if (mine == nullptr) result += " own not created";
            ssize_t ignored = write(ends[1], result.data(), result.size());
            (void)ignored;
            _exit(0);
        }
        // Closed before the next fork, so that later children do not inherit it. Otherwise reading
        // this child's text would also have to wait for them to end.
        close(ends[1]);
        children.push_back(child);
        outputs.push_back(ends[0]);
    }
    int created = 0;
    for (int i = 0; i < processes; ++i) {
        std::string result = readAll(outputs[i]);
        close(outputs[i]);
        waitpid(children[i], nullptr, 0);
        // The text must match in full. A winner whose rounds failed reports something like
        // "created round 3 failed 5", which is neither "created" nor the expected code, and so
        // fails the test.
        if (result == "created") ++created;
        else EXPECT_EQ(result, std::to_string(ERROR_SERVICE_EXISTS)) << "process " << i;
    }
    EXPECT_EQ(created, 1) << "exactly one process registers the shared name";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    for (int i = 0; i < processes; ++i) {
        SC_HANDLE own = OpenServiceA(manager, ("OWN" + std::to_string(i)).c_str(), SERVICE_QUERY_STATUS);
        // Each process ends its last round with a stop, so any other state means that a write was
        // lost or that the record cannot be read.
        EXPECT_EQ(stateOf(own), SERVICE_STOPPED) << "record " << i << " readable and stopped";
        CloseServiceHandle(own);
    }
    CloseServiceHandle(manager);
    // A new record is written under a name ending in .new and then renamed, as the last test of
    // this file does by hand. None may remain once all writers have ended.
    for (const auto& entry : std::filesystem::directory_iterator(tree.database())) {
        EXPECT_NE(entry.path().extension(), ".new") << entry.path() << " left behind";
    }
}

TEST_F(ServiceDatabase, DevicesAppearInAnotherProcessWhenTheServiceStartsAndGoWhenItStops) {
    std::string error;
    // Has to come before the peer is forked, because a child inherits the network namespace of its
    // parent. The test stops here on failure, so its frames do not reach the machine's real
    // network.
    ASSERT_TRUE(testing::enterPrivateNetworkNamespace(&error)) << "refusing to run: " << error;
    tree.placeDriver("resources/tarvopacket.sys");
    // The peer, forked into the same namespace, opens devices and keeps the last one it opened.
    Peer peer([](char request) {
        // Static, so that the device outlives the single request. It is set in the peer's copy of
        // the memory only.
        static CaptureAdapter* held = nullptr;
        if (request == 'o') {
            // The new device is opened before the old one is closed, and a failed open returns
            // early. The peer therefore still holds its earlier device after the driver stops,
            // which the last request of the test needs.
            CaptureAdapter* opened = PacketOpenAdapterNPF("TARVOPACKET_lo");
            if (opened == nullptr) return "error " + std::to_string(GetLastError());
            if (held != nullptr) PacketCloseAdapter(held);
            held = opened;
            return std::string("opened");
        }
        if (request == 'w' && held != nullptr) {
            // The first twelve bytes are the two hardware addresses, all zero, and bytes 12 and 13
            // hold the EtherType 0x88B5. The rest of the 60 bytes stay zero.
            unsigned char frame[60] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB5};
            CapturePacket* packet = CaptureAllocatePacket();
            CaptureInitPacket(packet, frame, sizeof frame);
            bool written = CaptureSend(held, packet);
            CaptureFreePacket(packet);
            return std::string(written ? "written" : "not written");
        }
        return std::string("?");
    });
    // Keeps what loading and stopping print out of the test log. The text is fetched at the end
    // only to end the capture.
    CaptureStdout();
    EXPECT_EQ(peer.ask('o'), "error " + std::to_string(ERROR_FILE_NOT_FOUND)) << "no driver anywhere yet";
    loadCaptureDriver();
    EXPECT_EQ(peer.ask('o'), "opened") << "started here, its devices open there";
    EXPECT_TRUE(stopCaptureDriver());
    EXPECT_EQ(peer.ask('o'), "error " + std::to_string(ERROR_FILE_NOT_FOUND)) << "stopped here, gone there";
    // The open before this one failed, so the peer writes through the device it opened while the
    // driver ran. Stopping must refuse new opens without cutting off those already made.
    EXPECT_EQ(peer.ask('w'), "written") << "a device already open stays usable until it is closed";
    GetCapturedStdout();
}

// A device open follows the database for every recorded driver; here the
// same decision for one service stands for such an open.
TEST_F(ServiceDatabase, AProcessFollowsTheDriverStartedAndStoppedByAnother) {
    tree.placeDriver("resources/tarvopacket.sys");
    // Brings this process in line with the database, then reports the returned code and whether
    // the driver is loaded. The call comes first because it may load or unload the driver: "0
    // loaded" means a running service was followed.
    auto follow = [] {
        DWORD state = followKernelDriverState(kName);
        return std::to_string(state) + (kernelDriverLoaded(kName) ? " loaded" : " gone");
    };
    // The fork copies follow along with the rest, so the same function reports on the peer's
    // drivers when asked there and on this process's when called here.
    Peer peer([&](char request) {
        switch (request) {
            case 'f': return follow();
            // The answer comes from a look at the driver afterwards, as nothing is taken back from
            // loadCaptureDriver itself.
            case 'l': loadCaptureDriver(); return std::string(kernelDriverLoaded(kName) ? "loaded" : "gone");
            case 's': return std::string(stopCaptureDriver() ? "stopped" : "not stopped");
        }
        return std::string("?");
    });
    const std::string notActive = std::to_string(ERROR_SERVICE_NOT_ACTIVE);
    // With no record in the database there is nothing to follow, which gives a different code from
    // that of a service that is registered but stopped.
    EXPECT_EQ(peer.ask('f'), std::to_string(ERROR_SERVICE_DOES_NOT_EXIST) + " gone");

    CaptureStdout();
    loadCaptureDriver();
    EXPECT_TRUE(kernelDriverLoaded(kName));
    EXPECT_EQ(peer.ask('f'), "0 loaded") << "started here, loaded there on its first open";
    // Asked a second time with nothing changed, the peer must keep its driver and give the same
    // answer.
    EXPECT_EQ(peer.ask('f'), "0 loaded");
    EXPECT_TRUE(stopCaptureDriver());
    EXPECT_EQ(peer.ask('f'), notActive + " gone") << "stopped here, gone there for new opens";

    // The same exchange in the other direction: now the peer starts and stops, and this process
    // follows.
    EXPECT_EQ(peer.ask('l'), "loaded");
    EXPECT_EQ(follow(), "0 loaded") << "started there, loaded here";
    EXPECT_EQ(peer.ask('s'), "stopped");
    EXPECT_EQ(follow(), notActive + " gone");
    GetCapturedStdout();
}

TEST_F(ServiceDatabase, TrustsAPathOnlyWhenNoOtherUserControlsADirectoryOnIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    enum class What { Binary, Database };
    struct Case {
        const char* name;
        What what;
        std::function<std::string()> place;  // returns the path to use
        // A full string instead of a pointer, because most of these texts contain the temporary
        // root directory, which is known only at run time.
        std::string refusal;                 // the line on standard error after "refused PATH: ", or empty
    };
    const std::string root = tree.root();
    // Sets the mode with chmod because the mode given at creation is cut by the process's umask,
    // which would turn 0777 into 0755 under a umask of 022. Returning the path lets a case build
    // directories within one expression.
    auto directory = [&](const std::string& path, mode_t mode, uid_t owner = 0) {
        std::filesystem::create_directories(path);
        chmod(path.c_str(), mode);
        chown(path.c_str(), owner, owner);
        return path;
    };
    // Uses lchown because chown would follow the link and change the owner of its target, while
    // these cases need a foreign link to a file the caller owns.
    auto link = [](const std::string& target, const std::string& at, uid_t owner = 0) {
        symlink(target.c_str(), at.c_str());
        lchown(at.c_str(), owner, owner);
        return at;
    };
    std::string good = tree.placeDriver(root + "/good/tarvopacket.sys");
    // Two targets for the two links to a database: the case that is accepted registers kName in
    // its target, and a second registration in the same place would fail because the name exists.
    directory(root + "/gooddb", 0755);
    directory(root + "/gooddb2", 0755);
    // With the sticky bit others may still add entries, but may not rename or remove those of
    // another user. So the owner of each entry decides, and the cases below vary just that.
    directory(root + "/sticky", 01777);
    const Case cases[] = {
        {"a group-writable directory above the binary", What::Binary,
         [&] { return tree.placeDriver(directory(root + "/gw", 0775) + "/d/tarvopacket.sys"); },
         "directory " + root + "/gw writable by group or others"},
        {"a group-writable directory above the database", What::Database,
         [&] { return directory(root + "/gw2", 0775) + "/db"; }, "directory " + root + "/gw2 writable by group or others"},
        {"a directory of another user above the binary", What::Binary,
         [&] { return tree.placeDriver(directory(root + "/other", 0755, kAnother) + "/tarvopacket.sys"); },
         "directory " + root + "/other owned by uid 12345, neither root nor the caller"},
        {"a directory of another user above the database", What::Database,
         [&] { return directory(root + "/other2", 0755, kAnother) + "/db"; },
         "directory " + root + "/other2 owned by uid 12345, neither root nor the caller"},
        {"a link to the caller's files swapped in under a directory another user owns: binary", What::Binary,
         [&] { return link(root + "/good", directory(root + "/theirs", 0755, kAnother) + "/resources") + "/tarvopacket.sys"; },
         "directory " + root + "/theirs owned by uid 12345, neither root nor the caller"},
        {"a link to the caller's files swapped in under a directory others can write: database", What::Database,
         [&] { return link(root + "/gooddb", directory(root + "/open", 0777) + "/db"); },
         "directory " + root + "/open writable by group or others"},
        {"a link under a trusted directory is followed: binary", What::Binary,
         [&] { return link(root + "/good", directory(root + "/t", 0755) + "/resources") + "/tarvopacket.sys"; }, ""},
        {"a link under a trusted directory is followed: database", What::Database,
         [&] { return link("../gooddb2", directory(root + "/t2", 0755) + "/db"); }, ""},
        {"a sticky directory: a directory of another user in it", What::Binary,
         [&] { return tree.placeDriver(directory(root + "/sticky/theirs", 0755, kAnother) + "/tarvopacket.sys"); },
         "directory " + root + "/sticky/theirs owned by uid 12345, neither root nor the caller"},
        {"a sticky directory: a link of another user in it", What::Binary,
         [&] { return link(good, root + "/sticky/theirs.sys", kAnother); },
         "a link owned by uid 12345 in a directory others can write"},
        {"a sticky directory: a link of another user in it, on the way", What::Binary,
         [&] { return link(root + "/good", root + "/sticky/theirlink", kAnother) + "/tarvopacket.sys"; },
         "link " + root + "/sticky/theirlink owned by uid 12345 in a directory others can write"},
        {"a sticky directory: the caller's own directory in it", What::Binary,
         [&] { return tree.placeDriver(directory(root + "/sticky/mine", 0755) + "/tarvopacket.sys"); }, ""},
        {"a sticky directory: the caller's own link in it", What::Binary,
         [&] { return link(good, root + "/sticky/mine.sys"); }, ""},
        {"a sticky directory: the database made in it", What::Database, [&] { return root + "/sticky/db"; }, ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::string path = c.place();
        // A database case uses the path under test as its database. A binary case gets a new one,
        // db0, db1 and so on, so that kName is free to register again.
        std::string database = c.what == What::Database ? path : root + "/db" + std::to_string(round++);
        setenv("TARVONIO_SERVICE_DB", database.c_str(), 1);
        CaptureStderr();
        BOOL done = FALSE;
        DWORD error = ERROR_SUCCESS;
        if (c.what == What::Binary) {
            // The registration lies within the capture here, so it too has to stay silent whether
            // or not the binary is accepted.
            SC_HANDLE service = registered(path);
            done = StartServiceA(service, 0, nullptr);
            error = GetLastError();
            // Unloads the driver so that the next case does not find it still loaded under the
            // same name. After a refused start it has no effect.
            SERVICE_STATUS status;
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            CloseServiceHandle(service);
        } else {
            // For a database the refusal already comes from opening the manager, so the code is
            // read there. Without a manager there is no service, and done stays false.
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            error = GetLastError();
            SC_HANDLE service = manager ? createService(manager, kName, good) : nullptr;
            done = service != nullptr;
            if (service) CloseServiceHandle(service);
            if (manager) CloseServiceHandle(manager);
        }
        std::string complaint = GetCapturedStderr();
        EXPECT_EQ(done != FALSE, c.refusal.empty()) << c.name;
        if (c.refusal.empty()) {
            EXPECT_EQ(complaint, "") << c.name;
        } else {
            EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.name;
            // In the first case the message names the full path of the binary under gw/d, and then
            // root/gw as the directory at fault, so both the path asked for and the part refused
            // are checked.
            EXPECT_EQ(complaint, "tarvonio services: refused " + path + ": " + c.refusal + "\n") << c.name;
        }
    }
}

TEST_F(ServiceDatabase, TwoCopiesOfTheDriverRunAsTwoServicesWithImagesOfTheirOwn) {
    SC_HANDLE first = registered(tree.placeDriver("a/tarvopacket.sys"));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE second = createService(manager, "OTHER", tree.placeDriver("b/tarvopacket.sys"));
    ASSERT_TRUE(StartServiceA(first, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(StartServiceA(second, 0, nullptr)) << GetLastError();
    // Both files hold the same driver, so two different addresses for DriverEntry can only come
    // from two separately loaded images.
    void* firstEntry = kernelDriverSymbol(kName, "DriverEntry");
    void* secondEntry = kernelDriverSymbol("OTHER", "DriverEntry");
    EXPECT_NE(firstEntry, nullptr);
    EXPECT_NE(secondEntry, nullptr);
    EXPECT_NE(firstEntry, secondEntry) << "each service runs the code of its own file";
    CloseServiceHandle(first);
    CloseServiceHandle(second);
    CloseServiceHandle(manager);
}

// Holds the lowest free descriptors until released, so that what a test
// opens meanwhile takes other numbers.
class LowestDescriptors {
public:
    // POSIX gives open the lowest free number, so these sixteen take up the first free ones. What
    // is opened afterwards gets higher numbers, and after release the next open gets the low ones
    // back.
    void hold() {
        for (int i = 0; i < 16; ++i) held_.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    // Emptying the list makes a second release do nothing, the destructor's included. Otherwise it
    // would close numbers that by then belong to other files.
    void release() {
        for (int fd : held_) close(fd);
        held_.clear();
    }
    ~LowestDescriptors() { release(); }

private:
    std::vector<int> held_;
};

TEST_F(ServiceDatabase, ARestartWithAReplacedBinaryLoadsTheNewOneWhileADeviceHoldsTheOld) {
    std::string error;
    ASSERT_TRUE(testing::enterPrivateNetworkNamespace(&error)) << "refusing to run: " << error;
    std::string binary = tree.placeDriver("resources/tarvopacket.sys");
    SC_HANDLE service = registered(binary);
    CaptureStdout();
    // Both starts open their files on the same free numbers, as a process
    // that opens nothing else in between would.
    LowestDescriptors lowest;
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    void* oldEntry = kernelDriverSymbol(kName, "DriverEntry");
    // Comes after the first start and before the device is opened, so the device does not occupy
    // the low numbers that the second start is meant to reuse.
    lowest.hold();
    CaptureAdapter* adapter = PacketOpenAdapterNPF("TARVOPACKET_lo");
    ASSERT_NE(adapter, nullptr) << GetLastError();
    std::string replacement = tree.placeDriver("resources/new.sys");
    // Replaces the name in one step and leaves the old file itself unchanged for as long as it is
    // in use. Overwriting it in place could change the image that is still loaded.
    std::filesystem::rename(replacement, binary);
    lowest.release();
    SERVICE_STATUS status;
    // The stop has to succeed although a device is still open, and the start after it must read
    // the path afresh.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    void* newEntry = kernelDriverSymbol(kName, "DriverEntry");
    EXPECT_NE(newEntry, nullptr);
    // The open device keeps the old image in memory, so the new one cannot have been loaded at the
    // same address, and comparing the two is a reliable test.
    EXPECT_NE(newEntry, oldEntry) << "the replaced file's image, not the one the device holds";

    unsigned char frame[60] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB5};
    CapturePacket* packet = CaptureAllocatePacket();
    CaptureInitPacket(packet, frame, sizeof frame);
    EXPECT_TRUE(CaptureSend(adapter, packet)) << "the device opened before still works on the old image";
    CaptureFreePacket(packet);
    PacketCloseAdapter(adapter);
    // Opened after the old device is closed, so that only the driver loaded by the second start
    // can serve it.
    CaptureAdapter* reopened = PacketOpenAdapterNPF("TARVOPACKET_lo");
    EXPECT_NE(reopened, nullptr) << "new opens reach the new image";
    if (reopened != nullptr) PacketCloseAdapter(reopened);
    GetCapturedStdout();
    CloseServiceHandle(service);
}

// A start loads its driver, then records it as running, under the database
// lock. A device open between the two must not take the record's old state
// for the truth and unload the driver just started.
TEST_F(ServiceDatabase, DeviceOpensFollowTheDatabaseOnlyOnceAStartUnderWayHasEnded) {
    std::string binary = tree.placeDriver("resources/tarvopacket.sys");
    CloseServiceHandle(registered(binary));
    int lockFile = open((tree.database() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lockFile, 0);
    // The test plays the process that is starting the service. The lock belongs to this opening of
    // the file, so it also holds back a thread of the same process that opens the file anew.
    ASSERT_EQ(flock(lockFile, LOCK_EX), 0);
    // The first half of a start: the driver is loaded while the record still says stopped.
    // Following the record at this moment would unload it.
    ASSERT_EQ(loadKernelDriver(kName, binary.c_str()), ERROR_SUCCESS) << "loaded, not yet recorded";
    // Atomic because the follower thread sets it while this thread reads it.
    std::atomic<bool> followed{false};
    std::thread follower([&] {
        followRecordedKernelDrivers();
        followed = true;
    });
    // Gives a follower that did not wait ample time to finish, which would set followed and unload
    // the driver. Both are checked next.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(followed) << "waits for the start to end";
    EXPECT_TRUE(kernelDriverLoaded(kName));

    // The second half of the start, done by hand on the file: the record is read, its state is
    // changed to running, and the other fields are kept as they were.
    std::ifstream in(tree.recordOf(kName));
    std::stringstream text;
    text << in.rdbuf();
    ServiceRecord record;
    ASSERT_TRUE(parseRecord(text.str(), &record));
    record.state = SERVICE_RUNNING;
    // The unnamed stream is destroyed at the end of this statement, so the text is written out in
    // full before the rename below.
    std::ofstream(tree.recordOf(kName) + ".new") << textOf(record);
    // The rename swaps in the complete record at once, so a reader finds the old text or the new,
    // but not a half-written one.
    std::filesystem::rename(tree.recordOf(kName) + ".new", tree.recordOf(kName));
    // Closing the only descriptor of this opening releases the lock. It has to follow the rename,
    // or the follower could still read the stopped state.
    close(lockFile);
    // The thread refers to followed and works on the fixture's database, so it has to end before
    // the final check and before either goes away.
    follower.join();
    EXPECT_TRUE(kernelDriverLoaded(kName)) << "the record it read says running";
}

}  // namespace
}  // namespace tarvonio
