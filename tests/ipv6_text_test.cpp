// The one reading and writing of IPv6 address texts: the parser and the
// formatter against the shared table (which the Windows suite also runs
// against Winsock's inet_pton, and the Java tests through the library's
// entries), and against glibc's inet_pton and inet_ntop here.
#include "platform/ipv6_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/ipv6_texts.h"

namespace tarvonio {
namespace {

const std::vector<ipv6_texts::Case>& table() {
    static const std::vector<ipv6_texts::Case> cases = [] {
        std::vector<ipv6_texts::Case> loaded;
        std::string error;
        if (!ipv6_texts::load(TEST_IPV6_TEXTS, &loaded, &error)) ADD_FAILURE() << error;
        return loaded;
    }();
    return cases;
}

std::vector<unsigned char> bytes(const unsigned char* address) { return {address, address + kIpv6AddressBytes}; }

std::string formatted(const unsigned char* address) {
    char text[kIpv6TextRoom];
    const int length = formatIpv6(address, text);
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    return text;
}

TEST(Ipv6Text, ReadsEveryTextOfTheTableAsInetPtonDoesAndWritesItsRfc5952Text) {
    ASSERT_FALSE(table().empty());
    for (const ipv6_texts::Case& c : table()) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << ipv4_texts::printable(c.text));
        unsigned char parsed[kIpv6AddressBytes];
        std::memset(parsed, 0x5A, sizeof parsed);
        unsigned char theirs[kIpv6AddressBytes] = {};
        ASSERT_EQ(parseIpv6(c.text.c_str(), parsed), c.valid);
        ASSERT_EQ(inet_pton(AF_INET6, c.text.c_str(), theirs) == 1, c.valid) << "glibc's inet_pton";
        if (!c.valid) {
            EXPECT_EQ(bytes(parsed), std::vector<unsigned char>(kIpv6AddressBytes, 0x5A))
                << "a refused text leaves the address alone";
            continue;
        }
        EXPECT_EQ(bytes(parsed), bytes(theirs));
        EXPECT_EQ(formatted(parsed), c.canonical);
        // The written text is read back as the same address, here and by glibc.
        unsigned char again[kIpv6AddressBytes];
        ASSERT_TRUE(parseIpv6(c.canonical.c_str(), again));
        EXPECT_EQ(bytes(again), bytes(parsed));
        ASSERT_EQ(inet_pton(AF_INET6, c.canonical.c_str(), theirs), 1);
        EXPECT_EQ(bytes(theirs), bytes(parsed));
    }
}

TEST(Ipv6Text, NoTextIsNoAddress) {
    unsigned char address[kIpv6AddressBytes] = {7};
    EXPECT_FALSE(parseIpv6(nullptr, address));
    EXPECT_EQ(address[0], 7);
}

// Addresses of every shape of zero runs: the text is glibc's inet_ntop's,
// which follows RFC 5952 too, except for the deprecated IPv4-compatible
// addresses (::a.b.c.d), which it writes as a dotted quad and RFC 5952 does
// not; and it reads back as the address.
TEST(Ipv6Text, WritesWhatInetNtopWritesAndReadsItBack) {
    std::mt19937 random(5952);
    for (int round = 0; round < 200000; ++round) {
        unsigned char address[kIpv6AddressBytes];
        const int zeroShare = static_cast<int>(random() % 4);
        for (int group = 0; group < 8; ++group) {
            const bool zero = static_cast<int>(random() % 4) < zeroShare + 1;
            const unsigned value = zero ? 0 : random() % 3 == 0 ? random() % 16 : random() & 0xFFFF;
            address[2 * group] = static_cast<unsigned char>(value >> 8);
            address[2 * group + 1] = static_cast<unsigned char>(value);
        }
        if (round % 50 == 0) {
            // IPv4-mapped.
            std::memset(address, 0, 10);
            address[10] = address[11] = 0xFF;
        }
        const std::string text = formatted(address);
        SCOPED_TRACE(text);
        unsigned char back[kIpv6AddressBytes];
        ASSERT_TRUE(parseIpv6(text.c_str(), back));
        ASSERT_EQ(bytes(back), bytes(address));
        bool compatible = address[12] != 0 || address[13] != 0 || address[14] != 0 || address[15] > 1;
        for (int i = 0; i < 12; ++i) compatible = compatible && address[i] == 0;
        if (compatible) continue;
        char theirs[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, address, theirs, sizeof theirs), nullptr);
        ASSERT_EQ(text, theirs);
    }
}

TEST(Ipv6Text, TheLongestTextFitsItsRoom) {
    const unsigned char all[kIpv6AddressBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    char text[kIpv6TextRoom];
    EXPECT_EQ(formatIpv6(all, text), kIpv6TextRoom - 1);
    EXPECT_STREQ(text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

}  // namespace
}  // namespace tarvonio
