#include "pkg/repos/datastore/mongodb/client.hpp"

#include <mongoc/mongoc.h>

#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/utils/parallel/parallel.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel::mongodb {
namespace {

std::atomic<int64_t> openClients{0};

// While a connection string is parsed, the driver's log messages on this thread
// are collected here: they say what exactly is wrong with the string.
thread_local std::string* parseNotes = nullptr;

// The driver's own log: its notes of warning level and above go to standard
// error; its debug chatter (server monitoring) is dropped.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  if (parseNotes != nullptr) {
    if (!parseNotes->empty()) parseNotes->append("; ");
    parseNotes->append(message);
    return;
  }
  std::fprintf(stderr, "%s %s: %s\n", mongoc_log_level_str(level), domain, message);
}

void initDriverOnce() {
  static std::once_flag once;
  // The driver is never cleaned up: clients live until the process ends.
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    mongoc_init();
    // The driver keeps its statistics counters in a shared-memory object named
    // after the process, removed only by a cleanup that this process never runs.
    // Unlinking the name now keeps the mapping and leaves nothing behind; a
    // stale object of an earlier process with the same id would otherwise make
    // the next one warn at load time.
    std::string counters = "/mongoc-" + std::to_string(::getpid());
    ::shm_unlink(counters.c_str());
  });
}

// Every program that links this layer sets the driver up before main runs.
[[maybe_unused]] const bool driverReady = [] {
  initDriverOnce();
  return true;
}();

// The driver's parse errors may quote the password ("Password \"...\" must not
// have unescaped chars"). Each text that could be the password (after the first
// ':' of the user information, up to any '@') is masked where it stands quoted,
// and anywhere once it is long enough not to match ordinary words by chance.
void maskAll(std::string& message, const std::string& secret, const std::string& mask) {
  for (size_t pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + mask.size())) {
    message.replace(pos, secret.size(), mask);
  }
}

std::string withoutPassword(std::string message, const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return message;
  const std::string rest = uri.substr(scheme + 3);
  std::vector<std::string> candidates;
  for (size_t at = rest.find('@'); at != std::string::npos; at = rest.find('@', at + 1)) {
    auto colon = rest.find(':');
    if (colon < at && colon + 1 < at) candidates.push_back(rest.substr(colon + 1, at - colon - 1));
  }
  // Longest first, so that a shorter candidate never unmasks part of a longer one.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : candidates) {
    maskAll(message, "\"" + secret + "\"", "\"****\"");
    if (secret.size() >= 4) maskAll(message, secret, "****");
  }
  return message;
}

// Parses a connection string; a failure names the driver's error and its notes.
Result<UriPtr> parseUri(const std::string& text) {
  std::string notes;
  parseNotes = &notes;
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &error));
  parseNotes = nullptr;
  if (uri) {
    if (!notes.empty()) std::fprintf(stderr, "WARNING mongoc: %s\n", withoutPassword(notes, text).c_str());
    return uri;
  }
  std::string message = error.message;
  if (!notes.empty() && notes != message) message += " (" + notes + ")";
  return Fail(withoutPassword(std::move(message), text));
}

// Server error codes after which the drivers retry a read or a write: the member was not
// (or no longer) the primary, was stepping down or shutting down, or a network step failed.
constexpr std::array<uint32_t, 14> kTransientServerCodes = {
    6,      // HostUnreachable
    7,      // HostNotFound
    89,     // NetworkTimeout
    91,     // ShutdownInProgress
    134,    // ReadConcernMajorityNotAvailableYet
    189,    // PrimarySteppedDown
    262,    // ExceededTimeLimit
    9001,   // SocketException
    10107,  // NotWritablePrimary
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
    10058,  // LegacyNotPrimary
};
constexpr std::array<uint32_t, 3> kDuplicateKeyCodes = {11000, 11001, 12582};

bool serverSaid(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN ||
         error.domain == MONGOC_ERROR_QUERY || error.domain == MONGOC_ERROR_COLLECTION;
}

// The code of the reply's first write error, 0 when it has none.
uint32_t firstWriteErrorCode(const bson_t* reply) {
  bson_iter_t it;
  if (reply == nullptr || !bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, "writeErrors.0.code", &it) ||
      !BSON_ITER_HOLDS_INT32(&it)) {
    return 0;
  }
  return static_cast<uint32_t>(bson_iter_int32(&it));
}

bool isTransient(const bson_error_t& error, const bson_t* reply) {
  if (error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION) return true;
  if (serverSaid(error) &&
      std::find(kTransientServerCodes.begin(), kTransientServerCodes.end(), error.code) != kTransientServerCodes.end()) {
    return true;
  }
  return reply != nullptr &&
         (mongoc_error_has_label(reply, "RetryableWriteError") || mongoc_error_has_label(reply, "RetryableReadError"));
}

