/*
 * Runs the insert, update and delete commands and builds their replies. Each handler reads the
 * collection, the list of statements and the ordered flag, asks for a retryable attempt, has the
 * store do the work and turns the WriteResult into a reply. With an attempt, the work goes through
 * RunStatementsOnce, whose callback is handed the indices to run and reports positions within that
 * list, not within the command. Deletes are parsed as a batch before they run, while updates hand
 * the store a parser to call. The journal sync comes after the write and before the reply.
 */
#include "tools/devstore/write_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "pkg/utils/parallel/parallel.hpp"
#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/commands.hpp"
#include "tools/devstore/refusals.hpp"

namespace vantrel::devstore {
namespace {

// The statements a thread parses at a time: a longer write batch is parsed on several
// threads (at most this many).
constexpr std::size_t kStatementsPerParseBatch = 256;
constexpr std::size_t kMaxParseThreads = 8;

// Fills `applied` for an insert of `count` documents: each that raised no error and came
// before the error that stopped an ordered batch inserted one document.
void CountInsertedStatements(WriteResult& result, std::size_t count, bool ordered) {
  std::size_t end = count;
  // The statement that stopped the batch and those after it inserted nothing: of 5 documents with
  // the first error at index 2, statements 0 and 1 are counted.
  if (ordered && !result.errors.empty()) end = result.errors.front().index;
  // Walks statements and errors side by side in one pass, which needs the errors in ascending
  // index order. Unordered, 4 documents with errors at 1 and 3 give entries for 0 and 2.
  for (std::size_t i = 0, e = 0; i < end; ++i) {
    while (e < result.errors.size() && result.errors[e].index < i) ++e;
    if (e < result.errors.size() && result.errors[e].index == i) continue;
    result.applied.push_back({i, 1, 0});
  }
}

// Statement errors are part of the reply and do not fail the command, so the reply goes through
// FinishOk even when there are some. The applied list is not read here.
BsonPtr WriteReply(const WriteResult& result, bool isUpdate) {
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "n", 1, static_cast<std::int32_t>(result.n));
  if (isUpdate) {
    bson_append_int32(reply.get(), "nModified", 9, static_cast<std::int32_t>(result.nModified));
    if (!result.upserted.empty()) {
      bson_t array;
      bson_append_array_begin(reply.get(), "upserted", 8, &array);
      for (std::size_t i = 0; i < result.upserted.size(); ++i) {
        // A BSON array keys its elements by decimal position, "0", "1" and so on; the index field
        // inside the entry is the statement's place in the batch, which may be another number.
        const std::string key = std::to_string(i);
        bson_t entry;
        bson_append_document_begin(&array, key.data(), static_cast<int>(key.size()), &entry);
        bson_append_int32(&entry, "index", 5, static_cast<std::int32_t>(result.upserted[i].first));
        AppendElement(&entry, "_id", result.upserted[i].second.Get());
        bson_append_document_end(&array, &entry);
      }
      bson_append_array_end(reply.get(), &array);
    }
  }
  AppendWriteErrors(reply.get(), result.errors);
  FinishOk(reply.get());
  return reply;
}

// Adds the result of a run over statements [offset, ...) to the total.
void Accumulate(WriteResult& total, WriteResult part, std::size_t offset) {
  // The applied list of the part is not carried over; the retryable path of DeleteCommand adds its
  // own entries.
  total.n += part.n;
  total.nModified += part.nModified;
  for (auto& [index, id] : part.upserted) total.upserted.emplace_back(index + offset, std::move(id));
  for (auto& e : part.errors) {
    // Indices in a part count from the start of its run: an error at 1 in a run that began at
    // statement 3 becomes 4.
    e.index += offset;
    total.errors.push_back(std::move(e));
  }
}

// Parses every statement. Parsing reads only the statement, so a long batch is parsed on
// several threads, each taking batches; the statements still run in order.
template <typename Statement>
std::vector<Outcome<Statement>> ParseStatements(const std::vector<DocSpan>& statementDocs,
                                                const std::function<Outcome<Statement>(const bson_t*)>& parse) {
  // One slot per statement, written by index, keeps the results in statement order whichever
  // thread finishes first, and needs no lock. The optional spares Statement a placeholder value,
  // but each slot must be filled before the loop below dereferences it.
  std::vector<std::optional<Outcome<Statement>>> parsed(statementDocs.size());
  const std::size_t threads = std::min(kMaxParseThreads, parallel::HardwareThreads());
  parallel::ForBatches(statementDocs.size(), threads, kStatementsPerParseBatch, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const BsonView view = statementDocs[i].View();
      parsed[i].emplace(parse(view.get()));
    }
  });
  std::vector<Outcome<Statement>> out;
  out.reserve(parsed.size());
  for (auto& statement : parsed) out.push_back(std::move(*statement));
  return out;
}

