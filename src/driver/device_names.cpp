/*
 * Resolves a device name to the index of a network interface that is up, using ioctl queries on
 * the caller's probe socket. The full prefixed name is tried first; in Windows 4.0 mode a scan of
 * the interface list for a shortened name follows. The index is written only on success.
 */
#include "device_names.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

#include "capture/capture_interface.h"
#include "platform/posix/kernel.h"

namespace tarvonio::driver {

namespace {

// Windows 4.0 device names drop the first 16 characters of the full name,
// which are the prefix and the first 4 of the interface's name.
constexpr std::size_t kInterfaceNameSkip = kVersion4NameSkip - 12;
// Guards the 12 written by hand above; 16 - 12 leaves 4 characters to skip.
static_assert(sizeof("TARVOPACKET_") - 1 == 12, "prefix length");

// A name that does not fit with its terminator is refused, since a cut one could match another
// interface. The zeroed request keeps the copy terminated.
bool isUp(int probe, const char* interfaceName) {
    ifreq request{};
    if (std::strlen(interfaceName) >= sizeof request.ifr_name) return false;
    std::strncpy(request.ifr_name, interfaceName, sizeof request.ifr_name - 1);
    return ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

bool indexOf(int probe, const char* interfaceName, int* interfaceIndex) {
    ifreq request{};
    if (std::strlen(interfaceName) >= sizeof request.ifr_name) return false;
    std::strncpy(request.ifr_name, interfaceName, sizeof request.ifr_name - 1);
    if (::ioctl(probe, SIOCGIFINDEX, &request) != 0) return false;
    *interfaceIndex = request.ifr_ifindex;
    return true;
}

// With 4 characters skipped, "enp0s3" answers to "s3".
bool findShortName(const char* name, int probe, int* interfaceIndex) {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) return false;
    bool found = false;
    for (struct if_nameindex* entry = interfaces; entry->if_index != 0 && !found; ++entry) {
        // Names of 4 characters or fewer, such as "eth0", have no short form; this also keeps an
        // empty name from matching.
        if (std::strlen(entry->if_name) <= kInterfaceNameSkip) continue;
        if (std::strcmp(entry->if_name + kInterfaceNameSkip, name) != 0 || !isUp(probe, entry->if_name)) continue;
        *interfaceIndex = static_cast<int>(entry->if_index);
        found = true;
    }
    ::if_freenameindex(interfaces);
    return found;
}

}  // namespace

std::uint32_t findInterface(const char* name, bool windows4, int probe, int* interfaceIndex) {
    std::size_t prefixLength = std::strlen(kCaptureDevicePrefix);
    if (std::strncmp(name, kCaptureDevicePrefix, prefixLength) == 0) {
        const char* interfaceName = name + prefixLength;
        if (*interfaceName != '\0' && isUp(probe, interfaceName) && indexOf(probe, interfaceName, interfaceIndex)) {
            return ERROR_SUCCESS;
        }
    }
    if (windows4 && findShortName(name, probe, interfaceIndex)) return ERROR_SUCCESS;
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace tarvonio::driver
