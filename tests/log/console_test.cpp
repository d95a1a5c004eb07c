/*
 * Fires plain and coloured console hooks at a captured descriptor and compares the exact bytes
 * that come out, escape sequences included. Events carry a fixed time, so the rendered timestamp
 * depends on the TZ variable alone, which the fixture sets to UTC before and after a test. The
 * remaining tests call the colour helpers directly: wrapping text, ordering metadata keys, and
 * deciding from two settings and a descriptor whether to use colour, with a pseudo-terminal as the
 * descriptor that qualifies.
 */
#include "pkg/log/hooks/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/log/captured_fd.hpp"

namespace vantrel::log::hooks {
namespace {

using namespace std::chrono;
using log::testing::CapturedFd;

// 2024-03-05 14:07:09 UTC.
const Event::Clock::time_point kTime = sys_days{year{2024} / March / 5} + hours{14} + minutes{7} + seconds{9};

// Builds the event with a given time instead of the current one; otherwise the expected strings
// would change from run to run.
Event makeEvent(log::Level lvl, std::string msg) { return Event(kTime, lvl, std::move(msg)); }

// TZ belongs to the whole process. SetUp removes the influence of the machine's own zone, and
// TearDown that of a test which switched to another.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  void TearDown() override { setZone("UTC"); }
  // The 1 lets setenv replace a value already present. tzset then makes the C library read TZ
  // again; changing the variable alone need not affect later local time conversions.
  static void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // GoogleTest builds a new fixture object for each test, so the capture starts out empty.
  CapturedFd out;
};

TEST_F(ConsoleTest, PlainLineWithoutMetadata) {
  ConsoleHook hook(log::Level::DEBUG, out.Fd());
  hook.Fire(makeEvent(log::Level::ERROR, "M"));
  EXPECT_EQ(out.Contents(), "[2024-03-05 14:07:09] [ERROR] M\n");
}

TEST_F(ConsoleTest, PlainLineWithMetadataAndStackTrace) {
  ConsoleHook hook(log::Level::DEBUG, out.Fd());
  // The message must be written as data: another pass through a printf-style formatter would alter
  // %d%%, and the tab must survive too.
  Event e = makeEvent(log::Level::WARN, "disk %d%% full\t");
  e.SetMetadata("chain", "a=b");
  // The trace has no final newline, and the expected text has none either: the line's own newline
  // goes before the trace and nothing is added after it.
  e.SetStackTrace("frame 1\nframe 2");
  hook.Fire(e);
  EXPECT_EQ(out.Contents(), "[2024-03-05 14:07:09] [WARN] disk %d%% full\t chain=a=b\nframe 1\nframe 2");
}

TEST_F(ConsoleTest, TimeIsRenderedInTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich, so JST-9 is nine hours ahead of UTC and
  // 14:07:09 becomes 23:07:09.
  setZone("JST-9");
  ConsoleHook hook(log::Level::DEBUG, out.Fd());
  hook.Fire(makeEvent(log::Level::INFO, "M"));
  EXPECT_EQ(out.Contents(), "[2024-03-05 23:07:09] [INFO] M\n");
}

TEST_F(ConsoleTest, ColouredLineWithColourOn) {
  auto hook = NewColoredConsoleHook(log::Level::DEBUG, ConsoleOutput{out.Fd(), true});
  Event e = makeEvent(log::Level::ERROR, "M");
  // Set in the order b, B, a, but expected as B, a, b: sorting is by byte, and B (0x42) comes
  // before a (0x61).
  e.SetMetadata("b", "2");
  e.SetMetadata("B", "1");
  e.SetMetadata("a", "%s");
  e.SetStackTrace("trace\n");
  hook->Fire(e);
  EXPECT_EQ(out.Contents(),
            "[\x1b[36m2024-03-05 14:07:09\x1b[0m] [\x1b[91mERROR\x1b[0m] \x1b[31mM\x1b[0m"
            " \x1b[96mB\x1b[0m=\x1b[35m1\x1b[0m"
            " \x1b[96ma\x1b[0m=\x1b[35m%s\x1b[0m"
            " \x1b[96mb\x1b[0m=\x1b[35m2\x1b[0m\n"
            "trace\n");
}

TEST_F(ConsoleTest, ColouredLineWithColourOffIsPlainWithSortedKeys) {
  // Colour follows the flag and not the descriptor: the same kind of capture gets escapes when the
  // flag is true and none here. The keys stay sorted either way.
  auto hook = NewColoredConsoleHook(log::Level::DEBUG, ConsoleOutput{out.Fd(), false});
  Event e = makeEvent(log::Level::DEBUG, "M");
  e.SetMetadata("b", "2");
  e.SetMetadata("B", "1");
  e.SetMetadata("a", "3");
  hook->Fire(e);
  EXPECT_EQ(out.Contents(), "[2024-03-05 14:07:09] [DEBUG] M B=1 a=3 b=2\n");
}

TEST_F(ConsoleTest, EveryLevelHasItsColours) {
  struct Case {
    log::Level lvl;
    const char* expected;
  };
  // The level name takes the bright code and the message the normal one, 60 lower: 93 and 33 for
  // WARN. ERROR and CRITICAL share 91 and 31, so the name alone tells them apart.
  const Case cases[] = {
      {log::Level::DEBUG, "[\x1b[94mDEBUG\x1b[0m] \x1b[34mM\x1b[0m\n"},
      {log::Level::INFO, "[\x1b[92mINFO\x1b[0m] \x1b[32mM\x1b[0m\n"},
      {log::Level::WARN, "[\x1b[93mWARN\x1b[0m] \x1b[33mM\x1b[0m\n"},
      {log::Level::ERROR, "[\x1b[91mERROR\x1b[0m] \x1b[31mM\x1b[0m\n"},
      {log::Level::CRITICAL, "[\x1b[91mCRITICAL\x1b[0m] \x1b[31mM\x1b[0m\n"},
  };
  const std::string timePart = "[\x1b[36m2024-03-05 14:07:09\x1b[0m] ";
  for (const auto& c : cases) {
    // A capture per case keeps the lines of earlier levels out of the comparison.
    CapturedFd capture;
    NewColoredConsoleHook(log::Level::DEBUG, ConsoleOutput{capture.Fd(), true})->Fire(makeEvent(c.lvl, "M"));
    EXPECT_EQ(capture.Contents(), timePart + c.expected) << String(c.lvl);
  }
}

TEST_F(ConsoleTest, ThresholdSkipsLessSevereEvents) {
  struct Case {
    log::Level threshold;
    log::Level event;
    bool printed;
  };
  // The threshold is inclusive: ERROR lets ERROR and CRITICAL through and drops WARN.
  const Case cases[] = {
      {log::Level::ERROR, log::Level::WARN, false},    {log::Level::ERROR, log::Level::ERROR, true},
      {log::Level::ERROR, log::Level::CRITICAL, true}, {log::Level::DEBUG, log::Level::DEBUG, true},
      {log::Level::DEBUG, log::Level::CRITICAL, true}, {log::Level::CRITICAL, log::Level::ERROR, false},
  };
  for (const auto& c : cases) {
    CapturedFd plainOut;
    CapturedFd colouredOut;
    ConsoleHook(c.threshold, plainOut.Fd()).Fire(makeEvent(c.event, "M"));
    NewColoredConsoleHook(c.threshold, ConsoleOutput{colouredOut.Fd(), true})->Fire(makeEvent(c.event, "M"));
    EXPECT_EQ(!plainOut.Contents().empty(), c.printed) << String(c.threshold) << " " << String(c.event);
    EXPECT_EQ(!colouredOut.Contents().empty(), c.printed) << String(c.threshold) << " " << String(c.event);
  }
}

TEST_F(ConsoleTest, ConcurrentLinesNeverInterleave) {
  auto hook = NewColoredConsoleHook(log::Level::DEBUG, ConsoleOutput{out.Fd(), true});
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The hook
    // can go by reference, since the threads are joined before it is destroyed.
    threads.emplace_back([&hook, t] {
      for (int i = 0; i < kLines; ++i) {
        Event e = makeEvent(log::Level::WARN, "thread " + std::to_string(t));
        e.SetMetadata("line", std::to_string(i));
        hook->Fire(e);
      }
    });
  }
  // Joining first means that all writes are finished when the text is read.
  for (auto& th : threads) th.join();
  const std::string text = out.Contents();
  const std::string prefix = "[\x1b[36m2024-03-05 14:07:09\x1b[0m] [\x1b[93mWARN\x1b[0m] \x1b[33mthread ";
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    size_t end = text.find('\n', at);
    // Stops the test on a missing newline. Going on would compute npos + 1, which wraps to 0 and
    // starts the scan over without end.
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    // With position 0, rfind tests whether the line starts with the prefix. A line torn by another
    // thread would fail here or lack the metadata below.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_NE(line.find("\x1b[96mline\x1b[0m=\x1b[35m"), std::string::npos) << line;
    at = end + 1;
  }
  // 8 threads times 300 lines gives 2400, so a dropped line shows up as well as a mixed one.
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

