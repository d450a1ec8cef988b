// The driver's reply of transmit stamps as the library reads it. Hostile
// bytes and counts: nothing read past the bytes returned or the buffer, no
// more stamps than asked for or present. Replies the driver writes, for any
// buffer size and stamps: read back exactly, header and every record that fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/transmit_record.h"
#include "maclevel/transmit_record.h"

namespace {

// Reads little-endian and moves the caller's pointer and size along. When the input runs out the
// missing high bytes stay zero: 34 12 gives 0x1234, a lone 34 gives 0x34. More than 8 bytes would
// shift past the width of the value.
std::uint64_t take(const uint8_t*& data, size_t& size, size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value |= static_cast<std::uint64_t>(*data) << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvonio;
    const bool written = take(data, size, 1) & 1;
    const auto capacity = static_cast<std::uint32_t>(take(data, size, 2));
    const auto most = static_cast<std::uint32_t>(take(data, size, 1));
    // One slot more than asked for, so data() points at real storage even when most is 0.
    std::vector<TransmitStamp> stamps(most + 1);
    if (!written) {
        const auto returned = static_cast<std::uint32_t>(take(data, size, 4));
        // Exactly the buffer given, so a read past it is caught.
        const std::uint32_t length = capacity < size ? capacity : static_cast<std::uint32_t>(size);
        auto* reply = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
        if (length > 0) std::memcpy(reply, data, length);
        TransmitStampsReply told = transmitStampsOfReply(reply, length, returned, stamps.data(), most);
        // The reader may trust neither number alone: a count above the buffer's length is cut to
        // it. The header must fit in what remains for the reply to be valid.
        const std::uint32_t seen = returned < length ? returned : length;
        if (told.valid != (seen >= kTransmitStampsHeaderBytes)) __builtin_trap();
        if (told.count > most) __builtin_trap();
        // Testing valid first keeps the unsigned subtraction from wrapping, because the check
        // above ties valid to seen covering the header.
        if (told.valid && told.count > (seen - kTransmitStampsHeaderBytes) / kTransmitStampRecordBytes) __builtin_trap();
        for (std::uint32_t i = 0; i < told.count; ++i) {
            if (stamps[i].wallNanos < 0) __builtin_trap();
        }
        std::free(reply);
        return 0;
    }
    const auto writes = static_cast<std::uint32_t>(take(data, size, 4));
    const auto room = static_cast<std::uint32_t>(take(data, size, 4));
    const std::uint32_t fit = driver::transmitRecordsThatFit(capacity);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> put;
    while (size > 0 && put.size() < fit) {
        // The key is taken in its own statement because the order in which function arguments are
        // evaluated is unspecified; two takes in one call could swap the fields.
        const auto key = static_cast<std::uint32_t>(take(data, size, 4));
        put.emplace_back(key, take(data, size, 8));
    }
    std::vector<unsigned char> reply(capacity == 0 ? 1 : capacity, 0xA5);
    // No header fits here, so the case ends before the store calls below, which would write past
    // the buffer.
    if (capacity < kTransmitStampsHeaderBytes) {
        if (fit != 0) __builtin_trap();
        if (transmitStampsOfReply(reply.data(), capacity, capacity, stamps.data(), most).valid) __builtin_trap();
        return 0;
    }
    for (std::uint32_t i = 0; i < put.size(); ++i) driver::storeTransmitStampRecord(reply.data(), i, put[i].first, put[i].second);
    driver::storeTransmitStampsHeader(reply.data(), writes, static_cast<std::uint32_t>(put.size()), room);
    const std::uint32_t returned = kTransmitStampsHeaderBytes + static_cast<std::uint32_t>(put.size()) * kTransmitStampRecordBytes;
    // Tests transmitRecordsThatFit: as many records as it allowed, plus the header, must stay
    // within the capacity.
    if (returned > capacity) __builtin_trap();
    TransmitStampsReply told = transmitStampsOfReply(reply.data(), capacity, returned, stamps.data(), most);
    if (!told.valid || told.writes != writes || told.room != room) __builtin_trap();
    std::uint32_t expected = 0;
    for (const auto& [key, nanos] : put) {
        // Such a time would be negative as a signed 64-bit value. The reader must skip the record
        // without using up a slot: with most 1, an oversized record followed by a good one must
        // give one stamp, the good one.
        if (nanos > 0x7FFFFFFFFFFFFFFFull) continue;
        if (expected == most) break;
        if (stamps[expected].key != key || static_cast<std::uint64_t>(stamps[expected].wallNanos) != nanos) __builtin_trap();
        ++expected;
    }
    if (told.count != expected) __builtin_trap();
    return 0;
}
