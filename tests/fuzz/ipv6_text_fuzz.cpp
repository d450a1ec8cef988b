// The IPv6 address parser and formatter against glibc's inet_pton and
// inet_ntop, written another way by others: the same texts taken, the same
// bytes read, the same text written back (but for the IPv4-compatible
// addresses, which glibc writes as a dotted quad and RFC 5952 does not), and
// that text read as the same address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ipv6_text.h"

namespace {

bool ipv4Compatible(const unsigned char* address) {
    for (int i = 0; i < 12; ++i) {
        if (address[i] != 0) return false;
    }
    return address[12] != 0 || address[13] != 0 || address[14] != 0 || address[15] > 1;
}

void checkWritten(const unsigned char* address) {
    char text[tarvonio::kIpv6TextRoom + 8];
    std::memset(text, 'x', sizeof text);
    const int length = tarvonio::formatIpv6(address, text);
    if (length < 2 || length >= tarvonio::kIpv6TextRoom || text[length] != '\0' ||
        std::strlen(text) != static_cast<std::size_t>(length)) {
        __builtin_trap();
    }
    unsigned char back[tarvonio::kIpv6AddressBytes];
    if (!tarvonio::parseIpv6(text, back) || std::memcmp(back, address, sizeof back) != 0) __builtin_trap();
    if (ipv4Compatible(address)) return;
    char theirs[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, address, theirs, sizeof theirs) == nullptr || std::strcmp(theirs, text) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text as C code sees it: up to the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    unsigned char parsed[tarvonio::kIpv6AddressBytes];
    std::memset(parsed, 0x5A, sizeof parsed);
    unsigned char theirs[tarvonio::kIpv6AddressBytes] = {};
    const bool ok = tarvonio::parseIpv6(text.c_str(), parsed);
    const bool expected = inet_pton(AF_INET6, text.c_str(), theirs) == 1;
    if (ok != expected) __builtin_trap();
    if (ok && std::memcmp(parsed, theirs, sizeof parsed) != 0) __builtin_trap();
    if (!ok) {
        for (unsigned char byte : parsed) {
            if (byte != 0x5A) __builtin_trap();
        }
    }
    // Any 16 bytes are an address: the input's first 16 as one.
    if (size >= tarvonio::kIpv6AddressBytes) checkWritten(data);
    if (ok) checkWritten(parsed);
    return 0;
}