// The driver's or the server's text, marked with the kind of failure it is, if any.
std::unexpected<Error> driverFailure(const bson_error_t& error, const bson_t* reply = nullptr) {
  std::string text = error.message;
  if (IsDuplicateKey(error, reply)) return Fail(Marked(std::move(text), repos::ErrDuplicateKey()));
  if (isTransient(error, reply)) return Fail(Marked(std::move(text), repos::ErrTransient()));
  return Fail(std::move(text));
}

// A cursor's error with the server's reply, if it had one.
std::unexpected<Error> cursorFailure(mongoc_cursor_t* cursor, const bson_error_t& error) {
  const bson_t* reply = nullptr;
  bson_error_t again;
  mongoc_cursor_error_document(cursor, &again, &reply);
  return driverFailure(error, reply);
}

// The read preference of every read: what decides what is stored or sealed must not come
// from a member that lags behind the primary.
const mongoc_read_prefs_t* primaryReads() {
  static const mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  return primary;
}

// A connection string that names no write concern gets "majority" with journaling, so
// that an acknowledged write survives a failover; one that names a write concern keeps it.
// Reads always go to the primary, whatever the string says.
void applyNodeDefaults(mongoc_uri_t* uri) {
  if (mongoc_write_concern_is_default(mongoc_uri_get_write_concern(uri))) {
    mongoc_write_concern_t* majority = mongoc_write_concern_new();
    mongoc_write_concern_set_wmajority(majority, 0);
    mongoc_write_concern_set_journal(majority, true);
    mongoc_uri_set_write_concern(uri, majority);
    mongoc_write_concern_destroy(majority);
  }
  mongoc_uri_set_read_prefs_t(uri, primaryReads());
}

// The server's document limit when it names none of its own (MongoDB's), and how far past
// that limit the driver still sends a document, leaving the refusal to the server.
constexpr int64_t kDefaultMaxDocumentBytes = 16 * 1024 * 1024;
constexpr int64_t kDriverAllowanceBytes = 16 * 1024;

// The largest document the server that takes writes accepts, as the driver has it from the
// server's hello reply. Fails as the driver's own write would when no such server is found.
Result<int64_t> maxDocumentBytesForWrites(mongoc_client_t* conn) {
  bson_error_t error;
  mongoc_server_description_t* server = mongoc_client_select_server(conn, true, nullptr, &error);
  if (server == nullptr) return driverFailure(error);
  int64_t max = kDefaultMaxDocumentBytes;
  bson_iter_t it;
  const bson_t* hello = mongoc_server_description_hello_response(server);
  if (hello != nullptr && bson_iter_init_find(&it, hello, "maxBsonObjectSize") && BSON_ITER_HOLDS_INT32(&it)) {
    max = bson_iter_int32(&it);
  }
  mongoc_server_description_destroy(server);
  return max;
}

bool mayBeTooLarge(int64_t bytes) { return bytes > kDefaultMaxDocumentBytes + kDriverAllowanceBytes; }

// A document of `bytes` bytes that brings its "_id" and that the driver would refuse as too
// large, refused before the driver copies it into its command (a large one would otherwise
// be held twice more), with the driver's own text.
Status checkDocumentSize(mongoc_client_t* conn, int64_t bytes) {
  if (!mayBeTooLarge(bytes)) return {};
  const auto max = maxDocumentBytesForWrites(conn);
  if (!max) return Fail(max.error());
  if (bytes <= *max + kDriverAllowanceBytes) return {};
  return Fail("Document 0 is too large for the cluster. Document is " + std::to_string(bytes) + " bytes, max is " +
              std::to_string(*max) + ".");
}

// The find's options.
Document findOptions(const FindOptions& options) {
  Document opts;
  if (options.Limit) BSON_APPEND_INT64(opts.Raw(), "limit", *options.Limit);
  if (options.Skip) BSON_APPEND_INT64(opts.Raw(), "skip", *options.Skip);
  if (options.Sort) BSON_APPEND_DOCUMENT(opts.Raw(), "sort", options.Sort->Raw());
  if (options.Projection) BSON_APPEND_DOCUMENT(opts.Raw(), "projection", options.Projection->Raw());
  return opts;
}

// A find of at most one document as one command, in the connection's read preference
// and read concern: the driver's find makes a collection handle and a cursor for it,
// which cost more than the rest of the round trip's work in the driver. The server
// closes the cursor of a single batch itself.
Document findOneCommand(mongoc_client_t* conn, const std::string& collection, const Document& filter,
                        const FindOptions& options) {
  Document command;
  bson_append_utf8(command.Raw(), "find", -1, collection.data(), static_cast<int>(collection.size()));
  BSON_APPEND_DOCUMENT(command.Raw(), "filter", filter.Raw());
  if (options.Sort) BSON_APPEND_DOCUMENT(command.Raw(), "sort", options.Sort->Raw());
  if (options.Projection) BSON_APPEND_DOCUMENT(command.Raw(), "projection", options.Projection->Raw());
  if (options.Skip) BSON_APPEND_INT64(command.Raw(), "skip", *options.Skip);
  BSON_APPEND_INT64(command.Raw(), "limit", 1);
  BSON_APPEND_BOOL(command.Raw(), "singleBatch", true);
  if (!mongoc_read_concern_is_default(mongoc_client_get_read_concern(conn))) {
    ReadConcernPtr readConcern(mongoc_read_concern_copy(mongoc_client_get_read_concern(conn)));
    mongoc_read_concern_append(readConcern.get(), command.Raw());
  }
  return command;
}

