// Reads the export table of a Windows DLL and checks it against the
// library's table of 35 exports and the natives added beside them, and no
// other export: on 32-bit Windows
// every JNI name with its stdcall decoration (argument byte count), on 64-bit
// Windows undecorated, as the JVM of each looks them up; the member function
// under the name each one's C++ compiler gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

namespace {

// Test bodies take no arguments, so main passes the DLL's path and bitness through these two
// globals. Both must be set before RUN_ALL_TESTS, because the name tables and the choice of
// objdump depend on bits.
std::string dllPath;
int bits = 32;

// Only dots are replaced. That is enough while no class or method name here holds an underscore,
// which JNI would escape as _1. argumentBytes matters on 32-bit only and includes the 4-byte
// JNIEnv pointer and the 4-byte class or object reference, so a native without Java parameters has
// 8 and one taking a single int has 12.
std::string jni(const std::string& javaClass, const std::string& method, int argumentBytes) {
    std::string mangled = javaClass;
    for (char& c : mangled)
        if (c == '.') c = '_';
    if (bits == 64) return "Java_" + mangled + "_" + method;
    // The leading underscore belongs to the stdcall decoration, not to JNI: close on
    // RawNetworkStack becomes _Java_tarvo_measurements_nio_RawNetworkStack_close@8.
    return "_Java_" + mangled + "_" + method + "@" + std::to_string(argumentBytes);
}

std::set<std::string> fullTable() {
    std::set<std::string> table;
    const struct {
        const char* method;
        int bytes;
    } family[] = {{"init", 12},           {"close", 8}, {"receive", 24},   {"setCallbackBufferSize", 12},
                  {"registerPacket", 28}, {"send", 8},  {"sendPacket", 20}, {"sendTimedPacket", 20}};
    for (const char* cls : {"RawNetworkStack", "PelkarNetworkStack", "MacLevelNetworkStack"}) {
        for (const auto& entry : family) {
            // The MAC-level stack always batches with the default size.
            if (std::string(cls) == "MacLevelNetworkStack" && std::string(entry.method) == "setCallbackBufferSize") {
                // Three classes of eight methods less this one give 23 names. The six further
                // MAC-level natives, the five builder natives and the C++ member function bring
                // the table to 35.
                continue;
            }
            table.insert(jni(std::string("tarvo.measurements.nio.") + cls, entry.method, entry.bytes));
        }
    }
    table.insert(jni("tarvo.measurements.nio.MacLevelNetworkStack", "setPacketFilter", 12));
    for (const char* method : {"openListener", "isPPPoE", "getSourceMac", "getDestMac", "getPPPoEHeader"})
        table.insert(jni("tarvo.measurements.nio.MacLevelNetworkStack", method, 8));
    const std::string builders = "tarvo.measurements.nio.packet.builder.";
    table.insert(jni(builders + "RawIPHeaderBuilder", "buildHeader", 36));
    table.insert(jni(builders + "RawIPHeaderBuilder", "fillIPChecksum", 12));
    table.insert(jni(builders + "MacLevelIPHeaderBuilder", "buildHeader", 36));
    table.insert(jni(builders + "MacLevelIPHeaderBuilder", "fillIPChecksum", 12));
    table.insert(jni(builders + "IcmpPacketBuilder", "buildIcmpHeader", 20));
    // 64-bit pointers carry the E modifier.
    table.insert(bits == 64 ? "?getInterfaces@AdapterManager@@SAXPEAU_ADAPTER_INTERFACE@@PEAH@Z"
                            : "?getInterfaces@AdapterManager@@SAXPAU_ADAPTER_INTERFACE@@PAH@Z");
    return table;
}

// Natives added beside the 35: on each stack class, the IPv6 builders, and
// the MAC-level stack's IPv6.
std::set<std::string> additions() {
    // The total of 29 is 9 for the three stacks, 5 for the builders and address natives, 3 more
    // for the MAC-level stack and 12 for the unprivileged one. A native added here must also raise
    // the count the test asserts.
    std::set<std::string> table;
    const struct {
        const char* method;
        int bytes;
    } added[] = {{"registerPacketMicros", 28}, {"clearSchedule", 8}, {"singleTransmitTime", 16}};
    for (const char* cls : {"RawNetworkStack", "PelkarNetworkStack", "MacLevelNetworkStack"}) {
        for (const auto& entry : added) table.insert(jni(std::string("tarvo.measurements.nio.") + cls, entry.method, entry.bytes));
    }
    const std::string builders = "tarvo.measurements.nio.packet.builder.";
    table.insert(jni(builders + "RawIPv6HeaderBuilder", "buildHeader", 36));
    table.insert(jni(builders + "Icmpv6PacketBuilder", "buildEchoHeader", 20));
    table.insert(jni(builders + "Ipv6Addresses", "parse", 12));
    table.insert(jni(builders + "Ipv6Addresses", "format", 12));
    table.insert(jni(builders + "MacLevelIPv6HeaderBuilder", "buildHeader", 36));
    for (const char* method : {"getIpv6RouterMac", "getIpv6Router", "getIpv6Addresses"})
        table.insert(jni("tarvo.measurements.nio.MacLevelNetworkStack", method, 8));
    // The stack without privilege: the raw stacks' natives, and its identifier.
    const struct {
        const char* method;
        int bytes;
    } unprivileged[] = {{"init", 12},           {"close", 8},           {"receive", 24},
                        {"setCallbackBufferSize", 12}, {"registerPacket", 28}, {"send", 8},
                        {"sendPacket", 20},     {"sendTimedPacket", 20}, {"registerPacketMicros", 28},
                        {"clearSchedule", 8},   {"singleTransmitTime", 16}, {"identifier", 12}};
    for (const auto& entry : unprivileged)
        table.insert(jni("tarvo.measurements.nio.UnprivilegedNetworkStack", entry.method, entry.bytes));
    return table;
}

// Returns an empty set when the pipe can't be opened or the output has no name table, as when
// objdump is not installed; the test turns that into a failure of its own. The path goes to the
// shell in single quotes, so it must not contain one.
std::set<std::string> exportedNames(const std::string& dll) {
    const char* objdump = bits == 64 ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
    std::string command = std::string(objdump) + " -p '" + dll + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char chunk[4096];
    std::size_t read;
    while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, read);
    pclose(pipe);

