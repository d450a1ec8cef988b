// The raw stack on real sockets, driven from C++ so that the stand-in's test
// hooks reach it: kernel receive stamps and the warning for local drops.
#include "raw/raw_network_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "log/log_bridge.h"
#include "net/private_netns.h"
#include "packet/checksum.h"
#include "platform/posix/test_hooks.h"
#include "stack/clocks.h"
#include "support/java_vm.h"

namespace tarvonio {
namespace {

using testing::javaEnv;
using testing::newObject;
using testing::takePendingException;

// An echo request of length bytes from 127.0.0.1 to destination (127.0.0.1
// by default) with filled checksums.
std::vector<unsigned char> echoRequest(std::uint16_t sequence, std::size_t length = 36,
                                       const unsigned char* destination = nullptr) {
    // Starts as all zeros, so fields not set below, such as the identification, the ICMP code and
    // the payload, stay 0. The length must be at least 28, as byte 27 is written without a check.
    std::vector<unsigned char> packet(length, 0);
    // Version 4 with a header of five words: the ICMP message starts at byte 20.
    packet[0] = 0x45;
    // The total length goes in network byte order: 3000 is 0x0BB8, so bytes 0x0B and 0xB8.
    packet[2] = static_cast<unsigned char>(length >> 8);
    packet[3] = static_cast<unsigned char>(length);
    packet[8] = 64;
    packet[9] = 1;
    for (int at : {12, 16}) {
        packet[at] = 127;
        packet[at + 3] = 1;
    }
    // Replaces the destination alone; the source stays loopback. Four bytes are read, in network
    // order.
    if (destination != nullptr) std::memcpy(packet.data() + 16, destination, 4);
    packet[20] = 8;
    packet[26] = static_cast<unsigned char>(sequence >> 8);
    packet[27] = static_cast<unsigned char>(sequence);
    // Last, because the checksums cover the fields written above.
    fillChecksums(packet.data(), static_cast<std::uint32_t>(packet.size()));
    return packet;
}

// An ICMPv6 echo request of length bytes from and to ::1 with its checksum filled.
std::vector<unsigned char> ipv6EchoRequest(std::uint16_t sequence, std::size_t length = 56) {
    std::vector<unsigned char> packet(length, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<unsigned char>((length - 40) >> 8);
    packet[5] = static_cast<unsigned char>(length - 40);
    packet[6] = 58;
    packet[7] = 64;
    packet[23] = 1;
    packet[39] = 1;
    packet[40] = 128;
    packet[46] = static_cast<unsigned char>(sequence >> 8);
    packet[47] = static_cast<unsigned char>(sequence);
    fillChecksums(packet.data(), static_cast<std::uint32_t>(packet.size()));
    return packet;
}

class RawStackOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no packet is sent outside
        // a private namespace.
        ASSERT_TRUE(testing::enterPrivateNetworkNamespace(&error)) << "refusing to run: " << error;
        env = javaEnv();
        // Local references made by a test are released together when TearDown pops this frame.
        ASSERT_EQ(env->PushLocalFrame(64), 0);
        // The recorded lines belong to the VM rather than to one logger object, so those of
        // earlier tests have to go.
        testing::resetLoggedLines(env);
        logger = newObject(env, "tarvonio/fixtures/LoggingObject");
        buffer = newObject(env, "tarvonio/fixtures/RecordingBuffer");
        // Held for the whole test, so that lines logged while opening and sending on this thread
        // reach the logger too.
        binding = std::make_unique<JavaContextScope>(env, logger);
    }
    void TearDown() override {
        // Closed while the logger is still bound, so the binding outlasts the stack's work.
        stack.close();
        // The cap is not tied to this stack; left set, it would reach the next test.
        capReceiveQueuesForTests(0);
        binding.reset();
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
    }

