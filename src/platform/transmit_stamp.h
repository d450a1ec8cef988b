#pragma once
// One kernel transmit stamp: the key its send was given, and when.
#include <cstdint>

namespace tarvonio {

struct TransmitStamp {
    // The kernel's key in the low 32 bits; a stack with several send sockets
    // tells them apart above (the raw stacks' IPv6 keys carry bit 32).
    std::uint64_t key = 0;
    // Nanoseconds since 1970-01-01 00:00 UTC on the system clock.
    std::int64_t wallNanos = 0;
};

}  // namespace tarvonio
