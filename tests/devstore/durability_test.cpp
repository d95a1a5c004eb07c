// What the dev store keeps across stops, crashes and damaged journal tails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "tests/devstore/mongo_client.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The stream closes when the function returns, so the bytes are in the file before a caller
// restarts the server. Zero bytes are written like the others, since the string carries its own
// length.
void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class DevstoreDurability : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  // Connecting anew on each call lets tests use it on both sides of a restart.
  void Insert(const std::string& json) {
    Mongo mongo(server_.Uri());
    auto c = mongo.Collection("keep", "c");
    Bson doc = Json(json);
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }
  // Sorting by _id makes the result independent of the order in which documents were stored or
  // replayed.
  std::vector<std::string> All() {
    Mongo mongo(server_.Uri());
    return mongo.Find("keep", "c", "{}", R"({"sort": {"_id": 1}})");
  }
  // Inserts {_id: "doc", v: 0} and sets it 200 times to the next version with 8 kB of
  // padding: about 1.6 MB of journal, past the size that starts a compaction. Later calls
  // go on counting versions.
  void GrowTheJournal(Mongo& mongo) {
    auto c = mongo.Collection("keep", "c");
    bson_error_t error;
    // The document is inserted on the first call only; a second insert of the same _id would be
    // refused. The first call leaves v at 200, the second at 400.
    if (version_ == 0) {
      Bson first = Json(R"({"_id": "doc", "v": 0})");
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), first.get(), nullptr, nullptr, &error)) << error.message;
    }
    const std::string padding(8000, 'p');
    for (int i = 0; i < 200; ++i) {
      Bson filter = Json(R"({"_id": "doc"})");
      Bson update = Json(R"({"$set": {"v": )" + std::to_string(++version_) + R"(, "pad": ")" + padding + "\"}}");
      ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error))
          << error.message;
    }
  }
  // A new store writes to generation 0, and each compaction moves on to the next number. Tests
  // read the progress of compactions from which of these files exist.
  std::string JournalPath(int generation = 0) const {
    return server_.DbPath() + "/journal." + std::to_string(generation);
  }

  // GoogleTest builds a new fixture for each test, so each one starts with its own server and with
  // version_ at 0.
  vantrel::testing::DevstoreProcess server_;
  int version_ = 0;
};

TEST_F(DevstoreDurability, AcknowledgedWritesSurviveACrash) {
  {
    Mongo mongo(server_.Uri());
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongo.Command(
        "keep", R"({"createIndexes": "c", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})",
        &reply, &error));
    bson_destroy(&reply);
    auto c = mongo.Collection("keep", "c");
    for (int i = 0; i < 200; ++i) {
      Bson doc = Json(R"({"_id": )" + std::to_string(i) + R"(, "name": "n)" + std::to_string(i) + "\"}");
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
    Bson filter = Json(R"({"_id": {"$gte": 100}})");
    Bson update = Json(R"({"$set": {"late": true}})");
    // The update touches ids 100 to 199 and the delete below removes 0 to 49. So 150 documents
    // remain, with "late" on the upper 100, and the journal has to replay inserts, a bulk update
    // and a bulk delete.
    ASSERT_TRUE(mongoc_collection_update_many(c.get(), filter.get(), update.get(), nullptr, nullptr, &error));
    Bson gone = Json(R"({"_id": {"$lt": 50}})");
    ASSERT_TRUE(mongoc_collection_delete_many(c.get(), gone.get(), nullptr, nullptr, &error));
  }
  // No clean stop: only what the server wrote before each acknowledgement.
  server_.Kill();
  server_.Restart();
  const auto docs = All();
  ASSERT_EQ(docs.size(), 150u);
  EXPECT_EQ(docs.front(), R"({ "_id" : 50, "name" : "n50" })");
  EXPECT_EQ(docs.back(), R"({ "_id" : 199, "name" : "n199", "late" : true })");
  bson_error_t error;
  Mongo mongo(server_.Uri());
  auto c = mongo.Collection("keep", "c");
  // The _id is new, so only the index on name can refuse this insert. The name has to belong to a
  // document that outlived the delete: n60 does, while n10 would be free again.
  Bson dup = Json(R"({"_id": 1000, "name": "n60"})");
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), dup.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << "the unique index came back";
}

