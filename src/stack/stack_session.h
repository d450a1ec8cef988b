#pragma once
// What one successful init of a stack opened (sockets, a capture device).
// Every call that uses it holds it, so close releases it only after the last
// of those calls has left, and a later init never hands a running call
// resources of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "../platform/transmit_stamps.h"
#include "log_limiter.h"
#include "single_sends.h"

namespace tarvonio {

class StackSession {
public:
    StackSession() = default;
    StackSession(const StackSession&) = delete;
    StackSession& operator=(const StackSession&) = delete;

    bool isClosed() const { return closed.load(std::memory_order_acquire); }
    // Unique in the process, never reused: what names this session's sends.
    std::uint64_t id() const { return id_; }
    // The single sends of the stack that opened this session.
    SingleSends* singleSends() const { return singleSends_; }

    // Waits until deadlineMicros on the JavaTimeNanos clock. False, at once,
    // when the session is or becomes closed; true when the time has come.
    bool sleepUntil(std::int64_t deadlineMicros);
    // The same, ending no earlier than the deadline and as little after it as
    // the clock allows: a sleep to sleepMarginMicros before it, then a spin
    // of at most that long.
    bool waitUntilPrecisely(std::int64_t deadlineMicros, std::int64_t sleepMarginMicros);

    // Packets the receive queue has dropped since the session opened. False
    // where the system does not tell.
    virtual bool receiveQueueDrops(std::uint32_t*) { return false; }
    // Drops that no receive has reported yet; they count as reported now.
    std::uint32_t takeUnreportedDrops();

    // The kernel's transmit stamps of this session's sends: how many may be
    // outstanding before some are lost (0: the system tells none), and taking
    // up to capacity of those queued; when none is, waiting up to waitMicros
    // for the first.
    virtual int transmitStampRoom() const { return 0; }
    virtual int takeTransmitStamps(TransmitStamp*, int, std::int64_t) { return 0; }

    // Batches collecting this session's transmit stamps now: while one runs,
    // it alone reads the queue, and hands the single sends theirs.
    std::atomic<int> batchesCollecting{0};

    // Failures that anyone can make repeat for every packet, logged one line
    // a second: those of reads (told at the end of each receive), and those of
    // sends in a batch (told at the end of the batch).
    LogLimiter receiveFailureLines;
    LogLimiter batchSendFailureLines;

protected:
    // The concrete session releases what init opened.
    virtual ~StackSession() = default;
    // Wakes a receive waiting on this session's resources.
    virtual void wakeReceive() = 0;

private:
    friend class NetworkStackBase;
    friend class SessionRef;

    // Marks the session closed and wakes every wait on it.
    void markClosed();
    void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    static std::uint64_t nextId();

    const std::uint64_t id_ = nextId();
    SingleSends* singleSends_ = nullptr;
    std::atomic<int> holders{1};  // the stack's own hold while it is open, and each call's
    std::atomic<bool> closed{false};
    std::atomic<std::uint32_t> reportedDrops{0};
    std::mutex sleepMutex;
    std::condition_variable sleepWake;
};

// One call's hold on a session; empty when the stack was not open.
class SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(StackSession* held) : session_(held) {}
    SessionRef(SessionRef&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
    SessionRef& operator=(SessionRef&& other) noexcept {
        if (this != &other) {
            reset();
            session_ = other.session_;
            other.session_ = nullptr;
        }
        return *this;
    }
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;
    ~SessionRef() { reset(); }

    explicit operator bool() const { return session_ != nullptr; }
    StackSession& operator*() const { return *session_; }
    StackSession* get() const { return session_; }

    void reset() {
        if (session_ != nullptr) session_->release();
        session_ = nullptr;
    }
    // Gives the hold away, to the stack that an init has just opened.
    StackSession* detach() {
        StackSession* held = session_;
        session_ = nullptr;
        return held;
    }

private:
    StackSession* session_ = nullptr;
};

}  // namespace tarvonio
