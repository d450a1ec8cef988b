// Loopback figures of the raw stack as Java drives it, next to bare C socket
// loops on the same kind of socket: how close send() keeps to its schedule,
// what one sendPacket costs, and how many packets one receive hands to Java
// under a flood; and, when named, how late an echo run's probes leave beside
// the library's bare batch of the same schedule. Runs in a network namespace
// of its own holding only lo, so it needs root; it sends only to 127.0.0.1.
//
// The Java side lives in bench/java/RawStackBench.java; this program starts a
// VM in-process and calls its static methods.
#include <jni.h>

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "java_vm.h"
#include "measurement_support.h"
#include "net/private_netns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSchedulePackets = 200;
constexpr int kScheduleRounds = 3;
constexpr int kSendCount = 200000;
constexpr int kSendWarmUp = 20000;
constexpr int kSendRounds = 5;
constexpr int kStampOffset = 28;
constexpr int kIpv6StampOffset = 48;
constexpr long kReceiveMillis = 3000;
constexpr int kReceiveRounds = 2;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "raw_stack_bench: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------- the VM

// One stamped echo request per offset (ms), sent as a batch by send(); the
// send times, in order.
std::vector<std::int64_t> sendSchedule(bench::JavaVm& java, const std::vector<std::int64_t>& offsets) {
    jlongArray array = java.newLongs(offsets);
    auto times = java.callLongs("sendSchedule", "([J)[J", array);
    java.deleteLocal(array);
    return times;
}

// ---------------------------------------------------------------- bare sockets

sockaddr_in loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The same kind of socket the stack sends through; with stamps, the
// software transmit stamps the stack asks for, with the same queue room.
int openRawSender(bool stamps = false) {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) failErrno("raw send socket");
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) failErrno("IP_HDRINCL");
    if (stamps) {
        int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                    SOF_TIMESTAMPING_OPT_TSONLY;
        if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) failErrno("SO_TIMESTAMPING");
        int room = 2 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) failErrno("SO_RCVBUFFORCE");
    }
    return fd;
}

// The same kind of socket the stack receives on: ICMP, bound to 127.0.0.1,
// default buffer size. The receive timeout only keeps the loop from hanging.
int openIcmpReceiver() {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) failErrno("raw ICMP socket");
    sockaddr_in local = loopback();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) failErrno("bind 127.0.0.1");
    timeval wait{0, 100000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) failErrno("SO_RCVTIMEO");
    return fd;
}

struct LoopResult {
    double nanosPerPacket;
    std::int64_t failed;
};

LoopResult bareSendLoop(int fd, const std::vector<unsigned char>& packet, int count) {
    const sockaddr_in destination = loopback();
    std::int64_t failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination) < 0)
            ++failed;
    }
    return {bench::secondsSince(start) * 1e9 / count, failed};
}

// The IPv6 socket the stack sends through: raw IPPROTO_RAW, which takes the
// caller's header, with the same transmit stamps asked for when stamps.
int openRawIpv6Sender(bool stamps) {
    int fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) failErrno("raw IPv6 send socket");
    constexpr int kIpv6HeaderIncluded = 36;  // IPV6_HDRINCL of linux/in6.h
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, kIpv6HeaderIncluded, &on, sizeof on) != 0) failErrno("IPV6_HDRINCL");
    if (stamps) {
        int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                    SOF_TIMESTAMPING_OPT_TSONLY;
        if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) failErrno("SO_TIMESTAMPING");
        int room = 2 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) failErrno("SO_RCVBUFFORCE");
    }
    return fd;
}

LoopResult bareIpv6SendLoop(int fd, const std::vector<unsigned char>& packet, int count) {
    sockaddr_in6 destination{};
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = in6addr_loopback;
    std::int64_t failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination) < 0)
            ++failed;
    }
    return {bench::secondsSince(start) * 1e9 / count, failed};
}

