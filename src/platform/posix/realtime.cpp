// SCHED_FIFO for the scope, through sched_getattr and sched_setattr, which
// save and restore policy, priority, nice and flags in one record.
#include "../realtime.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "test_hooks.h"

namespace tarvonio {

namespace {

// The kernel's first version of the record (SCHED_ATTR_SIZE_VER0), declared
// here because the C library may not declare it. Utilisation clamps, which
// come after it, are left as they are.
struct SchedAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttributes) == 48, "sched_attr, first version");
static_assert(sizeof(SchedAttributes) <= RealtimeScope::kSavedBytes, "fits the saved storage");

constexpr std::uint32_t kPolicyDeadline = 6;
constexpr std::uint64_t kFlagResetOnFork = 0x01;
constexpr std::uint64_t kFlagsUtilClamp = 0x20 | 0x40;
// High enough to run before every ordinary thread, low enough to leave the
// kernel's own real-time threads (priority 50 and up) ahead of it.
constexpr std::uint32_t kBatchPriority = 10;

std::atomic<bool> refusedForTests{false};

int getAttributes(SchedAttributes* attributes) {
    std::memset(attributes, 0, sizeof *attributes);
    return static_cast<int>(::syscall(SYS_sched_getattr, 0, attributes, sizeof *attributes, 0));
}

int setAttributes(SchedAttributes attributes) {
    attributes.size = sizeof attributes;
    return static_cast<int>(::syscall(SYS_sched_setattr, 0, &attributes, 0));
}

bool isRealtime(std::uint32_t policy) { return policy == SCHED_FIFO || policy == SCHED_RR || policy == kPolicyDeadline; }

}  // namespace

void refuseRealtimeForTests(bool refuse) { refusedForTests.store(refuse, std::memory_order_relaxed); }

RealtimeScope::RealtimeScope() {
    if (refusedForTests.load(std::memory_order_relaxed)) {
        refusal_ = EPERM;
        return;
    }
    SchedAttributes saved;
    if (getAttributes(&saved) != 0) {
        refusal_ = errno;
        return;
    }
    // A thread that is real-time already keeps what its owner chose.
    if (isRealtime(saved.policy)) {
        raised_ = true;
        return;
    }
    // Clamps were not asked for, so they must not be named on the way back.
    saved.flags &= ~kFlagsUtilClamp;
    SchedAttributes raised{};
    raised.policy = SCHED_FIFO;
    // Threads started meanwhile, by Java code in a log line, start ordinary.
    raised.flags = kFlagResetOnFork;
    raised.priority = kBatchPriority;
    if (setAttributes(raised) != 0) {
        refusal_ = errno;
        return;
    }
    std::memcpy(saved_, &saved, sizeof saved);
    raised_ = true;
    restore_ = true;
}

RealtimeScope::~RealtimeScope() {
    if (!restore_) return;
    SchedAttributes saved;
    std::memcpy(&saved, saved_, sizeof saved);
    if (setAttributes(saved) == 0) return;
    // A thread raised through RLIMIT_RTPRIO alone may not clear reset-on-fork
    // again; everything else it may put back.
    saved.flags |= kFlagResetOnFork;
    setAttributes(saved);
}

}  // namespace tarvonio