// The first document of a find reply's first batch, copied out of the reply, or
// std::nullopt when the batch is empty; an error when the reply has no such batch.
Result<std::optional<Document>> firstOfBatch(const bson_t& reply) {
  bson_iter_t it;
  bson_iter_t batch;
  if (!bson_iter_init(&it, &reply) || !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !BSON_ITER_HOLDS_ARRAY(&batch) || !bson_iter_recurse(&batch, &it)) {
    return Fail("Invalid reply to find command.");
  }
  if (!bson_iter_next(&it)) return std::optional<Document>();
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Fail("Invalid reply to find command.");
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  bson_t first;
  if (!bson_init_static(&first, data, length)) return Fail("Invalid reply to find command.");
  return std::optional<Document>(Document::CopyOf(DocumentView(&first)));
}

// Runs a findOneCommand. Its outcome, unless the command failed after a server was
// selected (a broken connection, a server's error, a reply without a batch): then
// std::nullopt, and the caller runs the driver's own find, whose retry and error texts
// stand. The command is not retried by the driver, and a selection that fails has
// waited the full server-selection time already, so that failure is final.
std::optional<Result<std::optional<Document>>> findOneByCommand(mongoc_client_t* conn, const std::string& database,
                                                                const Document& command) {
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(conn, database.c_str(), command.Raw(), primaryReads(), &reply.doc, &error)) {
    if (error.domain == MONGOC_ERROR_SERVER_SELECTION) return driverFailure(error);
    return std::nullopt;
  }
  auto first = firstOfBatch(reply.doc);
  if (!first) return std::nullopt;
  return first;
}

}  // namespace

bool IsDuplicateKey(const bson_error_t& error, const bson_t* reply) {
  auto listed = [](uint32_t code) {
    return std::find(kDuplicateKeyCodes.begin(), kDuplicateKeyCodes.end(), code) != kDuplicateKeyCodes.end();
  };
  return (serverSaid(error) && listed(error.code)) || listed(firstWriteErrorCode(reply));
}

// ---------------------------------------------------------------------------
// Connection pools

// One driver pool, shared by the clients of one connection string. A thread keeps the
// connection it first takes for single operations: handing a connection back and taking
// it again costs two locked queue operations per store call. The pool leaves at most
// three quarters of its connections with threads (a quarter, at least one, is lent per
// checkout only), so that a thread with no connection of its own never waits for
// connections that idle threads keep.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // The open pool of this connection string, or a new one.
  [[nodiscard]] static Result<std::shared_ptr<ConnectionPool>> Of(const std::string& text, const mongoc_uri_t* uri);

  ConnectionPool(mongoc_client_pool_t* pool, std::string text, size_t maxKept);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Takes back the connections threads keep (none is in use: only a client's checkout
  // uses one, and no client is left) and closes the driver pool.
  ~ConnectionPool();

  // A connection for one checkout; waits while the pool has lent all it may.
  [[nodiscard]] mongoc_client_t* Lend() { return mongoc_client_pool_pop(pool_); }
  // A connection for one checkout if one is free or may be opened now; null otherwise.
  [[nodiscard]] mongoc_client_t* LendIfFree() { return mongoc_client_pool_try_pop(pool_); }
  void TakeBack(mongoc_client_t* conn) { mongoc_client_pool_push(pool_, conn); }
  // The connection the calling thread keeps from this pool, taken now if it has none;
  // null when the pool leaves no more connections with threads.
  [[nodiscard]] mongoc_client_t* KeptByThisThread();
  // A connection a thread kept, given back as the thread ends.
  void TakeBackKept(mongoc_client_t* conn);

 private:
  mongoc_client_pool_t* pool_;
  const std::string text_;
  const uint64_t id_;  // never reused, unlike the pool's address
  const size_t maxKept_;
  std::mutex mutex_;
  std::vector<mongoc_client_t*> kept_;

  friend struct ThreadConnections;
};

namespace {

// The pools open now, by connection string.
struct PoolDirectory {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<ConnectionPool>> pools;
};
// Never destroyed: a pool may close while the process exits.
PoolDirectory& openPools() {
  static PoolDirectory* directory = new PoolDirectory();
  return *directory;
}

std::atomic<uint64_t> nextPoolId{1};

// The pool's largest size, as the connection string sets it (maxPoolSize), and how
// many of those connections may stay with threads.
size_t keptLimitOf(const mongoc_uri_t* uri) {
  const int32_t max = std::max(1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100));
  return static_cast<size_t>(max - std::max(1, max / 4));
}

}  // namespace

