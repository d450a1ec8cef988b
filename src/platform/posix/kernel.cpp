#include "kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <cstdint>

#include "test_hooks.h"

namespace tarvonio {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Windows hands out the block's address as the handle of fixed memory and an
// opaque handle for moveable memory; both kinds keep this header in front.
// Blocks live in slots of regions that are never given back: a freed block
// waits on its size class's free list, so that a frame sent allocates and
// frees no memory and takes the heap's one lock twice (allocation and free);
// the calls between them take none.
struct GlobalBlock {
    std::atomic<std::uint32_t> state;
    UINT flags;
    SIZE_T bytes;
    std::atomic<unsigned> lockCount;
    GlobalBlock* nextFree;
    alignas(std::max_align_t) unsigned char data[1];
};

constexpr std::uint32_t kLive = 0x6C697665;
constexpr std::uint32_t kFree = 0x66726565;
constexpr std::size_t kDataOffset = offsetof(GlobalBlock, data);

// Slots of 64 bytes and up, by powers of two; a region holds one size of slot.
constexpr std::size_t kSmallestSlot = 64;
constexpr std::size_t kClasses = 48;
constexpr std::size_t kRegionBytes = 64 * 1024;
// Enough for every block the library makes; past it allocations fail.
constexpr std::size_t kMaxRegions = 4096;

struct Region {
    std::uintptr_t base;
    std::size_t bytes;
    std::size_t slotMask;  // ~(slot size - 1)
};

struct SizeClass {
    GlobalBlock* freeList = nullptr;
    std::uintptr_t next = 0;  // the next unused slot of the newest region
    std::uintptr_t end = 0;
};

// Never destroyed: static objects of the library may still free global
// memory while the process exits.
struct GlobalHeap {
    std::mutex mutex;
    SizeClass classes[kClasses];
    // Written under the mutex before the count that publishes them; read without it.
    Region regions[kMaxRegions];
    std::atomic<std::size_t> regionCount{0};
    std::atomic<std::size_t> lastRegion{0};  // below regionCount once that is above 0
    unsigned allocationsToFail = 0;
};

GlobalHeap& heap() {
    static auto* instance = new GlobalHeap;
    return *instance;
}

// What an application without a compatibility manifest sees on Windows 8 and
// later: 6.2, build 9200.
constexpr DWORD defaultVersion = 0x23F00206;
std::atomic<DWORD> reportedVersion{defaultVersion};

// The slot that holds address, or null when the address lies in none of the
// heap's regions: nothing outside them is ever read.
GlobalBlock* slotAt(std::uintptr_t address) {
    GlobalHeap& h = heap();
    const std::size_t count = h.regionCount.load(std::memory_order_acquire);
    // The region of the last hit first: a frame's calls all name one block.
    const std::size_t hint = h.lastRegion.load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = k == 0 ? hint : (k <= hint ? k - 1 : k);
        const Region& region = h.regions[i];
        if (address < region.base || address - region.base >= region.bytes) continue;
        if (i != hint) h.lastRegion.store(i, std::memory_order_relaxed);
        return reinterpret_cast<GlobalBlock*>(region.base + ((address - region.base) & region.slotMask));
    }
    return nullptr;
}

bool isMoveable(const GlobalBlock* block) { return (block->flags & GMEM_MOVEABLE) != 0; }

bool isLive(const GlobalBlock* block) { return block->state.load(std::memory_order_acquire) == kLive; }

// Resolves a handle to its live block, or null when the handle names none:
// a moveable block's handle is its header, a fixed block's its data.
GlobalBlock* blockOfHandle(HGLOBAL handle) {
    if (handle == nullptr) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    GlobalBlock* block = slotAt(address);
    if (block == nullptr || !isLive(block)) return nullptr;
    if (address == reinterpret_cast<std::uintptr_t>(block)) return isMoveable(block) ? block : nullptr;
    if (address == reinterpret_cast<std::uintptr_t>(block->data)) return isMoveable(block) ? nullptr : block;
    return nullptr;
}

