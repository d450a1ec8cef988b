#pragma once
// The IPv6 side of one adapter, for the MAC-level stack's discovery: the
// adapter's IPv6 addresses, its IPv6 default router, and that router's MAC
// address. IP Helper tells the first two in GetAdaptersAddresses, which the
// stand-in does not carry; the MAC address comes from the system's neighbour
// table, else from a Neighbor Solicitation, as SendARP does for IPv4. One
// header, one file per platform. Addresses are 16 bytes in network order.
#include <cstddef>

namespace tarvonio {

constexpr int kMostAdapterIpv6Addresses = 8;

struct Ipv6LinkFacts {
    int addressCount = 0;  // at most kMostAdapterIpv6Addresses, in the system's order
    unsigned char addresses[kMostAdapterIpv6Addresses][16] = {};
    bool hasRouter = false;  // a default route through a gateway
    unsigned char router[16] = {};
};

// The facts of the adapter of this system name (AdapterName), as the system
// tells them now. False, with facts cleared, when it knows no such adapter.
bool ipv6LinkFactsOf(const char* adapterName, Ipv6LinkFacts* facts);

// The MAC address of the neighbour `address` on that adapter: a confirmed or
// static entry of the system's neighbour table; else, when source (one of the
// adapter's addresses) is given, a Neighbor Solicitation from it and a wait
// of about a second for the answer. Linux takes only an advertisement that
// names the adapter and comes from the neighbour asked about
// (posix/neighbour_advert.h); Windows resolves as its own neighbour
// discovery does, where the system has it. True with 6 bytes in mac.
bool resolveIpv6Neighbour(const char* adapterName, const unsigned char* address, const unsigned char* source,
                          unsigned char* mac);

}  // namespace tarvonio
