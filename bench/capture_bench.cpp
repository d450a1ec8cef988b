// Capture figures over a veth flood, in namespaces of the bench's own: how
// many frames per second a receive loop gets through CaptureReceive (the
// capture layer over the Linux capture driver, one receive as the callers
// make it) against a bare recv loop on a packet socket of the same interface,
// and the delay from the far end's send to the return of CaptureReceive.
// Needs root; it sends only inside the two namespaces.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bare_packet_socket.h"
#include "capture/adapter_device.h"
#include "measurement_support.h"
#include "net/frame_tool.h"
#include "net/veth_pair.h"
#include "platform/posix/kernel_drivers.h"

namespace {

using namespace tarvonio;
using Clock = std::chrono::steady_clock;

// The two loops take turns in each round and the median is reported, so one disturbed round does
// not decide the figure.
constexpr int kRounds = 3;
// Frames received in this time are thrown away; counting starts after it.
constexpr auto kWarmUp = std::chrono::milliseconds(200);
constexpr auto kMeasure = std::chrono::milliseconds(1000);
constexpr std::size_t kFloodPayload = 50;  // a 64-byte frame
constexpr int kLatencySamples = 2000;
// 2000 samples at least 500 us apart take a second or more to send, which the 10 s deadline in
// delays() must leave room for.
constexpr auto kLatencyGap = std::chrono::microseconds(500);
constexpr int kBatch = 32;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "capture_bench: %s\n", what.c_str());
    std::exit(1);
}

// The sending and the receiving thread both read this one clock, which is what makes the
// difference of their two readings a delay.
std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The EtherType lies in bytes 12 and 13, high byte first. The length is tested before them, so a
// short frame is turned down without reading past it.
bool isBenchFrame(const unsigned char* frame, std::size_t length) {
    return length >= 14 && frame[12] == (testing::kExperimentalEtherType >> 8) &&
           frame[13] == (testing::kExperimentalEtherType & 0xFF);
}

// ---------------------------------------------------------------- the far end

// Sends the frame in batches until told to stop; counts what it sent.
class Flood {
public:
    // The thread starts in the body, once every member is set up, because run() uses them at once.
    // The socket is borrowed and must stay open as long as this object lives.
    Flood(int socket, testing::Frame frame) : socket_(socket), frame_(std::move(frame)) {
        thread_ = std::thread([this] { run(); });
    }
    // The batch under way is finished before the join returns; after that nothing uses the socket
    // or the frame any more.
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    // May be read while the thread is still sending; it then lacks the batch in progress.
    long long sent() const { return sent_.load(); }

private:
    void run() {
        while (!stop_) sent_ += bench::sendBatch(socket_, frame_, kBatch);
    }

