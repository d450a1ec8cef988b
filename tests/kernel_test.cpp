// The kernel stand-in: global heap, last error.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/posix/test_hooks.h"
#include "platform/win32.h"

namespace tarvonio {
namespace {

TEST(GlobalHeap, FixedMemoryIsItsOwnHandle) {
    HGLOBAL memory = GlobalAlloc(GPTR, 64);
    ASSERT_NE(memory, nullptr);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(memory));
    EXPECT_EQ(static_cast<void*>(bytes), memory);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "zero-filled";
    EXPECT_EQ(GlobalHandle(bytes), memory);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(GlobalFree(memory), nullptr);
}

TEST(GlobalHeap, MoveableMemoryCountsItsLocks) {
    HGLOBAL memory = GlobalAlloc(GHND, 16);
    ASSERT_NE(memory, nullptr);
    void* first = GlobalLock(memory);
    void* second = GlobalLock(memory);
    EXPECT_NE(first, memory);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GlobalHandle(first), memory);
    std::memset(first, 0xAB, 16);
    EXPECT_TRUE(GlobalUnlock(memory)) << "still locked once";
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "unlocked for good";
    EXPECT_EQ(GlobalFree(memory), nullptr);
}

TEST(GlobalHeap, UnknownHandlesAreRefused) {
    int notFromTheHeap = 0;
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 8);
    GlobalFree(freed);
    for (HGLOBAL handle : {static_cast<HGLOBAL>(nullptr), static_cast<HGLOBAL>(&notFromTheHeap), freed}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GlobalLock(handle), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GlobalFree(handle), handle) << "a failed free returns the handle";
    }
    EXPECT_EQ(GlobalHandle(&notFromTheHeap), nullptr);
}

TEST(GlobalHeap, FailsOnRequest) {
    failNextGlobalAllocations(2);
    EXPECT_EQ(GlobalAlloc(GPTR, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GlobalAlloc(GHND, 8), nullptr);
    HGLOBAL memory = GlobalAlloc(GPTR, 8);
    EXPECT_NE(memory, nullptr);
    GlobalFree(memory);
}

TEST(LastError, BelongsToItsThread) {
    SetLastError(ERROR_INVALID_PARAMETER);
    DWORD seen = 1;
    std::thread([&seen] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tarvonio
