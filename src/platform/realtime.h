#pragma once
// Real-time priority for the calling thread over one scope: a send batch, so
// that a loaded host cannot hold a packet back for a time slice.
#include <cstddef>

namespace tarvonio {

// Raises the calling thread on construction, where the system allows it, and
// puts back every attribute it changed on destruction. Not shared between
// threads: it must end on the thread that made it.
class RealtimeScope {
public:
    RealtimeScope();
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

    // Whether the thread runs real-time now (it may have done so before).
    bool raised() const { return raised_; }
    // Why the thread could not be raised: the system's error number; 0 when raised.
    int refusal() const { return refusal_; }

    static constexpr std::size_t kSavedBytes = 64;

private:
    bool raised_ = false;
    bool restore_ = false;
    int refusal_ = 0;
    // The thread's attributes as they were, in the platform's own form.
    alignas(8) unsigned char saved_[kSavedBytes] = {};
};

}  // namespace tarvonio
