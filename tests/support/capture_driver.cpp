#include "capture_driver.h"

#include <cstdlib>

#include "platform/posix/kernel_drivers.h"
#include "platform/posix/test_hooks.h"

namespace tarvonio::testing {

const char* captureDriverPath() { return TARVOPACKET_DRIVER_PATH; }

bool loadTestCaptureDriver(std::string* error) {
    // A driver loaded without the service: the machine's service database,
    // which may record the service as stopped, must not unload it.
    ::setenv("TARVONIO_SERVICE_DB", "/nonexistent/tarvonio-tests-load-the-driver-themselves", 1);
    if (kernelDriverLoaded(kCaptureServiceName)) return true;
    DWORD status = loadKernelDriver(kCaptureServiceName, captureDriverPath());
    if (status == ERROR_SUCCESS) return true;
    *error = "cannot load " + std::string(captureDriverPath()) + ": error " + std::to_string(status);
    return false;
}

void unloadTestCaptureDriver() { unloadKernelDriver(kCaptureServiceName); }

void answerEventNamesWithoutEvent(unsigned count) {
    auto hook = reinterpret_cast<void (*)(unsigned)>(kernelDriverSymbol(kCaptureServiceName, "tarvopacketAnswerWithoutEvent"));
    if (hook != nullptr) hook(count);
}

}  // namespace tarvonio::testing
