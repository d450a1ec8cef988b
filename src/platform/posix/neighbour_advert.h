#pragma once
// Neighbor Discovery over Ethernet (RFC 4861), as on the wire: the Neighbor
// Solicitation that resolveIpv6Neighbour sends for the IPv6 router's MAC
// address, and its test of what comes back. Pure bytes in and out, so that
// the answer check can be tested and fuzzed alone.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvonio::neighbour_advert {

constexpr std::size_t kMacLength = 6;
constexpr std::size_t kAddressLength = 16;
constexpr std::size_t kEthernetLength = 14;
constexpr std::size_t kIpv6Length = 40;
// Type, code, checksum, 4 bytes of flags or reserved, the target address.
constexpr std::size_t kMessageLength = 24;
constexpr std::size_t kOptionUnit = 8;
constexpr std::size_t kSolicitationLength = kEthernetLength + kIpv6Length + kMessageLength + kOptionUnit;
constexpr std::size_t kIcmpv6 = kEthernetLength + kIpv6Length;
constexpr unsigned char kSolicitation = 135;
constexpr unsigned char kAdvertisement = 136;
constexpr unsigned char kSourceLinkAddress = 1;
constexpr unsigned char kTargetLinkAddress = 2;
// Neighbor Discovery is sent with hop limit 255 and taken only with it, so
// that nothing from beyond the link passes for an answer.
constexpr unsigned char kHopLimit = 255;
constexpr unsigned char kSolicitedFlag = 0x40;
constexpr unsigned char kNextHeaderIcmpv6 = 58;

inline bool isUnicastMac(const unsigned char* mac) {
    if ((mac[0] & 0x01) != 0) return false;
    for (std::size_t i = 0; i < kMacLength; ++i) {
        if (mac[i] != 0) return true;
    }
    return false;
}

// The ICMPv6 checksum over the pseudo header (source, destination, length,
// next header 58) and the message, its own field read as it stands: 0 for a
// message whose checksum is right.
inline std::uint16_t icmpv6Sum(const unsigned char* source, const unsigned char* destination,
                               const unsigned char* message, std::size_t length) {
    std::uint64_t sum = 0;
    auto add = [&sum](const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 2) {
            sum += static_cast<std::uint32_t>(bytes[i]) << 8 | (i + 1 < count ? bytes[i + 1] : 0u);
        }
    };
    add(source, kAddressLength);
    add(destination, kAddressLength);
    sum += (length >> 16) + (length & 0xFFFF) + kNextHeaderIcmpv6;
    add(message, length);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// A solicitation from ownMac and source for target: to target's
// solicited-node multicast address (ff02::1:ff and its last 24 bits) and the
// MAC 33:33 that maps it, with the source's link-layer address option.
inline void buildSolicitation(const unsigned char* ownMac, const unsigned char* source, const unsigned char* target,
                              unsigned char (&frame)[kSolicitationLength]) {
    std::memset(frame, 0, sizeof frame);
    unsigned char group[kAddressLength] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
    std::memcpy(group + 13, target + 13, 3);
    frame[0] = 0x33;
    frame[1] = 0x33;
    std::memcpy(frame + 2, group + 12, 4);
    std::memcpy(frame + kMacLength, ownMac, kMacLength);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    unsigned char* ip = frame + kEthernetLength;
    ip[0] = 0x60;
    const std::size_t payload = kMessageLength + kOptionUnit;
    ip[4] = static_cast<unsigned char>(payload >> 8);
    ip[5] = static_cast<unsigned char>(payload);
    ip[6] = kNextHeaderIcmpv6;
    ip[7] = kHopLimit;
    std::memcpy(ip + 8, source, kAddressLength);
    std::memcpy(ip + 24, group, kAddressLength);
    unsigned char* message = frame + kIcmpv6;
    message[0] = kSolicitation;
    std::memcpy(message + 8, target, kAddressLength);
    message[kMessageLength] = kSourceLinkAddress;
    message[kMessageLength + 1] = 1;
    std::memcpy(message + kMessageLength + 2, ownMac, kMacLength);
    const std::uint16_t sum = icmpv6Sum(source, group, message, payload);
    message[2] = static_cast<unsigned char>(sum >> 8);
    message[3] = static_cast<unsigned char>(sum);
}

// Is this Ethernet frame (length bytes from its destination address on) the
// answer to the solicitation that asker sent from ownMac for target? Only an
// advertisement that names the adapter (to ownMac and to asker), comes from
// the router asked about (from target, for target, sent from the MAC address
// it advertises) and stayed on the link (hop limit 255), solicited, its
// checksum and options whole, with a unicast, non-zero link-layer address;
// then that address is written to mac. Anything else, floods included, is not.
inline bool advertisedMac(const unsigned char* frame, std::size_t length, const unsigned char* ownMac,
                          const unsigned char* asker, const unsigned char* target, unsigned char* mac) {
    if (frame == nullptr || ownMac == nullptr || asker == nullptr || target == nullptr) return false;
    if (length < kIcmpv6 + kMessageLength) return false;
    if (!isUnicastMac(ownMac) || std::memcmp(frame, ownMac, kMacLength) != 0) return false;
    if (frame[12] != 0x86 || frame[13] != 0xDD) return false;
    const unsigned char* ip = frame + kEthernetLength;
    if ((ip[0] >> 4) != 6 || ip[6] != kNextHeaderIcmpv6 || ip[7] != kHopLimit) return false;
    // The payload length ends the message; whatever follows pads the frame.
    const std::size_t payload = static_cast<std::size_t>(ip[4]) << 8 | ip[5];
    if (payload < kMessageLength || payload > length - kIcmpv6) return false;
    if (std::memcmp(ip + 8, target, kAddressLength) != 0 || std::memcmp(ip + 24, asker, kAddressLength) != 0) {
        return false;
    }
    const unsigned char* message = frame + kIcmpv6;
    if (message[0] != kAdvertisement || message[1] != 0 || (message[4] & kSolicitedFlag) == 0) return false;
    if (std::memcmp(message + 8, target, kAddressLength) != 0) return false;
    if (icmpv6Sum(ip + 8, ip + 24, message, payload) != 0) return false;
    const unsigned char* advertised = nullptr;
    for (std::size_t at = kMessageLength; at < payload;) {
        if (payload - at < 2) return false;
        const std::size_t optionLength = message[at + 1] * kOptionUnit;
        if (optionLength == 0 || optionLength > payload - at) return false;
        if (message[at] == kTargetLinkAddress && optionLength == kOptionUnit && advertised == nullptr) {
            advertised = message + at + 2;
        }
        at += optionLength;
    }
    if (advertised == nullptr || !isUnicastMac(advertised)) return false;
    if (std::memcmp(frame + kMacLength, advertised, kMacLength) != 0) return false;
    std::memcpy(mac, advertised, kMacLength);
    return true;
}

}  // namespace tarvonio::neighbour_advert
