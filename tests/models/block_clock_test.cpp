/*
 * Checks the mapping from time to block ids: five-second slots counted from Unix second
 * 1432238220, with id 0 for the tested times before it.
 */
#include "models/block_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::models {
namespace {

TEST(BlockClockTest, SlotNumbersAtKnownSeconds) {
  struct Case {
    int64_t unixSeconds;
    uint64_t blockId;
  };
  // (1700000000 - 1432238220) / 5 = 53552356. The last two cases lie before the first slot, where
  // an unsigned difference would wrap to a huge id.
  const Case cases[] = {
      {1432238220, 0},        {1432238224, 0},        {1432238225, 1},        {1432238229, 1}, {1432238230, 2},
      {1600000000, 33552356}, {1700000000, 53552356}, {1699999998, 53552355}, {1432238219, 0}, {0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockIdAtUnixSeconds(c.unixSeconds), c.blockId) << c.unixSeconds;
  }
}

TEST(BlockClockTest, FractionOfASecondIsDropped) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(BlockIdAt(Time(seconds(1432238224) + milliseconds(999))), 0u);
  EXPECT_EQ(BlockIdAt(Time(seconds(1432238225))), 1u);
  EXPECT_EQ(BlockIdAt(Time(seconds(1700000004) + std::chrono::nanoseconds(999'999'999))), 53552356u);
}

// The clock may enter a new slot between two calls, so the id is bracketed by two readings instead
// of compared for equality.
TEST(BlockClockTest, CurrentBlockIdFollowsTheSystemClock) {
  const uint64_t before = BlockIdAt(std::chrono::system_clock::now());
  const uint64_t current = CurrentBlockId();
  const uint64_t after = BlockIdAt(std::chrono::system_clock::now());
  EXPECT_LE(before, current);
  EXPECT_LE(current, after);
  EXPECT_GT(current, 53552356u);  // later than 2023-11-14
}

}  // namespace
}  // namespace vantrel::models