TEST_F(DevstoreDurability, CleanStopFlushesAndExitsZero) {
  Insert(R"({"_id": "a"})");
  // Stop() hands back a wait status, not an exit code. WIFEXITED has to hold first, because
  // WEXITSTATUS means nothing for a process ended by a signal.
  const int status = server_.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(server_.Log(), HasSubstr("journal flushed"));
  server_.Restart();
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : "a" })"));
}

// The last whole record of a journal (length, checksum, payload).
std::string LastRecord(const std::string& journal) {
  const std::string bytes = vantrel::testing::ReadFile(journal);
  std::size_t at = 0;
  std::size_t last = 0;
  // Walks from header to header, remembering where the latest one began. This relies on the
  // journal ending in a whole record, which is why the caller stops the server cleanly first. An
  // empty journal gives an empty string.
  while (at + 8 <= bytes.size()) {
    last = at;
    // The length is little-endian, and three bytes cover payloads below 16 MiB. The casts to
    // unsigned char keep bytes of 0x80 and above from turning negative. Bytes 2C 01 00 give 0x2C +
    // 0x100 = 300, so the next record starts 308 bytes further on.
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
                        static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                        static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 16;
    at += 8 + length;
  }
  return bytes.substr(last);
}

// One way to damage the end of a journal. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores. The function is a plain pointer, so the
// lambdas given for it cannot capture anything.
struct TornTail {
  const char* name;
  // The bytes a crash left behind, given the journal's last good record.
  std::string (*make)(const std::string& lastRecord);
};

class DevstoreTornTail : public DevstoreDurability, public ::testing::WithParamInterface<TornTail> {};

TEST_P(DevstoreTornTail, IsDroppedAndLaterWritesAreKept) {
  Insert(R"({"_id": "a"})");
  Insert(R"({"_id": "b"})");
  // A raw wait status of 0 means a normal exit with code 0. With the server gone, the size taken
  // below is final and the tail can be added without a competing writer.
  ASSERT_EQ(server_.Stop(), 0);
  const std::string journal = JournalPath();
  const auto goodSize = std::filesystem::file_size(journal);
  const std::string tail = GetParam().make(LastRecord(journal));
  AppendBytes(journal, tail);
  server_.Restart();
  EXPECT_THAT(server_.Log(),
              HasSubstr("ends with " + std::to_string(tail.size()) + " bytes that are not a whole record"));
  // The restart has to cut the tail off, not merely skip it. Otherwise the record of "c" would
  // land behind bytes that the next replay cannot get past.
  EXPECT_EQ(std::filesystem::file_size(journal), goodSize);
  Insert(R"({"_id": "c"})");
  server_.Kill();
  server_.Restart();
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : "a" })", R"({ "_id" : "b" })", R"({ "_id" : "c" })"));
  // The single mention comes from the first restart. A second one would mean that the tail was
  // still there, or that the insert of "c" left a damaged record itself.
  EXPECT_EQ(Occurrences(server_.Log(), "not a whole record"), 1u);
}

