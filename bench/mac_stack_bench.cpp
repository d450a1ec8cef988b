// Figures of the MAC-level stack as Java drives it, over a veth pair between
// two namespaces of the bench's own, next to bare packet-socket loops on the
// same interface: what one sendPacket costs against a bare send, and how many
// frames one receive hands to a PacketBuffer under a flood from the far end
// against a bare recv loop. The capture driver runs as an agent runs it: the
// stack's init installs and starts it from a temporary working directory
// holding resources/tarvopacket.sys, with a temporary service database.
// Needs root; every frame stays inside the two namespaces.
//
// The Java side lives in bench/java/MacStackBench.java; this program starts a
// VM in-process, in the near namespace, and calls its static methods.
#include <jni.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bare_packet_socket.h"
#include "java_vm.h"
#include "measurement_support.h"
#include "net/frame_tool.h"
#include "net/frames.h"
#include "net/veth_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvonio;

constexpr int kSendCount = 100000;
constexpr int kSendWarmUp = 20000;
constexpr int kSendRounds = 5;
constexpr long kReceiveMillis = 2000;
constexpr int kReceiveRounds = 3;
constexpr auto kFloodSettle = std::chrono::milliseconds(200);
constexpr std::size_t kFloodPayload = 50;  // a 64-byte frame
constexpr int kFloodBatch = 32;
constexpr int kStampOffset = 14 + 28;

// The report; the process's own stdout takes the library's lines (its clock,
// the driver service, each adapter's MAC address) and goes nowhere.
std::FILE* report = stdout;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mac_stack_bench: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void quietLibraryOutput() {
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) failErrno("redirecting stdout");
    ::close(devNull);
    report = ::fdopen(saved, "w");
    if (report == nullptr) failErrno("fdopen");
}

// ---------------------------------------------------------------- the VM

// An echo request frame between the two ends, kept in Java to be sent again and again.
bench::JavaVm::KeptBytes echoRequest(bench::JavaVm& java, const std::string& source, const std::string& target) {
    jstring from = java.newString(source);
    jstring to = java.newString(target);
    auto frame = java.callBytesKept("echoRequest", "(Ljava/lang/String;Ljava/lang/String;)[B", from, to);
    java.deleteLocal(from);
    java.deleteLocal(to);
    return frame;
}

// ---------------------------------------------------------------- measuring

// Other work on a two-CPU machine moves every figure here; the load is printed with them.
std::string loadAverage() { return bench::loadAverage() + " (1, 5, 15 min)"; }

void printRule() { std::fprintf(report, "%s\n", std::string(104, '-').c_str()); }

void pinCallingThread(int cpu) {
    if (!bench::pinCallingThread(cpu)) failErrno("sched_setaffinity");
}

// ---------------------------------------------------------------- the far end

// The far end sends the frame in batches as fast as one thread can, on its
// own packet socket; pinned to a CPU of its own, which on a veth pair also
// does the near end's receive work in the kernel.
class Flood {
public:
    Flood(int socket, testing::Frame frame, int cpu) : socket_(socket), frame_(std::move(frame)), cpu_(cpu) {
        thread_ = std::thread([this] {
            if (cpu_ >= 0) pinCallingThread(cpu_);
            while (!stop_.load(std::memory_order_relaxed)) {
                sent_.fetch_add(bench::sendBatch(socket_, frame_, kFloodBatch), std::memory_order_relaxed);
            }
        });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    long long sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    int socket_;
    testing::Frame frame_;
    int cpu_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------- (a) send

double bareSendLoop(int fd, const std::vector<std::uint8_t>& frame, int count, std::int64_t* failed) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (bench::sendBare(fd, frame) < 0) ++*failed;
    }
    return bench::secondsSince(start) * 1e9 / count;
}

