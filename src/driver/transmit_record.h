#pragma once
// How the capture driver writes its reply to IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS.
#include <cstdint>

#include "capture/capture_interface.h"
#include "read_record.h"

namespace tarvonio::driver {

inline void storeLittleEndian64(void* bytes, std::uint64_t value) {
    auto* b = static_cast<unsigned char*>(bytes);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Records that fit a reply buffer of size bytes; 0 when not even the header fits.
inline std::uint32_t transmitRecordsThatFit(std::uint32_t size) {
    return size < kTransmitStampsHeaderBytes ? 0 : (size - kTransmitStampsHeaderBytes) / kTransmitStampRecordBytes;
}

inline void storeTransmitStampsHeader(unsigned char* reply, std::uint32_t writes, std::uint32_t count,
                                      std::uint32_t room) {
    storeLittleEndian32(reply, writes);
    storeLittleEndian32(reply + 4, count);
    storeLittleEndian32(reply + 8, room);
    storeLittleEndian32(reply + 12, 0);
}

// Record i of the reply; the caller has made sure it fits.
inline void storeTransmitStampRecord(unsigned char* reply, std::uint32_t i, std::uint32_t key, std::uint64_t wallNanos) {
    unsigned char* record = reply + kTransmitStampsHeaderBytes + i * kTransmitStampRecordBytes;
    storeLittleEndian32(record, key);
    storeLittleEndian32(record + 4, 0);
    storeLittleEndian64(record + 8, wallNanos);
}

}  // namespace tarvonio::driver
