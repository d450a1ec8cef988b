// HeaderBuilder in the link states the Java side cannot reach without a
// MAC-level init: PPPoE link headers, the link offset of every state, and the
// checksum fill past the link header. Buffers are exact-size heap blocks so
// the sanitizer build sees any byte written or read outside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "packet/header_builder.h"

namespace tarvonio {
namespace {

using Bytes = std::vector<unsigned char>;

// The two addresses share only their first byte, so a swap of source and destination shows in
// every comparison.
const unsigned char kAdapterMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const unsigned char kGatewayMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
// Version/type 0x11, code 0, session 0xBEEF, a stale length of 0x0999, then PPP protocol IPv4 (0x0021).
const unsigned char kPPPoEHeader[8] = {0x11, 0x00, 0xBE, 0xEF, 0x09, 0x99, 0x00, 0x21};

// Names which of the builder's two setters have been called; enter() turns each value into those
// calls.
enum class LinkState { AtLoad, PPPoEOnly, AddressesOnly, Both };

// Expects a fresh builder, since it only adds state and clears none. AtLoad makes no call at all.
void enter(HeaderBuilder& builder, LinkState state) {
    if (state == LinkState::PPPoEOnly || state == LinkState::Both) builder.setPPPoESession(kPPPoEHeader);
    if (state == LinkState::AddressesOnly || state == LinkState::Both) {
        builder.setLinkAddresses(kAdapterMac, kGatewayMac);
    }
}

// A heap block of exactly the given bytes.
struct HeapBuffer {
    explicit HeapBuffer(const Bytes& bytes) : size(bytes.size()), data(new unsigned char[bytes.size()]) {
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (size != 0) std::memcpy(data.get(), bytes.data(), size);
    }
    Bytes contents() const { return Bytes(data.get(), data.get() + size); }
    std::size_t size;
    // Owns the block and frees it with delete[]; it also makes HeapBuffer impossible to copy, so
    // two objects can't free the same block.
    std::unique_ptr<unsigned char[]> data;
};

// The block is as long as the builder says the header is, so a longer write leaves the heap block.
// The 0xA5 fill makes a byte the builder skipped differ from the expected one.
Bytes linkHeaderOf(const HeaderBuilder& builder, std::int32_t ipLength) {
    HeapBuffer buffer(Bytes(static_cast<std::size_t>(builder.linkHeaderLength()), 0xA5));
    builder.buildLinkHeader(buffer.data.get(), ipLength);
    return buffer.contents();
}

// Ones'-complement sum of big-endian 16-bit words, folded; 0xFFFF over a
// region whose checksum is right.
std::uint16_t foldedSum(const unsigned char* data, std::size_t length) {
    // Sums in 32 bits and folds the carries at the end, which is enough for the short packets
    // here. The words 0x1234 and 0xEDCB add up to 0xFFFF, as a region with a right checksum does.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero. The 13-byte ICMP part
    // built below depends on this.
    if (length % 2 != 0) sum += data[length - 1] << 8;
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(sum);
}

// The header length and the offset are separate columns because they differ until link addresses
// are set.
struct StateRow {
    LinkState state;
    int linkHeaderLength;
    int linkOffset;
};

class LinkStateTest : public ::testing::TestWithParam<StateRow> {};

TEST_P(LinkStateTest, LengthAndOffsetFollowTheFlags) {
    HeaderBuilder builder;
    enter(builder, GetParam().state);
    EXPECT_EQ(builder.linkHeaderLength(), GetParam().linkHeaderLength);
    EXPECT_EQ(builder.linkOffset(), GetParam().linkOffset);
}

// 14 is the Ethernet header and 22 adds the 8 PPPoE and PPP bytes. The offset stays 0 without
// addresses, even in the PPPoE state, and equals the header length once they are set.
INSTANTIATE_TEST_SUITE_P(States, LinkStateTest,
                         ::testing::Values(StateRow{LinkState::AtLoad, 14, 0}, StateRow{LinkState::PPPoEOnly, 22, 0},
                                           StateRow{LinkState::AddressesOnly, 14, 14},
                                           StateRow{LinkState::Both, 22, 22}));

// Setting addresses again must replace only the addresses: the session, and with it the 22-byte
// length, has to survive.
TEST(HeaderBuilderLink, StaysPPPoEWhenAddressesOfAnotherLinkFollow) {
    HeaderBuilder builder;
    enter(builder, LinkState::Both);
    const unsigned char otherMac[6] = {0x02, 0, 0, 0, 0, 0x09};
    builder.setLinkAddresses(otherMac, otherMac);
    EXPECT_EQ(builder.linkHeaderLength(), 22);
    EXPECT_EQ(builder.linkOffset(), 22);
    const Bytes header = linkHeaderOf(builder, 20);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 12),
              Bytes({0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x09}));
    // 0x88 begins the PPPoE session type 0x8864, while a fall back to plain IPv4 would put 0x08
    // here.
    EXPECT_EQ(header[12], 0x88);
}

