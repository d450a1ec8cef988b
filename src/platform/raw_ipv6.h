#pragma once
// Raw IPv6 sockets for the raw stacks: one that sends caller-built packets,
// IPv6 header included, and one that receives the ICMPv6 for an address.
// Unlike IPv4, no system hands a raw socket the IPv6 header of what arrives:
// what the receive tells of it comes as control messages, whose options,
// layouts and sockaddr_in6 differ by platform and are kept to this one seam.
// Addresses are 16 bytes in network order; failures set WSAGetLastError.
#include <cstdint>

#include "stamped_receive.h"
#include "win32.h"

namespace tarvonio {

// socket(AF_INET6, SOCK_RAW, IPPROTO_RAW), or INVALID_SOCKET.
SOCKET openIpv6SendSocket();
// socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6), or INVALID_SOCKET.
SOCKET openIcmpv6ReceiveSocket();

// Binds s to a unicast address of this host, or to ::. 0 or SOCKET_ERROR.
int bindIpv6(SOCKET s, const unsigned char* address);

// Makes s send the caller's IPv6 header (IPV6_HDRINCL). 0 or SOCKET_ERROR.
int includeIpv6Header(SOCKET s);

// Asks for what the receive tells with each datagram: its destination, hop
// limit, traffic class and flow label, where the system tells them. False
// when the socket refuses.
bool prepareIcmpv6Receive(SOCKET s);

// sendto the destination, with its transmit stamp named by key when keyed
// (on a socket prepareTransmitStamps accepted for IPv6), as sendtoKeyed does.
int sendtoIpv6Keyed(SOCKET s, const char* buf, int len, const unsigned char* destination, bool keyed,
                    std::uint32_t key);

// What the system tells of an ICMPv6 message beside its bytes.
struct Icmpv6Arrival {
    unsigned char source[16] = {};
    unsigned char destination[16] = {};  // zeros where not told
    int hopLimit = 0;                    // 0 where not told
    std::uint8_t trafficClass = 0;       // 0 where not told
    std::uint32_t flowLabel = 0;         // 0 where not told (Winsock never tells it)
    ArrivalStamp stamp;
};

// Reads one queued ICMPv6 message without waiting, as recvfromStamped does:
// its length, or SOCKET_ERROR (WSAEWOULDBLOCK when none is queued,
// WSAEMSGSIZE for one longer than len, which is then gone).
int recvIcmpv6(SOCKET s, char* buf, int len, Icmpv6Arrival* arrival);

}  // namespace tarvonio