// The connections the calling thread keeps, one per pool, given back when it ends.
struct ThreadConnections {
  struct Kept {
    uint64_t poolId;
    std::weak_ptr<ConnectionPool> pool;
    mongoc_client_t* conn;
  };
  std::vector<Kept> kept;

  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
  ~ThreadConnections() {
    for (auto& k : kept) {
      // A pool that has closed took its connections back itself.
      if (auto pool = k.pool.lock()) pool->TakeBackKept(k.conn);
    }
  }

  [[nodiscard]] mongoc_client_t* Find(uint64_t poolId) const {
    for (const auto& k : kept) {
      if (k.poolId == poolId) return k.conn;
    }
    return nullptr;
  }

  void Add(const std::shared_ptr<ConnectionPool>& pool, mongoc_client_t* conn) {
    std::erase_if(kept, [](const Kept& k) { return k.pool.expired(); });
    kept.push_back(Kept{pool->id_, pool, conn});
  }
};

namespace {
thread_local ThreadConnections threadConnections;
}  // namespace

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::Of(const std::string& text, const mongoc_uri_t* uri) {
  PoolDirectory& directory = openPools();
  std::lock_guard lock(directory.mutex);
  if (auto it = directory.pools.find(text); it != directory.pools.end()) {
    if (auto pool = it->second.lock()) return pool;
  }
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) return driverFailure(error);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto shared = std::make_shared<ConnectionPool>(pool, text, keptLimitOf(uri));
  directory.pools[text] = shared;
  return shared;
}

ConnectionPool::ConnectionPool(mongoc_client_pool_t* pool, std::string text, size_t maxKept)
    : pool_(pool), text_(std::move(text)), id_(nextPoolId++), maxKept_(maxKept) {}

ConnectionPool::~ConnectionPool() {
  {
    PoolDirectory& directory = openPools();
    std::lock_guard lock(directory.mutex);
    // A newer pool of the same string may have taken this one's place already.
    if (auto it = directory.pools.find(text_); it != directory.pools.end() && it->second.expired()) {
      directory.pools.erase(it);
    }
  }
  for (mongoc_client_t* conn : kept_) mongoc_client_pool_push(pool_, conn);
  mongoc_client_pool_destroy(pool_);
}

mongoc_client_t* ConnectionPool::KeptByThisThread() {
  if (mongoc_client_t* conn = threadConnections.Find(id_)) return conn;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= maxKept_) return nullptr;
  mongoc_client_t* conn = mongoc_client_pool_try_pop(pool_);
  if (conn == nullptr) return nullptr;
  kept_.push_back(conn);
  threadConnections.Add(shared_from_this(), conn);
  return conn;
}

void ConnectionPool::TakeBackKept(mongoc_client_t* conn) {
  std::lock_guard lock(mutex_);
  std::erase(kept_, conn);
  mongoc_client_pool_push(pool_, conn);
}

// ---------------------------------------------------------------------------
// Client and checkout

Checkout::Checkout(Client& client, Use use) : lock_(client.mutex_) {
  ConnectionPool* pool = client.pool_.get();
  if (pool == nullptr) return;
  if (use == Use::Spare) {
    conn_ = pool->LendIfFree();
    if (conn_ != nullptr) pool_ = pool;
    return;
  }
  if (use == Use::ThisThread) conn_ = pool->KeptByThisThread();
  if (conn_ == nullptr) {
    // Null when no connection became free within the connection string's waitQueueTimeoutMS.
    conn_ = pool->Lend();
    if (conn_ != nullptr) pool_ = pool;
    waitedOut_ = conn_ == nullptr;
  }
}

Checkout::~Checkout() {
  if (pool_ != nullptr) pool_->TakeBack(conn_);
}

Client::Client(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) { ++openClients; }

Client::~Client() { Disconnect(); }

Result<std::shared_ptr<Client>> Client::Connect(const std::string& uri) {
  initDriverOnce();
  auto parsed = parseUri(uri);
  if (!parsed) return Fail(parsed.error());
  applyNodeDefaults(parsed->get());
  auto pool = ConnectionPool::Of(uri, parsed->get());
  if (!pool) return Fail(pool.error());
  return std::shared_ptr<Client>(new Client(std::move(*pool)));
}

void Client::Disconnect() {
  std::shared_ptr<ConnectionPool> leaving;
  {
    std::unique_lock lock(mutex_);
    if (pool_ == nullptr) return;
    leaving = std::move(pool_);
    --openClients;
  }
  // The last client to leave closes the pool, outside this client's lock.
  leaving.reset();
}