// The cases fail at different stages of reading: too few bytes for the 8-byte header, a payload
// one byte short, a complete record with a wrong checksum, and a header whose length goes far
// beyond the file. That last string is built with an explicit size of 8, as its zero bytes would
// otherwise end it early.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevstoreTornTail,
    ::testing::Values(TornTail{"header_cut_short", [](const std::string& r) { return r.substr(0, 3); }},
                      TornTail{"payload_cut_short", [](const std::string& r) { return r.substr(0, r.size() - 1); }},
                      // A whole record with one bit changed: only the checksum can tell.
                      TornTail{"checksum_mismatch",
                               [](const std::string& r) {
                                 // Flipping the lowest bit turns 0x62 into 0x63 and leaves the
                                 // length as it was. A replay that ignored the checksum would load
                                 // a document "c" that no client had inserted yet.
                                 std::string bad = r;
                                 // The last "b" of the payload becomes "c": still valid BSON.
                                 bad[bad.size() - 4] = static_cast<char>(bad[bad.size() - 4] ^ 0x01);
                                 return bad;
                               }},
                      TornTail{"absurd_length",
                               [](const std::string&) { return std::string("\xff\xff\xff\x7f\x00\x00\x00\x00", 8); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevstoreDurability, CompactionFoldsTheJournalIntoASnapshot) {
  Mongo mongo(server_.Uri());
  GrowTheJournal(mongo);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The old journal goes once the snapshot that replaces it is in place.
  while (std::filesystem::exists(JournalPath(0)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(std::filesystem::exists(JournalPath(0))) << server_.Log();
  EXPECT_TRUE(std::filesystem::exists(server_.DbPath() + "/snapshot"));
  EXPECT_TRUE(std::filesystem::exists(JournalPath(1)));
  // The journal took in about 1.6 MB, but the collection holds one document of some 8 kB. A
  // snapshot below 100 kB shows that the superseded versions were left out.
  EXPECT_LT(std::filesystem::file_size(server_.DbPath() + "/snapshot"), 100'000u);
  auto c = mongo.Collection("keep", "c");
  bson_error_t error;
  // Written after the switch, so it goes to journal.1. The restart has to combine both sources:
  // "doc" from the snapshot and later records from the journal that follows it.
  Bson last = Json(R"({"_id": "after"})");
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), last.get(), nullptr, nullptr, &error));
  server_.Kill();
  server_.Restart();
  // The padding is projected away to keep the expected text short. Sorted as strings, "after"
  // comes before "doc".
  const auto docs = mongo.Find("keep", "c", "{}", R"({"projection": {"pad": 0}, "sort": {"_id": 1}})");
  EXPECT_THAT(docs, ElementsAre(R"({ "_id" : "after" })", R"({ "_id" : "doc", "v" : 200 })"));
}

// A compaction whose snapshot cannot be put in place leaves no partial snapshot behind, and
// keeps the old journal only until a later compaction's snapshot holds it.
TEST_F(DevstoreDurability, AFailedCompactionLeavesNoDeadFileBehind) {
  Mongo mongo(server_.Uri());
  // Polls every 20 ms for up to 20 seconds. The condition is evaluated once more at the end, so a
  // timeout returns false and the caller's ASSERT can print the server log.
  auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  // A directory where the snapshot goes: the snapshot is written whole, then cannot be renamed.
  const std::string blocker = server_.DbPath() + "/snapshot";
  // A plain file cannot be renamed over a directory. It has to be in place before the journal
  // grows, since that growth is what starts the compaction.
  std::filesystem::create_directories(blocker + "/occupied");
  GrowTheJournal(mongo);
  ASSERT_TRUE(waitFor([&] { return server_.Log().find("compaction failed") != std::string::npos; })) << server_.Log();
  EXPECT_THAT(server_.Log(), HasSubstr("cannot rename to " + blocker));
  EXPECT_FALSE(std::filesystem::exists(blocker + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(JournalPath(0))) << "still needed: no snapshot holds it";
  // The switch to journal.1 happens before the snapshot is finished, so the failed compaction
  // leaves two live journals, and new writes go to the second.
  EXPECT_TRUE(std::filesystem::exists(JournalPath(1)));

  std::filesystem::remove_all(blocker);
  // Adds versions 201 to 400 and so sets off another compaction. With the blocker gone its
  // snapshot succeeds and covers both older journals, leaving journal.2 as the current one.
  GrowTheJournal(mongo);
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(JournalPath(1)); })) << server_.Log();
  // Checked without a further wait, so journal.0 must be gone by the time journal.1 is.
  EXPECT_FALSE(std::filesystem::exists(JournalPath(0)));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(server_.DbPath())) {
    files.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no particular order, so they are sorted before the exact
  // comparison. The lock file is among them because the server is still running.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("devstore.lock", "journal.2", "snapshot")) << "nothing dead beside them";
  server_.Kill();
  server_.Restart();
  const auto docs = mongo.Find("keep", "c", "{}", R"({"projection": {"pad": 0}})");
  EXPECT_THAT(docs, ElementsAre(R"({ "_id" : "doc", "v" : 400 })"));
}

