#include "raw_network_stack.h"

#include <cstring>
#include <new>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../packet/header_builder.h"
#include "../platform/ipv4_text.h"
#include "../platform/ipv6_text.h"
#include "../platform/raw_ipv6.h"
#include "../platform/stamped_receive.h"
#include "../platform/system_error.h"
#include "../platform/transmit_stamps.h"
#include "../stack/clocks.h"
#include "../stack/send_report.h"
#include "../stack/transmit_times.h"

namespace tarvonio {

namespace {

RawSockets& rawSockets(StackSession& session) { return static_cast<RawSockets&>(session); }

// The next header of what the receive hands over after the header it puts in front.
constexpr std::uint8_t kIpprotoIcmpv6 = 58;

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
    for (FamilySockets* family : {&ipv4, &ipv6}) {
        if (family->receiveSocket != INVALID_SOCKET) closesocket(family->receiveSocket);
        if (family->sendSocket != INVALID_SOCKET) closesocket(family->sendSocket);
        if (family->readEvent != WSA_INVALID_EVENT) WSACloseEvent(family->readEvent);
    }
    if (closeEvent != WSA_INVALID_EVENT) WSACloseEvent(closeEvent);
    if (winsockStarted) WSACleanup();
}

void RawSockets::wakeReceive() { WSASetEvent(closeEvent); }

void RawSockets::read(bool fromIpv6) {
    if (fromIpv6 != ipv6ReadFirst) {
        // The family tried first had nothing: the one that answered goes first now.
        ipv6ReadFirst = fromIpv6;
        readsThisTurn = 0;
    } else if (++readsThisTurn >= kReadsPerTurn) {
        if (ipv4.open() && ipv6.open()) ipv6ReadFirst = !fromIpv6;
        readsThisTurn = 0;
    }
}

bool RawSockets::receiveQueueDrops(std::uint32_t* drops) {
    std::uint32_t total = 0;
    bool told = false;
    for (const FamilySockets* family : {&ipv4, &ipv6}) {
        std::uint32_t dropped = 0;
        if (family->open() && tarvonio::receiveQueueDrops(family->receiveSocket, &dropped)) {
            total += dropped;
            told = true;
        }
    }
    *drops = total;
    return told;
}

int RawSockets::transmitStampRoom() const {
    // Sends of both families may be outstanding at once: the smaller queue bounds them.
    const int v4 = ipv4.transmitStampsHeld;
    const int v6 = ipv6.transmitStampsHeld;
    if (v4 == 0 || v6 == 0) return v4 + v6;
    return v4 < v6 ? v4 : v6;
}

int RawSockets::takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) {
    auto takeBoth = [&] {
        int taken = 0;
        if (ipv4.transmitStampsHeld > 0) {
            taken = tarvonio::takeTransmitStamps(ipv4.sendSocket, stamps, capacity, SendFamily::Ipv4);
        }
        if (ipv6.transmitStampsHeld > 0 && taken < capacity) {
            const int more = tarvonio::takeTransmitStamps(ipv6.sendSocket, stamps + taken, capacity - taken,
                                                          SendFamily::Ipv6);
            for (int i = taken; i < taken + more; ++i) stamps[i].key |= kIpv6Keys;
            taken += more;
        }
        return taken;
    };
    int taken = takeBoth();
    if (taken == 0 && waitMicros > 0) {
        SOCKET queues[2];
        int count = 0;
        for (const FamilySockets* family : {&ipv4, &ipv6}) {
            if (family->transmitStampsHeld > 0) queues[count++] = family->sendSocket;
        }
        if (count > 0 && awaitTransmitStamps(queues, count, waitMicros)) taken = takeBoth();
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
    const char* ipv4Address = nullptr;
    const char* ipv6Address = nullptr;
    unsigned char ipv6Bytes[kIpv6AddressBytes];
    const bool firstIsIpv6 = parseIpv6(addresses[0], ipv6Bytes);
    (firstIsIpv6 ? ipv6Address : ipv4Address) = addresses[0];
    if (count > 1 && addresses[1] != nullptr) {
        std::uint32_t ignored;
        if (!firstIsIpv6 && parseIpv6(addresses[1], ipv6Bytes)) ipv6Address = addresses[1];
        if (firstIsIpv6 && parseIpv4(addresses[1], &ignored)) ipv4Address = addresses[1];
    }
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
    if (ipv4Address != nullptr && !openIpv4(*made, ipv4Address)) return false;
    if (ipv6Address != nullptr && !openIpv6(*made, ipv6Address, ipv6Bytes)) return false;
    // The receive waits on the families' read events and this one, so that close can wake it.
    made->closeEvent = WSACreateEvent();
    if (made->closeEvent == WSA_INVALID_EVENT) {
        logFormat(LogLevel::Severe, "Native : cannot prepare the receive wait (%d)", WSAGetLastError());
        return false;
    }
    opened(opening.detach());
    return true;
}

namespace {

// The receive socket's read event, for the wait of receiveOne.
bool prepareReadEvent(FamilySockets& family) {
    family.readEvent = WSACreateEvent();
    if (family.readEvent == WSA_INVALID_EVENT ||
        WSAEventSelect(family.receiveSocket, family.readEvent, FD_READ) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Native : cannot prepare the receive wait (%d)", WSAGetLastError());
        return false;
    }
    return true;
}

}  // namespace

bool RawNetworkStack::openIpv4(RawSockets& made, const char* address) {
    FamilySockets& family = made.ipv4;
    logFormat(LogLevel::Info, "Initializing Listener with Address %s", address);

    family.receiveSocket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (family.receiveSocket == INVALID_SOCKET) {
        int error = recordSocketFailure("raw socket");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "recvsock is invalid (%d)", error);
        return false;
    }
    family.sendSocket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (family.sendSocket == INVALID_SOCKET) {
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
    if (bind(family.receiveSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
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
    if (setsockopt(family.sendSocket, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&headerIncluded),
                   sizeof headerIncluded) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", WSAGetLastError());
        return false;
    }

    // Where the system keys them per send, the kernel's transmit times; none otherwise.
    family.transmitStampsHeld =
        prepareTransmitStamps(family.sendSocket, kTransmitStampBytes, &family.keysPerSend, SendFamily::Ipv4);
    // Room for a burst of a few thousand replies, arrival stamps and a drop count.
    if (!prepareStampedReceive(family.receiveSocket, kReceiveQueueBytes)) {
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", WSAGetLastError());
        return false;
    }
    return prepareReadEvent(family);
}

// The same steps and lines for IPv6, each failure told with its reason.
bool RawNetworkStack::openIpv6(RawSockets& made, const char* address, const unsigned char* parsed) {
    FamilySockets& family = made.ipv6;
    logFormat(LogLevel::Info, "Initializing Listener with Address %s", address);

    family.receiveSocket = openIcmpv6ReceiveSocket();
    if (family.receiveSocket == INVALID_SOCKET) {
        int error = recordSocketFailure("raw ICMPv6 socket");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "recvsock is invalid (%d)", error);
        return false;
    }
    family.sendSocket = openIpv6SendSocket();
    if (family.sendSocket == INVALID_SOCKET) {
        int error = recordSocketFailure("raw IPv6 socket");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "SendSock is invalid (%d)", error);
        return false;
    }
    if (bindIpv6(family.receiveSocket, parsed) == SOCKET_ERROR) {
        attachFailureSocketError(recordSocketFailure("bind to the address"));
        logFormat(LogLevel::Severe, "bind failed for recvsock %s", address);
        return false;
    }
    logMessage(LogLevel::Info, "Socket initialization completed succesfully");

    if (includeIpv6Header(family.sendSocket) == SOCKET_ERROR) {
        int error = recordSocketFailure("IPV6_HDRINCL");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", error);
        return false;
    }
    family.transmitStampsHeld =
        prepareTransmitStamps(family.sendSocket, kTransmitStampBytes, &family.keysPerSend, SendFamily::Ipv6);
    if (!prepareStampedReceive(family.receiveSocket, kReceiveQueueBytes) ||
        !prepareIcmpv6Receive(family.receiveSocket)) {
        int error = recordSocketFailure("ICMPv6 receive options");
        attachFailureSocketError(error);
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", error);
        return false;
    }
    return prepareReadEvent(family);
}

