// Adapter discovery over the capture driver, on a veth pair between two
// namespaces of the test's own: the test thread works in the near namespace,
// the frame tool plays the far end (a gateway, a silent one, or other hosts)
// or speaks as the adapter itself.
#include "adapters/adapter_manager.h"
#include "adapters/gateway_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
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
#include "platform/ipv6_text.h"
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
// PPPoE version 1 and type 1, code 0 for session data, session id 0x1234, two length bytes and PPP
// protocol 0x0021, which is IPv4. The record must give back exactly these eight bytes when the
// probe takes ipv4Session.
const Frame kPppoeSessionHeader = {0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21};

std::vector<unsigned char> bytesOf(const unsigned char* data, std::size_t size) { return {data, data + size}; }
std::vector<unsigned char> bytesOf(const MacAddress& mac) { return {mac.begin(), mac.end()}; }

// Each test gets a new veth pair, so routes, addresses and links changed by one test do not reach
// the next. The sender thread provides traffic while discover runs on the test thread.
class AdapterDiscovery : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, so it has to cope with
    // members that were never set.
    void SetUp() override {
        std::string error;
        pair = VethPair::create(&error);
        ASSERT_NE(pair, nullptr) << "refusing to run: " << error;
        ASSERT_TRUE(testing::loadTestCaptureDriver(&error)) << error;
        scope = std::make_unique<NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(scope->entered()) << scope->error();
        farEnd = FrameTool::open(pair->far(), &error);
        ASSERT_NE(farEnd, nullptr) << error;
        // The marker byte tells a record left untouched (0xEE) from one that was cleared (0) or
        // filled.
        std::memset(records, 0xEE, sizeof records);
    }
    // The order matters: the sender uses farEnd through a plain pointer, so it is joined before
    // farEnd goes, and the namespace scope ends before the pair it was made from is destroyed.
    void TearDown() override {
        stopSending();
        farEnd.reset();
        scope.reset();
        pair.reset();
    }

    // The frames go out in turn, one every 50 ms, until stopSending.
    void keepSending(const std::vector<Frame>& frames, FrameTool* from) {
        sending = true;
        // The frames are copied into the lambda, so a caller may pass a temporary, but from is a
        // bare pointer that must outlive stopSending. The list must not be empty, because
        // frames[0] is read first and the index is taken modulo the size.
        sender = std::thread([this, frames, from] {
            for (std::size_t i = 0; sending; i = (i + 1) % frames.size()) {
                from->send(frames[i]);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Works without a running sender too, so TearDown can call it after a test that has already
    // done so. The join may wait out the sender's current 50 ms pause.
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
    // With ARP off the far interface leaves requests unanswered, so the gateway's IP address stays
    // known from the route while its MAC does not, and discovery has to fall back on listening.
    void silenceTheGateway() { ASSERT_TRUE(testing::runIp({"-n", pair->far().netns, "link", "set", "veth-far", "arp", "off"})); }

    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NamespaceScope> scope;
    std::unique_ptr<FrameTool> farEnd;
    std::thread sender;
    std::atomic<bool> sending{false};
    _ADAPTER_INTERFACE records[4];
    std::string printed;
};

// The far end still answers ARP here and the test sends no frames, so the gateway MAC is expected
// from ARP; the absent Listening line confirms that the probe did not start.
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

// Hex of a frame's first 24 bytes (addresses, EtherType, PPPoE header and
// PPP protocol), as the probe's dump would show them.
std::string dumpOf(const Frame& frame) {
    std::string text;
    for (std::size_t i = 0; i < frame.size() && i < 24; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, "%02X-", frame[i]);
        text += part;
    }
    return text;
}

// Overlapping hits count too, as the search resumes one character after each start: aa is found
// twice in aaa.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each case sets the routes, keeps its frames on the wire while discover listens, then compares
// the record, the printed lines and the choice of selectInterface. With a gateway address known, a
// frame between the adapter and another unicast station is enough; without one, only an IPv4 PPPoE
// session frame is.
TEST_F(AdapterDiscovery, TheProbeTakesOnlyAFrameBetweenTheAdapterAndAnotherStation) {
    silenceTheGateway();
    const MacAddress& near = pair->near().mac;
    const MacAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // An IPv6 multicast address: the lowest bit of 0x33 is the group bit, so it names no station.
    const MacAddress solicitedNode = {0x33, 0x33, 0xFF, 0x0C, 0x31, 0x96};
    const MacAddress uplinkNear = {0x02, 0x74, 0x76, 0x00, 0x01, 0x01};
    const MacAddress uplinkFar = {0x02, 0x74, 0x76, 0x00, 0x01, 0x02};
    const Frame more = testing::patternBytes(42);
    auto withMore = [&](Frame head) {
        head.insert(head.end(), more.begin(), more.end());
        return head;
    };
    const Frame arpRequest = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x74, 0x76, 0x00,
                              0x00, 0x32, 198,  51,   100,  7,    0,    0,    0,    0,    0,    0,
                              0,    0,    198,  51,   100,  9};
    // Only the PPP protocol varies: 0x0021 is IPv4 and 0xC021 is LCP, the link's own control
    // traffic.
    auto session = [&](std::uint8_t protocolHigh, std::uint8_t protocolLow) {
        return withMore({0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, protocolHigh, protocolLow});
    };
    const Frame ipv4Session = testing::ethernetFrame(near, kOtherHost, 0x8864, session(0x00, 0x21));
    const Frame lcpSession = testing::ethernetFrame(near, kOtherHost, 0x8864, session(0xC0, 0x21));
    // The payload of ipv4Session under another EtherType, so a probe that looked only at the bytes
    // 11 00 would take it for PPPoE.
    const Frame lookalike = testing::ethernetFrame(near, kOtherHost, 0x88B5, session(0x00, 0x21));
    const Frame broadcastArp = testing::ethernetFrame(broadcast, kOtherHost, 0x0806, arpRequest);
    // Unicast to the adapter: from its gateway, or from a LAN host when it has none.
    const Frame fromGateway = testing::ethernetFrame(near, kOtherHost, 0x88B5, more);

    struct Case {
        const char* what;
        bool gatewayAddress;     // the adapter keeps its default route
        bool fromAdapter;        // the frames leave through the adapter, else the far end sends them
        bool uplinkListedAfter;  // a second adapter follows whose gateway answers ARP
        std::vector<Frame> frames;  // sent in turn, one every 50 ms
        int qualifying;          // the frame the probe takes, -1 for none
        unsigned char pppoe;
    };
    // In the sixth case the adapter has no gateway address, so frames 0 to 3 are passed over and
    // frame 4, the IPv4 session, is taken with pppoe 1. In the third, the adapter's address is the
    // source, so the gateway MAC is read from the destination.
    const Case cases[] = {
        {"broadcast between others and a frame between two other hosts", true, false, false,
         {broadcastArp, testing::ethernetFrame(kThirdHost, kOtherHost, 0x88B5, more)}, -1, 0},
        {"the adapter's own outgoing multicast", true, true, false,
         {testing::ethernetFrame(solicitedNode, near, 0x86DD, more)}, -1, 0},
        {"a frame from the adapter's side", true, false, false,
         {testing::ethernetFrame(kOtherHost, near, 0x88B5, more)}, 0, 0},
        {"a 0x88B5 frame starting 11 00 is no PPPoE session", true, false, false, {lookalike}, 0, 0},
        {"an LCP session frame is no IPv4 session", true, false, false, {lcpSession}, 0, 0},
        {"a gateway-less adapter: broadcast, look-alikes, LCP, then an IPv4 PPPoE session", false, false, false,
         {broadcastArp, lookalike, lcpSession, fromGateway, ipv4Session}, 4, 1},
        {"a gateway-less adapter talking unicast to a LAN host, listed before a working uplink", false, false, true,
         {broadcastArp, fromGateway}, -1, 0},
    };
    std::string error;
    std::unique_ptr<FrameTool> adapterSide = FrameTool::open(pair->near(), &error);
    ASSERT_NE(adapterSide, nullptr) << error;
    const std::string& nearNs = pair->near().netns;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one namespace, so the default route of the case before has to go first:
        // adding it again would fail, and a gateway-less case would still have a gateway.
        ASSERT_TRUE(testing::runIp({"-n", nearNs, "route", "flush", "0/0"}));
        if (c.gatewayAddress) {
            ASSERT_TRUE(testing::runIp({"-n", nearNs, "route", "add", "default", "via", pair->far().address}));
        }
        // Nothing removes this second adapter afterwards, and the other cases expect a count of 1,
        // so a case with uplinkListedAfter has to stay last in the table.
        if (c.uplinkListedAfter) {
            // Listed after veth-near (a higher index); its far end answers ARP.
            ASSERT_TRUE(testing::runIp({"-n", nearNs, "link", "add", "up0", "address", "02:74:76:00:01:01", "type",
                                        "veth", "peer", "name", "up1", "netns", pair->far().netns, "address",
                                        "02:74:76:00:01:02"}));
            ASSERT_TRUE(testing::runIp({"-n", nearNs, "addr", "add", "203.0.113.1/24", "dev", "up0"}));
            ASSERT_TRUE(testing::runIp({"-n", pair->far().netns, "addr", "add", "203.0.113.2/24", "dev", "up1"}));
            ASSERT_TRUE(testing::runIp({"-n", nearNs, "link", "set", "up0", "up"}));
            ASSERT_TRUE(testing::runIp({"-n", pair->far().netns, "link", "set", "up1", "up"}));
            ASSERT_TRUE(testing::runIp({"-n", nearNs, "route", "add", "default", "via", "203.0.113.2"}));
        }
        keepSending(c.frames, c.fromAdapter ? adapterSide.get() : farEnd.get());
        const int count = discover(4);
        // Stopped before the next assertion that can leave the test: adapterSide is a local and
        // would be freed while the sender still used it, since TearDown joins only later.
        stopSending();
        ASSERT_EQ(count, c.uplinkListedAfter ? 2 : 1);
        const _ADAPTER_INTERFACE& record = records[0];
        const bool found = c.qualifying >= 0;
        EXPECT_STREQ(record.gatewayAddress, c.gatewayAddress ? "198.51.100.2" : "0.0.0.0");
        EXPECT_EQ(record.sourceMacValid, 1);
        EXPECT_EQ(record.gatewayMacValid, found ? 1 : 0);
        EXPECT_EQ(record.pppoe, c.pppoe);
        EXPECT_EQ(bytesOf(record.gatewayMac, 6), found ? bytesOf(kOtherHost) : std::vector<unsigned char>(6, 0));
        EXPECT_EQ(bytesOf(record.pppoeHeader, 8),
                  c.pppoe ? kPppoeSessionHeader : std::vector<unsigned char>(8, 0));
        EXPECT_EQ(countOf(printed, "--->Listening for PPP dest MAC...\n"), 1u) << printed;
        char sizeLine[32];
        // The printed size is expected to be 22 more than the length of the frame taken, and 0
        // when the probe ends without one.
        std::snprintf(sizeLine, sizeof sizeLine, "Packet Size : %zu\n",
                      found ? c.frames[static_cast<std::size_t>(c.qualifying)].size() + 22 : 0);
        EXPECT_EQ(countOf(printed, "Packet Size : "), 1u) << printed;
        EXPECT_NE(printed.find(sizeLine), std::string::npos) << printed;
        EXPECT_EQ(countOf(printed, "Euricka!!!!! - found ppp device!"), c.pppoe == 1 ? 1u : 0u) << printed;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            // 24 bytes are enough to tell the frames of a case apart: lcpSession and ipv4Session
            // first differ at byte 20, after 14 bytes of Ethernet header and 6 of PPPoE header.
            // With qualifying at -1 no index matches, so no frame may be dumped.
            const bool dumped = printed.find(dumpOf(c.frames[i])) != std::string::npos;
            EXPECT_EQ(dumped, static_cast<int>(i) == c.qualifying) << "frame " << i << ": " << printed;
        }
        if (c.uplinkListedAfter) {
            EXPECT_EQ(records[1].gatewayMacValid, 1);
            EXPECT_EQ(bytesOf(records[1].gatewayMac, 6), bytesOf(uplinkFar));
            EXPECT_EQ(bytesOf(records[1].sourceMac, 6), bytesOf(uplinkNear));
            // veth-near comes first but has no gateway MAC, so the choice must move on to up0.
            // Taking the LAN host for a gateway would have made it 0.
            EXPECT_EQ(selectInterface(records, count), 1);
        } else {
            EXPECT_EQ(selectInterface(records, count), found ? 0 : -1);
        }
    }
}

