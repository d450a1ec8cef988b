// The gateway probe's frame test against a reference written field by field.
// Input: byte 0 bit 0 says whether the adapter has a gateway address, bytes 1
// to 6 are its MAC, the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapters/gateway_frame.h"

namespace {

bool sameMac(const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool namesOneStation(const std::uint8_t* mac) {
    const std::uint8_t zeros[6] = {};
    return mac[0] % 2 == 0 && !sameMac(mac, zeros);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const bool hasGatewayAddress = (data[0] & 1) != 0;
    const std::uint8_t* own = data + 1;
    // An exact-size copy, so that any read past the frame is caught.
    const std::vector<std::uint8_t> frame(data + 7, data + size);
    const tarvonio::GatewayFrame verdict =
        tarvonio::judgeGatewayFrame(frame.data(), frame.size(), own, hasGatewayAddress);

    const std::uint8_t* other = nullptr;
    if (frame.size() >= 14 && namesOneStation(own)) {
        if (sameMac(&frame[0], own)) {
            other = &frame[6];
        } else if (sameMac(&frame[6], own)) {
            other = &frame[0];
        }
    }
    if (other != nullptr && (!namesOneStation(other) || sameMac(other, own))) other = nullptr;
    const bool pppoe = frame.size() >= 22 && frame[12] == 0x88 && frame[13] == 0x64 && frame[14] == 0x11 &&
                       frame[15] == 0x00 && frame[20] == 0x00 && frame[21] == 0x21;
    const bool qualifies = other != nullptr && (hasGatewayAddress || pppoe);

    if (verdict.qualifies != qualifies || verdict.pppoe != (qualifies && pppoe)) __builtin_trap();
    const std::uint8_t zeros[8] = {};
    if (!sameMac(verdict.gatewayMac, qualifies ? other : zeros)) __builtin_trap();
    for (int i = 0; i < 8; ++i) {
        if (verdict.pppoeHeader[i] != (verdict.pppoe ? frame[14 + i] : 0)) __builtin_trap();
    }
    return 0;
}
