#pragma once
// Kernel drivers of the stand-in: loading one makes its devices appear to
// CreateFileA. The driver service stand-in calls these when it starts and
// stops a kernel-driver service; the library's own code never does.
#include "kernel.h"

namespace tarvonio {

// Loads the kernel driver image at imagePath (a Linux path) for the named service and makes its devices
// appear. ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when the file is missing; ERROR_BAD_EXE_FORMAT when it is not a
// driver this platform can load (dlopen fails or the entry is missing); ERROR_SERVICE_ALREADY_RUNNING when it is
// loaded already. Service names compare without regard to case, as on Windows. The last error is left alone.
DWORD loadKernelDriver(const char* serviceName, const char* imagePath);
// The devices disappear for new opens; devices already open stay usable until closed.
// ERROR_SERVICE_NOT_ACTIVE when the service's driver is not loaded.
DWORD unloadKernelDriver(const char* serviceName);
bool kernelDriverLoaded(const char* serviceName);

}  // namespace tarvonio
