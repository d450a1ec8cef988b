// Nothing of Winsock is read here, so Linux's socket headers and their macros
// serve this file's own calls into Linux; IP Helper's names come from
// iphelper.h, which defines none that Linux does.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iphelper.h"

#include "arp_packet.h"
#include "neighbour_table.h"
#include "route_table.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tarvonio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t macLength = 6;
// How long SendARP waits for an answer, and after how long it asks again.
constexpr milliseconds arpWait{1000};
constexpr milliseconds arpRepeat{500};

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Addresses and masks are kept in network order, as IPAddr holds them.
struct Ipv4Subnet {
    std::uint32_t address;
    std::uint32_t mask;
};

// One interface that is up, loopback aside.
struct Link {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;
    unsigned short hardwareType = 0;  // ARPHRD_*
    std::size_t hardwareLength = 0;
    unsigned char hardwareAddress[MAX_ADAPTER_ADDRESS_LENGTH] = {};
    std::vector<Ipv4Subnet> addresses;  // in the kernel's order, the primary first
};

// Secondary addresses may carry a label such as "eth0:1"; interface names
// themselves never hold a colon.
std::string linkNameOf(const char* label) {
    std::string name(label);
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    return name;
}

Link& linkNamed(std::vector<Link>& links, const std::string& name) {
    for (auto& link : links) {
        if (link.name == name) return link;
    }
    links.emplace_back();
    links.back().name = name;
    return links.back();
}

// Index, hardware type and hardware address; false when the interface has
// gone meanwhile.
bool readHardware(int controlSocket, Link* link) {
    if (link->name.size() >= IFNAMSIZ) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, link->name.c_str(), link->name.size() + 1);
    if (::ioctl(controlSocket, SIOCGIFINDEX, &request) != 0) return false;
    link->index = static_cast<unsigned>(request.ifr_ifindex);
    if (::ioctl(controlSocket, SIOCGIFHWADDR, &request) != 0) return false;
    link->hardwareType = request.ifr_hwaddr.sa_family;
    link->hardwareLength = std::min(link->hardwareLength, sizeof link->hardwareAddress);
    std::memcpy(link->hardwareAddress, request.ifr_hwaddr.sa_data, link->hardwareLength);
    return true;
}

// The calling thread's interfaces that are up, loopback aside, by index.
bool listLinks(std::vector<Link>* links) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    try {
        for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr) continue;
            Link& link = linkNamed(*links, linkNameOf(entry->ifa_name));
            link.flags = entry->ifa_flags;
            if (entry->ifa_addr == nullptr) continue;
            if (entry->ifa_addr->sa_family == AF_PACKET) {
                const auto* hardware = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                link.hardwareLength = hardware->sll_halen;
            } else if (entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask != nullptr) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                link.addresses.push_back({address->sin_addr.s_addr, mask->sin_addr.s_addr});
            }
        }
    } catch (...) {
        ::freeifaddrs(all);
        throw;
    }
    ::freeifaddrs(all);

    Descriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.valid()) return false;
    links->erase(std::remove_if(links->begin(), links->end(),
                                [&](Link& link) {
                                    return (link.flags & IFF_LOOPBACK) || !(link.flags & IFF_UP) ||
                                           !readHardware(control.get(), &link);
                                }),
                 links->end());
    std::sort(links->begin(), links->end(), [](const Link& a, const Link& b) { return a.index < b.index; });
    return true;
}

// The routing table of the calling thread's network namespace, which may
// differ from the process's.
std::FILE* openRoutingTable() {
    std::FILE* table = std::fopen("/proc/thread-self/net/route", "re");
    return table != nullptr ? table : std::fopen("/proc/net/route", "re");
}

// The default gateway of an interface, of the lowest metric when it has
// several; 0 when it has none.
std::uint32_t defaultGatewayOf(const std::string& name) {
    std::FILE* table = openRoutingTable();
    if (table == nullptr) return 0;
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, table)) > 0;) text.append(chunk, got);
    std::fclose(table);
    return route_table::defaultGatewayIn(text, name);
}