// The live block whose data starts at data, or null.
GlobalBlock* blockOfData(LPCVOID data) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    GlobalBlock* block = slotAt(address);
    if (block == nullptr || !isLive(block) || address != reinterpret_cast<std::uintptr_t>(block->data)) return nullptr;
    return block;
}

HGLOBAL handleOf(GlobalBlock* block) {
    return isMoveable(block) ? static_cast<HGLOBAL>(block) : static_cast<HGLOBAL>(block->data);
}

// The size class whose slots hold bytes of data, or kClasses for none.
std::size_t classOf(SIZE_T bytes) {
    if (bytes > (SIZE_MAX >> 1) - kDataOffset) return kClasses;
    std::size_t slot = kSmallestSlot;
    std::size_t index = 0;
    while (slot - kDataOffset < bytes) {
        slot <<= 1;
        if (++index == kClasses) return kClasses;
    }
    return index;
}

// A free slot of the class, from its free list or a region; null when no
// memory is left. Called with the heap's mutex held.
GlobalBlock* takeSlot(GlobalHeap& h, std::size_t index) {
    SizeClass& sizeClass = h.classes[index];
    if (GlobalBlock* block = sizeClass.freeList) {
        sizeClass.freeList = block->nextFree;
        return block;
    }
    const std::size_t slotBytes = kSmallestSlot << index;
    if (sizeClass.next == sizeClass.end) {
        const std::size_t count = h.regionCount.load(std::memory_order_relaxed);
        if (count == kMaxRegions) return nullptr;
        const std::size_t bytes = slotBytes > kRegionBytes ? slotBytes : kRegionBytes;
        // Zero-filled, so that a slot never handed out reads as no block.
        void* memory = std::calloc(1, bytes);
        if (memory == nullptr) return nullptr;
        const auto base = reinterpret_cast<std::uintptr_t>(memory);
        h.regions[count] = Region{base, bytes / slotBytes * slotBytes, ~(slotBytes - 1)};
        h.regionCount.store(count + 1, std::memory_order_release);
        sizeClass.next = base;
        sizeClass.end = base + bytes / slotBytes * slotBytes;
    }
    auto* block = new (reinterpret_cast<void*>(sizeClass.next)) GlobalBlock{};
    sizeClass.next += slotBytes;
    return block;
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    const std::size_t index = classOf(bytes);
    GlobalBlock* block = nullptr;
    {
        GlobalHeap& h = heap();
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.allocationsToFail > 0) {
            --h.allocationsToFail;
        } else if (index < kClasses) {
            block = takeSlot(h, index);
        }
    }
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block->flags = flags;
    block->bytes = bytes;
    block->lockCount.store(0, std::memory_order_relaxed);
    if (flags & GMEM_ZEROINIT) std::memset(block->data, 0, bytes);
    block->state.store(kLive, std::memory_order_release);
    return handleOf(block);
}

LPVOID GlobalLock(HGLOBAL memory) {
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (isMoveable(block)) block->lockCount.fetch_add(1, std::memory_order_relaxed);
    return block->data;
}

HGLOBAL GlobalHandle(LPCVOID memory) {
    GlobalBlock* block = memory != nullptr ? blockOfData(memory) : nullptr;
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handleOf(block);
}

BOOL GlobalUnlock(HGLOBAL memory) {
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    unsigned count = block->lockCount.load(std::memory_order_relaxed);
    do {
        if (!isMoveable(block) || count == 0) {
            SetLastError(ERROR_NOT_LOCKED);
            return FALSE;
        }
    } while (!block->lockCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    if (count == 1) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    GlobalHeap& h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    GlobalBlock* block = blockOfHandle(memory);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    block->state.store(kFree, std::memory_order_release);
    SizeClass& sizeClass = h.classes[classOf(block->bytes)];
    block->nextFree = sizeClass.freeList;
    sizeClass.freeList = block;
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
    GlobalHeap& h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.allocationsToFail = count;
}

}  // namespace tarvonio
