#pragma once
// The stack over the capture driver: whole Ethernet frames (with a PPPoE
// session header on a PPPoE link) out of and into one adapter that the stack
// chooses itself when it is initialized.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "../adapters/adapter_manager.h"
#include "../capture/adapter_device.h"
#include "../packet/header_builder.h"
#include "../stack/network_stack_base.h"

namespace tarvonio {

// The open capture device of one initialized MAC-level stack. Closed when the
// last call using it has left, so that a receive still reading never reads a
// freed record.
class CaptureSession : public StackSession {
public:
    explicit CaptureSession(CaptureAdapter* opened) : adapter(opened) {}

    CaptureAdapter* const adapter;

    int transmitStampRoom() const override { return transmitStampsHeld; }
    int takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) override;
    // Asks the device how many transmit stamps it holds; none where its driver keys none.
    void prepareTransmitStamps();

    // A write's number among the device's writes is its stamp's key. No lock
    // is held across a write: two writes at once may reach the driver in
    // either order, so an overlap ends the keying for good, as does a count
    // of writes that differs from the device's.
    std::atomic<std::uint32_t> writesMade{0};
    std::atomic<int> writesInFlight{0};
    std::atomic<bool> writesAgree{true};
    int transmitStampsHeld = 0;  // set before the session is shared
    // The device is configured for listening once (promiscuous, buffer size,
    // lookahead): a device of a later init is configured again.
    std::atomic<bool> listenerOpened{false};

protected:
    ~CaptureSession() override;
    // The read event wakes a receive waiting on it.
    void wakeReceive() override;
};

class MacLevelNetworkStack : public NetworkStackBase {
public:
    // Bytes of the send stamp: the microsecond clock, most significant byte first.
    static constexpr std::int32_t kStampBytes = 8;
    // A frame must hold at least its Ethernet header.
    static constexpr std::int32_t kMinimumPacket = 14;

    MacLevelNetworkStack() = default;
    ~MacLevelNetworkStack() = default;

    bool init(const char* const* addresses, int count) override;
    int close() override;
    std::int64_t sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                            std::int32_t timestampOffset, std::int32_t checksumFlag) override;
    std::int64_t transmit(StackSession& session, unsigned char* data, std::int32_t length) override;
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override;
    int receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                   std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) override;

    // Configures the session's device for listening, once per device.
    void openListener(StackSession& session);
    // Hands the program to the session's device; false when the driver refuses it.
    bool setFilter(StackSession& session, const FilterProgram* program);

    // The chosen adapter's link, as the last init left it.
    void sourceMacOf(unsigned char* mac) const;
    void destMacOf(unsigned char* mac) const;
    bool isPPPoE() const;
    // Its IPv6 side: addresses, router and where IPv6 frames go.
    void ipv6Of(AdapterIpv6* ipv6) const;

    // Set by the init entry before every initialization, from any thread.
    std::atomic<HeaderBuilder*> headerBuilderRef{nullptr};

private:
    // Guards the link fields below, which Java reads from any thread.
    mutable std::mutex linkMutex;
    char deviceName[512] = {};
    char ipAddress[20] = {};
    unsigned char sourceMac[6] = {};
    unsigned char destMac[6] = {};
    bool pppoe = false;
    AdapterIpv6 ipv6_;
};

}  // namespace tarvonio
