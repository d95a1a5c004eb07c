/*
 * Answers the four read commands from a parsed call, each validating its arguments before it
 * touches the store or the cursor table. Find runs the whole query at once, projects every match
 * into a Cursor and hands that to CursorReply for the first batch. GetMore takes the cursor out of
 * the shared table and passes it on for the next batch, without querying the store again.
 * KillCursors works on the table alone, and Count queries the store without opening a cursor. A
 * failed check returns its error at once, so the order of the checks decides which error a request
 * with several mistakes gets.
 */
#include "tools/devstore/read_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/projection.hpp"
#include "tools/devstore/refusals.hpp"

namespace vantrel::devstore {

Outcome<BsonPtr> Find(Store& store, CursorTable& cursors, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  // These options would change which documents come back or their shape, so setting one is an
  // error and not silently ignored.
  if (auto kept = RefuseOptions("find", call.body, {"showRecordId", "returnKey", "min", "max", "tailable"}); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto binary = RefuseCollation("find", call.body); !binary) return std::unexpected(binary.error());
  auto filter = FilterArgument(call, "filter");
  if (!filter) return std::unexpected(filter.error());
  SortOrder sort;
  auto sortDoc = DocumentField(call, "sort");
  if (!sortDoc) return std::unexpected(sortDoc.error());
  // Without a sort document the order stays empty, which gives the store no keys to sort by.
  if (*sortDoc) {
    const BsonView view = (*sortDoc)->View();
    auto parsed = ParseSort(view.get());
    if (!parsed) return std::unexpected(parsed.error());
    sort = std::move(*parsed);
  }
  auto projectionDoc = DocumentField(call, "projection");
  if (!projectionDoc) return std::unexpected(projectionDoc.error());
  auto projection = Projection::Parse(*projectionDoc);
  if (!projection) return std::unexpected(projection.error());
  auto skip = IntegerField(call, "skip", 0);
  if (!skip) return std::unexpected(skip.error());
  auto limit = IntegerField(call, "limit", 0);
  if (!limit) return std::unexpected(limit.error());
  auto batchSize = IntegerField(call, "batchSize", static_cast<std::int64_t>(kDefaultFirstBatch));
  if (!batchSize) return std::unexpected(batchSize.error());
  // Skip and batchSize must be checked before the casts to size_t below, where -1 would turn into
  // a huge count.
  if (*skip < 0)
    return std::unexpected(codes::BadValue(fmt::format("Skip value must be non-negative, but received: {}", *skip)));
  if (*batchSize < 0) {
    return std::unexpected(
        codes::BadValue(fmt::format("BatchSize value must be non-negative, but received: {}", *batchSize)));
  }
  bool singleBatch = BoolField(call, "singleBatch", false);
  // A negative limit is the legacy way of asking for one batch.
  if (*limit < 0) {
    *limit = -*limit;
    // A limit of -5 thus becomes a limit of 5 with singleBatch set, whatever the request's own
    // singleBatch said.
    singleBatch = true;
  }
  Cursor cursor;
  cursor.db = call.db;
  cursor.coll = *coll;
  cursor.connection = call.connection;
  // The store filters, sorts, skips and limits whole documents, and the projection comes last. A
  // query can therefore sort by a field that its projection drops.
  for (DocPtr& doc :
       store.Find(call.db, *coll, *filter, sort, static_cast<std::size_t>(*skip), static_cast<std::size_t>(*limit))) {
    cursor.docs.push_back(projection->Apply(doc));
  }
  // A batchSize of 0 is passed on as 0 here, while GetMore reads 0 as no limit.
  return CursorReply(cursors, std::move(cursor), "firstBatch", static_cast<std::size_t>(*batchSize), singleBatch,
                     false);
}

Outcome<BsonPtr> GetMore(CursorTable& cursors, const Call& call) {
  // The cursor id is the value of the body's first field, the one named after the command, so one
  // step of the iterator reaches it.
  bson_iter_t it;
  bson_iter_init(&it, call.body);
  bson_iter_next(&it);
  const auto id = AsInteger(it);
  if (!id) return std::unexpected(WrongType("getMore", "getMore", it, "long"));
  auto coll = Field(call.body, "collection");
  if (!coll || bson_iter_type(&*coll) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::FailedToParse("BSON field 'getMore.collection' is missing but a required field"));
  }
  // Parsed before the checkout, so that a bad batchSize returns while the cursor is still in the
  // table.
  auto batchSize = IntegerField(call, "batchSize", 0);
  if (!batchSize) return std::unexpected(batchSize.error());
  auto cursor = cursors.Checkout(*id);
  if (!cursor) return std::unexpected(codes::CursorNotFound(fmt::format("cursor id {} not found", *id)));
  // A cursor answers only for the namespace it was opened on. On a mismatch it has to go back into
  // the table, or the rightful client could not continue it. The owner's name is copied first
  // because Return takes the cursor by move.
  if (cursor->db != call.db || cursor->coll != StringOf(*coll)) {
    const std::string owner = cursor->db + "." + cursor->coll;
    cursors.Return(std::move(*cursor));
    return std::unexpected(CommandError{
        13, "Unauthorized",
        fmt::format("Requested getMore on namespace '{}.{}', but cursor belongs to a different namespace {}", call.db,
                    StringOf(*coll), owner)});
  }
  // Zero, a missing batchSize and a negative one all mean no limit on the number of documents.
  const std::size_t maxDocs = *batchSize > 0 ? static_cast<std::size_t>(*batchSize) : SIZE_MAX;
  return CursorReply(cursors, std::move(*cursor), "nextBatch", maxDocs, false, true);
}

