/*
 * Reads and writes a Vantrel node's MongoDB records: chain documents and sealing leases in the
 * vt_system database, and keys, transactions and blocks in a database the caller names.
 * MongoServer::Connect starts the driver, adjusts the parsed connection string and hands the
 * resulting client to a MongoConnection, which the server's methods use for their queries and
 * inserts. Stored documents pass through the field readers into plain structs, so results don't
 * depend on driver memory. Driver failures come back as a failed Result or Status that names the
 * step. A chain's unique indexes must exist before InsertChain can reject duplicates.
 */
#include "cmd/vantrel-cli/chain_db.hpp"

#include <mongoc/mongoc.h>

#include <chrono>
#include <mutex>

namespace vantrel::cli {

namespace {

constexpr const char* kSystemDatabase = "vt_system";
constexpr const char* kChains = "chains";

// The driver must be initialised once per process before other driver calls, so repeated or
// concurrent Connect calls pass through call_once. Cleanup is left to process exit because the
// driver can't be started again afterwards.
void initDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    std::atexit(mongoc_cleanup);
  });
}

// ---- owning handles ------------------------------------------------------------------

struct Doc {
  // Owned here, so an early return still frees it. Driver calls only borrow p, and copying is
  // deleted because two owners would destroy the same document twice.
  bson_t* p = bson_new();
  Doc() = default;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() { bson_destroy(p); }
};

// Takes ownership of the handle it is given. The handle refers to the client it came from, so a
// Collection must not outlive its MongoConnection.
struct Collection {
  mongoc_collection_t* p;
  explicit Collection(mongoc_collection_t* c) : p(c) {}
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection() { mongoc_collection_destroy(p); }
};

// Documents returned by mongoc_cursor_next belong to the cursor and last only until the next call
// or its destruction. Copy out whatever is needed before then.
struct Cursor {
  mongoc_cursor_t* p;
  explicit Cursor(mongoc_cursor_t* c) : p(c) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { mongoc_cursor_destroy(p); }
};

// ---- reading fields --------------------------------------------------------------------

std::string stringAt(const bson_t* doc, const char* dottedKey) {
  bson_iter_t iter;
  bson_iter_t found;
  // The dots step into subdocuments: "header.blockId" finds blockId inside header. A missing
  // field, a value that isn't a string and a stored empty string all give "", so callers can't
  // tell them apart.
  if (!bson_iter_init(&iter, doc) || !bson_iter_find_descendant(&iter, dottedKey, &found)) return "";
  if (!BSON_ITER_HOLDS_UTF8(&found)) return "";
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&found, &len);
  // The explicit length keeps any zero bytes inside the text, which construction from a bare
  // pointer would cut off.
  return std::string(text, len);
}

// Accepts both integer widths, since appendInteger may store either. Doubles, strings and missing
// fields give nullopt and are never converted.
std::optional<int64_t> integerAt(const bson_t* doc, const char* dottedKey) {
  bson_iter_t iter;
  bson_iter_t found;
  if (!bson_iter_init(&iter, doc) || !bson_iter_find_descendant(&iter, dottedKey, &found)) return std::nullopt;
  if (BSON_ITER_HOLDS_INT32(&found)) return bson_iter_int32(&found);
  if (BSON_ITER_HOLDS_INT64(&found)) return bson_iter_int64(&found);
  return std::nullopt;
}

// True only for a stored boolean true. A missing field or a value of another type, such as the
// number 1, reads as false.
bool boolAt(const bson_t* doc, const char* key) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, doc, key) && BSON_ITER_HOLDS_BOOL(&iter) && bson_iter_bool(&iter);
}

std::vector<std::string> stringsAt(const bson_t* doc, const char* key) {
  std::vector<std::string> out;
  bson_iter_t iter;
  bson_iter_t child;
  // A missing field, or one that isn't an array, gives the same empty list as an empty array.
  if (!bson_iter_init_find(&iter, doc, key) || !BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &child)) {
    return out;
  }
  while (bson_iter_next(&child)) {
    uint32_t len = 0;
    // An element that isn't a string becomes "" and isn't skipped, so count and positions match
    // the stored array: ["a", 5, "b"] reads as "a", "", "b".
    const char* text = BSON_ITER_HOLDS_UTF8(&child) ? bson_iter_utf8(&child, &len) : "";
    out.emplace_back(text, len);
  }
  return out;
}