int64_t Client::OpenCount() { return openClients.load(); }

// ---------------------------------------------------------------------------
// Cursor

Cursor::Cursor(std::shared_ptr<Client> client, std::unique_ptr<Checkout> checkout, _mongoc_cursor_t* cursor,
               const _bson_t* first)
    : client_(std::move(client)), checkout_(std::move(checkout)), cursor_(cursor), pending_(first),
      done_(first == nullptr) {}

Cursor::Cursor(Cursor&& other) noexcept
    : client_(std::move(other.client_)),
      checkout_(std::move(other.checkout_)),
      cursor_(other.cursor_),
      pending_(other.pending_),
      done_(other.done_) {
  other.cursor_ = nullptr;
}

Cursor::~Cursor() {
  // Destroy the cursor before its connection goes back to the pool.
  if (cursor_ != nullptr) mongoc_cursor_destroy(cursor_);
}

Result<std::optional<DocumentView>> Cursor::Next() { return CountedErrors("find", next()); }

Result<std::optional<DocumentView>> Cursor::next() {
  if (pending_ != nullptr) {
    const bson_t* doc = pending_;
    pending_ = nullptr;
    return DocumentView(doc);
  }
  if (done_) return std::optional<DocumentView>();
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) return DocumentView(doc);
  done_ = true;
  bson_error_t error;
  if (mongoc_cursor_error(cursor_, &error)) return cursorFailure(cursor_, error);
  return std::optional<DocumentView>();
}

// ---------------------------------------------------------------------------
// Collection

Collection::Collection(std::shared_ptr<Client> client, std::string database, std::string name)
    : client_(std::move(client)), database_(std::move(database)), name_(std::move(name)) {}

Result<Cursor> Collection::Find(const Context& ctx, const Document& filter, const FindOptions& options) const {
  return CountedErrors("find", find(ctx, filter, options));
}

Result<Cursor> Collection::find(const Context& ctx, const Document& filter, const FindOptions& options) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  auto checkout = std::make_unique<Checkout>(*client_, Checkout::Use::Own);
  if (checkout->Get() == nullptr) return noConnection(*checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout->Get(), database_.c_str(), name_.c_str()));
  Document opts = findOptions(options);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Raw(), opts.Raw(), primaryReads()));
  const bson_t* first = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &first)) {
    first = nullptr;
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  }
  return Cursor(client_, std::move(checkout), cursor.release(), first);
}

Result<std::optional<Document>> Collection::FindOne(const Context& ctx, const Document& filter,
                                                    const FindOptions& options) const {
  return CountedErrors("find_one", findOne(ctx, filter, options));
}

Result<std::optional<Document>> Collection::findOne(const Context& ctx, const Document& filter,
                                                    const FindOptions& options) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  if (auto found = findOneByCommand(checkout.Get(), database_, findOneCommand(checkout.Get(), name_, filter, options))) {
    return std::move(*found);
  }
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts = findOptions(options);
  BSON_APPEND_INT64(opts.Raw(), "limit", 1);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Raw(), opts.Raw(), primaryReads()));
  const bson_t* first = nullptr;
  if (mongoc_cursor_next(cursor.get(), &first)) return std::optional<Document>(Document::CopyOf(DocumentView(first)));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  return std::optional<Document>();
}

Status Collection::InsertOne(const Context& ctx, const Document& doc, DriverScan scan) const {
  return CountedErrors("insert_one", insertOne(ctx, doc, scan));
}

Status Collection::insertOne(const Context& ctx, const Document& doc, DriverScan scan) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  // The driver adds an "_id" to a document without one: only the others are judged here.
  if (bson_has_field(doc.Raw(), "_id")) {
    if (auto sized = checkDocumentSize(checkout.Get(), doc.Raw()->len); !sized) return sized;
  }
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts;
  if (scan == DriverScan::Skip) BSON_APPEND_BOOL(opts.Raw(), "validate", false);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc.Raw(), opts.Raw(), &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

Status Collection::CheckInsertSize(const Context& ctx, int64_t bytes) const {
  if (!mayBeTooLarge(bytes)) return {};
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  return checkDocumentSize(checkout.Get(), bytes);
}

Status Collection::UpdateOne(const Context& ctx, const Document& filter, const Document& update) const {
  return CountedErrors("update_one", updateOne(ctx, filter, update));
}

