// How far the library's round trips lie from the truth of packet captures,
// over a veth pair between two namespaces of this program's own, with both
// cores kept busy, IPv4 and IPv6 in one batch: a capture on the far end's veth
// tells when each request left this host (a veth hands a packet to its peer
// within the sender's transmit call), one on this side when the reply arrived.
// Per probe, matched by family, identifier and sequence: |library rtt - truth|
// with the round trip taken from the send stamp in the packet (before) and
// from the kernel's transmit time (after), and ping's and ping -6's figures
// from the same run beside them; and the old truth of one capture on this
// side, whose tap sees a request a microsecond or two before the driver gets
// it. Needs root and tcpdump. Nothing leaves the two namespaces.
//
//   capture_rtt_bench [probes [interval_ms [runs [busy]]]]   (default 300 5 1 2)
//   capture_rtt_bench unprivileged [probes [interval_ms [runs [busy]]]]
//   capture_rtt_bench flood [count]                          (default 1000000)
// unprivileged runs the library's stack without privilege as uid 65534 (its
// thread alone gives up root) and ping as that uid, with the near namespace's
// net.ipv4.ping_group_range letting every group in; the goal there is a
// median |kernel tx rtt - truth| of 2 us at most.
// The second sends count unanswered packets back to back in one batch and
// tells how many transmit times came, whether any was misplaced, and the
// memory the batch took.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <tuple>
#include <utility>
#include <vector>

#include "capture_rtt_library.h"
#include "packet/checksum.h"

namespace {

constexpr const char* kNearAddress = "198.51.100.1";
constexpr const char* kFarAddress = "198.51.100.2";
constexpr const char* kNearAddress6 = "2001:db8:64::1";
constexpr const char* kFarAddress6 = "2001:db8:64::2";
constexpr const char* kNearMac = "02:00:00:00:64:01";
constexpr const char* kFarMac = "02:00:00:00:64:02";
constexpr std::uint16_t kLibraryIdentifier = 0x7331;
constexpr int kPacketLength = 84;   // ping's default: 56 bytes of data
constexpr int kPacketLength6 = 104;  // the same behind an IPv6 header
// Where the ICMP data begins: 20 + 8 bytes in for IPv4, 40 + 8 for IPv6. The probes leave the
// first four bytes there for the send stamp.
constexpr int kStampOffset = 28;
constexpr int kStampOffset6 = 48;
// Serves as group id too. The setpriv arguments for ping spell the same number out as text, so the
// two have to change together.
constexpr int kPlainUid = 65534;

// Read by removeNamespaces, which skips the empty ones. They are set before the thing they name is
// created, so a failure halfway still gets cleaned up.
std::string nearNs, farNs, capturePath, farCapturePath;

int run(const std::string& command) { return std::system(command.c_str()); }

// Deleting a namespace takes its end of the veth pair along, and with it the peer. Errors are
// silenced because fail() may come here before a namespace exists.
void removeNamespaces() {
    if (!nearNs.empty()) run("ip netns delete " + nearNs + " 2>/dev/null");
    if (!farNs.empty()) run("ip netns delete " + farNs + " 2>/dev/null");
    if (!capturePath.empty()) std::remove(capturePath.c_str());
    if (!farCapturePath.empty()) std::remove(farCapturePath.c_str());
}

// std::exit does not unwind the callers' locals, so the clean-up is called by hand. The sender
// threads use this too.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "capture_rtt_bench: %s\n", what.c_str());
    removeNamespaces();
    std::exit(1);
}

