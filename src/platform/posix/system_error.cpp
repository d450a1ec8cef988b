#include "../system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvonio {

int lastSocketErrorNumber() { return errno; }

void systemErrorWords(int code, char* out, std::size_t size) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in buffer.
    const char* words = strerror_r(code, buffer, sizeof buffer);
    std::snprintf(out, size, "%s", words != nullptr ? words : "unknown error");
}

bool isPrivilegeError(int code) { return code == EPERM || code == EACCES; }

}  // namespace tarvonio
