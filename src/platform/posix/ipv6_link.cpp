// Linux: the adapter's IPv6 addresses from getifaddrs, its default router
// from /proc/net/ipv6_route, the router's MAC address from the kernel's
// neighbour table or from a Neighbor Solicitation of our own on a packet
// socket, as SendARP asks ARP. All of the calling thread's network namespace.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../ipv6_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "neighbour_advert.h"
#include "neighbour_table.h"
#include "route_table.h"
#include "unique_fd.h"

namespace tarvonio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a solicitation waits for its answer, and after how long it asks
// again: as long as SendARP waits.
constexpr milliseconds kAnswerWait{1000};
constexpr milliseconds kRepeat{500};
constexpr unsigned short kEtherTypeIpv6 = 0x86DD;

std::string routingTableText() {
    std::FILE* table = std::fopen("/proc/thread-self/net/ipv6_route", "re");
    if (table == nullptr) table = std::fopen("/proc/net/ipv6_route", "re");
    if (table == nullptr) return {};
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, table)) > 0;) text.append(chunk, got);
    std::fclose(table);
    return text;
}

// The interface's Ethernet address, when it has one and speaks Neighbor Discovery.
bool ethernetAddressOf(const char* name, unsigned char* mac) {
    if (std::strlen(name) >= IFNAMSIZ) return false;
    UniqueFd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name, std::strlen(name) + 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_NOARP) != 0) return false;
    if (::ioctl(control.get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        return false;
    }
    std::memcpy(mac, request.ifr_hwaddr.sa_data, neighbour_advert::kMacLength);
    return neighbour_advert::isUnicastMac(mac);
}

// Asks on the interface with a solicitation of our own, on a packet socket
// that sees only IPv6 there, and takes only the answer advertisedMac believes.
bool askBySolicitation(unsigned index, const unsigned char* ownMac, const unsigned char* source,
                       const unsigned char* target, unsigned char* mac) {
    // Protocol 0 receives nothing until the bind names IPv6 and the interface.
    UniqueFd packets(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (packets.get() < 0) return false;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(kEtherTypeIpv6);
    local.sll_ifindex = static_cast<int>(index);
    if (::bind(packets.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;

    unsigned char solicitation[neighbour_advert::kSolicitationLength];
    neighbour_advert::buildSolicitation(ownMac, source, target, solicitation);
    sockaddr_ll group = local;
    group.sll_halen = neighbour_advert::kMacLength;
    std::memcpy(group.sll_addr, solicitation, neighbour_advert::kMacLength);
    const Clock::time_point deadline = Clock::now() + kAnswerWait;
    Clock::time_point nextRequest = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        if (now >= nextRequest) {
            if (::sendto(packets.get(), solicitation, sizeof solicitation, 0, reinterpret_cast<const sockaddr*>(&group),
                         sizeof group) != static_cast<ssize_t>(sizeof solicitation)) {
                return false;
            }
            nextRequest += kRepeat;
        }
        auto wait = std::chrono::ceil<milliseconds>(std::min(deadline, nextRequest) - now);
        pollfd readable{packets.get(), POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        // Drains what has come, but a flood holds neither the deadline nor the next request back.
        while (Clock::now() < std::min(deadline, nextRequest)) {
            unsigned char frame[512];
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            ssize_t received = ::recvfrom(packets.get(), frame, sizeof frame, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received < 0) break;
            if (from.sll_pkttype != PACKET_HOST) continue;
            if (neighbour_advert::advertisedMac(frame, static_cast<std::size_t>(received), ownMac, source, target,
                                                mac)) {
                return true;
            }
        }
    }
}

}  // namespace

bool ipv6LinkFactsOf(const char* adapterName, Ipv6LinkFacts* facts) {
    *facts = Ipv6LinkFacts{};
    if (adapterName == nullptr || ::if_nametoindex(adapterName) == 0) return false;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
                std::strcmp(entry->ifa_name, adapterName) != 0) {
                continue;
            }
            if (facts->addressCount == kMostAdapterIpv6Addresses) break;
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(facts->addresses[facts->addressCount++], &address->sin6_addr, 16);
        }
        ::freeifaddrs(all);
    }
    facts->hasRouter = route_table::defaultIpv6RouterIn(routingTableText(), adapterName, facts->router);
    return true;
}

bool resolveIpv6Neighbour(const char* adapterName, const unsigned char* address, const unsigned char* source,
                          unsigned char* mac) {
    if (adapterName == nullptr || address == nullptr || mac == nullptr) return false;
    const unsigned index = ::if_nametoindex(adapterName);
    if (index == 0) return false;
    unsigned char found[neighbour_advert::kMacLength];
    bool resolved = freshNeighbour(AF_INET6, index, address, 16, found);
    if (!resolved && source != nullptr) {
        unsigned char ownMac[neighbour_advert::kMacLength];
        resolved = ethernetAddressOf(adapterName, ownMac) && askBySolicitation(index, ownMac, source, address, found);
    }
    if (resolved) std::memcpy(mac, found, sizeof found);
    return resolved;
}

}  // namespace tarvonio
