// Journal records written straight into a buffer must be the bytes libbson makes of the
// same payload: the journal and the snapshot are read back through libbson.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/devstore/journal.hpp"

namespace vantrel::devstore {
namespace {

std::string Bytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

std::string RecordThroughLibbson(const std::string& db, const std::string& coll, const std::string& doc) {
  bson_t payload = BSON_INITIALIZER, stored;
  bson_init_static(&stored, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
  bson_append_utf8(&payload, "op", 2, "put", 3);
  bson_append_utf8(&payload, "db", 2, db.data(), static_cast<int>(db.size()));
  bson_append_utf8(&payload, "coll", 4, coll.data(), static_cast<int>(coll.size()));
  bson_append_document(&payload, "doc", 3, &stored);
  std::string record = EncodeRecord(&payload);
  bson_destroy(&payload);
  return record;
}

struct Case {
  std::string db;
  std::string coll;
  std::string doc;
};

TEST(DevstoreJournalRecord, PutRecordsAreTheBytesLibbsonMakes) {
  bson_t* typical = BCON_NEW("_id", BCON_UTF8("0000002a-3a41-4c6b-9d2e-0000000148bf"), "header", "{", "txnId",
                             BCON_UTF8("0000002a"), "blockId", BCON_UTF8(""), "}", "processed", BCON_BOOL(true));
  const std::string longText(70'000, 'x');
  bson_t* large = BCON_NEW("_id", BCON_INT32(7), "text", BCON_UTF8(longText.c_str()));
  const std::vector<Case> cases = {
      {"chain_1", "transactions", Bytes(typical)},
      {"d", "c", std::string("\x05\x00\x00\x00\x00", 5)},
      {std::string(63, 'd'), std::string(120, 'c'), Bytes(typical)},
      {"chain_1", "blocks", Bytes(large)},
  };
  bson_destroy(typical);
  bson_destroy(large);
  std::string appended = "earlier records";
  std::string expected = appended;
  for (const Case& c : cases) {
    std::string alone;
    AppendPutRecord(alone, c.db, c.coll, reinterpret_cast<const std::uint8_t*>(c.doc.data()), c.doc.size());
    EXPECT_EQ(alone, RecordThroughLibbson(c.db, c.coll, c.doc)) << c.db << "." << c.coll;
    AppendPutRecord(appended, c.db, c.coll, reinterpret_cast<const std::uint8_t*>(c.doc.data()), c.doc.size());
    expected += RecordThroughLibbson(c.db, c.coll, c.doc);
  }
  // Appended after other records, each lands whole where it belongs.
  EXPECT_EQ(appended, expected);
}

// Writers that hand their records to the journal's thread and writers that write them
// themselves, at once: once each has called Write(end), everything up to end is in the
// file, and the file holds every record whole, in the order the records were queued.
TEST(DevstoreJournal, RecordsHandedToTheJournalsThreadAreWrittenInOrderByTheNextWrite) {
  char pattern[] = "/tmp/devstore-journal-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/journal.0";
  std::string expected;
  {
    auto journal = Journal::Open(path, 0);
    ASSERT_TRUE(journal);
    std::mutex order;  // keeps `expected` in the journal's order
    std::vector<std::thread> writers;
    std::vector<int> missing(4, 0);
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i) {
          const std::string record = "writer " + std::to_string(w) + " record " + std::to_string(i) + ";";
          std::uint64_t end;
          {
            std::lock_guard lock(order);
            end = (*journal)->Append(std::string_view(record));
            expected += record;
          }
          if (w % 2 == 0 && i % 10 != 9) {
            (*journal)->WriteSoon(end);
            continue;
          }
          (*journal)->Write(end);
          if (std::filesystem::file_size(path) < end) ++missing[w];
        }
      });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < 4; ++w) EXPECT_EQ(missing[w], 0) << "writer " << w;
    // Handed over alone, a record reaches the file without anyone waiting for it.
    const std::string last = "the last record;";
    const std::uint64_t end = (*journal)->Append(std::string_view(last));
    expected += last;
    (*journal)->WriteSoon(end);
    for (int i = 0; i < 2000 && std::filesystem::file_size(path) < end; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(std::filesystem::file_size(path), end);
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vantrel::devstore
