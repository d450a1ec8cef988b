// Finding, registering, starting and stopping the capture driver service:
// each path's printed texts, log lines with their levels, last error and the
// service left behind. Log lines reach a Java object, so that they stay apart
// from what is printed.
#include "capture/driver_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log/log_bridge.h"
#include "platform/posix/test_hooks.h"
#include "platform/win32.h"
#include "support/driver_tree.h"
#include "support/java_vm.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::DriverTree;
using testing::javaEnv;
using testing::newObject;
using testing::takePendingException;

const std::string kNotInClasses = "Could not find files (tarvopacket.sys) in directory (.\\Classes\\Base\\resources).\n";
const std::string kNotInResources = "Could not find files (tarvopacket.sys) in directory (.\\resources).\n";
// What one installation run prints when neither directory holds a driver: both failed searches in
// their order, then the final message. A load that tries twice prints it twice.
const std::string kNoDriver = kNotInClasses + kNotInResources + "Could not install tarvopacket.sys driver\n";
const std::string kLoading = "FINEST|Loading tarvo packet driver...";
// Log entries read LEVEL|message. The newline belongs to the message itself, while kLoading has
// none, and the comparisons are exact.
const std::string kInstalling = "INFO|Installing TarvoPacket driver.\n";
const std::string kStopping = "FINEST|Stopping TarvoPacket service...\n";
const std::string kNotInstalled = "SEVERE|Could not Install TarvoPacket driver.";

// Replaces every occurrence of placeholder, which must not be empty.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), value);
        // Continues behind the inserted value, so a value that contains the placeholder is not
        // expanded again and the loop ends.
        at += value.size();
    }
    return text;
}

// A directory path of exactly length characters below base, in names short
// enough for the file system (length must exceed base by 2 or more).
std::string deepPath(const std::string& base, std::size_t length, char separator) {
    std::string path = base;
    while (path.size() < length) {
        // What is left for names once the next separator is counted. The loop condition keeps path
        // shorter than length, so this unsigned difference cannot wrap.
        std::size_t left = length - path.size() - 1;
        std::size_t segment = std::min<std::size_t>(200, left);
        // Example: base "." and length 1007 reach 805 characters after four names of 200, leaving
        // 201. A name of 200 would leave room for a bare separator and nothing after it, so 199 is
        // taken, and the last step adds a separator and one "d".
        if (left - segment == 1) --segment;  // no room would be left for a name after the next separator
        path += separator + std::string(segment, 'd');
    }
    return path;
}

// Creates the path on disk, parents included, and so uses "/". Tests that need a name with no
// directory behind it call deepPath directly.
std::string deepDirectory(const std::string& base, std::size_t length) {
    std::string path = deepPath(base, length, '/');
    std::filesystem::create_directories(path);
    return path;
}

// Fixture for the driver service. Log lines go to a bound Java object and printed text to the
// captures, so both can be compared separately. The tree supplies the directories for driver files
// and service records, and TearDown also checks that the test left no service handle open.
class DriverService : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        ASSERT_EQ(env->PushLocalFrame(32), 0);
        resetLogs();
        bindJavaContext(env, newObject(env, "tarvonio/fixtures/LoggingObject"));
    }
    void TearDown() override {
        // The bound object is a local reference of the frame popped below, so the binding has to
        // go first.
        restoreJavaContext(JavaLogBinding{});
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
        EXPECT_EQ(openServiceHandles(), 0u) << "every handle closed";
    }

    void resetLogs() { testing::resetLoggedLines(env); }


    // Registers the service with binary (placeholders allowed), stopped or running.
    void preRegister(const std::string& binary, bool running) {
        // Goes through the service functions directly, so the starting state does not depend on
        // the code under test. A failed ASSERT leaves just this helper; the calling test goes on.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = CreateServiceA(manager, kCaptureServiceName, kCaptureServiceDisplayName,
                                           SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, expand(binary).c_str(), nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        if (running) {
            // The start needs a loadable driver at the binary path, so a caller that wants a
            // running service must place the file first.
            EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        }
        // Both handles are closed here because the tests count open handles afterwards, and one
        // left over would be blamed on the code under test.
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }

    // Expected texts are written with placeholders because the tree's directories are known only
    // at run time. {cwd} stands for the agent directory, which the scenarios make the current one.
    std::string expand(const std::string& text) const {
        return replaced(replaced(replaced(text, "{cwd}", tree.agent()), "{db}", tree.database()), "{root}",
                        tree.root());
    }

    // Takes a readable registry key of the service as proof of registration; any error in opening
    // it counts as not registered.
    static bool registered() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaptureServiceKey, 0, KEY_READ, &key) != 0) return false;
        RegCloseKey(key);
        return true;
    }

    // Gives the path of the driver file now loaded for the service, or an empty string if there is
    // none, which is how the scenarios express "not running".
    static std::string runningImage() {
        char image[2048];
        return runningKernelDriverImage(kCaptureServiceName, image, sizeof image) ? image : "";
    }

    JNIEnv* env = nullptr;
    DriverTree tree;
};

