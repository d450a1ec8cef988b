#include "builder_cases.h"

#include <cstdlib>
#include <initializer_list>
#include <iterator>

namespace builder_cases {

namespace {

constexpr const char* kRawBuilder = "tarvo/measurements/nio/packet/builder/RawIPHeaderBuilder";
constexpr const char* kMacBuilder = "tarvo/measurements/nio/packet/builder/MacLevelIPHeaderBuilder";
constexpr const char* kIcmpBuilder = "tarvo/measurements/nio/packet/builder/IcmpPacketBuilder";
constexpr const char* kIpv6Builder = "tarvo/measurements/nio/packet/builder/RawIPv6HeaderBuilder";
constexpr const char* kMacIpv6Builder = "tarvo/measurements/nio/packet/builder/MacLevelIPv6HeaderBuilder";
constexpr const char* kIcmpv6Builder = "tarvo/measurements/nio/packet/builder/Icmpv6PacketBuilder";
constexpr const char* kIpv6Addresses = "tarvo/measurements/nio/packet/builder/Ipv6Addresses";

// Packets for the checksum rows, checksums zero or wrong.
constexpr const char* kEchoRequest = "45 00 00 1c 00 01 00 00 40 01 00 00 7f 00 00 01 7f 00 00 01 08 00 00 00 34 12 01 00";
constexpr const char* kEchoOddPayload =
    "45 00 00 1f 00 01 00 00 40 01 12 34 7f 00 00 01 7f 00 00 01 08 00 ff ff 34 12 01 00 ab cd ef";
constexpr const char* kUdp =
    "45 00 00 21 ab cd 00 00 40 11 ff ff c0 00 02 01 c6 33 64 07 30 39 00 35 00 0d 12 34 68 65 6c 6c 6f";
constexpr const char* kUdpFragment =
    "45 00 00 21 ab cd 20 00 40 11 00 00 c0 00 02 01 c6 33 64 07 30 39 00 35 00 0d 12 34 68 65 6c 6c 6f";
constexpr const char* kTcp =
    "45 00 00 28 00 02 40 00 40 06 00 00 0a 00 00 01 0a 00 00 02 04 d2 00 50 00 00 00 01 00 00 00 00 50 02 ff ff "
    "00 00 00 00";
constexpr const char* kIgmp = "45 00 00 1c 00 00 40 00 01 02 00 00 c0 00 02 01 e0 00 00 01 16 00 00 00 e0 00 00 01";
constexpr const char* kIgmpWithOptions =
    "46 c0 00 20 00 00 40 00 01 02 00 00 c0 00 02 01 e0 00 00 16 94 04 00 00 16 00 ff ff e0 00 00 16";
constexpr const char* kUnknownProtocol = "45 00 00 18 00 03 00 00 40 63 00 00 7f 00 00 01 7f 00 00 01 de ad be ef";
constexpr const char* kHeaderLongerThanPacket =
    "4f 00 00 1c 00 01 00 00 40 01 00 00 7f 00 00 01 7f 00 00 01 08 00 00 00 34 12 01 00";
constexpr const char* kTotalLengthBeyondArray =
    "45 00 01 00 00 01 00 00 40 01 00 00 7f 00 00 01 7f 00 00 01 08 00 00 00 34 12 01 00";
constexpr const char* kNotIPv4 = "60 00 00 00 00 08 3a 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// IPv6: an echo request to ::1, UDP behind a hop-by-hop header, ICMPv6
// behind a routing header with a segment left, a fragment at an offset.
constexpr const char* kIpv6Echo =
    "60 00 00 00 00 0c 3a 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 01 80 00 ab cd 12 34 00 01 de ad be ef";
constexpr const char* kIpv6HopByHopUdp =
    "60 00 00 00 00 15 00 40 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 20 01 0d b8 00 00 00 00 00 00 00 00 "
    "00 00 00 02 11 00 05 02 00 00 01 00 30 39 00 35 00 0d 11 11 68 65 6c 6c 6f";
constexpr const char* kIpv6Routing =
    "60 00 00 00 00 30 2b 40 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 20 01 0d b8 00 03 00 00 00 00 00 00 "
    "00 00 00 03 3a 04 00 01 00 00 00 00 20 01 0d b8 00 03 00 00 00 00 00 00 00 00 00 03 20 01 0d b8 00 04 00 00 "
    "00 00 00 00 00 00 00 04 80 00 00 00 00 07 00 09";
constexpr const char* kIpv6Fragment =
    "60 00 00 00 00 10 2c 40 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 20 01 0d b8 00 00 00 00 00 00 00 00 "
    "00 00 00 02 3a 00 05 28 00 00 00 01 80 00 00 00 00 07 00 09";
// The echo request behind a 14-byte Ethernet header, so the IPv4 header begins at byte 14 and byte
// 0 is part of a MAC address.
constexpr const char* kEthernetFrame =
    "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00 00 1c 00 01 00 00 40 01 00 00 7f 00 00 01 7f 00 00 01 08 00 "
    "00 00 34 12 01 00";

// Expects two hex digits for each byte, with blanks only between bytes, because each step takes
// two characters. Empty text gives an empty vector.
std::vector<std::int8_t> bytesOf(const char* hexText) {
    std::vector<std::int8_t> bytes;
    const char* p = hexText;
    while (*p != '\0') {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char digits[3] = {p[0], p[1], '\0'};
        bytes.push_back(static_cast<std::int8_t>(std::strtol(digits, nullptr, 16)));
        p += 2;
    }
    return bytes;
}

}  // namespace

const std::vector<Case>& cases() {
    // Header rows run for both builder classes; checksum rows for both fills.
    static const std::vector<Case> table = [] {
        struct Header {
            const char* name;
            const char* source;
            const char* destination;
            std::vector<jint> numbers;  // ttl, type of service, protocol, identification, payload length
        };
        const Header headers[] = {
            {"loopback echo", "127.0.0.1", "127.0.0.1", {64, 0, 1, 0x1234, 36}},
            {"documentation nets, udp", "192.0.2.1", "198.51.100.7", {255, 0x10, 17, 65535, 0}},
            {"numbers cut to their fields", "10.1.2.3", "10.3.2.1", {300, -1, 256 + 6, 0x12345, 70000}},
            {"negative payload length", "10.0.0.1", "10.0.0.2", {1, 0, 1, -1, -1}},
            {"largest payload length", "10.0.0.1", "10.0.0.2", {64, 0, 1, 7, 0x7fffffff}},
            {"unparsable addresses", "not.an.address", "", {64, 0, 1, 0, 8}},
            {"broadcast", "255.255.255.255", "0.0.0.0", {64, 0, 1, 0, 8}},
            {"short forms", "127.1", "10.65535", {64, 0, 1, 0, 8}},
            {"three parts", "1.2.3", "192.168.258", {64, 0, 1, 0, 8}},
            {"octal and hex parts", "010.0.0.1", "0x7f.0.0.0x1", {64, 0, 1, 0, 8}},
            {"trailing space and text", "127.0.0.1 x", "127.0.0.2\t", {64, 0, 1, 0, 8}},
            {"parts out of range", "256.1.1.1", "1.2.3.4.5", {64, 0, 1, 0, 8}},
            {"leading space, empty part", " 127.0.0.1", "127..0.1", {64, 0, 1, 0, 8}},
            {"null source", nullptr, "127.0.0.1", {64, 0, 1, 0, 8}},
            {"null destination", "127.0.0.1", nullptr, {64, 0, 1, 0, 8}},
        };
        struct Packet {
            const char* name;
            const char* hex;  // null for a null array
        };
        const Packet packets[] = {
            {"echo request", kEchoRequest},
            {"echo with odd payload and stale checksums", kEchoOddPayload},
            {"udp", kUdp},
            {"udp fragment", kUdpFragment},
            {"tcp", kTcp},
            {"igmp", kIgmp},
            {"igmp with router alert option", kIgmpWithOptions},
            {"unknown protocol", kUnknownProtocol},
            {"header length beyond the packet", kHeaderLongerThanPacket},
            {"total length beyond the array", kTotalLengthBeyondArray},
            {"not ipv4", kNotIPv4},
            {"ethernet frame", kEthernetFrame},
            {"ipv6 echo request", kIpv6Echo},
            {"ipv6 udp behind a hop-by-hop header", kIpv6HopByHopUdp},
            {"ipv6 routing header with a segment left", kIpv6Routing},
            {"ipv6 fragment at an offset", kIpv6Fragment},
            {"six bytes", "45 00 00 1c 00 01"},
            {"empty", ""},
            {"null", nullptr},
        };
        std::vector<Case> rows;
        static std::vector<std::string> names;  // the rows keep pointers into these
        names.reserve(2 * (std::size(headers) + std::size(packets)) + 60);
        for (const Header& header : headers) {
            names.push_back(std::string("raw header, ") + header.name);
            rows.push_back({names.back().c_str(), Entry::RawHeader, header.source, header.destination, header.numbers, nullptr});
            names.push_back(std::string("mac header, ") + header.name);
            rows.push_back({names.back().c_str(), Entry::MacHeader, header.source, header.destination, header.numbers, nullptr});
        }
        for (const Packet& packet : packets) {
            names.push_back(std::string("raw checksum, ") + packet.name);
            rows.push_back({names.back().c_str(), Entry::RawChecksum, nullptr, nullptr, {}, packet.hex});
            names.push_back(std::string("mac checksum, ") + packet.name);
            rows.push_back({names.back().c_str(), Entry::MacChecksum, nullptr, nullptr, {}, packet.hex});
        }
        const std::vector<jint> icmp[] = {{8, 1, 2}, {0, 0xffff, 0x10005}, {-1, -1, -1}, {13, 0x1234, 0xabcd}};
        for (const std::vector<jint>& numbers : icmp) {
            names.push_back("icmp header " + std::to_string(numbers[0]) + " " + std::to_string(numbers[1]) + " " +
                            std::to_string(numbers[2]));
            rows.push_back({names.back().c_str(), Entry::IcmpHeader, nullptr, nullptr, numbers, nullptr});
        }
        const Header ipv6Headers[] = {
            {"documentation nets, icmpv6", "2001:db8::1", "2001:db8:ffff::2", {64, 0, 58, 0, 16}},
            {"numbers cut to their fields", "::1", "::FFFF:192.0.2.1", {0x1ff, 0x1b8, 0x13a, -1, 70000}},
            {"flow label and traffic class", "1:2:3:4:5:6:7:8", "::", {1, 0xa5, 17, 0xabcde, 8}},
            {"unparsable source", "2001:db8::g", "::1", {64, 0, 58, 0, 8}},
            {"zone index", "::1", "fe80::1%1", {64, 0, 58, 0, 8}},
            {"an ipv4 text", "::1", "192.0.2.1", {64, 0, 58, 0, 8}},
            {"null source", nullptr, "::1", {64, 0, 58, 0, 8}},
            {"null destination", "::1", nullptr, {64, 0, 58, 0, 8}},
        };
        for (const Header& header : ipv6Headers) {
            names.push_back(std::string("ipv6 header, ") + header.name);
            rows.push_back({names.back().c_str(), Entry::Ipv6Header, header.source, header.destination, header.numbers,
                            nullptr});
            // Before any MAC-level init: the Ethernet link header with zero addresses in front.
            names.push_back(std::string("mac ipv6 header, ") + header.name);
            rows.push_back({names.back().c_str(), Entry::MacIpv6Header, header.source, header.destination,
                            header.numbers, nullptr});
        }
        const std::vector<jint> echo[] = {{128, 1, 2}, {129, 0xffff, 0x10005}, {-1, -1, -1}};
        for (const std::vector<jint>& numbers : echo) {
            names.push_back("icmpv6 echo header " + std::to_string(numbers[0]) + " " + std::to_string(numbers[1]) +
                            " " + std::to_string(numbers[2]));
            rows.push_back({names.back().c_str(), Entry::Icmpv6EchoHeader, nullptr, nullptr, numbers, nullptr});
        }
        for (const char* text : std::initializer_list<const char*>{"2001:DB8::0:1", "::ffff:1.2.3.04", "", "::1 ", nullptr}) {
            names.push_back(std::string("ipv6 text ") + (text != nullptr ? "\"" + std::string(text) + "\"" : "null"));
            rows.push_back({names.back().c_str(), Entry::Ipv6Parse, text, nullptr, {}, nullptr});
        }
        const Packet addresses[] = {
            {"2001:db8::1", "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
            {"mapped", "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"},
            {"two runs", "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 01"},
            {"fifteen bytes", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
            {"null", nullptr},
        };
        for (const Packet& address : addresses) {
            names.push_back(std::string("ipv6 format, ") + address.name);
            rows.push_back({names.back().c_str(), Entry::Ipv6Format, nullptr, nullptr, {}, address.hex});
        }
        return rows;
    }();
    return table;
}

std::string run(jnihost::Vm& vm, jnihost::Host& host, const Case& testCase) {
    using jnihost::Object;
    const std::vector<jint>& n = testCase.numbers;
    Object* result = nullptr;
    switch (testCase.entry) {
        case Entry::RawHeader:
        case Entry::MacHeader: {
            const char* javaClass = testCase.entry == Entry::RawHeader ? kRawBuilder : kMacBuilder;
            Object* source = testCase.source != nullptr ? vm.newString(testCase.source) : nullptr;
            Object* destination = testCase.destination != nullptr ? vm.newString(testCase.destination) : nullptr;
            result = host.call<jbyteArray>(javaClass, "buildHeader", vm.classObject(javaClass), source, destination,
                                           n[0], n[1], n[2], n[3], n[4]);
            break;
        }
        case Entry::RawChecksum:
        case Entry::MacChecksum: {
            const char* javaClass = testCase.entry == Entry::RawChecksum ? kRawBuilder : kMacBuilder;
            result = testCase.packet != nullptr ? vm.newByteArray(bytesOf(testCase.packet)) : nullptr;
            host.call<void>(javaClass, "fillIPChecksum", vm.classObject(javaClass), result);
            break;
        }
        case Entry::IcmpHeader:
            result = host.call<jbyteArray>(kIcmpBuilder, "buildIcmpHeader", vm.classObject(kIcmpBuilder), n[0], n[1], n[2]);
            break;
        case Entry::Ipv6Header:
        case Entry::MacIpv6Header: {
            const char* javaClass = testCase.entry == Entry::Ipv6Header ? kIpv6Builder : kMacIpv6Builder;
            Object* source = testCase.source != nullptr ? vm.newString(testCase.source) : nullptr;
            Object* destination = testCase.destination != nullptr ? vm.newString(testCase.destination) : nullptr;
            result = host.call<jbyteArray>(javaClass, "buildHeader", vm.classObject(javaClass), source, destination,
                                           n[0], n[1], n[2], n[3], n[4]);
            break;
        }
        case Entry::Icmpv6EchoHeader:
            result = host.call<jbyteArray>(kIcmpv6Builder, "buildEchoHeader", vm.classObject(kIcmpv6Builder), n[0], n[1],
                                           n[2]);
            break;
        case Entry::Ipv6Parse:
            result = host.call<jbyteArray>(kIpv6Addresses, "parse", vm.classObject(kIpv6Addresses),
                                           testCase.source != nullptr ? vm.newString(testCase.source) : nullptr);
            break;
        case Entry::Ipv6Format:
            result = host.call<jstring>(kIpv6Addresses, "format", vm.classObject(kIpv6Addresses),
                                        testCase.packet != nullptr ? vm.newByteArray(bytesOf(testCase.packet)) : nullptr);
            break;
    }
    return std::string(testCase.name) + ": " + jnihost::outcome(vm, result);
}

}  // namespace builder_cases
