// The library's reading of IPv6 address texts against Winsock's own
// inet_pton (Wine's, here) over the shared table, where the table notes
// what Winsock reads otherwise; and the DLL's entries reading and writing
// every text as the table says.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/ipv6_text.h"
#include "suite.h"
#include "support/ipv6_texts.h"

namespace {

using windows_suite::HostTest;

// Slashes rather than dots: the host builds and looks up its classes by names in JNI's form.
constexpr const char* kAddresses = "tarvo/measurements/nio/packet/builder/Ipv6Addresses";

// The first caller loads the table and later callers share it. A failed load is a non-fatal
// failure in that first test only, so a test must check for an empty table itself or its loop
// passes without reading one text.
const std::vector<ipv6_texts::Case>& table() {
    static const std::vector<ipv6_texts::Case> cases = [] {
        std::vector<ipv6_texts::Case> loaded;
        std::string error;
        if (!ipv6_texts::load(windows_suite::hostPath(windows_suite::option("ipv6-addresses")), &loaded, &error)) {
            ADD_FAILURE() << error;
        }
        return loaded;
    }();
    return cases;
}

std::string trace(const ipv6_texts::Case& c) {
    return "line " + std::to_string(c.line) + ": " + ipv4_texts::printable(c.text);
}

// Signed bytes, so that an address compares directly with the contents of a Java byte array in the
// host.
std::vector<std::int8_t> bytesOf(const unsigned char* address) {
    return std::vector<std::int8_t>(address, address + tarvonio::kIpv6AddressBytes);
}

TEST(Ipv6Text, TheParserReadsEveryTextAsInetPtonDoesOrAsTheTableNotes) {
    ASSERT_FALSE(table().empty()) << "--ipv6-addresses names the table";
    int differing = 0;
    for (const ipv6_texts::Case& c : table()) {
        SCOPED_TRACE(trace(c));
        unsigned char parsed[tarvonio::kIpv6AddressBytes] = {};
        unsigned char theirs[tarvonio::kIpv6AddressBytes] = {};
        EXPECT_EQ(tarvonio::parseIpv6(c.text.c_str(), parsed), c.valid);
        const bool winsockReads = inet_pton(AF_INET6, c.text.c_str(), theirs) == 1;
        // An empty note means Winsock is to agree with the table: a valid "::1" without a note
        // expects its canonical text, an invalid text expects "refused". A note replaces either.
        const std::string winsock = c.winsock.empty() ? (c.valid ? c.canonical : "refused") : c.winsock;
        ASSERT_EQ(winsockReads, winsock != "refused");
        if (!c.winsock.empty()) ++differing;
        if (!winsockReads) continue;
        unsigned char expected[tarvonio::kIpv6AddressBytes];
        // Both sides are compared as address bytes, so two spellings of one address count as
        // equal.
        ASSERT_TRUE(tarvonio::parseIpv6(winsock.c_str(), expected));
        EXPECT_EQ(bytesOf(theirs), bytesOf(expected));
    }
    // Without this the test would still pass if the table lost its notes.
    EXPECT_GT(differing, 0) << "the table notes where Winsock differs";
}

class Ipv6AddressEntries : public HostTest {};

TEST_F(Ipv6AddressEntries, ReadAndWriteEveryTextOfTheTableOrNameIt) {
    for (const ipv6_texts::Case& c : table()) {
        SCOPED_TRACE(trace(c));
        jnihost::Object* parsed =
            host.call<jbyteArray>(kAddresses, "parse", vm.classObject(kAddresses), vm.newString(c.text));
        if (!c.valid) {
            // outcome() also clears the pending exception, so the next text starts without one.
            EXPECT_EQ(jnihost::outcome(vm, parsed),
                      "throws java/lang/IllegalArgumentException: text is not an IPv6 address: " + c.text);
            continue;
        }
        // Fatal, because parsed is dereferenced below.
        ASSERT_NE(parsed, nullptr) << takeException();
        unsigned char expected[tarvonio::kIpv6AddressBytes];
        ASSERT_TRUE(tarvonio::parseIpv6(c.canonical.c_str(), expected));
        EXPECT_EQ(parsed->bytes, bytesOf(expected));
        jnihost::Object* text = host.call<jstring>(kAddresses, "format", vm.classObject(kAddresses), parsed);
        EXPECT_EQ(jnihost::outcome(vm, text), "\"" + c.canonical + "\"");
    }
}

}  // namespace
