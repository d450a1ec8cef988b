// The far end of a test link, run inside the test's own far namespace with
// `ip netns exec`:
//   tarvonio-link-frames send INTERFACE HEX [EVERY_MS FOR_MS]
//     sends the frame once, or every EVERY_MS milliseconds for FOR_MS;
//   tarvonio-link-frames capture INTERFACE FOR_MS
//     prints "ready", then each frame that arrives from the link, in hex, one a
//     line, for FOR_MS milliseconds.
// Exit status 0, or 2 with a line on standard error.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "packet_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the exit status for failure, so callers can report and leave in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "tarvonio-link-frames: %s\n", why.c_str());
    return 2;
}

// Accepts a whole decimal number from 0 to INT_MAX and leaves *millis alone otherwise: "250"
// passes, while "", "12x" and "-1" do not. The upper bound lets captureFrames pass the remaining
// time to poll as an int.
bool parseMillis(const char* text, long* millis) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) return false;
    *millis = value;
    return true;
}

// Turns two digits at a time into one byte, so "0aff" appends 0a and ff. On failure *bytes may
// already hold the pairs before the bad one; empty text succeeds and appends nothing.
bool parseHex(const std::string& text, std::vector<unsigned char>* bytes) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char* end = nullptr;
        unsigned long value = std::strtoul(pair, &end, 16);
        // For a pair such as "4g" strtoul stops after the 4, leaving end one short.
        if (end != pair + 2) return false;
        bytes->push_back(static_cast<unsigned char>(value));
    }
    return true;
}

// Sends at least once, whatever forMillis is; an everyMillis of 0 stops after that one. With 100
// and 250 the frame goes out at about 0, 100 and 200 ms, and the function returns near 300, since
// the end is checked after the sleep.
int sendFrames(int fd, const std::vector<unsigned char>& frame, long everyMillis, long forMillis) {
    const auto end = Clock::now() + std::chrono::milliseconds(forMillis);
    auto next = Clock::now();
    do {
        if (::send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
            return fail(std::string("send: ") + std::strerror(errno));
        }
        if (everyMillis == 0) break;
        // Stepping from the planned time rather than the current one keeps the time spent sending
        // from adding up as drift.
        next += std::chrono::milliseconds(everyMillis);
        std::this_thread::sleep_until(next);
    } while (Clock::now() < end);
    return 0;
}

int captureFrames(int fd, long forMillis) {
    // The socket is already bound here, so frames sent by whoever waits for this line are queued
    // even before the first poll. The flush is needed because stdout is fully buffered when it is
    // a pipe.
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::milliseconds(forMillis);
    std::vector<unsigned char> frame(65536);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
        // Covers both a timeout and an interrupted poll; the check of the time left at the top of
        // the loop decides whether to stop.
        if (ready <= 0) continue;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        ssize_t length = ::recvfrom(fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                    &fromLength);
        // The socket sees every protocol in both directions, so frames this interface sends itself
        // are skipped.
        if (length < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        for (ssize_t i = 0; i < length; ++i) std::printf("%02x", frame[static_cast<std::size_t>(i)]);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: tarvonio-link-frames send INTERFACE HEX [EVERY_MS FOR_MS] | capture INTERFACE FOR_MS";
    if (argc < 4) return fail(usage);
    std::string command = argv[1];
    std::string error;
    // The interval and the duration come together or not at all, so five arguments fall through to
    // the usage message.
    if (command == "send" && (argc == 4 || argc == 6)) {
        std::vector<unsigned char> frame;
        // A frame needs at least a full Ethernet header, 14 bytes or 28 hex digits. Arguments are
        // checked before the socket is opened, so these early returns have nothing to close.
        if (!parseHex(argv[3], &frame) || frame.size() < ETH_HLEN) return fail("not a frame in hex: " + std::string(argv[3]));
        long everyMillis = 0;
        long forMillis = 0;
        if (argc == 6 && (!parseMillis(argv[4], &everyMillis) || !parseMillis(argv[5], &forMillis))) return fail(usage);
        int fd = tarvonio::testing::openPacketSocket(argv[2], &error);
        if (fd < 0) return fail(error);
        int status = sendFrames(fd, frame, everyMillis, forMillis);
        ::close(fd);
        return status;
    }
    if (command == "capture" && argc == 4) {
        long forMillis = 0;
        if (!parseMillis(argv[3], &forMillis)) return fail(usage);
        int fd = tarvonio::testing::openPacketSocket(argv[2], &error);
        if (fd < 0) return fail(error);
        int status = captureFrames(fd, forMillis);
        ::close(fd);
        return status;
    }
    return fail(usage);
}
