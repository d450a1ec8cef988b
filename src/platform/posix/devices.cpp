// Kernel drivers and their device files: CreateFileA, DeviceIoControl,
// ReadFile and WriteFile on a device reach the driver that serves it.
#include "devices.h"
#include "services.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kernel_driver.h"
#include "kernel_objects.h"
#include "test_hooks.h"

namespace tarvonio {

// What the driver holds for an event it made: the kernel's own reference.
struct KernelEvent {
    std::shared_ptr<KernelObject> event;
};

namespace {

// A loaded driver image. Open devices hold it too, so a stopped driver's
// code stays mapped until its last device is closed.
struct LoadedDriver {
    std::string serviceName;
    void* image = nullptr;
    const DriverDispatch* dispatch = nullptr;

    LoadedDriver(std::string name, void* loadedImage, const DriverDispatch* table)
        : serviceName(std::move(name)), image(loadedImage), dispatch(table) {}
    ~LoadedDriver() {
        dispatch->unload();
        ::dlclose(image);
    }
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;
};

// Never destroyed, like the handle table: devices may be closed while the
// process exits.
struct DriverRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<LoadedDriver>> loaded;  // in load order, which is the order devices are looked up
};

DriverRegistry& driverRegistry() {
    static auto* registry = new DriverRegistry;
    return *registry;
}

class DeviceFile final : public KernelObject {
public:
    DeviceFile(std::shared_ptr<LoadedDriver> driver, DriverDevice* device, DWORD access)
        : driver_(std::move(driver)), device_(device), access_(access) {}
    ~DeviceFile() override { driver_->dispatch->closeDevice(device_); }

    const DriverDispatch& dispatch() const { return *driver_->dispatch; }
    DriverDevice* device() const { return device_; }
    bool mayRead() const { return (access_ & (GENERIC_READ | GENERIC_ALL)) != 0; }
    bool mayWrite() const { return (access_ & (GENERIC_WRITE | GENERIC_ALL)) != 0; }

private:
    std::shared_ptr<LoadedDriver> driver_;
    DriverDevice* device_;
    DWORD access_;
};

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNameNoCase(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (lowerCase(a[i]) != lowerCase(b[i])) return false;
    }
    return true;
}

bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (lowerCase(*text) != lowerCase(*prefix)) return false;
    }
    return true;
}

// Under the registry lock.
std::vector<std::shared_ptr<LoadedDriver>>::iterator findDriver(const char* serviceName) {
    auto& loaded = driverRegistry().loaded;
    for (auto driver = loaded.begin(); driver != loaded.end(); ++driver) {
        if (sameNameNoCase((*driver)->serviceName, serviceName)) return driver;
    }
    return loaded.end();
}

// The device name that a path names, or null when it names no device.
const char* deviceNameOf(const char* path) {
    if (std::strncmp(path, "\\\\.\\", 4) != 0) return nullptr;
    const char* name = path + 4;
    if (startsWithNoCase(name, "Global\\")) name += 7;
    return *name == '\0' ? nullptr : name;
}

std::shared_ptr<DeviceFile> deviceOfHandle(HANDLE handle) {
    return std::dynamic_pointer_cast<DeviceFile>(objectOfHandle(handle));
}

BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL finish(DWORD status) { return status == ERROR_SUCCESS ? TRUE : failWith(status); }

// ---------------------------------------------------------------- services

std::uint32_t kernelGetVersion() { return GetVersion(); }

std::uint32_t kernelCreateDeviceEvent(const char* name, int descriptor, KernelEvent** event) {
    std::shared_ptr<KernelObject> made;
    DWORD status = createDeviceEvent(name, descriptor, &made);
    if (status != ERROR_SUCCESS) return status;
    *event = new (std::nothrow) KernelEvent{std::move(made)};
    return *event == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
}

void kernelSetEvent(KernelEvent* event) { signalEvent(*event->event); }

void kernelSetDataHeld(KernelEvent* event, bool held) { setEventDataHeld(*event->event, held); }

void kernelReleaseEvent(KernelEvent* event) { delete event; }

