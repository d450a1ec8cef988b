// UnprivilegedNetworkStack of the DLL under Wine, in the group's own network
// namespace: IcmpSendEcho2 to 127.0.0.1, each reply written behind the IPv4
// header the library puts in front, with the identifier the stack reports and
// the send stamp echoed; batches, a timed send; a router's reply, Time
// Exceeded and Network Unreachable (Wine 8 tells both statuses, with the
// router's address); and what the system lacks (Wine 8 makes no ICMPv6
// handle, and Windows tells no transmit stamps).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "suite.h"

namespace {

using jnihost::Object;
using windows_suite::HostTest;
using windows_suite::kInitializationException;

constexpr const char* kStackClass = "tarvo/measurements/nio/UnprivilegedNetworkStack";
constexpr jint kStampOffset = 28;
// How far before its send time a stamp may be read: room for a slow machine.
constexpr std::uint32_t kStampLeadMicros = 15000;
Object* const kNull = nullptr;

// An echo request to 127.0.0.1 with 16 bytes of payload, the first 4 for the stamp.
std::vector<std::int8_t> echoRequest(int identifier, std::uint16_t sequence) {
    std::vector<std::int8_t> packet(44, 0);
    const std::uint8_t header[20] = {0x45, 0, 0, 44, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    for (int i = 0; i < 20; ++i) packet[i] = static_cast<std::int8_t>(header[i]);
    packet[20] = 8;
    packet[24] = static_cast<std::int8_t>(identifier >> 8);
    packet[25] = static_cast<std::int8_t>(identifier & 0xff);
    packet[26] = static_cast<std::int8_t>(sequence >> 8);
    packet[27] = static_cast<std::int8_t>(sequence & 0xff);
    for (int i = 32; i < 44; ++i) packet[i] = static_cast<std::int8_t>(i);
    return packet;
}

std::uint32_t stampOf(const std::vector<std::int8_t>& packet) {
    std::uint32_t stamp = 0;
    for (int i = 3; i >= 0; --i) stamp = stamp << 8 | static_cast<std::uint8_t>(packet[kStampOffset + i]);
    return stamp;
}

int u16(const std::vector<std::int8_t>& packet, int at) {
    return static_cast<std::uint8_t>(packet[at]) << 8 | static_cast<std::uint8_t>(packet[at + 1]);
}

class UnprivilegedStack : public HostTest {
protected:
    template <typename R, typename... A>
    auto entry(const char* method, A... args) {
        return host.template call<R>(kStackClass, method, self, args...);
    }

    std::string init(const std::vector<std::string>& addresses) {
        std::vector<Object*> strings;
        for (const std::string& address : addresses) strings.push_back(vm.newString(address));
        entry<void>("init", vm.newObjectArray("java/lang/String", strings));
        return takeException();
    }

    // The replies received, by sequence order of arrival.
    std::vector<jnihost::AddedPacket> replies() const {
        std::vector<jnihost::AddedPacket> found;
        for (const auto& packet : vm.record.added) {
            if (packet.bytes.size() >= 44 && packet.bytes[20] == 0) found.push_back(packet);
        }
        return found;
    }

    Object* self = vm.newStackObject(kStackClass);
};

TEST_F(UnprivilegedStack, EchoRequestsToLoopbackAreAnsweredWithTheReportedIdentifierAndTheirStamps) {
    entry<void>("setCallbackBufferSize", jint{10});
    ASSERT_EQ(init({"127.0.0.1"}), "");
    const jint identifier = entry<jint>("identifier", jint{0} /* a jboolean: one word */);
    EXPECT_GE(identifier, 0);
    EXPECT_EQ(entry<jint>("identifier", jint{1}), -1) << "not opened on IPv6";

    const jlong sent = entry<jlong>("sendPacket", vm.newByteArray(echoRequest(identifier, 1)), kStampOffset, jint{1});
    ASSERT_GT(sent, 0) << "send failed";
    EXPECT_EQ(entry<jlong>("singleTransmitTime", jlong{1}), -1) << "Windows tells no transmit stamps";
    entry<void>("receive", jlong{600}, vm.newBuffer(), kNull);
    EXPECT_EQ(takeException(), "");
    auto found = replies();
    ASSERT_EQ(found.size(), 1u) << "the reply to one request";
    const auto& reply = found[0].bytes;
    EXPECT_EQ(found[0].length, 44);
    EXPECT_EQ(reply[0], 0x45);
    EXPECT_EQ(u16(reply, 12), 0x7f00) << "from 127.0.0.1";
    EXPECT_EQ(u16(reply, 24), identifier);
    EXPECT_EQ(u16(reply, 26), 1);
    EXPECT_LT(static_cast<std::uint32_t>(sent) - stampOf(reply), kStampLeadMicros);
    for (int i = 32; i < 44; ++i) EXPECT_EQ(reply[i], i) << "the payload echoed";
    EXPECT_GE(found[0].receiveMicros, sent);

    // A batch on both schedules, then a timed send.
    vm.record.added.clear();
    entry<void>("registerPacket", jlong{0}, vm.newByteArray(echoRequest(identifier, 2)), kStampOffset, jint{1});
    entry<void>("registerPacketMicros", jlong{5000}, vm.newByteArray(echoRequest(identifier, 3)), kStampOffset,
                jint{1});
    Object* times = entry<jlongArray>("send");
    ASSERT_EQ(times->longs.size(), 2u);
    const jlong timed = entry<jlong>("sendTimedPacket", vm.newByteArray(echoRequest(identifier, 4)), jint{10}, jint{0});
    EXPECT_GT(timed, 0);
    entry<void>("receive", jlong{600}, vm.newBuffer(), kNull);
    found = replies();
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(u16(found[i].bytes, 26), static_cast<int>(2 + i));
        EXPECT_LT(static_cast<std::uint32_t>(times->longs[i]) - stampOf(found[i].bytes), kStampLeadMicros);
    }
    EXPECT_EQ(u16(found[2].bytes, 26), 4);
    entry<void>("registerPacket", jlong{0}, vm.newByteArray(echoRequest(identifier, 5)), kStampOffset, jint{1});
    entry<void>("clearSchedule");
    EXPECT_EQ(entry<jlongArray>("send")->longs.size(), 0u);
    entry<void>("close");
}

// An echo request to 192.0.2.2's side with that TTL, from 192.0.2.1.
std::vector<std::int8_t> routedRequest(int identifier, std::uint16_t sequence, const std::uint8_t* target,
                                       std::uint8_t ttl) {
    std::vector<std::int8_t> packet = echoRequest(identifier, sequence);
    const std::uint8_t here[4] = {192, 0, 2, 1};
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = static_cast<std::int8_t>(here[i]);
        packet[16 + i] = static_cast<std::int8_t>(target[i]);
    }
    packet[8] = static_cast<std::int8_t>(ttl);
    return packet;
}

