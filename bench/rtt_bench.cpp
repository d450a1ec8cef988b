// Round trips over a veth pair between two network namespaces of this
// program's own, measured in one run by RawNetworkStack with the kernel's
// arrival stamps, RawNetworkStack with stamps read in user space after its
// wait (as before), iputils ping, and a bare socket loop that sends the
// library's packet on the library's kinds of socket and measures as ping does.
// Two paths: the far kernel answering echo requests itself, and a responder
// thread in the far namespace answering each after a fixed delay with the
// kernel's echo reply turned off.
//
// Both namespaces are anonymous: they, and the veth pair with them, vanish
// when the process ends, however it ends. Nothing leaves them. Needs root.
//
//   rtt_bench [rounds [probes [interval_ms [delay_us]]]]   (default 3 200 10 1000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_request.h"
#include "measurement_support.h"
#include "net/private_netns.h"
#include "packet/header_builder.h"
#include "rtt_library_run.h"

namespace {

// TEST-NET-2; both ends live in this program's namespaces.
constexpr const char* kNearAddress = "198.51.100.1";
constexpr const char* kFarAddress = "198.51.100.2";
constexpr const char* kNearLink = "tvb-near";
constexpr const char* kFarLink = "tvb-far";
constexpr const char* kNearMac = "02:00:00:00:64:01";
constexpr const char* kFarMac = "02:00:00:00:64:02";

constexpr int kPacketLength = 84;  // ping's default: 56 bytes of data
constexpr int kStampOffset = 28;
constexpr std::int64_t kReplyWaitMicros = 1000000;  // after the last probe

struct Settings {
    int rounds = 3;
    int probes = 200;
    int intervalMillis = 10;
    int delayMicros = 1000;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "rtt_bench: %s\n", what.c_str());
    std::fflush(stdout);
    // The namespaces and the veth pair go with the process.
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------- namespaces

// Runs what on a thread of its own inside the namespace of namespaceFd.
void inNamespace(int namespaceFd, const std::function<void()>& what) {
    std::thread worker([&] {
        if (::setns(namespaceFd, CLONE_NEWNET) != 0) failErrno("setns into the far namespace");
        what();
    });
    worker.join();
}

// Runs a command in the calling thread's namespace (a child inherits it).
void run(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("command failed: " + command);
}

// Writes a sysctl of the calling thread's network namespace: /proc/sys/net
// answers for the namespace of whoever opens it.
bool writeSysctl(const std::string& name, const char* value) {
    int fd = ::open(("/proc/sys/net/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    ::close(fd);
    return written;
}

std::string readSysctl(const std::string& name) {
    char text[32] = {};
    int fd = ::open(("/proc/sys/net/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string value(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

// No IPv6 on the pair: nothing but the probes crosses it. Without IPv6 in the
// kernel there is nothing to turn off.
void turnOffIpv6() {
    writeSysctl("ipv6/conf/all/disable_ipv6", "1");
    writeSysctl("ipv6/conf/default/disable_ipv6", "1");
}

// The near end is the main thread's private namespace; the far end another,
// held by a descriptor. Addresses and neighbours are fixed, so no ARP either.
class VethPair {
public:
    VethPair() {
        std::string error;
        if (!tarvonio::testing::enterPrivateNetworkNamespace(&error))
            fail("cannot enter a private network namespace (" + error + "); it needs root");
        turnOffIpv6();
        std::thread far([&] {
            std::string farError;
            if (!tarvonio::testing::enterPrivateNetworkNamespace(&farError))
                fail("cannot make the far network namespace (" + farError + ")");
            turnOffIpv6();
            farFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        });
        far.join();
        if (farFd_ < 0) failErrno("holding the far namespace");

        const std::string farPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(farFd_);
        run(std::string("ip link add ") + kNearLink + " address " + kNearMac + " type veth peer name " + kFarLink +
            " address " + kFarMac + " netns " + farPath);
        configure(kNearLink, kNearAddress, kFarAddress, kFarMac);
        inNamespace(farFd_, [] { configure(kFarLink, kFarAddress, kNearAddress, kNearMac); });
    }
    ~VethPair() {
        // Gone with the namespaces anyway; removed here so that a long-lived
        // process would not keep them.
        std::system((std::string("ip link del ") + kNearLink + " 2>/dev/null").c_str());
        if (farFd_ >= 0) ::close(farFd_);
    }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    int farNamespace() const { return farFd_; }

    void farAnswersEchoRequests(bool answers) {
        std::string now;
        inNamespace(farFd_, [&] {
            if (!writeSysctl("ipv4/icmp_echo_ignore_all", answers ? "0" : "1"))
                failErrno("setting icmp_echo_ignore_all in the far namespace");
            now = readSysctl("ipv4/icmp_echo_ignore_all");
        });
        if (now != (answers ? "0" : "1")) fail("icmp_echo_ignore_all of the far namespace reads " + now);
        // The setting is the far namespace's alone.
        if (readSysctl("ipv4/icmp_echo_ignore_all") != "0") fail("icmp_echo_ignore_all changed in the near namespace");
    }

private:
    static void configure(const char* link, const char* address, const char* peer, const char* peerMac) {
        // New links take the default, set off above; this one says so where IPv6 exists at all.
        std::string ipv6 = readSysctl(std::string("ipv6/conf/") + link + "/disable_ipv6");
        if (ipv6 != "?" && ipv6 != "1") fail(std::string("IPv6 is on for ") + link);
        run(std::string("ip addr add ") + address + "/24 dev " + link);
        run(std::string("ip link set ") + link + " up");
        run(std::string("ip neigh replace ") + peer + " lladdr " + peerMac + " dev " + link + " nud permanent");
    }

    int farFd_ = -1;
};

// ---------------------------------------------------------------- packets

std::int64_t realtimeNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint16_t internetChecksum(const unsigned char* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::vector<unsigned char> echoRequest(std::uint16_t identifier) {
    namespace ip = tarvonio::ipv4_header;
    namespace icmp = tarvonio::icmp_header;
    std::vector<unsigned char> packet = bench::echoRequestPacket(kPacketLength);
    ::inet_pton(AF_INET, kNearAddress, &packet[ip::kSource]);
    ::inet_pton(AF_INET, kFarAddress, &packet[ip::kDestination]);
    unsigned char* message = &packet[ip::kLength];
    message[icmp::kIdentifier] = static_cast<unsigned char>(identifier);
    message[icmp::kIdentifier + 1] = static_cast<unsigned char>(identifier >> 8);
    return packet;
}

// One recvmsg on a socket with SO_TIMESTAMPNS: the length (or -1), the
// sender where one is asked for, and the kernel's arrival stamp on the
// system clock in nanoseconds, -1 where none came.
ssize_t receiveStamped(int fd, unsigned char* packet, std::size_t size, sockaddr_in* sender, std::int64_t* arrival) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{packet, size};
    msghdr message{};
    if (sender != nullptr) {
        message.msg_name = sender;
        message.msg_namelen = sizeof *sender;
    }
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = ::recvmsg(fd, &message, 0);
    *arrival = -1;
    if (length < 0) return length;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
            timespec when;
            std::memcpy(&when, CMSG_DATA(item), sizeof when);
            *arrival = static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
        }
    }
    return length;
}

// ---------------------------------------------------------------- responder

// In the far namespace, with the kernel's echo reply off: answers each echo
// request to the far address delay after the kernel's arrival stamp of it.
// It sleeps to shortly before that time and spins the rest, so its own
// wake-up does not show in the round trip unless it exceeds the delay.
class DelayedResponder {
public:
    DelayedResponder(int farNamespace, int delayMicros) : delayNanos_(std::int64_t{delayMicros} * 1000) {
        thread_ = std::thread([this, farNamespace] {
            if (::setns(farNamespace, CLONE_NEWNET) != 0) failErrno("setns of the responder");
            serve();
        });
        while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~DelayedResponder() {
        stop_ = true;
        thread_.join();
    }
    DelayedResponder(const DelayedResponder&) = delete;
    DelayedResponder& operator=(const DelayedResponder&) = delete;

    // Its own delay for every answer: send time - arrival stamp, microseconds.
    std::vector<double> takeDelays() {
        std::vector<double> taken;
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(delays_);
        return taken;
    }

private:
    void serve() {
        int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) failErrno("responder socket");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, kFarAddress, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) failErrno("responder bind");
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) failErrno("responder SO_TIMESTAMPNS");
        timeval wait{0, 100000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) failErrno("responder SO_RCVTIMEO");
        ready_ = true;

        unsigned char packet[2048];
        while (!stop_.load()) {
            sockaddr_in sender{};
            std::int64_t arrival;
            ssize_t length = receiveStamped(fd, packet, sizeof packet, &sender, &arrival);
            if (length < 0) continue;  // the timeout, to look at stop_
            std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            if (arrival < 0 || static_cast<std::size_t>(length) < headerLength + 8 || packet[headerLength] != 8)
                continue;
            unsigned char* reply = packet + headerLength;
            const std::size_t replyLength = static_cast<std::size_t>(length) - headerLength;
            reply[0] = 0;  // echo reply; identifier, sequence and data as they came
            reply[2] = reply[3] = 0;
            std::uint16_t checksum = internetChecksum(reply, replyLength);
            reply[2] = static_cast<unsigned char>(checksum >> 8);
            reply[3] = static_cast<unsigned char>(checksum);

            const std::int64_t due = arrival + delayNanos_;
            const std::int64_t wakeAt = due - 200000;
            timespec until{static_cast<time_t>(wakeAt / 1000000000), static_cast<long>(wakeAt % 1000000000)};
            while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            std::int64_t now;
            while ((now = realtimeNanos()) < due) {
            }
            ::sendto(fd, reply, replyLength, 0, reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
            std::lock_guard<std::mutex> lock(mutex_);
            delays_.push_back(static_cast<double>(now - arrival) / 1000.0);
        }
        ::close(fd);
    }

    std::int64_t delayNanos_;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> delays_;
};

// ---------------------------------------------------------------- figures

// As ping prints them, microseconds; mdev = sqrt(mean of squares - square of mean).
struct RoundTrips {
    int sent = 0, received = 0;
    double min = 0, avg = 0, max = 0, mdev = 0;
    // Library runs with kernel stamps: when receiveOne returned a reply less
    // its arrival stamp; what a stamp read after the wait would have added.
    std::vector<double> handOver;
    // And its receive time of each reply less the kernel's stamp of it as
    // converted by a reference reader.
    std::vector<double> conversion;
};

RoundTrips roundTripsOf(const std::vector<double>& rtts, int sent) {
    RoundTrips r;
    r.sent = sent;
    r.received = static_cast<int>(rtts.size());
    if (rtts.empty()) return r;
    double sum = 0, squares = 0;
    r.min = rtts.front();
    r.max = rtts.front();
    for (double v : rtts) {
        sum += v;
        squares += v * v;
        r.min = std::min(r.min, v);
        r.max = std::max(r.max, v);
    }
    r.avg = sum / static_cast<double>(rtts.size());
    r.mdev = std::sqrt(std::max(0.0, squares / static_cast<double>(rtts.size()) - r.avg * r.avg));
    return r;
}

// ---------------------------------------------------------------- the library

// The same replies as the library reads, read again on a socket of this
// program with the kernel's stamp taken to the monotonic clock here: one
// clock offset per reply, read from the narrowest of several brackets. Beside
// the library's receive time of each reply it shows the library's conversion
// error, packet by packet, whatever the machine's load does to the round trips.
class ReferenceReceiver {
public:
    explicit ReferenceReceiver(std::uint16_t identifier, int probes)
        : identifier_(identifier), stamps_(static_cast<std::size_t>(probes), -1) {
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) failErrno("reference socket");
        sockaddr_in near{};
        near.sin_family = AF_INET;
        ::inet_pton(AF_INET, kNearAddress, &near.sin_addr);
        int on = 1;
        timeval wait{0, 50000};
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&near), sizeof near) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            failErrno("reference socket options");
        thread_ = std::thread([this] { read(); });
    }
    ~ReferenceReceiver() {
        stop();
        ::close(fd_);
    }
    ReferenceReceiver(const ReferenceReceiver&) = delete;
    ReferenceReceiver& operator=(const ReferenceReceiver&) = delete;

