#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/document.hpp"
#include "pkg/utils/sync/mutex.hpp"

struct _mongoc_client_t;
struct _mongoc_cursor_t;

// A thin layer over the MongoDB C driver. The Clients made from the same connection
// string share one connection pool. A thread keeps the connection it first took from
// a pool for its later single operations; a cursor takes a connection of its own
// for as long as it lives. All objects here are safe for concurrent use by many
// threads. Errors carry the
// driver's or the server's message text (for a duplicate key: "E11000 duplicate
// key error collection: ..."). An operation whose context's deadline has already
// passed fails with "context deadline exceeded" without reaching the server.
namespace vantrel::mongodb {

class Client;
class ConnectionPool;

// A connection checked out of a client's pool for one operation or one cursor. The
// client must outlive it.
class Checkout {
 public:
  enum class Use {
    // The connection this thread keeps from the pool (taken now if it has none), for an
    // operation that is over when the call returns. Only when the pool has lent every
    // connection it may leave with threads is one lent for this checkout alone.
    ThisThread,
    // A connection of its own, back in the pool when the checkout ends: for a cursor,
    // which may outlive the call that made it.
    Own,
    // A connection of its own if the pool can give one at once, none otherwise: for a
    // helper of a thread that holds one already and can do the work alone.
    Spare,
  };
  Checkout(Client& client, Use use);
  Checkout(Checkout&&) = delete;
  Checkout& operator=(Checkout&&) = delete;
  ~Checkout();

  // Null when the client has been disconnected, or when no connection became free
  // within the connection string's waitQueueTimeoutMS (WaitedOut).
  [[nodiscard]] _mongoc_client_t* Get() const { return conn_; }
  [[nodiscard]] bool WaitedOut() const { return waitedOut_; }

 private:
  sync::ReaderLock lock_;           // the client's mutex_, for as long as the checkout lives
  ConnectionPool* pool_ = nullptr;  // set when conn_ is lent for this checkout alone
  _mongoc_client_t* conn_ = nullptr;
  bool waitedOut_ = false;
};

// One MongoDB client over the connection pool of its connection string.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Parses the connection string and starts its pool, or joins the pool that an open
  // client of the very same string has started. Does not wait for any server: an
  // unreachable server shows at the first operation, after the driver's
  // server-selection wait (serverSelectionTimeoutMS, 30 s by default). Fails with
  // the driver's parse error, naming what is wrong in the string.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Connect(const std::string& uri);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Leaves the pool once every operation in flight has returned its connection;
  // later operations fail with "client is disconnected". The pool closes when its
  // last client leaves it. Safe to call twice.
  void Disconnect() VANTREL_EXCLUDES(mutex_);

  // The number of clients whose pool is open, process-wide.
  [[nodiscard]] static int64_t OpenCount();

 private:
  explicit Client(std::shared_ptr<ConnectionPool> pool);
  friend class Checkout;

  sync::SharedMutex mutex_;  // shared by checkouts, exclusive for Disconnect
  std::shared_ptr<ConnectionPool> pool_ VANTREL_GUARDED_BY(mutex_);
};

struct FindOptions {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::optional<Document> Sort;
  // The keys to return ({key: 1, ...}); all of them when absent.
  std::optional<Document> Projection;
};

// The documents a find yields, one at a time. Closing (on destruction) kills a
// server cursor that is still open.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();

  // The next document (valid until the next call), std::nullopt once the
  // cursor is exhausted, or the error that ended it.
  [[nodiscard]] Result<std::optional<DocumentView>> Next();

 private:
  friend class Collection;
  // The public operations above and below count their failures (store_errors.hpp); these
  // are the operations themselves.
  [[nodiscard]] Result<std::optional<DocumentView>> next();
  Cursor(std::shared_ptr<Client> client, std::unique_ptr<Checkout> checkout, _mongoc_cursor_t* cursor,
         const _bson_t* first);

  std::shared_ptr<Client> client_;      // kept alive for the checkout
  std::unique_ptr<Checkout> checkout_;  // the connection stays out while the cursor lives
  _mongoc_cursor_t* cursor_;
  const _bson_t* pending_;  // the first document, fetched when the find ran
  bool done_ = false;       // the driver refuses to advance a cursor once it is exhausted
};

