#include "capture_rtt_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "raw/raw_network_stack.h"
#include "stack/clocks.h"

namespace bench {
namespace {

void openOrExit(tarvonio::RawNetworkStack& stack, const char* localAddress) {
    const char* addresses[] = {localAddress};
    if (!stack.beginOpening() || !stack.init(addresses, 1)) {
        std::fprintf(stderr, "capture_rtt_bench: the raw stack would not open\n");
        std::exit(1);
    }
}

}  // namespace

TransmitRun runTransmitBatch(const char* localAddress, const std::vector<std::vector<unsigned char>>& probes,
                             int stampOffset, int intervalMillis, int replyWaitMillis) {
    using namespace tarvonio;
    const std::size_t count = probes.size();
    TransmitRun run{std::vector<std::int64_t>(count, -1), std::vector<std::int64_t>(count, -1),
                    std::vector<std::int64_t>(count, -1), false};
    RawNetworkStack stack;
    openOrExit(stack, localAddress);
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
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{run.transmitTimes.data()});
    std::this_thread::sleep_for(std::chrono::milliseconds(replyWaitMillis));
    stop = true;
    listener.join();
    session.reset();
    stack.close();
    return run;
}

namespace {

long peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

FloodRun runFlood(const char* localAddress, const std::vector<unsigned char>& packet, std::size_t count) {
    using namespace tarvonio;
    FloodRun run;
    RawNetworkStack stack;
    openOrExit(stack, localAddress);
    SessionRef session = stack.useSession();
    for (std::size_t i = 0; i < count; ++i) {
        stack.registerPacket(0, packet.data(), static_cast<std::int32_t>(packet.size()), -1, -1);
    }
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> sendTimes(count, 0);
    std::vector<std::int64_t> transmitTimes(count, 0);
    const long peakBefore = peakResidentKilobytes();
    const std::int64_t start = JavaTimeNanos();
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{transmitTimes.data()});
    const std::int64_t end = JavaTimeNanos();
    run.peakGrowthKilobytes = peakResidentKilobytes() - peakBefore;
    run.seconds = static_cast<double>(end - start) / 1e6;
    for (std::size_t i = 0; i < count; ++i) {
        if (transmitTimes[i] == -1) continue;
        ++run.told;
        const std::int64_t nextSend = i + 1 < count ? sendTimes[i + 1] : end;
        if (transmitTimes[i] < sendTimes[i] - 2 || transmitTimes[i] > nextSend) ++run.misplaced;
    }
    session.reset();
    stack.close();
    return run;
}

}  // namespace bench
