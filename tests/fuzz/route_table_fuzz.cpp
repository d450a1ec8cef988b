// Reading the routing table's text. Input byte 0 even: the rest is the text
// as it is, read for the interface "eth0" (nothing may go wrong). Odd: the
// rest describes routes, 13 bytes each, that are printed as the kernel
// prints them (with blanks of several kinds) and read back; the gateway read
// must be the one a reference picks from the routes themselves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
        return 0;
    }
    checkPrintedRoutes(data + 1, size - 1);
    return 0;
}
