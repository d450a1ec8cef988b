#include "transmit_times.h"

#include <cstdlib>

#include "stack_session.h"

namespace tarvonio {

namespace {

// The collector of the send call running on this thread; a call made from
// inside it (a log line that sends) has its own meanwhile.
thread_local TransmitTimes* collecting = nullptr;
thread_local SingleSendCall* singleSend = nullptr;

// Stamps still missing this long after the last send are not waited for.
constexpr std::int64_t kLastWaitMicros = 1000;
// The clock pair that takes stamps across is read anew once this old.
constexpr std::int64_t kPairAgeMicros = 1000;
// A time outside [send - 2 us, send + 1 s] comes from a clock step, not from the kernel's hand-off.
constexpr std::int64_t kEarliestBeforeSend = 2;
constexpr std::int64_t kLatestAfterSend = 1000000;

}  // namespace

TransmitTimes::TransmitTimes(StackSession& session, std::int64_t* times, std::size_t count)
    : session_(session), times_(times), count_(times != nullptr ? count : 0), previous_(collecting) {
    for (std::size_t i = 0; i < count_; ++i) times_[i] = -1;
    const int sessionRoom = session.transmitStampRoom();
    if (sessionRoom > 0 && count_ > 0) {
        std::size_t room = static_cast<std::size_t>(sessionRoom);
        if (room > count_) room = count_;
        if (room > kMostPending) room = kMostPending;
        if (room > kInlinePending) {
            // Once per call, bounded by the room, never per packet.
            pending_ = static_cast<Pending*>(std::malloc(room * sizeof(Pending)));
            if (pending_ == nullptr) {
                pending_ = inline_;
                room = 0;
            }
        }
        room_ = room;
    }
    if (room_ > 0) session_.batchesCollecting.fetch_add(1);
    collecting = this;
}

TransmitTimes::~TransmitTimes() {
    if (room_ > 0) session_.batchesCollecting.fetch_sub(1);
    if (pending_ != inline_) std::free(pending_);
    collecting = previous_;
}

void TransmitTimes::sent(StackSession& session, std::uint64_t key, std::int64_t sendMicros) {
    TransmitTimes* collector = collecting;
    if (collector != nullptr) {
        if (&collector->session_ == &session && collector->room_ != 0) collector->note(key, sendMicros);
        return;
    }
    SingleSendCall* single = singleSend;
    if (single == nullptr || &single->session_ != &session || session.singleSends() == nullptr) return;
    single->serial_ = session.singleSends()->note(session.id(), key, sendMicros);
}

SingleSendCall::SingleSendCall(StackSession& session)
    : session_(session), batch_(collecting), previous_(singleSend) {
    collecting = nullptr;
    singleSend = this;
}

SingleSendCall::~SingleSendCall() {
    singleSend = previous_;
    collecting = batch_;
}

void TransmitTimes::note(std::uint64_t key, std::int64_t sendMicros) {
    // A pair read within the last millisecond takes a stamp across as well as
    // one read at the send: the clocks drift apart far slower than that.
    if (!hasPair_ || sendMicros - pairMicros_ > kPairAgeMicros || sendMicros < pairMicros_) {
        pair_ = readClockPair();
        pairMicros_ = sendMicros;
        hasPair_ = true;
    }
    const ClockPair& pair = pair_;
    if (current_ >= count_) return;
    if (used_ == room_) {
        take();
        // Still full: the oldest send's stamp is given up rather than memory grown.
        if (used_ == room_) {
            head_ = (head_ + 1) % room_;
            --used_;
        }
    }
    pending_[(head_ + used_) % room_] = Pending{key, true, current_, sendMicros, pair};
    ++used_;
    lastSend_ = sendMicros;
    // Half as many outstanding as the queue holds: from here on, one read of
    // a bounded share after every kTakenAtOnce sends, so that no gap between
    // sends grows long and the queue never fills.
    if (room_ < count_ && used_ >= room_ / 2 + kTakenAtOnce) take(1);
}

void TransmitTimes::take() { take(room_ / kTakenAtOnce + 2); }

void TransmitTimes::take(std::size_t rounds) {
    TransmitStamp stamps[kTakenAtOnce];
    // No more asked for than are outstanding, so that a single send takes its
    // stamp in one call; bounded even while other senders keep the queue filling.
    for (std::size_t round = 0; used_ > 0 && round < rounds; ++round) {
        const std::size_t wanted = used_ < kTakenAtOnce ? used_ : kTakenAtOnce;
        int taken = session_.takeTransmitStamps(stamps, static_cast<int>(wanted), 0);
        for (int i = 0; i < taken; ++i) match(stamps[i]);
        dropClosedHead();
        if (taken < static_cast<int>(wanted)) break;
    }
}

void TransmitTimes::match(const TransmitStamp& stamp) {
    for (std::size_t n = 0; n < used_; ++n) {
        Pending& entry = pending_[(head_ + n) % room_];
        if (!entry.open || entry.key != stamp.key) continue;
        entry.open = false;
        std::int64_t time = javaTimeOfWall(stamp.wallNanos, entry.pair);
        bool plausible = time >= entry.sendMicros - kEarliestBeforeSend && time <= entry.sendMicros + kLatestAfterSend;
        times_[entry.index] = plausible ? time : -1;
        return;
    }
    // A stamp of an earlier call, or of a send given up: it names no packet
    // here, but may a single send's.
    if (SingleSends* single = session_.singleSends()) single->match(session_.id(), stamp);
}

void TransmitTimes::dropClosedHead() {
    while (used_ > 0 && !pending_[head_].open) {
        head_ = (head_ + 1) % room_;
        --used_;
    }
}

void TransmitTimes::finish() {
    if (room_ == 0) return;
    take();
    while (used_ > 0) {
        std::int64_t left = lastSend_ + kLastWaitMicros - JavaTimeNanos();
        if (left <= 0) break;
        TransmitStamp stamps[kTakenAtOnce];
        const std::size_t wanted = used_ < kTakenAtOnce ? used_ : kTakenAtOnce;
        int taken = session_.takeTransmitStamps(stamps, static_cast<int>(wanted), left);
        for (int i = 0; i < taken; ++i) match(stamps[i]);
        dropClosedHead();
    }
    used_ = 0;
    head_ = 0;
}

}  // namespace tarvonio