// sendmsg with each packet's stamp key, as the stack sends, and the stamps
// read 64 at a time with recvmmsg: the work of a sender that keeps them.
LoopResult bareKeyedSendLoop(int fd, const std::vector<unsigned char>& packet, int count) {
    sockaddr_in destination = loopback();
    constexpr int kAtOnce = 64;
    static mmsghdr messages[kAtOnce];
    alignas(cmsghdr) static unsigned char controls[kAtOnce][256];
    std::int64_t failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        iovec part{const_cast<unsigned char*>(packet.data()), packet.size()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))] = {};
        auto* header = reinterpret_cast<cmsghdr*>(control);
        header->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = 81;  // SCM_TS_OPT_ID
        const std::uint32_t key = static_cast<std::uint32_t>(i);
        std::memcpy(CMSG_DATA(header), &key, sizeof key);
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::sendmsg(fd, &message, 0) < 0) ++failed;
        if (i % kAtOnce == kAtOnce - 1) {
            for (int m = 0; m < kAtOnce; ++m) {
                messages[m].msg_hdr = msghdr{};
                messages[m].msg_hdr.msg_control = controls[m];
                messages[m].msg_hdr.msg_controllen = sizeof controls[m];
            }
            ::recvmmsg(fd, messages, kAtOnce, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
        }
    }
    return {bench::secondsSince(start) * 1e9 / count, failed};
}

struct ReceiveCounts {
    std::int64_t delivered = 0, requests = 0, replies = 0, bytes = 0;
    double seconds = 0;
};

int icmpType(const unsigned char* packet, ssize_t length) {
    int headerLength = (packet[0] & 0x0F) * 4;
    return length > headerLength ? packet[headerLength] : -1;
}

ReceiveCounts bareReceiveLoop(int fd, double seconds) {
    ReceiveCounts counts;
    unsigned char buffer[2048];
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        ssize_t received =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received <= 0) continue;
        ++counts.delivered;
        counts.bytes += received;
        int type = icmpType(buffer, received);
        if (type == 8) ++counts.requests;
        if (type == 0) ++counts.replies;
    }
    counts.seconds = bench::secondsSince(start);
    return counts;
}

void pinCallingThread(int cpu) {
    if (!bench::pinCallingThread(cpu)) failErrno("sched_setaffinity");
}

// Echo requests to 127.0.0.1 as fast as one thread can send them, on a raw
// socket of its own. On loopback the kernel delivers each one, and sends its
// reply, within the sending thread's sendto.
class Flood {
public:
    Flood(std::vector<unsigned char> packet, int cpu) : packet_(std::move(packet)), cpu_(cpu) {}
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            if (cpu_ >= 0) pinCallingThread(cpu_);
            int fd = openRawSender();
            const sockaddr_in destination = loopback();
            while (running_.load(std::memory_order_relaxed)) {
                if (::sendto(fd, packet_.data(), packet_.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                             sizeof destination) >= 0) {
                    sent_.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failed_.fetch_add(1, std::memory_order_relaxed);
                }
            }
            ::close(fd);
        });
    }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    std::int64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::int64_t failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    std::vector<unsigned char> packet_;
    int cpu_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> failed_{0};
};

// Packets the kernel dropped at full ICMP raw sockets of this namespace: the
// last column of /proc/net/raw, for sockets whose "port" is protocol 1.
std::int64_t icmpSocketDrops() {
    std::ifstream table("/proc/net/raw");
    std::string line;
    std::getline(table, line);  // header
    std::int64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        while (fields >> field) last = field;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":0001") == 0) drops += std::atoll(last.c_str());
    }
    return drops;
}

// ---------------------------------------------------------------- output

// Other work on a two-CPU machine moves every figure here; the load is printed with them.
std::string loadAverage() {
    bench::LoadAverages averages = bench::loadAverages();
    return averages.one + " (1 min), " + averages.five + " (5 min)";
}

void printRule() { std::printf("%s\n", std::string(100, '-').c_str()); }

void printScheduleRow(const char* name, const std::vector<double>& errors) {
    bench::Summary s = bench::summarize(errors);
    std::size_t early = 0, earlyBig = 0;
    for (double e : errors) {
        if (e < 0) ++early;
        if (e < -100) ++earlyBig;
    }
    std::printf("  %-28s %6zu %9.1f %9.1f %9.1f %9.1f %9.1f %7zu %9zu\n", name, s.count, s.min, s.median, s.p99,
                s.max, s.mean, early, earlyBig);
}