// Both families on the pair, neighbours fixed both ways (no ARP, no
// neighbour discovery), IPv6 addresses without duplicate address detection.
void makeVethPair() {
    const std::string pid = std::to_string(::getpid());
    nearNs = "tvc-near-" + pid;
    farNs = "tvc-far-" + pid;
    const std::string near = "ip -n " + nearNs + " ";
    const std::string far = "ip -n " + farNs + " ";
    const std::string steps =
        "ip netns add " + nearNs + " && ip netns add " + farNs + " && ip link add tvc0 netns " + nearNs + " address " +
        kNearMac + " type veth peer name tvc1 netns " + farNs + " address " + kFarMac + " && " + near +
        "addr add " + kNearAddress + "/24 dev tvc0 && " + far + "addr add " + kFarAddress + "/24 dev tvc1 && " + near +
        "addr add " + kNearAddress6 + "/64 dev tvc0 nodad && " + far + "addr add " + kFarAddress6 +
        "/64 dev tvc1 nodad && " + near + "link set lo up && " + far + "link set lo up && " + near +
        "link set tvc0 up && " + far + "link set tvc1 up && " + near + "neigh replace " + kFarAddress + " lladdr " +
        kFarMac + " dev tvc0 nud permanent && " + far + "neigh replace " + kNearAddress + " lladdr " + kNearMac +
        " dev tvc1 nud permanent && " + near + "-6 neigh replace " + kFarAddress6 + " lladdr " + kFarMac +
        " dev tvc0 nud permanent && " + far + "-6 neigh replace " + kNearAddress6 + " lladdr " + kNearMac +
        " dev tvc1 nud permanent";
    if (run(steps) != 0) fail("cannot make the namespaces and the veth pair (root?)");
}

// Starts a program with stdout and stderr both sent to the output file and returns at once; the
// caller has to wait for the child. A program that cannot be executed shows only as exit status
// 127.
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
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Forks processes that each spin to keep a core busy. They never return, so main has to kill and
// reap the pids handed back.
std::vector<pid_t> busyLoops(int count) {
    std::vector<pid_t> loops;
    for (int i = 0; i < count; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        loops.push_back(child);
    }
    return loops;
}

// An ICMPv6 echo request of ping's default size, checksum filled.
std::vector<unsigned char> probe6(std::uint16_t sequence) {
    std::vector<unsigned char> packet(kPacketLength6, 0);
    packet[0] = 0x60;
    packet[4] = 0;
    packet[5] = kPacketLength6 - 40;
    packet[6] = 58;
    packet[7] = 64;
    const unsigned char near[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
        packet[8 + i] = near[i];
        packet[24 + i] = near[i];
    }
    packet[39] = 2;
    packet[40] = 128;
    packet[44] = kLibraryIdentifier >> 8;
    packet[45] = kLibraryIdentifier & 0xFF;
    packet[46] = static_cast<unsigned char>(sequence >> 8);
    packet[47] = static_cast<unsigned char>(sequence);
    // Filling starts behind the four stamp bytes. The checksum covers this data, so it has to be
    // filled last.
    for (int i = kStampOffset6 + 4; i < kPacketLength6; ++i) packet[i] = static_cast<unsigned char>(i);
    tarvonio::fillChecksums(packet.data(), kPacketLength6);
    return packet;
}

// The IPv4 counterpart of probe6, with the same identifier so that both families are matched
// alike. Sequence 300 is stored high byte first, as 1 and 44.
std::vector<unsigned char> probe(std::uint16_t sequence) {
    std::vector<unsigned char> packet(kPacketLength, 0);
    packet[0] = 0x45;
    packet[2] = 0;
    packet[3] = kPacketLength;
    packet[8] = 64;
    packet[9] = 1;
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
    for (int i = kStampOffset + 4; i < kPacketLength; ++i) packet[i] = static_cast<unsigned char>(i);
    tarvonio::fillChecksums(packet.data(), kPacketLength);
    return packet;
}

// Per (family, identifier, sequence), family 4 or 6: the capture's request
// and reply times, ns.
using CaptureKey = std::tuple<int, int, int>;
using CaptureTimes = std::map<CaptureKey, std::pair<std::int64_t, std::int64_t>>;

