// RawNetworkStack and PelkarNetworkStack of the DLL on 127.0.0.1 under Wine's
// Winsock, inside the group's own network namespace: init, stamped echo
// requests sent at once and on a schedule, the kernel's replies through
// receive in each delivery mode, what each send tells the stack object,
// close, and the entry points' exceptions.
#include <windows.h>

#include <functional>
#include <string>
#include <tuple>

#include "suite.h"

namespace {

using jnihost::Object;
using windows_suite::HostTest;
using windows_suite::kInitializationException;
using windows_suite::kMeasurementException;

// Every parameterised suite at the end of the file draws from this list, so each test body runs
// once for each of the two classes and must hold for both.
constexpr const char* kStackClasses[] = {"tarvo/measurements/nio/RawNetworkStack",
                                         "tarvo/measurements/nio/PelkarNetworkStack"};
constexpr jint kStampOffset = 28;  // past the IPv4 and ICMP headers
// Written into bytes 24 and 25 of the IPv4 requests and checked by isEchoReply, so ICMP traffic
// with another identifier is not counted as a reply to these tests.
constexpr std::uint16_t kIdentifier = 0x7a31;
// How long before the send time its stamp may be read: room for a slow,
// emulated or crowded machine, and half the 30 ms between scheduled packets,
// so a stamp of a neighbour's time, of another clock or of none still fails.
constexpr std::uint32_t kStampLeadMicros = 15000;
// A typed null: entry() deduces its argument types, and a bare nullptr would go on as
// std::nullptr_t instead of as an object reference.
Object* const kNull = nullptr;
// Spelled as takeException() returns an exception, "CLASS: message", so it can be compared
// directly.
const std::string kUninitialized = std::string(kInitializationException) + ": Uninitialized network stack";

// An ICMP echo request from and to 127.0.0.1 with 8 bytes of payload, whose
// first 4 take the send stamp; checksums left 0.
std::vector<std::int8_t> echoRequest(std::uint16_t sequence) {
    // 0x45 is IPv4 with a header of five 32-bit words, 20 bytes. The total length is 36 = 20 + 8 +
    // 8, the time to live 64 and the protocol 1 (ICMP). Byte 20 is the ICMP type, 8 for an echo
    // request.
    std::vector<std::int8_t> packet = {0x45, 0, 0, 36, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                                       8,    0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0,   0, 0, 0};
    // Network order, high byte first: 0x7a31 goes out as 0x7a, 0x31. sequenceOf and isEchoReply
    // read the same positions back.
    packet[24] = static_cast<std::int8_t>(kIdentifier >> 8);
    packet[25] = static_cast<std::int8_t>(kIdentifier & 0xff);
    packet[26] = static_cast<std::int8_t>(sequence >> 8);
    packet[27] = static_cast<std::int8_t>(sequence & 0xff);
    return packet;
}

// An ICMPv6 echo request from and to ::1 with 8 bytes of payload, whose
// first 4 take the send stamp at byte 48; checksum left 0.
std::vector<std::int8_t> ipv6EchoRequest(std::uint16_t sequence) {
    // 56 bytes are the 40-byte IPv6 header, the 8-byte ICMPv6 header and the 8 bytes of payload.
    // The length field at byte 5 counts only what follows the IPv6 header, hence 16.
    std::vector<std::int8_t> packet(56, 0);
    packet[0] = 0x60;
    packet[5] = 16;
    // Next header 58 is ICMPv6, and byte 7 is the hop limit. Bytes 23 and 39 are the last ones of
    // the source and destination addresses; setting both to 1 in a zeroed packet makes each
    // address ::1.
    packet[6] = 58;
    packet[7] = 64;
    packet[23] = 1;
    packet[39] = 1;
    // The ICMPv6 echo request type. 128 does not fit a signed byte and is stored as -128, so
    // readers have to cast back to unsigned before comparing.
    packet[40] = static_cast<std::int8_t>(128);
    packet[44] = static_cast<std::int8_t>(kIdentifier >> 8);
    packet[45] = static_cast<std::int8_t>(kIdentifier & 0xff);
    packet[46] = static_cast<std::int8_t>(sequence >> 8);
    packet[47] = static_cast<std::int8_t>(sequence & 0xff);
    return packet;
}

// Each byte goes through uint8_t first. Without that, a byte of 0x80 or more would be
// sign-extended, and a negative low byte would overwrite the high one in the OR.
std::uint16_t sequenceOf(const std::vector<std::int8_t>& packet) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(packet[26]) << 8 |
                                      static_cast<std::uint8_t>(packet[27]));
}

// Reads the four bytes from last to first, so the stamp is little-endian: 78 56 34 12 gives
// 0x12345678. It holds only the low 32 bits of the microsecond clock, which is why callers cut the
// send time to 32 bits before subtracting.
std::uint32_t stampOf(const std::vector<std::int8_t>& packet) {
    std::uint32_t stamp = 0;
    for (int i = 3; i >= 0; --i) stamp = stamp << 8 | static_cast<std::uint8_t>(packet[kStampOffset + i]);
    return stamp;
}

