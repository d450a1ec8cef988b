// Schedule error of a batch send: the library's sendScheduled (sleep to
// shortly before each packet's time, then spin), as it runs by default (at
// real-time priority where the system grants it) and with
// -Dtarvonio.realtime=false, against the whole-millisecond sleep it replaced,
// all through the same RawNetworkStack and raw socket, in one run, over three
// kinds of schedule. Runs in a network namespace of its own holding only lo,
// so it needs root; it sends only to 127.0.0.1.
//
//   schedule_bench [rounds] [--busy]   (default 5 batches of each kind and algorithm)
//
// --busy: two threads spin at ordinary priority, one pinned to each of the
// first two CPUs, for the whole run: a loaded host.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "echo_request.h"
#include "log/library_properties.h"
#include "platform/realtime.h"
#include "measurement_support.h"
#include "net/private_netns.h"
#include "packet/header_builder.h"
#include "platform/timing.h"
#include "raw/raw_network_stack.h"
#include "stack/clocks.h"

namespace {

using tarvonio::JavaTimeNanos;

constexpr int kPacketLength = 84;  // as ping's default: 20 + 8 + 56
constexpr int kStampOffset = 28;
constexpr int kChecksumRefresh = 0;
constexpr int kDefaultRounds = 5;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "schedule_bench: %s\n", what.c_str());
    std::exit(1);
}

// An ICMP echo request from 127.0.0.1 to itself; the checksums are filled on each send.
std::vector<unsigned char> echoRequest(std::uint16_t sequence) {
    namespace ip = tarvonio::ipv4_header;
    namespace icmp = tarvonio::icmp_header;
    std::vector<unsigned char> packet = bench::echoRequestPacket(kPacketLength);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(&packet[ip::kSource], loopback, 4);
    std::memcpy(&packet[ip::kDestination], loopback, 4);
    unsigned char* message = &packet[ip::kLength];
    message[icmp::kIdentifier] = 0x5A;
    message[icmp::kSequence] = static_cast<unsigned char>(sequence);
    message[icmp::kSequence + 1] = static_cast<unsigned char>(sequence >> 8);
    return packet;
}

// What the sending thread got from the CPU: its time on it, and how often
// the scheduler took it away while it could have run on.
struct ThreadUsage {
    double cpuMicros = 0;
    long preempted = 0;
};

ThreadUsage threadUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {bench::secondsOf(usage.ru_utime) * 1e6 + bench::secondsOf(usage.ru_stime) * 1e6, usage.ru_nivcsw};
}

// One batch's send times, with the time read just before the batch began.
struct Batch {
    std::int64_t before = 0;
    std::vector<std::int64_t> sendTimes;
    ThreadUsage used;
};

class Sender {
public:
    Sender() {
        const char* addresses[] = {"127.0.0.1"};
        if (!stack_.beginOpening()) fail("the stack would not open");
        if (!stack_.init(addresses, 1)) {
            stack_.abandonOpening();
            fail("RawNetworkStack::init failed (see the lines above)");
        }
        session_ = stack_.useSession();
        if (!session_) fail("the stack has no session after init");
    }
    ~Sender() {
        session_.reset();
        stack_.close();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // The library's batch: registered, taken and sent as the send entry does.
    Batch sendScheduled(const std::vector<std::int64_t>& offsets) {
        drain();
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            std::vector<unsigned char> packet = echoRequest(static_cast<std::uint16_t>(i));
            if (!stack_.registerPacket(offsets[i], packet.data(), kPacketLength, kStampOffset, kChecksumRefresh))
                fail("registerPacket failed");
        }
        tarvonio::PacketSchedule batch = stack_.takeSchedule();
        Batch result;
        result.sendTimes.resize(batch.size());
        ThreadUsage before = threadUsage();
        result.before = JavaTimeNanos();
        stack_.sendScheduled(*session_, batch, result.sendTimes.data());
        result.used = since(before);
        return result;
    }

