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
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_packet_socket.h"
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

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

class Java {
public:
    Java() {
        std::string classPath = std::string("-Djava.class.path=") + BENCH_CLASS_PATH;
        std::string libraryPath = std::string("-Djava.library.path=") + BENCH_LIBRARY_DIR;
        JavaVMOption options[] = {
            {const_cast<char*>(classPath.c_str()), nullptr},
            {const_cast<char*>(libraryPath.c_str()), nullptr},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &args) != JNI_OK) fail("cannot start a Java VM");
        jclass local = env_->FindClass("MacStackBench");
        check("loading MacStackBench");
        bench_ = static_cast<jclass>(env_->NewGlobalRef(local));
        env_->DeleteLocalRef(local);
    }
    ~Java() {
        env_->DeleteGlobalRef(bench_);
        vm_->DestroyJavaVM();
    }
    Java(const Java&) = delete;
    Java& operator=(const Java&) = delete;

    void callVoid(const char* name) {
        env_->CallStaticVoidMethod(bench_, method(name, "()V"));
        check(name);
    }

    void callVoid(const char* name, const std::string& text) {
        jstring argument = env_->NewStringUTF(text.c_str());
        check("NewStringUTF");
        env_->CallStaticVoidMethod(bench_, method(name, "(Ljava/lang/String;)V"), argument);
        env_->DeleteLocalRef(argument);
        check(name);
    }

    // Calls a static method answering long[] and copies the array out.
    template <typename... Args>
    std::vector<std::int64_t> callLongs(const char* name, const char* signature, Args... args) {
        auto array = static_cast<jlongArray>(env_->CallStaticObjectMethod(bench_, method(name, signature), args...));
        check(name);
        std::vector<std::int64_t> values(static_cast<std::size_t>(env_->GetArrayLength(array)));
        env_->GetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), reinterpret_cast<jlong*>(values.data()));
        env_->DeleteLocalRef(array);
        return values;
    }

    // A byte[] answer as a global reference (to pass back in) and as bytes.
    struct Bytes {
        jbyteArray array;
        std::vector<std::uint8_t> bytes;
    };

    template <typename... Args>
    Bytes callBytes(const char* name, const char* signature, Args... args) {
        auto local = static_cast<jbyteArray>(env_->CallStaticObjectMethod(bench_, method(name, signature), args...));
        check(name);
        Bytes result{static_cast<jbyteArray>(env_->NewGlobalRef(local)), {}};
        result.bytes.resize(static_cast<std::size_t>(env_->GetArrayLength(local)));
        env_->GetByteArrayRegion(local, 0, static_cast<jsize>(result.bytes.size()),
                                 reinterpret_cast<jbyte*>(result.bytes.data()));
        env_->DeleteLocalRef(local);
        return result;
    }

    Bytes echoRequest(const std::string& source, const std::string& target) {
        jstring from = env_->NewStringUTF(source.c_str());
        jstring to = env_->NewStringUTF(target.c_str());
        check("NewStringUTF");
        Bytes frame = callBytes("echoRequest", "(Ljava/lang/String;Ljava/lang/String;)[B", from, to);
        env_->DeleteLocalRef(from);
        env_->DeleteLocalRef(to);
        return frame;
    }

    void release(Bytes& bytes) {
        env_->DeleteGlobalRef(bytes.array);
        bytes.array = nullptr;
    }

    std::string vmDescription() {
        auto text = static_cast<jstring>(
            env_->CallStaticObjectMethod(bench_, method("vmDescription", "()Ljava/lang/String;")));
        check("vmDescription");
        const char* chars = env_->GetStringUTFChars(text, nullptr);
        std::string result = chars;
        env_->ReleaseStringUTFChars(text, chars);
        env_->DeleteLocalRef(text);
        return result;
    }

private:
    jmethodID method(const char* name, const char* signature) {
        jmethodID id = env_->GetStaticMethodID(bench_, name, signature);
        check(std::string("looking up ") + name);
        return id;
    }

    // A Java exception ends the run: the figures after it would mean nothing.
    void check(const std::string& what) {
        if (!env_->ExceptionCheck()) return;
        env_->ExceptionDescribe();
        fail("Java call failed: " + what);
    }

    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    jclass bench_ = nullptr;
};

// ---------------------------------------------------------------- measuring

// CPU time of the calling thread, microseconds, user and system apart: what
// runs in the process and what in the kernel for it.
struct CpuTime {
    double user = 0, system = 0;
};

CpuTime threadCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) * 1e6 + static_cast<double>(usage.ru_utime.tv_usec),
            static_cast<double>(usage.ru_stime.tv_sec) * 1e6 + static_cast<double>(usage.ru_stime.tv_usec)};
}

CpuTime operator-(CpuTime a, CpuTime b) { return {a.user - b.user, a.system - b.system}; }

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

std::string roundsText(const std::vector<double>& values, const char* format) {
    std::string text;
    for (double v : values) {
        char one[32];
        std::snprintf(one, sizeof one, format, v);
        text += (text.empty() ? "" : " ") + std::string(one);
    }
    return text;
}

