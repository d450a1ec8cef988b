// The Winsock stand-in: start-up count, address parsing, raw sockets with
// caller-built headers, select over Winsock's fd_set, errors as Winsock
// reports them. Runs as root inside a network namespace of its own.
#include "platform/win32.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/private_netns.h"
#include "platform/stamped_receive.h"
#include "platform/system_error.h"
#include "platform/transmit_stamps.h"

namespace tarvonio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// GoogleTest runs a global environment's SetUp once, before the first test. Every socket, fixed
// port and raw packet below depends on it having moved the process into its own network namespace.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        // A fatal failure in a global environment makes GoogleTest skip all the tests, so no
        // packet goes out on the machine's real network when the namespace can't be entered.
        if (!testing::enterPrivateNetworkNamespace(&error)) {
            GTEST_FAIL() << "refusing to run outside a private network namespace: " << error;
        }
    }
};

::testing::Environment* const privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

sockaddr_in addressOf(const char* text, u_short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(text);
    return address;
}

// Takes a reference to a named variable, not a temporary, because the result points into it:
// recvfrom writes the sender's address through this pointer.
sockaddr* asSockaddr(sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }

// Copies memory into a vector so that EXPECT_EQ compares contents instead of pointers and prints
// the bytes when they differ.
std::vector<unsigned char> bytesOf(const void* data, std::size_t size) {
    auto* first = static_cast<const unsigned char*>(data);
    return {first, first + size};
}

// The ones' complement sum that IPv4 and ICMP use, over big-endian 16-bit words. The checksum
// field must be zero while it is computed. Run over data that already holds its right checksum,
// the result is 0, which the raw socket test uses to check what it receives.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    // Stops before an odd last byte. The words 0x4500 and 0x001c, for example, add up to 0x451c,
    // and the complement returned is 0xbae3.
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero: a final 0x61 adds
    // 0x6100.
    if (size % 2) sum += data[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // By now the carries are folded in: a sum of 0x1fffe becomes 0xfffe + 1 = 0xffff, whose
    // complement is 0. The cast drops the upper bits that the complement set.
    return static_cast<std::uint16_t>(~sum);
}

// Writes byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of the address: 0xbeef is stored as 0xbe, 0xef.
void putBigEndian16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// Needs unsigned bytes: a plain char of 0xef may be negative, and its sign bits would spoil the
// high half of the result.
std::uint16_t bigEndian16(const unsigned char* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// One call and the error Winsock gives for it.
struct FailingCall {
    // Shown with any failure of this entry, since all entries share the same expectation lines.
    const char* name;
    // Must report failure as SOCKET_ERROR. A call with another error value, such as socket, is
    // wrapped in socketResult first.
    std::function<int()> call;
    int expectedError;
};

// Makes the calls in table order. The expectations are not fatal, so one wrong entry doesn't hide
// those after it; entries that share a socket or a set do see what earlier ones did to it.
void expectFailures(const std::vector<FailingCall>& calls) {
    for (const auto& entry : calls) {
        SCOPED_TRACE(entry.name);
        // Without this, an error left by the entry before could pass for this one's when both
        // expect the same number.
        WSASetLastError(0);
        EXPECT_EQ(entry.call(), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), entry.expectedError);
    }
}

// Brings socket's result, a handle, to the 0 or SOCKET_ERROR that FailingCall expects. A handle
// that was made is not closed here.
int socketResult(SOCKET s) { return s == INVALID_SOCKET ? SOCKET_ERROR : 0; }

bool failed(int result) { return result == SOCKET_ERROR; }

// Follows the count from 0 up to 2 and back to 0. It needs a process with no start-up in force, so
// the other tests must leave their start-ups and cleanups balanced.
TEST(WinsockStartup, CountsStartsAndCleanupsForTheProcess) {
    EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    // The second start-up brings the count to 2, so the first cleanup leaves one in force and the
    // next one ends it.
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET) << "one start-up is still in force";
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(WSACleanup(), 0);

    // A cleanup too many is refused just as one before the first start-up was.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockStartup, EverySocketCallNeedsStartup) {
    // No socket was made under this number. Each call must still answer WSANOTINITIALISED and not
    // WSAENOTSOCK, which shows that the start-up check comes before the look at the handle.
    SOCKET any = 3;
    char buffer[16] = {};
    sockaddr_in address = addressOf("127.0.0.1", 9);
    int addressLength = sizeof address;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(any, &set);
    // With a zero timeout, a select that wrongly got past the start-up check would return at once
    // instead of hanging the test.
    timeval poll{0, 0};
    int on = 1;
    expectFailures({
        {"socket", [] { return socketResult(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)); }, WSANOTINITIALISED},
        {"bind", [&] { return bind(any, asSockaddr(address), sizeof address); }, WSANOTINITIALISED},
        {"setsockopt",
         [&] { return setsockopt(any, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&on), sizeof on); },
         WSANOTINITIALISED},
        {"sendto", [&] { return sendto(any, buffer, sizeof buffer, 0, asSockaddr(address), sizeof address); },
         WSANOTINITIALISED},
        {"recvfrom",
         [&] { return recvfrom(any, buffer, sizeof buffer, 0, asSockaddr(address), &addressLength); },
         WSANOTINITIALISED},
        {"select", [&] { return select(0, &set, nullptr, nullptr, &poll); }, WSANOTINITIALISED},
        {"closesocket", [&] { return closesocket(any); }, WSANOTINITIALISED},
    });
}

