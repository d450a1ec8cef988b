// Windows: the adapter's IPv6 addresses and default router from
// GetAdaptersAddresses; the router's MAC address from the neighbour table
// (GetIpNetTable2), else from ResolveIpNetEntry2, which solicits as the
// system's own neighbour discovery does. Both are Vista's and reached by
// name, so that a system without them (Wine 8 has no ResolveIpNetEntry2)
// still loads the library and only learns less.
#include "../ipv6_link.h"

#include "../win32.h"

#include <cstring>
#include <vector>

namespace tarvonio {

namespace {

constexpr std::size_t kMacLength = 6;

using GetIpNetTable2Call = decltype(&GetIpNetTable2);
using FreeMibTableCall = decltype(&FreeMibTable);
using ResolveIpNetEntry2Call = decltype(&ResolveIpNetEntry2);

template <typename Call>
Call ipHelperCall(const char* name) {
    HMODULE module = GetModuleHandleA("iphlpapi.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool isUnicastMac(const unsigned char* mac) {
    if ((mac[0] & 0x01) != 0) return false;
    for (std::size_t i = 0; i < kMacLength; ++i) {
        if (mac[i] != 0) return true;
    }
    return false;
}

// The system's IPv6 view of its adapters, gateways included; empty when it gives none.
std::vector<unsigned char> adapterAddresses() {
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // The list may grow between the calls: a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.assign(size, 0);
        ULONG result = GetAdaptersAddresses(AF_INET6, flags, nullptr,
                                            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_BUFFER_OVERFLOW) break;
    }
    return {};
}

const IP_ADAPTER_ADDRESSES* adapterNamed(const std::vector<unsigned char>& list, const char* name) {
    if (list.empty()) return nullptr;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->AdapterName != nullptr && std::strcmp(adapter->AdapterName, name) == 0) return adapter;
    }
    return nullptr;
}

bool ipv6Of(const SOCKET_ADDRESS& address, unsigned char* bytes) {
    if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET6 ||
        address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in6))) {
        return false;
    }
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr, 16);
    return true;
}

bool fromNeighbourTable(NET_IFINDEX index, const unsigned char* address, unsigned char* mac) {
    auto getTable = ipHelperCall<GetIpNetTable2Call>("GetIpNetTable2");
    auto freeTable = ipHelperCall<FreeMibTableCall>("FreeMibTable");
    if (getTable == nullptr || freeTable == nullptr) return false;
    MIB_IPNET_TABLE2* table = nullptr;
    if (getTable(AF_INET6, &table) != NO_ERROR || table == nullptr) return false;
    bool found = false;
    for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
        const MIB_IPNET_ROW2& row = table->Table[i];
        if (row.Address.si_family != AF_INET6 || row.InterfaceIndex != index ||
            std::memcmp(&row.Address.Ipv6.sin6_addr, address, 16) != 0) {
            continue;
        }
        // A confirmed or static entry only, as on Linux.
        if (row.State != NlnsReachable && row.State != NlnsPermanent) continue;
        if (row.PhysicalAddressLength != kMacLength || !isUnicastMac(row.PhysicalAddress)) continue;
        std::memcpy(mac, row.PhysicalAddress, kMacLength);
        found = true;
    }
    freeTable(table);
    return found;
}

bool bySolicitation(NET_IFINDEX index, const unsigned char* address, const unsigned char* source, unsigned char* mac) {
    auto resolve = ipHelperCall<ResolveIpNetEntry2Call>("ResolveIpNetEntry2");
    if (resolve == nullptr) return false;
    MIB_IPNET_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.Address.si_family = AF_INET6;
    std::memcpy(&row.Address.Ipv6.sin6_addr, address, 16);
    row.InterfaceIndex = index;
    SOCKADDR_INET from;
    std::memset(&from, 0, sizeof from);
    from.si_family = AF_INET6;
    std::memcpy(&from.Ipv6.sin6_addr, source, 16);
    if (resolve(&row, &from) != NO_ERROR) return false;
    if (row.PhysicalAddressLength != kMacLength || !isUnicastMac(row.PhysicalAddress)) return false;
    std::memcpy(mac, row.PhysicalAddress, kMacLength);
    return true;
}

}  // namespace

bool ipv6LinkFactsOf(const char* adapterName, Ipv6LinkFacts* facts) {
    *facts = Ipv6LinkFacts{};
    if (adapterName == nullptr) return false;
    const std::vector<unsigned char> list = adapterAddresses();
    const IP_ADAPTER_ADDRESSES* adapter = adapterNamed(list, adapterName);
    if (adapter == nullptr) return false;
    for (auto* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr && facts->addressCount < kMostAdapterIpv6Addresses; unicast = unicast->Next) {
        if (ipv6Of(unicast->Address, facts->addresses[facts->addressCount])) ++facts->addressCount;
    }
    for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr && !facts->hasRouter;
         gateway = gateway->Next) {
        facts->hasRouter = ipv6Of(gateway->Address, facts->router);
    }
    return true;
}

bool resolveIpv6Neighbour(const char* adapterName, const unsigned char* address, const unsigned char* source,
                          unsigned char* mac) {
    if (adapterName == nullptr || address == nullptr || mac == nullptr) return false;
    const std::vector<unsigned char> list = adapterAddresses();
    const IP_ADAPTER_ADDRESSES* adapter = adapterNamed(list, adapterName);
    // Since Vista an interface has one index for both families (Wine leaves
    // Ipv6IfIndex 0), and the calls below are Vista's.
    if (adapter == nullptr || adapter->IfIndex == 0) return false;
    unsigned char found[kMacLength];
    const bool resolved = fromNeighbourTable(adapter->IfIndex, address, found) ||
                          (source != nullptr && bySolicitation(adapter->IfIndex, address, source, found));
    if (resolved) std::memcpy(mac, found, sizeof found);
    return resolved;
}

}  // namespace tarvonio
