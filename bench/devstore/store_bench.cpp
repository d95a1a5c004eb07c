// Throughput of the dev store from many connections: indexed finds and single inserts,
// each from 64 threads with one libmongoc client apiece (a pool of 64).
//
//   devstore_bench [--uri mongodb://HOST:PORT] [--threads N] [--seconds S] [--only finds|inserts]
//
// Without --uri it starts its own dev store on a free port with a temporary dbpath.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/devstore_process.hpp"

namespace {

// Find keys are taken modulo this number, so each one names a seeded document. It must stay at or
// below 10,000,000 for the seven-digit keys to keep one width.
constexpr int kDocuments = 100'000;

struct Options {
  std::string uri;
  int threads = 64;
  double seconds = 3;
  std::string only;  // one phase alone (for profiling it), or both
};

// Reads the arguments as flag and value pairs; a flag that is not given keeps its default from
// Options. An --only value other than finds or inserts ends in the same error and exit status 2 as
// an unknown flag.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--uri")
      options.uri = argv[i + 1];
    else if (flag == "--threads")
      options.threads = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      options.seconds = std::atof(argv[i + 1]);
    else if (flag == "--only" && (std::string(argv[i + 1]) == "finds" || std::string(argv[i + 1]) == "inserts")) {
      options.only = argv[i + 1];
    } else {
      std::fprintf(stderr, "devstore_bench: unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

// Reads error only when ok is false, so callers may pass one the library has not filled in.
bool Check(bool ok, const bson_error_t& error, const char* what) {
  if (!ok) std::fprintf(stderr, "devstore_bench: %s failed: %s\n", what, error.message);
  return ok;
}

// CPU seconds (user + system) the process has used so far; 0 when unknown.
double CpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  // Fields after the command name (which ends with ')'): utime and stime are 14 and 15.
  const char* p = std::strrchr(buffer, ')');
  if (!p || n == 0) return 0;
  unsigned long long utime = 0, stime = 0;
  // Skipping ") " puts the scan at field 3, the state letter. The eleven discarded conversions
  // cover fields 3 to 13, so the two stored ones are fields 14 and 15, in clock ticks.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Rate {
  double perSecond;
  double serverCpuMicrosPerOp;  // 0 when the server is not ours
};

// Runs `op` on every thread until the time is up; returns operations per second.
template <typename Op>
Rate Measure(pid_t server, mongoc_client_pool_t* pool, const Options& options, Op op) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long long> total{0};
  std::vector<std::thread> threads;
  const double cpuBefore = CpuSeconds(server);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "docs");
      long long count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(coll, t, count)) {
          // Only the failing thread stops here. The others run until the time is up, and the
          // process then exits with status 1 without printing any rates.
          failed = true;
          break;
        }
        ++count;
      }
      // Added once per thread, so the shared counter costs nothing inside the measured loop.
      total += count;
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, client);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  // Taken after the joins, because operations still running when stop was set are counted too and
  // their time belongs in the divisor.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::exit(1);
  const double cpu = CpuSeconds(server) - cpuBefore;
  // CPU seconds become microseconds per operation: 2 s over 200,000 operations gives 10. With a
  // pid of 0 both CPU readings are 0, and so is this figure.
  return {static_cast<double>(total) / elapsed, total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0};
}

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown\n";
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  return std::string(buffer, n);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  std::optional<vantrel::testing::DevstoreProcess> server;
  if (options.uri.empty()) {
    server.emplace();
    options.uri = server->Uri();
  }
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(options.uri.c_str(), &error);
  if (!uri) {
    std::fprintf(stderr, "devstore_bench: bad --uri: %s\n", error.message);
    return 2;
  }
  // Must be set before the pool is created. With one client per thread, no thread waits in pop for
  // another to finish.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, options.threads);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);

  // Seed documents with a unique secondary key, as the node's lookups use.
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "docs");
    // Clears what an earlier run left in bench.docs on a server given by --uri, since the seeded
    // _id values 0 to 99,999 would collide with it. The result is ignored, as there may be nothing
    // to drop.
    mongoc_collection_drop(coll, nullptr);
    bson_t* command = BCON_NEW("createIndexes", BCON_UTF8("docs"), "indexes", "[", "{", "key", "{", "key",
                               BCON_INT32(1), "}", "name", BCON_UTF8("key_1"), "unique", BCON_BOOL(true), "}", "]");
    const bool indexed = mongoc_collection_write_command_with_opts(coll, command, nullptr, nullptr, &error);
    bson_destroy(command);
    if (!Check(indexed, error, "createIndexes")) return 1;
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
    for (int i = 0; i < kDocuments; ++i) {
      char key[32];
      // Gives k0000042 for 42. The find phase builds its keys with the same prefix and width, so
      // change both together.
      std::snprintf(key, sizeof key, "k%07d", i);
      bson_t* doc = BCON_NEW("_id", BCON_INT32(i), "key", BCON_UTF8(key), "payload", BCON_UTF8("0123456789abcdef"));
      mongoc_bulk_operation_insert(bulk, doc);
      bson_destroy(doc);
    }
    if (!Check(mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0, error, "seeding")) return 1;
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(coll);
    // Handed back before measuring, because the pool holds just as many clients as there are
    // threads.
    mongoc_client_pool_push(pool, client);
  }

  const pid_t serverPid = server ? server->Pid() : 0;
  Rate finds{0, 0};
  // Finds run before inserts, so they see only the seeded documents.
  if (options.only != "inserts")
    finds = Measure(serverPid, pool, options, [](mongoc_collection_t* coll, int t, long long n) {
      char key[32];
      // Thread 1 at n = 1 asks for (7919 + 104729) % 100000 = 12648, key k0012648. As 7919 shares
      // no factor with 100,000, a thread visits every document before repeating one, and the t
      // term starts the threads at different places.
      std::snprintf(key, sizeof key, "k%07lld", (n * 7919 + t * 104729) % kDocuments);
      bson_t* filter = BCON_NEW("key", BCON_UTF8(key));
      // With singleBatch the server closes the cursor with its first reply, so a find costs one
      // round trip.
      bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
      mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
      const bson_t* doc = nullptr;
      const bool found = mongoc_cursor_next(cursor, &doc);
      bson_error_t error;
      const bool ok = found && !mongoc_cursor_error(cursor, &error);
      if (!found) std::fprintf(stderr, "devstore_bench: an indexed find came back empty\n");
      mongoc_cursor_destroy(cursor);
      bson_destroy(opts);
      bson_destroy(filter);
      return ok;
    });

  Rate inserts{0, 0};
  if (options.only != "finds")
    inserts = Measure(serverPid, pool, options, [](mongoc_collection_t* coll, int t, long long n) {
      // Thread 0 numbers from 1,000,000,000 and thread 1 from 2,000,000,000, clear of each other
      // and of the seeded ids while a thread makes fewer than a billion inserts. The key is the
      // negated id, which keeps the unique index satisfied.
      bson_t* doc = BCON_NEW("_id", BCON_INT64(1'000'000'000LL * (t + 1) + n), "key",
                             BCON_INT64(-(1'000'000'000LL * (t + 1) + n)), "payload", BCON_UTF8("0123456789abcdef"));
      bson_error_t error;
      const bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
      if (!ok) std::fprintf(stderr, "devstore_bench: insert failed: %s\n", error.message);
      bson_destroy(doc);
      return ok;
    });

  std::printf("devstore_bench: %d connections, %.1f s per phase, %d documents\n", options.threads, options.seconds,
              kDocuments);
  if (options.only != "inserts") {
    std::printf("indexed finds/s:  %.0f (server CPU %.1f us per find)\n", finds.perSecond, finds.serverCpuMicrosPerOp);
  }
  if (options.only != "finds") {
    std::printf("single inserts/s: %.0f (server CPU %.1f us per insert)\n", inserts.perSecond,
                inserts.serverCpuMicrosPerOp);
  }
  // The format has no newline because the text from /proc/loadavg, like the fallback, ends with
  // its own.
  std::printf("machine load average at the end: %s", LoadAverage().c_str());
  mongoc_client_pool_destroy(pool);
  mongoc_cleanup();
  return 0;
}
