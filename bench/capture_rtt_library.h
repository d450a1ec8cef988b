#pragma once
// capture_rtt_bench's library side, apart: the library's headers stand in
// for Winsock and cannot share a file with the Linux socket headers.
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

}  // namespace bench
