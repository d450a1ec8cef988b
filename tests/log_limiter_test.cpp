// One line a second of a kind, the lines refused in between counted for the
// next line admitted or the end of the call.
#include "stack/log_limiter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvonio {
namespace {

TEST(LogLimiter, AdmitsOneLineASecondAndCountsTheRest) {
    struct Step {
        std::int64_t nowMicros;
        bool admitted;
        std::uint32_t leftOut;  // told with an admitted line
    };
    const Step steps[] = {
        {5000000, true, 0},    // the first line goes at once, whatever the clock says
        {5000001, false, 0},
        {5999999, false, 0},
        {6000000, true, 2},    // one second after the last line, with the two refused
        {6000000, false, 0},
        {5900000, false, 0},   // an older reading, from another thread, waits too
        {9000000, true, 2},
        {10000000, true, 0},   // nothing refused in between
    };
    LogLimiter limiter;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nowMicros);
        std::uint32_t leftOut = 12345;
        EXPECT_EQ(limiter.admit(step.nowMicros, &leftOut), step.admitted);
        EXPECT_EQ(leftOut, step.admitted ? step.leftOut : 12345u) << "a refused line tells nothing";
    }
}

TEST(LogLimiter, TakingTheLeftOutLinesTellsThemOnce) {
    LogLimiter limiter;
    std::uint32_t leftOut = 0;
    ASSERT_TRUE(limiter.admit(0, &leftOut));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(limiter.admit(10 + i, &leftOut));
    EXPECT_EQ(limiter.takeLeftOut(), 3u);
    EXPECT_EQ(limiter.takeLeftOut(), 0u);
    ASSERT_TRUE(limiter.admit(LogLimiter::kIntervalMicros, &leftOut));
    EXPECT_EQ(leftOut, 0u) << "told already";
}

}  // namespace
}  // namespace tarvonio
