#pragma once
// Adapter device access: the library's side of the capture driver. Free
// functions over two plain records that live in the global heap, as the
// driver's records always have: an open device (CaptureAdapter) and a read or
// write buffer descriptor (CapturePacket).
//
// Calling order: PacketOpenAdapterNPF first (it binds the read event and
// maximizes the lookahead itself); then the setters the caller needs; per
// receive CaptureSetReadTimeout, CaptureAllocatePacket, CaptureInitPacket,
// CaptureReceive, CaptureFreePacket; per send the same without the timeout
// and with CaptureSend; PacketCloseAdapter last. Every operation but
// PacketCloseAdapter needs a valid adapter. One thread at a time per adapter.
#include <cstddef>
#include <cstdint>

#include "../platform/win32.h"
#include "capture_interface.h"

namespace tarvonio {

struct CaptureAdapter {
    HANDLE device;           // the driver's open device
    char symbolicLink[64];   // the path opened, cut to 63 characters; nothing reads it
    HANDLE readEvent;        // the driver's named read event
    LONG readTimeout;        // how CaptureReceive waits, ms: -1 not at all, 0 without limit
    char deviceName[268];    // the name opened, cut to 267 characters; nothing reads it
};
// Handles are pointers: 4 bytes on 32-bit Windows, 8 on 64-bit Windows and on
// the Linux stand-in. Both layouts are pinned.
constexpr bool kPointers64 = sizeof(void*) == 8;
static_assert(sizeof(void*) == 4 || kPointers64, "32- or 64-bit pointers");
static_assert(sizeof(HANDLE) == sizeof(void*) && sizeof(LONG) == 4, "CaptureAdapter field sizes");
static_assert(offsetof(CaptureAdapter, device) == 0, "CaptureAdapter layout");
static_assert(offsetof(CaptureAdapter, symbolicLink) == (kPointers64 ? 8 : 4), "CaptureAdapter layout");
static_assert(offsetof(CaptureAdapter, readEvent) == (kPointers64 ? 72 : 68), "CaptureAdapter layout");
static_assert(offsetof(CaptureAdapter, readTimeout) == (kPointers64 ? 80 : 72), "CaptureAdapter layout");
static_assert(offsetof(CaptureAdapter, deviceName) == (kPointers64 ? 84 : 76), "CaptureAdapter layout");
static_assert(sizeof(CaptureAdapter) == (kPointers64 ? 352 : 344), "CaptureAdapter is 344 bytes, 352 with 64-bit handles");

struct CapturePacket {
    void* buffer;         // the caller's; the descriptor does not own it
    DWORD length;         // a write sends this many bytes, a read takes at most this many
    DWORD bytesReceived;  // what the last read delivered
};
static_assert(sizeof(DWORD) == 4, "CapturePacket lengths are 32 bits");
static_assert(offsetof(CapturePacket, buffer) == 0, "CapturePacket layout");
static_assert(offsetof(CapturePacket, length) == (kPointers64 ? 8 : 4), "CapturePacket layout");
static_assert(offsetof(CapturePacket, bytesReceived) == (kPointers64 ? 12 : 8), "CapturePacket layout");
static_assert(sizeof(CapturePacket) == (kPointers64 ? 16 : 12), "CapturePacket is 12 bytes, 16 with 64-bit pointers");

// The request block that the one-value OIDs use: header and 4 data bytes,
// plus the 3 bytes that every block carries beyond its data.
constexpr SIZE_T kSmallOidRequestBytes = kOidRequestExtraBytes + 4;

// Opens the device "\\.\Global\" + name (on Windows 4.0 "\\.\" + the name
// without its first 16 characters), binds its read event and maximizes the
// lookahead. Null on failure, with the cause as the last error; a name whose
// path would not fit 256 bytes (or, on 4.0, of 16 characters or fewer) is
// refused with ERROR_INVALID_PARAMETER before anything is opened.
CaptureAdapter* PacketOpenAdapterNPF(const char* deviceName);
bool PacketSetReadEvt(CaptureAdapter* adapter);
// Closes the device, sets the read event (waking a waiter) and closes it.
void PacketCloseAdapter(CaptureAdapter* adapter);

bool CaptureRequestOid(CaptureAdapter* adapter, bool set, OidRequest* request);
bool PacketSetHwFilter(CaptureAdapter* adapter, DWORD filter);
bool CaptureMaximizeLookahead(CaptureAdapter* adapter);
bool CaptureSetBufferSize(CaptureAdapter* adapter, DWORD bytes);
// Keeps the timeout for CaptureReceive; the driver itself is told never to wait.
bool CaptureSetReadTimeout(CaptureAdapter* adapter, LONG milliseconds);
bool CaptureSetFilter(CaptureAdapter* adapter, const FilterProgram* program);

CapturePacket* CaptureAllocatePacket();
void CaptureInitPacket(CapturePacket* packet, void* buffer, DWORD length);
void CaptureFreePacket(CapturePacket* packet);
bool CaptureSend(CaptureAdapter* adapter, CapturePacket* packet);
// Waits on the read event as readTimeout says, then reads one record.
bool CaptureReceive(CaptureAdapter* adapter, CapturePacket* packet);

// "00-1A-2B-3C-4D-5E" to standard output, no line end.
void printHex(const unsigned char* bytes, std::int32_t length);
// "Error : " and the system's text for the code to standard output.
void printSystemError(DWORD error);
// The system's words for an error, without the closing full stop.
void systemErrorText(DWORD error, char* out, std::size_t size);
// The text in the ANSI code page, in a locked global-heap block that the
// caller releases with releaseGlobalBlock; null when it cannot be allocated.
char* toNarrowString(const WCHAR* text);

// A zero-filled block of the global heap, locked for its whole life; null
// when the heap has no room (the last error says why).
void* allocateGlobalBlock(SIZE_T bytes);
// Unlocks and frees such a block through the handle of its address.
void releaseGlobalBlock(void* block);

}  // namespace tarvonio
