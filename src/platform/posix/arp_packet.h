#pragma once
// ARP over Ethernet for IPv4, as on the wire: the request SendARP sends and
// its test of what comes back. Pure bytes in and out, so that the answer
// check can be tested and fuzzed alone.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvonio::arp_packet {

constexpr std::size_t kMacLength = 6;
constexpr std::size_t kLength = 28;
constexpr std::size_t kSenderMac = 8;
constexpr std::size_t kSenderIp = 14;
constexpr std::size_t kTargetMac = 18;
constexpr std::size_t kTargetIp = 24;
constexpr unsigned char kRequest = 1;
constexpr unsigned char kReply = 2;

// Hardware Ethernet (1), protocol IPv4 (0x0800), lengths 6 and 4, then the operation.
inline void putFixedPart(unsigned char* packet, unsigned char operation) {
    const unsigned char fixed[] = {0x00, 0x01, 0x08, 0x00, kMacLength, 4, 0x00, operation};
    std::memcpy(packet, fixed, sizeof fixed);
}

// A request from senderMac and senderIp for targetIp; addresses in network order.
inline void buildRequest(const unsigned char* senderMac, std::uint32_t senderIp, std::uint32_t targetIp,
                         unsigned char (&packet)[kLength]) {
    std::memset(packet, 0, sizeof packet);
    putFixedPart(packet, kRequest);
    std::memcpy(packet + kSenderMac, senderMac, kMacLength);
    std::memcpy(packet + kSenderIp, &senderIp, 4);
    std::memcpy(packet + kTargetIp, &targetIp, 4);
}

// Is this (length bytes from the ARP header on) a reply from `destination`
// to `requester`, naming a unicast, non-zero hardware address (at kSenderMac)?
// Anything else that reaches the socket, floods included, is not.
inline bool isAnswer(const unsigned char* packet, std::size_t length, std::uint32_t requester,
                     std::uint32_t destination) {
    if (packet == nullptr || length < kLength) return false;
    unsigned char fixed[8];
    putFixedPart(fixed, kReply);
    if (std::memcmp(packet, fixed, sizeof fixed) != 0) return false;
    if (std::memcmp(packet + kSenderIp, &destination, 4) != 0) return false;
    if (std::memcmp(packet + kTargetIp, &requester, 4) != 0) return false;
    const unsigned char* mac = packet + kSenderMac;
    if ((mac[0] & 0x01) != 0) return false;
    for (std::size_t i = 0; i < kMacLength; ++i) {
        if (mac[i] != 0) return true;
    }
    return false;
}

}  // namespace tarvonio::arp_packet
