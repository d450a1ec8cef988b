#pragma once
// A packet socket bound to one interface of the calling thread's namespace,
// seeing every protocol. Header-only: the far-end tool and the benchmarks use
// it without linking the rest of the test support.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvonio::testing {

// The socket, or -1 with the reason in *error. A queueBytes above 0 asks for
// that receive queue, past the system's limit.
inline int openPacketSocket(const std::string& interface, std::string* error, int queueBytes = 0) {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("packet socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (address.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot bind a packet socket to " + interface + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (queueBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes);
    return fd;
}

}  // namespace tarvonio::testing
