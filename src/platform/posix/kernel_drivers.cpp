// Kernel drivers loaded into this process: their images, the kernel services
// they are handed, and which file each image came from.
#include "kernel_drivers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "kernel_objects.h"
#include "test_hooks.h"
#include "unique_fd.h"

namespace tarvonio {

// What the driver holds for an event it made: the kernel's own reference.
struct KernelEvent {
    std::shared_ptr<KernelObject> event;
};

namespace {

// An image that loaded drivers hold, and the file it was loaded from.
struct LiveImage {
    dev_t device;
    ino_t inode;
    unsigned holders;
};

// Never destroyed, like the handle table: devices may be closed while the
// process exits.
struct DriverRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<LoadedKernelDriver>> loaded;  // in load order
    std::map<void*, LiveImage> images;
    // Descriptor numbers once given to dlopen as /proc/self/fd/N. The loader
    // knows an object by that name for as long as it keeps the object, which
    // may be for good, whatever the number names now.
    std::set<int> namesUsed;
};

DriverRegistry& driverRegistry() {
    static auto* registry = new DriverRegistry;
    return *registry;
}

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNameNoCase(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (lowerCase(a[i]) != lowerCase(b[i])) return false;
    }
    return true;
}

// Under the registry lock.
std::vector<std::shared_ptr<LoadedKernelDriver>>::iterator findDriver(const char* serviceName) {
    auto& loaded = driverRegistry().loaded;
    for (auto driver = loaded.begin(); driver != loaded.end(); ++driver) {
        if (sameNameNoCase((*driver)->serviceName(), serviceName)) return driver;
    }
    return loaded.end();
}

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

// dlopen of the open file under a name the loader has never seen in this
// process: it matches loaded objects by name before it compares files, and
// would hand back whatever image a reused descriptor number once named.
// Under the registry lock.
void* openImage(DriverRegistry& registry, int image) {
    std::vector<UniqueFd> skipped;
    UniqueFd named;
    try {
        for (;;) {
            named = UniqueFd(::fcntl(image, F_DUPFD_CLOEXEC, 0));
            if (named.get() < 0) return nullptr;
            if (registry.namesUsed.count(named.get()) == 0) break;
            skipped.push_back(std::move(named));  // held, so that the next duplicate gets another number
        }
        registry.namesUsed.insert(named.get());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::string name = "/proc/self/fd/" + std::to_string(named.get());
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Lets go of one holder's image: the driver is told to unload when no loaded
// driver holds the image any more. All under the registry lock: a start of
// the same file meanwhile would get this very image back from the loader and
// enter it, and an unload after that entry would undo the new start.
void releaseImage(void* image, const DriverDispatch* dispatch) {
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto live = registry.images.find(image);
    if (live != registry.images.end() && --live->second.holders == 0) {
        registry.images.erase(live);
        dispatch->unload();
    }
    ::dlclose(image);
}

}  // namespace

LoadedKernelDriver::LoadedKernelDriver(std::string serviceName, void* image, const DriverDispatch* dispatch)
    : serviceName_(std::move(serviceName)), image_(image), dispatch_(dispatch) {}

LoadedKernelDriver::~LoadedKernelDriver() { releaseImage(image_, dispatch_); }

DWORD loadKernelDriverImage(const char* serviceName, int image) {
    if (serviceName == nullptr || image < 0) return ERROR_INVALID_PARAMETER;
    struct ::stat file {};
    if (::fstat(image, &file) != 0) return ERROR_FILE_NOT_FOUND;
    DriverRegistry& registry = driverRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    if (findDriver(serviceName) != registry.loaded.end()) return ERROR_SERVICE_ALREADY_RUNNING;
    void* handle = openImage(registry, image);
    if (handle == nullptr) return ERROR_BAD_EXE_FORMAT;
    auto live = registry.images.find(handle);
    bool shared = live != registry.images.end();
    if (shared && (live->second.device != file.st_dev || live->second.inode != file.st_ino)) {
        ::dlclose(handle);
        return ERROR_ACCESS_DENIED;
    }
    auto entry = reinterpret_cast<DriverEntryFunction>(::dlsym(handle, kDriverEntrySymbol));
    if (entry == nullptr) {
        ::dlclose(handle);
        return ERROR_BAD_EXE_FORMAT;
    }
    const DriverDispatch* dispatch = nullptr;
    DWORD started = entry(&kernelServices, &dispatch);
    if (started != ERROR_SUCCESS || !complete(dispatch)) {
        bool entered = started == ERROR_SUCCESS && dispatch != nullptr && dispatch->unload != nullptr;
        if (entered && !shared) dispatch->unload();
        ::dlclose(handle);
        return started != ERROR_SUCCESS ? started : ERROR_BAD_EXE_FORMAT;
    }
    try {
        registry.loaded.reserve(registry.loaded.size() + 1);
        registry.images.emplace(handle, LiveImage{file.st_dev, file.st_ino, 0}).first->second.holders++;
    } catch (const std::bad_alloc&) {
        if (!shared) dispatch->unload();
        ::dlclose(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::shared_ptr<LoadedKernelDriver> made;
    try {
        made = std::make_shared<LoadedKernelDriver>(serviceName, handle, dispatch);
    } catch (const std::bad_alloc&) {
        lock.unlock();
        releaseImage(handle, dispatch);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    registry.loaded.push_back(std::move(made));  // room reserved above
    return ERROR_SUCCESS;
}

DWORD loadKernelDriver(const char* serviceName, const char* imagePath) {
    if (serviceName == nullptr || imagePath == nullptr) return ERROR_INVALID_PARAMETER;
    if (kernelDriverLoaded(serviceName)) return ERROR_SERVICE_ALREADY_RUNNING;
    UniqueFd file(::open(imagePath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return loadKernelDriverImage(serviceName, file.get());
}

DWORD unloadKernelDriver(const char* serviceName) {
    if (serviceName == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<LoadedKernelDriver> unloaded;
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

std::vector<std::shared_ptr<LoadedKernelDriver>> loadedKernelDrivers() {
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.loaded;
}

void* kernelDriverSymbol(const char* serviceName, const char* symbol) {
    DriverRegistry& registry = driverRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto driver = findDriver(serviceName);
    return driver == registry.loaded.end() ? nullptr : ::dlsym((*driver)->image(), symbol);
}

}  // namespace tarvonio
