// A driver image for tests of the kernel stand-in's loader: it serves no
// device, its unload takes 300 ms, and it tells whether its last entry is
// still in force and whether an unload has begun.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/posix/kernel_driver.h"

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidFunction = 1;

std::atomic<int> entered{0};
std::atomic<int> unloading{0};

std::uint32_t openDevice(const char*, tarvonio::DriverDevice**) { return kFileNotFound; }
void closeDevice(tarvonio::DriverDevice*) {}
std::uint32_t deviceControl(tarvonio::DriverDevice*, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                            std::uint32_t*) {
    return kInvalidFunction;
}
std::uint32_t read(tarvonio::DriverDevice*, void*, std::uint32_t, std::uint32_t*) { return kInvalidFunction; }
std::uint32_t write(tarvonio::DriverDevice*, const void*, std::uint32_t, std::uint32_t*) { return kInvalidFunction; }

void unload() {
    unloading.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    entered.store(0);
}

const tarvonio::DriverDispatch dispatch = {tarvonio::kKernelDriverAbi, openDevice, closeDevice, deviceControl, read,
                                           write, unload};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t DriverEntry(const tarvonio::KernelServices* services,
                                                                            const tarvonio::DriverDispatch** table) {
    if (services == nullptr || table == nullptr || services->abi != tarvonio::kKernelDriverAbi) return 11;
    entered.store(1);
    *table = &dispatch;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int slowDriverEntered() { return entered.load(); }

extern "C" __attribute__((visibility("default"))) int slowDriverUnloading() { return unloading.load(); }
