// Capture devices: the adapter device access layer over the Linux capture
// driver, on a veth pair between two namespaces of the test's own. The test
// thread works in the near namespace; the frame tool plays the far end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/adapter_device.h"
#include "net/frame_tool.h"
#include "net/veth_pair.h"
#include "platform/posix/kernel_drivers.h"
#include "platform/posix/test_hooks.h"
#include "support/capture_driver.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::Frame;
using testing::FrameTool;
using testing::NamespaceScope;
using testing::VethPair;

// Drives the adapter layer from both ends of a veth link: a device opened on the near side must
// read what the frame tool sends from the far side, and the far side must see what the device
// writes. The device tests share one link, one frame tool and one loaded driver, so a changed
// Windows version, armed allocation failure or stopped driver has to be put back before the next
// test. Handle counts taken around a test show what it left open. The tests after that fixture
// cover driver images and text helpers and need no link.
constexpr const char* kNearDevice = "TARVOPACKET_veth-near";

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Counts directory entries, so "." and ".." and the descriptor that opendir itself holds are
// included. The number is too high by a constant, and just the difference between two calls means
// something. It is 0 when the directory cannot be opened.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    return count;
}

// The top byte is widened to unsigned before its shift, because a promoted int would overflow from
// 0x80 up. The bytes 34 12 00 80 give 0x80001234.
std::uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
           static_cast<std::uint32_t>(bytes[3]) << 24;
}

// One read record, taken apart.
struct Record {
    // captured is how many frame bytes the record holds, wire how long the frame was on the link.
    // A 214-byte frame read into a 62-byte buffer gives 40 and 214.
    std::uint32_t seconds = 0, microseconds = 0, captured = 0, wire = 0;
    std::uint16_t headerLength = 0, reserved = 0;
    Frame frame;
    Frame padding;
};

// Sizes the frame from the length of the read and not from the captured field, so that a test can
// hold the two against each other. A read of 236 bytes, less 20 for the header and 2 for the
// padding, leaves a frame of 214.
Record parseRecord(const unsigned char* bytes, DWORD length) {
    Record record;
    // Too short for header and padding: the record comes back zeroed with an empty frame, and the
    // pointer arithmetic below cannot run backwards.
    if (length < kReadRecordOverhead) return record;
    record.seconds = littleEndian32(bytes);
    record.microseconds = littleEndian32(bytes + 4);
    record.captured = littleEndian32(bytes + 8);
    record.wire = littleEndian32(bytes + 12);
    record.headerLength = static_cast<std::uint16_t>(bytes[16] | bytes[17] << 8);
    record.reserved = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
    record.frame.assign(bytes + kReadRecordHeaderBytes, bytes + length - kReadRecordPadding);
    record.padding.assign(bytes + length - kReadRecordPadding, bytes + length);
    return record;
}

// The type field is big-endian at offsets 12 and 13, unlike the little-endian record header. A
// frame too short to have the field counts as type 0.
std::uint16_t etherTypeOf(const Frame& frame) {
    return frame.size() < 14 ? 0 : static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
}

bool isExperimental(const Frame& frame) { return etherTypeOf(frame) == testing::kExperimentalEtherType; }

// Overwrites the destination address, the first six bytes, in a copy of the frame; the caller's
// frame stays as it was. The frame must have at least those six bytes.
Frame toOtherHost(Frame frame) {
    const testing::MacAddress otherHost = {0x02, 0x74, 0x76, 0x00, 0x00, 0x99};
    std::copy(otherHost.begin(), otherHost.end(), frame.begin());
    return frame;
}

