#pragma once
// Ethernet frames for tests: built byte by byte, checksums filled.
#include <cstdint>
#include <string>
#include <vector>

#include "veth_pair.h"

namespace tarvonio::testing {

using Frame = std::vector<std::uint8_t>;

// An EtherType of the IEEE's local experimental range: no stack on either
// end answers it.
constexpr std::uint16_t kExperimentalEtherType = 0x88B5;
constexpr std::uint16_t kIpv4EtherType = 0x0800;

Frame ethernetFrame(const MacAddress& destination, const MacAddress& source, std::uint16_t etherType,
                    const Frame& payload);
// An IPv4 packet (TTL 64, no options) in an Ethernet frame.
Frame ipv4Frame(const MacAddress& destination, const MacAddress& source, const std::string& sourceAddress,
                const std::string& destinationAddress, std::uint8_t protocol, const Frame& payload);
Frame udpFrame(const VethEnd& from, const VethEnd& to, std::uint16_t sourcePort, std::uint16_t destinationPort,
               const Frame& payload);
Frame icmpEchoFrame(const VethEnd& from, const VethEnd& to, std::uint16_t identifier, std::uint16_t sequence,
                    const Frame& payload);

// Payload bytes 0, 1, 2, ... of the given length, offset by `seed`.
Frame patternBytes(std::size_t length, std::uint8_t seed = 0);

}  // namespace tarvonio::testing
