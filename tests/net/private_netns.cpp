/*
 * Moves the calling thread into a new network namespace, checks that it holds nothing but lo, and
 * then brings lo up. The check comes first so that a surprising namespace is left unchanged. A
 * flag for each thread records success and makes later calls return at once.
 */
#include "private_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvonio::testing {

namespace {

// Kept per thread because unshare moves only the calling thread. A thread started from inside
// begins with false, so a call there would make a further namespace.
thread_local bool inPrivateNamespace = false;

bool fail(std::string* error, const std::string& what, int errorNumber) {
    if (error != nullptr) *error = what + ": " + std::strerror(errorNumber);
    return false;
}

bool bringLoopbackUp(std::string* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error, "socket for interface control", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The current flags are read first and IFF_UP is added to them, so the others are kept.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // close may change errno, so the ioctl's reason is saved before it.
    int savedErrno = errno;
    ::close(fd);
    return ok || fail(error, "bringing lo up", savedErrno);
}

// A fresh namespace has nothing but lo; anything else means we are not
// where we think we are, and no test may send from there.
bool onlyLoopbackPresent(std::string* error) {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) return fail(error, "listing interfaces", errno);
    std::string others;
    for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        if (std::strcmp(entry->if_name, "lo") != 0) others += std::string(" ") + entry->if_name;
    }
    ::if_freenameindex(interfaces);
    if (others.empty()) return true;
    if (error != nullptr) *error = "new network namespace unexpectedly holds interfaces:" + others;
    return false;
}

}  // namespace

bool enterPrivateNetworkNamespace(std::string* error) {
    if (inPrivateNamespace) return true;
    if (::unshare(CLONE_NEWNET) != 0) {
        int savedErrno = errno;
        return fail(error, "unshare(CLONE_NEWNET) failed (tests with sockets need root)", savedErrno);
    }
    // A failure here does not undo the unshare: the thread stays in the new namespace with the
    // flag still false.
    if (!onlyLoopbackPresent(error) || !bringLoopbackUp(error)) return false;
    inPrivateNamespace = true;
    return true;
}

}  // namespace tarvonio::testing
