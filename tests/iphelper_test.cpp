// The IP Helper stand-in: the adapters GetAdaptersInfo lists and the hardware
// addresses SendARP resolves, over veth pairs between the test's own network
// namespace and a far-end namespace it makes, IPv6 off in both. Runs as root.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/private_netns.h"
#include "platform/posix/iphelper.h"
#include "platform/posix/route_table.h"

namespace tarvonio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The far end: a child process in a network namespace of its own. It lives
// until its pipe closes, so it also ends with a test that dies.
pid_t farEnd = -1;
// Write end of the pipe the far end blocks on. Nothing is ever written to it; closing it gives the
// child end of file, and with that its signal to exit.
int farEndPipe = -1;

// Returns only when the child has its namespace ready or has failed, so the caller can aim ip and
// nsenter commands at farEnd at once. On failure farEnd stays -1, which TearDown reads as nothing
// to end.
bool startFarEnd(std::string* error) {
    int ready[2], hold[2];
    // ready carries one byte from child to parent, hold carries end of file the other way.
    // O_CLOEXEC keeps both out of the shells and ip commands started later.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    pid_t child = ::fork();
    // The child must drop its copy of hold's write end, or its own read below would never come to
    // end of file. It leaves through _exit, so the exit handlers and stdio buffers copied from the
    // test process are not run or flushed twice.
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        // /proc/sys/net shows the namespace of the task that opens it, so after the unshare these
        // paths reach the new one. "default" is what interfaces created later start from, as b0 to
        // b3 are.
        for (const char* path :
             {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
            int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            // A path that does not open is passed over, as on a kernel without IPv6; one that
            // opens but cannot be written ends the child before it reports ready.
            if (fd >= 0 && (::write(fd, "1", 1) != 1 || ::close(fd) != 0)) ::_exit(1);
        }
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        char byte;
        // Blocks until the last write end of hold is closed. An interrupted read gives -1 and
        // simply goes round again; only 0, end of file, leaves the loop.
        while (::read(hold[0], &byte, 1) != 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte;
    // The parent has closed its own ready[1] by now, so a child that exits early yields a read of
    // 0 here and not a wait without end. The test on child comes first to cover a failed fork.
    bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        ::close(hold[1]);
        // Reaps the child that gave up, so that no zombie stays behind.
        if (child > 0) ::waitpid(child, nullptr, 0);
        *error = "the far-end namespace could not be made";
        return false;
    }
    farEnd = child;
    farEndPipe = hold[1];
    return true;
}

// Switches the network namespace alone (-n); the command keeps this process's files and tools, so
// the same ip binary serves both sides.
std::string inFarEnd(const std::string& command) { return "nsenter -t " + std::to_string(farEnd) + " -n " + command; }

// True only for a command that ran and exited with 0. A shell that could not be started (-1), a
// death by signal and a nonzero exit all count as failure.
bool run(const std::string& command, std::string* error) {
    int status = std::system(command.c_str());
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *error = "failed: " + command;
    return false;
}

// Collects standard output only; what the command writes to standard error goes to the test's own.
std::string outputOf(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
        ::pclose(pipe);
    }
    return output;
}

// Must run after the private namespace is entered: the paths act on the caller's current
// namespace, and before that they would change the settings of the machine itself.
bool disableIpv6Here(std::string* error) {
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::FILE* file = std::fopen(path, "w");
        if (file == nullptr) continue;  // a kernel without IPv6
        bool written = std::fputs("1", file) >= 0;
        // The "1" sits in the stdio buffer until fclose flushes it, so a refusal by the kernel
        // shows up in fclose's result and not in that of fputs.
        if (std::fclose(file) != 0 || !written) {
            *error = std::string("cannot write ") + path;
            return false;
        }
    }
    return true;
}