// A large collection is copied for its snapshot in parts, on several threads: after a
// compaction and a crash it holds the same documents in the same natural order, gaps of
// removed records among them.
TEST_F(DevstoreDurability, ALargeCollectionKeepsItsOrderThroughACompaction) {
  constexpr int kDocuments = 150'000;
  Mongo mongo(server_.Uri());
  auto c = mongo.Collection("keep", "c");
  bson_error_t error;
  constexpr int kBatch = 10'000;
  for (int start = 0; start < kDocuments; start += kBatch) {
    // batch owns the documents and docs only points at them, so batch has to live until
    // insert_many returns. The vector may move its elements as it grows, so the pointers also
    // depend on a moved Bson keeping the same bson_t.
    std::vector<Bson> batch;
    auto docs = std::make_unique<const bson_t*[]>(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      docs[i] = batch.emplace_back(Json(R"({"_id": )" + std::to_string(start + i) + "}")).get();
    }
    ASSERT_TRUE(mongoc_collection_insert_many(c.get(), docs.get(), kBatch, nullptr, nullptr, &error)) << error.message;
  }
  // Must select the same ids as the delete filter below. The range takes 31,000 ids; of the 151
  // multiples of 997 below 150,000, 31 fall inside it, so 31,120 documents go and 118,880 stay.
  auto removed = [](int i) { return (i >= 40'000 && i < 71'000) || i % 997 == 0; };
  std::string scattered;
  for (int i = 0; i < kDocuments; i += 997) scattered += (scattered.empty() ? "" : ", ") + std::to_string(i);
  Bson range = Json(R"({"$or": [{"_id": {"$gte": 40000, "$lt": 71000}}, {"_id": {"$in": [)" + scattered + "]}}]}");
  ASSERT_TRUE(mongoc_collection_delete_many(c.get(), range.get(), nullptr, nullptr, &error)) << error.message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(JournalPath(0)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(std::filesystem::exists(JournalPath(0))) << server_.Log();
  // Inserted once the old journal is gone, so it comes from the newer journal on restart and must
  // still follow all the documents from the snapshot.
  Bson last = Json(R"({"_id": "after"})");
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), last.get(), nullptr, nullptr, &error));
  server_.Kill();
  server_.Restart();
  std::vector<std::string> expected;
  for (int i = 0; i < kDocuments; ++i) {
    if (!removed(i)) expected.push_back(R"({ "_id" : )" + std::to_string(i) + " }");
  }
  expected.push_back(R"({ "_id" : "after" })");
  // No sort is given, so the server answers in natural order, which is what this test is about. A
  // sort by _id would hide parts put together in the wrong order.
  const auto found = mongo.Find("keep", "c", "{}", "{}");
  ASSERT_EQ(found.size(), expected.size());
  // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not the
  // contents of two lists of 118,881 strings.
  EXPECT_TRUE(found == expected) << "the natural order differs";
}

// Writers go on while compactions switch journals and write snapshots behind them; a
// crash afterwards keeps every acknowledged update.
TEST_F(DevstoreDurability, WritesDuringCompactionsSurviveACrash) {
  constexpr int kWriters = 4;
  const std::string padding(8000, 'p');
  // Each compaction removes the journal before the last: journal.3 means at least three
  // compactions ran while the writers wrote.
  auto compactedThrice = [&] { return std::filesystem::exists(JournalPath(3)); };
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  // Each writer touches its own element only, which needs no lock, and the main thread reads them
  // after the joins.
  std::vector<int> acknowledged(kWriters, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Mongo mongo(server_.Uri());
      auto c = mongo.Collection("keep", "c");
      bson_error_t error;
      const std::string id = "w" + std::to_string(w);
      Bson first = Json(R"({"_id": ")" + id + R"(", "v": 0})");
      if (!mongoc_collection_insert_one(c.get(), first.get(), nullptr, nullptr, &error)) ++failures;
      // A few more updates after the third compaction, so that some land in its journal.
      int after = 0;
      // Starts at 1 because the insert wrote v 0. The loop ends after 20 acknowledged updates that
      // saw journal.3, or at the shared deadline if it never appears. A larger count makes a
      // fourth compaction likelier, which would remove journal.3 before the check after the joins.
      for (int i = 1; after < 20 && std::chrono::steady_clock::now() < deadline; ++i) {
        Bson filter = Json(R"({"_id": ")" + id + R"("})");
        Bson update = Json(R"({"$set": {"v": )" + std::to_string(i) + R"(, "pad": ")" + padding + "\"}}");
        if (!mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error)) {
          ++failures;
          return;
        }
        // Set only after the server has confirmed the update. With all writers joined before the
        // kill, no update is in flight, so the recovered v must equal this number exactly.
        acknowledged[w] = i;
        if (compactedThrice()) ++after;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Fatal, because a failed update may or may not have reached the journal, and the expected
  // versions below would then be unreliable.
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(compactedThrice()) << server_.Log();
  server_.Kill();
  server_.Restart();
  Mongo mongo(server_.Uri());
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    expected.push_back(R"({ "_id" : "w)" + std::to_string(w) + R"(", "v" : )" + std::to_string(acknowledged[w]) + " }");
  }
  EXPECT_EQ(mongo.Find("keep", "c", "{}", R"({"projection": {"pad": 0}, "sort": {"_id": 1}})"), expected);
}

