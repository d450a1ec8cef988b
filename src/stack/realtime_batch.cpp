/*
 * Wraps a priority scope that exists only when the realtime property is on, and carries its
 * refusal code past the restore so that it can be logged.
 */
#include "realtime_batch.h"

#include <atomic>

#include "../log/library_properties.h"
#include "../log/log_bridge.h"

namespace tarvonio {

namespace {
std::atomic<bool> refusalTold{false};
}  // namespace

RealtimeBatch::RealtimeBatch() {
    if (libraryProperties().realtime) scope_.emplace();
}

RealtimeBatch::~RealtimeBatch() {
    if (!scope_) return;
    const int refusal = scope_->refusal();
    // Back to the thread's own attributes before anything else runs on it.
    scope_.reset();
    // A zero refusal skips the exchange, so only a real refusal uses up the one telling.
    if (refusal != 0 && !refusalTold.exchange(true, std::memory_order_relaxed)) {
        logFormat(LogLevel::Fine,
                  "Native : send batches run at the thread's own priority: the system grants no real-time "
                  "priority (error %d)",
                  refusal);
    }
}

void forgetRealtimeRefusalForTests() { refusalTold.store(false, std::memory_order_relaxed); }

}  // namespace tarvonio
