/*
 * Wraps the Linux packet-socket calls the bench needs behind plain ints, bools and byte vectors.
 * No state is kept here: a descriptor returned by one of the two open functions belongs to the
 * caller, who passes it to the other calls and ends with closeSocket. Kernel failures come back as
 * -1, false or, for a batch, 0, with no message.
 */
#include <linux/net_tstamp.h>
#include "bare_packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "net/packet_socket.h"

namespace bench {

int openBarePacketSocket(const std::string& interface) {
    std::string error;
    return tarvonio::testing::openPacketSocket(interface, &error, 4 * 1024 * 1024);
}

long receiveBare(int socket, unsigned char* frame, std::size_t size) {
    // A frame longer than size is cut to size, and a timeout set by setReceiveTimeout also ends as
    // -1.
    ssize_t length = ::recv(socket, frame, size, 0);
    return length < 0 ? -1 : static_cast<long>(length);
}

int openBareSendSocket(const std::string& interface) {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool askForTransmitStamps(int socket) {
    int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                SOF_TIMESTAMPING_OPT_TSONLY;
    // Transmit stamps wait on the socket's error queue, which is charged against the receive
    // buffer, and forcing its size needs CAP_NET_ADMIN.
    int room = 2 * 1024 * 1024;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0 &&
           ::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0;
}

long sendBare(int socket, const std::vector<std::uint8_t>& frame) {
    ssize_t sent = ::send(socket, frame.data(), frame.size(), 0);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long long takeQueueDrops(int socket) {
    // Reading the statistics resets them.
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (::getsockopt(socket, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) return -1;
    return stats.tp_drops;
}

bool setReceiveTimeout(int socket, long microseconds) {
    // 1500000 becomes 1 s and 500000 us; 0 would mean waiting without limit.
    timeval wait{microseconds / 1000000, microseconds % 1000000};
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

int sendBatch(int socket, const std::vector<std::uint8_t>& frame, int count) {
    constexpr int most = 64;
    // At most 64 go per call, so a caller wanting more has to loop on the returned count.
    if (count > most) count = most;
    iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
    mmsghdr messages[most];
    for (int i = 0; i < count; ++i) {
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &part;
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(socket, messages, static_cast<unsigned>(count), 0);
    return sent < 0 ? 0 : sent;
}

void closeSocket(int socket) { ::close(socket); }

}  // namespace bench
