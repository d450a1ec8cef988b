#pragma once
// The transmit stamp in the control part of one message of a socket's error
// queue: the software stamp (ts[0] of SO_TIMESTAMPING) together with the
// extended error that names it (origin SO_EE_ORIGIN_TIMESTAMPING, info
// SCM_TSTAMP_SND, key in ee_data). The error's level and type differ by
// family: IP_RECVERR for IPv4, IPV6_RECVERR for IPv6, PACKET_TX_TIMESTAMP
// for packet sockets. Pure and bounded for any bytes; shared by the library
// and the capture driver.
#include <sys/socket.h>
#include <time.h>
// After <time.h>: it names struct timespec without declaring it.
#include <linux/errqueue.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvonio {

struct KernelTransmitStamp {
    std::uint32_t key = 0;
    std::int64_t wallNanos = 0;  // since 1970 on the system clock
};

namespace transmit_stamp_detail {

constexpr std::size_t alignedLength(std::size_t length) {
    return (length + sizeof(std::size_t) - 1) & ~(sizeof(std::size_t) - 1);
}
// The kernel's own types for SO_TIMESTAMPING on either time layout; both
// carry 64-bit seconds on a 64-bit system.
constexpr int kTimestampingOld = 37;
constexpr int kTimestampingNew = 65;
// The last second whose nanoseconds fit 64 bits (year 2262); later ones are
// no stamp of this machine's.
constexpr std::int64_t kLatestSeconds = INT64_MAX / 1000000000 - 1;

}  // namespace transmit_stamp_detail

// control holds length bytes as recvmsg wrote them (msg_controllen). True,
// with *stamp, when they hold both parts; a part given twice counts as its last.
inline bool transmitStampOfControl(const unsigned char* control, std::size_t length, int errorLevel, int errorType,
                                   KernelTransmitStamp* stamp) {
    using namespace transmit_stamp_detail;
    const std::size_t header = alignedLength(sizeof(cmsghdr));
    bool timed = false;
    bool keyed = false;
    std::int64_t wallNanos = 0;
    std::uint32_t key = 0;
    std::size_t at = 0;
    while (length - at >= sizeof(cmsghdr)) {
        cmsghdr item;
        std::memcpy(&item, control + at, sizeof item);
        if (item.cmsg_len < header || item.cmsg_len > length - at) break;
        const unsigned char* data = control + at + header;
        const std::size_t dataLength = item.cmsg_len - header;
        if (item.cmsg_level == SOL_SOCKET && (item.cmsg_type == kTimestampingOld || item.cmsg_type == kTimestampingNew) &&
            dataLength >= 2 * sizeof(std::int64_t)) {
            std::int64_t parts[2];
            std::memcpy(parts, data, sizeof parts);
            // Zero is no software stamp: only a hardware one was asked of the device.
            timed = parts[0] >= 0 && parts[0] <= kLatestSeconds && parts[1] >= 0 && parts[1] < 1000000000 &&
                    (parts[0] != 0 || parts[1] != 0);
            if (timed) wallNanos = parts[0] * 1000000000 + parts[1];
        } else if (item.cmsg_level == errorLevel && item.cmsg_type == errorType &&
                   dataLength >= sizeof(sock_extended_err)) {
            sock_extended_err error;
            std::memcpy(&error, data, sizeof error);
            keyed = error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                    error.ee_info == SCM_TSTAMP_SND;
            key = error.ee_data;
        }
        const std::size_t step = alignedLength(item.cmsg_len);
        if (step >= length - at) break;
        at += step;
    }
    if (!timed || !keyed) return false;
    stamp->key = key;
    stamp->wallNanos = wallNanos;
    return true;
}

}  // namespace tarvonio