    // Per sequence number, the arrival on the monotonic clock in microseconds
    // (as JavaTimeNanos counts), or -1. Only after the thread has stopped.
    std::vector<double> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return stamps_;
    }

private:
    static std::int64_t nanosOf(clockid_t clock) {
        timespec now{};
        ::clock_gettime(clock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // System clock less monotonic clock, nanoseconds.
    static std::int64_t clockOffset() {
        std::int64_t best = 0, narrowest = INT64_MAX;
        for (int i = 0; i < 8; ++i) {
            std::int64_t before = nanosOf(CLOCK_MONOTONIC);
            std::int64_t wall = nanosOf(CLOCK_REALTIME);
            std::int64_t after = nanosOf(CLOCK_MONOTONIC);
            if (after - before < narrowest) {
                narrowest = after - before;
                best = wall - (before + (after - before) / 2);
            }
        }
        return best;
    }

    void read() {
        unsigned char packet[2048];
        while (!stop_.load()) {
            std::int64_t arrival;
            ssize_t length = receiveStamped(fd_, packet, sizeof packet, nullptr, &arrival);
            if (length < 0) continue;
            std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            if (arrival < 0 || static_cast<std::size_t>(length) < header + 8 || packet[header] != 0) continue;
            const unsigned char* icmp = packet + header;
            if ((icmp[4] | icmp[5] << 8) != identifier_) continue;
            auto sequence = static_cast<std::size_t>(icmp[6] | icmp[7] << 8);
            if (sequence >= stamps_.size() || stamps_[sequence] >= 0) continue;
            stamps_[sequence] = static_cast<double>(arrival - clockOffset()) / 1000.0;
        }
    }

    std::uint16_t identifier_;
    int fd_ = -1;
    std::vector<double> stamps_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

RoundTrips measureLibrary(const Settings& settings, bool kernelStamps, std::uint16_t identifier) {
    // Only beside kernel stamps: a second reader would wake with the listener
    // and change what the user-space stamps measure.
    std::unique_ptr<ReferenceReceiver> reference;
    if (kernelStamps) reference.reset(new ReferenceReceiver(identifier, settings.probes));
    bench::LibraryRun run = bench::runLibraryProbes(kNearAddress, echoRequest(identifier), identifier, kStampOffset,
                                                    settings.probes, settings.intervalMillis, kernelStamps,
                                                    kReplyWaitMicros);
    std::vector<double> stamps;
    if (reference) stamps = reference->stop();
    std::vector<double> rtts, handOver, conversion;
    int sent = 0;
    for (std::size_t i = 0; i < run.sendTimes.size(); ++i) {
        if (run.sendTimes[i] < 0) continue;
        ++sent;
        if (run.receiveTimes[i] < 0) continue;
        rtts.push_back(static_cast<double>(run.receiveTimes[i] - run.sendTimes[i]));
        handOver.push_back(static_cast<double>(run.returnTimes[i] - run.receiveTimes[i]));
        if (i < stamps.size() && stamps[i] >= 0) conversion.push_back(static_cast<double>(run.receiveTimes[i]) - stamps[i]);
    }
    RoundTrips result = roundTripsOf(rtts, sent);
    if (kernelStamps) {
        result.handOver = std::move(handOver);
        result.conversion = std::move(conversion);
    }
    return result;
}

// ---------------------------------------------------------------- bare sockets

// The library's packet on the library's kinds of socket, measured as ping
// measures, in one thread: the clock read just before sendto, the reply's
// kernel arrival stamp, both on the system clock. It tells what of a
// difference from ping is the path these packets take and what is the library.
RoundTrips measureBare(const Settings& settings, std::uint16_t identifier) {
    int sender = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    int receiver = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (sender < 0 || receiver < 0) failErrno("bare sockets");
    int on = 1;
    if (::setsockopt(sender, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) failErrno("IP_HDRINCL");
    if (::setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) failErrno("SO_TIMESTAMPNS");
    sockaddr_in near{}, far{};
    near.sin_family = far.sin_family = AF_INET;
    ::inet_pton(AF_INET, kNearAddress, &near.sin_addr);
    ::inet_pton(AF_INET, kFarAddress, &far.sin_addr);
    if (::bind(receiver, reinterpret_cast<const sockaddr*>(&near), sizeof near) != 0) failErrno("bare bind");

    const int count = settings.probes;
    std::vector<std::int64_t> sendTimes(static_cast<std::size_t>(count), -1), arrivals(sendTimes);
    int received = 0;
    // Reads what is queued; true when something was.
    auto readReplies = [&] {
        bool any = false;
        for (;;) {
            unsigned char packet[2048];
            std::int64_t arrival;
            ssize_t length = receiveStamped(receiver, packet, sizeof packet, nullptr, &arrival);
            if (length < 0) return any;
            any = true;
            std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(length) < header + 8 || packet[header] != 0) continue;
            const unsigned char* icmp = packet + header;
            if ((icmp[4] | icmp[5] << 8) != identifier) continue;
            auto sequence = static_cast<std::size_t>(icmp[6] | icmp[7] << 8);
            if (sequence >= arrivals.size() || arrivals[sequence] >= 0) continue;
            arrivals[sequence] = arrival;
            ++received;
        }
    };
    auto waitForReplies = [&](std::int64_t untilMonotonic) {
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::int64_t left = untilMonotonic - (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
            if (left <= 0) return;
            pollfd entry{receiver, POLLIN, 0};
            timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            if (::ppoll(&entry, 1, &wait, nullptr) > 0) readReplies();
        }
    };

    std::vector<unsigned char> probe = echoRequest(identifier);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t startNanos = static_cast<std::int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
    const std::int64_t intervalNanos = std::int64_t{settings.intervalMillis} * 1000000;
    for (int i = 0; i < count; ++i) {
        // As ping: between probes, wait for replies.
        waitForReplies(startNanos + std::int64_t{i} * intervalNanos);
        unsigned char* icmp = &probe[tarvonio::ipv4_header::kLength];
        icmp[6] = static_cast<unsigned char>(i);
        icmp[7] = static_cast<unsigned char>(i >> 8);
        icmp[2] = icmp[3] = 0;
        std::uint16_t checksum = internetChecksum(icmp, kPacketLength - tarvonio::ipv4_header::kLength);
        icmp[2] = static_cast<unsigned char>(checksum >> 8);
        icmp[3] = static_cast<unsigned char>(checksum);
        std::int64_t sent = realtimeNanos();
        if (::sendto(sender, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&far), sizeof far) >= 0)
            sendTimes[static_cast<std::size_t>(i)] = sent;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + kReplyWaitMicros * 1000;
    while (received < count) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec >= deadline) break;
        waitForReplies(std::min(deadline, static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 10000000));
    }
    ::close(sender);
    ::close(receiver);

    std::vector<double> rtts;
    int sent = 0;
    for (std::size_t i = 0; i < sendTimes.size(); ++i) {
        if (sendTimes[i] < 0) continue;
        ++sent;
        if (arrivals[i] >= 0) rtts.push_back(static_cast<double>(arrivals[i] - sendTimes[i]) / 1000.0);
    }
    return roundTripsOf(rtts, sent);
}