// Type 0 at byte 20 is an echo reply; the requests themselves, also seen on loopback, have type 8
// and are left out. The size test comes first and guards the indexing here and in stampOf and
// sequenceOf, which tests call on packets that passed.
bool isEchoReply(const std::vector<std::int8_t>& packet) {
    return packet.size() >= 36 && packet[20] == 0 && static_cast<std::uint8_t>(packet[24]) == (kIdentifier >> 8) &&
           static_cast<std::uint8_t>(packet[25]) == (kIdentifier & 0xff);
}

std::int64_t wallClockMillisNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks since 1601. Dividing by 10000 gives milliseconds, and
    // 11644473600000 is the number of milliseconds from 1601 to the Unix epoch in 1970.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000) - 11644473600000LL;
}

// The DLL's microsecond clock, read as it reads it.
std::int64_t counterMicrosNow() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // Dividing in double before scaling keeps the fraction of a second and avoids the 64-bit
    // overflow that ticks times 1000000 could reach. The result has the same origin as the send
    // times, so tests can compare the two directly.
    return static_cast<std::int64_t>(static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart) *
                                      1000000.0);
}

// The sendFailedNow calls told, one line each, with what was told before each.
std::vector<std::string> failuresTold(const jnihost::Record& record) {
    // As text, one comparison checks the packet index, the error and the order of the
    // notifications together, and a mismatch prints readably.
    std::vector<std::string> lines;
    for (const jnihost::SendFailure& failure : record.failures) {
        lines.push_back("sendFailedNow(" + std::to_string(failure.packetIndex) + ", " + std::to_string(failure.error) +
                        ") after " + std::to_string(failure.batchesBefore) + " batchSent, " +
                        std::to_string(failure.singlesBefore) + " single sends");
    }
    return lines;
}

// A stack class's entries on one scripted stack object.
class RawStackFixture : public HostTest {
public:
    template <typename R, typename... A>
    auto entry(const char* method, A... args) {
        // The argument types are deduced and passed on as they are, so callers spell out
        // jlong{400} or jint{1}; a bare 400 would go on as an int. open() must have set stackClass
        // and self before.
        return host.template call<R>(stackClass, method, self, args...);
    }

    // The exception raised, or "".
    std::string init(const std::vector<std::string>& addresses) {
        // Takes the exception out as well as returning it, so a later takeException() sees only
        // what later calls raised. The exception cases that call init() themselves depend on this:
        // they expect "" afterwards.
        std::vector<Object*> strings;
        for (const std::string& address : addresses) strings.push_back(vm.newString(address));
        entry<void>("init", vm.newObjectArray("java/lang/String", strings));
        return takeException();
    }

    void close() { entry<void>("close"); }

    // The echo request with valid checksums, as the Java side prepares it.
    Object* preparedEchoRequest(std::uint16_t sequence) {
        // fillIPChecksum gets the builder's class object where entry() passes self. The packet is
        // filled in place, and the same array is returned.
        Object* packet = vm.newByteArray(echoRequest(sequence));
        const char* builder = "tarvo/measurements/nio/packet/builder/RawIPHeaderBuilder";
        host.call<void>(builder, "fillIPChecksum", vm.classObject(builder), packet);
        return packet;
    }

    // Filters what the stack object was given and keeps its order, so found[i] can be matched with
    // the i-th send. The entries are copies and stay valid whatever is recorded later.
    std::vector<jnihost::AddedPacket> replies() const {
        std::vector<jnihost::AddedPacket> found;
        for (const auto& packet : vm.record.added) {
            if (isEchoReply(packet.bytes)) found.push_back(packet);
        }
        return found;
    }

    using HostTest::takeException;
    using HostTest::vm;

protected:
    // Creates only the Java-side object. The stack stays closed until init() runs, which is what
    // lets the exception cases start from a closed one.
    void open(const char* javaClass) {
        stackClass = javaClass;
        self = vm.newStackObject(javaClass);
    }

    const char* stackClass = nullptr;
    Object* self = nullptr;
};

class RawStacks : public RawStackFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { open(GetParam()); }
};

