// Linux: ICMP echo over the kernel's ICMP datagram sockets ("ping sockets").
// The kernel takes the echo message, writes the socket's port as identifier
// and the checksum, and hands back replies to that identifier only. Two
// sockets share the port (SO_REUSEADDR): one sends, and its error queue holds
// the transmit stamps; the other, bound last, is the one the kernel hands
// replies and errors to. On one socket each transmit stamp would wake the
// reader of replies from inside the send, before the packet leaves: some
// 9 us more on a round trip from the transmit stamp.
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "transmit_key_option.h"
#include "transmit_stamp_message.h"

namespace {
// The Linux values are copied here while the system headers' macros still stand. The include
// further down undefines names such as AF_INET, SOL_SOCKET and IP_TTL, and from there on they mean
// Winsock's values, some of them different. Code below that point must hand the kernel these
// copies, or setsockopt would address the wrong level or option without any compile error.
constexpr int linuxAfInet = AF_INET;
constexpr int linuxAfInet6 = AF_INET6;
constexpr int linuxSockDgram = SOCK_DGRAM;
constexpr int linuxIpprotoIcmp = IPPROTO_ICMP;
constexpr int linuxIpprotoIcmpv6 = IPPROTO_ICMPV6;
constexpr int linuxSolSocket = SOL_SOCKET;
constexpr int linuxSoReuseAddr = SO_REUSEADDR;
constexpr int linuxSolIp = SOL_IP;
constexpr int linuxSolIpv6 = SOL_IPV6;
constexpr int linuxIpTtl = IP_TTL;
constexpr int linuxIpTos = IP_TOS;
constexpr int linuxIpRecvErr = IP_RECVERR;
constexpr int linuxIpPktinfo = IP_PKTINFO;
constexpr int linuxIpRecvTtl = IP_RECVTTL;
constexpr int linuxIpRecvTos = IP_RECVTOS;
constexpr int linuxIpMtuDiscover = IP_MTU_DISCOVER;
constexpr int linuxPmtuDo = IP_PMTUDISC_DO;
constexpr int linuxPmtuDont = IP_PMTUDISC_DONT;
constexpr int linuxIpv6RecvErr = IPV6_RECVERR;
constexpr int linuxIpv6RecvPktinfo = IPV6_RECVPKTINFO;
constexpr int linuxIpv6Pktinfo = IPV6_PKTINFO;
constexpr int linuxIpv6RecvHoplimit = IPV6_RECVHOPLIMIT;
constexpr int linuxIpv6Hoplimit = IPV6_HOPLIMIT;
constexpr int linuxIpv6RecvTclass = IPV6_RECVTCLASS;
constexpr int linuxIpv6Tclass = IPV6_TCLASS;
constexpr int linuxIpv6UnicastHops = IPV6_UNICAST_HOPS;
constexpr int linuxIpv6DontFrag = IPV6_DONTFRAG;
constexpr int linuxIpv6MtuDiscover = IPV6_MTU_DISCOVER;
constexpr int linuxIpv6PmtuDo = IPV6_PMTUDISC_DO;
constexpr int kMsgProbe = 0x10;  // MSG_PROBE: checked, never sent
}  // namespace

// Winsock's names from here on; see winsock.h.
#include "drop_linux_socket_macros.h"

#include "../echo_sockets.h"
#include "../system_error.h"
#include "../transmit_stamps.h"
#include "socket_errors.h"

namespace tarvonio {

namespace {

// Errors and stamps read from the error queue and not yet taken.
constexpr int kHeldErrors = 32;
constexpr int kQuoteBytes = 1280;  // an ICMPv6 error quotes at most this much
constexpr int kHeldStamps = 4096;

// One ICMP error lifted off the error queue, with the part of the message it quotes. Only the
// first length bytes of quote are written; the rest is left uninitialised.
struct HeldError {
    EchoArrival arrival;
    int length = 0;
    unsigned char quote[kQuoteBytes];
};

}  // namespace

// The two descriptors of one echo identifier, and two rings that hold what drainErrorQueue has
// read ahead of its takers. heldLock guards the rings alone. The option fields are read and
// written without it, so calls of setEchoOptions on one socket must not overlap.
struct EchoSocket {
    int fd = -1;         // sends; its error queue holds the transmit stamps
    int receiveFd = -1;  // replies, and errors on its error queue
    bool ipv6 = false;
    std::uint16_t identifier = 0;
    int stampRoom = 0;
    bool keysPerSend = false;
    // The last values the kernel accepted for each option. -1 stands for not set yet, so the first
    // real value passed to setEchoOptions differs from it and reaches the kernel.
    int hopLimit = -1;
    int trafficClass = -1;
    int dontFragment = -1;