TEST(HeaderBuilderLink, ClearingThePPPoESessionGoesBackToEthernetAndKeepsTheAddresses) {
    HeaderBuilder builder;
    enter(builder, LinkState::Both);
    builder.clearPPPoESession();
    EXPECT_EQ(builder.linkHeaderLength(), 14);
    EXPECT_EQ(builder.linkOffset(), 14);
    // Room for the longer header, so if the session were still set the test would fail on the
    // returned length and not overrun the array.
    unsigned char header[22];
    EXPECT_EQ(builder.buildLinkHeaderWithLength(header, 20), 14);
    EXPECT_EQ(Bytes(header + 12, header + 14), Bytes({0x08, 0x00}));
}

TEST(HeaderBuilderLink, EthernetHeaderCarriesGatewayThenAdapterThenIPv4Type) {
    HeaderBuilder builder;
    // Before any address is set the type field is already filled in and both addresses are zero.
    EXPECT_EQ(linkHeaderOf(builder, 20), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    builder.setLinkAddresses(kAdapterMac, kGatewayMac);
    EXPECT_EQ(linkHeaderOf(builder, 20), Bytes({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x02, 0x11, 0x22, 0x33, 0x44,
                                                0x55, 0x08, 0x00}));
}

TEST(HeaderBuilderLink, PPPoEFrameHeaderOfFortyTwoBytes) {
    HeaderBuilder builder;
    enter(builder, LinkState::Both);
    // What the MAC-level buildHeader makes: link header, then the IPv4 header.
    const int payloadLength = 100;
    // 22 bytes of link header and 20 of IPv4 header; the payload itself is never placed in the
    // buffer.
    HeapBuffer frame(Bytes(42, 0xA5));
    // The link header wants the whole IP length, 120, whereas buildIPHeader below takes the
    // payload length alone and adds its own 20 bytes, giving 0x0078 in the total length field.
    builder.buildLinkHeader(frame.data.get(), payloadLength + 20);
    builder.buildIPHeader(frame.data.get() + builder.linkHeaderLength(), "10.0.0.1", "192.168.7.9", 64, 0x1234, 1,
                          payloadLength);
    const Bytes expected = {
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // gateway
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // adapter
        0x88, 0x64,                          // PPPoE session stage
        0x11, 0x00, 0xBE, 0xEF,              // version/type, code, session ID as stored
        0x00, 0x7A,                          // 120 + 2, not the stored 0x0999
        0x00, 0x21,                          // PPP protocol IPv4
        0x45, 0x00, 0x00, 0x78, 0x12, 0x34, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,
        10, 0, 0, 1, 192, 168, 7, 9,
    };
    // Comparing the full block also pins the IPv4 checksum at zero, since buildIPHeader leaves it
    // for a later fill.
    EXPECT_EQ(frame.contents(), expected);
}

TEST(HeaderBuilderLink, PPPoEWithoutAddressesHasZeroMacs) {
    HeaderBuilder builder;
    enter(builder, LinkState::PPPoEOnly);
    // An IP length of 20 gives a PPPoE length of 22, the 0x0016 expected below.
    const Bytes header = linkHeaderOf(builder, 20);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 12), Bytes(12, 0));
    EXPECT_EQ(Bytes(header.begin() + 12, header.end()),
              Bytes({0x88, 0x64, 0x11, 0x00, 0xBE, 0xEF, 0x00, 0x16, 0x00, 0x21}));
}

