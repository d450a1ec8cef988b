#pragma once
// Reading the kernel's IPv4 routing table as /proc/net/route prints it: a
// heading line, then one route a line, tab-separated:
//   Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
// with the addresses and the mask as 8 hex digits (the number their bytes in
// network order make on this machine), the flags as hex, the metric in
// decimal; and the IPv6 routing table as /proc/net/ipv6_route prints it (see
// defaultIpv6RouterIn). Pure text in, so that it can be tested and fuzzed alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvonio::route_table {

constexpr unsigned kRouteUp = 0x0001;       // RTF_UP
constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY

struct Route {
    std::string_view interfaceName;
    std::uint32_t destination = 0;
    std::uint32_t gateway = 0;
    std::uint32_t flags = 0;
    std::uint32_t metric = 0;
    std::uint32_t mask = 0;
};

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field from `at` on, moving `at` past it; empty at the line's end.
inline std::string_view nextField(std::string_view line, std::size_t& at) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    return line.substr(start, at - start);
}

// 1 to 8 hex digits.
inline bool parseHex32(std::string_view text, std::uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    std::uint32_t result = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        result = result << 4 | digit;
    }
    *value = result;
    return true;
}

// A decimal 32-bit number. The kernel prints the unsigned metric with %d, so
// a metric of 2^31 or more shows negative: its bits are taken back as they were.
inline bool parseMetric(std::string_view text, std::uint32_t* value) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    if (result > (negative ? 0x80000000u : 0xFFFFFFFFu)) return false;
    *value = static_cast<std::uint32_t>(negative ? 0u - result : result);
    return true;
}

// One route line; false for a line that is not one (too few or malformed fields).
inline bool parseRoute(std::string_view line, Route* route) {
    std::size_t at = 0;
    Route parsed;
    parsed.interfaceName = nextField(line, at);
    const std::string_view destination = nextField(line, at);
    const std::string_view gateway = nextField(line, at);
    const std::string_view flags = nextField(line, at);
    nextField(line, at);  // references
    const std::string_view use = nextField(line, at);
    const std::string_view metric = nextField(line, at);
    const std::string_view mask = nextField(line, at);
    if (parsed.interfaceName.empty() || use.empty() || !parseHex32(destination, &parsed.destination) ||
        !parseHex32(gateway, &parsed.gateway) || !parseHex32(flags, &parsed.flags) ||
        !parseMetric(metric, &parsed.metric) || !parseHex32(mask, &parsed.mask)) {
        return false;
    }
    *route = parsed;
    return true;
}

// The gateway (in network order) of the interface's default route that is up,
// of the lowest metric, the first of equals; 0 when it has none.
inline std::uint32_t defaultGatewayIn(std::string_view table, std::string_view interfaceName) {
    bool found = false;
    std::uint32_t gateway = 0;
    std::uint32_t bestMetric = 0;
    std::size_t lineStart = table.find('\n');  // past the heading
    while (lineStart != std::string_view::npos && lineStart < table.size()) {
        ++lineStart;
        const std::size_t lineEnd = table.find('\n', lineStart);
        const std::string_view line =
            table.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        lineStart = lineEnd;
        Route route;
        if (!parseRoute(line, &route) || route.interfaceName != interfaceName) continue;
        if (route.destination != 0 || route.mask != 0) continue;
        if ((route.flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        if (found && route.metric >= bestMetric) continue;
        found = true;
        gateway = route.gateway;
        bestMetric = route.metric;
    }
    return gateway;
}

// One route of /proc/net/ipv6_route, a line of blank-separated fields:
//   destination prefix-length source prefix-length next-hop metric refcount use flags device
// addresses as 32 hex digits (their bytes in network order), prefix lengths
// as 2 hex digits, the metric, counts and flags as 8; the device name last,
// padded in front. No heading line.
struct Ipv6Route {
    std::string_view interfaceName;
    unsigned char destination[16] = {};
    std::uint32_t destinationPrefix = 0;
    unsigned char source[16] = {};
    std::uint32_t sourcePrefix = 0;
    unsigned char nextHop[16] = {};
    std::uint32_t metric = 0;
    std::uint32_t flags = 0;
};

// Exactly 32 hex digits into 16 bytes, first byte first.
inline bool parseHex128(std::string_view text, unsigned char* bytes) {
    if (text.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        std::uint32_t value;
        if (!parseHex32(text.substr(2 * i, 2), &value)) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// A field of exactly `digits` hex digits.
inline bool parseHexField(std::string_view text, std::size_t digits, std::uint32_t* value) {
    return text.size() == digits && parseHex32(text, value);
}

// One line; false for a line that is not a route (too few or malformed fields).
inline bool parseIpv6Route(std::string_view line, Ipv6Route* route) {
    std::size_t at = 0;
    Ipv6Route parsed;
    const std::string_view destination = nextField(line, at);
    const std::string_view destinationPrefix = nextField(line, at);
    const std::string_view source = nextField(line, at);
    const std::string_view sourcePrefix = nextField(line, at);
    const std::string_view nextHop = nextField(line, at);
    const std::string_view metric = nextField(line, at);
    const std::string_view references = nextField(line, at);
    const std::string_view use = nextField(line, at);
    const std::string_view flags = nextField(line, at);
    parsed.interfaceName = nextField(line, at);
    std::uint32_t ignored;
    if (parsed.interfaceName.empty() || !nextField(line, at).empty() || !parseHex128(destination, parsed.destination) ||
        !parseHexField(destinationPrefix, 2, &parsed.destinationPrefix) || !parseHex128(source, parsed.source) ||
        !parseHexField(sourcePrefix, 2, &parsed.sourcePrefix) || !parseHex128(nextHop, parsed.nextHop) ||
        !parseHexField(metric, 8, &parsed.metric) || !parseHexField(references, 8, &ignored) ||
        !parseHexField(use, 8, &ignored) || !parseHexField(flags, 8, &parsed.flags)) {
        return false;
    }
    *route = parsed;
    return true;
}

inline bool isZero128(const unsigned char* bytes) {
    for (int i = 0; i < 16; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The IPv6 default router of an interface: the next hop of its default route
// (::/0 from any source) that is up and goes through a gateway, of the lowest
// metric, the first of equals. False, router untouched, when it has none.
inline bool defaultIpv6RouterIn(std::string_view table, std::string_view interfaceName, unsigned char* router) {
    bool found = false;
    std::uint32_t bestMetric = 0;
    for (std::size_t lineStart = 0; lineStart < table.size();) {
        const std::size_t lineEnd = table.find('\n', lineStart);
        const std::string_view line =
            table.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        lineStart = lineEnd == std::string_view::npos ? table.size() : lineEnd + 1;
        Ipv6Route route;
        if (!parseIpv6Route(line, &route) || route.interfaceName != interfaceName) continue;
        if (route.destinationPrefix != 0 || route.sourcePrefix != 0 || isZero128(route.nextHop)) continue;
        if ((route.flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        if (found && route.metric >= bestMetric) continue;
        found = true;
        bestMetric = route.metric;
        std::memcpy(router, route.nextHop, 16);
    }
    return found;
}

}  // namespace tarvonio::route_table