Status Collection::updateOne(const Context& ctx, const Document& filter, const Document& update) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(coll.get(), filter.Raw(), update.Raw(), nullptr, &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

namespace {

// The models a thread encodes at a time.
constexpr size_t kModelsPerBatch = 64;
// Threads besides the calling one that take parts of an ordered update: building a part
// takes nearly as long as the store takes to run one.
constexpr size_t kBulkHelpers = 2;

// Turns taken in order by work running on several threads: turn k begins once turn k-1
// has ended, and no turn begins after one has failed.
class OrderedTurns {
 public:
  // Waits until turn `k` may begin; false when an earlier turn failed.
  bool Await(size_t k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return next_ == k || failure_; });
    return !failure_;
  }
  [[nodiscard]] bool Failed() const {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }
  // Ends the turn that began last, with its outcome.
  void End(const Status& outcome) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome) failure_ = outcome.error();
      ++next_;
    }
    changed_.notify_all();
  }
  // The first failure, once every turn has ended or one has failed.
  [[nodiscard]] Status Outcome() const {
    std::lock_guard lock(mutex_);
    if (failure_) return Fail(*failure_);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;
  std::optional<Error> failure_;
};

// The models [begin, end) of an ordered update, appended to one ordered bulk write of the
// driver. A model that cannot be built ends the part before it, and its error is kept.
struct BulkPart {
  BulkPtr bulk;
  size_t models = 0;
  std::optional<Error> unbuilt;
};

Result<BulkPart> buildBulkPart(mongoc_collection_t* coll, size_t begin, size_t end,
                               const Collection::UpdateModelOf& modelOf) {
  std::vector<std::optional<Collection::UpdateModel>> built(end - begin);
  std::vector<std::optional<Error>> failures(end - begin);
  parallel::ForBatches(end - begin, parallel::ThreadCount(), kModelsPerBatch, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto model = modelOf(begin + i);
      if (!model) {
        failures[i] = model.error();
        return;
      }
      built[i] = std::move(*model);
    }
  });
  Document opts;
  BSON_APPEND_BOOL(opts.Raw(), "ordered", true);
  BulkPart part;
  part.bulk.reset(mongoc_collection_create_bulk_operation_with_opts(coll, opts.Raw()));
  // The driver's UTF-8 scan of every update document was the larger part of its work
  // here; the models' strings have been checked before (see the declaration).
  Document modelOpts;
  BSON_APPEND_BOOL(modelOpts.Raw(), "validate", false);
  bson_error_t error;
  for (size_t i = 0; i < built.size(); ++i) {
    if (failures[i]) {
      part.unbuilt = std::move(failures[i]);
      break;
    }
    if (!mongoc_bulk_operation_update_one_with_opts(part.bulk.get(), built[i]->Filter.Raw(), built[i]->Update.Raw(),
                                                    modelOpts.Raw(), &error)) {
      return driverFailure(error);
    }
    ++part.models;
  }
  return part;
}

// Sends a part; a part cut short by a model that could not be built fails with that
// model's error once the models before it are applied.
Status runBulkPart(const Context& ctx, BulkPart& part, bool emptyIsWrite) {
  if (part.models > 0 || emptyIsWrite) {
    if (auto s = checkDeadline(ctx); !s) return s;
    Reply reply;
    bson_error_t error;
    if (mongoc_bulk_operation_execute(part.bulk.get(), &reply.doc, &error) == 0) return driverFailure(error, &reply.doc);
  }
  if (part.unbuilt) return Fail(*part.unbuilt);
  return {};
}

// Threads that help the calling thread through the parts of an ordered update, each on a
// spare connection of its own; one that gets no connection leaves at once.
class BulkHelpers {
 public:
  using TakeParts = std::function<void(const Checkout&)>;

  BulkHelpers(Client& client, size_t wanted, TakeParts takeParts) : takeParts_(std::move(takeParts)) {
    for (size_t i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this, &client] {
          Checkout spare(client, Checkout::Use::Spare);
          if (spare.Get() != nullptr) takeParts_(spare);
        });
      } catch (const std::system_error&) {
        return;  // fewer helpers
      }
    }
  }
  BulkHelpers(const BulkHelpers&) = delete;
  BulkHelpers& operator=(const BulkHelpers&) = delete;
  void Join() {
    for (auto& thread : threads_) thread.join();
  }

 private:
  TakeParts takeParts_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

std::vector<size_t> Collection::BulkWriteStarts(size_t count) {
  // Even no models at all make one (refused) bulk write, as they would with the driver.
  std::vector<size_t> starts{0};
  for (size_t size = kFirstBulkWrite; starts.back() + size < count; size = std::min(2 * size, kModelsPerBulkWrite)) {
    starts.push_back(starts.back() + size);
  }
  return starts;
}

Status Collection::BulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const {
  return CountedErrors("bulk_update", bulkUpdateOne(ctx, count, modelOf));
}

