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
constexpr unsigned char kProtocolIcmpv6 = 58;

// IPv6: the fixed header, and the extension headers walked to the upper layer.
constexpr std::uint32_t kIpv6HeaderLength = 40;
constexpr int kIpv6Source = 8;
constexpr int kIpv6Destination = 24;
constexpr int kIpv6AddressLength = 16;
constexpr unsigned char kHopByHop = 0;
constexpr unsigned char kRouting = 43;
constexpr unsigned char kFragment = 44;
constexpr unsigned char kDestinationOptions = 60;
constexpr std::uint32_t kFragmentHeaderLength = 8;
constexpr std::uint16_t kIpv6FragmentOffset = 0xFFF8;
constexpr std::uint16_t kIpv6MoreFragments = 0x0001;
// Routing types whose segments are plain addresses: type 0 and 2 list them
// in path order, the final one last; a segment routing header (type 4) lists
// them backwards, the final one first.
constexpr unsigned char kRoutingType0 = 0;
constexpr unsigned char kRoutingType2 = 2;
constexpr unsigned char kSegmentRouting = 4;
constexpr std::uint32_t kRoutingAddressesAt = 8;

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

// Four 32-bit lanes in one vector register (GCC's vector extension: SSE2 on
// x86, plain scalar code where there is no vector unit).
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// Taken by pointer: a vector return value would change the calling
// convention where there is no vector unit.
void loadLanes(Lanes* lanes, const unsigned char* p) { std::memcpy(lanes, p, sizeof *lanes); }

// A 32-bit load u holds two host-order words h and l with u = h * 65536 + l,
// so l + h = u - 65535 * h modulo 2^32: adding up u and h in separate wrapping
// sums yields exactly the word-by-word 32-bit sum for any length, at two
// additions and a shift per four bytes and with no carries to track.
std::uint32_t wordsOf(std::uint32_t whole, std::uint32_t high) { return whole - 65535u * high; }

// The wrapping 32-bit sum of the buffer's 16-bit host-order words, added to
// initial. Thirty-two bytes per pass in two independent register pairs; the
// order of the additions does not matter modulo 2^32.
std::uint32_t sumWords(const unsigned char* data, std::size_t length, std::uint32_t initial) {
    constexpr std::size_t kPassBytes = 64;
    std::uint32_t sum = initial;
    Lanes whole0 = {};
    Lanes high0 = {};
    Lanes whole1 = {};
    Lanes high1 = {};
    for (; length >= kPassBytes; data += kPassBytes, length -= kPassBytes) {
        Lanes a;
        Lanes b;
        Lanes c;
        Lanes d;
        loadLanes(&a, data);
        loadLanes(&b, data + 16);
        loadLanes(&c, data + 32);
        loadLanes(&d, data + 48);
        whole0 += a + c;
        high0 += (a >> 16) + (c >> 16);
        whole1 += b + d;
        high1 += (b >> 16) + (d >> 16);
    }
    for (; length >= 16; data += 16, length -= 16) {
        Lanes a;
        loadLanes(&a, data);
        whole0 += a;
        high0 += a >> 16;
    }
    const Lanes wholeLanes = whole0 + whole1;
    const Lanes highLanes = high0 + high1;
    sum += wordsOf(wholeLanes[0] + wholeLanes[1] + wholeLanes[2] + wholeLanes[3],
                   highLanes[0] + highLanes[1] + highLanes[2] + highLanes[3]);
    // The same trick in one scalar lane for the last few words.
    std::uint32_t whole = 0;
    std::uint32_t high = 0;
    for (; length >= 4; length -= 4, data += 4) {
        const std::uint32_t value = load32(data);
        whole += value;
        high += value >> 16;
    }
    sum += wordsOf(whole, high);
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

// The transport's checksum field and length, or false for a packet whose
// transport checksum is not filled.
bool transportChecksumField(unsigned char protocol, std::uint32_t transportLength, std::size_t* checksumAt,
                            bool* pseudoHeader) {
    switch (protocol) {
        case kProtocolTcp:
            *checksumAt = 16;
            *pseudoHeader = true;
            return transportLength >= 20;
        case kProtocolUdp:
            *checksumAt = 6;
            *pseudoHeader = true;
            return transportLength >= 8;
        case kProtocolIcmp:
        case kProtocolIgmp:
            *checksumAt = 2;
            *pseudoHeader = false;
            return transportLength >= 4;
        default:
            return false;
    }
}

bool isFragment(const unsigned char* packet) {
    const std::uint16_t flags = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    return (flags & kFragmentOffset) != 0 || (flags & kMoreFragments) != 0;
}

// The sum of a checksum's words with its field counted as zero. In the usual
// packet, whose header is at least 20 bytes, no field lies inside another, so
// the old value is taken out of the sum: a store of the zero right before the
// loads that cover it would stall the loads. A shorter header can put the
// transport's field inside the header, even inside the pseudo header's
// addresses; there the field is zeroed first, so every later sum reads it as 0.
std::uint32_t sumWithFieldAsZero(const unsigned char* data, std::size_t length, unsigned char* field,
                                 bool fieldsMayOverlap) {
    if (fieldsMayOverlap) {
        store16(field, 0);
        return sumWords(data, length, 0);
    }
    return sumWords(data, length, 0) - load16(field);
}

// The pseudo header's destination for a packet carrying this routing
// header: the final destination, which the header names while segments are
// left; null for a routing type whose final destination is not known here.
const unsigned char* finalDestination(const unsigned char* routing, std::uint32_t length,
                                      const unsigned char* current) {
    const unsigned char type = routing[2];
    const unsigned char segmentsLeft = routing[3];
    if (segmentsLeft == 0) return current;
    const std::uint32_t addresses = (length - kRoutingAddressesAt) / kIpv6AddressLength;
    if (addresses == 0) return nullptr;
    if (type == kRoutingType0 || type == kRoutingType2) {
        return routing + kRoutingAddressesAt + (addresses - 1) * kIpv6AddressLength;
    }
    if (type == kSegmentRouting) return routing + kRoutingAddressesAt;
    return nullptr;
}

// RFC 8200: the extension headers before the upper layer are hop-by-hop,
// routing and destination options (length in 8-byte units after the first
// eight) and fragment (eight bytes). A header the packet cuts short, a
// fragment other than a whole packet's only one, or any other next header
// leaves the upper layer's checksum alone; so does a routing header whose
// final destination cannot be told, as the pseudo header needs it.
void fillIpv6Checksums(unsigned char* packet, std::uint32_t length) {
    if (length < kIpv6HeaderLength) return;
    unsigned char next = packet[6];
    std::uint32_t at = kIpv6HeaderLength;
    const unsigned char* destination = packet + kIpv6Destination;
    for (;;) {
        if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
            if (length - at < 2) return;
            const std::uint32_t headerLength = (packet[at + 1] + 1u) * 8;
            if (length - at < headerLength) return;
            if (next == kRouting) {
                destination = finalDestination(packet + at, headerLength, destination);
                if (destination == nullptr) return;
            }
            next = packet[at];
            at += headerLength;
        } else if (next == kFragment) {
            if (length - at < kFragmentHeaderLength) return;
            const std::uint16_t offsetAndFlags = static_cast<std::uint16_t>((packet[at + 2] << 8) | packet[at + 3]);
            if ((offsetAndFlags & kIpv6FragmentOffset) != 0 || (offsetAndFlags & kIpv6MoreFragments) != 0) return;
            next = packet[at];
            at += kFragmentHeaderLength;
        } else {
            break;
        }
    }
    const std::uint32_t upperLength = length - at;
    std::size_t checksumAt;
    if (next == kProtocolTcp && upperLength >= 20) {
        checksumAt = 16;
    } else if (next == kProtocolUdp && upperLength >= 8) {
        checksumAt = 6;
    } else if (next == kProtocolIcmpv6 && upperLength >= 4) {
        checksumAt = 2;
    } else {
        return;
    }
    unsigned char* upper = packet + at;
    // The upper layer lies past every field the pseudo header reads.
    std::uint32_t sum = sumWithFieldAsZero(upper, upperLength, upper + checksumAt, false);
    sum = sumWords(packet + kIpv6Source, kIpv6AddressLength, sum);
    sum = sumWords(destination, kIpv6AddressLength, sum);
    // The 32-bit upper-layer length and the next header, each a word in network order.
    sum += toNetworkOrder(static_cast<std::uint16_t>(upperLength >> 16));
    sum += toNetworkOrder(static_cast<std::uint16_t>(upperLength));
    sum += toNetworkOrder(next);
    std::uint16_t checksum = fold(sum);
    // IPv6 has no UDP packets without a checksum: a sum of 0 is sent as all ones (RFC 8200 8.1).
    if (next == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
    store16(upper + checksumAt, checksum);
}

}  // namespace

