#pragma once
// The kernel's transmit times of the packets of one send call, gathered while
// the call runs: each send that the kernel will stamp is noted with its key
// right after the send call; once half as many sends are outstanding as the
// session's queue holds, some of their stamps are taken after each send
// (between that send and the next packet's stamp, never between a stamp and
// its send), and the rest at the end, until 1 ms after the last send. A stamp goes to the packet whose key it carries, or to
// none; its time is taken across to the JavaTimeNanos clock by a clock pair
// read at most a millisecond before that send.
#include <cstddef>
#include <cstdint>

#include "../platform/transmit_stamps.h"
#include "clocks.h"

namespace tarvonio {

class StackSession;

class TransmitTimes {
public:
    // times holds count slots; each is -1 until the kernel tells its time.
    // Collects on the calling thread for sends on session, until destroyed.
    TransmitTimes(StackSession& session, std::int64_t* times, std::size_t count);
    ~TransmitTimes();
    TransmitTimes(const TransmitTimes&) = delete;
    TransmitTimes& operator=(const TransmitTimes&) = delete;

    // The packet that the next send on the calling thread carries.
    void nextPacket(std::size_t index) { current_ = index; }
    // Takes the stamps still missing, up to 1 ms after the last send.
    void finish();

    // Called by a stack right after a send call on session succeeded: key is
    // the one the send gave its stamp, sendMicros its send time. The send
    // belongs to the batch collecting on this thread, or to a SingleSendCall.
    static void sent(StackSession& session, std::uint64_t key, std::int64_t sendMicros);

private:
    struct Pending {
        std::uint64_t key;
        bool open;
        std::size_t index;
        std::int64_t sendMicros;
        ClockPair pair;
    };
    static constexpr std::size_t kInlinePending = 4;
    static constexpr std::size_t kTakenAtOnce = 64;
    // Outstanding sends beyond this are drained during a batch.
    static constexpr std::size_t kMostPending = 4096;

    void note(std::uint64_t key, std::int64_t sendMicros);
    // Takes what the queue holds, in at most rounds reads of kTakenAtOnce.
    void take();
    void take(std::size_t rounds);
    void match(const TransmitStamp& stamp);
    void dropClosedHead();

    StackSession& session_;
    std::int64_t* times_;
    std::size_t count_;
    std::size_t current_ = 0;
    TransmitTimes* previous_;
    Pending inline_[kInlinePending];
    Pending* pending_ = inline_;
    std::size_t room_ = 0;  // 0: nothing is collected
    std::size_t head_ = 0;
    std::size_t used_ = 0;
    std::int64_t lastSend_ = 0;
    ClockPair pair_;
    std::int64_t pairMicros_ = 0;
    bool hasPair_ = false;
};

// One single send on the calling thread, for a scope: the stamp of its
// packet goes to the stack's single sends, and to no batch it runs inside.
class SingleSendCall {
public:
    explicit SingleSendCall(StackSession& session);
    ~SingleSendCall();
    SingleSendCall(const SingleSendCall&) = delete;
    SingleSendCall& operator=(const SingleSendCall&) = delete;

    // The serial its stamp is known by; 0 when none will be told.
    std::uint64_t serial() const { return serial_; }

private:
    friend class TransmitTimes;
    StackSession& session_;
    std::uint64_t serial_ = 0;
    TransmitTimes* batch_;
    SingleSendCall* previous_;
};

}  // namespace tarvonio
