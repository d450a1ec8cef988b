#include "packet_device.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <linux/net_tstamp.h>

#include "capture/capture_interface.h"
#include "device_names.h"
#include "read_record.h"
#include "transmit_record.h"
#include "platform/posix/arrival_stamping.h"
#include "platform/posix/kernel.h"
#include "platform/posix/transmit_key_option.h"
#include "platform/posix/transmit_stamp_message.h"

namespace tarvonio::driver {

namespace {

static_assert(sizeof(sock_filter) == sizeof(FilterInstruction) && offsetof(sock_filter, code) == 0 &&
                  offsetof(sock_filter, jt) == 2 && offsetof(sock_filter, jf) == 3 && offsetof(sock_filter, k) == 4,
              "the kernel's classic BPF instruction is the device's FilterInstruction");

// Callers ask for 2048 bytes; a queue that small would drop any burst.
constexpr int kLeastReceiveQueue = 4 * 1024 * 1024;
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::size_t kMacBytes = 6;
constexpr std::uint32_t kValueBytes = 4;
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(tpacket_auxdata));
// One fetch takes up to this many frames, in at most this many bytes.
constexpr std::size_t kMostHeldFrames = 64;
constexpr std::size_t kHeldBytes = 256 * 1024;
constexpr std::size_t kVlanTag = 4;

std::atomic<unsigned> nextEventNumber{0};

constexpr int kWriteStampFlags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                                 SOF_TIMESTAMPING_OPT_TSONLY;
// Room asked for the send socket's queue of transmit stamps, and what one
// stamp costs it at most.
constexpr int kWriteStampQueue = 4 * 1024 * 1024;
constexpr int kQueueBytesPerStamp = 1024;

std::uint32_t windowsErrorOf(int error) {
    switch (error) {
        case EPERM:
        case EACCES: return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case EFAULT:
        case EMSGSIZE: return ERROR_INVALID_PARAMETER;
        case ENODEV:
        case ENXIO:
        case ENETDOWN: return ERROR_DEV_NOT_EXIST;
        default: return ERROR_GEN_FAILURE;
    }
}

std::uint32_t loadLittleEndian32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool setIntOption(int socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// The forced size passes the system's limit, which a driver may; the plain
// one is what is left without that privilege.
void setReceiveQueue(int socket, int bytes) {
    if (!setIntOption(socket, SOL_SOCKET, SO_RCVBUFFORCE, bytes)) setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

struct FrameFacts {
    timespec stamp{};
    bool stamped = false;
    std::uint32_t wireLength = 0;
    bool wireLengthKnown = false;
};

FrameFacts factsOf(msghdr& message) {
    FrameFacts facts;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&facts.stamp, CMSG_DATA(part), sizeof facts.stamp);
            facts.stamped = true;
        } else if (part->cmsg_level == SOL_PACKET && part->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata auxiliary;
            std::memcpy(&auxiliary, CMSG_DATA(part), sizeof auxiliary);
            // The length before a filter program cut the frame.
            facts.wireLength = auxiliary.tp_len;
            facts.wireLengthKnown = true;
        }
    }
    return facts;
}

bool isEarlier(const timespec& stamp, const timespec& start) {
    return stamp.tv_sec < start.tv_sec || (stamp.tv_sec == start.tv_sec && stamp.tv_nsec < start.tv_nsec);
}

std::int64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

PacketDevice::PacketDevice(const KernelServices& kernel, int socket, int sendSocket, int interfaceIndex,
                           std::uint32_t mtu)
    : kernel_(kernel), socket_(socket), sendSocket_(sendSocket), interfaceIndex_(interfaceIndex), mtu_(mtu),
      lookahead_(mtu) {}

