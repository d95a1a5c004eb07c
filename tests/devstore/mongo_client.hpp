#pragma once

// A small libmongoc harness for the dev store tests: one client pool per server, BSON
// built from relaxed extended JSON, results read back as canonical JSON.
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::devstore::testing {

// Owns a heap bson_t (bson_new and friends).
class Bson {
 public:
  explicit Bson(bson_t* b) : b_(b) {}
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  Bson(Bson&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  Bson& operator=(Bson&&) = delete;
  [[nodiscard]] bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// Parses relaxed extended JSON ({"a": 1, "b": {"$numberLong": "5"}}); throws on bad JSON.
inline Bson Json(const std::string& json) {
  bson_error_t error;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!b) throw std::runtime_error("bad test JSON " + json + ": " + error.message);
  return Bson(b);
}

// Canonical extended JSON of a document (types visible: {"$numberInt": "5"}).
inline std::string Canonical(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// Relaxed extended JSON (plain numbers).
inline std::string Relaxed(const bson_t* doc) {
  char* s = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// mongoc_cleanup at exit also removes the driver's /dev/shm counters file; a stale one
// left by a process with the same pid makes a later process warn on standard error.
class MongoInit {
 public:
  MongoInit() {
    mongoc_init();
    std::atexit(mongoc_cleanup);
  }
};

// A pool and one popped client for the test's lifetime.
class Mongo {
 public:
  explicit Mongo(const std::string& uri) {
    static MongoInit init;
    bson_error_t error;
    mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
    if (!parsed) throw std::runtime_error(std::string("bad URI: ") + error.message);
    mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
    pool_ = mongoc_client_pool_new(parsed);
    mongoc_uri_destroy(parsed);
    client_ = mongoc_client_pool_pop(pool_);
  }
  ~Mongo() {
    mongoc_client_pool_push(pool_, client_);
    mongoc_client_pool_destroy(pool_);
  }
  Mongo(const Mongo&) = delete;
  Mongo& operator=(const Mongo&) = delete;

  [[nodiscard]] mongoc_client_t* Client() const { return client_; }
  // The pool, for tests that pop a client per thread.
  [[nodiscard]] mongoc_client_pool_t* Pool() const { return pool_; }

  // A collection handle, destroyed with the returned pointer.
  [[nodiscard]] std::unique_ptr<mongoc_collection_t, void (*)(mongoc_collection_t*)> Collection(
      const char* db, const char* name) const {
    return {mongoc_client_get_collection(client_, db, name), mongoc_collection_destroy};
  }

  // Runs a command; returns the reply (also for failures) and fills `error`.
  bool Command(const char* db, const std::string& json, bson_t* reply, bson_error_t* error) const {
    Bson cmd = Json(json);
    return mongoc_client_command_simple(client_, db, cmd.get(), nullptr, reply, error);
  }

  // Every document of a find, as relaxed JSON.
  [[nodiscard]] std::vector<std::string> Find(const char* db, const char* coll, const std::string& filter,
                                              const std::string& opts = "{}") const {
    auto c = Collection(db, coll);
    Bson f = Json(filter);
    Bson o = Json(opts);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), f.get(), o.get(), nullptr);
    std::vector<std::string> out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) out.push_back(Relaxed(doc));
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) throw std::runtime_error(std::string("find failed: ") + error.message);
    return out;
  }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace vantrel::devstore::testing