// Frames are on the wire throughout, so the quick return is due to the missing address and not to
// a quiet link; the adapter is still listed with its own MAC.
TEST_F(AdapterDiscovery, AnAdapterWithoutAnIpv4AddressIsNotProbed) {
    silenceTheGateway();
    ASSERT_TRUE(testing::runIp({"-n", pair->near().netns, "addr", "flush", "dev", "veth-near"}));
    keepSending({testing::ethernetFrame(pair->near().mac, kOtherHost, 0x88B5, testing::patternBytes(42))},
                farEnd.get());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(discover(4), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopSending();
    EXPECT_LT(seconds, 1.0) << "no ARP wait, no 2.5 s of listening";
    EXPECT_STREQ(records[0].ipAddress, "0.0.0.0");
    EXPECT_EQ(records[0].sourceMacValid, 1);
    EXPECT_EQ(records[0].gatewayMacValid, 0);
    EXPECT_NE(printed.find("Source MAC :02-74-76-00-00-01\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("gateway address"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Listening"), std::string::npos) << printed;
    EXPECT_EQ(selectInterface(records, 1), -1);
}

// No sender runs, so the probe has to use its full time. The lower bound shows that it did not
// give up early, and the upper one leaves 2.5 s for the ARP wait and everything else.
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
    // Both ends stay in the near namespace, so one veth link adds two adapters, and three are
    // there to be visited.
    ASSERT_TRUE(testing::runIp({"-n", near, "link", "add", "extra0", "type", "veth", "peer", "name", "extra1"}));
    for (const char* name : {"extra0", "extra1"}) ASSERT_TRUE(testing::runIp({"-n", near, "link", "set", name, "up"}));
    EXPECT_EQ(discover(0), 0);
    EXPECT_EQ(printed, "") << "no device was opened";
    // A char literal, not 0xEE: where char is signed, the stored byte reads as -18 and would not
    // equal 238.
    EXPECT_EQ(records[0].name[0], '\xEE') << "no record was written";

    EXPECT_EQ(discover(1), 1);
    EXPECT_STREQ(records[0].name, "veth-near");
    EXPECT_EQ(records[1].name[0], '\xEE') << "the second adapter was not visited";
}

