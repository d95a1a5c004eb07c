/*
 * Checks that BodyBudget::Reserve blocks while room is lacking and returns a handle whose reset
 * gives the room back. The blocking call runs on a second thread through std::async, and the state
 * of its future tells waiting from done.
 */
#include "pkg/services/webserver/body_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vantrel::webserver {
namespace {

using namespace std::chrono_literals;

TEST(BodyBudget, AReservationWaitsUntilEnoughRoomIsGivenBack) {
  BodyBudget budget(100);
  auto first = budget.Reserve(60);
  auto second = budget.Reserve(40);
  EXPECT_EQ(budget.InUse(), 100u);
  auto third = std::async(std::launch::async, [&] { return budget.Reserve(50); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  second.reset();  // 40 free: still too little
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto held = third.get();
  EXPECT_EQ(budget.InUse(), 50u);
  held.reset();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(BodyBudget, ABodyLargerThanTheWholeBudgetRunsAlone) {
  BodyBudget budget(100);
  auto small = budget.Reserve(1);
  auto large = std::async(std::launch::async, [&] { return budget.Reserve(1000); });
  EXPECT_EQ(large.wait_for(200ms), std::future_status::timeout);
  small.reset();
  ASSERT_EQ(large.wait_for(10s), std::future_status::ready);
  auto held = large.get();
  // The 1000 bytes count as 100, the whole budget. That is why the call had to wait for the single
  // byte held by `small`.
  EXPECT_EQ(budget.InUse(), 100u);
}

}  // namespace
}  // namespace vantrel::webserver
