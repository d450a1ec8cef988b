/*
 * Sends a paced series of echo requests from the calling thread while a listener thread matches
 * the replies to them by identifier and sequence number. The sequence number is also the index
 * into the three result vectors: the sender writes only the send times, the listener only the
 * other two. An atomic counter of distinct replies lets the sender stop waiting early, and an
 * atomic flag ends the listener. The listener is joined before the session reference goes and the
 * stack closes.
 */
#include "rtt_library_run.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "packet/header_builder.h"
#include "platform/posix/test_hooks.h"
#include "raw/raw_network_stack.h"
#include "stack/clocks.h"

namespace bench {

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "rtt_bench: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

constexpr int kChecksumRefresh = 0;

// Stores the low byte first, the order in which the listener reads it back: 258 becomes 2, 1.
void setSequence(std::vector<unsigned char>& packet, int sequence) {
    unsigned char* message = &packet[tarvonio::ipv4_header::kLength];
    message[tarvonio::icmp_header::kSequence] = static_cast<unsigned char>(sequence);
    message[tarvonio::icmp_header::kSequence + 1] = static_cast<unsigned char>(sequence >> 8);
}

std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The wake-up time is absolute, so repeating an interrupted sleep does not lengthen the wait.
void sleepUntilNanos(std::int64_t at) {
    timespec until{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

}  // namespace

LibraryRun runLibraryProbes(const char* localAddress, std::vector<unsigned char> probe, std::uint16_t identifier,
                            int stampOffset, int probes, int intervalMillis, bool kernelStamps,
                            std::int64_t replyWaitMicros) {
    using tarvonio::JavaTimeNanos;
    // Read by every receive; switched only while no receive runs.
    tarvonio::useKernelArrivalStampsForTests(kernelStamps);
    tarvonio::RawNetworkStack stack;
    const char* addresses[] = {localAddress};
    if (!stack.beginOpening()) fail("the stack would not open");
    if (!stack.init(addresses, 1)) {
        stack.abandonOpening();
        fail("RawNetworkStack::init failed (see the lines above)");
    }
    const auto count = static_cast<std::size_t>(probes);
    LibraryRun run;
    // The listener also relies on -1: a negative receive time marks a sequence number still
    // unanswered.
    run.sendTimes.assign(count, -1);
    run.receiveTimes.assign(count, -1);
    run.returnTimes.assign(count, -1);
    {
        tarvonio::SessionRef session = stack.useSession();
        if (!session) fail("the stack has no session after init");
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> replies{0};

        // As the receive loop reads: one receiveOne after another, each
        // waiting only while nothing is queued.
        std::thread listener([&] {
            namespace ip = tarvonio::ipv4_header;
            namespace icmp = tarvonio::icmp_header;
            unsigned char packet[tarvonio::kReceiveBufferSize];
            while (!stop.load()) {
                std::int64_t millis = 0, micros = 0;
                // At most 100 ms per wait, so the loop soon notices stop even when nothing
                // arrives.
                tarvonio::timeval wait{0, 100000};
                int length = stack.receiveOne(*session, wait, packet, &millis, &micros);
                std::int64_t returned = JavaTimeNanos();
                if (length < ip::kLength + icmp::kLength) continue;
                // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. With IP
                // options the header is longer, hence the second length check.
                int header = (packet[ip::kVersionIhl] & 0x0F) * 4;
                if (length < header + icmp::kLength) continue;
                const unsigned char* message = packet + header;
                if (message[icmp::kType] != 0) continue;
                if ((message[icmp::kIdentifier] | message[icmp::kIdentifier + 1] << 8) != identifier) continue;
                auto sequence = static_cast<std::size_t>(message[icmp::kSequence] | message[icmp::kSequence + 1] << 8);
                // Keeps the index inside the vectors and counts a duplicate reply once, so replies
                // reaches count means that every probe was answered.
                if (sequence >= count || run.receiveTimes[sequence] >= 0) continue;
                run.receiveTimes[sequence] = micros;
                run.returnTimes[sequence] = returned;
                replies.fetch_add(1);
            }
        });

        const std::int64_t start = monotonicNanos();
        for (std::size_t i = 0; i < count; ++i) {
            // Each time is reckoned from start, so a late send does not shift later ones: at 20
            // ms, probe 3 is due 60 ms after start.
            sleepUntilNanos(start + static_cast<std::int64_t>(i) * intervalMillis * 1000000);
            setSequence(probe, static_cast<int>(i));
            run.sendTimes[i] = stack.sendPacket(*session, probe.data(), static_cast<std::int32_t>(probe.size()),
                                                stampOffset, kChecksumRefresh);
        }
        // JavaTimeNanos counts microseconds here, so the wait is added unscaled.
        const std::int64_t deadline = JavaTimeNanos() + replyWaitMicros;
        while (replies.load() < count && JavaTimeNanos() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        listener.join();
    }
    stack.close();
    tarvonio::useKernelArrivalStampsForTests(true);
    return run;
}

}  // namespace bench