TEST(HeaderBuilderLink, PPPoELengthIsIpLengthPlusTwoCutTo16Bits) {
    HeaderBuilder builder;
    enter(builder, LinkState::Both);
    struct Row {
        std::int32_t ipLength;
        std::uint16_t pppoeLength;
    };
    // The two added bytes are the PPP protocol field. 0xFFFE + 2 is 0x10000, whose low 16 bits are
    // 0; 0x12345 + 2 keeps 0x2347; -1 + 2 is 1; INT32_MAX + 2 is 0x80000001 when taken as unsigned
    // bits, which keeps 0x0001.
    for (const Row& row : {Row{20, 22}, Row{1500, 1502}, Row{0xFFFD, 0xFFFF}, Row{0xFFFE, 0x0000},
                           Row{0x12345, 0x2347}, Row{-1, 0x0001}, Row{INT32_MAX, 0x0001}}) {
        const Bytes header = linkHeaderOf(builder, row.ipLength);
        // The length sits at bytes 18 and 19: 14 bytes of Ethernet header, then 4 bytes into the
        // PPPoE header, high byte first.
        EXPECT_EQ((header[18] << 8) | header[19], row.pppoeLength) << "ipLength " << row.ipLength;
    }
}

TEST(HeaderBuilderLink, SessionSettersAgreeAndLaterCallsOverwrite) {
    HeaderBuilder whole;
    whole.setPPPoESession(kPPPoEHeader);
    HeaderBuilder split;
    // The second pointer is the 2-byte protocol field that follows the 6 PPPoE bytes; in the
    // one-pointer form all 8 bytes lie together.
    split.setPPPoESession(kPPPoEHeader, kPPPoEHeader + 6);
    EXPECT_EQ(linkHeaderOf(whole, 40), linkHeaderOf(split, 40));

    const unsigned char other[8] = {0x11, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x21};
    whole.setPPPoESession(other);
    const Bytes header = linkHeaderOf(whole, 40);
    // Nothing of the first session may remain. The stored length of 0 is replaced by 40 + 2, or
    // 0x2A.
    EXPECT_EQ(Bytes(header.begin() + 14, header.end()), Bytes({0x11, 0x00, 0x00, 0x07, 0x00, 0x2A, 0x00, 0x21}));
}

TEST(HeaderBuilderLink, ProbesGoOutAsPPPIpv4WhateverProtocolTheSessionWasSeenWith) {
    for (unsigned seen : {0xC021u, 0x0057u, 0x8021u, 0x0000u, 0xFFFFu}) {
        const unsigned char header[8] = {0x11, 0x00, 0x00, 0x07, 0x00, 0x00, static_cast<unsigned char>(seen >> 8),
                                         static_cast<unsigned char>(seen)};
        HeaderBuilder builder;
        builder.setPPPoESession(header);
        const Bytes built = linkHeaderOf(builder, 40);
        // Bytes 20 and 21 hold the PPP protocol, the last field of the 22-byte header.
        EXPECT_EQ(Bytes(built.begin() + 20, built.end()), Bytes({0x00, 0x21})) << std::hex << "seen 0x" << seen;
    }
}

Bytes ipv6LinkHeaderOf(const HeaderBuilder& builder, std::int32_t ipLength) {
    Bytes room(22, 0xA5);
    HeapBuffer buffer(room);
    const int written = builder.buildIpv6LinkHeaderWithLength(buffer.data.get(), ipLength);
    Bytes header = buffer.contents();
    EXPECT_EQ(Bytes(header.begin() + written, header.end()), Bytes(22 - static_cast<std::size_t>(written), 0xA5))
        << "nothing written past the length told";
    header.resize(static_cast<std::size_t>(written));
    return header;
}

