// The kernel's transmit times of the raw stack over a veth pair of the test's
// own: each lies between its send and the arrival of its reply, names the
// right packet also after a failed send, and is -1 where the kernel gives none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jni/stack_entries.h"
#include "log/log_bridge.h"
#include "net/veth_pair.h"
#include "packet/checksum.h"
#include "platform/posix/test_hooks.h"
#include "raw/raw_network_stack.h"
#include "stack/clocks.h"
#include "support/java_vm.h"

namespace tarvonio {
namespace {

using testing::javaEnv;
using testing::newObject;
using testing::takePendingException;

std::array<unsigned char, 4> addressBytes(const std::string& text) {
    std::array<unsigned char, 4> bytes{};
    unsigned parts[4] = {};
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(parts[i]);
    return bytes;
}

// An ICMP message of type (8: echo request, answered; 0: echo reply, never
// answered) carrying sequence, length bytes in all.
std::vector<unsigned char> icmpPacket(const std::string& from, const std::string& to, std::uint16_t sequence,
                                      unsigned char type = 8, std::size_t length = 36) {
    // The vector starts as zeros, so the fields not set below (type of service, identification,
    // fragment bits, ICMP code) are 0. The length must be at least 28, because the sequence number
    // is written at bytes 26 and 27.
    std::vector<unsigned char> packet(length, 0);
    // Version 4 with a header of 5 words of 4 bytes: 20 bytes without options, which is why the
    // ICMP message begins at byte 20.
    packet[0] = 0x45;
    // The total length goes high byte first: 1600 is 0x0640 and becomes 06 40.
    packet[2] = static_cast<unsigned char>(length >> 8);
    packet[3] = static_cast<unsigned char>(length);
    packet[8] = 64;
    packet[9] = 1;
    auto source = addressBytes(from);
    auto destination = addressBytes(to);
    std::memcpy(packet.data() + 12, source.data(), 4);
    std::memcpy(packet.data() + 16, destination.data(), 4);
    packet[20] = type;
    packet[24] = 0x7A;  // identifier
    packet[26] = static_cast<unsigned char>(sequence >> 8);
    packet[27] = static_cast<unsigned char>(sequence);
    // The checksums come last because they cover the bytes written above; a field changed after
    // this call would leave them stale.
    fillChecksums(packet.data(), static_cast<std::uint32_t>(packet.size()));
    return packet;
}

// VmHWM is the process's highest resident size so far, in kilobytes, so the difference of two
// readings tells how far the peak rose between them. stoll skips the blanks before the number and
// stops at the unit. The result is -1 when there is no such line.
std::int64_t peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

class TransmitTimesOverVeth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        pair = testing::VethPair::create(&error);
        ASSERT_TRUE(pair) << "refusing to run: " << error;
        // Linux ties a socket to the network namespace its thread is in when the socket is
        // created, so the thread has to enter before the stack is opened.
        inside = std::make_unique<testing::NamespaceScope>(pair->near().netns);
        ASSERT_TRUE(inside->entered()) << inside->error();
        env = javaEnv();
        // The local references made from here on, recorder and buffer among them, belong to this
        // frame and stay valid until TearDown pops it.
        ASSERT_EQ(env->PushLocalFrame(64), 0);
        testing::resetLoggedLines(env);
        recorder = newObject(env, "tarvonio/fixtures/TransmitRecorder");
        buffer = newObject(env, "tarvonio/fixtures/RecordingBuffer");
        binding = std::make_unique<JavaContextScope>(env, recorder);
        ASSERT_TRUE(stack.beginOpening());
        const char* addresses[] = {pair->near().address.c_str()};
        ASSERT_TRUE(stack.init(addresses, 1));
        session = stack.useSession();
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        // Undoes SetUp from its end: the session reference goes before the close, the binding
        // before the frame that holds recorder, and the namespace is left last. A Java exception
        // still pending fails the test here and is cleared, so it cannot leak into the next one.
        session.reset();
        stack.close();
        binding.reset();
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
        inside.reset();
    }

