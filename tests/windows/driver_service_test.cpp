// The driver service steps of MacLevelNetworkStack.init against Wine's own
// service manager and registry in the group's prefix: a dummy driver file is
// found where the library looks, registered under the service name, key and
// binary path, and the start that Wine cannot perform (the file is no driver)
// is reported with its line and error. init then ends as without a driver.
#include <windows.h>

#include "suite.h"

namespace {

using jnihost::Object;
using windows_suite::capturedStdout;

// The service key below ends in the service name, so the two constants must change together. All
// the helpers and checks use these same texts.
constexpr const char* kMacStack = "tarvo/measurements/nio/MacLevelNetworkStack";
constexpr const char* kServiceName = "TARVOPACKETVER1";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\TARVOPACKETVER1";

// The ASSERT inside stops this function alone. A caller goes on after a failed write, and a test
// then notices it through the missing file.
void writeFile(const std::string& path) {
    // Every directory on the way, then the file.
    for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
        // The result is ignored because a directory that already exists makes the call fail
        // harmlessly. For Classes\Base\resources\tarvopacket.sys the prefixes are Classes,
        // Classes\Base and Classes\Base\resources, parent before child.
        CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
    }
    // CREATE_ALWAYS empties a file left from before, so the content is just the text written
    // below.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    // 12 is the length of the text without its terminating null.
    WriteFile(file, "not a driver", 12, &written, nullptr);
    CloseHandle(file);
}

// Works depth first, because RemoveDirectoryA refuses a directory that still has entries. A
// directory that does not exist ends in the early return, so callers need not check first.
void removeTree(const std::string& directory) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = entry.cFileName;
        // The search also lists the directory itself and its parent. Without this line the
        // recursion would not end, and would climb out of the tree.
        if (name == "." || name == "..") continue;
        const std::string path = directory + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            removeTree(path);
        } else {
            DeleteFileA(path.c_str());
        }
    } while (FindNextFileA(search, &entry));
    // The search handle is closed before the removal, since an open handle can keep the directory
    // in place.
    FindClose(search);
    RemoveDirectoryA(directory.c_str());
}

std::string currentDirectory() {
    char path[MAX_PATH];
    GetFullPathNameA(".\\", sizeof path, path, nullptr);
    return path;  // with its trailing backslash
}

// The registration as the service manager keeps it.
struct Registration {
    bool exists = false;
    DWORD type = 0, startType = 0, errorControl = 0;
    std::string binaryPath, displayName;
};

