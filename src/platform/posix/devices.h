#pragma once
// Stand-in for the devices of a loaded kernel driver.
#include "kernel.h"

namespace tarvonio {

// Loads the kernel driver image at imagePath (a Linux path) for the named service and makes its devices
// appear. ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when the file is missing; ERROR_BAD_EXE_FORMAT when it is not a
// driver this platform can load; ERROR_SERVICE_ALREADY_RUNNING when it is loaded already.
DWORD loadKernelDriver(const char* serviceName, const char* imagePath);
// The devices disappear for new opens; devices already open stay usable until closed.
DWORD unloadKernelDriver(const char* serviceName);
bool kernelDriverLoaded(const char* serviceName);

}  // namespace tarvonio