    std::vector<unsigned char> request(std::uint16_t sequence, unsigned char type = 8, std::size_t length = 36) {
        return icmpPacket(pair->near().address, pair->far().address, sequence, type, length);
    }

    struct Batch {
        std::vector<std::int64_t> sendTimes;
        std::vector<std::int64_t> transmitTimes;
    };
    Batch sendBatch(const std::vector<std::pair<std::int64_t, std::vector<unsigned char>>>& packets) {
        for (const auto& [offset, bytes] : packets) {
            EXPECT_TRUE(stack.registerPacket(offset, bytes.data(), static_cast<std::int32_t>(bytes.size()), -1, -1));
        }
        PacketSchedule batch = stack.takeSchedule();
        Batch sent{std::vector<std::int64_t>(batch.size()), std::vector<std::int64_t>(batch.size(), 0)};
        stack.sendScheduled(*session, batch, sent.sendTimes.data(), SendReport{sent.transmitTimes.data()});
        return sent;
    }

    // The microsecond arrival time of each echo reply, by its sequence.
    std::map<std::uint16_t, std::int64_t> replies(std::int64_t timeoutMillis) {
        EXPECT_EQ(stack.setCallbackContext(env, buffer, nullptr), nullptr);
        stack.receive(*session, timeoutMillis);
        std::map<std::uint16_t, std::int64_t> arrivals;
        jclass cls = env->GetObjectClass(buffer);
        // The two lists run in parallel: entry i of times holds the pair of times for entry i of
        // packets.
        auto packets = static_cast<jobject>(env->GetObjectField(buffer, env->GetFieldID(cls, "packets", "Ljava/util/List;")));
        auto times = static_cast<jobject>(env->GetObjectField(buffer, env->GetFieldID(cls, "times", "Ljava/util/List;")));
        jclass list = env->FindClass("java/util/List");
        jmethodID size = env->GetMethodID(list, "size", "()I");
        jmethodID get = env->GetMethodID(list, "get", "(I)Ljava/lang/Object;");
        jint count = env->CallIntMethod(packets, size);
        // The answer is not used. The VM runs with -Xcheck:jni, which warns about a JNI call that
        // follows a Java call with no exception check between them.
        env->ExceptionCheck();
        for (jint i = 0; i < count; ++i) {
            auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(packets, get, i));
            env->ExceptionCheck();
            auto pairOfTimes = static_cast<jlongArray>(env->CallObjectMethod(times, get, i));
            env->ExceptionCheck();
            jbyte head[28];
            // 28 bytes are the 20 of the IPv4 header and the 8 of the ICMP header; anything
            // shorter has no sequence number to read.
            if (env->GetArrayLength(bytes) >= 28) {
                env->GetByteArrayRegion(bytes, 0, 28, head);
                jlong values[2];
                env->GetLongArrayRegion(pairOfTimes, 0, 2, values);
                // The type test keeps other ICMP messages, such as destination unreachable (type
                // 3), out of the map.
                if (head[20] == 0) {  // an echo reply
                    // jbyte is signed, so each byte is made unsigned before it is widened.
                    // Sequence 200 has the low byte 0xC8, which is -56 as a jbyte and would turn
                    // the result into 0xFFC8.
                    auto sequence = static_cast<std::uint16_t>(static_cast<unsigned char>(head[26]) << 8 |
                                                               static_cast<unsigned char>(head[27]));
                    arrivals[sequence] = values[1];
                }
            }
            // Two references per packet would outgrow the frame of 64 in the test with 40 replies,
            // which makes 80, so each turn frees its own.
            env->DeleteLocalRef(bytes);
            env->DeleteLocalRef(pairOfTimes);
        }
        return arrivals;
    }

    // Declared first and so destroyed last, after the stack and the namespace scope that were set
    // up on it.
    std::unique_ptr<testing::VethPair> pair;
    std::unique_ptr<testing::NamespaceScope> inside;
    JNIEnv* env = nullptr;
    jobject recorder = nullptr;
    jobject buffer = nullptr;
    std::unique_ptr<JavaContextScope> binding;
    RawNetworkStack stack;
    SessionRef session;
};