// ---------------------------------------------------------------- the parts

// Schedule error of every packet but the first, in microseconds: its send
// time minus (first send time + offset). The first packet, at offset 0,
// leaves with no sleep straight after the batch start is read, so its send
// time stands for the start; it is left out of the figures.
void scheduleErrors(bench::JavaVm& java, const std::vector<std::int64_t>& offsets, std::vector<double>* errors,
                    std::int64_t* failedSends) {
    std::vector<std::int64_t> times = sendSchedule(java, offsets);
    if (times.size() != offsets.size()) fail("send returned a wrong number of send times");
    if (times[0] < 0) fail("the first packet of a batch failed to send");
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] < 0) {
            ++*failedSends;
            continue;
        }
        errors->push_back(static_cast<double>(times[i] - (times[0] + offsets[i] * 1000)));
    }
}

void partSchedule(bench::JavaVm& java) {
    std::vector<std::int64_t> even(kSchedulePackets);
    for (int i = 0; i < kSchedulePackets; ++i) even[static_cast<std::size_t>(i)] = i;
    // Gaps of 0 to 7 ms, a 0 being a repeat of the previous offset; fixed seed.
    std::vector<std::int64_t> uneven(kSchedulePackets);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> gap(0, 7);
    int repeats = 0;
    for (int i = 1; i < kSchedulePackets; ++i) {
        int g = gap(random);
        repeats += g == 0;
        uneven[static_cast<std::size_t>(i)] = uneven[static_cast<std::size_t>(i) - 1] + g;
    }

    // A short batch first: the clock's first use prints a line and the
    // calls are looked up.
    sendSchedule(java, {0, 1, 1, 2});

    std::vector<double> evenErrors, unevenErrors;
    std::int64_t failedSends = 0;
    for (int round = 0; round < kScheduleRounds; ++round) {
        scheduleErrors(java, even, &evenErrors, &failedSends);
        scheduleErrors(java, uneven, &unevenErrors, &failedSends);
    }

    std::printf("\n(a) Schedule error of send() from Java: registerPacket(offset, echo request, 28, 0) x %d, then send()\n",
                kSchedulePackets);
    std::printf("    error = send time - (batch start + offset), microseconds. The batch start is taken as the send\n"
                "    time of the first packet (offset 0), which leaves with no sleep right after the library reads\n"
                "    the start; the first packet itself is left out. %d batches of each kind, pooled.\n",
                kScheduleRounds);
    std::printf("    uneven: gaps drawn from 0..7 ms (%d repeats of the previous offset), last offset %lld ms.\n",
                repeats, static_cast<long long>(uneven.back()));
    printRule();
    std::printf("  %-28s %6s %9s %9s %9s %9s %9s %7s %9s\n", "schedule", "pkts", "min", "median", "p99", "max", "mean",
                "early", "early>100");
    printRule();
    printScheduleRow("every 1 ms (0..199 ms)", evenErrors);
    printScheduleRow("uneven 0-7 ms gaps", unevenErrors);
    // Repeats go back to back; the others wait for their own millisecond.
    std::vector<double> unevenNewOffsets, unevenRepeats;
    for (int round = 0; round < kScheduleRounds; ++round) {
        for (int i = 1; i < kSchedulePackets; ++i) {
            double e = unevenErrors[static_cast<std::size_t>(round * (kSchedulePackets - 1) + i - 1)];
            (uneven[static_cast<std::size_t>(i)] == uneven[static_cast<std::size_t>(i) - 1] ? unevenRepeats
                                                                                             : unevenNewOffsets)
                .push_back(e);
        }
    }
    if (failedSends == 0) {
        printScheduleRow("  uneven, new offset", unevenNewOffsets);
        printScheduleRow("  uneven, repeated offset", unevenRepeats);
    }
    printRule();
    if (failedSends > 0) std::printf("  %lld sends failed and are left out\n", static_cast<long long>(failedSends));
}

