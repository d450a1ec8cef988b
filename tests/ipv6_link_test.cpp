// The IPv6 side of an adapter on Linux (src/platform/posix/ipv6_link.cpp):
// its addresses and default router, and the router's MAC from the neighbour
// table or a Neighbor Solicitation, on a veth pair between two namespaces of
// the test's own with IPv6 on both ends (2001:db8:1::/64, no duplicate
// address detection), the far end played by its kernel or by the frame tool;
// and the pure readers beneath: the solicitation, the advertisement's trust
// rule and the IPv6 routing table's text.
#include "platform/ipv6_link.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_tool.h"
#include "net/frames.h"
#include "net/veth_pair.h"
#include "platform/ipv6_text.h"
#include "platform/posix/neighbour_advert.h"
#include "platform/posix/route_table.h"
#include "support/reference_checksum.h"

namespace tarvonio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Frame;
using testing::FrameTool;
using testing::MacAddress;
using testing::NamespaceScope;
using testing::VethPair;
using Address = std::array<unsigned char, 16>;

Address v6(const char* text) {
    Address address{};
    EXPECT_TRUE(parseIpv6(text, address.data())) << text;
    return address;
}

std::string textOf(const unsigned char* address) {
    char text[kIpv6TextRoom];
    formatIpv6(address, text);
    return text;
}

std::vector<unsigned char> bytesOf(const unsigned char* data, std::size_t size) { return {data, data + size}; }
std::vector<unsigned char> bytesOf(const MacAddress& mac) { return {mac.begin(), mac.end()}; }

const MacAddress kOwn = {0x02, 0x74, 0x76, 0x00, 0x00, 0x01};
const MacAddress kRouterMac = {0x02, 0x74, 0x76, 0x00, 0x00, 0x55};

// An advertisement as a test wants it: by default the router's right answer
// to a solicitation from asker, to the adapter kOwn.
struct Advertisement {
    MacAddress ethernetDestination = kOwn;
    MacAddress ethernetSource = kRouterMac;
    std::uint16_t etherType = 0x86DD;
    Address source = v6("2001:db8:1::5");
    Address destination = v6("2001:db8:1::1");
    std::uint8_t nextHeader = 58;
    std::uint8_t hopLimit = 255;
    std::uint8_t type = 136;
    std::uint8_t code = 0;
    std::uint8_t flags = 0x60;  // solicited, override
    Address target = v6("2001:db8:1::5");
    Frame options;  // by default the target link-layer address, ethernetSource
    bool defaultOptions = true;
    bool damageChecksum = false;
    int payloadLengthChange = 0;
    std::size_t padding = 0;
};

Frame linkAddressOption(std::uint8_t type, const MacAddress& mac) {
    Frame option = {type, 1};
    option.insert(option.end(), mac.begin(), mac.end());
    return option;
}