std::uint32_t internetChecksum(const unsigned char* data, std::int32_t length, std::uint32_t initial) {
    if (length <= 0) return initial;  // a negative count sums nothing
    return sumWords(data, static_cast<std::size_t>(length), initial);
}

void fillChecksums(unsigned char* packet, std::uint32_t length) {
    // Version 6 is IPv6; every other packet is read as IPv4 was before IPv6
    // came, whatever its version nibble says.
    if (length > 0 && (packet[0] >> 4) == 6) {
        fillIpv6Checksums(packet, length);
        return;
    }
    if (length < kMinHeaderLength) return;
    // An IHL below 5 is taken as it is: the header sum covers IHL * 4 bytes
    // and the transport starts there, even inside the fixed header.
    const std::uint32_t headerLength = (packet[0] & 0x0Fu) * 4;
    // A header that claims more than the buffer holds cannot be filled without
    // reading past it; such a packet is left exactly as given.
    if (headerLength > length) return;

    const bool fieldsMayOverlap = headerLength < kMinHeaderLength;
    store16(packet + 10, fold(sumWithFieldAsZero(packet, headerLength, packet + 10, fieldsMayOverlap)));

    if (isFragment(packet)) return;
    const unsigned char protocol = packet[9];
    unsigned char* transport = packet + headerLength;
    const std::uint32_t transportLength = length - headerLength;
    std::size_t checksumAt;
    bool pseudoHeader;
    if (!transportChecksumField(protocol, transportLength, &checksumAt, &pseudoHeader)) return;

    std::uint32_t sum = sumWithFieldAsZero(transport, transportLength, transport + checksumAt, fieldsMayOverlap);
    if (pseudoHeader) {
        // Protocol and length words of the pseudo header, added as one 16-bit value.
        sum += toNetworkOrder(static_cast<std::uint16_t>(transportLength + protocol));
        sum = sumWords(packet + 12, 8, sum);
    }
    std::uint16_t checksum = fold(sum);
    if (protocol == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
    store16(transport + checksumAt, checksum);
}

}  // namespace tarvonio
