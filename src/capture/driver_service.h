#pragma once
// Registration, start and stop of the capture driver's kernel-driver service.
// The registration is made once, from the driver file shipped beside the
// agent, and never changed or removed.
#include <cstddef>

namespace tarvonio {

constexpr const char* kCaptureServiceName = "TARVOPACKETVER1";
constexpr const char* kCaptureServiceDisplayName = "tarvo Packet Filter";
constexpr const char* kCaptureServiceKey = "SYSTEM\\CurrentControlSet\\Services\\TARVOPACKETVER1";
constexpr const char* kDriverFileStem = "tarvopacket";
constexpr const char* kDriverFileExtension = "sys";
// Searched in this order, relative to the current directory.
constexpr const char* kDriverDirectories[] = {".\\Classes\\Base\\resources", ".\\resources"};

// The size of each path buffer: the search pattern, the chosen driver path,
// the current directory and the binary path must fit with their terminator.
constexpr std::size_t kDriverPathSize = 1024;

// Registers the service when needed and starts it unless it runs. Reports
// nothing; on the failure paths that set it, the thread's last error tells why.
void loadCaptureDriver();

// Asks the service to stop; true when the stop control succeeded.
bool stopCaptureDriver();

// True when the service is registered, created now or found existing; the
// thread's last error is 0 then.
bool installCaptureDriver();

// Searches directory for stem*.extension; true when a file matched, result
// (kDriverPathSize bytes) then holds directory and the longest name, joined
// by a backslash (of equally long names, the last one found).
bool findDriverFile(const char* directory, const char* stem, const char* extension, char* result);

}  // namespace tarvonio