    int socket_;
    testing::Frame frame_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------- the near end

// One receive of each kind: the frame's bytes into `frame`, the length or -1.
using Receiver = std::function<long(unsigned char* frame)>;

// As the MAC-level stack receives: timeout, descriptor, read, release.
long captureReceive(CaptureAdapter* adapter, unsigned char* frame) {
    unsigned char buffer[2048];
    // The timeout and the descriptor are set up anew for each frame, so their cost is part of the
    // measured rate.
    CaptureSetReadTimeout(adapter, 1000);
    CapturePacket* packet = CaptureAllocatePacket();
    // The buffer also has to take the record header that the driver puts before the frame, so the
    // frame itself gets less than these 1500 bytes.
    CaptureInitPacket(packet, buffer, 1500);
    bool read = CaptureReceive(adapter, packet);
    // bytesReceived includes the record overhead, which is taken off to leave the frame's own
    // length. A failed read gives -1, which the callers skip.
    long length = read ? static_cast<long>(packet->bytesReceived) - static_cast<long>(kReadRecordOverhead) : -1;
    CaptureFreePacket(packet);
    if (length > 0) std::memcpy(frame, buffer + kReadRecordHeaderBytes, static_cast<std::size_t>(length));
    return length;
}

// Receives for the warm-up, then counts bench frames for kMeasure. The clock is looked at between
// receives, so frames must keep coming, or the receiver must time out, for the loop to end.
double framesPerSecond(const Receiver& receive) {
    unsigned char frame[2048];
    auto start = Clock::now();
    while (Clock::now() - start < kWarmUp) receive(frame);
    long long count = 0;
    start = Clock::now();
    Clock::time_point end = start + kMeasure;
    while (Clock::now() < end) {
        long length = receive(frame);
        if (length > 0 && isBenchFrame(frame, static_cast<std::size_t>(length))) ++count;
    }
    // Divides by the time really spent, since the last receive may return after `end`.
    return static_cast<double>(count) / bench::secondsSince(start);
}

// Microseconds from the far end's send (stamped into the frame) to the return of each receive.
std::vector<double> delays(const Receiver& receive, testing::FrameTool& far, const testing::Frame& model) {
    std::vector<double> result;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        testing::Frame frame = model;
        // `done` ends the sending early when the receiving side has reached its deadline.
        for (int i = 0; i < kLatencySamples && !done; ++i) {
            std::int64_t now = monotonicNanos();
            // The stamp overwrites the first 8 payload bytes, right after the 14-byte Ethernet
            // header, so the model frame must be at least 22 bytes long.
            std::memcpy(frame.data() + 14, &now, sizeof now);
            far.send(frame);
            std::this_thread::sleep_for(kLatencyGap);
        }
    });
    unsigned char frame[2048];
    // A lost frame leaves the count short of kLatencySamples for good, hence a second way out of
    // the loop.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(result.size()) < kLatencySamples && Clock::now() < deadline) {
        long length = receive(frame);
        // Read straight after the receive, so that the checks below do not add to the delay.
        std::int64_t now = monotonicNanos();
        // 22 is the Ethernet header plus the 8-byte stamp; anything shorter has no whole stamp to
        // read.
        if (length < 22 || !isBenchFrame(frame, static_cast<std::size_t>(length))) continue;
        std::int64_t sent;
        std::memcpy(&sent, frame + 14, sizeof sent);
        result.push_back(static_cast<double>(now - sent) / 1000.0);
    }
    done = true;
    sender.join();
    // percentile() picks by position and needs ascending order.
    std::sort(result.begin(), result.end());
    return result;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main() {
    std::string error;
    auto link = testing::VethPair::create(&error);
    if (link == nullptr) fail("refusing to run without namespaces of its own: " + error);
    auto far = testing::FrameTool::open(link->far(), &error);
    if (far == nullptr) fail(error);
    if (DWORD status = loadKernelDriver("TARVOPACKETVER1", TARVOPACKET_DRIVER_PATH)) {
        fail("cannot load the capture driver: error " + std::to_string(status));
    }
    // This thread stays in the near namespace from here on, so the sockets and adapters opened
    // below find the near interface. The far end's tool was opened before.
    testing::NamespaceScope inNear(link->near().netns);
    if (!inNear.entered()) fail(inNear.error());

    std::string device = "TARVOPACKET_" + link->near().interface;
    testing::Frame frame = testing::ethernetFrame(link->near().mac, link->far().mac, testing::kExperimentalEtherType,
                                                  testing::patternBytes(kFloodPayload));

    // Each use gets a fresh socket and closes it afterwards, so no frames queued in one round are
    // left for the next.
    auto withBare = [&](const std::function<void(const Receiver&)>& use) {
        int fd = bench::openBarePacketSocket(link->near().interface);
        if (fd < 0) fail("cannot open a bare packet socket");
        // 2048 is the size of the frame buffers in framesPerSecond() and delays(); the three must
        // change together.
        use([fd](unsigned char* bytes) { return bench::receiveBare(fd, bytes, 2048); });
        bench::closeSocket(fd);
    };
    auto withCapture = [&](const std::function<void(const Receiver&)>& use) {
        // Flushed before the switch, or lines already buffered would be lost in /dev/null.
        std::fflush(stdout);
        int savedOut = ::dup(STDOUT_FILENO);  // the open's own lines go nowhere
        int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        CaptureAdapter* adapter = PacketOpenAdapterNPF(device.c_str());
        // Flushed again while stdout still points to /dev/null, or the open's buffered lines would
        // appear after the switch back.
        std::fflush(stdout);
        ::dup2(savedOut, STDOUT_FILENO);
        ::close(devNull);
        ::close(savedOut);
        if (adapter == nullptr) fail("cannot open " + device);
        CaptureSetBufferSize(adapter, 2048);
        use([adapter](unsigned char* bytes) { return captureReceive(adapter, bytes); });
        PacketCloseAdapter(adapter);
    };

    std::printf("capture_bench: %zu-byte frames flooded over a veth pair; %d rounds of %.1f s each way\n",
                frame.size(), kRounds, std::chrono::duration<double>(kMeasure).count());
    std::vector<double> bareRates, captureRates;
    long long offered = 0;
    double floodSeconds = 0;
    {
        // The block bounds the flood's life: its destructor stops the sending before the latency
        // part, whose frames would otherwise wait behind flooded ones.
        Flood flood(far->descriptor(), frame);
        auto floodStart = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            withBare([&](const Receiver& receive) { bareRates.push_back(framesPerSecond(receive)); });
            withCapture([&](const Receiver& receive) { captureRates.push_back(framesPerSecond(receive)); });
        }
        // Count and time are taken together while the flood still runs, so the offered rate also
        // covers the warm-ups and the opening of sockets.
        offered = flood.sent();
        floodSeconds = bench::secondsSince(floodStart);
    }
    double bare = bench::medianOf(bareRates);
    double capture = bench::medianOf(captureRates);
    std::printf("far end offered:      %12.0f frames/s\n", static_cast<double>(offered) / floodSeconds);
    std::printf("bare recv loop:       %12.0f frames/s (median of %d)\n", bare, kRounds);
    std::printf("CaptureReceive loop:  %12.0f frames/s (median of %d)\n", capture, kRounds);
    // For example 850000 against 1000000 frames/s prints 0.85.
    std::printf("ratio CaptureReceive / bare recv: %.2f (aim >= 0.80)\n", capture / bare);

    // Latency: frames one at a time, each stamped with the far end's send time.
    std::vector<double> bareDelays, captureDelays;
    withBare([&](const Receiver& receive) { bareDelays = delays(receive, *far, frame); });
    withCapture([&](const Receiver& receive) { captureDelays = delays(receive, *far, frame); });
    std::printf("delay far send -> return, us (%zu / %zu samples):\n", captureDelays.size(), bareDelays.size());
    std::printf("  CaptureReceive: median %7.1f  p99 %7.1f\n", percentile(captureDelays, 0.5),
                percentile(captureDelays, 0.99));
    std::printf("  bare recv:      median %7.1f  p99 %7.1f\n", percentile(bareDelays, 0.5), percentile(bareDelays, 0.99));
    return 0;
}
