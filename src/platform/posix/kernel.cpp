#include "kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>

#include "test_hooks.h"

namespace tarvonio {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Windows hands out the block's address as the handle of fixed memory and an
// opaque handle for moveable memory; both kinds keep this header in front.
struct GlobalBlock {
    UINT flags;
    SIZE_T bytes;
    unsigned lockCount;
    alignas(std::max_align_t) unsigned char data[1];
};

// Never destroyed: static objects of the library may still free global
// memory while the process exits.
std::mutex& heapMutexInstance() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<const GlobalBlock*>& liveBlocksInstance() {
    static auto* blocks = new std::set<const GlobalBlock*>;
    return *blocks;
}
unsigned allocationsToFail = 0;

// What an application without a compatibility manifest sees on Windows 8 and
// later: 6.2, build 9200.
constexpr DWORD defaultVersion = 0x23F00206;
std::atomic<DWORD> reportedVersion{defaultVersion};

GlobalBlock* blockOfData(LPCVOID data) {
    auto address = reinterpret_cast<std::uintptr_t>(data) - offsetof(GlobalBlock, data);
    return reinterpret_cast<GlobalBlock*>(address);
}

bool isMoveable(const GlobalBlock* block) { return (block->flags & GMEM_MOVEABLE) != 0; }

// Resolves a handle to its block, or null when the handle names no live block.
GlobalBlock* blockOfHandle(HGLOBAL handle) {
    if (handle == nullptr) return nullptr;
    auto* asBlock = static_cast<GlobalBlock*>(handle);
    if (liveBlocksInstance().count(asBlock) && isMoveable(asBlock)) return asBlock;
    GlobalBlock* fixed = blockOfData(handle);
    if (liveBlocksInstance().count(fixed) && !isMoveable(fixed)) return fixed;
    return nullptr;
}

HGLOBAL handleOf(GlobalBlock* block) {
    return isMoveable(block) ? static_cast<HGLOBAL>(block) : static_cast<HGLOBAL>(block->data);
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    if (allocationsToFail > 0) {
        --allocationsToFail;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bytes > SIZE_MAX - sizeof(GlobalBlock)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* memory = std::malloc(sizeof(GlobalBlock) + bytes);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* block = new (memory) GlobalBlock{flags, bytes, 0, {0}};
    if (flags & GMEM_ZEROINIT) std::memset(block->data, 0, bytes);
    try {
        liveBlocksInstance().insert(block);
    } catch (const std::bad_alloc&) {
        std::free(memory);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handleOf(block);
}

LPVOID GlobalLock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (isMoveable(block)) ++block->lockCount;
    return block->data;
}

HGLOBAL GlobalHandle(LPCVOID memory) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    if (memory == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    GlobalBlock* block = blockOfData(memory);
    if (!liveBlocksInstance().count(block)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handleOf(block);
}

BOOL GlobalUnlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!isMoveable(block) || block->lockCount == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --block->lockCount;
    if (block->lockCount == 0) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    liveBlocksInstance().erase(block);
    block->~GlobalBlock();
    std::free(block);
    return nullptr;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    constexpr ULONGLONG unixEpochIn100ns = 116444736000000000ULL;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ULONGLONG ticks = unixEpochIn100ns + static_cast<ULONGLONG>(now.tv_sec) * 10000000ULL +
                      static_cast<ULONGLONG>(now.tv_nsec) / 100;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) {
            timespec day{86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

DWORD GetVersion() { return reportedVersion.load(std::memory_order_relaxed); }

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags & (GMEM_MOVEABLE | GMEM_ZEROINIT), bytes); }

HLOCAL LocalFree(HLOCAL memory) {
    if (memory == nullptr) return nullptr;
    return GlobalFree(memory);
}

void reportWindowsVersion(BYTE major, BYTE minor, WORD build) {
    reportedVersion.store(static_cast<DWORD>(major) | static_cast<DWORD>(minor) << 8 | static_cast<DWORD>(build) << 16,
                          std::memory_order_relaxed);
}

void reportDefaultWindowsVersion() { reportedVersion.store(defaultVersion, std::memory_order_relaxed); }

void failNextGlobalAllocations(unsigned count) {
    std::lock_guard<std::mutex> lock(heapMutexInstance());
    allocationsToFail = count;
}

}  // namespace tarvonio
