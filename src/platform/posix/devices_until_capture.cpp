// Placeholder loader until the capture driver arrives: it only checks that the
// image exists and is an ELF file, and remembers which services are loaded.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "devices.h"

namespace tarvonio {

namespace {

std::mutex& loadedMutexInstance() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<std::string>& loadedInstance() {
    static auto* loaded = new std::set<std::string>;
    return *loaded;
}

}  // namespace

DWORD loadKernelDriver(const char* serviceName, const char* imagePath) {
    std::FILE* image = std::fopen(imagePath, "rb");
    if (image == nullptr) return ERROR_FILE_NOT_FOUND;
    char magic[4] = {};
    bool elf = std::fread(magic, 1, sizeof magic, image) == sizeof magic && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    std::fclose(image);
    if (!elf) return ERROR_BAD_EXE_FORMAT;
    std::lock_guard<std::mutex> lock(loadedMutexInstance());
    return loadedInstance().insert(serviceName).second ? ERROR_SUCCESS : ERROR_SERVICE_ALREADY_RUNNING;
}

DWORD unloadKernelDriver(const char* serviceName) {
    std::lock_guard<std::mutex> lock(loadedMutexInstance());
    return loadedInstance().erase(serviceName) == 1 ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
}

bool kernelDriverLoaded(const char* serviceName) {
    std::lock_guard<std::mutex> lock(loadedMutexInstance());
    return loadedInstance().count(serviceName) == 1;
}

}  // namespace tarvonio