// The low byte of a version word is the major number and the high byte the minor, so 0x0302 asks
// for 2.3. A request up to 2.2 is granted as it stands, a higher one gets 2.2, and major version 0
// is refused.
TEST(WinsockStartup, NegotiatesTheVersion) {
    struct Case {
        WORD requested;
        int result;
        WORD granted;
    };
    const Case cases[] = {
        {0x0202, 0, 0x0202},  // 2.2
        {0x0101, 0, 0x0101},  // 1.1
        {0x0002, 0, 0x0002},  // 2.0
        {0x0302, 0, 0x0202},  // 2.3: more than there is, 2.2 offered
        {0x0003, 0, 0x0202},  // 3.0
        {0x0000, WSAVERNOTSUPPORTED, 0},
        {0x0900, WSAVERNOTSUPPORTED, 0},  // 0.9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "requested 0x" << std::hex << c.requested);
        WSADATA data{};
        EXPECT_EQ(WSAStartup(c.requested, &data), c.result);
        if (c.result == 0) {
            EXPECT_EQ(data.wVersion, c.granted);
            // The highest version is 2.2 whatever was granted: a request for 1.1 gives wVersion
            // 0x0101 but wHighVersion 0x0202.
            EXPECT_EQ(data.wHighVersion, 0x0202);
            // Takes the count back to 0 for the next case; a start-up left over here would make
            // the cleanup after a refused version succeed.
            EXPECT_EQ(WSACleanup(), 0);
        } else {
            EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "a refused start-up must not count";
        }
    }
    // WSAStartup hands its error back as the result, not through WSAGetLastError. The cleanup that
    // follows must fail, since this refusal must not count either.
    EXPECT_EQ(WSAStartup(0x0202, nullptr), WSAEFAULT);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

// Two start-ups are needed to tell a cleanup that merely lowers the count from the last one, which
// also closes sockets.
TEST(WinsockStartup, LastCleanupClosesTheSocketsLeftOpen) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    int fd = static_cast<int>(s);

    ASSERT_EQ(WSACleanup(), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "still started once: the socket stays";
    ASSERT_EQ(WSACleanup(), 0);
    // Cleared so that the EBADF expected below can come only from the fcntl that follows.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WinsockErrors, LastErrorBelongsToTheThread) {
    WSASetLastError(WSAEMSGSIZE);
    // Starts at a value that the new thread must replace: -1 left here would mean it never read
    // its slot, while 0 is the slot's fresh state.
    int seenByOther = -1;
    std::thread other([&] {
        seenByOther = WSAGetLastError();
        WSASetLastError(WSAEADDRINUSE);
    });
    // The join comes before seenByOther is read; without it the two threads would race on the
    // variable.
    other.join();
    EXPECT_EQ(seenByOther, 0);
    // The other thread has stored WSAEADDRINUSE by now; with one slot for the whole process that
    // value would show here.
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(static_cast<int>(GetLastError()), WSAEMSGSIZE) << "one slot, as on Windows";
}

TEST(InetAddr, ParsesWinsockDottedText) {
    struct Case {
        const char* text;
        bool valid;
        // In the order the bytes lie in memory, which is network order.
        unsigned char bytes[4];
    };
    const Case cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"10.255.255.1", true, {10, 255, 255, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"1.2.3", true, {1, 2, 0, 3}},              // a.b.c: c fills 16 bits
        {"1.2.772", true, {1, 2, 3, 4}},
        {"127.1", true, {127, 0, 0, 1}},            // a.b: b fills 24 bits
        {"10.65536", true, {10, 1, 0, 0}},
        {"2130706433", true, {127, 0, 0, 1}},       // a: all 32 bits
        {"0x7f.0.0.0x1", true, {127, 0, 0, 1}},
        {"0X7F000001", true, {127, 0, 0, 1}},
        {"0177.0.0.01", true, {127, 0, 0, 1}},      // octal parts
        {"010.0xa.10.0", true, {8, 10, 10, 0}},
        {"1.2.3.4 and more", true, {1, 2, 3, 4}},   // white space ends the address
        {"1.2.3.4\t", true, {1, 2, 3, 4}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"", false, {}},
        {"abc", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4x", false, {}},
        {"1.2.3.4.", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..3.4", false, {}},
        {".1.2.3", false, {}},
        {"256.0.0.1", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.65536", false, {}},
        {"1.16777216", false, {}},
        {"4294967296", false, {}},
        {"08.1.1.1", false, {}},                    // 8 is no octal digit
        {"0x", false, {}},
        {"0xg.1.1.1", false, {}},
        {"-1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
        u_long address = inet_addr(c.text);
        if (c.valid) {
            // Compares the bytes as they lie in memory, so a result with the right number in host
            // order would fail on a little-endian machine.
            EXPECT_EQ(bytesOf(&address, 4), bytesOf(c.bytes, 4));
        } else {
            EXPECT_EQ(address, INADDR_NONE);
        }
    }
    // A null text must give the error value and not be read.
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
    EXPECT_EQ(inet_addr("255.255.255.255"), INADDR_NONE) << "the broadcast address reads as the error value";
}

TEST(ByteOrder, NetworkOrderPutsTheMostSignificantByteFirst) {
    u_short port = htons(0x1234);
    u_long address = htonl(0x0a0b0c0d);
    // On a little-endian machine htons(0x1234) is the number 0x3412. Looking at the bytes instead
    // of the number keeps the expectation the same on either kind of machine.
    EXPECT_EQ(bytesOf(&port, 2), (std::vector<unsigned char>{0x12, 0x34}));
    EXPECT_EQ(bytesOf(&address, 4), (std::vector<unsigned char>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(ntohs(port), 0x1234);
    EXPECT_EQ(ntohl(address), 0x0a0b0c0du);
}

// Winsock started for each test; the last cleanup in TearDown also closes
// whatever sockets a test left open.
class WinsockTest : public ::testing::Test {
protected:
    // If the start-up fails, the fatal assertion keeps the test body from running, though TearDown
    // still runs and then reports a failure too.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    }
    // Success here also shows that the test body made no cleanup too many. The count goes back to
    // 0, as the WinsockStartup tests need.
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
    // the caller gets INVALID_SOCKET and goes on, so its later calls fail as well.
    static SOCKET open(int type, int protocol) {
        SOCKET s = socket(AF_INET, type, protocol);
        EXPECT_NE(s, INVALID_SOCKET) << "error " << WSAGetLastError();
        return s;
    }

    // The port is in host order. Two live sockets can't share one on the same address, so a test
    // picks a different number for each of its sockets; another test may use the number again,
    // because the sockets left open are closed in TearDown.
    static SOCKET udpBoundTo(u_short port) {
        SOCKET s = open(SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in address = addressOf("127.0.0.1", port);
        EXPECT_EQ(bind(s, asSockaddr(address), sizeof address), 0) << "error " << WSAGetLastError();
        return s;
    }

    // Expects the whole payload to be sent. The receiver must already be bound, as a datagram for
    // an unbound port is lost.
    static void sendDatagram(SOCKET from, u_short toPort, const std::vector<char>& payload) {
        sockaddr_in to = addressOf("127.0.0.1", toPort);
        EXPECT_EQ(sendto(from, payload.data(), static_cast<int>(payload.size()), 0, asSockaddr(to), sizeof to),
                  static_cast<int>(payload.size()))
            << "error " << WSAGetLastError();
    }

    // Builds its set anew for each call, since select leaves just the ready sockets in it. Winsock
    // ignores the first argument, hence 0. An error gives false just as a timeout does.
    static bool waitReadable(SOCKET s, LONG seconds = 2) {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(s, &read);
        timeval wait{seconds, 0};
        return select(0, &read, nullptr, nullptr, &wait) == 1 && FD_ISSET(s, &read);
    }
};

// A hand-made ICMP echo request from 127.0.0.1 to itself, IPv4 header included.
std::vector<char> echoRequest(std::uint16_t ipId, std::uint8_t ttl, std::uint16_t sequence, const std::string& text) {
    // 20 bytes of IPv4 header, 8 of ICMP header, then the text: "tarvonio probe 1" has 16
    // characters, which makes 44 bytes. The vector starts as zeros, so fields not set below, and
    // both checksums until they are computed, are 0.
    std::vector<unsigned char> packet(28 + text.size());
    unsigned char* ip = packet.data();
    // Version 4 and a header of 5 words of 4 bytes. The fixed offset 20 of the ICMP part here and
    // in the test relies on there being no IP options.
    ip[0] = 0x45;
    putBigEndian16(ip + 2, static_cast<std::uint16_t>(packet.size()));
    putBigEndian16(ip + 4, ipId);
    ip[8] = ttl;
    // Protocol 1 is ICMP.
    ip[9] = 1;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(ip + 12, loopback, 4);
    std::memcpy(ip + 16, loopback, 4);
    // Covers the IPv4 header alone and comes after all its other fields are set, because a later
    // change would make it wrong.
    putBigEndian16(ip + 10, internetChecksum(ip, 20));
    unsigned char* icmp = ip + 20;
    // Type 8 is an echo request; the code after it stays 0.
    icmp[0] = 8;
    // The identifier that the receiving loop looks for, to tell these packets from other ICMP
    // traffic.
    putBigEndian16(icmp + 4, 0xbeef);
    putBigEndian16(icmp + 6, sequence);
    std::memcpy(icmp + 8, text.data(), text.size());
    // Computed last because it covers the text as well as the ICMP header.
    putBigEndian16(icmp + 2, internetChecksum(icmp, packet.size() - 20));
    return {packet.begin(), packet.end()};
}

// Sends a hand-made echo request to loopback through each kind of raw socket and reads back two
// packets: the request itself, which must still carry the caller's header, and the kernel's reply.
TEST_F(WinsockTest, RawSocketsCarryCallerBuiltHeadersAndDeliverIcmpWithItsHeader) {
    // IPPROTO_RAW sockets include the header anyway on Linux; an ICMP socket
    // does so only if IP_HDRINCL reached the right Linux option.
    struct SendPath {
        const char* name;
        int protocol;
    };
    const SendPath paths[] = {{"IPPROTO_RAW", IPPROTO_RAW}, {"IPPROTO_ICMP", IPPROTO_ICMP}};
    std::uint16_t sequence = 0;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        // Each path gets its own sequence number, text and IP identification, so a packet from the
        // first path can't be taken for one from the second.
        ++sequence;
        const std::string text = "tarvonio probe " + std::to_string(sequence);
        const std::uint16_t ipId = static_cast<std::uint16_t>(0x4200 + sequence);
        // Differs from 64, the usual default of Linux, so a header made by the kernel would be
        // noticed.
        const std::uint8_t ttl = 33;

        // Opened and bound before anything is sent: a raw socket gets just the packets that arrive
        // while it exists.
        SOCKET receiver = open(SOCK_RAW, IPPROTO_ICMP);
        sockaddr_in local = addressOf("127.0.0.1", 0);
        ASSERT_EQ(bind(receiver, asSockaddr(local), sizeof local), 0) << WSAGetLastError();
        SOCKET sender = open(SOCK_RAW, path.protocol);
        int on = 1;
        ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&on), sizeof on), 0)
            << WSAGetLastError();

        std::vector<char> request = echoRequest(ipId, ttl, sequence, text);
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        // Takes the destination from offset 16 of the packet, so that the socket address and the
        // header name the same host.
        std::memcpy(&destination.sin_addr, request.data() + 16, 4);
        ASSERT_EQ(sendto(sender, request.data(), static_cast<int>(request.size()), 0, asSockaddr(destination),
                         sizeof destination),
                  static_cast<int>(request.size()))
            << WSAGetLastError();

        bool sawRequest = false;
        bool sawReply = false;
        // A limit for the whole exchange, so unrelated packets that keep arriving can't hold the
        // loop forever.
        const auto giveUp = Clock::now() + std::chrono::seconds(3);
        while (!(sawRequest && sawReply) && Clock::now() < giveUp) {
            // Waits a second at most and then looks at the deadline again, so the loop ends no
            // more than about a second late.
            if (!waitReadable(receiver, 1)) continue;
            char packet[2048];
            sockaddr_in from{};
            int fromLength = sizeof from;
            int length = recvfrom(receiver, packet, sizeof packet, 0, asSockaddr(from), &fromLength);
            ASSERT_GT(length, 0) << WSAGetLastError();
            auto* ip = reinterpret_cast<const unsigned char*>(packet);
            ASSERT_GE(length, 28);
            ASSERT_EQ(ip[0], 0x45) << "the IPv4 header comes with the packet";
            EXPECT_EQ(ip[9], 1);
            EXPECT_EQ(bytesOf(ip + 12, 4), bytesOf(request.data() + 12, 4));
            EXPECT_EQ(bytesOf(ip + 16, 4), bytesOf(request.data() + 16, 4));
            EXPECT_EQ(fromLength, 16);
            EXPECT_EQ(from.sin_family, AF_INET);
            EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
            const unsigned char* icmp = ip + 20;
            // The raw socket receives the ICMP packets of the whole namespace. An echo reply
            // repeats the identifier and sequence of its request, so these two fields pick out
            // both wanted packets.
            if (bigEndian16(icmp + 6) != sequence || bigEndian16(icmp + 4) != 0xbeef) continue;
            EXPECT_EQ(std::string(packet + 28, static_cast<std::size_t>(length - 28)), text);
            // With its own checksum included, an intact message sums to 0xffff, and the function
            // returns the complement, 0.
            EXPECT_EQ(internetChecksum(icmp, static_cast<std::size_t>(length - 20)), 0);
            // Type 8 is our own request delivered on loopback, type 0 the reply. The header checks
            // stay in this branch because the reply has a header of the kernel's making.
            if (icmp[0] == 8) {
                sawRequest = true;
                EXPECT_EQ(bigEndian16(ip + 4), ipId) << "our header went out, not one the kernel made";
                EXPECT_EQ(ip[8], ttl);
            } else if (icmp[0] == 0) {
                sawReply = true;
            }
        }
        EXPECT_TRUE(sawRequest) << "the echo request was not delivered to the raw ICMP socket";
        EXPECT_TRUE(sawReply) << "the kernel's echo reply was not delivered to the raw ICMP socket";
        EXPECT_EQ(closesocket(sender), 0);
        EXPECT_EQ(closesocket(receiver), 0);
    }
}

TEST_F(WinsockTest, SelectWithZeroTimeoutOnlyPolls) {
    SOCKET s = udpBoundTo(40001);
    fd_set read;
    FD_ZERO(&read);
    FD_SET(s, &read);
    timeval zero{0, 0};
    auto start = Clock::now();
    EXPECT_EQ(select(0, &read, nullptr, nullptr, &zero), 0);
    // Half a second is far more than a poll takes, yet short enough to show a select that waits.
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(read.fd_count, 0u) << "on timeout the set is emptied";
}

TEST_F(WinsockTest, SelectWaitsAtLeastTheTimeout) {
    SOCKET s = udpBoundTo(40002);
    // The first two are not whole milliseconds: rounded down, 1 us would become no wait at all and
    // 1500 us just 1 ms. The last one needs seconds and microseconds added together.
    const timeval waits[] = {{0, 1}, {0, 1500}, {0, 120000}, {1, 250000}};
    for (const auto& wait : waits) {
        SCOPED_TRACE(::testing::Message() << wait.tv_sec << " s " << wait.tv_usec << " us");
        fd_set read;
        FD_ZERO(&read);
        FD_SET(s, &read);
        // Widened to 64 bits before the multiplication; {1, 250000} gives 1250000 us.
        auto requested = microseconds(static_cast<std::int64_t>(wait.tv_sec) * 1000000 + wait.tv_usec);
        auto start = Clock::now();
        EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 0);
        auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, requested) << "a wait never ends early";
        // The upper bound is loose to allow for a busy machine; the exact rule is the lower one.
        EXPECT_LT(elapsed, requested + std::chrono::seconds(1));
    }
}

TEST_F(WinsockTest, SelectWaitsThroughLongTimeoutsUntilReady) {
    // A wait longer than poll's int milliseconds must neither overflow into
    // an immediate return nor into an error.
    SOCKET receiver = udpBoundTo(40003);
    SOCKET sender = udpBoundTo(40004);
    // 2147483647 seconds are about 2.1 * 10^12 milliseconds, roughly a thousand times what an int
    // holds.
    const timeval longest{0x7fffffff, 999999};
    // A null timeout means to wait without limit.
    const timeval* timeouts[] = {&longest, nullptr};
    for (const timeval* timeout : timeouts) {
        SCOPED_TRACE(timeout ? "longest timeout" : "no timeout");
        // Sends from another thread while this one is blocked in select, so a wait that really
        // lasts is told from one that returns at once.
        std::thread late([&] {
            std::this_thread::sleep_for(milliseconds(200));
            sendDatagram(sender, 40003, {'x'});
        });
        fd_set read;
        FD_ZERO(&read);
        FD_SET(receiver, &read);
        auto start = Clock::now();
        EXPECT_EQ(select(0, &read, nullptr, nullptr, timeout), 1) << WSAGetLastError();
        // Less than the 200 ms of the sender's sleep, because the clock is read after that thread
        // has started.
        EXPECT_GE(Clock::now() - start, milliseconds(150));
        // Joined in every round: destroying a std::thread that is still joinable ends the process.
        late.join();
        EXPECT_TRUE(FD_ISSET(receiver, &read));
        char datagram[16];
        // Takes the datagram out, so that the next timeout starts with nothing to read and has to
        // wait again.
        EXPECT_EQ(recvfrom(receiver, datagram, sizeof datagram, 0, nullptr, nullptr), 1);
    }
}

TEST_F(WinsockTest, SelectLeavesOnlyReadySocketsAndCountsEachSet) {
    SOCKET withData = udpBoundTo(40011);
    SOCKET idle = udpBoundTo(40012);
    SOCKET sender = udpBoundTo(40013);
    sendDatagram(sender, 40011, {'a', 'b'});
    // Makes sure the datagram has arrived; the select with zero timeout below wouldn't wait for
    // it.
    ASSERT_TRUE(waitReadable(withData));

    fd_set read, write, except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    FD_SET(idle, &read);
    // Added after the idle socket on purpose of position: the ready one starts in slot 1 and must
    // end up in slot 0 once the idle one is dropped.
    FD_SET(withData, &read);
    FD_SET(withData, &write);
    FD_SET(idle, &except);
    timeval zero{0, 0};
    // The result counts entries over all sets, so withData, ready in two of them, counts twice.
    EXPECT_EQ(select(0, &read, &write, &except, &zero), 2) << "readable once and writable once";
    ASSERT_EQ(read.fd_count, 1u);
    EXPECT_EQ(read.fd_array[0], withData);
    ASSERT_EQ(write.fd_count, 1u);
    EXPECT_EQ(write.fd_array[0], withData);
    EXPECT_EQ(except.fd_count, 0u);
}

// A Linux fd_set is a bit map for descriptors 0 to 1023, while Winsock's is a list of handles. A
// descriptor of 1500 must therefore work in select like a small one.
TEST_F(WinsockTest, SelectHandlesDescriptorNumbersAbove1023) {
    const int high = 1500;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A descriptor must be below the soft limit, so 1500 needs a limit of at least 1501. Raising
    // the hard limit takes privilege, and the new limit holds for the process, later tests
    // included.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        limit.rlim_cur = high + 1;
        if (limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    SOCKET original = udpBoundTo(40021);
    ASSERT_EQ(::dup2(static_cast<int>(original), high), high);
    SOCKET highSocket = static_cast<SOCKET>(high);
    SOCKET sender = udpBoundTo(40022);

    fd_set read;
    FD_ZERO(&read);
    FD_SET(highSocket, &read);
    timeval zero{0, 0};
    // No data yet: a result of 0 and not an error shows that the high number alone is accepted.
    EXPECT_EQ(select(0, &read, nullptr, nullptr, &zero), 0);

    sendDatagram(sender, 40021, {'h', 'i'});
    // The timed-out select emptied the set, so the socket has to be put in again.
    FD_ZERO(&read);
    FD_SET(highSocket, &read);
    timeval wait{2, 0};
    EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 1) << WSAGetLastError();
    EXPECT_TRUE(FD_ISSET(highSocket, &read));
    char datagram[16];
    EXPECT_EQ(recvfrom(highSocket, datagram, sizeof datagram, 0, nullptr, nullptr), 2);
    // Closes the high descriptor alone; the original stays open until TearDown.
    EXPECT_EQ(closesocket(highSocket), 0);
}

TEST_F(WinsockTest, DatagramLargerThanTheBufferFailsAndIsConsumed) {
    SOCKET receiver = udpBoundTo(40031);
    SOCKET sender = udpBoundTo(40032);
    std::vector<char> large(100);
    // Every byte differs from the others, so the comparison below shows that the first 50 were
    // kept and not some other part.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i);
    // Exactly the size of the buffer: the limit case that must not be reported as too large.
    const std::vector<char> exact(50, 'e');
    const std::vector<char> small = {'n', 'e', 'x', 't'};
    sendDatagram(sender, 40031, large);
    sendDatagram(sender, 40031, exact);
    sendDatagram(sender, 40031, small);

    char buffer[50];
    ASSERT_TRUE(waitReadable(receiver));
    // Linux by itself cuts such a datagram and reports success, while Winsock reports an error.
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::vector<char>(buffer, buffer + sizeof buffer), std::vector<char>(large.begin(), large.begin() + 50))
        << "the part that fits is delivered";

    ASSERT_TRUE(waitReadable(receiver));
    // Also shows that the 50 bytes cut off the large datagram are gone and don't come back as the
    // next read.
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), 50) << "a datagram that fits exactly";
    EXPECT_EQ(std::vector<char>(buffer, buffer + 50), exact);

    ASSERT_TRUE(waitReadable(receiver));
    sockaddr_in from{};
    int fromLength = sizeof from;
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, asSockaddr(from), &fromLength), 4);
    EXPECT_EQ(std::vector<char>(buffer, buffer + 4), small);
    EXPECT_EQ(fromLength, 16);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_port, htons(40032));
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
}

