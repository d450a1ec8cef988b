#include "clocks.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "../log/console.h"
#include "saturating.h"

namespace tarvonio {

namespace {
std::once_flag frequencyRead;
// Set once the frequency is read: later calls go by it without call_once,
// whose every call costs thread-local bookkeeping.
std::atomic<bool> frequencyKnown{false};
LONGLONG counterFrequency = 1;
}  // namespace

namespace {

std::int64_t microsOfCounter(LONGLONG counter) {
    double seconds = static_cast<double>(counter) / static_cast<double>(counterFrequency);
    return static_cast<std::int64_t>(seconds * 1000000.0);
}

// FILETIME's 100-nanosecond ticks since 1601 less those up to 1970.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

std::int64_t wallTicksNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) - kUnixEpochTicks;
}

}  // namespace

std::int64_t JavaTimeNanos() {
    // Threads racing on the first call wait for the one that reads.
    if (!frequencyKnown.load(std::memory_order_acquire)) {
        std::call_once(frequencyRead, [] {
            consoleWrite("JavaTimeNanos : adjusting frequeincies...\n");
            LARGE_INTEGER frequency;
            QueryPerformanceFrequency(&frequency);
            counterFrequency = frequency.QuadPart;
            frequencyKnown.store(true, std::memory_order_release);
        });
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return microsOfCounter(counter.QuadPart);
}

std::int64_t wallClockMillis() { return wallTicksNow() / 10000; }

// The arrival's age is measured on the system clock and taken back from a
// counter reading: one system-clock reading bracketed by two counter readings,
// whose midpoint stands for it. Error: half the bracket (well under a
// microsecond; a bracket widened by a preemption is read again), the 100 ns tick of the system clock, and whatever the system
// clock was slewed or stepped by between the arrival and now (slewing is at
// most 0.05 %, so 0.5 us on a packet read 1 ms after it came); an age that
// comes out negative, after a step back, counts as zero.
void arrivalTimes(std::int64_t arrivalWallNanos, std::int64_t* micros, std::int64_t* millis) {
    JavaTimeNanos();  // the frequency is read on the first call
    // A thread preempted inside the bracket would widen it by the preemption:
    // the narrowest of a few brackets is kept.
    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    std::int64_t wallNanos = 0;
    const LONGLONG narrowEnough = counterFrequency / 500000;  // 2 us
    for (int attempt = 0; attempt < 4; ++attempt) {
        LARGE_INTEGER first;
        LARGE_INTEGER last;
        QueryPerformanceCounter(&first);
        std::int64_t wall = saturatingMul(wallTicksNow(), 100);
        QueryPerformanceCounter(&last);
        if (attempt == 0 || last.QuadPart - first.QuadPart < after.QuadPart - before.QuadPart) {
            before = first;
            after = last;
            wallNanos = wall;
        }
        if (after.QuadPart - before.QuadPart <= narrowEnough) break;
    }
    std::int64_t ageNanos = saturatingSub(wallNanos, arrivalWallNanos);
    if (ageNanos < 0) ageNanos = 0;
    LONGLONG middle = before.QuadPart + (after.QuadPart - before.QuadPart) / 2;
    double ageCounts = static_cast<double>(ageNanos) * static_cast<double>(counterFrequency) / 1e9;
    // No arrival before the counter began: that age is the system clock's error.
    if (ageCounts > static_cast<double>(middle)) ageCounts = static_cast<double>(middle);
    *micros = microsOfCounter(middle - static_cast<LONGLONG>(ageCounts));
    // Truncated as wallClockMillis truncates.
    *millis = saturatingSub(wallNanos, ageNanos) / 1000000;
}

ClockPair readClockPair() {
    JavaTimeNanos();  // the frequency is read on the first call
    ClockPair pair;
    const LONGLONG narrowEnough = counterFrequency / 500000;  // 2 us
    // The midpoint of two counter readings stands for the system clock's
    // reading between them; a bracket widened by a preemption is read again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LARGE_INTEGER first;
        LARGE_INTEGER last;
        QueryPerformanceCounter(&first);
        pair.wallNanos = saturatingMul(wallTicksNow(), 100);
        QueryPerformanceCounter(&last);
        pair.counter = first.QuadPart + (last.QuadPart - first.QuadPart) / 2;
        if (last.QuadPart - first.QuadPart <= narrowEnough) break;
    }
    return pair;
}

std::int64_t javaTimeOfWall(std::int64_t wallNanos, const ClockPair& pair) {
    double counts = static_cast<double>(saturatingSub(wallNanos, pair.wallNanos)) *
                    static_cast<double>(counterFrequency) / 1e9;
    double counter = static_cast<double>(pair.counter) + counts;
    if (counter < 0) counter = 0;
    // Past 2^62 counts the moment is no time of this run.
    if (counter > 4.6e18) counter = 4.6e18;
    return microsOfCounter(static_cast<LONGLONG>(counter));
}

int remainingSelectTime(std::int64_t now, std::int64_t deadline, timeval* selectTime) {
    using Seconds = decltype(selectTime->tv_sec);
    std::int64_t left = saturatingSub(deadline, now);
    if (left < 0) {
        selectTime->tv_sec = -1;
        selectTime->tv_usec = 0;
        return 0;
    }
    std::int64_t seconds = left / 1000000;
    if (seconds > std::numeric_limits<Seconds>::max()) {
        selectTime->tv_sec = std::numeric_limits<Seconds>::max();
        selectTime->tv_usec = 999999;
        return 0;
    }
    selectTime->tv_sec = static_cast<Seconds>(seconds);
    selectTime->tv_usec = static_cast<decltype(selectTime->tv_usec)>(left % 1000000);
    return 0;
}

void sleepMillis(std::int64_t milliseconds) {
    // INFINITE is one above the longest finite sleep.
    constexpr std::int64_t longestSleep = 0xFFFFFFFE;
    while (milliseconds > 0) {
        std::int64_t chunk = milliseconds < longestSleep ? milliseconds : longestSleep;
        Sleep(static_cast<DWORD>(chunk));
        milliseconds -= chunk;
    }
}

}  // namespace tarvonio
