#pragma once
// What a send call tells of each of its packets besides the send time: the
// kernel's transmit time, the error of a failed send and the stamp written
// into the packet. Errors are noted as they happen and told at once, on the
// sending thread, to whoever asked.
#include <cstddef>
#include <cstdint>

namespace tarvonio {

class StackSession;

// The error of a packet the call did not try to send (the stack closed, or
// a log line threw); 0 is a packet sent, anything else the system's error.
constexpr std::int32_t kNotTried = -1;

// Where a send call's outcome per packet goes; each part may be left out.
struct SendReport {
    std::int64_t* transmitTimes = nullptr;  // count slots: the kernel's transmit time, or -1
    std::int32_t* errors = nullptr;         // count slots
    std::int64_t* stamps = nullptr;         // count slots: the clock reading stamped into it, or -1
    // Right after a send failed, before the next packet is stamped: short work only.
    void (*failed)(void* context, std::size_t index, std::int32_t error) = nullptr;
    void* context = nullptr;
};

// Notes the errors and stamps of the packets of one send call on the
// calling thread, until destroyed; a call made from inside it (a log line
// that sends) has its own meanwhile.
class SendOutcomes {
public:
    // The report's errors get count slots, 0 until a send fails; its stamps -1
    // until one is written.
    SendOutcomes(const StackSession& session, const SendReport& report, std::size_t count);
    ~SendOutcomes();
    SendOutcomes(const SendOutcomes&) = delete;
    SendOutcomes& operator=(const SendOutcomes&) = delete;

    // The packet that the next send on the calling thread carries.
    void nextPacket(std::size_t index) { current_ = index; }
    // The current packet was not tried.
    void notTried();

    // Called by a stack right after a send on session failed with error.
    static void failed(const StackSession& session, std::int32_t error);
    // Called by a stack after the send of a packet it stamped with that
    // clock reading: after it, so that nothing comes between stamp and send.
    static void stamped(const StackSession& session, std::int64_t stamp);

private:
    const StackSession& session_;
    const SendReport& report_;
    std::size_t count_;
    std::size_t current_ = 0;
    SendOutcomes* previous_;
};

}  // namespace tarvonio