TEST_F(WinsockTest, BindAcceptsOnlyAddressesOfThisMachine) {
    // Stays open during the whole table, so that the case with the same address and port finds it
    // in use.
    SOCKET taken = udpBoundTo(40041);
    struct Case {
        int type;
        int protocol;
        const char* address;
        u_short port;
        int error;  // 0: bound
    };
    const Case cases[] = {
        {SOCK_RAW, IPPROTO_ICMP, "127.0.0.1", 0, 0},
        {SOCK_RAW, IPPROTO_ICMP, "10.255.255.1", 0, WSAEADDRNOTAVAIL},
        {SOCK_DGRAM, IPPROTO_UDP, "127.0.0.2", 40042, 0},
        {SOCK_DGRAM, IPPROTO_UDP, "10.255.255.1", 40043, WSAEADDRNOTAVAIL},
        {SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", 40041, WSAEADDRINUSE},
        {SOCK_RAW, IPPROTO_ICMP, "0.0.0.0", 0, 0},
        // Linux binds these for raw and datagram sockets; Winsock does not.
        {SOCK_RAW, IPPROTO_ICMP, "255.255.255.255", 0, WSAEADDRNOTAVAIL},
        {SOCK_RAW, IPPROTO_ICMP, "127.255.255.255", 0, WSAEADDRNOTAVAIL},
        {SOCK_RAW, IPPROTO_ICMP, "224.0.0.1", 0, WSAEADDRNOTAVAIL},
        {SOCK_DGRAM, IPPROTO_UDP, "239.1.2.3", 40045, WSAEADDRNOTAVAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.address << ":" << c.port << " protocol " << c.protocol);
        SOCKET s = open(c.type, c.protocol);
        sockaddr_in address = addressOf(c.address, c.port);
        // Bound cases expect 0 here, which also checks that a successful bind sets no error.
        WSASetLastError(0);
        EXPECT_EQ(bind(s, asSockaddr(address), sizeof address), c.error ? SOCKET_ERROR : 0);
        EXPECT_EQ(WSAGetLastError(), c.error);
        EXPECT_EQ(closesocket(s), 0);
    }
    // The address is local and the port is free, so the earlier bind is the one reason left to
    // refuse this.
    sockaddr_in again = addressOf("127.0.0.1", 40044);
    EXPECT_EQ(bind(taken, asSockaddr(again), sizeof again), SOCKET_ERROR) << "a socket binds once";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, DatagramsAreStampedOnArrivalFromTheFirstOneAfterTheSocketAsks) {
    // Linux turns arrival stamps on a moment after the first socket asks for
    // them and off again some time after the last one has closed; until then a
    // stamp is taken at the read. Each round starts with no socket of this
    // process asking.
    for (int round = 0; round < 10; ++round) {
        // Gives Linux time after the previous round's close to turn the stamps off again, so that
        // the round doesn't simply profit from the one before.
        std::this_thread::sleep_for(milliseconds(50));
        SOCKET s = udpBoundTo(40051);
        // Must come before the send, as it is what asks for the stamps.
        ASSERT_TRUE(prepareStampedReceive(s, 1 << 16));
        // The socket sends to its own port, so one socket is enough and no second one could ask
        // for stamps.
        sendDatagram(s, 40051, {'x'});
        // Puts a gap between arrival and read that is wide enough to tell the two times apart.
        std::this_thread::sleep_for(milliseconds(3));
        // Read from the wall clock, in nanoseconds since the epoch, to be comparable with
        // wallNanos.
        std::int64_t beforeRead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        ArrivalStamp stamp;
        char byte;
        ASSERT_EQ(recvfromStamped(s, &byte, 1, &stamp), 1);
        ASSERT_TRUE(stamp.fromKernel);
        // The stamp must be over 2 ms older than the moment before the read. After a sleep of 3 ms
        // that holds for a stamp taken on arrival, with up to 1 ms to spare, but not for one taken
        // at the read.
        EXPECT_LT(stamp.wallNanos, beforeRead - 2000000) << "round " << round << ": stamped when read";
        EXPECT_EQ(closesocket(s), 0);
    }
}

TEST_F(WinsockTest, EventsAreSetResetAndWaitedOn) {
    WSAEVENT events[2] = {WSACreateEvent(), WSACreateEvent()};
    ASSERT_NE(events[0], WSA_INVALID_EVENT);
    ASSERT_NE(events[1], WSA_INVALID_EVENT);
    auto start = std::chrono::steady_clock::now();
    // The first FALSE asks for any one of the events instead of all of them.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, 50, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // Manual reset: a set event stays set until reset; the first set one is named.
    EXPECT_TRUE(WSASetEvent(events[1]));
    // The result is WSA_WAIT_EVENT_0 plus the index of the event that ended the wait, here 1.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1);
    // Would hang if the wait before had reset the event.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE), WSA_WAIT_EVENT_0 + 1);
    EXPECT_TRUE(WSASetEvent(events[0]));
    // Both events are set now, and the lower index wins.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, 0, FALSE), WSA_WAIT_EVENT_0);
    EXPECT_TRUE(WSAResetEvent(events[0]));
    EXPECT_TRUE(WSAResetEvent(events[1]));
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);

    // A set from another thread wakes a wait without limit at once.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WSASetEvent(events[1]);
    });
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE), WSA_WAIT_EVENT_0 + 1);
    // Joined before the events are closed below, so the thread can't set one that is gone.
    setter.join();

    for (WSAEVENT event : events) EXPECT_TRUE(WSACloseEvent(event));
    // The array still holds the old handles, which must now be refused.
    EXPECT_FALSE(WSASetEvent(events[0]));
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WSAWaitForMultipleEvents(1, events, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_EQ(WSAWaitForMultipleEvents(0, events, FALSE, 0, FALSE), WSA_WAIT_FAILED);
}