TEST_F(TransmitTimesOverVeth, EachTimeLiesBetweenItsSendAndTheArrivalOfItsReply) {
    std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> packets;
    // The offset i / 2 puts packets 0 and 1 at 0 ms and packets 38 and 39 at 19 ms.
    for (std::uint16_t i = 0; i < 40; ++i) packets.emplace_back(i / 2, request(i));  // pairs back to back, 1 ms apart
    Batch sent = sendBatch(packets);
    auto arrivals = replies(300);
    // With 40 distinct sequence numbers, a full count means each index below is present; otherwise
    // operator[] would insert a 0 and compare against that.
    ASSERT_EQ(arrivals.size(), packets.size());
    for (std::uint16_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        // A stamp may read up to 2 below the send time: for a send at 1000, 998 passes and 997
        // fails.
        EXPECT_GE(sent.transmitTimes[i], sent.sendTimes[i] - 2);
        EXPECT_LE(sent.transmitTimes[i], arrivals[i]);
    }
}

TEST_F(TransmitTimesOverVeth, FailedSendsAndSendsTheKernelNeverStampsGetMinusOneAndLeaveTheOthersRight) {
    // Too long for the link: refused by the send call. To an address nobody
    // on the link has: accepted, held for a neighbour that never answers, and
    // dropped unstamped.
    const std::string nobody = "198.51.100.77";
    // The failures stand between good sends, with 5 and 6 in a row, so stamps dealt out by
    // counting would land on the wrong entries: the second stamp belongs to packet 2, not to
    // packet 1.
    std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> packets = {
        {0, request(0)},
        {0, request(1, 8, 1600)},
        {0, request(2)},
        {1, icmpPacket(pair->near().address, nobody, 3)},
        {1, request(4)},
        {2, request(5, 8, 1600)},
        {2, request(6, 8, 1600)},
        {2, request(7)},
    };
    Batch sent = sendBatch(packets);
    auto arrivals = replies(300);
    for (std::uint16_t i : {1, 3, 5, 6}) EXPECT_EQ(sent.transmitTimes[i], -1) << "packet " << i;
    for (std::uint16_t i : {0, 2, 4, 7}) {
        SCOPED_TRACE("packet " + std::to_string(i));
        ASSERT_EQ(arrivals.count(i), 1u);
        EXPECT_GE(sent.transmitTimes[i], sent.sendTimes[i] - 2);
        EXPECT_LE(sent.transmitTimes[i], arrivals[i]);
    }
    testing::resetLoggedLines(env);
}

TEST_F(TransmitTimesOverVeth, WhereTheKernelCountsTheKeysTheyAreTakenOnlyWhileTheCountIsCertain) {
    // As on kernels before 6.13: the keys are the kernel's count of sends.
    session.reset();
    // The fixture's stack was opened with the usual setting, so it is closed and opened anew with
    // the switch off.
    stack.close();
    useTransmitKeysPerSendForTests(false);
    ASSERT_TRUE(stack.beginOpening());
    const char* addresses[] = {pair->near().address.c_str()};
    // The result is only kept here and asserted after the switch is back on, so a failed init does
    // not leave the setting changed for later tests.
    bool opened = stack.init(addresses, 1);
    useTransmitKeysPerSendForTests(true);
    ASSERT_TRUE(opened);
    session = stack.useSession();
    std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> packets;
    for (std::uint16_t i = 0; i < 6; ++i) packets.emplace_back(0, request(i));
    packets.emplace_back(0, request(6, 8, 1600));  // refused: its key may or may not be used up
    for (std::uint16_t i = 7; i < 10; ++i) packets.emplace_back(0, request(i));
    Batch sent = sendBatch(packets);
    auto arrivals = replies(300);
    // Key 0 is also what older kernels give every send: never taken.
    EXPECT_EQ(sent.transmitTimes[0], -1);
    for (std::uint16_t i = 1; i < 6; ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_GE(sent.transmitTimes[i], sent.sendTimes[i] - 2);
        EXPECT_LE(sent.transmitTimes[i], arrivals[i]);
    }
    // Packets 7 to 9 do go out, but their keys are ambiguous: packet 7 has key 7 if the refused
    // send used one up and key 6 if not. The test wants -1 there rather than a guess.
    for (std::uint16_t i = 6; i < 10; ++i) EXPECT_EQ(sent.transmitTimes[i], -1) << "packet " << i;
    testing::resetLoggedLines(env);
}

