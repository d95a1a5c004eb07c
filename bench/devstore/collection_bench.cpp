// collection_bench: the dev store's CPU cost per operation on one thread, without the
// network, for collections shaped like a chain's transactions (unique _id and
// header.txnId, and processed):
//   - one insert into a collection, under its write lock;
//   - one statement of an ordered bulk update of every stored transaction, each
//     {q: {"header.txnId": id}, u: {$set: <the whole changed document>}}, as a sealing pass
//     sends them: the message read, the statements parsed and applied, journal records
//     made, the reply built;
//   - one indexed find on header.txnId with limit 1, and one single-document insert
//     command, each a whole message: read, run and replied;
//   - the insert of one block of a full pass's transaction ids (nearly 16 MiB).
//
//   collection_bench [--documents N] [--statements N] [--only insert|update|find|block]
//
// Prints the best of three runs of each, in CPU time of the process (the update's also in
// elapsed time, as a long bulk is parsed on several threads):
//   insert unless duplicate documents=<n> ns_per_insert=<t>
//   update statement        statements=<n> ns_per_statement=<t> (of which message read=<t>)
//                           wall_ns_per_statement=<t>
//   find message            finds=<n> ns_per_find=<t>
//   insert message          inserts=<n> ns_per_insert=<t>
//   block insert            inserts=1 ns_per_insert=<t> (message of <n> bytes)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tools/devstore/collection.hpp"
#include "tools/devstore/commands.hpp"
#include "tools/devstore/store.hpp"
#include "tools/devstore/wire.hpp"

namespace {

using namespace vantrel::devstore;

constexpr const char* kDatabase = "bench";
constexpr const char* kCollection = "transactions";

double ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
double ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
// The CPU of every thread: a long bulk is parsed on several.
double ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }
double WallNs() { return ClockNs(CLOCK_MONOTONIC); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "collection_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string TransactionId(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-3a41-4c6b-9d2e-%012x", i * 2654435761u, i * 7919u);
  return id;
}

// A transaction as the node stores it: its fields in the node's order, `_id` first.
void AppendTransaction(bson_t* doc, int i, const char* blockId, bool processed) {
  const std::string id = TransactionId(i);
  bson_t header, proof;
  BSON_APPEND_UTF8(doc, "_id", id.c_str());
  BSON_APPEND_DATE_TIME(doc, "created", 1767052800000 + i);
  BSON_APPEND_DATE_TIME(doc, "modified", 1767052800000 + i);
  BSON_APPEND_DOCUMENT_BEGIN(doc, "header", &header);
  BSON_APPEND_UTF8(&header, "tag", ("order-" + std::to_string(i)).c_str());
  BSON_APPEND_UTF8(&header, "vtId", "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM");
  BSON_APPEND_UTF8(&header, "txnId", id.c_str());
  BSON_APPEND_UTF8(&header, "invoker", "");
  BSON_APPEND_UTF8(&header, "blockId", blockId);
  BSON_APPEND_UTF8(&header, "txnType", "payment");
  BSON_APPEND_UTF8(&header, "timestamp", std::to_string(1767052800 + i % 5).c_str());
  bson_append_document_end(doc, &header);
  BSON_APPEND_DOCUMENT_BEGIN(doc, "proof", &proof);
  BSON_APPEND_UTF8(&proof, "full",
                   "381yXZ3fq5zKQaJ7x1VBcvZkHv4Bzro8CxqDNXyv1QuFNb7dDE6bxN4gmTyqKPaVQcHhEXJJzRBm1fMFXyBrpE4cGE");
  BSON_APPEND_UTF8(&proof, "stripped",
                   "381yXYtqUbwdZrNrGxz9cCk4AqyxjZQ2TrMyU6fw3ztuqdPMmaYrHJFL1VA7hZx3D5L1x3oBRYQs3cGBiHd6gAVvbn");
  bson_append_document_end(doc, &proof);
  BSON_APPEND_UTF8(doc, "payload", ("{\"amount\":" + std::to_string(i % 1000) + ".25,\"note\":\"bench\"}").c_str());
  BSON_APPEND_UTF8(doc, "version", "2");
  BSON_APPEND_BOOL(doc, "processed", processed);
}

