#pragma once
// One table of inputs for the builder entries and fillIPChecksum, run through
// the same host VM against the Linux library (to make the reference) and
// against the Windows DLL (to compare with it), line by line.
#include <string>
#include <vector>

#include "library.h"

namespace builder_cases {

enum class Entry {
    RawHeader,
    MacHeader,
    RawChecksum,
    MacChecksum,
    IcmpHeader,
    Ipv6Header,
    MacIpv6Header,
    Icmpv6EchoHeader,
    Ipv6Parse,
    Ipv6Format
};

struct Case {
    const char* name;
    Entry entry;
    // Headers: source and destination (null for a null String), then ttl,
    // type of service, protocol, identification, payload length (IPv6: hop
    // limit, traffic class, next header, flow label, payload length). ICMP and
    // ICMPv6 echo: type, identifier, sequence. Checksums: the packet as hex,
    // or null for a null array. IPv6 texts: the text as source; their
    // formatting: the bytes as packet.
    const char* source;
    const char* destination;
    std::vector<jint> numbers;
    const char* packet;
};

const std::vector<Case>& cases();

// "NAME: OUTCOME": the returned bytes (the array after the call, for
// fillIPChecksum) or the exception raised.
std::string run(jnihost::Vm& vm, jnihost::Host& host, const Case& testCase);

}  // namespace builder_cases
