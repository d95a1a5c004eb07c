/*
 * Turns one request into one reply document. Run takes the key of the body's first element as the
 * command's name, settles and checks the database, and finds the name in a fixed table of handlers
 * that adapts commands of different signatures to one shape. Handlers return either a reply or a
 * CommandError, and Run turns the error into an error document. With test commands enabled, the
 * same path also remembers client names, counts read preferences, answers the test commands
 * itself, and lets a fail point act before the handler or on its reply.
 */
#include "tools/devstore/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "tools/devstore/aggregate_pipeline.hpp"
#include "tools/devstore/catalog_commands.hpp"
#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/inspect_commands.hpp"
#include "tools/devstore/read_commands.hpp"
#include "tools/devstore/refusals.hpp"
#include "tools/devstore/server_info_commands.hpp"
#include "tools/devstore/write_commands.hpp"

namespace vantrel::devstore {
namespace {

// ---- dispatch ----

using CollectionCommand = Outcome<BsonPtr> (*)(Store&, const std::string&, const std::string&, const bson_t*);

// A command of inspect_commands.hpp on the collection it names; a write is made durable
// when its write concern asks for the journal.
Outcome<BsonPtr> OnCollection(Store& store, const Call& call, CollectionCommand run) {
  // A missing or malformed collection argument ends the command here, before the store is touched.
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto reply = run(store, call.db, *coll, call.body);
  // The sync comes before the reply is handed back, so a client that asked for the journal is not
  // answered first. A command that failed skips it.
  if (reply) SyncIfJournalled(store, call);
  return reply;
}

// findAndModify on a replica set is a retryable write of one statement: a retry of one
// that executed answers with the reply it had, without modifying another document.
Outcome<BsonPtr> FindAndModifyCommand(Store& store, const Call& call) {
  // Two layers: the outer error refuses the command, while an empty inner value means an ordinary
  // write that is neither looked up nor recorded.
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  if (*retry) {
    // The command's single statement has number 0. A recorded outcome without a reply does not
    // count as an answer, and the command then runs.
    if (const StatementOutcome* done = (*retry)->Executed(0); done && done->reply) {
      // The bytes are copied because the caller owns and frees its reply, while the recorded one
      // must stay for further retries.
      return BsonPtr(bson_new_from_data(done->reply->Data(), done->reply->Size()));
    }
  }
  auto reply = OnCollection(store, call, FindAndModify);
  // Only a success is recorded, so a retry after an error runs the command again. The reply is
  // copied since the original goes to the caller.
  if (reply && *retry) (*retry)->Record(0, {0, 0, std::nullopt, Document::Copy(reply->get())});
  return reply;
}

using Handler = std::function<Outcome<BsonPtr>(Store&, CursorTable&, const Call&)>;

// The table is built on the first call and only read afterwards. Initialization of a local static
// is thread-safe, so concurrent requests need no lock here.
const std::unordered_map<std::string_view, Handler>& Handlers() {
  // Lookup is case-sensitive, so each accepted spelling has its own entry, such as isMaster and
  // ismaster. The keys are views, which is fine for string literals but would dangle over
  // temporary strings.
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"hello", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"isMaster", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"ismaster", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"ping",
       [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> {
         BsonPtr r = Ok();
         FinishOk(r.get());
         return r;
       }},
      {"buildInfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return BuildInfo(); }},
      {"buildinfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return BuildInfo(); }},
      {"serverStatus", [](Store&, CursorTable& t, const Call&) -> Outcome<BsonPtr> { return ServerStatus(t); }},
      {"endSessions",
       [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> {
         // Only acknowledged: the handler ignores its arguments and ends no session.
         BsonPtr r = Ok();
         FinishOk(r.get());
         return r;
       }},
      {"listCollections", [](Store& s, CursorTable&, const Call& c) { return ListCollections(s, c); }},
      {"listDatabases", [](Store& s, CursorTable&, const Call& c) { return ListDatabases(s, c); }},
      {"create", [](Store& s, CursorTable&, const Call& c) { return Create(s, c); }},
      {"drop", [](Store& s, CursorTable&, const Call& c) { return Drop(s, c); }},
      {"dropDatabase", [](Store& s, CursorTable&, const Call& c) { return DropDatabase(s, c); }},
      {"createIndexes", [](Store& s, CursorTable&, const Call& c) { return CreateIndexes(s, c); }},
      {"listIndexes", [](Store& s, CursorTable&, const Call& c) { return ListIndexes(s, c); }},
      {"dropIndexes", [](Store& s, CursorTable&, const Call& c) { return DropIndexes(s, c); }},
      {"insert", [](Store& s, CursorTable&, const Call& c) { return Insert(s, c); }},
      {"update", [](Store& s, CursorTable&, const Call& c) { return UpdateCommand(s, c); }},
      {"delete", [](Store& s, CursorTable&, const Call& c) { return DeleteCommand(s, c); }},
      {"find", [](Store& s, CursorTable& t, const Call& c) { return Find(s, t, c); }},
      {"getMore", [](Store&, CursorTable& t, const Call& c) { return GetMore(t, c); }},
      {"killCursors", [](Store&, CursorTable& t, const Call& c) { return KillCursors(t, c); }},
      {"count", [](Store& s, CursorTable&, const Call& c) { return Count(s, c); }},
      {"aggregate", [](Store& s, CursorTable& t, const Call& c) { return Aggregate(s, t, c); }},
      {"distinct", [](Store& s, CursorTable&, const Call& c) { return OnCollection(s, c, Distinct); }},
      {"findAndModify", [](Store& s, CursorTable&, const Call& c) { return FindAndModifyCommand(s, c); }},
      {"findandmodify", [](Store& s, CursorTable&, const Call& c) { return FindAndModifyCommand(s, c); }},
      {"collStats", [](Store& s, CursorTable&, const Call& c) { return OnCollection(s, c, CollStats); }},
      {"dbStats", [](Store& s, CursorTable&, const Call& c) { return DbStats(s, c.db, c.body); }},
      {"dbstats", [](Store& s, CursorTable&, const Call& c) { return DbStats(s, c.db, c.body); }},
      {"connectionStatus",
       [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return ConnectionStatus(c.body); }},
      {"hostInfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return HostInfo(); }},
      {"getParameter", [](Store&, CursorTable&, const Call& c) { return GetParameter(c.body); }},
      {"getCmdLineOpts", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return GetCmdLineOpts(); }},
      {"getLog", [](Store&, CursorTable&, const Call& c) { return GetLog(c.body); }},
  };
  return handlers;
}

// OP_QUERY commands may come wrapped as {$query: {...}, $readPreference: ...}.
DocSpan UnwrapLegacyQuery(const DocSpan& body) {
  // Only the first element decides. {$query: {ping: 1}} yields {ping: 1}, while a body whose first
  // key is query but holds no document is returned unchanged.
  const BsonView view = body.View();
  bson_iter_t it;
  if (bson_iter_init(&it, view.get()) && bson_iter_next(&it) && (KeyOf(it) == "$query" || KeyOf(it) == "query") &&
      bson_iter_type(&it) == BSON_TYPE_DOCUMENT) {
    DocSpan inner;
    std::uint32_t len = 0;
    bson_iter_document(&it, &len, &inner.data);
    inner.size = len;
    // The span points into the same message buffer as the body, so it outlives the local view and
    // iterator.
    return inner;
  }
  return body;
}

// ---- commands for driver tests ----

// The handshake's client.application.name, which a fail point may be limited to.
void RememberApplicationName(const Call& call) {
  // Only the handshake commands carry the name; other commands leave what is remembered for the
  // connection as it is.
  if (call.name != "isMaster" && call.name != "ismaster" && call.name != "hello") return;
  const auto client = Field(call.body, "client");
  bson_iter_t name;
  // The iterator is first moved inside client and then to the nested string. If a step fails or
  // the value is no string, nothing is remembered.
  if (client && bson_iter_type(&*client) == BSON_TYPE_DOCUMENT && bson_iter_recurse(&*client, &name) &&
      bson_iter_find_descendant(&name, "application.name", &name) && bson_iter_type(&name) == BSON_TYPE_UTF8) {
    call.state.clientNames.Remember(call.connection, StringOf(name));
  }
}

bool IsRetryableWrite(const Call& call) {
  const bool write =
      call.name == "insert" || call.name == "update" || call.name == "delete" || call.name == "findAndModify";
  // A txnNumber alone marks a retryable write. Together with autocommit it marks a statement of a
  // transaction, which does not count here.
  return write && Field(call.body, "txnNumber") && !Field(call.body, "autocommit");
}

std::vector<std::string> LabelsOf(const FailAction& failure, int code, const Call& call) {
  // Labels given with the fail point replace the derived ones entirely. An empty list is also a
  // choice: it yields no labels even for a retryable code.
  if (failure.errorLabels) return *failure.errorLabels;
  return DerivedErrorLabels(code, IsRetryableWrite(call));
}

// The commands offered under --setParameter enableTestCommands=1 only.
bool IsTestCommand(std::string_view name) { return name == "configureFailPoint" || name == "devstoreReadPreferences"; }

// MongoDB's answer to a command it does not know, and what the dev store has to say on it.
CommandError UnknownCommand(const std::string& name) {
  // A test command reaches this point only when test commands are off, because Run otherwise
  // answers it before the table lookup.
  const std::string_view why = IsTestCommand(name)
                                   ? "devstore runs it only when started with --setParameter enableTestCommands=1"
                                   : "devstore does not implement this command; its README lists the ones it runs";
  return codes::CommandNotFound(fmt::format("no such command: '{}'. {}", name, why));
}

// configureFailPoint and devstoreReadPreferences, run against the admin database only.
std::optional<BsonPtr> RunTestCommand(const Call& call) {
  // An empty result means the command is not a test command and Run goes on. Errors come back as
  // finished reply documents, so they end the request as well.
  if (!IsTestCommand(call.name)) return std::nullopt;
  if (call.db != "admin") {
    return ErrorReply({13, "Unauthorized", fmt::format("{} may only be run against the admin database.", call.name)});
  }
  if (call.name == "devstoreReadPreferences") return call.state.readPreferences.Reply(BoolField(call, "reset", false));
  auto reply = call.state.failCommand.Configure(call.body);
  if (!reply) return ErrorReply(reply.error());
  return std::move(*reply);
}

}  // namespace

BsonPtr CommandRunner::Run(const Request& request, std::uint64_t connection) {
  // Refused before the body is unwrapped or iterated.
  if (request.tooDeep) return ErrorReply(NestingTooDeep(kMaxNestingLevels));
  const DocSpan bodySpan = request.legacy ? UnwrapLegacyQuery(request.body) : request.body;
  // The view has to stay a named local: call.body points into it until the handler is done.
  const BsonView body = bodySpan.View();
  bson_iter_t first;
  // Fails for an empty document, so the first key can be read below without another check.
  if (!bson_iter_init(&first, body.get()) || !bson_iter_next(&first)) {
    return ErrorReply(codes::FailedToParse("the command document is empty; send {<command>: ...}"));
  }
  Call call{request, body.get(), std::string(KeyOf(first)), {}, connection, *state_};
  if (request.legacy) {
    if (!request.legacyCommand) {
      return ErrorReply({352, "UnsupportedOpQueryCommand",
                         "Unsupported OP_QUERY command: the legacy query form is not supported; use OP_MSG commands"});
    }
    // A legacy request carries its database outside the body, whereas OP_MSG names it in the $db
    // field.
    call.db = request.legacyDatabase;
  } else {
    auto db = Field(body.get(), "$db");
    if (!db || bson_iter_type(&*db) != BSON_TYPE_UTF8) {
      return ErrorReply(codes::FailedToParse("OP_MSG requests require a $db argument"));
    }
    call.db = StringOf(*db);
  }
  // Both protocols meet here, so no later step sees a database name that has not been checked.
  if (auto valid = ValidateDatabaseName(call.db); !valid) return ErrorReply(valid.error());
  if (state_->features.testCommands) {
    // The name is remembered before the fail point is consulted, so a fail point limited to an
    // application can already match that application's handshake.
    RememberApplicationName(call);
    // This runs ahead of the transaction check and the lookup, so commands refused there are
    // passed to the counter too.
    state_->readPreferences.Count(call.db, call.name, call.body);
    if (auto reply = RunTestCommand(call)) return std::move(*reply);
  }
  if (auto alone = RefuseTransaction(call.name, call.body); !alone) return ErrorReply(alone.error());
  const auto& handlers = Handlers();
  auto handler = handlers.find(call.name);
  if (handler == handlers.end()) {
    return ErrorReply(UnknownCommand(call.name));
  }
  std::optional<FailAction> failure;
  if (state_->features.testCommands) {
    // Asked only after the lookup succeeded: an unknown command must not use up one of a {times:
    // n} fail point's activations.
    failure = state_->failCommand.Activate(call.name, state_->clientNames.Get(connection));
  }
  if (failure) {
    // Closing wins over blocking and over an error code, so neither takes effect when all are set.
    if (failure->closeConnection) return nullptr;
    // Blocking comes before the error. With 100 ms and errorCode 91 the client waits, then gets
    // the error, and the handler never runs; without an error code the handler runs after the
    // wait. The action is a copy, so no fail point lock is held while sleeping.
    if (failure->blockTimeMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(failure->blockTimeMs));
    if (failure->errorCode) {
      return FailPointErrorReply(*failure->errorCode, LabelsOf(*failure, *failure->errorCode, call));
    }
  }
  auto reply = handler->second(store_, cursors_, call);
  if (!reply) return ErrorReply(reply.error());
  // Unlike errorCode, this is added after the handler has succeeded, so the command's effects
  // stand. A handler's own error has already been returned above.
  if (failure && failure->writeConcernError) {
    const auto code = FindField(failure->writeConcernError.get(), "code");
    // A missing or non-numeric code becomes 0, which derives no labels; labels given explicitly
    // still apply.
    const int wceCode = code ? static_cast<int>(AsInteger(*code).value_or(0)) : 0;
    AppendWriteConcernError(reply->get(), failure->writeConcernError.get(), LabelsOf(*failure, wceCode, call));
  }
  return std::move(*reply);
}

}  // namespace vantrel::devstore
