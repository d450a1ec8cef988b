#pragma once
// How precisely a thread can sleep until a moment: the batch sleeps until
// shortly before a packet's time and spins the rest on the clock.
#include <cstdint>

#include "win32.h"

namespace tarvonio {

#ifdef _WIN32
// Waits end on the system timer's ticks, 1 ms apart while a batch runs.
constexpr std::int64_t kSleepOvershootMicros = 1500;
// A higher thread priority does not make the ticks finer.
constexpr std::int64_t kRealtimeSleepOvershootMicros = kSleepOvershootMicros;
inline void beginPreciseWaits() { timeBeginPeriod(1); }
inline void endPreciseWaits() { timeEndPeriod(1); }
#else
// A wait on Linux ends within the timer slack (50 us) and a wake-up.
constexpr std::int64_t kSleepOvershootMicros = 200;
// A real-time thread has no timer slack and preempts ordinary ones: with both
// cores busy its wake-ups came 16 us late (median), 50 us (p99).
constexpr std::int64_t kRealtimeSleepOvershootMicros = 100;
inline void beginPreciseWaits() {}
inline void endPreciseWaits() {}
#endif

}  // namespace tarvonio