TEST_F(WinsockTest, ASocketTiedToAnEventSignalsItWhileItHasDataAndNoLongerBlocks) {
    SOCKET receiver = udpBoundTo(40051);
    // Not bound by hand: the first sendto gives it a port.
    SOCKET sender = open(SOCK_DGRAM, IPPROTO_UDP);
    WSAEVENT readable = WSACreateEvent();
    // Tying a socket to an event also makes it non-blocking, which is why the recvfrom on an empty
    // socket below fails with WSAEWOULDBLOCK instead of waiting.
    ASSERT_EQ(WSAEventSelect(receiver, readable, FD_READ), 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &readable, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    char buffer[64];
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    sendDatagram(sender, 40051, {'a', 'b'});
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &readable, FALSE, 2000, FALSE), WSA_WAIT_EVENT_0);
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), 2);
    // Nobody called WSAResetEvent: reading the last datagram is what ended the signal.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &readable, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_EQ(WSAEventSelect(receiver, readable, 0x20), SOCKET_ERROR) << "only FD_READ";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // Closing the socket unties it: a new socket on the same descriptor signals nothing.
    EXPECT_EQ(closesocket(receiver), 0);
    // Linux hands out the lowest free descriptor, so this socket normally gets the number just
    // closed. A tie kept under the old number would then signal the event.
    SOCKET reused = udpBoundTo(40052);
    sendDatagram(sender, 40052, {'c'});
    // The data must be there before the event is looked at, or a timeout would prove nothing.
    ASSERT_TRUE(waitReadable(reused));
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &readable, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_TRUE(WSACloseEvent(readable));
    closesocket(reused);
    closesocket(sender);
}