TEST_P(RawStacks, SendAStampedEchoRequestAndReceiveTheReplyInABuffer) {
    ASSERT_EQ(init({"127.0.0.1"}), "");
    // Read before the send, as the lower bound for the reply's wall clock time checked below.
    const std::int64_t before = wallClockMillisNow();
    const jlong sent = entry<jlong>("sendPacket", vm.newByteArray(echoRequest(1)), kStampOffset, jint{1});
    ASSERT_GT(sent, 0) << "send failed";
    // The receive starts only after the send. The reply may have arrived by then and waits on the
    // socket that init() opened.
    entry<void>("receive", jlong{400}, vm.newBuffer(), kNull);
    EXPECT_EQ(takeException(), "");
    close();

    const auto found = replies();
    ASSERT_EQ(found.size(), 1u) << "the kernel's reply to one echo request";
    // The subtraction is unsigned and modulo 2^32, so it survives a wrap of the stamp: a send time
    // ending in 0x00000010 less a stamp of 0xFFFFFFF0 is 32 microseconds. A stamp later than the
    // send time wraps to a huge number and fails the same test.
    EXPECT_LT(static_cast<std::uint32_t>(sent) - stampOf(found[0].bytes), kStampLeadMicros)
        << "the reply carries the stamp, read just before the send time";
    EXPECT_EQ(found[0].length, 36);
    EXPECT_GE(found[0].receiveMicros, sent);
    // One millisecond of slack on either side allows for rounding between the two readings of the
    // wall clock.
    EXPECT_GE(found[0].receiveMillis, before - 1);
    EXPECT_LE(found[0].receiveMillis, wallClockMillisNow() + 1);
    const std::vector<std::string> expectedLog = {
        "INFO Initializing Listener with Address 127.0.0.1", "INFO Socket initialization completed succesfully"};
    // Two lines from init and at least one from close. This has to be an ASSERT, since the
    // iterator range below would otherwise run past the end of a shorter log.
    ASSERT_GE(vm.record.logLines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(vm.record.logLines.begin(), vm.record.logLines.begin() + 2), expectedLog);
    // rfind with position 0 is a prefix test: what follows "Closing socket " is left open.
    EXPECT_EQ(vm.record.logLines.back().rfind("INFO Closing socket ", 0), 0u) << vm.record.logLines.back();
}

// Wine 8 makes no raw ICMPv6 socket (WSAEPROTONOSUPPORT): there init on an
// IPv6 address fails at its first step, with the IPv4 family's lines before
// when both are given, and gives back everything it opened. Where the
// system makes one (Windows), the kernel's reply to an echo request to ::1
// comes behind the IPv6 header the library puts in front.
TEST_P(RawStacks, OnIpv6AnswerLoopbackOrRefuseAsWineDoes) {
    // The outcome of this first init chooses the branch, so the same test runs on systems with and
    // without a raw ICMPv6 socket.
    const std::string refused = init({"::1"});
    if (!refused.empty()) {
        RecordProperty("ipv6", "refused: no raw ICMPv6 socket (10043)");
        EXPECT_EQ(refused, kUninitialized);
        EXPECT_EQ(vm.record.logLines, (std::vector<std::string>{"INFO Initializing Listener with Address ::1",
                                                                "SEVERE recvsock is invalid (10043)"}));
        // Emptied so that the next comparison sees only the lines of the second init.
        vm.record.logLines.clear();
        // The IPv4 address comes first and opens successfully, so the failure on ::1 happens with
        // a socket already open that init has to give back.
        EXPECT_EQ(init({"127.0.0.1", "::1"}), kUninitialized);
        EXPECT_EQ(vm.record.logLines,
                  (std::vector<std::string>{"INFO Initializing Listener with Address 127.0.0.1",
                                            "INFO Socket initialization completed succesfully",
                                            "INFO Initializing Listener with Address ::1",
                                            "SEVERE recvsock is invalid (10043)"}));
        // An init on a stack still open raises an exception, so the empty result shows that both
        // failures left it closed. The second string is no address at all, and init still succeeds
        // with the first.
        ASSERT_EQ(init({"127.0.0.1", "no address"}), "") << "the failed inits left nothing open";
        EXPECT_GT(entry<jlong>("sendPacket", vm.newByteArray(echoRequest(3)), kStampOffset, jint{1}), 0);
        close();
        return;
    }
    RecordProperty("ipv6", "opened");
    // The stamp goes to byte 48, past the 40-byte IPv6 header and the 8-byte ICMPv6 header.
    const jlong sent = entry<jlong>("sendPacket", vm.newByteArray(ipv6EchoRequest(4)), jint{48}, jint{1});
    ASSERT_GT(sent, 0);
    entry<void>("receive", jlong{400}, vm.newBuffer(), kNull);
    EXPECT_EQ(takeException(), "");
    close();
    bool replied = false;
    for (const auto& packet : vm.record.added) {
        const std::vector<std::int8_t>& p = packet.bytes;
        // Type 129 is the ICMPv6 echo reply. The request itself, type 128, may be delivered too
        // and is skipped, as is anything of another length.
        if (p.size() != 56 || static_cast<std::uint8_t>(p[40]) != 129) continue;
        replied = true;
        EXPECT_EQ(p[0], 0x60);
        EXPECT_EQ(p[5], 16) << "payload length";
        EXPECT_EQ(p[6], 58) << "next header";
        EXPECT_EQ(p[23], 1) << "from ::1";
        EXPECT_EQ(p[39], 1) << "to ::1";
    }
    EXPECT_TRUE(replied);
}

