#pragma once
// A row of the int[][] that Java hands to setPacketFilter as one instruction
// of the capture driver's filter. Pure, for any ints and any row length.
#include <cstdint>

#include "../capture/capture_interface.h"

namespace tarvonio {

// A row is exactly four ints: code, jt, jf and k. Each is cut to the width
// of its field (16, 8, 8 and 32 bits) without a word. False, with
// *instruction left alone, for a row of any other length; row is read only
// when it holds four.
inline bool filterInstructionOfRow(const std::int32_t* row, std::int64_t rowLength, FilterInstruction* instruction) {
    if (rowLength != 4) return false;
    instruction->code = static_cast<std::uint16_t>(row[0]);
    instruction->jt = static_cast<std::uint8_t>(row[1]);
    instruction->jf = static_cast<std::uint8_t>(row[2]);
    instruction->k = static_cast<std::uint32_t>(row[3]);
    return true;
}

}  // namespace tarvonio
