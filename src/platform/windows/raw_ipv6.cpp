// Winsock: raw IPv6 sockets, and WSARecvMsg for what a receive tells beside
// the bytes (destination, hop limit, traffic class; never the flow label).
#include "../raw_ipv6.h"

#include <mswsock.h>

#include <atomic>
#include <cstring>

namespace tarvonio {

namespace {

// WSARecvMsg is reached through its pointer, the same for every socket of
// the provider; fetched by the first prepared socket.
std::atomic<LPFN_WSARECVMSG> receiveMessage{nullptr};

sockaddr_in6 socketAddress(const unsigned char* address) {
    sockaddr_in6 native;
    std::memset(&native, 0, sizeof native);
    native.sin6_family = AF_INET6;
    std::memcpy(&native.sin6_addr, address, 16);
    return native;
}

int setIpv6Option(SOCKET s, int name, DWORD value) {
    return setsockopt(s, IPPROTO_IPV6, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

SOCKET openIpv6SendSocket() { return socket(AF_INET6, SOCK_RAW, IPPROTO_RAW); }

SOCKET openIcmpv6ReceiveSocket() { return socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); }

int bindIpv6(SOCKET s, const unsigned char* address) {
    const sockaddr_in6 native = socketAddress(address);
    return bind(s, reinterpret_cast<const sockaddr*>(&native), sizeof native);
}

int includeIpv6Header(SOCKET s) { return setIpv6Option(s, IPV6_HDRINCL, 1); }

bool prepareIcmpv6Receive(SOCKET s) {
    if (setIpv6Option(s, IPV6_PKTINFO, 1) == SOCKET_ERROR || setIpv6Option(s, IPV6_HOPLIMIT, 1) == SOCKET_ERROR) {
        return false;
    }
    // Older systems tell no traffic class; the header then says 0.
    setIpv6Option(s, IPV6_RECVTCLASS, 1);
    if (receiveMessage.load() == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG function = nullptr;
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &returned,
                     nullptr, nullptr) == SOCKET_ERROR) {
            return false;
        }
        receiveMessage.store(function);
    }
    return true;
}

int sendtoIpv6Keyed(SOCKET s, const char* buf, int len, const unsigned char* destination, bool, std::uint32_t) {
    const sockaddr_in6 native = socketAddress(destination);
    return sendto(s, buf, len, 0, reinterpret_cast<const sockaddr*>(&native), sizeof native);
}

int recvIcmpv6(SOCKET s, char* buf, int len, Icmpv6Arrival* arrival) {
    *arrival = Icmpv6Arrival{};
    LPFN_WSARECVMSG function = receiveMessage.load();
    if (function == nullptr) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    sockaddr_in6 sender;
    std::memset(&sender, 0, sizeof sender);
    char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + 2 * WSA_CMSG_SPACE(sizeof(INT)) + 64];
    WSABUF part{static_cast<ULONG>(len), buf};
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = reinterpret_cast<sockaddr*>(&sender);
    message.namelen = sizeof sender;
    message.lpBuffers = &part;
    message.dwBufferCount = 1;
    message.Control.buf = control;
    message.Control.len = sizeof control;
    DWORD received = 0;
    if (function(s, &message, &received, nullptr, nullptr) == SOCKET_ERROR) return SOCKET_ERROR;
    if (message.dwFlags & MSG_TRUNC) {
        WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    if (sender.sin6_family == AF_INET6) std::memcpy(arrival->source, &sender.sin6_addr, 16);
    for (WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message); item != nullptr; item = WSA_CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IPV6) continue;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(WSA_CMSG_DATA(item));
        if (item->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO info;
            std::memcpy(&info, data, sizeof info);
            std::memcpy(arrival->destination, &info.ipi6_addr, 16);
        } else if (item->cmsg_type == IPV6_HOPLIMIT) {
            INT hopLimit;
            std::memcpy(&hopLimit, data, sizeof hopLimit);
            arrival->hopLimit = hopLimit;
        } else if (item->cmsg_type == IPV6_TCLASS) {
            INT trafficClass;
            std::memcpy(&trafficClass, data, sizeof trafficClass);
            arrival->trafficClass = static_cast<std::uint8_t>(trafficClass);
        }
    }
    return static_cast<int>(received);
}

}  // namespace tarvonio
