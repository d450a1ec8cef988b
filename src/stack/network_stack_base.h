#pragma once
// The abstract measurement stack: receive loop, packet schedule and the six
// operations each concrete stack implements.
#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "../platform/win32.h"
#include "send_report.h"
#include "single_sends.h"
#include "stack_session.h"

namespace tarvonio {

// One registered packet. A plain value: copies share the bytes, which the
// schedule alone owns.
struct PacketDetails {
    unsigned char* data;
    std::int32_t length;
    bool hasTimestamp;
    bool hasChecksum;
    std::int32_t timestampOffset;
    std::int32_t checksumFlag;
};

// Registered packets with their time offsets (microseconds from the start of
// the batch), in registration order.
using PacketSchedule = std::list<std::pair<std::int64_t, PacketDetails>>;

constexpr std::int32_t kNone = -1;
// Size of the loop's packet buffer; receiveOne never writes more.
constexpr int kReceiveBufferSize = 2048;
constexpr std::int32_t kDefaultCallbackBufferSize = 10;
// The loop never starts a wait with less than this left (microseconds).
constexpr std::int64_t kMinimumWaitMicros = 100000;

// Any number of threads may call a stack at once, also from inside its own
// callbacks and log lines: open and close are serialised, one receive runs
// at a time, a batch sends the schedule as it stood when it began, and close
// cancels what is running instead of pulling resources from under it.
class NetworkStackBase {
public:
    NetworkStackBase() = default;
    NetworkStackBase(const NetworkStackBase&) = delete;
    NetworkStackBase& operator=(const NetworkStackBase&) = delete;

    bool isInitialized() const;

    // A hold on the open session for one call; empty when the stack is not open.
    SessionRef useSession();

    // Open and close. Only a closed stack may begin opening; it is open once
    // its concrete init has called opened(). A stack that is opening or
    // closing is neither open nor closed, so a second init meanwhile fails.
    bool beginOpening();
    void abandonOpening();
    // Closes without a word: for an init that must not stay open.
    void discardSession();

    // One receive per stack at a time; false when one is already running.
    bool beginReceive();
    void endReceive();

    // Prepares a receive call. Returns null, or the text of a Java exception
    // naming a method that a given object needs and lacks.
    const char* setCallbackContext(JNIEnv* javaEnv, jobject buffer, jobject callback);

    // Waits for packets until less than 100 ms of the timeout remain and hands
    // each to the buffer or callback of the last setCallbackContext. Ends early,
    // normally, when the session is closed; at once, with the exception
    // pending, when a Java call or a log line throws. Answers the packets the
    // receive queue dropped that no receive had told yet (0 when the receive
    // ended on an exception: they are told by the next).
    std::uint32_t receive(StackSession& session, std::int64_t timeoutMillis);

    // Appends a copy of the packet to the schedule, due timeOffset milliseconds
    // (saturated to microseconds) or offsetMicros after the start of the batch.
    // False when memory ran out or the length is negative; nothing is
    // scheduled then.
    bool registerPacket(std::int64_t timeOffset, const unsigned char* data, std::int32_t length,
                        std::int32_t timestampOffset, std::int32_t checksumFlag);
    bool registerPacketMicros(std::int64_t offsetMicros, const unsigned char* data, std::int32_t length,
                              std::int32_t timestampOffset, std::int32_t checksumFlag);
    // Drops what is registered and not yet taken by a batch; answers how many.
    std::size_t clearSchedule();
    std::size_t scheduledPacketCount() const;
    // Takes the whole schedule for one batch; what is registered meanwhile
    // belongs to the next one.
    PacketSchedule takeSchedule();
    // Puts a batch that could not be sent back in front of the schedule.
    void restoreSchedule(PacketSchedule& batch);
    // Sends the batch front to back on its offsets, fills sendTimes[i] with
    // the send time of packet i and frees the batch's copies. Once the session
    // is closed or a log line has thrown, the packets left get -1. What the
    // report names gets the kernel's transmit time and the error of each
    // packet. Answers the clock reading the offsets counted from.
    std::int64_t sendScheduled(StackSession& session, PacketSchedule& batch, std::int64_t* sendTimes,
                               const SendReport& report = SendReport());

    // Transmit stamps of this stack's single sends, kept past its sessions.
    SingleSends singleSends;

    virtual bool init(const char* const* addresses, int count) = 0;
    virtual int close() = 0;
    virtual std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                                    std::int32_t timestampOffset, std::int32_t checksumFlag) = 0;
    virtual std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) = 0;
    virtual std::int64_t sendDetails(StackSession& session, PacketDetails details) = 0;
    virtual int receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                           std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) = 0;

    std::atomic<std::int32_t> callbackBufferSize{kDefaultCallbackBufferSize};

protected:
    // Not virtual: stacks are never destroyed through a base pointer.
    ~NetworkStackBase();

    // Called by a concrete init that succeeded: the stack is open on session.
    void opened(StackSession* session);
    // Open to closing: the session, for the concrete close to name in its log
    // line before endClosing; empty when the stack was not open.
    SessionRef beginClosing();
    // Cancels what runs on the session and drops the stack's hold on it.
    void endClosing(SessionRef& closing);

    // "send failed with error: %d", and the error to the send call running on
    // this thread. While a batch runs on the session on the calling thread,
    // one line a second, the rest told at the batch's end; a single send logs
    // every failure of its own.
    static void sendFailed(StackSession& session, int error);

    JNIEnv* env = nullptr;
    jobject callbackObject = nullptr;
    jobject bufferObject = nullptr;
    jmethodID addPacketMethod = nullptr;
    jmethodID callbackMethod = nullptr;
    jmethodID callbackPacketMethod = nullptr;
    jmethodID clearMethod = nullptr;
    PacketSchedule scheduledPackets;
    bool bufferMode = false;
    bool callbackMode = false;

private:
    enum class State { Closed, Opening, Open, Closing };

    // Guards state, session and scheduledPackets; never held across a system
    // or Java call.
    mutable std::mutex stateMutex;
    State state = State::Closed;
    StackSession* openSession = nullptr;  // the stack's own hold while open
    std::atomic<bool> receiving{false};

    static void freeCopies(PacketSchedule& schedule);
};

// Holds a stack's one receive for the length of a scope.
class ReceiveClaim {
public:
    explicit ReceiveClaim(NetworkStackBase& stack) : stack_(stack), claimed_(stack.beginReceive()) {}
    ~ReceiveClaim() {
        if (claimed_) stack_.endReceive();
    }
    ReceiveClaim(const ReceiveClaim&) = delete;
    ReceiveClaim& operator=(const ReceiveClaim&) = delete;
    bool claimed() const { return claimed_; }

private:
    NetworkStackBase& stack_;
    bool claimed_;
};

}  // namespace tarvonio