// Other work on a two-CPU machine moves every figure here; the load is printed with them.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1, 5, 15 min)";
}

// Ticks of one CPU from /proc/stat: idle (with iowait) and all.
struct CpuTicks {
    double idle = 0, total = 0;
};

CpuTicks cpuTicks(int cpu) {
    std::ifstream stat("/proc/stat");
    std::string line;
    const std::string name = "cpu" + std::to_string(cpu);
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label != name) continue;
        double value[8] = {};
        for (double& v : value) fields >> v;
        CpuTicks ticks;
        ticks.idle = value[3] + value[4];
        for (double v : value) ticks.total += v;
        return ticks;
    }
    return {};
}

void printRule() { std::fprintf(report, "%s\n", std::string(104, '-').c_str()); }

void pinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) failErrno("sched_setaffinity");
}

// The receiver's CPU and the flood's: apart when there are two.
struct Cpus {
    int receiver = -1, flood = -1;
};

Cpus chooseCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) failErrno("sched_getaffinity");
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return {};
    return {cpus[0], cpus[1]};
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

struct SendLoop {
    const char* name;
    std::vector<double> nanos;  // per frame, one per round
    CpuTime cpu;                // of the sending thread, all rounds
};

double bareSendLoop(int fd, const std::vector<std::uint8_t>& frame, int count, std::int64_t* failed) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (bench::sendBare(fd, frame) < 0) ++*failed;
    }
    return secondsSince(start) * 1e9 / count;
}

