#pragma once
// The abstract measurement stack: receive loop, packet schedule and the six
// operations each concrete stack implements.
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "../platform/win32.h"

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

constexpr std::int32_t kNone = -1;
// Size of the loop's packet buffer; receiveOne never writes more.
constexpr int kReceiveBufferSize = 2048;
constexpr std::int32_t kDefaultCallbackBufferSize = 10;
// The loop never starts a wait with less than this left (microseconds).
constexpr std::int64_t kMinimumWaitMicros = 100000;

class NetworkStackBase {
public:
    NetworkStackBase() = default;
    NetworkStackBase(const NetworkStackBase&) = delete;
    NetworkStackBase& operator=(const NetworkStackBase&) = delete;

    bool isInitialized() const { return initialized; }

    // Prepares a receive call. Returns null, or the text of a Java exception
    // naming a method that a given object needs and lacks.
    const char* setCallbackContext(JNIEnv* javaEnv, jobject buffer, jobject callback);

    // Waits for packets until less than 100 ms of the timeout remain and hands
    // each to the buffer or callback of the last setCallbackContext. Returns
    // at once, with the exception pending, when a Java call throws.
    void receive(std::int64_t timeoutMillis);

    // Appends a copy of the packet to the schedule. False when memory ran out
    // or the length is negative; nothing is scheduled then.
    bool registerPacket(std::int64_t timeOffset, const unsigned char* data, std::int32_t length,
                        std::int32_t timestampOffset, std::int32_t checksumFlag);
    std::size_t scheduledPacketCount() const { return scheduledPackets.size(); }
    // Sends the schedule front to back on its offsets, fills sendTimes[i] with
    // the send time of packet i and empties the schedule.
    void sendScheduled(std::int64_t* sendTimes);

    virtual bool init(const char* const* addresses, int count) = 0;
    virtual int close() = 0;
    virtual std::int64_t sendPacket(unsigned char* data, std::int32_t length, std::int32_t timestampOffset,
                                    std::int32_t checksumFlag) = 0;
    virtual std::int64_t transmit(unsigned char* data, std::int32_t length) = 0;
    virtual std::int64_t sendDetails(PacketDetails details) = 0;
    virtual int receiveOne(timeval selectTime, unsigned char* packet, std::int64_t* packetReceiveTime,
                           std::int64_t* packetMicrosecReceiveTime) = 0;

    std::int32_t callbackBufferSize = kDefaultCallbackBufferSize;

protected:
    // Not virtual: stacks are never destroyed through a base pointer.
    ~NetworkStackBase();

    JNIEnv* env = nullptr;
    jobject callbackObject = nullptr;
    jobject bufferObject = nullptr;
    jmethodID addPacketMethod = nullptr;
    jmethodID callbackMethod = nullptr;
    jmethodID callbackPacketMethod = nullptr;
    jmethodID clearMethod = nullptr;
    std::list<std::pair<std::int64_t, PacketDetails>> scheduledPackets;
    bool bufferMode = false;
    bool callbackMode = false;
    bool initialized = false;

private:
    void freeScheduledCopies();
};

}  // namespace tarvonio
