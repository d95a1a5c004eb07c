/*
 * Checks how events are built from a level and a printf-style format, and how the logging calls
 * hand them to registered hooks. A call such as Warnf formats its message and fires the hooks in
 * turn; the recording ones append to a shared journal, from which a test reads back what arrived.
 * Since the journal is never cleared, the tests filter it by hook name, and by message where order
 * matters.
 */
#include "pkg/log/logger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/event.hpp"

namespace vantrel::log {
namespace {

// Every recording hook appends (its name, the event's message) to one journal, so a test
// can see the order in which hooks fired. Hooks stay registered for the life of the
// process; tests look only at the names they registered.
struct Journal {
  // Guards entries: Fire appends under it, and readers hold it while they iterate.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<Level> levels;

  // Returns copies made under the lock, so the result stays valid when later events make the
  // vector reallocate.
  std::vector<std::string> MessagesOf(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [hook, msg] : entries) {
      if (hook == name) out.push_back(msg);
    }
    return out;
  }
};

Journal& journal() {
  // A function-local static is built on first use, so the journal exists whenever a hook first
  // fires.
  static Journal j;
  return j;
}

class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::string name) : name_(std::move(name)) {}
  void Fire(const Event& event) override {
    std::lock_guard lock(journal().mu);
    journal().entries.emplace_back(name_, event.Msg());
  }

 private:
  std::string name_;
};

TEST(LoggerTest, NewEventAppliesFormatOnce) {
  auto before = Event::Clock::now();
  // The argument itself holds conversions. A second formatting pass would look for arguments that
  // were not given and shrink %% to %.
  Event e = NewEvent(Level::INFO, "value %d of %s", 7, "ten %s%d%%");
  auto after = Event::Clock::now();
  EXPECT_EQ(e.Msg(), "value 7 of ten %s%d%%");
  EXPECT_EQ(e.Level(), Level::INFO);
  EXPECT_TRUE(e.Metadata().empty());
  EXPECT_EQ(e.StackTrace(), "");
  EXPECT_FALSE(e.SendEmail());
  EXPECT_FALSE(e.SendGChat());
  // The event's time must lie between the two readings. Equality is allowed, as the clock may not
  // advance between calls.
  EXPECT_LE(before, e.Time());
  EXPECT_LE(e.Time(), after);
}

TEST(LoggerTest, SettersChangeOneField) {
  Event e = NewEvent(Level::DEBUG, "m");
  e.SetMetadata("k", "1");
  // Setting a key again replaces its value, so one entry with "2" remains.
  e.SetMetadata("k", "2");
  e.SetStackTrace("trace");
  e.SetSendEmail(true);
  e.SetSendGChat(true);
  ASSERT_EQ(e.Metadata().size(), 1u);
  EXPECT_EQ(e.Metadata().at("k"), "2");
  EXPECT_EQ(e.StackTrace(), "trace");
  EXPECT_TRUE(e.SendEmail());
  EXPECT_TRUE(e.SendGChat());
}

TEST(LoggerTest, PercentInArgumentReachesHooksUnchanged) {
  RegisterHook(std::make_shared<RecordingHook>("percent"));
  Warnf("error decoding JSON request body: %s", "json: unknown field \"%d\"");
  Errorf("error creating transaction: %s", "100% full");
  EXPECT_EQ(journal().MessagesOf("percent"),
            (std::vector<std::string>{"error decoding JSON request body: json: unknown field \"%d\"",
                                      "error creating transaction: 100% full"}));
}

TEST(LoggerTest, EveryHookFiresInRegistrationOrder) {
  RegisterHook(std::make_shared<RecordingHook>("first"));
  RegisterHook(std::make_shared<RecordingHook>("second"));
  // A separate object under a name already in use is not merged with the earlier one: the expected
  // order has three entries.
  RegisterHook(std::make_shared<RecordingHook>("first"));
  Warnf("one");
  std::vector<std::string> order;
  {
    // Reads the entries directly because MessagesOf drops the hook names, and the order between
    // hooks is what counts here. Hooks left over from other tests may record "one" too, hence the
    // filter on names.
    std::lock_guard lock(journal().mu);
    for (const auto& [hook, msg] : journal().entries) {
      if (msg == "one" && (hook == "first" || hook == "second")) order.push_back(hook);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first"}));
}

TEST(LoggerTest, MismatchedFormatStillLogs) {
  RegisterHook(std::make_shared<RecordingHook>("mismatch"));
  // Two conversions but one argument: the event is still logged, with the raw format followed by a
  // note on the error. The check covers just the start, leaving the error's wording open.
  Errorf("needs %d and %s", 1);
  auto got = journal().MessagesOf("mismatch");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("needs %d and %s (log format error: ", 0), 0u) << got[0];
}

TEST(LoggerTest, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::DEBUG, "DEBUG"}, {Level::INFO, "INFO"},         {Level::WARN, "WARN"},
      {Level::ERROR, "ERROR"}, {Level::CRITICAL, "CRITICAL"},
  };
  for (const auto& [lvl, name] : cases) {
    EXPECT_EQ(String(lvl), name);
    EXPECT_TRUE(validLevel(lvl));
  }
  // Values outside the enumerators can be reached through a cast, so the check has to work on the
  // number.
  EXPECT_FALSE(validLevel(static_cast<Level>(-1)));
  EXPECT_FALSE(validLevel(static_cast<Level>(5)));
}

TEST(LoggerDeathTest, InvalidLevelIsFatal) {
  // Creating an event with a bad level already ends the process, before a hook could see it.
  EXPECT_EXIT((void)NewEvent(static_cast<Level>(5), "x"), ::testing::ExitedWithCode(2), "^invalid logging level\n");
  EXPECT_EXIT((void)NewEvent(static_cast<Level>(-1), "x"), ::testing::ExitedWithCode(2), "^invalid logging level\n");
  EXPECT_EXIT((void)String(static_cast<Level>(9)), ::testing::ExitedWithCode(2), "^invalid logging level\n");
}

}  // namespace
}  // namespace vantrel::log
