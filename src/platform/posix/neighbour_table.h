#pragma once
// The kernel's neighbour table of the calling thread's network namespace,
// asked for one entry, for SendARP and for resolveIpv6Neighbour.
#include <cstddef>

namespace tarvonio {

// Is there an entry of family (AF_INET or AF_INET6) on the interface `index`
// for the address (addressLength bytes, network order) that answers at once?
// Only a confirmed or a static one: a stale entry may name a host that has
// gone, and the caller wants to know who answers now. True with 6 bytes in mac.
bool freshNeighbour(int family, unsigned index, const unsigned char* address, std::size_t addressLength,
                    unsigned char* mac);

}  // namespace tarvonio