// A tun device that outlives its descriptor, with the given link type.
bool makeTun(const char* name, unsigned long linkType, std::string* error) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // Zeroed first, so that the copy of at most IFNAMSIZ - 1 characters always leaves a
    // terminating zero.
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The order matters. TUNSETIFF creates the device and ties it to fd, the link type can be set
    // only while the device is still down, and TUNSETPERSIST has to come before the close, which
    // would otherwise take the device away.
    bool made = fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) == 0 && ::ioctl(fd, TUNSETLINK, linkType) == 0 &&
                ::ioctl(fd, TUNSETPERSIST, 1) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) *error = std::string("cannot make tun device ") + name;
    return made;
}

// Near side (this namespace)            far side
//   a0 192.0.2.1/24, default route  <->  b0 192.0.2.2/24, answers ARP
//      secondaries .9 and .10 (a0:1)
//   a1 198.51.100.1/26              <->  b1 198.51.100.2/26, ARP off
//   a2 up, no IPv4 address          <->  b2
//   a3 down                         <->  b3
//   t0 tun 10.9.0.1/24, p0 tun with the PPP link type
const char* const setupCommands[] = {
    "ip link add a0 address 02:00:00:00:0a:00 type veth peer name b0 address 02:00:00:00:0b:00 netns FAR",
    "ip link add a1 address 02:00:00:00:0a:01 type veth peer name b1 address 02:00:00:00:0b:01 netns FAR",
    "ip link add a2 address 02:00:00:00:0a:02 type veth peer name b2 netns FAR",
    "ip link add a3 type veth peer name b3 netns FAR",
    "ip addr add 192.0.2.1/24 dev a0",
    "ip addr add 192.0.2.9/24 dev a0",
    "ip addr add 192.0.2.10/24 dev a0 label a0:1",
    "ip addr add 198.51.100.1/26 dev a1",
    "ip link set a0 up",
    "ip link set a1 up",
    "ip link set a2 up",
    "ip route add default via 192.0.2.2 dev a0",
    "far: ip addr add 192.0.2.2/24 dev b0",
    "far: ip addr add 198.51.100.2/26 dev b1",
    "far: ip link set b1 arp off",
    "far: ip link set b0 up",
    "far: ip link set b1 up",
    "far: ip link set b2 up",
    "far: ip link set b3 up",
    "far: ip route add default via 192.0.2.1 dev b0",
};

// Builds the topology once, before the first test, and the tests share it. A fatal failure in
// SetUp keeps the tests from running, while TearDown is still called.
class TwoNamespaces : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        // The private namespace comes first because each later step changes interfaces, routes or
        // sysctls. The far end has to exist before the commands below, which need its pid.
        if (!testing::enterPrivateNetworkNamespace(&error) || !disableIpv6Here(&error) || !startFarEnd(&error)) {
            GTEST_FAIL() << "refusing to run without namespaces of its own: " << error;
        }
        std::string farPid = std::to_string(farEnd);
        // Taken by value because the text is rewritten. With farEnd 4711, "netns FAR" becomes
        // "netns 4711", and "far: ip link set b0 up" becomes "nsenter -t 4711 -n ip link set b0
        // up". The search is case-sensitive, so the "far: " prefix is not taken for the
        // placeholder.
        for (std::string command : setupCommands) {
            std::size_t far = command.find("FAR");
            if (far != std::string::npos) command.replace(far, 3, farPid);
            if (command.rfind("far: ", 0) == 0) command = inFarEnd(command.substr(5));
            if (!run(command, &error)) GTEST_FAIL() << error;
        }
        // Made after the veth pairs, t0 before p0, so that their indexes follow those of a0 to a3.
        // nearAdapters relies on this order.
        if (!makeTun("t0", ARPHRD_NONE, &error) || !makeTun("p0", ARPHRD_PPP, &error) ||
            !run("ip addr add 10.9.0.1/24 dev t0", &error) || !run("ip link set t0 up", &error) ||
            !run("ip link set p0 up", &error)) {
            GTEST_FAIL() << error;
        }
    }

    void TearDown() override {
        // Still -1 when SetUp stopped before the far end was running. Otherwise the pipe is closed
        // before the wait: the child exits on that end of file, so waiting first would hang.
        if (farEnd <= 0) return;
        ::close(farEndPipe);
        ::waitpid(farEnd, nullptr, 0);
    }
};