// ---------------------------------------------------------------- ping

// iputils ping in the near namespace (a child of the main thread inherits it).
RoundTrips measurePing(const Settings& settings) {
    char interval[32];
    std::snprintf(interval, sizeof interval, "%.3f", settings.intervalMillis / 1000.0);
    std::string command = "ping -n -q -c " + std::to_string(settings.probes) + " -i " + interval + " -s " +
                          std::to_string(kPacketLength - 28) + " -W 2 " + kFarAddress + " 2>&1";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) failErrno("starting ping");
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) text += line;
    int status = ::pclose(output);
    RoundTrips r;
    std::size_t at = text.find(" packets transmitted, ");
    std::size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + lineStart, "%d packets transmitted, %d received", &r.sent, &r.received) != 2)
        fail("cannot read ping's output (exit status " + std::to_string(status) + "):\n" + text);
    at = text.find("rtt min/avg/max/mdev = ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf ms", &r.min, &r.avg, &r.max,
                    &r.mdev) != 4)
        fail("ping printed no round trip times (exit status " + std::to_string(status) + "):\n" + text);
    r.min *= 1000;
    r.avg *= 1000;
    r.max *= 1000;
    r.mdev *= 1000;
    return r;
}

// ---------------------------------------------------------------- output

enum Measurer { kLibraryKernel, kLibraryUser, kPing, kBare, kMeasurers };
const char* const kMeasurerNames[kMeasurers] = {"library, kernel stamps", "library, user-space stamps",
                                                "ping (iputils)", "bare C, same packet"};

