#pragma once
// Whether a frame of the MAC-level stack carries an IPv4 packet whose
// checksums may be filled again after its send stamp, and where it starts.
// Pure, for any bytes: a frame that is not plainly IPv4 (LCP or IPv6 in a
// PPPoE session, ARP, a header longer than the frame) keeps its bytes.
#include <cstdint>

#include "header_builder.h"

namespace tarvonio {

// The offset of the IPv4 packet: 14 after EtherType 0x0800, 22 after
// EtherType 0x8864 with PPP protocol 0x0021; 0 unless the packet there is
// version 4 with an IHL of at least 5 and a header the frame holds.
inline std::uint32_t refreshableIpv4Offset(const unsigned char* frame, std::uint32_t length) {
    using namespace link_header;
    if (length < kEthernetLength) return 0;
    const unsigned etherType = static_cast<unsigned>(frame[kEtherType]) << 8 | frame[kEtherType + 1];
    std::uint32_t offset = 0;
    if (etherType == kEtherTypeIPv4) {
        offset = kEthernetLength;
    } else if (etherType == kEtherTypePPPoESession && length >= kPPPoELinkLength &&
               (static_cast<unsigned>(frame[kPPPProtocol]) << 8 | frame[kPPPProtocol + 1]) == kPPPProtocolIPv4) {
        offset = kPPPoELinkLength;
    } else {
        return 0;
    }
    if (length - offset < ipv4_header::kLength) return 0;
    const unsigned versionIhl = frame[offset];
    const std::uint32_t headerLength = (versionIhl & 0x0Fu) * 4;
    if ((versionIhl >> 4) != 4 || headerLength < ipv4_header::kLength || headerLength > length - offset) return 0;
    return offset;
}

}  // namespace tarvonio
