#include "header_builder.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "../platform/ipv4_text.h"
#include "checksum.h"

namespace tarvonio {

namespace {

// Length fields are cut to their 16 bits; unsigned arithmetic keeps a huge
// payload length from overflowing on the way.
void putNetwork16(unsigned char* at, std::uint32_t value) {
    // The cast drops the bits above 16: an IPv4 payload of 65530 plus 20 is 65550, or 0x1000E, and
    // is stored as 00 0E.
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// The reverse byte order of putNetwork16: 0x1234 becomes 34 12. The ICMP identifier and sequence
// use it, and nothing else here does.
void putLeastSignificantFirst16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// The link state is changed by a MAC-level init and read by the builder
// entries, from any threads. Kept outside the class, whose layout is fixed.
std::mutex& linkStateMutex() {
    // Never deleted, so a builder still used while static objects are destroyed at exit finds a
    // live mutex. The same mutex serves every HeaderBuilder, and it is not recursive: a method
    // that holds it must not call another that locks.
    static auto* mutex = new std::mutex;
    return *mutex;
}

void putNetwork32(unsigned char* at, std::uint32_t value) {
    putNetwork16(at, value >> 16);
    putNetwork16(at + 2, value & 0xFFFFu);
}

std::uint32_t addressOrNone(const char* text) {
    std::uint32_t address = 0xFFFFFFFFu;
    parseIpv4(text, &address);
    return address;
}

}  // namespace

void buildIpv6Header(unsigned char* buffer, const unsigned char* source, const unsigned char* destination,
                     std::uint8_t hopLimit, std::uint8_t trafficClass, std::uint8_t nextHeader, std::uint32_t flowLabel,
                     std::uint16_t payloadLength) {
    using namespace ipv6_header;
    putNetwork32(buffer + kVersionClassFlow,
                 std::uint32_t{6} << 28 | std::uint32_t{trafficClass} << 20 | (flowLabel & kFlowLabelMask));
    putNetwork16(buffer + kPayloadLength, payloadLength);
    buffer[kNextHeader] = nextHeader;
    buffer[kHopLimit] = hopLimit;
    std::memcpy(buffer + kSource, source, kAddressLength);
    std::memcpy(buffer + kDestination, destination, kAddressLength);
}

void buildIcmpv6EchoHeader(unsigned char* buffer, std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence) {
    using namespace icmpv6_echo_header;
    buffer[kType] = type;
    buffer[kCode] = 0;
    putNetwork16(buffer + kChecksum, 0);
    putNetwork16(buffer + kIdentifier, identifier);
    putNetwork16(buffer + kSequence, sequence);
}

HeaderBuilder::HeaderBuilder() {
    // The link state keeps one fixed layout without padding.
    static_assert(offsetof(HeaderBuilder, sourceMac_) == 0, "field order");
    static_assert(offsetof(HeaderBuilder, destMac_) == 6, "field order");
    static_assert(offsetof(HeaderBuilder, pppoeSessionHeader_) == 12, "field order");
    static_assert(offsetof(HeaderBuilder, pppProtocol_) == 18, "field order");
    static_assert(offsetof(HeaderBuilder, linkConfigured_) == 20, "field order");
    static_assert(offsetof(HeaderBuilder, pppoe_) == 21, "field order");
    // IPv6's destination comes after the fields IPv4 has always had.
    static_assert(offsetof(HeaderBuilder, ipv6RouterMac_) == 22, "field order");
    static_assert(sizeof(HeaderBuilder) == 28, "no padding");
}

// Both pointers must give 6 readable bytes. Nothing in the class sets linkConfigured_ back to
// false, so from here on linkOffset counts the link header.
void HeaderBuilder::setLinkAddresses(const unsigned char* source, const unsigned char* destination) {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    std::memcpy(sourceMac_, source, sizeof sourceMac_);
    std::memcpy(destMac_, destination, sizeof destMac_);
    linkConfigured_ = true;
}

// Takes no lock, because the overload it calls does and a second lock on the same thread would
// hang.
void HeaderBuilder::setPPPoESession(const unsigned char* header) {
    setPPPoESession(header, header + link_header::kPPPoESessionHeaderLength);
}

void HeaderBuilder::setPPPoESession(const unsigned char* sessionHeader, const unsigned char* protocol) {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    pppoe_ = true;
    std::memcpy(pppoeSessionHeader_, sessionHeader, sizeof pppoeSessionHeader_);
    std::memcpy(pppProtocol_, protocol, sizeof pppProtocol_);
}

// pppoe_ alone decides the header form; the addresses and linkConfigured_ stay as they are.
void HeaderBuilder::clearPPPoESession() {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    pppoe_ = false;
    std::memset(pppoeSessionHeader_, 0, sizeof pppoeSessionHeader_);
    std::memset(pppProtocol_, 0, sizeof pppProtocol_);
}

void HeaderBuilder::setIpv6RouterMac(const unsigned char* mac) {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    if (mac != nullptr) {
        std::memcpy(ipv6RouterMac_, mac, sizeof ipv6RouterMac_);
    } else {
        std::memset(ipv6RouterMac_, 0, sizeof ipv6RouterMac_);
    }
}

int HeaderBuilder::linkHeaderLength() const {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    return pppoe_ ? link_header::kPPPoELinkLength : link_header::kEthernetLength;
}

// Repeats the choice of linkHeaderLength instead of calling it, since the lock is already held.
int HeaderBuilder::linkOffset() const {
    std::lock_guard<std::mutex> lock(linkStateMutex());
    if (!linkConfigured_) return 0;
    return pppoe_ ? link_header::kPPPoELinkLength : link_header::kEthernetLength;
}

void HeaderBuilder::buildLinkHeader(unsigned char* buffer, std::int32_t ipLength) const {
    buildLinkHeaderWithLength(buffer, ipLength);
}

int HeaderBuilder::buildLinkHeaderWithLength(unsigned char* buffer, std::int32_t ipLength) const {
    using namespace link_header;
    std::lock_guard<std::mutex> lock(linkStateMutex());
    std::memcpy(buffer + kDestMac, destMac_, kMacLength);
    std::memcpy(buffer + kSourceMac, sourceMac_, kMacLength);
    if (!pppoe_) {
        putNetwork16(buffer + kEtherType, kEtherTypeIPv4);
        return kEthernetLength;
    }
    putNetwork16(buffer + kEtherType, kEtherTypePPPoESession);
    // Version, type, code and session ID as the link uses them; the length
    // stored with them belongs to the frame they were seen in, so it is rebuilt.
    std::memcpy(buffer + kPPPoEVersionType, pppoeSessionHeader_, kPPPoELength - kPPPoEVersionType);
    // The PPPoE length counts the PPP protocol field too: a 40-byte IPv4 packet gives 42, stored
    // as 00 2A.
    putNetwork16(buffer + kPPPoELength, static_cast<std::uint32_t>(ipLength) + kPPPProtocolLength);
    // What follows is an IPv4 packet, whatever protocol the frame that
    // revealed the session carried.
    putNetwork16(buffer + kPPPProtocol, kPPPProtocolIPv4);
    return kPPPoELinkLength;
}

int HeaderBuilder::buildIpv6LinkHeaderWithLength(unsigned char* buffer, std::int32_t ipLength) const {
    using namespace link_header;
    std::lock_guard<std::mutex> lock(linkStateMutex());
    std::memcpy(buffer + kSourceMac, sourceMac_, kMacLength);
    if (!pppoe_) {
        std::memcpy(buffer + kDestMac, ipv6RouterMac_, kMacLength);
        putNetwork16(buffer + kEtherType, kEtherTypeIPv6);
        return kEthernetLength;
    }
    // The session carries IPv6 to the same concentrator as IPv4.
    std::memcpy(buffer + kDestMac, destMac_, kMacLength);
    putNetwork16(buffer + kEtherType, kEtherTypePPPoESession);
    std::memcpy(buffer + kPPPoEVersionType, pppoeSessionHeader_, kPPPoELength - kPPPoEVersionType);
    putNetwork16(buffer + kPPPoELength, static_cast<std::uint32_t>(ipLength) + kPPPProtocolLength);
    putNetwork16(buffer + kPPPProtocol, kPPPProtocolIPv6);
    return kPPPoELinkLength;
}

void HeaderBuilder::buildIPHeader(unsigned char* buffer, const char* source, const char* destination,
                                  std::uint8_t ttl, std::uint16_t identification, std::uint8_t protocol,
                                  std::int32_t payloadLength) const {
    buildIPHeader(buffer, addressOrNone(source), addressOrNone(destination), ttl, identification, protocol,
                  payloadLength);
}

void HeaderBuilder::buildIPHeader(unsigned char* buffer, std::uint32_t source, std::uint32_t destination,
                                  std::uint8_t ttl, std::uint16_t identification, std::uint8_t protocol,
                                  std::int32_t payloadLength) const {
    using namespace ipv4_header;
    buffer[kVersionIhl] = kVersion4Ihl5;
    buffer[kTypeOfService] = 0;
    putNetwork16(buffer + kTotalLength, static_cast<std::uint32_t>(payloadLength) + kLength);
    putNetwork16(buffer + kIdentification, identification);
    // No flags and offset 0 mark the packet as unfragmented, which fillChecksums requires before
    // it fills the checksum of the protocol inside.
    putNetwork16(buffer + kFlagsFragment, 0);
    buffer[kTtl] = ttl;
    buffer[kProtocol] = protocol;
    putNetwork16(buffer + kChecksum, 0);
    putNetwork32(buffer + kSource, source);
    putNetwork32(buffer + kDestination, destination);
}

void HeaderBuilder::buildIcmpHeader(unsigned char* buffer, std::uint8_t type, std::uint16_t identifier,
                                    std::uint16_t sequence) const {
    using namespace icmp_header;
    buffer[kType] = type;
    buffer[kCode] = 0;
    putNetwork16(buffer + kChecksum, 0);
    putLeastSignificantFirst16(buffer + kIdentifier, identifier);
    putLeastSignificantFirst16(buffer + kSequence, sequence);
}

void HeaderBuilder::fillChecksumsAtLinkOffset(unsigned char* packet, std::uint32_t length) const {
    // Read once, so the length test and the pointer agree even if another thread changes the link
    // state in between. On a configured PPPoE link the offset is 22, and a buffer under 42 bytes
    // is left alone.
    const auto offset = static_cast<std::uint32_t>(linkOffset());
    // Also keeps packet + offset inside a buffer shorter than the link header.
    if (length < offset || length - offset < ipv4_header::kLength) return;
    fillChecksums(packet + offset, length - offset);
}

}  // namespace tarvonio
