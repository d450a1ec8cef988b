// The packet schedule: registration copies, timed batch sends, ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "support/scripted_stack.h"

namespace tarvonio {
namespace {

using testing::ScriptedStack;

// Takes the scheduled packets out of the stack and sends them as one batch through a new session.
// The vector is sized from the batch before the send, because sendScheduled writes its times
// through a bare pointer and cannot grow it. An empty schedule gives an empty vector.
std::vector<std::int64_t> sendAll(ScriptedStack& stack) {
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> times(batch.size());
    SessionRef session = ScriptedStack::newSession();
    stack.sendScheduled(*session, batch, times.data());
    return times;
}

// Divides as double so that fractions of a millisecond survive: 1500 microseconds give 1.5, where
// integer division would give 1. The result is negative when the second time is the earlier one.
double millisBetween(std::int64_t fromMicros, std::int64_t toMicros) {
    return static_cast<double>(toMicros - fromMicros) / 1000.0;
}

TEST(Schedule, KeepsItsOwnCopyAndSendsInRegistrationOrder) {
    ScriptedStack stack;
    unsigned char bytes[] = {1, 2, 3, 4};
    ASSERT_TRUE(stack.registerPacket(0, bytes, 4, 2, 7));
    // Changing the caller's array between the two registrations tells a copy from a kept pointer:
    // packet 0 must still begin with 1, while packet 1 begins with 9.
    bytes[0] = 9;
    ASSERT_TRUE(stack.registerPacket(0, bytes, 3, -1, -1));
    EXPECT_EQ(stack.scheduledPacketCount(), 2u);

    std::vector<std::int64_t> times = sendAll(stack);
    ASSERT_EQ(stack.sent.size(), 2u);
    EXPECT_EQ(stack.sent[0].bytes, (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_EQ(stack.sent[1].bytes, (std::vector<unsigned char>{9, 2, 3}));
    EXPECT_EQ(stack.sent[0].timestampOffset, 2);
    EXPECT_EQ(stack.sent[0].checksumFlag, 7);
    EXPECT_EQ(stack.sent[1].timestampOffset, -1);
    EXPECT_EQ(times[0], stack.sent[0].sendTime);
    EXPECT_EQ(times[1], stack.sent[1].sendTime);
    EXPECT_EQ(stack.scheduledPacketCount(), 0u);

    // The batch emptied the schedule: nothing goes out twice.
    EXPECT_TRUE(sendAll(stack).empty());
    EXPECT_EQ(stack.sent.size(), 2u);
}

TEST(Schedule, RecordsFlagsButSendsByTheOffsets) {
    struct Case {
        std::int32_t timestampOffset, checksumFlag;
        bool hasTimestamp, hasChecksum;
    };
    // The flags are expected to be true for positive values only: 1 and 28 set them, while 0, -1
    // and -5 do not.
    const Case cases[] = {{0, 0, false, false}, {1, 1, true, true}, {-1, -1, false, false}, {28, -5, true, false}};
    ScriptedStack stack;
    unsigned char bytes[40] = {};
    for (const Case& c : cases) ASSERT_TRUE(stack.registerPacket(0, bytes, 40, c.timestampOffset, c.checksumFlag));
    // The four packets share offset 0 and are expected in registration order, so one iterator can
    // walk beside the cases.
    auto entry = stack.schedule().begin();
    for (const Case& c : cases) {
        EXPECT_EQ(entry->second.hasTimestamp, c.hasTimestamp) << c.timestampOffset;
        EXPECT_EQ(entry->second.hasChecksum, c.hasChecksum) << c.checksumFlag;
        ++entry;
    }
    sendAll(stack);
    // Offset 0 is a stamp at byte 0 although hasTimestamp is false: only -1 means none.
    EXPECT_EQ(stack.sent[0].timestampOffset, 0);
    EXPECT_EQ(stack.sent[3].checksumFlag, -5);
}

TEST(Schedule, AcceptsAnEmptyPacketAndRefusesANegativeLength) {
    ScriptedStack stack;
    unsigned char byte = 0;
    // Length 0 still makes a scheduled packet that is sent, with no bytes. Length -1 is refused
    // and must leave nothing behind, hence the single packet sent below.
    EXPECT_TRUE(stack.registerPacket(0, &byte, 0, -1, -1));
    EXPECT_FALSE(stack.registerPacket(0, &byte, -1, -1, -1));
    sendAll(stack);
    ASSERT_EQ(stack.sent.size(), 1u);
    EXPECT_TRUE(stack.sent[0].bytes.empty());
}

TEST(Schedule, OffsetsCountFromTheStartOfTheBatch) {
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    // Offsets are milliseconds, and the order of sending stays the order of registration: the
    // packet at 15 follows the one at 30, so it is already 15 ms late when its turn comes.
    for (std::int64_t offset : {0, 0, 0, 30, 15, 60, 60}) stack.registerPacket(offset, bytes, 20, -1, -1);
    std::int64_t start = JavaTimeNanos();
    sendAll(stack);
    const auto& sent = stack.sent;
    ASSERT_EQ(sent.size(), 7u);
    // Same offsets go out back to back.
    EXPECT_LT(millisBetween(sent[0].sendTime, sent[2].sendTime), 2.0);
    EXPECT_LT(millisBetween(start, sent[0].sendTime), 2.0);
    EXPECT_GE(millisBetween(start, sent[3].sendTime), 30.0);
    EXPECT_LT(millisBetween(start, sent[3].sendTime), 45.0);
    // An offset already passed is sent at once.
    EXPECT_LT(millisBetween(sent[3].sendTime, sent[4].sendTime), 2.0);
    EXPECT_GE(millisBetween(start, sent[5].sendTime), 60.0);
    EXPECT_LT(millisBetween(sent[5].sendTime, sent[6].sendTime), 2.0);
}

TEST(Schedule, NoPacketLeavesBeforeItsTime) {
    // Steps of 1 ms, uneven steps and sub-millisecond remainders, which a
    // millisecond sleep cut to whole milliseconds would send early.
    std::vector<std::int64_t> offsets;
    // These give 0 to 39, then 40, 44, 48, 49, 53 and so on up to 98, so the list rises throughout
    // and the batch lasts about a tenth of a second.
    for (int i = 0; i < 40; ++i) offsets.push_back(i);
    for (int i = 0; i < 20; ++i) offsets.push_back(40 + i * 3 + (i % 3));
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    for (std::int64_t offset : offsets) stack.registerPacket(offset, bytes, 20, -1, -1);
    // The clock value is used as microseconds: the loop below multiplies the millisecond offsets
    // by 1000 before adding them to it.
    std::int64_t start = JavaTimeNanos();
    sendAll(stack);
    ASSERT_EQ(stack.sent.size(), offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The batch starts after start, so its targets lie after these.
        std::int64_t earliest = start + offsets[i] * 1000;
        // Allows 50 microseconds of early sending: a packet at offset 10 may leave from start +
        // 9950 on.
        EXPECT_GE(stack.sent[i].sendTime, earliest - 50) << "packet " << i << " at offset " << offsets[i];
    }
}

TEST(Schedule, MicrosecondOffsetsNeverLeaveEarlyAndCountFromTheToldStart) {
    // Gaps below, at and above the sleep margins, each a short train whose
    // offsets are no whole milliseconds.
    for (std::int64_t gap : {10, 25, 60, 150, 400, 1000, 2500, 5000}) {
        ScriptedStack stack;
        unsigned char bytes[20] = {};
        const int packets = gap < 1000 ? 20 : 6;
        for (int i = 0; i < packets; ++i) ASSERT_TRUE(stack.registerPacketMicros(7 + i * gap, bytes, 20, -1, -1));
        PacketSchedule batch = stack.takeSchedule();
        std::vector<std::int64_t> times(batch.size());
        SessionRef session = ScriptedStack::newSession();
        const std::int64_t before = JavaTimeNanos();
        const std::int64_t start = stack.sendScheduled(*session, batch, times.data());
        EXPECT_GE(start, before);
        ASSERT_EQ(stack.sent.size(), static_cast<std::size_t>(packets));
        for (int i = 0; i < packets; ++i) {
            const std::int64_t due = start + 7 + i * gap;
            EXPECT_GE(stack.sent[static_cast<std::size_t>(i)].sendTime, due) << "gap " << gap << " us, packet " << i;
            // Generous: a loaded machine may be late, never by most of a second.
            EXPECT_LT(stack.sent[static_cast<std::size_t>(i)].sendTime, due + 500000) << "gap " << gap << " us";
        }
    }
}

TEST(Schedule, MillisecondAndMicrosecondRegistrationsShareOneScheduleInOrder) {
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    bytes[0] = 1;
    stack.registerPacket(2, bytes, 20, -1, -1);
    bytes[0] = 2;
    stack.registerPacketMicros(2500, bytes, 20, -1, -1);
    bytes[0] = 3;
    stack.registerPacket(0, bytes, 20, -1, -1);
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> times(batch.size());
    SessionRef session = ScriptedStack::newSession();
    const std::int64_t start = stack.sendScheduled(*session, batch, times.data());
    ASSERT_EQ(stack.sent.size(), 3u);
    for (unsigned char i = 0; i < 3; ++i) EXPECT_EQ(stack.sent[i].bytes[0], i + 1);
    EXPECT_GE(times[0], start + 2000);
    EXPECT_GE(times[1], start + 2500);
    EXPECT_GE(times[2], times[1]);
}

TEST(Schedule, ClearDropsWhatIsRegisteredAndLeavesATakenBatch) {
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    stack.registerPacket(0, bytes, 20, -1, -1);
    PacketSchedule taken = stack.takeSchedule();
    for (int i = 0; i < 3; ++i) stack.registerPacketMicros(i, bytes, 20, -1, -1);
    EXPECT_EQ(stack.clearSchedule(), 3u);
    EXPECT_EQ(stack.clearSchedule(), 0u);
    EXPECT_EQ(stack.scheduledPacketCount(), 0u);
    std::vector<std::int64_t> times(taken.size());
    SessionRef session = ScriptedStack::newSession();
    stack.sendScheduled(*session, taken, times.data());
    EXPECT_EQ(stack.sent.size(), 1u);
    EXPECT_TRUE(sendAll(stack).empty());
}

TEST(Schedule, EachFailureIsToldBeforeTheNextPacketAndUntriedPacketsSayMinusOne) {
    ScriptedStack stack;
    stack.init(nullptr, 0);
    stack.failWithError = 10040;
    unsigned char bytes[20] = {};
    for (std::int64_t offset : {0, 2000, 4000, 600000}) stack.registerPacketMicros(offset, bytes, 20, -1, -1);
    struct Told {
        std::vector<std::pair<std::size_t, std::int32_t>> failures;
        std::vector<std::int64_t> at;
        ScriptedStack* stack;
    } told{{}, {}, &stack};
    SendReport report;
    std::vector<std::int32_t> errors(4, 7);
    report.errors = errors.data();
    report.context = &told;
    report.failed = [](void* context, std::size_t index, std::int32_t error) {
        auto* t = static_cast<Told*>(context);
        t->failures.emplace_back(index, error);
        t->at.push_back(JavaTimeNanos());
        // The third failure closes the stack, as a listener's cancel would.
        if (index == 2) t->stack->close();
    };
    SessionRef session = stack.useSession();
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> times(batch.size());
    stack.sendScheduled(*session, batch, times.data(), report);
    EXPECT_EQ(errors, (std::vector<std::int32_t>{10040, 10040, 10040, kNotTried}));
    ASSERT_EQ(told.failures.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(told.failures[i], (std::pair<std::size_t, std::int32_t>{i, 10040}));
        if (i + 1 < 3) {
            EXPECT_LT(told.at[i], stack.sent[i + 1].sendTime) << "told after the next send";
        }
    }
    EXPECT_EQ(stack.sent.size(), 3u);
    EXPECT_EQ(times[3], -1);
}

TEST(Schedule, CloseWakesABatchAsleepAndTheRestGetMinusOne) {
    ScriptedStack stack;
    stack.init(nullptr, 0);
    unsigned char bytes[20] = {};
    for (std::int64_t offset : {0, 10000, 20000}) stack.registerPacket(offset, bytes, 20, -1, -1);
    // Sends through useSession, not through a new session as sendAll does, and expects stack.close
    // to end the wait of that batch.
    SessionRef session = stack.useSession();
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> times(batch.size());
    // The 100 ms let packet 0 go out and the batch fall asleep before the 10 second packet. The
    // thread holds references to locals of this test, so it has to be joined before they go.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stack.close();
    });
    std::int64_t start = JavaTimeNanos();
    stack.sendScheduled(*session, batch, times.data());
    closer.join();
    // A batch that slept through the close would need 20 seconds, so one second separates the two
    // outcomes with room for a slow machine.
    EXPECT_LT(millisBetween(start, JavaTimeNanos()), 1000.0);
    EXPECT_GT(times[0], 0);
    EXPECT_EQ(times[1], -1);
    EXPECT_EQ(times[2], -1);
    EXPECT_EQ(stack.sent.size(), 1u);
}

TEST(Schedule, ExtremeOffsetsDoNotOverflow) {
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    // Turning the smallest 64-bit millisecond count into microseconds would overflow, which is
    // undefined for signed integers. Both negative offsets lie in the past and must go out at
    // once.
    stack.registerPacket(std::numeric_limits<std::int64_t>::min(), bytes, 20, -1, -1);
    stack.registerPacket(-5, bytes, 20, -1, -1);
    std::int64_t start = JavaTimeNanos();
    sendAll(stack);
    ASSERT_EQ(stack.sent.size(), 2u);
    EXPECT_LT(millisBetween(start, stack.sent[1].sendTime), 2.0);
}

TEST(Schedule, AFailedSendDoesNotStopTheBatch) {
    ScriptedStack stack;
    // The one setting covers both sends: each reports -1 as its time, yet the stack still records
    // two attempts.
    stack.nextSendResult = -1;
    unsigned char bytes[20] = {};
    stack.registerPacket(0, bytes, 20, -1, -1);
    stack.registerPacket(5, bytes, 20, -1, -1);
    std::vector<std::int64_t> times = sendAll(stack);
    EXPECT_EQ(times, (std::vector<std::int64_t>{-1, -1}));
    EXPECT_EQ(stack.sent.size(), 2u);
}

TEST(Schedule, SurvivesCloseAndInit) {
    ScriptedStack stack;
    unsigned char bytes[20] = {};
    stack.init(nullptr, 0);
    stack.registerPacket(0, bytes, 20, -1, -1);
    // The packet is registered between init and close, so it has to outlast both the close and the
    // second init to be in the batch.
    stack.close();
    stack.init(nullptr, 0);
    EXPECT_EQ(sendAll(stack).size(), 1u);
}

TEST(Schedule, CopiesLeftAtDestructionAreFreed) {
    // The leak checker of the sanitizer build fails this test if they are not.
    ScriptedStack stack;
    unsigned char bytes[100] = {};
    // Nothing takes or sends these packets, so the ten copies still belong to the stack when its
    // destructor runs.
    for (int i = 0; i < 10; ++i) stack.registerPacket(i, bytes, 100, -1, -1);
    EXPECT_EQ(stack.scheduledPacketCount(), 10u);
}

}  // namespace
}  // namespace tarvonio
