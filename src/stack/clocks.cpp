#include "clocks.h"

#include <cstdio>
#include <limits>
#include <mutex>

#include "saturating.h"

namespace tarvonio {

namespace {
std::once_flag frequencyRead;
LONGLONG counterFrequency = 1;
}  // namespace

std::int64_t JavaTimeNanos() {
    // Threads racing on the first call wait for the one that reads.
    std::call_once(frequencyRead, [] {
        std::printf("JavaTimeNanos : adjusting frequeincies...\n");
        std::fflush(stdout);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        counterFrequency = frequency.QuadPart;
    });
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    double seconds = static_cast<double>(counter.QuadPart) / static_cast<double>(counterFrequency);
    return static_cast<std::int64_t>(seconds * 1000000.0);
}

std::int64_t wallClockMillis() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) / 10000;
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
