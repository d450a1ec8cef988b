#pragma once
// The stack over raw sockets: caller-built IPv4 packets go out through a
// socket with IP_HDRINCL, ICMP for the local address comes in through another.
#include <cstdint>

#include "../platform/win32.h"
#include "../stack/network_stack_base.h"

namespace tarvonio {

class RawNetworkStack : public NetworkStackBase {
public:
    // Bytes of the send stamp: the low 32 bits of the microsecond clock, low byte first.
    static constexpr std::int32_t kStampBytes = 4;
    // transmit reads the destination at bytes 16..19.
    static constexpr std::int32_t kMinimumPacket = 20;

    RawNetworkStack();
    ~RawNetworkStack();

    bool init(const char* const* addresses, int count) override;
    int close() override;
    std::int64_t sendPacket(unsigned char* data, std::int32_t length, std::int32_t timestampOffset,
                            std::int32_t checksumFlag) override;
    std::int64_t transmit(unsigned char* data, std::int32_t length) override;
    std::int64_t sendDetails(PacketDetails details) override;
    int receiveOne(timeval selectTime, unsigned char* packet, std::int64_t* packetReceiveTime,
                   std::int64_t* packetMicrosecReceiveTime) override;

private:
    void releaseAfterFailedInit();
    int closeSockets();

    SOCKET receiveSocket = INVALID_SOCKET;
    SOCKET sendSocket = INVALID_SOCKET;
};

}  // namespace tarvonio