// An echo run's lateness beside the library's bare batch of the same schedule, both against the
// batch start the library tells: what the run adds is its own doing (registering, matching,
// listening) on other threads while the batch sends.
void partEcho(bench::JavaVm& java) {
    constexpr std::int64_t kIntervalMicros = 1000;
    // A short batch first: the clock's first use prints a line.
    sendSchedule(java, {0, 1, 1, 2});
    std::printf("\n(e) Lateness of an echo run to 127.0.0.1 beside the library's bare batch of the same schedule, 1 ms\n"
                "    apart; lateness = send time - (the batch start the library told + offset), microseconds.\n");
    printRule();
    std::printf("  %-28s %6s %9s %9s %9s %9s %9s\n", "batch", "pkts", "min", "median", "p99", "max", "mean");
    printRule();
    for (int count : {300, 65535}) {
        for (const char* kind : {"bareBatchLateness", "echoRunLateness"}) {
            std::vector<std::int64_t> late = java.callLongs(kind, "(IJ)[J", static_cast<jint>(count),
                                                            static_cast<jlong>(kIntervalMicros));
            std::vector<double> sent;
            for (std::int64_t l : late) {
                if (l != INT64_MIN) sent.push_back(static_cast<double>(l));
            }
            bench::Summary s = bench::summarize(sent);
            std::string name = std::string(kind[0] == 'b' ? "bare batch" : "echo run") + ", " + std::to_string(count);
            std::printf("  %-28s %6zu %9.1f %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), s.count, s.min, s.median, s.p99,
                        s.max, s.mean);
            std::fflush(stdout);
        }
    }
    printRule();
}