struct PathRound {
    RoundTrips by[kMeasurers];
    std::vector<double> responderDelays;
};

void printRule() { std::printf("%s\n", std::string(100, '-').c_str()); }

// Within 10 % of ping's figure, or 10 us, whichever allows more.
bool closeToPing(double library, double ping) { return std::fabs(library - ping) <= std::max(0.10 * ping, 10.0); }

bool printPathRound(int round, const PathRound& figures) {
    for (int m = 0; m < kMeasurers; ++m) {
        const RoundTrips& r = figures.by[m];
        std::printf("  %-6s %-28s %5d %5d %9.1f %9.1f %9.1f %9.1f\n", m == 0 ? ("#" + std::to_string(round)).c_str() : "",
                    kMeasurerNames[m], r.sent, r.received, r.min, r.avg, r.max, r.mdev);
    }
    const RoundTrips& library = figures.by[kLibraryKernel];
    const RoundTrips& ping = figures.by[kPing];
    const double values[4][2] = {{library.min, ping.min}, {library.avg, ping.avg}, {library.max, ping.max},
                                 {library.mdev, ping.mdev}};
    const char* names[4] = {"min", "avg", "max", "mdev"};
    bool all = library.received > 0 && ping.received > 0;
    std::string verdicts;
    for (int c = 0; c < 4; ++c) {
        bool met = closeToPing(values[c][0], values[c][1]);
        all = all && met;
        char text[64];
        std::snprintf(text, sizeof text, "  %s %s (%+.1f)", names[c], met ? "yes" : "NO", values[c][0] - values[c][1]);
        verdicts += text;
    }
    std::printf("  %-6s kernel stamps vs ping:%s  -> %s\n", "", verdicts.c_str(), all ? "within" : "NOT within");
    if (!library.handOver.empty()) {
        bench::Summary h = bench::summarize(library.handOver);
        std::printf("  %-6s listener hand-over (receiveOne's return - arrival stamp): median %.0f, p99 %.0f, max %.0f us\n",
                    "", h.median, h.p99, h.max);
    }
    if (!library.conversion.empty()) {
        bench::Summary c = bench::summarize(library.conversion);
        std::size_t off = static_cast<std::size_t>(std::count_if(library.conversion.begin(), library.conversion.end(),
                                                                 [](double v) { return std::fabs(v) > 2; }));
        std::printf("  %-6s library receive time - reference's kernel stamp, same reply: min %.1f, median %.1f,\n"
                    "  %-6s max %.1f us; %zu of %zu replies off by more than 2 us\n",
                    "", c.min, c.median, "", c.max, off, c.count);
    }
    if (!figures.responderDelays.empty()) {
        bench::Summary d = bench::summarize(figures.responderDelays);
        std::printf("  %-6s responder's own delay (send - arrival stamp): min %.0f, median %.0f, p99 %.0f, max %.0f us\n",
                    "", d.min, d.median, d.p99, d.max);
    }
    return all;
}

