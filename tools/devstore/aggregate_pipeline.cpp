/*
 * Runs the aggregate command by turning each pipeline stage into a function from a list of
 * documents to a new list and applying these in order. The full pipeline is parsed before the
 * store is read, so a malformed stage fails without touching any data. The input is the whole
 * collection, or a single statistics document when the pipeline opens with $collStats. The final
 * list is held in memory and goes into a cursor, from which the first batch is answered. Errors
 * travel back as unexpected values.
 */
#include "tools/devstore/aggregate_pipeline.hpp"

#include <fmt/format.h>

#include <optional>

#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/group_stage.hpp"
#include "tools/devstore/inspect_commands.hpp"
#include "tools/devstore/projection.hpp"
#include "tools/devstore/refusals.hpp"

namespace vantrel::devstore {
namespace {

// The span points into the BSON that the iterator walks and copies nothing, so it is valid only as
// long as the command body is.
Outcome<DocSpan> StageDocument(const bson_iter_t& it, std::string_view name) {
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch(fmt::format("the {} stage takes an object", name)));
  }
  DocSpan span;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &span.data);
  span.size = len;
  return span;
}

// Parses a stage without running it. The returned function owns its filter, sort or projection by
// move or copy. An empty stage object has no first field, fails at bson_iter_next and gets the
// same error as a stage that isn't an object.
Outcome<Stage> ParseStage(const bson_iter_t& stage) {
  bson_iter_t it;
  if (bson_iter_type(&stage) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&stage, &it) || !bson_iter_next(&it)) {
    return std::unexpected(codes::TypeMismatch("each pipeline stage must be an object with one field"));
  }
  const std::string name(KeyOf(it));
  if (name == "$match") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    const BsonView view = body->View();
    auto filter = Filter::Parse(view.get());
    if (!filter) return std::unexpected(filter.error());
    return Stage([f = std::move(*filter)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      // Removes what doesn't match and keeps the order of the rest, so a $match after a $sort
      // leaves the sorting intact.
      std::erase_if(docs, [&](const DocPtr& d) { return !f.Matches(*d); });
      return docs;
    });
  }
  if (name == "$sort") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    const BsonView view = body->View();
    auto sort = ParseSort(view.get());
    if (!sort) return std::unexpected(sort.error());
    return Stage([sort = std::move(*sort)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      // Stable, so documents with equal sort keys keep the order in which the previous stage
      // delivered them.
      std::stable_sort(docs.begin(), docs.end(),
                       [&](const DocPtr& a, const DocPtr& b) { return SortsBefore(*a, *b, sort); });
      return docs;
    });
  }
  if (name == "$skip" || name == "$limit") {
    const auto n = AsInteger(it);
    // A $skip of 0 is accepted and changes nothing, while a $limit of 0 is an error. Negative
    // values are refused for both, which makes the cast to an unsigned size below valid.
    if (!n || *n < 0 || (name == "$limit" && *n == 0)) {
      return std::unexpected(codes::BadValue(fmt::format("invalid argument to {} stage: {}", name, FormatElement(it))));
    }
    const auto count = static_cast<std::size_t>(*n);
    const bool skip = name == "$skip";
    return Stage([count, skip](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      if (skip) {
        // Capped at the list size: skipping 7 of 5 documents erases 5 and leaves an empty list
        // instead of running past the end.
        docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min(count, docs.size())));
      } else if (docs.size() > count) {
        docs.resize(count);
      }
      return docs;
    });
  }
  if (name == "$project") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    auto projection = Projection::Parse(*body);
    if (!projection) return std::unexpected(projection.error());
    return Stage([p = std::move(*projection)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      // Replaces the pointers in the pipeline's own list with the projected documents.
      for (auto& d : docs) d = p.Apply(d);
      return docs;
    });
  }
  if (name == "$count") {
    if (bson_iter_type(&it) != BSON_TYPE_UTF8)
      return std::unexpected(codes::TypeMismatch("the $count stage takes a field name"));
    const std::string field = StringOf(it);
    return Stage([field](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      // No input gives no output document, not a count of zero. Three documents with the field "n"
      // give one document, {n: 3}.
      if (docs.empty()) return std::vector<DocPtr>();
      BsonPtr out = NewBson();
      bson_append_int32(out.get(), field.data(), static_cast<int>(field.size()),
                        static_cast<std::int32_t>(docs.size()));
      return std::vector<DocPtr>{Document::Copy(out.get())};
    });
  }
  if (name == "$group") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    return GroupStage(*body);
  }
  return std::unexpected(CommandError{40324, "Location40324",
                                      fmt::format("Unrecognized pipeline stage name: '{}' (devstore runs $match, "
                                                  "$sort, $skip, $limit, $project, $count, $group "
                                                  "and a first $collStats)",
                                                  name)});
}

