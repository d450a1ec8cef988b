// The Windows half of the MAC-level stack's IPv6 seam
// (src/platform/windows/ipv6_link.cpp) under Wine's IP Helper, run as it is,
// in a namespace whose adapter a0 has IPv6 (wine-group's --setup): two
// addresses, a default route via 2001:db8:1::9 and a static neighbour entry
// for it. Wine 8 lists the addresses in GetAdaptersAddresses but no IPv6
// gateway, refuses GetIpNetTable2 for IPv6 (ERROR_INVALID_FUNCTION) and has
// no ResolveIpNetEntry2: each check takes the branch of what the system
// tells, so on a system that tells more the seam must tell it too.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipv6_link.h"
#include "suite.h"

namespace {

using windows_suite::ListedAdapter;

std::string textOf(const unsigned char* address) {
    sockaddr_in6 native;
    std::memset(&native, 0, sizeof native);
    native.sin6_family = AF_INET6;
    std::memcpy(&native.sin6_addr, address, 16);
    char text[INET6_ADDRSTRLEN] = "";
    DWORD length = sizeof text;
    WSAAddressToStringA(reinterpret_cast<sockaddr*>(&native), sizeof native, nullptr, text, &length);
    return text;
}

std::vector<unsigned char> addressOf(const char* text) {
    std::vector<unsigned char> bytes(16, 0);
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

// Does the system list any IPv6 gateway at all?
bool systemTellsIpv6Gateways() {
    ULONG size = 32 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_GATEWAYS, nullptr, list, &size) != NO_ERROR) return false;
    for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->FirstGatewayAddress != nullptr) return true;
    }
    return false;
}

// Does the system give its IPv6 neighbour table?
bool systemTellsIpv6Neighbours() {
    MIB_IPNET_TABLE2* table = nullptr;
    if (GetIpNetTable2(AF_INET6, &table) != NO_ERROR) return false;
    FreeMibTable(table);
    return true;
}

class Ipv6LinkSeam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        for (const ListedAdapter& adapter : windows_suite::listedAdapters()) {
            if (adapter.ipAddress == "192.0.2.1") a0 = adapter.name;
            if (adapter.ipAddress == "198.51.100.1") b0 = adapter.name;
        }
        ASSERT_FALSE(a0.empty()) << "a0 is listed";
        ASSERT_FALSE(b0.empty()) << "b0 is listed";
    }
    void TearDown() override { WSACleanup(); }

    WSADATA data;
    std::string a0;
    std::string b0;
};

TEST_F(Ipv6LinkSeam, FactsAreTheAdaptersAddressesAndItsDefaultRouterAsTheSystemTellsThem) {
    tarvonio::Ipv6LinkFacts facts;
    ASSERT_TRUE(tarvonio::ipv6LinkFactsOf(a0.c_str(), &facts));
    std::vector<std::string> addresses;
    for (int i = 0; i < facts.addressCount; ++i) addresses.push_back(textOf(facts.addresses[i]));
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"2001:db8:1::1", "2001:db8:1::5"}));
    if (systemTellsIpv6Gateways()) {
        ASSERT_TRUE(facts.hasRouter);
        EXPECT_EQ(textOf(facts.router), "2001:db8:1::9");
    } else {
        EXPECT_FALSE(facts.hasRouter) << "Wine lists no IPv6 gateway";
    }

    ASSERT_TRUE(tarvonio::ipv6LinkFactsOf(b0.c_str(), &facts)) << "b0 is known, without IPv6";
    EXPECT_EQ(facts.addressCount, 0);
    EXPECT_FALSE(facts.hasRouter);
    EXPECT_FALSE(tarvonio::ipv6LinkFactsOf("{no-such-adapter}", &facts));
    EXPECT_EQ(facts.addressCount, 0);
}

TEST_F(Ipv6LinkSeam, TheRoutersMacComesFromTheNeighbourTableWhereTheSystemGivesIt) {
    const std::vector<unsigned char> router = addressOf("2001:db8:1::9");
    const std::vector<unsigned char> source = addressOf("2001:db8:1::1");
    unsigned char mac[6];
    std::memset(mac, 0x5A, sizeof mac);
    const DWORD start = GetTickCount();
    const bool resolved = tarvonio::resolveIpv6Neighbour(a0.c_str(), router.data(), nullptr, mac);
    if (systemTellsIpv6Neighbours()) {
        ASSERT_TRUE(resolved);
        EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6),
                  (std::vector<unsigned char>{0x02, 0x00, 0x00, 0x00, 0x0c, 0x09}));
    } else {
        EXPECT_FALSE(resolved) << "Wine gives no IPv6 neighbour table";
        EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6), std::vector<unsigned char>(6, 0x5A)) << "left alone";
    }
    // Where the system cannot solicit (Wine has no ResolveIpNetEntry2), the answer is no at once.
    const std::vector<unsigned char> nobody = addressOf("2001:db8:1::7");
    std::memset(mac, 0x5A, sizeof mac);
    EXPECT_FALSE(tarvonio::resolveIpv6Neighbour(a0.c_str(), nobody.data(), source.data(), mac));
    EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6), std::vector<unsigned char>(6, 0x5A));
    EXPECT_FALSE(tarvonio::resolveIpv6Neighbour("{no-such-adapter}", router.data(), source.data(), mac));
    EXPECT_LT(GetTickCount() - start, 5000u);
}

}  // namespace