::testing::Environment* const twoNamespaces = ::testing::AddGlobalTestEnvironment(new TwoNamespaces);

// Colon-separated lowercase hex, the colon put before each byte but the first; part holds ":0a"
// and its terminating zero. A length of 0 gives "", which is what the two tun devices are expected
// to have.
std::string macText(const void* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", static_cast<const unsigned char*>(bytes)[i]);
        text += part;
    }
    return text;
}

struct ExpectedAdapter {
    const char* name;
    const char* mac;
    UINT type;
    const char* address;
    const char* mask;
    const char* gateway;
};

// Up, loopback aside, in the order of their indexes; a3 is down, and a0:1 is
// only a label of one of a0's addresses.
const ExpectedAdapter nearAdapters[] = {
    {"a0", "02:00:00:00:0a:00", MIB_IF_TYPE_ETHERNET, "192.0.2.1", "255.255.255.0", "192.0.2.2"},
    {"a1", "02:00:00:00:0a:01", MIB_IF_TYPE_ETHERNET, "198.51.100.1", "255.255.255.192", "0.0.0.0"},
    {"a2", "02:00:00:00:0a:02", MIB_IF_TYPE_ETHERNET, "0.0.0.0", "0.0.0.0", "0.0.0.0"},
    {"t0", "", MIB_IF_TYPE_OTHER, "10.9.0.1", "255.255.255.0", "0.0.0.0"},
    {"p0", "", MIB_IF_TYPE_PPP, "0.0.0.0", "0.0.0.0", "0.0.0.0"},
};
// The size the call must ask for: five whole records and nothing more. a0's secondary addresses
// add no space, as a record carries just its first address.
constexpr ULONG nearListSize = sizeof nearAdapters / sizeof nearAdapters[0] * sizeof(IP_ADAPTER_INFO);

// Rounds up to whole records, so the storage is aligned for them and never smaller than asked: 1
// byte gives one record, 0 bytes give none.
std::vector<IP_ADAPTER_INFO> adapterBuffer(ULONG size) {
    return std::vector<IP_ADAPTER_INFO>((size + sizeof(IP_ADAPTER_INFO) - 1) / sizeof(IP_ADAPTER_INFO));
}

// The records in the order the Next chain gives them.
std::vector<const IP_ADAPTER_INFO*> chainOf(const IP_ADAPTER_INFO* first) {
    std::vector<const IP_ADAPTER_INFO*> chain;
    // The cap of 64 ends the walk when a faulty chain loops back on itself; the test then fails on
    // the count where it would have hung.
    for (const IP_ADAPTER_INFO* record = first; record != nullptr && chain.size() < 64; record = record->Next) {
        chain.push_back(record);
    }
    return chain;
}

TEST(GetAdaptersInfo, ListsEachUpAdapterWithItsFields) {
    ULONG size = 0;
    // The usual two calls: the first, without a buffer, fails and reports the size needed, the
    // second fills a buffer of that size.
    ASSERT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    ASSERT_EQ(size, nearListSize);
    auto buffer = adapterBuffer(size);
    ASSERT_EQ(GetAdaptersInfo(buffer.data(), &size), NO_ERROR);

    auto chain = chainOf(buffer.data());
    // An ASSERT, since the loop indexes nearAdapters and buffer by the length of the chain.
    ASSERT_EQ(chain.size(), std::size(nearAdapters));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const IP_ADAPTER_INFO& record = *chain[i];
        const ExpectedAdapter& expected = nearAdapters[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(chain[i], &buffer[i]) << "records lie one after the other in the caller's buffer";
        EXPECT_STREQ(record.AdapterName, expected.name);
        EXPECT_NE(std::strstr(record.Description, expected.name), nullptr) << record.Description;
        EXPECT_EQ(macText(record.Address, record.AddressLength), expected.mac);
        EXPECT_EQ(record.Index, ::if_nametoindex(expected.name));
        EXPECT_EQ(record.Type, expected.type);
        EXPECT_STREQ(record.IpAddressList.IpAddress.String, expected.address);
        EXPECT_STREQ(record.IpAddressList.IpMask.String, expected.mask);
        // a0 holds three addresses, yet the list must end after 192.0.2.1.
        EXPECT_EQ(record.IpAddressList.Next, nullptr);
        EXPECT_STREQ(record.GatewayList.IpAddress.String, expected.gateway);
        EXPECT_EQ(record.GatewayList.Next, nullptr);
    }
}

