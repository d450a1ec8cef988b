#pragma once
// The stack without privilege: ICMP echo through the system's own echo
// service (echo_sockets.h), which builds the IP header and picks the
// identifier. It takes the packets the raw stacks take, an IP header and an
// echo request behind it, and sends the request alone: of the header it reads
// the destination, TTL (hop limit), TOS (traffic class) and, for IPv4, DF,
// and has the system set those. What comes back is handed over as the raw
// stacks hand it: a header the library writes, then ICMP; an error the system
// told about one of our requests is written as the ICMP error it stands for,
// from its offender and its quote of our request.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "../platform/echo_sockets.h"
#include "../stack/network_stack_base.h"

namespace tarvonio {

// How one family's sends key their transmit stamps: each names its own where
// the system lets it (the next number), else the system counts them from 0,
// which holds while no two sends overlap and none fails.
struct EchoSendCount {
    std::atomic<std::uint32_t> next{0};
    std::atomic<int> underway{0};
    std::atomic<bool> uncertain{false};
};

// The lengths of the latest requests by their sequence: a router quotes only
// the start of a long request, and the system tells the quote alone, so the
// quoted header an error is written with takes the length the request had.
class SentLengths {
public:
    void sent(std::uint16_t sequence, std::int32_t length) {
        slots_[sequence % kSlots].store(std::uint32_t{sequence} << 16 | (static_cast<std::uint32_t>(length) & 0xFFFF),
                                        std::memory_order_relaxed);
    }
    // The length of the request of that sequence, or held where none is known.
    std::int32_t of(std::uint16_t sequence, std::int32_t held) const {
        const std::uint32_t slot = slots_[sequence % kSlots].load(std::memory_order_relaxed);
        const auto length = static_cast<std::int32_t>(slot & 0xFFFF);
        return (slot >> 16) == sequence && length > held ? length : held;
    }

private:
    static constexpr int kSlots = 1024;
    std::atomic<std::uint32_t> slots_[kSlots] = {};
};

class EchoEndpoints : public StackSession {
public:
    EchoEndpoints() = default;
    bool receiveQueueDrops(std::uint32_t* drops) override;
    int transmitStampRoom() const override;
    int takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) override;

    EchoSocket* ipv4 = nullptr;
    EchoSocket* ipv6 = nullptr;
    EchoWake* wake = nullptr;
    EchoSendCount ipv4Sends;
    EchoSendCount ipv6Sends;
    SentLengths ipv4Lengths;
    SentLengths ipv6Lengths;
    // A family's options hold for its next send: two senders at once each
    // set theirs and send under this, taken before the stamp.
    std::mutex ipv4Sending;
    std::mutex ipv6Sending;
    // Which family the next read tries first: they take turns.
    bool ipv6ReadFirst = false;
    // IPv6's stamps are told with this bit set, as the raw stacks' are.
    static constexpr std::uint64_t kIpv6Keys = std::uint64_t{1} << 32;

protected:
    ~EchoEndpoints() override;
    void wakeReceive() override;
};

class UnprivilegedNetworkStack : public NetworkStackBase {
public:
    static constexpr std::int32_t kStampBytes = 4;
    // The destination of an IPv4 packet is at bytes 16..19, of an IPv6 one at 24..39.
    static constexpr std::int32_t kMinimumPacket = 20;
    static constexpr std::int32_t kMinimumIpv6Packet = 40;
    static constexpr int kReceiveQueueBytes = 4 * 1024 * 1024;

    UnprivilegedNetworkStack() = default;
    ~UnprivilegedNetworkStack() = default;

    // As the raw stack's: the first address opens its family, a second of the other family opens that too.
    bool init(const char* const* addresses, int count) override;
    int close() override;
    std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                            std::int32_t timestampOffset, std::int32_t checksumFlag) override;
    std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) override;
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override;
    int receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                   std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) override;

    // The identifier the system gave the requests of a family; -1 while that family is not open.
    std::int32_t identifier(bool ipv6);

private:
    static bool openFamily(EchoEndpoints& made, bool ipv6, const char* address, const unsigned char* parsed);
    // Sends the echo message of the packet with its header's options; stamps it first when stampAt is not kNone.
    static std::int64_t sendEchoOf(StackSession& session, unsigned char* data, std::int32_t length,
                                   std::int32_t stampAt);
    static int readOne(EchoEndpoints& endpoints, bool ipv6, unsigned char* packet, std::int64_t* packetReceiveTime,
                       std::int64_t* packetMicrosecReceiveTime);
};

}  // namespace tarvonio
