/*
 * Runs the library's stacks for the bench and gives the measured times back in arrays indexed by
 * probe. A batch run opens a raw or an unprivileged stack and passes it to batchOn, where the
 * calling thread schedules and sends while a second one reads replies. Both write into the same
 * result, the sender the transmit times and the listener the arrivals and stamps, and it is
 * returned only after the join. The flood has no listener and checks each transmit time against
 * the send times around it.
 */
#include "capture_rtt_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "raw/raw_network_stack.h"
#include "stack/clocks.h"
#include "unprivileged/unprivileged_network_stack.h"

namespace bench {
namespace {

void openOrExit(tarvonio::NetworkStackBase& stack, const std::vector<const char*>& addresses) {
    if (!stack.beginOpening() || !stack.init(addresses.data(), static_cast<int>(addresses.size()))) {
        std::fprintf(stderr, "capture_rtt_bench: the stack would not open\n");
        std::exit(1);
    }
}

bool isIpv6(const std::vector<unsigned char>& packet) { return !packet.empty() && (packet[0] >> 4) == 6; }

// Where an echo request's or reply's ICMP header starts: behind the IPv4
// header, or behind the 40-byte IPv6 header (the library writes one in front
// of what arrives).
std::size_t icmpStart(const unsigned char* packet) {
    return (packet[0] >> 4) == 6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0F) * 4;
}

}  // namespace

namespace {

// One batch on an open stack, its replies read meanwhile.
TransmitRun batchOn(tarvonio::NetworkStackBase& stack, const std::vector<std::vector<unsigned char>>& probes,
                    int spacingMicros, int replyWaitMillis) {
    using namespace tarvonio;
    const std::size_t count = probes.size();
    // -1 marks a time that never came; the bench tests for it with >= 0.
    TransmitRun run{std::vector<std::int64_t>(count, -1), std::vector<std::int64_t>(count, -1),
                    std::vector<std::int64_t>(count, -1), false};
    // Each family's probes by sequence; their identifier.
    std::vector<long> place[2] = {std::vector<long>(65536, -1), std::vector<long>(65536, -1)};
    int identifier[2] = {-1, -1};
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* icmp = probes[i].data() + icmpStart(probes[i].data());
        const int family = isIpv6(probes[i]) ? 1 : 0;
        // The last probe's identifier stands for its whole family, so a batch must use one per
        // family and no sequence twice.
        identifier[family] = icmp[4] << 8 | icmp[5];
        place[family][static_cast<std::size_t>(icmp[6] << 8 | icmp[7])] = static_cast<long>(i);
    }
    run.identifiers[0] = identifier[0];
    run.identifiers[1] = identifier[1];
    SessionRef session = stack.useSession();
    run.transmitTimesTold = (*session).transmitStampRoom() > 0;
    std::atomic<bool> stop{false};
    // The listener is started before the first packet goes, so a reply that comes back at once is
    // read too. Its 50 ms receive limit is what lets it notice stop.
    std::thread listener([&] {
        unsigned char packet[kReceiveBufferSize];
        while (!stop.load()) {
            std::int64_t millis = 0;
            std::int64_t micros = 0;
            int length = stack.receiveOne(*session, tarvonio::timeval{0, 50000}, packet, &millis, &micros);
            if (length < 1) continue;
            const int family = (packet[0] >> 4) == 6 ? 1 : 0;
            const std::size_t icmp = icmpStart(packet);
            const unsigned char reply = family == 1 ? 129 : 0;
            // Only replies to these probes: the same identifier as theirs.
            if (static_cast<std::size_t>(length) < icmp + 12 || packet[icmp] != reply ||
                (packet[icmp + 4] << 8 | packet[icmp + 5]) != identifier[family]) {
                continue;
            }
            const long at = place[family][static_cast<std::size_t>(packet[icmp + 6] << 8 | packet[icmp + 7])];
            // Sequences outside the batch have no place, and a second reply to a probe may not
            // replace the first arrival.
            if (at < 0 || run.arrivals[static_cast<std::size_t>(at)] != -1) continue;
            const std::size_t i = static_cast<std::size_t>(at);
            run.arrivals[i] = micros;
            const unsigned char* stamp = packet + icmp + 8;
            // Unsigned subtraction carries over a wrap: a stamp of 0xFFFFFFFB and an arrival whose
            // low half is 5 are 10 us apart. It holds for round trips under 2^32 us, about 71
            // minutes.
            const std::uint32_t low = static_cast<std::uint32_t>(stamp[0]) | static_cast<std::uint32_t>(stamp[1]) << 8 |
                                      static_cast<std::uint32_t>(stamp[2]) << 16 |
                                      static_cast<std::uint32_t>(stamp[3]) << 24;
            // The stamp's low 32 bits, taken back to the full clock beside the arrival.
            run.stamps[i] = micros - static_cast<std::int64_t>((static_cast<std::uint32_t>(micros) - low));
        }
    });
    // With a spacing of 2500, probe 3 gets the time 7500. The stamp's place is right behind the
    // 8-byte ICMP header: 28 for a plain IPv4 header, 48 for IPv6.
    for (std::size_t i = 0; i < count; ++i) {
        stack.registerPacketMicros(static_cast<std::int64_t>(i) * spacingMicros, probes[i].data(),
                                   static_cast<std::int32_t>(probes[i].size()),
                                   static_cast<std::int32_t>(icmpStart(probes[i].data()) + 8), 0);
    }
    PacketSchedule batch = stack.takeSchedule();
    std::vector<std::int64_t> sendTimes(count);
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{run.transmitTimes.data()});
    std::this_thread::sleep_for(std::chrono::milliseconds(replyWaitMillis));
    stop = true;
    // The listener uses the session, the stack and run, so it has to end before any of them is
    // given up.
    listener.join();
    session.reset();
    stack.close();
    return run;
}

}  // namespace

