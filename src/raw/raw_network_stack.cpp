#include "raw_network_stack.h"

#include <cstring>
#include <new>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../platform/ipv4_text.h"
#include "../platform/stamped_receive.h"
#include "../platform/system_error.h"
#include "../platform/transmit_stamps.h"
#include "../stack/clocks.h"
#include "../stack/send_report.h"
#include "../stack/transmit_times.h"

namespace tarvonio {

namespace {

RawSockets& rawSockets(StackSession& session) { return static_cast<RawSockets&>(session); }

// A select time as the millisecond count of an event wait, rounded up so that
// the wait never ends before the time given.
DWORD waitMillis(timeval selectTime) {
    if (selectTime.tv_sec < 0) return 0;
    std::int64_t micros = std::int64_t{selectTime.tv_sec} * 1000000 + selectTime.tv_usec;
    std::int64_t millis = (micros + 999) / 1000;
    constexpr std::int64_t longestFiniteWait = 0xFFFFFFFE;
    return static_cast<DWORD>(millis < longestFiniteWait ? millis : longestFiniteWait);
}

}  // namespace

RawSockets::~RawSockets() {
    if (receiveSocket != INVALID_SOCKET) closesocket(receiveSocket);
    if (sendSocket != INVALID_SOCKET) closesocket(sendSocket);
    if (readEvent != WSA_INVALID_EVENT) WSACloseEvent(readEvent);
    if (closeEvent != WSA_INVALID_EVENT) WSACloseEvent(closeEvent);
    if (winsockStarted) WSACleanup();
}

void RawSockets::wakeReceive() { WSASetEvent(closeEvent); }

bool RawSockets::receiveQueueDrops(std::uint32_t* drops) {
    return tarvonio::receiveQueueDrops(receiveSocket, drops);
}

int RawSockets::takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) {
    int taken = tarvonio::takeTransmitStamps(sendSocket, stamps, capacity);
    if (taken == 0 && waitMicros > 0 && awaitTransmitStamps(sendSocket, waitMicros)) {
        taken = tarvonio::takeTransmitStamps(sendSocket, stamps, capacity);
    }
    return taken;
}

namespace {

// The reason of a failed socket call, read before anything else can change it
// (on Windows the words' FormatMessageA may set the thread's last error).
// Answers the Winsock error, for the log line that follows.
int recordSocketFailure(const char* what) {
    int winsockError = WSAGetLastError();
    int code = lastSocketErrorNumber();
    char words[256];
    systemErrorWords(code, words, sizeof words);
    if (isPrivilegeError(code)) {
        recordFailureReason(code, "%s: %s (needs root or CAP_NET_RAW)", what, words);
    } else {
        recordFailureReason(code, "%s: %s", what, words);
    }
    return winsockError;
}

}  // namespace

