/*
 * Sends and captures raw frames on one end of a veth link through a single packet socket. The
 * socket is opened on a helper thread inside that end's namespace, and the object owns the
 * descriptor until it is destroyed. Capturing and draining take frames from the same queue, so a
 * frame removed by one is gone for the other.
 */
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

#include "packet_socket.h"

namespace tarvonio::testing {

std::unique_ptr<FrameTool> FrameTool::open(const VethEnd& end, std::string* error) {
    int fd = -1;
    std::string inner;
    auto openSocket = [&] { fd = openPacketSocket(end.interface, &inner, 8 * 1024 * 1024); };
    // The helper thread has been joined by the time this returns, so fd and inner are settled.
    // False means the namespace was not entered; a negative fd means the socket failed.
    if (!runInNamespace(end.netns, openSocket, error)) return nullptr;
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
        // Once the deadline has passed the wait is 0, so frames already queued are still looked at
        // and the search ends when none is ready.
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
    // One byte of room is enough: each recv on a packet socket removes a whole frame, and an empty
    // queue ends the loop with an error.
    while (::recv(socket_, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

}  // namespace tarvonio::testing
