#include "adapter_manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../log/console.h"
#include "../log/log_bridge.h"
#include "gateway_frame.h"

namespace tarvonio {

namespace {

constexpr std::uint32_t kEthernetType = 6;  // MIB_IF_TYPE_ETHERNET
constexpr DWORD kProbeBufferBytes = 2048;
constexpr std::chrono::milliseconds kProbeTime{2500};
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

// The gateway probe: listens for up to 2.5 s, reading until a frame tells the
// gateway's MAC address (see judgeGatewayFrame), and the PPPoE session when
// the frame carries one. Other frames are dropped without a word: anything
// else heard on a shared link names someone else's station.
void probeForGateway(CaptureAdapter* device, _ADAPTER_INTERFACE& record) {
    logMessage(LogLevel::Info, "--->Listening for PPP dest MAC...\n");
    PacketSetHwFilter(device, NDIS_PACKET_TYPE_PROMISCUOUS);
    CaptureSetBufferSize(device, kProbeBufferBytes);
    CapturePacket* packet = CaptureAllocatePacket();
    if (packet == nullptr) return;
    const bool hasGatewayAddress = namesIpv4Address(record.gatewayAddress);
    unsigned char packetBuffer[kProbeBufferBytes];
    GatewayFrame verdict;
    DWORD received = 0;
    const auto deadline = std::chrono::steady_clock::now() + kProbeTime;
    for (;;) {
        // Each read waits only for what is left, however many frames came before.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        CaptureSetReadTimeout(device, static_cast<LONG>(left.count()));
        CaptureInitPacket(packet, packetBuffer, kProbeBufferBytes);
        if (!CaptureReceive(device, packet)) break;
        received = packet->bytesReceived > kProbeBufferBytes ? kProbeBufferBytes : packet->bytesReceived;
        // The frame sits between the read record's header and its padding.
        if (received <= kReadRecordOverhead) continue;
        verdict = judgeGatewayFrame(packetBuffer + kReadRecordHeaderBytes, received - kReadRecordOverhead,
                                    record.sourceMac, hasGatewayAddress);
        if (verdict.qualifies) break;
    }
    CaptureFreePacket(packet);
    logFormat(LogLevel::Info, "Packet Size : %d", verdict.qualifies ? static_cast<int>(received) : 0);
    if (!verdict.qualifies) return;
    if (verdict.pppoe) {
        logMessage(LogLevel::Fine, "Euricka!!!!! - found ppp device!");
        record.pppoe = 1;
        std::memcpy(record.pppoeHeader, verdict.pppoeHeader, sizeof record.pppoeHeader);
    }
    printHex(packetBuffer, static_cast<std::int32_t>(received));
    std::memcpy(record.gatewayMac, verdict.gatewayMac, sizeof record.gatewayMac);
    record.gatewayMacValid = 1;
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
    consoleWrite("Source MAC :");
    printHex(record.sourceMac, 6);
    consoleWrite("\n");
    // Without an IPv4 address the adapter is never chosen: no ARP, no 2.5 s of listening.
    if (namesIpv4Address(record.ipAddress)) {
        record.gatewayMacValid = resolveMacByArp(record.gatewayAddress, record.gatewayMac) ? 1 : 0;
        // Whatever a failed request left there names no one.
        if (record.gatewayMacValid == 0) std::memset(record.gatewayMac, 0, sizeof record.gatewayMac);
        logFormat(LogLevel::Info, "gateway address : %s\n", record.gatewayAddress);
        record.pppoe = 0;
        if (record.gatewayMacValid == 0) probeForGateway(device, record);
    }
    PacketCloseAdapter(device);
}

}  // namespace

bool namesIpv4Address(const char* text) {
    const u_long address = inet_addr(text);
    return address != 0 && address != INADDR_NONE;
}

int selectInterface(const _ADAPTER_INTERFACE* adapters, int count) {
    for (int i = 0; i < count; ++i) {
        const _ADAPTER_INTERFACE& record = adapters[i];
        if (record.type == kEthernetType && namesIpv4Address(record.ipAddress) && record.sourceMacValid != 0 &&
            record.gatewayMacValid != 0) {
            return i;
        }
    }
    return -1;
}

bool queryAdapterMac(CaptureAdapter* adapter, unsigned char* mac) {
    if (adapter == nullptr) {
        consoleWrite("adapter is null. returning.\n");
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

namespace {

bool isLinkLocal(const unsigned char* address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

// The adapter's address to solicit from: one of the router's scope, a
// link-local router answering to a link-local address and any other to a
// wider one; else the first there is. Null when the adapter has none.
const unsigned char* solicitingAddress(const Ipv6LinkFacts& link) {
    for (int i = 0; i < link.addressCount; ++i) {
        if (isLinkLocal(link.addresses[i]) == isLinkLocal(link.router)) return link.addresses[i];
    }
    return link.addressCount > 0 ? link.addresses[0] : nullptr;
}

}  // namespace

void queryAdapterIpv6(const _ADAPTER_INTERFACE& record, AdapterIpv6* ipv6) {
    *ipv6 = AdapterIpv6{};
    ipv6LinkFactsOf(record.name, &ipv6->link);
    if (record.pppoe != 0) {
        ipv6->routerMacValid = record.gatewayMacValid != 0;
        if (ipv6->routerMacValid) std::memcpy(ipv6->routerMac, record.gatewayMac, sizeof ipv6->routerMac);
        return;
    }
    if (record.type != kEthernetType || !ipv6->link.hasRouter) return;
    ipv6->routerMacValid = resolveIpv6Neighbour(record.name, ipv6->link.router, solicitingAddress(ipv6->link),
                                                ipv6->routerMac);
    if (!ipv6->routerMacValid) std::memset(ipv6->routerMac, 0, sizeof ipv6->routerMac);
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
}