void partSendCost(bench::JavaVm& java, const std::vector<unsigned char>& packet) {
    // Both families open, the IPv4 rows sending as ever: IPv6's beside them in the same run.
    java.callVoid("openBoth");
    const std::vector<unsigned char> ipv6Packet = java.callBytes("ipv6EchoRequest", "(I)[B", static_cast<jint>(1));
    int plain = openRawSender();
    int stamped = openRawSender(true);
    int keyed = openRawSender(true);
    int plain6 = openRawIpv6Sender(false);
    int stamped6 = openRawIpv6Sender(true);
    // JIT, caches and the socket path warm before anything counts.
    java.callLongs("sendPacketLoop", "(III)[J", static_cast<jint>(kSendWarmUp), static_cast<jint>(kStampOffset),
                   static_cast<jint>(0));
    java.callLongs("sendIpv6PacketLoop", "(III)[J", static_cast<jint>(kSendWarmUp),
                   static_cast<jint>(kIpv6StampOffset), static_cast<jint>(0));
    bareSendLoop(stamped, packet, kSendWarmUp);
    bareIpv6SendLoop(stamped6, ipv6Packet, kSendWarmUp);

    bench::SendLoop loops[] = {{"Java sendPacket(p, 28, 0): stamp+cksum+send", {}, {}},
                               {"Java sendPacket(p, -1, -1): send as is", {}, {}},
                               {"C sendto, transmit stamps on, never read", {}, {}},
                               {"C sendmsg keyed, stamps read 64 at a time", {}, {}},
                               {"C sendto, no transmit stamps", {}, {}},
                               {"IPv6 Java sendPacket(p, 48, 0)", {}, {}},
                               {"IPv6 Java sendPacket(p, -1, -1)", {}, {}},
                               {"IPv6 C sendto, transmit stamps on, never read", {}, {}},
                               {"IPv6 C sendto, no transmit stamps", {}, {}}};
    // Each row's peer: the C loop of its family with the same transmit stamps asked for.
    constexpr int kPeer = 2;
    constexpr int kIpv6Peer = 7;
    const int peerOf[] = {kPeer, kPeer, kPeer, kPeer, kPeer, kIpv6Peer, kIpv6Peer, kIpv6Peer, kIpv6Peer};
    std::int64_t failed = 0;
    bench::runInTurn(loops, kSendRounds, [&](int kind) {
        if (kind == 2 || kind == 3 || kind == 4 || kind == 7 || kind == 8) {
            LoopResult c = kind == 3   ? bareKeyedSendLoop(keyed, packet, kSendCount)
                           : kind == 2 ? bareSendLoop(stamped, packet, kSendCount)
                           : kind == 4 ? bareSendLoop(plain, packet, kSendCount)
                           : kind == 7 ? bareIpv6SendLoop(stamped6, ipv6Packet, kSendCount)
                                       : bareIpv6SendLoop(plain6, ipv6Packet, kSendCount);
            failed += c.failed;
            return c.nanosPerPacket;
        }
        const bool ipv6 = kind >= 5;
        const bool stampedSend = kind == 0 || kind == 5;
        jint offset = stampedSend ? (ipv6 ? kIpv6StampOffset : kStampOffset) : -1;
        jint flag = stampedSend ? 0 : -1;
        auto r = java.callLongs(ipv6 ? "sendIpv6PacketLoop" : "sendPacketLoop", "(III)[J",
                                static_cast<jint>(kSendCount), offset, flag);
        failed += r[1];
        return static_cast<double>(r[0]) / kSendCount;
    });
    for (int fd : {plain, stamped, keyed, plain6, stamped6}) ::close(fd);
    java.callVoid("close");
    java.callVoid("open");

    double bareNs = bench::medianOf(loops[kPeer].nanos);
    double bareIpv6Ns = bench::medianOf(loops[kIpv6Peer].nanos);
    std::printf("\n(b) Cost per packet of sendPacket from Java vs bare C loops (%zu-byte echo request to 127.0.0.1,\n"
                "    raw IPPROTO_RAW socket with IP_HDRINCL; IPv6: %zu-byte echo request to ::1, raw IPPROTO_RAW\n"
                "    socket with IPV6_HDRINCL, the stack open on both), %d calls per loop, %d rounds in turn;\n"
                "    ns/packet is the median round, \"x peer\" against the C loop of its family with the same\n"
                "    transmit stamps asked for.\n"
                "    user/sys: CPU of the sending thread per packet over all rounds. On loopback each sendto\n"
                "    also runs the receive side in the kernel (delivery to the stack's ICMP socket, which stays\n"
                "    open and full in every row, and the echo reply).\n",
                packet.size(), ipv6Packet.size(), kSendCount, kSendRounds);
    printRule();
    std::printf("  %-44s %9s %10s %8s %7s %7s   %s\n", "loop", "ns/packet", "packets/s", "x peer", "user ns",
                "sys ns", "rounds (ns/packet)");
    printRule();
    const double packets = static_cast<double>(kSendCount) * kSendRounds;
    for (std::size_t kind = 0; kind < std::size(loops); ++kind) {
        const bench::SendLoop& loop = loops[kind];
        double ns = bench::medianOf(loop.nanos);
        double peerNs = peerOf[kind] == kPeer ? bareNs : bareIpv6Ns;
        std::printf("  %-44s %9.0f %10.0f %8.2f %7.0f %7.0f   %s\n", loop.name, ns, 1e9 / ns, ns / peerNs,
                    loop.cpu.user * 1000 / packets, loop.cpu.system * 1000 / packets,
                    bench::roundsText(loop.nanos, "%.0f").c_str());
    }
    printRule();
    std::printf("  Java - C peer per packet (medians): %.0f ns stamped, %.0f ns as is; IPv6 %.0f ns stamped, %.0f ns as is\n",
                bench::medianOf(loops[0].nanos) - bareNs, bench::medianOf(loops[1].nanos) - bareNs,
                bench::medianOf(loops[5].nanos) - bareIpv6Ns, bench::medianOf(loops[6].nanos) - bareIpv6Ns);
    if (failed > 0) std::printf("  %lld sends failed\n", static_cast<long long>(failed));
}

