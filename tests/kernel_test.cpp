// The kernel stand-in: global heap, last error, version, system texts, text
// conversion, handles, events and waits, device paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/test_hooks.h"
#include "platform/win32.h"

namespace tarvonio {
namespace {

// Checks the Win32 kernel calls of platform/win32.h one behaviour at a time, by their results and
// by the last error they leave. Many checks preset the last error to a value the call is not
// expected to leave, so that a match afterwards proves the call wrote it. Memory, events and
// message texts are released in the test that made them, since later tests share the process and
// one of them compares the open handle count. The reported version and the forced allocation
// failures are set through hooks, and the tests that use them put them back or use them up.
TEST(GlobalHeap, FixedMemoryIsItsOwnHandle) {
    HGLOBAL memory = GlobalAlloc(GPTR, 64);
    ASSERT_NE(memory, nullptr);
    // Fixed memory has no separate handle: locking gives back the same address and counts nothing.
    auto* bytes = static_cast<unsigned char*>(GlobalLock(memory));
    EXPECT_EQ(static_cast<void*>(bytes), memory);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "zero-filled";
    EXPECT_EQ(GlobalHandle(bytes), memory);
    SetLastError(ERROR_SUCCESS);
    // With no lock count to lower, unlocking reports FALSE with ERROR_NOT_LOCKED even right after
    // a GlobalLock.
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(GlobalFree(memory), nullptr);
}

// A moveable handle differs from the address of its bytes, so callers must lock it to reach them.
// Both locks give the same address, and the block stays locked until each lock is matched by an
// unlock: the count goes 2, 1, 0.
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
    // FALSE from GlobalUnlock means either a failure or that the last lock has gone, and only the
    // last error tells which. Presetting an error shows that the call itself writes ERROR_SUCCESS.
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "unlocked for good";
    EXPECT_EQ(GlobalFree(memory), nullptr);
}

TEST(GlobalHeap, UnknownHandlesAreRefused) {
    int notFromTheHeap = 0;
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 8);
    // From here the value of freed is only compared and passed on as a handle; the memory behind
    // it is gone.
    GlobalFree(freed);
    for (HGLOBAL handle : {static_cast<HGLOBAL>(nullptr), static_cast<HGLOBAL>(&notFromTheHeap), freed}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GlobalLock(handle), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // GlobalFree returns null on success, so getting the handle back is the sign of failure.
        EXPECT_EQ(GlobalFree(handle), handle) << "a failed free returns the handle";
    }
    EXPECT_EQ(GlobalHandle(&notFromTheHeap), nullptr);
}