TEST_P(RawStacks, SendAScheduleAndReceiveTheRepliesThroughTheCallback) {
    ASSERT_EQ(init({"127.0.0.1"}), "");
    // Milliseconds, as registerPacket takes them; the checks below multiply by 1000 to compare
    // with microsecond send times.
    const jlong offsets[] = {0, 30, 60};
    for (std::uint16_t i = 0; i < 3; ++i) {
        entry<void>("registerPacket", offsets[i], vm.newByteArray(echoRequest(static_cast<std::uint16_t>(10 + i))),
                    kStampOffset, jint{1});
    }
    // Read before send, so it is never later than the batch's own start. A bound computed from it
    // is therefore slightly looser than one from the true start; the schedule tests further down
    // use the start the stack reports.
    const std::int64_t beforeSend = counterMicrosNow();
    Object* times = entry<jlongArray>("send");
    ASSERT_NE(times, nullptr);
    ASSERT_EQ(times->longs.size(), 3u);
    // Offsets count from the batch's start, which a slow first send (an
    // emulated machine's) does not move.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(times->longs[i], beforeSend + offsets[i] * 1000 - 1000)
            << "packet " << i << " never leaves before its time";
    }
    EXPECT_LT(times->longs[0], beforeSend + offsets[1] * 1000) << "the first leaves at once, not at the next's time";
    // The callback ends the receive once it has the three replies.
    int repliesSeen = 0;
    // Counts from the record rather than from the callback's argument, so requests seen on
    // loopback do not end the receive early. Returning true is what stops it.
    Object* callback = vm.newCallback([&](int) {
        repliesSeen = static_cast<int>(replies().size());
        return repliesSeen == 3;
    });
    const DWORD start = GetTickCount();
    entry<void>("receive", jlong{5000}, kNull, callback);
    // GetTickCount wraps after about 49.7 days; the unsigned difference stays right across one
    // wrap.
    const DWORD took = GetTickCount() - start;
    close();

    EXPECT_EQ(takeException(), "");
    // The receive was given 5000 ms, so finishing under 4000 shows that the callback ended it and
    // not the timeout.
    EXPECT_LT(took, 4000u) << "the callback's true ends the receive";
    const auto found = replies();
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LT(static_cast<std::uint32_t>(times->longs[i]) - stampOf(found[i].bytes), kStampLeadMicros)
            << "reply " << i;
    }
    // No buffer was passed, so no batch callback is recorded. The next test passes both a buffer
    // and a callback and does get them.
    EXPECT_EQ(vm.record.batchCallbacks, 0);
}

TEST_P(RawStacks, BatchTheRepliesIntoTheBufferWithCallbackAndClear) {
    entry<void>("setCallbackBufferSize", jint{1});  // before init: it applies to the next receive
    ASSERT_EQ(init({"127.0.0.1"}), "");
    for (std::uint16_t i = 0; i < 2; ++i) {
        ASSERT_GT(entry<jlong>("sendPacket", vm.newByteArray(echoRequest(static_cast<std::uint16_t>(20 + i))),
                               kStampOffset, jint{1}),
                  0);
    }
    // The callback returns false each time, so the receive runs for its full time and makes its
    // closing call.
    entry<void>("receive", jlong{400}, vm.newBuffer(), vm.newCallback([](int) { return false; }));
    close();
    // Leaves a size of 10 behind instead of 1, so that a value outliving this stack object cannot
    // change the batches of later tests.
    entry<void>("setCallbackBufferSize", jint{10});

    EXPECT_EQ(takeException(), "");
    // Two requests and two replies on lo: batches of two, then the closing call.
    EXPECT_EQ(vm.record.added.size(), 4u);
    // A size of 1 gives batches of two here: four packets make two callbacks, and the closing call
    // makes three. The buffer is cleared once for each.
    EXPECT_EQ(vm.record.batchCallbacks, 3);
    EXPECT_EQ(vm.record.clears, 3);
    EXPECT_EQ(replies().size(), 2u);
}

TEST_P(RawStacks, SendATimedPacketUnchangedAfterTheDelay) {
    ASSERT_EQ(init({"127.0.0.1"}), "");
    // The checksums must be filled in beforehand, because this entry sends the packet as it is.
    // The kernel drops an echo request whose ICMP checksum is wrong, so a reply proves that they
    // arrived intact.
    Object* packet = preparedEchoRequest(30);
    const DWORD start = GetTickCount();
    const jlong sent = entry<jlong>("sendTimedPacket", packet, jint{60}, jint{0});
    const DWORD took = GetTickCount() - start;
    entry<void>("receive", jlong{300}, vm.newBuffer(), kNull);
    close();

    EXPECT_GT(sent, 0);
    // The delay asked for is 60 ms. GetTickCount advances in steps of roughly 10 to 16 ms, so the
    // measured time can come out a little short.
    EXPECT_GE(took, 50u);
    const auto found = replies();
    ASSERT_EQ(found.size(), 1u) << "the checksums the Java side filled were kept";
    // The payload was built as zeros, so a stamp of 0 means that nothing was written into it.
    EXPECT_EQ(stampOf(found[0].bytes), 0u) << "no stamp";
}

