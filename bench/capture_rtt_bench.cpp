// How far the library's round trips lie from those a packet capture on the
// sending interface shows (the capture is the truth: the kernel stamps each
// request as it leaves and each reply as it arrives), over a veth pair between
// two namespaces of this program's own, with both cores kept busy. Per probe,
// matched by identifier and sequence: |library rtt - capture rtt| with the
// round trip taken from the send stamp in the packet (before) and from the
// kernel's transmit time (after), and ping's figure from the same run beside
// them. Needs root and tcpdump. Nothing leaves the two namespaces.
//
//   capture_rtt_bench [probes [interval_ms [runs [busy]]]]   (default 300 5 1 2)
//   capture_rtt_bench flood [count]                          (default 1000000)
// The second sends count unanswered packets back to back in one batch and
// tells how many transmit times came, whether any was misplaced, and the
// memory the batch took.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_rtt_library.h"
#include "packet/checksum.h"

namespace {

constexpr const char* kNearAddress = "198.51.100.1";
constexpr const char* kFarAddress = "198.51.100.2";
// Tells the library's probes from ping's in the capture, where both run at the same time.
constexpr std::uint16_t kLibraryIdentifier = 0x7331;
constexpr int kPacketLength = 84;  // ping's default: 56 bytes of data
// The 20-byte IP header and the 8-byte ICMP header come before the stamp.
constexpr int kStampOffset = 28;

// Shared with removeNamespaces(); an empty name means there is nothing of that kind to remove.
std::string nearNs, farNs, capturePath;

int run(const std::string& command) { return std::system(command.c_str()); }

// Called at the normal end and from fail(). Deleting the namespaces takes the veth pair with them.
void removeNamespaces() {
    if (!nearNs.empty()) run("ip netns delete " + nearNs + " 2>/dev/null");
    if (!farNs.empty()) run("ip netns delete " + farNs + " 2>/dev/null");
    if (!capturePath.empty()) std::remove(capturePath.c_str());
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "capture_rtt_bench: %s\n", what.c_str());
    removeNamespaces();
    std::exit(1);
}

void makeVethPair() {
    const std::string pid = std::to_string(::getpid());
    // The names are set before any command runs, so that fail() can remove a half-made setup. The
    // process id keeps two runs at the same time apart.
    nearNs = "tvc-near-" + pid;
    farNs = "tvc-far-" + pid;
    // Joined by &&, so the first step that fails ends the chain and its status reaches the check
    // below.
    const std::string steps =
        "ip netns add " + nearNs + " && ip netns add " + farNs + " && ip link add tvc0 netns " + nearNs +
        " type veth peer name tvc1 netns " + farNs + " && ip -n " + nearNs + " addr add " + kNearAddress +
        "/24 dev tvc0 && ip -n " + farNs + " addr add " + kFarAddress + "/24 dev tvc1 && ip -n " + nearNs +
        " link set lo up && ip -n " + farNs + " link set lo up && ip -n " + nearNs + " link set tvc0 up && ip -n " +
        farNs + " link set tvc1 up && ip netns exec " + nearNs + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1" +
        " && ip netns exec " + farNs + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1";
    if (run(steps) != 0) fail("cannot make the namespaces and the veth pair (root?)");
}