PacketDevice::~PacketDevice() {
    // The read event holds the socket until its last handle is closed, which
    // may be later: from now on the socket takes no frames and no longer
    // wants promiscuous mode.
    sock_filter nothing = {BPF_RET | BPF_K, 0, 0, 0};
    sock_fprog takeNothing = {1, &nothing};
    ::setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &takeNothing, sizeof takeNothing);
    if (promiscuous_) setPacketFilter(0);
    ::close(sendSocket_);
    ::close(socket_);
    if (KernelEvent* event = event_.load()) {
        if (eventToldHeld_) kernel_.setDataHeld(event, false);
        kernel_.releaseEvent(event);
    }
}

std::uint32_t PacketDevice::open(const KernelServices& kernel, const char* name, PacketDevice** device) {
    // Protocol 0 receives nothing until bind, so no frame of another
    // interface slips in between.
    int socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (socket < 0) return windowsErrorOf(errno);
    bool windows4 = (kernel.getVersion() & 0xFFFF) == 4;
    int interfaceIndex = 0;
    std::uint32_t status = findInterface(name, windows4, socket, &interfaceIndex);
    if (status != ERROR_SUCCESS) {
        ::close(socket);
        return status;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = interfaceIndex;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(socket);
        // The interface went away since it was found.
        return error == ENODEV || error == ENETDOWN ? ERROR_FILE_NOT_FOUND : windowsErrorOf(error);
    }
    setReceiveQueue(socket, kLeastReceiveQueue);
    if (!setIntOption(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1) || !setIntOption(socket, SOL_PACKET, PACKET_AUXDATA, 1)) {
        int error = errno;
        ::close(socket);
        return windowsErrorOf(error);
    }
    // Frames read with their arrival times from the first one on.
    waitUntilArrivalsAreStamped(200);
    // Bound with protocol 0 it takes no frames; it only sends on the interface.
    int sendSocket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll sendAddress{};
    sendAddress.sll_family = AF_PACKET;
    sendAddress.sll_ifindex = interfaceIndex;
    if (sendSocket < 0 || ::bind(sendSocket, reinterpret_cast<const sockaddr*>(&sendAddress), sizeof sendAddress) != 0) {
        int error = errno;
        if (sendSocket >= 0) ::close(sendSocket);
        ::close(socket);
        return error == ENODEV || error == ENETDOWN ? ERROR_FILE_NOT_FOUND : windowsErrorOf(error);
    }
    auto* opened = new (std::nothrow) PacketDevice(kernel, socket, sendSocket, interfaceIndex, 0);
    if (opened == nullptr) {
        ::close(sendSocket);
        ::close(socket);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::uint32_t mtu = 0;
    if (!opened->interfaceMtu(&mtu)) {
        delete opened;
        return ERROR_FILE_NOT_FOUND;
    }
    opened->mtu_ = mtu;
    opened->lookahead_ = mtu;
    opened->prepareWriteStamps();
    *device = opened;
    return ERROR_SUCCESS;
}

std::uint32_t PacketDevice::control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                    std::uint32_t outSize, std::uint32_t* returned) {
    *returned = 0;
    // Needs nothing the other codes change, and may wait: no other control waits for it.
    if (code == IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS) return takeTransmitStamps(in, inSize, out, outSize, returned);
    std::lock_guard<std::mutex> lock(controlMutex_);
    switch (code) {
        case IOCTL_CAPTURE_GET_EVENT_NAME: return answerEventName(out, outSize, returned);
        case IOCTL_CAPTURE_SET_READ_TIMEOUT: return setReadTimeout(in, inSize);
        case IOCTL_CAPTURE_SET_FILTER: return setFilter(in, inSize);
        case IOCTL_CAPTURE_SET_BUFFER_SIZE: return setBufferSize(in, inSize);
        case IOCTL_CAPTURE_SET_OID: return requestOid(true, in, inSize, out, outSize, returned);
        case IOCTL_CAPTURE_QUERY_OID: return requestOid(false, in, inSize, out, outSize, returned);
        default: return ERROR_INVALID_FUNCTION;
    }
}