Frame frameOf(const Advertisement& a) {
    Frame message = {a.type, a.code, 0, 0, a.flags, 0, 0, 0};
    message.insert(message.end(), a.target.begin(), a.target.end());
    const Frame options = a.defaultOptions ? linkAddressOption(2, a.ethernetSource) : a.options;
    message.insert(message.end(), options.begin(), options.end());
    reference_checksum::Bytes packet(40, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<unsigned char>(message.size() >> 8);
    packet[5] = static_cast<unsigned char>(message.size());
    packet[6] = 58;
    packet[7] = a.hopLimit;
    std::memcpy(&packet[8], a.source.data(), 16);
    std::memcpy(&packet[24], a.destination.data(), 16);
    packet.insert(packet.end(), message.begin(), message.end());
    reference_checksum::referenceFillIpv6(packet);
    if (a.damageChecksum) packet[40 + 3] ^= 0x01;
    packet[6] = a.nextHeader;
    const int payload = static_cast<int>(message.size()) + a.payloadLengthChange;
    packet[4] = static_cast<unsigned char>(payload >> 8);
    packet[5] = static_cast<unsigned char>(payload);
    packet.insert(packet.end(), a.padding, 0);
    return testing::ethernetFrame(a.ethernetDestination, a.ethernetSource, a.etherType,
                                  Frame(packet.begin(), packet.end()));
}

TEST(NeighbourSolicitation, GoesToTheTargetsSolicitedNodeGroupWithTheAskersLinkAddress) {
    const Address source = v6("2001:db8:1::1");
    const Address target = v6("2001:db8:1::ab:cdef");
    unsigned char frame[neighbour_advert::kSolicitationLength];
    neighbour_advert::buildSolicitation(kOwn.data(), source.data(), target.data(), frame);
    const Address group = v6("ff02::1:ffab:cdef");
    EXPECT_EQ(bytesOf(frame, 6), (std::vector<unsigned char>{0x33, 0x33, 0xFF, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(bytesOf(frame + 6, 6), bytesOf(kOwn));
    EXPECT_EQ(bytesOf(frame + 12, 2), (std::vector<unsigned char>{0x86, 0xDD}));
    EXPECT_EQ(bytesOf(frame + 14, 8), (std::vector<unsigned char>{0x60, 0, 0, 0, 0, 32, 58, 255}));
    EXPECT_EQ(textOf(frame + 22), "2001:db8:1::1");
    EXPECT_EQ(textOf(frame + 38), textOf(group.data()));
    EXPECT_EQ(bytesOf(frame + 54, 2), (std::vector<unsigned char>{135, 0}));
    EXPECT_EQ(bytesOf(frame + 58, 4), std::vector<unsigned char>(4, 0)) << "reserved";
    EXPECT_EQ(textOf(frame + 62), "2001:db8:1::ab:cdef");
    EXPECT_EQ(bytesOf(frame + 78, 2), (std::vector<unsigned char>{1, 1})) << "source link-layer address, 8 bytes";
    EXPECT_EQ(bytesOf(frame + 80, 6), bytesOf(kOwn));
    reference_checksum::Bytes packet(frame + 14, frame + sizeof frame);
    const reference_checksum::Bytes asSent = packet;
    packet[42] = packet[43] = 0;
    reference_checksum::referenceFillIpv6(packet);
    EXPECT_EQ(packet, asSent) << "its checksum is the reference's";
}

TEST(NeighbourAdvertisement, OnlyTheRoutersSolicitedAnswerToTheAdapterIsBelieved) {
    const Address asker = v6("2001:db8:1::1");
    const Address router = v6("2001:db8:1::5");
    const MacAddress other = {0x02, 0x74, 0x76, 0x00, 0x00, 0x66};
    const MacAddress group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    struct Case {
        const char* what;
        Advertisement advertisement;
        bool believed;
    };
    auto with = [](auto change) {
        Advertisement a;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"the router's answer", Advertisement{}, true},
        {"padded to the Ethernet minimum and beyond", with([](Advertisement& a) { a.padding = 30; }), true},
        {"its option after another", with([&](Advertisement& a) {
             a.defaultOptions = false;
             a.options = {14, 1, 1, 2, 3, 4, 5, 6};  // a nonce
             Frame target = linkAddressOption(2, a.ethernetSource);
             a.options.insert(a.options.end(), target.begin(), target.end());
         }),
         true},
        {"without the override flag", with([](Advertisement& a) { a.flags = 0x40; }), true},
        {"a wrong target", with([](Advertisement& a) { a.target = v6("2001:db8:1::6"); }), false},
        {"to another station's MAC", with([&](Advertisement& a) { a.ethernetDestination = other; }), false},
        {"to a group MAC", with([&](Advertisement& a) { a.ethernetDestination = group; }), false},
        {"to another address", with([](Advertisement& a) { a.destination = v6("2001:db8:1::9"); }), false},
        {"to all nodes, unsolicited", with([](Advertisement& a) {
             a.ethernetDestination = {0x33, 0x33, 0, 0, 0, 1};
             a.destination = v6("ff02::1");
             a.flags = 0x20;
         }),
         false},
        {"from another address, for the router", with([](Advertisement& a) { a.source = v6("2001:db8:1::7"); }),
         false},
        {"from another station's MAC, naming the router's",
         with([&](Advertisement& a) {
             a.defaultOptions = false;
             a.options = linkAddressOption(2, kRouterMac);
             a.ethernetSource = other;
         }),
         false},
        {"from beyond the link (hop limit 254)", with([](Advertisement& a) { a.hopLimit = 254; }), false},
        {"not solicited", with([](Advertisement& a) { a.flags = 0x20; }), false},
        {"a solicitation", with([](Advertisement& a) { a.type = 135; }), false},
        {"code 1", with([](Advertisement& a) { a.code = 1; }), false},
        {"a damaged checksum", with([](Advertisement& a) { a.damageChecksum = true; }), false},
        {"no target link-layer address", with([](Advertisement& a) {
             a.defaultOptions = false;
             a.options = linkAddressOption(1, kRouterMac);
         }),
         false},
        {"no options at all", with([](Advertisement& a) { a.defaultOptions = false; }), false},
        {"a group link-layer address", with([&](Advertisement& a) {
             a.defaultOptions = false;
             a.options = linkAddressOption(2, group);
             a.ethernetSource = group;
         }),
         false},
        {"an all-zero link-layer address", with([](Advertisement& a) {
             a.defaultOptions = false;
             a.options = linkAddressOption(2, MacAddress{});
             a.ethernetSource = MacAddress{};
         }),
         false},
        {"an option of length 0", with([](Advertisement& a) {
             a.defaultOptions = false;
             a.options = {2, 0, 2, 0x74, 0x76, 0, 0, 0x55};
         }),
         false},
        {"an option past the payload", with([](Advertisement& a) {
             a.defaultOptions = false;
             a.options = {2, 2, 2, 0x74, 0x76, 0, 0, 0x55};
         }),
         false},
        {"a payload length past the frame", with([](Advertisement& a) { a.payloadLengthChange = 1; }), false},
        {"a payload length that cuts the option", with([](Advertisement& a) { a.payloadLengthChange = -8; }), false},
        {"behind an extension header", with([](Advertisement& a) { a.nextHeader = 0; }), false},
        {"EtherType IPv4", with([](Advertisement& a) { a.etherType = 0x0800; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame frame = frameOf(c.advertisement);
        // An exact-size heap copy, so that any read past the frame is caught.
        std::vector<unsigned char> exact(frame.begin(), frame.end());
        unsigned char mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const bool believed = neighbour_advert::advertisedMac(exact.data(), exact.size(), kOwn.data(), asker.data(),
                                                              router.data(), mac);
        EXPECT_EQ(believed, c.believed);
        EXPECT_EQ(bytesOf(mac, 6), believed ? bytesOf(kRouterMac) : std::vector<unsigned char>(6, 0xEE));
    }
    const Frame whole = frameOf(Advertisement{});
    unsigned char mac[6];
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        std::vector<unsigned char> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(neighbour_advert::advertisedMac(exact.data(), exact.size(), kOwn.data(), asker.data(),
                                                     router.data(), mac))
            << "cut to " << cut << " bytes";
    }
}

TEST(Ipv6RouteTable, TheRouterIsTheNextHopOfTheInterfacesUpDefaultRouteOfTheLowestMetric) {
    const std::string none(32, '0');
    auto line = [&](const std::string& destination, const char* prefix, const char* sourcePrefix,
                    const std::string& nextHop, const char* metric, const char* flags, const char* device) {
        return destination + " " + prefix + " " + none + " " + sourcePrefix + " " + nextHop + " " + metric +
               " 00000001 00000000 " + flags + " " + device + "\n";
    };
    const std::string router1 = "20010db8000100000000000000000002";
    const std::string router2 = "fe800000000000000000000000000001";
    const std::string subnet = "20010db8000100000000000000000000";
    struct Case {
        const char* what;
        std::string table;
        const char* expected;  // null: none
    };
    const Case cases[] = {
        {"one", line(none, "00", "00", router1, "00000400", "00000003", "      a0"), "2001:db8:1::2"},
        {"empty", "", nullptr},
        {"another interface", line(none, "00", "00", router1, "00000400", "00000003", "     a00"), nullptr},
        {"not up", line(none, "00", "00", router1, "00000400", "00000002", "a0"), nullptr},
        {"no gateway flag", line(none, "00", "00", router1, "00000400", "00000001", "a0"), nullptr},
        {"no next hop", line(none, "00", "00", none, "00000400", "00000003", "a0"), nullptr},
        {"a subnet route", line(subnet, "40", "00", router1, "00000400", "00000003", "a0"), nullptr},
        {"from one source only", line(none, "00", "40", router1, "00000400", "00000003", "a0"), nullptr},
        {"the lowest metric, the first of equals",
         line(none, "00", "00", router1, "00000400", "00000003", "a0") +
             line(none, "00", "00", router2, "00000100", "00450003", "a0") +
             line(none, "00", "00", router1, "00000100", "00000003", "a0"),
         "fe80::1"},
        {"malformed lines are skipped",
         line(none, "00", "00", router1.substr(1), "00000001", "00000003", "a0") +
             line(none, "0", "00", router1, "00000001", "00000003", "a0") +
             line(none, "00", "00", router1, "0000000x", "00000003", "a0") + line(none, "00", "00", router1, "00000001",
                                                                                    "00000003", "a0 extra") +
             none + " 00 " + none + " 00 " + router1 + " 00000001\n" +
             line(none, "00", "00", router2, "00000500", "00000003", "a0"),
         "fe80::1"},
        {"without a final line end", [&] {
             std::string text = line(none, "00", "00", router2, "00000400", "00000003", "a0");
             text.pop_back();
             return text;
         }(),
         "fe80::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char router[16];
        std::memset(router, 0xEE, sizeof router);
        const bool found = route_table::defaultIpv6RouterIn(c.table, "a0", router);
        EXPECT_EQ(found, c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_EQ(textOf(router), c.expected);
        } else {
            EXPECT_EQ(bytesOf(router, 16), std::vector<unsigned char>(16, 0xEE)) << "left alone";
        }
    }
}

// Sees every solicitation this namespace sends (only a tap of every protocol
// sees what other packet sockets send).
class SolicitationWatch {
public:
    SolicitationWatch() : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))) {}
    ~SolicitationWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }
    bool sawFor(const Address& target) const {
        bool seen = false;
        unsigned char frame[2048];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        for (ssize_t got; (got = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0;
             length = sizeof from) {
            if (got >= 78 && from.sll_pkttype == PACKET_OUTGOING && frame[12] == 0x86 && frame[13] == 0xDD &&
                frame[20] == 58 && frame[54] == 135 &&
                std::memcmp(frame + 62, target.data(), 16) == 0) {
                seen = true;
            }
        }
        return seen;
    }

private:
    int fd_;
};

class Ipv6LinkOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        pair = VethPair::create(&error);
        ASSERT_NE(pair, nullptr) << "refusing to run: " << error;
        ASSERT_TRUE(testing::enableQuietIpv6(pair->near(), "2001:db8:1::1/64", &error)) << error;
        ASSERT_TRUE(testing::enableQuietIpv6(pair->far(), "2001:db8:1::2/64", &error)) << error;
        ASSERT_TRUE(testing::runIp({"-n", pair->near().netns, "-6", "route", "add", "default", "via", "2001:db8:1::2"}));
        scope = std::make_unique<NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(scope->entered()) << scope->error();
    }

    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NamespaceScope> scope;
};

TEST_F(Ipv6LinkOnVeth, FactsAreTheAdaptersAddressesAndItsDefaultRouter) {
    ASSERT_TRUE(testing::runIp({"-6", "addr", "add", "2001:db8:1::9/64", "dev", "veth-near", "nodad"}));
    Ipv6LinkFacts facts;
    ASSERT_TRUE(ipv6LinkFactsOf("veth-near", &facts));
    std::vector<std::string> addresses;
    for (int i = 0; i < facts.addressCount; ++i) addresses.push_back(textOf(facts.addresses[i]));
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"2001:db8:1::1", "2001:db8:1::9"})) << "no link-local one here";
    ASSERT_TRUE(facts.hasRouter);
    EXPECT_EQ(textOf(facts.router), "2001:db8:1::2");

    ASSERT_TRUE(testing::runIp({"-6", "route", "flush", "::/0"}));
    ASSERT_TRUE(ipv6LinkFactsOf("veth-near", &facts));
    EXPECT_FALSE(facts.hasRouter) << "lo's own default route (a refusal) is not veth-near's";
    EXPECT_EQ(facts.addressCount, 2);
    EXPECT_FALSE(ipv6LinkFactsOf("veth-none", &facts));
    EXPECT_EQ(facts.addressCount, 0);
}

