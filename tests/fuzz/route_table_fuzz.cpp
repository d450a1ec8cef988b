// Reading the routing tables' text, IPv4's and IPv6's. Input byte 0 even: the
// rest is the text as it is, read by both for the interface "eth0" (nothing
// may go wrong). 1 (of 4): the rest describes IPv4 routes, 13 bytes each,
// printed as the kernel prints them (with blanks of several kinds) and read
// back; the gateway read must be the one a reference picks from the routes
// themselves. 3: the same for IPv6 routes, 24 bytes each.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/route_table.h"

namespace {

constexpr std::size_t kRouteBytes = 13;

std::uint32_t read32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void checkPrintedRoutes(const std::uint8_t* data, std::size_t size) {
    static const char* const names[] = {"eth0", "eth1", "eth0x", "eth"};
    static const char* const blanks[] = {"\t", " ", "  \t", "\t\t"};
    std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    bool found = false;
    std::uint32_t expected = 0;
    std::uint32_t bestMetric = 0;
    for (std::size_t at = 0; at + kRouteBytes <= size && at < 64 * kRouteBytes; at += kRouteBytes) {
        const std::uint8_t* route = data + at;
        const char* name = names[route[0] & 3];
        const char* blank = blanks[(route[0] >> 2) & 3];
        const std::uint32_t destination = (route[1] & 1) != 0 ? read32(route + 2) : 0;
        const std::uint32_t gateway = read32(route + 2);
        const unsigned flags = route[6];
        const std::uint32_t metric = read32(route + 7);
        const std::uint32_t mask = (route[11] & 1) != 0 ? 0xFFFFFFu : 0;
        char line[256];
        // The metric as the kernel prints it: its bits as an int, in decimal.
        std::snprintf(line, sizeof line, "%s%s%08X%s%08X%s%04X%s%u%s%u%s%d%s%08X%s0%s0%s0", name, blank,
                      static_cast<unsigned>(destination), blank, static_cast<unsigned>(gateway), blank, flags, blank,
                      route[12], blank, 0u, blank, static_cast<int>(metric), blank, static_cast<unsigned>(mask),
                      blank, blank, blank);
        // The last line may lack its line end.
        table += line;
        if (at + 2 * kRouteBytes <= size || (route[12] & 0x80) == 0) table += "\n";
        const bool candidate = std::string_view(name) == "eth0" && destination == 0 && mask == 0 && (flags & 3) == 3;
        if (candidate && (!found || metric < bestMetric)) {
            found = true;
            expected = gateway;
            bestMetric = metric;
        }
    }
    if (tarvonio::route_table::defaultGatewayIn(table, "eth0") != expected) __builtin_trap();
}

constexpr std::size_t kIpv6RouteBytes = 24;

void hex128(char* out, const std::uint8_t* bytes) {
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

// One route: byte 0 the name and blanks, 1 the prefix lengths (bit 0:
// destination /64, bit 1: from a source /48) and whether the next hop is
// zero (bit 2), 2 the flags, 3-6 the metric, 7-22 the next hop, 23 the line end.
void checkPrintedIpv6Routes(const std::uint8_t* data, std::size_t size) {
    static const char* const names[] = {"eth0", "eth1", "eth0x", "lo"};
    static const char* const blanks[] = {" ", "  ", "\t", " \t"};
    std::string table;
    bool found = false;
    std::uint8_t expected[16] = {};
    std::uint32_t bestMetric = 0;
    for (std::size_t at = 0; at + kIpv6RouteBytes <= size && at < 64 * kIpv6RouteBytes; at += kIpv6RouteBytes) {
        const std::uint8_t* route = data + at;
        const char* name = names[route[0] & 3];
        const char* blank = blanks[(route[0] >> 2) & 3];
        const unsigned destinationPrefix = (route[1] & 1) != 0 ? 64 : 0;
        const unsigned sourcePrefix = (route[1] & 2) != 0 ? 48 : 0;
        std::uint8_t nextHop[16];
        std::memcpy(nextHop, route + 7, 16);
        if ((route[1] & 4) != 0) std::memset(nextHop, 0, sizeof nextHop);
        const unsigned flags = route[2];
        const std::uint32_t metric = read32(route + 3);
        char destination[33], source[33], hop[33];
        std::uint8_t prefix[16] = {};
        if (destinationPrefix != 0) std::memcpy(prefix, route + 7, 8);
        hex128(destination, prefix);
        std::memset(prefix, 0, sizeof prefix);
        hex128(source, prefix);
        hex128(hop, nextHop);
        char line[256];
        std::snprintf(line, sizeof line, "%s%s%02x%s%s%s%02x%s%s%s%08x%s%08x%s%08x%s%08x%s%8s", destination, blank,
                      destinationPrefix, blank, source, blank, sourcePrefix, blank, hop, blank,
                      static_cast<unsigned>(metric), blank, 1u, blank, 0u, blank, flags, blank, name);
        table += line;
        if (at + 2 * kIpv6RouteBytes <= size || (route[23] & 0x80) == 0) table += "\n";
        bool anyBit = false;
        for (std::uint8_t byte : nextHop) anyBit = anyBit || byte != 0;
        const bool candidate = std::string_view(name) == "eth0" && destinationPrefix == 0 && sourcePrefix == 0 &&
                               anyBit && (flags & 3) == 3;
        if (candidate && (!found || metric < bestMetric)) {
            found = true;
            std::memcpy(expected, nextHop, 16);
            bestMetric = metric;
        }
    }
    std::uint8_t router[16];
    std::memset(router, 0xEE, sizeof router);
    const bool read = tarvonio::route_table::defaultIpv6RouterIn(table, "eth0", router);
    if (read != found) __builtin_trap();
    if (found && std::memcmp(router, expected, 16) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        // An exact-size copy, so that any read past the text is caught.
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        tarvonio::route_table::defaultGatewayIn(text, "eth0");
        std::uint32_t value;
        tarvonio::route_table::parseHex32(text, &value);
        tarvonio::route_table::parseMetric(text, &value);
        std::uint8_t router[16];
        tarvonio::route_table::defaultIpv6RouterIn(text, "eth0", router);
        tarvonio::route_table::parseHex128(text, router);
        return 0;
    }
    if ((data[0] & 2) != 0) {
        checkPrintedIpv6Routes(data + 1, size - 1);
    } else {
        checkPrintedRoutes(data + 1, size - 1);
    }
    return 0;
}