// The event is made on the first request, under a name that no other event
// has; the test hook can have the name answered without the event.
std::uint32_t PacketDevice::nameEvent() {
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "TARVOPACKET_READ_%u", nextEventNumber.fetch_add(1));
        if (takeEventSkip()) {
            eventName_ = name;
            return ERROR_SUCCESS;
        }
        KernelEvent* event = nullptr;
        std::uint32_t status = kernel_.createDeviceEvent(name, socket_, &event);
        if (status == ERROR_ALREADY_EXISTS) continue;
        if (status != ERROR_SUCCESS) return status;
        eventName_ = name;
        std::lock_guard<std::mutex> lock(readMutex_);
        event_ = event;
        // Frames may have been read ahead before anyone asked for the event.
        eventToldHeld_ = false;
        tellEventWhetherFramesAreHeld();
        return ERROR_SUCCESS;
    }
    return ERROR_ALREADY_EXISTS;
}

std::uint32_t PacketDevice::answerEventName(void* out, std::uint32_t outSize, std::uint32_t* returned) {
    if (eventName_.empty()) {
        try {
            if (std::uint32_t status = nameEvent()) return status;
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    auto* bytes = static_cast<unsigned char*>(out);
    auto length = static_cast<std::uint32_t>(eventName_.size());
    // The count returned is the name's, without its terminator.
    if ((kernel_.getVersion() & 0xFFFF) == 4) {
        if (outSize < length + 1) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(bytes, eventName_.c_str(), length + 1);
        *returned = length;
        return ERROR_SUCCESS;
    }
    if (outSize < 2 * (length + 1)) return ERROR_INSUFFICIENT_BUFFER;
    // The names are ASCII, so each character is one UTF-16 unit.
    for (std::uint32_t i = 0; i <= length; ++i) {
        storeLittleEndian16(bytes + 2 * i, static_cast<unsigned char>(eventName_.c_str()[i]));
    }
    *returned = 2 * length;
    return ERROR_SUCCESS;
}

std::uint32_t PacketDevice::setReadTimeout(const void* in, std::uint32_t inSize) {
    if (in == nullptr || inSize < kValueBytes) return ERROR_INVALID_PARAMETER;
    readTimeout_ = static_cast<std::int32_t>(loadLittleEndian32(in));
    return ERROR_SUCCESS;
}

// A new buffer starts empty: what was queued before the call is dropped, as
// a capture driver's buffer change does. The size is a lower bound.
std::uint32_t PacketDevice::setBufferSize(const void* in, std::uint32_t inSize) {
    if (in == nullptr || inSize < kValueBytes) return ERROR_INVALID_PARAMETER;
    std::uint32_t requested = loadLittleEndian32(in);
    constexpr std::uint32_t largest = INT_MAX / 2;  // the kernel doubles what it is given
    int bytes = requested < static_cast<std::uint32_t>(kLeastReceiveQueue) ? kLeastReceiveQueue
                : requested > largest                                    ? static_cast<int>(largest)
                                                                         : static_cast<int>(requested);
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME, &start);
    setReceiveQueue(socket_, bytes);
    std::lock_guard<std::mutex> lock(readMutex_);
    discardFramesBefore(start);
    return ERROR_SUCCESS;
}

// Frames queued under the previous program are dropped too: from now on the
// caller sees only what the new program passes.
std::uint32_t PacketDevice::setFilter(const void* in, std::uint32_t inSize) {
    std::uint32_t count = inSize / sizeof(FilterInstruction);
    if (in == nullptr || inSize == 0 || inSize % sizeof(FilterInstruction) != 0 || count > BPF_MAXINSNS) {
        return ERROR_INVALID_PARAMETER;
    }
    sock_fprog program{};
    program.len = static_cast<unsigned short>(count);
    // The kernel copies the instructions; it never writes them.
    program.filter = static_cast<sock_filter*>(const_cast<void*>(in));
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME, &start);
    if (::setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        // Refused: the previous program stays in force.
        return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(readMutex_);
    discardFramesBefore(start);
    return ERROR_SUCCESS;
}

// Goes by the kernel's receive stamps, so that frames arriving meanwhile are
// kept and a flood cannot keep it busy. A frame that the kernel did not stamp
// on arrival (it turns time stamps on for the system only a moment after a
// socket asks) is stamped when it is first read, that is now: frames are
// therefore dropped up to a short grace after the start, within a bounded time.
void PacketDevice::discardFramesBefore(const timespec& start) {
    constexpr long kGraceNanos = 2000000;
    timespec until = start;
    until.tv_nsec += kGraceNanos;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    while (nextHeld_ < heldCount_ && isEarlier(held_[nextHeld_].stamp, until)) ++nextHeld_;
    tellEventWhetherFramesAreHeld();
    if (nextHeld_ < heldCount_) return;  // the socket's frames came later still
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (!isEarlier(now, until)) return;
        alignas(cmsghdr) unsigned char control[kControlBytes];
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = ::recvmsg(socket_, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return;
        FrameFacts facts = factsOf(message);
        if (facts.stamped && !isEarlier(facts.stamp, until)) return;
        if (::recv(socket_, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR) return;
    }
}

void PacketDevice::tellEventWhetherFramesAreHeld() {
    bool held = nextHeld_ < heldCount_;
    KernelEvent* event = event_.load();
    if (event == nullptr || held == eventToldHeld_) return;
    kernel_.setDataHeld(event, held);
    eventToldHeld_ = held;
}

// Takes what the socket has, up to a batch, without waiting: one system call
// for many frames under load.
std::uint32_t PacketDevice::fetchFrames() {
    heldCount_ = 0;
    nextHeld_ = 0;
    if (slots_.empty()) {
        std::size_t slotBytes = std::max<std::size_t>(mtu_.load() + kEthernetHeader + kVlanTag, 64);
        std::size_t count = std::clamp<std::size_t>(kHeldBytes / slotBytes, 1, kMostHeldFrames);
        try {
            slots_.resize(count * slotBytes);
            held_.resize(count);
        } catch (const std::bad_alloc&) {
            slots_.clear();
            held_.clear();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        slotBytes_ = slotBytes;
    }
    std::size_t count = held_.size();
    mmsghdr messages[kMostHeldFrames];
    iovec parts[kMostHeldFrames];
    alignas(cmsghdr) unsigned char controls[kMostHeldFrames][kControlBytes];
    for (std::size_t i = 0; i < count; ++i) {
        parts[i] = {slots_.data() + i * slotBytes_, slotBytes_};
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = kControlBytes;
    }
    int got;
    do {
        got = ::recvmmsg(socket_, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SUCCESS : windowsErrorOf(errno);
    for (int i = 0; i < got; ++i) {
        FrameFacts facts = factsOf(messages[i].msg_hdr);
        if (!facts.stamped) ::clock_gettime(CLOCK_REALTIME, &facts.stamp);
        // With MSG_TRUNC the length is the frame's whole length, which may
        // exceed the slot: the slot then holds its start.
        std::uint32_t length = messages[i].msg_len;
        held_[static_cast<std::size_t>(i)] = {facts.stamp, std::min<std::uint32_t>(length, static_cast<std::uint32_t>(slotBytes_)),
                                              facts.wireLengthKnown ? facts.wireLength : length};
    }
    heldCount_ = static_cast<std::size_t>(got);
    return ERROR_SUCCESS;
}

std::uint32_t PacketDevice::requestOid(bool set, const void* in, std::uint32_t inSize, void* out,
                                       std::uint32_t outSize, std::uint32_t* returned) {
    if (in == nullptr || inSize < kOidRequestHeaderBytes) return ERROR_INVALID_PARAMETER;
    const auto* request = static_cast<const unsigned char*>(in);
    std::uint32_t oid = loadLittleEndian32(request);
    std::uint32_t length = loadLittleEndian32(request + 4);
    std::uint64_t blockBytes = static_cast<std::uint64_t>(kOidRequestHeaderBytes) + length;
    if (inSize < blockBytes) return ERROR_INVALID_PARAMETER;
    if (set) {
        std::uint32_t status = setOid(oid, length, request + kOidRequestHeaderBytes);
        if (status != ERROR_SUCCESS) return status;
        // The same block goes back.
        if (out != nullptr && outSize >= blockBytes) {
            if (out != in) std::memmove(out, in, static_cast<std::size_t>(blockBytes));
            *returned = static_cast<std::uint32_t>(blockBytes);
        }
        return ERROR_SUCCESS;
    }
    if (out == nullptr || outSize < blockBytes) return ERROR_INVALID_PARAMETER;
    auto* reply = static_cast<unsigned char*>(out);
    if (out != in) std::memmove(reply, request, kOidRequestHeaderBytes);
    std::uint32_t status = queryOid(oid, length, reply + kOidRequestHeaderBytes);
    if (status != ERROR_SUCCESS) return status;
    *returned = static_cast<std::uint32_t>(blockBytes);
    return ERROR_SUCCESS;
}

std::uint32_t PacketDevice::setOid(std::uint32_t oid, std::uint32_t length, const unsigned char* data) {
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (length != kValueBytes) return ERROR_INVALID_PARAMETER;
            return setPacketFilter(loadLittleEndian32(data));
        case OID_GEN_CURRENT_LOOKAHEAD: {
            if (length != kValueBytes) return ERROR_INVALID_PARAMETER;
            std::uint32_t lookahead = loadLittleEndian32(data);
            std::uint32_t mtu = 0;
            if (!interfaceMtu(&mtu)) return ERROR_DEV_NOT_EXIST;
            if (lookahead > mtu) return ERROR_INVALID_PARAMETER;
            lookahead_ = lookahead;
            return ERROR_SUCCESS;
        }
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_802_3_CURRENT_ADDRESS: return ERROR_NOT_SUPPORTED;  // read-only
        default: return ERROR_NOT_SUPPORTED;
    }
}

std::uint32_t PacketDevice::queryOid(std::uint32_t oid, std::uint32_t length, unsigned char* data) {
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (length < kValueBytes) return ERROR_INVALID_PARAMETER;
            storeLittleEndian32(data, packetFilter_);
            return ERROR_SUCCESS;
        case OID_GEN_MAXIMUM_LOOKAHEAD: {
            if (length < kValueBytes) return ERROR_INVALID_PARAMETER;
            std::uint32_t mtu = 0;
            if (!interfaceMtu(&mtu)) return ERROR_DEV_NOT_EXIST;
            storeLittleEndian32(data, mtu);
            return ERROR_SUCCESS;
        }
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (length < kValueBytes) return ERROR_INVALID_PARAMETER;
            storeLittleEndian32(data, lookahead_);
            return ERROR_SUCCESS;
        case OID_802_3_CURRENT_ADDRESS:
            if (length < kMacBytes) return ERROR_INVALID_PARAMETER;
            return interfaceAddress(data) ? ERROR_SUCCESS : ERROR_DEV_NOT_EXIST;
        default: return ERROR_NOT_SUPPORTED;
    }
}

// Promiscuous mode is a membership of this socket, so it ends when the
// device closes, whatever becomes of the caller.
std::uint32_t PacketDevice::setPacketFilter(std::uint32_t filter) {
    bool wanted = (filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0;
    if (wanted != promiscuous_) {
        packet_mreq membership{};
        membership.mr_ifindex = interfaceIndex_;
        membership.mr_type = PACKET_MR_PROMISC;
        int option = wanted ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
        if (::setsockopt(socket_, SOL_PACKET, option, &membership, sizeof membership) != 0) return windowsErrorOf(errno);
        promiscuous_ = wanted;
    }
    packetFilter_ = filter;
    return ERROR_SUCCESS;
}

// The interface's facts come through the device's own socket, so they are
// those of the namespace it was opened in, whichever thread asks.
bool PacketDevice::interfaceName(char* name) {
    ifreq request{};
    request.ifr_ifindex = interfaceIndex_;
    if (::ioctl(socket_, SIOCGIFNAME, &request) != 0) return false;
    std::memcpy(name, request.ifr_name, IFNAMSIZ);
    return true;
}

bool PacketDevice::interfaceMtu(std::uint32_t* mtu) {
    ifreq request{};
    if (!interfaceName(request.ifr_name) || ::ioctl(socket_, SIOCGIFMTU, &request) != 0 || request.ifr_mtu < 0) {
        return false;
    }
    *mtu = static_cast<std::uint32_t>(request.ifr_mtu);
    mtu_ = *mtu;
    return true;
}

bool PacketDevice::interfaceAddress(unsigned char* address) {
    ifreq request{};
    if (!interfaceName(request.ifr_name) || ::ioctl(socket_, SIOCGIFHWADDR, &request) != 0) return false;
    std::memcpy(address, request.ifr_hwaddr.sa_data, kMacBytes);
    return true;
}

// 0 waits without limit; a negative timeout does not wait.
bool PacketDevice::waitReadable(std::int32_t timeout) {
    if (timeout < 0) return true;
    std::int64_t deadline = monotonicMillis() + timeout;
    for (;;) {
        int millis = -1;
        if (timeout > 0) {
            std::int64_t left = deadline - monotonicMillis();
            millis = left <= 0 ? 0 : static_cast<int>(left);
        }
        pollfd entry{socket_, POLLIN, 0};
        int ready = ::poll(&entry, 1, millis);
        if (ready > 0) return true;
        if (ready == 0 && millis == 0) return false;
        if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
}

std::uint32_t PacketDevice::read(void* buffer, std::uint32_t size, std::uint32_t* returned) {
    *returned = 0;
    if (size < kReadRecordOverhead) return ERROR_INSUFFICIENT_BUFFER;
    std::int32_t timeout = readTimeout_.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(readMutex_);
    if (nextHeld_ == heldCount_) {
        if (timeout >= 0) {
            // Only a device told to wait waits here; the library never tells it to.
            lock.unlock();
            if (!waitReadable(timeout)) return ERROR_SUCCESS;
            lock.lock();
        }
        if (nextHeld_ == heldCount_) {
            std::uint32_t status = fetchFrames();
            tellEventWhetherFramesAreHeld();
            if (status != ERROR_SUCCESS || heldCount_ == 0) return status;
        }
    }
    const HeldFrame& frame = held_[nextHeld_];
    const unsigned char* bytes = slots_.data() + nextHeld_ * slotBytes_;
    ++nextHeld_;

    *returned = assembleReadRecord(static_cast<unsigned char*>(buffer), size, frame.stamp, bytes, frame.length,
                                   frame.wireLength);
    tellEventWhetherFramesAreHeld();
    return ERROR_SUCCESS;
}

// Asks for software transmit stamps on the send socket, keyed per write. A
// frame too long for the link, offered with a key, shows whether the kernel
// takes keys: it reads the key before it looks at the length (EMSGSIZE) and
// refuses one it does not know (EINVAL); nothing is sent either way.
void PacketDevice::prepareWriteStamps() {
    if (!setIntOption(sendSocket_, SOL_SOCKET, SO_TIMESTAMPING, kWriteStampFlags)) return;
    std::vector<unsigned char> tooLong;
    try {
        tooLong.resize(mtu_.load() + kEthernetHeader + kVlanTag + 64);
    } catch (const std::bad_alloc&) {
        return;
    }
    iovec part{tooLong.data(), tooLong.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    TransmitKeyControl key(0);
    key.attach(&message);
    ssize_t result;
    do {
        result = ::sendmsg(sendSocket_, &message, MSG_DONTWAIT);
    } while (result < 0 && errno == EINTR);
    if (result >= 0 || errno != EMSGSIZE) {
        setIntOption(sendSocket_, SOL_SOCKET, SO_TIMESTAMPING, 0);
        return;
    }
    setReceiveQueue(sendSocket_, kWriteStampQueue / 2);
    int room = 0;
    socklen_t length = sizeof room;
    if (::getsockopt(sendSocket_, SOL_SOCKET, SO_RCVBUF, &room, &length) != 0 || room < kQueueBytesPerStamp) return;
    stampRoom_ = static_cast<std::uint32_t>(room / kQueueBytesPerStamp);
    writeStampsKeyed_ = true;
}

std::uint32_t PacketDevice::takeTransmitStamps(const void* in, std::uint32_t inSize, void* out,
                                               std::uint32_t outSize, std::uint32_t* returned) {
    if (!writeStampsKeyed_) return ERROR_NOT_SUPPORTED;
    if (out == nullptr || outSize < kTransmitStampsHeaderBytes) return ERROR_INSUFFICIENT_BUFFER;
    std::uint32_t waitMicros = 0;
    if (in != nullptr && inSize >= kValueBytes) {
        waitMicros = std::min(loadLittleEndian32(in), kMostTransmitStampWaitMicros);
    }
    auto* reply = static_cast<unsigned char*>(out);
    const std::uint32_t fit = transmitRecordsThatFit(outSize);
    std::uint32_t count = 0;
    bool waited = false;
    constexpr std::uint32_t kAtOnce = 64;
    while (count < fit) {
        // Many at a time: one call takes what would cost a call each.
        const std::uint32_t wanted = std::min(fit - count, kAtOnce);
        alignas(cmsghdr) unsigned char control[kAtOnce][256];
        mmsghdr messages[kAtOnce];
        std::memset(messages, 0, sizeof messages[0] * wanted);
        for (std::uint32_t i = 0; i < wanted; ++i) {
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int result = ::recvmmsg(sendSocket_, messages, wanted, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) {
            if (count > 0 || waited || waitMicros == 0) break;
            // Nothing queued yet: wait once, as long as asked, for the first.
            waited = true;
            pollfd entry{sendSocket_, 0, 0};
            timespec wait{static_cast<time_t>(waitMicros / 1000000), static_cast<long>(waitMicros % 1000000) * 1000};
            if (::ppoll(&entry, 1, &wait, nullptr) <= 0) break;
            continue;
        }
        for (int i = 0; i < result; ++i) {
            KernelTransmitStamp stamp;
            if (transmitStampOfControl(control[i], messages[i].msg_hdr.msg_controllen, SOL_PACKET, PACKET_TX_TIMESTAMP,
                                       &stamp)) {
                storeTransmitStampRecord(reply, count, stamp.key, static_cast<std::uint64_t>(stamp.wallNanos));
                ++count;
            }
        }
        if (static_cast<std::uint32_t>(result) < wanted) break;
    }
    storeTransmitStampsHeader(reply, writes_.load(), count, stampRoom_);
    *returned = kTransmitStampsHeaderBytes + count * kTransmitStampRecordBytes;
    return ERROR_SUCCESS;
}

std::uint32_t PacketDevice::write(const void* frame, std::uint32_t size, std::uint32_t* written) {
    // Every write call has its number, refused ones too: the caller counts them so.
    const std::uint32_t key = writes_.fetch_add(1, std::memory_order_relaxed);
    *written = 0;
    if (size < kEthernetHeader) return ERROR_INVALID_PARAMETER;
    // The MTU may have grown since it was last seen; look again before refusing.
    std::uint32_t mtu = mtu_.load(std::memory_order_relaxed);
    if (size - kEthernetHeader > mtu && (!interfaceMtu(&mtu) || size - kEthernetHeader > mtu)) {
        return ERROR_INVALID_PARAMETER;
    }
    ssize_t sent;
    if (writeStampsKeyed_) {
        iovec part{const_cast<void*>(frame), size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        TransmitKeyControl stampKey(key);
        stampKey.attach(&message);
        do {
            sent = ::sendmsg(sendSocket_, &message, 0);
        } while (sent < 0 && errno == EINTR);
    } else {
        do {
            sent = ::send(sendSocket_, frame, size, 0);
        } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0) return windowsErrorOf(errno);
    *written = static_cast<std::uint32_t>(sent);
    return ERROR_SUCCESS;
}

}  // namespace tarvonio::driver
