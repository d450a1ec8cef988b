#pragma once
#include <cstdint>

#include "../platform/win32.h"

namespace tarvonio {

// Microseconds on the performance counter, despite the name: every send time
// and the second receive time handed to Java.
std::int64_t JavaTimeNanos();

// Milliseconds since 1970-01-01 00:00 UTC: the first receive time handed to Java.
std::int64_t wallClockMillis();

// Both library clocks at a past moment given on the system clock, in
// nanoseconds since 1970: the kernel's arrival stamp of a packet.
void arrivalTimes(std::int64_t arrivalWallNanos, std::int64_t* micros, std::int64_t* millis);

// The counter behind JavaTimeNanos and the system clock read at one moment.
struct ClockPair {
    LONGLONG counter = 0;
    std::int64_t wallNanos = 0;  // since 1970
};
ClockPair readClockPair();

// The JavaTimeNanos value of a moment given on the system clock, in
// nanoseconds since 1970, taken across by a pair read near that moment (a
// moment after the pair is fine too).
std::int64_t javaTimeOfWall(std::int64_t wallNanos, const ClockPair& pair);

// The wait left until deadline (both microseconds): seconds -1 once it has
// passed; seconds saturate at the largest the timeval holds.
int remainingSelectTime(std::int64_t now, std::int64_t deadline, timeval* selectTime);

// Sleeps in the system's millisecond sleep; counts beyond one Sleep call are
// slept in several, and a count of 0 or less does not sleep.
void sleepMillis(std::int64_t milliseconds);

}  // namespace tarvonio
