#pragma once
// A stack whose wire is a script: receiveOne answers from a queue of
// arrivals, sends are recorded with their clock readings.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "stack/clocks.h"
#include "stack/network_stack_base.h"

namespace tarvonio::testing {

struct Arrival {
    std::int64_t afterMicros = 0;   // wait before this result, from the previous one
    int result = 0;                 // packet length, or 0 / negative for a failed wait
    unsigned char fill = 0;         // every byte of the packet
};

struct SentPacket {
    std::vector<unsigned char> bytes;
    std::int32_t timestampOffset;
    std::int32_t checksumFlag;
    std::int64_t sendTime;
};

// Nothing to release; a close only has to be seen.
class ScriptedSession : public StackSession {
protected:
    void wakeReceive() override {}
};

class ScriptedStack : public NetworkStackBase {
public:
    std::deque<Arrival> arrivals;
    std::vector<timeval> waits;     // selectTime of every receiveOne
    std::vector<SentPacket> sent;
    std::int64_t nextSendResult = 0;  // 0: the clock; anything else is returned as is
    int failWithError = 0;            // not 0: every send fails with this error

    // A session of its own, for tests that send or receive without init.
    static SessionRef newSession() { return SessionRef(new ScriptedSession); }

    bool init(const char* const*, int) override {
        if (!beginOpening()) return false;
        opened(new ScriptedSession);
        return true;
    }
    int close() override {
        SessionRef closing = beginClosing();
        endClosing(closing);
        return 0;
    }
    std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                            std::int32_t timestampOffset, std::int32_t checksumFlag) override {
        lastTimestampOffset = timestampOffset;
        lastChecksumFlag = checksumFlag;
        return transmit(session, data, length);
    }
    std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) override {
        std::int64_t now = JavaTimeNanos();
        sent.push_back({std::vector<unsigned char>(data, data + length), lastTimestampOffset, lastChecksumFlag, now});
        if (failWithError != 0) {
            sendFailed(session, failWithError);
            return -1;
        }
        return nextSendResult != 0 ? nextSendResult : now;
    }
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override {
        return sendPacket(session, details.data, details.length, details.timestampOffset, details.checksumFlag);
    }
    int receiveOne(StackSession&, timeval selectTime, unsigned char* packet, std::int64_t* packetReceiveTime,
                   std::int64_t* packetMicrosecReceiveTime) override {
        waits.push_back(selectTime);
        std::int64_t allowed = std::int64_t{selectTime.tv_sec} * 1000000 + selectTime.tv_usec;
        if (arrivals.empty() || arrivals.front().afterMicros > allowed) {
            if (!arrivals.empty()) arrivals.front().afterMicros -= allowed;
            std::this_thread::sleep_for(std::chrono::microseconds(allowed));
            return 0;
        }
        Arrival next = arrivals.front();
        arrivals.pop_front();
        std::this_thread::sleep_for(std::chrono::microseconds(next.afterMicros));
        if (next.result <= 0) return next.result;
        std::memset(packet, next.fill, static_cast<std::size_t>(next.result));
        *packetReceiveTime = wallClockMillis();
        *packetMicrosecReceiveTime = JavaTimeNanos();
        return next.result;
    }

    // Schedule internals for tests of ownership.
    const PacketSchedule& schedule() const { return scheduledPackets; }

private:
    std::int32_t lastTimestampOffset = 0;
    std::int32_t lastChecksumFlag = 0;
};

}  // namespace tarvonio::testing