TEST(ColorHelpersTest, WrapTextInTheLevelColours) {
  EXPECT_EQ(colorStrByLvl(log::Level::WARN, "x%dy"), "\x1b[33mx%dy\x1b[0m");
  EXPECT_EQ(colorStrByLvlHi(log::Level::WARN, "x"), "\x1b[93mx\x1b[0m");
  // Empty text still gets both the opening and the reset sequence.
  EXPECT_EQ(colorStrByLvl(log::Level::CRITICAL, ""), "\x1b[31m\x1b[0m");
  EXPECT_EQ(colorStrByLvlHi(log::Level::INFO, "x"), "\x1b[92mx\x1b[0m");
}

TEST(ColorHelpersDeathTest, InvalidLevelIsFatal) {
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 2 does not end the
  // test run. The pattern is matched against stderr.
  EXPECT_EXIT((void)colorStrByLvl(static_cast<log::Level>(5), "x"), ::testing::ExitedWithCode(2),
              "^invalid logging level\n");
  EXPECT_EXIT((void)colorStrByLvlHi(static_cast<log::Level>(-1), "x"), ::testing::ExitedWithCode(2),
              "^invalid logging level\n");
}

TEST(ColorHelpersTest, MetadataKeysInByteOrder) {
  // Bytes compare as unsigned: the empty key comes first, a before its extension aa, and the key
  // starting with 0xc3 last. A signed comparison would put that one before B.
  Event::MetadataMap metadata{{"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a", "4"}, {"", "5"}, {"aa", "6"}};
  EXPECT_EQ(getSortedMetadataKeys(metadata), (std::vector<std::string>{"", "B", "a", "aa", "b", "\xc3\xa9"}));
  EXPECT_TRUE(getSortedMetadataKeys({}).empty());
}

