#pragma once
// The gateway probe's judgement of one heard frame: does it tell the adapter's
// gateway (and, on a PPPoE link, the session), or is it someone else's
// traffic? Pure bytes in, so that it can be tested and fuzzed alone.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../packet/header_builder.h"

namespace tarvonio {

namespace gateway_frame {
constexpr std::uint8_t kPPPoEVersionType = 0x11;
constexpr std::uint8_t kPPPoESessionCode = 0x00;
}  // namespace gateway_frame

struct GatewayFrame {
    bool qualifies = false;
    bool pppoe = false;
    unsigned char gatewayMac[link_header::kMacLength] = {};
    // PPPoE header and PPP protocol (frame bytes 14 to 21), when pppoe.
    unsigned char pppoeHeader[link_header::kPPPoESessionHeaderLength + link_header::kPPPProtocolLength] = {};
};

// A MAC address that names one station: not group (multicast, broadcast), not all zeros.
inline bool isUnicastStation(const unsigned char* mac) {
    if ((mac[0] & 0x01) != 0) return false;
    for (int i = 0; i < link_header::kMacLength; ++i) {
        if (mac[i] != 0) return true;
    }
    return false;
}

// An IPv4 PPPoE session frame: EtherType 0x8864, version/type 0x11, code 0,
// PPP protocol 0x0021. Discovery frames, LCP and IPv6 sessions tell nothing
// about where IPv4 probes go.
inline bool isIpv4PPPoESession(const unsigned char* frame, std::size_t length) {
    using namespace link_header;
    if (length < static_cast<std::size_t>(kPPPoELinkLength)) return false;
    const unsigned etherType = static_cast<unsigned>(frame[kEtherType]) << 8 | frame[kEtherType + 1];
    const unsigned protocol = static_cast<unsigned>(frame[kPPPProtocol]) << 8 | frame[kPPPProtocol + 1];
    return etherType == kEtherTypePPPoESession && frame[kPPPoEVersionType] == gateway_frame::kPPPoEVersionType &&
           frame[kPPPoECode] == gateway_frame::kPPPoESessionCode && protocol == kPPPProtocolIPv4;
}

// Judges one Ethernet frame (from its destination address on, length bytes)
// heard on the adapter whose MAC is ownMac. A frame qualifies when it names
// the adapter as source or destination and its other end is another unicast
// station: that station is the gateway. On an adapter without a gateway
// address it must also be an IPv4 PPPoE session frame (the concentrator is
// then the gateway); with one, such a frame also reveals the session.
inline GatewayFrame judgeGatewayFrame(const unsigned char* frame, std::size_t length, const unsigned char* ownMac,
                                      bool hasGatewayAddress) {
    using namespace link_header;
    GatewayFrame verdict;
    if (frame == nullptr || ownMac == nullptr || length < static_cast<std::size_t>(kEthernetLength)) return verdict;
    if (!isUnicastStation(ownMac)) return verdict;
    const unsigned char* destination = frame + kDestMac;
    const unsigned char* source = frame + kSourceMac;
    const unsigned char* otherEnd = nullptr;
    if (std::memcmp(destination, ownMac, kMacLength) == 0) {
        otherEnd = source;
    } else if (std::memcmp(source, ownMac, kMacLength) == 0) {
        otherEnd = destination;
    }
    if (otherEnd == nullptr || !isUnicastStation(otherEnd) || std::memcmp(otherEnd, ownMac, kMacLength) == 0) {
        return verdict;
    }
    const bool pppoe = isIpv4PPPoESession(frame, length);
    if (!hasGatewayAddress && !pppoe) return verdict;
    verdict.qualifies = true;
    verdict.pppoe = pppoe;
    std::memcpy(verdict.gatewayMac, otherEnd, kMacLength);
    if (pppoe) std::memcpy(verdict.pppoeHeader, frame + kPPPoEVersionType, sizeof verdict.pppoeHeader);
    return verdict;
}

}  // namespace tarvonio