int RawNetworkStack::close() {
    SessionRef closing = beginClosing();
    if (!closing) return 0;
    const RawSockets& sockets = rawSockets(*closing);
    const SOCKET named = sockets.ipv4.open() ? sockets.ipv4.receiveSocket : sockets.ipv6.receiveSocket;
    logFormat(LogLevel::Info, "Closing socket %d.", static_cast<int>(named));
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
    RawSockets& sockets = rawSockets(session);
    const bool ipv6 = length >= 1 && (data[0] >> 4) == 6;
    FamilySockets& family = ipv6 ? sockets.ipv6 : sockets.ipv4;
    // A packet of a family the stack was not opened on, or an IPv6 packet
    // without its destination (the entry points refuse both lengths before).
    if (family.sendSocket == INVALID_SOCKET || (ipv6 && length < kMinimumIpv6Packet) ||
        (!ipv6 && length < kMinimumPacket)) {
        sendFailed(session, family.sendSocket == INVALID_SOCKET ? WSAEAFNOSUPPORT : WSAEINVAL);
        return -1;
    }
    sockaddr_in destination;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    std::memcpy(&destination.sin_addr, data + 16, 4);
    const bool stamped = family.transmitStampsHeld > 0;
    // The kernel's own count of the sends keys their stamps while it is
    // certain, which spares each send a control message; once it is not, a
    // kernel that takes a key per send is given one, from a range of its own.
    const bool certain = !family.countUncertain.load();
    const bool keyed = stamped && family.keysPerSend && !certain;
    const bool counted = stamped && !keyed;
    // Which of two sends at once the kernel counted first is unknown.
    if (counted && family.sendsUnderway.fetch_add(1) != 0) family.countUncertain.store(true);
    // Keys named per send are the socket's own, so concurrent senders never share one.
    const std::uint32_t key = keyed ? FamilySockets::kNamedKeys | family.nextNamedKey.fetch_add(1)
                              : counted ? family.nextTransmitKey.fetch_add(1)
                                        : 0;
    std::int64_t sendTime = JavaTimeNanos();
    bool failed = (ipv6 ? sendtoIpv6Keyed(family.sendSocket, reinterpret_cast<const char*>(data), length,
                                          data + ipv6_header::kDestination, keyed, key)
                        : sendtoKeyed(family.sendSocket, reinterpret_cast<const char*>(data), length,
                                      reinterpret_cast<const sockaddr*>(&destination), sizeof destination, keyed,
                                      key)) == SOCKET_ERROR;
    if (counted) {
        family.sendsUnderway.fetch_sub(1);
        // A failed send may or may not have used up its key.
        if (failed) family.countUncertain.store(true);
    }
    if (failed) {
        sendFailed(session, WSAGetLastError());
        return -1;
    }
    // Where the kernel counts, its first key, 0, is also the one that kernels
    // without counting give every send: taken only where keys are known to work.
    if (keyed || (counted && (key != 0 || family.keysPerSend) && !family.countUncertain.load())) {
        TransmitTimes::sent(session, ipv6 ? RawSockets::kIpv6Keys | key : key, sendTime);
    }
    return sendTime;
}

