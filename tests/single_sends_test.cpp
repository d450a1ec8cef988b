// The stamps of single sends: each goes to the send on the same session whose
// key it carries, or to none; a send is found by its serial, once only its own.
#include <gtest/gtest.h>

#include <cstdint>

#include "stack/clocks.h"
#include "stack/single_sends.h"

namespace tarvonio {
namespace {

// A stamp taken d microseconds after the moment pair was read.
TransmitStamp stampAfter(std::uint64_t key, std::int64_t micros) {
    ClockPair pair = readClockPair();
    return TransmitStamp{key, pair.wallNanos + micros * 1000};
}

TEST(SingleSends, AStampGoesOnlyToTheSendOfItsSessionAndKey) {
    SingleSends sends;
    const std::int64_t now = JavaTimeNanos();
    const std::uint64_t first = sends.note(1, 7, now);
    const std::uint64_t second = sends.note(1, 8, now);
    const std::uint64_t other = sends.note(2, 9, now);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(sends.waiting(), 3);

    EXPECT_FALSE(sends.match(2, stampAfter(7, 5))) << "another session's key 7";
    EXPECT_FALSE(sends.match(1, stampAfter(9, 5))) << "no send of session 1 has key 9";
    EXPECT_TRUE(sends.match(1, stampAfter(8, 5)));
    EXPECT_FALSE(sends.match(1, stampAfter(8, 6))) << "a key already answered";

    SingleSends::Answer answer = sends.find(second);
    EXPECT_FALSE(answer.waiting);
    EXPECT_GE(answer.time, now);
    EXPECT_LT(answer.time, JavaTimeNanos() + 1000);
    EXPECT_TRUE(sends.find(first).waiting);
    EXPECT_TRUE(sends.find(other).waiting);
    EXPECT_EQ(sends.waiting(), 2);
    EXPECT_FALSE(sends.find(second + SingleSends::kHeld).waiting) << "a serial never given";
    EXPECT_EQ(sends.find(0).time, -1);
}

TEST(SingleSends, AStampAClockStepPutsOutsideItsSendIsMinusOne) {
    SingleSends sends;
    const std::int64_t now = JavaTimeNanos();
    const std::uint64_t early = sends.note(1, 1, now);
    const std::uint64_t late = sends.note(1, 2, now);
    EXPECT_TRUE(sends.match(1, stampAfter(1, -5000)));
    EXPECT_TRUE(sends.match(1, stampAfter(2, 3000000)));
    EXPECT_EQ(sends.find(early).time, -1);
    EXPECT_EQ(sends.find(late).time, -1);
}

TEST(SingleSends, AnOlderSendInTheSamePlaceIsGivenUpAndItsSerialNamesNothing) {
    SingleSends sends;
    const std::int64_t now = JavaTimeNanos();
    const std::uint64_t old = sends.note(1, 3, now);
    const std::uint64_t newer = sends.note(1, 3 + SingleSends::kHeld, now);
    EXPECT_EQ(sends.waiting(), 1);
    EXPECT_FALSE(sends.find(old).waiting);
    EXPECT_EQ(sends.find(old).time, -1);
    EXPECT_FALSE(sends.match(1, stampAfter(3, 5))) << "the old send's stamp names no send now";
    EXPECT_TRUE(sends.match(1, stampAfter(3 + SingleSends::kHeld, 5)));
    EXPECT_GE(sends.find(newer).time, now);
}

// A raw stack's two send sockets count from 0 each; IPv6's keys carry bit
// 32. Sends of the same count wait side by side, each for its own stamp.
TEST(SingleSends, KeysOfBothFamiliesKeepTheirOwnPlaces) {
    constexpr std::uint64_t kIpv6 = std::uint64_t{1} << 32;
    SingleSends sends;
    const std::int64_t now = JavaTimeNanos();
    const std::uint64_t ipv4 = sends.note(1, 5, now);
    const std::uint64_t ipv6 = sends.note(1, kIpv6 | 5, now);
    const std::uint64_t ipv6Later = sends.note(1, kIpv6 | (5 + SingleSends::kHeld), now);
    EXPECT_EQ(sends.waiting(), 2) << "only the IPv6 send of the same place was given up";
    EXPECT_TRUE(sends.find(ipv4).waiting);
    EXPECT_FALSE(sends.find(ipv6).waiting);
    EXPECT_FALSE(sends.match(1, stampAfter(kIpv6 | 5, 5))) << "given up";
    EXPECT_TRUE(sends.match(1, stampAfter(kIpv6 | (5 + SingleSends::kHeld), 5)));
    EXPECT_TRUE(sends.find(ipv4).waiting) << "an IPv6 stamp is no IPv4 send's";
    EXPECT_TRUE(sends.match(1, stampAfter(5, 7)));
    EXPECT_GE(sends.find(ipv4).time, now);
    EXPECT_GE(sends.find(ipv6Later).time, now);
}

TEST(SingleSends, GivingUpLeavesTheOthersWaiting) {
    SingleSends sends;
    const std::int64_t now = JavaTimeNanos();
    const std::uint64_t a = sends.note(1, 1, now - 5000);
    const std::uint64_t b = sends.note(1, 2, now);
    const std::uint64_t c = sends.note(2, 3, now);
    sends.giveUpSentBefore(now - 1000);
    EXPECT_FALSE(sends.find(a).waiting);
    EXPECT_TRUE(sends.find(b).waiting);
    sends.giveUpSession(2);
    EXPECT_FALSE(sends.find(c).waiting);
    EXPECT_TRUE(sends.find(b).waiting);
    sends.giveUp(b);
    EXPECT_EQ(sends.waiting(), 0);
    EXPECT_EQ(sends.find(b).time, -1);
}

}  // namespace
}  // namespace tarvonio