void partSend(bench::JavaVm& java, const testing::VethPair& link) {
    // The far end takes each request and answers none, so that its replies
    // do not add receive work on this end to every send.
    if (!testing::runIp({"netns", "exec", link.far().netns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"})) {
        fail("cannot make the far end ignore echo requests");
    }
    java.callVoid("open");
    // As a measurement would: the device takes only our replies, so the frames
    // sent are turned away by its filter instead of queued.
    java.callVoid("filterRepliesTo", link.near().address);
    bench::JavaVm::KeptBytes frame = echoRequest(java, link.near().address, link.far().address);
    int fd = bench::openBareSendSocket(link.near().interface);
    int stamped = bench::openBareSendSocket(link.near().interface);
    if (fd < 0 || stamped < 0) failErrno("bare send socket");
    if (!bench::askForTransmitStamps(stamped)) failErrno("SO_TIMESTAMPING");

    std::int64_t failed = 0;
    java.callLongs("sendPacketLoop", "([BIII)[J", frame.array, static_cast<jint>(kSendWarmUp),
                   static_cast<jint>(kStampOffset), static_cast<jint>(0));
    bareSendLoop(stamped, frame.bytes, kSendWarmUp, &failed);

    bench::SendLoop loops[] = {{"Java sendPacket(f, 42, 0): stamp+cksum+write", {}, {}},
                               {"Java sendPacket(f, -1, -1): write as is", {}, {}},
                               {"C send(), transmit stamps on, never read", {}, {}},
                               {"C send(), no transmit stamps", {}, {}}};
    constexpr int kPeer = 2;
    bench::runInTurn(loops, kSendRounds, [&](int kind) {
        if (kind == 2) return bareSendLoop(stamped, frame.bytes, kSendCount, &failed);
        if (kind == 3) return bareSendLoop(fd, frame.bytes, kSendCount, &failed);
        jint offset = kind == 0 ? kStampOffset : -1;
        jint flag = kind == 0 ? 0 : -1;
        auto r = java.callLongs("sendPacketLoop", "([BIII)[J", frame.array, static_cast<jint>(kSendCount), offset,
                                flag);
        failed += r[1];
        return static_cast<double>(r[0]) / kSendCount;
    });
    ::close(fd);
    ::close(stamped);
    java.release(frame);
    java.callVoid("close");
    testing::runIp({"netns", "exec", link.far().netns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"});

    const double bareNs = bench::medianOf(loops[kPeer].nanos);
    std::fprintf(report,
                 "\n(a) Cost per frame of MacLevelNetworkStack.sendPacket from Java vs a bare send() loop in C\n"
                 "    %zu-byte echo request frame to the far end (which ignores echo requests), %d calls per loop,\n"
                 "    %d rounds in turn; ns/frame is the median round. The stack's device is open with an\n"
                 "    echo-reply filter in every row, so it turns away the frames sent in the kernel. C: a packet\n"
                 "    socket bound to the interface with protocol 0, as the driver's own sending socket;\n"
                 "    \"x peer\" against the one that asks for the transmit stamps the driver asks for.\n"
                 "    user/sys: CPU of the sending thread per frame over all rounds.\n",
                 frame.bytes.size(), kSendCount, kSendRounds);
    printRule();
    std::fprintf(report, "  %-46s %9s %10s %8s %7s %7s   %s\n", "loop", "ns/frame", "frames/s", "x peer", "user ns",
                 "sys ns", "rounds (ns/frame)");
    printRule();
    const double frames = static_cast<double>(kSendCount) * kSendRounds;
    for (const bench::SendLoop& loop : loops) {
        double ns = bench::medianOf(loop.nanos);
        std::fprintf(report, "  %-46s %9.0f %10.0f %8.2f %7.0f %7.0f   %s\n", loop.name, ns, 1e9 / ns, ns / bareNs,
                     loop.cpu.user * 1000 / frames, loop.cpu.system * 1000 / frames,
                     bench::roundsText(loop.nanos, "%.0f").c_str());
    }
    printRule();
    std::fprintf(report, "  Java - C peer per frame (medians): %.0f ns stamped, %.0f ns as is\n",
                 bench::medianOf(loops[0].nanos) - bareNs, bench::medianOf(loops[1].nanos) - bareNs);
    if (failed > 0) std::fprintf(report, "  %lld sends failed\n", static_cast<long long>(failed));
}

// ---------------------------------------------------------------- (b) receive

struct Window {
    double seconds = 0;
    long long delivered = 0;  // every frame handed over
    long long flood = 0;      // of them, the far end's flood frames
    long long offered = 0;    // flood frames the far end sent meanwhile
    double floodSeconds = 0;
    bench::CpuTime cpu;  // of the receiving thread
    long long queueDrops = -1;  // at the receiving socket's full queue; -1 where unknown
    double idle = -1;           // of the receiver's CPU over the window, percent; -1 when not pinned
    long long gcCount = 0, gcMillis = 0;

    double rate() const { return static_cast<double>(flood) / seconds; }
    // How much of the window the receiving thread was on a CPU, percent.
    double busy() const { return 100 * (cpu.user + cpu.system) / 1e6 / seconds; }
};

// Runs measure() on this thread while the far end floods.
template <typename Measure>
Window underFlood(const testing::FrameTool& far, const testing::Frame& frame, const bench::FloodCpus& cpus, Measure measure) {
    Window window;
    Flood flood(far.descriptor(), frame, cpus.flood);
    // The flood at its pace and the receive queue full before anything counts.
    std::this_thread::sleep_for(kFloodSettle);
    long long sentBefore = flood.sent();
    auto start = Clock::now();
    bench::CpuTicks ticksBefore = bench::cpuTicks(cpus.receiver);
    bench::CpuTime before = bench::threadCpu();
    measure(&window);
    window.cpu = bench::threadCpu() - before;
    bench::CpuTicks ticksAfter = bench::cpuTicks(cpus.receiver);
    window.floodSeconds = bench::secondsSince(start);
    window.offered = flood.sent() - sentBefore;
    if (cpus.receiver >= 0 && ticksAfter.total > ticksBefore.total) {
        window.idle = 100 * (ticksAfter.idle - ticksBefore.idle) / (ticksAfter.total - ticksBefore.total);
    }
    return window;
}

// The bare capture loop: recv on a packet socket of the interface (all
// protocols, a 4 MiB queue as the capture device keeps), for a while.
void bareReceiveLoop(int fd, double seconds, Window* window) {
    unsigned char frame[2048];
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        long length = bench::receiveBare(fd, frame, sizeof frame);
        if (length <= 0) continue;
        ++window->delivered;
        if (length >= 14 && (frame[12] << 8 | frame[13]) == testing::kExperimentalEtherType) ++window->flood;
    }
    window->seconds = bench::secondsSince(start);
}

void printReceiveRow(const char* name, const Window& w, double bareRate) {
    double perFrame = w.delivered > 0 ? 1000.0 / static_cast<double>(w.delivered) : 0;
    char drops[32] = "-";
    if (w.queueDrops >= 0) std::snprintf(drops, sizeof drops, "%.0f", static_cast<double>(w.queueDrops) / w.seconds);
    std::fprintf(report, "  %-28s %5.2f %11.0f %11.0f %6.2f %6.0f %6.0f %8.0f %8.0f %11s\n", name, w.seconds,
                 w.rate(), static_cast<double>(w.offered) / w.floodSeconds, bareRate > 0 ? w.rate() / bareRate : 1.0,
                 w.busy(), w.idle, w.cpu.user * perFrame, w.cpu.system * perFrame, drops);
}

void partReceive(bench::JavaVm& java, const testing::VethPair& link, const testing::FrameTool& far) {
    cpu_set_t original;
    CPU_ZERO(&original);
    if (::sched_getaffinity(0, sizeof original, &original) != 0) failErrno("sched_getaffinity");
    const bench::FloodCpus cpus = bench::floodCpus(original);
    if (cpus.receiver >= 0) pinCallingThread(cpus.receiver);

    const testing::Frame frame = testing::ethernetFrame(link.near().mac, link.far().mac,
                                                        testing::kExperimentalEtherType,
                                                        testing::patternBytes(kFloodPayload));
    std::vector<Window> javaWindows, bareWindows;
    for (int round = 0; round < kReceiveRounds; ++round) {
        // A fresh device without a filter, open for this window only.
        java.callVoid("open");
        auto gcBefore = java.callLongs("gcTotals", "()[J");
        Window javaWindow = underFlood(far, frame, cpus, [&](Window* w) {
            auto r = java.callLongs("receiveFor", "(J)[J", static_cast<jlong>(kReceiveMillis));
            w->delivered = r[0];
            w->flood = r[1];
            w->seconds = static_cast<double>(r[3]) / 1e9;
        });
        auto gcAfter = java.callLongs("gcTotals", "()[J");
        javaWindow.gcCount = gcAfter[0] - gcBefore[0];
        javaWindow.gcMillis = gcAfter[1] - gcBefore[1];
        javaWindows.push_back(javaWindow);
        // The bare loop gets the flood to itself, one socket as the Java run had.
        java.callVoid("close");

        int fd = bench::openBarePacketSocket(link.near().interface);
        if (fd < 0 || !bench::setReceiveTimeout(fd, 100000)) failErrno("bare packet socket");
        bareWindows.push_back(underFlood(far, frame, cpus, [&](Window* w) {
            bench::takeQueueDrops(fd);
            bareReceiveLoop(fd, static_cast<double>(kReceiveMillis) / 1000.0, w);
            w->queueDrops = bench::takeQueueDrops(fd);
        }));
        bench::closeSocket(fd);
    }
    if (cpus.receiver >= 0 && ::sched_setaffinity(0, sizeof original, &original) != 0) failErrno("sched_setaffinity");

    std::fprintf(report,
                 "\n(b) Receive under a veth flood: the far end sends %zu-byte frames (a local experimental\n"
                 "    EtherType, to this end's MAC) in sendmmsg batches of %d as fast as one thread can.\n"
                 "    Java: one MacLevelNetworkStack.receive(%ld ms + 100, counting PacketBuffer, null) on a\n"
                 "    freshly opened device without a filter. C: recv() loop on a packet socket of the same\n"
                 "    interface (all protocols, 4 MiB queue as the device's) for the same time. The device is\n"
                 "    closed while C runs. %s\n"
                 "    %d rounds, Java then C in each.\n",
                 frame.size(), kFloodBatch, kReceiveMillis,
                 cpus.receiver >= 0 ? "Receiver pinned to the first CPU, flood to the second."
                                    : "Nothing pinned (one CPU).",
                 kReceiveRounds);
    printRule();
    std::fprintf(report, "  %-28s %5s %11s %11s %6s %6s %6s %8s %8s %11s\n", "receiver", "s", "frames/s",
                 "offered/s", "x C", "busy %", "idle %", "user ns", "sys ns", "q.drops/s");
    printRule();
    std::vector<double> ratios;
    for (int round = 0; round < kReceiveRounds; ++round) {
        const Window& bare = bareWindows[static_cast<std::size_t>(round)];
        const Window& fromJava = javaWindows[static_cast<std::size_t>(round)];
        char name[64];
        std::snprintf(name, sizeof name, "%d: Java receive->addPacket", round + 1);
        printReceiveRow(name, fromJava, bare.rate());
        std::snprintf(name, sizeof name, "%d: C recv", round + 1);
        printReceiveRow(name, bare, bare.rate());
        ratios.push_back(fromJava.rate() / bare.rate());
    }
    printRule();
    std::fprintf(report,
                 "  frames/s: flood frames handed over; offered/s: what the far end sent meanwhile. busy: the\n"
                 "  receiving thread's CPU time over the window; idle: its CPU's idle share meanwhile; user/sys\n"
                 "  ns: the thread's CPU per frame handed over, which other work on the machine does not move.\n"
                 "  q.drops/s: frames the C socket's full queue dropped (the device's are not told). Drops with\n"
                 "  the receiver under 100%% busy and its CPU not idle: other processes had that CPU meanwhile.\n"
                 "  Java / C, median of the rounds: %.2f (%s)\n",
                 bench::medianOf(ratios), bench::roundsText(ratios, "%.2f").c_str());
    for (int round = 0; round < kReceiveRounds; ++round) {
        const Window& w = javaWindows[static_cast<std::size_t>(round)];
        std::fprintf(report, "  Java window %d: %lld collections, %lld ms in the collector.\n", round + 1, w.gcCount,
                     w.gcMillis);
    }
}

// ---------------------------------------------------------------- the driver's surroundings

// A working directory holding resources/tarvopacket.sys and a service
// database, both removed at the end, as the harness of the tests lays out.
class DriverDirectory {
public:
    DriverDirectory() {
        char pattern[] = "/tmp/tarvonio-mac-bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) failErrno("mkdtemp");
        path_ = pattern;
        std::error_code error;
        std::filesystem::create_directory(path_ / "resources", error);
        if (!error) {
            std::filesystem::copy_file(TARVOPACKET_DRIVER_PATH, path_ / "resources" / "tarvopacket.sys", error);
        }
        if (error) fail("cannot lay out " + path_.string() + ": " + error.message());
        if (::setenv("TARVONIO_SERVICE_DB", (path_ / "services").c_str(), 1) != 0) failErrno("setenv");
        if (::chdir(path_.c_str()) != 0) failErrno("chdir");
    }
    ~DriverDirectory() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    DriverDirectory(const DriverDirectory&) = delete;
    DriverDirectory& operator=(const DriverDirectory&) = delete;

private:
    std::filesystem::path path_;
};

std::string macText(const std::vector<std::uint8_t>& mac) {
    std::string text;
    for (std::uint8_t b : mac) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b);
        text += (text.empty() ? "" : ":") + std::string(two);
    }
    return text;
}

}  // namespace