Status Collection::bulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  const std::vector<size_t> starts = BulkWriteStarts(count);
  const size_t parts = starts.size();
  OrderedTurns turns;
  std::atomic<size_t> nextPart{0};
  // Takes the next part nobody has taken, until none is left or one has failed, on the
  // connection of `checkout`. Parts are taken in order, so the part before one taken is
  // always being built or sent by some thread, and waiting for its turn ends.
  auto takeParts = [&](const Checkout& checkout) {
    CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
    for (size_t k = nextPart++; k < parts && !turns.Failed(); k = nextPart++) {
      const size_t end = k + 1 < parts ? starts[k + 1] : count;
      auto part = buildBulkPart(coll.get(), starts[k], end, modelOf);
      if (!turns.Await(k)) return;
      turns.End(part ? runBulkPart(ctx, *part, count == 0) : Status(Fail(part.error())));
    }
  };
  // This thread's connection is taken first: a helper only ever takes a spare one, so no
  // thread can wait for a connection another holds.
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  // Helpers on connections of their own build their next parts while another part runs.
  BulkHelpers helpers(*client_, std::min(kBulkHelpers, parts - 1), takeParts);
  const struct AbandonOnThrow {
    OrderedTurns& turns;
    int unwinding = std::uncaught_exceptions();
    ~AbandonOnThrow() {
      if (std::uncaught_exceptions() > unwinding) turns.End(Fail("the bulk update was abandoned"));
    }
  } abandonOnThrow{turns};
  takeParts(checkout);
  helpers.Join();
  return turns.Outcome();
}

namespace {

struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// The first document of `docs` too large for the server, refused with the driver's own text
// before anything is sent: the driver would refuse it only when its command comes, after
// the commands before it have stored their documents.
Status checkDocumentSizes(mongoc_client_t* conn, const std::vector<Document>& docs) {
  std::optional<int64_t> max;
  for (size_t i = 0; i < docs.size(); ++i) {
    const int64_t bytes = docs[i].Raw()->len;
    if (!mayBeTooLarge(bytes)) continue;
    if (!max) {
      auto found = maxDocumentBytesForWrites(conn);
      if (!found) return Fail(found.error());
      max = *found;
    }
    if (bytes > *max + kDriverAllowanceBytes) {
      return Fail("Document " + std::to_string(i) + " is too large for the cluster. Document is " +
                  std::to_string(bytes) + " bytes, max is " + std::to_string(*max) + ".");
    }
  }
  return {};
}

// {"_id": {"$in": [the documents' ids]}}.
Document idsOf(const std::vector<Document>& docs) {
  Document filter;
  bson_t id;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.Raw(), "_id", &id);
  BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
  uint32_t n = 0;
  for (const Document& doc : docs) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.Raw(), "_id")) continue;
    char digits[16];
    const char* key = nullptr;
    const size_t keyLength = bson_uint32_to_string(n++, &key, digits, sizeof digits);
    bson_append_iter(&in, key, static_cast<int>(keyLength), &it);
  }
  bson_append_array_end(&id, &in);
  bson_append_document_end(filter.Raw(), &id);
  return filter;
}

// How many documents match `filter`, counted on the primary with read concern "local", so
// that a write the primary has applied counts whatever the connection string asks of reads.
Result<int64_t> countOnPrimary(mongoc_collection_t* coll, const Document& filter) {
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  Document opts;
  bson_t readConcern;
  BSON_APPEND_DOCUMENT_BEGIN(opts.Raw(), "readConcern", &readConcern);
  BSON_APPEND_UTF8(&readConcern, "level", "local");
  bson_append_document_end(opts.Raw(), &readConcern);
  bson_error_t error;
  const int64_t n = mongoc_collection_count_documents(coll, filter.Raw(), opts.Raw(), primary.get(), nullptr, &error);
  if (n < 0) return driverFailure(error);
  return n;
}

bool holdsNonEmptyArray(const bson_t& doc, const char* key) {
  bson_iter_t it;
  bson_iter_t inner;
  return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &inner) &&
         bson_iter_next(&inner);
}

// The reply's count of the documents the commands answered so far stored.
int64_t insertedSoFar(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "nInserted") || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

// The count a failed bulk write's reply gives of the documents it stored, when the reply
// says what the server did: it refused a document (the ordered write stopped there), or
// it wrote and could not satisfy the write concern. Otherwise the outcome of the last
// command sent is unknown.
std::optional<int64_t> insertedByServersWord(const bson_t& reply) {
  if (!holdsNonEmptyArray(reply, "writeErrors") && !holdsNonEmptyArray(reply, "writeConcernErrors")) {
    return std::nullopt;
  }
  return insertedSoFar(reply);
}

}  // namespace

std::expected<void, Collection::InsertManyFailure> Collection::InsertMany(const Context& ctx,
                                                                         std::vector<Document> docs) const {
  auto inserted = insertMany(ctx, std::move(docs));
  if (!inserted) CountStoreError("insert_many", inserted.error().Cause);
  return inserted;
}

