#include "stack_session.h"

#include <chrono>

#include "clocks.h"
#include "saturating.h"

namespace tarvonio {

std::uint64_t StackSession::nextId() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool StackSession::sleepUntil(std::int64_t deadlineMicros) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    for (;;) {
        if (isClosed()) return false;
        std::int64_t left = saturatingSub(deadlineMicros, JavaTimeNanos());
        if (left <= 0) return true;
        // Measured on our own clock each time round, whatever clock the wait
        // uses; a round is capped so that the wait's own arithmetic cannot overflow.
        constexpr std::int64_t longestRound = 3600LL * 1000000;
        sleepWake.wait_for(lock, std::chrono::microseconds(left < longestRound ? left : longestRound));
    }
}

bool StackSession::waitUntilPrecisely(std::int64_t deadlineMicros, std::int64_t sleepMarginMicros) {
    if (!sleepUntil(saturatingSub(deadlineMicros, sleepMarginMicros))) return false;
    // The last stretch on the clock itself; a close still ends it.
    while (JavaTimeNanos() < deadlineMicros) {
        if (isClosed()) return false;
    }
    return !isClosed();
}

std::uint32_t StackSession::takeUnreportedDrops() {
    std::uint32_t total = 0;
    if (!receiveQueueDrops(&total)) return 0;
    // The count wraps as the kernel's does.
    return total - reportedDrops.exchange(total, std::memory_order_relaxed);
}

void StackSession::markClosed() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        closed.store(true, std::memory_order_release);
    }
    sleepWake.notify_all();
    wakeReceive();
}

}  // namespace tarvonio
