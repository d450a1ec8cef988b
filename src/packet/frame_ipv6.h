#pragma once
// Whether a frame of the MAC-level stack carries an IPv6 packet whose
// checksums may be filled again after its send stamp, and where it starts:
// the IPv6 counterpart of frame_ipv4.h. Pure, for any bytes: a frame that is
// not plainly IPv6 keeps its bytes.
#include <cstdint>

#include "header_builder.h"

namespace tarvonio {

// The offset of the IPv6 packet: 14 after EtherType 0x86DD, 22 after
// EtherType 0x8864 with PPP protocol 0x0057; 0 unless the packet there is
// version 6 with its 40-byte header in the frame.
inline std::uint32_t refreshableIpv6Offset(const unsigned char* frame, std::uint32_t length) {
    using namespace link_header;
    if (length < kEthernetLength) return 0;
    const unsigned etherType = static_cast<unsigned>(frame[kEtherType]) << 8 | frame[kEtherType + 1];
    std::uint32_t offset = 0;
    if (etherType == kEtherTypeIPv6) {
        offset = kEthernetLength;
    } else if (etherType == kEtherTypePPPoESession && length >= kPPPoELinkLength &&
               (static_cast<unsigned>(frame[kPPPProtocol]) << 8 | frame[kPPPProtocol + 1]) == kPPPProtocolIPv6) {
        offset = kPPPoELinkLength;
    } else {
        return 0;
    }
    if (length - offset < ipv6_header::kLength || (frame[offset] >> 4) != 6) return 0;
    return offset;
}

}  // namespace tarvonio