// The link and the driver are made once for the whole program and removed at its end.
class CaptureDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        link_ = VethPair::create(&setupError_).release();
        // A failed step leaves ready_ false and its text in setupError_, which SetUp then reports
        // for each test in place of running it.
        if (link_ == nullptr) return;
        farEnd_ = FrameTool::open(link_->far(), &setupError_).release();
        if (farEnd_ == nullptr) return;
        ready_ = testing::loadTestCaptureDriver(&setupError_);
    }
    static void TearDownTestSuite() {
        // The frame tool was opened on the link's far end, so it goes before the link. Deleting is
        // harmless when setup stopped early, since both pointers start out null.
        delete farEnd_;
        farEnd_ = nullptr;
        delete link_;
        link_ = nullptr;
    }

    void SetUp() override {
        if (!ready_) GTEST_FAIL() << "refusing to run without the test's own namespaces and driver: " << setupError_;
        inNear_ = std::make_unique<NamespaceScope>(link_->near().netns);
        ASSERT_TRUE(inNear_->entered()) << inNear_->error();
        // Frames left over from an earlier test would otherwise be taken for this test's own.
        farEnd_->drain();
        // Taken as the last step, so that handles opened by the setup itself are part of the
        // baseline.
        handlesBefore_ = openHandleCount();
    }

    void TearDown() override {
        // Devices still listed are closed before the handle count is compared; a test that closes
        // one itself has to use close() or it would be closed twice.
        for (CaptureAdapter* adapter : adapters_) PacketCloseAdapter(adapter);
        // The reported version and the allocation failures outlast the fixture object, so both are
        // put back even when a test ended at a failed assertion.
        reportDefaultWindowsVersion();
        failNextGlobalAllocations(0);
        EXPECT_EQ(openHandleCount(), handlesBefore_) << "handles left open";
        inNear_.reset();
    }

    // Opens a device and closes it when the test ends; what the open prints is dropped.
    CaptureAdapter* open(const char* name = kNearDevice) {
        CaptureStdout();
        CaptureAdapter* adapter = PacketOpenAdapterNPF(name);
        GetCapturedStdout();
        // A failed open is not listed, because closing a null adapter prints a message.
        if (adapter != nullptr) adapters_.push_back(adapter);
        return adapter;
    }

    void close(CaptureAdapter* adapter) {
        // Taken off the list first, so that TearDown does not close the same adapter again.
        adapters_.erase(std::remove(adapters_.begin(), adapters_.end(), adapter), adapters_.end());
        PacketCloseAdapter(adapter);
    }

    // One receive as the callers make it; returns the bytes read, -1 when the read failed.
    static long receive(CaptureAdapter* adapter, LONG timeout, unsigned char* buffer, DWORD length) {
        // The timeout stays on the adapter after this call. A test that calls CaptureReceive
        // directly afterwards has to set readTimeout itself.
        EXPECT_TRUE(CaptureSetReadTimeout(adapter, timeout));
        CapturePacket* packet = CaptureAllocatePacket();
        CaptureInitPacket(packet, buffer, length);
        bool read = CaptureReceive(adapter, packet);
        // An empty read succeeds with 0 bytes, so 0 means that nothing came and -1 that the call
        // failed.
        long bytes = read ? static_cast<long>(packet->bytesReceived) : -1;
        CaptureFreePacket(packet);
        return bytes;
    }

    // Reads records until one holds a frame that `accept` takes; nothing after `timeout` per read.
    static std::optional<Record> receiveFrame(CaptureAdapter* adapter, LONG timeout,
                                              bool (*accept)(const Frame&) = isExperimental) {
        unsigned char buffer[2048];
        for (;;) {
            long bytes = receive(adapter, timeout, buffer, sizeof buffer);
            // An empty or failed read ends the search. Each skipped frame starts a new wait, so
            // unrelated traffic can stretch the total beyond `timeout`, and a timeout of 0 would
            // wait without limit on a quiet link.
            if (bytes <= 0) return std::nullopt;
            Record record = parseRecord(buffer, static_cast<DWORD>(bytes));
            if (accept(record.frame)) return record;
        }
    }

    static bool send(CaptureAdapter* adapter, const Frame& frame) {
        CapturePacket* packet = CaptureAllocatePacket();
        // The same packet type serves reads, which need a writable buffer, hence the cast on the
        // way to a send.
        CaptureInitPacket(packet, const_cast<std::uint8_t*>(frame.data()), static_cast<DWORD>(frame.size()));
        bool sent = CaptureSend(adapter, packet);
        CaptureFreePacket(packet);
        return sent;
    }

    static bool queryOid(CaptureAdapter* adapter, std::uint32_t oid, std::uint32_t* value) {
        auto* request = static_cast<OidRequest*>(allocateGlobalBlock(kSmallOidRequestBytes));
        request->oid = oid;
        request->length = 4;
        bool ok = CaptureRequestOid(adapter, false, request);
        // Copied before the block is released, and also when the request failed, so a caller has
        // to look at the result before it uses the value.
        std::memcpy(value, request->data, 4);
        releaseGlobalBlock(request);
        return ok;
    }

    static bool queryMac(CaptureAdapter* adapter, testing::MacAddress* mac) {
        // As adapter discovery asks: a 512-byte block with room for 256 data bytes.
        auto* request = static_cast<OidRequest*>(allocateGlobalBlock(512));
        request->oid = OID_802_3_CURRENT_ADDRESS;
        request->length = 256;
        bool ok = CaptureRequestOid(adapter, false, request);
        // The request announces 256 bytes of room, but an Ethernet address fills just the first 6.
        std::memcpy(mac->data(), request->data, 6);
        releaseGlobalBlock(request);
        return ok;
    }

    // A frame as the far end sends it: destination near, source far. The 14 header bytes come on
    // top of the payload, so a payload of 60 makes a frame of 74 bytes. The pattern starts with
    // the seed, which lets a test tell frames apart by their first payload byte.
    Frame experimentalFrame(std::size_t payload, std::uint8_t seed = 0) const {
        return testing::ethernetFrame(link_->near().mac, link_->far().mac, testing::kExperimentalEtherType,
                                      testing::patternBytes(payload, seed));
    }

    // Static because the suite-level setup fills them before the first fixture object exists; the
    // members below are new for each test.
    static VethPair* link_;
    static FrameTool* farEnd_;
    static bool ready_;
    static std::string setupError_;

    std::unique_ptr<NamespaceScope> inNear_;
    // Adapters that TearDown still has to close.
    std::vector<CaptureAdapter*> adapters_;
    std::size_t handlesBefore_ = 0;
};

VethPair* CaptureDevices::link_ = nullptr;
FrameTool* CaptureDevices::farEnd_ = nullptr;
bool CaptureDevices::ready_ = false;
std::string CaptureDevices::setupError_;

TEST_F(CaptureDevices, OpensAVethDeviceAndReadsItsAddressThroughTheOid) {
    // Calls the layer directly, since open() throws the printed text away.
    CaptureStdout();
    CaptureAdapter* adapter = PacketOpenAdapterNPF(kNearDevice);
    std::string printed = GetCapturedStdout();
    ASSERT_NE(adapter, nullptr) << "last error " << GetLastError();
    adapters_.push_back(adapter);
    // C++ and the regular expression each take one level of escaping: ten backslashes and a dot
    // here match two backslashes and a dot. The last line ends twice because its text carries a
    // line end of its own and the output adds another.
    EXPECT_TRUE(std::regex_match(printed, std::regex("attempting symbolic link : \\\\\\\\\\.\\\\Global\\\\TARVOPACKET_veth-near\n"
                                                     "event name :Global\\\\TARVOPACKET_READ_[0-9]+\n"
                                                     "Read event success\n\n")))
        << printed;
    EXPECT_STREQ(adapter->symbolicLink, "\\\\.\\Global\\TARVOPACKET_veth-near");
    EXPECT_STREQ(adapter->deviceName, kNearDevice);
    EXPECT_EQ(adapter->readTimeout, 0) << "a receive before any timeout waits without limit";

    testing::MacAddress mac{};
    ASSERT_TRUE(queryMac(adapter, &mac));
    EXPECT_EQ(mac, link_->near().mac);
}

TEST_F(CaptureDevices, WritesAFrameThatTheFarEndReceivesByteForByte) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    Frame frame = testing::ethernetFrame(link_->far().mac, link_->near().mac, testing::kExperimentalEtherType,
                                         testing::patternBytes(100, 7));
    ASSERT_TRUE(send(adapter, frame));
    // The predicate skips other frames that the near stack may put on the link by itself.
    auto received = farEnd_->capture(std::chrono::seconds(2), isExperimental);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, frame);
}