    void open() { openOn({"127.0.0.1"}); }
    void openOn(std::vector<const char*> addresses) {
        ASSERT_TRUE(stack.beginOpening());
        ASSERT_TRUE(stack.init(addresses.data(), static_cast<int>(addresses.size())));
        session = stack.useSession();
        ASSERT_TRUE(session);
    }
    std::int64_t send(std::uint16_t sequence) {
        std::vector<unsigned char> packet = echoRequest(sequence);
        return stack.sendPacket(*session, packet.data(), static_cast<std::int32_t>(packet.size()), -1, -1);
    }
    // Receives into a RecordingBuffer; answers the receive times of each packet.
    std::vector<std::pair<std::int64_t, std::int64_t>> receive(std::int64_t timeoutMillis) {
        EXPECT_EQ(stack.setCallbackContext(env, buffer, nullptr), nullptr);
        stack.receive(*session, timeoutMillis);
        std::vector<std::pair<std::int64_t, std::int64_t>> result;
        jclass cls = env->GetObjectClass(buffer);
        jobject times = env->GetObjectField(buffer, env->GetFieldID(cls, "times", "Ljava/util/List;"));
        jclass list = env->GetObjectClass(times);
        jint size = env->CallIntMethod(times, env->GetMethodID(list, "size", "()I"));
        env->ExceptionCheck();
        for (jint i = 0; i < size; ++i) {
            auto pair = static_cast<jlongArray>(
                env->CallObjectMethod(times, env->GetMethodID(list, "get", "(I)Ljava/lang/Object;"), i));
            env->ExceptionCheck();
            jlong values[2];
            env->GetLongArrayRegion(pair, 0, 2, values);
            result.emplace_back(values[0], values[1]);
            env->DeleteLocalRef(pair);
        }
        return result;
    }