bool RawNetworkStack::init(const char* const* addresses, int count) {
    // An empty list has no address to bind; the entry point refuses it before this.
    if (addresses == nullptr || count < 1 || addresses[0] == nullptr) return false;
    const char* address = addresses[0];
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0) {
        logMessage(LogLevel::Severe, " Failed to find Winsock 2.2!");
        return false;
    }
    // Whatever the init makes belongs to this session from the start, so a
    // failure at any step gives all of it back.
    auto* made = new (std::nothrow) RawSockets;
    if (made == nullptr) {
        WSACleanup();
        logMessage(LogLevel::Severe, "Native : no memory for the stack's sockets");
        return false;
    }
    made->winsockStarted = true;
    SessionRef opening(made);
    logFormat(LogLevel::Info, "Initializing Listener with Address %s", address);

    made->receiveSocket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (made->receiveSocket == INVALID_SOCKET) {
        int error = recordSocketFailure("raw socket");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "recvsock is invalid (%d)", error);
        return false;
    }
    made->sendSocket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (made->sendSocket == INVALID_SOCKET) {
        int error = recordSocketFailure("raw socket");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "SendSock is invalid (%d)", error);
        return false;
    }

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = 0;
    // A text that is no address binds the broadcast address, which bind
    // refuses: the failure is told by the line below, as inet_addr's would be.
    std::uint32_t localAddress = INADDR_NONE;
    bool parsed = parseIpv4(address, &localAddress);
    local.sin_addr.s_addr = htonl(localAddress);
    if (bind(made->receiveSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        if (parsed) {
            attachFailureSocketError(recordSocketFailure("bind to the address"));
        } else {
            recordFailureReason(0, "%s is not an IPv4 address", address);
        }
        logFormat(LogLevel::Severe, "bind failed for recvsock %s", address);
        return false;
    }
    // Logged before the option is set, so it appears even when that fails.
    logMessage(LogLevel::Info, "Socket initialization completed succesfully");

    int headerIncluded = 1;
    if (setsockopt(made->sendSocket, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&headerIncluded),
                   sizeof headerIncluded) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", WSAGetLastError());
        return false;
    }

    // Where the system keys them per send, the kernel's transmit times; none otherwise.
    made->transmitStampsHeld = prepareTransmitStamps(made->sendSocket, kTransmitStampBytes, &made->keysPerSend);
    // Room for a burst of a few thousand replies, arrival stamps and a drop count.
    if (!prepareStampedReceive(made->receiveSocket, kReceiveQueueBytes)) {
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", WSAGetLastError());
        return false;
    }
    // The receive waits on these two events, so that close can wake it.
    made->readEvent = WSACreateEvent();
    made->closeEvent = WSACreateEvent();
    if (made->readEvent == WSA_INVALID_EVENT || made->closeEvent == WSA_INVALID_EVENT ||
        WSAEventSelect(made->receiveSocket, made->readEvent, FD_READ) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Native : cannot prepare the receive wait (%d)", WSAGetLastError());
        return false;
    }
    opened(opening.detach());
    return true;
}

int RawNetworkStack::close() {
    SessionRef closing = beginClosing();
    if (!closing) return 0;
    logFormat(LogLevel::Info, "Closing socket %d.", static_cast<int>(rawSockets(*closing).receiveSocket));
    // The sockets are closed, and Winsock cleaned up, when the last call
    // still using them has left: here, or in that call.
    endClosing(closing);
    return 0;
}

std::int64_t RawNetworkStack::sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                                         std::int32_t timestampOffset, std::int32_t checksumFlag) {
    if (timestampOffset == kNone) return transmit(session, data, length);
    const std::int64_t now = JavaTimeNanos();
    auto stamp = static_cast<std::uint32_t>(now);
    data[timestampOffset] = static_cast<unsigned char>(stamp);
    data[timestampOffset + 1] = static_cast<unsigned char>(stamp >> 8);
    data[timestampOffset + 2] = static_cast<unsigned char>(stamp >> 16);
    data[timestampOffset + 3] = static_cast<unsigned char>(stamp >> 24);
    if (checksumFlag != kNone) fillChecksums(data, static_cast<std::uint32_t>(length));
    const std::int64_t sendTime = transmit(session, data, length);
    SendOutcomes::stamped(session, now);
    return sendTime;
}