TEST(HeaderBuilderLink, Ipv6FramesGoToTheRouterOnEthernetAndToTheConcentratorAsPPPIpv6) {
    const unsigned char routerMac[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x01};
    HeaderBuilder builder;
    EXPECT_EQ(ipv6LinkHeaderOf(builder, 40), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0xDD}));
    builder.setLinkAddresses(kAdapterMac, kGatewayMac);
    EXPECT_EQ(ipv6LinkHeaderOf(builder, 40), Bytes({0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0xDD}))
        << "no router's MAC yet: not the IPv4 gateway's";
    builder.setIpv6RouterMac(routerMac);
    EXPECT_EQ(ipv6LinkHeaderOf(builder, 40),
              Bytes({0x02, 0x66, 0x66, 0x66, 0x66, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0xDD}));
    EXPECT_EQ(linkHeaderOf(builder, 20), Bytes({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x02, 0x11, 0x22, 0x33, 0x44,
                                                0x55, 0x08, 0x00}))
        << "IPv4 frames still go to the gateway";

    builder.setPPPoESession(kPPPoEHeader);
    struct Row {
        std::int32_t ipLength;
        std::uint16_t pppoeLength;
    };
    for (const Row& row : {Row{40, 42}, Row{1280, 1282}, Row{0xFFFE, 0x0000}, Row{-1, 0x0001}}) {
        SCOPED_TRACE(row.ipLength);
        const Bytes expected = {
            0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // the concentrator, whatever the router
            0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // adapter
            0x88, 0x64, 0x11, 0x00, 0xBE, 0xEF,  // session as stored
            static_cast<unsigned char>(row.pppoeLength >> 8), static_cast<unsigned char>(row.pppoeLength),
            0x00, 0x57,  // PPP protocol IPv6
        };
        EXPECT_EQ(ipv6LinkHeaderOf(builder, row.ipLength), expected);
    }
    const Bytes ipv4 = linkHeaderOf(builder, 20);
    EXPECT_EQ(Bytes(ipv4.end() - 2, ipv4.end()), Bytes({0x00, 0x21})) << "and IPv4 as PPP IPv4";

    builder.clearPPPoESession();
    builder.setIpv6RouterMac(nullptr);
    EXPECT_EQ(ipv6LinkHeaderOf(builder, 40), Bytes({0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0xDD}))
        << "a link without a router's MAC sends to no one known";
}

// An IPv4 header and an ICMP echo with 5 payload bytes, both checksums 0.
Bytes icmpPacket() {
    HeaderBuilder builder;
    Bytes packet(20 + 8 + 5, 0);
    // The final argument counts what follows the IP header: 8 ICMP bytes and 5 of payload.
    builder.buildIPHeader(packet.data(), "127.0.0.1", "127.0.0.2", 32, 7, 1, 13);
    builder.buildIcmpHeader(packet.data() + 20, 8, 0x0102, 0x0304);
    const unsigned char payload[5] = {'p', 'r', 'o', 'b', 'e'};
    std::memcpy(packet.data() + 28, payload, sizeof payload);
    return packet;
}

// A fixture of its own, so that these tests get their own set of states from the instantiation at
// the end.
class FillAtOffsetTest : public ::testing::TestWithParam<StateRow> {};

TEST_P(FillAtOffsetTest, FillsThePacketAfterTheOffsetOnly) {
    HeaderBuilder builder;
    enter(builder, GetParam().state);
    const auto offset = static_cast<std::size_t>(GetParam().linkOffset);
    // A recognisable fill for the link bytes, so that a checksum written from the wrong starting
    // point is noticed.
    Bytes bytes(offset, 0x5A);
    const Bytes packet = icmpPacket();
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    HeapBuffer buffer(bytes);

    builder.fillChecksumsAtLinkOffset(buffer.data.get(), static_cast<std::uint32_t>(buffer.size));

    const Bytes filled = buffer.contents();
    EXPECT_EQ(Bytes(filled.begin(), filled.begin() + offset), Bytes(offset, 0x5A));
    const unsigned char* ip = filled.data() + offset;
    // Shows that the field was really written, apart from whether the sum is right.
    EXPECT_NE((ip[10] << 8) | ip[11], 0);
    EXPECT_EQ(foldedSum(ip, 20), 0xFFFF);
    // The ICMP checksum covers the ICMP header and payload with no pseudo-header, so the remaining
    // 13 bytes must sum to 0xFFFF by themselves.
    EXPECT_EQ(foldedSum(ip + 20, packet.size() - 20), 0xFFFF);
    // Nothing but the two checksum fields changed.
    Bytes withoutChecksums(filled.begin() + offset, filled.end());
    // Bytes 10 and 11 are the IP checksum; 22 and 23 are the ICMP one, 2 bytes into the header
    // that starts at 20.
    withoutChecksums[10] = withoutChecksums[11] = withoutChecksums[22] = withoutChecksums[23] = 0;
    EXPECT_EQ(withoutChecksums, packet);
}

