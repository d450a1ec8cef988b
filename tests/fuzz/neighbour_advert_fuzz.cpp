// resolveIpv6Neighbour's test of what comes back to its solicitation,
// against a reference that reads the frame's fields as numbers, for the
// adapter 02:74:76:00:00:01 asking from 2001:db8:1::1 for 2001:db8:1::5.
// Input byte 0: bit 0 set makes the ICMPv6 checksum right first (a fuzzer
// seldom finds one itself); the rest is the frame from its Ethernet
// destination on. Then a solicitation built from the input's bytes must
// carry a right checksum and never pass for an advertisement.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/neighbour_advert.h"

namespace {

const std::uint8_t kOwn[6] = {0x02, 0x74, 0x76, 0x00, 0x00, 0x01};
const std::uint8_t kAsker[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::uint8_t kTarget[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

unsigned read16(const std::uint8_t* at) { return static_cast<unsigned>(at[0]) << 8 | at[1]; }

// The Internet checksum over the pseudo header (source, destination, 32-bit
// length, 3 zero bytes and next header 58) and the message, as 32-bit words
// of the pseudo header laid out in full.
std::uint32_t foldedSum(const std::uint8_t* source, const std::uint8_t* destination, const std::uint8_t* message,
                        std::size_t length) {
    std::vector<std::uint8_t> all(source, source + 16);
    all.insert(all.end(), destination, destination + 16);
    const std::uint8_t tail[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 0, 58};
    all.insert(all.end(), tail, tail + 8);
    all.insert(all.end(), message, message + length);
    if (all.size() % 2 != 0) all.push_back(0);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < all.size(); i += 2) sum += read16(&all[i]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

bool station(const std::uint8_t* mac) {
    bool anyBit = false;
    for (int i = 0; i < 6; ++i) anyBit = anyBit || mac[i] != 0;
    return (mac[0] & 1) == 0 && anyBit;
}

bool reference(const std::vector<std::uint8_t>& f, std::uint8_t* mac) {
    if (f.size() < 78) return false;
    if (std::memcmp(&f[0], kOwn, 6) != 0 || read16(&f[12]) != 0x86DD) return false;
    if (f[14] / 16 != 6 || f[20] != 58 || f[21] != 255) return false;
    const std::size_t payload = read16(&f[18]);
    if (payload < 24 || 54 + payload > f.size()) return false;
    if (std::memcmp(&f[22], kTarget, 16) != 0 || std::memcmp(&f[38], kAsker, 16) != 0) return false;
    if (f[54] != 136 || f[55] != 0 || (f[58] & 0x40) == 0 || std::memcmp(&f[62], kTarget, 16) != 0) return false;
    if (foldedSum(&f[22], &f[38], &f[54], payload) != 0xFFFF) return false;
    const std::uint8_t* link = nullptr;
    std::size_t at = 54 + 24;
    const std::size_t end = 54 + payload;
    while (at < end) {
        if (at + 2 > end) return false;
        const std::size_t length = 8u * f[at + 1];
        if (length == 0 || at + length > end) return false;
        if (link == nullptr && f[at] == 2 && length == 8) link = &f[at + 2];
        at += length;
    }
    if (link == nullptr || !station(link) || std::memcmp(link, &f[6], 6) != 0) return false;
    std::memcpy(mac, link, 6);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> frame(data + 1, data + size);
    if ((data[0] & 1) != 0 && frame.size() >= 58) {
        std::size_t payload = read16(&frame[18]);
        if (54 + payload > frame.size()) payload = frame.size() - 54;
        frame[56] = frame[57] = 0;
        const std::uint32_t sum = foldedSum(&frame[22], &frame[38], &frame[54], payload);
        const std::uint32_t checksum = ~sum & 0xFFFF;
        frame[56] = static_cast<std::uint8_t>(checksum >> 8);
        frame[57] = static_cast<std::uint8_t>(checksum);
    }
    std::uint8_t mac[6] = {};
    std::uint8_t expectedMac[6] = {};
    const bool believed =
        tarvonio::neighbour_advert::advertisedMac(frame.data(), frame.size(), kOwn, kAsker, kTarget, mac);
    const bool expected = reference(frame, expectedMac);
    if (believed != expected) __builtin_trap();
    if (believed && std::memcmp(mac, expectedMac, 6) != 0) __builtin_trap();

    if (size >= 1 + 6 + 32) {
        unsigned char solicitation[tarvonio::neighbour_advert::kSolicitationLength];
        tarvonio::neighbour_advert::buildSolicitation(data + 1, data + 7, data + 23, solicitation);
        const std::uint8_t* s = solicitation;
        if (foldedSum(s + 22, s + 38, s + 54, 32) != 0xFFFF) __builtin_trap();
        if (tarvonio::neighbour_advert::advertisedMac(s, sizeof solicitation, data + 1, data + 23, data + 7, mac)) {
            __builtin_trap();
        }
    }
    return 0;
}
