#pragma once
// The Internet checksum and the fill of an IPv4 or IPv6 packet's checksums,
// step by step and as plain as possible, for the fast library code to be
// checked against (the checksum tests and the fuzz target).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvonio::reference_checksum {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kIcmp = 1;
constexpr unsigned char kIgmp = 2;
constexpr unsigned char kTcp = 6;
constexpr unsigned char kUdp = 17;
constexpr unsigned char kIcmpv6 = 58;
constexpr unsigned char kHopByHop = 0;
constexpr unsigned char kRouting = 43;
constexpr unsigned char kFragment = 44;
constexpr unsigned char kDestinationOptions = 60;

inline std::uint16_t hostWord(unsigned char first, unsigned char second) {
    const unsigned char bytes[2] = {first, second};
    std::uint16_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

inline std::uint32_t referenceSum(const unsigned char* data, std::size_t length, std::uint32_t initial) {
    std::uint32_t sum = initial;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += hostWord(data[i], data[i + 1]);
    if (length % 2 == 1) sum += hostWord(data[length - 1], 0);
    return sum;
}

inline std::uint16_t referenceFold(std::uint32_t sum) {
    std::uint32_t s = (sum >> 16) + (sum & 0xFFFF);
    s = s + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xFFFF);
}

inline void putHostWord(Bytes& packet, std::size_t at, std::uint16_t value) {
    std::memcpy(packet.data() + at, &value, sizeof value);
}

// IPv6: walk the extension headers one by one to the upper layer, then sum
// the upper layer and the pseudo header (RFC 8200 8.1) word by word.
inline void referenceFillIpv6(Bytes& packet) {
    const std::size_t length = packet.size();
    if (length < 40) return;
    std::size_t at = 40;
    unsigned char next = packet[6];
    std::size_t destination = 24;
    while (true) {
        if (next == kHopByHop || next == kDestinationOptions || next == kRouting) {
            if (at + 2 > length) return;
            const std::size_t size = 8 * (packet[at + 1] + 1u);
            if (at + size > length) return;
            if (next == kRouting && packet[at + 3] > 0) {
                // Segments left: the pseudo header takes the final destination.
                const std::size_t addresses = (size - 8) / 16;
                const unsigned char type = packet[at + 2];
                if (addresses == 0) return;
                if (type == 0 || type == 2) {
                    destination = at + 8 + 16 * (addresses - 1);
                } else if (type == 4) {
                    destination = at + 8;
                } else {
                    return;
                }
            }
            next = packet[at];
            at += size;
        } else if (next == kFragment) {
            if (at + 8 > length) return;
            const unsigned offsetField = (packet[at + 2] << 8) | packet[at + 3];
            const unsigned fragmentOffset = offsetField >> 3;
            const bool more = (offsetField & 1) != 0;
            if (fragmentOffset != 0 || more) return;
            next = packet[at];
            at += 8;
        } else {
            break;
        }
    }
    const std::size_t upperLength = length - at;
    std::size_t field;
    if (next == kTcp && upperLength >= 20) {
        field = at + 16;
    } else if (next == kUdp && upperLength >= 8) {
        field = at + 6;
    } else if (next == kIcmpv6 && upperLength >= 4) {
        field = at + 2;
    } else {
        return;
    }
    packet[field] = 0;
    packet[field + 1] = 0;
    std::uint32_t sum = referenceSum(packet.data() + at, upperLength, 0);
    Bytes pseudo(packet.begin() + 8, packet.begin() + 24);
    pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(destination),
                  packet.begin() + static_cast<std::ptrdiff_t>(destination + 16));
    const std::uint32_t upper32 = static_cast<std::uint32_t>(upperLength);
    for (int shift = 24; shift >= 0; shift -= 8) pseudo.push_back(static_cast<unsigned char>(upper32 >> shift));
    pseudo.insert(pseudo.end(), {0, 0, 0, next});
    sum = referenceSum(pseudo.data(), pseudo.size(), sum);
    std::uint16_t checksum = referenceFold(sum);
    if (next == kUdp && checksum == 0) checksum = 0xFFFF;
    putHostWord(packet, field, checksum);
}

inline void referenceFill(Bytes& packet) {
    const std::size_t length = packet.size();
    if (length > 0 && (packet[0] >> 4) == 6) {
        referenceFillIpv6(packet);
        return;
    }
    if (length < 20) return;
    const std::size_t header = (packet[0] & 0x0F) * 4u;
    if (header > length) return;
    packet[10] = 0;
    packet[11] = 0;
    putHostWord(packet, 10, referenceFold(referenceSum(packet.data(), header, 0)));
    const unsigned flags = (packet[6] << 8) | packet[7];
    if ((flags & 0x1FFF) != 0 || (flags & 0x2000) != 0) return;

    const unsigned char protocol = packet[9];
    const std::size_t transportLength = length - header;
    std::size_t field = 0;
    bool pseudo = false;
    if (protocol == kTcp && transportLength >= 20) {
        field = header + 16;
        pseudo = true;
    } else if (protocol == kUdp && transportLength >= 8) {
        field = header + 6;
        pseudo = true;
    } else if ((protocol == kIcmp || protocol == kIgmp) && transportLength >= 4) {
        field = header + 2;
    } else {
        return;
    }
    packet[field] = 0;
    packet[field + 1] = 0;
    std::uint32_t sum = referenceSum(packet.data() + header, transportLength, 0);
    if (pseudo) {
        const unsigned value = (transportLength + protocol) & 0xFFFF;
        sum += hostWord(static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value));
        sum = referenceSum(packet.data() + 12, 8, sum);
    }
    std::uint16_t checksum = referenceFold(sum);
    if (protocol == kUdp && checksum == 0) checksum = 0xFFFF;
    putHostWord(packet, field, checksum);
}

// The fill under test on a buffer of exactly the packet's size, so that the
// address sanitizer sees any access past the caller's length.

}  // namespace tarvonio::reference_checksum