class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string database, std::string name);

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::string& DatabaseName() const { return database_; }

  // The first matching document in the given order, or std::nullopt.
  [[nodiscard]] Result<std::optional<Document>> FindOne(const Context& ctx, const Document& filter,
                                                        const FindOptions& options = {}) const;
  // Runs the find and fetches its first batch; the find's own failure is this
  // call's error, later failures come from Cursor::Next.
  [[nodiscard]] Result<Cursor> Find(const Context& ctx, const Document& filter, const FindOptions& options) const;
  // Whether the driver scans a document for invalid UTF-8 and keys a stored document may
  // not have before it sends it. Skip it only for documents the encoder made from records
  // whose strings have been checked on their way in.
  enum class DriverScan { Full, Skip };
  [[nodiscard]] Status InsertOne(const Context& ctx, const Document& doc, DriverScan scan = DriverScan::Full) const;
  // Fails as InsertOne would, before anything is sent, when a document of `bytes` bytes
  // that brings its "_id" is too large for the server; succeeds otherwise. Asks nothing
  // of the server for documents up to 16 MiB and 16 KiB.
  [[nodiscard]] Status CheckInsertSize(const Context& ctx, int64_t bytes) const;
  // Updates the first matching document; no upsert. No match is no error.
  [[nodiscard]] Status UpdateOne(const Context& ctx, const Document& filter, const Document& update) const;
  struct UpdateModel {
    Document Filter;
    Document Update;
  };
  // The model of the i-th update. Called on several threads at once.
  using UpdateModelOf = std::function<Result<UpdateModel>(size_t i)>;
  // Updates with the update-one models 0 .. count-1, in order (no upsert), as consecutive
  // ordered bulk writes of up to kModelsPerBulkWrite models, each built while the one
  // before it runs. The server stops at the first failing model and no later bulk write
  // is sent, so the models before it stay applied and none after. A model that cannot be
  // built ends the updates the same way: the ones before it are applied, and its error is
  // returned. The driver does not scan the models for invalid UTF-8: give only documents
  // made by the encoder from decoded records, whose strings have been checked on their
  // way in.
  [[nodiscard]] Status BulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const;
  static constexpr size_t kModelsPerBulkWrite = 8192;
  // The first bulk write is the smallest, and each next one twice the one before up to
  // kModelsPerBulkWrite: the first is built before anything can be sent, each later one
  // while the one before it runs.
  static constexpr size_t kFirstBulkWrite = 1024;
  // The first model of each bulk write of `count` models (0 alone for none).
  [[nodiscard]] static std::vector<size_t> BulkWriteStarts(size_t count);
  // Deletes the first matching document. No match is no error.
  [[nodiscard]] Status DeleteOne(const Context& ctx, const Document& filter) const;
  // Why an ordered insert of many documents failed, how many of them, from the first, are
  // known to be stored, and whether the others are known not to be.
  struct InsertManyFailure {
    Error Cause;
    int64_t Inserted = 0;
    bool Settled = true;
  };
  // Inserts the documents, each of which brings its "_id", in order as one ordered insert
  // (the driver sends as many commands as the server's limits need). Nothing is sent when
  // a document is too large for the server or fails the driver's scan: Inserted is then 0,
  // settled. Otherwise the server stops at the first document it refuses and stores those
  // before it. Where the server said what it stored (a refused document, or a write concern
  // it could not satisfy after writing) Inserted is its count, settled. Where the outcome of
  // a command is unknown (a lost connection, a timeout), the documents' ids are counted on
  // the primary afterwards: all of them stored is settled; fewer is a lower bound only, not
  // settled, since a command whose answer was lost may still be running on the server. Each
  // document is released once the driver holds its copy, so that a large insert is not held
  // twice.
  [[nodiscard]] std::expected<void, InsertManyFailure> InsertMany(const Context& ctx, std::vector<Document> docs) const;
  // Creates an ascending single-key index with the server's default name.
  [[nodiscard]] Status CreateIndex(const Context& ctx, const std::string& key, bool unique) const;

 private:
  [[nodiscard]] Result<std::optional<Document>> findOne(const Context& ctx, const Document& filter,
                                                        const FindOptions& options) const;
  [[nodiscard]] Result<Cursor> find(const Context& ctx, const Document& filter, const FindOptions& options) const;
  [[nodiscard]] Status insertOne(const Context& ctx, const Document& doc, DriverScan scan) const;
  [[nodiscard]] Status updateOne(const Context& ctx, const Document& filter, const Document& update) const;
  [[nodiscard]] Status bulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const;
  [[nodiscard]] Status deleteOne(const Context& ctx, const Document& filter) const;
  [[nodiscard]] Status createIndex(const Context& ctx, const std::string& key, bool unique) const;
  [[nodiscard]] std::expected<void, InsertManyFailure> insertMany(const Context& ctx, std::vector<Document> docs) const;

  std::shared_ptr<Client> client_;
  std::string database_;
  std::string name_;
};

class Database {
 public:
  Database(std::shared_ptr<Client> client, std::string name);

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] Collection GetCollection(std::string name) const { return Collection(client_, name_, std::move(name)); }

  // The names of the collections whose listing matches `filter` (listCollections, nameOnly).
  [[nodiscard]] Result<std::vector<std::string>> ListCollectionNames(const Context& ctx, const Document& filter) const;
  // Creates a collection with default options.
  [[nodiscard]] Status CreateCollection(const Context& ctx, const std::string& name) const;

 private:
  [[nodiscard]] Result<std::vector<std::string>> listCollectionNames(const Context& ctx, const Document& filter) const;
  [[nodiscard]] Status createCollection(const Context& ctx, const std::string& name) const;

  std::shared_ptr<Client> client_;
  std::string name_;
};

// {key: value}, for equality filters.
[[nodiscard]] Document Equal(const char* key, std::string_view value);
[[nodiscard]] Document Equal(const char* key, int64_t value);
[[nodiscard]] Document Equal(const char* key, bool value);
// {"$set": fields}.
[[nodiscard]] Document SetAll(const Document& fields);
// {key: direction}, for sorts.
[[nodiscard]] Document SortOn(const char* key, int32_t direction);

}  // namespace vantrel::mongodb
