#pragma once
// At most one line a second of a failure that can repeat for every packet, so
// that whoever sends the packets cannot flood the log; the lines left out are
// counted and told as one WARNING.
#include <cstdint>
#include <mutex>

#include "../log/log_bridge.h"

namespace tarvonio {

class LogLimiter {
public:
    static constexpr std::int64_t kIntervalMicros = 1000000;

    LogLimiter() = default;
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Whether a line may go out at nowMicros, one interval after the last one
    // that did. When it may, *leftOut receives the count of lines refused since,
    // which then counts as told; a refused line is counted.
    bool admit(std::int64_t nowMicros, std::uint32_t* leftOut);
    // The lines refused and not told yet; they count as told now.
    std::uint32_t takeLeftOut();

    // Logs the line when admitted now, after the WARNING for the lines left
    // out before it.
    void log(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    // The WARNING for the lines left out, if any: at the end of each call
    // that logs through the limiter.
    void reportLeftOut();

private:
    std::mutex mutex_;
    bool anyLogged_ = false;
    std::int64_t lastLogged_ = 0;
    std::uint32_t leftOut_ = 0;
};

}  // namespace tarvonio