Outcome<BsonPtr> KillCursors(CursorTable& cursors, const Call& call) {
  auto list = Field(call.body, "cursors");
  if (!list || bson_iter_type(&*list) != BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("BSON field 'killCursors.cursors' is missing but a required field"));
  }
  std::vector<std::int64_t> killed, notFound;
  bson_iter_t element;
  bson_iter_recurse(&*list, &element);
  // Each integer id lands in one of two lists by what Kill returns: for [5, 9] with only 5 open, 5
  // is reported killed and 9 not found. Elements that are not integers are passed over and appear
  // in neither list.
  while (bson_iter_next(&element)) {
    const auto id = AsInteger(element);
    if (!id) continue;
    (cursors.Kill(*id) ? killed : notFound).push_back(*id);
  }
  BsonPtr reply = NewBson();
  // BSON arrays are documents keyed "0", "1" and so on, hence the index strings. The array must be
  // ended before anything else is appended to the reply.
  auto appendIds = [&](const char* key, const std::vector<std::int64_t>& ids) {
    bson_t array;
    bson_append_array_begin(reply.get(), key, -1, &array);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string index = std::to_string(i);
      bson_append_int64(&array, index.data(), static_cast<int>(index.size()), ids[i]);
    }
    bson_append_array_end(reply.get(), &array);
  };
  appendIds("cursorsKilled", killed);
  appendIds("cursorsNotFound", notFound);
  // These two lists are always empty, but the reply still carries them.
  appendIds("cursorsAlive", {});
  appendIds("cursorsUnknown", {});
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> Count(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  if (auto binary = RefuseCollation("count", call.body); !binary) return std::unexpected(binary.error());
  auto filter = FilterArgument(call, "query");
  if (!filter) return std::unexpected(filter.error());
  auto skip = IntegerField(call, "skip", 0);
  auto limit = IntegerField(call, "limit", 0);
  if (!skip) return std::unexpected(skip.error());
  if (!limit) return std::unexpected(limit.error());
  // Unlike Find, a negative skip counts as 0 here and no error is raised. A limit of -3 acts as 3.
  // The sort order is empty because the order cannot change a count.
  const auto docs = store.Find(call.db, *coll, *filter, {}, static_cast<std::size_t>(std::max<std::int64_t>(*skip, 0)),
                               static_cast<std::size_t>(std::llabs(*limit)));
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "n", 1, static_cast<std::int32_t>(docs.size()));
  FinishOk(reply.get());
  return reply;
}

}  // namespace vantrel::devstore
