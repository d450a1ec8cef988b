// The one reading of IPv4 address texts: the parser against the shared table
// (which the Windows suite also runs against Wine's inet_addr, and the Java
// tests against PacketFilters), and the stand-in's inet_addr and the header
// builder through it.
#include "platform/ipv4_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "packet/header_builder.h"
#include "platform/win32.h"
#include "support/ipv4_texts.h"

namespace tarvonio {
namespace {

const std::vector<ipv4_texts::Case>& table() {
    static const std::vector<ipv4_texts::Case> cases = [] {
        std::vector<ipv4_texts::Case> loaded;
        std::string error;
        if (!ipv4_texts::load(TEST_IPV4_TEXTS, &loaded, &error)) ADD_FAILURE() << error;
        return loaded;
    }();
    return cases;
}

TEST(Ipv4Text, ReadsEveryTextOfTheTableAsItSays) {
    ASSERT_FALSE(table().empty());
    for (const ipv4_texts::Case& c : table()) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << ipv4_texts::printable(c.text));
        std::uint32_t value = 0x5A5A5A5A;
        EXPECT_EQ(parseIpv4(c.text.c_str(), &value), c.valid);
        EXPECT_EQ(value, c.valid ? c.value : 0x5A5A5A5Au) << "a refused text leaves the value alone";
    }
}

TEST(Ipv4Text, NoTextIsNoAddress) {
    std::uint32_t value = 7;
    EXPECT_FALSE(parseIpv4(nullptr, &value));
    EXPECT_EQ(value, 7u);
}

TEST(Ipv4Text, TheStandInsInetAddrIsTheParserInNetworkOrder) {
    for (const ipv4_texts::Case& c : table()) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << ipv4_texts::printable(c.text));
        const u_long expected = c.valid ? htonl(c.value) : INADDR_NONE;
        EXPECT_EQ(inet_addr(c.text.c_str()), expected);
    }
}

TEST(Ipv4Text, TheBuilderWritesWhatTheParserReads) {
    HeaderBuilder builder;
    for (const ipv4_texts::Case& c : table()) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << ipv4_texts::printable(c.text));
        unsigned char header[ipv4_header::kLength];
        builder.buildIPHeader(header, c.text.c_str(), "192.0.2.7", 64, 1, 1, 0);
        // A text that is no address gives the broadcast address, as inet_addr's error value does.
        const std::uint32_t value = c.valid ? c.value : 0xFFFFFFFFu;
        const unsigned char expected[4] = {static_cast<unsigned char>(value >> 24),
                                           static_cast<unsigned char>(value >> 16),
                                           static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        EXPECT_EQ(std::vector<unsigned char>(header + 12, header + 16), std::vector<unsigned char>(expected, expected + 4));
        EXPECT_EQ(std::vector<unsigned char>(header + 16, header + 20), (std::vector<unsigned char>{192, 0, 2, 7}));
    }
}

}  // namespace
}  // namespace tarvonio
