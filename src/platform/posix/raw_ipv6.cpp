// Linux: raw IPv6 sockets made by the stand-in's socket(), so that the rest
// of it (events, select, closesocket, WSACleanup) knows them; their
// addresses, options and control messages over Linux's own calls.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "transmit_key_option.h"

namespace {
constexpr int linuxAfInet6 = AF_INET6;
constexpr int linuxSolSocket = SOL_SOCKET;
constexpr int linuxIpprotoRaw = IPPROTO_RAW;
constexpr int linuxIpprotoIcmpv6 = IPPROTO_ICMPV6;
constexpr int linuxSolIpv6 = SOL_IPV6;
constexpr int linuxIpv6RecvPktinfo = IPV6_RECVPKTINFO;
constexpr int linuxIpv6Pktinfo = IPV6_PKTINFO;
constexpr int linuxIpv6RecvHoplimit = IPV6_RECVHOPLIMIT;
constexpr int linuxIpv6Hoplimit = IPV6_HOPLIMIT;
// From linux/in6.h, which cannot be read beside glibc's netinet/in.h: the
// first 32 bits of the header but the version, asked for and told by one
// number; and the caller's own header on a raw socket (Linux 4.5 on).
constexpr int linuxIpv6Flowinfo = 11;
constexpr int linuxIpv6Hdrincl = 36;
}  // namespace

// Winsock's names from here on; see winsock.h.
#include "drop_linux_socket_macros.h"

#include "../raw_ipv6.h"
#include "socket_errors.h"

namespace tarvonio {

namespace {

int descriptor(SOCKET s) { return static_cast<int>(s); }

int setIpv6Option(SOCKET s, int name, int value) {
    if (::setsockopt(descriptor(s), linuxSolIpv6, name, &value, sizeof value) != 0) return failWithLinuxError(errno);
    return 0;
}

// Winsock binds only to an address of this host or to ::; Linux also takes
// a multicast group, and an IPv4-mapped address means IPv4 to it.
bool bindable(const unsigned char* address) {
    if (address[0] == 0xFF) return false;
    bool mapped = address[10] == 0xFF && address[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = address[i] == 0;
    return !mapped;
}

::sockaddr_in6 socketAddress(const unsigned char* address) {
    ::sockaddr_in6 native{};
    native.sin6_family = linuxAfInet6;
    std::memcpy(&native.sin6_addr, address, 16);
    return native;
}

bool isUnspecified(const unsigned char* address) {
    for (int i = 0; i < 16; ++i) {
        if (address[i] != 0) return false;
    }
    return true;
}

}  // namespace

SOCKET openIpv6SendSocket() { return socket(AF_INET6, SOCK_RAW, linuxIpprotoRaw); }

SOCKET openIcmpv6ReceiveSocket() { return socket(AF_INET6, SOCK_RAW, linuxIpprotoIcmpv6); }

int bindIpv6(SOCKET s, const unsigned char* address) {
    if (address == nullptr) return failWith(WSAEFAULT);
    if (!bindable(address)) return failWith(WSAEADDRNOTAVAIL);
    const ::sockaddr_in6 native = socketAddress(address);
    if (::bind(descriptor(s), reinterpret_cast<const ::sockaddr*>(&native), sizeof native) != 0) {
        return failWithLinuxError(errno);
    }
    return 0;
}

int includeIpv6Header(SOCKET s) { return setIpv6Option(s, linuxIpv6Hdrincl, 1); }

bool prepareIcmpv6Receive(SOCKET s) {
    return setIpv6Option(s, linuxIpv6RecvPktinfo, 1) == 0 && setIpv6Option(s, linuxIpv6RecvHoplimit, 1) == 0 &&
           setIpv6Option(s, linuxIpv6Flowinfo, 1) == 0;
}

int sendtoIpv6Keyed(SOCKET s, const char* buf, int len, const unsigned char* destination, bool keyed,
                    std::uint32_t key) {
    if (len < 0 || (buf == nullptr && len > 0) || destination == nullptr) return failWith(WSAEFAULT);
    // Linux would take :: as this host; Winsock refuses it.
    if (isUnspecified(destination)) return failWith(WSAEADDRNOTAVAIL);
    ::sockaddr_in6 native = socketAddress(destination);
    // A plain sendto where no key is named: the kernel has no message to copy in.
    if (!keyed) {
        for (;;) {
            ssize_t sent = ::sendto(descriptor(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                    reinterpret_cast<const ::sockaddr*>(&native), sizeof native);
            if (sent >= 0) return static_cast<int>(sent);
            if (errno != EINTR) return failWithLinuxError(errno);
        }
    }
    ::iovec part{const_cast<char*>(buf), static_cast<size_t>(len)};
    ::msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof native;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    TransmitKeyControl control(key);
    control.attach(&message);
    for (;;) {
        ssize_t sent = ::sendmsg(descriptor(s), &message, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR) return failWithLinuxError(errno);
    }
}

int recvIcmpv6(SOCKET s, char* buf, int len, Icmpv6Arrival* arrival) {
    *arrival = Icmpv6Arrival{};
    if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
    ::sockaddr_in6 sender{};
    ::iovec part{buf, static_cast<size_t>(len)};
    alignas(::cmsghdr) char control[CMSG_SPACE(sizeof(::timespec)) + CMSG_SPACE(sizeof(::in6_pktinfo)) +
                                    2 * CMSG_SPACE(sizeof(int)) + 64];
    ::msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(descriptor(s), &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failWithLinuxError(errno);
    if (message.msg_namelen >= sizeof sender && sender.sin6_family == linuxAfInet6) {
        std::memcpy(arrival->source, &sender.sin6_addr, 16);
    }
    const bool stamps = kernelArrivalStamps();
    for (::cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        const unsigned char* data = CMSG_DATA(item);
        const std::size_t length = item->cmsg_len - CMSG_LEN(0);
        if (item->cmsg_level == linuxSolSocket && item->cmsg_type == SCM_TIMESTAMPNS && stamps &&
            length >= sizeof(::timespec)) {
            ::timespec when;
            std::memcpy(&when, data, sizeof when);
            arrival->stamp.fromKernel = true;
            arrival->stamp.wallNanos = static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
        } else if (item->cmsg_level != linuxSolIpv6) {
            continue;
        } else if (item->cmsg_type == linuxIpv6Pktinfo && length >= sizeof(::in6_pktinfo)) {
            ::in6_pktinfo info;
            std::memcpy(&info, data, sizeof info);
            std::memcpy(arrival->destination, &info.ipi6_addr, 16);
        } else if (item->cmsg_type == linuxIpv6Hoplimit && length >= sizeof(int)) {
            int hopLimit;
            std::memcpy(&hopLimit, data, sizeof hopLimit);
            arrival->hopLimit = hopLimit;
        } else if (item->cmsg_type == linuxIpv6Flowinfo && length >= 4) {
            // The header's first 32 bits in network order, the version masked out.
            const std::uint32_t flow = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                       std::uint32_t{data[2]} << 8 | data[3];
            arrival->trafficClass = static_cast<std::uint8_t>(flow >> 20);
            arrival->flowLabel = flow & 0xFFFFF;
        }
    }
    // As Winsock, a datagram that did not fit fails the call; the rest of it is gone.
    if (message.msg_flags & MSG_TRUNC) return failWith(WSAEMSGSIZE);
    return static_cast<int>(received);
}

}  // namespace tarvonio
