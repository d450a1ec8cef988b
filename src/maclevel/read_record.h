#pragma once
// The frame in one read of the capture driver: a 20-byte record header, whose
// first 8 bytes are the kernel's arrival stamp, then the frame from its
// Ethernet destination address, then 2 bytes of padding. Pure, for any bytes
// and any count the driver reports.
#include <cstdint>

#include "../capture/capture_interface.h"

namespace tarvonio {

struct ReadFrame {
    std::uint32_t offset = kReadRecordHeaderBytes;  // where the frame starts in the read buffer
    // Bytes of the frame: the bytes read less the record's 22 of its own, so
    // 0 or less when nothing came. Never more than the buffer holds past offset.
    std::int32_t length = 0;
    // The kernel's arrival stamp, nanoseconds since 1970 on the system clock.
    std::int64_t arrivalWallNanos = 0;
};

inline std::uint32_t recordWord32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// buffer holds capacity bytes, of which the driver says bytesReceived came; a
// count beyond the buffer counts as the buffer. The stamp is read only from a
// record that holds a frame.
inline ReadFrame frameOfReadRecord(const unsigned char* buffer, std::uint32_t capacity, std::uint32_t bytesReceived) {
    ReadFrame frame;
    const std::uint32_t received = bytesReceived < capacity ? bytesReceived : capacity;
    // Both counts fit an int32: a read buffer is a few kilobytes.
    frame.length = static_cast<std::int32_t>(received > 0x7FFFFFFFu ? 0x7FFFFFFFu : received) -
                   static_cast<std::int32_t>(kReadRecordOverhead);
    if (frame.length > 0) {
        // Seconds and microseconds, whatever values they hold, stay far inside 64 bits.
        frame.arrivalWallNanos = std::int64_t{recordWord32(buffer)} * 1000000000 +
                                 std::int64_t{recordWord32(buffer + 4)} * 1000;
    }
    return frame;
}

}  // namespace tarvonio
