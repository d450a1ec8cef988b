#pragma once
// How the kernel stand-in and a kernel driver meet. A driver is a shared
// object with one exported function, DriverEntry: the kernel hands it a table
// of the kernel services it may use and gets its dispatch table back. The
// driver links against nothing of the library; whatever it needs of the
// kernel it finds in the services table. Status results are Windows error
// codes (kernel.h), ERROR_SUCCESS when the call succeeded.
#include <cstdint>

namespace tarvonio {

constexpr std::uint32_t kKernelDriverAbi = 1;

struct KernelEvent;   // a reference to an event of the kernel's namespace, held by the driver
struct DriverDevice;  // one open device, the driver's own

struct KernelServices {
    std::uint32_t abi;  // kKernelDriverAbi
    // GetVersion's value.
    std::uint32_t (*getVersion)();
    // Makes a named manual-reset event, not signalled, that also reads as
    // signalled while `descriptor` is readable (the kernel keeps a duplicate
    // of it). ERROR_ALREADY_EXISTS when the name is taken. The event lives at
    // least until the driver releases it.
    std::uint32_t (*createDeviceEvent)(const char* name, int descriptor, KernelEvent** event);
    void (*setEvent)(KernelEvent* event);
    // Whether the driver holds data of its own for the event's device, beyond
    // what the descriptor shows (frames it has read ahead). While it does,
    // the event reads as signalled, and a wait on it needs no system call.
    void (*setDataHeld)(KernelEvent* event, bool held);
    void (*releaseEvent)(KernelEvent* event);
};

struct DriverDispatch {
    std::uint32_t abi;  // kKernelDriverAbi
    // Opens the device of a name (the part of the path after \\.\ and
    // Global\). ERROR_FILE_NOT_FOUND when the driver has no such device.
    std::uint32_t (*openDevice)(const char* name, DriverDevice** device);
    void (*closeDevice)(DriverDevice* device);
    std::uint32_t (*deviceControl)(DriverDevice* device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                   void* out, std::uint32_t outSize, std::uint32_t* returned);
    std::uint32_t (*read)(DriverDevice* device, void* buffer, std::uint32_t size, std::uint32_t* returned);
    std::uint32_t (*write)(DriverDevice* device, const void* buffer, std::uint32_t size, std::uint32_t* written);
    // Called once the driver is stopped and its last device closed.
    void (*unload)();
};

using DriverEntryFunction = std::uint32_t (*)(const KernelServices* kernel, const DriverDispatch** dispatch);
constexpr const char* kDriverEntrySymbol = "DriverEntry";

}  // namespace tarvonio
