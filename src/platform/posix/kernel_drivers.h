#pragma once
// Kernel drivers loaded into this process. Starting a kernel-driver service
// loads its image here and stopping it unloads it (services.cpp); device
// files reach the loaded drivers (devices.cpp). The library's own code never
// calls these.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "kernel_driver.h"

namespace tarvonio {

// One loaded driver image. Open devices hold it too, so a stopped driver's
// code stays mapped until its last device is closed.
class LoadedKernelDriver {
public:
    LoadedKernelDriver(std::string serviceName, void* image, const DriverDispatch* dispatch);
    ~LoadedKernelDriver();
    LoadedKernelDriver(const LoadedKernelDriver&) = delete;
    LoadedKernelDriver& operator=(const LoadedKernelDriver&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    void* image() const { return image_; }
    const DriverDispatch& dispatch() const { return *dispatch_; }

private:
    std::string serviceName_;
    void* image_;
    const DriverDispatch* dispatch_;
};

// Loads the driver image in the open file `image` (the very file that was
// checked) for the named service and makes its devices appear. Each file is
// loaded under a name never used before in this process, and an image that
// the loader hands back for another file than the one checked is refused, so
// a service always runs the code of the file it was started from.
// ERROR_SUCCESS; ERROR_BAD_EXE_FORMAT when the file is not a driver this
// platform can load (dlopen fails or the entry is missing);
// ERROR_ACCESS_DENIED when the loader gave the image of another file;
// ERROR_SERVICE_ALREADY_RUNNING when the service's driver is loaded already.
// Two services started from one file share its image, which is entered once
// for each and told to unload when the last lets go of it. Service names
// compare without regard to case, as on Windows. The last error is left alone.
DWORD loadKernelDriverImage(const char* serviceName, int image);
// The same for the file at imagePath (a Linux path), unchecked: for tests.
// ERROR_FILE_NOT_FOUND when it cannot be opened.
DWORD loadKernelDriver(const char* serviceName, const char* imagePath);
// The devices disappear for new opens; devices already open stay usable until closed.
// ERROR_SERVICE_NOT_ACTIVE when the service's driver is not loaded.
DWORD unloadKernelDriver(const char* serviceName);
bool kernelDriverLoaded(const char* serviceName);

// The drivers loaded now, in load order, which is the order devices are looked up in.
std::vector<std::shared_ptr<LoadedKernelDriver>> loadedKernelDrivers();

}  // namespace tarvonio
