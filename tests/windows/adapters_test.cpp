// AdapterManager::getInterfaces of the DLL against Wine's IP Helper, in a
// namespace holding two Ethernet adapters (wine-group's --setup): the
// records list what GetAdaptersInfo lists, in its order, and where no capture
// device opens (there is no capture driver here) the MAC fields stay clear.
#include <cstring>

#include "suite.h"

namespace {

using jnihost::AdapterRecord;

using windows_suite::listedAdapters;
using Listed = windows_suite::ListedAdapter;

constexpr unsigned char kStale = 0xab;

class Adapters : public windows_suite::HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(Adapters, ListWhatIpHelperListsUpToTheCapacity) {
    const std::vector<Listed> listed = listedAdapters();
    ASSERT_GE(listed.size(), 2u) << "the namespace's two adapters";
    const int capacity = GetParam();
    std::vector<AdapterRecord> records(21);
    std::memset(records.data(), kStale, records.size() * sizeof(AdapterRecord));
    int count = capacity;
    const std::string printed = windows_suite::capturedStdout([&] { host.getInterfaces(records.data(), &count); });

    const int expected = std::min<int>(capacity, static_cast<int>(listed.size()));
    ASSERT_EQ(count, expected);
    // Each device open is tried and logged (to standard output: no stack
    // entry bound a Java object); none opens, so no MAC address is printed.
    std::string opens;
    for (const std::string& line : windows_suite::deviceOpenLines(static_cast<std::size_t>(capacity))) opens += line + "\n";
    EXPECT_EQ(printed, opens);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const AdapterRecord& record = records[static_cast<std::size_t>(i)];
        const Listed& adapter = listed[static_cast<std::size_t>(i)];
        EXPECT_EQ(record.name, adapter.name);
        EXPECT_EQ(record.ipAddress, adapter.ipAddress);
        EXPECT_EQ(record.description, adapter.description);
        EXPECT_EQ(record.gatewayAddress, adapter.gatewayAddress);
        EXPECT_EQ(record.deviceName, "TARVOPACKET_" + adapter.name);
        EXPECT_EQ(record.type, adapter.type);
        EXPECT_EQ(record.sourceMacValid, 0) << "no capture device opened";
        EXPECT_EQ(record.gatewayMacValid, 0);
        EXPECT_EQ(record.pppoe, 0);
    }
    // Records past the count are not written.
    const AdapterRecord& beyond = records[static_cast<std::size_t>(count)];
    EXPECT_EQ(static_cast<unsigned char>(beyond.name[0]), kStale);
    EXPECT_EQ(beyond.sourceMacValid, kStale);
}

INSTANTIATE_TEST_SUITE_P(Capacities, Adapters, ::testing::Values(0, 1, 20));

TEST(AdapterList, HoldsTheNamespacesEthernetAdapterWithItsGateway) {
    bool found = false;
    for (const Listed& adapter : listedAdapters()) {
        if (adapter.ipAddress != "192.0.2.1") continue;
        found = true;
        EXPECT_EQ(adapter.gatewayAddress, "192.0.2.254");
        EXPECT_EQ(adapter.type, 6u) << "MIB_IF_TYPE_ETHERNET";
    }
    EXPECT_TRUE(found);
}

}  // namespace
