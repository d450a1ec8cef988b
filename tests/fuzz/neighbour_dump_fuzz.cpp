// Reading a chunk of the kernel's neighbour table dump. Input byte 0 even:
// the rest is the chunk as it is, looked through for interface 2 and
// 192.0.2.2; an entry found must name 6 bytes that are in the chunk. Odd:
// the rest describes messages, 12 bytes each, that are built well formed
// (with attributes of other kinds between), and the result must be the one a
// reference picks from the descriptions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/neighbour_dump.h"

namespace {

using tarvonio::neighbour_dump::Step;

constexpr unsigned kIndex = 2;
constexpr std::uint8_t kAsked[4] = {192, 0, 2, 2};
constexpr std::size_t kMessageBytes = 12;

std::uint32_t asked() {
    std::uint32_t address;
    std::memcpy(&address, kAsked, 4);
    return address;
}

void putAttribute(std::vector<std::uint8_t>& out, unsigned short type, const std::uint8_t* payload,
                  std::size_t length) {
    rtattr attribute{};
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    attribute.rta_type = type;
    const std::size_t at = out.size();
    out.resize(at + RTA_SPACE(length), 0);
    std::memcpy(&out[at], &attribute, sizeof attribute);
    if (length != 0) std::memcpy(&out[at + RTA_LENGTH(0)], payload, length);
}

void checkBuiltMessages(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> chunk;
    Step expected = Step::More;
    std::uint8_t expectedMac[6] = {};
    for (std::size_t at = 0; at + kMessageBytes <= size && at < 64 * kMessageBytes; at += kMessageBytes) {
        const std::uint8_t* d = data + at;
        const unsigned kind = d[0] & 7;
        nlmsghdr header{};
        header.nlmsg_type = kind == 0 ? NLMSG_DONE : kind == 1 ? NLMSG_ERROR : kind == 2 ? RTM_DELNEIGH : RTM_NEWNEIGH;
        ndmsg entry{};
        entry.ndm_family = (d[0] & 8) != 0 ? AF_INET6 : AF_INET;
        entry.ndm_ifindex = (d[0] & 16) != 0 ? 3 : static_cast<int>(kIndex);
        entry.ndm_state = d[1];
        std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof entry), 0);
        std::memcpy(body.data(), &entry, sizeof entry);
        const std::uint8_t other[4] = {192, 0, 2, d[2]};
        const bool withDestination = (d[3] & 1) != 0;
        const bool withAddress = (d[3] & 2) != 0;
        const bool askedFor = withDestination && std::memcmp(other, kAsked, 4) == 0;
        if ((d[3] & 4) != 0) putAttribute(body, NDA_CACHEINFO, d + 4, 5);
        if (withDestination) putAttribute(body, NDA_DST, other, 4);
        if ((d[3] & 8) != 0) putAttribute(body, NDA_LLADDR, d + 4, 8);  // not an Ethernet address
        if (withAddress) putAttribute(body, NDA_LLADDR, d + 4, 6);
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
        const std::size_t start = chunk.size();
        chunk.resize(start + NLMSG_ALIGN(header.nlmsg_len), 0);
        std::memcpy(&chunk[start], &header, sizeof header);
        std::memcpy(&chunk[start + NLMSG_HDRLEN], body.data(), body.size());

        if (expected != Step::More) continue;
        if (kind <= 1) {
            expected = Step::End;
        } else if (kind != 2 && entry.ndm_family == AF_INET && entry.ndm_ifindex == static_cast<int>(kIndex) &&
                   (entry.ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) != 0 && askedFor && withAddress) {
            expected = Step::Found;
            std::memcpy(expectedMac, d + 4, 6);
        }
    }
    if (chunk.empty()) return;
    std::uint8_t mac[6] = {};
    const Step step = tarvonio::neighbour_dump::findFreshEntry(chunk.data(), chunk.size(), kIndex, asked(), mac);
    if (step != expected) __builtin_trap();
    if (step == Step::Found && std::memcmp(mac, expectedMac, 6) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) != 0) {
        checkBuiltMessages(data + 1, size - 1);
        return 0;
    }
    // An exact-size copy, so that any read past the chunk is caught.
    const std::vector<std::uint8_t> chunk(data + 1, data + size);
    std::uint8_t mac[6] = {};
    if (tarvonio::neighbour_dump::findFreshEntry(chunk.data(), chunk.size(), kIndex, asked(), mac) == Step::Found) {
        bool inChunk = false;
        for (std::size_t i = 0; i + 6 <= chunk.size() && !inChunk; ++i) inChunk = std::memcmp(&chunk[i], mac, 6) == 0;
        if (!inChunk) __builtin_trap();
    }
    return 0;
}