// A manager or service that does not open, or a query that fails, gives the default Registration
// with exists false. The caller sees one answer for all of them.
Registration registration() {
    Registration found;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return found;
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
        DWORD needed = 0;
        // With no buffer this call fails, but it stores the size that the structure and its
        // strings take. The second call then fills a buffer of that size.
        QueryServiceConfigA(service, nullptr, 0, &needed);
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        if (needed > 0 && QueryServiceConfigA(service, config, needed, &needed)) {
            // The configuration's string pointers lead into buffer, which goes away at the end of
            // this block, so the texts are copied into std::string members here.
            found = {true, config->dwServiceType, config->dwStartType, config->dwErrorControl,
                     config->lpBinaryPathName ? config->lpBinaryPathName : "",
                     config->lpDisplayName ? config->lpDisplayName : ""};
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return found;
}

// A service that does not exist is no error, so this serves both before and after a test, whether
// or not init registered anything.
void deleteService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE);
    if (service != nullptr) {
        DeleteService(service);
        // DeleteService merely marks the service. The service manager removes it once the last
        // open handle to it is closed, so a handle kept here would let it live on into the next
        // test.
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

// Looks at the registry directly, apart from the service manager's interface that registration()
// uses.
bool keyOpens() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The error in "PacketOpenAdapterNPF: StartService failed, LastError=%d\n", or -1 without that line.
long startError(const std::string& printed) {
    const std::string line = "PacketOpenAdapterNPF: StartService failed, LastError=";
    const std::size_t at = printed.find(line);
    if (at == std::string::npos) return -1;
    // strtol stops at the newline after the number: "LastError=5\n" gives 5.
    return std::strtol(printed.c_str() + at + line.size(), nullptr, 10);
}

// The driver steps' lines, then those of adapters that do not open (the
// driver never started) and of no suitable adapter.
std::vector<std::string> loggedAfter(std::vector<std::string> driverLines) {
    // Logged lines have the form "LEVEL message", as the log method of newStackObject joins them,
    // so the level is put before the lines meant for the device opening.
    for (const std::string& line : windows_suite::deviceOpenLines(20)) driverLines.push_back("INFO " + line);
    driverLines.push_back("SEVERE Couldn't get appropriate interface.");
    return driverLines;
}

// Each test starts with no service and neither of the two directories, because both outlast the
// process that made them. init() runs the entry and checks how it ends, and the tests compare what
// it printed, logged and registered. The files of a test stay on disk until the next SetUp.
class DriverServiceFixture : public windows_suite::HostTest {
protected:
    void SetUp() override {
        deleteService();
        removeTree("resources");
        removeTree("Classes");
    }
    void TearDown() override {
        deleteService();
        HostTest::TearDown();
    }

    // init's standard output; it must end in the exception of a stack that did not open.
    std::string init() {
        // The object array is empty, so init gets no interface names to work with.
        std::string printed = capturedStdout([&] {
            host.call<void>(kMacStack, "init", self, vm.newObjectArray("java/lang/String", {}));
        });
        // Taking the exception also leaves the VM without a pending one, which a second init in
        // the same test needs.
        EXPECT_EQ(takeException(),
                  std::string(windows_suite::kInitializationException) + ": Uninitialized network stack");
        EXPECT_EQ(vm.record.logLines.back(), "SEVERE Couldn't get appropriate interface.");
        return printed;
    }

    // newStackObject gives the class a log method that appends to vm.record.logLines. The log
    // checks of this fixture read that list.
    Object* self = vm.newStackObject(kMacStack);
};

// One arrangement of driver files together with what the search should choose and print. Paths are
// relative to the current directory, as writeFile creates them.
struct FilesCase {
    const char* name;
    std::vector<std::string> files;
    std::string registered;  // the one the binary path names
    std::string printedBefore;  // what the search prints before it finds it
};

void PrintTo(const FilesCase& testCase, std::ostream* out) { *out << testCase.name; }

// The cases pin down the search order. Classes\Base\resources comes first, so a file there is
// found with nothing printed before it, while a file in resources is found after one "Could not
// find" line.
const FilesCase kFilesCases[] = {
    {"one file in .\\resources", {"resources\\tarvopacket.sys"}, "resources\\tarvopacket.sys",
     "Could not find files (tarvopacket.sys) in directory (.\\Classes\\Base\\resources).\n"},
    {"a file in both directories", {"resources\\tarvopacket.sys", "Classes\\Base\\resources\\tarvopacket.sys"},
     "Classes\\Base\\resources\\tarvopacket.sys", ""},
    {"two files, the longer name wins", {"resources\\tarvopacket.sys", "resources\\tarvopacket2.sys"},
     "resources\\tarvopacket2.sys", "Could not find files (tarvopacket.sys) in directory (.\\Classes\\Base\\resources).\n"},
};

class DriverService : public DriverServiceFixture, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(DriverService, RegistersTheFileFoundAndReportsTheStartWineCannotPerform) {
    for (const std::string& file : GetParam().files) writeFile(file);
    // A key left over would send init down the path that skips the search and the registration,
    // and the expectations below would not apply.
    ASSERT_FALSE(keyOpens());
    const std::string printed = init();

    const std::string binaryPath = currentDirectory() + GetParam().registered;
    const long error = startError(printed);
    // The number depends on Wine, so it is read from the output and then put back into the
    // expected text. The check for a positive value keeps -1, a missing line, from passing.
    EXPECT_GT(error, 0) << printed;
    // The line names the file searched for, while the path names the file chosen. In the third
    // case it reads "Found tarvopacket.sys in" followed by a path ending in tarvopacket2.sys.
    EXPECT_EQ(printed, GetParam().printedBefore + "Found tarvopacket.sys in " + binaryPath +
                           "\nCalling startservice\nPacketOpenAdapterNPF: StartService failed, LastError=" +
                           std::to_string(error) + "\n");
    EXPECT_EQ(vm.record.logLines, loggedAfter({"FINEST Loading tarvo packet driver...",
                                               "INFO Installing TarvoPacket driver.\n"}));

    const Registration registered = registration();
    ASSERT_TRUE(registered.exists);
    // The casts give both sides of the comparison the same unsigned type.
    EXPECT_EQ(registered.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(registered.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(registered.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(registered.binaryPath, binaryPath);
    EXPECT_EQ(registered.displayName, "tarvo Packet Filter");
    EXPECT_TRUE(keyOpens());
}

INSTANTIATE_TEST_SUITE_P(Table, DriverService, ::testing::ValuesIn(kFilesCases));

TEST_F(DriverServiceFixture, ARegisteredServiceIsStartedWithoutLookingForTheFile) {
    writeFile("resources\\tarvopacket.sys");
    init();
    // With the file gone, a second search could not succeed, so a run that still reaches the start
    // shows that the registration was enough.
    removeTree("resources");
    // The first init logged its own lines, including the installing one. They must go before the
    // second run is compared.
    vm.record.logLines.clear();
    const std::string printed = init();

    const long error = startError(printed);
    EXPECT_GT(error, 0);
    // Neither a "Could not find" nor a "Found" line is expected here, which shows that the search
    // did not run.
    EXPECT_EQ(printed, "Calling startservice\nPacketOpenAdapterNPF: StartService failed, LastError=" +
                           std::to_string(error) + "\n");
    EXPECT_EQ(vm.record.logLines, loggedAfter({"FINEST Loading tarvo packet driver..."}));
}

}  // namespace
