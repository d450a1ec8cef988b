#include "single_sends.h"

#include "stack_session.h"

namespace tarvonio {

namespace {

// A time outside [send - 2 us, send + 1 s] comes from a clock step, not from the kernel's hand-off.
constexpr std::int64_t kEarliestBeforeSend = 2;
constexpr std::int64_t kLatestAfterSend = 1000000;
// One who asks waits for a missing stamp until this long after its send.
constexpr std::int64_t kLongestWaitMicros = 1000;
// The clock pair that takes a stamp across is read anew once this old.
constexpr std::int64_t kPairAgeMicros = 1000;
constexpr int kTakenAtOnce = 64;
// How often one who asks looks again while a batch reads the queue.
constexpr std::int64_t kBatchHandOverMicros = 50;

}  // namespace

std::uint64_t SingleSends::note(std::uint64_t session, std::uint64_t key, std::int64_t sendMicros) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasPair_ || sendMicros - pairMicros_ > kPairAgeMicros || sendMicros < pairMicros_) {
        pair_ = readClockPair();
        pairMicros_ = sendMicros;
        hasPair_ = true;
    }
    // The slot follows from the key, so that a stamp finds its send at once;
    // the serial names the slot too.
    const std::size_t slot = slotOf(key);
    const std::uint64_t serial = ++lastSerial_ * kSlots + slot;
    Send& send = sends_[slot];
    if (send.waiting) close(send, -1);
    send = Send{serial, session, key, true, sendMicros, -1, pair_};
    waiting_.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

void SingleSends::close(Send& send, std::int64_t time) {
    send.waiting = false;
    send.time = time;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
}

bool SingleSends::match(std::uint64_t session, const TransmitStamp& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    Send& send = sends_[slotOf(stamp.key)];
    if (!send.waiting || send.session != session || send.key != stamp.key) return false;
    std::int64_t time = javaTimeOfWall(stamp.wallNanos, send.pair);
    bool plausible = time >= send.sendMicros - kEarliestBeforeSend && time <= send.sendMicros + kLatestAfterSend;
    close(send, plausible ? time : -1);
    return true;
}

SingleSends::Answer SingleSends::find(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Send& send = sends_[serial % kSlots];
    // Another send has its place: this one's stamp was given up.
    if (serial == 0 || send.serial != serial) return Answer{false, -1, 0, 0};
    return Answer{send.waiting, send.time, send.session, send.sendMicros};
}

void SingleSends::giveUp(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    Send& send = sends_[serial % kSlots];
    if (serial != 0 && send.serial == serial && send.waiting) close(send, -1);
}

void SingleSends::giveUpSession(std::uint64_t session) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Send& send : sends_) {
        if (send.waiting && send.session == session) close(send, -1);
    }
}

void SingleSends::giveUpSentBefore(std::int64_t micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Send& send : sends_) {
        if (send.waiting && send.sendMicros < micros) close(send, -1);
    }
}

namespace {

// Takes what the queue holds into the single sends; with a wait, the first
// read waits that long when nothing is queued. Answers how many were taken.
int takeInto(StackSession& session, std::int64_t waitMicros) {
    SingleSends* sends = session.singleSends();
    int total = 0;
    TransmitStamp stamps[kTakenAtOnce];
    for (;;) {
        int taken = session.takeTransmitStamps(stamps, kTakenAtOnce, waitMicros);
        waitMicros = 0;
        for (int i = 0; i < taken; ++i) sends->match(session.id(), stamps[i]);
        total += taken;
        if (taken < kTakenAtOnce) return total;
    }
}

}  // namespace

void readSingleSendStamps(StackSession& session, std::int64_t waitMicros) {
    SingleSends* sends = session.singleSends();
    if (sends == nullptr || session.transmitStampRoom() == 0 || sends->waiting() == 0) return;
    // A batch sending meanwhile reads the queue itself: a read here would take its stamps.
    if (session.batchesCollecting.load() > 0) return;
    takeInto(session, 0);
    if (waitMicros > 0 && sends->waiting() > 0) takeInto(session, waitMicros);
    // The queue is empty now: a stamp still missing this long after its send
    // was dropped by a full queue, or never made, and is waited for no more.
    if (sends->waiting() > 0) sends->giveUpSentBefore(JavaTimeNanos() - kLongestWaitMicros);
}

std::int64_t transmitTimeOfSingleSend(SingleSends& sends, StackSession* session, std::uint64_t serial) {
    for (;;) {
        SingleSends::Answer answer = sends.find(serial);
        if (!answer.waiting) return answer.time;
        // Sent on a session that is gone: its stamps were read at its close.
        if (session == nullptr || session->id() != answer.session || session->transmitStampRoom() == 0) {
            sends.giveUp(serial);
            continue;
        }
        std::int64_t left = answer.sendMicros + kLongestWaitMicros - JavaTimeNanos();
        if (session->batchesCollecting.load() > 0) {
            // The batch reads the queue and hands this send its stamp, if it comes in time.
            if (left <= 0) {
                sends.giveUp(serial);
            } else {
                session->sleepUntil(JavaTimeNanos() + (left < kBatchHandOverMicros ? left : kBatchHandOverMicros));
            }
            continue;
        }
        // One read without waiting, then waits only while the time allows.
        if (takeInto(*session, left > 0 ? left : 0) == 0 && left <= 0) sends.giveUp(serial);
    }
}

}  // namespace tarvonio