// For a profiler (valgrind --tool=callgrind --toggle-collect='Java_*sendPacket'):
// a few stamped sendPacket calls from Java and nothing else.
void partProfile(bench::JavaVm& java, const testing::VethPair& link) {
    constexpr int kProfiledSends = 2000;
    java.callVoid("open");
    java.callVoid("filterRepliesTo", link.near().address);
    bench::JavaVm::KeptBytes frame = echoRequest(java, link.near().address, link.far().address);
    auto r = java.callLongs("sendPacketLoop", "([BIII)[J", frame.array, static_cast<jint>(kProfiledSends),
                            static_cast<jint>(kStampOffset), static_cast<jint>(0));
    java.callVoid("close");
    std::fprintf(report, "profile: %d stamped sendPacket calls, %lld failed\n", kProfiledSends,
                 static_cast<long long>(r[1]));
}

// With arguments, only the parts named: send, receive; and profile, which
// runs only when named.
int main(int argc, char** argv) {
    std::string error;
    auto link = testing::VethPair::create(&error);
    if (link == nullptr) {
        std::fprintf(stderr, "mac_stack_bench: refusing to run without namespaces of its own (%s); it needs root.\n",
                     error.c_str());
        return 2;
    }
    auto far = testing::FrameTool::open(link->far(), &error);
    if (far == nullptr) fail(error);
    DriverDirectory directory;
    quietLibraryOutput();
    // The VM's threads, and with them every device the driver opens, live in
    // the near namespace, whose one adapter is the veth end with the far end
    // as its gateway.
    testing::NamespaceScope inNear(link->near().netns);
    if (!inNear.entered()) fail(inNear.error());
    bench::JavaVm java("MacStackBench", BENCH_CLASS_PATH, BENCH_LIBRARY_DIR, fail);

    std::fprintf(report, "mac_stack_bench: veth pair %s (%s) -- %s (%s), each end in a namespace of its own\n",
                 link->near().interface.c_str(), link->near().address.c_str(), link->far().interface.c_str(),
                 link->far().address.c_str());
    std::fprintf(report, "VM: %s\n", java.callString("vmDescription").c_str());
    std::fprintf(report, "load average at start: %s\n", loadAverage().c_str());
    java.callVoid("open");
    std::vector<std::uint8_t> mac = java.callBytes("sourceMac", "()[B");
    std::vector<std::uint8_t> nearMac(link->near().mac.begin(), link->near().mac.end());
    if (mac != nearMac) fail("the stack chose " + macText(mac) + ", not the near end " + macText(nearMac));
    java.callVoid("close");
    std::fprintf(report, "the stack chose %s (%s); the driver runs from a temporary directory and service database\n",
                 link->near().interface.c_str(), macText(nearMac).c_str());

    if (bench::partWanted(argc, argv, "send")) partSend(java, *link);
    if (bench::partWanted(argc, argv, "receive")) partReceive(java, *link, *far);
    if (argc > 1 && bench::partWanted(argc, argv, "profile")) partProfile(java, *link);
    std::fprintf(report, "\nload average at end (includes this run): %s\n", loadAverage().c_str());
    std::fflush(report);
    return 0;
}