int parse(const char* text, int low, int high, const char* name) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        fail(std::string(name) + " must be " + std::to_string(low) + ".." + std::to_string(high));
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (argc > 1) settings.rounds = parse(argv[1], 1, 100, "rounds");
    if (argc > 2) settings.probes = parse(argv[2], 2, 10000, "probes");
    if (argc > 3) settings.intervalMillis = parse(argv[3], 1, 1000, "interval_ms");
    if (argc > 4) settings.delayMicros = parse(argv[4], 300, 100000, "delay_us");

    VethPair pair;
    bench::LoadMeter load;

    // Both paths, each measurer in turn, the order turning each round.
    const int paths = 2;
    std::vector<std::vector<PathRound>> figures(paths, std::vector<PathRound>(static_cast<std::size_t>(settings.rounds)));
    std::uint16_t identifier = 0x7100;
    // A short run first: the clock's first use prints a line and the path warms.
    pair.farAnswersEchoRequests(true);
    Settings warmUp = settings;
    warmUp.probes = 10;
    measureLibrary(warmUp, true, identifier++);
    for (int round = 0; round < settings.rounds; ++round) {
        for (int path = 0; path < paths; ++path) {
            const bool delayed = path == 1;
            pair.farAnswersEchoRequests(!delayed);
            std::unique_ptr<DelayedResponder> responder;
            if (delayed) responder.reset(new DelayedResponder(pair.farNamespace(), settings.delayMicros));
            PathRound& out = figures[static_cast<std::size_t>(path)][static_cast<std::size_t>(round)];
            for (int k = 0; k < kMeasurers; ++k) {
                int measurer = (round + k) % kMeasurers;
                switch (measurer) {
                    case kPing: out.by[measurer] = measurePing(settings); break;
                    case kBare: out.by[measurer] = measureBare(settings, identifier++); break;
                    default: out.by[measurer] = measureLibrary(settings, measurer == kLibraryKernel, identifier++);
                }
            }
            if (responder) out.responderDelays = responder->takeDelays();
        }
    }
    pair.farAnswersEchoRequests(true);

    std::printf("\nrtt_bench: veth pair %s (%s, this namespace) <-> %s (%s, far namespace), both namespaces\n"
                "private to this run, IPv6 off, fixed neighbours. %d-byte echo requests, %d probes every %d ms per\n"
                "run; %d rounds, the four measurers in turn (order turning each round).\n",
                kNearLink, kNearAddress, kFarLink, kFarAddress, kPacketLength, settings.probes, settings.intervalMillis,
                settings.rounds);
    std::printf("  library: RawNetworkStack::sendPacket (stamp at byte %d, checksums filled) from the main thread,\n"
                "  replies read by a listener thread with receiveOne (waits up to 100 ms when nothing is queued);\n"
                "  RTT = the reply's receive micros - the send time sendPacket returned.\n"
                "  kernel stamps: receive micros from the kernel's arrival stamp of the reply.\n"
                "  user-space stamps: the clocks read by the listener after its wait has woken, before the read;\n"
                "  so its RTT includes the listener's wake-up, the thing the comparison is there to show.\n"
                "  ping: iputils ping -c %d -i %.3f -s %d run in this namespace (kernel receive stamps).\n"
                "  bare C: the library's packet through an IP_HDRINCL raw socket, replies on a raw ICMP socket with\n"
                "  SO_TIMESTAMPNS, one thread waiting between probes as ping does: the path without the library.\n"
                "  Beside the kernel-stamped library runs a reference reader takes the same replies with their\n"
                "  kernel stamps, converted to the monotonic clock here, to check the library's receive times\n"
                "  reply by reply.\n",
                kStampOffset, settings.probes, settings.intervalMillis / 1000.0, kPacketLength - 28);
    bool allWithin = true;
    int roundsWithin[paths] = {0, 0};
    for (int path = 0; path < paths; ++path) {
        if (path == 0) {
            std::printf("\n(a) plain path: the far namespace's kernel answers the echo requests\n");
        } else {
            std::printf("\n(b) delayed path: far kernel's echo reply off (icmp_echo_ignore_all=1); a responder thread\n"
                        "    in the far namespace answers each request %d us after its kernel arrival stamp\n",
                        settings.delayMicros);
        }
        printRule();
        std::printf("  %-6s %-28s %5s %5s %9s %9s %9s %9s\n", "round", "measured by", "sent", "recv", "min us",
                    "avg us", "max us", "mdev us");
        printRule();
        for (int round = 0; round < settings.rounds; ++round) {
            bool within = printPathRound(round + 1, figures[static_cast<std::size_t>(path)][static_cast<std::size_t>(round)]);
            roundsWithin[path] += within;
            allWithin = allWithin && within;
        }
        printRule();
    }
    std::printf("\ngoal: the library with kernel stamps within 10%% (or 10 us) of ping on min, avg, max and mdev:\n"
                "  plain path %d of %d rounds, delayed path %d of %d rounds -> %s\n\n",
                roundsWithin[0], settings.rounds, roundsWithin[1], settings.rounds, allWithin ? "met" : "NOT met");
    load.print();
    return 0;
}