    // The batch as it was before: the wait to each new offset cut to whole
    // milliseconds (truncated toward zero) and slept with the millisecond
    // sleep; equal offsets back to back; the same send call per packet.
    Batch sendWithMillisecondSleeps(const std::vector<std::int64_t>& offsets) {
        return sendLooped(offsets, [](std::int64_t target) { tarvonio::sleepMillis((target - JavaTimeNanos()) / 1000); });
    }

    // Not a way to send but the machine's floor: one absolute sleep to each
    // new offset's time, no spin. Its lateness is the wake-up of a sleeping
    // thread on this machine at this moment, which the library's sleep also
    // pays before its spin.
    Batch sendWithAbsoluteSleeps(const std::vector<std::int64_t>& offsets) {
        return sendLooped(offsets, [](std::int64_t target) {
            // JavaTimeNanos reads CLOCK_MONOTONIC here.
            timespec until{static_cast<time_t>(target / 1000000), static_cast<long>(target % 1000000) * 1000};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        });
    }

private:
    template <typename Wait>
    Batch sendLooped(const std::vector<std::int64_t>& offsets, Wait waitUntil) {
        drain();
        std::vector<std::vector<unsigned char>> packets;
        for (std::size_t i = 0; i < offsets.size(); ++i) packets.push_back(echoRequest(static_cast<std::uint16_t>(i)));
        Batch result;
        result.sendTimes.resize(offsets.size());
        ThreadUsage before = threadUsage();
        result.before = JavaTimeNanos();
        const std::int64_t start = JavaTimeNanos();
        std::int64_t previous = 0;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (offsets[i] != previous) waitUntil(start + offsets[i] * 1000);
            previous = offsets[i];
            result.sendTimes[i] =
                stack_.sendPacket(*session_, packets[i].data(), kPacketLength, kStampOffset, kChecksumRefresh);
        }
        result.used = since(before);
        return result;
    }

    static ThreadUsage since(const ThreadUsage& before) {
        ThreadUsage now = threadUsage();
        return {now.cpuMicros - before.cpuMicros, now.preempted - before.preempted};
    }

    // On loopback every request and its reply land in the stack's receive
    // queue; emptied before each batch so that every batch sends into the same state.
    void drain() {
        unsigned char packet[tarvonio::kReceiveBufferSize];
        std::int64_t millis = 0, micros = 0;
        tarvonio::timeval none{0, 0};
        while (stack_.receiveOne(*session_, none, packet, &millis, &micros) > 0) {
        }
    }

    tarvonio::RawNetworkStack stack_;
    tarvonio::SessionRef session_;
};

