// Device files of the loaded kernel drivers: CreateFileA, DeviceIoControl,
// ReadFile and WriteFile on a device reach the driver that serves it.
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

#include "kernel_drivers.h"
#include "kernel_objects.h"
#include "services.h"

namespace tarvonio {

namespace {

// One successful open of a driver's device, held behind a handle. It pairs openDevice with exactly
// one closeDevice and remembers the access asked for, which ReadFile and WriteFile test.
class DeviceFile final : public KernelObject {
public:
    DeviceFile(std::shared_ptr<LoadedKernelDriver> driver, DriverDevice* device, DWORD access)
        : driver_(std::move(driver)), device_(device), access_(access) {}
    // Runs when the last shared_ptr goes, so a call still using the device on another thread
    // delays the close. driver_ is released after this body and is thus still valid here.
    ~DeviceFile() override { driver_->dispatch().closeDevice(device_); }

    const DriverDispatch& dispatch() const { return driver_->dispatch(); }
    DriverDevice* device() const { return device_; }
    // Just the generic bits count: a handle opened with access 0 can neither read nor write, yet
    // DeviceIoControl accepts it.
    bool mayRead() const { return (access_ & (GENERIC_READ | GENERIC_ALL)) != 0; }
    bool mayWrite() const { return (access_ & (GENERIC_WRITE | GENERIC_ALL)) != 0; }

private:
    std::shared_ptr<LoadedKernelDriver> driver_;
    DriverDevice* device_;
    DWORD access_;
};

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A text shorter than the prefix fails at its terminating zero, so nothing beyond it is read.
bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (lowerCase(*text) != lowerCase(*prefix)) return false;
    }
    return true;
}

// The device name that a path names, or null when it names no device.
const char* deviceNameOf(const char* path) {
    if (std::strncmp(path, "\\\\.\\", 4) != 0) return nullptr;
    const char* name = path + 4;
    if (startsWithNoCase(name, "Global\\")) name += 7;
    return *name == '\0' ? nullptr : name;
}

std::shared_ptr<DeviceFile> deviceOfHandle(HANDLE handle) {
    // Each write of a frame asks: a type compare costs less than a dynamic cast.
    std::shared_ptr<KernelObject> object = objectOfHandle(handle);
    // The null test must come before the dereference. DeviceFile is final, so an exact type match
    // misses no subclass and makes the static cast below valid.
    if (object == nullptr || typeid(*object) != typeid(DeviceFile)) return nullptr;
    return std::static_pointer_cast<DeviceFile>(object);
}

BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Success leaves the thread's last error as it was.
BOOL finish(DWORD status) { return status == ERROR_SUCCESS ? TRUE : failWith(status); }

}  // namespace

// Offers the device name to one driver after another until one knows it. The unnamed parameters
// (sharing, security, creation mode, template) have no effect.
HANDLE CreateFileA(LPCSTR path, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD flagsAndAttributes,
                   HANDLE) {
    if (path == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const char* name = deviceNameOf(path);
    std::vector<std::shared_ptr<LoadedKernelDriver>> drivers;
    // A path that names no device leaves the list empty and ends in ERROR_FILE_NOT_FOUND below,
    // without consulting the drivers.
    if (name != nullptr) {
        followRecordedKernelDrivers();
        drivers = loadedKernelDrivers();
    }
    for (const auto& driver : drivers) {
        DriverDevice* device = nullptr;
        DWORD status = driver->dispatch().openDevice(name, &device);
        // This status means the name is not this driver's, so the next is asked. Any other error
        // ends the search, as the driver knows the device but refuses it.
        if (status == ERROR_FILE_NOT_FOUND) continue;
        if (status != ERROR_SUCCESS) {
            SetLastError(status);
            return INVALID_HANDLE_VALUE;
        }
        std::shared_ptr<DeviceFile> file;
        try {
            file = std::make_shared<DeviceFile>(driver, device, desiredAccess);
        } catch (const std::bad_alloc&) {
            // No DeviceFile exists yet to close the device in its destructor, so it is closed by
            // hand; otherwise it would stay open.
            driver->dispatch().closeDevice(device);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = openHandle(std::move(file));
        // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null, so a null from openHandle
        // is translated.
        return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // This local reference keeps the device open until the driver returns, even if the handle is
    // closed meanwhile.
    std::shared_ptr<DeviceFile> file = deviceOfHandle(handle);
    if (file == nullptr) return failWith(ERROR_INVALID_HANDLE);
    // Calls are synchronous, so an OVERLAPPED is refused and the count pointer is required. A null
    // buffer passes if its size is 0.
    if (overlapped != nullptr || bytesReturned == nullptr || (inBuffer == nullptr && inSize > 0) ||
        (outBuffer == nullptr && outSize > 0)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    *bytesReturned = 0;
    return finish(file->dispatch().deviceControl(file->device(), controlCode, inBuffer, inSize, outBuffer, outSize,
                                                 bytesReturned));
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceFile> file = deviceOfHandle(handle);
    if (file == nullptr) return failWith(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || bytesRead == nullptr || (buffer == nullptr && bytesToRead > 0)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    *bytesRead = 0;
    // Tested after the count is zeroed, so a refused read still reports 0 bytes.
    if (!file->mayRead()) return failWith(ERROR_ACCESS_DENIED);
    return finish(file->dispatch().read(file->device(), buffer, bytesToRead, bytesRead));
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceFile> file = deviceOfHandle(handle);
    if (file == nullptr) return failWith(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || bytesWritten == nullptr || (buffer == nullptr && bytesToWrite > 0)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    *bytesWritten = 0;
    if (!file->mayWrite()) return failWith(ERROR_ACCESS_DENIED);
    // The driver's status alone decides the result; a count below bytesToWrite is not turned into
    // an error, so callers must compare it themselves.
    return finish(file->dispatch().write(file->device(), buffer, bytesToWrite, bytesWritten));
}

}  // namespace tarvonio
