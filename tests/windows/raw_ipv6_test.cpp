// The Windows half of the raw stacks' IPv6 seam (src/platform/windows/raw_ipv6.cpp)
// under Wine's Winsock, on what Wine runs: a raw IPv6 socket sending a whole
// packet of ours, and WSARecvMsg telling a datagram's destination, hop limit
// and traffic class. The ICMPv6 socket the stacks receive on is the part Wine
// does not make (see RawStacks.OnIpv6AnswerLoopbackOrRefuseAsWineDoes); a UDP
// socket takes the same options and control messages here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "platform/raw_ipv6.h"
#include "suite.h"

namespace {

const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A UDP datagram from and to ::1, written out: the IPv6 header with the
// given hop limit and traffic class, the UDP header and its checksum over
// the pseudo header, and the payload.
std::vector<unsigned char> udpPacket(std::uint16_t port, std::uint8_t hopLimit, std::uint8_t trafficClass,
                                     const std::vector<unsigned char>& payload) {
    const std::size_t udpLength = 8 + payload.size();
    std::vector<unsigned char> packet(40 + udpLength, 0);
    packet[0] = static_cast<unsigned char>(0x60 | trafficClass >> 4);
    packet[1] = static_cast<unsigned char>(trafficClass << 4);
    packet[4] = static_cast<unsigned char>(udpLength >> 8);
    packet[5] = static_cast<unsigned char>(udpLength);
    packet[6] = 17;
    packet[7] = hopLimit;
    std::memcpy(&packet[8], kLoopback, 16);
    std::memcpy(&packet[24], kLoopback, 16);
    packet[40] = 0x30;
    packet[41] = 0x39;
    packet[42] = static_cast<unsigned char>(port >> 8);
    packet[43] = static_cast<unsigned char>(port);
    packet[44] = static_cast<unsigned char>(udpLength >> 8);
    packet[45] = static_cast<unsigned char>(udpLength);
    std::memcpy(&packet[48], payload.data(), payload.size());
    std::uint32_t sum = 0;
    auto add = [&sum](const unsigned char* bytes, std::size_t length) {
        for (std::size_t i = 0; i < length; i += 2) sum += bytes[i] << 8 | (i + 1 < length ? bytes[i + 1] : 0);
    };
    add(&packet[8], 32);
    sum += static_cast<std::uint32_t>(udpLength) + 17;
    add(&packet[40], udpLength);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    const std::uint16_t checksum = static_cast<std::uint16_t>(~sum) == 0 ? 0xFFFF : static_cast<std::uint16_t>(~sum);
    packet[46] = static_cast<unsigned char>(checksum >> 8);
    packet[47] = static_cast<unsigned char>(checksum);
    return packet;
}

class RawIpv6Seam : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WSAStartup(0x0202, &data), 0); }
    void TearDown() override {
        for (SOCKET s : {raw, udp}) {
            if (s != INVALID_SOCKET) closesocket(s);
        }
        WSACleanup();
    }

    // A UDP socket on [::1] and the port it got.
    std::uint16_t openUdp() {
        udp = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_NE(udp, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(tarvonio::bindIpv6(udp, kLoopback), 0) << WSAGetLastError();
        sockaddr_in6 bound;
        int length = sizeof bound;
        EXPECT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        return ntohs(bound.sin6_port);
    }

    bool readable(SOCKET s, int millis) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{millis / 1000, (millis % 1000) * 1000};
        return select(0, &set, nullptr, nullptr, &wait) == 1;
    }

    WSADATA data;
    SOCKET raw = INVALID_SOCKET;
    SOCKET udp = INVALID_SOCKET;
};

TEST_F(RawIpv6Seam, AWholePacketOfOursArrivesAndTheReceiveTellsItsHeaderFields) {
    const std::uint16_t port = openUdp();
    ASSERT_TRUE(tarvonio::prepareIcmpv6Receive(udp)) << WSAGetLastError();
    raw = tarvonio::openIpv6SendSocket();
    ASSERT_NE(raw, INVALID_SOCKET) << WSAGetLastError();
    // Wine 8 knows no IPV6_HDRINCL (WSAENOPROTOOPT); its raw IPPROTO_RAW
    // socket is Linux's, which takes the caller's header all the same.
    const int included = tarvonio::includeIpv6Header(raw);
    if (included != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    }
    RecordProperty("ipv6_hdrincl", included == 0 ? "set" : "refused (WSAENOPROTOOPT)");

    const std::vector<unsigned char> payload = {'t', 'a', 'r', 'v', 'o', 6};
    const std::vector<unsigned char> packet = udpPacket(port, 33, 0xB8, payload);
    ASSERT_EQ(tarvonio::sendtoIpv6Keyed(raw, reinterpret_cast<const char*>(packet.data()),
                                        static_cast<int>(packet.size()), kLoopback, false, 0),
              static_cast<int>(packet.size()))
        << WSAGetLastError();
    ASSERT_TRUE(readable(udp, 2000)) << "the datagram arrived";

    char buffer[64];
    tarvonio::Icmpv6Arrival arrival;
    const int received = tarvonio::recvIcmpv6(udp, buffer, sizeof buffer, &arrival);
    ASSERT_EQ(received, static_cast<int>(payload.size())) << WSAGetLastError();
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + received), payload);
    EXPECT_EQ(std::memcmp(arrival.source, kLoopback, 16), 0);
    EXPECT_EQ(std::memcmp(arrival.destination, kLoopback, 16), 0) << "from IPV6_PKTINFO";
    EXPECT_EQ(arrival.hopLimit, 33) << "from IPV6_HOPLIMIT: the hop limit we wrote";
    // Traffic class where the system tells it; 0 where not.
    EXPECT_TRUE(arrival.trafficClass == 0xB8 || arrival.trafficClass == 0) << int(arrival.trafficClass);
    RecordProperty("ipv6_tclass", arrival.trafficClass == 0xB8 ? "told" : "not told");
    EXPECT_EQ(arrival.flowLabel, 0u) << "Winsock never tells the flow label";
    EXPECT_FALSE(arrival.stamp.fromKernel);
}

TEST_F(RawIpv6Seam, ADatagramLongerThanTheBufferFailsWithMessageSize) {
    const std::uint16_t port = openUdp();
    ASSERT_TRUE(tarvonio::prepareIcmpv6Receive(udp)) << WSAGetLastError();
    raw = tarvonio::openIpv6SendSocket();
    ASSERT_NE(raw, INVALID_SOCKET);
    const std::vector<unsigned char> packet = udpPacket(port, 64, 0, std::vector<unsigned char>(100, 0x5A));
    ASSERT_GT(tarvonio::sendtoIpv6Keyed(raw, reinterpret_cast<const char*>(packet.data()),
                                        static_cast<int>(packet.size()), kLoopback, false, 0),
              0);
    ASSERT_TRUE(readable(udp, 2000));
    char buffer[16];
    tarvonio::Icmpv6Arrival arrival;
    EXPECT_EQ(tarvonio::recvIcmpv6(udp, buffer, sizeof buffer, &arrival), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

TEST_F(RawIpv6Seam, BindTakesOnlyThisHostsAddresses) {
    udp = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(udp, INVALID_SOCKET);
    const unsigned char elsewhere[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    EXPECT_EQ(tarvonio::bindIpv6(udp, elsewhere), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
}

}  // namespace
