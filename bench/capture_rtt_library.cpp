#include "capture_rtt_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "raw/raw_network_stack.h"
#include "stack/clocks.h"

namespace bench {

TransmitRun runTransmitBatch(const char* localAddress, const std::vector<std::vector<unsigned char>>& probes,
                             int stampOffset, int intervalMillis, int replyWaitMillis) {
    using namespace tarvonio;
    const std::size_t count = probes.size();
    TransmitRun run{std::vector<std::int64_t>(count, -1), std::vector<std::int64_t>(count, -1),
                    std::vector<std::int64_t>(count, -1), false};
    RawNetworkStack stack;
    const char* addresses[] = {localAddress};
    if (!stack.beginOpening() || !stack.init(addresses, 1)) {
        std::fprintf(stderr, "capture_rtt_bench: the raw stack would not open\n");
        std::exit(1);
    }
    SessionRef session = stack.useSession();
    run.transmitTimesTold = (*session).transmitStampRoom() > 0;
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        unsigned char packet[kReceiveBufferSize];
        while (!stop.load()) {
            std::int64_t millis = 0;
            std::int64_t micros = 0;
            int length = stack.receiveOne(*session, tarvonio::timeval{0, 50000}, packet, &millis, &micros);
            // Only replies to these probes: the same identifier as theirs.
            if (length < stampOffset + 4 || packet[20] != 0 || packet[24] != probes[0][24] ||
                packet[25] != probes[0][25]) {
                continue;
            }
            const std::size_t sequence = static_cast<std::size_t>(packet[26] << 8 | packet[27]);
            if (sequence >= count || run.arrivals[sequence] != -1) continue;
            run.arrivals[sequence] = micros;
            const std::uint32_t low = static_cast<std::uint32_t>(packet[stampOffset]) |
                                      static_cast<std::uint32_t>(packet[stampOffset + 1]) << 8 |
                                      static_cast<std::uint32_t>(packet[stampOffset + 2]) << 16 |
                                      static_cast<std::uint32_t>(packet[stampOffset + 3]) << 24;
            // The stamp's low 32 bits, taken back to the full clock beside the arrival.
            run.stamps[sequence] = micros - static_cast<std::int64_t>((static_cast<std::uint32_t>(micros) - low));
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        stack.registerPacket(static_cast<std::int64_t>(i) * intervalMillis, probes[i].data(),
                             static_cast<std::int32_t>(probes[i].size()), stampOffset, 0);
    }
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> sendTimes(count);
    stack.sendScheduled(*session, batch, sendTimes.data(), run.transmitTimes.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(replyWaitMillis));
    stop = true;
    listener.join();
    session.reset();
    stack.close();
    return run;
}

}  // namespace bench