std::int64_t RawNetworkStack::transmit(StackSession& session, unsigned char* data, std::int32_t length) {
    sockaddr_in destination;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    std::memcpy(&destination.sin_addr, data + 16, 4);
    RawSockets& sockets = rawSockets(session);
    const bool stamped = sockets.transmitStampsHeld > 0;
    // The kernel's own count of the sends keys their stamps while it is
    // certain, which spares each send a control message; once it is not, a
    // kernel that takes a key per send is given one, from a range of its own.
    const bool certain = !sockets.countUncertain.load();
    const bool keyed = stamped && sockets.keysPerSend && !certain;
    const bool counted = stamped && !keyed;
    // Which of two sends at once the kernel counted first is unknown.
    if (counted && sockets.sendsUnderway.fetch_add(1) != 0) sockets.countUncertain.store(true);
    // Keys named per send are the socket's own, so concurrent senders never share one.
    const std::uint32_t key = keyed ? RawSockets::kNamedKeys | sockets.nextNamedKey.fetch_add(1)
                              : counted ? sockets.nextTransmitKey.fetch_add(1)
                                        : 0;
    std::int64_t sendTime = JavaTimeNanos();
    bool failed = sendtoKeyed(sockets.sendSocket, reinterpret_cast<const char*>(data), length,
                              reinterpret_cast<const sockaddr*>(&destination), sizeof destination, keyed,
                              key) == SOCKET_ERROR;
    if (counted) {
        sockets.sendsUnderway.fetch_sub(1);
        // A failed send may or may not have used up its key.
        if (failed) sockets.countUncertain.store(true);
    }
    if (failed) {
        sendFailed(session, WSAGetLastError());
        return -1;
    }
    // Where the kernel counts, its first key, 0, is also the one that kernels
    // without counting give every send: taken only where keys are known to work.
    if (keyed || (counted && (key != 0 || sockets.keysPerSend) && !sockets.countUncertain.load())) {
        TransmitTimes::sent(session, key, sendTime);
    }
    return sendTime;
}

std::int64_t RawNetworkStack::sendDetails(StackSession& session, PacketDetails details) {
    return sendPacket(session, details.data, details.length, details.timestampOffset, details.checksumFlag);
}

int RawNetworkStack::receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                                std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    RawSockets& sockets = rawSockets(session);
    // A packet already queued is read at once: the wait is only for an empty queue.
    int received = readQueued(sockets, packet, packetReceiveTime, packetMicrosecReceiveTime);
    if (received != 0) return received > 0 ? received : 0;

    // Close first: a closing stack reads nothing more.
    const WSAEVENT events[2] = {sockets.closeEvent, sockets.readEvent};
    DWORD woke = WSAWaitForMultipleEvents(2, events, FALSE, waitMillis(selectTime), FALSE);
    if (woke == WSA_WAIT_FAILED) {
        session.receiveFailureLines.log(LogLevel::Severe, "Socket Error : %d", WSAGetLastError());
        // Nothing can arrive: wait out the time instead of coming straight back.
        std::int64_t micros = std::int64_t{selectTime.tv_sec} * 1000000 + selectTime.tv_usec;
        session.sleepUntil(JavaTimeNanos() + micros);
        return 0;
    }
    if (woke != WSA_WAIT_EVENT_0 + 1) return 0;
    WSAResetEvent(sockets.readEvent);
    received = readQueued(sockets, packet, packetReceiveTime, packetMicrosecReceiveTime);
    return received > 0 ? received : 0;
}

int RawNetworkStack::readQueued(RawSockets& sockets, unsigned char* packet, std::int64_t* packetReceiveTime,
                                std::int64_t* packetMicrosecReceiveTime) {
    std::int64_t micros = 0;
    std::int64_t millis = 0;
    // Without the kernel's stamp the clocks are read as close before the read as may be.
    if (!kernelArrivalStamps()) {
        micros = JavaTimeNanos();
        millis = wallClockMillis();
    }
    ArrivalStamp stamp;
    int received = recvfromStamped(sockets.receiveSocket, reinterpret_cast<char*>(packet), kReceiveBufferSize, &stamp);
    if (received == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return 0;
        // Anyone can send a datagram too long for the buffer, as often as they like.
        sockets.receiveFailureLines.log(LogLevel::Severe, "Socket Error : %d", error);
        return -1;
    }
    if (stamp.fromKernel) arrivalTimes(stamp.wallNanos, &micros, &millis);
    *packetMicrosecReceiveTime = micros;
    *packetReceiveTime = millis;
    return received;
}

}  // namespace tarvonio
