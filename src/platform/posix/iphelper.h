#pragma once
// Stand-in for IP Helper: GetAdaptersInfo and SendARP, with IP Helper's
// names, types, constants and record layouts, over the kernel's interfaces,
// routing table and neighbour table.
#include <cstddef>
#include <ctime>

#include "kernel.h"

namespace tarvonio {

using PULONG = ULONG*;

// An IPv4 address or mask in network order.
using IPAddr = ULONG;
using IPMask = ULONG;

constexpr int MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr int MAX_ADAPTER_NAME_LENGTH = 256;
constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;

// Adapter types as GetAdaptersInfo reports them in Type.
constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_TOKENRING = 9;
constexpr UINT MIB_IF_TYPE_FDDI = 15;
constexpr UINT MIB_IF_TYPE_PPP = 23;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
constexpr UINT MIB_IF_TYPE_SLIP = 28;

// Dotted-quad text with its terminator.
struct IP_ADDRESS_STRING {
    char String[4 * 4];
};
using PIP_ADDRESS_STRING = IP_ADDRESS_STRING*;
using IP_MASK_STRING = IP_ADDRESS_STRING;
using PIP_MASK_STRING = IP_MASK_STRING*;

struct _IP_ADDR_STRING {
    _IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};
using IP_ADDR_STRING = _IP_ADDR_STRING;
using PIP_ADDR_STRING = IP_ADDR_STRING*;

// One adapter. The fields lie as on Windows for the same pointer width. With
// 32-bit pointers: Next 0, ComboIndex 4, AdapterName 8, Description 268,
// AddressLength 400, Address 404, Index 412, Type 416, DhcpEnabled 420,
// CurrentIpAddress 424, IpAddressList 428, GatewayList 468, DhcpServer 508,
// HaveWins 548, PrimaryWinsServer 552, SecondaryWinsServer 592,
// LeaseObtained 632; 648 bytes with an 8-byte time_t (MSVC's default), 640
// with a 4-byte one (MinGW's default for i686). With 64-bit pointers, as
// here: 704 bytes, pinned below.
struct _IP_ADAPTER_INFO {
    _IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    PIP_ADDR_STRING CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::time_t LeaseObtained;
    std::time_t LeaseExpires;
};
using IP_ADAPTER_INFO = _IP_ADAPTER_INFO;
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

static_assert(sizeof(void*) == 8 && sizeof(std::time_t) == 8, "the stand-in's layouts are pinned for 64-bit Linux");
static_assert(sizeof(IP_ADDRESS_STRING) == 16, "IP_ADDRESS_STRING is 16 bytes");
static_assert(sizeof(IP_ADDR_STRING) == 48, "IP_ADDR_STRING is 48 bytes");
static_assert(offsetof(IP_ADDR_STRING, Next) == 0, "Next at 0");
static_assert(offsetof(IP_ADDR_STRING, IpAddress) == 8, "IpAddress at 8");
static_assert(offsetof(IP_ADDR_STRING, IpMask) == 24, "IpMask at 24");
static_assert(offsetof(IP_ADDR_STRING, Context) == 40, "Context at 40");
static_assert(sizeof(IP_ADAPTER_INFO) == 704, "IP_ADAPTER_INFO is 704 bytes");
static_assert(offsetof(IP_ADAPTER_INFO, Next) == 0, "Next at 0");
static_assert(offsetof(IP_ADAPTER_INFO, ComboIndex) == 8, "ComboIndex at 8");
static_assert(offsetof(IP_ADAPTER_INFO, AdapterName) == 12, "AdapterName at 12");
static_assert(offsetof(IP_ADAPTER_INFO, Description) == 272, "Description at 272");
static_assert(offsetof(IP_ADAPTER_INFO, AddressLength) == 404, "AddressLength at 404");
static_assert(offsetof(IP_ADAPTER_INFO, Address) == 408, "Address at 408");
static_assert(offsetof(IP_ADAPTER_INFO, Index) == 416, "Index at 416");
static_assert(offsetof(IP_ADAPTER_INFO, Type) == 420, "Type at 420");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpEnabled) == 424, "DhcpEnabled at 424");
static_assert(offsetof(IP_ADAPTER_INFO, CurrentIpAddress) == 432, "CurrentIpAddress at 432");
static_assert(offsetof(IP_ADAPTER_INFO, IpAddressList) == 440, "IpAddressList at 440");
static_assert(offsetof(IP_ADAPTER_INFO, GatewayList) == 488, "GatewayList at 488");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpServer) == 536, "DhcpServer at 536");
static_assert(offsetof(IP_ADAPTER_INFO, HaveWins) == 584, "HaveWins at 584");
static_assert(offsetof(IP_ADAPTER_INFO, PrimaryWinsServer) == 592, "PrimaryWinsServer at 592");
static_assert(offsetof(IP_ADAPTER_INFO, SecondaryWinsServer) == 640, "SecondaryWinsServer at 640");
static_assert(offsetof(IP_ADAPTER_INFO, LeaseObtained) == 688, "LeaseObtained at 688");
static_assert(offsetof(IP_ADAPTER_INFO, LeaseExpires) == 696, "LeaseExpires at 696");

// Fills the buffer with one record per adapter that is up, loopback aside,
// chained through Next, in the order of the interface indexes. With a null
// size: ERROR_INVALID_PARAMETER. With a buffer too small for all of them:
// ERROR_BUFFER_OVERFLOW and the size needed. With no adapter: ERROR_NO_DATA.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer);

// Resolves DestIP to its hardware address with an ARP request of its own on
// the interface whose subnet holds it (SrcIP, when not 0, picks the sending
// address). On NO_ERROR the 6 bytes are in pMacAddr and 6 in *PhyAddrLen.
// On failure neither is written: ERROR_INVALID_PARAMETER for a null pointer
// or a buffer under 6 bytes, ERROR_NOT_FOUND for a SrcIP that is no local
// address, ERROR_BAD_NET_NAME when no local subnet holds DestIP or nothing
// answers within about a second.
DWORD SendARP(IPAddr DestIP, IPAddr SrcIP, PVOID pMacAddr, PULONG PhyAddrLen);

}  // namespace tarvonio
