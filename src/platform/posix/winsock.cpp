// The Linux socket headers come first: the values this file needs from them
// are read into constants, then their macros are dropped so that every bare
// name below is Winsock's. Linux's enumerators stay reachable with ::.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transmit_key_option.h"

namespace {

constexpr int linuxAfInet = AF_INET;
constexpr int linuxAfInet6 = AF_INET6;
constexpr int linuxSolSocket = SOL_SOCKET;
constexpr int linuxSoReuseAddr = SO_REUSEADDR;
constexpr int linuxSoBroadcast = SO_BROADCAST;
constexpr int linuxSoSndBuf = SO_SNDBUF;
constexpr int linuxSoRcvBuf = SO_RCVBUF;
constexpr int linuxIpHdrIncl = IP_HDRINCL;
constexpr int linuxIpTos = IP_TOS;
constexpr int linuxIpTtl = IP_TTL;

}  // namespace

#include "drop_linux_socket_macros.h"

#include "winsock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "../ipv4_text.h"
#include "../transmit_stamps.h"
#include "socket_errors.h"

namespace tarvonio {

namespace {

constexpr WORD highestVersion = makeWord(2, 2);

std::atomic<int> startupCount{0};

// The bookkeeping below is never destroyed: static objects of the library
// still call in here while the process exits.
std::mutex& startupMutexInstance() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Sockets this stand-in made and nobody closed yet, with the file identity
// they had then: the last WSACleanup closes them, but never a descriptor
// number that has meanwhile come to name something else.
std::set<std::pair<int, ino_t>>& openSocketsInstance() {
    static auto* sockets = new std::set<std::pair<int, ino_t>>;
    return *sockets;
}

bool started() { return startupCount.load(std::memory_order_acquire) > 0; }

// The descriptor a handle holds, or false when it cannot hold one.
bool descriptorOf(SOCKET s, int* fd) {
    if (s > static_cast<SOCKET>(INT_MAX)) return false;
    *fd = static_cast<int>(s);
    return true;
}

bool isSocket(int fd, struct ::stat* status) {
    return ::fstat(fd, status) == 0 && S_ISSOCK(status->st_mode);
}

// A descriptor that socket() made and closesocket() has not closed yet.
bool madeHere(int fd) {
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    auto sockets = openSocketsInstance().lower_bound({fd, 0});
    return sockets != openSocketsInstance().end() && sockets->first == fd;
}

// Only the flags Winsock and Linux share, and with the same numbers.
bool linuxMessageFlags(int flags, int allowed, int* linuxFlags) {
    if ((flags & ~allowed) != 0) return false;
    *linuxFlags = 0;
    if (flags & MSG_OOB) *linuxFlags |= ::MSG_OOB;
    if (flags & MSG_PEEK) *linuxFlags |= ::MSG_PEEK;
    if (flags & MSG_DONTROUTE) *linuxFlags |= ::MSG_DONTROUTE;
    return true;
}

// Our sockaddr_in to Linux's; the checks and errors are those of Winsock.
int toLinuxAddress(const sockaddr* name, int namelen, ::sockaddr_in* native) {
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in address;
    std::memcpy(&address, name, sizeof address);
    if (address.sin_family != AF_INET) return WSAEFAULT;
    std::memset(native, 0, sizeof *native);
    native->sin_family = linuxAfInet;
    native->sin_port = address.sin_port;
    std::memcpy(&native->sin_addr, &address.sin_addr, 4);
    return 0;
}

void fromLinuxAddress(const ::sockaddr_in& native, sockaddr_in* address) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = static_cast<ADDRESS_FAMILY>(AF_INET);
    address->sin_port = native.sin_port;
    std::memcpy(&address->sin_addr, &native.sin_addr, 4);
}

struct OptionMapping {
    int level;
    int name;
    int linuxLevel;
    int linuxName;
};

// Every option here takes an int (a DWORD or BOOL on Windows).
constexpr OptionMapping intOptions[] = {
    {IPPROTO_IP, IP_HDRINCL, ::IPPROTO_IP, linuxIpHdrIncl},
    {IPPROTO_IP, IP_TOS, ::IPPROTO_IP, linuxIpTos},
    {IPPROTO_IP, IP_TTL, ::IPPROTO_IP, linuxIpTtl},
    {SOL_SOCKET, SO_REUSEADDR, linuxSolSocket, linuxSoReuseAddr},
    {SOL_SOCKET, SO_BROADCAST, linuxSolSocket, linuxSoBroadcast},
    {SOL_SOCKET, SO_SNDBUF, linuxSolSocket, linuxSoSndBuf},
    {SOL_SOCKET, SO_RCVBUF, linuxSolSocket, linuxSoRcvBuf},
};

std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whole milliseconds for poll, rounded up so that a wait never ends early;
// longer waits than poll can take are continued by the caller.
int pollMillis(std::int64_t nanos) {
    if (nanos <= 0) return 0;
    std::int64_t millis = (nanos + 999999) / 1000000;
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// Entries of one set are added to the poll list; returns false for a handle
// that is not an open socket.
bool addPollEntries(const fd_set* set, short events, ::pollfd* entries, nfds_t* count) {
    if (set == nullptr) return true;
    for (u_int i = 0; i < set->fd_count; ++i) {
        int fd;
        struct ::stat status;
        if (!descriptorOf(set->fd_array[i], &fd)) return false;
        // The receive loop selects once per packet: a socket made here needs no fstat.
        if (!madeHere(fd) && !isSocket(fd, &status)) return false;
        entries[*count].fd = fd;
        entries[*count].events = events;
        entries[*count].revents = 0;
        ++*count;
    }
    return true;
}

// Keeps the handles of one set whose poll entries show readiness; returns
// how many stayed.
int keepReady(fd_set* set, const ::pollfd* entries, nfds_t* next, short readyWhen, short notReadyWhen) {
    if (set == nullptr) return 0;
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count; ++i) {
        short revents = entries[(*next)++].revents;
        if ((revents & readyWhen) && !(revents & notReadyWhen)) set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
    return static_cast<int>(kept);
}

void emptySets(fd_set* readfds, fd_set* writefds, fd_set* exceptfds) {
    for (fd_set* set : {readfds, writefds, exceptfds}) {
        if (set != nullptr) set->fd_count = 0;
    }
}

// On failure no socket is left in the sets: a caller that looks only at the
// sets then sees nothing ready instead of going on to a blocking call.
int failSelect(int error, fd_set* readfds, fd_set* writefds, fd_set* exceptfds) {
    emptySets(readfds, writefds, exceptfds);
    return failWith(error);
}

// An event object: its own signal, an eventfd whose count is non-zero while
// set, and the socket tied to it, whose readiness also signals it.
struct SocketEvent {
    int signalFd;
    int socketFd = -1;
};

std::set<SocketEvent*>& liveEventsInstance() {
    static auto* events = new std::set<SocketEvent*>;
    return *events;
}

// Valid only under startupMutexInstance().
SocketEvent* liveEvent(WSAEVENT event) {
    auto* candidate = static_cast<SocketEvent*>(event);
    return liveEventsInstance().count(candidate) != 0 ? candidate : nullptr;
}

// Unties the events of a socket that is being closed, so that a later
// descriptor with its number signals nothing.
void untieEvents(int fd) {
    for (SocketEvent* event : liveEventsInstance()) {
        if (event->socketFd == fd) event->socketFd = -1;
    }
}

bool isMulticast(std::uint32_t hostOrder) { return (hostOrder >> 28) == 0xE; }

// Winsock binds only to an address of this host or to the any-address.
// Linux also takes broadcast and multicast addresses for raw and datagram
// sockets, and any address at all where non-local binding is allowed.
bool isThisHostsUnicastAddress(std::uint32_t networkOrder) {
    std::uint32_t hostOrder = ntohl(networkOrder);
    if (hostOrder == 0) return true;
    if (hostOrder == 0xFFFFFFFFu || isMulticast(hostOrder)) return false;
    // Every address of 127/8 but its broadcast is this host's loopback.
    if ((hostOrder >> 24) == 127) return hostOrder != 0x7FFFFFFFu;
    ::ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (::ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != linuxAfInet) continue;
        const auto* address = reinterpret_cast<const ::sockaddr_in*>(entry->ifa_addr);
        found = address->sin_addr.s_addr == networkOrder;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

int winsockErrorOf(int linuxError) {
    switch (linuxError) {
        case EINTR: return WSAEINTR;
        // To Winsock a closed handle is simply no socket.
        case EBADF: return WSAENOTSOCK;
        case EPERM:
        case EACCES: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case ENOMEM:
        case ENOBUFS: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case EPIPE:
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

int linuxErrorOf(int winsockError) {
    switch (winsockError) {
        case WSAEINTR: return EINTR;
        case WSAEBADF: return EBADF;
        case WSAEACCES: return EACCES;
        case WSAEFAULT: return EFAULT;
        case WSAEINVAL: return EINVAL;
        case WSAEMFILE: return EMFILE;
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINPROGRESS: return EINPROGRESS;
        case WSAEALREADY: return EALREADY;
        case WSAENOTSOCK: return ENOTSOCK;
        case WSAEDESTADDRREQ: return EDESTADDRREQ;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAEPROTOTYPE: return EPROTOTYPE;
        case WSAENOPROTOOPT: return ENOPROTOOPT;
        case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
        case WSAESOCKTNOSUPPORT: return ESOCKTNOSUPPORT;
        case WSAEOPNOTSUPP: return EOPNOTSUPP;
        case WSAEPFNOSUPPORT: return EPFNOSUPPORT;
        case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAENETDOWN: return ENETDOWN;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAENETRESET: return ENETRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEISCONN: return EISCONN;
        case WSAENOTCONN: return ENOTCONN;
        case WSAESHUTDOWN: return ESHUTDOWN;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAELOOP: return ELOOP;
        case WSAENAMETOOLONG: return ENAMETOOLONG;
        case WSAEHOSTDOWN: return EHOSTDOWN;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        // Winsock not started, or not ready: to the caller its network is down.
        case WSASYSNOTREADY:
        case WSANOTINITIALISED: return ENETDOWN;
        // The event calls fail with the system's own errors.
        case static_cast<int>(ERROR_INVALID_HANDLE): return EBADF;
        case static_cast<int>(ERROR_INVALID_PARAMETER): return EINVAL;
        default: return EINVAL;
    }
}

int failWith(int winsockError) {
    WSASetLastError(winsockError);
    errno = linuxErrorOf(winsockError);
    return SOCKET_ERROR;
}

int failWithLinuxError(int linuxError) {
    WSASetLastError(winsockErrorOf(linuxError));
    errno = linuxError;
    return SOCKET_ERROR;
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    // Start-up reports its error as the result; the last error is left alone.
    BYTE major = static_cast<BYTE>(versionRequested & 0xff);
    BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    bool aboveHighest = major > 2 || (major == 2 && minor > 2);
    std::memset(data, 0, sizeof *data);
    data->wVersion = aboveHighest ? highestVersion : versionRequested;
    data->wHighVersion = highestVersion;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    startupCount.fetch_add(1, std::memory_order_release);
    return 0;
}

int WSACleanup() {
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    if (!started()) return failWith(WSANOTINITIALISED);
    if (startupCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (const auto& [fd, inode] : openSocketsInstance()) {
            struct ::stat status;
            if (isSocket(fd, &status) && status.st_ino == inode) ::close(fd);
        }
        openSocketsInstance().clear();
    }
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
    if (!started()) {
        failWith(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != AF_INET && af != AF_INET6) {
        failWith(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int linuxType;
    switch (type) {
        case SOCK_STREAM: linuxType = ::SOCK_STREAM; break;
        case SOCK_DGRAM: linuxType = ::SOCK_DGRAM; break;
        case SOCK_RAW: linuxType = ::SOCK_RAW; break;
        default:
            failWith(WSAESOCKTNOSUPPORT);
            return INVALID_SOCKET;
    }
    // Protocol numbers are IANA's on both systems.
    // Addresses of IPv6 sockets are the business of raw_ipv6.h: bind,
    // sendto and recvfrom here take IPv4's alone, as before.
    int fd = ::socket(af == AF_INET6 ? linuxAfInet6 : linuxAfInet, linuxType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failWithLinuxError(errno);
        return INVALID_SOCKET;
    }
    struct ::stat status;
    if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        failWithLinuxError(error);
        return INVALID_SOCKET;
    }
    try {
        std::lock_guard<std::mutex> lock(startupMutexInstance());
        openSocketsInstance().emplace(fd, status.st_ino);
    } catch (...) {
        ::close(fd);
        failWith(WSAENOBUFS);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    if (!descriptorOf(s, &fd)) return failWith(WSAENOTSOCK);
    ::sockaddr_in native;
    if (int error = toLinuxAddress(name, namelen, &native)) return failWith(error);
    if (!isThisHostsUnicastAddress(native.sin_addr.s_addr)) return failWith(WSAEADDRNOTAVAIL);
    if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&native), sizeof native) != 0) {
        return failWithLinuxError(errno);
    }
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    if (!descriptorOf(s, &fd)) return failWith(WSAENOTSOCK);
    if (level != SOL_SOCKET && level != IPPROTO_IP) {
        // An unknown level on a socket that is not one is still WSAENOTSOCK.
        struct ::stat status;
        return failWith(isSocket(fd, &status) ? WSAEINVAL : WSAENOTSOCK);
    }
    const OptionMapping* mapping = nullptr;
    for (const auto& candidate : intOptions) {
        if (candidate.level == level && candidate.name == optname) mapping = &candidate;
    }
    if (mapping == nullptr) {
        struct ::stat status;
        return failWith(isSocket(fd, &status) ? WSAENOPROTOOPT : WSAENOTSOCK);
    }
    if (optval == nullptr || optlen < static_cast<int>(sizeof(int))) return failWith(WSAEFAULT);
    int value;
    std::memcpy(&value, optval, sizeof value);
    if (::setsockopt(fd, mapping->linuxLevel, mapping->linuxName, &value, sizeof value) != 0) {
        return failWithLinuxError(errno);
    }
    return 0;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    if (!descriptorOf(s, &fd)) return failWith(WSAENOTSOCK);
    if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
    int linuxFlags;
    if (!linuxMessageFlags(flags, MSG_OOB | MSG_DONTROUTE, &linuxFlags)) {
        return failWith(WSAEOPNOTSUPP);
    }
    // There are no signals on Windows to break a pipe with.
    linuxFlags |= MSG_NOSIGNAL;
    ::sockaddr_in native;
    const ::sockaddr* destination = nullptr;
    socklen_t destinationLength = 0;
    if (to != nullptr) {
        if (int error = toLinuxAddress(to, tolen, &native)) return failWith(error);
        // Linux would take the any-address as this host; Winsock refuses it.
        if (native.sin_addr.s_addr == 0) return failWith(WSAEADDRNOTAVAIL);
        destination = reinterpret_cast<const ::sockaddr*>(&native);
        destinationLength = sizeof native;
    }
    for (;;) {
        ssize_t sent = ::sendto(fd, buf, static_cast<size_t>(len), linuxFlags, destination, destinationLength);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR) return failWithLinuxError(errno);
    }
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    if (!descriptorOf(s, &fd)) return failWith(WSAENOTSOCK);
    if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
    if (from != nullptr &&
        (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) {
        return failWith(WSAEFAULT);
    }
    int linuxFlags;
    if (!linuxMessageFlags(flags, MSG_OOB | MSG_PEEK, &linuxFlags)) {
        return failWith(WSAEOPNOTSUPP);
    }
    ::sockaddr_in sender{};
    ::iovec part{buf, static_cast<size_t>(len)};
    ::msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = ::recvmsg(fd, &message, linuxFlags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failWithLinuxError(errno);
    if (from != nullptr && message.msg_namelen >= sizeof sender && sender.sin_family == linuxAfInet) {
        fromLinuxAddress(sender, reinterpret_cast<sockaddr_in*>(from));
        *fromlen = sizeof(sockaddr_in);
    }
    // Linux drops the rest of a datagram that does not fit and says so;
    // Winsock drops it too but fails the call.
    if (message.msg_flags & MSG_TRUNC) return failWith(WSAEMSGSIZE);
    return static_cast<int>(received);
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    if (!started()) return failSelect(WSANOTINITIALISED, readfds, writefds, exceptfds);
    u_int total = 0;
    for (const fd_set* set : {readfds, writefds, exceptfds}) {
        if (set == nullptr) continue;
        if (set->fd_count > FD_SETSIZE) return failSelect(WSAEINVAL, readfds, writefds, exceptfds);
        total += set->fd_count;
    }
    // Winsock's select is no way to sleep: it wants at least one socket.
    if (total == 0) return failWith(WSAEINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return failSelect(WSAEINVAL, readfds, writefds, exceptfds);
    }

    ::pollfd entries[3 * FD_SETSIZE];
    nfds_t count = 0;
    if (!addPollEntries(readfds, POLLIN, entries, &count) || !addPollEntries(writefds, POLLOUT, entries, &count) ||
        !addPollEntries(exceptfds, POLLPRI, entries, &count)) {
        return failSelect(WSAENOTSOCK, readfds, writefds, exceptfds);
    }

    bool forever = timeout == nullptr;
    std::int64_t deadline = 0;
    if (!forever) {
        std::int64_t waitNanos =
            (static_cast<std::int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec) * 1000;
        deadline = monotonicNanos() + waitNanos;
    }
    for (;;) {
        int waitMillis = forever ? -1 : pollMillis(deadline - monotonicNanos());
        int ready = ::poll(entries, count, waitMillis);
        if (ready > 0) break;
        if (ready == 0) {
            if (waitMillis == 0) {
                emptySets(readfds, writefds, exceptfds);
                return 0;
            }
            continue;  // a wait longer than poll takes goes on
        }
        // Windows has no signals; a signal on Linux must not end the wait.
        if (errno != EINTR) {
            int error = errno;
            emptySets(readfds, writefds, exceptfds);
            return failWithLinuxError(error);
        }
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents & POLLNVAL) return failSelect(WSAENOTSOCK, readfds, writefds, exceptfds);
    }

    // Readable includes a pending error or a closed connection: the next
    // receive returns at once, as Winsock promises for its read set. A failed
    // connect belongs to the exception set only.
    nfds_t next = 0;
    int readyCount = keepReady(readfds, entries, &next, POLLIN | POLLHUP | POLLERR, 0);
    readyCount += keepReady(writefds, entries, &next, POLLOUT, POLLERR);
    readyCount += keepReady(exceptfds, entries, &next, POLLPRI | POLLERR, 0);
    return readyCount;
}

int closesocket(SOCKET s) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    struct ::stat status;
    // A handle that is not a socket is refused and left open.
    if (!descriptorOf(s, &fd) || !isSocket(fd, &status)) return failWith(WSAENOTSOCK);
    {
        std::lock_guard<std::mutex> lock(startupMutexInstance());
        openSocketsInstance().erase({fd, status.st_ino});
        untieEvents(fd);
    }
    // After EINTR Linux has released the descriptor all the same.
    if (::close(fd) != 0 && errno != EINTR) return failWithLinuxError(errno);
    return 0;
}

WSAEVENT WSACreateEvent() {
    if (!started()) {
        failWith(WSANOTINITIALISED);
        return WSA_INVALID_EVENT;
    }
    int signalFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0) {
        failWithLinuxError(errno);
        return WSA_INVALID_EVENT;
    }
    try {
        auto* event = new SocketEvent{signalFd};
        std::lock_guard<std::mutex> lock(startupMutexInstance());
        liveEventsInstance().insert(event);
        return event;
    } catch (const std::bad_alloc&) {
        ::close(signalFd);
        failWith(WSAENOBUFS);
        return WSA_INVALID_EVENT;
    }
}

BOOL WSACloseEvent(WSAEVENT event) {
    std::unique_lock<std::mutex> lock(startupMutexInstance());
    SocketEvent* live = liveEvent(event);
    if (live == nullptr) {
        failWith(static_cast<int>(ERROR_INVALID_HANDLE));
        return FALSE;
    }
    liveEventsInstance().erase(live);
    lock.unlock();
    ::close(live->signalFd);
    delete live;
    return TRUE;
}

BOOL WSASetEvent(WSAEVENT event) {
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    SocketEvent* live = liveEvent(event);
    if (live == nullptr) {
        failWith(static_cast<int>(ERROR_INVALID_HANDLE));
        return FALSE;
    }
    std::uint64_t one = 1;
    // A count already at its limit is still set.
    ssize_t written = ::write(live->signalFd, &one, sizeof one);
    (void)written;
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event) {
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    SocketEvent* live = liveEvent(event);
    if (live == nullptr) {
        failWith(static_cast<int>(ERROR_INVALID_HANDLE));
        return FALSE;
    }
    std::uint64_t count;
    ssize_t drained = ::read(live->signalFd, &count, sizeof count);
    (void)drained;
    return TRUE;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    struct ::stat status;
    if (!descriptorOf(s, &fd) || !isSocket(fd, &status)) return failWith(WSAENOTSOCK);
    if ((networkEvents & ~FD_READ) != 0) return failWith(WSAEINVAL);
    std::lock_guard<std::mutex> lock(startupMutexInstance());
    SocketEvent* live = liveEvent(event);
    if (live == nullptr) return failWith(WSAEINVAL);
    untieEvents(fd);
    if (networkEvents != 0) live->socketFd = fd;
    // As on Windows, the socket no longer blocks, whatever was asked.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failWithLinuxError(errno);
    return 0;
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMillis, BOOL) {
    if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr || (waitAll && count > 1)) {
        failWith(static_cast<int>(ERROR_INVALID_PARAMETER));
        return WSA_WAIT_FAILED;
    }
    // Per event its own signal, then the socket tied to it, if any.
    ::pollfd entries[2 * WSA_MAXIMUM_WAIT_EVENTS];
    DWORD owner[2 * WSA_MAXIMUM_WAIT_EVENTS];
    nfds_t used = 0;
    {
        std::lock_guard<std::mutex> lock(startupMutexInstance());
        for (DWORD i = 0; i < count; ++i) {
            SocketEvent* live = liveEvent(events[i]);
            if (live == nullptr) {
                failWith(static_cast<int>(ERROR_INVALID_HANDLE));
                return WSA_WAIT_FAILED;
            }
            entries[used] = ::pollfd{live->signalFd, POLLIN, 0};
            owner[used++] = i;
            if (live->socketFd >= 0) {
                entries[used] = ::pollfd{live->socketFd, POLLIN, 0};
                owner[used++] = i;
            }
        }
    }
    bool forever = timeoutMillis == WSA_INFINITE;
    std::int64_t deadline = monotonicNanos() + static_cast<std::int64_t>(timeoutMillis) * 1000000;
    for (;;) {
        int waitMillis = forever ? -1 : pollMillis(deadline - monotonicNanos());
        int ready = ::poll(entries, used, waitMillis);
        if (ready > 0) break;
        if (ready == 0 && waitMillis == 0) return WSA_WAIT_TIMEOUT;
        if (ready < 0 && errno != EINTR) {
            failWithLinuxError(errno);
            return WSA_WAIT_FAILED;
        }
    }
    DWORD first = count;
    for (nfds_t i = 0; i < used; ++i) {
        if ((entries[i].revents & (POLLIN | POLLERR | POLLHUP)) && owner[i] < first) first = owner[i];
    }
    if (first == count) {
        // Only a descriptor that is no longer open woke the wait.
        failWith(static_cast<int>(ERROR_INVALID_HANDLE));
        return WSA_WAIT_FAILED;
    }
    return WSA_WAIT_EVENT_0 + first;
}

u_long inet_addr(const char* cp) {
    std::uint32_t address;
    if (!parseIpv4(cp, &address)) return INADDR_NONE;
    return htonl(static_cast<u_long>(address));
}

u_short htons(u_short hostshort) {
    unsigned char bytes[2] = {static_cast<unsigned char>(hostshort >> 8), static_cast<unsigned char>(hostshort)};
    u_short network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

u_long htonl(u_long hostlong) {
    unsigned char bytes[4] = {static_cast<unsigned char>(hostlong >> 24), static_cast<unsigned char>(hostlong >> 16),
                              static_cast<unsigned char>(hostlong >> 8), static_cast<unsigned char>(hostlong)};
    u_long network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

u_short ntohs(u_short netshort) { return htons(netshort); }

u_long ntohl(u_long netlong) { return htonl(netlong); }

// The checks and errors of sendto, with the key of the packet's transmit
// stamp as a control message.
int sendtoKeyed(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen, bool keyed, std::uint32_t key) {
    if (!keyed) return sendto(s, buf, len, 0, to, tolen);
    if (!started()) return failWith(WSANOTINITIALISED);
    int fd;
    if (!descriptorOf(s, &fd)) return failWith(WSAENOTSOCK);
    if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
    ::sockaddr_in native;
    if (int error = toLinuxAddress(to, tolen, &native)) return failWith(error);
    if (native.sin_addr.s_addr == 0) return failWith(WSAEADDRNOTAVAIL);
    ::iovec part{const_cast<char*>(buf), static_cast<size_t>(len)};
    ::msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof native;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    TransmitKeyControl control(key);
    control.attach(&message);
    for (;;) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR) return failWithLinuxError(errno);
    }
}

}  // namespace tarvonio
