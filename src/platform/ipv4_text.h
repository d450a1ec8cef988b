#pragma once
// What an IPv4 address text is, by the rules of Winsock's inet_addr, on every
// platform: the builders, the raw stack and the Java filters must all read
// "10.0.0.010" as the same address. No locale, no allocation, no OS.
#include <cstdint>

namespace tarvonio {

// The white space that may end an address; whatever follows it is ignored.
inline bool isIpv4TextSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads "a", "a.b", "a.b.c" or "a.b.c.d". Each part is decimal, octal with a
// leading 0 or hexadecimal with 0x or 0X; the last part fills all the bytes
// the earlier ones leave (32, 24, 16 or 8 bits), every earlier part one byte.
// The address ends at the end of the text or at white space, after which
// anything may follow; a text of one space alone is 0.0.0.0. On success
// *value holds the address with its first byte most significant, and
// 255.255.255.255 is an address like any other. False for a null text and
// anything else; *value is then left alone.
inline bool parseIpv4(const char* text, std::uint32_t* value) {
    if (text == nullptr) return false;
    if (text[0] == ' ' && text[1] == '\0') {
        *value = 0;
        return true;
    }
    std::uint32_t parts[4];
    int count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        if (*p < '0' || *p > '9') return false;
        unsigned base = 10;
        if (*p == '0') {
            base = 8;
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
            }
        }
        std::uint64_t part = 0;
        int digits = 0;
        for (;; ++p, ++digits) {
            unsigned digit;
            if (*p >= '0' && *p <= '9') {
                digit = *p - '0';
            } else if (base == 16 && *p >= 'a' && *p <= 'f') {
                digit = *p - 'a' + 10;
            } else if (base == 16 && *p >= 'A' && *p <= 'F') {
                digit = *p - 'A' + 10;
            } else {
                break;
            }
            if (digit >= base) return false;
            part = part * base + digit;
            if (part > 0xFFFFFFFFu) return false;
        }
        // "0x" needs a digit of its own; the 0 of an octal part is one.
        if (base == 16 && digits == 0) return false;
        if (count == 4) return false;
        parts[count++] = static_cast<std::uint32_t>(part);
        if (*p != '.') break;
        ++p;
    }
    if (*p != '\0' && !isIpv4TextSpace(*p)) return false;

    const int leading = count - 1;
    const std::uint32_t lastLimit = 0xFFFFFFFFu >> (8 * leading);
    if (parts[leading] > lastLimit) return false;
    std::uint32_t address = parts[leading];
    for (int i = 0; i < leading; ++i) {
        if (parts[i] > 0xFF) return false;
        address |= parts[i] << (24 - 8 * i);
    }
    *value = address;
    return true;
}

}  // namespace tarvonio
