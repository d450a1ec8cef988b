// Linux: each datagram comes with the kernel's arrival stamp as a control
// message of recvmsg; the socket's drop count is part of its memory info.
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "arrival_stamping.h"

namespace {
constexpr int linuxSolSocket = SOL_SOCKET;
constexpr int linuxSoRcvBuf = SO_RCVBUF;
}  // namespace

// Winsock's names from here on; see winsock.h.
#include "drop_linux_socket_macros.h"

#include "../stamped_receive.h"
#include "socket_errors.h"
#include "test_hooks.h"

namespace tarvonio {

namespace {
int receiveQueueCap = 0;  // tests only; 0: none
bool arrivalStampsOn = true;  // tests and benchmarks only
// Far longer than the kernel takes even on a loaded machine; bounds an init
// where loopback is there but drops what is sent to it.
constexpr int kStampingWaitMillis = 200;
}  // namespace

void capReceiveQueuesForTests(int bytes) { receiveQueueCap = bytes; }
void useKernelArrivalStampsForTests(bool on) { arrivalStampsOn = on; }

bool kernelArrivalStamps() { return arrivalStampsOn; }

bool prepareStampedReceive(SOCKET s, int queueBytes) {
    int fd = static_cast<int>(s);
    if (receiveQueueCap > 0 && queueBytes > receiveQueueCap) queueBytes = receiveQueueCap;
    // Past the system's limit only with the privilege a raw socket needs anyway;
    // without it the system's limit holds. Linux doubles what it is given.
    int asked = queueBytes / 2;
    if (receiveQueueCap > 0 || ::setsockopt(fd, linuxSolSocket, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        ::setsockopt(fd, linuxSolSocket, linuxSoRcvBuf, &asked, sizeof asked);
    }
    int on = 1;
    if (::setsockopt(fd, linuxSolSocket, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        failWithLinuxError(errno);
        return false;
    }
    if (arrivalStampsOn) waitUntilArrivalsAreStamped(kStampingWaitMillis);
    return true;
}

bool receiveQueueDrops(SOCKET s, std::uint32_t* drops) {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(static_cast<int>(s), linuxSolSocket, SO_MEMINFO, memory, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
        return false;
    }
    *drops = memory[SK_MEMINFO_DROPS];
    return true;
}

int recvfromStamped(SOCKET s, char* buf, int len, ArrivalStamp* stamp) {
    *stamp = ArrivalStamp{};
    if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
    ::iovec part{buf, static_cast<size_t>(len)};
    alignas(::cmsghdr) char control[CMSG_SPACE(sizeof(::timespec))];
    ::msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(static_cast<int>(s), &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failWithLinuxError(errno);
    for (::cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (arrivalStampsOn && item->cmsg_level == linuxSolSocket && item->cmsg_type == SCM_TIMESTAMPNS) {
            ::timespec when;
            std::memcpy(&when, CMSG_DATA(item), sizeof when);
            stamp->fromKernel = true;
            stamp->wallNanos = static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
        }
    }
    // As Winsock, a datagram that did not fit fails the call; the rest of it is gone.
    if (message.msg_flags & MSG_TRUNC) return failWith(WSAEMSGSIZE);
    return static_cast<int>(received);
}

}  // namespace tarvonio