    // Lines of the name pointer table: "\t[   0] name"
    std::set<std::string> names;
    std::size_t table = output.find("[Ordinal/Name Pointer] Table");
    if (table == std::string::npos) return names;
    std::regex line(R"(^\s*\[\s*\d+\]\s+(\S+)\s*$)");
    // From here position is the newline before the next line to read, which also skips the rest of
    // the heading.
    std::size_t position = output.find('\n', table);
    while (position != std::string::npos && position + 1 < output.size()) {
        std::size_t end = output.find('\n', position + 1);
        // With newlines at 10 and 25 the text starts at 11 and is 14 characters long. A last line
        // without a newline runs to the end of the output.
        std::string text = output.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
        std::smatch match;
        // The first line of another shape ends the table, so later sections of the dump are not
        // taken for names.
        if (!std::regex_match(text, match, line)) break;
        names.insert(match[1]);
        position = end;
    }
    return names;
}

TEST(ExportTable, HoldsTheThirtyFiveNamesAndTheAdditionsAndNothingElse) {
    const std::set<std::string> table = fullTable();
    const std::set<std::string> added = additions();
    // A set drops duplicates, so the exact size also shows that no two entries produce the same
    // name.
    ASSERT_EQ(table.size(), 35u);
    ASSERT_EQ(added.size(), 29u);
    const std::set<std::string> exported = exportedNames(dllPath);
    ASSERT_FALSE(exported.empty()) << "no export table read from " << dllPath;
    for (const std::string& name : table) EXPECT_TRUE(exported.count(name)) << "missing export " << name;
    for (const std::string& name : added) {
        EXPECT_FALSE(table.count(name)) << "an addition takes a name of the 35: " << name;
        EXPECT_TRUE(exported.count(name)) << "missing addition " << name;
    }
    // The loops above find missing names; this opposite direction finds exports that neither table
    // lists.
    for (const std::string& name : exported) {
        EXPECT_TRUE(table.count(name) || added.count(name)) << "stray export " << name;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so exactly the bitness and the
    // path must be left.
    if (argc != 3 || (std::string(argv[1]) != "--bits=32" && std::string(argv[1]) != "--bits=64")) {
        std::fprintf(stderr, "usage: %s --bits=32|64 tarvonio.dll\n", argv[0]);
        // Differs from the 1 that RUN_ALL_TESTS returns when a test fails.
        return 2;
    }
    bits = std::string(argv[1]) == "--bits=64" ? 64 : 32;
    dllPath = argv[2];
    return RUN_ALL_TESTS();
}
