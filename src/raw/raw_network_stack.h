#pragma once
// The stack over raw sockets: caller-built IPv4 packets go out through a
// socket with IP_HDRINCL, ICMP for the local address comes in through another.
#include <atomic>
#include <cstdint>

#include "../platform/win32.h"
#include "../stack/network_stack_base.h"

namespace tarvonio {

// The sockets of one open raw stack, and the event that wakes its receive
// when the stack closes. Released, with the Winsock start-up they hold, when
// the last call using them has left.
class RawSockets : public StackSession {
public:
    RawSockets() = default;
    bool receiveQueueDrops(std::uint32_t* drops) override;
    int transmitStampRoom() const override { return transmitStampsHeld; }
    int takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) override;

    SOCKET receiveSocket = INVALID_SOCKET;
    SOCKET sendSocket = INVALID_SOCKET;
    // Signalled while the receive socket has something to read.
    WSAEVENT readEvent = WSA_INVALID_EVENT;
    // Set by close.
    WSAEVENT closeEvent = WSA_INVALID_EVENT;
    bool winsockStarted = false;
    // Transmit stamps the send socket's queue holds; 0 when it tells none.
    int transmitStampsHeld = 0;
    // The key of the next send's transmit stamp while the kernel counts the
    // sends itself: that count as it should stand.
    std::atomic<std::uint32_t> nextTransmitKey{0};
    // Where the kernel takes a key per send: those named once the count is
    // uncertain, above every count the kernel reaches first.
    bool keysPerSend = false;
    std::atomic<std::uint32_t> nextNamedKey{0};
    static constexpr std::uint32_t kNamedKeys = 0x80000000u;
    // Where the kernel counts: sends under way now, and whether a failed send
    // or two at once have left the count uncertain for good.
    std::atomic<int> sendsUnderway{0};
    std::atomic<bool> countUncertain{false};

protected:
    ~RawSockets() override;
    void wakeReceive() override;
};

class RawNetworkStack : public NetworkStackBase {
public:
    // Bytes of the send stamp: the low 32 bits of the microsecond clock, low byte first.
    static constexpr std::int32_t kStampBytes = 4;
    // transmit reads the destination at bytes 16..19.
    static constexpr std::int32_t kMinimumPacket = 20;
    // Asked for the receive queue: a burst of a few thousand replies.
    static constexpr int kReceiveQueueBytes = 4 * 1024 * 1024;
    // Asked for the send socket's queue of transmit stamps: a few thousand.
    static constexpr int kTransmitStampBytes = 4 * 1024 * 1024;

    RawNetworkStack() = default;
    ~RawNetworkStack() = default;

    bool init(const char* const* addresses, int count) override;
    int close() override;
    std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                            std::int32_t timestampOffset, std::int32_t checksumFlag) override;
    std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) override;
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override;
    int receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                   std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) override;

private:
    // Reads one queued packet with its receive times: its length, 0 when
    // nothing is queued, -1 for a failed read (logged).
    static int readQueued(RawSockets& sockets, unsigned char* packet, std::int64_t* packetReceiveTime,
                          std::int64_t* packetMicrosecReceiveTime);
};

}  // namespace tarvonio