TEST_P(RawStacks, ABatchTellsEachPacketsErrorAndEachFailureAsItHappens) {
    ASSERT_EQ(init({"127.0.0.1"}), "");
    std::vector<std::int8_t> tooLong = echoRequest(61);
    // 70000 bytes exceed the 65535 that an IPv4 datagram can hold, so this send fails with 10040
    // (WSAEMSGSIZE). It stands between two good packets to show that the one before and the one
    // after both still leave.
    tooLong.resize(70000);
    entry<void>("registerPacket", jlong{0}, vm.newByteArray(echoRequest(60)), kStampOffset, jint{1});
    entry<void>("registerPacketMicros", jlong{0}, vm.newByteArray(tooLong), jint{-1}, jint{-1});
    entry<void>("registerPacket", jlong{0}, vm.newByteArray(echoRequest(62)), kStampOffset, jint{1});
    Object* times = entry<jlongArray>("send");
    EXPECT_EQ(takeException(), "");
    close();

    ASSERT_NE(times, nullptr);
    ASSERT_EQ(times->longs.size(), 3u);
    EXPECT_GT(times->longs[0], 0);
    EXPECT_EQ(times->longs[1], -1) << "no send time for the packet that failed";
    EXPECT_GT(times->longs[2], 0) << "a failure ends no batch";
    EXPECT_EQ(vm.record.batchesSent, 1);
    // One entry for each registered packet, in registration order, with 0 for a packet that was
    // sent.
    EXPECT_EQ(vm.record.sendErrors, (std::vector<std::int32_t>{0, 10040, 0}));
    EXPECT_EQ(vm.record.transmitTimes, std::vector<std::int64_t>(3, -1));
    EXPECT_EQ(failuresTold(vm.record), std::vector<std::string>{"sendFailedNow(1, 10040) after 0 batchSent, 0 single sends"})
        << "told during the batch, before its end";
}

// A schedule of registrations, each in milliseconds (registerPacket) or in
// microseconds (registerPacketMicros).
struct Registration {
    bool micros;
    jlong offset;
    // Brings both units to microseconds: {false, 3} becomes 3000 and {true, 1500} stays 1500.
    std::int64_t offsetMicros() const { return micros ? offset : offset * 1000; }
};

struct ScheduleCase {
    const char* name;
    std::vector<Registration> registrations;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const ScheduleCase& testCase, std::ostream* out) { *out << testCase.name; }

// Gaps of no whole milliseconds, so offsets cut to milliseconds send early;
// units mixed out of order, so a schedule sorted by offset or kept apart by
// unit sends out of registration order.
const ScheduleCase kScheduleCases[] = {
    {"microsecond offsets", {{true, 0}, {true, 1500}, {true, 2700}, {true, 5300}}},
    {"milliseconds and microseconds in one schedule", {{false, 3}, {true, 1000}, {false, 0}, {true, 3500}}},
};

class RawStackSchedules : public RawStackFixture,
                          public ::testing::WithParamInterface<std::tuple<const char*, ScheduleCase>> {
protected:
    void SetUp() override { open(std::get<0>(GetParam())); }
};

TEST_P(RawStackSchedules, NeverSendAPacketBeforeTheToldStartPlusItsOffset) {
    const std::vector<Registration>& registrations = std::get<1>(GetParam()).registrations;
    const std::size_t count = registrations.size();
    // Packet i carries sequence 40 + i, so the sequence numbers of the replies tell which
    // registrations went out and in what order.
    constexpr std::uint16_t kFirstSequence = 40;
    ASSERT_EQ(init({"127.0.0.1"}), "");
    for (std::size_t i = 0; i < count; ++i) {
        Object* packet = vm.newByteArray(echoRequest(static_cast<std::uint16_t>(kFirstSequence + i)));
        entry<void>(registrations[i].micros ? "registerPacketMicros" : "registerPacket", registrations[i].offset,
                    packet, kStampOffset, jint{1});
    }
    const std::int64_t beforeSend = counterMicrosNow();
    Object* times = entry<jlongArray>("send");
    entry<void>("receive", jlong{400}, vm.newBuffer(), kNull);
    EXPECT_EQ(takeException(), "");
    close();

    ASSERT_NE(times, nullptr);
    ASSERT_EQ(times->longs.size(), count);
    ASSERT_EQ(vm.record.batchesSent, 1);
    // The start that the stack object was told for the batch. Offsets count from it, so the checks
    // below need no slack for the time between calling send and the start.
    const std::int64_t start = vm.record.batchStart;
    EXPECT_GE(start, beforeSend) << "the start is read inside send";
    EXPECT_LE(start, times->longs[0]) << "and before the first packet leaves";
    for (std::size_t i = 0; i < count; ++i) {
        // In the mixed case the offsets are 3000, 1000, 0 and 3500. The first packet holds the
        // others back until 3000; the second and third are then already due and follow it, and the
        // last waits for 3500.
        EXPECT_GE(times->longs[i], start + registrations[i].offsetMicros())
            << "packet " << i << " never leaves before its time";
        if (i > 0) {
            EXPECT_GE(times->longs[i], times->longs[i - 1]) << "packet " << i << " leaves in registration order";
        }
    }
    // Read as milliseconds, the last offsets of 5300 and 3500 would take 5.3 and 3.5 seconds, well
    // over this limit of one second.
    EXPECT_LT(times->longs.back() - start, 1000000) << "microseconds are not taken for milliseconds";
    EXPECT_EQ(vm.record.sendErrors, std::vector<std::int32_t>(count, 0));
    EXPECT_EQ(vm.record.transmitTimes, std::vector<std::int64_t>(count, -1)) << "no transmit stamps on Windows";
    EXPECT_TRUE(vm.record.failures.empty());
    // Loopback replies in the order the requests left.
    const auto found = replies();
    std::vector<std::uint16_t> arrived;
    std::vector<std::uint16_t> registered;
    for (std::size_t i = 0; i < found.size(); ++i) arrived.push_back(sequenceOf(found[i].bytes));
    for (std::size_t i = 0; i < count; ++i) registered.push_back(static_cast<std::uint16_t>(kFirstSequence + i));
    // Also fixes the number of replies at count, which the loop below needs before it indexes
    // found.
    ASSERT_EQ(arrived, registered) << "every packet went out, in registration order";
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_LT(static_cast<std::uint32_t>(times->longs[i]) - stampOf(found[i].bytes), kStampLeadMicros)
            << "reply " << i << " carries its packet's stamp";
    }
}