// ---- writing fields --------------------------------------------------------------------

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// Integers go as 32-bit values when they fit, as the node's records are stored.
void appendInteger(bson_t* doc, const char* key, int64_t value) {
  // 2147483647 is stored in 32 bits, while 2147483648 needs 64. integerAt reads back either form.
  if (value >= INT32_MIN && value <= INT32_MAX) {
    bson_append_int32(doc, key, -1, static_cast<int32_t>(value));
  } else {
    bson_append_int64(doc, key, -1, value);
  }
}

// Milliseconds since the Unix epoch, the unit in which BSON dates are stored.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time is in UTC, as the literal Z in the format states, and in whole seconds. The text takes
// 20 characters plus the terminator, so the buffer has room to spare.
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

Error driverError(const std::string& step, const bson_error_t& err) { return Error(step + ": " + err.message); }

}  // namespace

// Owns the client and is the one place that destroys it. A mongoc_client_t must not be used by two
// threads at once, so the same holds for the connection and the server built on it.
class MongoConnection {
 public:
  explicit MongoConnection(mongoc_client_t* client) : client(client) {}
  ~MongoConnection() { mongoc_client_destroy(client); }
  MongoConnection(const MongoConnection&) = delete;
  MongoConnection& operator=(const MongoConnection&) = delete;

  // Collection can't be copied, so returning it by value relies on C++17 building it directly in
  // the caller's variable.
  Collection collection(const std::string& db, const char* name) const {
    return Collection(mongoc_client_get_collection(client, db.c_str(), name));
  }

  // Runs {createIndexes: coll, indexes: [{key: {key: 1}, name: "key_1", unique?}]}.
  Status createIndex(const std::string& db, const char* coll, const char* key, bool unique) const {
    Doc cmd;
    bson_t indexes;
    bson_t index;
    bson_t keys;
    appendText(cmd.p, "createIndexes", coll);
    bson_append_array_begin(cmd.p, "indexes", -1, &indexes);
    // A BSON array is a document keyed "0", "1" and so on. One index is sent per command, so "0"
    // is the only key.
    bson_append_document_begin(&indexes, "0", -1, &index);
    bson_append_document_begin(&index, "key", -1, &keys);
    bson_append_int32(&keys, key, -1, 1);
    // Each nested document must be closed before its parent is appended to again, so "key" ends
    // before "name" is added. For the key "processed" the index is named "processed_1".
    bson_append_document_end(&index, &keys);
    appendText(&index, "name", std::string(key) + "_1");
    if (unique) bson_append_bool(&index, "unique", -1, true);
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(cmd.p, &indexes);
    mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
    bson_error_t err;
    bson_t reply;  // always initialised by the driver
    // Asking for an index that already exists with the same definition succeeds and changes
    // nothing, so callers may repeat this. The same name with different options is an error.
    bool ok = mongoc_database_write_command_with_opts(database, cmd.p, nullptr, &reply, &err);
    bson_destroy(&reply);
    mongoc_database_destroy(database);
    if (!ok) return Fail(driverError(std::string("error creating index ") + coll + "." + key, err));
    return {};
  }

  // The one document matching `filter`, decoded by `decode`.
  template <class T, class Decode>
  Result<std::optional<T>> findOne(const std::string& db, const char* coll, const bson_t* filter, Decode decode,
                                   const std::string& step) const {
    // Declared before the cursor so that it is destroyed after it.
    Collection c = collection(db, coll);
    Doc opts;
    bson_append_int64(opts.p, "limit", -1, 1);
    Cursor cursor(mongoc_collection_find_with_opts(c.p, filter, opts.p, nullptr));
    const bson_t* found = nullptr;
    // decode runs while the cursor still owns the document, so it must return a value that holds
    // no pointers into it.
    if (mongoc_cursor_next(cursor.p, &found)) return std::optional<T>(decode(found));
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on failure. Without this check a lost
    // connection would look like "no such document", which is reported as a successful empty
    // optional.
    if (mongoc_cursor_error(cursor.p, &err)) return Fail(driverError(step, err));
    return std::optional<T>();
  }

