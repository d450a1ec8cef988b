#include "checksum.h"

#include <cstddef>
#include <cstring>

namespace tarvonio {

namespace {

constexpr std::uint32_t kMinHeaderLength = 20;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffset = 0x1FFF;

constexpr unsigned char kProtocolIcmp = 1;
constexpr unsigned char kProtocolIgmp = 2;
constexpr unsigned char kProtocolTcp = 6;
constexpr unsigned char kProtocolUdp = 17;

std::uint32_t load32(const unsigned char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::uint16_t load16(const unsigned char* p) {
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void store16(unsigned char* p, std::uint16_t value) { std::memcpy(p, &value, sizeof value); }

// The host-order value whose bytes in memory are value in network order.
std::uint16_t toNetworkOrder(std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return load16(bytes);
}

// Four 32-bit lanes of a running sum. A 32-bit load u holds two host-order
// words h and l with u = h * 65536 + l, so l + h = u - 65535 * h modulo 2^32:
// adding up u and h in separate wrapping lanes yields exactly the word-by-word
// 32-bit sum for any length, at two additions and a shift per four bytes and
// with no carries to track.
struct Lanes {
    std::uint32_t whole[4] = {};
    std::uint32_t high[4] = {};

    void add(const unsigned char* data) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const std::uint32_t value = load32(data + lane * 4);
            whole[lane] += value;
            high[lane] += value >> 16;
        }
    }

    std::uint32_t words() const {
        std::uint32_t sum = 0;
        for (std::size_t lane = 0; lane < 4; ++lane) sum += whole[lane] - 65535u * high[lane];
        return sum;
    }
};

// The wrapping 32-bit sum of the buffer's 16-bit host-order words, added to
// initial. Sixteen words per pass in two independent lane sets, so the
// compiler can keep each set in one vector register; the order of the
// additions does not matter modulo 2^32.
std::uint32_t sumWords(const unsigned char* data, std::size_t length, std::uint32_t initial) {
    constexpr std::size_t kPassBytes = 32;
    std::uint32_t sum = initial;
    if (length >= kPassBytes) {
        Lanes first;
        Lanes second;
        do {
            first.add(data);
            second.add(data + 16);
            data += kPassBytes;
            length -= kPassBytes;
        } while (length >= kPassBytes);
        sum += first.words() + second.words();
    }
    // The same trick in one scalar lane for the last few words.
    std::uint32_t whole = 0;
    std::uint32_t high = 0;
    for (; length >= 4; length -= 4, data += 4) {
        const std::uint32_t value = load32(data);
        whole += value;
        high += value >> 16;
    }
    sum += whole - 65535u * high;
    if (length >= 2) {
        sum += load16(data);
        data += 2;
        length -= 2;
    }
    if (length == 1) {
        // The last byte followed by a zero byte, read like any other word.
        const unsigned char padded[2] = {data[0], 0};
        sum += load16(padded);
    }
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    std::uint32_t s = (sum >> 16) + (sum & 0xFFFFu);
    s += s >> 16;
    return static_cast<std::uint16_t>(~s);
}

}  // namespace

std::uint32_t internetChecksum(const unsigned char* data, std::int32_t length, std::uint32_t initial) {
    if (length <= 0) return initial;  // a negative count sums nothing
    return sumWords(data, static_cast<std::size_t>(length), initial);
}

void fillChecksums(unsigned char* packet, std::uint32_t length) {
    if (length < kMinHeaderLength) return;
    // An IHL below 5 is taken as it is: the header sum covers IHL * 4 bytes
    // and the transport starts there, even inside the fixed header.
    const std::uint32_t headerLength = (packet[0] & 0x0Fu) * 4;
    // A header that claims more than the buffer holds cannot be filled without
    // reading past it; such a packet is left exactly as given.
    if (headerLength > length) return;

    store16(packet + 10, 0);
    store16(packet + 10, fold(sumWords(packet, headerLength, 0)));

    const std::uint16_t flags = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    if ((flags & kFragmentOffset) != 0 || (flags & kMoreFragments) != 0) return;

    const unsigned char protocol = packet[9];
    unsigned char* transport = packet + headerLength;
    const std::uint32_t transportLength = length - headerLength;

    std::size_t checksumAt;
    bool pseudoHeader;
    switch (protocol) {
        case kProtocolTcp:
            if (transportLength < 20) return;
            checksumAt = 16;
            pseudoHeader = true;
            break;
        case kProtocolUdp:
            if (transportLength < 8) return;
            checksumAt = 6;
            pseudoHeader = true;
            break;
        case kProtocolIcmp:
        case kProtocolIgmp:
            if (transportLength < 4) return;
            checksumAt = 2;
            pseudoHeader = false;
            break;
        default:
            return;
    }

    store16(transport + checksumAt, 0);
    std::uint32_t sum = sumWords(transport, transportLength, 0);
    if (pseudoHeader) {
        // Protocol and length words of the pseudo header, added as one 16-bit
        // value; the addresses are read after the zeroing above because with a
        // short header the checksum field can lie inside them.
        sum += toNetworkOrder(static_cast<std::uint16_t>(transportLength + protocol));
        sum = sumWords(packet + 12, 8, sum);
    }
    std::uint16_t checksum = fold(sum);
    if (protocol == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
    store16(transport + checksumAt, checksum);
}

}  // namespace tarvonio
