#pragma once
// The kernel's transmit stamps of a stack's single sends. A single send
// returns as soon as its packet is handed to the kernel; its stamp is read
// when someone asks for it, at the stack's next call, or at its close,
// whichever comes first. Each send is known to its caller by a serial; a
// stamp goes to the send on the same session whose key it carries, or to none.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "../platform/transmit_stamp.h"
#include "clocks.h"

namespace tarvonio {

class StackSession;

class SingleSends {
public:
    // Sends remembered of each kind of key (a raw stack counts its IPv4 and
    // IPv6 sends apart, and tells its IPv6 keys by bit 32); an older one's
    // stamp still unread when its place is needed is given up.
    static constexpr std::size_t kHeld = 256;
    static constexpr std::size_t kSlots = 2 * kHeld;
    // A closing session's stamps still missing are waited for this long.
    static constexpr std::int64_t kCloseWaitMicros = 1000;

    // A stamped send of session under key, sent at sendMicros: its serial, never 0.
    std::uint64_t note(std::uint64_t session, std::uint64_t key, std::int64_t sendMicros);
    // A stamp read from session's queue; true when it was one of these sends'.
    bool match(std::uint64_t session, const TransmitStamp& stamp);
    // How many sends still wait for their stamp.
    int waiting() const { return waiting_.load(std::memory_order_relaxed); }

    struct Answer {
        bool waiting;             // the stamp may still come
        std::int64_t time;        // the transmit time once known; -1 for none
        std::uint64_t session;    // while waiting: the session it was sent on
        std::int64_t sendMicros;  // while waiting: when it was sent
    };
    Answer find(std::uint64_t serial);
    // Gives up on a send still waiting, on every send of a session (it
    // closed), or on those sent before a time (their stamps were not queued).
    void giveUp(std::uint64_t serial);
    void giveUpSession(std::uint64_t session);
    void giveUpSentBefore(std::int64_t micros);

private:
    struct Send {
        std::uint64_t serial = 0;
        std::uint64_t session = 0;
        std::uint64_t key = 0;
        bool waiting = false;
        std::int64_t sendMicros = 0;
        std::int64_t time = -1;
        ClockPair pair;
    };
    void close(Send& send, std::int64_t time);
    // Each kind of key has places of its own, so neither pushes out the other's sends.
    static std::size_t slotOf(std::uint64_t key) { return key % kHeld + ((key >> 32) & 1) * kHeld; }

    std::mutex mutex_;  // guards all below; never held across a system call
    Send sends_[kSlots];
    std::uint64_t lastSerial_ = 0;
    ClockPair pair_;          // read anew once a millisecond old
    std::int64_t pairMicros_ = 0;
    bool hasPair_ = false;
    std::atomic<int> waiting_{0};
};

// Reads session's queue of stamps into its stack's single sends; when some
// are still missing then, waits up to waitMicros for them.
void readSingleSendStamps(StackSession& session, std::int64_t waitMicros = 0);
// The transmit time of the single send serial, -1 for none: read from the
// queue of session (the stack's open one, or null) when still missing, until
// it came or 1 ms after that send.
std::int64_t transmitTimeOfSingleSend(SingleSends& sends, StackSession* session, std::uint64_t serial);

}  // namespace tarvonio
