// lookup_bench: the store lookups one API request makes, issued directly through
// libmongoc from as many threads as the HTTP load has connections, so that the node's
// requests/s can be set beside what its store alone allows.
//
//   lookup_bench --uri URI --chain PUBLIC_ID --key-id KEY_ID --type TXN_TYPE
//                --mode get|post [--txn-id ID] [--threads 64] [--seconds 10]
//
// One "request" is, in order: the chain by _id in vt_system.chains, the auth key by
// keyId in the chain's auth_keys; with --mode get and --txn-id also the transaction by
// header.txnId (GET /transaction/{id}); with --mode post the transaction type by txnType
// and one insert of a pending transaction shaped like the node's (POST /transaction). Each thread takes
// one client from one pool and keeps it for all its lookups, as each of the node's request threads
// keeps one connection per connection string, and finds a document with one find command of a
// single batch, as the node's stores do. Prints:
//   mode=<m> threads=<t> seconds=<s> requests=<n> requests_per_s=<n/s> errors=<e> p50_ms=<x> p99_ms=<y>
// where p50 and p99 are the time one "request" took, over all of them.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/node/bench_common.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string uri;
  std::string chain;
  std::string keyId;
  std::string txnType;
  std::string txnId;
  bool post = false;
  int threads = 64;
  double seconds = 10;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lookup_bench: %s\nusage: lookup_bench --uri URI --chain ID --key-id ID --type TYPE "
               "--mode get|post [--txn-id ID] [--threads N] [--seconds S]\n",
               why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bench::ForEachFlag(
      argc, argv,
      [&](const std::string& flag, const char* value) {
        if (flag == "--uri")
          o.uri = value;
        else if (flag == "--chain")
          o.chain = value;
        else if (flag == "--key-id")
          o.keyId = value;
        else if (flag == "--type")
          o.txnType = value;
        else if (flag == "--txn-id")
          o.txnId = value;
        else if (flag == "--mode")
          o.post = std::string(value) == "post";
        else if (flag == "--threads")
          o.threads = std::atoi(value);
        else if (flag == "--seconds")
          o.seconds = std::atof(value);
        else
          Usage(("unknown option " + flag).c_str());
      },
      [](const std::string& why) { Usage(why.c_str()); });
  if (o.uri.empty() || o.chain.empty() || o.keyId.empty() || o.txnType.empty()) Usage("missing option");
  return o;
}

// One client from the pool, kept by its thread until it ends.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  bool Command(const std::string& db, const bson_t* command, bson_t* reply, bson_error_t* error) const {
    return mongoc_client_command_simple(client_, db.c_str(), command, mongoc_client_get_read_prefs(client_), reply,
                                        error);
  }
  mongoc_collection_t* Collection(const std::string& db, const char* name) const {
    return mongoc_client_get_collection(client_, db.c_str(), name);
  }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// Finds one document matching {field: value} with one find command of a single batch,
// as the node's stores find one document; copies it into `out` when given.
bool FindOne(const PooledClient& client, const std::string& db, const char* coll, const char* field,
             const std::string& value, bson_t* out = nullptr) {
  bson_t command;
  bson_init(&command);
  BSON_APPEND_UTF8(&command, "find", coll);
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(&command, "filter", &filter);
  BSON_APPEND_UTF8(&filter, field, value.c_str());
  bson_append_document_end(&command, &filter);
  BSON_APPEND_INT64(&command, "limit", 1);
  BSON_APPEND_BOOL(&command, "singleBatch", true);
  bson_t reply;
  bson_error_t error;
  const bool answered = client.Command(db, &command, &reply, &error);
  bool found = false;
  bson_iter_t it;
  bson_iter_t batch;
  if (answered && bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) &&
      BSON_ITER_HOLDS_ARRAY(&batch) && bson_iter_recurse(&batch, &it) && bson_iter_next(&it) &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    found = true;
    if (out != nullptr) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t doc;
      bson_init_static(&doc, data, length);
      bson_copy_to(&doc, out);
    }
  }
  bson_destroy(&reply);
  bson_destroy(&command);
  return found;
}

