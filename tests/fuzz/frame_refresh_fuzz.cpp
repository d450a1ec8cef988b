// fuzz-sources: src/packet/checksum.cpp
// The MAC-level stack's choice of what the checksum refresh after a stamp may
// touch, IPv4 or IPv6, against a reference spelled out field by field; then
// the refresh itself, which must leave the link header and anything not
// plainly IPv4 or IPv6 alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/checksum.h"
#include "packet/frame_ipv4.h"
#include "packet/frame_ipv6.h"

namespace {

unsigned word(const std::vector<unsigned char>& frame, std::size_t at) { return frame[at] << 8 | frame[at + 1]; }

// Where the packet of one family starts behind the link header: 14 after its
// EtherType, 22 after a PPPoE session header with its PPP protocol; 0 for none.
std::size_t linkOffset(const std::vector<unsigned char>& frame, unsigned etherType, unsigned pppProtocol) {
    if (frame.size() >= 14 && word(frame, 12) == etherType) return 14;
    if (frame.size() >= 22 && word(frame, 12) == 0x8864 && word(frame, 20) == pppProtocol) return 22;
    return 0;
}

std::uint32_t reference4(const std::vector<unsigned char>& frame) {
    const std::size_t offset = linkOffset(frame, 0x0800, 0x0021);
    if (offset == 0 || frame.size() <= offset) return 0;
    const unsigned version = frame[offset] >> 4;
    const unsigned ihl = frame[offset] & 0x0F;
    if (version != 4 || ihl < 5 || ihl * 4 > frame.size() - offset) return 0;
    return static_cast<std::uint32_t>(offset);
}

std::uint32_t reference6(const std::vector<unsigned char>& frame) {
    const std::size_t offset = linkOffset(frame, 0x86DD, 0x0057);
    if (offset == 0 || frame.size() < offset + 40 || frame[offset] >> 4 != 6) return 0;
    return static_cast<std::uint32_t>(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> original(data, data + size);
    auto* frame = new unsigned char[size > 0 ? size : 1];
    if (size > 0) std::memcpy(frame, data, size);
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    const std::uint32_t offset4 = tarvonio::refreshableIpv4Offset(frame, length);
    const std::uint32_t offset6 = tarvonio::refreshableIpv6Offset(frame, length);
    bool good = offset4 == reference4(original) && offset6 == reference6(original) && (offset4 == 0 || offset6 == 0);
    const std::uint32_t offset = offset4 != 0 ? offset4 : offset6;
    if (good && offset > 0) {
        tarvonio::fillChecksums(frame + offset, length - offset);
        good = std::memcmp(frame, original.data(), offset) == 0;
    }
    delete[] frame;
    if (!good) __builtin_trap();
    return 0;
}
