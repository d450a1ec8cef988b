#include "frame_tool.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvonio::testing {

namespace {

// Made in the calling thread's namespace.
int packetSocket(const std::string& interface, std::string* error) {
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
    int queue = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    return fd;
}

}  // namespace

std::unique_ptr<FrameTool> FrameTool::open(const VethEnd& end, std::string* error) {
    int fd = -1;
    std::string inner;
    if (!runInNamespace(end.netns, [&] { fd = packetSocket(end.interface, &inner); }, error)) return nullptr;
    if (fd < 0) {
        *error = inner;
        return nullptr;
    }
    return std::unique_ptr<FrameTool>(new FrameTool(fd));
}

FrameTool::~FrameTool() { ::close(socket_); }

bool FrameTool::send(const Frame& frame) {
    ssize_t sent;
    do {
        sent = ::send(socket_, frame.data(), frame.size(), 0);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(frame.size());
}

std::optional<Frame> FrameTool::capture(std::chrono::milliseconds timeout,
                                        const std::function<bool(const Frame&)>& accept) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame frame(65536);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{socket_, POLLIN, 0};
        int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        ssize_t length = ::recvfrom(socket_, frame.data(), frame.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) continue;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        Frame received(frame.begin(), frame.begin() + length);
        if (!accept || accept(received)) return received;
    }
}

void FrameTool::drain() {
    char byte;
    while (::recv(socket_, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

}  // namespace tarvonio::testing
