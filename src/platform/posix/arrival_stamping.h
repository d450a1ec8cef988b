#pragma once
// Linux stamps a datagram on arrival only while some socket of the machine
// asks for stamps, and it turns that on a moment after the first socket asks
// (a deferred kernel work item). A datagram that arrives in that moment is
// stamped when it is read instead, however long it waited: a round trip would
// include the wait. Shared by the library and the capture driver, which share
// only headers; include it before drop_linux_socket_macros.h.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace tarvonio {

namespace arrival_stamping_detail {

inline std::int64_t nanosOf(const timespec& when) {
    return static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
}

inline std::int64_t clockNanos(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return nanosOf(now);
}

// One datagram to itself: true when its stamp is earlier than the read, so
// taken on arrival.
inline bool stampedOnArrival(int fd, std::int64_t deadline) {
    char byte = 0;
    if (::send(fd, &byte, 1, MSG_DONTWAIT) != 1) return false;
    pollfd readable{fd, POLLIN, 0};
    std::int64_t leftMillis = (deadline - clockNanos(CLOCK_MONOTONIC)) / 1000000;
    if (::poll(&readable, 1, leftMillis > 0 ? static_cast<int>(leftMillis) : 1) != 1) return false;
    std::int64_t beforeRead = clockNanos(CLOCK_REALTIME);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_DONTWAIT) < 0) return false;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            return nanosOf(stamp) < beforeRead;
        }
    }
    return false;
}

}  // namespace arrival_stamping_detail

// Call after a socket has asked for SO_TIMESTAMPNS, which keeps stamping on
// while it lives: returns once the kernel stamps arrivals, shown by datagrams
// sent to itself over loopback, or after limitMillis. Where this namespace has
// no loopback to show it, a short wait has to do; the work item runs within
// microseconds on an idle machine.
inline void waitUntilArrivalsAreStamped(int limitMillis) {
    using namespace arrival_stamping_detail;
    const std::int64_t deadline = clockNanos(CLOCK_MONOTONIC) + std::int64_t{limitMillis} * 1000000;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    int on = 1;
    bool usable = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
    if (!usable) {
        if (fd >= 0) ::close(fd);
        timespec pause{0, 5000000};
        ::nanosleep(&pause, nullptr);
        return;
    }
    while (!stampedOnArrival(fd, deadline) && clockNanos(CLOCK_MONOTONIC) < deadline) {
        timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
    ::close(fd);
}

}  // namespace tarvonio