// Runs a table of starting states through load, stop and install, and compares everything
// observable after each scenario. A row's steps share one state, so a later step sees what an
// earlier one left, as in stop, stop, load.
TEST_F(DriverService, EachPathPrintsLogsAndLeavesTheServiceAsSpecified) {
    enum class Step { Load, Stop, Install };
    struct Scenario {
        const char* name;
        std::vector<std::string> driverFiles;  // relative to the current directory
        const char* registeredBinary;          // registered beforehand, or null
        bool running;                          // the registration started beforehand
        // Last preparation, run after the files are placed and the service is registered, so it
        // can alter the stored record, damage the driver file or make the next service creations
        // fail.
        std::function<void(DriverTree&)> more;
        std::vector<Step> steps;
        // Load returns nothing, so its entry has the last error alone, as in "load 2"; stop and
        // install also show their result, as in "stop false 1062".
        std::vector<std::string> outcomes;  // per step: its name, result, last error
        std::string printed;
        std::vector<std::string> logged;
        std::string runningImage;  // empty when the service does not run afterwards
        bool registeredAfter;
        std::string complaint;  // the stand-in's own line on standard error
    };
    const std::string started = "Calling startservice\n";
    // Binary paths are registered with a backslash before the file name, but the running image is
    // reported with "/", since backslashes are read as separators. The last error is no measure of
    // success: when the first of two creations fails, the second run registers and starts the
    // service, yet the row expects "load 5".
    const Scenario scenarios[] = {
        {"registered and stopped: started, nothing searched",
         {"resources/tarvopacket.sys"}, "{cwd}/resources\\tarvopacket.sys", false, nullptr,
         {Step::Load}, {"load 0"},
         started, {kLoading},
         "{cwd}/resources/tarvopacket.sys", true, ""},
        {"registered, driver file gone: not searched for, the start fails",
         {}, "{cwd}/resources\\tarvopacket.sys", false, nullptr,
         {Step::Load}, {"load 2"},
         started + "PacketOpenAdapterNPF: StartService failed, LastError=2\n", {kLoading},
         "", true, ""},
        {"registered, binary not a driver",
         {}, "{cwd}/resources\\tarvopacket.sys", false,
         [](DriverTree& t) { t.placeText("resources/tarvopacket.sys", "not an image"); },
         {Step::Load}, {"load 193"},
         started + "PacketOpenAdapterNPF: StartService failed, LastError=193\n", {kLoading},
         "", true, ""},
        {"registered but the service cannot be opened: nothing started",
         {"resources/tarvopacket.sys"}, "{cwd}/resources\\tarvopacket.sys", false,
         [](DriverTree& t) { chmod(t.recordOf("TARVOPACKETVER1").c_str(), 0646); },
         {Step::Load}, {"load 5"},
         "OpenService failed! Error=5", {kLoading},
         "", true, "tarvonio services: refused {db}/TARVOPACKETVER1.service: writable by group or others\n"},
        {"running: left alone",
         {"resources/tarvopacket.sys"}, "{cwd}/resources\\tarvopacket.sys", true, nullptr,
         {Step::Load}, {"load 0"},
         "", {kLoading},
         "{cwd}/resources/tarvopacket.sys", true, ""},
        {"no driver file in either directory: two installation runs",
         {}, nullptr, false, nullptr,
         {Step::Load}, {"load 3"},
         kNoDriver + kNoDriver, {kLoading, kInstalling, kInstalling},
         "", false, ""},
        {"a driver file in both directories: the first directory's",
         {"Classes/Base/resources/tarvopacket.sys", "resources/tarvopacket.sys"}, nullptr, false, nullptr,
         {Step::Load}, {"load 0"},
         "Found tarvopacket.sys in {cwd}/Classes\\Base\\resources\\tarvopacket.sys\n" + started,
         {kLoading, kInstalling},
         "{cwd}/Classes/Base/resources/tarvopacket.sys", true, ""},
        {"tarvopacket2.sys beside tarvopacket.sys: the longer name",
         {"resources/tarvopacket.sys", "resources/tarvopacket2.sys"}, nullptr, false, nullptr,
         {Step::Load}, {"load 0"},
         kNotInClasses + "Found tarvopacket.sys in {cwd}/resources\\tarvopacket2.sys\n" + started,
         {kLoading, kInstalling},
         "{cwd}/resources/tarvopacket2.sys", true, ""},
        {"the first installation fails: the second opens without the query right and always starts",
         {"resources/tarvopacket.sys"}, nullptr, false,
         [](DriverTree&) { failNextServiceCreations(1, ERROR_ACCESS_DENIED); },
         {Step::Load}, {"load 5"},
         kNotInClasses + "Found tarvopacket.sys in {cwd}/resources\\tarvopacket.sys\n" + kNotInClasses +
             "Found tarvopacket.sys in {cwd}/resources\\tarvopacket.sys\n" + started,
         {kLoading, kInstalling, kNotInstalled, kInstalling},
         "{cwd}/resources/tarvopacket.sys", true, ""},
        {"both installations fail: nothing more tried",
         {"resources/tarvopacket.sys"}, nullptr, false,
         [](DriverTree&) { failNextServiceCreations(2, ERROR_ACCESS_DENIED); },
         {Step::Load}, {"load 5"},
         kNotInClasses + "Found tarvopacket.sys in {cwd}/resources\\tarvopacket.sys\n" + kNotInClasses +
             "Found tarvopacket.sys in {cwd}/resources\\tarvopacket.sys\n",
         {kLoading, kInstalling, kNotInstalled, kInstalling, kNotInstalled},
         "", false, ""},
        {"registered already when CreateServiceA runs: installed, last error 0, registration unchanged",
         {"resources/tarvopacket.sys"}, "{root}/old/tarvopacket.sys", false,
         [](DriverTree& t) { t.placeDriver(t.root() + "/old/tarvopacket.sys"); },
         {Step::Install, Step::Load}, {"install true 0", "load 0"},
         kNotInClasses + "Found tarvopacket.sys in {cwd}/resources\\tarvopacket.sys\n" + started,
         {kInstalling, kLoading},
         "{root}/old/tarvopacket.sys", true, ""},
        {"stop with no registration",
         {}, nullptr, false, nullptr,
         {Step::Stop}, {"stop false 1060"},
         "", {kStopping},
         "", false, ""},
        {"stop, then start again",
         {"resources/tarvopacket.sys"}, "{cwd}/resources\\tarvopacket.sys", true, nullptr,
         {Step::Stop, Step::Stop, Step::Load}, {"stop true 0", "stop false 1062", "load 0"},
         started, {kStopping, kStopping, kLoading},
         "{cwd}/resources/tarvopacket.sys", true, ""},
        {"a binary under a directory others can write: refused, and the reason logged",
         {}, "{root}/shared/tarvopacket.sys", false,
         [](DriverTree& t) {
             // The file is placed first, which brings its directory into being; then mode 0777
             // opens that directory to everyone. The refusal names the directory, not the file,
             // and is expected both on standard error and as a SEVERE entry.
             t.placeDriver(t.root() + "/shared/tarvopacket.sys");
             chmod((t.root() + "/shared").c_str(), 0777);
         },
         {Step::Load}, {"load 5"},
         started + "PacketOpenAdapterNPF: StartService failed, LastError=5\n",
         {kLoading, "SEVERE|Native : refused {root}/shared/tarvopacket.sys: directory {root}/shared writable by group or others"},
         "", true, "tarvonio services: refused {root}/shared/tarvopacket.sys: directory {root}/shared writable by group or others\n"},
        {"the manager cannot be opened",
         {"resources/tarvopacket.sys"}, nullptr, false,
         [](DriverTree& t) { t.placeText(t.database(), "not a directory"); },
         {Step::Load, Step::Stop}, {"load 5", "stop false 5"},
         "", {kLoading, "FINEST|OpenSCManager failed! ", kStopping},
         "", false, "tarvonio services: refused {db}: not a directory\n" "tarvonio services: refused {db}: not a directory\n"},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A fresh agent directory and database for each.
        std::string agent = tree.agent();
        std::filesystem::remove_all(agent);
        std::filesystem::create_directory(agent);
        // The old current directory has just been deleted. A new one of the same name is a
        // different directory, so the process must enter it again for relative paths to work.
        ASSERT_EQ(chdir(agent.c_str()), 0);
        std::filesystem::remove_all(tree.database());
        // Removing the records is not relied on to stop a driver; without this, a service left
        // running by one scenario could be found running by the next.
        unloadKernelDriver(kCaptureServiceName);
        resetLogs();
        // The order counts: a registration that is to run needs its driver file, and the extra
        // preparation may need the record that registering creates.
        for (const std::string& file : s.driverFiles) tree.placeDriver(file);
        if (s.registeredBinary) preRegister(s.registeredBinary, s.running);
        if (s.more) s.more(tree);

        std::vector<std::string> outcomes;
        // Capturing begins after the preparation, so whatever that prints is not held against the
        // steps.
        CaptureStdout();
        CaptureStderr();
        for (Step step : s.steps) {
            // Cleared before each step, so the number recorded belongs to this step and not to an
            // earlier one or to the preparation.
            SetLastError(ERROR_SUCCESS);
            std::string outcome;
            switch (step) {
                case Step::Load: loadCaptureDriver(); outcome = "load"; break;
                case Step::Stop: outcome = stopCaptureDriver() ? "stop true" : "stop false"; break;
                case Step::Install: outcome = installCaptureDriver() ? "install true" : "install false"; break;
            }
            outcomes.push_back(outcome + " " + std::to_string(GetLastError()));
        }
        // Both captures end before the first check, because a failing check prints its own
        // message, which would otherwise be swallowed.
        std::string complaint = GetCapturedStderr();
        std::string printed = GetCapturedStdout();
        EXPECT_EQ(outcomes, s.outcomes);
        EXPECT_EQ(printed, expand(s.printed));
        std::vector<std::string> logged;
        for (const std::string& line : s.logged) logged.push_back(expand(line));
        EXPECT_EQ(testing::loggedLines(env), logged);
        EXPECT_EQ(complaint, expand(s.complaint));
        // The same refusals again, not to be shown.
        CaptureStderr();
        EXPECT_EQ(runningImage(), expand(s.runningImage));
        EXPECT_EQ(registered(), s.registeredAfter);
        // Throws the text away, but the call is needed: GoogleTest allows one capture of a stream
        // at a time, and the next scenario starts another.
        GetCapturedStderr();
        EXPECT_EQ(openServiceHandles(), 0u) << "every handle closed";
    }
}

