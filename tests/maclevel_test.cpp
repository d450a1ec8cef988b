// The MAC-level stack's own operations on a veth pair between two namespaces
// of the test's own, with the driver service started from a temporary agent
// directory: the send stamp, the checksum refresh, the frames that a read
// delivers with their kernel receive times, and close as the cancellation of
// a waiting read. The Java entries are tested end to end from Java.
#include "maclevel/mac_level_network_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_tool.h"
#include "net/frames.h"
#include "net/veth_pair.h"
#include "packet/checksum.h"
#include "stack/clocks.h"
#include "support/driver_tree.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::Frame;
using testing::FrameTool;
using testing::NamespaceScope;
using testing::VethPair;

// Runs a MacLevelNetworkStack on a veth pair and checks the bytes it sends, the frames and times
// it reads back, and how closing ends a read. The fixture opens the stack at the near end, inside
// that end's namespace, and keeps a frame tool on the far end. Tests build whole Ethernet frames,
// send them directly or as a schedule, and look for the answer or the sent frame itself with
// readUntil, which loops over receiveOne. Sends and reads use the session taken in SetUp after a
// successful init.
constexpr int kStampAt = 14 + 20 + 8;  // the ICMP payload of an echo request frame

// Each test gets a pair, a driver tree and an opened stack of its own. The parts depend on each
// other, so SetUp builds them in order and TearDown undoes them in reverse.
class MacLevelStackOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        pair = VethPair::create(&error);
        ASSERT_NE(pair, nullptr) << "refusing to run: " << error;
        // A socket belongs to the namespace its thread is in when it is created, so the namespace
        // must be entered before the stack opens.
        scope = std::make_unique<NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(scope->entered()) << scope->error();
        tree = std::make_unique<testing::DriverTree>();
        // init looks for the driver file, so it must be in place by then.
        tree->placeDriver("resources/tarvopacket.sys");
        farEnd = FrameTool::open(pair->far(), &error);
        ASSERT_NE(farEnd, nullptr) << error;
        stack.headerBuilderRef = &builder;
        CaptureStdout();
        ASSERT_TRUE(stack.beginOpening());
        bool opened = stack.init(nullptr, 0);
        // The output is fetched before the result is asserted, so that a failed init can show what
        // it logged.
        initOutput = GetCapturedStdout();
        ASSERT_TRUE(opened) << initOutput;
        session = stack.useSession();
    }
    // GoogleTest calls this even when SetUp failed part way, so a pointer may still be null here;
    // reset accepts that. After the close test the stack is already closed, so close must bear a
    // second call.
    void TearDown() override {
        session.reset();
        CaptureStdout();
        stack.close();
        GetCapturedStdout();
        farEnd.reset();
        tree.reset();
        scope.reset();
        pair.reset();
    }

    // The frame has 14 + 20 + 8 + 16 = 58 bytes, and the first 8 payload bytes make room for the
    // stamp. The sequence number tells one request's reply from another's.
    Frame echoRequest(std::uint16_t sequence) {
        Frame frame = testing::icmpEchoFrame(pair->near(), pair->far(), 0x7A11, sequence, testing::patternBytes(16));
        return frame;
    }
    // Reads until a frame that accept takes, or the time is up; the frame's
    // bytes and its receive times.
    struct Received {
        Frame frame;
        std::int64_t millis = 0, micros = 0;
    };
    // Frames that accept turns down are dropped, not kept for a later call. When time runs out the
    // result has an empty frame, which callers must check.
    Received readUntil(const std::function<bool(const Frame&)>& accept, int timeoutMillis = 2000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
        while (std::chrono::steady_clock::now() < end) {
            unsigned char packet[kReceiveBufferSize];
            Received got;
            // Each read waits at most 200 ms, so the deadline is looked at regularly and overrun
            // by about one read at most.
            int length = stack.receiveOne(*session, timeval{0, 200000}, packet, &got.millis, &got.micros);
            if (length <= 0) continue;
            got.frame.assign(packet, packet + length);
            if (accept(got.frame)) return got;
        }
        return {};
    }

    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NamespaceScope> scope;
    std::unique_ptr<testing::DriverTree> tree;
    std::unique_ptr<FrameTool> farEnd;
    HeaderBuilder builder;
    MacLevelNetworkStack stack;
    SessionRef session;
    std::string initOutput;
};

