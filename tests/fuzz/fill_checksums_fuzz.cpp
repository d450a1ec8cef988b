// fuzz-sources: src/packet/checksum.cpp
// fillChecksums over arbitrary bytes against the plain reference of the
// checksum tests: the same bytes out, and nothing read or written past the
// packet (the buffer is exactly its length).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/checksum.h"
#include "support/reference_checksum.h"

using Bytes = tarvonio::reference_checksum::Bytes;
using tarvonio::reference_checksum::referenceFill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact heap copy, so that the address sanitizer catches any access past it.
    auto* packet = new unsigned char[size > 0 ? size : 1];
    if (size > 0) std::memcpy(packet, data, size);
    tarvonio::fillChecksums(packet, static_cast<std::uint32_t>(size));
    Bytes expected(data, data + size);
    referenceFill(expected);
    const bool same = size == 0 || std::memcmp(packet, expected.data(), size) == 0;
    delete[] packet;
    if (!same) __builtin_trap();
    return 0;
}
