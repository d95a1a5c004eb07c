/*
 * Stores sealing leases in MongoDB as one document per chain and turns each lease operation into a
 * single server command. Both reads share one routine that runs the query, decodes the documents
 * and puts the caller's prefix on errors. Both writes build their BSON with the helpers here,
 * attach the same write options and answer with a bool: true when the write took hold, false when
 * the stored state ruled it out, and an error for everything else. Reads and writes alike check
 * the deadline first, then check out a connection, then use the collection.
 */
#include "pkg/repos/datastore/mongodb/sealing_leases.hpp"

#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/repos/datastore/mongodb/system.hpp"

namespace vantrel::mongodb {
namespace {

using std::chrono::system_clock;

int64_t millisOf(system_clock::time_point t) {
  // A BSON date holds whole milliseconds, so the cast drops anything finer: an expiry 1500.9 ms
  // after the epoch is stored as 1500. A lease read back can therefore expire slightly earlier
  // than the one passed in.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void appendText(bson_t* doc, const char* key, std::string_view value) {
  // A string_view need not end in a null byte, so its length is passed. The -1 makes libbson
  // measure the key, which must be null-terminated.
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

Document leaseDocument(const repos::SealingLease& lease) {
  Document doc;
  appendText(doc.Raw(), "_id", lease.ChainId);
  appendText(doc.Raw(), "holder", lease.Holder);
  BSON_APPEND_INT64(doc.Raw(), "term", lease.Term);
  BSON_APPEND_DATE_TIME(doc.Raw(), "expiresAt", millisOf(lease.ExpiresAt));
  return doc;
}

// The whole condition of a replacement: the chain, the term, and where the condition
// names them the holder and an expiry before the given moment.
Document conditionFilter(std::string_view chainId, const repos::SealingLeaseCondition& condition) {
  Document filter;
  appendText(filter.Raw(), "_id", chainId);
  // Matching the term is what lets one contender win. If two nodes both saw term 7 and write term
  // 8, the first update matches and the second finds no document with term 7. This depends on the
  // caller giving the next lease a different term.
  BSON_APPEND_INT64(filter.Raw(), "term", condition.Term);
  if (condition.Holder) appendText(filter.Raw(), "holder", *condition.Holder);
  if (condition.ExpiredBefore) {
    bson_t before;
    BSON_APPEND_DOCUMENT_BEGIN(filter.Raw(), "expiresAt", &before);
    // The comparison is strict and in whole milliseconds: a lease stored as 1500 does not match a
    // moment of 1500.9, which becomes 1500, but does match 1501.
    BSON_APPEND_DATE_TIME(&before, "$lt", millisOf(*condition.ExpiredBefore));
    // The child is written into the parent's buffer, so it must be closed before the parent is
    // used.
    bson_append_document_end(filter.Raw(), &before);
  }
  return filter;
}

// {"$set": the lease's fields other than its _id}.
Document replacementUpdate(const repos::SealingLease& next) {
  Document update;
  bson_t set;
  // The _id is left out because MongoDB does not let an update change it; the filter already
  // selects the chain.
  BSON_APPEND_DOCUMENT_BEGIN(update.Raw(), "$set", &set);
  appendText(&set, "holder", next.Holder);
  BSON_APPEND_INT64(&set, "term", next.Term);
  BSON_APPEND_DATE_TIME(&set, "expiresAt", millisOf(next.ExpiresAt));
  bson_append_document_end(update.Raw(), &set);
  return update;
}

// Accepts fields in any order and skips unknown ones. A known field of the wrong type is skipped
// too, so it ends up reported as lacking.
Result<repos::SealingLease> decodeLease(const bson_t* doc) {
  repos::SealingLease lease;
  bson_iter_t it;
  bool haveTerm = false;
  bool haveExpiry = false;
  if (!bson_iter_init(&it, doc)) return Fail("a lease document is not valid BSON");
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    if (key == "_id" && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      // The text points into the document's own memory, which the cursor may reuse on its next
      // step, so it is copied.
      lease.ChainId.assign(text, len);
    } else if (key == "holder" && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      lease.Holder.assign(text, len);
    } else if (key == "term" && (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it))) {
      // Both integer widths are accepted and widened to 64 bits, so a term stored as a 32-bit
      // integer still decodes.
      lease.Term = bson_iter_as_int64(&it);
      haveTerm = true;
    } else if (key == "expiresAt" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      lease.ExpiresAt = system_clock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
      haveExpiry = true;
    }
  }
  // Empty text counts as lacking. The flags are needed for the other two fields because a term of
  // 0 or a date at the epoch is a valid value.
  if (lease.ChainId.empty() || lease.Holder.empty() || !haveTerm || !haveExpiry) {
    return Fail("the lease document of chain \"" + lease.ChainId +
                "\" lacks a text _id or holder, an integer term or a date expiresAt: remove it from " +
                kSealingLeasesCollection + " and let a node take the lease anew");
  }
  return lease;
}

}  // namespace

SealingLeaseRepo::SealingLeaseRepo(std::shared_ptr<Client> client, std::string database,
                                   std::chrono::milliseconds majorityWait)
    : client_(std::move(client)), database_(std::move(database)), majorityWait_(majorityWait) {}

