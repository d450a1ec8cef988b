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
};

// On a RawNetworkStack opened on localAddress (in the calling thread's
// namespace): one batch of the given probes (IPv4 echo requests with
// sequences 0.., checksums filled), intervalMillis apart, stamped at
// stampOffset, while another thread reads the replies; waits replyWaitMillis
// after the batch.
TransmitRun runTransmitBatch(const char* localAddress, const std::vector<std::vector<unsigned char>>& probes,
                             int stampOffset, int intervalMillis, int replyWaitMillis);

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