std::int64_t RawNetworkStack::sendDetails(StackSession& session, PacketDetails details) {
    return sendPacket(session, details.data, details.length, details.timestampOffset, details.checksumFlag);
}

int RawNetworkStack::receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                                std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    RawSockets& sockets = rawSockets(session);
    // A packet already queued is read at once: the wait is only for empty queues.
    int received = readAnyQueued(sockets, packet, packetReceiveTime, packetMicrosecReceiveTime);
    if (received != 0) return received > 0 ? received : 0;

    // Close first: a closing stack reads nothing more.
    WSAEVENT events[3] = {sockets.closeEvent};
    bool ipv6Of[3] = {false};
    DWORD count = 1;
    for (FamilySockets* family : {&sockets.ipv4, &sockets.ipv6}) {
        if (!family->open()) continue;
        ipv6Of[count] = family == &sockets.ipv6;
        events[count++] = family->readEvent;
    }
    DWORD woke = WSAWaitForMultipleEvents(count, events, FALSE, waitMillis(selectTime), FALSE);
    if (woke == WSA_WAIT_FAILED) {
        session.receiveFailureLines.log(LogLevel::Severe, "Socket Error : %d", WSAGetLastError());
        // Nothing can arrive: wait out the time instead of coming straight back.
        std::int64_t micros = std::int64_t{selectTime.tv_sec} * 1000000 + selectTime.tv_usec;
        session.sleepUntil(JavaTimeNanos() + micros);
        return 0;
    }
    if (woke <= WSA_WAIT_EVENT_0 || woke >= WSA_WAIT_EVENT_0 + count) return 0;
    const bool ipv6 = ipv6Of[woke - WSA_WAIT_EVENT_0];
    WSAResetEvent(events[woke - WSA_WAIT_EVENT_0]);
    received = readQueued(sockets, ipv6, packet, packetReceiveTime, packetMicrosecReceiveTime);
    if (received != 0) sockets.read(ipv6);
    return received > 0 ? received : 0;
}

