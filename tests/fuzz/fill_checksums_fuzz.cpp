// fuzz-sources: src/packet/checksum.cpp
// fillChecksums over arbitrary bytes against the plain reference of the
// checksum tests: the same bytes out, and nothing read or written past the
// packet (the buffer is exactly its length).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/checksum.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint16_t hostWord(unsigned char first, unsigned char second) {
    const unsigned char bytes[2] = {first, second};
    std::uint16_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

std::uint32_t referenceSum(const unsigned char* data, std::size_t length, std::uint32_t initial) {
    std::uint32_t sum = initial;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += hostWord(data[i], data[i + 1]);
    if (length % 2 == 1) sum += hostWord(data[length - 1], 0);
    return sum;
}

std::uint16_t referenceFold(std::uint32_t sum) {
    std::uint32_t s = (sum >> 16) + (sum & 0xFFFF);
    s = s + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xFFFF);
}

void putHostWord(Bytes& packet, std::size_t at, std::uint16_t value) { std::memcpy(packet.data() + at, &value, 2); }

void referenceFill(Bytes& packet) {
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
    if (protocol == 6 && transportLength >= 20) {
        field = header + 16;
        pseudo = true;
    } else if (protocol == 17 && transportLength >= 8) {
        field = header + 6;
        pseudo = true;
    } else if ((protocol == 1 || protocol == 2) && transportLength >= 4) {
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
    if (protocol == 17 && checksum == 0) checksum = 0xFFFF;
    putHostWord(packet, field, checksum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact heap copy, so that the address sanitizer catches any access past it.
    auto* packet = new unsigned char[size > 0 ? size : 1];
    if (size > 0) std::memcpy(packet, data, size);
    tarvonio::fillChecksums(packet, static_cast<std::uint32_t>(size));
    Bytes expected(data, data + size);
    referenceFill(expected);
    const bool same = size == 0 || std::memcmp(packet, expected.data(), size) == 0;
    delete[] packet;
    if (!same) __builtin_trap();
    return 0;
}
