#pragma once
// capture_rtt_bench's library side, apart: the library's headers stand in
// for Winsock and cannot share a file with the Linux socket headers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Per probe (index = ICMP sequence), microseconds on the library's clock;
// -1 where nothing is known.
struct TransmitRun {
    std::vector<std::int64_t> stamps;         // the send stamp written into the probe
    std::vector<std::int64_t> transmitTimes;  // the kernel's transmit time
    std::vector<std::int64_t> arrivals;       // the kernel's arrival time of the reply
    bool transmitTimesTold = false;
    // The identifier of each family's probes as they went out (IPv4, IPv6).
    int identifiers[2] = {-1, -1};
};

// On a RawNetworkStack opened on the local addresses (an IPv4 one, an IPv6
// one or one of each, in the calling thread's namespace): one batch of the
// given probes (IPv4 or ICMPv6 echo requests, each family's with sequences
// 0.. and one identifier, checksums filled), spacingMicros apart in their
// order, each stamped at the start of its echo data (byte 28 or 48), while
// another thread reads the replies; waits replyWaitMillis after the batch.
// The run's arrays follow the probes' order.
TransmitRun runTransmitBatch(const std::vector<const char*>& localAddresses,
                             const std::vector<std::vector<unsigned char>>& probes, int spacingMicros,
                             int replyWaitMillis);
// The same on an UnprivilegedNetworkStack, whose system gives each family its
// identifier: the probes go out with those.
TransmitRun runUnprivilegedBatch(const std::vector<const char*>& localAddresses,
                                 std::vector<std::vector<unsigned char>> probes, int spacingMicros,
                                 int replyWaitMillis);

// A flood of count copies of packet back to back in one batch, to a peer that
// does not answer: how many transmit times were told, how many fell outside
// their own send's window (a veth pair hands a packet over within its send
// call, so a stamp given to another packet would), and the peak memory the
// batch added beyond its 16 bytes a packet of times.
struct FloodRun {
    std::size_t told = 0;
    std::size_t misplaced = 0;
    long peakGrowthKilobytes = 0;
    double seconds = 0;
};
FloodRun runFlood(const char* localAddress, const std::vector<unsigned char>& packet, std::size_t count);

}  // namespace bench
