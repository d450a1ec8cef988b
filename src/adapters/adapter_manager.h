#pragma once
// Adapter discovery for the MAC-level stack: every adapter with its capture
// device, its own MAC address, its gateway's MAC address and its PPPoE
// session, and the choice of the adapter to measure on.
//
// The record and the class stand in the global namespace and carry these
// names because they cross the library's boundary: AdapterManager::getInterfaces
// is exported as that member function.
#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "../capture/adapter_device.h"
#include "../platform/ipv6_link.h"

// One discovered adapter: 704 bytes, laid out to the byte for the callers of
// the export. Texts are NUL-terminated and cut to their fields.
struct _ADAPTER_INTERFACE {
    char name[256];
    char ipAddress[16];
    char description[132];
    char gatewayAddress[16];
    char deviceName[256];  // "TARVOPACKET_" and the name
    std::uint32_t type;    // 6: Ethernet
    unsigned char sourceMac[6];
    unsigned char gatewayMac[6];
    unsigned char pppoe;
    unsigned char pppoeHeader[8];  // PPPoE header and PPP protocol, as on the wire
    unsigned char sourceMacValid;
    unsigned char gatewayMacValid;
    unsigned char padding;
};
static_assert(sizeof(_ADAPTER_INTERFACE) == 704, "_ADAPTER_INTERFACE is 704 bytes");
static_assert(offsetof(_ADAPTER_INTERFACE, name) == 0, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, ipAddress) == 256, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, description) == 272, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, gatewayAddress) == 404, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, deviceName) == 420, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, type) == 676, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, sourceMac) == 680, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, gatewayMac) == 686, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, pppoe) == 692, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, pppoeHeader) == 693, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, sourceMacValid) == 701, "_ADAPTER_INTERFACE layout");
static_assert(offsetof(_ADAPTER_INTERFACE, gatewayMacValid) == 702, "_ADAPTER_INTERFACE layout");

// JNIEXPORT: visible outside the shared library on Linux; on Windows the
// export table names it.
class JNIEXPORT AdapterManager {
public:
    // Fills up to *count records (the capacity on entry) with the system's
    // adapters in its order; *count is then the number filled. Each adapter's
    // capture device is opened and closed again; an adapter with an IPv4
    // address whose gateway does not answer ARP is listened on for up to 2.5 s,
    // for a frame between it and its gateway (on a link without a gateway
    // address, an IPv4 PPPoE session frame).
    static void getInterfaces(_ADAPTER_INTERFACE* adapters, int* count);
};

namespace tarvonio {

// Does the text name an IPv4 address (neither 0.0.0.0 nor unparsable)? An
// adapter without one is neither probed nor chosen.
bool namesIpv4Address(const char* text);
// The first record that suits the MAC-level stack (Ethernet, an IPv4
// address, both MAC addresses known), or -1.
int selectInterface(const _ADAPTER_INTERFACE* adapters, int count);
// The adapter's current MAC address, through the capture driver.
bool queryAdapterMac(CaptureAdapter* adapter, unsigned char* mac);
// The MAC address that ARP gives for a dotted-quad address.
bool resolveMacByArp(const char* address, unsigned char* mac);

// The IPv6 side of one discovered adapter. It lives beside the adapter's
// _ADAPTER_INTERFACE record, whose layout stays as the export has it.
struct AdapterIpv6 {
    Ipv6LinkFacts link;  // the adapter's IPv6 addresses and default router
    // Where IPv6 frames go: the router's MAC on Ethernet, the concentrator's
    // on a PPPoE link (the IPv4 gatewayMac, carrying PPP protocol 0x0057).
    bool routerMacValid = false;
    unsigned char routerMac[6] = {};
};

// The IPv6 side of the record's adapter, asked afresh: its addresses and
// router as the system lists them, and on an Ethernet adapter the router's
// MAC from the neighbour table, else by a Neighbor Solicitation from the
// adapter's address of the router's scope (up to about a second). A PPPoE
// adapter takes its concentrator's MAC and solicits nothing. No device is
// opened and nothing is logged.
void queryAdapterIpv6(const _ADAPTER_INTERFACE& record, AdapterIpv6* ipv6);

}  // namespace tarvonio