TEST_F(TransmitTimesOverVeth, AFloodToAPeerThatNeverAnswersKeepsEveryStampOrMinusOneInBoundedMemory) {
    // Echo replies nobody asked for: the peer takes them and says nothing.
    constexpr std::size_t kCount = 100000;
    std::vector<unsigned char> bytes = request(0, 0);
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(stack.registerPacket(0, bytes.data(), 36, -1, -1));
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> sendTimes(kCount, 0);
    std::vector<std::int64_t> transmitTimes(kCount, 0);
    const std::int64_t peakBefore = peakResidentKilobytes();
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{transmitTimes.data()});
    const std::int64_t end = JavaTimeNanos();
    // The veth pair hands each packet over within its send call, so a stamp
    // given to the wrong packet would fall outside its own send's window.
    std::size_t told = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (transmitTimes[i] == -1) continue;
        ++told;
        const std::int64_t nextSend = i + 1 < kCount ? sendTimes[i + 1] : end;
        ASSERT_GE(transmitTimes[i], sendTimes[i] - 2) << "packet " << i;
        ASSERT_LE(transmitTimes[i], nextSend) << "packet " << i;
    }
    EXPECT_GE(told, kCount * 99 / 100);
    // Outstanding sends are bounded by the queue, not by the batch: 48 bytes
    // each for all of them would be 4.8 MB more. The sanitizer's allocator
    // maps its own regions, whose pages say nothing of ours: the plain build
    // checks this.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentKilobytes() - peakBefore, 2048);
#endif
}

