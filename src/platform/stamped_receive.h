#pragma once
// One receive call that also tells when the datagram arrived, and the count
// of datagrams the socket's queue has dropped: where the platforms differ
// most for a measurement, kept to this one seam.
#include <cstdint>

#include "win32.h"

namespace tarvonio {

// Whether reads come with the kernel's arrival stamp. Where they do not (Winsock
// stamps nothing), the caller reads the clocks itself, right before the read.
bool kernelArrivalStamps();

struct ArrivalStamp {
    bool fromKernel = false;
    // The kernel's arrival time, nanoseconds since 1970-01-01 00:00 UTC on the
    // system clock; set when fromKernel.
    std::int64_t wallNanos = 0;
};

// Asks for arrival stamps and a receive queue of queueBytes (or as much of it
// as the system allows). False when the socket refuses.
bool prepareStampedReceive(SOCKET s, int queueBytes);

// Datagrams the socket's receive queue has dropped since it was opened, for
// want of room. False where the system does not tell.
bool receiveQueueDrops(SOCKET s, std::uint32_t* drops);

// recvfrom without the sender's address, plus what the kernel tells of the datagram.
int recvfromStamped(SOCKET s, char* buf, int len, ArrivalStamp* stamp);

}  // namespace tarvonio
