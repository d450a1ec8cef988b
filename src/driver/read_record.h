#pragma once
// How the capture driver puts one read record together: the 20-byte header
// (the kernel's receive stamp, captured and wire lengths, header length), as
// much of the frame as the caller's buffer holds, and two zero bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "capture/capture_interface.h"

namespace tarvonio::driver {

inline void storeLittleEndian32(void* bytes, std::uint32_t value) {
    auto* b = static_cast<unsigned char*>(bytes);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void storeLittleEndian16(void* bytes, std::uint16_t value) {
    auto* b = static_cast<unsigned char*>(bytes);
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
}

// Writes the record for a frame of frameLength bytes, received at stamp, into
// the size bytes at record, cutting the frame to fit; the record's seconds and
// microseconds are the stamp's, taken modulo 2^32. Returns the bytes written,
// frame bytes + kReadRecordOverhead, or 0 (writing nothing) when size cannot
// hold the header and the padding.
inline std::uint32_t assembleReadRecord(unsigned char* record, std::uint32_t size, const timespec& stamp,
                                        const unsigned char* frame, std::uint32_t frameLength,
                                        std::uint32_t wireLength) {
    if (size < kReadRecordOverhead) return 0;
    std::uint32_t captured = std::min(frameLength, size - kReadRecordOverhead);
    storeLittleEndian32(record, static_cast<std::uint32_t>(stamp.tv_sec));
    storeLittleEndian32(record + 4, static_cast<std::uint32_t>(stamp.tv_nsec / 1000));
    storeLittleEndian32(record + 8, captured);
    storeLittleEndian32(record + 12, wireLength);
    storeLittleEndian16(record + 16, kReadRecordHeaderBytes);
    storeLittleEndian16(record + 18, 0);
    if (captured > 0) std::memcpy(record + kReadRecordHeaderBytes, frame, captured);
    record[kReadRecordHeaderBytes + captured] = 0;
    record[kReadRecordHeaderBytes + captured + 1] = 0;
    return captured + kReadRecordOverhead;
}

}  // namespace tarvonio::driver
