#pragma once
// What a send call tells of each of its packets besides the send time: the
// kernel's transmit time and the error of a failed send. Errors are noted as
// they happen and told at once, on the sending thread, to whoever asked.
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
    // Right after a send failed, before the next packet is stamped: short work only.
    void (*failed)(void* context, std::size_t index, std::int32_t error) = nullptr;
    void* context = nullptr;
};

// Notes the errors of the packets of one send call on the calling thread,
// until destroyed; a call made from inside it (a log line that sends) has
// its own meanwhile.
class SendErrors {
public:
    // The report's errors get count slots, 0 until a send fails.
    SendErrors(const StackSession& session, const SendReport& report, std::size_t count);
    ~SendErrors();
    SendErrors(const SendErrors&) = delete;
    SendErrors& operator=(const SendErrors&) = delete;

    // The packet that the next send on the calling thread carries.
    void nextPacket(std::size_t index) { current_ = index; }
    // The current packet was not tried.
    void notTried();

    // Called by a stack right after a send on session failed with error.
    static void failed(const StackSession& session, std::int32_t error);

private:
    const StackSession& session_;
    const SendReport& report_;
    std::size_t count_;
    std::size_t current_ = 0;
    SendErrors* previous_;
};

}  // namespace tarvonio
