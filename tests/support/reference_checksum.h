#pragma once
// The Internet checksum and the fill of an IPv4 packet's checksums, step by
// step and as plain as possible, for the fast library code to be checked
// against (the checksum tests and the fuzz target).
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

inline void referenceFill(Bytes& packet) {
    const std::size_t length = packet.size();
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