// Runs write statements in runs between statements that fail to parse, so that a bad
// statement is reported at its index and an ordered batch stops there.
template <typename Statement>
WriteResult RunStatements(const std::vector<DocSpan>& statementDocs, bool ordered,
                          const std::function<Outcome<Statement>(const bson_t*)>& parse,
                          const std::function<WriteResult(const std::vector<Statement>&)>& run) {
  WriteResult total;
  // The whole list is parsed before anything runs, even in an ordered batch. A parse error is kept
  // in its slot and reported when the loop reaches it, so one behind an earlier stop is not
  // reported.
  std::vector<Outcome<Statement>> parsed = ParseStatements(statementDocs, parse);
  std::vector<Statement> pending;
  pending.reserve(parsed.size());
  std::size_t pendingStart = 0;
  // Runs the pending statements and returns true when the batch must stop, which takes both an
  // ordered batch and an error in this run.
  auto flush = [&]() {
    if (pending.empty()) return false;
    WriteResult part = run(pending);
    const bool failed = !part.errors.empty();
    Accumulate(total, std::move(part), pendingStart);
    pending.clear();
    return failed && ordered;
  };
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    Outcome<Statement>& statement = parsed[i];
    if (statement) {
      // A run's offset is the index of its first statement, as failed statements in between leave
      // gaps.
      if (pending.empty()) pendingStart = i;
      pending.push_back(std::move(*statement));
      continue;
    }
    // The good statements before this one run first, which keeps effects and errors in order; if
    // one of them fails in an ordered batch, this parse error is not reported. Example: with only
    // statement 2 of 0 to 3 unparsable, an unordered batch runs {0, 1}, records the error at 2,
    // then runs {3} with offset 3. An ordered one ends at 2.
    if (flush()) return total;
    total.errors.push_back({i, statement.error(), std::nullopt});
    if (ordered) return total;
  }
  // Nothing follows the last run, so whether it asks to stop does not matter.
  flush();
  return total;
}

Outcome<Filter> ParseFilterField(const bson_t* statement, const char* key) {
  const auto found = Field(statement, key);
  if (!found) return Filter::All();
  const bson_iter_t it = *found;
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch(fmt::format(
        "BSON field '{}' is the wrong type '{}', expected type 'object'", key, TypeName(bson_iter_type(&it)))));
  }
  // bson_iter_document copies nothing: data points into the statement, which must stay alive while
  // the filter is parsed.
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &data);
  const BsonView view(data, len);
  return Filter::Parse(view.get());
}

// The first problem found is the one reported: refused options, then the filter, then the update
// document.
Outcome<UpdateStatement> ParseUpdateStatement(const bson_t* s) {
  UpdateStatement statement;
  if (auto filters = RefuseArrayFilters("update", s); !filters) return std::unexpected(filters.error());
  if (auto binary = RefuseCollation("update", s); !binary) return std::unexpected(binary.error());
  auto filter = ParseFilterField(s, "q");
  if (!filter) return std::unexpected(filter.error());
  statement.filter = std::move(*filter);
  const auto u = Field(s, "u");
  if (!u) return std::unexpected(codes::FailedToParse("BSON field 'update.updates.u' is missing but a required field"));
  const bson_iter_t it = *u;
  // Tested before the general type check, so that a pipeline gets an error saying it is not
  // supported instead of a type mismatch.
  if (bson_iter_type(&it) == BSON_TYPE_ARRAY) {
    return std::unexpected(
        codes::FailedToParse("devstore does not run pipeline-style updates; send an update document"));
  }
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch("BSON field 'update.updates.u' must be an object"));
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &data);
  const BsonView updateDoc(data, len);
  auto update = Update::Parse(updateDoc.get());
  if (!update) return std::unexpected(update.error());
  statement.update = std::move(*update);
  // Without these fields the defaults of UpdateStatement stand.
  if (const auto upsert = Field(s, "upsert")) statement.upsert = IsTruthy(*upsert);
  if (const auto multi = Field(s, "multi")) statement.multi = IsTruthy(*multi);
  return statement;
}

Outcome<DeleteStatement> ParseDeleteStatement(const bson_t* s) {
  DeleteStatement statement;
  if (auto binary = RefuseCollation("delete", s); !binary) return std::unexpected(binary.error());
  auto filter = ParseFilterField(s, "q");
  if (!filter) return std::unexpected(filter.error());
  statement.filter = std::move(*filter);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, s, "limit")) {
    return std::unexpected(codes::FailedToParse("BSON field 'delete.deletes.limit' is missing but a required field"));
  }
  const auto limit = AsInteger(it);
  // AsInteger may give no value, so that is tested before the dereference. A limit of 2 is refused
  // like one that is no integer, and the message shows the value as sent.
  if (!limit || (*limit != 0 && *limit != 1)) {
    return std::unexpected(codes::FailedToParse(
        fmt::format("The limit field in delete objects must be 0 or 1. Got {}", FormatElement(it))));
  }
  // A limit of 0 deletes every match, 1 at most one.
  statement.onlyOne = *limit == 1;
  return statement;
}

}  // namespace

