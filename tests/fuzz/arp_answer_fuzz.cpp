// SendARP's test of what comes back on its ARP socket, against a reference
// that reads the packet's fields as numbers. Input: 4 bytes of the address
// the request went from, 4 of the one asked for (network order), then the
// packet from its ARP header on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/arp_packet.h"

namespace {

unsigned read16(const std::uint8_t* at) { return static_cast<unsigned>(at[0]) << 8 | at[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint32_t requester;
    std::uint32_t asked;
    std::memcpy(&requester, data, 4);
    std::memcpy(&asked, data + 4, 4);
    const std::vector<std::uint8_t> packet(data + 8, data + size);
    const bool answer = tarvonio::arp_packet::isAnswer(packet.data(), packet.size(), requester, asked);

    bool expected = false;
    if (packet.size() >= 28) {
        const std::uint8_t* p = packet.data();
        const bool ethernetIpv4Reply =
            read16(p) == 1 && read16(p + 2) == 0x0800 && p[4] == 6 && p[5] == 4 && read16(p + 6) == 2;
        const bool fromAsked = std::memcmp(p + 14, data + 4, 4) == 0;
        const bool toRequester = std::memcmp(p + 24, data, 4) == 0;
        bool anyBit = false;
        for (int i = 8; i < 14; ++i) anyBit = anyBit || p[i] != 0;
        const bool station = (p[8] & 1) == 0 && anyBit;
        expected = ethernetIpv4Reply && fromAsked && toRequester && station;
    }
    if (answer != expected) __builtin_trap();
    return 0;
}