// Through the router of the group's setup: its reply, its Time Exceeded for
// TTL 1 and its Network Unreachable where it has no route, each as the stack
// writes it (the error from the router, quoting the request from 192.0.2.1).
TEST_F(UnprivilegedStack, TheRoutersReplyAndErrorsComeAsTheRawStacksHandThemOver) {
    ASSERT_EQ(init({"0.0.0.0"}), "");
    const jint identifier = entry<jint>("identifier", jint{0});
    const std::uint8_t router[4] = {192, 0, 2, 2};
    const std::uint8_t silent[4] = {198, 51, 100, 1};
    const std::uint8_t nowhere[4] = {203, 0, 113, 1};
    struct Case {
        const std::uint8_t* target;
        std::uint8_t ttl;
        int type;
        int code;
    } cases[] = {{router, 64, 0, 0}, {silent, 1, 11, 0}, {nowhere, 64, 3, 0}};
    std::uint16_t sequence = 10;
    for (const Case& c : cases) {
        vm.record.added.clear();
        const jlong sent = entry<jlong>("sendPacket", vm.newByteArray(routedRequest(identifier, sequence, c.target, c.ttl)),
                                        kStampOffset, jint{1});
        ASSERT_GT(sent, 0);
        entry<void>("receive", jlong{800}, vm.newBuffer(), kNull);
        ASSERT_EQ(vm.record.added.size(), 1u) << "type " << c.type << ": one answer";
        const auto& answer = vm.record.added[0].bytes;
        EXPECT_EQ(static_cast<std::uint8_t>(answer[20]), c.type);
        EXPECT_EQ(static_cast<std::uint8_t>(answer[21]), c.code);
        EXPECT_EQ(u16(answer, 12), 0xc000) << "from the router";
        EXPECT_EQ(u16(answer, 14), 0x0202);
        EXPECT_EQ(u16(answer, 16), 0xc000) << "to us";
        EXPECT_EQ(u16(answer, 18), 0x0201);
        if (c.type == 0) {
            EXPECT_EQ(u16(answer, 26), sequence);
        } else {
            ASSERT_EQ(answer.size(), 28u + 44u) << "the request quoted behind its header";
            EXPECT_EQ(u16(answer, 28 + 2), 44) << "its length";
            EXPECT_EQ(u16(answer, 28 + 12), 0xc000) << "from us";
            EXPECT_EQ(static_cast<std::uint8_t>(answer[28 + 16]), c.target[0]) << "to the target";
            EXPECT_EQ(static_cast<std::uint8_t>(answer[28 + 19]), c.target[3]);
            EXPECT_EQ(static_cast<std::uint8_t>(answer[48]), 8) << "an echo request";
            EXPECT_EQ(u16(answer, 48 + 4), identifier);
            EXPECT_EQ(u16(answer, 48 + 6), sequence);
            EXPECT_LT(static_cast<std::uint32_t>(sent) - stampOf({answer.begin() + 28, answer.end()}),
                      kStampLeadMicros)
                << "the stamp in the quote";
        }
        ++sequence;
    }
    entry<void>("close");
}

// Wine 8 has Icmp6CreateFile as a stub that makes no handle (120,
// ERROR_CALL_NOT_IMPLEMENTED), and no Icmp6ParseReplies: init on an IPv6
// address is refused with the system's error. Where the system has it
// (Windows), the stack opens on ::1.
TEST_F(UnprivilegedStack, OnIpv6AnswerLoopbackOrRefuseAsWineDoes) {
    const std::string refused = init({"::1"});
    if (!refused.empty()) {
        const std::string told = vm.record.logLines.empty() ? "" : vm.record.logLines.back();
        RecordProperty("ipv6", "refused: " + told);
        std::printf("IPv6 refused as the system does: %s\n", told.c_str());
        EXPECT_EQ(refused, std::string(kInitializationException) + ": Uninitialized network stack");
        EXPECT_EQ(told.rfind("SEVERE recvsock is invalid (", 0), 0u) << told;
        return;
    }
    EXPECT_GE(entry<jint>("identifier", jint{1}), 0);
    entry<void>("close");
}

}  // namespace