// One undecodable document fails the whole read, so a caller gets either the complete list or an
// error.
repos::Many<repos::SealingLease> SealingLeaseRepo::find(const Context& ctx, const Document& filter,
                                                        const char* errorPrefix) {
  const auto failed = [&](const std::string& text) { return Fail(std::string(errorPrefix) + ": " + text); };
  if (auto s = checkDeadline(ctx); !s) return failed(s.error().Message());
  // Declared before the collection and cursor so that it is destroyed after them: both handles use
  // the connection it holds.
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return failed(noConnection(checkout).error().Message());
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), kSealingLeasesCollection));
  Document opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.Raw(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.Raw(), &sort);
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Raw(), opts.Raw(), primary.get()));
  std::vector<repos::SealingLease> leases;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto lease = decodeLease(doc);
    if (!lease) return failed(lease.error().Message());
    leases.push_back(std::move(*lease));
  }
  bson_error_t error;
  // The loop also ends when the cursor fails. Without this check, a read broken off halfway would
  // pass for a complete, shorter list.
  if (mongoc_cursor_error(cursor.get(), &error)) return failed(error.message);
  return leases;
}

repos::One<repos::SealingLease> SealingLeaseRepo::Get(const Context& ctx, std::string_view chainId) {
  Document filter;
  appendText(filter.Raw(), "_id", chainId);
  auto found = find(ctx, filter, "error reading sealing lease");
  if (!found) return Fail(found.error());
  // No lease is a successful, empty answer, distinct from a failed read. As _id is unique, there
  // is at most one document to return.
  if (found->empty()) return std::optional<repos::SealingLease>();
  return std::optional<repos::SealingLease>(std::move(found->front()));
}

repos::Many<repos::SealingLease> SealingLeaseRepo::GetAll(const Context& ctx) {
  return find(ctx, Document(), "error reading sealing leases");
}

namespace {

// {writeConcern: {w: "majority", j: true, wtimeout}}.
Document majorityWriteOptions(std::chrono::milliseconds wait) {
  WriteConcernPtr majority(mongoc_write_concern_new());
  // Sets both the majority and its time limit, in milliseconds: the default wait of five seconds
  // arrives as 5000.
  mongoc_write_concern_set_wmajority(majority.get(), static_cast<int32_t>(wait.count()));
  mongoc_write_concern_set_journal(majority.get(), true);
  Document opts;
  mongoc_write_concern_append(majority.get(), opts.Raw());
  return opts;
}

constexpr const char* kWriteError = "error writing sealing lease: ";

}  // namespace

// Relies on the unique _id index: when two nodes create a lease for the same chain at once, one
// insert succeeds and the other gets false.
Result<bool> SealingLeaseRepo::Create(const Context& ctx, const repos::SealingLease& lease) {
  if (auto s = checkDeadline(ctx); !s) return Fail(kWriteError + s.error().Message());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return Fail(kWriteError + noConnection(checkout).error().Message());
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), kSealingLeasesCollection));
  const Document doc = leaseDocument(lease);
  const Document opts = majorityWriteOptions(majorityWait_);
  bson_error_t error;
  Reply reply;
  if (!mongoc_collection_insert_one(coll.get(), doc.Raw(), opts.Raw(), &reply.doc, &error)) {
    // Must come before the general failure, since losing to an existing lease is an ordinary
    // outcome. False does not say whose lease is stored; after a create that failed with an error,
    // it may be the caller's own.
    if (IsDuplicateKey(error, &reply.doc)) return false;
    return Fail(kWriteError + std::string(error.message));
  }
  return true;
}

Result<bool> SealingLeaseRepo::Replace(const Context& ctx, const repos::SealingLeaseCondition& condition,
                                       const repos::SealingLease& next) {
  if (auto s = checkDeadline(ctx); !s) return Fail(kWriteError + s.error().Message());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return Fail(kWriteError + noConnection(checkout).error().Message());
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), kSealingLeasesCollection));
  // The chain comes from the next lease, as the condition carries none.
  const Document filter = conditionFilter(next.ChainId, condition);
  const Document update = replacementUpdate(next);
  const Document opts = majorityWriteOptions(majorityWait_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(coll.get(), filter.Raw(), update.Raw(), opts.Raw(), &reply.doc, &error)) {
    return Fail(kWriteError + std::string(error.message));
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc, "matchedCount") || !BSON_ITER_HOLDS_NUMBER(&it)) {
    // The explicit std::string is needed because two C strings cannot be joined with +.
    return Fail(std::string(kWriteError) + "the reply names no matchedCount");
  }
  // Counts matched rather than modified documents: writing values equal to the stored ones
  // modifies nothing, yet the condition held. No upsert is requested, so a chain without a lease
  // gives 0 and thus false.
  return bson_iter_as_int64(&it) == 1;
}

Result<std::shared_ptr<SealingLeaseRepo>> NewSealingLeaseRepo() {
  auto client = SystemClient();
  if (!client) {
    return Fail(
        "error reading sealing leases: the system database client is not set up (SetupDatabase must succeed "
        "first)");
  }
  // The majority wait is left at the constructor's default. Each call makes a new repository over
  // the shared client and sends nothing to the server.
  return std::make_shared<SealingLeaseRepo>(std::move(client), kSystemDatabaseName);
}

}  // namespace vantrel::mongodb