TEST_F(Ipv6LinkOnVeth, ResolvesOnlyWhatAnAnswerOrAFreshEntryGives) {
    const std::vector<unsigned char> far = bytesOf(pair->far().mac);
    const std::vector<unsigned char> entered = {0x02, 0x00, 0x00, 0x00, 0x0c, 0x03};
    struct Case {
        const char* what;
        const char* neighbourEntry;  // added to a clean neighbour table first
        const char* target;
        bool withSource;
        bool resolved;
        std::vector<unsigned char> mac;
        bool asked;  // a solicitation for the target went out
    };
    const Case cases[] = {
        {"the far end's kernel answers", nullptr, "2001:db8:1::2", true, true, far, true},
        {"a static entry answers at once", "2001:db8:1::3 lladdr 02:00:00:00:0c:03 dev veth-near nud permanent",
         "2001:db8:1::3", true, true, entered, false},
        {"a stale entry is asked again", "2001:db8:1::2 lladdr 02:00:00:00:0c:03 dev veth-near nud stale",
         "2001:db8:1::2", true, true, far, true},
        {"without a source the table alone", nullptr, "2001:db8:1::2", false, false, {}, false},
        {"nobody holds the address", nullptr, "2001:db8:1::7", true, false, {}, true},
    };
    const Address source = v6("2001:db8:1::1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testing::runIp({"-6", "neigh", "flush", "dev", "veth-near", "nud", "all"}));
        if (c.neighbourEntry != nullptr) {
            std::vector<std::string> arguments = {"-6", "neigh", "replace"};
            std::string entry = c.neighbourEntry;
            for (std::size_t at = 0; at != std::string::npos;) {
                const std::size_t space = entry.find(' ', at);
                arguments.push_back(entry.substr(at, space == std::string::npos ? space : space - at));
                at = space == std::string::npos ? space : space + 1;
            }
            ASSERT_TRUE(testing::runIp(arguments));
        }
        SolicitationWatch watch;
        ASSERT_TRUE(watch.ready());
        const Address target = v6(c.target);
        unsigned char mac[6];
        std::memset(mac, 0x5A, sizeof mac);
        const Clock::time_point start = Clock::now();
        const bool resolved = resolveIpv6Neighbour("veth-near", target.data(), c.withSource ? source.data() : nullptr, mac);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(resolved, c.resolved);
        EXPECT_EQ(bytesOf(mac, 6), c.resolved ? c.mac : std::vector<unsigned char>(6, 0x5A));
        EXPECT_EQ(watch.sawFor(target), c.asked);
        if (!c.asked) {
            EXPECT_LT(took, milliseconds(500));
        }
        if (c.asked && !c.resolved) {
            EXPECT_GE(took, milliseconds(900));
            EXPECT_LT(took, milliseconds(3000));
        }
    }
    unsigned char mac[6];
    const Address router = v6("2001:db8:1::2");
    EXPECT_FALSE(resolveIpv6Neighbour("veth-none", router.data(), source.data(), mac));
    EXPECT_FALSE(resolveIpv6Neighbour("lo", router.data(), source.data(), mac)) << "no Ethernet, no solicitation";
}

