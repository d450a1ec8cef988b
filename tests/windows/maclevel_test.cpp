// MacLevelNetworkStack of the DLL where no capture driver exists: no driver
// file to install, adapters (the namespace's dummies) whose capture devices
// do not open. init ends in its exception with its lines logged and printed, and every
// other entry answers as it does on a stack that never opened, telling nothing.
#include "suite.h"

namespace {

using jnihost::Object;
using windows_suite::capturedStdout;
using windows_suite::kInitializationException;
using windows_suite::kMeasurementException;

// Slashes or dots both do here, since jniExportName takes either form.
constexpr const char* kMacStack = "tarvo/measurements/nio/MacLevelNetworkStack";
// A typed null: Host::call accepts only Object*, jint and jlong, and a bare nullptr would deduce
// std::nullptr_t and fail its static_assert.
Object* const kNull = nullptr;
// In the "CLASS: message" form that takeException() is compared with. It has to stay above
// kEntryCases, whose rows copy it when they are initialized, in order of definition.
const std::string kUninitialized = std::string(kInitializationException) + ": Uninitialized network stack";

// The using declarations make vm and takeException public, because the lambdas of kEntryCases work
// on the fixture from outside the class.
class MacLevelFixture : public windows_suite::HostTest {
public:
    // R is the JNI return type; a reference type such as jbyteArray comes back as the Object* it
    // refers to. Arguments are deduced, so numbers must be spelled jint{...} or jlong{...} to
    // choose the right width.
    template <typename R, typename... A>
    auto entry(const char* method, A... args) {
        return host.template call<R>(kMacStack, method, self, args...);
    }

    // Builds a Java int[][]: one int array for each row inside an array of element class "[I".
    // With no rows the result is an empty array, not null.
    Object* filter(const std::vector<std::vector<std::int32_t>>& rows) {
        std::vector<Object*> arrays;
        for (const auto& row : rows) arrays.push_back(vm.newIntArray(row));
        return vm.newObjectArray("[I", arrays);
    }

    Object* packet() { return vm.newByteArray(std::vector<std::int8_t>(60)); }

    using HostTest::takeException;
    using HostTest::vm;

protected:
    // The initializer needs vm, which is ready by then because the HostTest base is constructed
    // before this class's members.
    Object* self = vm.newStackObject(kMacStack);
};

class MacLevelInit : public MacLevelFixture, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(MacLevelInit, EndsInItsExceptionWithItsLines) {
    std::vector<Object*> addresses;
    for (const std::string& address : GetParam()) addresses.push_back(vm.newString(address));
    const std::string printed =
        capturedStdout([&] { entry<void>("init", vm.newObjectArray("java/lang/String", addresses)); });