TEST_F(CaptureDevices, CapturesAFrameOfTheFarEndInOneRecord) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    Frame frame = experimentalFrame(200, 3);
    // The room each buffer leaves for the frame, and so what a record holds.
    struct Case {
        DWORD buffer;
        std::uint32_t captured;
    };
    // The frame has 14 + 200 = 214 bytes and a record adds 22. A buffer of 2048 takes it whole,
    // one of 62 leaves room for 40 bytes, and one of 22 holds header and padding with no frame
    // bytes.
    for (Case c : {Case{2048, 214}, Case{22 + 40, 40}, Case{22, 0}}) {
        SCOPED_TRACE(c.buffer);
        ASSERT_TRUE(farEnd_->send(frame));
        std::vector<unsigned char> buffer(c.buffer + 16, 0xEE);  // guard bytes after the buffer
        auto before = std::chrono::system_clock::now();
        long bytes = receive(adapter, 2000, buffer.data(), c.buffer);
        ASSERT_EQ(bytes, static_cast<long>(c.captured + kReadRecordOverhead));
        Record record = parseRecord(buffer.data(), static_cast<DWORD>(bytes));
        EXPECT_EQ(record.captured, c.captured);
        // The wire length stays 214 even when the buffer cut the frame short.
        EXPECT_EQ(record.wire, frame.size());
        EXPECT_EQ(record.headerLength, 20);
        EXPECT_EQ(record.reserved, 0);
        EXPECT_EQ(record.frame, Frame(frame.begin(), frame.begin() + c.captured));
        EXPECT_EQ(record.padding, Frame(2, 0));
        for (std::size_t i = c.buffer; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer";
        // The kernel's receive stamp, on the wall clock.
        auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(record.seconds) +
                                                           std::chrono::microseconds(record.microseconds));
        EXPECT_LT(record.microseconds, 1000000u);
        // The frame was sent before `before` was read, so the stamp may lie on either side of it;
        // the distance is therefore taken without its sign.
        EXPECT_LT(std::chrono::abs(stamp - before), std::chrono::seconds(2));
    }
    // One byte less than an empty record needs. This must be a failure, not an empty read, though
    // no frame is waiting either.
    unsigned char tooSmall[kReadRecordOverhead - 1];
    EXPECT_EQ(receive(adapter, -1, tooSmall, sizeof tooSmall), -1) << "no room for a record at all";
}

TEST_F(CaptureDevices, AReadTimeoutWaitsOnTheEventAndMinusOneDoesNotWait) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    unsigned char buffer[2048];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(adapter, 2500, buffer, sizeof buffer), 0) << "a read that finds nothing succeeds, empty";
    std::int64_t waited = millisSince(start);
    // The lower bound allows the wait to end 50 ms early, the upper one leaves room for a busy
    // machine. Together they rule out a read that polls once and one that ignores its limit.
    EXPECT_GE(waited, 2450);
    EXPECT_LT(waited, 4000);
    EXPECT_EQ(adapter->readTimeout, 2500);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(adapter, -1, buffer, sizeof buffer), 0);
    EXPECT_LT(millisSince(start), 200);
}

TEST_F(CaptureDevices, AFilterPassesOnlyWhatItAccepts) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    auto isIpv4 = [](const Frame& frame) { return etherTypeOf(frame) == testing::kIpv4EtherType; };
    // Offset 23 is the 14-byte Ethernet header plus 9, the protocol field of the IPv4 header: 1
    // for ICMP, 17 for UDP. Shorter frames give 0.
    auto protocolOf = [](const Record& record) { return record.frame.size() > 23 ? record.frame[23] : 0; };
    // Addressed to another host's MAC address: the near stack ignores them
    // and sends no reply that the filter would pass.
    Frame udp = toOtherHost(testing::udpFrame(link_->far(), link_->near(), 40000, 9, testing::patternBytes(20)));
    Frame icmp = toOtherHost(testing::icmpEchoFrame(link_->far(), link_->near(), 77, 1, testing::patternBytes(20)));

    ASSERT_TRUE(farEnd_->send(udp));
    auto before = receiveFrame(adapter, 2000, isIpv4);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(protocolOf(*before), 17) << "UDP passes while no program is set";

    // IPv4 carrying ICMP, whole frame; everything else nothing.
    FilterInstruction onlyIcmp[] = {
        {0x28, 0, 0, 12},      // ldh [12]
        {0x15, 0, 3, 0x0800},  // jeq #IPv4
        {0x30, 0, 0, 23},      // ldb [23]
        {0x15, 0, 1, 1},       // jeq #ICMP
        {0x06, 0, 0, 0xFFFF},  // ret #65535
        {0x06, 0, 0, 0},       // ret #0
    };
    // Jump offsets count from the following instruction. A frame that is not IPv4 fails at index 1
    // and skips 3, to index 5; one that is not ICMP fails at index 3 and skips 1, to index 5 as
    // well. That last instruction returns 0, which drops the frame.
    FilterProgram program{6, onlyIcmp};
    ASSERT_TRUE(CaptureSetFilter(adapter, &program));
    // The order matters: UDP goes first, so a filter that let it through would deliver it ahead of
    // the ICMP frame and the protocol check would see 17.
    ASSERT_TRUE(farEnd_->send(udp));
    ASSERT_TRUE(farEnd_->send(icmp));
    auto after = receiveFrame(adapter, 2000, isIpv4);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(protocolOf(*after), 1) << "the UDP frame sent first was not let through";
    unsigned char buffer[2048];
    // The ICMP frame was the last one to pass, so the queue has to be empty now.
    EXPECT_EQ(receive(adapter, 200, buffer, sizeof buffer), 0);

    // Programs the kernel refuses make the call fail and leave the program in force.
    FilterInstruction jumpsOutside[] = {{0x05, 0, 0, 10}, {0x06, 0, 0, 0xFFFF}};
    FilterInstruction unknownCode[] = {{0xFFFF, 0, 0, 0}, {0x06, 0, 0, 0xFFFF}};
    FilterInstruction noReturn[] = {{0x28, 0, 0, 12}};
    // In turn: a jump ten instructions on in a program of two, a code that does not exist, a
    // program that ends without a return, and a length of zero with valid instructions behind it.
    for (FilterProgram refused : {FilterProgram{2, jumpsOutside}, FilterProgram{2, unknownCode},
                                  FilterProgram{1, noReturn}, FilterProgram{0, onlyIcmp}}) {
        // Cleared on each round, so that the code left by the previous refusal cannot pass for
        // this one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CaptureSetFilter(adapter, &refused));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The same pair once more: with the ICMP program still in force, UDP is dropped again. Had a
    // refused program removed it, the UDP frame would arrive first.
    ASSERT_TRUE(farEnd_->send(udp));
    ASSERT_TRUE(farEnd_->send(icmp));
    auto still = receiveFrame(adapter, 2000, isIpv4);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(protocolOf(*still), 1);
}