  mongoc_client_t* client;
};

namespace {

// Fills only some of the fields that InsertChain writes: url, hashAlgo, redisPass and others are
// left as ChainDocument initialises them. A chain read this way is not a full copy to write back.
// A missing level or redisPort reads as 0.
ChainDocument decodeChain(const bson_t* d) {
  ChainDocument c;
  c.PublicId = stringAt(d, "_id");
  c.InternalId = stringAt(d, "internalId");
  c.Name = stringAt(d, "name");
  c.PrivateKey = stringAt(d, "privateKey");
  c.PublicKey = stringAt(d, "publicKey");
  c.Level = static_cast<int32_t>(integerAt(d, "level").value_or(0));
  c.MongoUri = stringAt(d, "mongoUri");
  c.RedisHost = stringAt(d, "redisHost");
  c.RedisPort = integerAt(d, "redisPort").value_or(0);
  return c;
}

BlockDocument decodeBlock(const bson_t* d) {
  BlockDocument b;
  // A missing, negative or non-integer _id leaves Id at its initial value. Casting -1 to unsigned
  // would instead give a huge block number.
  if (auto id = integerAt(d, "_id"); id && *id >= 0) b.Id = static_cast<uint64_t>(*id);
  b.BlockId = stringAt(d, "header.blockId");
  b.VtId = stringAt(d, "header.vtId");
  b.PrevId = stringAt(d, "header.prevId");
  b.PrevProof = stringAt(d, "header.prevProof");
  b.Timestamp = stringAt(d, "header.timestamp");
  b.Nonce = stringAt(d, "proof.nonce");
  b.Proof = stringAt(d, "proof.proof");
  b.Transactions = stringsAt(d, "transactions");
  return b;
}

TransactionDocument decodeTransaction(const bson_t* d) {
  TransactionDocument t;
  t.TxnId = stringAt(d, "header.txnId");
  t.TxnType = stringAt(d, "header.txnType");
  t.VtId = stringAt(d, "header.vtId");
  t.BlockId = stringAt(d, "header.blockId");
  t.Tag = stringAt(d, "header.tag");
  t.Invoker = stringAt(d, "header.invoker");
  t.Timestamp = stringAt(d, "header.timestamp");
  t.Payload = stringAt(d, "payload");
  t.ProofFull = stringAt(d, "proof.full");
  t.ProofStripped = stringAt(d, "proof.stripped");
  t.Processed = boolAt(d, "processed");
  return t;
}

}  // namespace

MongoServer::MongoServer(std::unique_ptr<MongoConnection> conn) : conn_(std::move(conn)) {}
// Defined here, where MongoConnection is a complete type, because destroying the unique_ptr needs
// its destructor. A moved-from server holds no connection, so only assign to it or destroy it.
MongoServer::~MongoServer() = default;
MongoServer::MongoServer(MongoServer&&) noexcept = default;
MongoServer& MongoServer::operator=(MongoServer&&) noexcept = default;

