// Winsock tells no transmit stamps: every time stays "not told".
#include "../transmit_stamps.h"

namespace tarvonio {

int prepareTransmitStamps(SOCKET, int, bool* keyedPerSend, SendFamily) {
    *keyedPerSend = false;
    return 0;
}

int sendtoKeyed(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen, bool, std::uint32_t) {
    return sendto(s, buf, len, 0, to, tolen);
}

int takeTransmitStamps(SOCKET, TransmitStamp*, int, SendFamily) { return 0; }

bool awaitTransmitStamps(const SOCKET*, int, std::int64_t) { return false; }

}  // namespace tarvonio
