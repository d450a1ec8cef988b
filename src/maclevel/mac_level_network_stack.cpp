#include "mac_level_network_stack.h"

#include <cstring>
#include <new>

#include "../adapters/adapter_manager.h"
#include "../capture/driver_service.h"
#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../packet/frame_ipv4.h"
#include "../packet/frame_ipv6.h"
#include "../platform/ipv6_text.h"
#include "../platform/stamped_receive.h"
#include "../stack/clocks.h"
#include "../stack/send_report.h"
#include "../stack/transmit_times.h"
#include "read_record.h"
#include "transmit_record.h"

namespace tarvonio {

namespace {

constexpr int kAdapterCapacity = 20;
constexpr DWORD kListenerBufferBytes = 2048;

CaptureSession& captureSession(StackSession& session) { return static_cast<CaptureSession&>(session); }

// The stamp that sendPacket wrote into the frame the next transmit on this
// thread writes, or -1: the earliest its transmit time can be.
thread_local std::int64_t stampOfNextTransmit = -1;

constexpr std::uint32_t kStampsTakenAtOnce = 64;

// The read timeout for a wait: whole milliseconds, saturated, never 0 (which
// would wait without limit).
LONG readTimeoutOf(timeval selectTime) {
    std::int64_t millis = std::int64_t{selectTime.tv_sec} * 1000 + selectTime.tv_usec / 1000;
    if (millis < 1) return 1;
    return millis > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(millis);
}

}  // namespace

CaptureSession::~CaptureSession() { PacketCloseAdapter(adapter); }

void CaptureSession::wakeReceive() { SetEvent(adapter->readEvent); }

void CaptureSession::prepareTransmitStamps() {
    TransmitStamp none[1];
    unsigned char reply[kTransmitStampsHeaderBytes];
    DWORD returned = 0;
    if (!DeviceIoControl(adapter->device, IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS, nullptr, 0, reply, sizeof reply,
                         &returned, nullptr)) {
        return;
    }
    TransmitStampsReply told = transmitStampsOfReply(reply, sizeof reply, returned, none, 0);
    if (!told.valid || told.writes != writesMade) return;
    transmitStampsHeld = told.room > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(told.room);
}

int CaptureSession::takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) {
    if (capacity <= 0) return 0;
    std::uint32_t most = static_cast<std::uint32_t>(capacity) < kStampsTakenAtOnce ? static_cast<std::uint32_t>(capacity)
                                                                                   : kStampsTakenAtOnce;
    std::uint32_t wait = waitMicros <= 0 ? 0
                         : waitMicros > kMostTransmitStampWaitMicros ? kMostTransmitStampWaitMicros
                                                                     : static_cast<std::uint32_t>(waitMicros);
    unsigned char reply[kTransmitStampsHeaderBytes + kStampsTakenAtOnce * kTransmitStampRecordBytes];
    const DWORD replyBytes = kTransmitStampsHeaderBytes + most * kTransmitStampRecordBytes;
    if (!writesAgree.load()) return 0;
    DWORD returned = 0;
    if (!DeviceIoControl(adapter->device, IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS, &wait, sizeof wait, reply, replyBytes,
                         &returned, nullptr)) {
        return 0;
    }
    TransmitStampsReply told = transmitStampsOfReply(reply, replyBytes, returned, stamps, most);
    // A write that never reached the driver would shift every key after it.
    if (!told.valid || told.writes != writesMade.load()) {
        writesAgree.store(false);
        return 0;
    }
    return static_cast<int>(told.count);
}

