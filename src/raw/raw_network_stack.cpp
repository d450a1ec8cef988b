#include "raw_network_stack.h"

#include <cstring>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../stack/clocks.h"

namespace tarvonio {

RawNetworkStack::RawNetworkStack() { initialized = false; }

// A stack still open when the library unloads gives its sockets back, quietly:
// nothing is left to log to.
RawNetworkStack::~RawNetworkStack() {
    if (initialized) closeSockets();
}

bool RawNetworkStack::init(const char* const* addresses, int count) {
    // An empty list has no address to bind; the entry point refuses it before this.
    if (addresses == nullptr || count < 1 || addresses[0] == nullptr) return false;
    const char* address = addresses[0];
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0) {
        logMessage(LogLevel::Severe, " Failed to find Winsock 2.2!");
        return false;
    }
    logFormat(LogLevel::Info, "Initializing Listener with Address %s", address);

    receiveSocket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (receiveSocket == INVALID_SOCKET) {
        logFormat(LogLevel::Severe, "recvsock is invalid (%d)", WSAGetLastError());
        releaseAfterFailedInit();
        return false;
    }
    sendSocket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (sendSocket == INVALID_SOCKET) {
        logFormat(LogLevel::Severe, "SendSock is invalid (%d)", WSAGetLastError());
        releaseAfterFailedInit();
        return false;
    }

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = inet_addr(address);
    if (bind(receiveSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "bind failed for recvsock %s", address);
        releaseAfterFailedInit();
        return false;
    }
    // Logged before the option is set, so it appears even when that fails.
    logMessage(LogLevel::Info, "Socket initialization completed succesfully");

    int headerIncluded = 1;
    if (setsockopt(sendSocket, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&headerIncluded),
                   sizeof headerIncluded) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Error while setting Socket Option : %d", WSAGetLastError());
        releaseAfterFailedInit();
        return false;
    }
    initialized = true;
    return true;
}

// A failed init gives back what it made, so a retry leaks nothing.
void RawNetworkStack::releaseAfterFailedInit() {
    if (receiveSocket != INVALID_SOCKET) closesocket(receiveSocket);
    if (sendSocket != INVALID_SOCKET) closesocket(sendSocket);
    receiveSocket = INVALID_SOCKET;
    sendSocket = INVALID_SOCKET;
    WSACleanup();
}

int RawNetworkStack::closeSockets() {
    int result = closesocket(receiveSocket);
    closesocket(sendSocket);
    WSACleanup();
    initialized = false;
    return result;
}

int RawNetworkStack::close() {
    logFormat(LogLevel::Info, "Closing socket %d.", static_cast<int>(receiveSocket));
    return closeSockets();
}

std::int64_t RawNetworkStack::sendPacket(unsigned char* data, std::int32_t length, std::int32_t timestampOffset,
                                         std::int32_t checksumFlag) {
    if (timestampOffset != kNone) {
        auto stamp = static_cast<std::uint32_t>(JavaTimeNanos());
        data[timestampOffset] = static_cast<unsigned char>(stamp);
        data[timestampOffset + 1] = static_cast<unsigned char>(stamp >> 8);
        data[timestampOffset + 2] = static_cast<unsigned char>(stamp >> 16);
        data[timestampOffset + 3] = static_cast<unsigned char>(stamp >> 24);
        if (checksumFlag != kNone) fillChecksums(data, static_cast<std::uint32_t>(length));
    }
    return transmit(data, length);
}

std::int64_t RawNetworkStack::transmit(unsigned char* data, std::int32_t length) {
    sockaddr_in destination;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    std::memcpy(&destination.sin_addr, data + 16, 4);
    std::int64_t sendTime = JavaTimeNanos();
    if (sendto(sendSocket, reinterpret_cast<const char*>(data), length, 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "send failed with error: %d", WSAGetLastError());
        return -1;
    }
    return sendTime;
}

std::int64_t RawNetworkStack::sendDetails(PacketDetails details) {
    return sendPacket(details.data, details.length, details.timestampOffset, details.checksumFlag);
}

int RawNetworkStack::receiveOne(timeval selectTime, unsigned char* packet, std::int64_t* packetReceiveTime,
                                std::int64_t* packetMicrosecReceiveTime) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(receiveSocket, &readable);
    select(0, &readable, nullptr, nullptr, &selectTime);
    if (!FD_ISSET(receiveSocket, &readable)) return 0;

    *packetMicrosecReceiveTime = JavaTimeNanos();
    *packetReceiveTime = wallClockMillis();
    sockaddr_in sender;
    int senderLength = sizeof sender;
    int received = recvfrom(receiveSocket, reinterpret_cast<char*>(packet), kReceiveBufferSize, 0,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received == SOCKET_ERROR) {
        logFormat(LogLevel::Severe, "Socket Error : %d", WSAGetLastError());
        return 0;
    }
    return received;
}

}  // namespace tarvonio