Result<MongoServer> MongoServer::Connect(const std::string& uri) {
  initDriverOnce();
  bson_error_t err;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &err);
  // The driver's message does not repeat the connection string, which may hold a password.
  if (parsed == nullptr) return Fail(std::string("unusable MongoDB connection string: ") + err.message);
  // As the node does: writes that survive a failover unless the string names a write
  // concern, and reads from the primary, whatever the string says.
  if (mongoc_write_concern_is_default(mongoc_uri_get_write_concern(parsed))) {
    // The URI keeps its own copy of the write concern and of the read preferences below, so the
    // local objects are destroyed straight after being set.
    mongoc_write_concern_t* majority = mongoc_write_concern_new();
    mongoc_write_concern_set_wmajority(majority, 0);
    mongoc_write_concern_set_journal(majority, true);
    mongoc_uri_set_write_concern(parsed, majority);
    mongoc_write_concern_destroy(majority);
  }
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  mongoc_uri_set_read_prefs_t(parsed, primary);
  mongoc_read_prefs_destroy(primary);
  // Creating the client contacts no server. An unreachable host or a rejected login shows up as an
  // error from the first operation, not from Connect.
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(parsed, &err);
  mongoc_uri_destroy(parsed);
  if (client == nullptr) return Fail(std::string("cannot make a MongoDB client: ") + err.message);
  // The name must be set before the client's first operation, because it is sent when a connection
  // is opened.
  mongoc_client_set_appname(client, "vantrel-cli");
  return MongoServer(std::make_unique<MongoConnection>(client));
}

Result<std::optional<ChainDocument>> MongoServer::FindChain(const std::string& publicId) {
  Doc filter;
  appendText(filter.p, "_id", publicId);
  return conn_->findOne<ChainDocument>(kSystemDatabase, kChains, filter.p, decodeChain, "error reading chains");
}

// Another process can insert the name after this answer, so it only allows an early message. The
// unique index on name decides when InsertChain runs.
Result<bool> MongoServer::ChainNameTaken(const std::string& name) {
  Doc filter;
  appendText(filter.p, "name", name);
  auto found = conn_->findOne<ChainDocument>(kSystemDatabase, kChains, filter.p, decodeChain, "error reading chains");
  if (!found) return Fail(found.error());
  return found->has_value();
}

// Call before InsertChain: these indexes are what make the server refuse a second chain with the
// same name or internalId. If existing documents already share a value, building the index fails
// and the error is returned.
Status MongoServer::EnsureChainIndexes() {
  if (auto s = conn_->createIndex(kSystemDatabase, kChains, "name", true); !s) return s;
  return conn_->createIndex(kSystemDatabase, kChains, "internalId", true);
}

Status MongoServer::InsertChain(const ChainDocument& c) {
  Doc d;
  // Read once so that created and modified are equal in a new document.
  const int64_t now = nowMillis();
  // Keys in the order of the node's Chain record.
  appendText(d.p, "_id", c.PublicId);
  appendText(d.p, "internalId", c.InternalId);
  appendText(d.p, "name", c.Name);
  bson_append_date_time(d.p, "created", -1, now);
  bson_append_date_time(d.p, "modified", -1, now);
  appendText(d.p, "privateKey", c.PrivateKey);
  appendText(d.p, "publicKey", c.PublicKey);
  bson_append_int32(d.p, "level", -1, c.Level);
  appendText(d.p, "url", c.Url);
  appendText(d.p, "hashAlgo", c.HashAlgo);
  appendText(d.p, "scheme", c.Scheme);
  appendText(d.p, "version", c.Version);
  appendText(d.p, "encryptionAlgo", c.EncryptionAlgo);
  bson_append_bool(d.p, "indexingEnabled", -1, false);
  appendInteger(d.p, "maxPayloadSize", c.MaxPayloadSize);
  appendText(d.p, "repoType", c.RepoType);
  appendText(d.p, "mongoUri", c.MongoUri);
  appendText(d.p, "redisHost", c.RedisHost);
  appendInteger(d.p, "redisPort", c.RedisPort);
  appendText(d.p, "redisPass", c.RedisPass);
  appendText(d.p, "redisUser", c.RedisUser);
  appendInteger(d.p, "redisDbIdx", c.RedisDbIdx);
  Collection chains = conn_->collection(kSystemDatabase, kChains);
  bson_error_t err;
  if (!mongoc_collection_insert_one(chains.p, d.p, nullptr, nullptr, &err)) {
    // 11000 is MongoDB's duplicate key error. It can come from _id, which is unique without any
    // setup, or from the name and internalId indexes, so the message covers all three.
    if (err.code == 11000) {
      return Fail("a chain with this id, name or internal id already exists; choose other values");
    }
    return Fail(driverError("error saving the chain document", err));
  }
  return {};
}

