/*
 * Checks how levels 1 to 5 turn into text and numbers, how other values fail, and how many records
 * a page request skips.
 */
#include "models/level.hpp"

#include <gtest/gtest.h>

#include "models/records.hpp"
#include "pkg/errors/errors.hpp"

namespace vantrel::models {
namespace {

TEST(LevelTest, StringOfValidLevels) {
  for (uint8_t v = 1; v <= 5; ++v) {
    EXPECT_EQ(Level{v}.String(), std::to_string(v));
    EXPECT_EQ(Level{v}.Int(), v);
    EXPECT_EQ(strLvl().at(std::to_string(v)), v);
  }
}

TEST(LevelTest, StringOfInvalidLevelRaisesSharedError) {
  // The neighbours of the valid range and the largest uint8_t.
  for (uint8_t v : {0, 6, 255}) {
    try {
      (void)Level{v}.String();
      ADD_FAILURE() << "no exception for " << int(v);
    } catch (const Error& e) {
      EXPECT_TRUE(e == errors::ErrInvalidLevel());
      EXPECT_EQ(e.Message(), "invalid level");
    }
  }
}

TEST(ListOptionsTest, SkipRule) {
  // 2048 * (3 - 1) = 4096. The same formula would go negative for (10, 0) and (-1, 3), where the
  // result must be 0.
  EXPECT_EQ(SkipOf(2048, 3), 4096);
  EXPECT_EQ(SkipOf(0, 3), 0);
  EXPECT_EQ(SkipOf(10, 0), 0);
  EXPECT_EQ(SkipOf(-1, 3), 0);
  EXPECT_EQ(SkipOf(10, 1), 0);
}

}  // namespace
}  // namespace vantrel::models