// A compaction switches to the next journal before its snapshot is in place; a crash in
// between leaves the old journal and the new one, both of which hold acknowledged writes.
TEST_F(DevstoreDurability, ARestartReplaysTheJournalsACompactionLeftInOrder) {
  Insert(R"({"_id": "a", "v": 1})");
  server_.Kill();
  // A second server with its own directory produces a genuine journal, which is then planted as
  // generation 1 beside the first server's journal.0. This recreates the state between switch and
  // snapshot without having to time a crash.
  vantrel::testing::DevstoreProcess later;
  {
    Mongo mongo(later.Uri());
    auto c = mongo.Collection("keep", "c");
    bson_error_t error;
    // The journal records whole documents, so this one replaces the older journal's "a".
    for (const char* json : {R"({"_id": "a", "v": 3})", R"({"_id": "b", "v": 2})"}) {
      Bson doc = Json(json);
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
  }
  later.Kill();
  // Both servers are down at this point, so neither file changes during the copy. copy_file throws
  // if the target exists, so it cannot silently replace a journal.1 of the first server.
  std::filesystem::copy_file(later.DbPath() + "/journal.0", JournalPath(1));
  server_.Restart();
  // Replayed oldest first, the later journal's "a" wins.
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : "a", "v" : 3 })", R"({ "_id" : "b", "v" : 2 })"));
  // Checks that writing goes on properly after a replay of two journals: the next crash must lose
  // neither the old records nor this new one.
  Insert(R"({"_id": "c", "v": 4})");
  server_.Kill();
  server_.Restart();
  EXPECT_THAT(All(),
              ElementsAre(R"({ "_id" : "a", "v" : 3 })", R"({ "_id" : "b", "v" : 2 })", R"({ "_id" : "c", "v" : 4 })"));
  EXPECT_TRUE(std::filesystem::exists(JournalPath(0))) << "no snapshot holds its records yet";
}

TEST_F(DevstoreDurability, SecondServerOnTheSameDbpathIsRefused) {
  // The port is a free one, so a port clash cannot be the reason for the exit; what the two
  // servers share is the directory.
  const auto result =
      vantrel::testing::RunCommand({vantrel::testing::DevstoreProcess::BinaryPath(), "--port",
                                    std::to_string(vantrel::testing::FreePort()), "--dbpath", server_.DbPath()},
                                   std::chrono::seconds(10));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.output, HasSubstr("another devstore is using --dbpath " + server_.DbPath()));
}

