#include "unprivileged_network_stack.h"

#include <cstring>
#include <new>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../packet/header_builder.h"
#include "../platform/ipv4_text.h"
#include "../platform/ipv6_text.h"
#include "../stack/clocks.h"
#include "../stack/send_report.h"
#include "../stack/transmit_times.h"

namespace tarvonio {

namespace {

EchoEndpoints& endpoints(StackSession& session) { return static_cast<EchoEndpoints&>(session); }

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kFragmentationNeeded = 4;
constexpr std::uint8_t kPacketTooBig = 2;  // ICMPv6
constexpr std::uint8_t kDontFragment = 0x40;

// In front of a reply: the header the library writes. In front of an error's
// quote: the error's header, its ICMP header and the quoted request's header.
constexpr int kReplyAt4 = ipv4_header::kLength;
constexpr int kReplyAt6 = ipv6_header::kLength;
constexpr int kQuoteAt4 = 2 * ipv4_header::kLength + icmp_header::kLength;
constexpr int kQuoteAt6 = 2 * ipv6_header::kLength + icmp_header::kLength;
static_assert(kQuoteAt6 < kReceiveBufferSize / 2, "an error's headers leave room for its quote");

void put16(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void put32(unsigned char* at, std::uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xFFFF);
}

void writeIpv4Header(unsigned char* at, std::uint8_t tos, int totalLength, int ttl, const unsigned char* source,
                     const unsigned char* destination) {
    std::memset(at, 0, ipv4_header::kLength);
    at[ipv4_header::kVersionIhl] = ipv4_header::kVersion4Ihl5;
    at[ipv4_header::kTypeOfService] = tos;
    put16(at + ipv4_header::kTotalLength, static_cast<std::uint32_t>(totalLength));
    at[ipv4_header::kTtl] = static_cast<unsigned char>(ttl < 0 ? 0 : ttl);
    at[ipv4_header::kProtocol] = kIcmp;
    std::memcpy(at + ipv4_header::kSource, source, 4);
    std::memcpy(at + ipv4_header::kDestination, destination, 4);
}

// Options each family's sends were last given, as the next request's header asks them.
struct HeaderOptions {
    int hopLimit;
    int trafficClass;
    bool dontFragment;
};

HeaderOptions optionsOf(const unsigned char* data, bool ipv6) {
    if (ipv6) {
        const int trafficClass = ((data[0] & 0x0F) << 4) | (data[1] >> 4);
        return {data[ipv6_header::kHopLimit], trafficClass, true};
    }
    return {data[ipv4_header::kTtl], data[ipv4_header::kTypeOfService],
            (data[ipv4_header::kFlagsFragment] & kDontFragment) != 0};
}

}  // namespace

EchoEndpoints::~EchoEndpoints() {
    closeEchoSocket(ipv4);
    closeEchoSocket(ipv6);
    freeEchoWake(wake);
}

void EchoEndpoints::wakeReceive() { setEchoWake(wake); }

bool EchoEndpoints::receiveQueueDrops(std::uint32_t* drops) {
    std::uint32_t total = 0;
    bool told = false;
    for (const EchoSocket* socket : {ipv4, ipv6}) {
        std::uint32_t dropped = 0;
        if (socket != nullptr && echoReceiveDrops(socket, &dropped)) {
            total += dropped;
            told = true;
        }
    }
    *drops = total;
    return told;
}

int EchoEndpoints::transmitStampRoom() const {
    const int v4 = ipv4 != nullptr ? echoTransmitStampRoom(ipv4) : 0;
    const int v6 = ipv6 != nullptr ? echoTransmitStampRoom(ipv6) : 0;
    if (v4 == 0 || v6 == 0) return v4 + v6;
    return v4 < v6 ? v4 : v6;
}

int EchoEndpoints::takeTransmitStamps(TransmitStamp* stamps, int capacity, std::int64_t waitMicros) {
    auto takeBoth = [&] {
        int taken = 0;
        if (ipv4 != nullptr) taken = takeEchoTransmitStamps(ipv4, stamps, capacity);
        if (ipv6 != nullptr && taken < capacity) {
            const int more = takeEchoTransmitStamps(ipv6, stamps + taken, capacity - taken);
            for (int i = taken; i < taken + more; ++i) stamps[i].key |= kIpv6Keys;
            taken += more;
        }
        return taken;
    };
    int taken = takeBoth();
    if (taken == 0 && waitMicros > 0) {
        // Short waits on the clock: the receive may be reading the same queue meanwhile.
        const std::int64_t deadline = JavaTimeNanos() + waitMicros;
        while (taken == 0 && JavaTimeNanos() < deadline) {
            if (!sleepUntil(JavaTimeNanos() + 200)) break;
            taken = takeBoth();
        }
    }
    return taken;
}

bool UnprivilegedNetworkStack::init(const char* const* addresses, int count) {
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
    auto* made = new (std::nothrow) EchoEndpoints;
    if (made == nullptr) {
        logMessage(LogLevel::Severe, "Native : no memory for the stack's sockets");
        return false;
    }
    SessionRef opening(made);
    made->wake = makeEchoWake();
    if (made->wake == nullptr) {
        logMessage(LogLevel::Severe, "Native : cannot prepare the receive wait");
        return false;
    }
    if (ipv4Address != nullptr && !openFamily(*made, false, ipv4Address, nullptr)) return false;
    if (ipv6Address != nullptr && !openFamily(*made, true, ipv6Address, ipv6Bytes)) return false;
    opened(opening.detach());
    return true;
}

bool UnprivilegedNetworkStack::openFamily(EchoEndpoints& made, bool ipv6, const char* address,
                                          const unsigned char* parsed) {
    logFormat(LogLevel::Info, "Initializing Listener with Address %s", address);
    unsigned char local[kIpv6AddressBytes] = {};
    if (ipv6) {
        std::memcpy(local, parsed, kIpv6AddressBytes);
    } else {
        std::uint32_t value = 0;
        if (!parseIpv4(address, &value)) {
            recordFailureReason(0, "%s is not an IPv4 address", address);
            logFormat(LogLevel::Severe, "bind failed for recvsock %s", address);
            return false;
        }
        local[0] = static_cast<unsigned char>(value >> 24);
        local[1] = static_cast<unsigned char>(value >> 16);
        local[2] = static_cast<unsigned char>(value >> 8);
        local[3] = static_cast<unsigned char>(value);
    }
    int code = 0;
    char why[512];
    EchoSocket* socket = openEchoSocket(ipv6, local, kReceiveQueueBytes, &code, why, sizeof why);
    if (socket == nullptr) {
        const int winsockError = WSAGetLastError();
        recordFailureReason(code, "%s", why);
        attachFailureSocketError(winsockError);
        logFormat(LogLevel::Severe, "recvsock is invalid (%d)", winsockError);
        return false;
    }
    (ipv6 ? made.ipv6 : made.ipv4) = socket;
    logFormat(LogLevel::Info, "Socket initialization completed succesfully");
    return true;
}

int UnprivilegedNetworkStack::close() {
    SessionRef closing = beginClosing();
    if (!closing) return 0;
    logMessage(LogLevel::Info, "Closing the echo sockets.");
    endClosing(closing);
    return 0;
}

std::int32_t UnprivilegedNetworkStack::identifier(bool ipv6) {
    SessionRef session = useSession();
    if (!session) return -1;
    EchoSocket* socket = ipv6 ? endpoints(*session).ipv6 : endpoints(*session).ipv4;
    return socket != nullptr ? echoIdentifier(socket) : -1;
}

std::int64_t UnprivilegedNetworkStack::sendPacket(StackSession& session, unsigned char* data, std::int32_t length,
                                                  std::int32_t timestampOffset, std::int32_t) {
    // The system writes every checksum itself.
    return sendEchoOf(session, data, length, timestampOffset);
}

std::int64_t UnprivilegedNetworkStack::transmit(StackSession& session, unsigned char* data, std::int32_t length) {
    return sendEchoOf(session, data, length, kNone);
}

std::int64_t UnprivilegedNetworkStack::sendDetails(StackSession& session, PacketDetails details) {
    return sendEchoOf(session, details.data, details.length, details.timestampOffset);
}

std::int64_t UnprivilegedNetworkStack::sendEchoOf(StackSession& session, unsigned char* data, std::int32_t length,
                                                  std::int32_t stampAt) {
    EchoEndpoints& open = endpoints(session);
    const bool ipv6 = length >= 1 && (data[0] >> 4) == 6;
    EchoSocket* socket = ipv6 ? open.ipv6 : open.ipv4;
    const int headerLength = ipv6 ? ipv6_header::kLength : (length >= 1 ? (data[0] & 0x0F) * 4 : 0);
    if (socket == nullptr) {
        sendFailed(session, WSAEAFNOSUPPORT);
        return -1;
    }
    // Only an echo request behind a whole header goes: the system sends nothing else.
    if (headerLength < ipv4_header::kLength || length < headerLength + kEchoHeaderBytes ||
        data[headerLength] != (ipv6 ? icmpv6_echo_header::kEchoRequest : 8) || data[headerLength + 1] != 0) {
        sendFailed(session, WSAEINVAL);
        return -1;
    }
    const HeaderOptions options = optionsOf(data, ipv6);
    const unsigned char* destination = data + (ipv6 ? ipv6_header::kDestination : ipv4_header::kDestination);
    const unsigned char* sequence = data + headerLength + icmp_header::kSequence;
    EchoSendCount& count = ipv6 ? open.ipv6Sends : open.ipv4Sends;
    const bool stamped = echoTransmitStampRoom(socket) > 0;
    // Where each send names its key, none is ever uncertain; where the system
    // counts, which of two sends at once it counted first is unknown.
    const bool keyed = stamped && echoKeysPerSend(socket);
    const bool counted = stamped && !keyed;
    const bool stamping = stampAt != kNone;
    std::uint32_t key = 0;
    std::int64_t now = 0;
    int error = 0;
    {
        // Released before a failure is told: telling it may call into Java, which may send again.
        std::lock_guard<std::mutex> sending(ipv6 ? open.ipv6Sending : open.ipv4Sending);
        if (!setEchoOptions(socket, options.hopLimit, options.trafficClass, options.dontFragment)) {
            error = WSAGetLastError();
        } else if ((error = prepareEchoSend(socket)) != 0) {
            // No request slot free: nothing was stamped or sent.
        } else {
            (ipv6 ? open.ipv6Lengths : open.ipv4Lengths)
                .sent(static_cast<std::uint16_t>(sequence[0] << 8 | sequence[1]), length - headerLength);
            if (counted && count.underway.fetch_add(1) != 0) count.uncertain.store(true);
            key = stamped ? count.next.fetch_add(1) : 0;
            now = JavaTimeNanos();
            if (stamping) {
                const auto stamp = static_cast<std::uint32_t>(now);
                data[stampAt] = static_cast<unsigned char>(stamp);
                data[stampAt + 1] = static_cast<unsigned char>(stamp >> 8);
                data[stampAt + 2] = static_cast<unsigned char>(stamp >> 16);
                data[stampAt + 3] = static_cast<unsigned char>(stamp >> 24);
            }
            error = sendEcho(socket, destination, data + headerLength, length - headerLength, keyed, key);
            if (counted) {
                count.underway.fetch_sub(1);
                if (error != 0) count.uncertain.store(true);
            }
        }
    }
    if (error != 0) {
        sendFailed(session, error);
        return -1;
    }
    if (stamping) SendOutcomes::stamped(session, now);
    // Where the system counts, its first key, 0, is also the one kernels without the count give every send.
    if (keyed || (counted && key != 0 && !count.uncertain.load())) {
        TransmitTimes::sent(session, ipv6 ? EchoEndpoints::kIpv6Keys | key : key, now);
    }
    return now;
}

int UnprivilegedNetworkStack::receiveOne(StackSession& session, timeval selectTime, unsigned char* packet,
                                         std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    EchoEndpoints& open = endpoints(session);
    EchoSocket* sockets[2];
    bool ipv6Of[2];
    int count = 0;
    for (int turn = 0; turn < 2; ++turn) {
        const bool ipv6 = open.ipv6ReadFirst != (turn == 1);
        EchoSocket* socket = ipv6 ? open.ipv6 : open.ipv4;
        if (socket == nullptr) continue;
        ipv6Of[count] = ipv6;
        sockets[count++] = socket;
    }
    auto readAny = [&] {
        for (int i = 0; i < count; ++i) {
            const int received = readOne(open, ipv6Of[i], packet, packetReceiveTime, packetMicrosecReceiveTime);
            if (received != 0) {
                // The other family goes first next time, so that a flood of one never starves the other.
                open.ipv6ReadFirst = !ipv6Of[i];
                return received;
            }
        }
        return 0;
    };
    int received = readAny();
    if (received != 0) return received > 0 ? received : 0;
    if (session.isClosed()) return 0;
    const std::int64_t micros = selectTime.tv_sec < 0 ? 0 : std::int64_t{selectTime.tv_sec} * 1000000 + selectTime.tv_usec;
    if (!awaitEcho(sockets, count, open.wake, micros)) return 0;
    received = readAny();
    return received > 0 ? received : 0;
}

int UnprivilegedNetworkStack::readOne(EchoEndpoints& open, bool ipv6, unsigned char* packet,
                                      std::int64_t* packetReceiveTime, std::int64_t* packetMicrosecReceiveTime) {
    std::int64_t micros = 0;
    std::int64_t millis = 0;
    if (!kernelArrivalStamps()) {
        micros = JavaTimeNanos();
        millis = wallClockMillis();
    }
    // Read where a reply goes, with all the room a reply of the largest payload needs; an
    // error's quote is moved behind its headers after, cut to the room left there.
    const int quoteAt = ipv6 ? kQuoteAt6 : kQuoteAt4;
    const int replyAt = ipv6 ? kReplyAt6 : kReplyAt4;
    EchoArrival arrival;
    int length = readEcho(ipv6 ? open.ipv6 : open.ipv4, packet + replyAt, kReceiveBufferSize - replyAt, &arrival);
    if (length < 0) {
        open.receiveFailureLines.log(LogLevel::Severe, "Socket Error : %d", WSAGetLastError());
        return -1;
    }
    if (length == 0) return 0;
    int total;
    if (arrival.kind == EchoArrivalKind::Reply) {
        total = replyAt + length;
        if (ipv6) {
            buildIpv6Header(packet, arrival.peer, arrival.local, static_cast<std::uint8_t>(arrival.hopLimit),
                            static_cast<std::uint8_t>(arrival.trafficClass), kIcmpv6, 0,
                            static_cast<std::uint16_t>(length));
        } else {
            writeIpv4Header(packet, static_cast<std::uint8_t>(arrival.trafficClass), total, arrival.hopLimit,
                            arrival.peer, arrival.local);
        }
        // The kernel checked the reply's checksum before it handed the reply over; Windows
        // hands over its data alone, which the library writes the header for.
        fillChecksums(packet, static_cast<std::uint32_t>(total));
    } else {
        // The error as the router sent it, as far as the system tells it:
        // from the offender to us, about our request to the target.
        if (length > kReceiveBufferSize - quoteAt) length = kReceiveBufferSize - quoteAt;
        std::memmove(packet + quoteAt, packet + replyAt, static_cast<std::size_t>(length));
        total = quoteAt + length;
        // Sequence in network order, as the system sent it.
        const unsigned char* sequence = packet + quoteAt + icmp_header::kSequence;
        const std::int32_t sent = length < kEchoHeaderBytes
                                      ? length
                                      : (ipv6 ? open.ipv6Lengths : open.ipv4Lengths)
                                            .of(static_cast<std::uint16_t>(sequence[0] << 8 | sequence[1]), length);
        unsigned char* icmp = packet + (ipv6 ? ipv6_header::kLength : ipv4_header::kLength);
        unsigned char* quoted = icmp + icmp_header::kLength;
        std::memset(icmp, 0, icmp_header::kLength);
        icmp[0] = arrival.type;
        icmp[1] = arrival.code;
        if (ipv6) {
            if (arrival.type == kPacketTooBig) put32(icmp + 4, arrival.info);
            buildIpv6Header(packet, arrival.peer, arrival.local, static_cast<std::uint8_t>(arrival.hopLimit),
                            static_cast<std::uint8_t>(arrival.trafficClass), kIcmpv6, 0,
                            static_cast<std::uint16_t>(total - ipv6_header::kLength));
            buildIpv6Header(quoted, arrival.local, arrival.target, 0, 0, kIcmpv6, 0,
                            static_cast<std::uint16_t>(sent));
        } else {
            if (arrival.type == kUnreachable && arrival.code == kFragmentationNeeded) put16(icmp + 6, arrival.info);
            writeIpv4Header(packet, static_cast<std::uint8_t>(arrival.trafficClass), total, arrival.hopLimit,
                            arrival.peer, arrival.local);
            writeIpv4Header(quoted, 0, ipv4_header::kLength + sent, 0, arrival.local, arrival.target);
        }
        fillChecksums(packet, static_cast<std::uint32_t>(total));
    }
    if (arrival.stamp.fromKernel) arrivalTimes(arrival.stamp.wallNanos, &micros, &millis);
    *packetMicrosecReceiveTime = micros;
    *packetReceiveTime = millis;
    return total;
}

}  // namespace tarvonio