// With a 20-byte IP header, byte 12 starts the EtherType, byte 23 is the IP protocol (1 for ICMP)
// and byte 34 is the ICMP type (0 for a reply). The size check comes first so that these bytes
// exist.
bool isEchoReply(const Frame& frame) { return frame.size() >= 42 && frame[12] == 0x08 && frame[23] == 1 && frame[34] == 0; }

TEST_F(MacLevelStackOnVeth, InitChoosesTheVethAndLearnsTheGatewayByArp) {
    unsigned char mac[6];
    stack.sourceMacOf(mac);
    EXPECT_EQ(std::memcmp(mac, pair->near().mac.data(), 6), 0);
    // The far end plays the gateway, so its address must be the destination of outgoing frames.
    stack.destMacOf(mac);
    EXPECT_EQ(std::memcmp(mac, pair->far().mac.data(), 6), 0);
    EXPECT_FALSE(stack.isPPPoE());
    // Without PPPoE the IP packet starts right after the 14-byte Ethernet header.
    EXPECT_EQ(builder.linkOffset(), 14);
    EXPECT_NE(initOutput.find("Found tarvopacket.sys in"), std::string::npos) << initOutput;
}

TEST_F(MacLevelStackOnVeth, AStampedEchoRequestIsAnsweredWithItsStampAndTimesFromTheKernel) {
    // Flag 0 asks for the checksums to be refreshed after stamping, and -1 leaves them as they
    // were.
    for (std::int32_t checksumFlag : {0, -1}) {
        SCOPED_TRACE(checksumFlag);
        Frame request = echoRequest(checksumFlag == 0 ? 1 : 2);
        // sendPacket writes the stamp into the buffer it is given, so the original is kept for
        // comparison.
        Frame sent = request;
        std::int64_t before = JavaTimeNanos();
        EXPECT_EQ(stack.sendPacket(*session, sent.data(), static_cast<std::int32_t>(sent.size()), kStampAt,
                                   checksumFlag),
                  0);
        std::uint64_t stamp = 0;
        // The stamp is big-endian, with its highest byte at offset 42.
        for (int i = 0; i < 8; ++i) stamp = stamp << 8 | sent[kStampAt + i];
        EXPECT_GE(static_cast<std::int64_t>(stamp), before);
        EXPECT_LE(static_cast<std::int64_t>(stamp), JavaTimeNanos());
        // Only the stamp, and with a checksum flag the checksums, changed.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            bool stampByte = i >= kStampAt && i < kStampAt + 8;
            // Bytes 24 and 25 hold the IP header checksum (14 + 10), and 36 and 37 the ICMP
            // checksum (14 + 20 + 2).
            bool checksumByte = i == 24 || i == 25 || i == 36 || i == 37;
            if (!stampByte && !(checksumFlag == 0 && checksumByte)) {
                EXPECT_EQ(sent[i], request[i]) << "byte " << i;
            }
        }
        Received reply = readUntil(isEchoReply, 800);
        // The stamp changed the payload but not the checksum, so the far end discards the request.
        if (checksumFlag == -1) {
            EXPECT_TRUE(reply.frame.empty()) << "a stale ICMP checksum gets no answer";
            continue;
        }
        ASSERT_FALSE(reply.frame.empty());
        EXPECT_EQ(std::memcmp(reply.frame.data() + kStampAt, sent.data() + kStampAt, 8), 0) << "stamp echoed intact";
        // The receive time is compared directly with the stamp, so both must come from one clock
        // in one unit.
        EXPECT_GE(reply.micros, static_cast<std::int64_t>(stamp));
        EXPECT_LT(reply.micros - static_cast<std::int64_t>(stamp), 100000);
        EXPECT_NEAR(static_cast<double>(reply.millis), static_cast<double>(wallClockMillis()), 2000.0);
    }
}