TransmitRun runTransmitBatch(const std::vector<const char*>& localAddresses,
                             const std::vector<std::vector<unsigned char>>& probes, int spacingMicros,
                             int replyWaitMillis) {
    tarvonio::RawNetworkStack stack;
    openOrExit(stack, localAddresses);
    return batchOn(stack, probes, spacingMicros, replyWaitMillis);
}

// Takes the probes by value because their identifiers are overwritten with the stack's own. That
// has to happen before batchOn, which filters replies by the identifier found in the probes.
TransmitRun runUnprivilegedBatch(const std::vector<const char*>& localAddresses,
                                 std::vector<std::vector<unsigned char>> probes, int spacingMicros,
                                 int replyWaitMillis) {
    tarvonio::UnprivilegedNetworkStack stack;
    openOrExit(stack, localAddresses);
    for (auto& probe : probes) {
        const int given = stack.identifier(isIpv6(probe));
        unsigned char* icmp = probe.data() + icmpStart(probe.data());
        icmp[4] = static_cast<unsigned char>(given >> 8);
        icmp[5] = static_cast<unsigned char>(given);
    }
    return batchOn(stack, probes, spacingMicros, replyWaitMillis);
}

namespace {

long peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number follows in kilobytes; stol skips the blanks before it and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

FloodRun runFlood(const char* localAddress, const std::vector<unsigned char>& packet, std::size_t count) {
    using namespace tarvonio;
    FloodRun run;
    RawNetworkStack stack;
    openOrExit(stack, {localAddress});
    SessionRef session = stack.useSession();
    for (std::size_t i = 0; i < count; ++i) {
        stack.registerPacket(0, packet.data(), static_cast<std::int32_t>(packet.size()), -1, -1);
    }
    PacketSchedule batch = stack.takeSchedule();
    // Filled before the first peak reading, so their pages are already counted and the growth
    // leaves them out.
    std::vector<std::int64_t> sendTimes(count, 0);
    std::vector<std::int64_t> transmitTimes(count, 0);
    const long peakBefore = peakResidentKilobytes();
    const std::int64_t start = JavaTimeNanos();
    stack.sendScheduled(*session, batch, sendTimes.data(), SendReport{transmitTimes.data()});
    const std::int64_t end = JavaTimeNanos();
    run.peakGrowthKilobytes = peakResidentKilobytes() - peakBefore;
    // Dividing by 1e6 gives seconds, as this clock's values are in microseconds.
    run.seconds = static_cast<double>(end - start) / 1e6;
    for (std::size_t i = 0; i < count; ++i) {
        if (transmitTimes[i] == -1) continue;
        ++run.told;
        // A transmit time belongs between its own send, less 2 us, and the next one: sends at 100
        // and 105 admit 98 to 105. The last packet is held against the end of the batch.
        const std::int64_t nextSend = i + 1 < count ? sendTimes[i + 1] : end;
        if (transmitTimes[i] < sendTimes[i] - 2 || transmitTimes[i] > nextSend) ++run.misplaced;
    }
    session.reset();
    stack.close();
    return run;
}

}  // namespace bench
