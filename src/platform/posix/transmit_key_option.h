#pragma once
// The control message that gives one send its transmit stamp's key
// (SCM_TS_OPT_ID, Linux 6.13 on; older kernels refuse it with EINVAL).
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace tarvonio {

constexpr int kScmTsOptId = 81;

class TransmitKeyControl {
public:
    explicit TransmitKeyControl(std::uint32_t key) {
        std::memset(bytes_, 0, sizeof bytes_);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(sizeof key);
        header.cmsg_level = SOL_SOCKET;
        header.cmsg_type = kScmTsOptId;
        std::memcpy(bytes_, &header, sizeof header);
        std::memcpy(bytes_ + CMSG_LEN(0), &key, sizeof key);
    }
    void attach(msghdr* message) {
        message->msg_control = bytes_;
        message->msg_controllen = sizeof bytes_;
    }

private:
    alignas(cmsghdr) unsigned char bytes_[CMSG_SPACE(sizeof(std::uint32_t))];
};

}  // namespace tarvonio