// The retryable write (txnNumber) a command is, on a replica set; a standalone server's
// writes carry none and are run as they come.
Outcome<std::optional<SessionTable::Attempt>> RetryableWriteOf(const Call& call) {
  // Callers have two things to test: the Outcome, for a refused attempt, and then the optional
  // inside it, which is empty when the write runs without an attempt.
  if (!call.state.features.replicaSet) return std::optional<SessionTable::Attempt>();
  return BeginRetryableWrite(call.state.sessions, call.body);
}

// Must be called after the write, or the sync would not cover it. It runs for a batch with errors
// too, since other statements may have written. A writeConcern that is absent or not an object
// asks for nothing.
void SyncIfJournalled(Store& store, const Call& call) {
  auto concern = Field(call.body, "writeConcern");
  if (!concern || bson_iter_type(&*concern) != BSON_TYPE_DOCUMENT) return;
  bson_iter_t j;
  // The order matters: recursing sets the iterator up, finding moves it to the field, and only
  // then is there a value to test.
  if (bson_iter_recurse(&*concern, &j) && bson_iter_find(&j, "j") && IsTruthy(j)) store.SyncJournal();
}

Outcome<BsonPtr> Insert(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto docs = DocumentList(call, "documents");
  if (!docs) return std::unexpected(docs.error());
  const bool ordered = BoolField(call, "ordered", true);
  // Begun after the arguments are read, so a command refused for a bad collection or list starts
  // no attempt.
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    // The store sees positions in pending: with indices {2, 5}, an error at 1 concerns document 5
    // of the command.
    result = RunStatementsOnce(**retry, docs->size(), [&](const std::vector<std::size_t>& indices) {
      std::vector<DocSpan> pending;
      for (const std::size_t i : indices) pending.push_back((*docs)[i]);
      WriteResult part = store.Insert(call.db, *coll, pending, ordered);
      // The path without an attempt skips this, as WriteReply has no use for the entries.
      CountInsertedStatements(part, pending.size(), ordered);
      return part;
    });
  } else {
    result = store.Insert(call.db, *coll, *docs, ordered);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, false);
}

Outcome<BsonPtr> UpdateCommand(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto statementDocs = DocumentList(call, "updates");
  if (!statementDocs) return std::unexpected(statementDocs.error());
  const bool ordered = BoolField(call, "ordered", true);
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    result = RunStatementsOnce(**retry, statementDocs->size(), [&](const std::vector<std::size_t>& indices) {
      return store.UpdateDocuments(
          call.db, *coll, indices.size(),
          [&](std::size_t k) {
            // Here k counts within this run: with indices {1, 4}, k = 1 parses statement 4. The
            // parser holds references to locals, so it must not be called after UpdateDocuments
            // returns.
            const BsonView view = (*statementDocs)[indices[k]].View();
            return ParseUpdateStatement(view.get());
          },
          ordered, true);
    });
  } else {
    result = store.UpdateDocuments(
        call.db, *coll, statementDocs->size(),
        [&](std::size_t i) {
          const BsonView view = (*statementDocs)[i].View();
          return ParseUpdateStatement(view.get());
        },
        ordered);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, true);
}

Outcome<BsonPtr> DeleteCommand(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto statementDocs = DocumentList(call, "deletes");
  if (!statementDocs) return std::unexpected(statementDocs.error());
  const bool ordered = BoolField(call, "ordered", true);
  // Takes a list so that both paths share it: the whole batch at once, or a single statement when
  // retryable.
  auto runDeletes = [&](const std::vector<DocSpan>& docs) {
    return RunStatements<DeleteStatement>(
        docs, ordered, ParseDeleteStatement,
        [&](const std::vector<DeleteStatement>& s) { return store.Delete(call.db, *coll, s, ordered); });
  };
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    // One statement at a time, so that what each one deleted is known.
    result = RunStatementsOnce(**retry, statementDocs->size(), [&](const std::vector<std::size_t>& indices) {
      WriteResult part;
      for (std::size_t k = 0; k < indices.size(); ++k) {
        WriteResult one = runDeletes({(*statementDocs)[indices[k]]});
        // A delete that matched nothing raised no error and still gets an entry, with a count of
        // 0; a failed one gets none. Read before the move below.
        if (one.errors.empty()) part.applied.push_back({k, one.n, 0});
        // The result covers one statement, so its index 0 becomes k.
        Accumulate(part, std::move(one), k);
        // The ordered flag inside runDeletes cannot stop the batch here, since each call sees one
        // statement; this loop has to.
        if (ordered && !part.errors.empty()) break;
      }
      return part;
    });
  } else {
    result = runDeletes(*statementDocs);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, false);
}

}  // namespace vantrel::devstore