// Threads that spin at ordinary priority, one pinned to each of the first two
// CPUs, until destroyed.
class BusyLoops {
public:
    BusyLoops() {
        for (int cpu = 0; cpu < 2; ++cpu) {
            threads_.emplace_back([this, cpu] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                volatile std::uint64_t spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
            });
        }
    }
    ~BusyLoops() {
        stop_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The library's batch as an agent started with -Dtarvonio.realtime=false runs it.
class RealtimeOff {
public:
    RealtimeOff() {
        tarvonio::LibraryProperties off;
        off.realtime = false;
        tarvonio::setLibraryPropertiesForTests(&off);
    }
    ~RealtimeOff() { tarvonio::setLibraryPropertiesForTests(nullptr); }
    RealtimeOff(const RealtimeOff&) = delete;
    RealtimeOff& operator=(const RealtimeOff&) = delete;
};

// The figures of one algorithm on one kind of schedule, pooled over rounds.
struct Pool {
    std::vector<double> errors;          // every packet but each batch's first
    std::vector<double> newOffsetErrors;  // of those, the first packet of its offset
    std::vector<double> repeatErrors;     // and the ones that follow one of equal offset
    std::vector<double> startGaps;        // first send time - time read before the batch
    double cpuMicros = 0;
    long preempted = 0;
    std::size_t packets = 0;
    std::int64_t failedSends = 0;
};

// Error of packet i: its send time - (batch start + offset), microseconds.
// The batch start is read inside the call; the first packet (offset 0) leaves
// at once after it, so its send time stands for the start and the packet
// itself is left out. That reference is at most the start gap late (the first
// send time less a time read before the call), so an error here can read
// early by up to that gap, never late.
void addBatch(const Batch& batch, const std::vector<std::int64_t>& offsets, Pool* pool) {
    if (batch.sendTimes.empty() || batch.sendTimes[0] < 0) fail("the first packet of a batch failed to send");
    const std::int64_t start = batch.sendTimes[0];
    pool->startGaps.push_back(static_cast<double>(start - batch.before));
    pool->cpuMicros += batch.used.cpuMicros;
    pool->preempted += batch.used.preempted;
    pool->packets += batch.sendTimes.size();
    for (std::size_t i = 1; i < batch.sendTimes.size(); ++i) {
        if (batch.sendTimes[i] < 0) {
            ++pool->failedSends;
            continue;
        }
        double error = static_cast<double>(batch.sendTimes[i] - (start + offsets[i] * 1000));
        pool->errors.push_back(error);
        (offsets[i] == offsets[i - 1] ? pool->repeatErrors : pool->newOffsetErrors).push_back(error);
    }
}

struct Pattern {
    const char* name;
    std::vector<std::int64_t> offsets;
    bool hasRepeats;
};

std::vector<Pattern> patterns() {
    std::vector<Pattern> all;
    Pattern even{"1 ms steps", {}, false};
    for (int i = 0; i < 200; ++i) even.offsets.push_back(i);
    all.push_back(even);

    // Offsets are whole milliseconds, so uneven steps are 1..7 ms; a fixed
    // sequence (a plain linear congruential generator) so that every run
    // sends the same schedule.
    Pattern uneven{"uneven steps 1-7 ms", {0}, false};
    std::uint32_t state = 12345;
    for (int i = 1; i < 200; ++i) {
        state = state * 1103515245u + 12345u;
        uneven.offsets.push_back(uneven.offsets.back() + 1 + (state >> 16) % 7);
    }
    all.push_back(uneven);

    Pattern repeated{"4 per offset, 1 ms steps", {}, true};
    for (int i = 0; i < 50; ++i) {
        for (int k = 0; k < 4; ++k) repeated.offsets.push_back(i);
    }
    all.push_back(repeated);
    return all;
}

// Early beyond the clock's own step: the microsecond clock reads a moment up
// to 1 us after it.
constexpr double kClockStepMicros = 1;
constexpr double kMedianGoalMicros = 60;
constexpr double kP99GoalMicros = 300;
constexpr double kBusyP99GoalMicros = 50;

std::size_t countBelow(const std::vector<double>& values, double limit) {
    return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return v < limit; }));
}

// cpu/pkt and preempted are of whole batches; a row of part of a batch passes no pool.
void printRow(const char* pattern, const char* algorithm, const std::vector<double>& errors, const Pool* pool) {
    bench::Summary s = bench::summarize(errors);
    double share = errors.empty() ? 0 : 100.0 * static_cast<double>(countBelow(errors, 0)) / static_cast<double>(errors.size());
    std::size_t late = errors.size() - countBelow(errors, kP99GoalMicros + 1);
    std::string cpu, preempted;
    if (pool != nullptr && pool->packets > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", pool->cpuMicros / static_cast<double>(pool->packets));
        cpu = text;
        preempted = std::to_string(pool->preempted);
    }
    std::printf("  %-26s %-10s %5zu %7.0f %7.0f %7.0f %7.0f %6.1f%% %7zu %7zu %7s %9s\n", pattern, algorithm, s.count,
                s.min, s.median, s.p99, s.max, share, countBelow(errors, -kClockStepMicros), late, cpu.c_str(),
                preempted.c_str());
}