// A new network namespace has no adapter but loopback, which is not listed, so the list itself
// fails. count starts at 2, so the 0 must have been written by the call.
TEST(AdapterDiscoveryWithoutAdapters, AFailedListWritesNothingAndCountsZero) {
    _ADAPTER_INTERFACE records[2];
    std::memset(records, 0xEE, sizeof records);
    int count = 2;
    std::string printed;
    // On Linux each thread can be in a network namespace of its own, so a separate thread keeps
    // the change away from the tests that follow.
    std::thread inFreshNamespace([&] {
        std::string error;
        ASSERT_TRUE(testing::enterPrivateNetworkNamespace(&error)) << error;
        CaptureStdout();
        AdapterManager::getInterfaces(records, &count);
        printed = GetCapturedStdout();
    });
    // count and printed are written by the other thread, so they may be read only after the join.
    inFreshNamespace.join();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(printed, "Call to GetAdaptersInfo failed.\n");
    EXPECT_EQ(records[0].name[0], '\xEE');
}

// Calls the judging function on plain byte arrays, which reaches malformed and cut frames without
// a network or the wait of a probe.
TEST(GatewayFrame, NamesTheOtherStationOnlyForTheFramesThatQualify) {
    const unsigned char own[6] = {0x02, 0x74, 0x76, 0x00, 0x00, 0x01};
    const std::vector<unsigned char> other(kOtherHost.begin(), kOtherHost.end());
    const std::vector<unsigned char> ownBytes(own, own + 6);
    auto frame = [](std::vector<unsigned char> destination, std::vector<unsigned char> source,
                    std::vector<unsigned char> rest) {
        destination.insert(destination.end(), source.begin(), source.end());
        destination.insert(destination.end(), rest.begin(), rest.end());
        return destination;
    };
    const std::vector<unsigned char> ipv4Session = {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21};
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool hasGatewayAddress;
        bool qualifies;
        bool pppoe;
    };
    // The short frames sit one byte under a limit: 6 + 6 + 1 gives 13 of the 14 bytes of an
    // Ethernet header, and the cut session has 12 + 9 = 21 of the 22 that reach to the end of the
    // PPP protocol. The IPv6 session still qualifies by its addresses, as a gateway address is
    // known, but is not reported as PPPoE.
    const Case cases[] = {
        {"to the adapter", frame(ownBytes, other, {0x08, 0x00}), true, true, false},
        {"from the adapter", frame(other, ownBytes, {0x08, 0x00}), true, true, false},
        {"IPv4 session, no gateway address", frame(ownBytes, other, ipv4Session), false, true, true},
        {"IPv4 session, with one", frame(other, ownBytes, ipv4Session), true, true, true},
        {"to the adapter, no gateway address", frame(ownBytes, other, {0x08, 0x00}), false, false, false},
        {"IPv4 session between others", frame(other, {0x02, 0, 0, 0, 0, 9}, ipv4Session), false, false, false},
        {"from the adapter to itself", frame(ownBytes, ownBytes, ipv4Session), true, false, false},
        {"from an all-zero address", frame(ownBytes, {0, 0, 0, 0, 0, 0}, ipv4Session), true, false, false},
        {"from a group address", frame(ownBytes, {0x01, 0, 0x5E, 0, 0, 1}, ipv4Session), true, false, false},
        {"to broadcast", frame(std::vector<unsigned char>(6, 0xFF), ownBytes, ipv4Session), true, false, false},
        {"13 bytes", frame(ownBytes, other, {0x08}), true, false, false},
        {"session cut before its protocol", frame(ownBytes, other, {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00}),
         false, false, false},
        {"version/type 0x12", frame(ownBytes, other, {0x88, 0x64, 0x12, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21}),
         false, false, false},
        {"code 0x09 (discovery)", frame(ownBytes, other, {0x88, 0x64, 0x11, 0x09, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21}),
         false, false, false},
        {"IPv6 session", frame(ownBytes, other, {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x57}), true,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GatewayFrame verdict = judgeGatewayFrame(c.bytes.data(), c.bytes.size(), own, c.hasGatewayAddress);
        EXPECT_EQ(verdict.qualifies, c.qualifies);
        EXPECT_EQ(verdict.pppoe, c.pppoe);
        EXPECT_EQ(bytesOf(verdict.gatewayMac, 6), c.qualifies ? other : std::vector<unsigned char>(6, 0));
        // Skips the two EtherType bytes, leaving the eight of PPPoE header and PPP protocol.
        EXPECT_EQ(bytesOf(verdict.pppoeHeader, 8),
                  c.pppoe ? std::vector<unsigned char>(ipv4Session.begin() + 2, ipv4Session.end())
                          : std::vector<unsigned char>(8, 0));
    }
    // Own address and destination are both all zero, so a plain comparison would match; the zero
    // address has to be turned down as such.
    const unsigned char zeroOwn[6] = {};
    const std::vector<unsigned char> toZero = frame(std::vector<unsigned char>(6, 0), other, ipv4Session);
    EXPECT_FALSE(judgeGatewayFrame(toZero.data(), toZero.size(), zeroOwn, true).qualifies)
        << "an adapter whose MAC was not read names nothing";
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
    // Each record rejected on its own differs from good in a single field, so a failure points to
    // one condition. In the last case type 1 is passed over and the earlier of two equal records
    // wins, giving index 1.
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
        // For the empty case data() may be null and the count is 0, so selectInterface must not
        // read a record before it has looked at the count.
        EXPECT_EQ(selectInterface(c.records.data(), static_cast<int>(c.records.size())), c.expected) << c.what;
    }
}

