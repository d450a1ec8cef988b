#pragma once
// The frame tool: a packet socket of its own on one interface of a test
// namespace, playing the other end of a link. It is made inside the
// interface's namespace (on a short-lived thread, so the caller's thread stays
// where it is) and can then be used from any thread: a socket keeps the
// namespace it was made in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frames.h"
#include "veth_pair.h"

namespace tarvonio::testing {

class FrameTool {
public:
    // Null, with the reason in *error, when the socket could not be made.
    static std::unique_ptr<FrameTool> open(const VethEnd& end, std::string* error);
    ~FrameTool();
    FrameTool(const FrameTool&) = delete;
    FrameTool& operator=(const FrameTool&) = delete;

    // Sends one whole frame out of the interface.
    bool send(const Frame& frame);
    // The next frame that arrives at the interface from the link (frames the
    // interface sends are skipped) and that `accept` takes, waiting at most
    // `timeout` in all; nothing when none came.
    std::optional<Frame> capture(std::chrono::milliseconds timeout,
                                 const std::function<bool(const Frame&)>& accept = nullptr);
    // Drops whatever has arrived so far.
    void drain();
    int descriptor() const { return socket_; }

private:
    explicit FrameTool(int socket) : socket_(socket) {}
    int socket_;
};

}  // namespace tarvonio::testing