bool MacLevelNetworkStack::init(const char* const*, int) {
    loadCaptureDriver();
    static_assert(sizeof(_ADAPTER_INTERFACE) * kAdapterCapacity < 16 * 1024, "the records fit the stack");
    _ADAPTER_INTERFACE adaptersArray[kAdapterCapacity];
    int interfacesNum = kAdapterCapacity;
    AdapterManager::getInterfaces(adaptersArray, &interfacesNum);
    const int chosen = selectInterface(adaptersArray, interfacesNum);
    if (chosen < 0) {
        recordFailureReason(0, "no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up, with"
                               " an IPv4 address and a gateway whose MAC address it can learn");
        logMessage(LogLevel::Severe, "Couldn't get appropriate interface.");
        return false;
    }
    const _ADAPTER_INTERFACE& record = adaptersArray[chosen];
    HeaderBuilder* builder = headerBuilderRef.load();
    // The IPv6 side beside the record: the adapter is chosen by its IPv4 alone.
    AdapterIpv6 ipv6;
    queryAdapterIpv6(record, &ipv6);
    if (ipv6.link.hasRouter) {
        char router[kIpv6TextRoom];
        formatIpv6(ipv6.link.router, router);
        logFormat(LogLevel::Info, "IPv6 router address : %s\n", router);
    }
    char openName[sizeof deviceName];
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        std::memcpy(deviceName, record.deviceName, sizeof record.deviceName);
        std::memcpy(ipAddress, record.ipAddress, sizeof record.ipAddress);
        std::memcpy(sourceMac, record.sourceMac, sizeof sourceMac);
        std::memcpy(destMac, record.gatewayMac, sizeof destMac);
        pppoe = record.pppoe != 0;
        ipv6_ = ipv6;
        std::memcpy(openName, deviceName, sizeof openName);
    }
    if (record.pppoe != 0) {
        logMessage(LogLevel::Info, "Configuring as PPPoE interface..");
        builder->setPPPoESession(record.pppoeHeader);
    } else {
        // No PPPoE header in front of frames on this link, whatever the last one had.
        builder->clearPPPoESession();
    }
    CaptureAdapter* adapter = PacketOpenAdapterNPF(openName);
    if (adapter == nullptr) {
        DWORD error = GetLastError();
        char words[256];
        systemErrorText(error, words, sizeof words);
        recordFailureReason(static_cast<int>(error), "the device %s did not open: %s", openName, words);
        logMessage(LogLevel::Severe, "Ethernet Device failed to open.");
        return false;
    }
    auto* session = new (std::nothrow) CaptureSession(adapter);
    if (session == nullptr) {
        PacketCloseAdapter(adapter);
        logMessage(LogLevel::Severe, "Native : no memory for the open device");
        return false;
    }
    builder->setLinkAddresses(record.sourceMac, record.gatewayMac);
    builder->setIpv6RouterMac(ipv6.routerMacValid ? ipv6.routerMac : nullptr);
    // Configured for listening now, not at the first receive: its buffer change
    // would drop the replies to whatever was sent before it.
    openListener(*session);
    session->prepareTransmitStamps();
    opened(session);
    return true;
}

int MacLevelNetworkStack::close() {
    SessionRef closing = beginClosing();
    if (!closing) return 0;
    // The device is closed when the last call still using it has left: here,
    // or in that call, which the read event has woken.
    endClosing(closing);
    stopCaptureDriver();
    return 0;
}

std::int64_t MacLevelNetworkStack::sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                                              std::int32_t timestampOffset, std::int32_t checksumFlag) {
    std::int64_t stampWritten = -1;
    if (timestampOffset != kNone) {
        auto stamp = static_cast<std::uint64_t>(JavaTimeNanos());
        stampWritten = static_cast<std::int64_t>(stamp);
        for (int i = 0; i < kStampBytes; ++i) {
            data[timestampOffset + i] = static_cast<unsigned char>(stamp >> (8 * (kStampBytes - 1 - i)));
        }
        stampOfNextTransmit = static_cast<std::int64_t>(stamp);
        // The stamp lies inside the IP packet: its checksums must cover it,
        // or the target drops the probe. Any other frame keeps its bytes.
        if (checksumFlag != kNone) {
            const auto frameLength = static_cast<std::uint32_t>(length);
            std::uint32_t ipOffset = refreshableIpv4Offset(data, frameLength);
            if (ipOffset == 0) ipOffset = refreshableIpv6Offset(data, frameLength);
            if (ipOffset > 0) fillChecksums(data + ipOffset, frameLength - ipOffset);
        }
    }
    const std::int64_t sendTime = transmit(session, data, length);
    if (timestampOffset != kNone) SendOutcomes::stamped(session, stampWritten);
    return sendTime;
}