int RawNetworkStack::readAnyQueued(RawSockets& sockets, unsigned char* packet, std::int64_t* packetReceiveTime,
                                   std::int64_t* packetMicrosecReceiveTime) {
    for (int turn = 0; turn < 2; ++turn) {
        const bool ipv6 = sockets.ipv6ReadFirst != (turn == 1);
        if (!(ipv6 ? sockets.ipv6 : sockets.ipv4).open()) continue;
        const int received = readQueued(sockets, ipv6, packet, packetReceiveTime, packetMicrosecReceiveTime);
        if (received != 0) {
            sockets.read(ipv6);
            return received;
        }
    }
    return 0;
}

int RawNetworkStack::readQueued(RawSockets& sockets, bool ipv6, unsigned char* packet,
                                std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    std::int64_t micros = 0;
    std::int64_t millis = 0;
    // Without the kernel's stamp the clocks are read as close before the read as may be.
    if (!kernelArrivalStamps()) {
        micros = JavaTimeNanos();
        millis = wallClockMillis();
    }
    ArrivalStamp stamp;
    Icmpv6Arrival arrival;
    // An ICMPv6 message comes without its IPv6 header; room is left for one in front.
    int received = ipv6 ? recvIcmpv6(sockets.ipv6.receiveSocket, reinterpret_cast<char*>(packet) + kIpv6HeaderBytes,
                                     kReceiveBufferSize - kIpv6HeaderBytes, &arrival)
                        : recvfromStamped(sockets.ipv4.receiveSocket, reinterpret_cast<char*>(packet),
                                          kReceiveBufferSize, &stamp);
    if (received == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return 0;
        // Anyone can send a datagram too long for the buffer, as often as they like.
        sockets.receiveFailureLines.log(LogLevel::Severe, "Socket Error : %d", error);
        return -1;
    }
    if (ipv6) {
        // The header as it arrived, as far as the system tells it: Java reads
        // both families alike, a header and then ICMP.
        buildIpv6Header(packet, arrival.source, arrival.destination, static_cast<std::uint8_t>(arrival.hopLimit),
                        arrival.trafficClass, kIpprotoIcmpv6, arrival.flowLabel, static_cast<std::uint16_t>(received));
        received += kIpv6HeaderBytes;
        stamp = arrival.stamp;
    }
    if (stamp.fromKernel) arrivalTimes(stamp.wallNanos, &micros, &millis);
    *packetMicrosecReceiveTime = micros;
    *packetReceiveTime = millis;
    return received;
}

}  // namespace tarvonio