TEST_F(CaptureDevices, WithoutTheDriversEventTheOpenFailsAndLeavesNothingOpen) {
    // Descriptors are counted as well as handles, since a failed open could return its handles and
    // still leave a descriptor behind.
    std::size_t descriptorsBefore = openDescriptorCount();
    // The driver names an event that does not exist. CreateEventA then makes a new one and reports
    // success, where an event already there would give ERROR_ALREADY_EXISTS.
    testing::answerEventNamesWithoutEvent(1);
    CaptureStdout();
    CaptureAdapter* adapter = PacketOpenAdapterNPF(kNearDevice);
    // Read straight after the open, before the capture's own file work can disturb it.
    DWORD error = GetLastError();
    std::string printed = GetCapturedStdout();
    EXPECT_EQ(adapter, nullptr);
    EXPECT_EQ(error, ERROR_SUCCESS) << "the error of the CreateEventA that made a new event";
    // The log lines reach standard output here, each with a line end; their
    // levels are checked with a Java logger in capture_jvm_test.
    EXPECT_TRUE(std::regex_match(printed, std::regex("attempting symbolic link : [^\n]*\n"
                                                     "event name :Global\\\\TARVOPACKET_READ_[0-9]+\n"
                                                     "PacketSetReadEvt: error retrieving the event from the kernel\n"
                                                     "Error : The operation completed successfully.\r\n\n"
                                                     "PacketOpenAdapterNPF: Unable to open the read event\n"
                                                     "PacketOpenAdapterNPF: PacketSetReadEvt failed, LastError=0\n")))
        << printed;
    EXPECT_EQ(openHandleCount(), handlesBefore_);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST_F(CaptureDevices, OnWindows4PathsAndEventNamesDropTheirPrefixes) {
    // Windows NT 4.0 has no Global namespace, so the prefix is missing from both the path and the
    // event name.
    reportWindowsVersion(4, 0, 1381);
    CaptureStdout();
    CaptureAdapter* adapter = PacketOpenAdapterNPF(kNearDevice);
    std::string printed = GetCapturedStdout();
    ASSERT_NE(adapter, nullptr) << "last error " << GetLastError();
    adapters_.push_back(adapter);
    // TARVOPACKET_ has 12 characters and veth 4, so dropping 16 leaves -near, and the path becomes
    // \\.\-near.
    EXPECT_TRUE(std::regex_match(printed, std::regex("attempting symbolic link : \\\\\\\\\\.\\\\-near\n"
                                                     "event name :TARVOPACKET_READ_[0-9]+\n"
                                                     "Read event success\n\n")))
        << printed;
    EXPECT_STREQ(adapter->symbolicLink, "\\\\.\\-near");
    testing::MacAddress mac{};
    // The shortened path still leads to veth-near, which the address proves.
    ASSERT_TRUE(queryMac(adapter, &mac));
    EXPECT_EQ(mac, link_->near().mac);

    // The first 16 characters are dropped, so a name must be longer.
    CaptureStdout();
    SetLastError(ERROR_SUCCESS);
    // Exactly 16 characters: nothing would be left to name a device.
    EXPECT_EQ(PacketOpenAdapterNPF("TARVOPACKET_veth"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetCapturedStdout(), "") << "refused before anything is tried";
}

TEST_F(CaptureDevices, OnWindows4TheFirstInterfaceOfAShortNameWins) {
    const std::string& netns = link_->near().netns;
    // Two more veth pairs inside the near namespace; aaaa-twin comes first in the kernel's order.
    ASSERT_TRUE(testing::runIp({"-n", netns, "link", "add", "aaaa-twin", "address", "02:74:76:00:00:0a", "type",
                                "veth", "peer", "name", "twin-a"}));
    ASSERT_TRUE(testing::runIp({"-n", netns, "link", "add", "bbbb-twin", "address", "02:74:76:00:00:0b", "type",
                                "veth", "peer", "name", "twin-b"}));
    for (const char* name : {"aaaa-twin", "bbbb-twin"}) ASSERT_TRUE(testing::runIp({"-n", netns, "link", "set", name, "up"}));
    reportWindowsVersion(4, 0, 1381);
    testing::MacAddress mac{};
    // TARVOPACKET_aaaa is the 16 characters dropped, and bbbb in its place has the same length, so
    // the address is what tells which interface answered.
    CaptureAdapter* first = open("TARVOPACKET_aaaa-twin");  // either name stands for \\.\-twin
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(queryMac(first, &mac));
    EXPECT_EQ(mac, (testing::MacAddress{0x02, 0x74, 0x76, 0x00, 0x00, 0x0a}));

    // Only interfaces that are up have devices.
    ASSERT_TRUE(testing::runIp({"-n", netns, "link", "set", "aaaa-twin", "down"}));
    // Same name, same path, but now the first match is down and the search moves on to bbbb-twin.
    // The adapter opened before stays open meanwhile.
    CaptureAdapter* second = open("TARVOPACKET_aaaa-twin");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(queryMac(second, &mac));
    EXPECT_EQ(mac, (testing::MacAddress{0x02, 0x74, 0x76, 0x00, 0x00, 0x0b}));
    // With the default version the full name is used again, so bbbb-twin can no longer stand in
    // for the interface that is down.
    reportDefaultWindowsVersion();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open("TARVOPACKET_aaaa-twin"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Both devices are closed before their interfaces are deleted. Deleting one end of a veth pair
    // removes its peer too, so two deletions clear all four interfaces.
    close(first);
    close(second);
    testing::runIp({"-n", netns, "link", "delete", "aaaa-twin"});
    testing::runIp({"-n", netns, "link", "delete", "bbbb-twin"});
}

TEST_F(CaptureDevices, NamesOfNoDeviceAreNotFound) {
    // An unknown interface, the prefix with nothing after it, an existing interface without the
    // prefix, and lo0, where Linux calls its loopback interface lo.
    for (const char* name : {"TARVOPACKET_nothing", "TARVOPACKET_", "veth-near", "TARVOPACKET_lo0"}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(open(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
    // A name whose path would not fit 256 bytes is refused before any open.
    std::string tooLong = std::string("TARVOPACKET_") + std::string(233, 'x');
    CaptureStdout();
    EXPECT_EQ(PacketOpenAdapterNPF(tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetCapturedStdout(), "");
    tooLong.pop_back();  // 244 characters: the path just fits, and names no device
    EXPECT_EQ(open(tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CaptureDevices, ClosingNullPrintsItsMessageAndNothingElse) {
    CaptureStdout();
    PacketCloseAdapter(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "PacketCloseAdapter: attempt to close a NULL adapter\n");
}

TEST_F(CaptureDevices, AllocationFailuresPrintTheirTexts) {
    CaptureStdout();
    // Arms one failure, which hits the open's allocation of the adapter structure. The inner step
    // and the open itself each print a line.
    failNextGlobalAllocations(1);
    EXPECT_EQ(PacketOpenAdapterNPF(kNearDevice), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetCapturedStdout(),
              "PacketOpenAdapterNPF: GlobalAlloc Failed\n"
              "PacketOpenAdapterNPF: Failed to allocate the adapter structure\n");

    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    // Kept to show later that a failed PacketSetReadEvt on an adapter already in use does not drop
    // the event it has.
    HANDLE boundEvent = adapter->readEvent;
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        bool (*call)(CaptureAdapter*);
        const char* printed;
    };
    // One adapter serves all the cases, so each call also has to leave it usable for the next. An
    // empty text means that the failure shows in the result alone.
    const Case cases[] = {
        {"PacketSetHwFilter", [](CaptureAdapter* a) { return PacketSetHwFilter(a, NDIS_PACKET_TYPE_PROMISCUOUS); },
         "PacketSetHwFilter: GlobalAlloc Failed\n"},
        {"CaptureMaximizeLookahead", [](CaptureAdapter* a) { return CaptureMaximizeLookahead(a); }, ""},
        {"PacketSetReadEvt", [](CaptureAdapter* a) { return PacketSetReadEvt(a); }, ""},
        {"CaptureAllocatePacket", [](CaptureAdapter*) { return CaptureAllocatePacket() != nullptr; }, ""},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        // Armed anew for each case, after the capture has started, so that the one failure falls
        // to the call under test.
        failNextGlobalAllocations(1);
        EXPECT_FALSE(c.call(adapter)) << c.what;
        EXPECT_EQ(GetCapturedStdout(), c.printed) << c.what;
    }
    EXPECT_EQ(adapter->readEvent, boundEvent) << "the failed rebinding left the bound event alone";
    failNextGlobalAllocations(1);
    // A failed allocation gives null here, unlike a text that does not fit, which gives an empty
    // string.
    EXPECT_EQ(toNarrowString(u"TARVOPACKET_READ_1"), nullptr);
}

TEST_F(CaptureDevices, SettingTheBufferSizeDropsWhatWasQueuedAndKeepsABurst) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(farEnd_->send(experimentalFrame(60)));
    // Waiting for the event makes sure that the frame is queued before the size is set. Without it
    // the frame could arrive afterwards and be read as new.
    ASSERT_EQ(WaitForSingleObject(adapter->readEvent, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(CaptureSetBufferSize(adapter, 2048));
    unsigned char buffer[2048];
    EXPECT_EQ(receive(adapter, -1, buffer, sizeof buffer), 0) << "the frame queued before was dropped";

    // Frames the driver had read ahead go too.
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(farEnd_->send(experimentalFrame(60, i)));
    ASSERT_EQ(WaitForSingleObject(adapter->readEvent, 2000), WAIT_OBJECT_0);
    // The event may be set by the first frame alone. The pause lets the other two arrive, so that
    // the read below finds several at once and the driver takes them ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(receive(adapter, -1, buffer, sizeof buffer), 0);
    // One frame was handed out and two are left inside the driver, out of the socket's queue;
    // these must be dropped too, and the event with them.
    ASSERT_TRUE(CaptureSetBufferSize(adapter, 2048));
    EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(receive(adapter, -1, buffer, sizeof buffer), 0);

    // Far more than a 2048-byte buffer holds: the queue keeps at least 4 MiB.
    constexpr int burst = 1000;
    // Nothing reads until the whole burst is out, so it has to fit in the queue: 1000 frames of
    // 1014 bytes, about 1 MB. The seed repeats after 256 frames, which does no harm because they
    // are just counted.
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(farEnd_->send(experimentalFrame(1000, static_cast<std::uint8_t>(i))));
    int captured = 0;
    while (receiveFrame(adapter, 500).has_value()) ++captured;
    EXPECT_EQ(captured, burst);
}

TEST_F(CaptureDevices, OidRequestsAnswerTheInterfacesFacts) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    std::uint32_t value = 0;
    ASSERT_TRUE(queryOid(adapter, OID_GEN_MAXIMUM_LOOKAHEAD, &value));
    EXPECT_EQ(value, 1500u) << "the MTU";
    ASSERT_TRUE(queryOid(adapter, OID_GEN_CURRENT_LOOKAHEAD, &value));
    EXPECT_EQ(value, 1500u) << "the open maximized it";

    // Raw requests: OID, data length, the block size handed over, and what comes of it.
    struct Case {
        const char* what;
        DWORD code;
        std::uint32_t oid;
        std::uint32_t length;
        std::uint32_t data;
        DWORD blockBytes;
        DWORD error;
    };
    // A request has the OID at offset 0, the length at 4 and the data from 8 on, so 4 data bytes
    // need a block of 12: 15 is enough, 11 is one short, and 7 does not even hold the two fields.
    // With the huge length, 8 + 0xFFFFFFFF wraps to 7 in 32 bits, so a sum of that width would
    // seem to fit into 15.
    const Case cases[] = {
        {"lookahead up to the MTU", IOCTL_CAPTURE_SET_OID, OID_GEN_CURRENT_LOOKAHEAD, 4, 1500, 15, ERROR_SUCCESS},
        {"lookahead above the MTU", IOCTL_CAPTURE_SET_OID, OID_GEN_CURRENT_LOOKAHEAD, 4, 1501, 15,
         ERROR_INVALID_PARAMETER},
        {"an OID the driver has not", IOCTL_CAPTURE_QUERY_OID, 0x00010101, 4, 0, 15, ERROR_NOT_SUPPORTED},
        {"a read-only OID set", IOCTL_CAPTURE_SET_OID, OID_GEN_MAXIMUM_LOOKAHEAD, 4, 9000, 15, ERROR_NOT_SUPPORTED},
        {"a wrong data length", IOCTL_CAPTURE_SET_OID, OID_GEN_CURRENT_PACKET_FILTER, 2, 0, 15,
         ERROR_INVALID_PARAMETER},
        {"an address with no room", IOCTL_CAPTURE_QUERY_OID, OID_802_3_CURRENT_ADDRESS, 4, 0, 15,
         ERROR_INVALID_PARAMETER},
        {"a block shorter than its data", IOCTL_CAPTURE_QUERY_OID, OID_GEN_MAXIMUM_LOOKAHEAD, 4, 0, 11,
         ERROR_INVALID_PARAMETER},
        {"a block with no header", IOCTL_CAPTURE_SET_OID, OID_GEN_CURRENT_LOOKAHEAD, 4, 0, 7, ERROR_INVALID_PARAMETER},
        {"a huge data length", IOCTL_CAPTURE_QUERY_OID, OID_802_3_CURRENT_ADDRESS, 0xFFFFFFFF, 0, 15,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        unsigned char block[32];
        // Filled with a pattern, so that a write past the announced block size shows.
        std::memset(block, 0xEE, sizeof block);
        std::memcpy(block, &c.oid, 4);
        std::memcpy(block + 4, &c.length, 4);
        std::memcpy(block + 8, &c.data, 4);
        DWORD returned = 0;
        SetLastError(ERROR_SUCCESS);
        // One block is both input and output: the request goes in and the answer comes back in its
        // place.
        BOOL ok = DeviceIoControl(adapter->device, c.code, block, c.blockBytes, block, c.blockBytes, &returned, nullptr);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.error) << c.what;
        // The test itself wrote the first 12 bytes, so the check starts there for the blocks of 7
        // and 11 bytes, and at 15 for the others.
        for (std::size_t i = std::max<std::size_t>(c.blockBytes, 12); i < sizeof block; ++i) {
            ASSERT_EQ(block[i], 0xEE) << c.what;
        }
    }
    DWORD returned = 0;
    // An unknown control code with no buffers is turned away with an error of its own, not with
    // that of a bad request.
    EXPECT_FALSE(DeviceIoControl(adapter->device, 1234, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(CaptureDevices, PromiscuousModeLastsWhileTheDeviceIsOpen) {
    const std::string& netns = link_->near().netns;
    const std::string& interface = link_->near().interface;
    // The checks below compare absolute counts, so nobody else may hold the interface in
    // promiscuous mode at the start.
    ASSERT_EQ(testing::promiscuityOf(netns, interface), 0);
    CaptureAdapter* first = open();
    CaptureAdapter* second = open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(PacketSetHwFilter(first, NDIS_PACKET_TYPE_PROMISCUOUS));
    EXPECT_TRUE(PacketSetHwFilter(first, NDIS_PACKET_TYPE_PROMISCUOUS)) << "asking twice counts once";
    EXPECT_EQ(testing::promiscuityOf(netns, interface), 1);
    EXPECT_TRUE(PacketSetHwFilter(second, NDIS_PACKET_TYPE_PROMISCUOUS));
    // The kernel keeps a count and not a flag: each of the two open devices adds one, however
    // often it asks.
    EXPECT_EQ(testing::promiscuityOf(netns, interface), 2);
    // A filter without the promiscuous bit takes back the second device's share and leaves the
    // first one's in place.
    EXPECT_TRUE(PacketSetHwFilter(second, 0));
    EXPECT_EQ(testing::promiscuityOf(netns, interface), 1);
    std::uint32_t filter = 0;
    ASSERT_TRUE(queryOid(first, OID_GEN_CURRENT_PACKET_FILTER, &filter));
    EXPECT_EQ(filter, NDIS_PACKET_TYPE_PROMISCUOUS);
    // The device's own close ends it, though its read event is still open.
    ASSERT_TRUE(CloseHandle(first->device));
    EXPECT_EQ(testing::promiscuityOf(netns, interface), 0) << "closing the device leaves nothing behind";
    // Marks the handle as gone. TearDown still closes this adapter and would otherwise be handed a
    // handle that is closed already.
    first->device = INVALID_HANDLE_VALUE;
}

TEST_F(CaptureDevices, WritesOutsideTheFrameLimitsAreRefusedAndNothingIsSent) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    struct Case {
        std::size_t length;
        bool sent;
    };
    int sentCount = 0;
    // The limits are a bare Ethernet header of 14 bytes and that header plus the MTU, 14 + 1500 =
    // 1514. One byte beyond either end must be refused.
    for (Case c : {Case{13, false}, Case{14, true}, Case{1514, true}, Case{1515, false}}) {
        Frame frame = testing::ethernetFrame(link_->far().mac, link_->near().mac, testing::kExperimentalEtherType,
                                             testing::patternBytes(c.length - (c.length < 14 ? 0 : 14)));
        // Matters for the 13-byte case alone: its frame is built with a full header and then cut,
        // while the others have their length already.
        frame.resize(c.length);
        CapturePacket* packet = CaptureAllocatePacket();
        CaptureInitPacket(packet, frame.data(), static_cast<DWORD>(frame.size()));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CaptureSend(adapter, packet), c.sent) << c.length;
        // Read before the packet is freed, which would overwrite it.
        DWORD error = GetLastError();
        CaptureFreePacket(packet);  // which leaves a last error of its own
        if (c.sent) {
            ++sentCount;
        } else {
            EXPECT_EQ(error, ERROR_INVALID_PARAMETER) << c.length;
        }
    }
    int received = 0;
    // Collects until 300 ms pass without a match. Bytes 6 and 11 are the first and last of the
    // source address. Asking for 12 bytes and not 14 means that the 13-byte frame would be counted
    // too if it had gone out.
    while (farEnd_->capture(std::chrono::milliseconds(300), [](const Frame& frame) {
        return frame.size() >= 12 && frame[6] == 0x02 && frame[11] == 0x01;  // from the near end
    })) {
        ++received;
    }
    EXPECT_EQ(received, sentCount);
}

TEST_F(CaptureDevices, FramesThisHostSendsAreCapturedToo) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    std::string error;
    // A second sender on the near side, separate from the adapter, stands for other traffic that
    // this host sends.
    auto nearTool = FrameTool::open(link_->near(), &error);
    ASSERT_NE(nearTool, nullptr) << error;
    Frame outgoing = testing::ethernetFrame(link_->far().mac, link_->near().mac, testing::kExperimentalEtherType,
                                            testing::patternBytes(64, 9));
    ASSERT_TRUE(nearTool->send(outgoing));
    auto record = receiveFrame(adapter, 2000);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->frame, outgoing);
}

TEST_F(CaptureDevices, TheReadEventIsSignalledWhileAFrameWaits) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    // A new device has nothing waiting, so its event starts out unsignalled.
    EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(farEnd_->send(experimentalFrame(60)));
    EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 2000), WAIT_OBJECT_0);
    unsigned char buffer[2048];
    // 14 header bytes and 60 of payload make 74, and the record's 22 bring the read to 96.
    EXPECT_EQ(receive(adapter, -1, buffer, sizeof buffer), static_cast<long>(74 + kReadRecordOverhead));
    EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 0), WAIT_TIMEOUT) << "nothing waits any more";

    // The driver takes what the socket has in one go and hands it out one
    // frame per read: frames it holds keep the event signalled.
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(farEnd_->send(experimentalFrame(60, i)));
    ASSERT_EQ(WaitForSingleObject(adapter->readEvent, 2000), WAIT_OBJECT_0);
    // Gives the last two frames time to arrive; the first one alone may have set the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 0), WAIT_OBJECT_0) << i;
        ASSERT_EQ(receive(adapter, -1, buffer, sizeof buffer), static_cast<long>(74 + kReadRecordOverhead));
        // Offset 14 in the frame is the first payload byte, which equals the seed it was built
        // with.
        EXPECT_EQ(buffer[kReadRecordHeaderBytes + 14], i) << "in the order they came";
    }
    EXPECT_EQ(WaitForSingleObject(adapter->readEvent, 0), WAIT_TIMEOUT);

    // A receive that waits without limit ends when another thread sets the
    // event, as closing the stack does.
    adapter->readTimeout = 0;
    // A value that neither outcome yields, so a thread that stored no result is told from a failed
    // read.
    long bytes = -2;
    std::thread receiver([&] {
        CapturePacket* packet = CaptureAllocatePacket();
        CaptureInitPacket(packet, buffer, sizeof buffer);
        bytes = CaptureReceive(adapter, packet) ? static_cast<long>(packet->bytesReceived) : -1;
        CaptureFreePacket(packet);
    });
    // Gives the receiver time to be waiting already when the event is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto set = std::chrono::steady_clock::now();
    EXPECT_TRUE(SetEvent(adapter->readEvent));
    // The thread writes `bytes` and may write `buffer`, both of which live in this function, so
    // neither is touched before the join.
    receiver.join();
    EXPECT_LT(millisSince(set), 1000);
    // Woken with no frame to hand out, the receive succeeds with nothing read, just as after a
    // timeout.
    EXPECT_EQ(bytes, 0);
}

TEST_F(CaptureDevices, EveryOpenDeviceHasAnEventOfItsOwn) {
    CaptureStdout();
    CaptureAdapter* first = PacketOpenAdapterNPF(kNearDevice);
    CaptureAdapter* second = PacketOpenAdapterNPF(kNearDevice);
    std::string printed = GetCapturedStdout();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    adapters_.push_back(first);
    adapters_.push_back(second);
    std::regex name("event name :([^\n]+)\n");
    std::vector<std::string> names;
    for (auto match = std::sregex_iterator(printed.begin(), printed.end(), name); match != std::sregex_iterator(); ++match) {
        names.push_back((*match)[1]);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    // The first device's queue is reset before the frame is sent, so both devices are open and
    // empty when it arrives.
    ASSERT_TRUE(CaptureSetBufferSize(first, 2048));  // drops nothing the second one has
    ASSERT_TRUE(farEnd_->send(experimentalFrame(60)));
    EXPECT_TRUE(receiveFrame(first, 2000).has_value());
    EXPECT_TRUE(receiveFrame(second, 2000).has_value()) << "each device gets its own copy";
}

// Long loops: CTest runs them as capture_test_soak.
class CaptureDevicesSoak : public CaptureDevices {};

TEST_F(CaptureDevicesSoak, TenThousandOpenAndCloseCyclesLeaveNothingBehind) {
    std::size_t descriptorsBefore = openDescriptorCount();
    // Closing a packet socket waits for the kernel's RCU grace period, about
    // a millisecond; threads let those waits overlap. Threads started here
    // are in the near namespace too.
    constexpr int threads = 10;
    constexpr int cyclesPerThread = 1000;
    std::atomic<int> opened{0};
    CaptureStdout();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&opened] {
            for (int i = 0; i < cyclesPerThread; ++i) {
                CaptureAdapter* adapter = PacketOpenAdapterNPF(kNearDevice);
                if (adapter == nullptr) return;
                ++opened;
                PacketCloseAdapter(adapter);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    GetCapturedStdout();
    EXPECT_EQ(opened, threads * cyclesPerThread);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(openHandleCount(), handlesBefore_);
}

TEST_F(CaptureDevices, AStoppedDriverServesItsOpenDevicesButNoNewOnes) {
    CaptureAdapter* adapter = open();
    ASSERT_NE(adapter, nullptr);
    const char* service = testing::kCaptureServiceName;
    // The suite's setup has loaded it, so a second start under the same name is refused and leaves
    // the running driver alone.
    EXPECT_EQ(loadKernelDriver(service, testing::captureDriverPath()), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(loadKernelDriver("tarvopacketver1", testing::captureDriverPath()), ERROR_SERVICE_ALREADY_RUNNING)
        << "service names ignore case";
    // Stopping succeeds although a device is still open. From here on the name is free, and a
    // second stop finds nothing to do.
    ASSERT_EQ(unloadKernelDriver(service), ERROR_SUCCESS);
    EXPECT_FALSE(kernelDriverLoaded(service));
    EXPECT_EQ(unloadKernelDriver(service), ERROR_SERVICE_NOT_ACTIVE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    testing::MacAddress mac{};
    EXPECT_TRUE(queryMac(adapter, &mac)) << "the open device still works";
    EXPECT_EQ(mac, link_->near().mac);
    // Closed while its driver is still stopped, so that closing is covered in that state as well.
    close(adapter);

    std::string error;
    // Later tests rely on the driver that the suite loaded once, so it has to be running again
    // when this one ends.
    ASSERT_TRUE(testing::loadTestCaptureDriver(&error)) << error;
    EXPECT_NE(open(), nullptr);
}

TEST_F(CaptureDevices, OnlyDriverImagesLoad) {
    const char* service = "TARVOTESTDRIVER";
    EXPECT_EQ(loadKernelDriver(service, "/nonexistent/tarvopacket.sys"), ERROR_FILE_NOT_FOUND);
    std::string text = ::testing::TempDir() + "not-a-driver.sys";
    // Starts with the two letters of a Windows executable, so the refusal cannot rest on their
    // absence.
    std::ofstream(text) << "MZ, but not really\n";
    EXPECT_EQ(loadKernelDriver(service, text.c_str()), ERROR_BAD_EXE_FORMAT);
    std::remove(text.c_str());
    // A shared object, but without a driver entry.
    Dl_info library{};
    // Asks the dynamic linker which file dlopen itself comes from, which yields a real shared
    // library on whatever system the test runs.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &library), 0);
    EXPECT_EQ(loadKernelDriver(service, library.dli_fname), ERROR_BAD_EXE_FORMAT) << library.dli_fname;
    // None of the three refusals may leave the service name behind as loaded.
    EXPECT_FALSE(kernelDriverLoaded(service));
}

// The loader hands back an image that is still mapped when the same file is
// loaded again. A start while the image's last unload runs must come after
// that unload, or the unload would undo the start's entry.
TEST(KernelDriverImages, AStartDuringTheLastUnloadOfTheSameFileStaysEntered) {
    const char* service = "TARVOSLOWUNLOAD";
    ASSERT_EQ(loadKernelDriver(service, SLOW_UNLOAD_DRIVER), ERROR_SUCCESS);
    // A function inside the driver image tells when its unload is under way. It is polled from
    // this thread while the other one runs the unload.
    auto unloading = reinterpret_cast<int (*)()>(kernelDriverSymbol(service, "slowDriverUnloading"));
    ASSERT_NE(unloading, nullptr);
    std::thread stop([service] { unloadKernelDriver(service); });
    // The image stays mapped until its unload has returned.
    while (unloading() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Issued once the unload has begun. It has to succeed and not report the service as running
    // already.
    EXPECT_EQ(loadKernelDriver(service, SLOW_UNLOAD_DRIVER), ERROR_SUCCESS);
    // With the join the first unload is over, so whatever it could undo has been undone before the
    // entry is checked.
    stop.join();
    // Looked up again, since the image may have been mapped anew by the second start.
    auto entered = reinterpret_cast<int (*)()>(kernelDriverSymbol(service, "slowDriverEntered"));
    ASSERT_NE(entered, nullptr);
    EXPECT_EQ(entered(), 1) << "the running driver's entry was undone by the unload before it";
    EXPECT_EQ(unloadKernelDriver(service), ERROR_SUCCESS);
}

// ---------------------------------------------------------------- texts, no device needed

TEST(CaptureTexts, PrintHexDashesBetweenBytes) {
    const unsigned char mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct Case {
        std::int32_t length;
        const char* printed;
    };
    // The dash stands between two bytes, so a single byte has none. Lengths of zero and below
    // print nothing at all.
    for (Case c : {Case{6, "00-1A-2B-3C-4D-5E"}, Case{1, "00"}, Case{0, ""}, Case{-1, ""}}) {
        CaptureStdout();
        printHex(mac, c.length);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
}

TEST(CaptureTexts, PrintSystemErrorGivesTheSystemTextOrTheCode) {
    struct Case {
        DWORD code;
        const char* printed;
    };
    // A known code's text brings its own \r\n and the line adds \n. A code without a text is
    // printed in decimal, 0xDEAD as 57005, with the one line end.
    for (Case c : {Case{ERROR_ALREADY_EXISTS, "Error : Cannot create a file when that file already exists.\r\n\n"},
                   Case{ERROR_SUCCESS, "Error : The operation completed successfully.\r\n\n"},
                   Case{0xDEAD, "Error : Unknown error 57005\n"}}) {
        CaptureStdout();
        printSystemError(c.code);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
}

TEST(CaptureTexts, ToNarrowStringFitsItsBlockOfCharactersPlusTwo) {
    struct Case {
        std::u16string text;
        std::string narrow;
    };
    // The block has the text's length in characters plus 2 bytes: a text of
    // longer UTF-8 does not fit and comes back empty, never overrun.
    for (const Case& c : {Case{u"TARVOPACKET_READ_7", "TARVOPACKET_READ_7"}, Case{u"\u00e9t", "\xC3\xA9t"},
                          Case{u"\u20ac\u20ac", ""}, Case{u"", ""}}) {
        // The two characters of the second text get a block of 4 bytes, and its 3 bytes of UTF-8
        // and the terminator fill it exactly. The two euro signs get 4 as well but need 6 and a
        // terminator, so the result is empty.
        char* narrow = toNarrowString(c.text.c_str());
        ASSERT_NE(narrow, nullptr);
        EXPECT_EQ(std::string(narrow), c.narrow);
        // The caller owns the block, also when the text in it is empty.
        releaseGlobalBlock(narrow);
    }
}

}  // namespace
}  // namespace tarvonio