TEST_F(TransmitTimesOverVeth, TheCallingObjectIsToldWhatBecameOfItsSendsUnlessAnExceptionIsPending) {
    auto javaPacket = [&](const std::vector<unsigned char>& bytes) {
        jbyteArray packet = env->NewByteArray(static_cast<jsize>(bytes.size()));
        env->SetByteArrayRegion(packet, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
        return packet;
    };
    jclass cls = env->GetObjectClass(recorder);
    jfieldID timesField = env->GetFieldID(cls, "times", "[J");
    jfieldID errorsField = env->GetFieldID(cls, "errors", "[I");
    jfieldID serialField = env->GetFieldID(cls, "singleSend", "J");
    jfieldID startField = env->GetFieldID(cls, "start", "J");
    jfieldID callsField = env->GetFieldID(cls, "calls", "I");
    jfieldID failuresField = env->GetFieldID(cls, "failures", "Ljava/lang/StringBuilder;");
    auto intsOf = [&](jfieldID field) {
        auto array = static_cast<jintArray>(env->GetObjectField(recorder, field));
        std::vector<jint> values(array != nullptr ? static_cast<std::size_t>(env->GetArrayLength(array)) : 0);
        if (!values.empty()) env->GetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
        return values;
    };
    auto failuresTold = [&] {
        jobject builder = env->GetObjectField(recorder, failuresField);
        jmethodID toString = env->GetMethodID(env->GetObjectClass(builder), "toString", "()Ljava/lang/String;");
        auto text = static_cast<jstring>(env->CallObjectMethod(builder, toString));
        if (env->ExceptionCheck()) return std::string("(toString threw)");
        const char* chars = env->GetStringUTFChars(text, nullptr);
        std::string told = chars;
        env->ReleaseStringUTFChars(text, chars);
        return told;
    };
    const PacketLimits limits{RawNetworkStack::kMinimumPacket, RawNetworkStack::kStampBytes};

    // A single send returns before its stamp is read: the object gets a
    // serial, and the time is there when asked for, and again after that.
    std::int64_t sendTime = stackSendPacket(env, recorder, stack, limits, javaPacket(request(9)), -1, -1);
    ASSERT_EQ(takePendingException(env), "");
    const jlong serial = env->GetLongField(recorder, serialField);
    ASSERT_GT(serial, 0);
    const jlong transmitTime = stackSingleTransmitTime(stack, serial);
    EXPECT_GE(transmitTime, sendTime - 2);
    EXPECT_LE(transmitTime, JavaTimeNanos());
    EXPECT_EQ(stackSingleTransmitTime(stack, serial), transmitTime);
    EXPECT_EQ(stackSingleTransmitTime(stack, serial + 1000), -1) << "a serial never given names no send";

    // A batch: its start, each packet's transmit time and error, and the
    // failed send told while the batch ran, before the batch itself.
    const std::vector<unsigned char> tooLong = request(20, 8, 1600);
    for (std::uint16_t i = 0; i < 3; ++i) {
        std::vector<unsigned char> one = i == 1 ? tooLong : request(static_cast<std::uint16_t>(10 + i));
        // The first is stamped at byte 28, the others go as they are.
        stack.registerPacket(0, one.data(), static_cast<std::int32_t>(one.size()), i == 0 ? 28 : -1, i == 0 ? 0 : -1);
    }
    const std::int64_t before = JavaTimeNanos();
    jlongArray sendTimes = stackSend(env, recorder, stack);
    ASSERT_EQ(takePendingException(env), "");
    std::vector<jlong> sent(3);
    env->GetLongArrayRegion(sendTimes, 0, 3, sent.data());
    const jlong start = env->GetLongField(recorder, startField);
    EXPECT_GE(start, before);
    EXPECT_LE(start, sent[0]);
    EXPECT_EQ(sent[1], -1);
    EXPECT_EQ(intsOf(errorsField), (std::vector<jint>{0, WSAEMSGSIZE, 0}));
    EXPECT_EQ(failuresTold(), "1:" + std::to_string(WSAEMSGSIZE) + " after 0 ");
    auto times = static_cast<jlongArray>(env->GetObjectField(recorder, timesField));
    ASSERT_EQ(env->GetArrayLength(times), 3);
    std::vector<jlong> transmitted(3);
    env->GetLongArrayRegion(times, 0, 3, transmitted.data());
    for (int i : {0, 2}) EXPECT_GE(transmitted[i], sent[i] - 2);
    EXPECT_EQ(transmitted[1], -1);
    // The stamp told is the one the packet carries, written before its send time was read.
    auto stamps = static_cast<jlongArray>(env->GetObjectField(recorder, env->GetFieldID(cls, "stamps", "[J")));
    ASSERT_EQ(env->GetArrayLength(stamps), 3);
    std::vector<jlong> stamped(3);
    env->GetLongArrayRegion(stamps, 0, 3, stamped.data());
    EXPECT_GE(stamped[0], start);
    EXPECT_LE(stamped[0], sent[0]);
    EXPECT_EQ(stamped[1], -1);
    EXPECT_EQ(stamped[2], -1);
    EXPECT_EQ(env->GetIntField(recorder, callsField), 1);
    EXPECT_EQ(env->GetLongField(recorder, serialField), std::numeric_limits<jlong>::min()) << "the last call was a batch";

    // A single send that fails is told with its error, negated, and no serial.
    EXPECT_EQ(stackSendPacket(env, recorder, stack, limits, javaPacket(tooLong), -1, -1), -1);
    ASSERT_EQ(takePendingException(env), "");
    EXPECT_EQ(env->GetLongField(recorder, serialField), -WSAEMSGSIZE);

    // A failed send logs, and the log throws: the caller gets that exception
    // and the object hears nothing of the call.
    jclass logging = env->FindClass("tarvonio/fixtures/LoggingObject");
    env->CallStaticVoidMethod(logging, env->GetStaticMethodID(logging, "failNextLog", "()V"));
    env->ExceptionCheck();
    EXPECT_EQ(stackSendPacket(env, recorder, stack, limits, javaPacket(tooLong), -1, -1), -1);
    EXPECT_EQ(takePendingException(env), "java.lang.IllegalStateException");
    EXPECT_EQ(env->GetLongField(recorder, serialField), -WSAEMSGSIZE) << "left as the last call told it";
    EXPECT_EQ(env->GetIntField(recorder, callsField), 1);
}

}  // namespace
}  // namespace tarvonio
