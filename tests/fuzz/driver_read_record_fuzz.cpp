// The capture driver's read record over any frame, stamp and caller's buffer
// size: the record fits the buffer, its header tells the stamp and lengths,
// the frame is copied as far as it fits, two zero bytes follow, and nothing
// after them is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/read_record.h"

namespace {

std::uint64_t take(const uint8_t*& data, size_t& size, size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value |= static_cast<std::uint64_t>(*data) << (8 * i);
    return value;
}

std::uint32_t load32(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvonio;
    auto bufferSize = static_cast<std::uint32_t>(take(data, size, 2));
    timespec stamp{};
    stamp.tv_sec = static_cast<time_t>(take(data, size, 8));
    stamp.tv_nsec = static_cast<long>(take(data, size, 8));
    auto wireLength = static_cast<std::uint32_t>(take(data, size, 4));
    const unsigned char* frame = data;
    auto frameLength = static_cast<std::uint32_t>(size);

    // Exactly the caller's size, so that a write past it is caught.
    auto* record = static_cast<unsigned char*>(std::malloc(bufferSize == 0 ? 1 : bufferSize));
    std::memset(record, 0xA5, bufferSize == 0 ? 1 : bufferSize);
    std::uint32_t written = driver::assembleReadRecord(record, bufferSize, stamp, frame, frameLength, wireLength);
    if (bufferSize < kReadRecordOverhead) {
        if (written != 0) __builtin_trap();
        for (std::uint32_t i = 0; i < bufferSize; ++i) {
            if (record[i] != 0xA5) __builtin_trap();
        }
        std::free(record);
        return 0;
    }
    std::uint32_t captured = frameLength < bufferSize - kReadRecordOverhead ? frameLength : bufferSize - kReadRecordOverhead;
    if (written != captured + kReadRecordOverhead || written > bufferSize) __builtin_trap();
    if (load32(record) != static_cast<std::uint32_t>(stamp.tv_sec) ||
        load32(record + 4) != static_cast<std::uint32_t>(stamp.tv_nsec / 1000) || load32(record + 8) != captured ||
        load32(record + 12) != wireLength || record[16] != kReadRecordHeaderBytes || record[17] != 0 ||
        record[18] != 0 || record[19] != 0) {
        __builtin_trap();
    }
    if (captured > 0 && std::memcmp(record + kReadRecordHeaderBytes, frame, captured) != 0) __builtin_trap();
    if (record[kReadRecordHeaderBytes + captured] != 0 || record[kReadRecordHeaderBytes + captured + 1] != 0) {
        __builtin_trap();
    }
    for (std::uint32_t i = written; i < bufferSize; ++i) {
        if (record[i] != 0xA5) __builtin_trap();
    }
    std::free(record);
    return 0;
}
