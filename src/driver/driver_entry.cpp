// The capture driver's entry: the kernel hands over its services and gets the
// dispatch table of the driver's devices back.
#include <atomic>

#include "packet_device.h"
#include "platform/posix/kernel.h"

namespace tarvonio::driver {

namespace {

// Set at entry. A reloaded image is entered again with the same table.
const KernelServices* kernel = nullptr;

std::atomic<unsigned> eventsToSkip{0};

PacketDevice* packetDevice(DriverDevice* device) { return reinterpret_cast<PacketDevice*>(device); }

std::uint32_t openDevice(const char* name, DriverDevice** device) {
    PacketDevice* opened = nullptr;
    std::uint32_t status = PacketDevice::open(*kernel, name, &opened);
    if (status == ERROR_SUCCESS) *device = reinterpret_cast<DriverDevice*>(opened);
    return status;
}

void closeDevice(DriverDevice* device) { delete packetDevice(device); }

std::uint32_t deviceControl(DriverDevice* device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) {
    return packetDevice(device)->control(code, in, inSize, out, outSize, returned);
}

std::uint32_t read(DriverDevice* device, void* buffer, std::uint32_t size, std::uint32_t* returned) {
    return packetDevice(device)->read(buffer, size, returned);
}

std::uint32_t write(DriverDevice* device, const void* buffer, std::uint32_t size, std::uint32_t* written) {
    return packetDevice(device)->write(buffer, size, written);
}

// Devices hold nothing of the driver's that outlives them.
void unload() {}

const DriverDispatch dispatch = {kKernelDriverAbi, openDevice, closeDevice, deviceControl, read, write, unload};

}  // namespace

bool takeEventSkip() {
    unsigned left = eventsToSkip.load();
    while (left > 0) {
        if (eventsToSkip.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

}  // namespace tarvonio::driver

extern "C" __attribute__((visibility("default"))) std::uint32_t DriverEntry(
    const tarvonio::KernelServices* services, const tarvonio::DriverDispatch** dispatch) {
    if (services == nullptr || dispatch == nullptr || services->abi != tarvonio::kKernelDriverAbi) {
        return tarvonio::ERROR_BAD_EXE_FORMAT;
    }
    tarvonio::driver::kernel = services;
    *dispatch = &tarvonio::driver::dispatch;
    return tarvonio::ERROR_SUCCESS;
}

// Test hook: the next `count` event-name requests answer a name whose event
// the driver does not make, as a driver that failed to make it would.
extern "C" __attribute__((visibility("default"))) void tarvopacketAnswerWithoutEvent(unsigned count) {
    tarvonio::driver::eventsToSkip.store(count);
}