TEST_F(WinsockTest, RefusesBadArgumentsWithWinsockErrors) {
    // A bound, working socket, so that in each entry about a bad argument the handle itself gives
    // no reason to refuse.
    SOCKET s = udpBoundTo(40051);
    sockaddr_in peer = addressOf("127.0.0.1", 40052);
    sockaddr_in any = addressOf("0.0.0.0", 40052);
    // Address and port are good; the family is the one thing wrong.
    sockaddr_in unspecified = addressOf("127.0.0.1", 40053);
    unspecified.sin_family = AF_UNSPEC;
    char buffer[8] = {};
    // Half of the 16 bytes that a sockaddr_in takes.
    int shortLength = 8;
    int on = 1;
    const char* option = reinterpret_cast<const char*>(&on);
    fd_set empty;
    FD_ZERO(&empty);
    fd_set withSocket;
    FD_ZERO(&withSocket);
    FD_SET(s, &withSocket);
    timeval negative{-1, 0};
    expectFailures({
        {"socket of an unknown family", [] { return socketResult(socket(99, SOCK_DGRAM, 0)); }, WSAEAFNOSUPPORT},
        {"socket of an unknown type", [] { return socketResult(socket(AF_INET, 99, 0)); }, WSAESOCKTNOSUPPORT},
        {"bind with a short name", [&] { return bind(s, asSockaddr(peer), 8); }, WSAEFAULT},
        {"bind without a name", [&] { return bind(s, nullptr, 16); }, WSAEFAULT},
        {"bind to another family", [&] { return bind(s, asSockaddr(unspecified), sizeof unspecified); }, WSAEFAULT},
        {"sendto with a short name", [&] { return sendto(s, buffer, 1, 0, asSockaddr(peer), 8); }, WSAEFAULT},
        {"sendto the any-address", [&] { return sendto(s, buffer, 1, 0, asSockaddr(any), sizeof any); },
         WSAEADDRNOTAVAIL},
        {"recvfrom with a short name", [&] { return recvfrom(s, buffer, 1, 0, asSockaddr(peer), &shortLength); },
         WSAEFAULT},
        {"setsockopt at an unknown level", [&] { return setsockopt(s, 12345, 1, option, sizeof on); }, WSAEINVAL},
        {"setsockopt of an unknown option", [&] { return setsockopt(s, IPPROTO_IP, 9999, option, sizeof on); },
         WSAENOPROTOOPT},
        {"setsockopt with a short value", [&] { return setsockopt(s, IPPROTO_IP, IP_TTL, option, 2); }, WSAEFAULT},
        {"select without sets", [] { return select(0, nullptr, nullptr, nullptr, nullptr); }, WSAEINVAL},
        {"select with empty sets", [&] { return select(0, &empty, &empty, nullptr, nullptr); }, WSAEINVAL},
        {"select with a negative timeout", [&] { return select(0, &withSocket, nullptr, nullptr, &negative); },
         WSAEINVAL},
    });
}