std::expected<void, Collection::InsertManyFailure> Collection::insertMany(const Context& ctx,
                                                                         std::vector<Document> docs) const {
  const auto unsent = [](Error cause) { return std::unexpected(InsertManyFailure{std::move(cause), 0, true}); };
  if (docs.empty()) return unsent(Error("no documents to insert"));
  if (auto s = checkDeadline(ctx); !s) return unsent(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return unsent(noConnection(checkout).error());
  if (auto s = checkDocumentSizes(checkout.Get(), docs); !s) return unsent(s.error());
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts;
  BSON_APPEND_BOOL(opts.Raw(), "ordered", true);
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), opts.Raw()));
  const Document ids = idsOf(docs);
  bson_error_t error;
  for (Document& doc : docs) {
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc.Raw(), nullptr, &error)) {
      return unsent(driverFailure(error).error());
    }
    const Document released = std::move(doc);  // the driver holds its own copy now
  }
  Reply reply;
  if (mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &error) != 0) return {};
  Error cause = driverFailure(error).error();
  if (auto inserted = insertedByServersWord(reply.doc)) {
    return std::unexpected(InsertManyFailure{cause, *inserted, true});
  }
  // The commands before the one whose outcome is unknown stored all their documents.
  const int64_t confirmed = insertedSoFar(reply.doc);
  // The documents are stored in order, so the count of those stored is the stored prefix.
  auto stored = countOnPrimary(coll.get(), ids);
  if (!stored) {
    return std::unexpected(InsertManyFailure{
        Error(cause.Message() + "; counting the stored documents failed too: " + stored.error().Message()), confirmed,
        false});
  }
  const auto total = static_cast<int64_t>(docs.size());
  return std::unexpected(InsertManyFailure{cause, std::max(confirmed, *stored), *stored == total});
}

Status Collection::DeleteOne(const Context& ctx, const Document& filter) const {
  return CountedErrors("delete_one", deleteOne(ctx, filter));
}

Status Collection::deleteOne(const Context& ctx, const Document& filter) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  bson_error_t error;
  if (!mongoc_collection_delete_one(coll.get(), filter.Raw(), nullptr, nullptr, &error)) return driverFailure(error);
  return {};
}

Status Collection::CreateIndex(const Context& ctx, const std::string& key, bool unique) const {
  return CountedErrors("create_index", createIndex(ctx, key, unique));
}

Status Collection::createIndex(const Context& ctx, const std::string& key, bool unique) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));

  Document keys;
  BSON_APPEND_INT32(keys.Raw(), key.c_str(), 1);
  DriverString indexName(mongoc_collection_keys_to_index_string(keys.Raw()));

  Document command;
  bson_t indexes, index;
  BSON_APPEND_UTF8(command.Raw(), "createIndexes", name_.c_str());
  BSON_APPEND_ARRAY_BEGIN(command.Raw(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys.Raw());
  BSON_APPEND_UTF8(&index, "name", indexName.get());
  if (unique) BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(command.Raw(), &indexes);

  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll.get(), command.Raw(), nullptr, &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Database

Database::Database(std::shared_ptr<Client> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {}

Result<std::vector<std::string>> Database::ListCollectionNames(const Context& ctx, const Document& filter) const {
  return CountedErrors("list_collections", listCollectionNames(ctx, filter));
}

Result<std::vector<std::string>> Database::listCollectionNames(const Context& ctx, const Document& filter) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  DatabasePtr db(mongoc_client_get_database(checkout.Get(), name_.c_str()));
  Document opts;
  BSON_APPEND_DOCUMENT(opts.Raw(), "filter", filter.Raw());
  BSON_APPEND_BOOL(opts.Raw(), "nameOnly", true);
  CursorPtr cursor(mongoc_database_find_collections_with_opts(db.get(), opts.Raw()));
  std::vector<std::string> names;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  return names;
}

Status Database::CreateCollection(const Context& ctx, const std::string& name) const {
  return CountedErrors("create_collection", createCollection(ctx, name));
}

Status Database::createCollection(const Context& ctx, const std::string& name) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  DatabasePtr db(mongoc_client_get_database(checkout.Get(), name_.c_str()));
  bson_error_t error;
  CollectionPtr created(mongoc_database_create_collection(db.get(), name.c_str(), nullptr, &error));
  if (!created) return driverFailure(error);
  return {};
}

// ---------------------------------------------------------------------------
// Small documents

Document Equal(const char* key, std::string_view value) {
  Document doc;
  bson_append_utf8(doc.Raw(), key, -1, value.data(), static_cast<int>(value.size()));
  return doc;
}

Document Equal(const char* key, int64_t value) {
  Document doc;
  bson_append_int64(doc.Raw(), key, -1, value);
  return doc;
}

Document Equal(const char* key, bool value) {
  Document doc;
  bson_append_bool(doc.Raw(), key, -1, value);
  return doc;
}

Document SetAll(const Document& fields) {
  Document doc;
  bson_append_document(doc.Raw(), "$set", -1, fields.Raw());
  return doc;
}

Document SortOn(const char* key, int32_t direction) {
  Document doc;
  bson_append_int32(doc.Raw(), key, -1, direction);
  return doc;
}

}  // namespace vantrel::mongodb