// Starts a program with both its output streams in a file and returns at once; the caller must
// wait for the child. If the program cannot be started the child exits with 127, without running
// the parent's exit handlers.
pid_t spawn(const std::vector<std::string>& arguments, const char* output) {
    pid_t child = ::fork();
    if (child == 0) {
        int sink = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (sink >= 0) {
            ::dup2(sink, 1);
            ::dup2(sink, 2);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Forks processes that spin without end, to load the processors while the probes run. The caller
// has to kill and reap them.
std::vector<pid_t> busyLoops(int count) {
    std::vector<pid_t> loops;
    for (int i = 0; i < count; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            // volatile keeps the compiler from removing a loop that has no other effect.
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        loops.push_back(child);
    }
    return loops;
}

// Builds a whole IPv4 packet with an ICMP echo request, so that the reply comes back with the same
// identifier, sequence and data.
std::vector<unsigned char> probe(std::uint16_t sequence) {
    std::vector<unsigned char> packet(kPacketLength, 0);
    // Version 4 and a header of five 32-bit words, 20 bytes, which fixes the offsets used below.
    packet[0] = 0x45;
    packet[2] = 0;
    // The total length of 84 fits into the low byte, so the high byte stays 0.
    packet[3] = kPacketLength;
    packet[8] = 64;
    packet[9] = 1;
    // The same addresses as kNearAddress and kFarAddress, in bytes; they must be changed together.
    unsigned near[4] = {198, 51, 100, 1};
    unsigned far[4] = {198, 51, 100, 2};
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = static_cast<unsigned char>(near[i]);
        packet[16 + i] = static_cast<unsigned char>(far[i]);
    }
    packet[20] = 8;
    packet[24] = kLibraryIdentifier >> 8;
    packet[25] = kLibraryIdentifier & 0xFF;
    packet[26] = static_cast<unsigned char>(sequence >> 8);
    packet[27] = static_cast<unsigned char>(sequence);
    // Starts at 32: the four bytes from kStampOffset stay zero as room for the stamp.
    for (int i = kStampOffset + 4; i < kPacketLength; ++i) packet[i] = static_cast<unsigned char>(i);
    // Comes last, since the checksums cover the bytes written above.
    tarvonio::fillChecksums(packet.data(), kPacketLength);
    return packet;
}

// Per (identifier, sequence): the capture's request and reply times, ns.
using CaptureTimes = std::map<std::pair<int, int>, std::pair<std::int64_t, std::int64_t>>;

// Walks the pcap file record by record and keeps the first request and the first reply time of
// each ICMP echo. A file that is too short or of another format ends the program.
CaptureTimes readCapture(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    CaptureTimes times;
    auto word = [&](std::size_t at) {
        // Read as little-endian, the order in which a little-endian machine writes its captures.
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    // The file header takes 24 bytes and begins with the magic number, which tells nanosecond from
    // microsecond stamps.
    if (bytes.size() < 24 || word(0) != 0xa1b23c4d) fail("the capture is not a nanosecond pcap file");
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        // A record header holds seconds, nanoseconds, captured length and original length, four
        // bytes each; the third is the one that leads to the next record.
        const std::int64_t when = static_cast<std::int64_t>(word(at)) * 1000000000 + word(at + 4);
        const std::uint32_t length = word(at + 8);
        const std::size_t frame = at + 16;
        // Moved on before the checks, so that each `continue` below goes to the next record. A
        // record cut off at the end of the file puts `at` past the size, which ends the loop.
        at = frame + length;
        if (at > bytes.size() || length < 14 + 28) continue;
        const unsigned char* f = bytes.data() + frame;
        // Lets through IPv4 (EtherType 0x0800) carrying ICMP (protocol 1).
        if (f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 1) continue;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. With IP options the
        // header is longer, hence the second length check below.
        const unsigned char* icmp = f + 14 + (f[14] & 0x0F) * 4;
        if (icmp + 8 > f + length) continue;
        const std::pair<int, int> key{icmp[4] << 8 | icmp[5], icmp[6] << 8 | icmp[7]};
        // Zero stands for "not seen yet", so a repeated packet does not replace the first time. An
        // entry may be left with just one of its two times, which main() must check for.
        if (icmp[0] == 8 && times[key].first == 0) times[key].first = when;
        if (icmp[0] == 0 && times[key].second == 0) times[key].second = when;
    }
    return times;
}

// ping's own round trips, by sequence, in microseconds.
std::map<int, double> readPing(const std::string& path) {
    std::ifstream file(path);
    std::map<int, double> trips;
    std::string line;
    while (std::getline(file, line)) {
        auto seq = line.find("icmp_seq=");
        auto time = line.find("time=");
        // Skips lines without both fields, such as the heading and the summary.
        if (seq == std::string::npos || time == std::string::npos) continue;
        // The 9 and 5 skip the labels themselves. A line with "icmp_seq=7 ttl=64 time=0.051 ms"
        // sets trips[7] to 51 microseconds.
        trips[std::atoi(line.c_str() + seq + 9)] = std::atof(line.c_str() + time + 5) * 1000.0;
    }
    return trips;
}

struct Spread {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;
};

// Takes its values by copy, as it sorts them. An empty list gives a spread of zeros.
Spread spreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.count = values.size();
    // With an even count this is the lower of the two middle values.
    spread.median = values[(values.size() - 1) / 2];
    // The rank is 99% of the count rounded up: 300 values give (29700 + 99) / 100 = 297, so index
    // 296. A single value gives rank 1, index 0.
    spread.p99 = values[std::max<std::size_t>((99 * values.size() + 99) / 100, 1) - 1];
    spread.max = values.back();
    return spread;
}

void print(const char* what, const Spread& spread, std::size_t unmatched) {
    std::printf("  %-34s n=%4zu  median %7.2f us  p99 %8.2f us  max %8.2f us  unmatched %zu\n", what, spread.count,
                spread.median, spread.p99, spread.max, unmatched);
}

int flood(std::size_t count) {
    makeVethPair();
    std::vector<unsigned char> packet = probe(0);
    packet[20] = 0;  // an echo reply nobody asked for: the peer says nothing
    // The type byte has changed, so the checksums that probe() filled in no longer fit.
    tarvonio::fillChecksums(packet.data(), kPacketLength);
    bench::FloodRun result;
    // setns moves just the calling thread, so the work gets a thread of its own and the main
    // thread stays in the namespace it started in.
    std::thread sender([&] {
        int ns = ::open(("/run/netns/" + nearNs).c_str(), O_RDONLY);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail("cannot enter the near namespace");
        ::close(ns);
        result = bench::runFlood(kNearAddress, packet, count);
    });
    // The result may be read and the namespaces removed once the thread has ended.
    sender.join();
    removeNamespaces();
    std::printf("flood: %zu packets in %.2f s, transmit times told %zu (%.3f%%), misplaced %zu, peak memory +%ld kB"
                " beyond the batch's own arrays\n",
                count, result.seconds, result.told, 100.0 * static_cast<double>(result.told) / static_cast<double>(count),
                result.misplaced, result.peakGrowthKilobytes);
    // A misplaced transmit time makes the exit status 1; times that did not come do not.
    return result.misplaced == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "flood") == 0) {
        return flood(argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1000000);
    }
    const int probes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int intervalMillis = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    const int busy = argc > 4 ? std::atoi(argv[4]) : 2;
    // The upper limit comes from the 16-bit sequence field: ping counts from 1 and would pass
    // 65535 with more probes.
    if (probes < 1 || probes > 65535 || intervalMillis < 2 || runs < 1) {
        std::fprintf(stderr, "usage: capture_rtt_bench [probes [interval_ms (2..) [runs [busy]]]]\n");
        return 2;
    }
    // Checked before any namespace exists, so returning here leaves nothing to clean up.
    if (run("command -v tcpdump >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "capture_rtt_bench: tcpdump is missing: apt-get install tcpdump\n");
        return 2;
    }
    makeVethPair();
    for (int round = 1; round <= runs; ++round) {
        capturePath = "/tmp/capture_rtt_bench." + std::to_string(::getpid()) + ".pcap";
        const std::string tcpdumpLog = capturePath + ".log";
        const std::string pingLog = capturePath + ".ping";
        std::remove(capturePath.c_str());
        // Nanosecond stamps are needed for readCapture() to accept the file. -U writes each packet
        // out as it is captured, and -B asks for a large kernel buffer, so that a busy machine
        // loses fewer packets.
        pid_t tcpdump = spawn({"ip", "netns", "exec", nearNs, "tcpdump", "-i", "tvc0", "-n", "-U",
                               "--time-stamp-precision=nano", "-B", "65536", "-w", capturePath, "icmp"},
                              tcpdumpLog.c_str());
        // Started once it has written its file header and said it listens.
        for (int wait = 0; wait < 100; ++wait) {
            // The log is read afresh on each pass, up to 100 times 50 ms apart; after about 5 s
            // the run goes on regardless.
            std::ifstream log(tcpdumpLog);
            std::stringstream text;
            text << log.rdbuf();
            if (text.str().find("listening") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<pid_t> loops = busyLoops(busy);
        char interval[32];
        // ping takes its interval in seconds: 5 ms becomes "0.005".
        std::snprintf(interval, sizeof interval, "%.3f", intervalMillis / 1000.0);
        // Runs beside the library's batch, so both meet the same load.
        pid_t ping = spawn({"ip", "netns", "exec", nearNs, "ping", "-n", "-i", interval, "-c",
                            std::to_string(probes), kFarAddress},
                           pingLog.c_str());

        std::vector<std::vector<unsigned char>> batch;
        // The sequence is also the index into the library's result arrays, starting at 0.
        for (int i = 0; i < probes; ++i) batch.push_back(probe(static_cast<std::uint16_t>(i)));
        bench::TransmitRun library;
        // Threads and sockets made from this thread after setns belong to the near namespace too,
        // which is what lets the library send there.
        std::thread sender([&] {
            int ns = ::open(("/run/netns/" + nearNs).c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail("cannot enter the near namespace");
            ::close(ns);
            library = bench::runTransmitBatch(kNearAddress, batch, kStampOffset, intervalMillis, 300);
        });
        sender.join();
        int status = 0;
        ::waitpid(ping, &status, 0);
        // All are killed before the first wait, so none goes on loading the machine meanwhile.
        for (pid_t loop : loops) ::kill(loop, SIGKILL);
        for (pid_t loop : loops) ::waitpid(loop, &status, 0);
        // Gives the last packets time to reach the capture. SIGINT then lets tcpdump finish its
        // file, which must be complete before it is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(tcpdump, SIGINT);
        ::waitpid(tcpdump, &status, 0);

        CaptureTimes capture = readCapture(capturePath);
        std::map<int, double> pingTrips = readPing(pingLog);
        std::vector<double> before, after, pingErrors, captureTrips, afterSigned;
        std::size_t beforeUnmatched = 0, afterUnmatched = 0, pingUnmatched = 0;
        for (int i = 0; i < probes; ++i) {
            auto found = capture.find({kLibraryIdentifier, i});
            // A probe counts as captured if both its request and its reply were seen.
            const bool captured = found != capture.end() && found->second.first != 0 && found->second.second != 0;
            // The capture is in nanoseconds, the library's times in microseconds.
            const double truth = captured ? (found->second.second - found->second.first) / 1000.0 : 0;
            if (captured) captureTrips.push_back(truth);
            const std::int64_t arrival = library.arrivals[static_cast<std::size_t>(i)];
            const std::int64_t stamp = library.stamps[static_cast<std::size_t>(i)];
            const std::int64_t transmit = library.transmitTimes[static_cast<std::size_t>(i)];
            if (captured && arrival >= 0 && stamp >= 0) {
                // For example arrival 1250, stamp 1100 and a captured trip of 140 us give |150 -
                // 140| = 10.
                before.push_back(std::fabs(static_cast<double>(arrival - stamp) - truth));
            } else {
                ++beforeUnmatched;
            }
            if (captured && arrival >= 0 && transmit >= 0) {
                after.push_back(std::fabs(static_cast<double>(arrival - transmit) - truth));
                // The sign is kept here, as a constant offset to one side would not show in the
                // absolute values.
                afterSigned.push_back(static_cast<double>(arrival - transmit) - truth);
            } else {
                ++afterUnmatched;
            }
        }
        // ping's identifier is its own: the capture's other one.
        int pingIdentifier = -1;
        for (const auto& [key, times] : capture) {
            // Relies on ping being the only other sender of echoes in the capture. If there is
            // none, -1 matches no key and each ping probe counts as unmatched.
            if (key.first != kLibraryIdentifier) pingIdentifier = key.first;
        }
        // ping numbers its requests from 1, the library's probes from 0.
        for (int seq = 1; seq <= probes; ++seq) {
            auto found = capture.find({pingIdentifier, seq});
            auto trip = pingTrips.find(seq);
            if (found == capture.end() || found->second.first == 0 || found->second.second == 0 ||
                trip == pingTrips.end()) {
                ++pingUnmatched;
                continue;
            }
            pingErrors.push_back(std::fabs(trip->second - (found->second.second - found->second.first) / 1000.0));
        }
        std::printf("run %d: %d probes %d ms apart, %d busy loops, transmit times %s\n", round, probes,
                    intervalMillis, busy, library.transmitTimesTold ? "told" : "NOT told");
        Spread truth = spreadOf(captureTrips);
        std::printf("  capture round trip                  n=%4zu  median %7.2f us  p99 %8.2f us\n", truth.count,
                    truth.median, truth.p99);
        print("|stamp rtt - capture| (before)", spreadOf(before), beforeUnmatched);
        print("|kernel tx rtt - capture| (after)", spreadOf(after), afterUnmatched);
        print("|ping rtt - capture|", spreadOf(pingErrors), pingUnmatched);
        std::printf("  kernel tx rtt - capture, signed: median %.2f us (the capture's tap sees a request before the"
                    " driver gets it)\n", spreadOf(afterSigned).median);
        std::fflush(stdout);
        std::remove(tcpdumpLog.c_str());
        std::remove(pingLog.c_str());
        std::remove(capturePath.c_str());
    }
    removeNamespaces();
    return 0;
}