    std::mutex heldLock;
    HeldError errors[kHeldErrors];
    // Both rings work alike: first is the oldest entry, and the next free slot is (first + count)
    // modulo the size. With firstError 30 and errorCount 3 the entries are in slots 30, 31 and 0,
    // and the next goes to (30 + 3) % 32 = 1.
    int firstError = 0;
    int errorCount = 0;
    TransmitStamp stamps[kHeldStamps];
    int firstStamp = 0;
    int stampCount = 0;
};

// An eventfd that lets another thread end a wait in awaitEcho.
struct EchoWake {
    int fd = -1;
};

namespace {

// For options whose value is an int. On failure errno is still that of setsockopt, and the callers
// read it at once.
bool setOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The groups the kernel lets open ICMP sockets, as its setting reads.
void pingGroupRange(char* out, std::size_t size) {
    // Stays as the answer when the file cannot be opened or does not hold two numbers, so the
    // message always has something to print.
    std::snprintf(out, size, "unknown");
    std::FILE* file = std::fopen("/proc/sys/net/ipv4/ping_group_range", "r");
    if (file == nullptr) return;
    long low = 0;
    long high = 0;
    if (std::fscanf(file, "%ld %ld", &low, &high) == 2) std::snprintf(out, size, "%ld %ld", low, high);
    std::fclose(file);
}

// Words for a socket call that failed outright. A refused permission is told with the kernel's
// current group setting and the command that changes it, since the bare error text would not lead
// anyone there.
void refusal(int code, bool ipv6, char* why, int size) {
    char words[256];
    systemErrorWords(code, words, sizeof words);
    const char* what = ipv6 ? "ICMPv6 datagram socket" : "ICMP datagram socket";
    if (code == EACCES || code == EPERM) {
        char range[64];
        pingGroupRange(range, sizeof range);
        std::snprintf(why, static_cast<std::size_t>(size),
                      "%s: %s (group %ld is outside net.ipv4.ping_group_range \"%s\": allow it with "
                      "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\")",
                      what, words, static_cast<long>(::getgid()), range);
    } else if (code == EPROTONOSUPPORT || code == ESOCKTNOSUPPORT) {
        std::snprintf(why, static_cast<std::size_t>(size), "%s: %s (this kernel has no ICMP datagram sockets)", what,
                      words);
    } else {
        std::snprintf(why, static_cast<std::size_t>(size), "%s: %s", what, words);
    }
}

// The one way out of a half-made socket: it writes the reason, closes what was opened, frees the
// object and returns null, so that openEchoSocket can fail in one statement. A null step means
// that the socket call itself failed and refusal picks the words. The code comes in as a value
// because the calls made here may change errno.
EchoSocket* failedOpen(EchoSocket* made, int code, const char* step, bool ipv6, char* why, int size) {
    if (step == nullptr) {
        refusal(code, ipv6, why, size);
    } else {
        char words[256];
        systemErrorWords(code, words, sizeof words);
        std::snprintf(why, static_cast<std::size_t>(size), "%s: %s", step, words);
    }
    // A descriptor that was never opened is still -1 and is passed over, so this fits a failure at
    // any step.
    if (made->fd >= 0) ::close(made->fd);
    if (made->receiveFd >= 0) ::close(made->receiveFd);
    delete made;
    failWithLinuxError(code);
    // Set last, since close and the calls before it may have overwritten it.
    errno = code;
    return nullptr;
}

bool allZero(const unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The cast comes before the multiplication, which is therefore done in 64 bits: 3 s and 5 ns give
// 3000000005, more than a 32-bit int holds.
std::int64_t nanosOf(const ::timespec& when) { return static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec; }

// What the control messages of one read tell; errorOut set when an extended error came with them.
struct ControlFacts {
    // Fields whose control message did not come keep their initial values. The error and offender
    // are meaningful only when extended is true, and an offender of zeros means that the kernel
    // named none.
    EchoArrival arrival;
    bool extended = false;
    ::sock_extended_err error{};
    unsigned char offender[16] = {};
};

// Walks the control messages of one recvmsg and copies out those it knows, skipping the rest. Each
// payload's length is checked before it is read, and it is copied with memcpy because CMSG_DATA
// promises no alignment for the type. It serves both plain reads and error queue reads.
void readControl(::msghdr& message, bool ipv6, ControlFacts* facts) {
    const bool stamps = kernelArrivalStamps();
    for (::cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        const unsigned char* data = CMSG_DATA(item);
        // cmsg_len counts the header and its padding too, and CMSG_LEN(0) is exactly that part.
        // With a 16-byte header, a cmsg_len of 20 leaves a payload of 4, one int.
        const std::size_t length = item->cmsg_len - CMSG_LEN(0);
        if (item->cmsg_level == linuxSolSocket) {
            if (item->cmsg_type == SCM_TIMESTAMPNS && stamps && length >= sizeof(::timespec)) {
                ::timespec when;
                std::memcpy(&when, data, sizeof when);
                facts->arrival.stamp.fromKernel = true;
                facts->arrival.stamp.wallNanos = nanosOf(when);
            }
        } else if (item->cmsg_level == linuxSolIp && !ipv6) {
            if (item->cmsg_type == linuxIpPktinfo && length >= sizeof(::in_pktinfo)) {
                ::in_pktinfo info;
                std::memcpy(&info, data, sizeof info);
                // ipi_addr is the destination address in the packet's header, so the address of
                // ours that the packet was sent to. IPv4 uses the first 4 of the address bytes.
                std::memcpy(facts->arrival.local, &info.ipi_addr, 4);
            } else if (item->cmsg_type == linuxIpTtl && length >= sizeof(int)) {
                int ttl;
                std::memcpy(&ttl, data, sizeof ttl);
                facts->arrival.hopLimit = ttl;
            } else if (item->cmsg_type == linuxIpTos && length >= 1) {
                // IPv4 delivers the type of service as a single byte, while the IPv6 traffic class
                // below comes as an int; reading an int here would run past the payload.
                facts->arrival.trafficClass = data[0];
            } else if (item->cmsg_type == linuxIpRecvErr && length >= sizeof(::sock_extended_err)) {
                facts->extended = true;
                std::memcpy(&facts->error, data, sizeof facts->error);
                // SO_EE_OFFENDER: the address that sent the error follows the extended error.
                if (length >= sizeof(::sock_extended_err) + sizeof(::sockaddr_in)) {
                    ::sockaddr_in from;
                    std::memcpy(&from, data + sizeof(::sock_extended_err), sizeof from);
                    // The kernel leaves the family unspecified when it knows no sender for the
                    // error; the offender then stays zero.
                    if (from.sin_family == linuxAfInet) std::memcpy(facts->offender, &from.sin_addr, 4);
                }
            }
        } else if (item->cmsg_level == linuxSolIpv6 && ipv6) {
            if (item->cmsg_type == linuxIpv6Pktinfo && length >= sizeof(::in6_pktinfo)) {
                ::in6_pktinfo info;
                std::memcpy(&info, data, sizeof info);
                std::memcpy(facts->arrival.local, &info.ipi6_addr, 16);
            } else if (item->cmsg_type == linuxIpv6Hoplimit && length >= sizeof(int)) {
                int hops;
                std::memcpy(&hops, data, sizeof hops);
                facts->arrival.hopLimit = hops;
            } else if (item->cmsg_type == linuxIpv6Tclass && length >= sizeof(int)) {
                int tclass;
                std::memcpy(&tclass, data, sizeof tclass);
                facts->arrival.trafficClass = tclass & 0xFF;
            } else if (item->cmsg_type == linuxIpv6RecvErr && length >= sizeof(::sock_extended_err)) {
                facts->extended = true;
                std::memcpy(&facts->error, data, sizeof facts->error);
                if (length >= sizeof(::sock_extended_err) + sizeof(::sockaddr_in6)) {
                    ::sockaddr_in6 from;
                    std::memcpy(&from, data + sizeof(::sock_extended_err), sizeof from);
                    if (from.sin6_family == linuxAfInet6) std::memcpy(facts->offender, &from.sin6_addr, 16);
                }
            }
        }
    }
}

// Empties the error queue of fd into what the socket holds: ICMP errors for
// the reader of answers, stamps for the sender. Called with heldLock held.
void drainErrorQueue(EchoSocket& s, int fd) {
    // The loop below ends when recvmsg has nothing more to give. Transmit stamps and ICMP errors
    // arrive on an error queue in the same form, so one routine sorts both, whichever of the two
    // descriptors it is given.
    const int errorLevel = s.ipv6 ? linuxSolIpv6 : linuxSolIp;
    const int errorType = s.ipv6 ? linuxIpv6RecvErr : linuxIpRecvErr;
    for (;;) {
        unsigned char scratch[kQuoteBytes];
        // With the error ring full the read still goes on, into scratch: otherwise the entries
        // behind this one, stamps among them, would stay in the kernel's queue. An ICMP error read
        // that way is lost.
        const bool room = s.errorCount < kHeldErrors;
        // The data is read straight into the next free slot, which saves a copy. The slot counts
        // as used only once errorCount goes up at the end, so a stamp or a skipped entry that
        // landed there is simply overwritten by the next read.
        HeldError* into = room ? &s.errors[(s.firstError + s.errorCount) % kHeldErrors] : nullptr;
        unsigned char* data = into != nullptr ? into->quote : scratch;
        ::sockaddr_in6 name{};
        ::iovec part{data, static_cast<size_t>(kQuoteBytes)};
        alignas(::cmsghdr) unsigned char control[512];
        ::msghdr message{};
        // On an error queue read the name is the destination of the packet that caused the error,
        // not its sender. The IPv6 structure is large enough for either family.
        message.msg_name = &name;
        message.msg_namelen = sizeof name;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t received = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            return;
        }
        KernelTransmitStamp stamp;
        // Asked before the entry is taken for an error, because a stamp also carries an extended
        // error header.
        if (transmitStampOfControl(control, message.msg_controllen, errorLevel, errorType, &stamp)) {
            // The oldest goes when nobody takes them: the newest are the ones still awaited.
            if (s.stampCount == kHeldStamps) {
                // Dropping the oldest frees the very slot the new stamp needs. With firstStamp
                // 4095 and a full ring, firstStamp becomes 0 and the count 4095, so the new stamp
                // goes to (0 + 4095) % 4096 = 4095.
                s.firstStamp = (s.firstStamp + 1) % kHeldStamps;
                --s.stampCount;
            }
            TransmitStamp& held = s.stamps[(s.firstStamp + s.stampCount) % kHeldStamps];
            held.key = stamp.key;
            held.wallNanos = stamp.wallNanos;
            ++s.stampCount;
            continue;
        }
        ControlFacts facts;
        readControl(message, s.ipv6, &facts);
        // Only errors that came in an ICMP or ICMPv6 message are kept. The origin tells them from
        // those this host raised itself.
        const bool icmp = facts.extended && (facts.error.ee_origin == SO_EE_ORIGIN_ICMP ||
                                             facts.error.ee_origin == SO_EE_ORIGIN_ICMP6);
        // Our own refusals (a packet over the path's MTU) were told by the send that failed.
        if (!icmp || into == nullptr) continue;
        // Assigning the whole arrival first clears whatever an earlier error left in this slot.
        into->arrival = facts.arrival;
        into->arrival.kind = EchoArrivalKind::Error;
        into->arrival.type = facts.error.ee_type;
        into->arrival.code = facts.error.ee_code;
        into->arrival.info = facts.error.ee_info;
        // Peer is the router or host that sent the error; target, below, is where the failed
        // request was going. On a path through routers the two differ.
        std::memcpy(into->arrival.peer, facts.offender, 16);
        if (s.ipv6) {
            std::memcpy(into->arrival.target, &name.sin6_addr, 16);
        } else {
            const auto* v4 = reinterpret_cast<const ::sockaddr_in*>(&name);
            std::memcpy(into->arrival.target, &v4->sin_addr, 4);
        }
        into->length = static_cast<int>(received);
        ++s.errorCount;
    }
}

// An echo request to loopback, offered with MSG_PROBE and a key, on a socket
// of its own that asks for stamps too: a kernel that does not know the key
// refuses it with EINVAL before anything else. ICMPv6 sockets send the
// request all the same (and stamp it); its reply and its stamp go with that socket.
bool keysPerSendAccepted(bool ipv6) {
    // A separate socket keeps the trial's stamp and reply out of the queues of the socket being
    // opened.
    const int fd = ::socket(ipv6 ? linuxAfInet6 : linuxAfInet, linuxSockDgram | SOCK_CLOEXEC,
                            ipv6 ? linuxIpprotoIcmpv6 : linuxIpprotoIcmp);
    if (fd < 0) return false;
    const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                      SOF_TIMESTAMPING_OPT_TSONLY;
    if (::setsockopt(fd, linuxSolSocket, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        ::close(fd);
        return false;
    }
    // Only the type is given, echo request: 128 in ICMPv6 and 8 in ICMP. The other header bytes
    // stay zero.
    unsigned char request[kEchoHeaderBytes] = {static_cast<unsigned char>(ipv6 ? 128 : 8)};
    ::sockaddr_in to4{};
    to4.sin_family = linuxAfInet;
    to4.sin_addr.s_addr = htonl(0x7F000001);
    ::sockaddr_in6 to6{};
    to6.sin6_family = linuxAfInet6;
    // With all other bytes zero this makes ::1.
    to6.sin6_addr.s6_addr[15] = 1;
    ::iovec part{request, sizeof request};
    ::msghdr message{};
    if (ipv6) {
        message.msg_name = &to6;
        message.msg_namelen = sizeof to6;
    } else {
        message.msg_name = &to4;
        message.msg_namelen = sizeof to4;
    }
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    TransmitKeyControl control(0);
    control.attach(&message);
    ssize_t result;
    do {
        result = ::sendmsg(fd, &message, kMsgProbe | MSG_DONTWAIT);
    } while (result < 0 && errno == EINTR);
    // Any failure but EINVAL counts as a yes: a host without IPv6 loopback may refuse the address,
    // but the key has been looked at before that. The answer is worked out before close, which
    // could change errno.
    const bool accepted = result >= 0 || errno != EINVAL;
    ::close(fd);
    return accepted;
}

// A pending error the kernel also sets on the socket, told to the next read
// in place of a datagram: the error itself waits on the error queue.
bool reportedAsync(int error) {
    switch (error) {
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EMSGSIZE:
        case ECONNREFUSED:
        case EPROTO:
        case EACCES:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case EHOSTDOWN:
        case ENONET:
        case ETIMEDOUT:
            return true;
        // Anything else is a failure of the read itself, which readEcho reports as -1.
        default:
            return false;
    }
}

}  // namespace

// Opens both descriptors, lets the first bind pick the identifier, binds the second to it, and
// only then closes the identifier to others and asks for the extras. The order matters: sharing
// must be on before the binds, and the receiving socket must bind last. Any failure leaves through
// failedOpen, with the code in *code and the reason in why.
EchoSocket* openEchoSocket(bool ipv6, const unsigned char* local, int queueBytes, int* code, char* why, int size) {
    auto* made = new (std::nothrow) EchoSocket;
    if (made == nullptr) {
        *code = ENOMEM;
        std::snprintf(why, static_cast<std::size_t>(size), "no memory for the echo socket");
        failWithLinuxError(ENOMEM);
        return nullptr;
    }
    made->ipv6 = ipv6;
    // The descriptors go straight into the object, so that failedOpen also closes the first when
    // opening the second fails.
    for (int* which : {&made->fd, &made->receiveFd}) {
        *which = ::socket(ipv6 ? linuxAfInet6 : linuxAfInet, linuxSockDgram | SOCK_CLOEXEC,
                          ipv6 ? linuxIpprotoIcmpv6 : linuxIpprotoIcmp);
        if (*which < 0) return failedOpen(made, *code = errno, nullptr, ipv6, why, size);
        if (!setOption(*which, linuxSolSocket, linuxSoReuseAddr, 1)) {
            return failedOpen(made, *code = errno, "SO_REUSEADDR", ipv6, why, size);
        }
    }
    const int fd = made->fd;
    const int receiveFd = made->receiveFd;
    ::sockaddr_in6 bound6{};
    ::sockaddr_in bound4{};
    ::sockaddr* bound = ipv6 ? reinterpret_cast<::sockaddr*>(&bound6) : reinterpret_cast<::sockaddr*>(&bound4);
    socklen_t boundLength = ipv6 ? sizeof bound6 : sizeof bound4;
    bound6.sin6_family = linuxAfInet6;
    bound4.sin_family = linuxAfInet;
    // Null and all zeros mean the same: the bind address stays the wildcard, and the socket is
    // tied to no single local address.
    if (local != nullptr && !allZero(local, ipv6 ? 16 : 4)) {
        if (ipv6) {
            std::memcpy(&bound6.sin6_addr, local, 16);
        } else {
            std::memcpy(&bound4.sin_addr, local, 4);
        }
    }
    // Binding with port 0 makes the kernel choose the identifier now.
    if (::bind(fd, bound, boundLength) != 0) return failedOpen(made, *code = errno, "bind to the address", ipv6, why, size);
    // Writes the chosen port into the same structure, which the second bind then uses unchanged to
    // reach the same address and identifier.
    if (::getsockname(fd, bound, &boundLength) != 0) {
        return failedOpen(made, *code = errno, "the socket's identifier", ipv6, why, size);
    }
    // For an ICMP datagram socket the port field is the echo identifier, in network order like any
    // port.
    made->identifier = ntohs(ipv6 ? bound6.sin6_port : bound4.sin_port);
    // Bound last to the same identifier: the kernel hands replies and errors to this one.
    if (::bind(receiveFd, bound, boundLength) != 0) {
        return failedOpen(made, *code = errno, "bind to the identifier", ipv6, why, size);
    }
    // Shared by these two alone: a third socket, anybody's, may no longer bind to the identifier and take its replies.
    if (!setOption(fd, linuxSolSocket, linuxSoReuseAddr, 0) || !setOption(receiveFd, linuxSolSocket, linuxSoReuseAddr, 0)) {
        return failedOpen(made, *code = errno, "SO_REUSEADDR", ipv6, why, size);
    }
    // Asked on the receiving socket alone, because replies and errors are handed to that one. The
    // chain stops at the first refusal, so errno belongs to the option that failed.
    const bool told = ipv6 ? setOption(receiveFd, linuxSolIpv6, linuxIpv6RecvErr, 1) &&
                                 setOption(receiveFd, linuxSolIpv6, linuxIpv6RecvPktinfo, 1) &&
                                 setOption(receiveFd, linuxSolIpv6, linuxIpv6RecvHoplimit, 1) &&
                                 setOption(receiveFd, linuxSolIpv6, linuxIpv6RecvTclass, 1)
                           : setOption(receiveFd, linuxSolIp, linuxIpRecvErr, 1) &&
                                 setOption(receiveFd, linuxSolIp, linuxIpPktinfo, 1) &&
                                 setOption(receiveFd, linuxSolIp, linuxIpRecvTtl, 1) &&
                                 setOption(receiveFd, linuxSolIp, linuxIpRecvTos, 1);
    if (!told) return failedOpen(made, *code = errno, "ICMP receive options", ipv6, why, size);
    bool keyed = false;
    // Transmit stamps go on the sending socket and are optional: without room for them the open
    // still succeeds, and no trial of keys is made. Arrival stamps, prepared next, are required.
    made->stampRoom = prepareTransmitStamps(static_cast<SOCKET>(fd), queueBytes, &keyed,
                                            ipv6 ? SendFamily::Ipv6 : SendFamily::Ipv4);
    // The raw stacks' check offers a raw packet, which an ICMP socket refuses: this one offers an echo request.
    made->keysPerSend = made->stampRoom > 0 && keysPerSendAccepted(ipv6);
    if (!prepareStampedReceive(static_cast<SOCKET>(receiveFd), queueBytes)) {
        return failedOpen(made, *code = errno, "arrival stamps", ipv6, why, size);
    }
    return made;
}

// Accepts null. Held errors and stamps go with the object, and so does its mutex, so no other
// thread may still be in a call on this socket.
void closeEchoSocket(EchoSocket* socket) {
    if (socket == nullptr) return;
    if (socket->fd >= 0) ::close(socket->fd);
    if (socket->receiveFd >= 0) ::close(socket->receiveFd);
    delete socket;
}

std::uint16_t echoIdentifier(const EchoSocket* socket) { return socket->identifier; }

int echoTransmitStampRoom(const EchoSocket* socket) { return socket->stampRoom; }

bool echoKeysPerSend(const EchoSocket* socket) { return socket->keysPerSend; }

// Makes a system call only for a value that differs from the last one accepted. After (64, 0,
// false) a repeat costs nothing, and (1, 0, false) sets the hop limit alone. A value is remembered
// only once the kernel took it, so a failed one is tried again next time; options set before the
// failure stay set.
bool setEchoOptions(EchoSocket* socket, int hopLimit, int trafficClass, bool dontFragment) {
    const int fd = socket->fd;
    if (hopLimit != socket->hopLimit) {
        if (!(socket->ipv6 ? setOption(fd, linuxSolIpv6, linuxIpv6UnicastHops, hopLimit)
                           : setOption(fd, linuxSolIp, linuxIpTtl, hopLimit))) {
            failWithLinuxError(errno);
            return false;
        }
        socket->hopLimit = hopLimit;
    }
    if (trafficClass != socket->trafficClass) {
        if (!(socket->ipv6 ? setOption(fd, linuxSolIpv6, linuxIpv6Tclass, trafficClass)
                           : setOption(fd, linuxSolIp, linuxIpTos, trafficClass))) {
            failWithLinuxError(errno);
            return false;
        }
        socket->trafficClass = trafficClass;
    }
    // As 0 or 1, neither of which equals the initial -1, so even a first false is sent to the
    // kernel.
    const int df = dontFragment ? 1 : 0;
    if (df != socket->dontFragment) {
        // IPv6 routers never fragment: what it decides is whether this host may.
        bool set = socket->ipv6 ? setOption(fd, linuxSolIpv6, linuxIpv6DontFrag, df) &&
                                      (!dontFragment || setOption(fd, linuxSolIpv6, linuxIpv6MtuDiscover, linuxIpv6PmtuDo))
                                : setOption(fd, linuxSolIp, linuxIpMtuDiscover, dontFragment ? linuxPmtuDo : linuxPmtuDont);
        if (!set) {
            failWithLinuxError(errno);
            return false;
        }
        socket->dontFragment = df;
    }
    return true;
}

// Nothing is left to do before a send: openEchoSocket has already made and bound the socket.
int prepareEchoSend(EchoSocket*) { return 0; }

// Sends one whole echo message, header included, and answers 0 or the Winsock code of the failure,
// which is also left as the last error. The destination is 16 or 4 bytes according to the socket's
// family.
int sendEcho(EchoSocket* socket, const unsigned char* destination, const unsigned char* message, int length,
             bool keyed, std::uint32_t key) {
    ::sockaddr_in6 to6{};
    ::sockaddr_in to4{};
    if (socket->ipv6) {
        to6.sin6_family = linuxAfInet6;
        std::memcpy(&to6.sin6_addr, destination, 16);
    } else {
        to4.sin_family = linuxAfInet;
        std::memcpy(&to4.sin_addr, destination, 4);
    }
    const ::sockaddr* to = socket->ipv6 ? reinterpret_cast<const ::sockaddr*>(&to6)
                                        : reinterpret_cast<const ::sockaddr*>(&to4);
    const socklen_t toLength = socket->ipv6 ? sizeof to6 : sizeof to4;
    ::iovec part{const_cast<unsigned char*>(message), static_cast<size_t>(length)};
    ::msghdr sent{};
    // msghdr has no const pointers; sendmsg only reads the address and the message.
    sent.msg_name = const_cast<::sockaddr*>(to);
    sent.msg_namelen = toLength;
    sent.msg_iov = &part;
    sent.msg_iovlen = 1;
    TransmitKeyControl control(key);
    // Without a key no control message is attached, so a kernel that does not know keys is never
    // shown one.
    if (keyed) control.attach(&sent);
    for (;;) {
        if (::sendmsg(socket->fd, &sent, MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        // Kept in a variable because the call that follows may change errno.
        const int error = errno;
        failWithLinuxError(error);
        return winsockErrorOf(error);
    }
}

// Answers the length of a reply or of an error's quoted message, 0 when nothing waits, and -1 with
// the last error set on failure. Replies go first: held errors are looked at only when no datagram
// is there or the kernel told a pending error in its place.
int readEcho(EchoSocket* socket, unsigned char* buffer, int capacity, EchoArrival* arrival) {
    auto takeHeld = [&]() -> int {
        std::lock_guard<std::mutex> hold(socket->heldLock);
        // The kernel's queue is read only when nothing is held. One drain may bring several
        // errors, which later calls then take from the ring, oldest first.
        if (socket->errorCount == 0) drainErrorQueue(*socket, socket->receiveFd);
        if (socket->errorCount == 0) return 0;
        // The reference stays good after the ring moves on, because no drain can reuse the slot
        // while the lock is held.
        const HeldError& held = socket->errors[socket->firstError];
        socket->firstError = (socket->firstError + 1) % kHeldErrors;
        --socket->errorCount;
        // A quote longer than the buffer is cut without notice; a reply that does not fit fails
        // below.
        const int length = held.length < capacity ? held.length : capacity;
        std::memcpy(buffer, held.quote, static_cast<std::size_t>(length));
        *arrival = held.arrival;
        return length;
    };
    ::sockaddr_in6 name{};
    ::iovec part{buffer, static_cast<size_t>(capacity)};
    alignas(::cmsghdr) unsigned char control[256];
    ::msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(socket->receiveFd, &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int error = errno;
        // A pending error told here has been cleared from the socket by this read, while its
        // details are still on the error queue. If that queue turns out empty, the answer is 0 and
        // not a failure.
        if (error == EAGAIN || error == EWOULDBLOCK || reportedAsync(error)) return takeHeld();
        failWithLinuxError(error);
        return -1;
    }
    ControlFacts facts;
    readControl(message, socket->ipv6, &facts);
    *arrival = facts.arrival;
    arrival->kind = EchoArrivalKind::Reply;
    if (socket->ipv6) {
        std::memcpy(arrival->peer, &name.sin6_addr, 16);
    } else {
        std::memcpy(arrival->peer, &reinterpret_cast<const ::sockaddr_in*>(&name)->sin_addr, 4);
    }
    // The kernel drops the rest of a datagram that does not fit, so this reply cannot be read
    // again with a larger buffer.
    if (message.msg_flags & MSG_TRUNC) {
        failWith(WSAEMSGSIZE);
        return -1;
    }
    return static_cast<int>(received);
}

// Hands out up to capacity stamps, oldest first; the others stay held for the next call. The queue
// is emptied on every call, even when enough stamps are held, so that they do not pile up in the
// kernel.
int takeEchoTransmitStamps(EchoSocket* socket, TransmitStamp* stamps, int capacity) {
    std::lock_guard<std::mutex> hold(socket->heldLock);
    drainErrorQueue(*socket, socket->fd);
    int taken = 0;
    while (taken < capacity && socket->stampCount > 0) {
        stamps[taken++] = socket->stamps[socket->firstStamp];
        socket->firstStamp = (socket->firstStamp + 1) % kHeldStamps;
        --socket->stampCount;
    }
    return taken;
}

// Asks about the receiving socket, where replies queue and can overflow.
bool echoReceiveDrops(const EchoSocket* socket, std::uint32_t* drops) {
    return receiveQueueDrops(static_cast<SOCKET>(socket->receiveFd), drops);
}

EchoWake* makeEchoWake() {
    auto* wake = new (std::nothrow) EchoWake;
    if (wake == nullptr) return nullptr;
    // Non-blocking, so that setEchoWake can never hang on a full counter.
    wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake->fd < 0) {
        delete wake;
        return nullptr;
    }
    return wake;
}

// Adds one to the counter, which makes the descriptor readable. Nothing here reads it back, so a
// wake once set stays set: each later awaitEcho with it returns false at once.
void setEchoWake(EchoWake* wake) {
    std::uint64_t one = 1;
    if (::write(wake->fd, &one, sizeof one) < 0) {
        // Already set as far as it goes: the count only grows.
    }
}

// Accepts null. No awaitEcho may still be waiting on it.
void freeEchoWake(EchoWake* wake) {
    if (wake == nullptr) return;
    ::close(wake->fd);
    delete wake;
}

// True only when a socket has something for readEcho; false after the time is up, on a wake, on a
// failed poll or for a bad count. Poll reports POLLERR without being asked, so a waiting ICMP
// error ends the wait just as a reply does.
bool awaitEcho(EchoSocket* const* sockets, int count, EchoWake* wake, std::int64_t micros) {
    // A negative time becomes a look without waiting. Otherwise it is split into seconds and
    // nanoseconds: 2500000 gives 2 s and 500000 * 1000 = 500000000 ns.
    if (micros < 0) micros = 0;
    // The array below has room for two sockets and the wake, which takes the place right after the
    // last socket.
    if (count < 0 || count > 2) return false;
    ::pollfd entries[3];
    for (int i = 0; i < count; ++i) entries[i] = ::pollfd{sockets[i]->receiveFd, POLLIN, 0};
    entries[count] = ::pollfd{wake->fd, POLLIN, 0};
    ::timespec wait{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    int ready;
    do {
        ready = ::ppoll(entries, static_cast<nfds_t>(count + 1), &wait, nullptr);
    } while (ready < 0 && errno == EINTR);
    // The wake wins over sockets that are ready at the same moment, so a caller being stopped does
    // not go on reading.
    if (ready <= 0 || entries[count].revents != 0) return false;
    return true;
}

}  // namespace tarvonio
