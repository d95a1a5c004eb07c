/*
 * Checks the parsers for /proc text on fixed samples, then the process collector on the running
 * test process. The parsers take the text, and for stat also the tick rate, page size and boot
 * time, as arguments, so the expected numbers do not depend on the machine. The collector test
 * compares two collections around a known change in descriptors and threads, which works as long
 * as nothing else in the process opens files or starts threads in between.
 */
#include "pkg/metrics/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vantrel::metrics {
namespace {

// A /proc/<pid>/stat line whose command name holds spaces and parentheses.
constexpr std::string_view kStat =
    "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 1234 0 0 0 "
    "250 150 0 0 20 0 7 0 123400 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcessMetrics, ParsesStat) {
  // Fields have to be counted from the last closing parenthesis; stopping at the first would cut
  // the name at "my (odd" and shift what follows. The arguments are 100 ticks per second, 4096
  // bytes per page and the boot time.
  auto stat = ParseProcessStat(kStat, 100, 4096, 1700000000);
  ASSERT_TRUE(stat) << stat.error().Message();
  EXPECT_DOUBLE_EQ(stat->CpuSeconds, 4.0);  // (250 + 150) ticks
  EXPECT_DOUBLE_EQ(stat->Threads, 7);
  // The start is given in ticks since boot: 123400 / 100 = 1234 seconds, added to the boot time.
  EXPECT_DOUBLE_EQ(stat->StartTimeSeconds, 1700000000 + 1234.0);
  EXPECT_DOUBLE_EQ(stat->VirtualBytes, 104857600);
  // Resident memory is counted in pages, unlike virtual memory, which is already in bytes.
  EXPECT_DOUBLE_EQ(stat->ResidentBytes, 2560.0 * 4096);
}

TEST(ProcessMetrics, RefusesABrokenStat) {
  // The three cases fail at successive stages: finding the name, counting fields, converting them.
  // The last text has exactly 22 fields after the name, so it passes the count and fails on the x
  // where CPU ticks belong.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"4242 prog S 1", "/proc/self/stat: no command name in parentheses"},
      {"4242 (prog) S 1 2 3", "/proc/self/stat: 4 fields after the command name, want 22"},
      {"4242 (p) S 1 4242 4242 0 -1 4194560 1234 0 0 0 x 150 0 0 20 0 7 0 123400 104857600 2560",
       "/proc/self/stat: a field is not a number"},
  };
  for (const auto& [text, message] : cases) {
    auto stat = ParseProcessStat(text, 100, 4096, 0);
    ASSERT_FALSE(stat) << text;
    EXPECT_EQ(stat.error().Message(), message);
  }
}

TEST(ProcessMetrics, ParsesBootTimeAndFileLimit) {
  // The btime line sits between others, so the parser has to look for it and not rely on its
  // position.
  auto boot = ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1767139200\nprocesses 9\n");
  ASSERT_TRUE(boot);
  EXPECT_DOUBLE_EQ(*boot, 1767139200);
  EXPECT_EQ(ParseBootTime("cpu 1\n").error().Message(), "/proc/stat: no btime line");

  constexpr std::string_view kLimits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max processes             63432                63432                processes \n"
      "Max open files            1024                 524288               files     \n"
      "Max locked memory         8388608              8388608              bytes     \n";
  // The soft limit is the one reported: 1024 and not 524288.
  auto max = ParseMaxOpenFiles(kLimits);
  ASSERT_TRUE(max);
  EXPECT_DOUBLE_EQ(*max, 1024);
  // "unlimited" is a valid answer and becomes infinity, whereas a text without the row is an
  // error, as checked below.
  auto unlimited = ParseMaxOpenFiles("Max open files            unlimited            unlimited            files\n");
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(std::isinf(*unlimited));
  EXPECT_FALSE(ParseMaxOpenFiles("Max processes 1 1 processes\n"));
}

// The collector's values by name, from one collection.
std::map<std::string, double> CollectProcess() {
  std::vector<MetricFamily> families;
  NewProcessCollector()->Collect(families);
  std::map<std::string, double> values;
  for (const auto& f : families) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a map. The check on empty samples then keeps the index valid.
    EXPECT_EQ(f.Samples.size(), 1u) << f.Name;
    if (!f.Samples.empty()) values[f.Name] = f.Samples[0].Value;
  }
  return values;
}

TEST(ProcessMetrics, ReadsThisProcess) {
  const auto before = CollectProcess();
  for (const char* name : {"process_cpu_seconds_total", "process_start_time_seconds", "process_virtual_memory_bytes",
                           "process_resident_memory_bytes", "process_open_fds", "process_max_fds", "process_threads"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_DOUBLE_EQ(before.at("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_GT(before.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(before.at("process_virtual_memory_bytes"), before.at("process_resident_memory_bytes"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Boot time is known in whole seconds, so the computed start may be slightly off; a second of
  // slack absorbs that. The lower bound assumes that the test process is less than an hour old.
  EXPECT_LE(before.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(before.at("process_start_time_seconds"), now - 3600);

  // Three more descriptors and one more thread show in the next collection.
  int fds[3];
  // Held open until after the second collection, so that they are counted in it.
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread parked([&] {
    std::unique_lock lock(mu);
    // Keeps the thread alive but idle while the collector counts. The predicate covers spurious
    // wake-ups and a release that comes before the wait begins.
    cv.wait(lock, [&] { return release; });
  });
  const auto after = CollectProcess();
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot slip in between the thread's check of release and
    // its going to sleep.
    release = true;
  }
  cv.notify_all();
  parked.join();
  for (int fd : fds) ::close(fd);
  // Comparing differences leaves out whatever the test program already had open.
  EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 3);
  EXPECT_EQ(after.at("process_threads"), before.at("process_threads") + 1);
  // CPU time advances in ticks, so two close readings may be equal.
  EXPECT_GE(after.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
}

TEST(ProcessMetrics, BuildInfoCarriesTheVersion) {
  Registry reg;
  RegisterBuildInfo(reg);
  // The version must be three dot-separated numbers, with no prefix or suffix.
  EXPECT_THAT(std::string(BuildVersion()), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(reg.RenderText(),
            "# HELP vantrel_build_info The node's build: always 1, with the version as a label.\n"
            "# TYPE vantrel_build_info gauge\n"
            "vantrel_build_info{version=\"" +
                std::string(BuildVersion()) + "\"} 1\n");
}

}  // namespace
}  // namespace vantrel::metrics