void partBatch(bench::JavaVm& java, const std::vector<unsigned char>& packet) {
    constexpr int kBatch = 100000;
    constexpr int kBatchRounds = 3;
    int stamped = openRawSender(true);
    int keyed = openRawSender(true);
    java.callLongs("batchAtOnce", "(I)[J", static_cast<jint>(10000));
    bench::SendLoop loops[] = {{"Java send(): 100000 at offset 0, stamped", {}, {}},
                               {"C sendto, transmit stamps on, never read", {}, {}},
                               {"C sendmsg keyed, stamps read 64 at a time", {}, {}}};
    std::int64_t failed = 0, told = 0;
    bench::runInTurn(loops, kBatchRounds, [&](int kind) {
        if (kind == 1) return bareSendLoop(stamped, packet, kBatch).nanosPerPacket;
        if (kind == 2) return bareKeyedSendLoop(keyed, packet, kBatch).nanosPerPacket;
        auto r = java.callLongs("batchAtOnce", "(I)[J", static_cast<jint>(kBatch));
        failed += r[1];
        told += r[2];
        return static_cast<double>(r[0]) / kBatch;
    });
    ::close(stamped);
    ::close(keyed);
    const double peerNs = bench::medianOf(loops[1].nanos);
    std::printf("\n(d) One send() of %d stamped echo requests registered at offset 0, against bare C loops of as\n"
                "    many sends; the whole send() call is timed, reading of the transmit stamps included.\n"
                "    %d rounds in turn; packets/s of the median round, \"x peer\" as packets/s against the C loop with\n"
                "    transmit stamps on.\n",
                kBatch, kBatchRounds);
    printRule();
    std::printf("  %-44s %9s %10s %8s   %s\n", "loop", "ns/packet", "packets/s", "x peer", "rounds (ns/packet)");
    printRule();
    for (const bench::SendLoop& loop : loops) {
        double ns = bench::medianOf(loop.nanos);
        std::printf("  %-44s %9.0f %10.0f %8.2f   %s\n", loop.name, ns, 1e9 / ns, peerNs / ns,
                    bench::roundsText(loop.nanos, "%.0f").c_str());
    }
    printRule();
    std::printf("  transmit times told: %lld of %lld; failed sends: %lld\n", static_cast<long long>(told),
                static_cast<long long>(kBatch) * kBatchRounds, static_cast<long long>(failed));
}

struct FloodWindow {
    ReceiveCounts counts;
    std::int64_t floodSent = 0;
    double floodSeconds = 0;
    std::int64_t drops = 0;
    std::int64_t gcCount = 0, gcMillis = 0;
    bench::CpuTime cpu;  // of the receiving thread
    // Shares of the receiver's CPU over the window, percent; negative when not pinned.
    double threadShare = -1, interruptShare = -1, idleShare = -1, stealShare = -1;
};

void printReceiveRow(const char* name, const FloodWindow& w, double baseline) {
    double rate = static_cast<double>(w.counts.delivered) / w.counts.seconds;
    double perPacket = w.counts.delivered > 0 ? 1000.0 / static_cast<double>(w.counts.delivered) : 0;
    std::printf("  %-26s %5.2f %11.0f %10.0f %10.0f %11.0f %10.0f %6.2f %7.0f %7.0f\n", name, w.counts.seconds, rate,
                static_cast<double>(w.counts.requests) / w.counts.seconds,
                static_cast<double>(w.counts.replies) / w.counts.seconds,
                static_cast<double>(w.floodSent) / w.floodSeconds, static_cast<double>(w.drops) / w.counts.seconds,
                baseline > 0 ? rate / baseline : 1.0, w.cpu.user * perPacket, w.cpu.system * perPacket);
}

// Runs measure() on this thread while a flood runs pinned to floodCpu, and
// fills in what the flood and the kernel did meanwhile.
template <typename Measure>
FloodWindow underFlood(const std::vector<unsigned char>& packet, int receiverCpu, int floodCpu, Measure measure) {
    FloodWindow window;
    Flood flood(packet, floodCpu);
    flood.start();
    // The socket is full and the flood at its pace before anything counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::int64_t dropsBefore = icmpSocketDrops();
    std::int64_t sentBefore = flood.sent();
    auto start = Clock::now();
    bench::CpuTicks ticksBefore = bench::cpuTicks(receiverCpu);
    bench::CpuTime cpuBefore = bench::threadCpu();
    measure(&window);
    window.cpu = bench::threadCpu() - cpuBefore;
    window.floodSeconds = bench::secondsSince(start);
    bench::CpuTicks ticksAfter = bench::cpuTicks(receiverCpu);
    if (receiverCpu >= 0 && ticksAfter.total > ticksBefore.total) {
        double total = ticksAfter.total - ticksBefore.total;
        window.idleShare = 100 * (ticksAfter.idle - ticksBefore.idle) / total;
        window.stealShare = 100 * (ticksAfter.steal - ticksBefore.steal) / total;
        window.interruptShare = 100 * (ticksAfter.interrupts - ticksBefore.interrupts) / total;
        window.threadShare = 100 * (window.cpu.user + window.cpu.system) / 1e6 / window.floodSeconds;
    }
    window.floodSent = flood.sent() - sentBefore;
    window.drops = icmpSocketDrops() - dropsBefore;
    flood.stop();
    if (flood.failed() > 0) std::printf("  flood: %lld sends failed\n", static_cast<long long>(flood.failed()));
    return window;
}

