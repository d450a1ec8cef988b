#pragma once
// The bench's own packet sockets, kept apart from the library's headers,
// whose Winsock names the Linux socket headers would clash with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvonio::bench {

// A packet socket bound to the interface (of the calling thread's namespace),
// receiving every protocol, with a receive queue of 4 MiB as a capture device
// keeps; -1 on failure.
int openBarePacketSocket(const std::string& interface);
// One blocking recv; the length or -1.
long receiveBare(int socket, unsigned char* frame, std::size_t size);
// Sends the frame `count` times in one call; how many went.
int sendBatch(int socket, const std::vector<std::uint8_t>& frame, int count);
void closeSocket(int socket);

}  // namespace tarvonio::bench
