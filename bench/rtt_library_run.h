#pragma once
// rtt_bench's library side, in a file of its own: the library's headers
// stand in for Winsock and cannot share a file with the Linux socket headers
// that the rest of the benchmark uses.
#include <cstdint>
#include <vector>

namespace bench {

// Per probe sequence number, microseconds on the library's clock; -1 where
// the send failed or no reply came.
struct LibraryRun {
    std::vector<std::int64_t> sendTimes;     // what sendPacket returned
    std::vector<std::int64_t> receiveTimes;  // the reply's microsecond receive time
    std::vector<std::int64_t> returnTimes;   // when receiveOne handed the reply over
};

// Opens a RawNetworkStack on localAddress and sends probe (an IPv4 echo
// request whose identifier is identifier) every intervalMillis, probes times,
// with sequence numbers 0.., the stamp at byte stampOffset and the checksums
// filled, from the calling thread, while a listener thread reads replies with
// receiveOne. Waits for the last replies up to replyWaitMicros, then closes.
// kernelStamps off: the stack reads the clocks after its wait, before each read.
LibraryRun runLibraryProbes(const char* localAddress, std::vector<unsigned char> probe, std::uint16_t identifier,
                            int stampOffset, int probes, int intervalMillis, bool kernelStamps,
                            std::int64_t replyWaitMicros);

}  // namespace bench