    JNIEnv* env = nullptr;
    jobject logger = nullptr;
    jobject buffer = nullptr;
    std::unique_ptr<JavaContextScope> binding;
    RawNetworkStack stack;
    // Declared after the stack, so it is released before the stack is destroyed.
    SessionRef session;
};

TEST_F(RawStackOnLoopback, ReceiveTimesAreWhenThePacketArrivedNotWhenItWasRead) {
    open();
    std::int64_t sendTime = send(1);
    ASSERT_GT(sendTime, 0);
    // Taken after the send, so the arrival may lie just before it; the check below allows 1 ms for
    // that.
    std::int64_t wallBefore = wallClockMillis();
    // Read long after the arrival: a stamp taken at the read would be 300 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both packets are waiting already, so a short timeout is enough.
    auto times = receive(150);
    std::int64_t returned = JavaTimeNanos();
    ASSERT_EQ(times.size(), 2u) << "the request and its reply";
    for (const auto& [millis, micros] : times) {
        EXPECT_GE(micros, sendTime);
        // In microseconds: a stamp taken at the read would differ by about 300000 and fail.
        EXPECT_LT(micros - sendTime, 50000) << "stamped by the kernel on arrival";
        EXPECT_LE(micros, returned);
        EXPECT_GE(millis, wallBefore - 1);
        EXPECT_LT(millis - wallBefore, 50);
    }
}

TEST_F(RawStackOnLoopback, ADropByTheLocalQueueIsReportedOnceAtTheEndOfTheReceive) {
    // Comes before open(), so that the cap is in force when the receive queue is set up.
    capReceiveQueuesForTests(4096);
    open();
    constexpr int requests = 300;
    // Nothing is read until all 300 are sent. With the replies that makes 600 packets, more than
    // the capped queue holds.
    for (int i = 0; i < requests; ++i) ASSERT_GT(send(static_cast<std::uint16_t>(i)), 0);
    auto delivered = receive(150).size();
    std::vector<std::string> warnings;
    for (const std::string& line : testing::loggedLines(env)) {
        if (line.rfind("WARNING|", 0) == 0) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    unsigned dropped = 0;
    // The answer 1 means that the text before the number matched and the number was read.
    ASSERT_EQ(std::sscanf(warnings[0].c_str(), "WARNING|Native : %u packets dropped by the receive queue", &dropped), 1)
        << warnings[0];
    // With 40 delivered, for instance, the warning must count 560.
    EXPECT_EQ(delivered + dropped, 2u * requests) << "each request and each reply was delivered or counted";

    // Nothing dropped since: no warning.
    std::size_t linesBefore = testing::loggedLines(env).size();
    // The queue has been emptied, so this request and its reply both fit.
    send(1000);
    // The list still holds the earlier packets, hence two more rather than two.
    EXPECT_EQ(receive(150).size(), delivered + 2);
    EXPECT_EQ(testing::loggedLines(env).size(), linesBefore) << "no second warning";
}

TEST_F(RawStackOnLoopback, Ipv6ReceiveTimesAreWhenThePacketArrivedNotWhenItWasRead) {
    openOn({"::1"});
    std::vector<unsigned char> packet = ipv6EchoRequest(1);
    std::int64_t sendTime = stack.sendPacket(*session, packet.data(), static_cast<std::int32_t>(packet.size()), -1, -1);
    ASSERT_GT(sendTime, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto times = receive(150);
    ASSERT_EQ(times.size(), 2u) << "the request and its reply";
    for (const auto& [millis, micros] : times) {
        EXPECT_GE(micros, sendTime);
        EXPECT_LT(micros - sendTime, 50000) << "stamped by the kernel on arrival";
    }
}

// The drops an IPv6 queue counts, and both families' drops in one count, told once.
TEST_F(RawStackOnLoopback, DropsOfEitherFamilysQueueAreReportedTogether) {
    capReceiveQueuesForTests(4096);
    constexpr int requests = 200;
    std::size_t seen = 0;  // the buffer keeps what earlier receives handed it
    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "IPv4 and IPv6" : "IPv6");
        testing::resetLoggedLines(env);
        if (both) {
            openOn({"::1", "127.0.0.1"});
        } else {
            openOn({"::1"});
        }
        for (int i = 0; i < requests; ++i) {
            if (both) {
                ASSERT_GT(send(static_cast<std::uint16_t>(i)), 0);
            }
            std::vector<unsigned char> packet = ipv6EchoRequest(static_cast<std::uint16_t>(i));
            ASSERT_GT(stack.sendPacket(*session, packet.data(), static_cast<std::int32_t>(packet.size()), -1, -1), 0);
        }
        const std::size_t delivered = receive(150).size() - seen;
        seen += delivered;
        unsigned dropped = 0;
        int warnings = 0;
        for (const std::string& line : testing::loggedLines(env)) {
            if (line.rfind("WARNING|", 0) != 0) continue;
            ++warnings;
            ASSERT_EQ(std::sscanf(line.c_str(), "WARNING|Native : %u packets dropped by the receive queue", &dropped),
                      1)
                << line;
        }
        EXPECT_EQ(warnings, 1);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(delivered + dropped, 2u * requests * (both ? 2 : 1)) << "each request and each reply";
        session.reset();
        stack.close();
    }
}

// The header put in front leaves 2008 bytes of the buffer for the ICMPv6 message.
TEST_F(RawStackOnLoopback, AnIcmpv6MessageTooLongForTheBufferIsAReadError) {
    openOn({"::1"});
    for (std::size_t length : {std::size_t{2048}, std::size_t{2049}}) {
        std::vector<unsigned char> packet = ipv6EchoRequest(7, length);
        ASSERT_GT(stack.sendPacket(*session, packet.data(), static_cast<std::int32_t>(length), -1, -1), 0);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> times = receive(150);
    EXPECT_EQ(times.size(), 2u) << "the 2048-byte request and its reply, header and all";
    std::size_t errors = 0;
    for (const std::string& line : testing::loggedLines(env)) errors += line == "SEVERE|Socket Error : 10040";
    EXPECT_EQ(errors, 1u) << "the longer request and reply: one line, the other left out";
}

// Lines of the given level that LoggingObject recorded, in order.
std::vector<std::string> linesOf(JNIEnv* env, const char* level) {
    std::vector<std::string> lines;
    // With the bar included, the level has to match as a whole word.
    const std::string prefix = std::string(level) + "|";
    for (const std::string& line : testing::loggedLines(env)) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Both levels go into one list, so that a test can check that a count follows the error it belongs
// to.
std::vector<std::string> severeAndWarningLines(JNIEnv* env) {
    std::vector<std::string> lines;
    for (const std::string& line : testing::loggedLines(env)) {
        if (line.rfind("SEVERE|", 0) == 0 || line.rfind("WARNING|", 0) == 0) lines.push_back(line);
    }
    return lines;
}

TEST_F(RawStackOnLoopback, DatagramsTooLongForTheBufferAreLoggedOnceASecond) {
    open();
    // Each oversized request comes in twice, as itself and as the kernel's reply.
    auto flood = [this](int requests) {
        for (int i = 0; i < requests; ++i) {
            std::vector<unsigned char> packet = echoRequest(static_cast<std::uint16_t>(i), 3000);
            ASSERT_GT(stack.sendPacket(*session, packet.data(), 3000, -1, -1), 0);
        }
    };
    // 20 requests make 40 datagrams: one is logged and 39 are counted.
    flood(20);
    // The next burst comes more than a second after the first line.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        flood(5);
    });
    // The timeout leaves some 400 ms after the second burst begins at 1200 ms, since a receive
    // stops with under 100 ms to go.
    auto delivered = receive(1700).size();
    // Joined before the checks, because the thread uses the stack and the session.
    later.join();
    EXPECT_EQ(delivered, 0u);
    // The first count is told just before the next error line, the second when the receive ends: 5
    // requests make 10 datagrams, one logged and 9 counted.
    const std::vector<std::string> expected = {
        "SEVERE|Socket Error : 10040", "WARNING|Native : 39 lines like the last were not logged",
        "SEVERE|Socket Error : 10040", "WARNING|Native : 9 lines like the last were not logged"};
    EXPECT_EQ(severeAndWarningLines(env), expected);
}

TEST_F(RawStackOnLoopback, FailedSendsOfABatchAreLoggedOnceASecondAndThoseOfSingleSendsEachTime) {
    open();
    // No route leaves this namespace: every send to 192.0.2.1 fails at once.
    const unsigned char unreachable[4] = {192, 0, 2, 1};
    std::vector<unsigned char> packet = echoRequest(1, 36, unreachable);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stack.sendPacket(*session, packet.data(), 36, -1, -1), -1);
    EXPECT_EQ(linesOf(env, "SEVERE").size(), 3u) << "a single send tells its own failure";
    testing::resetLoggedLines(env);

