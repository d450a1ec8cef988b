#pragma once
// The capture driver's reply to IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS: its
// header, then the stamps. Pure, for any bytes and any count the driver
// reports; all values little-endian.
#include <cstdint>

#include "../capture/capture_interface.h"
#include "../platform/transmit_stamp.h"

namespace tarvonio {

struct TransmitStampsReply {
    bool valid = false;  // the header came whole
    std::uint32_t writes = 0;
    std::uint32_t room = 0;
    std::uint32_t count = 0;  // stamps written to the caller's array
};

inline std::uint64_t transmitRecordWord(const unsigned char* bytes, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// reply holds capacity bytes, of which the driver says returned came. At most
// most stamps go to stamps; a record whose time no signed 64-bit count holds is skipped.
inline TransmitStampsReply transmitStampsOfReply(const unsigned char* reply, std::uint32_t capacity,
                                                 std::uint32_t returned, TransmitStamp* stamps, std::uint32_t most) {
    TransmitStampsReply result;
    const std::uint32_t length = returned < capacity ? returned : capacity;
    if (length < kTransmitStampsHeaderBytes) return result;
    result.valid = true;
    result.writes = static_cast<std::uint32_t>(transmitRecordWord(reply, 4));
    const auto told = static_cast<std::uint32_t>(transmitRecordWord(reply + 4, 4));
    result.room = static_cast<std::uint32_t>(transmitRecordWord(reply + 8, 4));
    const std::uint32_t present = (length - kTransmitStampsHeaderBytes) / kTransmitStampRecordBytes;
    std::uint32_t records = told < present ? told : present;
    for (std::uint32_t i = 0; i < records && result.count < most; ++i) {
        const unsigned char* record = reply + kTransmitStampsHeaderBytes + i * kTransmitStampRecordBytes;
        const std::uint64_t nanos = transmitRecordWord(record + 8, 8);
        if (nanos > 0x7FFFFFFFFFFFFFFFull) continue;
        stamps[result.count].key = static_cast<std::uint32_t>(transmitRecordWord(record, 4));
        stamps[result.count].wallNanos = static_cast<std::int64_t>(nanos);
        ++result.count;
    }
    return result;
}

}  // namespace tarvonio