// Walks the pcap records and notes when each echo request and reply first went past. A time of 0
// stands for not seen, so an entry may hold only one of the two. Anything other than ICMP echo
// over IPv4 or IPv6 is passed over.
CaptureTimes readCapture(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    CaptureTimes times;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    // The file header is 24 bytes. A capture with microsecond stamps or in the other byte order
    // carries another first word and is refused, as its times would be misread.
    if (bytes.size() < 24 || word(0) != 0xa1b23c4d) fail("the capture is not a nanosecond pcap file");
    // Each record has a 16-byte header: seconds, nanoseconds, the captured length and the original
    // length.
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        const std::int64_t when = static_cast<std::int64_t>(word(at)) * 1000000000 + word(at + 4);
        const std::uint32_t length = word(at + 8);
        const std::size_t frame = at + 16;
        // Moved on before any check, so that every continue below lands on the next record. A
        // record cut off at the end of the file puts at past the end and ends the loop.
        at = frame + length;
        // 42 bytes are the least that hold Ethernet, IPv4 and ICMP echo headers (14 + 20 + 8),
        // which makes the fixed offsets below readable.
        if (at > bytes.size() || length < 14 + 28) continue;
        const unsigned char* f = bytes.data() + frame;
        int family = 0;
        const unsigned char* icmp = nullptr;
        if (f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 1) {
            family = 4;
            icmp = f + 14 + (f[14] & 0x0F) * 4;
        } else if (f[12] == 0x86 && f[13] == 0xDD && length >= 14 + 48 && f[14 + 6] == 58) {
            family = 6;
            icmp = f + 14 + 40;
        } else {
            continue;
        }
        // IPv4 options push ICMP back: a 24-byte header in a 42-byte frame would leave only four
        // bytes of it.
        if (icmp + 8 > f + length) continue;
        const CaptureKey key{family, icmp[4] << 8 | icmp[5], icmp[6] << 8 | icmp[7]};
        const bool request = icmp[0] == (family == 4 ? 8 : 128);
        const bool reply = icmp[0] == (family == 4 ? 0 : 129);
        // The first sighting wins, so a duplicate cannot move a time. Other ICMP types reach here
        // too but match neither test and add no entry.
        if (request && times[key].first == 0) times[key].first = when;
        if (reply && times[key].second == 0) times[key].second = when;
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
        if (seq == std::string::npos || time == std::string::npos) continue;
        // Skips the 9 characters of icmp_seq= and the 5 of time=. ping prints milliseconds, so
        // 0.045 becomes 45 us.
        trips[std::atoi(line.c_str() + seq + 9)] = std::atof(line.c_str() + time + 5) * 1000.0;
    }
    return trips;
}

// All zero when there were no samples, so count has to be looked at before the other figures mean
// anything.
struct Spread {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;
};

// Takes a copy because sorting would otherwise break the caller's order. For an even count the
// median is the lower middle: of 4 values, index 1.
Spread spreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.count = values.size();
    spread.median = values[(values.size() - 1) / 2];
    // Nearest rank, rounded up: 300 values give (29700 + 99) / 100 = 297, index 296, so three lie
    // above it; a single value gives index 0.
    spread.p99 = values[std::max<std::size_t>((99 * values.size() + 99) / 100, 1) - 1];
    spread.max = values.back();
    return spread;
}

void print(const char* what, const Spread& spread, std::size_t unmatched) {
    std::printf("  %-34s n=%4zu  median %7.2f us  p99 %8.2f us  max %8.2f us  unmatched %zu\n", what, spread.count,
                spread.median, spread.p99, spread.max, unmatched);
}

// Measures the transmit times of one large batch that gets no answer. The exit status depends on
// misplaced times only; missing ones are just printed.
int flood(std::size_t count) {
    makeVethPair();
    std::vector<unsigned char> packet = probe(0);
    packet[20] = 0;  // an echo reply nobody asked for: the peer says nothing
    tarvonio::fillChecksums(packet.data(), kPacketLength);
    bench::FloodRun result;
    // setns moves only the calling thread, so the work gets a thread of its own and main stays in
    // the original namespace. result is written there and read after the join.
    std::thread sender([&] {
        int ns = ::open(("/run/netns/" + nearNs).c_str(), O_RDONLY);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail("cannot enter the near namespace");
        ::close(ns);
        result = bench::runFlood(kNearAddress, packet, count);
    });
    sender.join();
    removeNamespaces();
    std::printf("flood: %zu packets in %.2f s, transmit times told %zu (%.3f%%), misplaced %zu, peak memory +%ld kB"
                " beyond the batch's own arrays\n",
                count, result.seconds, result.told, 100.0 * static_cast<double>(result.told) / static_cast<double>(count),
                result.misplaced, result.peakGrowthKilobytes);
    return result.misplaced == 0 ? 0 : 1;
}

}  // namespace

