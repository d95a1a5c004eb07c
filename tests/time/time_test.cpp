/*
 * Checks the replaceable clock: GetCurrentTime starts as the system clock, a function given to
 * SetCurrentTime answers later calls, and swapping it during concurrent reads never yields a time
 * that neither function returned. The tests share one clock, so those that replace it hand back
 * nullptr at the end, which restores system time.
 */
#include "pkg/utils/time/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel::time {
namespace {

using namespace std::chrono;

const models::Time kFixed = sys_days{year{2024} / March / 5} + hours{14} + nanoseconds{123456789};

TEST(CurrentTimeTest, StartsAsTheSystemClock) {
  auto before = system_clock::now();
  models::Time now = GetCurrentTime();
  auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(CurrentTimeTest, ReplacementReachesEveryLaterCaller) {
  SetCurrentTime([] { return kFixed; });
  EXPECT_EQ(GetCurrentTime(), kFixed);
  EXPECT_EQ(GetCurrentTime(), kFixed);
  SetCurrentTime(nullptr);
  EXPECT_GT(GetCurrentTime(), kFixed + hours{24});
}

TEST(CurrentTimeTest, ReplacingWhileOthersReadIsSafe) {
  // Set before the readers start; otherwise their first reads could return system time and count
  // as unexpected.
  SetCurrentTime([] { return kFixed; });
  std::atomic<bool> stop{false};
  std::atomic<long> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        models::Time t = GetCurrentTime();
        if (t != kFixed && t != kFixed + seconds{1}) ++unexpected;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    SetCurrentTime([] { return kFixed; });
    SetCurrentTime([] { return kFixed + seconds{1}; });
  }
  stop = true;
  for (auto& r : readers) r.join();
  SetCurrentTime(nullptr);
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace vantrel::time
