#pragma once
// The bench's own packet sockets, kept apart from the library's headers,
// whose Winsock names the Linux socket headers would clash with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A packet socket bound to the interface (of the calling thread's namespace),
// receiving every protocol, with a receive queue of 4 MiB as a capture device
// keeps; -1 on failure.
int openBarePacketSocket(const std::string& interface);
// One blocking recv; the length or -1.
long receiveBare(int socket, unsigned char* frame, std::size_t size);
// A packet socket that only sends on the interface: bound with protocol 0, it
// takes no frames, as the capture driver's own sending socket; -1 on failure.
int openBareSendSocket(const std::string& interface);
// Asks for the software transmit stamps the capture driver asks for, with
// the same queue room; they are never read. False when refused.
bool askForTransmitStamps(int socket);
// One send of the whole frame; the bytes sent or -1.
long sendBare(int socket, const std::vector<std::uint8_t>& frame);
// Frames the socket's full queue dropped since the last call (or since it
// was opened); -1 when the kernel does not tell.
long long takeQueueDrops(int socket);
// Blocking receives give up after this long, so that a loop sees its deadline.
bool setReceiveTimeout(int socket, long microseconds);
// Sends the frame `count` times in one call; how many went.
int sendBatch(int socket, const std::vector<std::uint8_t>& frame, int count);
void closeSocket(int socket);

}  // namespace bench
