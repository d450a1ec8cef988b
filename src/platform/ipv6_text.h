#pragma once
// What an IPv6 address text is, in the forms of RFC 4291 (2.2), and the one
// text of an address, by RFC 5952, on every platform: the raw stacks, the
// builders and Java read "2001:DB8::0:1" as the same address and write it as
// "2001:db8::1". No locale, no allocation, no OS.
#include <cstdint>

namespace tarvonio {

constexpr int kIpv6AddressBytes = 16;
// The longest text formatIpv6 writes, eight groups of four digits and seven
// colons, and its NUL.
constexpr int kIpv6TextRoom = 40;

namespace ipv6_text_detail {

inline int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "d.d.d.d" up to the end of the text: four decimal parts of 0 to 255, no
// part with a leading zero but "0" itself, as inet_pton reads the last 32 bits.
inline bool parseDottedQuad(const unsigned char* p, unsigned char* bytes) {
    for (int part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            if (digits == 3) return false;
            value = value * 10 + (*p - '0');
        }
        if (value > 255 || (digits > 1 && p[-digits] == '0')) return false;
        bytes[part] = static_cast<unsigned char>(value);
        if (part < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    return *p == '\0';
}

inline char* putGroup(char* out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            *out++ = digits[digit];
            started = true;
        }
    }
    return out;
}

inline char* putDecimal(char* out, unsigned value) {
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

}  // namespace ipv6_text_detail

// Reads eight groups of one to four hexadecimal digits (either case) split by
// colons; "::" once, for one or more groups of zeros; the last 32 bits may be
// a dotted quad ("::ffff:192.0.2.1"). The text is the address and nothing
// else: no white space, no brackets, no prefix length, and no zone index
// ("fe80::1%eth0"), which names an interface no other host knows. On success
// the 16 bytes are written in network order; false for a null text and
// anything else, and address is then left alone.
inline bool parseIpv6(const char* text, unsigned char* address) {
    using namespace ipv6_text_detail;
    if (text == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::uint16_t groups[8];
    unsigned char quad[4] = {};
    int count = 0;
    int gap = -1;  // where "::" stands among the groups
    bool hasQuad = false;
    if (p[0] == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    while (*p != '\0') {
        const unsigned char* start = p;
        unsigned value = 0;
        int digits = 0;
        for (int digit; (digit = hexDigit(*p)) >= 0; ++p, ++digits) {
            if (digits < 4) value = value << 4 | static_cast<unsigned>(digit);
        }
        if (*p == '.') {
            // The dotted quad ends the text and takes two groups.
            if (count > 6 || !parseDottedQuad(start, quad)) return false;
            hasQuad = true;
            count += 2;
            break;
        }
        if (digits == 0 || digits > 4 || count == 8) return false;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (*p == '\0') break;
        if (*p != ':') return false;
        ++p;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++p;
        } else if (*p == '\0') {
            return false;  // a colon ends no address
        }
    }
    // "::" stands for at least one group; without it there are eight.
    if (gap < 0 ? count != 8 : count > 7) return false;

    const int written = hasQuad ? count - 2 : count;
    const int zeros = 8 - count;
    int at = 0;
    for (int i = 0; i < written; ++i) {
        if (i == gap) {
            for (int z = 0; z < zeros; ++z, at += 2) address[at] = address[at + 1] = 0;
        }
        address[at++] = static_cast<unsigned char>(groups[i] >> 8);
        address[at++] = static_cast<unsigned char>(groups[i]);
    }
    if (gap == written) {
        for (int z = 0; z < zeros; ++z, at += 2) address[at] = address[at + 1] = 0;
    }
    if (hasQuad) {
        for (unsigned char byte : quad) address[at++] = byte;
    }
    return true;
}

// Writes the RFC 5952 text of the 16 bytes and its NUL into out, which holds
// kIpv6TextRoom bytes; answers its length. Lower case, no leading zeros, the
// longest run of two or more zero groups as "::" (the first of equal runs),
// and an IPv4-mapped address as "::ffff:" and its dotted quad.
inline int formatIpv6(const unsigned char* address, char* out) {
    using namespace ipv6_text_detail;
    char* o = out;
    bool mapped = address[10] == 0xFF && address[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = address[i] == 0;
    if (mapped) {
        for (const char* prefix = "::ffff:"; *prefix != '\0'; ++prefix) *o++ = *prefix;
        for (int i = 12; i < 16; ++i) {
            if (i > 12) *o++ = '.';
            o = putDecimal(o, address[i]);
        }
        *o = '\0';
        return static_cast<int>(o - out);
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);
    int bestStart = -1;
    int bestLength = 1;  // a single zero group is written as 0
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    for (int i = 0; i < 8;) {
        if (i == bestStart) {
            *o++ = ':';
            *o++ = ':';
            i += bestLength;
            continue;
        }
        if (i > 0 && i != bestStart + bestLength) *o++ = ':';
        o = putGroup(o, groups[i]);
        ++i;
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

}  // namespace tarvonio
