// The MAC-level stack's reading of one read of the capture driver: whatever
// the record holds and whatever count the driver reports, the frame lies
// inside the buffer and is as long as the count says, less the record's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "maclevel/read_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    std::uint32_t bytesReceived;
    std::memcpy(&bytesReceived, data, 4);
    // The buffer is the rest, or a shorter part of it, exactly: the sanitizer sees any read past it.
    const std::size_t rest = size - 6;
    const std::size_t capacity = rest < 4096 ? rest : 4096;
    const std::size_t offered = (static_cast<std::size_t>(data[4]) | static_cast<std::size_t>(data[5]) << 8) % (capacity + 1);
    std::vector<unsigned char> buffer(data + 6, data + 6 + offered);
    const unsigned char* bytes = buffer.empty() ? nullptr : buffer.data();

    const tarvonio::ReadFrame frame =
        tarvonio::frameOfReadRecord(bytes, static_cast<std::uint32_t>(offered), bytesReceived);
    const std::uint64_t received = bytesReceived < offered ? bytesReceived : offered;
    if (frame.offset != tarvonio::kReadRecordHeaderBytes) __builtin_trap();
    if (static_cast<std::int64_t>(frame.length) != static_cast<std::int64_t>(received) - 22) __builtin_trap();
    if (frame.length <= 0) {
        if (frame.arrivalWallNanos != 0) __builtin_trap();
        return 0;
    }
    if (frame.offset + static_cast<std::uint64_t>(frame.length) > offered) __builtin_trap();
    // What the stack copies out: every byte of it must be inside the buffer.
    std::vector<unsigned char> packet(bytes + frame.offset, bytes + frame.offset + frame.length);
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    for (int i = 3; i >= 0; --i) {
        seconds = seconds << 8 | bytes[i];
        micros = micros << 8 | bytes[4 + i];
    }
    if (frame.arrivalWallNanos != static_cast<std::int64_t>(seconds * 1000000000 + micros * 1000)) __builtin_trap();
    return 0;
}