void partReceive(bench::JavaVm& java, const std::vector<unsigned char>& packet) {
    // Two CPUs at least: the receiver on the first, the flood (and with it
    // the kernel's loopback receive work, done inside its sendto) on the
    // second, so neither run depends on where the scheduler put them.
    cpu_set_t original;
    CPU_ZERO(&original);
    if (::sched_getaffinity(0, sizeof original, &original) != 0) failErrno("sched_getaffinity");
    const bench::FloodCpus cpus = bench::floodCpus(original);
    const bool pinned = cpus.receiver >= 0;
    if (pinned) pinCallingThread(cpus.receiver);

    std::vector<FloodWindow> javaWindows, bareWindows;
    for (int round = 0; round < kReceiveRounds; ++round) {
        // Open for this window only; what earlier parts left in the socket is not part of the flood.
        if (round > 0) java.callVoid("open");
        java.callLong("drain");
        auto gcBefore = java.callLongs("gcTotals", "()[J");
        FloodWindow javaWindow = underFlood(packet, cpus.receiver, cpus.flood, [&](FloodWindow* w) {
            auto r = java.callLongs("receiveFor", "(J)[J", static_cast<jlong>(kReceiveMillis));
            w->counts.delivered = r[0];
            w->counts.requests = r[1];
            w->counts.replies = r[2];
            w->counts.bytes = r[3];
            w->counts.seconds = static_cast<double>(r[4]) / 1e9;
        });
        auto gcAfter = java.callLongs("gcTotals", "()[J");
        javaWindow.gcCount = gcAfter[0] - gcBefore[0];
        javaWindow.gcMillis = gcAfter[1] - gcBefore[1];
        javaWindows.push_back(javaWindow);
        // The C loop gets the flood to itself: one ICMP raw socket, as the Java run had.
        java.callVoid("close");

        int fd = openIcmpReceiver();
        bareWindows.push_back(underFlood(packet, cpus.receiver, cpus.flood, [&](FloodWindow* w) {
            w->counts = bareReceiveLoop(fd, static_cast<double>(kReceiveMillis) / 1000.0);
        }));
        ::close(fd);
    }
    if (pinned && ::sched_setaffinity(0, sizeof original, &original) != 0) failErrno("sched_setaffinity");

    std::printf("\n(c) Receive under a loopback flood: one C thread sends echo requests to 127.0.0.1 in a tight\n"
                "    sendto loop; the kernel answers each with an echo reply, and an ICMP raw socket bound to\n"
                "    127.0.0.1 sees both. Counted: every packet handed over (requests + replies), per second.\n"
                "    Java: one RawNetworkStack.receive(%ld ms + 100, counting PacketBuffer, null).\n"
                "    C: recvfrom loop on a raw ICMP socket bound to 127.0.0.1 for the same time.\n"
                "    %s %d rounds, Java then C in each.\n",
                kReceiveMillis,
                pinned ? "Receiver pinned to the first CPU, flood sender to the second." : "Nothing pinned (one CPU).",
                kReceiveRounds);
    printRule();
    std::printf("  %-26s %5s %11s %10s %10s %11s %10s %6s %7s %7s\n", "receiver", "s", "delivered/s", "requests/s",
                "replies/s", "flood req/s", "dropped/s", "x C", "user ns", "sys ns");
    printRule();
    for (int round = 0; round < kReceiveRounds; ++round) {
        const FloodWindow& bare = bareWindows[static_cast<std::size_t>(round)];
        double bareRate = static_cast<double>(bare.counts.delivered) / bare.counts.seconds;
        char name[64];
        std::snprintf(name, sizeof name, "%d: Java receive->addPacket", round + 1);
        printReceiveRow(name, javaWindows[static_cast<std::size_t>(round)], bareRate);
        std::snprintf(name, sizeof name, "%d: C recvfrom", round + 1);
        printReceiveRow(name, bare, bareRate);
    }
    printRule();
    std::printf("  dropped/s: packets the kernel dropped at the full receive socket (/proc/net/raw drops).\n"
                "  user/sys ns: CPU of the receiving thread per delivered packet.\n");
    if (pinned) {
        std::printf("  Receiver's CPU over each window, percent: receiving thread / irq+softirq / idle / stolen by the host\n");
        for (int round = 0; round < kReceiveRounds; ++round) {
            const FloodWindow& j = javaWindows[static_cast<std::size_t>(round)];
            const FloodWindow& c = bareWindows[static_cast<std::size_t>(round)];
            std::printf("    round %d   Java %3.0f / %3.0f / %3.0f / %3.0f    C %3.0f / %3.0f / %3.0f / %3.0f\n", round + 1,
                        j.threadShare, j.interruptShare, j.idleShare, j.stealShare, c.threadShare, c.interruptShare,
                        c.idleShare, c.stealShare);
        }
    }
    for (int round = 0; round < kReceiveRounds; ++round) {
        const FloodWindow& w = javaWindows[static_cast<std::size_t>(round)];
        std::printf("  Java window %d: %lld collections, %lld ms in the collector; %.1f MB handed to Java.\n", round + 1,
                    static_cast<long long>(w.gcCount), static_cast<long long>(w.gcMillis),
                    static_cast<double>(w.counts.bytes) / 1e6);
    }
}

}  // namespace

