#pragma once
// The system's own number and words for a failure, for reasons told to Java.
#include <cstddef>

namespace tarvonio {

// The system's number for the calling thread's last failed socket call: errno
// on Linux (the stand-in sets it for its own refusals too), the Winsock error
// on Windows. Read it before anything else runs.
int lastSocketErrorNumber();

// The system's words for an error number, into out (size > 0 bytes).
void systemErrorWords(int code, char* out, std::size_t size);

// Whether the number means the caller lacks a privilege.
bool isPrivilegeError(int code);

}  // namespace tarvonio