TEST_P(FillAtOffsetTest, FewerThan20BytesAfterTheOffsetChangeNothing) {
    HeaderBuilder builder;
    enter(builder, GetParam().state);
    const int offset = GetParam().linkOffset;
    // The lengths run up to one byte short of an IP header. With offset 0, offset - 1 is negative
    // and is skipped below.
    for (int length : {0, 1, offset - 1, offset, offset + 1, offset + 19}) {
        if (length < 0) continue;
        Bytes pattern(static_cast<std::size_t>(length));
        // With offset 0 the block starts with 0x45, which reads as IPv4 with a 20-byte header, so
        // only the length can tell the builder to leave it alone.
        for (int i = 0; i < length; ++i) pattern[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x45 + i);
        HeapBuffer buffer(pattern);
        builder.fillChecksumsAtLinkOffset(buffer.data.get(), static_cast<std::uint32_t>(length));
        EXPECT_EQ(buffer.contents(), pattern) << "length " << length;
    }
}

TEST_P(FillAtOffsetTest, ExactlyTwentyBytesAfterTheOffsetGetTheHeaderChecksum) {
    HeaderBuilder builder;
    enter(builder, GetParam().state);
    const auto offset = static_cast<std::size_t>(GetParam().linkOffset);
    Bytes bytes(offset, 0);
    const Bytes packet = icmpPacket();
    // Only the IP header is copied, though it still announces 33 bytes and ICMP. The fill has to
    // go by the length it is given, because the ICMP checksum field would lie past the end of the
    // block.
    bytes.insert(bytes.end(), packet.begin(), packet.begin() + 20);
    HeapBuffer buffer(bytes);
    builder.fillChecksumsAtLinkOffset(buffer.data.get(), static_cast<std::uint32_t>(buffer.size));
    EXPECT_EQ(foldedSum(buffer.data.get() + offset, 20), 0xFFFF);
}

// The same four states as for LinkStateTest, but these tests read only the state and the offset.
INSTANTIATE_TEST_SUITE_P(States, FillAtOffsetTest,
                         ::testing::Values(StateRow{LinkState::AtLoad, 14, 0}, StateRow{LinkState::PPPoEOnly, 22, 0},
                                           StateRow{LinkState::AddressesOnly, 14, 14},
                                           StateRow{LinkState::Both, 22, 22}));

// ---- IPv6

TEST(Ipv6Header, EveryFieldAtItsOffsetInNetworkOrder) {
    const unsigned char source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char destination[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    struct Case {
        std::uint8_t hopLimit, trafficClass, nextHeader;
        std::uint32_t flowLabel;
        std::uint16_t payloadLength;
        Bytes firstEight;
    };
    const Case cases[] = {
        {64, 0, 58, 0, 16, {0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 58, 64}},
        {1, 0xB8, 17, 0xABCDE, 0xFFFF, {0x6B, 0x8A, 0xBC, 0xDE, 0xFF, 0xFF, 17, 1}},
        // Only the flow label's 20 bits: the rest would spill into the traffic class.
        {255, 0x01, 6, 0xFFFFFFFF, 0, {0x60, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 6, 255}},
    };
    for (const Case& c : cases) {
        HeapBuffer buffer(Bytes(ipv6_header::kLength, 0xA5));
        buildIpv6Header(buffer.data.get(), source, destination, c.hopLimit, c.trafficClass, c.nextHeader, c.flowLabel,
                        c.payloadLength);
        Bytes expected = c.firstEight;
        expected.insert(expected.end(), source, source + 16);
        expected.insert(expected.end(), destination, destination + 16);
        EXPECT_EQ(buffer.contents(), expected) << "flow label " << c.flowLabel;
    }
}

TEST(Icmpv6EchoHeader, IdentifierAndSequenceInNetworkOrder) {
    HeapBuffer buffer(Bytes(icmpv6_echo_header::kLength, 0xA5));
    buildIcmpv6EchoHeader(buffer.data.get(), icmpv6_echo_header::kEchoRequest, 0x1234, 0xABCD);
    EXPECT_EQ(buffer.contents(), (Bytes{128, 0, 0, 0, 0x12, 0x34, 0xAB, 0xCD}));
}

}  // namespace
}  // namespace tarvonio