// A pseudo-terminal's follower side: a descriptor on which the terminal query succeeds.
class PseudoTerminal {
 public:
  // Each step runs only if the one before it succeeded; after a failure follower_ stays -1, which
  // the test checks. O_NOCTTY keeps the terminal from becoming the process's controlling one.
  PseudoTerminal() {
    leader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (leader_ >= 0 && ::grantpt(leader_) == 0 && ::unlockpt(leader_) == 0) {
      follower_ = ::open(::ptsname(leader_), O_RDWR | O_NOCTTY);
    }
  }
  ~PseudoTerminal() {
    if (follower_ >= 0) ::close(follower_);
    if (leader_ >= 0) ::close(leader_);
  }
  [[nodiscard]] int Fd() const { return follower_; }

 private:
  int leader_ = -1;
  int follower_ = -1;
};

TEST(ColorDecisionTest, Rules) {
  PseudoTerminal tty;
  ASSERT_GE(tty.Fd(), 0) << "no pseudo-terminal available";
  CapturedFd file;
  struct Case {
    const char* noColor;
    const char* term;
    int fd;
    bool color;
  };
  // A null pointer stands for an unset variable. An empty noColor does not disable colour, while
  // "0" does, because its content is not interpreted. term must equal "dumb" exactly, and a
  // regular capture or -1 gets no colour.
  const Case cases[] = {
      {nullptr, "xterm-256color", tty.Fd(), true},
      {nullptr, nullptr, tty.Fd(), true},
      {"", "xterm", tty.Fd(), true},
      {"1", "xterm", tty.Fd(), false},
      {"0", nullptr, tty.Fd(), false},
      {nullptr, "dumb", tty.Fd(), false},
      {nullptr, "dumb-ish", tty.Fd(), true},
      {nullptr, "xterm", file.Fd(), false},
      {nullptr, "xterm", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideColor(c.noColor, c.term, c.fd), c.color)
        << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)") << " fd " << c.fd;
  }
}

}  // namespace
}  // namespace vantrel::log::hooks
