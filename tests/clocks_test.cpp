#include "stack/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "stack/saturating.h"

namespace tarvonio {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Must stay the first test of this program: the message belongs to the first call in the process.
TEST(JavaTimeNanos, PrintsItsMessageOnlyOnTheFirstCall) {
    ::testing::internal::CaptureStdout();
    JavaTimeNanos();
    JavaTimeNanos();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "JavaTimeNanos : adjusting frequeincies...\n");
}

TEST(JavaTimeNanos, CountsMicrosecondsForward) {
    std::int64_t before = JavaTimeNanos();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::int64_t elapsed = JavaTimeNanos() - before;
    EXPECT_GE(elapsed, 199000);
    EXPECT_LT(elapsed, 1000000);
}

TEST(WallClockMillis, IsMillisecondsSince1970) {
    auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_NEAR(static_cast<double>(wallClockMillis()), static_cast<double>(expected), 50.0);
}

TEST(ArrivalTimes, PutAKernelStampOnBothClocks) {
    auto wallNanosNow = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Ages from now back to ten seconds; each lands within a few microseconds
    // of the counter reading it stands for.
    for (std::int64_t ageMicros : {0LL, 150LL, 20000LL, 10000000LL}) {
        SCOPED_TRACE(ageMicros);
        std::int64_t before = JavaTimeNanos();
        std::int64_t arrival = wallNanosNow() - ageMicros * 1000;
        std::int64_t micros = 0;
        std::int64_t millis = 0;
        arrivalTimes(arrival, &micros, &millis);
        std::int64_t after = JavaTimeNanos();
        EXPECT_GE(micros, before - ageMicros - 5);
        EXPECT_LE(micros, after - ageMicros + 5);
        EXPECT_EQ(millis, arrival / 1000000);
    }
    // A stamp ahead of the system clock (stepped back since) is taken as now.
    std::int64_t before = JavaTimeNanos();
    std::int64_t micros = 0;
    std::int64_t millis = 0;
    arrivalTimes(wallNanosNow() + 3600LL * 1000000000, &micros, &millis);
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, JavaTimeNanos());
    EXPECT_NEAR(static_cast<double>(millis), static_cast<double>(wallClockMillis()), 5.0);
    // Extreme stamps do not overflow.
    arrivalTimes(kMin, &micros, &millis);
    arrivalTimes(kMax, &micros, &millis);
}

TEST(RemainingSelectTime, SplitsTheTimeLeft) {
    struct Case {
        std::int64_t now, deadline;
        LONG seconds, micros;
    };
    const Case cases[] = {
        {1000, 1000, 0, 0},
        {1000, 999, -1, 0},
        {0, 1234567, 1, 234567},
        {5, 100004, 0, 99999},
        {0, 2147483647LL * 1000000, 2147483647, 0},
        // Beyond what the 32-bit seconds hold: the longest wait it can express.
        {0, kMax, 2147483647, 999999},
        // Times near the ends of the range must not overflow the difference.
        {kMax, kMin, -1, 0},
        {kMin, kMax, 2147483647, 999999},
    };
    for (const Case& c : cases) {
        timeval selectTime{7, 7};
        EXPECT_EQ(remainingSelectTime(c.now, c.deadline, &selectTime), 0);
        EXPECT_EQ(selectTime.tv_sec, c.seconds) << c.now << " " << c.deadline;
        EXPECT_EQ(selectTime.tv_usec, c.micros) << c.now << " " << c.deadline;
    }
}

TEST(Saturating, ClampsInsteadOfOverflowing) {
    EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
    EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
    EXPECT_EQ(saturatingAdd(40, 2), 42);
    EXPECT_EQ(saturatingSub(kMin, 1), kMin);
    EXPECT_EQ(saturatingSub(0, kMin), kMax);
    EXPECT_EQ(saturatingSub(50, 8), 42);
    EXPECT_EQ(saturatingMul(kMax, 1000), kMax);
    EXPECT_EQ(saturatingMul(kMin, 1000), kMin);
    EXPECT_EQ(saturatingMul(-kMax, 1000), kMin);
    EXPECT_EQ(saturatingMul(-42, 1000), -42000);
}

TEST(SleepMillis, DoesNotSleepForZeroOrLess) {
    auto start = std::chrono::steady_clock::now();
    sleepMillis(0);
    sleepMillis(-5);
    sleepMillis(kMin);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    sleepMillis(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace tarvonio
