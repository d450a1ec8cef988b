#include "adapter_manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../log/log_bridge.h"

namespace tarvonio {

namespace {

constexpr std::uint32_t kEthernetType = 6;  // MIB_IF_TYPE_ETHERNET
constexpr int kProbeBufferBytes = 2048;
constexpr LONG kProbeTimeoutMillis = 2500;
constexpr int kReadHeaderBytes = 20;
// Read-buffer offsets of the frame's addresses and of its PPPoE header.
constexpr int kFrameDestination = kReadHeaderBytes;
constexpr int kFrameSource = kReadHeaderBytes + 6;
constexpr int kPppoeAt = kReadHeaderBytes + 14;
constexpr unsigned char kPppoeFrameType[2] = {0x11, 0x00};
constexpr DWORD kMacQueryBytes = 512;
constexpr std::uint32_t kMacQueryDataBytes = 256;

// Appends a text to a field from `at` on, cut to the field with its
// terminator; answers where the terminator went.
template <std::size_t N>
std::size_t putText(char (&field)[N], std::size_t at, const char* text) {
    for (; text != nullptr && *text != '\0' && at + 1 < N; ++text) field[at++] = *text;
    field[at] = '\0';
    return at;
}

// The PPPoE probe: listens once for a frame and learns the gateway's MAC
// address from it, and the PPPoE session when the frame carries one.
void probeForGateway(CaptureAdapter* device, _ADAPTER_INTERFACE& record) {
    logMessage(LogLevel::Info, "--->Listening for PPP dest MAC...\n");
    PacketSetHwFilter(device, NDIS_PACKET_TYPE_PROMISCUOUS);
    CaptureSetBufferSize(device, kProbeBufferBytes);
    CaptureSetReadTimeout(device, kProbeTimeoutMillis);
    // Cleared, so that a short read leaves zeros where the tests look.
    unsigned char packetBuffer[kProbeBufferBytes] = {};
    CapturePacket* packet = CaptureAllocatePacket();
    if (packet == nullptr) return;
    CaptureInitPacket(packet, packetBuffer, kProbeBufferBytes);
    CaptureReceive(device, packet);
    const DWORD received = packet->bytesReceived;
    logFormat(LogLevel::Info, "Packet Size : %d", static_cast<int>(received));
    if (received >= 24) {
        if (std::memcmp(packetBuffer + kPppoeAt, kPppoeFrameType, sizeof kPppoeFrameType) == 0) {
            logMessage(LogLevel::Fine, "Euricka!!!!! - found ppp device!");
            record.pppoe = 1;
            std::memcpy(record.pppoeHeader, packetBuffer + kPppoeAt, sizeof record.pppoeHeader);
        }
        printHex(packetBuffer, static_cast<std::int32_t>(received > kProbeBufferBytes ? kProbeBufferBytes : received));
        if (std::memcmp(packetBuffer + kFrameDestination, record.sourceMac, 6) == 0) {
            std::memcpy(record.gatewayMac, packetBuffer + kFrameSource, 6);
        } else if (std::memcmp(packetBuffer + kFrameSource, record.sourceMac, 6) == 0) {
            std::memcpy(record.gatewayMac, packetBuffer + kFrameDestination, 6);
        }
        // Set even when neither address is the adapter's own.
        record.gatewayMacValid = 1;
    }
    CaptureFreePacket(packet);
}

// One adapter of the system's list into one record, cleared first so that an
// adapter whose device does not open shows no stale addresses or flags.
void describeAdapter(const IP_ADAPTER_INFO& info, _ADAPTER_INTERFACE& record) {
    std::memset(&record, 0, sizeof record);
    putText(record.name, 0, info.AdapterName);
    putText(record.gatewayAddress, 0, info.GatewayList.IpAddress.String);
    putText(record.ipAddress, 0, info.IpAddressList.IpAddress.String);
    putText(record.description, 0, info.Description);
    putText(record.deviceName, putText(record.deviceName, 0, "TARVOPACKET_"), record.name);
    record.type = static_cast<std::uint32_t>(info.Type);

    CaptureAdapter* device = PacketOpenAdapterNPF(record.deviceName);
    if (device == nullptr) return;
    record.sourceMacValid = queryAdapterMac(device, record.sourceMac) ? 1 : 0;
    std::printf("Source MAC :");
    printHex(record.sourceMac, 6);
    std::printf("\n");
    record.gatewayMacValid = resolveMacByArp(record.gatewayAddress, record.gatewayMac) ? 1 : 0;
    logFormat(LogLevel::Info, "gateway address : %s\n", record.gatewayAddress);
    record.pppoe = 0;
    if (record.gatewayMacValid == 0) probeForGateway(device, record);
    PacketCloseAdapter(device);
}

}  // namespace

int selectInterface(const _ADAPTER_INTERFACE* adapters, int count) {
    for (int i = 0; i < count; ++i) {
        const _ADAPTER_INTERFACE& record = adapters[i];
        const u_long address = inet_addr(record.ipAddress);
        if (record.type == kEthernetType && address != 0 && address != INADDR_NONE && record.sourceMacValid != 0 &&
            record.gatewayMacValid != 0) {
            return i;
        }
    }
    return -1;
}

bool queryAdapterMac(CaptureAdapter* adapter, unsigned char* mac) {
    if (adapter == nullptr) {
        std::printf("adapter is null. returning.\n");
        return false;
    }
    auto* request = static_cast<OidRequest*>(allocateGlobalBlock(kMacQueryBytes));
    if (request == nullptr) return false;
    request->oid = OID_802_3_CURRENT_ADDRESS;
    request->length = kMacQueryDataBytes;
    if (!CaptureRequestOid(adapter, false, request)) {
        releaseGlobalBlock(request);
        return false;
    }
    std::memcpy(mac, request->data, 6);
    releaseGlobalBlock(request);
    return true;
}

bool resolveMacByArp(const char* address, unsigned char* mac) {
    ULONG length = 6;
    return SendARP(static_cast<IPAddr>(inet_addr(address)), 0, mac, &length) == NO_ERROR;
}

}  // namespace tarvonio

void AdapterManager::getInterfaces(_ADAPTER_INTERFACE* adapters, int* count) {
    using namespace tarvonio;
    const int capacity = *count;
    // One record first; the system says how much it needs when that is too little.
    ULONG bufferLength = sizeof(IP_ADAPTER_INFO);
    auto* list = static_cast<IP_ADAPTER_INFO*>(std::malloc(bufferLength));
    if (list != nullptr && GetAdaptersInfo(list, &bufferLength) == ERROR_BUFFER_OVERFLOW) {
        std::free(list);
        list = static_cast<IP_ADAPTER_INFO*>(std::malloc(bufferLength));
    }
    if (list == nullptr || GetAdaptersInfo(list, &bufferLength) != 0) {
        logFormat(LogLevel::Severe, "Call to GetAdaptersInfo failed.");
        *count = 0;
    } else {
        int filled = 0;
        for (const IP_ADAPTER_INFO* info = list; info != nullptr && filled < capacity; info = info->Next) {
            describeAdapter(*info, adapters[filled]);
            ++filled;
        }
        *count = filled;
    }
    std::free(list);
    std::fflush(stdout);
}