std::string Bytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

void PutInt32(std::string& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// An OP_MSG: a body and, when `sequenceId` is given, one document sequence.
std::string OpMsg(const bson_t* body, const char* sequenceId = nullptr, const std::string& sequence = {}) {
  std::string payload;
  PutInt32(payload, 0);
  payload.push_back('\0');
  payload += Bytes(body);
  if (sequenceId) {
    payload.push_back('\1');
    PutInt32(payload, static_cast<std::int32_t>(4 + std::strlen(sequenceId) + 1 + sequence.size()));
    payload += sequenceId;
    payload.push_back('\0');
    payload += sequence;
  }
  std::string message;
  PutInt32(message, static_cast<std::int32_t>(16 + payload.size()));
  PutInt32(message, 1);
  PutInt32(message, 0);
  PutInt32(message, kOpMsg);
  return message + payload;
}

// A store in a temporary directory, removed afterwards.
class BenchStore {
 public:
  BenchStore() {
    char pattern[] = "/tmp/collection-bench-XXXXXX";
    if (!mkdtemp(pattern)) Die("cannot make a temporary directory");
    dir_ = pattern;
    // No compaction: its thread's CPU would land in whichever figure it overlaps.
    auto store = Store::Open({dir_, 100, std::numeric_limits<std::uint64_t>::max()});
    if (!store) Die("cannot open a store: " + store.error().message);
    store_ = std::move(*store);
    runner_ = std::make_unique<CommandRunner>(*store_, cursors_);
  }
  ~BenchStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Store& Get() { return *store_; }
  // Reads and runs one message as a connection does, and builds its reply.
  std::string Serve(const std::string& message) {
    auto request = ParseRequest(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    if (!request) Die("a bench message was refused: " + request.error());
    const BsonPtr reply = runner_->Run(*request, 1);
    return BuildOpMsg(2, request->header.requestId, reply.get());
  }

 private:
  std::string dir_;
  std::unique_ptr<Store> store_;
  CursorTable cursors_;
  std::unique_ptr<CommandRunner> runner_;
};

void CreateIndexes(Store& store, const char* coll) {
  if (!store.CreateIndexes(kDatabase, coll,
                           {{"header.txnId_1", "header.txnId", 1, true}, {"processed_1", "processed", 1, false}})) {
    Die("cannot build the indexes");
  }
}

void SeedTransactions(Store& store, int n) {
  std::vector<std::string> bytes;
  for (int i = 0; i < n; ++i) {
    bson_t doc = BSON_INITIALIZER;
    AppendTransaction(&doc, i, "", false);
    bytes.push_back(Bytes(&doc));
    bson_destroy(&doc);
  }
  std::vector<DocSpan> spans;
  for (const auto& b : bytes) spans.push_back({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  if (store.Insert(kDatabase, kCollection, spans, true).n != n) Die("seeding stored too few transactions");
}

// The bulk update a sealing pass sends: every transaction given `blockId`.
std::string BulkUpdateMessage(int n, const char* blockId) {
  std::string sequence;
  for (int i = 0; i < n; ++i) {
    bson_t statement = BSON_INITIALIZER, q, u, set;
    BSON_APPEND_DOCUMENT_BEGIN(&statement, "q", &q);
    BSON_APPEND_UTF8(&q, "header.txnId", TransactionId(i).c_str());
    bson_append_document_end(&statement, &q);
    BSON_APPEND_DOCUMENT_BEGIN(&statement, "u", &u);
    BSON_APPEND_DOCUMENT_BEGIN(&u, "$set", &set);
    AppendTransaction(&set, i, blockId, false);
    bson_append_document_end(&u, &set);
    bson_append_document_end(&statement, &u);
    sequence += Bytes(&statement);
    bson_destroy(&statement);
  }
  bson_t* body = BCON_NEW("update", BCON_UTF8(kCollection), "ordered", BCON_BOOL(true), "$db", BCON_UTF8(kDatabase));
  std::string message = OpMsg(body, "updates", sequence);
  bson_destroy(body);
  return message;
}

bool ReplyHas(const std::string& reply, const char* key, std::int32_t expected) {
  const BsonView view(reinterpret_cast<const std::uint8_t*>(reply.data()) + 21, reply.size() - 21);
  bson_iter_t it;
  return view.ok() && bson_iter_init_find(&it, view.get(), key) && BSON_ITER_HOLDS_INT32(&it) &&
         bson_iter_int32(&it) == expected;
}

void PrintBest(const char* label, const char* unit, std::size_t count, const char* per, const std::vector<double>& runs,
               const std::string& extra = {}) {
  const double best = *std::min_element(runs.begin(), runs.end());
  std::printf("%-24s %s=%zu %s=%.0f%s\n", label, unit, count, per, best / static_cast<double>(count), extra.c_str());
}

void MeasureCollectionInsert(int documents) {
  std::vector<DocPtr> docs;
  docs.reserve(static_cast<std::size_t>(documents));
  for (int i = 0; i < documents; ++i) {
    bson_t doc = BSON_INITIALIZER;
    AppendTransaction(&doc, i, "", false);
    docs.push_back(Document::Copy(&doc));
    bson_destroy(&doc);
  }
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    Collection c;
    if (!c.AddIndex({"header.txnId_1", "header.txnId", 1, true}, "bench.transactions") ||
        !c.AddIndex({"processed_1", "processed", 1, false}, "bench.transactions")) {
      Die("cannot build the indexes");
    }
    const double start = ThreadCpuNs();
    for (const DocPtr& doc : docs) (void)c.InsertUnlessDuplicate(doc);
    runs.push_back(ThreadCpuNs() - start);
    if (c.Count() != docs.size()) Die("an insert run stored too few documents");
  }
  PrintBest("insert unless duplicate", "documents", docs.size(), "ns_per_insert", runs);
}

void MeasureBulkUpdate(int statements) {
  BenchStore store;
  CreateIndexes(store.Get(), kCollection);
  SeedTransactions(store.Get(), statements);
  // Each run gives every transaction a block id other than the one it holds.
  const std::vector<std::string> messages = {BulkUpdateMessage(statements, "block-1"),
                                             BulkUpdateMessage(statements, "block-2")};
  std::vector<double> runs, reads, walls;
  for (int run = 0; run < 3; ++run) {
    const std::string& message = messages[static_cast<std::size_t>(run % 2)];
    double start = ProcessCpuNs();
    auto request = ParseRequest(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    reads.push_back(ProcessCpuNs() - start);
    if (!request) Die("the bulk update was refused: " + request.error());
    const double wallStart = WallNs();
    start = ProcessCpuNs();
    const std::string reply = store.Serve(message);
    runs.push_back(ProcessCpuNs() - start);
    walls.push_back(WallNs() - wallStart);
    if (!ReplyHas(reply, "nModified", statements)) Die("the bulk update did not modify every transaction");
  }
  char extra[96];
  std::snprintf(extra, sizeof extra, " (of which message read=%.0f) wall_ns_per_statement=%.0f",
                *std::min_element(reads.begin(), reads.end()) / statements,
                *std::min_element(walls.begin(), walls.end()) / statements);
  PrintBest("update statement", "statements", static_cast<std::size_t>(statements), "ns_per_statement", runs, extra);
}

void MeasureFindsAndInserts(int documents) {
  BenchStore store;
  CreateIndexes(store.Get(), kCollection);
  SeedTransactions(store.Get(), documents);
  const int finds = std::min(documents, 50'000);
  std::vector<std::string> findMessages;
  for (int i = 0; i < finds; ++i) {
    const int target = static_cast<int>((static_cast<long long>(i) * 7919) % documents);
    bson_t* body = BCON_NEW("find", BCON_UTF8(kCollection), "filter", "{", "header.txnId",
                            BCON_UTF8(TransactionId(target).c_str()), "}", "limit", BCON_INT64(1), "singleBatch",
                            BCON_BOOL(true), "$db", BCON_UTF8(kDatabase));
    findMessages.push_back(OpMsg(body));
    bson_destroy(body);
  }
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    std::size_t replied = 0;
    const double start = ThreadCpuNs();
    for (const auto& message : findMessages) replied += store.Serve(message).size();
    runs.push_back(ThreadCpuNs() - start);
    if (replied < findMessages.size() * 500) Die("finds came back without their documents");
  }
  PrintBest("find message", "finds", findMessages.size(), "ns_per_find", runs);

  runs.clear();
  const int inserts = std::min(documents, 20'000);
  for (int run = 0; run < 3; ++run) {
    const std::string coll = "inserted" + std::to_string(run);
    CreateIndexes(store.Get(), coll.c_str());
    std::vector<std::string> insertMessages;
    for (int i = 0; i < inserts; ++i) {
      bson_t* body =
          BCON_NEW("insert", BCON_UTF8(coll.c_str()), "ordered", BCON_BOOL(true), "$db", BCON_UTF8(kDatabase));
      bson_t doc = BSON_INITIALIZER;
      AppendTransaction(&doc, i, "", false);
      insertMessages.push_back(OpMsg(body, "documents", Bytes(&doc)));
      bson_destroy(&doc);
      bson_destroy(body);
    }
    const double start = ThreadCpuNs();
    for (const auto& message : insertMessages) {
      if (!ReplyHas(store.Serve(message), "n", 1)) Die("an insert was not stored");
    }
    runs.push_back(ThreadCpuNs() - start);
  }
  PrintBest("insert message", "inserts", static_cast<std::size_t>(inserts), "ns_per_insert", runs);
}

// A block as a sealing pass inserts it: the ids of a full block's transactions, one
// document of nearly 16 MiB.
std::string BlockInsertMessage(int transactions, const std::string& coll) {
  bson_t block = BSON_INITIALIZER, list;
  BSON_APPEND_INT64(&block, "_id", 1);
  BSON_APPEND_UTF8(&block, "vtrn", "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM");
  BSON_APPEND_ARRAY_BEGIN(&block, "transactions", &list);
  const std::string filler(340, 'p');
  for (int i = 0; i < transactions; ++i) {
    const std::string key = std::to_string(i);
    const std::string text = "{\"txnId\":\"" + TransactionId(i) + "\",\"payload\":\"" + filler + "\"}";
    bson_append_utf8(&list, key.c_str(), static_cast<int>(key.size()), text.c_str(), static_cast<int>(text.size()));
  }
  bson_append_array_end(&block, &list);
  BSON_APPEND_UTF8(&block, "version", "2");
  bson_t* body = BCON_NEW("insert", BCON_UTF8(coll.c_str()), "ordered", BCON_BOOL(true), "$db", BCON_UTF8(kDatabase));
  std::string message = OpMsg(body, "documents", Bytes(&block));
  bson_destroy(body);
  bson_destroy(&block);
  return message;
}

void MeasureBlockInsert(int transactions) {
  BenchStore store;
  std::vector<double> runs;
  std::size_t size = 0;
  for (int run = 0; run < 3; ++run) {
    const std::string message = BlockInsertMessage(transactions, "blocks" + std::to_string(run));
    size = message.size();
    const double start = ThreadCpuNs();
    const std::string reply = store.Serve(message);
    runs.push_back(ThreadCpuNs() - start);
    if (!ReplyHas(reply, "n", 1)) Die("the block was not stored");
  }
  char extra[64];
  std::snprintf(extra, sizeof extra, " (message of %zu bytes)", size);
  PrintBest("block insert", "inserts", 1, "ns_per_insert", runs, extra);
}

}  // namespace

int main(int argc, char** argv) {
  int documents = 200'000;
  int statements = 37'775;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--documents") == 0) {
      documents = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--statements") == 0) {
      statements = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--only") == 0) {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: collection_bench [--documents N] [--statements N] [--only insert|update|find|block]\n");
      return 2;
    }
  }
  if (documents < 1 || statements < 1) Die("--documents and --statements need at least 1");
  if (only.empty() || only == "insert") MeasureCollectionInsert(documents);
  if (only.empty() || only == "update") MeasureBulkUpdate(statements);
  if (only.empty() || only == "find") MeasureFindsAndInserts(documents);
  if (only.empty() || only == "block") MeasureBlockInsert(statements);
}