// Answers 0 for a frame written, as every send time of this stack is; -1 for
// a write that failed.
std::int64_t MacLevelNetworkStack::transmit(StackSession& session, unsigned char* data, std::int32_t length) {
    std::int64_t sendMicros = stampOfNextTransmit;
    stampOfNextTransmit = -1;
    CapturePacket* packet = CaptureAllocatePacket();
    if (packet == nullptr) {
        sendFailed(session, static_cast<int>(GetLastError()));
        return -1;
    }
    CaptureInitPacket(packet, data, static_cast<DWORD>(length));
    CaptureSession& capture = captureSession(session);
    const bool keyed = capture.transmitStampsHeld > 0;
    // Without a stamp in the frame, the earliest its transmit time can be is now.
    if (keyed && sendMicros < 0) sendMicros = JavaTimeNanos();
    if (capture.writesInFlight.fetch_add(1) != 0) capture.writesAgree.store(false);
    const std::uint32_t key = capture.writesMade.fetch_add(1);
    const bool written = CaptureSend(capture.adapter, packet);
    capture.writesInFlight.fetch_sub(1);
    // Read before the release, which may reset it.
    DWORD error = written ? ERROR_SUCCESS : GetLastError();
    CaptureFreePacket(packet);
    if (!written) {
        sendFailed(session, static_cast<int>(error));
        return -1;
    }
    if (keyed) TransmitTimes::sent(session, key, sendMicros);
    return 0;
}

std::int64_t MacLevelNetworkStack::sendDetails(StackSession& session, PacketDetails details) {
    return sendPacket(session, details.data, details.length, details.timestampOffset, details.checksumFlag);
}

int MacLevelNetworkStack::receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                                     std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    CaptureAdapter* adapter = captureSession(session).adapter;
    openListener(session);
    CaptureSetReadTimeout(adapter, readTimeoutOf(selectTime));
    CapturePacket* capture = CaptureAllocatePacket();
    if (capture == nullptr) return 0;
    // The whole buffer is offered, so a full-size frame arrives whole.
    unsigned char buffer[kReceiveBufferSize];
    CaptureInitPacket(capture, buffer, sizeof buffer);
    CaptureReceive(adapter, capture);
    // The moment the read returns: the receive times, unless the kernel stamped the frame.
    std::int64_t micros = JavaTimeNanos();
    std::int64_t millis = wallClockMillis();
    const DWORD received = capture->bytesReceived;
    CaptureFreePacket(capture);
    const ReadFrame frame = frameOfReadRecord(buffer, sizeof buffer, received);
    if (kernelArrivalStamps() && frame.length > 0) arrivalTimes(frame.arrivalWallNanos, &micros, &millis);
    *packetMicrosecReceiveTime = micros;
    *packetReceiveTime = millis;
    if (frame.length > 0) std::memcpy(packet, buffer + frame.offset, static_cast<std::size_t>(frame.length));
    return frame.length;
}

void MacLevelNetworkStack::openListener(StackSession& session) {
    CaptureSession& capture = captureSession(session);
    if (capture.listenerOpened.exchange(true)) return;
    logMessage(LogLevel::Info, "Initializing Tarvo driver Read event.");
    PacketSetHwFilter(capture.adapter, NDIS_PACKET_TYPE_PROMISCUOUS);
    CaptureSetBufferSize(capture.adapter, kListenerBufferBytes);
    CaptureMaximizeLookahead(capture.adapter);
}

bool MacLevelNetworkStack::setFilter(StackSession& session, const FilterProgram* program) {
    return CaptureSetFilter(captureSession(session).adapter, program);
}

void MacLevelNetworkStack::sourceMacOf(unsigned char* mac) const {
    std::lock_guard<std::mutex> lock(linkMutex);
    std::memcpy(mac, sourceMac, sizeof sourceMac);
}

void MacLevelNetworkStack::destMacOf(unsigned char* mac) const {
    std::lock_guard<std::mutex> lock(linkMutex);
    std::memcpy(mac, destMac, sizeof destMac);
}

bool MacLevelNetworkStack::isPPPoE() const {
    std::lock_guard<std::mutex> lock(linkMutex);
    return pppoe;
}

void MacLevelNetworkStack::ipv6Of(AdapterIpv6* ipv6) const {
    std::lock_guard<std::mutex> lock(linkMutex);
    *ipv6 = ipv6_;
}

}  // namespace tarvonio
