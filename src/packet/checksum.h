#pragma once
// The Internet checksum (RFC 1071) and the in-place fill of every checksum of
// one IPv4 or IPv6 packet.
#include <cstdint>

namespace tarvonio {

// The 32-bit sum of the buffer's 16-bit words in host order, neither folded
// nor complemented, so pieces chain through initial. An odd last byte counts
// as followed by a zero byte.
std::uint32_t internetChecksum(const unsigned char* data, std::int32_t length, std::uint32_t initial);

// Fills the IPv4 header checksum and, for an unfragmented packet, the TCP,
// UDP, ICMP or IGMP checksum. A packet of version 6 is IPv6 instead: its
// TCP, UDP or ICMPv6 checksum over the IPv6 pseudo header, past hop-by-hop,
// routing, destination options and an unfragmented fragment header; at
// least 40 bytes, or it is left alone. Both take the caller's length, not
// the length fields, as the packet's end. Reads and writes nothing outside
// length bytes.
void fillChecksums(unsigned char* packet, std::uint32_t length);

}  // namespace tarvonio
