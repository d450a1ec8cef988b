// fuzz-sources: src/packet/checksum.cpp
// The MAC-level stack's choice of what the checksum refresh after a stamp may
// touch, against a reference spelled out field by field; then the refresh
// itself, which must leave the link header and anything not plainly IPv4 alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/checksum.h"
#include "packet/frame_ipv4.h"

namespace {

unsigned word(const std::vector<unsigned char>& frame, std::size_t at) { return frame[at] << 8 | frame[at + 1]; }

std::uint32_t reference(const std::vector<unsigned char>& frame) {
    std::size_t offset;
    if (frame.size() >= 14 && word(frame, 12) == 0x0800) {
        offset = 14;
    } else if (frame.size() >= 22 && word(frame, 12) == 0x8864 && word(frame, 20) == 0x0021) {
        offset = 22;
    } else {
        return 0;
    }
    if (frame.size() <= offset) return 0;
    const unsigned version = frame[offset] >> 4;
    const unsigned ihl = frame[offset] & 0x0F;
    if (version != 4 || ihl < 5 || ihl * 4 > frame.size() - offset) return 0;
    return static_cast<std::uint32_t>(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> original(data, data + size);
    auto* frame = new unsigned char[size > 0 ? size : 1];
    if (size > 0) std::memcpy(frame, data, size);
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    const std::uint32_t offset = tarvonio::refreshableIpv4Offset(frame, length);
    bool good = offset == reference(original);
    if (good && offset > 0) {
        tarvonio::fillChecksums(frame + offset, length - offset);
        good = std::memcmp(frame, original.data(), offset) == 0;
    }
    delete[] frame;
    if (!good) __builtin_trap();
    return 0;
}
