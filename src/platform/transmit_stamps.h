#pragma once
// Kernel transmit stamps of a send socket: the moment the kernel handed each
// packet to the interface's driver, told after the send on the socket's error
// queue. Each send names its stamp with a key of the caller's, so that a
// stamp is never taken for another packet's.
#include <cstdint>

#include "transmit_stamp.h"
#include "win32.h"

namespace tarvonio {

// The family of a send socket: where its stamps are told and how a send
// names its key differ by it.
enum class SendFamily { Ipv4, Ipv6 };

// Asks for software transmit stamps on s, with room for about queueBytes of
// them queued. Answers how many stamps the queue holds before it drops some,
// or 0 where the system tells none (Windows). *keyedPerSend: each send can
// name its stamp's key (sendtoKeyed, sendtoIpv6Keyed); where not, the kernel
// keys them itself, counting the socket's sends from 0 (Linux before 6.13),
// and a failed send may or may not use up a key.
int prepareTransmitStamps(SOCKET s, int queueBytes, bool* keyedPerSend, SendFamily family = SendFamily::Ipv4);

// sendto whose packet the kernel stamps under key, on a socket that
// prepareTransmitStamps accepted; plain sendto otherwise (keyed false).
int sendtoKeyed(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen, bool keyed, std::uint32_t key);

// Takes up to capacity stamps queued on s, without waiting: the count taken.
// Whatever else the queue holds is taken and dropped.
int takeTransmitStamps(SOCKET s, TransmitStamp* stamps, int capacity, SendFamily family = SendFamily::Ipv4);

// Waits up to micros for the queue of one of count sockets to hold
// something; false when none does.
bool awaitTransmitStamps(const SOCKET* sockets, int count, std::int64_t micros);
inline bool awaitTransmitStamps(SOCKET s, std::int64_t micros) { return awaitTransmitStamps(&s, 1, micros); }

}  // namespace tarvonio
