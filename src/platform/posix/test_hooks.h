#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.
#include <cstddef>

#include "kernel.h"

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// Receive queues prepared for stamped receives get at most bytes (0: no cap),
// so that a test can overflow one with a small flood.
void capReceiveQueuesForTests(int bytes);

// Off: receives answer no kernel arrival stamp, and the stacks read the
// clocks before each read instead, as on Windows (for comparisons).
void useKernelArrivalStampsForTests(bool on);

// Off: sockets prepared for transmit stamps leave their keys to the kernel's
// count of sends, as kernels before 6.13 do (for sockets prepared meanwhile).
void useTransmitKeysPerSendForTests(bool on);

// The next count calls of CreateServiceA in this process fail with error,
// after their handle checks and before they look at the database.
void failNextServiceCreations(unsigned count, DWORD error);

// Service control handles and registry keys of this process not yet closed.
std::size_t openServiceHandles();

// GetVersion reports this version, for the whole process, until the next call.
void reportWindowsVersion(BYTE major, BYTE minor, WORD build);
void reportDefaultWindowsVersion();

// On: RealtimeScope raises no thread and answers EPERM, as where the system
// grants no real-time priority.
void refuseRealtimeForTests(bool refuse);

// Handles of kernel objects that are open now.
std::size_t openHandleCount();

// An exported symbol of the driver image loaded for the service, or null.
void* kernelDriverSymbol(const char* serviceName, const char* symbol);

}  // namespace tarvonio