// Where clearSchedule comes between registering two packets and the next
// send; the schedule otherwise outlives a close.
enum class ClearAt { OpenStack, ClosedStack, Nowhere };

// sent is the number of packets expected to leave in the send after the second init.
struct ClearCase {
    const char* name;
    ClearAt at;
    std::size_t sent;
};

void PrintTo(const ClearCase& testCase, std::ostream* out) { *out << testCase.name; }

const ClearCase kClearCases[] = {
    {"on the open stack", ClearAt::OpenStack, 0},
    {"on the closed stack", ClearAt::ClosedStack, 0},
    {"nowhere: the schedule outlives close", ClearAt::Nowhere, 2},
};

class RawStackClears : public RawStackFixture,
                       public ::testing::WithParamInterface<std::tuple<const char*, ClearCase>> {
protected:
    void SetUp() override { open(std::get<0>(GetParam())); }
};

TEST_P(RawStackClears, DropWhatIsRegistered) {
    const ClearCase& testCase = std::get<1>(GetParam());
    // Wraps the call with its own checks, so that clearing is shown to raise and log nothing on an
    // open stack and on a closed one.
    auto clear = [&] {
        const std::size_t lines = vm.record.logLines.size();
        entry<void>("clearSchedule");
        EXPECT_EQ(takeException(), "");
        EXPECT_EQ(vm.record.logLines.size(), lines) << "nothing logged";
    };
    ASSERT_EQ(init({"127.0.0.1"}), "");
    // One packet is registered in each unit, so a clear that emptied only one kind would leave a
    // packet for the later send.
    entry<void>("registerPacket", jlong{0}, vm.newByteArray(echoRequest(70)), kStampOffset, jint{1});
    entry<void>("registerPacketMicros", jlong{500}, vm.newByteArray(echoRequest(71)), kStampOffset, jint{1});
    ASSERT_EQ(takeException(), "");
    if (testCase.at == ClearAt::OpenStack) clear();
    close();
    if (testCase.at == ClearAt::ClosedStack) clear();
    // Each case closes and opens the stack again before sending, so the only difference between
    // them is where the clear happened.
    ASSERT_EQ(init({"127.0.0.1"}), "");
    Object* times = entry<jlongArray>("send");
    entry<void>("receive", jlong{300}, vm.newBuffer(), kNull);
    EXPECT_EQ(takeException(), "");
    close();

    ASSERT_NE(times, nullptr);
    // An empty schedule still returns an array, of length 0 and not null, and still counts as one
    // batch sent.
    EXPECT_EQ(times->longs.size(), testCase.sent);
    EXPECT_EQ(vm.record.batchesSent, 1);
    EXPECT_EQ(vm.record.sendErrors, std::vector<std::int32_t>(testCase.sent, 0));
    EXPECT_EQ(replies().size(), testCase.sent);
}

// A single send, and the error it ends with.
struct SingleSendCase {
    const char* name;
    // Takes the fixture as a parameter because the table is built before any test object exists.
    std::function<jlong(RawStackFixture&)> send;
    std::int32_t error;
};

void PrintTo(const SingleSendCase& testCase, std::ostream* out) { *out << testCase.name; }

std::vector<std::int8_t> unroutedEchoRequest() {
    std::vector<std::int8_t> packet = echoRequest(83);
    // Overwrites the destination address, bytes 16 to 19 of the IPv4 header. The network the tests
    // run in has no route there, so the send ends with 10051 (WSAENETUNREACH).
    packet[16] = 10, packet[17] = 1, packet[18] = 2, packet[19] = 3;  // 10.1.2.3
    return packet;
}

const SingleSendCase kSingleSendCases[] = {
    {"sendPacket",
     [](RawStackFixture& t) {
         return t.entry<jlong>("sendPacket", t.vm.newByteArray(echoRequest(80)), kStampOffset, jint{1});
     },
     0},
    {"sendTimedPacket",
     [](RawStackFixture& t) { return t.entry<jlong>("sendTimedPacket", t.preparedEchoRequest(81), jint{0}, jint{0}); },
     0},
    {"sendPacket longer than an IPv4 datagram",
     [](RawStackFixture& t) {
         std::vector<std::int8_t> packet = echoRequest(82);
         packet.resize(70000);
         return t.entry<jlong>("sendPacket", t.vm.newByteArray(packet), jint{-1}, jint{-1});
     },
     10040},
    {"sendPacket to a network without a route",
     [](RawStackFixture& t) {
         return t.entry<jlong>("sendPacket", t.vm.newByteArray(unroutedEchoRequest()), jint{-1}, jint{-1});
     },
     10051},
};