TEST(GetAdaptersInfo, AnswersEachSizeAndPointerCase) {
    // size is the value passed in, sizeAfter the value found afterwards. An overflow replaces it
    // with the size needed, while success leaves the caller's figure, even one 100 bytes too
    // large. With withSize false the variable is never handed over and stays 0.
    struct Case {
        const char* name;
        bool withBuffer;
        bool withSize;
        ULONG size;
        DWORD expected;
        ULONG sizeAfter;
    };
    const Case cases[] = {
        {"null size", true, false, 0, ERROR_INVALID_PARAMETER, 0},
        {"size 0 asks for the size", false, true, 0, ERROR_BUFFER_OVERFLOW, nearListSize},
        {"one byte short", true, true, nearListSize - 1, ERROR_BUFFER_OVERFLOW, nearListSize},
        {"room for one record", true, true, sizeof(IP_ADAPTER_INFO), ERROR_BUFFER_OVERFLOW, nearListSize},
        {"648 bytes, one record on 32-bit Windows", true, true, 648, ERROR_BUFFER_OVERFLOW, nearListSize},
        {"null buffer with room", false, true, nearListSize, ERROR_INVALID_PARAMETER, nearListSize},
        {"exact size", true, true, nearListSize, NO_ERROR, nearListSize},
        {"more than enough", true, true, nearListSize + 100, NO_ERROR, nearListSize + 100},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The storage is full-sized whatever size the case claims, so a call that ignores the
        // claim writes into memory the test owns, where the count of 0x5a bytes below exposes it.
        auto buffer = adapterBuffer(nearListSize + 100);
        std::memset(buffer.data(), 0x5a, buffer.size() * sizeof(IP_ADAPTER_INFO));
        ULONG size = entry.size;
        EXPECT_EQ(GetAdaptersInfo(entry.withBuffer ? buffer.data() : nullptr, entry.withSize ? &size : nullptr),
                  entry.expected);
        EXPECT_EQ(size, entry.sizeAfter);
        if (entry.expected != NO_ERROR) {
            auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
            EXPECT_EQ(std::count(bytes, bytes + buffer.size() * sizeof(IP_ADAPTER_INFO), 0x5a),
                      static_cast<std::ptrdiff_t>(buffer.size() * sizeof(IP_ADAPTER_INFO)))
                << "a failed call wrote into the buffer";
        }
    }
}

// Runs a call on a thread of its own that first enters another namespace.
template <typename Call>
void onThreadIn(int (*enter)(), Call call) {
    // setns and unshare move just the calling thread, so the main thread stays in the near
    // namespace. The ASSERT returns from this lambda, which means call does not run when the
    // namespace could not be entered.
    std::thread thread([&] {
        ASSERT_EQ(enter(), 0) << std::strerror(errno);
        call();
    });
    // The thread uses enter and call by reference, so it has to end before this function returns.
    thread.join();
}

