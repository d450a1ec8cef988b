// Reading a chunk of the kernel's neighbour table dump. Input byte 0: bit 1
// picks the family asked for, IPv4 (192.0.2.2) or IPv6 (2001:db8::2), on
// interface 2. Bit 0 clear: the rest is the chunk as it is; an entry found
// must name 6 bytes that are in the chunk. Set: the rest describes messages,
// 12 bytes each, that are built well formed (with attributes of other kinds
// between, and destinations of both lengths), and the result must be the one
// a reference picks from the descriptions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/neighbour_dump.h"

namespace {

using tarvonio::neighbour_dump::Step;

constexpr unsigned kIndex = 2;
constexpr std::uint8_t kAsked4[4] = {192, 0, 2, 2};
constexpr std::uint8_t kAsked6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::size_t kMessageBytes = 12;

struct Asked {
    int family;
    const std::uint8_t* address;
    std::size_t length;
};

Asked askedOf(std::uint8_t selector) {
    return (selector & 2) != 0 ? Asked{AF_INET6, kAsked6, sizeof kAsked6} : Asked{AF_INET, kAsked4, sizeof kAsked4};
}

Step find(const std::vector<std::uint8_t>& chunk, const Asked& asked, std::uint8_t* mac) {
    return tarvonio::neighbour_dump::findFreshEntry(chunk.data(), chunk.size(), asked.family, kIndex, asked.address,
                                                    asked.length, mac);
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

void checkBuiltMessages(const std::uint8_t* data, std::size_t size, const Asked& asked) {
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
        // A destination of the asked address's length, or of the other family's.
        const bool otherLength = (d[3] & 16) != 0;
        std::uint8_t other[16];
        std::memcpy(other, asked.address, asked.length);
        const std::size_t length = otherLength ? (asked.length == 4 ? 16 : 4) : asked.length;
        if (otherLength) std::memset(other, 0, sizeof other);
        other[length - 1] = d[2];
        const bool withDestination = (d[3] & 1) != 0;
        const bool withAddress = (d[3] & 2) != 0;
        const bool askedFor =
            withDestination && !otherLength && std::memcmp(other, asked.address, asked.length) == 0;
        if ((d[3] & 4) != 0) putAttribute(body, NDA_CACHEINFO, d + 4, 5);
        if (withDestination) putAttribute(body, NDA_DST, other, length);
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
        } else if (kind != 2 && entry.ndm_family == asked.family && entry.ndm_ifindex == static_cast<int>(kIndex) &&
                   (entry.ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) != 0 && askedFor && withAddress) {
            expected = Step::Found;
            std::memcpy(expectedMac, d + 4, 6);
        }
    }
    if (chunk.empty()) return;
    std::uint8_t mac[6] = {};
    const Step step = find(chunk, asked, mac);
    if (step != expected) __builtin_trap();
    if (step == Step::Found && std::memcmp(mac, expectedMac, 6) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Asked asked = askedOf(data[0]);
    if ((data[0] & 1) != 0) {
        checkBuiltMessages(data + 1, size - 1, asked);
        return 0;
    }
    // An exact-size copy, so that any read past the chunk is caught.
    const std::vector<std::uint8_t> chunk(data + 1, data + size);
    std::uint8_t mac[6] = {};
    if (find(chunk, asked, mac) == Step::Found) {
        bool inChunk = false;
        for (std::size_t i = 0; i + 6 <= chunk.size() && !inChunk; ++i) inChunk = std::memcmp(&chunk[i], mac, 6) == 0;
        if (!inChunk) __builtin_trap();
    }
    return 0;
}