// For a profiler (valgrind --tool=callgrind --toggle-collect='Java_*sendPacket'):
// a few stamped sendPacket calls from Java and nothing else, so that the
// instructions of one call can be read off, the first calls' included.
void partProfile(bench::JavaVm& java) {
    constexpr int kProfiledSends = 2000;
    auto r = java.callLongs("sendPacketLoop", "(III)[J", static_cast<jint>(kProfiledSends),
                            static_cast<jint>(kStampOffset), static_cast<jint>(0));
    std::printf("profile: %d stamped sendPacket calls, %lld failed\n", kProfiledSends, static_cast<long long>(r[1]));
}

// With arguments, only the parts named: schedule, send, batch, receive; and profile
// and echo (over two minutes), which run only when named.
int main(int argc, char** argv) {
    std::string error;
    if (!tarvonio::testing::enterPrivateNetworkNamespace(&error)) {
        std::fprintf(stderr,
                     "raw_stack_bench: cannot enter a private network namespace (%s).\n"
                     "It needs root, as the raw sockets it measures do.\n",
                     error.c_str());
        return 2;
    }
    // Threads the VM and the flood start from here on share the namespace.
    bench::JavaVm java("RawStackBench", BENCH_CLASS_PATH, BENCH_LIBRARY_DIR, fail);
    std::printf("raw_stack_bench: private network namespace with only lo; all traffic to 127.0.0.1\n");
    std::printf("VM: %s\n", java.callString("vmDescription").c_str());
    std::printf("load average at start: %s\n", loadAverage().c_str());
    java.callVoid("open");
    std::vector<unsigned char> packet = java.callBytes("echoRequest", "(I)[B", static_cast<jint>(1));

    if (bench::partWanted(argc, argv, "schedule")) partSchedule(java);
    if (bench::partWanted(argc, argv, "send")) partSendCost(java, packet);
    if (bench::partWanted(argc, argv, "batch")) partBatch(java, packet);
    if (bench::partWanted(argc, argv, "receive")) partReceive(java, packet);
    if (argc > 1 && bench::partWanted(argc, argv, "profile")) partProfile(java);
    if (argc > 1 && bench::partWanted(argc, argv, "echo")) partEcho(java);
    std::printf("\nload average at end (includes this run): %s\n", loadAverage().c_str());
    std::fflush(stdout);
    return 0;
}