template <std::size_t width>
void copyText(char (&field)[width], const std::string& text) {
    std::size_t length = std::min(text.size(), width - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

void copyAddressText(IP_ADDRESS_STRING* field, std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    copyText(field->String, text);
}

UINT adapterTypeOf(const Link& link) {
    switch (link.hardwareType) {
        case ARPHRD_ETHER: return MIB_IF_TYPE_ETHERNET;
        case ARPHRD_PPP: return MIB_IF_TYPE_PPP;
        default: return MIB_IF_TYPE_OTHER;
    }
}

std::string descriptionOf(const Link& link) {
    switch (adapterTypeOf(link)) {
        case MIB_IF_TYPE_ETHERNET: return "Ethernet interface " + link.name;
        case MIB_IF_TYPE_PPP: return "PPP interface " + link.name;
        default: return "Network interface " + link.name;
    }
}

void fillRecord(const Link& link, IP_ADAPTER_INFO* record) {
    std::memset(record, 0, sizeof *record);
    copyText(record->AdapterName, link.name);
    copyText(record->Description, descriptionOf(link));
    record->AddressLength = static_cast<UINT>(link.hardwareLength);
    std::memcpy(record->Address, link.hardwareAddress, link.hardwareLength);
    record->Index = link.index;
    record->ComboIndex = link.index;
    record->Type = adapterTypeOf(link);
    // An adapter without an IPv4 address shows 0.0.0.0, as on Windows.
    Ipv4Subnet first = link.addresses.empty() ? Ipv4Subnet{0, 0} : link.addresses.front();
    copyAddressText(&record->IpAddressList.IpAddress, first.address);
    copyAddressText(&record->IpAddressList.IpMask, first.mask);
    copyAddressText(&record->GatewayList.IpAddress, defaultGatewayOf(link.name));
}

// Does the subnet hold this destination as one of its hosts? Its own
// network and broadcast addresses name no single host.
bool holdsHost(const Ipv4Subnet& subnet, std::uint32_t destination) {
    std::uint32_t mask = ntohl(subnet.mask);
    std::uint32_t host = ntohl(destination) & ~mask;
    if ((ntohl(destination) & mask) != (ntohl(subnet.address) & mask)) return false;
    bool hasBroadcast = ~mask >= 3;
    return !(hasBroadcast && (host == 0 || host == ~mask));
}

int prefixLength(const Ipv4Subnet& subnet) { return __builtin_popcount(subnet.mask); }

bool speaksArp(const Link& link) {
    return link.hardwareType == ARPHRD_ETHER && link.hardwareLength == macLength && !(link.flags & IFF_NOARP);
}

struct ArpRoute {
    const Link* link;
    std::uint32_t source;
};

// A given source address picks its interface; otherwise the interface whose
// subnet holds the destination most narrowly.
DWORD chooseRoute(const std::vector<Link>& links, IPAddr destination, IPAddr source, ArpRoute* route) {
    if (source != 0) {
        for (const auto& link : links) {
            for (const auto& subnet : link.addresses) {
                if (subnet.address != source) continue;
                if (!speaksArp(link) || !holdsHost(subnet, destination)) return ERROR_BAD_NET_NAME;
                *route = {&link, source};
                return NO_ERROR;
            }
        }
        return ERROR_NOT_FOUND;
    }
    int bestPrefix = -1;
    for (const auto& link : links) {
        if (!speaksArp(link)) continue;
        for (const auto& subnet : link.addresses) {
            if (holdsHost(subnet, destination) && prefixLength(subnet) > bestPrefix) {
                bestPrefix = prefixLength(subnet);
                *route = {&link, subnet.address};
            }
        }
    }
    return bestPrefix >= 0 ? NO_ERROR : ERROR_BAD_NET_NAME;
}

// Asks on the route's interface with a request of our own, on a packet socket
// that sees only ARP there: nothing enters the kernel's neighbour table.
DWORD askByArp(const ArpRoute& route, std::uint32_t destination, unsigned char* mac) {
    // Protocol 0 receives nothing until the bind names ARP and the interface.
    Descriptor packets(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!packets.valid()) return ERROR_GEN_FAILURE;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ARP);
    local.sll_ifindex = static_cast<int>(route.link->index);
    if (::bind(packets.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return ERROR_GEN_FAILURE;
    sockaddr_ll broadcast = local;
    broadcast.sll_halen = macLength;
    std::memset(broadcast.sll_addr, 0xff, macLength);

    unsigned char request[arp_packet::kLength];
    arp_packet::buildRequest(route.link->hardwareAddress, route.source, destination, request);
    const Clock::time_point deadline = Clock::now() + arpWait;
    Clock::time_point nextRequest = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ERROR_BAD_NET_NAME;
        if (now >= nextRequest) {
            if (::sendto(packets.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&broadcast),
                         sizeof broadcast) != static_cast<ssize_t>(sizeof request)) {
                return ERROR_GEN_FAILURE;
            }
            nextRequest += arpRepeat;
        }
        auto wait = std::chrono::ceil<milliseconds>(std::min(deadline, nextRequest) - now);
        pollfd readable{packets.get(), POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
        if (ready <= 0) continue;
        // Drains what has come, but a flood holds neither the deadline nor the next request back.
        while (Clock::now() < std::min(deadline, nextRequest)) {
            unsigned char packet[256];
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            ssize_t received = ::recvfrom(packets.get(), packet, sizeof packet, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received < 0) break;
            if (from.sll_pkttype != PACKET_HOST) continue;
            if (arp_packet::isAnswer(packet, static_cast<std::size_t>(received), route.source, destination)) {
                std::memcpy(mac, packet + arp_packet::kSenderMac, macLength);
                return NO_ERROR;
            }
        }
    }
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer) {
    if (SizePointer == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        std::vector<Link> links;
        if (!listLinks(&links)) return ERROR_GEN_FAILURE;
        if (links.empty()) return ERROR_NO_DATA;
        std::uint64_t needed = static_cast<std::uint64_t>(links.size()) * sizeof(IP_ADAPTER_INFO);
        if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
        if (*SizePointer < needed) {
            *SizePointer = static_cast<ULONG>(needed);
            return ERROR_BUFFER_OVERFLOW;
        }
        if (AdapterInfo == nullptr) return ERROR_INVALID_PARAMETER;
        for (std::size_t i = 0; i < links.size(); ++i) {
            fillRecord(links[i], &AdapterInfo[i]);
            AdapterInfo[i].Next = i + 1 < links.size() ? &AdapterInfo[i + 1] : nullptr;
        }
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD SendARP(IPAddr DestIP, IPAddr SrcIP, PVOID pMacAddr, PULONG PhyAddrLen) {
    if (pMacAddr == nullptr || PhyAddrLen == nullptr || *PhyAddrLen < macLength) return ERROR_INVALID_PARAMETER;
    try {
        std::vector<Link> links;
        if (!listLinks(&links)) return ERROR_GEN_FAILURE;
        ArpRoute route{};
        if (DWORD chosen = chooseRoute(links, DestIP, SrcIP, &route); chosen != NO_ERROR) return chosen;
        unsigned char mac[macLength];
        if (!freshNeighbour(AF_INET, route.link->index, reinterpret_cast<const unsigned char*>(&DestIP),
                            sizeof DestIP, mac)) {
            if (DWORD asked = askByArp(route, DestIP, mac); asked != NO_ERROR) return asked;
        }
        std::memcpy(pMacAddr, mac, macLength);
        *PhyAddrLen = macLength;
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace tarvonio