const KernelServices kernelServices = {
    kKernelDriverAbi, kernelGetVersion, kernelCreateDeviceEvent, kernelSetEvent, kernelSetDataHeld, kernelReleaseEvent,
};

bool complete(const DriverDispatch* dispatch) {
    return dispatch != nullptr && dispatch->abi == kKernelDriverAbi && dispatch->openDevice != nullptr &&
           dispatch->closeDevice != nullptr && dispatch->deviceControl != nullptr && dispatch->read != nullptr &&
           dispatch->write != nullptr && dispatch->unload != nullptr;
}

}  // namespace

DWORD loadKernelDriver(const char* serviceName, const char* imagePath) {
    if (serviceName == nullptr || imagePath == nullptr) return ERROR_INVALID_PARAMETER;
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (findDriver(serviceName) != registry.loaded.end()) return ERROR_SERVICE_ALREADY_RUNNING;
    struct ::stat status;
    if (::stat(imagePath, &status) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    // A bare file name would send dlopen searching the library path.
    std::string path = std::strchr(imagePath, '/') == nullptr ? std::string("./") + imagePath : imagePath;
    void* image = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) return ERROR_BAD_EXE_FORMAT;
    auto entry = reinterpret_cast<DriverEntryFunction>(::dlsym(image, kDriverEntrySymbol));
    if (entry == nullptr) {
        ::dlclose(image);
        return ERROR_BAD_EXE_FORMAT;
    }
    const DriverDispatch* dispatch = nullptr;
    DWORD started = entry(&kernelServices, &dispatch);
    if (started != ERROR_SUCCESS || !complete(dispatch)) {
        if (started == ERROR_SUCCESS && dispatch != nullptr && dispatch->unload != nullptr) dispatch->unload();
        ::dlclose(image);
        return started != ERROR_SUCCESS ? started : ERROR_BAD_EXE_FORMAT;
    }
    try {
        registry.loaded.push_back(std::make_shared<LoadedDriver>(serviceName, image, dispatch));
    } catch (const std::bad_alloc&) {
        dispatch->unload();
        ::dlclose(image);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

DWORD unloadKernelDriver(const char* serviceName) {
    if (serviceName == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<LoadedDriver> unloaded;
    {
        DriverRegistry& registry = driverRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto driver = findDriver(serviceName);
        if (driver == registry.loaded.end()) return ERROR_SERVICE_NOT_ACTIVE;
        unloaded = std::move(*driver);
        registry.loaded.erase(driver);
    }
    // Unloads now unless devices are still open.
    unloaded.reset();
    return ERROR_SUCCESS;
}

bool kernelDriverLoaded(const char* serviceName) {
    if (serviceName == nullptr) return false;
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return findDriver(serviceName) != registry.loaded.end();
}

void* kernelDriverSymbol(const char* serviceName, const char* symbol) {
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto driver = findDriver(serviceName);
    return driver == registry.loaded.end() ? nullptr : ::dlsym((*driver)->image, symbol);
}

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
    std::vector<std::shared_ptr<LoadedDriver>> drivers;
    if (name != nullptr) followRecordedKernelDrivers();
    if (name != nullptr) {
        std::lock_guard<std::mutex> lock(driverRegistry().mutex);
        drivers = driverRegistry().loaded;
    }
    for (const auto& driver : drivers) {
        DriverDevice* device = nullptr;
        DWORD status = driver->dispatch->openDevice(name, &device);
        if (status == ERROR_FILE_NOT_FOUND) continue;
        if (status != ERROR_SUCCESS) {
            SetLastError(status);
            return INVALID_HANDLE_VALUE;
        }
        std::shared_ptr<DeviceFile> file;
        try {
            file = std::make_shared<DeviceFile>(driver, device, desiredAccess);
        } catch (const std::bad_alloc&) {
            driver->dispatch->closeDevice(device);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = openHandle(std::move(file));
        return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceFile> file = deviceOfHandle(handle);
    if (file == nullptr) return failWith(ERROR_INVALID_HANDLE);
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
    return finish(file->dispatch().write(file->device(), buffer, bytesToWrite, bytesWritten));
}

}  // namespace tarvonio