class RawStackSingleSends : public RawStackFixture,
                            public ::testing::WithParamInterface<std::tuple<const char*, SingleSendCase>> {
protected:
    void SetUp() override { open(std::get<0>(GetParam())); }
};

TEST_P(RawStackSingleSends, TellTheirErrorAndNoTransmitTime) {
    const SingleSendCase& testCase = std::get<1>(GetParam());
    ASSERT_EQ(init({"127.0.0.1"}), "");
    // A vector of exactly one element: the stack object was told about stamps once, by the one
    // init.
    EXPECT_EQ(vm.record.stampsAtInit, std::vector<bool>{false}) << "Windows gives no transmit stamps";
    const jlong sent = testCase.send(*this);
    EXPECT_EQ(takeException(), "");
    // Serial 0 stands for a send whose transmit time will not be told; the lookups below return -1
    // both for it and for a serial never given out.
    const std::int64_t serial = vm.record.singleSerial;
    EXPECT_EQ(entry<jlong>("singleTransmitTime", jlong{serial}), -1);
    EXPECT_EQ(entry<jlong>("singleTransmitTime", jlong{1}), -1) << "no serial names a send here";
    EXPECT_EQ(takeException(), "");
    close();

    // Holds in both directions: a positive send time exactly when no error is expected.
    EXPECT_EQ(sent > 0, testCase.error == 0) << sent;
    EXPECT_EQ(vm.record.singlesSent, 1);
    EXPECT_EQ(vm.record.singleError, testCase.error);
    EXPECT_EQ(serial, 0) << "no transmit time will be told";
    EXPECT_EQ(vm.record.batchesSent, 0);
    std::vector<std::string> failures;
    if (testCase.error != 0) {
        // A single send reports its failure with packet index 0. The zero count of single sends
        // shows that this came before the send's own result was told.
        failures.push_back("sendFailedNow(0, " + std::to_string(testCase.error) + ") after 0 batchSent, 0 single sends");
    }
    EXPECT_EQ(failuresTold(vm.record), failures) << "a failure is told at once, before the send's own word";
}

// What each entry raises, on a closed stack and on an open one.
struct ExceptionCase {
    const char* name;
    bool open;
    // May hold expectations of its own on return values and log lines; the exception still pending
    // afterwards is compared by the test body.
    std::function<void(RawStackFixture&)> call;
    std::string exception;  // "CLASS: message", or "" for none
};

