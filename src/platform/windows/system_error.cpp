/*
 * Reads the last Winsock error number, turns a number into trimmed text and tells which one means
 * a refused permission.
 */
#include "../system_error.h"

#include <cstdio>
#include <cstring>

#include "../win32.h"

namespace tarvonio {

int lastSocketErrorNumber() { return WSAGetLastError(); }

void systemErrorWords(int code, char* out, std::size_t size) {
    char buffer[256];
    // Without IGNORE_INSERTS a text holding placeholders such as %1 would need arguments. A failed
    // lookup gives length 0 and so "unknown error".
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                  sizeof buffer, nullptr);
    // The system's texts end in a full stop and a line end.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == '.')) {
        --length;
    }
    buffer[length] = '\0';
    std::snprintf(out, size, "%s", length > 0 ? buffer : "unknown error");
}

bool isPrivilegeError(int code) { return code == WSAEACCES; }

}  // namespace tarvonio