// Stops at the first failure and leaves the indexes already built in place. Calling it again
// passes over those and continues with the rest.
Status MongoServer::CreateChainIndexes(const std::string& database) {
  struct Index {
    const char* collection;
    const char* key;
    bool unique;
  };
  for (const Index& ix : {Index{"auth_keys", "keyId", true}, Index{"transactions", "header.txnId", false},
                          Index{"transactions", "processed", false}, Index{"transaction_types", "txnType", true}}) {
    if (auto s = conn_->createIndex(database, ix.collection, ix.key, ix.unique); !s) return s;
  }
  return {};
}

Status MongoServer::InsertAuthKey(const std::string& database, const AuthKeyDocument& key) {
  Doc d;
  bson_t perms;
  bson_t inner;
  bson_t apiKeys;
  appendText(d.p, "version", "1");
  appendText(d.p, "keyId", key.KeyId);
  appendText(d.p, "key", key.Key);
  // key.Root sets this flag and also the three apiKeys permissions below, so the two always agree.
  // defaultAllow is true for either kind of key.
  bson_append_bool(d.p, "root", -1, key.Root);
  appendText(d.p, "nickname", key.Nickname);
  bson_append_bool(d.p, "interchain", -1, false);
  appendText(d.p, "registrationTime", rfc3339Now());
  bson_append_document_begin(d.p, "permissionsDocument", -1, &perms);
  appendText(&perms, "version", "1");
  bson_append_document_begin(&perms, "permissions", -1, &inner);
  bson_append_document_begin(&inner, "apiKeys", -1, &apiKeys);
  bson_append_bool(&apiKeys, "allowCreate", -1, key.Root);
  bson_append_bool(&apiKeys, "allowDelete", -1, key.Root);
  bson_append_bool(&apiKeys, "allowUpdate", -1, key.Root);
  // Subdocuments close from the innermost outwards: apiKeys, then permissions, then
  // permissionsDocument. defaultAllow is added after permissions closes, which makes it a sibling
  // of permissions and not a member.
  bson_append_document_end(&inner, &apiKeys);
  bson_append_document_end(&perms, &inner);
  bson_append_bool(&perms, "defaultAllow", -1, true);
  bson_append_document_end(d.p, &perms);
  appendText(d.p, "algorithm", "SHA256");
  Collection keys = conn_->collection(database, "auth_keys");
  bson_error_t err;
  if (!mongoc_collection_insert_one(keys.p, d.p, nullptr, nullptr, &err)) {
    return Fail(driverError("error saving the API key", err));
  }
  return {};
}

namespace {

// Blocks read per page, and the bytes after which a page ends early.
constexpr int64_t kBlocksPerPage = 256;
// Bounds the memory a page of large blocks can take, since a whole page is held at once.
constexpr size_t kPageBytes = 64 * 1024 * 1024;

// The next page of blocks in ascending "_id" order after `after` (from the first block
// without one). The page's cursor is drained and closed before any block is visited: a
// cursor left idle while each block's transactions are looked up would be closed by the
// server after 10 minutes (30 for one bound to a session).
struct BlockPage {
  std::vector<BlockDocument> blocks;
  std::optional<int64_t> lastId;  // the last block's integer _id, if it has one
};

Result<BlockPage> readBlockPage(const Collection& blocks, std::optional<int64_t> after) {
  Doc filter;
  if (after) {
    bson_t range;
    bson_append_document_begin(filter.p, "_id", -1, &range);
    // Strictly greater, so the last block of the previous page isn't read twice. Gaps in the
    // numbering don't matter.
    bson_append_int64(&range, "$gt", -1, *after);
    bson_append_document_end(filter.p, &range);
  }
  Doc opts;
  bson_t sort;
  bson_append_document_begin(opts.p, "sort", -1, &sort);
  // The ascending order is what lets the last _id of one page serve as the starting point of the
  // next.
  bson_append_int32(&sort, "_id", -1, 1);
  bson_append_document_end(opts.p, &sort);
  bson_append_int64(opts.p, "limit", -1, kBlocksPerPage);
  Cursor cursor(mongoc_collection_find_with_opts(blocks.p, filter.p, opts.p, nullptr));
  BlockPage page;
  size_t bytes = 0;
  const bson_t* found = nullptr;
  // The size is tested before fetching, so a page can exceed the limit by one document, and a
  // single oversized block still gets through. Blocks cut off by the limit are picked up by the
  // next page, which starts after lastId.
  while (bytes < kPageBytes && mongoc_cursor_next(cursor.p, &found)) {
    bytes += found->len;
    page.blocks.push_back(decodeBlock(found));
    // Overwritten for each block, so it ends up describing the last one, and is empty if that
    // block's _id isn't an integer.
    page.lastId = integerAt(found, "_id");
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.p, &err)) return Fail(driverError("error reading lvl1_blocks", err));
  return page;
}

}  // namespace

