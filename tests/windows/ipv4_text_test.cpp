// The library's reading of IPv4 address texts against Winsock's own inet_addr
// (Wine's, here) over the shared table, and the DLL's builder entries reading
// the same texts the same way: an address, or an IllegalArgumentException
// naming the text.
#include <winsock2.h>

#include <cstdint>

#include "platform/ipv4_text.h"
#include "suite.h"
#include "support/ipv4_texts.h"

namespace {

using windows_suite::HostTest;

constexpr const char* kRawBuilder = "tarvo/measurements/nio/packet/builder/RawIPHeaderBuilder";
constexpr const char* kMacBuilder = "tarvo/measurements/nio/packet/builder/MacLevelIPHeaderBuilder";

const std::vector<ipv4_texts::Case>& table() {
    // The table is loaded once and shared by the tests. A load failure is reported in whichever
    // test asks for it first.
    static const std::vector<ipv4_texts::Case> cases = [] {
        std::vector<ipv4_texts::Case> loaded;
        std::string error;
        if (!ipv4_texts::load(windows_suite::hostPath(windows_suite::option("addresses")), &loaded, &error)) {
            ADD_FAILURE() << error;
        }
        return loaded;
    }();
    return cases;
}

std::string trace(const ipv4_texts::Case& c) {
    return "line " + std::to_string(c.line) + ": " + ipv4_texts::printable(c.text);
}

TEST(Ipv4Text, TheParserReadsEveryTextAsInetAddrDoes) {
    // An empty table would make the loop below pass without checking anything.
    ASSERT_FALSE(table().empty()) << "--addresses names the table";
    for (const ipv4_texts::Case& c : table()) {
        SCOPED_TRACE(trace(c));
        std::uint32_t value = 0;
        const bool parsed = tarvonio::parseIpv4(c.text.c_str(), &value);
        EXPECT_EQ(parsed, c.valid);
        // A refused text must leave the value at the 0 it had before the call.
        EXPECT_EQ(value, c.valid ? c.value : 0u);
        // inet_addr cannot tell 255.255.255.255 from a refusal; the parser can.
        EXPECT_EQ(inet_addr(c.text.c_str()), parsed ? htonl(value) : INADDR_NONE);
    }
}

class BuilderAddresses : public HostTest {
protected:
    std::string build(const char* javaClass, const std::string& source, const std::string& destination) {
        return jnihost::outcome(vm, host.call<jbyteArray>(javaClass, "buildHeader", vm.classObject(javaClass),
                                                          vm.newString(source), vm.newString(destination), jint{64},
                                                          jint{0}, jint{1}, jint{0}, jint{8}));
    }
};

// Expected IPv4 header for the fixed numbers in build(): version 4 with five words (0x45), total
// length 28 from 20 header and 8 payload bytes, TTL 64, protocol 1 and a checksum left at zero.
std::string headerBytes(std::uint32_t source, std::uint32_t destination) {
    std::vector<std::int8_t> header = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0};
    for (std::uint32_t address : {source, destination}) {
        // The highest byte goes first, so 0xC0000207 adds c0 00 02 07.
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::int8_t>(address >> shift));
    }
    return "[" + jnihost::hex(header) + "]";
}

TEST_F(BuilderAddresses, ReadEveryTextOfTheTableOrNameIt) {
    constexpr std::uint32_t kOther = 0xC0000207;  // 192.0.2.7
    for (const ipv4_texts::Case& c : table()) {
        SCOPED_TRACE(trace(c));
        // The text is the source for one builder and the destination for the other, so the two
        // calls cover both argument positions.
        const std::string raw = build(kRawBuilder, c.text, "192.0.2.7");
        const std::string mac = build(kMacBuilder, "192.0.2.7", c.text);
        if (c.valid) {
            EXPECT_EQ(raw, headerBytes(c.value, kOther));
            // The IPv4 header after whatever link header the builder has.
            const std::string ip = headerBytes(kOther, c.value);
            ASSERT_GE(mac.size(), ip.size());
            // Compares all of ip except its opening bracket with the end of mac. Twenty bytes
            // print as 61 characters with brackets, so the last 60 are compared, closing bracket
            // included.
            EXPECT_EQ(mac.substr(mac.size() - ip.size() + 1), ip.substr(1));
        } else {
            EXPECT_EQ(raw, "throws java/lang/IllegalArgumentException: source is not an IPv4 address: " + c.text);
            EXPECT_EQ(mac, "throws java/lang/IllegalArgumentException: destination is not an IPv4 address: " + c.text);
        }
    }
}

}  // namespace
