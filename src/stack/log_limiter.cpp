#include "log_limiter.h"

#include <cstdarg>

#include "clocks.h"

namespace tarvonio {

namespace {

void logLeftOut(std::uint32_t leftOut) {
    if (leftOut > 0) logFormat(LogLevel::Warning, "Native : %u lines like the last were not logged", leftOut);
}

}  // namespace

bool LogLimiter::admit(std::int64_t nowMicros, std::uint32_t* leftOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clock read on another thread just before this one may be a little
    // older than the last line: it waits like any other.
    if (anyLogged_ && (nowMicros < lastLogged_ || nowMicros - lastLogged_ < kIntervalMicros)) {
        if (leftOut_ < UINT32_MAX) ++leftOut_;
        return false;
    }
    anyLogged_ = true;
    lastLogged_ = nowMicros;
    *leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}

std::uint32_t LogLimiter::takeLeftOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t leftOut = leftOut_;
    leftOut_ = 0;
    return leftOut;
}

void LogLimiter::log(LogLevel level, const char* format, ...) {
    std::uint32_t leftOut = 0;
    if (!admit(JavaTimeNanos(), &leftOut)) return;
    logLeftOut(leftOut);
    va_list arguments;
    va_start(arguments, format);
    logFormatList(level, format, arguments);
    va_end(arguments);
}

void LogLimiter::reportLeftOut() { logLeftOut(takeLeftOut()); }

}  // namespace tarvonio