// The IPv6 side beside a record, on the pair with IPv6 on both ends; no
// capture device is opened for it.
class AdapterIpv6OnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        pair = VethPair::create(&error);
        ASSERT_NE(pair, nullptr) << "refusing to run: " << error;
        for (const char* address : {"2001:db8:1::1/64", "fe80::1/64"}) {
            ASSERT_TRUE(testing::enableQuietIpv6(pair->near(), address, &error)) << error;
        }
        for (const char* address : {"2001:db8:1::2/64", "fe80::2/64"}) {
            ASSERT_TRUE(testing::enableQuietIpv6(pair->far(), address, &error)) << error;
        }
        scope = std::make_unique<NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(scope->entered()) << scope->error();
        farEnd = FrameTool::open(pair->far(), &error);
        ASSERT_NE(farEnd, nullptr) << error;
    }
    _ADAPTER_INTERFACE record(std::uint32_t type, unsigned char pppoe) {
        _ADAPTER_INTERFACE r{};
        std::snprintf(r.name, sizeof r.name, "veth-near");
        r.type = type;
        r.pppoe = pppoe;
        r.gatewayMacValid = 1;
        std::memcpy(r.gatewayMac, kOtherHost.data(), 6);
        return r;
    }

    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NamespaceScope> scope;
    std::unique_ptr<FrameTool> farEnd;
};

