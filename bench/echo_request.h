#pragma once
// The ICMP echo request the timing programs send through RawNetworkStack.
#include <cstddef>
#include <vector>

#include "packet/header_builder.h"

namespace bench {

// An IPv4 packet of `length` bytes in all (TTL 64) holding an echo request;
// addresses, identifier, sequence, data and both checksums zero, for the
// caller and the sender to fill.
inline std::vector<unsigned char> echoRequestPacket(int length) {
    namespace ip = tarvonio::ipv4_header;
    std::vector<unsigned char> packet(static_cast<std::size_t>(length), 0);
    packet[ip::kVersionIhl] = ip::kVersion4Ihl5;
    packet[ip::kTotalLength] = static_cast<unsigned char>(length >> 8);
    packet[ip::kTotalLength + 1] = static_cast<unsigned char>(length & 0xFF);
    packet[ip::kTtl] = 64;
    packet[ip::kProtocol] = 1;
    packet[ip::kLength + tarvonio::icmp_header::kType] = 8;
    return packet;
}

}  // namespace bench
