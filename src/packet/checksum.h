#pragma once
// The Internet checksum (RFC 1071) and the in-place fill of every checksum of
// one IPv4 packet.
#include <cstdint>

namespace tarvonio {

// The 32-bit sum of the buffer's 16-bit words in host order, neither folded
// nor complemented, so pieces chain through initial. An odd last byte counts
// as followed by a zero byte.
std::uint32_t internetChecksum(const unsigned char* data, std::int32_t length, std::uint32_t initial);

// Fills the IPv4 header checksum and, for an unfragmented packet, the TCP,
// UDP, ICMP or IGMP checksum. Reads and writes nothing outside length bytes.
void fillChecksums(unsigned char* packet, std::uint32_t length);

}  // namespace tarvonio