void printRule() { std::printf("%s\n", std::string(113, '-').c_str()); }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
    int rounds = kDefaultRounds;
    bool busy = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0) {
            busy = true;
            continue;
        }
        rounds = std::atoi(argv[i]);
        if (rounds < 1 || rounds > 1000) fail("rounds must be 1..1000");
    }
    std::string error;
    if (!tarvonio::testing::enterPrivateNetworkNamespace(&error)) {
        std::fprintf(stderr,
                     "schedule_bench: cannot enter a private network namespace (%s).\n"
                     "It needs root, as the raw sockets it measures do.\n",
                     error.c_str());
        return 2;
    }
    bench::LoadMeter load;
    Sender sender;
    int refusal = 0;
    {
        tarvonio::RealtimeScope probe;
        refusal = probe.raised() ? 0 : (probe.refusal() != 0 ? probe.refusal() : -1);
    }
    std::unique_ptr<BusyLoops> loops;
    if (busy) loops = std::make_unique<BusyLoops>();
    const std::vector<Pattern> all = patterns();
    enum Algorithm { kNew, kNoRealtime, kOriginal, kSleepOnly, kAlgorithms };
    const char* const algorithmNames[kAlgorithms] = {"new", "new rt=off", "original", "sleep"};
    auto sendBatch = [&](int algorithm, const std::vector<std::int64_t>& offsets) {
        switch (algorithm) {
            case kNew: return sender.sendScheduled(offsets);
            case kNoRealtime: {
                RealtimeOff off;
                return sender.sendScheduled(offsets);
            }
            case kOriginal: return sender.sendWithMillisecondSleeps(offsets);
            default: return sender.sendWithAbsoluteSleeps(offsets);
        }
    };

    // The clock's first use prints a line, and the first sends warm the path.
    for (int algorithm = 0; algorithm < kAlgorithms; ++algorithm) sendBatch(algorithm, {0, 1, 1, 2});

    std::vector<std::vector<Pool>> pools(kAlgorithms, std::vector<Pool>(all.size()));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t p = 0; p < all.size(); ++p) {
            // The order turns each round, so none always runs first.
            for (int k = 0; k < kAlgorithms; ++k) {
                int algorithm = (round + k) % kAlgorithms;
                addBatch(sendBatch(algorithm, all[p].offsets), all[p].offsets, &pools[algorithm][p]);
            }
        }
    }

    std::printf("\nschedule_bench: private network namespace with only lo; %d-byte echo requests to 127.0.0.1 through\n"
                "RawNetworkStack's raw socket (stamp at byte %d, checksums refreshed), %d batches of each kind and\n"
                "algorithm, taking turns.\n",
                kPacketLength, kStampOffset, rounds);
    std::printf("%s; real-time priority for a batch: %s\n",
                busy ? "two threads spin at ordinary priority, one pinned to each of the first two CPUs"
                     : "no load of the bench's own",
                refusal == 0 ? "granted" : "refused by the system");
    std::printf("  new:        RawNetworkStack::sendScheduled as by default (real-time priority where granted;\n"
                "              sleep to %lld us before the time then, %lld us otherwise, then spin on the clock)\n"
                "  new rt=off: the same with -Dtarvonio.realtime=false: the thread's own priority\n"
                "  original:   the wait to each new offset cut to whole ms, slept with sleepMillis; same send call\n"
                "  sleep:      the machine's floor, not a candidate: one absolute clock_nanosleep to each time, no\n"
                "              spin, at the thread's own priority; its lateness is how late a sleeping thread\n"
                "              gets the CPU back here and now\n",
                static_cast<long long>(tarvonio::kRealtimeSleepOvershootMicros),
                static_cast<long long>(tarvonio::kSleepOvershootMicros));
    std::printf("error = send time - (batch start + offset), microseconds; the send time is the one sendPacket\n"
                "returns, read just before sendto. Batch start: the first packet's send time (see the note below).\n");
    printRule();
    std::printf("  %-26s %-10s %5s %7s %7s %7s %7s %7s %7s %7s %7s %9s\n", "schedule", "algorithm", "pkts", "min",
                "median", "p99", "max", "err<0", "<-1 us", ">300 us", "cpu/pkt", "preempted");
    printRule();
    for (std::size_t p = 0; p < all.size(); ++p) {
        for (int algorithm = 0; algorithm < kAlgorithms; ++algorithm) {
            printRow(algorithm == 0 ? all[p].name : "", algorithmNames[algorithm], pools[algorithm][p].errors,
                     &pools[algorithm][p]);
        }
        if (all[p].hasRepeats) {
            for (int algorithm = 0; algorithm < kAlgorithms; ++algorithm) {
                printRow(algorithm == 0 ? "  first of its offset" : "", algorithmNames[algorithm],
                         pools[algorithm][p].newOffsetErrors, nullptr);
            }
            for (int algorithm = 0; algorithm < kAlgorithms; ++algorithm) {
                printRow(algorithm == 0 ? "  repeats (back to back)" : "", algorithmNames[algorithm],
                         pools[algorithm][p].repeatErrors, nullptr);
            }
        }
    }
    printRule();
    std::printf("  err<0: share of packets with error < 0. <-1 us: packets early beyond the clock's 1 us step.\n"
                "  >300 us: packets later than 300 us. cpu/pkt: CPU time of the sending thread per packet, us (the\n"
                "  spin's cost). preempted: times the scheduler took the CPU from the sending thread while it could\n"
                "  run (involuntary context switches), summed over the batches.\n");
    std::vector<double> gaps;
    std::int64_t failed = 0;
    for (const std::vector<Pool>& ofAlgorithm : pools) {
        for (const Pool& pool : ofAlgorithm) {
            gaps.insert(gaps.end(), pool.startGaps.begin(), pool.startGaps.end());
            failed += pool.failedSends;
        }
    }
    bench::Summary gap = bench::summarize(gaps);
    std::printf("  start gap (first send time - time read just before the batch): median %.0f us, max %.0f us. The\n"
                "  true start lies in that gap, so an error above may read early by up to it, never late.\n",
                gap.median, gap.max);
    if (failed > 0) std::printf("  %lld sends failed and are left out.\n", static_cast<long long>(failed));

    // On a loaded host the goal is the real-time batch's: none early, p99 <= 50 us.
    const double p99Goal = busy ? kBusyP99GoalMicros : kP99GoalMicros;
    std::printf("\ngoals for the new batch send%s: no packet early beyond the clock's step, median <= %.0f us, p99 <= %.0f us\n",
                busy ? " on the loaded host" : "", kMedianGoalMicros, p99Goal);
    bool allMet = true;
    for (int algorithm : {kNew, kNoRealtime}) {
        for (std::size_t p = 0; p < all.size(); ++p) {
            const std::vector<double>& errors = pools[algorithm][p].errors;
            bench::Summary s = bench::summarize(errors);
            std::size_t early = countBelow(errors, -kClockStepMicros);
            bool medianMet = s.median <= kMedianGoalMicros;
            bool p99Met = s.p99 <= p99Goal;
            // rt=off is shown beside it, not judged.
            if (algorithm == kNew) allMet = allMet && early == 0 && medianMet && p99Met;
            std::printf("  %-10s %-26s never early: %-8s (%zu early)   median: %-8s (%.0f us)   p99: %-8s (%.0f us)\n",
                        algorithmNames[algorithm], all[p].name, verdict(early == 0), early, verdict(medianMet),
                        s.median, verdict(p99Met), s.p99);
        }
    }
    std::printf("  all goals: %s\n\n", verdict(allMet));
    load.print();
    return 0;
}