    // The second group is due 1100 ms into the batch, past the one-second limit, so its first
    // failure is logged again: 30 gives one line and 29 counted, 5 gives one and 4.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(stack.registerPacket(0, packet.data(), 36, -1, -1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stack.registerPacket(1100, packet.data(), 36, -1, -1));
    PacketSchedule batch = stack.takeSchedule();
    // One slot for each packet; the stack gets a bare pointer and relies on this size.
    std::vector<std::int64_t> sendTimes(batch.size());
    stack.sendScheduled(*session, batch, sendTimes.data());
    // A failed send does not end the batch: all 35 were tried and each slot says -1.
    EXPECT_EQ(sendTimes, std::vector<std::int64_t>(35, -1));
    const std::vector<std::string> expected = {
        "SEVERE|send failed with error: 10051", "WARNING|Native : 29 lines like the last were not logged",
        "SEVERE|send failed with error: 10051", "WARNING|Native : 4 lines like the last were not logged"};
    EXPECT_EQ(severeAndWarningLines(env), expected);

    // Nothing left untold after the batch: a single send logs again at once.
    testing::resetLoggedLines(env);
    // Comes within a second of the last logged failure, yet is logged: the limit applies within a
    // batch.
    EXPECT_EQ(stack.sendPacket(*session, packet.data(), 36, -1, -1), -1);
    EXPECT_EQ(severeAndWarningLines(env), std::vector<std::string>{"SEVERE|send failed with error: 10051"});
}

}  // namespace
}  // namespace tarvonio