    EXPECT_EQ(takeException(), kUninitialized);
    const std::string notFound = "Could not find files (tarvopacket.sys) in directory (.\\Classes\\Base\\resources).\n"
                                 "Could not find files (tarvopacket.sys) in directory (.\\resources).\n"
                                 "Could not install tarvopacket.sys driver\n";
    EXPECT_EQ(printed, notFound + notFound) << "two installations tried, neither found the file";
    std::vector<std::string> logged = {"FINEST Loading tarvo packet driver...", "INFO Installing TarvoPacket driver.\n",
                                       "INFO Installing TarvoPacket driver.\n"};
    for (const std::string& line : windows_suite::deviceOpenLines(20)) logged.push_back("INFO " + line);
    logged.push_back("SEVERE Couldn't get appropriate interface.");
    EXPECT_EQ(vm.record.logLines, logged);
    EXPECT_TRUE(vm.record.stampsAtInit.empty()) << "an init that failed opened nothing to tell of";
}

// The addresses play no part.
INSTANTIATE_TEST_SUITE_P(AnyAddresses, MacLevelInit,
                         ::testing::Values(std::vector<std::string>{"127.0.0.1"}, std::vector<std::string>{}));

struct EntryCase {
    const char* name;
    std::function<void(MacLevelFixture&)> call;
    std::string exception;  // "CLASS: message", or ""
    std::string printed;    // standard output
};

// GoogleTest finds this through the namespace of EntryCase, so it must stay beside the type.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const EntryCase& testCase, std::ostream* out) { *out << testCase.name; }

const EntryCase kEntryCases[] = {
    {"setPacketFilter", [](MacLevelFixture& t) { t.entry<void>("setPacketFilter", t.filter({{6, 0, 0, 0}})); },
     std::string(kMeasurementException) + ": Network Stack must be initialized before setting Packet filter", ""},
    {"setPacketFilter, empty", [](MacLevelFixture& t) { t.entry<void>("setPacketFilter", t.filter({})); },
     std::string(kMeasurementException) + ": Network Stack must be initialized before setting Packet filter", ""},
    {"openListener", [](MacLevelFixture& t) { t.entry<void>("openListener"); }, "", ""},
    {"isPPPoE", [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jboolean>("isPPPoE"), JNI_FALSE); }, "", ""},
    {"getSourceMac",
     [](MacLevelFixture& t) {
         Object* mac = t.entry<jbyteArray>("getSourceMac");
         ASSERT_NE(mac, nullptr);
         EXPECT_EQ(mac->bytes, std::vector<std::int8_t>(6, 0));
     },
     "", "Getting source mac... : 00-00-00-00-00-00\n"},
    {"getDestMac",
     [](MacLevelFixture& t) {
         Object* mac = t.entry<jbyteArray>("getDestMac");
         ASSERT_NE(mac, nullptr);
         EXPECT_EQ(mac->bytes, std::vector<std::int8_t>(6, 0));
     },
     "", "Getting dest mac... : 00-00-00-00-00-00\n"},
    {"getIpv6RouterMac",
     [](MacLevelFixture& t) {
         Object* mac = t.entry<jbyteArray>("getIpv6RouterMac");
         ASSERT_NE(mac, nullptr);
         EXPECT_TRUE(mac->bytes.empty()) << "none learned";
     },
     "", ""},
    {"getIpv6Router", [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jstring>("getIpv6Router"), nullptr); }, "", ""},
    {"getIpv6Addresses",
     [](MacLevelFixture& t) {
         Object* addresses = t.entry<jobjectArray>("getIpv6Addresses");
         ASSERT_NE(addresses, nullptr);
         EXPECT_TRUE(addresses->elements.empty());
     },
     "", ""},
    {"getPPPoEHeader",
     [](MacLevelFixture& t) {
         Object* header = t.entry<jbyteArray>("getPPPoEHeader");
         ASSERT_NE(header, nullptr);
         EXPECT_TRUE(header->bytes.empty());
     },
     "", ""},
    {"receive", [](MacLevelFixture& t) { t.entry<void>("receive", jlong{100}, t.vm.newBuffer(), kNull); },
     kUninitialized, ""},
    {"registerPacket",
     [](MacLevelFixture& t) { t.entry<void>("registerPacket", jlong{0}, t.packet(), jint{-1}, jint{-1}); },
     kUninitialized, ""},
    {"registerPacketMicros",
     [](MacLevelFixture& t) { t.entry<void>("registerPacketMicros", jlong{1500}, t.packet(), jint{-1}, jint{-1}); },
     kUninitialized, ""},
    {"clearSchedule",
     [](MacLevelFixture& t) {
         t.entry<void>("clearSchedule");
         EXPECT_TRUE(t.vm.record.logLines.empty());
     },
     "", ""},
    {"singleTransmitTime", [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jlong>("singleTransmitTime", jlong{1}), -1); },
     "", ""},
    {"send", [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jlongArray>("send"), nullptr); }, kUninitialized, ""},
    {"sendPacket",
     [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jlong>("sendPacket", t.packet(), jint{14}, jint{1}), -1); },
     kUninitialized, ""},
    {"sendTimedPacket",
     [](MacLevelFixture& t) { EXPECT_EQ(t.entry<jlong>("sendTimedPacket", t.packet(), jint{10}, jint{0}), -1); },
     kUninitialized, ""},
    {"close",
     [](MacLevelFixture& t) {
         t.entry<void>("close");
         EXPECT_TRUE(t.vm.record.logLines.empty()) << "a stack that never opened stops no driver";
     },
     "", ""},
};

class MacLevelEntries : public MacLevelFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(MacLevelEntries, AnswerAsOnAStackThatNeverOpened) {
    const std::string printed = capturedStdout([&] { GetParam().call(*this); });
    EXPECT_EQ(takeException(), GetParam().exception);
    EXPECT_EQ(printed, GetParam().printed);
    EXPECT_EQ(vm.record.batchesSent, 0) << "nothing was sent to tell of";
    EXPECT_EQ(vm.record.singlesSent, 0);
    EXPECT_TRUE(vm.record.failures.empty());
}

// Tests are numbered by row from 0, so "send" is /9, and a row inserted above it changes that
// number.
INSTANTIATE_TEST_SUITE_P(Table, MacLevelEntries, ::testing::ValuesIn(kEntryCases));

}  // namespace