void partSend(Java& java, const testing::VethPair& link) {
    // The far end takes each request and answers none, so that its replies
    // do not add receive work on this end to every send.
    if (!testing::runIp({"netns", "exec", link.far().netns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"})) {
        fail("cannot make the far end ignore echo requests");
    }
    java.callVoid("open");
    // As a measurement would: the device takes only our replies, so the frames
    // sent are turned away by its filter instead of queued.
    java.callVoid("filterRepliesTo", link.near().address);
    Java::Bytes frame = java.echoRequest(link.near().address, link.far().address);
    int fd = bench::openBareSendSocket(link.near().interface);
    if (fd < 0) failErrno("bare send socket");

    std::int64_t failed = 0;
    java.callLongs("sendPacketLoop", "([BIII)[J", frame.array, static_cast<jint>(kSendWarmUp),
                   static_cast<jint>(kStampOffset), static_cast<jint>(0));
    bareSendLoop(fd, frame.bytes, kSendWarmUp, &failed);

    SendLoop loops[] = {{"Java sendPacket(f, 42, 0): stamp+cksum+write", {}, {}},
                        {"Java sendPacket(f, -1, -1): write as is", {}, {}},
                        {"C send() on a packet socket, same bytes", {}, {}}};
    auto runLoop = [&](int kind) {
        CpuTime before = threadCpu();
        double nanos;
        if (kind == 2) {
            nanos = bareSendLoop(fd, frame.bytes, kSendCount, &failed);
        } else {
            jint offset = kind == 0 ? kStampOffset : -1;
            jint flag = kind == 0 ? 0 : -1;
            auto r = java.callLongs("sendPacketLoop", "([BIII)[J", frame.array, static_cast<jint>(kSendCount), offset,
                                    flag);
            nanos = static_cast<double>(r[0]) / kSendCount;
            failed += r[1];
        }
        CpuTime used = threadCpu() - before;
        loops[kind].nanos.push_back(nanos);
        loops[kind].cpu.user += used.user;
        loops[kind].cpu.system += used.system;
    };
    // The order turns each round, so no kind always runs first or last.
    for (int round = 0; round < kSendRounds; ++round) {
        for (int k = 0; k < 3; ++k) runLoop((round + k) % 3);
    }
    ::close(fd);
    java.release(frame);
    java.callVoid("close");
    testing::runIp({"netns", "exec", link.far().netns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"});

    const double bareNs = medianOf(loops[2].nanos);
    std::fprintf(report,
                 "\n(a) Cost per frame of MacLevelNetworkStack.sendPacket from Java vs a bare send() loop in C\n"
                 "    %zu-byte echo request frame to the far end (which ignores echo requests), %d calls per loop,\n"
                 "    %d rounds in turn; ns/frame is the median round. The stack's device is open with an\n"
                 "    echo-reply filter in every row, so it turns away the frames sent in the kernel. C: a packet\n"
                 "    socket bound to the interface with protocol 0, as the driver's own sending socket.\n"
                 "    user/sys: CPU of the sending thread per frame over all rounds.\n",
                 frame.bytes.size(), kSendCount, kSendRounds);
    printRule();
    std::fprintf(report, "  %-46s %9s %10s %8s %7s %7s   %s\n", "loop", "ns/frame", "frames/s", "x bare C", "user ns",
                 "sys ns", "rounds (ns/frame)");
    printRule();
    const double frames = static_cast<double>(kSendCount) * kSendRounds;
    for (const SendLoop& loop : loops) {
        double ns = medianOf(loop.nanos);
        std::fprintf(report, "  %-46s %9.0f %10.0f %8.2f %7.0f %7.0f   %s\n", loop.name, ns, 1e9 / ns, ns / bareNs,
                     loop.cpu.user * 1000 / frames, loop.cpu.system * 1000 / frames,
                     roundsText(loop.nanos, "%.0f").c_str());
    }
    printRule();
    std::fprintf(report, "  Java - C per frame (medians): %.0f ns stamped, %.0f ns as is\n",
                 medianOf(loops[0].nanos) - bareNs, medianOf(loops[1].nanos) - bareNs);
    if (failed > 0) std::fprintf(report, "  %lld sends failed\n", static_cast<long long>(failed));
}

// ---------------------------------------------------------------- (b) receive

struct Window {
    double seconds = 0;
    long long delivered = 0;  // every frame handed over
    long long flood = 0;      // of them, the far end's flood frames
    long long offered = 0;    // flood frames the far end sent meanwhile
    double floodSeconds = 0;
    CpuTime cpu;  // of the receiving thread
    long long queueDrops = -1;  // at the receiving socket's full queue; -1 where unknown
    double idle = -1;           // of the receiver's CPU over the window, percent; -1 when not pinned
    long long gcCount = 0, gcMillis = 0;

    double rate() const { return static_cast<double>(flood) / seconds; }
    // How much of the window the receiving thread was on a CPU, percent.
    double busy() const { return 100 * (cpu.user + cpu.system) / 1e6 / seconds; }
};

// Runs measure() on this thread while the far end floods.
template <typename Measure>
Window underFlood(const testing::FrameTool& far, const testing::Frame& frame, const Cpus& cpus, Measure measure) {
    Window window;
    Flood flood(far.descriptor(), frame, cpus.flood);
    // The flood at its pace and the receive queue full before anything counts.
    std::this_thread::sleep_for(kFloodSettle);
    long long sentBefore = flood.sent();
    auto start = Clock::now();
    CpuTicks ticksBefore = cpuTicks(cpus.receiver);
    CpuTime before = threadCpu();
    measure(&window);
    window.cpu = threadCpu() - before;
    CpuTicks ticksAfter = cpuTicks(cpus.receiver);
    window.floodSeconds = secondsSince(start);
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
    window->seconds = secondsSince(start);
}

void printReceiveRow(const char* name, const Window& w, double bareRate) {
    double perFrame = w.delivered > 0 ? 1000.0 / static_cast<double>(w.delivered) : 0;
    char drops[32] = "-";
    if (w.queueDrops >= 0) std::snprintf(drops, sizeof drops, "%.0f", static_cast<double>(w.queueDrops) / w.seconds);
    std::fprintf(report, "  %-28s %5.2f %11.0f %11.0f %6.2f %6.0f %6.0f %8.0f %8.0f %11s\n", name, w.seconds,
                 w.rate(), static_cast<double>(w.offered) / w.floodSeconds, bareRate > 0 ? w.rate() / bareRate : 1.0,
                 w.busy(), w.idle, w.cpu.user * perFrame, w.cpu.system * perFrame, drops);
}

void partReceive(Java& java, const testing::VethPair& link, const testing::FrameTool& far) {
    const Cpus cpus = chooseCpus();
    cpu_set_t original;
    CPU_ZERO(&original);
    if (::sched_getaffinity(0, sizeof original, &original) != 0) failErrno("sched_getaffinity");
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
                 medianOf(ratios), roundsText(ratios, "%.2f").c_str());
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

// With arguments, only the parts named: send, receive.
int main(int argc, char** argv) {
    auto wanted = [&](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], part) == 0) return true;
        }
        return false;
    };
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
    Java java;

    std::fprintf(report, "mac_stack_bench: veth pair %s (%s) -- %s (%s), each end in a namespace of its own\n",
                 link->near().interface.c_str(), link->near().address.c_str(), link->far().interface.c_str(),
                 link->far().address.c_str());
    std::fprintf(report, "VM: %s\n", java.vmDescription().c_str());
    std::fprintf(report, "load average at start: %s\n", loadAverage().c_str());
    java.callVoid("open");
    Java::Bytes mac = java.callBytes("sourceMac", "()[B");
    std::vector<std::uint8_t> nearMac(link->near().mac.begin(), link->near().mac.end());
    if (mac.bytes != nearMac) fail("the stack chose " + macText(mac.bytes) + ", not the near end " + macText(nearMac));
    java.release(mac);
    java.callVoid("close");
    std::fprintf(report, "the stack chose %s (%s); the driver runs from a temporary directory and service database\n",
                 link->near().interface.c_str(), macText(nearMac).c_str());

    if (wanted("send")) partSend(java, *link);
    if (wanted("receive")) partReceive(java, *link, *far);
    std::fprintf(report, "\nload average at end (includes this run): %s\n", loadAverage().c_str());
    std::fflush(report);
    return 0;
}