// With integer ids 1 to 600 and small blocks, the pages hold 256, 256 and 88 blocks, and a fourth,
// empty page ends the walk. Blocks with higher ids added meanwhile are visited too, as long as
// they arrive before that empty page.
Status MongoServer::ForEachBlock(const std::string& database, const std::function<bool(const BlockDocument&)>& visit) {
  Collection blocks = conn_->collection(database, "lvl1_blocks");
  std::optional<int64_t> after;
  for (;;) {
    auto page = readBlockPage(blocks, after);
    if (!page) return Fail(page.error());
    if (page->blocks.empty()) return {};
    for (const BlockDocument& block : page->blocks) {
      // A visitor that returns false ends the walk early, and this still counts as success. A
      // visitor that stops because of an error must record it itself.
      if (!visit(block)) return {};
    }
    // Integers sort before every other kind of _id: a block whose _id is not one (a
    // fault verify reports) ends the walk.
    if (!page->lastId) return {};
    after = *page->lastId;
  }
}

Result<std::optional<TransactionDocument>> MongoServer::FindTransaction(const std::string& database,
                                                                        const std::string& txnId) {
  Doc filter;
  appendText(filter.p, "header.txnId", txnId);
  return conn_->findOne<TransactionDocument>(database, "transactions", filter.p, decodeTransaction,
                                             "error reading transactions");
}

Result<std::vector<LeaseDocument>> MongoServer::SealingLeases() {
  Collection leases = conn_->collection(kSystemDatabase, "sealing_leases");
  Doc filter;
  Doc opts;
  bson_t sort;
  bson_append_document_begin(opts.p, "sort", -1, &sort);
  bson_append_int32(&sort, "_id", -1, 1);
  bson_append_document_end(opts.p, &sort);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  Cursor cursor(mongoc_collection_find_with_opts(leases.p, filter.p, opts.p, primary));
  // The find call has taken its own copy of the preferences, so they can go before the cursor is
  // read.
  mongoc_read_prefs_destroy(primary);
  std::vector<LeaseDocument> out;
  const bson_t* found = nullptr;
  while (mongoc_cursor_next(cursor.p, &found)) {
    LeaseDocument lease;
    lease.ChainId = stringAt(found, "_id");
    lease.Holder = stringAt(found, "holder");
    lease.Term = integerAt(found, "term").value_or(0);
    bson_iter_t it;
    // A missing expiresAt, or one that isn't a BSON date, leaves ExpiresAtMillis at its initial
    // value. The lease is still listed.
    if (bson_iter_init_find(&it, found, "expiresAt") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      lease.ExpiresAtMillis = bson_iter_date_time(&it);
    }
    out.push_back(std::move(lease));
  }
  bson_error_t err;
  // A failure partway through discards the leases read so far, so a caller never takes a partial
  // list for the full one.
  if (mongoc_cursor_error(cursor.p, &err)) return Fail(driverError("error reading sealing_leases", err));
  return out;
}

}  // namespace vantrel::cli
