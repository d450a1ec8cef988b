#pragma once
// Stand-in for the Winsock 2 subset the library uses: Winsock's names, types,
// constants, error numbers and layouts, implemented over Linux sockets.
//
// Linux's socket headers define many of the same names as macros, some with
// other values (IP_HDRINCL, SOL_SOCKET, ...). Those macros must not be in
// force where this header is read: a source that needs both reads what it
// wants from Linux's headers first and drops their macros (see winsock.cpp).
#include <sys/select.h>

#include "kernel.h"

#if defined(AF_INET) || defined(AF_INET6) || defined(IPPROTO_IP) || defined(IP_HDRINCL) || defined(INADDR_ANY)
#error "Linux socket macros are in force; drop them before including winsock.h"
#endif

// Locked in by <sys/select.h> above so no later include brings them back;
// here they are functions over Winsock's fd_set.
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_ISSET
#undef FD_CLR
// <netinet/in.h> defines these as macros when optimising.
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

namespace tarvonio {

// Winsock's timeval: two 32-bit signed fields, unlike the 64-bit ones of Linux.
struct timeval {
    LONG tv_sec;
    LONG tv_usec;
};

using u_char = unsigned char;
using u_short = std::uint16_t;
using u_int = unsigned int;
using u_long = std::uint32_t;  // 32 bits on Windows, whatever the pointer width
using USHORT = std::uint16_t;
using UCHAR = unsigned char;
using ADDRESS_FAMILY = u_short;

// A handle wide as a pointer; here it holds the Linux descriptor.
using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

constexpr WORD makeWord(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
    WORD wVersion;      // the version the caller is to use: major in the low byte
    WORD wHighVersion;  // the highest version on offer
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// Address families, socket types, protocols.
constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;
constexpr int AF_INET6 = 23;  // Winsock's number; Linux's is 10
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_IGMP = 2;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_RAW = 255;

// Option levels and names with Winsock's numbers.
constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int IP_TOS = 3;
constexpr int IP_TTL = 4;
constexpr int IP_HDRINCL = 2;

// Flags of sendto and recvfrom.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;

struct in_addr {
    union {
        union {
            struct {
                UCHAR s_b1, s_b2, s_b3, s_b4;
            } S_un_b;
            struct {
                USHORT s_w1, s_w2;
            } S_un_w;
            ULONG S_addr;
        } S_un;
        // Winsock spells this as a macro for S_un.S_addr; a macro of that
        // name would break Linux's own in_addr in the stand-in sources.
        ULONG s_addr;
    };
};
using IN_ADDR = in_addr;

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
};
using SOCKADDR = sockaddr;
using LPSOCKADDR = sockaddr*;

struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;  // network order
    IN_ADDR sin_addr;  // network order
    CHAR sin_zero[8];
};
using SOCKADDR_IN = sockaddr_in;

constexpr ULONG INADDR_ANY = 0x00000000;
constexpr ULONG INADDR_LOOPBACK = 0x7f000001;
constexpr ULONG INADDR_BROADCAST = 0xffffffff;
constexpr ULONG INADDR_NONE = 0xffffffff;

static_assert(sizeof(in_addr) == 4, "Winsock in_addr is 4 bytes");
static_assert(sizeof(sockaddr) == 16, "Winsock sockaddr is 16 bytes");
static_assert(sizeof(sockaddr_in) == 16, "Winsock sockaddr_in is 16 bytes");
static_assert(offsetof(sockaddr_in, sin_family) == 0, "sin_family at 0");
static_assert(offsetof(sockaddr_in, sin_port) == 2, "sin_port at 2");
static_assert(offsetof(sockaddr_in, sin_addr) == 4, "sin_addr at 4");
static_assert(offsetof(sockaddr_in, sin_zero) == 8, "sin_zero at 8");
static_assert(sizeof(timeval) == 8, "Winsock timeval is two 32-bit fields");

// A count and an array, not a bitmap: any handle value fits.
constexpr u_int FD_SETSIZE = 64;

struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};

inline void FD_ZERO(fd_set* set) { set->fd_count = 0; }

inline int FD_ISSET(SOCKET s, const fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

// A full set silently ignores further handles, as Winsock's macro does.
inline void FD_SET(SOCKET s, fd_set* set) {
    if (FD_ISSET(s, set) || set->fd_count >= FD_SETSIZE) return;
    set->fd_array[set->fd_count++] = s;
}

inline void FD_CLR(SOCKET s, fd_set* set) {
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] != s) set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
}

// Error numbers, as WSAGetLastError reports them.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

// Event objects for waits on sockets. An event tied to a socket with
// WSAEventSelect reads as signalled while the socket has something to read,
// and the socket no longer blocks, as on Windows.
using WSAEVENT = HANDLE;
inline const WSAEVENT WSA_INVALID_EVENT = nullptr;
constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;
constexpr DWORD WSA_WAIT_EVENT_0 = 0;
constexpr DWORD WSA_WAIT_TIMEOUT = 258;
constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD WSA_INFINITE = INFINITE;
constexpr long FD_READ = 0x01;

WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
// Only FD_READ, or 0 to untie the socket, is supported.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
// Waits until any of the events is signalled (waitAll only for a single
// event): WSA_WAIT_EVENT_0 + the index of the first one signalled, or
// WSA_WAIT_TIMEOUT. Never alertable.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeoutMillis,
                               BOOL alertable);

// Start-up is counted for the whole process: every successful WSAStartup
// needs a WSACleanup, and the last one closes the sockets still open.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();

// The thread's last error; the same slot as GetLastError, as on Windows.
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
// nfds is ignored, as on Windows. A null timeout waits for ever.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
int closesocket(SOCKET s);

// Dotted text to an address in network order, or INADDR_NONE: parseIpv4
// (ipv4_text.h) decides what an address is.
u_long inet_addr(const char* cp);

u_short htons(u_short hostshort);
u_long htonl(u_long hostlong);
u_short ntohs(u_short netshort);
u_long ntohl(u_long netlong);

}  // namespace tarvonio
