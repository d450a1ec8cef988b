// The address parser against a reference written another way: the text cut
// at its first white space, split at dots, each part checked by its prefix
// and converted by strtoull.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ipv4_text.h"

namespace {

// Six characters are compared by value, so the answer can't change with the locale as std::isspace
// can.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Holds for an empty string too, so callers that need at least one digit test for that themselves.
bool allOf(const std::string& digits, const char* allowed) {
    for (char c : digits) {
        bool found = false;
        for (const char* a = allowed; *a != '\0'; ++a) found = found || c == *a;
        if (!found) return false;
    }
    return true;
}

// Writes the value only on success. "0x1F" gives 31, "010" gives 8, and "08" is refused because
// its leading zero makes it octal.
bool partValue(const std::string& part, std::uint64_t* value) {
    std::string digits;
    int base;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        digits = part.substr(2);
        base = 16;
        if (digits.empty() || !allOf(digits, "0123456789abcdefABCDEF")) return false;
    } else if (!part.empty() && part[0] == '0') {
        digits = part;
        base = 8;
        if (!allOf(digits, "01234567")) return false;
    } else {
        digits = part;
        base = 10;
        if (digits.empty() || !allOf(digits, "0123456789")) return false;
    }
    // Leading zeros go first, so the length limit below counts significant digits only. With
    // nothing but zeros the search returns npos and erase empties the string.
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) {
        *value = 0;
        return true;
    }
    if (digits.size() > 24) return false;  // beyond 32 bits in any base
    // strtoull sets errno on overflow but does not clear it on success. Twenty-four hex digits can
    // still exceed 64 bits.
    errno = 0;
    unsigned long long converted = std::strtoull(digits.c_str(), nullptr, base);
    if (errno != 0 || converted > 0xFFFFFFFFull) return false;
    *value = converted;
    return true;
}

bool reference(const std::string& text, std::uint32_t* value) {
    // Without this case the cut below would leave an empty address, whose single empty part is
    // refused.
    if (text == " ") {
        *value = 0;
        return true;
    }
    std::size_t end = 0;
    while (end < text.size() && !isSpace(text[end])) ++end;
    const std::string address = text.substr(0, end);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = address.find('.', start);
        // Each pass adds a part, so there is at least one and "1." ends in an empty part, which
        // partValue refuses.
        parts.push_back(address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Must come before the loop, since values has four slots.
    if (parts.size() > 4) return false;
    std::uint64_t values[4];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!partValue(parts[i], &values[i])) return false;
    }
    const std::size_t last = parts.size() - 1;
    // The last part fills all bytes the earlier ones leave: "10.1" has a limit of 0xFFFFFF and
    // gives 0x0A000001.
    if (values[last] > (0xFFFFFFFFull >> (8 * last))) return false;
    std::uint64_t result = values[last];
    for (std::size_t i = 0; i < last; ++i) {
        if (values[i] > 255) return false;
        result += values[i] << (24 - 8 * i);
    }
    *value = static_cast<std::uint32_t>(result);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text as C code sees it: up to the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::uint32_t parsed = 0x5A5A5A5A;
    std::uint32_t expected = 0x5A5A5A5A;
    const bool ok = tarvonio::parseIpv4(text.c_str(), &parsed);
    const bool expectedOk = reference(text, &expected);
    // The values are compared after a refusal as well, so a parser that writes its output and then
    // fails is caught.
    if (ok != expectedOk || parsed != expected) __builtin_trap();
    return 0;
}
