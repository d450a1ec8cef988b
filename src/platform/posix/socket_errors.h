#pragma once
// How the stand-in fails a socket call: Winsock's error in the thread's last
// error, and errno at the Linux number of the same error, as a failed Linux
// call leaves it. The library reads its reasons from errno on Linux
// (system_error.h), so a refusal the stand-in makes itself must set it too.
#include "winsock.h"

namespace tarvonio {

// Winsock's error for a Linux error number.
int winsockErrorOf(int linuxError);

// The Linux error number that means what a Winsock error does.
int linuxErrorOf(int winsockError);

// A refusal of the stand-in's own: sets both, answers SOCKET_ERROR.
int failWith(int winsockError);

// A failed Linux call: keeps its errno and sets Winsock's error for it;
// answers SOCKET_ERROR.
int failWithLinuxError(int linuxError);

}  // namespace tarvonio
