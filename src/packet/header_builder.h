#pragma once
// The headers the Java side puts in front of its probes (IPv4, ICMP, IPv6,
// ICMPv6 echo and the MAC-level stack's Ethernet or PPPoE link header), and
// the link state those link headers need.
#include <cstdint>

namespace tarvonio {

// Byte offsets of the 20-byte IPv4 header the builder writes (no options).
namespace ipv4_header {
constexpr int kVersionIhl = 0;
constexpr int kTypeOfService = 1;
constexpr int kTotalLength = 2;
constexpr int kIdentification = 4;
constexpr int kFlagsFragment = 6;
constexpr int kTtl = 8;
constexpr int kProtocol = 9;
constexpr int kChecksum = 10;
constexpr int kSource = 12;
constexpr int kDestination = 16;
constexpr int kLength = 20;
constexpr std::uint8_t kVersion4Ihl5 = 0x45;
static_assert(kDestination + 4 == kLength, "IPv4 fields must tile the header");
}  // namespace ipv4_header

// Byte offsets of the 8-byte ICMP header. Identifier and sequence are
// written least significant byte first: the Java side matches replies on
// exactly those bytes.
namespace icmp_header {
constexpr int kType = 0;
constexpr int kCode = 1;
constexpr int kChecksum = 2;
constexpr int kIdentifier = 4;
constexpr int kSequence = 6;
constexpr int kLength = 8;
static_assert(kSequence + 2 == kLength, "ICMP fields must tile the header");
}  // namespace icmp_header

// Byte offsets of the 40-byte IPv6 header: version, traffic class and flow
// label in the first 32 bits, all fields in network order.
namespace ipv6_header {
constexpr int kVersionClassFlow = 0;
constexpr int kPayloadLength = 4;
constexpr int kNextHeader = 6;
constexpr int kHopLimit = 7;
constexpr int kSource = 8;
constexpr int kDestination = 24;
constexpr int kAddressLength = 16;
constexpr int kLength = 40;
constexpr std::uint32_t kFlowLabelMask = 0xFFFFF;
static_assert(kSource + kAddressLength == kDestination && kDestination + kAddressLength == kLength,
              "IPv6 fields must tile the header");
}  // namespace ipv6_header

// Byte offsets of the 8-byte ICMPv6 echo header (RFC 4443 4.1). Unlike the
// ICMP header above, identifier and sequence are in network order, as ping
// and a capture show them.
namespace icmpv6_echo_header {
constexpr int kType = 0;
constexpr int kCode = 1;
constexpr int kChecksum = 2;
constexpr int kIdentifier = 4;
constexpr int kSequence = 6;
constexpr int kLength = 8;
constexpr std::uint8_t kEchoRequest = 128;
constexpr std::uint8_t kEchoReply = 129;
static_assert(kSequence + 2 == kLength, "ICMPv6 echo fields must tile the header");
}  // namespace icmpv6_echo_header

// Writes the 40-byte IPv6 header: version 6, the traffic class, the low 20
// bits of flowLabel, then the rest; the addresses are 16 bytes each.
void buildIpv6Header(unsigned char* buffer, const unsigned char* source, const unsigned char* destination,
                     std::uint8_t hopLimit, std::uint8_t trafficClass, std::uint8_t nextHeader, std::uint32_t flowLabel,
                     std::uint16_t payloadLength);
// Writes the 8-byte ICMPv6 echo header with code 0 and the checksum left 0.
void buildIcmpv6EchoHeader(unsigned char* buffer, std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence);

// Byte offsets of the link header: Ethernet, optionally followed by a PPPoE
// session header and the PPP protocol field.
namespace link_header {
constexpr int kMacLength = 6;
constexpr int kDestMac = 0;
constexpr int kSourceMac = 6;
constexpr int kEtherType = 12;
constexpr int kEthernetLength = 14;
constexpr int kPPPoEVersionType = 14;
constexpr int kPPPoECode = 15;
constexpr int kPPPoESessionId = 16;
constexpr int kPPPoELength = 18;
constexpr int kPPPProtocol = 20;
constexpr int kPPPoELinkLength = 22;
constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint16_t kEtherTypePPPoESession = 0x8864;
// PPP's numbers for IPv4 and IPv6: the protocols the probes carry over PPPoE.
constexpr std::uint16_t kPPPProtocolIPv4 = 0x0021;
constexpr std::uint16_t kPPPProtocolIPv6 = 0x0057;
// The PPPoE header as stored: version and type, code, session ID, length.
constexpr int kPPPoESessionHeaderLength = 6;
constexpr int kPPPProtocolLength = 2;
static_assert(kSourceMac == kDestMac + kMacLength && kEtherType == kSourceMac + kMacLength,
              "Ethernet fields must tile the header");
static_assert(kPPPoEVersionType + kPPPoESessionHeaderLength == kPPPProtocol,
              "the stored PPPoE header must sit directly after the EtherType");
static_assert(kPPPProtocol + kPPPProtocolLength == kPPPoELinkLength,
              "PPPoE fields must tile the header");
}  // namespace link_header

class HeaderBuilder {
public:
    HeaderBuilder();