std::string ipv6Text(const unsigned char* address) {
    char text[kIpv6TextRoom];
    formatIpv6(address, text);
    return text;
}

TEST_F(AdapterIpv6OnVeth, TheRoutersMacIsSolicitedFromTheAddressOfItsScopeAndAPPPoELinkTakesItsConcentrator) {
    struct Case {
        const char* what;
        const char* router;  // the default route's next hop
        std::uint32_t type;
        unsigned char pppoe;
        bool macValid;
        std::vector<unsigned char> mac;
        const char* solicitedFrom;  // null: no solicitation
    };
    const std::vector<unsigned char> far = bytesOf(pair->far().mac);
    const Case cases[] = {
        {"a global router", "2001:db8:1::2", 6, 0, true, far, "2001:db8:1::1"},
        {"a link-local router", "fe80::2", 6, 0, true, far, "fe80::1"},
        {"a PPPoE link", "2001:db8:1::2", 6, 1, true, bytesOf(kOtherHost), nullptr},
        {"not Ethernet", "2001:db8:1::2", 23, 0, false, std::vector<unsigned char>(6, 0), nullptr},
        {"no router", nullptr, 6, 0, false, std::vector<unsigned char>(6, 0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testing::runIp({"-6", "route", "flush", "::/0"}));
        ASSERT_TRUE(testing::runIp({"-6", "neigh", "flush", "dev", "veth-near", "nud", "all"}));
        if (c.router != nullptr) {
            ASSERT_TRUE(testing::runIp({"-6", "route", "add", "default", "via", c.router, "dev", "veth-near"}));
        }
        farEnd->drain();
        AdapterIpv6 ipv6;
        std::memset(static_cast<void*>(&ipv6), 0xEE, sizeof ipv6);
        queryAdapterIpv6(record(c.type, c.pppoe), &ipv6);
        std::vector<std::string> addresses;
        for (int i = 0; i < ipv6.link.addressCount; ++i) addresses.push_back(ipv6Text(ipv6.link.addresses[i]));
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ(addresses, (std::vector<std::string>{"2001:db8:1::1", "fe80::1"}));
        EXPECT_EQ(ipv6.link.hasRouter, c.router != nullptr);
        if (c.router != nullptr) {
            EXPECT_EQ(ipv6Text(ipv6.link.router), c.router);
        }
        EXPECT_EQ(ipv6.routerMacValid, c.macValid);
        EXPECT_EQ(bytesOf(ipv6.routerMac, 6), c.mac);
        auto solicitation = farEnd->capture(std::chrono::milliseconds(c.solicitedFrom ? 500 : 50), [](const Frame& f) {
            return f.size() >= 78 && f[12] == 0x86 && f[13] == 0xDD && f[54] == 135;
        });
        ASSERT_EQ(solicitation.has_value(), c.solicitedFrom != nullptr);
        if (solicitation) {
            EXPECT_EQ(ipv6Text(solicitation->data() + 22), c.solicitedFrom);
        }
    }
}

// The exact comparison also shows that nothing else is printed with the refusal.
TEST(QueryAdapterMac, ANullAdapterIsRefusedWithItsLine) {
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    CaptureStdout();
    EXPECT_FALSE(queryAdapterMac(nullptr, mac));
    EXPECT_EQ(GetCapturedStdout(), "adapter is null. returning.\n");
}

}  // namespace
}  // namespace tarvonio