TEST(GetAdaptersInfo, ListsTheCallingThreadsNamespace) {
    onThreadIn(
        [] {
            // Opened through the far end's pid. Once setns has succeeded the descriptor is no
            // longer needed; the thread stays in the namespace without it.
            int fd = ::open(("/proc/" + std::to_string(farEnd) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            int entered = fd >= 0 ? ::setns(fd, CLONE_NEWNET) : -1;
            if (fd >= 0) ::close(fd);
            return entered;
        },
        [] {
            // Room for eight records where four are expected, so an adapter too many appears in
            // the comparison and not as an overflow.
            auto buffer = adapterBuffer(8 * sizeof(IP_ADAPTER_INFO));
            ULONG size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
            ASSERT_EQ(GetAdaptersInfo(buffer.data(), &size), NO_ERROR);
            std::vector<std::string> names, gateways;
            for (const auto* record : chainOf(buffer.data())) {
                names.push_back(record->AdapterName);
                gateways.push_back(record->GatewayList.IpAddress.String);
            }
            // b3 belongs in the list although its peer a3 is down and it has no carrier: being set
            // up is what counts, not a working link. b1 is listed with ARP off too.
            EXPECT_EQ(names, (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
            EXPECT_EQ(gateways, (std::vector<std::string>{"192.0.2.1", "0.0.0.0", "0.0.0.0", "0.0.0.0"}));
        });
}

TEST(GetAdaptersInfo, NoAdapterBesideLoopbackIsNoData) {
    onThreadIn([] { return ::unshare(CLONE_NEWNET); },
               [] {
                   // A new namespace has just a loopback device, and that one is down. Bringing it
                   // up shows that it is left out for being loopback. The shell is forked from
                   // this thread and so inherits its namespace.
                   ASSERT_EQ(std::system("ip link set lo up"), 0);
                   IP_ADAPTER_INFO record;
                   ULONG size = sizeof record;
                   EXPECT_EQ(GetAdaptersInfo(&record, &size), ERROR_NO_DATA);
                   EXPECT_EQ(size, sizeof record);
               });
}

TEST(RouteTable, TheDefaultGatewayOfAnInterfaceIsItsUpDefaultRouteOfTheLowestMetric) {
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Builds one row in the layout of the heading. The flags are a hex bit set in which 1 is up
    // and 2 is gateway, so "0003" is the one value used here that qualifies.
    auto line = [](const char* name, const char* destination, const char* gateway, const char* flags,
                   const char* metric, const char* mask) {
        return std::string(name) + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t" + metric + "\t" +
               mask + "\t0\t0\t0\n";
    };
    struct Case {
        const char* what;
        std::string table;
        std::uint32_t expected;  // as the kernel printed it
    };
    // Among metrics 20, 10 and 10 the first of the two tens wins. "-2" has to be read as the
    // unsigned 4294967294, or it would beat 7. The malformed rows are followed by a sound one of
    // metric 99, so one of them taken by mistake with metric 0 would win and show. "a00" checks
    // that the name is compared whole, and the last case separates its fields with spaces.
    const Case cases[] = {
        {"one", heading + line("a0", "00000000", "0200000A", "0003", "0", "00000000"), 0x0200000A},
        {"heading only", heading, 0},
        {"no heading: the first line is taken for it", line("a0", "00000000", "0200000A", "0003", "0", "00000000"), 0},
        {"another interface", heading + line("a00", "00000000", "0200000A", "0003", "0", "00000000"), 0},
        {"not up", heading + line("a0", "00000000", "0200000A", "0002", "0", "00000000"), 0},
        {"no gateway flag", heading + line("a0", "00000000", "0200000A", "0001", "0", "00000000"), 0},
        {"a subnet route", heading + line("a0", "0000000A", "0200000A", "0003", "0", "000000FF"), 0},
        {"the lowest metric", heading + line("a0", "00000000", "0200000A", "0003", "20", "00000000") +
                                  line("a0", "00000000", "0300000A", "0003", "10", "00000000") +
                                  line("a0", "00000000", "0400000A", "0003", "10", "00000000"),
         0x0300000A},
        {"a metric of 2^31 or more prints negative", heading +
                                                         line("a0", "00000000", "0200000A", "0003", "-2", "00000000") +
                                                         line("a0", "00000000", "0300000A", "0003", "7", "00000000"),
         0x0300000A},
        {"malformed lines are skipped", heading + line("a0", "0000000G", "0200000A", "0003", "0", "00000000") +
                                            line("a0", "00000000", "0200000A0", "0003", "0", "00000000") +
                                            line("a0", "00000000", "0200000A", "0003", "x", "00000000") +
                                            "a0\t00000000\t0200000A\t0003\n" +
                                            line("a0", "00000000", "0500000A", "0003", "99", "00000000"),
         0x0500000A},
        {"without a final line end", heading + "a0 00000000 0600000A 0003 0 0 0 00000000", 0x0600000A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(route_table::defaultGatewayIn(c.table, "a0"), c.expected) << c.what;
    }
}

// Gives the address in network byte order. A null text gives 0, which SendARP receives as its
// source when a case names none.
IPAddr addressOf(const char* text) {
    in_addr address{};
    if (text != nullptr) ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Sees every ARP request this namespace sends, on any interface.
class ArpWatch {
public:
    // Opened with ETH_P_ALL because packet sockets bound to a single protocol are not shown
    // outgoing frames. SOCK_DGRAM strips the link header, so a packet starts at the ARP header.
    // Frames queue up from the moment of opening, hence it must exist before the call under test.
    ArpWatch() : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))) {}
    ~ArpWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }

    // Drains the queue until the nonblocking socket has nothing left, so the frames are used up
    // and a second call sees only what came later.
    bool sawRequestFor(IPAddr target) const {
        bool seen = false;
        unsigned char packet[2048];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        // length goes back to the full size before each receive, as recvfrom overwrites it with
        // the size of the address it stored.
        for (ssize_t got; (got = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0;
             length = sizeof from) {
            // An ARP packet for Ethernet and IPv4 is 8 + 6 + 4 + 6 + 4 = 28 bytes: the operation
            // is at offset 6, where 1 is a request, and the target address at 8 + 6 + 4 + 6 = 24.
            // PACKET_OUTGOING leaves out requests that arrive from the far end.
            bool request = got >= 28 && from.sll_protocol == htons(ETH_P_ARP) && from.sll_pkttype == PACKET_OUTGOING &&
                           packet[6] == 0 && packet[7] == 1;
            if (request && std::memcmp(packet + 24, &target, 4) == 0) seen = true;
        }
        return seen;
    }

private:
    int fd_;
};

TEST(SendARP, ResolvesOnlyWhatAnAnswerOrAFreshEntryGives) {
    struct Case {
        const char* name;
        // Arguments for "ip neigh replace"; null leaves the table empty.
        const char* neighbourEntry;  // added to a clean neighbour table first
        const char* destination;
        const char* source;
        ULONG length;
        DWORD expected;
        const char* mac;  // on success
        bool asked;       // an ARP request for the destination went out
    };
    const char* b0 = "02:00:00:00:0b:00";
    const Case cases[] = {
        {"far end answers", nullptr, "192.0.2.2", nullptr, 6, NO_ERROR, b0, true},
        {"a longer buffer gets 6 bytes", nullptr, "192.0.2.2", nullptr, 8, NO_ERROR, b0, true},
        {"source address given", nullptr, "192.0.2.2", "192.0.2.1", 6, NO_ERROR, b0, true},
        {"a stale entry is asked again", "192.0.2.2 lladdr 02:00:00:00:0c:02 dev a0 nud stale", "192.0.2.2", nullptr,
         6, NO_ERROR, b0, true},
        {"a static entry answers at once", "198.51.100.3 lladdr 02:00:00:00:0c:03 dev a1 nud permanent",
         "198.51.100.3", nullptr, 6, NO_ERROR, "02:00:00:00:0c:03", false},
        {"silent far end", nullptr, "198.51.100.2", nullptr, 6, ERROR_BAD_NET_NAME, nullptr, true},
        {"buffer under 6 bytes", nullptr, "192.0.2.2", nullptr, 5, ERROR_INVALID_PARAMETER, nullptr, false},
        {"no local subnet holds it", nullptr, "203.0.113.5", nullptr, 6, ERROR_BAD_NET_NAME, nullptr, false},
        {"past the /26 of a1", nullptr, "198.51.100.70", nullptr, 6, ERROR_BAD_NET_NAME, nullptr, false},
        {"subnet broadcast", nullptr, "192.0.2.255", nullptr, 6, ERROR_BAD_NET_NAME, nullptr, false},
        {"on a tun device's subnet", nullptr, "10.9.0.2", nullptr, 6, ERROR_BAD_NET_NAME, nullptr, false},
        {"source on another subnet", nullptr, "192.0.2.2", "198.51.100.1", 6, ERROR_BAD_NET_NAME, nullptr, false},
        {"source that is no local address", nullptr, "192.0.2.2", "10.99.0.1", 6, ERROR_NOT_FOUND, nullptr, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::string error;
        // "nud all" also removes permanent entries, which a plain flush leaves in place. Without a
        // clean table the b0 entry learned in one case could answer the next without a request.
        ASSERT_TRUE(run("ip neigh flush dev a0 nud all && ip neigh flush dev a1 nud all", &error)) << error;
        if (entry.neighbourEntry != nullptr) {
            ASSERT_TRUE(run(std::string("ip neigh replace ") + entry.neighbourEntry, &error)) << error;
        }
        ArpWatch watch;
        ASSERT_TRUE(watch.ready());
        // Two bytes longer than a hardware address, so that a write past the sixth byte is seen.
        unsigned char buffer[8];
        std::memset(buffer, 0x5a, sizeof buffer);
        ULONG length = entry.length;
        Clock::time_point start = Clock::now();
        DWORD result = SendARP(addressOf(entry.destination), addressOf(entry.source), buffer, &length);
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

        EXPECT_EQ(result, entry.expected);
        EXPECT_EQ(watch.sawRequestFor(addressOf(entry.destination)), entry.asked);
        const std::size_t written = entry.mac != nullptr ? 6 : 0;
        if (entry.mac != nullptr) {
            EXPECT_EQ(macText(buffer, 6), entry.mac);
            EXPECT_EQ(length, 6u);
        } else {
            EXPECT_EQ(length, entry.length);
            // Only the destination is looked up, and even an unfinished or failed entry would
            // print a line.
            EXPECT_EQ(outputOf(std::string("ip neigh show to ") + entry.destination), "")
                << "a failed request left a neighbour entry";
        }
        // After a success the bytes past the sixth must be untouched, after a failure all eight.
        for (std::size_t i = written; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x5a) << "byte " << i;
        // Where no request goes out there is no answer to wait for, so the call must return well
        // before the timeout.
        if (!entry.asked) {
            EXPECT_LT(took, milliseconds(500));
        }
        // The silent far end is the one case that waits its time out, about a second. The upper
        // bound is loose here; the flood test below holds it tighter.
        if (entry.expected == ERROR_BAD_NET_NAME && entry.asked) {
            EXPECT_GE(took, milliseconds(900));
            EXPECT_LT(took, milliseconds(3000));
        }
    }
}

// A host that drains its sockets slower than the link delivers, as under a
// line-rate flood: while armed, every recvfrom of this process takes 100 us
// longer, so that a flood over a veth (some 100,000 frames a second) keeps
// the ARP socket's queue from ever running empty.
std::atomic<bool> slowReceives{false};

}  // namespace
}  // namespace tarvonio

// Defined in the executable, this takes precedence over the C library's recvfrom for dynamically
// resolved calls. It stands outside the unnamed namespace because a function in there would have
// internal linkage and replace nothing.
extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) {
    // RTLD_NEXT finds the next definition after this one, the library's own. Being static, the
    // lookup is done once, and safely when several threads arrive together.
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>(
        ::dlsym(RTLD_NEXT, "recvfrom"));
    if (tarvonio::slowReceives) {
        // Spins rather than sleeps, as a sleep this short can overrun by much of its own length.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return real(fd, buffer, length, flags, from, fromLength);
}

namespace tarvonio {
namespace {

// The far end floods b1's link with broadcast ARP requests, for an address
// nobody holds, in batches as fast as it can, until stopped or 3 s are up.
class ArpFlood {
public:
    // Returns once the thread has sent its first batch or given up, so flooding() has its answer
    // by then.
    ArpFlood() {
        thread_ = std::thread([this] {
            int ns = ::open(("/proc/" + std::to_string(farEnd) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0) ::close(ns);
            int fd = entered ? ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0) : -1;
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            // Looked up after the setns, because b1 exists by that name only in the far namespace.
            to.sll_ifindex = static_cast<int>(::if_nametoindex("b1"));
            const unsigned char frame[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x0b, 0x01,
                                             0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00,
                                             0x00, 0x00, 0x0b, 0x01, 198,  51,   100,  2,    0,    0,    0,    0,
                                             0,    0,    198,  51,   100,  9};
            iovec part{const_cast<unsigned char*>(frame), sizeof frame};
            // All 64 messages share one frame and one destination, so a single system call sends
            // 64 copies.
            mmsghdr batch[64] = {};
            for (auto& message : batch) {
                message.msg_hdr.msg_name = &to;
                message.msg_hdr.msg_namelen = sizeof to;
                message.msg_hdr.msg_iov = &part;
                message.msg_hdr.msg_iovlen = 1;
            }
            const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
            while (fd >= 0 && !stop_ && Clock::now() < end) {
                if (::sendmmsg(fd, batch, 64, 0) > 0) flooding_ = true;
                // Set after flooding_, so that a constructor which sees settled_ also sees whether
                // the first batch went out. The store after the loop covers a thread that could
                // not enter the namespace or open its socket; without it the constructor would
                // wait for ever.
                settled_ = true;
            }
            if (fd >= 0) ::close(fd);
            settled_ = true;
        });
        while (!settled_) std::this_thread::sleep_for(milliseconds(1));
    }
    bool flooding() const { return flooding_; }
    // Joining is required, since destroying a std::thread that is still joinable ends the program.
    // It also keeps the flags alive for as long as the thread uses them.
    ~ArpFlood() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> settled_{false};
    std::atomic<bool> flooding_{false};
    std::thread thread_;
};

// At 100 us a receive, SendARP takes in at most 10,000 frames a second while far more arrive, so
// its queue does not run dry. A deadline looked at only on an empty queue would be missed until
// the flood ends.
TEST(SendARP, AFloodOfBroadcastsDoesNotHoldItsDeadline) {
    std::string error;
    ASSERT_TRUE(run("ip neigh flush dev a1 nud all", &error)) << error;
    unsigned char buffer[6];
    ULONG length = sizeof buffer;
    ArpFlood flood;
    // Checked before slowReceives is armed, so a failure here cannot leave the delay on for later
    // tests.
    ASSERT_TRUE(flood.flooding());
    slowReceives = true;
    Clock::time_point start = Clock::now();
    DWORD result = SendARP(addressOf("198.51.100.2"), 0, buffer, &length);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    slowReceives = false;
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_BAD_NET_NAME)) << "b1 does not answer ARP";
    EXPECT_GE(took.count(), 900) << "ms";
    // Well below the flood's 3 s, so a call that merely outlasts the flood fails.
    EXPECT_LT(took.count(), 1200) << "ms";
}

// The destination is one the far end answers for, so the error can come only from the null
// pointer.
TEST(SendARP, NullPointersAreInvalid) {
    unsigned char buffer[6];
    ULONG length = sizeof buffer;
    EXPECT_EQ(SendARP(addressOf("192.0.2.2"), 0, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SendARP(addressOf("192.0.2.2"), 0, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tarvonio
