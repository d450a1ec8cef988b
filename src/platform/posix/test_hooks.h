#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.
#include <cstddef>

#include "kernel.h"

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// GetVersion reports this version, for the whole process, until the next call.
void reportWindowsVersion(BYTE major, BYTE minor, WORD build);
void reportDefaultWindowsVersion();

// Handles of kernel objects that are open now.
std::size_t openHandleCount();

// An exported symbol of the driver image loaded for the service, or null.
void* kernelDriverSymbol(const char* serviceName, const char* symbol);

}  // namespace tarvonio
