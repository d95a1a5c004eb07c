// A journal flush the disk refuses (fdatasync answering EIO, injected by fail_flush.c): a
// write that asked for the journal must not be acknowledged, and the store must stop
// rather than go on acknowledging writes it cannot make durable. A kill-based crash test
// cannot see a skipped flush (the page cache outlives the process); this one can.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/devstore/mongo_client.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::HasSubstr;

// Sets the variables that load the shim into the processes started while it lives, and
// removes them again, so that nothing else this test starts inherits them.
class ShimEnvironment {
 public:
  // `only`: "directories" fails only the flushes of directories; empty fails every flush.
  explicit ShimEnvironment(const std::string& trigger, const std::string& only = "") {
    ::setenv("LD_PRELOAD", VANTREL_FAIL_FLUSH_LIBRARY, 1);
    ::setenv("VANTREL_FAIL_FLUSH_WHEN", trigger.c_str(), 1);
    if (!only.empty()) ::setenv("VANTREL_FAIL_FLUSH_ONLY", only.c_str(), 1);
  }
  ~ShimEnvironment() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VANTREL_FAIL_FLUSH_WHEN");
    ::unsetenv("VANTREL_FAIL_FLUSH_ONLY");
  }
  ShimEnvironment(const ShimEnvironment&) = delete;
  ShimEnvironment& operator=(const ShimEnvironment&) = delete;
};

// Whether process `pid` has ended and waits to be reaped (state Z in /proc/<pid>/stat);
// it is not reaped here, so that its exit status can still be read.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::string ReplyJson(const bson_t* reply) {
  char* json = bson_as_relaxed_extended_json(reply, nullptr);
  std::string out = json ? json : "";
  bson_free(json);
  return out;
}

struct JournalledWrite {
  const char* name;
  // A write command on keep.c, where {_id: 1, v: 0} is stored and flushed.
  const char* command;
};

class FailedJournalFlush : public ::testing::TestWithParam<JournalledWrite> {
 protected:
  FailedJournalFlush() {
    vantrel::testing::DevstoreOptions options;
    // The longest interval: the write under test mostly makes the failing flush itself,
    // though the periodic one may get there first (the write is then not answered either).
    options.journalCommitMs = 500;
    ShimEnvironment shim(trigger_);
    server_ = std::make_unique<vantrel::testing::DevstoreProcess>(options);
  }

  vantrel::testing::TempDir dir_{"vantrel-flush-fault"};
  const std::string trigger_ = dir_.Path() + "/fail-flushes";
  std::unique_ptr<vantrel::testing::DevstoreProcess> server_;
};

TEST_P(FailedJournalFlush, WriteIsNotAcknowledgedAndTheStoreStops) {
  Mongo mongo(server_->Uri());
  bson_t reply;
  bson_error_t error;
  // Flushed while the disk still works, so that nothing else is left to flush.
  ASSERT_TRUE(mongo.Command(
      "keep", R"({"insert": "c", "documents": [{"_id": 1, "v": 0}], "writeConcern": {"j": true}})", &reply, &error))
      << error.message;
  bson_destroy(&reply);
  std::ofstream(trigger_).put('x');
  ASSERT_TRUE(mongo.Command("admin", R"({"ping": 1})", &reply, &error))
      << "the store is up before the write: " << error.message;
  bson_destroy(&reply);

  const bool acknowledged = mongo.Command("keep", GetParam().command, &reply, &error);
  EXPECT_FALSE(acknowledged) << "acknowledged although its flush failed: " << ReplyJson(&reply);
  // The connection closed under the request, rather than the command being refused.
  EXPECT_EQ(error.domain, static_cast<std::uint32_t>(MONGOC_ERROR_STREAM)) << error.message << " " << ReplyJson(&reply);
  bson_destroy(&reply);

  const pid_t pid = server_->Pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Ended(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Ended(pid)) << "the store still runs a minute after its journal flush failed\n" << server_->Log();
  const int status = server_->Stop();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << server_->Log();
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_THAT(server_->Log(), HasSubstr("cannot flush the journal"));
  EXPECT_THAT(server_->Log(), HasSubstr("Input/output error"));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedJournalFlush,
    ::testing::Values(
        JournalledWrite{"Insert", R"({"insert": "c", "documents": [{"_id": 2}], "writeConcern": {"j": true}})"},
        JournalledWrite{"UpdateMajority",
                        R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"v": 1}}}],
                            "writeConcern": {"w": "majority", "j": true}})"},
        JournalledWrite{"Delete",
                        R"({"delete": "c", "deletes": [{"q": {"_id": 1}, "limit": 1}], "writeConcern": {"j": true}})"},
        JournalledWrite{"FindAndModify",
                        R"({"findAndModify": "c", "query": {"_id": 1}, "update": {"$set": {"v": 1}},
                            "writeConcern": {"j": true}})"}),
    [](const ::testing::TestParamInfo<JournalledWrite>& info) { return std::string(info.param.name); });

// A snapshot whose directory could not be flushed may be lost with the machine even though
// its rename succeeded: the compaction that wrote it must keep the journal it replaces.
TEST(FailedDirectoryFlush, CompactionKeepsTheJournalItWouldReplace) {
  vantrel::testing::TempDir dir{"vantrel-flush-fault"};
  const std::string trigger = dir.Path() + "/fail-flushes";
  std::unique_ptr<vantrel::testing::DevstoreProcess> server;
  {
    ShimEnvironment shim(trigger, "directories");
    server = std::make_unique<vantrel::testing::DevstoreProcess>();
  }
  std::ofstream(trigger).put('x');
  const std::string oldJournal = server->DbPath() + "/journal.0";
  {
    Mongo mongo(server->Uri());
    auto c = mongo.Collection("keep", "c");
    bson_error_t error;
    Bson first = Json(R"({"_id": "doc", "v": 0})");
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), first.get(), nullptr, nullptr, &error)) << error.message;
    // About 1.6 MB of journal, past the size that starts a compaction.
    const std::string padding(8000, 'p');
    for (int v = 1; v <= 200; ++v) {
      Bson filter = Json(R"({"_id": "doc"})");
      Bson update = Json(R"({"$set": {"v": )" + std::to_string(v) + R"(, "pad": ")" + padding + "\"}}");
      ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error))
          << error.message;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->Log().find("compaction failed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT(server->Log(), HasSubstr("compaction failed"));
  EXPECT_THAT(server->Log(), HasSubstr("cannot flush the directory " + server->DbPath() + ": Input/output error"));
  EXPECT_TRUE(std::filesystem::exists(oldJournal)) << "removed while the snapshot holding it may not be durable";

  // Started again without the shim, the store has every update.
  server->Kill();
  server->Restart();
  Mongo mongo(server->Uri());
  EXPECT_THAT(mongo.Find("keep", "c", "{}", R"({"projection": {"pad": 0}})"),
              ::testing::ElementsAre(R"({ "_id" : "doc", "v" : 200 })"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
