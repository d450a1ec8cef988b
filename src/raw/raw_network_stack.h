#pragma once
// The stack over raw sockets: caller-built IPv4 packets go out through a
// socket with IP_HDRINCL, ICMP for the local address comes in through
// another; on an IPv6 address the same again for IPv6 and ICMPv6, and a
// packet goes out through the socket of the version its first four bits name.
#include <atomic>
#include <cstdint>

#include "../platform/win32.h"
#include "../stack/network_stack_base.h"

namespace tarvonio {

// The sockets of one family, and what keys the transmit stamps of its sends.
struct FamilySockets {
    SOCKET receiveSocket = INVALID_SOCKET;
    SOCKET sendSocket = INVALID_SOCKET;
    // Signalled while the receive socket has something to read.
    WSAEVENT readEvent = WSA_INVALID_EVENT;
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

    bool open() const { return receiveSocket != INVALID_SOCKET; }
};

// The sockets of one open raw stack, and the event that wakes its receive
// when the stack closes. Released, with the Winsock start-up they hold, when
// the last call using them has left.
class RawSockets : public StackSession {
public:
    RawSockets() = default;
    bool receiveQueueDrops(std::uint32_t* drops) override;
    int transmitStampRoom() const override;
    int takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) override;

    // Each family's sockets; INVALID_SOCKET for a family the stack was not opened on.
    FamilySockets ipv4;
    FamilySockets ipv6;
    // Set by close.
    WSAEVENT closeEvent = WSA_INVALID_EVENT;
    bool winsockStarted = false;
    // Which family's queue the next read tries first. A look at an empty
    // queue costs a system call, so a family that keeps answering keeps the
    // first try for kReadsPerTurn reads; then the other gets it, so that a
    // flood of one family keeps the other waiting for that many at most.
    bool ipv6ReadFirst = false;
    int readsThisTurn = 0;
    static constexpr int kReadsPerTurn = 16;
    // After a read from one family: whose turn it is next.
    void read(bool ipv6);
    // The two send sockets count their keys apart; IPv6's stamps are told
    // with this bit set, so that a key names a send of one family only.
    static constexpr std::uint64_t kIpv6Keys = std::uint64_t{1} << 32;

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
    // An IPv6 packet's destination is at bytes 24..39.
    static constexpr std::int32_t kMinimumIpv6Packet = 40;
    // What the receive puts in front of each ICMPv6 message: an IPv6 header.
    static constexpr int kIpv6HeaderBytes = 40;
    // Asked for the receive queue: a burst of a few thousand replies.
    static constexpr int kReceiveQueueBytes = 4 * 1024 * 1024;
    // Asked for the send socket's queue of transmit stamps: a few thousand.
    static constexpr int kTransmitStampBytes = 4 * 1024 * 1024;

    RawNetworkStack() = default;
    ~RawNetworkStack() = default;

    // The first address opens the stack on its family: IPv6 for an IPv6
    // address text (ipv6_text.h), else IPv4, read as before by inet_addr's
    // rules. A second address opens the other family too when it is an
    // address of that family; anything else there, and anything after it,
    // is not read.
    bool init(const char* const* addresses, int count) override;
    int close() override;
    std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                            std::int32_t timestampOffset, std::int32_t checksumFlag) override;
    std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) override;
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override;
    int receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                   std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) override;

private:
    static bool openIpv4(RawSockets& made, const char* address);
    static bool openIpv6(RawSockets& made, const char* address, const unsigned char* parsed);
    // Reads one packet queued on either family's socket, taking turns: its
    // length, 0 when nothing is queued, -1 for a failed read (logged).
    static int readAnyQueued(RawSockets& sockets, unsigned char* packet, std::int64_t* packetReceiveTime,
                             std::int64_t* packetMicrosecReceiveTime);
    static int readQueued(RawSockets& sockets, bool ipv6, unsigned char* packet, std::int64_t* packetReceiveTime,
                          std::int64_t* packetMicrosecReceiveTime);
};

}  // namespace tarvonio
