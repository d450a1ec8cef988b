/*
 * Builds test frames from the inside out: the UDP and ICMP builders make their message and pass it
 * to the IPv4 builder, which passes its packet to the Ethernet builder. Small helpers append
 * fields in network byte order or patch one in place. The IPv4 and ICMP checksums are worked out
 * while their own field is still zero and then written over it, so the order of steps matters.
 */
#include "frames.h"

#include <arpa/inet.h>

namespace tarvonio::testing {

namespace {

void append16(Frame* frame, std::uint16_t value) {
    frame->push_back(static_cast<std::uint8_t>(value >> 8));
    frame->push_back(static_cast<std::uint8_t>(value));
}

// Adds the bytes as big-endian 16-bit words, folds the carries back in and returns the complement,
// ready to store in a header. An odd last byte counts as a high half: 01 02 03 gives 0x0102 +
// 0x0300 = 0x0402, so 0xFBFD is returned.
std::uint16_t onesComplementSum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(Frame* frame, std::size_t at, std::uint16_t value) {
    (*frame)[at] = static_cast<std::uint8_t>(value >> 8);
    (*frame)[at + 1] = static_cast<std::uint8_t>(value);
}

void appendAddress(Frame* frame, const std::string& dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted.c_str(), &address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    frame->insert(frame->end(), bytes, bytes + 4);
}

}  // namespace

Frame ethernetFrame(const MacAddress& destination, const MacAddress& source, std::uint16_t etherType,
                    const Frame& payload) {
    Frame frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    append16(&frame, etherType);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Frame ipv4Frame(const MacAddress& destination, const MacAddress& source, const std::string& sourceAddress,
                const std::string& destinationAddress, std::uint8_t protocol, const Frame& payload) {
    Frame packet = {0x45, 0x00};
    // The total length counts the header too: 100 payload bytes give 120. The field has 16 bits,
    // so it can describe a payload of at most 65515 bytes.
    append16(&packet, static_cast<std::uint16_t>(20 + payload.size()));
    append16(&packet, 0x1234);  // identification
    append16(&packet, 0x4000);  // don't fragment
    packet.push_back(64);
    packet.push_back(protocol);
    append16(&packet, 0);
    appendAddress(&packet, sourceAddress);
    appendAddress(&packet, destinationAddress);
    // Covers the 20 header bytes alone, which is why the payload is appended afterwards.
    put16(&packet, 10, onesComplementSum(packet.data(), 20));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return ethernetFrame(destination, source, kIpv4EtherType, packet);
}

Frame udpFrame(const VethEnd& from, const VethEnd& to, std::uint16_t sourcePort, std::uint16_t destinationPort,
               const Frame& payload) {
    Frame datagram;
    append16(&datagram, sourcePort);
    append16(&datagram, destinationPort);
    append16(&datagram, static_cast<std::uint16_t>(8 + payload.size()));
    append16(&datagram, 0);  // no checksum, which IPv4 allows
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return ipv4Frame(to.mac, from.mac, from.address, to.address, 17, datagram);
}

Frame icmpEchoFrame(const VethEnd& from, const VethEnd& to, std::uint16_t identifier, std::uint16_t sequence,
                    const Frame& payload) {
    Frame message = {8, 0, 0, 0};
    append16(&message, identifier);
    append16(&message, sequence);
    message.insert(message.end(), payload.begin(), payload.end());
    // Unlike the IPv4 header checksum, this one covers the payload, so it has to come after the
    // insert.
    put16(&message, 2, onesComplementSum(message.data(), message.size()));
    return ipv4Frame(to.mac, from.mac, from.address, to.address, 1, message);
}

Frame patternBytes(std::size_t length, std::uint8_t seed) {
    Frame bytes(length);
    // The cast wraps at 256: seed 250 gives 250 to 255, then 0, 1 and so on.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

}  // namespace tarvonio::testing
