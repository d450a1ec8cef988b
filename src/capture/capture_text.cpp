// The capture layer's texts: hex dumps, system error texts, narrow strings.
#include <cstdio>
#include <cstring>

#include "../log/console.h"
#include "adapter_device.h"

namespace tarvonio {

// Prints the bytes as two-digit hex joined by dashes, with no line end: 0x0A, 0xFF gives "0A-FF".
// The loop stops one byte early so that no dash trails; null or a length of 0 or less prints
// nothing.
void printHex(const unsigned char* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) return;
    for (std::int32_t i = 0; i < length - 1; ++i) consoleFormat("%02X-", bytes[i]);
    consoleFormat("%02X", bytes[length - 1]);
}

void printSystemError(DWORD error) {
    char* text = nullptr;
    // No arguments are passed, so inserts such as %1 in a system text must be left as they are.
    // The system allocates the text, which LocalFree must release.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        consoleFormat("Error : Unknown error %lu\n", static_cast<unsigned long>(error));
    } else {
        consoleFormat("Error : %s\n", text);
        LocalFree(text);
    }
}

// Writes the text into the caller's buffer instead of printing it, without its closing stop and
// line end so that it can stand inside a sentence. A text longer than size - 1 is cut.
void systemErrorText(DWORD error, char* out, std::size_t size) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // The system's texts end in a full stop and a line end.
    while (length > 0 && text != nullptr && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    if (length == 0 || text == nullptr) {
        std::snprintf(out, size, "unknown error %lu", static_cast<unsigned long>(error));
    } else {
        std::snprintf(out, size, "%s", text);
    }
    // Freed outside the branches because a text stripped to nothing takes the "unknown error"
    // branch yet is still allocated.
    if (text != nullptr) LocalFree(text);
}

// Converts to the ANSI code page in a block that passes to the caller; null means null input or a
// failed allocation.
char* toNarrowString(const WCHAR* text) {
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    // One byte per UTF-16 unit, the terminator and one spare: "abc" gets 5.
    SIZE_T bytes = length + 2;
    auto* narrow = static_cast<char*>(allocateGlobalBlock(bytes));
    if (narrow == nullptr) return nullptr;
    int limit = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, limit, nullptr, nullptr);
    // A text that did not fit may have been cut with no terminator.
    narrow[bytes - 1] = '\0';
    return narrow;
}

}  // namespace tarvonio
