#pragma once
// Which network interface a device name stands for.
#include <cstdint>

namespace tarvonio::driver {

// The index of the interface that the device `name` stands for: "TARVOPACKET_"
// and the interface's name; on Windows 4.0 also the interface's name without
// its first 4 characters, where the first such interface in the kernel's
// order wins. Only interfaces that are up have devices. `probe` is a socket
// of the caller's network namespace, for the interface queries.
// ERROR_FILE_NOT_FOUND when no interface answers.
std::uint32_t findInterface(const char* name, bool windows4, int probe, int* interfaceIndex);

}  // namespace tarvonio::driver