// The frame tool plays a router at 2001:db8:1::5, an address the far end's
// kernel does not hold: to each solicitation for it, it answers with every
// advertisement of the list in turn.
class AnsweringRouter {
public:
    AnsweringRouter(FrameTool* tool, std::vector<Frame> answers) : tool_(tool), answers_(std::move(answers)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto solicitation = tool_->capture(milliseconds(50), [](const Frame& frame) {
                    return frame.size() >= 78 && frame[12] == 0x86 && frame[13] == 0xDD && frame[54] == 135 &&
                           frame[77] == 0x05;
                });
                if (!solicitation) continue;
                ++solicitations_;
                for (const Frame& answer : answers_) tool_->send(answer);
            }
        });
    }
    ~AnsweringRouter() {
        stop_ = true;
        thread_.join();
    }
    int solicitations() const { return solicitations_; }

private:
    FrameTool* tool_;
    std::vector<Frame> answers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> solicitations_{0};
    std::thread thread_;
};

TEST_F(Ipv6LinkOnVeth, ForgedAdvertisementsAreRefusedAndTheRoutersAnswerTaken) {
    std::string error;
    std::unique_ptr<FrameTool> tool = FrameTool::open(pair->far(), &error);
    ASSERT_NE(tool, nullptr) << error;
    const MacAddress near = pair->near().mac;
    // Each forgery names a MAC of its own, so that one taken would show.
    auto forged = [&](std::uint8_t mark, auto change) {
        Advertisement a;
        a.ethernetDestination = near;
        a.ethernetSource = {0x02, 0x74, 0x76, 0x00, 0x0F, mark};
        change(a);
        return frameOf(a);
    };
    const std::vector<Frame> forgeries = {
        forged(1, [](Advertisement& a) { a.target = v6("2001:db8:1::6"); }),
        forged(2, [](Advertisement& a) { a.destination = v6("2001:db8:1::9"); }),
        forged(3, [](Advertisement& a) { a.ethernetDestination = {0x02, 0x74, 0x76, 0x00, 0x00, 0x66}; }),
        forged(4, [](Advertisement& a) { a.source = v6("2001:db8:1::2"); }),
        forged(5, [](Advertisement& a) {
            a.defaultOptions = false;
            a.options = linkAddressOption(2, {0x02, 0x74, 0x76, 0x00, 0x0F, 0x55});
        }),
        forged(6, [](Advertisement& a) { a.hopLimit = 64; }),
    };
    const Address router = v6("2001:db8:1::5");
    const Address source = v6("2001:db8:1::1");
    unsigned char mac[6] = {};
    {
        AnsweringRouter answering(tool.get(), forgeries);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(resolveIpv6Neighbour("veth-near", router.data(), source.data(), mac));
        EXPECT_GE(Clock::now() - start, milliseconds(900));
        EXPECT_GE(answering.solicitations(), 1);
    }
    std::vector<Frame> withTheAnswer = forgeries;
    Advertisement genuine;
    genuine.ethernetDestination = near;
    withTheAnswer.push_back(frameOf(genuine));
    AnsweringRouter answering(tool.get(), withTheAnswer);
    ASSERT_TRUE(resolveIpv6Neighbour("veth-near", router.data(), source.data(), mac));
    EXPECT_EQ(bytesOf(mac, 6), bytesOf(kRouterMac));
}

}  // namespace
}  // namespace tarvonio