TEST_F(DriverService, FindDriverFileRefusesAPatternThatDoesNotFit) {
    // The guard directly follows the result buffer, so a write past its end changes the '#'
    // characters there.
    struct Guarded {
        char result[kDriverPathSize];
        char guard[16];
    };
    // The pattern adds "\tarvopacket*.sys", 17 characters, to the directory.
    struct Case {
        std::size_t directoryLength;
        DWORD error;
    };
    // 1006 + 17 = 1023 characters still fit, so the search runs and fails because no such
    // directory exists. 1007 + 17 = 1024 do not, and the pattern is refused before any search. The
    // printed text is the same for both; the last error tells them apart.
    for (Case c : {Case{1006, ERROR_PATH_NOT_FOUND}, Case{1007, ERROR_FILENAME_EXCED_RANGE}}) {
        std::string directory = deepPath(".", c.directoryLength, '\\');
        Guarded buffer;
        // Filling the result too means that the terminator found in its first byte was written by
        // the call and was not there before.
        std::memset(&buffer, '#', sizeof buffer);
        CaptureStdout();
        EXPECT_FALSE(findDriverFile(directory.c_str(), "tarvopacket", "sys", buffer.result));
        EXPECT_EQ(GetLastError(), c.error) << c.directoryLength;
        EXPECT_EQ(GetCapturedStdout(), "Could not find files (tarvopacket.sys) in directory (" + directory + ").\n");
        EXPECT_EQ(buffer.result[0], '\0');
        EXPECT_EQ(std::string(buffer.guard, sizeof buffer.guard), std::string(sizeof buffer.guard, '#'));
    }
}

