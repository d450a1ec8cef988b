#pragma once
// Reading one chunk of the kernel's answer to a neighbour table dump
// (RTM_GETNEIGH over rtnetlink, of IPv4 or of IPv6): netlink messages, each
// an RTM_NEWNEIGH with an ndmsg and route attributes, until NLMSG_DONE. Pure bytes in, so that it
// can be tested and fuzzed alone; every length is checked against the chunk.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvonio::neighbour_dump {

constexpr std::size_t kMacLength = 6;

// Calls visit(type, payload, length) for each route attribute in a block;
// false when the block is malformed.
template <typename Visit>
bool forEachAttribute(const unsigned char* block, std::size_t length, Visit visit) {
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= length) {
        rtattr attribute;
        std::memcpy(&attribute, block + offset, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - offset) return false;
        visit(attribute.rta_type, block + offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        offset += RTA_ALIGN(attribute.rta_len);
    }
    return true;
}

enum class Step {
    Found,  // the entry was found; mac holds its address
    More,   // not in this chunk: read the next one
    End,    // the dump ended (or failed, or is malformed) without it
};

// Looks through one chunk for an entry of `family` (AF_INET or AF_INET6) on
// the interface `index` for the destination address (addressLength bytes in
// network order) that answers at once: only a confirmed or a static one,
// since a stale entry may name a host that has gone.
inline Step findFreshEntry(const unsigned char* chunk, std::size_t length, int family, unsigned index,
                           const unsigned char* destination, std::size_t addressLength, unsigned char* mac) {
    if (chunk == nullptr || destination == nullptr) return Step::End;
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
        nlmsghdr header;
        std::memcpy(&header, chunk + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) return Step::End;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return Step::End;
        const std::size_t bodyAt = offset + NLMSG_HDRLEN;
        const std::size_t bodyLength = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_type != RTM_NEWNEIGH || bodyLength < NLMSG_ALIGN(sizeof(ndmsg))) continue;
        const unsigned char* body = chunk + bodyAt;
        ndmsg entry;
        std::memcpy(&entry, body, sizeof entry);
        if (entry.ndm_family != family || entry.ndm_ifindex != static_cast<int>(index)) continue;
        if (!(entry.ndm_state & (NUD_REACHABLE | NUD_PERMANENT))) continue;
        bool isDestination = false;
        const unsigned char* hardware = nullptr;
        const bool wellFormed = forEachAttribute(
            body + NLMSG_ALIGN(sizeof entry), bodyLength - NLMSG_ALIGN(sizeof entry),
            [&](unsigned short type, const unsigned char* payload, std::size_t payloadLength) {
                if (type == NDA_DST && payloadLength == addressLength) {
                    isDestination = std::memcmp(payload, destination, addressLength) == 0;
                } else if (type == NDA_LLADDR && payloadLength == kMacLength) {
                    hardware = payload;
                }
            });
        if (wellFormed && isDestination && hardware != nullptr) {
            std::memcpy(mac, hardware, kMacLength);
            return Step::Found;
        }
    }
    return Step::More;
}

// The same for an IPv4 destination (network order).
inline Step findFreshEntry(const unsigned char* chunk, std::size_t length, unsigned index, std::uint32_t destination,
                           unsigned char* mac) {
    unsigned char address[4];
    std::memcpy(address, &destination, sizeof address);
    return findFreshEntry(chunk, length, AF_INET, index, address, sizeof address, mac);
}

}  // namespace tarvonio::neighbour_dump
