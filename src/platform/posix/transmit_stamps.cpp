// Linux: software transmit stamps (SO_TIMESTAMPING), keyed per send with
// SCM_TS_OPT_ID, read from the socket's error queue.
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "transmit_key_option.h"
#include "transmit_stamp_message.h"

namespace {
constexpr int linuxSolSocket = SOL_SOCKET;
constexpr int linuxSoRcvBuf = SO_RCVBUF;
constexpr int linuxSolIp = SOL_IP;
constexpr int linuxIpRecvErr = IP_RECVERR;
constexpr int linuxSolIpv6 = SOL_IPV6;
constexpr int linuxIpv6RecvErr = IPV6_RECVERR;
constexpr int linuxAfInet = AF_INET;
constexpr int linuxAfInet6 = AF_INET6;
constexpr int kStampFlags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                            SOF_TIMESTAMPING_OPT_TSONLY;
constexpr int kMsgProbe = 0x10;  // MSG_PROBE: checked, never sent
}  // namespace

#include "drop_linux_socket_macros.h"

#include "../transmit_stamps.h"
#include "test_hooks.h"

namespace tarvonio {

namespace {

bool keysPerSendOn = true;  // tests only

// What one queued stamp costs the queue: a buffer without payload, and a
// margin over what kernels have charged for it.
constexpr int kQueueBytesPerStamp = 1024;

// A header-only packet to loopback, offered with MSG_PROBE and a key: the
// kernel reads the key before anything else and refuses one it does not know
// with EINVAL; nothing is sent either way.
bool keysPerSendAccepted(int fd, SendFamily family) {
    unsigned char ipv4[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    // Next header 59: nothing follows.
    unsigned char ipv6[40] = {0x60, 0, 0, 0, 0, 0, 59, 64};
    ipv6[23] = 1;
    ipv6[39] = 1;
    ::sockaddr_in to{};
    to.sin_family = linuxAfInet;
    std::memcpy(&to.sin_addr, ipv4 + 16, 4);
    ::sockaddr_in6 to6{};
    to6.sin6_family = linuxAfInet6;
    std::memcpy(&to6.sin6_addr, ipv6 + 24, 16);
    const bool v6 = family == SendFamily::Ipv6;
    ::iovec part{v6 ? ipv6 : ipv4, v6 ? sizeof ipv6 : sizeof ipv4};
    TransmitKeyControl control(0);
    ::msghdr message{};
    if (v6) {
        message.msg_name = &to6;
        message.msg_namelen = sizeof to6;
    } else {
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
    }
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    control.attach(&message);
    ssize_t result;
    do {
        result = ::sendmsg(fd, &message, kMsgProbe | MSG_DONTWAIT);
    } while (result < 0 && errno == EINTR);
    return result >= 0 || errno != EINVAL;
}

}  // namespace

void useTransmitKeysPerSendForTests(bool on) { keysPerSendOn = on; }

int prepareTransmitStamps(SOCKET s, int queueBytes, bool* keyedPerSend, SendFamily family) {
    int fd = static_cast<int>(s);
    *keyedPerSend = false;
    int flags = kStampFlags;
    if (::setsockopt(fd, linuxSolSocket, SO_TIMESTAMPING, &flags, sizeof flags) != 0) return 0;
    *keyedPerSend = keysPerSendOn && keysPerSendAccepted(fd, family);
    // Stamps wait in the receive queue's room. Linux doubles what it is given.
    int asked = queueBytes / 2;
    if (::setsockopt(fd, linuxSolSocket, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        ::setsockopt(fd, linuxSolSocket, linuxSoRcvBuf, &asked, sizeof asked);
    }
    int room = 0;
    socklen_t length = sizeof room;
    if (::getsockopt(fd, linuxSolSocket, linuxSoRcvBuf, &room, &length) != 0 || room < kQueueBytesPerStamp) return 0;
    return room / kQueueBytesPerStamp;
}

int takeTransmitStamps(SOCKET s, TransmitStamp* stamps, int capacity, SendFamily family) {
    int fd = static_cast<int>(s);
    // The extended error that names each stamp is of the socket's family.
    const int errorLevel = family == SendFamily::Ipv6 ? linuxSolIpv6 : linuxSolIp;
    const int errorType = family == SendFamily::Ipv6 ? linuxIpv6RecvErr : linuxIpRecvErr;
    constexpr int kAtOnce = 64;
    int taken = 0;
    // Many at a time: one call takes what would cost a call each.
    while (taken < capacity) {
        const int wanted = capacity - taken < kAtOnce ? capacity - taken : kAtOnce;
        alignas(::cmsghdr) unsigned char control[kAtOnce][256];
        ::mmsghdr messages[kAtOnce];
        std::memset(messages, 0, sizeof messages[0] * static_cast<std::size_t>(wanted));
        for (int i = 0; i < wanted; ++i) {
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int received = ::recvmmsg(fd, messages, static_cast<unsigned>(wanted), MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < received; ++i) {
            KernelTransmitStamp stamp;
            if (transmitStampOfControl(control[i], messages[i].msg_hdr.msg_controllen, errorLevel, errorType,
                                       &stamp)) {
                stamps[taken].key = stamp.key;
                stamps[taken].wallNanos = stamp.wallNanos;
                ++taken;
            }
        }
        if (received < wanted) break;
    }
    return taken;
}

bool awaitTransmitStamps(const SOCKET* sockets, int count, std::int64_t micros) {
    if (micros < 0) micros = 0;
    constexpr int kMost = 4;
    if (count < 1 || count > kMost) return false;
    // An error queue that holds something shows as POLLERR, asked or not.
    ::pollfd entries[kMost];
    for (int i = 0; i < count; ++i) entries[i] = ::pollfd{static_cast<int>(sockets[i]), 0, 0};
    ::timespec wait{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    int ready;
    do {
        ready = ::ppoll(entries, static_cast<nfds_t>(count), &wait, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    for (int i = 0; i < count; ++i) {
        if (entries[i].revents & POLLERR) return true;
    }
    return false;
}

}  // namespace tarvonio
