// Winsock: a plain read, and the largest receive queue the caller asked for.
#include "../stamped_receive.h"

namespace tarvonio {

bool kernelArrivalStamps() { return false; }

bool prepareStampedReceive(SOCKET s, int queueBytes) {
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&queueBytes), sizeof queueBytes) !=
           SOCKET_ERROR;
}

bool receiveQueueDrops(SOCKET, std::uint32_t*) { return false; }

int recvfromStamped(SOCKET s, char* buf, int len, ArrivalStamp* stamp) {
    *stamp = ArrivalStamp{};
    sockaddr_in sender;
    int senderLength = sizeof sender;
    return recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
}

}  // namespace tarvonio
