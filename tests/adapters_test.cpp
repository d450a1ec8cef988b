// Adapter discovery over the capture driver, on a veth pair between two
// namespaces of the test's own: the test thread works in the near namespace,
// the frame tool plays the far end (a gateway, a silent one, or other hosts).
#include "adapters/adapter_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_tool.h"
#include "net/frames.h"
#include "net/private_netns.h"
#include "net/veth_pair.h"
#include "support/capture_driver.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::Frame;
using testing::FrameTool;
using testing::MacAddress;
using testing::NamespaceScope;
using testing::VethPair;

constexpr MacAddress kOtherHost = {0x02, 0x74, 0x76, 0x00, 0x00, 0x31};
constexpr MacAddress kThirdHost = {0x02, 0x74, 0x76, 0x00, 0x00, 0x32};
const Frame kPppoeSessionHeader = {0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21};

std::vector<unsigned char> bytesOf(const unsigned char* data, std::size_t size) { return {data, data + size}; }
std::vector<unsigned char> bytesOf(const MacAddress& mac) { return {mac.begin(), mac.end()}; }

class AdapterDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        pair = VethPair::create(&error);
        ASSERT_NE(pair, nullptr) << "refusing to run: " << error;
        ASSERT_TRUE(testing::loadTestCaptureDriver(&error)) << error;
        scope = std::make_unique<NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(scope->entered()) << scope->error();
        farEnd = FrameTool::open(pair->far(), &error);
        ASSERT_NE(farEnd, nullptr) << error;
        std::memset(records, 0xEE, sizeof records);
    }
    void TearDown() override {
        stopSending();
        farEnd.reset();
        scope.reset();
        pair.reset();
    }

    // The far end sends the frame every 50 ms until stopSending.
    void keepSending(const Frame& frame) {
        sending = true;
        sender = std::thread([this, frame] {
            while (sending) {
                farEnd->send(frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void stopSending() {
        sending = false;
        if (sender.joinable()) sender.join();
    }
    // getInterfaces with this capacity; answers the count and keeps what it printed.
    int discover(int capacity) {
        int count = capacity;
        CaptureStdout();
        AdapterManager::getInterfaces(records, &count);
        printed = GetCapturedStdout();
        return count;
    }
    void silenceTheGateway() { ASSERT_TRUE(testing::runIp({"-n", pair->far().netns, "link", "set", "veth-far", "arp", "off"})); }

    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NamespaceScope> scope;
    std::unique_ptr<FrameTool> farEnd;
    std::thread sender;
    std::atomic<bool> sending{false};
    _ADAPTER_INTERFACE records[4];
    std::string printed;
};

TEST_F(AdapterDiscovery, AGatewayThatAnswersArpGivesItsMacWithoutAProbe) {
    ASSERT_EQ(discover(20), 1) << "veth-near; lo is not listed";
    const _ADAPTER_INTERFACE& record = records[0];
    EXPECT_STREQ(record.name, "veth-near");
    EXPECT_STREQ(record.ipAddress, "198.51.100.1");
    EXPECT_STREQ(record.gatewayAddress, "198.51.100.2");
    EXPECT_STREQ(record.deviceName, "TARVOPACKET_veth-near");
    EXPECT_NE(std::string(record.description).find("veth-near"), std::string::npos) << record.description;
    EXPECT_EQ(record.type, 6u);
    EXPECT_EQ(bytesOf(record.sourceMac, 6), bytesOf(pair->near().mac));
    EXPECT_EQ(bytesOf(record.gatewayMac, 6), bytesOf(pair->far().mac));
    EXPECT_EQ(record.sourceMacValid, 1);
    EXPECT_EQ(record.gatewayMacValid, 1);
    EXPECT_EQ(record.pppoe, 0);
    EXPECT_EQ(bytesOf(record.pppoeHeader, 8), std::vector<unsigned char>(8, 0)) << "cleared before it was filled";
    EXPECT_NE(printed.find("Source MAC :02-74-76-00-00-01\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("gateway address : 198.51.100.2\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Listening"), std::string::npos) << "no probe: " << printed;
    EXPECT_EQ(selectInterface(records, 1), 0);
}

TEST_F(AdapterDiscovery, WithASilentGatewayTheProbeLearnsFromTheFirstFrameItHears) {
    silenceTheGateway();
    const MacAddress& near = pair->near().mac;
    struct Case {
        const char* what;
        Frame frame;
        unsigned char pppoe;
        std::vector<unsigned char> gatewayMac;
    };
    Frame pppoePayload = kPppoeSessionHeader;
    Frame more = testing::patternBytes(42);
    pppoePayload.insert(pppoePayload.end(), more.begin(), more.end());
    const std::vector<unsigned char> zeros(6, 0);
    const Case cases[] = {
        {"a PPPoE session frame to the adapter",
         testing::ethernetFrame(near, kOtherHost, 0x8864, pppoePayload), 1, bytesOf(kOtherHost)},
        {"a frame from the adapter's side", testing::ethernetFrame(kOtherHost, near, 0x88B5, more), 0,
         bytesOf(kOtherHost)},
        {"a frame between two other hosts", testing::ethernetFrame(kThirdHost, kOtherHost, 0x88B5, more), 0, zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keepSending(c.frame);
        ASSERT_EQ(discover(20), 1);
        stopSending();
        const _ADAPTER_INTERFACE& record = records[0];
        EXPECT_EQ(record.sourceMacValid, 1);
        EXPECT_EQ(record.gatewayMacValid, 1);
        EXPECT_EQ(record.pppoe, c.pppoe);
        EXPECT_EQ(bytesOf(record.gatewayMac, 6), c.gatewayMac);
        if (c.pppoe) {
            EXPECT_EQ(bytesOf(record.pppoeHeader, 8), kPppoeSessionHeader);
        }
        EXPECT_NE(printed.find("--->Listening for PPP dest MAC...\n"), std::string::npos) << printed;
        char sizeLine[32];
        std::snprintf(sizeLine, sizeof sizeLine, "Packet Size : %zu\n", c.frame.size() + 22);
        EXPECT_NE(printed.find(sizeLine), std::string::npos) << printed;
        EXPECT_EQ(printed.find("Euricka!!!!! - found ppp device!") != std::string::npos, c.pppoe == 1) << printed;
        EXPECT_EQ(selectInterface(records, 1), 0);
    }
}

TEST_F(AdapterDiscovery, NothingHeardLeavesTheGatewayUnknownAfterTheArpWaitAndTwoAndAHalfSeconds) {
    silenceTheGateway();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(discover(20), 1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("getInterfaces over a silent gateway took %.2f s (ARP wait plus the 2.5 s probe)\n", seconds);
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(printed.find("Packet Size : 0\n"), std::string::npos) << printed;
    EXPECT_EQ(records[0].sourceMacValid, 1);
    EXPECT_EQ(records[0].gatewayMacValid, 0);
    EXPECT_EQ(selectInterface(records, 1), -1);
}

TEST_F(AdapterDiscovery, OnlyAsManyAdaptersAsTheCapacityAreVisited) {
    // Two more adapters, listed after veth-near.
    const std::string& near = pair->near().netns;
    ASSERT_TRUE(testing::runIp({"-n", near, "link", "add", "extra0", "type", "veth", "peer", "name", "extra1"}));
    for (const char* name : {"extra0", "extra1"}) ASSERT_TRUE(testing::runIp({"-n", near, "link", "set", name, "up"}));
    EXPECT_EQ(discover(0), 0);
    EXPECT_EQ(printed, "") << "no device was opened";
    EXPECT_EQ(records[0].name[0], '\xEE') << "no record was written";

    EXPECT_EQ(discover(1), 1);
    EXPECT_STREQ(records[0].name, "veth-near");
    EXPECT_EQ(records[1].name[0], '\xEE') << "the second adapter was not visited";
}

TEST(AdapterDiscoveryWithoutAdapters, AFailedListWritesNothingAndCountsZero) {
    _ADAPTER_INTERFACE records[2];
    std::memset(records, 0xEE, sizeof records);
    int count = 2;
    std::string printed;
    std::thread inFreshNamespace([&] {
        std::string error;
        ASSERT_TRUE(testing::enterPrivateNetworkNamespace(&error)) << error;
        CaptureStdout();
        AdapterManager::getInterfaces(records, &count);
        printed = GetCapturedStdout();
    });
    inFreshNamespace.join();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(printed, "Call to GetAdaptersInfo failed.\n");
    EXPECT_EQ(records[0].name[0], '\xEE');
}

TEST(SelectInterface, TakesTheFirstEthernetAdapterWithAnAddressAndBothMacs) {
    auto record = [](std::uint32_t type, const char* address, bool sourceValid, bool gatewayValid) {
        _ADAPTER_INTERFACE r{};
        r.type = type;
        std::snprintf(r.ipAddress, sizeof r.ipAddress, "%s", address);
        r.sourceMacValid = sourceValid;
        r.gatewayMacValid = gatewayValid;
        return r;
    };
    const _ADAPTER_INTERFACE good = record(6, "198.51.100.1", true, true);
    struct Case {
        const char* what;
        std::vector<_ADAPTER_INTERFACE> records;
        int expected;
    };
    const Case cases[] = {
        {"none", {}, -1},
        {"one that suits", {good}, 0},
        {"address 0.0.0.0", {record(6, "0.0.0.0", true, true)}, -1},
        {"empty address", {record(6, "", true, true)}, -1},
        {"address 255.255.255.255", {record(6, "255.255.255.255", true, true)}, -1},
        {"not Ethernet", {record(23, "198.51.100.1", true, true)}, -1},
        {"own MAC unknown", {record(6, "198.51.100.1", false, true)}, -1},
        {"gateway MAC unknown", {record(6, "198.51.100.1", true, false)}, -1},
        {"the first of two that suit", {record(1, "198.51.100.3", true, true), good, good}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectInterface(c.records.data(), static_cast<int>(c.records.size())), c.expected) << c.what;
    }
}

TEST(QueryAdapterMac, ANullAdapterIsRefusedWithItsLine) {
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    CaptureStdout();
    EXPECT_FALSE(queryAdapterMac(nullptr, mac));
    EXPECT_EQ(GetCapturedStdout(), "adapter is null. returning.\n");
}

}  // namespace
}  // namespace tarvonio