// A pending transaction with the node's fields and a fresh id.
void AppendPending(bson_t* doc, const std::string& chain, const std::string& txnType, const std::string& id) {
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  BSON_APPEND_UTF8(doc, "_id", id.c_str());
  BSON_APPEND_DATE_TIME(doc, "created", nowMs);
  BSON_APPEND_DATE_TIME(doc, "modified", nowMs);
  bson_t header;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "header", &header);
  BSON_APPEND_UTF8(&header, "tag", "load");
  BSON_APPEND_UTF8(&header, "vtId", chain.c_str());
  BSON_APPEND_UTF8(&header, "txnId", id.c_str());
  BSON_APPEND_UTF8(&header, "invoker", "");
  BSON_APPEND_UTF8(&header, "blockId", "");
  BSON_APPEND_UTF8(&header, "txnType", txnType.c_str());
  BSON_APPEND_UTF8(&header, "timestamp", std::to_string(nowMs / 1000).c_str());
  bson_append_document_end(doc, &header);
  bson_t proof;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "proof", &proof);
  BSON_APPEND_UTF8(&proof, "full", "");
  BSON_APPEND_UTF8(&proof, "stripped", "");
  bson_append_document_end(doc, &proof);
  BSON_APPEND_UTF8(doc, "payload", "{\"n\":1}");
  BSON_APPEND_UTF8(doc, "version", "2");
  BSON_APPEND_BOOL(doc, "processed", false);
}

bool InsertPending(const PooledClient& client, const std::string& db, const Options& o, const std::string& id) {
  mongoc_collection_t* collection = client.Collection(db, "transactions");
  bson_t doc;
  bson_init(&doc);
  AppendPending(&doc, o.chain, o.txnType, id);
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(collection, &doc, nullptr, nullptr, &error);
  bson_destroy(&doc);
  mongoc_collection_destroy(collection);
  return ok;
}

// The chain's own database name, read once from its system record.
std::string ChainDatabase(mongoc_client_pool_t* pool, const Options& o) {
  bson_t chain;
  bson_init(&chain);
  if (!FindOne(PooledClient(pool), "vt_system", "chains", "_id", o.chain, &chain))
    Usage("the chain is not in vt_system.chains");
  bson_iter_t it;
  std::string db;
  if (bson_iter_init_find(&it, &chain, "internalId") && BSON_ITER_HOLDS_UTF8(&it)) db = bson_iter_utf8(&it, nullptr);
  bson_destroy(&chain);
  if (db.empty()) Usage("the chain record has no internalId");
  return db;
}

struct Counts {
  std::mutex mutex;
  long requests = 0;
  long errors = 0;
  std::vector<Clock::duration> latencies;

  void Add(long done, long failed, const std::vector<Clock::duration>& took) {
    const std::lock_guard lock(mutex);
    requests += done;
    errors += failed;
    latencies.insert(latencies.end(), took.begin(), took.end());
  }
};

void RunOneThread(mongoc_client_pool_t* pool, const Options& o, const std::string& db, int thread,
                  Clock::time_point end, Counts& counts) {
  const PooledClient client(pool);
  // The process id keeps the ids of a later run on the same chain from meeting this run's.
  const std::string idPrefix = "lookup-bench-" + std::to_string(::getpid()) + "-";
  long done = 0;
  long failed = 0;
  std::vector<Clock::duration> took;
  for (long n = 0;; ++n) {
    const auto started = Clock::now();
    if (started >= end) break;
    bool ok = FindOne(client, "vt_system", "chains", "_id", o.chain);
    ok = FindOne(client, db, "auth_keys", "keyId", o.keyId) && ok;
    if (o.post) {
      ok = FindOne(client, db, "transaction_types", "txnType", o.txnType) && ok;
      ok = InsertPending(client, db, o, idPrefix + std::to_string(thread) + "-" + std::to_string(n)) && ok;
    } else if (!o.txnId.empty()) {
      ok = FindOne(client, db, "transactions", "header.txnId", o.txnId) && ok;
    }
    took.push_back(Clock::now() - started);
    ++done;
    if (!ok) ++failed;
  }
  counts.Add(done, failed, took);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(o.uri.c_str(), &error);
  if (uri == nullptr) Usage(error.message);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(o.threads));
  const std::string db = ChainDatabase(pool, o);
  Counts counts;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < o.threads; ++t) {
      threads.emplace_back([&, t] { RunOneThread(pool, o, db, t, end, counts); });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("mode=%s threads=%d seconds=%.1f requests=%ld requests_per_s=%.0f errors=%ld p50_ms=%.2f p99_ms=%.2f\n",
              o.post ? "post" : "get", o.threads, seconds, counts.requests, counts.requests / seconds, counts.errors,
              bench::QuantileMs(counts.latencies, 0.50), bench::QuantileMs(counts.latencies, 0.99));
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return counts.errors == 0 ? 0 : 1;
}