TEST(DevstoreCommandLine, HelpSaysItIsADevelopmentStandIn) {
  const auto help = vantrel::testing::RunCommand({vantrel::testing::DevstoreProcess::BinaryPath(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("devstore is a development stand-in for a MongoDB server"));
  EXPECT_THAT(help.output, HasSubstr("production uses a real MongoDB deployment"));
  // A bad command line exits with 2, while a refusal at startup, such as a directory already in
  // use, exits with 1.
  const auto bad = vantrel::testing::RunCommand({vantrel::testing::DevstoreProcess::BinaryPath(), "--port", "0"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.output, HasSubstr("devstore: --port needs a number from 1 to 65535, not '0'"));
  const auto missing = vantrel::testing::RunCommand({vantrel::testing::DevstoreProcess::BinaryPath(), "--port", "5"});
  EXPECT_THAT(missing.output, HasSubstr("devstore: --dbpath is required"));
}

TEST(DevstoreCommandLine, LogsOneLineWithTheAddressAtStart) {
  vantrel::testing::DevstoreProcess server;
  // Compares the whole log, not a part of it, so an additional line at startup fails the test.
  EXPECT_EQ(server.Log(), "devstore: listening on 127.0.0.1:" + std::to_string(server.Port()) + " (dbpath " +
                              server.DbPath() + "); a development stand-in for a MongoDB server\n");
}

TEST(DevstoreCommandLine, ServesAUnixSocketOfItsUserOnlyAndRemovesItOnStop) {
  vantrel::testing::TempDir dir("vantrel-devstore-socket");
  const std::string socket = dir.Path() + "/store.sock";
  vantrel::testing::DevstoreProcess server({.extraArgs = {"--socket", socket}});
  EXPECT_THAT(server.Log(), HasSubstr("listening on 127.0.0.1:" + std::to_string(server.Port()) + " and " + socket));
  struct stat info {};
  // lstat does not follow symbolic links, so the path itself has to be the socket.
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    std::string escaped;
    // In a MongoDB URI a slash would end the host part, so "/tmp/store.sock" has to be written as
    // "%2Ftmp%2Fstore.sock". Other characters pass unchanged, so the directory's path must not
    // contain any that need escaping.
    for (char ch : socket) escaped += ch == '/' ? std::string("%2F") : std::string(1, ch);
    Mongo overSocket("mongodb://" + escaped);
    auto c = overSocket.Collection("keep", "c");
    Bson doc = Json(R"({"_id": "by-socket"})");
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }
  // Reading over TCP what was written over the socket shows that both lead to the same store.
  Mongo overTcp(server.Uri());
  EXPECT_THAT(overTcp.Find("keep", "c", "{}"), ElementsAre(R"({ "_id" : "by-socket" })"));
  EXPECT_EQ(WEXITSTATUS(server.Stop()), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(DevstoreCommandLine, TakesOverOnlyAStaleSocketAndRefusesOtherPaths) {
  vantrel::testing::TempDir dir("vantrel-devstore-socket");
  // The name ends in .sock so that it passes the name check and the server gets as far as looking
  // at what kind of file is there.
  const std::string taken = dir.Path() + "/notes.sock";
  std::ofstream(taken) << "keep me";
  // Runs the server as a command and waits for it to exit, so it suits starts that are expected to
  // be refused; the one that should succeed uses DevstoreProcess.
  auto startWithSocket = [&](const std::string& dbpath, const std::string& socket) {
    return vantrel::testing::RunCommand(
        {vantrel::testing::DevstoreProcess::BinaryPath(), "--port", std::to_string(vantrel::testing::FreePort()),
         "--dbpath", dbpath, "--socket", socket},
        std::chrono::seconds(10));
  };
  const auto result = startWithSocket(dir.Path() + "/db", taken);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.output, HasSubstr("devstore: --socket " + taken +
                                       " exists and is not a socket; remove it or choose another path"));
  // A live server's socket is not taken over; a stale one (its server killed) is.
  const std::string shared = dir.Path() + "/shared.sock";
  {
    vantrel::testing::DevstoreProcess first({.extraArgs = {"--socket", shared}});
    // Uses a directory of its own, so that the socket, not the lock on the directory, is what
    // stops the second server.
    const auto second = startWithSocket(dir.Path() + "/db2", shared);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.output, HasSubstr("devstore: --socket " + shared +
                                         " is served by a running server; stop it or choose another path"));
    // Killed, not stopped: a clean stop would remove the socket and leave nothing stale for the
    // next server to take over.
    first.Kill();
  }
  EXPECT_TRUE(std::filesystem::exists(shared)) << "a killed server leaves its socket behind";
  vantrel::testing::DevstoreProcess next({.extraArgs = {"--socket", shared}});
  EXPECT_THAT(next.Log(), HasSubstr(" and " + shared));
  const auto badName = vantrel::testing::RunCommand({vantrel::testing::DevstoreProcess::BinaryPath(), "--port", "5",
                                                     "--dbpath", dir.Path(), "--socket", dir.Path() + "/s"});
  EXPECT_EQ(badName.exitCode, 2);
  EXPECT_THAT(badName.output, HasSubstr("devstore: --socket needs a path ending in .sock"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