// The options of a $collStats stage; nullopt for any other stage.
std::optional<Outcome<DocSpan>> CollStatsOptions(const bson_iter_t& stage) {
  bson_iter_t it;
  // A malformed stage also yields nullopt, which leaves it to ParseStage to report the error.
  if (bson_iter_type(&stage) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&stage, &it) || !bson_iter_next(&it) ||
      KeyOf(it) != "$collStats") {
    return std::nullopt;
  }
  // The result has two layers: the optional tells whether this is a $collStats stage, the Outcome
  // inside holds its options or the type error.
  return StageDocument(it, "$collStats");
}

}  // namespace

// Refuses unsupported options first, then reads the batch size, parses the stages, loads the input
// and runs them.
Outcome<BsonPtr> Aggregate(Store& store, CursorTable& cursors, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  if (auto run = RefuseOptions("aggregate", call.body, {"explain"}); !run) return std::unexpected(run.error());
  if (auto binary = RefuseCollation("aggregate", call.body); !binary) return std::unexpected(binary.error());
  auto pipeline = Field(call.body, "pipeline");
  if (!pipeline || bson_iter_type(&*pipeline) != BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("BSON field 'aggregate.pipeline' is missing but a required field"));
  }
  // Stays in force when the command has no cursor document or that document has no batchSize. An
  // explicit 0 is accepted.
  std::size_t batchSize = kDefaultFirstBatch;
  if (auto cursor = Field(call.body, "cursor"); cursor && bson_iter_type(&*cursor) == BSON_TYPE_DOCUMENT) {
    bson_iter_t size;
    if (bson_iter_recurse(&*cursor, &size) && bson_iter_find(&size, "batchSize")) {
      const auto n = AsInteger(size);
      if (!n || *n < 0) return std::unexpected(codes::BadValue("cursor.batchSize must be a non-negative number"));
      batchSize = static_cast<std::size_t>(*n);
    }
  }
  std::vector<Stage> stages;
  std::optional<DocSpan> collStats;
  bson_iter_t stage;
  bson_iter_recurse(&*pipeline, &stage);
  // The step expression also runs after continue, so first is true for the opening element alone.
  // In [$match, $collStats] the second stage meets first == false and gets error 40602.
  for (bool first = true; bson_iter_next(&stage); first = false) {
    if (auto options = CollStatsOptions(stage)) {
      if (!*options) return std::unexpected(options->error());
      if (!first) {
        return std::unexpected(
            CommandError{40602, "Location40602", "$collStats is only valid as the first stage in a pipeline"});
      }
      // One dereference opens the optional, the other the Outcome. The span still points into
      // call.body, which is in use until this function returns.
      collStats = **options;
      continue;
    }
    auto parsed = ParseStage(stage);
    if (!parsed) return std::unexpected(parsed.error());
    stages.push_back(std::move(*parsed));
  }
  Cursor cursor;
  cursor.db = call.db;
  cursor.coll = *coll;
  cursor.connection = call.connection;
  if (collStats) {
    auto stats = CollStatsStageDocument(store, call.db, *coll, *collStats);
    if (!stats) return std::unexpected(stats.error());
    cursor.docs = {*stats};
  } else {
    // Loads with a filter that accepts everything; a leading $match narrows the list afterwards.
    // An empty pipeline therefore returns the whole collection.
    cursor.docs = store.Find(call.db, *coll, Filter::All(), {}, 0, 0);
  }
  for (const Stage& s : stages) {
    // The list is moved into the stage, so cursor.docs must not be read again until the result is
    // assigned back. A failing stage ends the command and no cursor is handed over.
    auto next = s(std::move(cursor.docs));
    if (!next) return std::unexpected(next.error());
    cursor.docs = std::move(*next);
  }
  return CursorReply(cursors, std::move(cursor), "firstBatch", batchSize, false, false);
}

}  // namespace vantrel::devstore