// This thread alone as the plain uid: the raw system calls, not glibc's, which would change every thread.
void becomePlainUser() {
    // Groups and gid go first, because once the uid is given up the thread may no longer change
    // them. Saved ids are set as well, so there is no way back to root.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kPlainUid, kPlainUid, kPlainUid) != 0 ||
        ::syscall(SYS_setresuid, kPlainUid, kPlainUid, kPlainUid) != 0) {
        fail("cannot become uid 65534");
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "flood") == 0) {
        return flood(argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1000000);
    }
    const bool unprivileged = argc > 1 && std::strcmp(argv[1], "unprivileged") == 0;
    if (unprivileged) {
        --argc;
        ++argv;
    }
    const int probes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int intervalMillis = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    const int busy = argc > 4 ? std::atoi(argv[4]) : 2;
    // Sequence numbers have 16 bits and ping counts from 1, so 65535 is the most that stay
    // distinct. Text that is no number reads as 0 and ends here too, except for busy, where it
    // means no loops.
    if (probes < 1 || probes > 65535 || intervalMillis < 2 || runs < 1) {
        std::fprintf(stderr, "usage: capture_rtt_bench [probes [interval_ms (2..) [runs [busy]]]]\n");
        return 2;
    }
    if (run("command -v tcpdump >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "capture_rtt_bench: tcpdump is missing: apt-get install tcpdump\n");
        return 2;
    }
    makeVethPair();
    // This setting belongs to a network namespace, so the host's own stays as it was. It has to be
    // in place before ping or the unprivileged stack opens its sockets.
    if (unprivileged && run("ip netns exec " + nearNs + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'") != 0) {
        fail("cannot set net.ipv4.ping_group_range in the near namespace");
    }
    const char* families[2] = {"IPv4", "IPv6"};
    bool goalMet = true;
    for (int round = 1; round <= runs; ++round) {
        const std::string base = "/tmp/capture_rtt_bench." + std::to_string(::getpid());
        // This side's capture (the replies' arrival, and the old truth's requests), the far side's (the requests).
        const std::string nearPath = base + ".near.pcap";
        const std::string farPath = base + ".far.pcap";
        capturePath = nearPath;
        farCapturePath = farPath;
        std::vector<pid_t> tcpdumps;
        for (int side = 0; side < 2; ++side) {
            const std::string& path = side == 0 ? nearPath : farPath;
            const std::string log = path + ".log";
            std::remove(path.c_str());
            // tcpdump writes each packet out as it comes (-U) and gets a 65536 KiB kernel buffer
            // (-B), as the busy loops may keep it off the cores for a while.
            tcpdumps.push_back(spawn({"ip", "netns", "exec", side == 0 ? nearNs : farNs, "tcpdump", "-i",
                                      side == 0 ? "tvc0" : "tvc1", "-n", "-U", "--time-stamp-precision=nano", "-B",
                                      "65536", "-w", path, "icmp or icmp6"},
                                     log.c_str()));
            // Started once it has written its file header and said it listens.
            for (int wait = 0; wait < 100; ++wait) {
                // The log is opened afresh on each turn and read whole. After 100 turns, 5
                // seconds, the run goes on even without the word.
                std::ifstream said(log);
                std::stringstream text;
                text << said.rdbuf();
                if (text.str().find("listening") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Forked once the wait for the captures is over and before this round's sender thread
        // exists, so the children copy a single-threaded process.
        std::vector<pid_t> loops = busyLoops(busy);
        char interval[32];
        std::snprintf(interval, sizeof interval, "%.3f", intervalMillis / 1000.0);
        const std::string pingLogs[2] = {base + ".ping", base + ".ping6"};
        pid_t pings[2];
        for (int f = 0; f < 2; ++f) {
            std::vector<std::string> line = {"ip", "netns", "exec", nearNs};
            if (unprivileged) {
                // Entering the namespace needs root, so the privileges are dropped behind ip netns
                // exec, just before ping starts.
                for (const char* word : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) line.push_back(word);
            }
            for (const std::string& word : {std::string("ping"), std::string(f == 0 ? "-4" : "-6"), std::string("-n"),
                                            std::string("-i"), std::string(interval), std::string("-c"),
                                            std::to_string(probes), std::string(f == 0 ? kFarAddress : kFarAddress6)}) {
                line.push_back(word);
            }
            pings[f] = spawn(line, pingLogs[f].c_str());
        }

        // One batch of both families, taking turns: IPv4 probe i, then IPv6 probe i half an interval later.
        std::vector<std::vector<unsigned char>> batch;
        // Probe i of family f lands at 2 * i + f, which the evaluation below relies on. Sequences
        // start at 0.
        for (int i = 0; i < probes; ++i) {
            batch.push_back(probe(static_cast<std::uint16_t>(i)));
            batch.push_back(probe6(static_cast<std::uint16_t>(i)));
        }
        bench::TransmitRun library;
        std::thread sender([&] {
            // Must come before the stack opens, since a socket stays in the namespace it was
            // created in.
            int ns = ::open(("/run/netns/" + nearNs).c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail("cannot enter the near namespace");
            ::close(ns);
            if (unprivileged) {
                // After setns, which needs privilege, and before the stack opens, so that its
                // sockets are made as uid 65534. The main thread stays root and can still delete
                // the namespaces.
                becomePlainUser();
                // Half the interval in microseconds: 5 ms gives 2500 us between neighbours in the
                // batch and 5000 us between probes of one family. The 300 is the wait for late
                // replies, in milliseconds.
                library = bench::runUnprivilegedBatch({kNearAddress, kNearAddress6}, batch, intervalMillis * 500, 300);
            } else {
                library = bench::runTransmitBatch({kNearAddress, kNearAddress6}, batch, intervalMillis * 500, 300);
            }
        });
        sender.join();
        int status = 0;
        // The loops are killed only after both pings have ended, so ping and the library are
        // measured under the same load.
        for (pid_t ping : pings) ::waitpid(ping, &status, 0);
        for (pid_t loop : loops) ::kill(loop, SIGKILL);
        for (pid_t loop : loops) ::waitpid(loop, &status, 0);
        // Time for the last packets to reach the captures. SIGINT then lets tcpdump finish its
        // files, and the wait makes sure it has ended before readCapture opens them.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (pid_t tcpdump : tcpdumps) {
            ::kill(tcpdump, SIGINT);
            ::waitpid(tcpdump, &status, 0);
        }

        CaptureTimes nearSide = readCapture(nearPath);
        CaptureTimes farSide = readCapture(farPath);
        std::printf("run %d: %s stack%s, %d probes of each family %d ms apart (IPv6 half an interval after IPv4),"
                    " %d busy loops, transmit times %s\n", round, unprivileged ? "unprivileged" : "raw",
                    unprivileged ? " and ping as uid 65534" : "", probes, intervalMillis, busy,
                    library.transmitTimesTold ? "told" : "NOT told");
        for (int f = 0; f < 2; ++f) {
            const int family = f == 0 ? 4 : 6;
            std::vector<double> before, after, pingErrors, truths, afterSigned, afterNear;
            std::size_t beforeUnmatched = 0, afterUnmatched = 0, pingUnmatched = 0;
            for (int i = 0; i < probes; ++i) {
                // The identifier comes from the run, not from kLibraryIdentifier, because an
                // unprivileged stack has its own.
                const CaptureKey key{family, library.identifiers[f], i};
                auto request = farSide.find(key);
                auto reply = nearSide.find(key);
                // Each side's capture sees both directions, so an entry can exist with the wanted
                // half still 0.
                const bool captured = request != farSide.end() && request->second.first != 0 &&
                                      reply != nearSide.end() && reply->second.second != 0;
                // Both captures are stamped by the one kernel, so times from the two sides can be
                // subtracted. Nanoseconds become microseconds here: 23500 is 23.5.
                const double truth = captured ? (reply->second.second - request->second.first) / 1000.0 : 0;
                if (captured) truths.push_back(truth);
                const std::size_t at = static_cast<std::size_t>(2 * i + f);
                // A negative value in these arrays means that the time never came; the probe then
                // counts as unmatched.
                const std::int64_t arrival = library.arrivals[at];
                const std::int64_t stamp = library.stamps[at];
                const std::int64_t transmit = library.transmitTimes[at];
                if (captured && arrival >= 0 && stamp >= 0) {
                    before.push_back(std::fabs(static_cast<double>(arrival - stamp) - truth));
                } else {
                    ++beforeUnmatched;
                }
                if (captured && arrival >= 0 && transmit >= 0) {
                    after.push_back(std::fabs(static_cast<double>(arrival - transmit) - truth));
                    // Kept with its sign to show a steady lead or lag, which the absolute values
                    // hide.
                    afterSigned.push_back(static_cast<double>(arrival - transmit) - truth);
                    if (reply->second.first != 0) {
                        afterNear.push_back(static_cast<double>(arrival - transmit) -
                                            (reply->second.second - reply->second.first) / 1000.0);
                    }
                } else {
                    ++afterUnmatched;
                }
            }
            // ping's identifier is its own: the captures' other one of the family.
            int pingIdentifier = -1;
            // If none is found, -1 stays and matches no key, so every ping probe counts as
            // unmatched.
            for (const auto& [key, times] : nearSide) {
                if (std::get<0>(key) == family && std::get<1>(key) != library.identifiers[f]) {
                    pingIdentifier = std::get<1>(key);
                }
            }
            std::map<int, double> pingTrips = readPing(pingLogs[f]);
            // ping numbers from 1, the library's probes from 0.
            for (int seq = 1; seq <= probes; ++seq) {
                const CaptureKey key{family, pingIdentifier, seq};
                auto request = farSide.find(key);
                auto reply = nearSide.find(key);
                auto trip = pingTrips.find(seq);
                if (request == farSide.end() || request->second.first == 0 || reply == nearSide.end() ||
                    reply->second.second == 0 || trip == pingTrips.end()) {
                    ++pingUnmatched;
                    continue;
                }
                pingErrors.push_back(std::fabs(trip->second - (reply->second.second - request->second.first) / 1000.0));
            }
            Spread truth = spreadOf(truths);
            Spread kernel = spreadOf(after);
            std::printf("  %s: truth (far capture's request -> this capture's reply) n=%4zu  median %7.2f us  p99 %8.2f us\n",
                        families[f], truth.count, truth.median, truth.p99);
            print("|stamp rtt - truth| (before)", spreadOf(before), beforeUnmatched);
            print("|kernel tx rtt - truth| (after)", kernel, afterUnmatched);
            print(f == 0 ? "|ping rtt - truth|" : "|ping -6 rtt - truth|", spreadOf(pingErrors), pingUnmatched);
            std::printf("  kernel tx rtt - truth, signed: median %.2f us; against this side's capture alone: median %.2f"
                        " us (its tap sees a request before the driver gets it)\n",
                        spreadOf(afterSigned).median, spreadOf(afterNear).median);
            // Without the count test an empty Spread, with its median of 0, would pass.
            const bool met = kernel.count > 0 && (unprivileged ? kernel.median <= 2.0 : kernel.median <= 1.0 && kernel.p99 <= 2.0);
            std::printf("  %s goal (%s): %s\n", families[f],
                        unprivileged ? "median |kernel tx rtt - truth| <= 2 us" : "median |kernel tx rtt - truth| <= 1 us, p99 <= 2 us",
                        met ? "met" : "NOT met");
            goalMet = goalMet && met;
        }
        std::fflush(stdout);
        // The next run uses the same names, and a leftover log could show the old listening line
        // before the new child empties it.
        for (const std::string& path : {nearPath, farPath}) {
            std::remove((path + ".log").c_str());
            std::remove(path.c_str());
        }
        for (const std::string& log : pingLogs) std::remove(log.c_str());
    }
    capturePath.clear();
    farCapturePath.clear();
    removeNamespaces();
    return goalMet ? 0 : 1;
}