TEST_F(DriverService, FindDriverFileRefusesAChoiceThatDoesNotFit) {
    // A directory that fits the pattern, and a longest name that does not fit beside it.
    std::string deep = deepDirectory(".", 990);
    // 12 + 40 + 4 = 56 characters. With the directory and a separator that makes 990 + 1 + 56 =
    // 1047, too long, while tarvopacket.sys gives 990 + 1 + 15 = 1006 and would fit. The longest
    // name is chosen first and then refused; the shorter one is not used instead.
    std::string longName = "tarvopacket-" + std::string(40, 'n') + ".sys";
    tree.placeDriver(deep + "/tarvopacket.sys");
    tree.placeDriver(deep + "/" + longName);
    // The directories were created with "/", but findDriverFile is given the backslash form, as in
    // its other uses here.
    std::string directory = replaced(deep, "/", "\\");
    struct {
        char result[kDriverPathSize];
        char guard[16];
    } buffer;
    std::memset(&buffer, '#', sizeof buffer);
    CaptureStdout();
    EXPECT_FALSE(findDriverFile(directory.c_str(), "tarvopacket", "sys", buffer.result));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // Nothing is printed, unlike a search without a match: files were found, and the last error
    // alone gives the reason.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(buffer.result[0], '\0');
    EXPECT_EQ(std::string(buffer.guard, sizeof buffer.guard), std::string(sizeof buffer.guard, '#'));

    // With the long name gone the same directory and buffer succeed, which shows that the name,
    // not the directory, caused the refusal.
    std::filesystem::remove(deep + "/" + longName);
    EXPECT_TRUE(findDriverFile(directory.c_str(), "tarvopacket", "sys", buffer.result));
    EXPECT_EQ(std::string(buffer.result), directory + "\\tarvopacket.sys");
}

