// The MAC-level stack's pure readers of outside bytes: the frame in a read
// record of the capture driver, and a Java filter row as an instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "maclevel/filter_rows.h"
#include "maclevel/read_record.h"

namespace tarvonio {
namespace {

TEST(ReadRecord, TheFrameIsTheBytesReadLessTheRecordsOwnInsideTheBuffer) {
    std::vector<unsigned char> buffer(2048, 0);
    // 1700000000 s and 250000 us, little-endian.
    const unsigned char stamp[8] = {0x00, 0xF1, 0x53, 0x65, 0x90, 0xD0, 0x03, 0x00};
    std::copy(stamp, stamp + 8, buffer.begin());
    struct Case {
        std::uint32_t capacity;
        std::uint32_t bytesReceived;
        std::int32_t length;
    };
    const Case cases[] = {
        {2048, 100, 78},                  // bytes 20 to 97
        {2048, 0, -22},                   // nothing came
        {2048, 22, 0},                    // a record without a frame
        {2048, 23, 1},
        {2048, 0xFFFFFFFF, 2048 - 22},    // a count beyond the buffer is the buffer
        {1500, 1600, 1500 - 22},
        {10, 100, 10 - 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.bytesReceived);
        ReadFrame frame = frameOfReadRecord(buffer.data(), c.capacity, c.bytesReceived);
        EXPECT_EQ(frame.offset, 20u);
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.arrivalWallNanos, c.length > 0 ? 1700000000250000000LL : 0);
    }
}

TEST(FilterRows, FourIntsEachCutToItsFieldAnyOtherLengthRefused) {
    const std::int32_t row[4] = {0x30028, 300, -1, -1};
    FilterInstruction instruction{1, 2, 3, 4};
    ASSERT_TRUE(filterInstructionOfRow(row, 4, &instruction));
    EXPECT_EQ(instruction.code, 0x0028);
    EXPECT_EQ(instruction.jt, 44);
    EXPECT_EQ(instruction.jf, 255);
    EXPECT_EQ(instruction.k, 0xFFFFFFFFu);
    for (std::int64_t length : {-1LL, 0LL, 3LL, 5LL, 1LL << 32}) {
        FilterInstruction kept{1, 2, 3, 4};
        EXPECT_FALSE(filterInstructionOfRow(row, length, &kept)) << length;
        EXPECT_EQ(kept.code, 1);
        EXPECT_EQ(kept.k, 4u);
    }
}

}  // namespace
}  // namespace tarvonio
