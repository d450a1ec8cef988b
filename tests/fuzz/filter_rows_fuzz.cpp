// The rows of a Java int[][] filter as instructions: any row of four ints is
// taken with each int cut to its field, laid out as the driver reads it; any
// other length refuses the row and writes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "maclevel/filter_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Rows: a length byte (its low 3 bits), then that many ints as far as the input goes.
    std::size_t at = 0;
    while (at < size) {
        const std::int64_t rowLength = data[at++] & 0x07;
        std::int32_t row[7] = {};
        std::size_t available = (size - at) / 4;
        const std::size_t ints = static_cast<std::size_t>(rowLength) < available ? static_cast<std::size_t>(rowLength) : available;
        std::memcpy(row, data + at, ints * 4);
        at += ints * 4;

        tarvonio::FilterInstruction instruction;
        std::memset(&instruction, 0xA5, sizeof instruction);
        tarvonio::FilterInstruction untouched = instruction;
        const bool taken = tarvonio::filterInstructionOfRow(row, rowLength, &instruction);
        if (taken != (rowLength == 4)) __builtin_trap();
        if (!taken) {
            if (std::memcmp(&instruction, &untouched, sizeof instruction) != 0) __builtin_trap();
            continue;
        }
        // The 8 bytes the driver receives, little-endian: code, jt, jf, k.
        unsigned char bytes[8];
        std::memcpy(bytes, &instruction, sizeof bytes);
        const std::uint32_t code = static_cast<std::uint32_t>(row[0]);
        const std::uint32_t k = static_cast<std::uint32_t>(row[3]);
        if (bytes[0] != (code & 0xFF) || bytes[1] != ((code >> 8) & 0xFF) ||
            bytes[2] != (static_cast<std::uint32_t>(row[1]) & 0xFF) ||
            bytes[3] != (static_cast<std::uint32_t>(row[2]) & 0xFF) || bytes[4] != (k & 0xFF) ||
            bytes[5] != ((k >> 8) & 0xFF) || bytes[6] != ((k >> 16) & 0xFF) || bytes[7] != (k >> 24)) {
            __builtin_trap();
        }
    }
    return 0;
}