const ExceptionCase kExceptionCases[] = {
    {"receive on a closed stack", false,
     [](RawStackFixture& t) { t.entry<void>("receive", jlong{100}, t.vm.newBuffer(), kNull); }, kUninitialized},
    {"receive without buffer or callback on a closed stack", false,
     [](RawStackFixture& t) { t.entry<void>("receive", jlong{100}, kNull, kNull); }, kUninitialized},
    {"registerPacket on a closed stack", false,
     [](RawStackFixture& t) {
         t.entry<void>("registerPacket", jlong{0}, t.vm.newByteArray(echoRequest(1)), jint{-1}, jint{-1});
     },
     kUninitialized},
    {"registerPacketMicros on a closed stack", false,
     [](RawStackFixture& t) {
         t.entry<void>("registerPacketMicros", jlong{1500}, t.vm.newByteArray(echoRequest(1)), jint{-1}, jint{-1});
     },
     kUninitialized},
    {"clearSchedule on a closed stack", false,
     [](RawStackFixture& t) {
         t.entry<void>("clearSchedule");
         EXPECT_TRUE(t.vm.record.logLines.empty());
     },
     ""},
    {"singleTransmitTime on a closed stack", false,
     [](RawStackFixture& t) { EXPECT_EQ(t.entry<jlong>("singleTransmitTime", jlong{1}), -1); }, ""},
    {"send on a closed stack", false, [](RawStackFixture& t) { EXPECT_EQ(t.entry<jlongArray>("send"), nullptr); },
     kUninitialized},
    {"sendPacket on a closed stack", false,
     [](RawStackFixture& t) {
         EXPECT_EQ(t.entry<jlong>("sendPacket", t.vm.newByteArray(echoRequest(1)), jint{-1}, jint{-1}), -1);
     },
     kUninitialized},
    {"sendTimedPacket on a closed stack sleeps first", false,
     [](RawStackFixture& t) {
         // The elapsed time shows that the delay of 40 ms is served before the closed stack is
         // noticed. The bound is 30 to allow for the coarse tick count.
         const DWORD start = GetTickCount();
         EXPECT_EQ(t.entry<jlong>("sendTimedPacket", t.vm.newByteArray(echoRequest(1)), jint{40}, jint{0}), -1);
         EXPECT_GE(GetTickCount() - start, 30u);
     },
     kUninitialized},
    {"close on a closed stack", false,
     [](RawStackFixture& t) {
         t.entry<void>("close");
         EXPECT_TRUE(t.vm.record.logLines.empty());
     },
     ""},
    {"init with an address that is not this host's", false,
     [](RawStackFixture& t) {
         EXPECT_EQ(t.init({"192.0.2.1"}), kUninitialized);
         EXPECT_EQ(t.vm.record.logLines.back(), "SEVERE bind failed for recvsock 192.0.2.1");
     },
     ""},
    {"init without an address", false, [](RawStackFixture& t) { EXPECT_EQ(t.init({}), kUninitialized); }, ""},
    {"init on an open stack", true, [](RawStackFixture& t) { t.entry<void>("init", t.vm.newObjectArray("java/lang/String", {t.vm.newString("127.0.0.1")})); },
     std::string(kInitializationException) + ": Network Stack must close before re initialization"},
    {"receive without buffer or callback", true,
     [](RawStackFixture& t) { t.entry<void>("receive", jlong{100}, kNull, kNull); },
     std::string(kMeasurementException) + ": Native : No Buffer or callback context."},
    {"sendPacket longer than an IPv4 datagram", true,
     [](RawStackFixture& t) {
         std::vector<std::int8_t> packet = echoRequest(2);
         packet.resize(70000);
         // An error from the socket returns -1 and logs a line but raises nothing, unlike a send
         // on a closed stack, which returns -1 and raises.
         EXPECT_EQ(t.entry<jlong>("sendPacket", t.vm.newByteArray(packet), jint{-1}, jint{-1}), -1);
         EXPECT_EQ(t.vm.record.logLines.back(), "SEVERE send failed with error: 10040");
     },
     ""},
    {"sendPacket to a network without a route", true,
     [](RawStackFixture& t) {
         EXPECT_EQ(t.entry<jlong>("sendPacket", t.vm.newByteArray(unroutedEchoRequest()), jint{-1}, jint{-1}), -1);
         EXPECT_EQ(t.vm.record.logLines.back(), "SEVERE send failed with error: 10051");
     },
     ""},
    {"sendPacket of an IPv6 packet on an IPv4 stack", true,
     [](RawStackFixture& t) {
         // The stack was opened with an IPv4 address only, so an IPv6 packet ends with 10047
         // (WSAEAFNOSUPPORT), told like any other failed send.
         EXPECT_EQ(t.entry<jlong>("sendPacket", t.vm.newByteArray(ipv6EchoRequest(5)), jint{48}, jint{1}), -1);
         EXPECT_EQ(t.vm.record.logLines.back(), "SEVERE send failed with error: 10047");
         EXPECT_EQ(t.vm.record.singleError, 10047);
     },
     ""},
    {"sendPacket of an IPv6 packet shorter than its header", true,
     [](RawStackFixture& t) {
         std::vector<std::int8_t> cut = ipv6EchoRequest(6);
         // One byte short of the 40-byte IPv6 header. This is rejected with an exception instead
         // of a logged socket error, and the message names both lengths.
         cut.resize(39);
         EXPECT_EQ(t.entry<jlong>("sendPacket", t.vm.newByteArray(cut), jint{-1}, jint{-1}), -1);
     },
     std::string(kMeasurementException) + ": Native : packet of 39 bytes is shorter than 40 bytes (timestamp offset -1)"},
    {"send with nothing registered", true,
     [](RawStackFixture& t) {
         Object* times = t.entry<jlongArray>("send");
         ASSERT_NE(times, nullptr);
         EXPECT_TRUE(times->longs.empty());
     },
     ""},
};

void PrintTo(const ExceptionCase& testCase, std::ostream* out) { *out << testCase.name; }

class RawStackExceptions : public RawStackFixture,
                           public ::testing::WithParamInterface<std::tuple<const char*, ExceptionCase>> {
protected:
    void SetUp() override { open(std::get<0>(GetParam())); }
};

TEST_P(RawStackExceptions, AreRaisedByTheEntries) {
    const ExceptionCase& testCase = std::get<1>(GetParam());
    if (testCase.open) {
        ASSERT_EQ(init({"127.0.0.1"}), "");
    }
    testCase.call(*this);
    // Taken before close, so that nothing close does can change what the case is judged by.
    const std::string raised = takeException();
    if (testCase.open) close();
    EXPECT_EQ(raised, testCase.exception);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, RawStacks, ::testing::ValuesIn(kStackClasses));
// Combine pairs each class with each case: two classes and two schedules make four tests. The
// clears below make six and the single sends eight.
INSTANTIATE_TEST_SUITE_P(BothClasses, RawStackSchedules,
                         ::testing::Combine(::testing::ValuesIn(kStackClasses), ::testing::ValuesIn(kScheduleCases)));
INSTANTIATE_TEST_SUITE_P(BothClasses, RawStackClears,
                         ::testing::Combine(::testing::ValuesIn(kStackClasses), ::testing::ValuesIn(kClearCases)));
INSTANTIATE_TEST_SUITE_P(BothClasses, RawStackSingleSends,
                         ::testing::Combine(::testing::ValuesIn(kStackClasses), ::testing::ValuesIn(kSingleSendCases)));
INSTANTIATE_TEST_SUITE_P(BothClasses, RawStackExceptions,
                         ::testing::Combine(::testing::ValuesIn(kStackClasses), ::testing::ValuesIn(kExceptionCases)));

}  // namespace