TEST_F(DriverService, TheBinaryPathMustFitWithTheCurrentDirectory) {
    // The binary path is the current directory, "/" and "resources\tarvopacket.sys":
    // 26 characters more, 1023 with the terminator at most.
    for (std::size_t length : {997u, 998u}) {
        std::string current = deepDirectory(tree.agent(), length);
        ASSERT_EQ(chdir(current.c_str()), 0);
        // Removes the registration made at length 997; otherwise the service would still count as
        // registered at 998, where none is expected.
        std::filesystem::remove_all(tree.database());
        resetLogs();
        tree.placeDriver(current + "/resources/tarvopacket.sys");
        // 997 + 26 = 1023 characters are accepted, 998 + 26 = 1024 are not.
        bool fits = length == 997;
        CaptureStdout();
        EXPECT_EQ(installCaptureDriver(), fits) << length;
        EXPECT_EQ(GetLastError(), fits ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE) << length;
        // A path that is too long gets no "Found" line, and no "Could not find" line for the
        // second directory either; the failure shows in the last error and the SEVERE entry.
        std::string found = fits ? "Found tarvopacket.sys in " + current + "/resources\\tarvopacket.sys\n" : "";
        EXPECT_EQ(GetCapturedStdout(), kNotInClasses + found) << length;
        std::vector<std::string> expectedLogs{kInstalling};
        if (!fits) expectedLogs.push_back(kNotInstalled);
        EXPECT_EQ(testing::loggedLines(env), expectedLogs) << length;
        EXPECT_EQ(registered(), fits) << length;
    }
}

// Full paths are read back with backslashes as separators, so a binary path
// formed in such a directory would name another file.
TEST_F(DriverService, AWorkingDirectoryWhoseNameHoldsABackslashIsRefused) {
    const std::string odd = tree.agent() + "/a\\b";
    const std::string refused = "SEVERE|Native : the working directory's name holds a backslash: " + odd;
    struct Case {
        const char* name;
        bool storedRecord;
        bool install;  // else load
        std::string outcome;
        std::string printed;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"install", false, true, "install false 123", kNotInClasses, {kInstalling, refused}},
        {"load, nothing registered", false, false, "load 123", "", {kLoading, refused}},
        {"load of a stored record", true, false, "load 123", "", {kLoading, refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tree.database());
        tree.placeDriver(odd + "/resources/tarvopacket.sys");
        // What the directory's name reads as with the backslash a separator.
        tree.placeDriver(tree.agent() + "/a/b/resources/tarvopacket.sys");
        ASSERT_EQ(chdir(odd.c_str()), 0);
        if (c.storedRecord) preRegister(odd + "/resources\\tarvopacket.sys", false);
        resetLogs();
        forgetFailureReason();
        CaptureStdout();
        CaptureStderr();
        SetLastError(ERROR_SUCCESS);
        std::string outcome = c.install ? (installCaptureDriver() ? "install true" : "install false")
                                        : (loadCaptureDriver(), "load");
        outcome += " " + std::to_string(GetLastError());
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(testing::loggedLines(env), c.logged);
        // The reason goes to Java as the init's cause, as well as to the log.
        throwWithFailureReason(env, kMeasurementInitializationException, "Uninitialized network stack");
        jthrowable thrown = env->ExceptionOccurred();
        env->ExceptionClear();
        jmethodID getCause = env->GetMethodID(env->FindClass("java/lang/Throwable"), "getCause", "()Ljava/lang/Throwable;");
        jthrowable cause = static_cast<jthrowable>(env->CallObjectMethod(thrown, getCause));
        ASSERT_FALSE(env->ExceptionCheck());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(testing::throwableMessage(env, cause), "the working directory's name holds a backslash: " + odd);
        EXPECT_EQ(registered(), c.storedRecord);
        EXPECT_EQ(runningImage(), "");
    }
}

}  // namespace
}  // namespace tarvonio