// Makes 18 blocks, nine sizes as fixed and again as moveable memory, and keeps them all alive
// together. Only then does it verify contents and handles, so a block that overlapped an earlier
// one would be caught by the fill value.
TEST(GlobalHeap, BlocksOfEverySizeKeepTheirBytesAndOnlyTheirOwnAddressesAreHandles) {
    // The sizes sit just below, at and just above 32 and go up to 1 MiB. Size 0 must still give a
    // handle and an address that can be locked.
    const SIZE_T sizes[] = {0, 1, 31, 32, 33, 100, 5000, 70000, 1 << 20};
    struct Made {
        HGLOBAL handle;
        unsigned char* bytes;
        SIZE_T size;
    };
    std::vector<Made> made;
    for (UINT flags : {GPTR, GHND}) {
        for (SIZE_T size : sizes) {
            HGLOBAL handle = GlobalAlloc(flags, size);
            ASSERT_NE(handle, nullptr) << size;
            auto* bytes = static_cast<unsigned char*>(GlobalLock(handle));
            ASSERT_NE(bytes, nullptr) << size;
            for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << size;
            // The fill is taken before push_back, so block k is filled with k + 1: the first with
            // 1, the last with 18. It is never the 0 of fresh memory, and it would stay unique in
            // a byte for up to 255 blocks.
            std::memset(bytes, static_cast<int>(made.size() + 1), size);
            made.push_back({handle, bytes, size});
        }
    }
    for (std::size_t k = 0; k < made.size(); ++k) {
        const Made& m = made[k];
        for (SIZE_T i = 0; i < m.size; ++i) ASSERT_EQ(m.bytes[i], k + 1) << "block " << k << " overwritten";
        EXPECT_EQ(GlobalHandle(m.bytes), m.handle);
        // An address inside a block, or its header, is no handle of it.
        EXPECT_EQ(GlobalHandle(m.bytes + 1), nullptr);
        // For fixed memory this address is 8 bytes into the block, for moveable memory 8 bytes
        // past the handle. Neither may be accepted as a handle.
        EXPECT_EQ(GlobalLock(static_cast<unsigned char*>(m.handle) + 8), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    for (const Made& m : made) {
        // Moveable blocks still hold the one lock from above; for fixed blocks the call has
        // nothing to lower, so its result is ignored.
        GlobalUnlock(m.handle);
        EXPECT_EQ(GlobalFree(m.handle), nullptr);
        // Nothing is allocated between the two frees, so the handle cannot have been given out
        // again and the second free must be refused.
        EXPECT_EQ(GlobalFree(m.handle), m.handle) << "freed twice";
        EXPECT_EQ(GlobalHandle(m.bytes), nullptr) << "freed";
    }
}

// Four threads each allocate, mark, check and free 5000 blocks. Failures are counted in an atomic
// and judged once after the joins, instead of asserting inside the threads.
TEST(GlobalHeap, ThreadsAllocatingAtOnceGetBlocksOfTheirOwn) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 5000; ++i) {
                // The sizes cycle through 24, 64 and 104 bytes.
                HGLOBAL handle = GlobalAlloc(GHND, 24 + (i % 3) * 40);
                auto* bytes = static_cast<unsigned char*>(GlobalLock(handle));
                if (bytes == nullptr) {
                    ++failures;
                    continue;
                }
                bytes[0] = static_cast<unsigned char>(t);
                // Giving up the processor between the mark and the check lets another thread write
                // its own number if it was handed the same block.
                std::this_thread::yield();
                if (bytes[0] != t || GlobalHandle(bytes) != handle) ++failures;
                GlobalUnlock(handle);
                if (GlobalFree(handle) != nullptr) ++failures;
            }
        });
    }
    // The threads hold a reference to failures, so they must end before it is read or goes out of
    // scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(GlobalHeap, FailsOnRequest) {
    // The two failures are spent by the GPTR and the GHND call alike, and the third allocation
    // succeeds. Leaving any unspent would fail an allocation in a later test.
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
    // Starts at 1 so that the 0 of ERROR_SUCCESS must come from the new thread, which sees neither
    // this value nor the error set by its creator.
    DWORD seen = 1;
    std::thread([&seen] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tarvonio

// ---------------------------------------------------------------- the version, texts

namespace tarvonio {
namespace {

// GetVersion packs the major version in the lowest byte, the minor in the next and the build in
// the high word. Version 4.0 build 1381 thus has the low word 4 + 0 * 256 = 4 and the high word
// 1381.
TEST(Version, ReportsWhatTheTestHookSets) {
    EXPECT_NE(GetVersion() & 0xFFFF, 4u) << "not Windows 4.0 unless a test says so";
    reportWindowsVersion(4, 0, 1381);
    EXPECT_EQ(GetVersion() & 0xFFFF, 4u);
    EXPECT_EQ(GetVersion() >> 16, 1381u);
    // Without this, later tests in the process would still see version 4.0.
    reportDefaultWindowsVersion();
    EXPECT_NE(GetVersion() & 0xFFFF, 4u);
}

// FORMAT_MESSAGE_IGNORE_INSERTS keeps a "%1" in the text as it is, which is needed because no
// arguments are passed. FORMAT_MESSAGE_ALLOCATE_BUFFER changes the meaning of the buffer argument:
// it then takes the address of a pointer.
constexpr DWORD kSystemTextFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;

TEST(SystemMessages, AllocatedTextsAreWindowsOwnAndFreedWithLocalFree) {
    struct Case {
        DWORD code;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
        {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        // The function stores the address of its own allocation in text, hence the cast of &text.
        // The size 0 is then no limit but the least to allocate, and the caller must free the text
        // with LocalFree.
        DWORD length = FormatMessageA(kSystemTextFlags, nullptr, c.code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<LPSTR>(&text), 0, nullptr);
        ASSERT_NE(text, nullptr) << c.code;
        // The length counts the line end but not the terminator: 19 for "Access is denied." with
        // its "\r\n".
        EXPECT_EQ(length, std::strlen(c.text));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
}

TEST(SystemMessages, UnknownCodesAndShortBuffersFail) {
    char* text = nullptr;
    EXPECT_EQ(FormatMessageA(kSystemTextFlags, nullptr, 0xDEAD, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // On failure the pointer stays null, so there is nothing to free.
    EXPECT_EQ(text, nullptr);

    const char* expected = "Access is denied.\r\n";
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The text has 19 characters, so 20 bytes are needed with the terminator. A size of 19 is
    // refused without touching the buffer, and 20 succeeds and returns 19.
    DWORD exact = static_cast<DWORD>(std::strlen(expected) + 1);
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, exact - 1, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], 'x') << "nothing written";
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, exact, nullptr), exact - 1);
    EXPECT_STREQ(buffer, expected);
}

TEST(WideCharToMultiByte, TheAnsiCodePageIsUtf8) {
    struct Case {
        std::u16string text;
        std::string bytes;  // the terminator included
    };
    // The explicit lengths take in the literal's terminator, as in ("abc", 4). U+1F600 is two
    // UTF-16 units but four bytes, so it needs 5. A surrogate without its partner becomes U+FFFD,
    // the bytes EF BF BD, and conversion goes on after it.
    const Case cases[] = {
        {u"abc", std::string("abc", 4)},
        {u"\u00e9", std::string("\xC3\xA9", 3)},
        {u"\u20ac", std::string("\xE2\x82\xAC", 4)},
        {u"\U0001F600", std::string("\xF0\x9F\x98\x80", 5)},
        {std::u16string{0xD800, u'x'}, std::string("\xEF\xBF\xBDx", 5)},  // a lone high surrogate
        {std::u16string{0xDC00}, std::string("\xEF\xBF\xBD", 4)},         // a lone low surrogate
    };
    for (const Case& c : cases) {
        // A null output of size 0 only asks for the size. The count -1 means the source is
        // null-terminated, so the terminator is converted and counted too.
        int needed = WideCharToMultiByte(CP_ACP, 0, c.text.c_str(), -1, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(needed, static_cast<int>(c.bytes.size()));
        // The largest result is 5 bytes, so out[needed] is always inside the array and can show a
        // write past the end.
        char out[16];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.text.c_str(), -1, out, sizeof out, nullptr, nullptr), needed);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(needed)), c.bytes);
        EXPECT_EQ(out[needed], 'x') << "nothing beyond the text";
    }
}

