/*
 * Opens a capture driver's device through Win32 calls and moves settings and frames across it.
 * Opening allocates a zero-filled CaptureAdapter, opens the device path, binds the read event that
 * the driver names and raises the lookahead; a failure on the way, other than in the lookahead,
 * undoes what was done and leaves the cause as the last error. Settings travel by DeviceIoControl,
 * some of them wrapped in an OidRequest block. Receiving first waits on the bound event, for as
 * long as the adapter's readTimeout says, and then reads. Adapters, packet descriptors and request
 * blocks all come from allocateGlobalBlock and must go back through releaseGlobalBlock.
 */
#include "adapter_device.h"

#include <cstdio>
#include <cstring>

#include "../log/console.h"
#include "../log/log_bridge.h"

namespace tarvonio {

namespace {

constexpr SIZE_T kPathBytes = 256;
constexpr SIZE_T kEventNameBufferBytes = 100;
// Handed to the driver in place of the caller's timeout, which stays in the adapter for
// CaptureReceive.
constexpr LONG kDriverNeverWaits = -1;

// Windows 4.0: major version 4, minor 0 in the low word.
bool isWindows4() { return (GetVersion() & 0xFFFF) == 4; }

// Whether the device path built from the name fits its buffer. On 4.0 the
// path drops the first 16 characters, so a shorter name has no path at all.
bool deviceNameFits(const char* name, bool windows4) {
    if (name == nullptr) return false;
    std::size_t length = std::strlen(name);
    if (windows4) {
        constexpr std::size_t prefix = 4;  // the characters of "\\.\" before the name
        // The first test also keeps the unsigned subtraction from wrapping. With 16 characters
        // skipped, a name of 17 gives a path of 5, and the longest accepted name has 267: 4 + 251
        // = 255, plus the terminator.
        return length > kVersion4NameSkip && prefix + (length - kVersion4NameSkip) < kPathBytes;
    }
    constexpr std::size_t prefix = 11;  // the characters of "\\.\Global\" before the name
    // Strictly less, to leave a byte for the terminator: a name of 244 characters makes a path of
    // 255 and fills the 256 bytes exactly. So the snprintf calls in PacketOpenAdapterNPF never cut
    // a path.
    return prefix + length < kPathBytes;
}

// Copies at most size - 1 characters and always terminates.
void copyText(char* field, std::size_t size, const char* text) {
    std::size_t length = std::strlen(text);
    // The size must be at least 1, since size - 1 would wrap at 0. A 64-byte field takes 63
    // characters.
    if (length > size - 1) length = size - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

void printText(const char* text) {
    consoleWrite(text);
}

// The UTF-16LE name of a reply, up to its first zero unit but no further
// than the bytes returned.
void eventNameOfReply(const unsigned char* reply, DWORD bytesReturned, WCHAR* name, std::size_t capacity) {
    // Halving drops an odd last byte: 7 bytes hold 3 whole units.
    std::size_t units = (bytesReturned < kEventNameBytes ? bytesReturned : kEventNameBytes) / 2;
    if (units > capacity - 1) units = capacity - 1;
    std::size_t i = 0;
    for (; i < units; ++i) {
        // Low byte first, so 0x41 0x00 becomes 0x0041, "A". Building the unit from bytes asks no
        // alignment of the reply.
        auto unit = static_cast<WCHAR>(reply[2 * i] | reply[2 * i + 1] << 8);
        if (unit == 0) break;
        name[i] = unit;
    }
    // At most capacity - 1 units were copied, so the terminator always has room.
    name[i] = 0;
}

}  // namespace

void* allocateGlobalBlock(SIZE_T bytes) {
    // The block is movable, so its address holds only while it is locked; the lock taken here
    // lasts until releaseGlobalBlock.
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (handle == nullptr) return nullptr;
    void* block = GlobalLock(handle);
    if (block == nullptr) {
        // Saved because GlobalFree may replace the error that explains the failed lock.
        DWORD error = GetLastError();
        GlobalFree(handle);
        SetLastError(error);
    }
    return block;
}

void releaseGlobalBlock(void* block) {
    if (block == nullptr) return;
    // Callers keep only the address, so the handle is looked up from it. Unlocking can change the
    // last error; a caller that reports one must save it before the release and set it again
    // afterwards.
    HGLOBAL handle = GlobalHandle(block);
    GlobalUnlock(handle);
    GlobalFree(handle);
}

CaptureAdapter* PacketOpenAdapterNPF(const char* deviceName) {
    bool windows4 = isWindows4();
    if (!deviceNameFits(deviceName, windows4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The zero fill matters: readEvent stays null until PacketSetReadEvt stores a handle, and the
    // cleanup below relies on that.
    auto* adapter = static_cast<CaptureAdapter*>(allocateGlobalBlock(sizeof(CaptureAdapter)));
    if (adapter == nullptr) {
        DWORD error = GetLastError();
        printText("PacketOpenAdapterNPF: GlobalAlloc Failed\n");
        printText("PacketOpenAdapterNPF: Failed to allocate the adapter structure\n");
        SetLastError(error);
        return nullptr;
    }

    char path[kPathBytes];
    if (windows4) {
        // Stepping past the skipped characters is valid only because deviceNameFits has refused
        // names that are too short.
        std::snprintf(path, sizeof path, "\\\\.\\%s", deviceName + kVersion4NameSkip);
    } else {
        std::snprintf(path, sizeof path, "\\\\.\\Global\\%s", deviceName);
    }
    logFormat(LogLevel::Info, "attempting symbolic link : %s", path);
    copyText(adapter->symbolicLink, sizeof adapter->symbolicLink, path);

    // Opened without the overlapped flag, so the control calls, reads and writes on this handle
    // pass no OVERLAPPED and return only once they are complete. Failure shows as
    // INVALID_HANDLE_VALUE, not null.
    adapter->device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (adapter->device == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        releaseGlobalBlock(adapter);
        SetLastError(error);
        return nullptr;
    }

    if (!PacketSetReadEvt(adapter)) {
        DWORD error = GetLastError();
        logMessage(LogLevel::Severe, "PacketOpenAdapterNPF: Unable to open the read event");
        CloseHandle(adapter->device);
        // PacketSetReadEvt can fail with a handle stored, when the event it got was newly created;
        // closing it falls to this function.
        if (adapter->readEvent != nullptr) CloseHandle(adapter->readEvent);
        releaseGlobalBlock(adapter);
        SetLastError(error);
        logFormat(LogLevel::Severe, "PacketOpenAdapterNPF: PacketSetReadEvt failed, LastError=%d",
                  static_cast<int>(error));
        // The log line may have reached Java, which can leave an error of its own.
        SetLastError(error);
        return nullptr;
    }

    // The result is ignored: an adapter that refuses the setting still opens.
    CaptureMaximizeLookahead(adapter);
    copyText(adapter->deviceName, sizeof adapter->deviceName, deviceName);
    return adapter;
}

bool PacketSetReadEvt(CaptureAdapter* adapter) {
    char eventName[kEventNameBufferBytes];
    DWORD bytesReturned = 0;
    if (isWindows4()) {
        // One byte more than the driver is offered, for the terminator set below at the returned
        // length.
        char reply[kVersion4EventNameBytes + 1] = {};
        if (!DeviceIoControl(adapter->device, IOCTL_CAPTURE_GET_EVENT_NAME, nullptr, 0, reply,
                             kVersion4EventNameBytes, &bytesReturned, nullptr)) {
            return false;
        }
        reply[bytesReturned < kVersion4EventNameBytes ? bytesReturned : kVersion4EventNameBytes] = '\0';
        copyText(eventName, sizeof eventName, reply);
    } else {
        unsigned char reply[kEventNameBytes] = {};
        if (!DeviceIoControl(adapter->device, IOCTL_CAPTURE_GET_EVENT_NAME, nullptr, 0, reply, kEventNameBytes,
                             &bytesReturned, nullptr)) {
            return false;
        }
        WCHAR wideName[kEventNameBytes / 2 + 1];
        eventNameOfReply(reply, bytesReturned, wideName, sizeof wideName / sizeof wideName[0]);
        char* narrowName = toNarrowString(wideName);
        if (narrowName == nullptr) return false;
        // The prefix takes 7 of the 100 bytes, leaving 92 characters for the driver's name; a
        // longer one is cut.
        std::snprintf(eventName, sizeof eventName, "Global\\%s", narrowName);
        releaseGlobalBlock(narrowName);
    }
    logFormat(LogLevel::Info, "event name :%s", eventName);

    adapter->readEvent = CreateEventA(nullptr, TRUE, FALSE, eventName);
    // Read at once, before a log call can change it: CreateEventA also succeeds for an existing
    // event, and only this code tells the two cases apart.
    DWORD error = GetLastError();
    // Only the driver's own event will do: one made here would never be signalled.
    if (adapter->readEvent != nullptr && error == ERROR_ALREADY_EXISTS) {
        logMessage(LogLevel::Info, "Read event success\n");
        // Until CaptureSetReadTimeout is called, a new adapter therefore waits without limit in
        // CaptureReceive.
        adapter->readTimeout = 0;
        return true;
    }
    printText("PacketSetReadEvt: error retrieving the event from the kernel\n");
    printSystemError(error);
    SetLastError(error);
    return false;
}

void PacketCloseAdapter(CaptureAdapter* adapter) {
    if (adapter == nullptr) {
        printText("PacketCloseAdapter: attempt to close a NULL adapter\n");
        return;
    }
    CloseHandle(adapter->device);
    SetEvent(adapter->readEvent);
    CloseHandle(adapter->readEvent);
    releaseGlobalBlock(adapter);
}

bool CaptureRequestOid(CaptureAdapter* adapter, bool set, OidRequest* request) {
    // The block's size must stay within 32 bits.
    if (request->length > 0xFFFFFFFFu - kOidRequestExtraBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The block must really be this large, as the driver gets it as input and output alike; a
    // query's answer replaces the data in place.
    DWORD size = request->length + kOidRequestExtraBytes;
    DWORD bytesReturned = 0;
    return DeviceIoControl(adapter->device, set ? IOCTL_CAPTURE_SET_OID : IOCTL_CAPTURE_QUERY_OID, request, size,
                           request, size, &bytesReturned, nullptr) != FALSE;
}

bool PacketSetHwFilter(CaptureAdapter* adapter, DWORD filter) {
    auto* request = static_cast<OidRequest*>(allocateGlobalBlock(kSmallOidRequestBytes));
    if (request == nullptr) {
        printText("PacketSetHwFilter: GlobalAlloc Failed\n");
        return false;
    }
    request->oid = OID_GEN_CURRENT_PACKET_FILTER;
    request->length = 4;
    std::memcpy(request->data, &filter, 4);
    bool result = CaptureRequestOid(adapter, true, request);
    releaseGlobalBlock(request);
    return result;
}

bool CaptureMaximizeLookahead(CaptureAdapter* adapter) {
    auto* request = static_cast<OidRequest*>(allocateGlobalBlock(kSmallOidRequestBytes));
    if (request == nullptr) return false;
    request->oid = OID_GEN_MAXIMUM_LOOKAHEAD;
    request->length = 4;
    // A failed query is not reported; the function's result is that of the set request alone.
    CaptureRequestOid(adapter, false, request);
    // Whatever the query left in the block is what is set.
    request->oid = OID_GEN_CURRENT_LOOKAHEAD;
    bool result = CaptureRequestOid(adapter, true, request);
    releaseGlobalBlock(request);
    return result;
}

bool CaptureSetBufferSize(CaptureAdapter* adapter, DWORD bytes) {
    DWORD bytesReturned = 0;
    return DeviceIoControl(adapter->device, IOCTL_CAPTURE_SET_BUFFER_SIZE, &bytes, sizeof bytes, nullptr, 0,
                           &bytesReturned, nullptr) != FALSE;
}

bool CaptureSetReadTimeout(CaptureAdapter* adapter, LONG milliseconds) {
    // Stored before the driver is asked, so the new wait applies even when this call returns
    // false.
    adapter->readTimeout = milliseconds;
    // All waiting happens in CaptureReceive, on the read event.
    LONG driverTimeout = kDriverNeverWaits;
    DWORD bytesReturned = 0;
    return DeviceIoControl(adapter->device, IOCTL_CAPTURE_SET_READ_TIMEOUT, &driverTimeout, sizeof driverTimeout,
                           nullptr, 0, &bytesReturned, nullptr) != FALSE;
}

bool CaptureSetFilter(CaptureAdapter* adapter, const FilterProgram* program) {
    // count × 8 must stay within 32 bits.
    if (program == nullptr || (program->count > 0 && program->instructions == nullptr) ||
        program->count > 0xFFFFFFFFu / sizeof(FilterInstruction)) {
        // Eight bytes each allow 0x1FFFFFFF instructions; one more would make the product 2^32,
        // which wraps to 0. An empty program passes, even with a null instruction pointer.
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD bytesReturned = 0;
    return DeviceIoControl(adapter->device, IOCTL_CAPTURE_SET_FILTER, program->instructions,
                           program->count * static_cast<DWORD>(sizeof(FilterInstruction)), nullptr, 0,
                           &bytesReturned, nullptr) != FALSE;
}

CapturePacket* CaptureAllocatePacket() {
    // The descriptor comes zeroed and without a buffer; CaptureInitPacket must supply one before a
    // read or write.
    return static_cast<CapturePacket*>(allocateGlobalBlock(sizeof(CapturePacket)));
}

void CaptureInitPacket(CapturePacket* packet, void* buffer, DWORD length) {
    packet->buffer = buffer;
    packet->length = length;
    packet->bytesReceived = 0;
}

void CaptureFreePacket(CapturePacket* packet) { releaseGlobalBlock(packet); }

bool CaptureSend(CaptureAdapter* adapter, CapturePacket* packet) {
    DWORD bytesWritten = 0;
    return WriteFile(adapter->device, packet->buffer, packet->length, &bytesWritten, nullptr) != FALSE;
}

bool CaptureReceive(CaptureAdapter* adapter, CapturePacket* packet) {
    // How the wait ended does not matter: the read takes whatever is there.
    if (adapter->readTimeout != -1) {
        // Because 0 means no limit, a caller counting down to a deadline must stop before it
        // passes 0, as probeForGateway does.
        DWORD wait = adapter->readTimeout == 0 ? INFINITE : static_cast<DWORD>(adapter->readTimeout);
        WaitForSingleObject(adapter->readEvent, wait);
    }
    // The read follows a timed-out wait too, so callers should check bytesReceived as well as the
    // result.
    return ReadFile(adapter->device, packet->buffer, packet->length, &packet->bytesReceived, nullptr) != FALSE;
}

}  // namespace tarvonio
