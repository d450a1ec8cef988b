// Windows: ICMP echo through IcmpSendEcho2 and Icmp6SendEcho2, which need no
// privilege. Each request waits in a slot of its own (reply buffer and event)
// until the system completes it: with the reply, an error status, or its
// time out. The system keeps identifier, sequence and the error's quote to
// itself: a reply is written with the request's own ICMP header, an error
// with the request as its quote, the system having matched both to it. The
// calls are reached by name, so that a system without them still loads the
// library and only refuses this stack.
#include "../echo_sockets.h"

#include "../win32.h"

#include <icmpapi.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace tarvonio {

namespace {

using CreateCall = HANDLE(WINAPI*)();
using CloseCall = BOOL(WINAPI*)(HANDLE);
using SendEcho2Call = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION,
                                     LPVOID, DWORD, DWORD);
using Send6Echo2Call = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, sockaddr_in6*, sockaddr_in6*, LPVOID, WORD,
                                      PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);
using ParseCall = DWORD(WINAPI*)(LPVOID, DWORD);

template <typename Call>
Call ipHelperCall(const char* name) {
    HMODULE module = GetModuleHandleA("iphlpapi.dll");
    if (module == nullptr) module = LoadLibraryA("iphlpapi.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

constexpr int kSlots = 256;
constexpr int kMessageBytes = 1500;
// A reply structure, the echoed data, and the room the documentation asks for beside them.
constexpr DWORD kReplyBytes = sizeof(ICMP_ECHO_REPLY) + kMessageBytes + 8 + 64;
// The system gives up on a request after this; its slot is free again then.
constexpr DWORD kTimeoutMillis = 10000;
// A wait for answers looks again this often for the requests sent since it began.
constexpr DWORD kLongestWaitMillis = 2;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::uint8_t kEchoReply6 = 129;

// ICMPV6_ECHO_REPLY, which MinGW's headers lack: the sender as a packed
// IPV6_ADDRESS_EX (port, flow information, address, scope), the status, the
// round trip in milliseconds; the echoed data follows it.
namespace icmpv6_reply {
constexpr int kAddress = 2 + 4;
constexpr int kScope = kAddress + 16;
constexpr int kStatus = kScope + 4 + 2;  // aligned to 4 past the 26 packed bytes
constexpr int kRoundTrip = kStatus + 4;
constexpr int kLength = kRoundTrip + 4;
static_assert(kScope + 4 == 26 && kStatus == 28 && kLength == 36, "the layout Windows and Wine write");
}  // namespace icmpv6_reply

enum class SlotState { Free, Sending, Sent };

struct Slot {
    SlotState state = SlotState::Free;
    HANDLE event = nullptr;
    unsigned char destination[16] = {};
    int length = 0;
    unsigned char request[kMessageBytes] = {};
    alignas(8) unsigned char reply[kReplyBytes] = {};
};

// Why the system refused, in its words.
void windowsWords(DWORD code, char* out, int size) {
    char words[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, words,
                                  sizeof words, nullptr);
    while (length > 0 && (words[length - 1] == '\n' || words[length - 1] == '\r' || words[length - 1] == '.')) {
        words[--length] = '\0';
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s (%lu)", length > 0 ? words : "unknown error",
                  static_cast<unsigned long>(code));
}

}  // namespace

struct EchoSocket {
    bool ipv6 = false;
    bool winsockStarted = false;
    HANDLE icmp = INVALID_HANDLE_VALUE;
    CloseCall closeHandle = nullptr;
    SendEcho2Call send4 = nullptr;
    Send6Echo2Call send6 = nullptr;
    ParseCall parse = nullptr;
    unsigned char local[16] = {};
    bool anyLocal = true;
    std::uint16_t identifier = 0;
    IP_OPTION_INFORMATION options{};
    std::mutex lock;
    Slot slots[kSlots];
    int nextSlot = 0;
    // Taken by prepareEchoSend for the send that follows it.
    Slot* prepared = nullptr;
    // The source of the last destination asked about, for a socket opened on any address.
    unsigned char askedFor[16] = {};
    unsigned char sourceFor[16] = {};
    bool sourceKnown = false;
};

struct EchoWake {
    HANDLE event = nullptr;
};

namespace {

bool allZero(const unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The address the system sends from to destination: a UDP socket connected there says.
void sourceTo(EchoSocket& s, const unsigned char* destination, unsigned char* source) {
    const int bytes = s.ipv6 ? 16 : 4;
    if (!s.anyLocal) {
        std::memcpy(source, s.local, bytes);
        return;
    }
    if (s.sourceKnown && std::memcmp(s.askedFor, destination, bytes) == 0) {
        std::memcpy(source, s.sourceFor, bytes);
        return;
    }
    std::memset(source, 0, 16);
    SOCKET probe = socket(s.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return;
    sockaddr_in6 to6{};
    sockaddr_in to4{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(9);
    to4.sin_family = AF_INET;
    to4.sin_port = htons(9);
    std::memcpy(s.ipv6 ? static_cast<void*>(&to6.sin6_addr) : static_cast<void*>(&to4.sin_addr), destination, bytes);
    const sockaddr* to = s.ipv6 ? reinterpret_cast<const sockaddr*>(&to6) : reinterpret_cast<const sockaddr*>(&to4);
    if (connect(probe, to, s.ipv6 ? sizeof to6 : sizeof to4) == 0) {
        sockaddr_in6 from6{};
        sockaddr_in from4{};
        sockaddr* from = s.ipv6 ? reinterpret_cast<sockaddr*>(&from6) : reinterpret_cast<sockaddr*>(&from4);
        int length = s.ipv6 ? sizeof from6 : sizeof from4;
        if (getsockname(probe, from, &length) == 0) {
            std::memcpy(source, s.ipv6 ? static_cast<void*>(&from6.sin6_addr) : static_cast<void*>(&from4.sin_addr),
                        bytes);
            std::memcpy(s.askedFor, destination, bytes);
            std::memcpy(s.sourceFor, source, bytes);
            s.sourceKnown = true;
        }
    }
    closesocket(probe);
}

// The ICMP type and code an error status stands for; false for none (a time out, a failure of this host).
bool errorOf(ULONG status, bool ipv6, std::uint8_t* type, std::uint8_t* code) {
    struct Row {
        ULONG status;
        std::uint8_t type4, code4, type6, code6;
    };
    static const Row rows[] = {
        {IP_DEST_NET_UNREACHABLE, 3, 0, 1, 0},  {IP_DEST_HOST_UNREACHABLE, 3, 1, 1, 3},
        {IP_DEST_PROT_UNREACHABLE, 3, 2, 1, 1}, {IP_DEST_PORT_UNREACHABLE, 3, 3, 1, 4},
        {IP_PACKET_TOO_BIG, 3, 4, 2, 0},        {IP_TTL_EXPIRED_TRANSIT, 11, 0, 3, 0},
        {IP_TTL_EXPIRED_REASSEM, 11, 1, 3, 1},  {IP_PARAM_PROBLEM, 12, 0, 4, 0},
    };
    for (const Row& row : rows) {
        if (row.status == status) {
            *type = ipv6 ? row.type6 : row.type4;
            *code = ipv6 ? row.code6 : row.code4;
            return true;
        }
    }
    return false;
}

}  // namespace

EchoSocket* openEchoSocket(bool ipv6, const unsigned char* local, int, int* code, char* why, int size) {
    auto* made = new (std::nothrow) EchoSocket;
    if (made == nullptr) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        std::snprintf(why, static_cast<std::size_t>(size), "no memory for the echo handle");
        WSASetLastError(WSAENOBUFS);
        return nullptr;
    }
    auto fail = [&](DWORD error, const char* what) -> EchoSocket* {
        char words[320];
        windowsWords(error, words, sizeof words);
        std::snprintf(why, static_cast<std::size_t>(size), "%s: %s", what, words);
        *code = static_cast<int>(error);
        closeEchoSocket(made);
        WSASetLastError(static_cast<int>(error));
        return nullptr;
    };
    made->ipv6 = ipv6;
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return fail(WSASYSNOTREADY, "Winsock 2.2");
    made->winsockStarted = true;
    const char* createName = ipv6 ? "Icmp6CreateFile" : "IcmpCreateFile";
    auto create = ipHelperCall<CreateCall>(createName);
    made->closeHandle = ipHelperCall<CloseCall>("IcmpCloseHandle");
    made->parse = ipHelperCall<ParseCall>(ipv6 ? "Icmp6ParseReplies" : "IcmpParseReplies");
    if (ipv6) {
        made->send6 = ipHelperCall<Send6Echo2Call>("Icmp6SendEcho2");
    } else {
        made->send4 = ipHelperCall<SendEcho2Call>("IcmpSendEcho2");
    }
    // Icmp6ParseReplies only counts the one reply a completed request holds: Wine 8 lacks it, and does without.
    if (create == nullptr || made->closeHandle == nullptr || (!ipv6 && made->parse == nullptr) ||
        (ipv6 ? made->send6 == nullptr : made->send4 == nullptr)) {
        return fail(ERROR_PROC_NOT_FOUND, ipv6 ? "Icmp6SendEcho2 in iphlpapi.dll" : "IcmpSendEcho2 in iphlpapi.dll");
    }
    made->icmp = create();
    if (made->icmp == INVALID_HANDLE_VALUE) return fail(GetLastError(), createName);
    const int bytes = ipv6 ? 16 : 4;
    if (local != nullptr && !allZero(local, bytes)) {
        std::memcpy(made->local, local, bytes);
        made->anyLocal = false;
    }
    for (Slot& slot : made->slots) {
        slot.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (slot.event == nullptr) return fail(GetLastError(), "an event for each request");
    }
    // The system's own identifier is never told: the requests carry this one, and so do their replies here.
    made->identifier = static_cast<std::uint16_t>(GetCurrentProcessId() & 0xFFFF);
    made->options.Ttl = 128;
    return made;
}

void closeEchoSocket(EchoSocket* socket) {
    if (socket == nullptr) return;
    if (socket->icmp != INVALID_HANDLE_VALUE && socket->closeHandle != nullptr) socket->closeHandle(socket->icmp);
    for (Slot& slot : socket->slots) {
        if (slot.event != nullptr) CloseHandle(slot.event);
    }
    if (socket->winsockStarted) WSACleanup();
    delete socket;
}

std::uint16_t echoIdentifier(const EchoSocket* socket) { return socket->identifier; }

int echoTransmitStampRoom(const EchoSocket*) { return 0; }

bool setEchoOptions(EchoSocket* socket, int hopLimit, int trafficClass, bool dontFragment) {
    socket->options.Ttl = static_cast<UCHAR>(hopLimit);
    socket->options.Tos = static_cast<UCHAR>(trafficClass);
    socket->options.Flags = dontFragment ? IP_FLAG_DF : 0;
    return true;
}

bool echoKeysPerSend(const EchoSocket*) { return false; }

namespace {

// A free request slot, marked as being sent; null when all are in use.
Slot* takeSlot(EchoSocket* socket) {
    std::lock_guard<std::mutex> hold(socket->lock);
    for (int i = 0; i < kSlots; ++i) {
        Slot& candidate = socket->slots[(socket->nextSlot + i) % kSlots];
        if (candidate.state == SlotState::Free) {
            candidate.state = SlotState::Sending;
            socket->nextSlot = (socket->nextSlot + i + 1) % kSlots;
            return &candidate;
        }
    }
    return nullptr;
}

}  // namespace

int prepareEchoSend(EchoSocket* socket) {
    if (socket->prepared == nullptr) socket->prepared = takeSlot(socket);
    return socket->prepared == nullptr ? WSAENOBUFS : 0;
}

int sendEcho(EchoSocket* socket, const unsigned char* destination, const unsigned char* message, int length, bool,
             std::uint32_t) {
    Slot* slot = socket->prepared;
    socket->prepared = nullptr;
    if (length < kEchoHeaderBytes || length > kMessageBytes) {
        if (slot != nullptr) {
            std::lock_guard<std::mutex> hold(socket->lock);
            slot->state = SlotState::Free;
        }
        return WSAEMSGSIZE;
    }
    // The reader may hold the lock while it waits on the slots: taken before the stamp where prepared.
    if (slot == nullptr) slot = takeSlot(socket);
    if (slot == nullptr) return WSAENOBUFS;
    const WORD dataBytes = static_cast<WORD>(length - kEchoHeaderBytes);
    void* data = const_cast<unsigned char*>(message + kEchoHeaderBytes);
    DWORD result;
    if (socket->ipv6) {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        std::memcpy(&from.sin6_addr, socket->local, 16);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        std::memcpy(&to.sin6_addr, destination, 16);
        result = socket->send6(socket->icmp, slot->event, nullptr, nullptr, &from, &to, data, dataBytes,
                               &socket->options, slot->reply, kReplyBytes, kTimeoutMillis);
    } else {
        IPAddr to;
        std::memcpy(&to, destination, 4);
        result = socket->send4(socket->icmp, slot->event, nullptr, nullptr, to, data, dataBytes, &socket->options,
                               slot->reply, kReplyBytes, kTimeoutMillis);
    }
    const DWORD error = result == 0 ? GetLastError() : ERROR_SUCCESS;
    // What the answer is written with, copied once the request is on its way.
    std::memcpy(slot->destination, destination, socket->ipv6 ? 16 : 4);
    std::memcpy(slot->request, message, static_cast<std::size_t>(length));
    slot->length = length;
    std::lock_guard<std::mutex> hold(socket->lock);
    if (result == 0 && error != ERROR_IO_PENDING) {
        ResetEvent(slot->event);
        slot->state = SlotState::Free;
        WSASetLastError(static_cast<int>(error));
        return static_cast<int>(error);
    }
    slot->state = SlotState::Sent;
    return 0;
}

int readEcho(EchoSocket* socket, unsigned char* buffer, int capacity, EchoArrival* arrival) {
    for (;;) {
        Slot* done = nullptr;
        {
            std::lock_guard<std::mutex> hold(socket->lock);
            for (Slot& slot : socket->slots) {
                if (slot.state == SlotState::Sent && WaitForSingleObject(slot.event, 0) == WAIT_OBJECT_0) {
                    done = &slot;
                    break;
                }
            }
        }
        if (done == nullptr) return 0;
        *arrival = EchoArrival{};
        const DWORD replies = socket->parse != nullptr ? socket->parse(done->reply, kReplyBytes) : 1;
        ULONG status;
        const unsigned char* data = nullptr;
        int dataBytes = 0;
        if (socket->ipv6) {
            ULONG told = 0;
            std::memcpy(&told, done->reply + icmpv6_reply::kStatus, sizeof told);
            status = replies > 0 ? told : IP_REQ_TIMED_OUT;
            std::memcpy(arrival->peer, done->reply + icmpv6_reply::kAddress, 16);
            data = done->reply + icmpv6_reply::kLength;
            dataBytes = done->length - kEchoHeaderBytes;
        } else {
            const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(done->reply);
            status = replies > 0 ? reply->Status : IP_REQ_TIMED_OUT;
            std::memcpy(arrival->peer, &reply->Address, 4);
            arrival->hopLimit = reply->Options.Ttl;
            arrival->trafficClass = reply->Options.Tos;
            data = static_cast<const unsigned char*>(reply->Data);
            dataBytes = reply->DataSize;
        }
        sourceTo(*socket, done->destination, arrival->local);
        int length = 0;
        if (status == IP_SUCCESS && data != nullptr && dataBytes + kEchoHeaderBytes <= capacity) {
            arrival->kind = EchoArrivalKind::Reply;
            std::memcpy(buffer, done->request, kEchoHeaderBytes);
            buffer[0] = socket->ipv6 ? kEchoReply6 : kEchoReply;
            buffer[2] = 0;
            buffer[3] = 0;
            std::memcpy(buffer + kEchoHeaderBytes, data, static_cast<std::size_t>(dataBytes));
            length = kEchoHeaderBytes + dataBytes;
        } else if (errorOf(status, socket->ipv6, &arrival->type, &arrival->code) && done->length <= capacity) {
            arrival->kind = EchoArrivalKind::Error;
            std::memcpy(arrival->target, done->destination, 16);
            std::memcpy(buffer, done->request, static_cast<std::size_t>(done->length));
            buffer[0] = socket->ipv6 ? kEchoRequest6 : kEchoRequest;
            length = done->length;
        }
        {
            std::lock_guard<std::mutex> hold(socket->lock);
            ResetEvent(done->event);
            done->state = SlotState::Free;
        }
        // A request that timed out or failed here has no answer: the next one may.
        if (length > 0) return length;
    }
}

int takeEchoTransmitStamps(EchoSocket*, TransmitStamp*, int) { return 0; }

bool echoReceiveDrops(const EchoSocket*, std::uint32_t*) { return false; }

EchoWake* makeEchoWake() {
    auto* wake = new (std::nothrow) EchoWake;
    if (wake == nullptr) return nullptr;
    wake->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (wake->event == nullptr) {
        delete wake;
        return nullptr;
    }
    return wake;
}

void setEchoWake(EchoWake* wake) { SetEvent(wake->event); }

void freeEchoWake(EchoWake* wake) {
    if (wake == nullptr) return;
    CloseHandle(wake->event);
    delete wake;
}

bool awaitEcho(EchoSocket* const* sockets, int count, EchoWake* wake, std::int64_t micros) {
    if (micros < 0) micros = 0;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>((micros + 999) / 1000);
    for (;;) {
        // The wake first, then every request under way, as many as one wait takes.
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD held = 0;
        handles[held++] = wake->event;
        bool more = false;
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> hold(sockets[i]->lock);
            for (Slot& slot : sockets[i]->slots) {
                if (slot.state != SlotState::Sent) continue;
                if (held == MAXIMUM_WAIT_OBJECTS) {
                    more = true;
                    break;
                }
                handles[held++] = slot.event;
            }
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Short waits, so that requests sent meanwhile (and those past what one wait holds) join the next.
        DWORD wait = static_cast<DWORD>(deadline - now);
        const DWORD longest = more ? 1 : kLongestWaitMillis;
        if (wait > longest) wait = longest;
        const DWORD woke = WaitForMultipleObjects(held, handles, FALSE, wait);
        if (woke == WAIT_OBJECT_0) return false;
        if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + held) return true;
        if (woke == WAIT_FAILED) return false;
    }
}

}  // namespace tarvonio
