// The transmit stamp in an error-queue message's control bytes. Hostile
// bytes: any length and content, read within bounds, and a stamp found only
// with a plausible time. Well-formed messages built from the input with the
// system's own cmsg macros (stamp, extended error, other items, in any order):
// the stamp found is exactly the one put in, and only when both parts are there.
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/transmit_stamp_message.h"

namespace {

std::uint64_t take(const uint8_t*& data, size_t& size, size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value |= static_cast<std::uint64_t>(*data) << (8 * i);
    return value;
}

// Appends one item; false when the buffer has no room left.
bool append(unsigned char* control, size_t capacity, size_t* used, int level, int type, const void* data, size_t length) {
    if (capacity - *used < CMSG_SPACE(length)) return false;
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(length);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(control + *used, &header, sizeof header);
    std::memcpy(control + *used + CMSG_LEN(0), data, length);
    *used += CMSG_SPACE(length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvonio;
    const int mode = static_cast<int>(take(data, size, 1));
    const bool packetFamily = (mode & 2) != 0;
    const int level = packetFamily ? SOL_PACKET : SOL_IP;
    const int type = packetFamily ? PACKET_TX_TIMESTAMP : IP_RECVERR;
    KernelTransmitStamp found;
    if ((mode & 1) == 0) {
        // Exactly the bytes given, so a read past them is caught.
        auto* control = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
        if (size > 0) std::memcpy(control, data, size);
        if (transmitStampOfControl(control, size, level, type, &found)) {
            if (found.wallNanos <= 0 || found.wallNanos / 1000000000 > 9999999999) __builtin_trap();
        }
        std::free(control);
        return 0;
    }
    // Built: up to 8 items chosen by the input.
    alignas(cmsghdr) unsigned char control[512];
    size_t used = 0;
    bool timed = false;
    bool keyed = false;
    std::int64_t wallNanos = 0;
    std::uint32_t key = 0;
    for (int item = 0; item < 8 && size > 0; ++item) {
        const int kind = static_cast<int>(take(data, size, 1)) % 4;
        if (kind == 0) {
            timespec stamps[3] = {};
            stamps[0].tv_sec = static_cast<time_t>(take(data, size, 4));
            stamps[0].tv_nsec = static_cast<long>(take(data, size, 4) % 1000000000);
            if (!append(control, sizeof control, &used, SOL_SOCKET, SO_TIMESTAMPING, stamps, sizeof stamps)) break;
            timed = stamps[0].tv_sec != 0 || stamps[0].tv_nsec != 0;
            wallNanos = static_cast<std::int64_t>(stamps[0].tv_sec) * 1000000000 + stamps[0].tv_nsec;
        } else if (kind == 1) {
            sock_extended_err error{};
            error.ee_errno = ENOMSG;
            error.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
            const int variant = static_cast<int>(take(data, size, 1)) % 4;
            error.ee_info = variant == 1 ? SCM_TSTAMP_SCHED : SCM_TSTAMP_SND;
            if (variant == 2) error.ee_origin = SO_EE_ORIGIN_ICMP;
            if (variant == 3) error.ee_errno = EHOSTUNREACH;
            error.ee_data = static_cast<std::uint32_t>(take(data, size, 4));
            if (!append(control, sizeof control, &used, level, type, &error, sizeof error)) break;
            keyed = variant == 0;
            key = error.ee_data;
        } else {
            unsigned char other[24];
            const size_t length = take(data, size, 1) % sizeof other;
            for (size_t i = 0; i < length; ++i) other[i] = static_cast<unsigned char>(take(data, size, 1));
            const int otherLevel = kind == 2 ? SOL_SOCKET : level;
            const int otherType = kind == 2 ? SO_TIMESTAMPNS : type + 1;
            if (!append(control, sizeof control, &used, otherLevel, otherType, other, length)) break;
        }
    }
    const bool expected = timed && keyed;
    if (transmitStampOfControl(control, used, level, type, &found) != expected) __builtin_trap();
    if (expected && (found.key != key || found.wallNanos != wallNanos)) __builtin_trap();
    return 0;
}