    // The adapter's MAC (Ethernet source) and the gateway's (destination), 6 bytes each.
    void setLinkAddresses(const unsigned char* source, const unsigned char* destination);
    // 8 bytes: the 6-byte PPPoE header followed by the 2-byte PPP protocol.
    // The protocol is kept as the link showed it; link headers carry the
    // protocol of the packet behind them (IPv4 0x0021, IPv6 0x0057).
    void setPPPoESession(const unsigned char* header);
    void setPPPoESession(const unsigned char* sessionHeader, const unsigned char* protocol);
    // Back to plain Ethernet link headers, for an adapter without PPPoE
    // chosen after one with it.
    void clearPPPoESession();
    // The Ethernet destination of IPv6 frames: the IPv6 default router's MAC
    // (6 bytes), or none (zero bytes) with null. A PPPoE link sends IPv6 to
    // its concentrator, the IPv4 destination, whatever is set here.
    void setIpv6RouterMac(const unsigned char* mac);

    // 22 on a PPPoE link, else 14, whether or not the addresses are known.
    int linkHeaderLength() const;
    // Where the IPv4 header starts in a packet handed to fillChecksumsAtLinkOffset:
    // past the link header once the addresses are set, else at 0.
    int linkOffset() const;

    // Writes linkHeaderLength() bytes. ipLength is the length of the IPv4
    // packet that follows; it sets the PPPoE length.
    void buildLinkHeader(unsigned char* buffer, std::int32_t ipLength) const;
    // The same, with the length it wrote: one view of the link state even
    // while an init on another thread changes it. buffer holds 22 bytes.
    int buildLinkHeaderWithLength(unsigned char* buffer, std::int32_t ipLength) const;
    // The link header of an IPv6 frame, with the length it wrote (14 or 22):
    // EtherType 0x86DD to the IPv6 router's MAC, or on a PPPoE link the
    // session header with PPP protocol 0x0057 to the concentrator. ipLength
    // is the length of the IPv6 packet that follows. buffer holds 22 bytes.
    int buildIpv6LinkHeaderWithLength(unsigned char* buffer, std::int32_t ipLength) const;
    // Writes 20 bytes with the checksum left 0. The addresses have their
    // first byte most significant; payloadLength counts the bytes after the header.
    void buildIPHeader(unsigned char* buffer, std::uint32_t source, std::uint32_t destination, std::uint8_t ttl,
                       std::uint16_t identification, std::uint8_t protocol, std::int32_t payloadLength) const;
    // The same with address texts, read by parseIpv4; a text that is no
    // address gives 255.255.255.255, as inet_addr does.
    void buildIPHeader(unsigned char* buffer, const char* source, const char* destination, std::uint8_t ttl,
                       std::uint16_t identification, std::uint8_t protocol, std::int32_t payloadLength) const;
    // Writes 8 bytes with the checksum left 0.
    void buildIcmpHeader(unsigned char* buffer, std::uint8_t type, std::uint16_t identifier,
                         std::uint16_t sequence) const;
    // Fills the checksums of the IPv4 packet that starts linkOffset() bytes
    // into a buffer of length bytes. Leaves the buffer alone when fewer than
    // 20 bytes follow the offset.
    void fillChecksumsAtLinkOffset(unsigned char* packet, std::uint32_t length) const;

private:
    unsigned char sourceMac_[link_header::kMacLength] = {};
    unsigned char destMac_[link_header::kMacLength] = {};
    unsigned char pppoeSessionHeader_[link_header::kPPPoESessionHeaderLength] = {};
    unsigned char pppProtocol_[link_header::kPPPProtocolLength] = {};
    bool linkConfigured_ = false;
    bool pppoe_ = false;
    unsigned char ipv6RouterMac_[link_header::kMacLength] = {};
};

}  // namespace tarvonio