TEST_F(MacLevelStackOnVeth, TheChecksumRefreshAfterTheStampTouchesOnlyPlainIPv4AndIPv6) {
    const Frame request = echoRequest(4);
    const Frame ip(request.begin() + 14, request.end());  // 20 + 8 + 16 bytes
    // An ICMPv6 echo request, 40 + 8 + 16 bytes, its checksum filled.
    Frame ip6(40 + 8 + 16, 0);
    const unsigned char from[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char to[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    buildIpv6Header(ip6.data(), from, to, 64, 0, 58, 0, 8 + 16);
    buildIcmpv6EchoHeader(ip6.data() + 40, 128, 0x7A11, 4);
    fillChecksums(ip6.data(), static_cast<std::uint32_t>(ip6.size()));
    Frame cutIp6(ip6.begin(), ip6.begin() + 39);
    auto withVersionIhl = [&](std::uint8_t versionIhl) {
        Frame changed = ip;
        changed[0] = versionIhl;
        return changed;
    };
    auto ethernet = [&](std::uint16_t etherType, const Frame& payload) {
        return testing::ethernetFrame(pair->far().mac, pair->near().mac, etherType, payload);
    };
    // Session 0x1234; the PPPoE length counts the PPP protocol field.
    auto pppoe = [&](std::uint16_t etherType, std::uint16_t pppProtocol, const Frame& payload) {
        const std::size_t length = payload.size() + 2;
        Frame session(8 + payload.size());
        const std::uint8_t header[8] = {0x11, 0x00, 0x12, 0x34, static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(pppProtocol >> 8),
                                        static_cast<std::uint8_t>(pppProtocol)};
        std::memcpy(session.data(), header, sizeof header);
        std::memcpy(session.data() + 8, payload.data(), payload.size());
        return ethernet(etherType, session);
    };
    struct Case {
        const char* name;
        Frame frame;
        std::uint32_t ipOffset;  // 0: every byte but the stamp stays
    };
    const Case cases[] = {
        {"IPv4", ethernet(0x0800, ip), 14},
        {"IPv4 in a PPPoE session", pppoe(0x8864, 0x0021, ip), 22},
        {"LCP in a PPPoE session", pppoe(0x8864, 0xC021, ip), 0},
        {"IPv4 in a PPPoE session as PPP IPv6", pppoe(0x8864, 0x0057, ip), 0},
        {"PPPoE discovery", pppoe(0x8863, 0x0021, ip), 0},
        {"ARP", ethernet(0x0806, ip), 0},
        {"version 6 behind EtherType IPv4", ethernet(0x0800, withVersionIhl(0x65)), 0},
        {"IHL 4", ethernet(0x0800, withVersionIhl(0x44)), 0},
        {"IHL 15, longer than the frame", ethernet(0x0800, withVersionIhl(0x4F)), 0},
        {"IHL 6 in a PPPoE session", pppoe(0x8864, 0x0021, withVersionIhl(0x46)), 22},
        {"IPv6", ethernet(0x86DD, ip6), 14},
        {"IPv6 in a PPPoE session", pppoe(0x8864, 0x0057, ip6), 22},
        {"IPv6 behind EtherType IPv4", ethernet(0x0800, ip6), 0},
        {"IPv6 in a PPPoE session as PPP IPv4", pppoe(0x8864, 0x0021, ip6), 0},
        {"IPv4 behind EtherType IPv6", ethernet(0x86DD, ip), 0},
        {"IPv6 in LCP", pppoe(0x8864, 0xC021, ip6), 0},
        {"an IPv6 header cut to 39 bytes", ethernet(0x86DD, cutIp6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame sent = c.frame;
        // The stamp in the ICMP payload, wherever the IP packet starts.
        const std::size_t stampAt = sent.size() - 16;
        ASSERT_EQ(stack.sendPacket(*session, sent.data(), static_cast<std::int32_t>(sent.size()),
                                   static_cast<std::int32_t>(stampAt), 0),
                  0);
        if (c.ipOffset == 0) {
            for (std::size_t i = 0; i < sent.size(); ++i) {
                const bool stampByte = i >= stampAt && i < stampAt + 8;
                EXPECT_EQ(sent[i], stampByte ? sent[i] : c.frame[i]) << "byte " << i;
            }
            continue;
        }
        Frame refilled = sent;
        fillChecksums(refilled.data() + c.ipOffset, static_cast<std::uint32_t>(refilled.size() - c.ipOffset));
        EXPECT_EQ(refilled, sent) << "the checksums cover the stamp";
        EXPECT_NE(std::memcmp(sent.data() + stampAt, c.frame.data() + stampAt, 8), 0);
    }
}

TEST_F(MacLevelStackOnVeth, TheFramesItSendsAreCapturedTooWithTheirKernelStamp) {
    Frame request = echoRequest(3);
    std::int64_t before = JavaTimeNanos();
    // The two -1 arguments turn off stamp and checksum refresh, so the captured frame can be
    // compared with the request byte for byte.
    ASSERT_EQ(stack.sendPacket(*session, request.data(), static_cast<std::int32_t>(request.size()), -1, -1), 0);
    Received own = readUntil([&](const Frame& f) { return f == request; }, 800);
    ASSERT_EQ(own.frame, request) << "the request as it went on the wire";
    EXPECT_GE(own.micros, before);
    EXPECT_LT(own.micros - before, 100000);
}

TEST_F(MacLevelStackOnVeth, AFullSizeFrameArrivesWholeAndAFailedWriteIsReported) {
    Frame big = testing::ethernetFrame(pair->near().mac, pair->far().mac, testing::kExperimentalEtherType,
                                       testing::patternBytes(1500, 7));
    ASSERT_EQ(big.size(), 1514u);
    std::thread sender([&] {
        // The delay lets the read start waiting before the frame arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        farEnd->send(big);
    });
    Received got = readUntil([](const Frame& f) { return f.size() > 1000; });
    sender.join();
    EXPECT_EQ(got.frame, big);

    // A frame of 1600 bytes is beyond the 1514 of a full Ethernet frame and is refused; 87 is
    // ERROR_INVALID_PARAMETER.
    Frame tooLong(1600, 0);
    CaptureStdout();
    EXPECT_EQ(stack.transmit(*session, tooLong.data(), static_cast<std::int32_t>(tooLong.size())), -1);
    EXPECT_EQ(GetCapturedStdout(), "send failed with error: 87\n");
}

TEST_F(MacLevelStackOnVeth, TransmitTimesFollowEachStampAndPrecedeItsReplyAlsoAfterARefusedWrite) {
    auto sequenceOf = [](const Frame& frame) { return frame[40] << 8 | frame[41]; };
    std::vector<int> sequences;
    for (std::uint16_t i = 0; i < 6; ++i) {
        Frame request = echoRequest(static_cast<std::uint16_t>(20 + i));
        sequences.push_back(sequenceOf(request));
        ASSERT_TRUE(stack.registerPacket(i, request.data(), static_cast<std::int32_t>(request.size()), kStampAt, 0));
        if (i == 2) {
            // Refused by the driver: its number is used up all the same.
            Frame tooLong(1600, 0);
            ASSERT_TRUE(stack.registerPacket(i, tooLong.data(), 1600, -1, -1));
            sequences.push_back(-1);
        }
    }
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> sendTimes(batch.size());
    std::vector<std::int64_t> transmitTimes(batch.size());
    CaptureStdout();
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{transmitTimes.data()});
    GetCapturedStdout();
    std::map<int, Received> replies;
    while (replies.size() < 6) {
        Received reply = readUntil(isEchoReply, 800);
        if (reply.frame.empty()) break;
        replies[sequenceOf(reply.frame)] = reply;
    }
    ASSERT_EQ(replies.size(), 6u);
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        if (sequences[i] < 0) {
            EXPECT_EQ(transmitTimes[i], -1);
            continue;
        }
        const Received& reply = replies[sequences[i]];
        std::int64_t stamp = 0;
        for (int b = 0; b < 8; ++b) stamp = stamp << 8 | reply.frame[kStampAt + b];
        EXPECT_GE(transmitTimes[i], stamp - 2);
        EXPECT_LE(transmitTimes[i], reply.micros);
    }
}

TEST_F(MacLevelStackOnVeth, CloseWakesAReadWaitingWithoutLimit) {
    std::thread closer([&] {
        // Gives the read time to start waiting, so that close has something to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CaptureStdout();
        stack.close();
        GetCapturedStdout();
    });
    auto start = std::chrono::steady_clock::now();
    unsigned char packet[kReceiveBufferSize];
    std::int64_t millis = 0;
    std::int64_t micros = 0;
    // The limit is an hour, so a return within two seconds comes from the close or a frame, not
    // the timeout. The result is ignored.
    stack.receiveOne(*session, timeval{3600, 0}, packet, &millis, &micros);
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The session reference is still held here, so the closed session can be asked for its state.
    EXPECT_TRUE((*session).isClosed());
}

}  // namespace
}  // namespace tarvonio