TEST_F(WinsockTest, HandlesThatAreNoSocketsAreRefused) {
    // Opened before the socket that gets closed, so that the pipe can't be given that socket's old
    // number.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    SOCKET closed = udpBoundTo(40061);
    ASSERT_EQ(closesocket(closed), 0);
    struct Handle {
        const char* name;
        SOCKET s;
    };
    // Three different reasons not to be a socket: a number no longer open, an open descriptor of
    // another kind, and a value that is no descriptor at all. All must give the same error.
    const Handle handles[] = {
        {"closed socket", closed},
        {"pipe", static_cast<SOCKET>(pipeEnds[0])},
        {"INVALID_SOCKET", INVALID_SOCKET},
    };
    for (const auto& handle : handles) {
        SCOPED_TRACE(handle.name);
        SOCKET s = handle.s;
        char buffer[8] = {};
        sockaddr_in address = addressOf("127.0.0.1", 40062);
        int addressLength = sizeof address;
        int on = 1;
        fd_set read;
        FD_ZERO(&read);
        FD_SET(s, &read);
        timeval zero{0, 0};
        expectFailures({
            {"bind", [&] { return bind(s, asSockaddr(address), sizeof address); }, WSAENOTSOCK},
            {"setsockopt",
             [&] { return setsockopt(s, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&on), sizeof on); },
             WSAENOTSOCK},
            {"sendto", [&] { return sendto(s, buffer, 1, 0, asSockaddr(address), sizeof address); }, WSAENOTSOCK},
            {"recvfrom",
             [&] { return recvfrom(s, buffer, sizeof buffer, 0, asSockaddr(address), &addressLength); },
             WSAENOTSOCK},
            {"select", [&] { return select(0, &read, nullptr, nullptr, &zero); }, WSAENOTSOCK},
            {"closesocket", [&] { return closesocket(s); }, WSAENOTSOCK},
        });
        // The select entry holds the set by reference, so what that call did to it shows here.
        EXPECT_EQ(read.fd_count, 0u) << "a failed select leaves nothing that looks ready";
    }
    EXPECT_NE(::fcntl(pipeEnds[0], F_GETFD), -1) << "closesocket leaves what is not a socket open";
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// Every refusal of the stand-in, its own as well as Linux's, leaves errno at
// the Linux number of the same error, as a failed Linux call does: the reason a
// stack records from lastSocketErrorNumber and systemErrorWords names it,
// never "Success" with code 0.
TEST(WinsockErrors, EveryRefusalLeavesTheSystemsNumberOfItsError) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const SOCKET pipe = static_cast<SOCKET>(pipeEnds[0]);
    // Both tables are built before these variables get their final values, and their entries
    // capture by reference. udp, withUdp, event and closedEvent must therefore be filled in before
    // the second table is run, not before it is written.
    SOCKET udp = INVALID_SOCKET;
    char buffer[8] = {};
    char large[100] = {};
    sockaddr_in self = addressOf("127.0.0.1", 40071);
    sockaddr_in any = addressOf("0.0.0.0", 40071);
    // An address from a block reserved for documentation, so no adapter here has it.
    sockaddr_in elsewhere = addressOf("192.0.2.1", 0);
    sockaddr_in unspecified = addressOf("127.0.0.1", 40071);
    unspecified.sin_family = AF_UNSPEC;
    int shortLength = 8;
    int on = 1;
    const char* option = reinterpret_cast<const char*>(&on);
    fd_set empty;
    FD_ZERO(&empty);
    fd_set withPipe;
    FD_ZERO(&withPipe);
    FD_SET(pipe, &withPipe);
    fd_set withUdp;
    timeval zero{0, 0};
    timeval negative{-1, 0};
    WSAEVENT closedEvent = WSA_INVALID_EVENT;
    WSAEVENT event = WSA_INVALID_EVENT;
    ArrivalStamp stamp;
    // Sends 100 bytes from the socket to itself, where the entries read with 8. The result is true
    // when all were sent, so joined by && an entry can't pass because the send failed. The failed
    // read consumes the datagram and leaves the socket empty for the next entry.
    auto sendLarge = [&] {
        return sendto(udp, large, sizeof large, 0, asSockaddr(self), sizeof self) == static_cast<int>(sizeof large);
    };

    struct Refusal {
        const char* name;
        std::function<bool()> fails;  // runs the call; true when it failed
        // What WSAGetLastError must give; next to it stands the number that the same refusal must
        // leave on the Linux side.
        int winsockError;
        int linuxError;
    };
    // Runs while no start-up is in force. Linux has no error number for a missing start-up, so
    // these entries expect ENETDOWN in its place.
    const std::vector<Refusal> beforeStartup = {
        {"socket", [] { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) == INVALID_SOCKET; }, WSANOTINITIALISED,
         ENETDOWN},
        {"bind", [&] { return failed(bind(3, asSockaddr(self), sizeof self)); }, WSANOTINITIALISED, ENETDOWN},
        {"setsockopt", [&] { return failed(setsockopt(3, IPPROTO_IP, IP_TTL, option, sizeof on)); },
         WSANOTINITIALISED, ENETDOWN},
        {"sendto", [&] { return failed(sendto(3, buffer, 1, 0, asSockaddr(self), sizeof self)); }, WSANOTINITIALISED,
         ENETDOWN},
        {"keyed sendto", [&] { return failed(sendtoKeyed(3, buffer, 1, asSockaddr(self), sizeof self, true, 1)); },
         WSANOTINITIALISED, ENETDOWN},
        {"recvfrom", [&] { return failed(recvfrom(3, buffer, 1, 0, nullptr, nullptr)); }, WSANOTINITIALISED, ENETDOWN},
        {"select", [&] { return failed(select(0, &withPipe, nullptr, nullptr, &zero)); }, WSANOTINITIALISED,
         ENETDOWN},
        {"closesocket", [] { return failed(closesocket(3)); }, WSANOTINITIALISED, ENETDOWN},
        {"WSACleanup", [] { return failed(WSACleanup()); }, WSANOTINITIALISED, ENETDOWN},
        {"WSACreateEvent", [] { return WSACreateEvent() == WSA_INVALID_EVENT; }, WSANOTINITIALISED, ENETDOWN},
        {"WSAEventSelect", [&] { return failed(WSAEventSelect(3, nullptr, FD_READ)); }, WSANOTINITIALISED,
         ENETDOWN},
    };
    // Some entries also fix which check comes first. An unknown level or option on a pipe gives
    // ENOTSOCK, so the handle is judged before the option. Binding the bound udp socket to a
    // foreign address gives EADDRNOTAVAIL, not the EINVAL of a second bind, so the address is
    // judged first.
    const std::vector<Refusal> afterStartup = {
        {"socket of an unknown family", [] { return socket(99, SOCK_DGRAM, 0) == INVALID_SOCKET; }, WSAEAFNOSUPPORT,
         EAFNOSUPPORT},
        {"socket of an unknown type", [] { return socket(AF_INET, 99, 0) == INVALID_SOCKET; }, WSAESOCKTNOSUPPORT,
         ESOCKTNOSUPPORT},
        {"socket of an unknown protocol", [] { return socket(AF_INET, SOCK_DGRAM, 99) == INVALID_SOCKET; },
         WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
        {"bind of INVALID_SOCKET", [&] { return failed(bind(INVALID_SOCKET, asSockaddr(self), sizeof self)); },
         WSAENOTSOCK, ENOTSOCK},
        {"bind of a pipe", [&] { return failed(bind(pipe, asSockaddr(self), sizeof self)); }, WSAENOTSOCK, ENOTSOCK},
        {"bind with a short name", [&] { return failed(bind(udp, asSockaddr(self), 8)); }, WSAEFAULT, EFAULT},
        {"bind to another family", [&] { return failed(bind(udp, asSockaddr(unspecified), sizeof unspecified)); },
         WSAEFAULT, EFAULT},
        {"bind to an address of no adapter", [&] { return failed(bind(udp, asSockaddr(elsewhere), sizeof elsewhere)); },
         WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
        {"bind a second time", [&] { return failed(bind(udp, asSockaddr(any), sizeof any)); }, WSAEINVAL, EINVAL},
        {"setsockopt of INVALID_SOCKET",
         [&] { return failed(setsockopt(INVALID_SOCKET, IPPROTO_IP, IP_TTL, option, sizeof on)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"setsockopt at an unknown level", [&] { return failed(setsockopt(udp, 12345, 1, option, sizeof on)); },
         WSAEINVAL, EINVAL},
        {"setsockopt at an unknown level of a pipe",
         [&] { return failed(setsockopt(pipe, 12345, 1, option, sizeof on)); }, WSAENOTSOCK, ENOTSOCK},
        {"setsockopt of an unknown option",
         [&] { return failed(setsockopt(udp, IPPROTO_IP, 9999, option, sizeof on)); }, WSAENOPROTOOPT, ENOPROTOOPT},
        {"setsockopt of an unknown option of a pipe",
         [&] { return failed(setsockopt(pipe, IPPROTO_IP, 9999, option, sizeof on)); }, WSAENOTSOCK, ENOTSOCK},
        {"setsockopt with a short value", [&] { return failed(setsockopt(udp, IPPROTO_IP, IP_TTL, option, 2)); },
         WSAEFAULT, EFAULT},
        {"setsockopt of a pipe", [&] { return failed(setsockopt(pipe, IPPROTO_IP, IP_TTL, option, sizeof on)); },
         WSAENOTSOCK, ENOTSOCK},
        {"sendto of INVALID_SOCKET", [&] { return failed(sendto(INVALID_SOCKET, buffer, 1, 0, asSockaddr(self), 16)); },
         WSAENOTSOCK, ENOTSOCK},
        {"sendto of a negative length", [&] { return failed(sendto(udp, buffer, -1, 0, asSockaddr(self), 16)); },
         WSAEFAULT, EFAULT},
        {"sendto with MSG_PEEK", [&] { return failed(sendto(udp, buffer, 1, MSG_PEEK, asSockaddr(self), 16)); },
         WSAEOPNOTSUPP, EOPNOTSUPP},
        {"sendto with a short name", [&] { return failed(sendto(udp, buffer, 1, 0, asSockaddr(self), 8)); },
         WSAEFAULT, EFAULT},
        {"sendto the any-address", [&] { return failed(sendto(udp, buffer, 1, 0, asSockaddr(any), sizeof any)); },
         WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
        {"sendto of a pipe", [&] { return failed(sendto(pipe, buffer, 1, 0, asSockaddr(self), 16)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"keyed sendto of INVALID_SOCKET",
         [&] { return failed(sendtoKeyed(INVALID_SOCKET, buffer, 1, asSockaddr(self), 16, true, 1)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"keyed sendto of a negative length",
         [&] { return failed(sendtoKeyed(udp, buffer, -1, asSockaddr(self), 16, true, 1)); }, WSAEFAULT, EFAULT},
        {"keyed sendto with a short name",
         [&] { return failed(sendtoKeyed(udp, buffer, 1, asSockaddr(self), 8, true, 1)); }, WSAEFAULT, EFAULT},
        {"keyed sendto the any-address",
         [&] { return failed(sendtoKeyed(udp, buffer, 1, asSockaddr(any), sizeof any, true, 1)); }, WSAEADDRNOTAVAIL,
         EADDRNOTAVAIL},
        {"recvfrom of INVALID_SOCKET", [&] { return failed(recvfrom(INVALID_SOCKET, buffer, 1, 0, nullptr, nullptr)); },
         WSAENOTSOCK, ENOTSOCK},
        {"recvfrom of a negative length", [&] { return failed(recvfrom(udp, buffer, -1, 0, nullptr, nullptr)); },
         WSAEFAULT, EFAULT},
        {"recvfrom with a short name",
         [&] { return failed(recvfrom(udp, buffer, 1, 0, asSockaddr(self), &shortLength)); }, WSAEFAULT, EFAULT},
        {"recvfrom with MSG_DONTROUTE",
         [&] { return failed(recvfrom(udp, buffer, 1, MSG_DONTROUTE, nullptr, nullptr)); }, WSAEOPNOTSUPP, EOPNOTSUPP},
        {"recvfrom of a datagram larger than the buffer",
         [&] { return sendLarge() && failed(recvfrom(udp, buffer, sizeof buffer, 0, nullptr, nullptr)); },
         WSAEMSGSIZE, EMSGSIZE},
        {"recvfrom of a pipe", [&] { return failed(recvfrom(pipe, buffer, 1, 0, nullptr, nullptr)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"stamped receive of a negative length", [&] { return failed(recvfromStamped(udp, buffer, -1, &stamp)); },
         WSAEFAULT, EFAULT},
        {"stamped receive of a datagram larger than the buffer",
         [&] { return sendLarge() && failed(recvfromStamped(udp, buffer, sizeof buffer, &stamp)); }, WSAEMSGSIZE,
         EMSGSIZE},
        {"stamped receive of a pipe", [&] { return failed(recvfromStamped(pipe, buffer, 1, &stamp)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"stamped receive prepared on a pipe", [&] { return !prepareStampedReceive(pipe, 1 << 16); }, WSAENOTSOCK,
         ENOTSOCK},
        {"select without sets", [] { return failed(select(0, nullptr, nullptr, nullptr, nullptr)); }, WSAEINVAL,
         EINVAL},
        {"select with empty sets", [&] { return failed(select(0, &empty, &empty, nullptr, nullptr)); }, WSAEINVAL,
         EINVAL},
        {"select with a negative timeout", [&] { return failed(select(0, &withUdp, nullptr, nullptr, &negative)); },
         WSAEINVAL, EINVAL},
        {"select of a pipe", [&] { return failed(select(0, &withPipe, nullptr, nullptr, &zero)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"closesocket of a pipe", [&] { return failed(closesocket(pipe)); }, WSAENOTSOCK, ENOTSOCK},
        {"WSAEventSelect of a pipe", [&] { return failed(WSAEventSelect(pipe, event, FD_READ)); }, WSAENOTSOCK,
         ENOTSOCK},
        {"WSAEventSelect of another network event", [&] { return failed(WSAEventSelect(udp, event, 0x20)); },
         WSAEINVAL, EINVAL},
        {"WSAEventSelect with a closed event", [&] { return failed(WSAEventSelect(udp, closedEvent, FD_READ)); },
         WSAEINVAL, EINVAL},
        {"WSASetEvent of a closed event", [&] { return !WSASetEvent(closedEvent); },
         static_cast<int>(ERROR_INVALID_HANDLE), EBADF},
        {"WSAResetEvent of a closed event", [&] { return !WSAResetEvent(closedEvent); },
         static_cast<int>(ERROR_INVALID_HANDLE), EBADF},
        {"WSACloseEvent of a closed event", [&] { return !WSACloseEvent(closedEvent); },
         static_cast<int>(ERROR_INVALID_HANDLE), EBADF},
        {"WSAWaitForMultipleEvents of no event",
         [&] { return WSAWaitForMultipleEvents(0, &event, FALSE, 0, FALSE) == WSA_WAIT_FAILED; },
         static_cast<int>(ERROR_INVALID_PARAMETER), EINVAL},
        {"WSAWaitForMultipleEvents of a closed event",
         [&] { return WSAWaitForMultipleEvents(1, &closedEvent, FALSE, 0, FALSE) == WSA_WAIT_FAILED; },
         static_cast<int>(ERROR_INVALID_HANDLE), EBADF},
    };

    auto expectRefusals = [](const std::vector<Refusal>& refusals) {
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            // Both error slots are cleared before each call, so a number left by the entry before
            // can't pass for this one's.
            WSASetLastError(0);
            errno = 0;
            // Ends this lambda at the first call that unexpectedly succeeds; the test itself goes
            // on after it.
            ASSERT_TRUE(refusal.fails());
            // Read straight after the call, before the expectations and the formatting of their
            // messages can change errno.
            int code = lastSocketErrorNumber();
            EXPECT_EQ(WSAGetLastError(), refusal.winsockError);
            EXPECT_EQ(code, refusal.linuxError) << std::strerror(code);
            char words[256];
            systemErrorWords(code, words, sizeof words);
            // Compares with the C library's text for the expected number, so a right code with
            // wrong words fails as well.
            EXPECT_STREQ(words, std::strerror(refusal.linuxError));
        }
    };
    // Has to come before WSAStartup, since every entry expects the missing start-up as its error.
    expectRefusals(beforeStartup);
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(udp, INVALID_SOCKET);
    // Bound to self so that sendLarge reaches this very socket, and so that the entry for a second
    // bind has a first one to clash with.
    ASSERT_EQ(bind(udp, asSockaddr(self), sizeof self), 0);
    // Filled just now because the handle didn't exist earlier: FD_SET stores the handle's value at
    // the time, unlike the captures by reference.
    FD_ZERO(&withUdp);
    FD_SET(udp, &withUdp);
    // A refused select empties its sets.
    FD_SET(pipe, &withPipe);
    event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    // Made last, so that no event made after it takes its place.
    closedEvent = WSACreateEvent();
    ASSERT_TRUE(WSACloseEvent(closedEvent));
    // Needs udp bound, event open, closedEvent closed and both sets filled, all done above.
    expectRefusals(afterStartup);
    EXPECT_TRUE(WSACloseEvent(event));
    EXPECT_EQ(closesocket(udp), 0);
    EXPECT_EQ(WSACleanup(), 0);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(WinsockTest, RawSocketWithoutPrivilegeIsAccessDenied) {
    // Capabilities belong to the thread, so only this one loses CAP_NET_RAW.
    int error = 0;
    // Neither 0 here nor 0 in error is an expected result, so the test fails if the thread returns
    // early because it couldn't change its capabilities.
    SOCKET s = 0;
    std::thread unprivileged([&] {
        // The 0 is the process number and means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // This version splits the capability sets into 32-bit words, so the kernel reads and
        // writes an array; a single struct would be overrun.
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        // CAP_NET_RAW is number 13, which is bit 13 of word 0. The effective set is the one the
        // kernel checks when a raw socket is opened.
        data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
        if (::syscall(SYS_capset, &header, data) != 0) return;
        s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        // Read inside the thread, because the last error belongs to the thread that made the call
        // and would be out of reach after the join.
        error = WSAGetLastError();
    });
    unprivileged.join();
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(error, WSAEACCES);
}

}  // namespace
}  // namespace tarvonio
