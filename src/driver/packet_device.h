#pragma once
// One open device of the capture driver: a packet socket bound to one
// interface, receiving every protocol, with a receive queue of at least
// 4 MiB, kernel receive stamps and the frames' wire lengths. Reads take
// frames from the socket in batches and hand them out one per read.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/kernel_driver.h"

namespace tarvonio::driver {

class PacketDevice {
public:
    static std::uint32_t open(const KernelServices& kernel, const char* name, PacketDevice** device);
    ~PacketDevice();
    PacketDevice(const PacketDevice&) = delete;
    PacketDevice& operator=(const PacketDevice&) = delete;

    std::uint32_t control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned);
    // One read record: header, frame, two zero bytes.
    std::uint32_t read(void* buffer, std::uint32_t size, std::uint32_t* returned);
    // One whole Ethernet frame.
    std::uint32_t write(const void* frame, std::uint32_t size, std::uint32_t* written);

private:
    PacketDevice(const KernelServices& kernel, int socket, int sendSocket, int interfaceIndex, std::uint32_t mtu);

    std::uint32_t answerEventName(void* out, std::uint32_t outSize, std::uint32_t* returned);
    std::uint32_t nameEvent();
    std::uint32_t setReadTimeout(const void* in, std::uint32_t inSize);
    std::uint32_t setBufferSize(const void* in, std::uint32_t inSize);
    std::uint32_t setFilter(const void* in, std::uint32_t inSize);
    std::uint32_t requestOid(bool set, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                             std::uint32_t* returned);
    std::uint32_t setOid(std::uint32_t oid, std::uint32_t length, const unsigned char* data);
    std::uint32_t queryOid(std::uint32_t oid, std::uint32_t length, unsigned char* data);
    std::uint32_t setPacketFilter(std::uint32_t filter);
    void prepareWriteStamps();
    std::uint32_t takeTransmitStamps(const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                                     std::uint32_t* returned);
    bool waitReadable(std::int32_t timeout);
    // Under readMutex_.
    std::uint32_t fetchFrames();
    void discardFramesBefore(const timespec& start);
    void tellEventWhetherFramesAreHeld();
    bool interfaceName(char* name);
    bool interfaceMtu(std::uint32_t* mtu);
    bool interfaceAddress(unsigned char* address);

    const KernelServices& kernel_;
    const int socket_;
    // Writes go out through a socket of their own, so that the capture socket
    // sees them as it sees every frame this host sends on the interface.
    const int sendSocket_;
    const int interfaceIndex_;
    std::atomic<std::int32_t> readTimeout_{-1};
    std::atomic<std::uint32_t> mtu_;  // as last seen; writes check against it
    // Each write's transmit stamp is keyed with its number among the device's
    // write calls, where the kernel takes keys per send; stampRoom_ is how
    // many stamps the send socket's queue holds. Set at open, read only after.
    std::atomic<std::uint32_t> writes_{0};
    bool writeStampsKeyed_ = false;
    std::uint32_t stampRoom_ = 0;

    // Frames fetched from the socket and not yet read, in slots of the
    // interface's largest frame; made at the first read.
    struct HeldFrame {
        timespec stamp;
        std::uint32_t length;      // in its slot
        std::uint32_t wireLength;  // as it was on the wire
    };
    std::mutex readMutex_;
    std::vector<unsigned char> slots_;
    std::vector<HeldFrame> held_;
    std::size_t slotBytes_ = 0;
    std::size_t heldCount_ = 0;
    std::size_t nextHeld_ = 0;
    bool eventToldHeld_ = false;

    // Control calls may come from any thread; reads and writes need none of this.
    std::mutex controlMutex_;
    std::uint32_t packetFilter_ = 0;
    bool promiscuous_ = false;
    std::uint32_t lookahead_;
    std::string eventName_;
    std::atomic<KernelEvent*> event_{nullptr};
};

// The driver test hook: how many further event names are answered without
// making their event.
bool takeEventSkip();

}  // namespace tarvonio::driver
