#pragma once
// What every group of the Windows suite shares: the DLL loaded once per
// process, a host VM per test, and the library's standard output captured.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jni_host.h"
#include "library.h"

namespace windows_suite {

// The library named by --dll, loaded once.
jnihost::Library& library();
// The one VM of the process: the library keeps global references across
// calls, as it may in a JVM, so they must stay valid from test to test.
jnihost::Vm& processVm();
// The value of --NAME=VALUE on the command line, or "".
std::string option(const std::string& name);
// A path given on the command line as the program opens it: a Unix path
// under Wine becomes one on drive Z:.
std::string hostPath(const std::string& path);

// What the library wrote to standard output while `run` ran.
std::string capturedStdout(const std::function<void()>& run);

// An adapter as the system's own IP Helper lists it: what the library's
// records are compared with.
struct ListedAdapter {
    std::string name, ipAddress, description, gatewayAddress;
    std::uint32_t type;
};
std::vector<ListedAdapter> listedAdapters();

// The line each capture device open logs, for the first `capacity` adapters listed.
std::vector<std::string> deviceOpenLines(std::size_t capacity);

// A fresh record per test; a test passes only if the library kept to the
// rules of JNI (what -Xcheck:jni would report fails it).
class HostTest : public ::testing::Test {
protected:
    HostTest() {
        vm.record = jnihost::Record{};
        vm.violations.clear();
        vm.peakLocalReferences = 0;
        vm.clearPendingException();
    }

    void TearDown() override {
        for (const std::string& violation : vm.violations) ADD_FAILURE() << "JNI misuse: " << violation;
        EXPECT_LE(vm.peakLocalReferences, jnihost::Vm::kLocalReferenceLimit);
        if (vm.pendingException() != nullptr) ADD_FAILURE() << "exception left pending: " << vm.pendingException()->cls->name;
    }

    // The one exception the last call raised, as "CLASS: message", and clears it; "" for none.
    std::string takeException() {
        jnihost::Object* pending = vm.pendingException();
        if (pending == nullptr) return "";
        vm.clearPendingException();
        return pending->cls->name + ": " + pending->text;
    }

    jnihost::Vm& vm = processVm();
    jnihost::Host host{vm, library()};
};

constexpr const char* kMeasurementException = "tarvo/measurements/nio/error/MeasurementException";
constexpr const char* kInitializationException = "tarvo/measurements/nio/error/MeasurementInitializationException";

}  // namespace windows_suite