TEST(WideCharToMultiByte, AnOutputTooSmallGetsNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // The euro sign needs 3 bytes and a terminator, so 3 is one too few. The fourth byte is really
    // there and shows that nothing was written past the stated size either.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20ac", -1, out, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(out, 4), "xxxx");
    // An explicit count converts no terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", 2, out, 2, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(out, 4), "abxx");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- handles and events

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    // The steady clock is not moved by clock adjustments. The cast rounds down, so a wait of 149.9
    // ms counts as 149.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(Events, ANameOpensTheExistingEventWhateverItsNamespacePrefix) {
    std::size_t handlesBefore = openHandleCount();
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "tarvonio-kernel-test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for an auto-reset event that starts signalled, the opposite of the first call on both
    // counts. Opening an existing event ignores both arguments, as the waits below show.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "Global\\tarvonio-kernel-test");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(first, second);
    // Two handles to one event count as two, and each has to be closed.
    EXPECT_EQ(openHandleCount(), handlesBefore + 2);

    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "the existing event's state, not the new arguments";
    EXPECT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "manual reset: stays signalled";
    EXPECT_TRUE(ResetEvent(second));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(openHandleCount(), handlesBefore);
    // An event still alive under this name would give ERROR_ALREADY_EXISTS here.
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "Local\\tarvonio-kernel-test");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the name went with the last handle";
    CloseHandle(again);
}

// The event starts signalled, and the first successful wait resets it, so the second finds it
// unsignalled.
TEST(Events, AnAutoResetEventIsTakenByOneWait) {
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, AWaitEndsAtItsTimeout) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 150), WAIT_TIMEOUT);
    std::int64_t waited = millisSince(start);
    // The lower bound is strict because a wait must not end early; the upper one leaves room for a
    // busy machine.
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 1500);
    CloseHandle(event);
}

TEST(Events, SetEventWakesAWaiterAtOnce) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    // A plain variable is enough: the waiter writes it before it ends, and it is read only after
    // the join.
    std::chrono::steady_clock::time_point woken;
    std::thread waiter([&] {
        result = WaitForSingleObject(event, INFINITE);
        woken = std::chrono::steady_clock::now();
    });
    // Gives the waiter time to block. If it is late, the manual-reset event is still signalled
    // when it arrives and the test holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto set = std::chrono::steady_clock::now();
    EXPECT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woken - set).count(), 200);
    CloseHandle(event);
}

// All three events are manual reset, so a wait takes nothing away and event 2, once set, stays
// signalled for the later waits.
TEST(Events, WaitForMultipleObjectsTakesAnyOrAll) {
    HANDLE events[3];
    for (HANDLE& event : events) event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(events[2]);
    // Waiting for any event returns WAIT_OBJECT_0 plus the index of the signalled one, here 2.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 50), WAIT_TIMEOUT);
    // Sets the two missing events while the wait for all is expected to be running; that wait
    // returns once the last is set.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(events[0]);
        SetEvent(events[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (HANDLE event : events) CloseHandle(event);
}

TEST(Handles, HandlesThatNameNothingAreRefused) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    auto* bogus = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7777770));
    // A closed handle, a value that is expected to name nothing, null and INVALID_HANDLE_VALUE
    // must all fail alike. No handle is created inside the loop, so the closed one cannot come
    // back to life.
    for (HANDLE handle : {event, bogus, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        DWORD count = 1;
        char byte = 0;
        EXPECT_FALSE(ReadFile(handle, &byte, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(handle, &byte, 1, &count, nullptr));
        EXPECT_FALSE(DeviceIoControl(handle, 1, nullptr, 0, nullptr, 0, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// The handle is live but of the wrong kind, and ReadFile reports that with the same error as for a
// dead handle.
TEST(Handles, AnEventIsNoFile) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD count = 1;
    char byte = 0;
    EXPECT_FALSE(ReadFile(event, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST(DeviceFiles, PathsThatNameNoDeviceAreNotFound) {
    for (const char* path : {"C:\\agent\\file.txt", "\\\\.\\Global\\TARVOPACKET_none", "\\\\.\\", "\\\\.\\Global\\",
                             "relative", ""}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
}

}  // namespace
}  // namespace tarvonio
