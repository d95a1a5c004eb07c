#pragma once

// The reply documents the commands share: ok, errors, write errors and cursor batches.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/cursors.hpp"
#include "tools/devstore/document.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// The first batch of a find or aggregate that names no batchSize.
constexpr std::size_t kDefaultFirstBatch = 101;

// An empty reply, to which the command adds its fields and then FinishOk.
[[nodiscard]] BsonPtr Ok();
// Appends {ok: 1}, the last field of a successful reply.
void FinishOk(bson_t* reply);
// {ok: 0, errmsg, code, codeName}.
[[nodiscard]] BsonPtr ErrorReply(const CommandError& e);

void AppendString(bson_t* doc, const char* key, std::string_view value);
// writeErrors: [{index, code, keyPattern?, keyValue?, errmsg}]; nothing when `errors` is empty.
void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors);

// {cursor: {<batchKey>: [...], id, ns}, ok: 1} with up to `maxDocs` documents of `cursor`
// (fewer when the batch would pass 16 MiB, never none). When documents remain and not
// `singleBatch`, the cursor stays open in `table`: under its own id when `reuseId`
// (getMore), under a new one otherwise. Safe to call concurrently (the table locks).
[[nodiscard]] BsonPtr CursorReply(CursorTable& table, Cursor cursor, const char* batchKey, std::size_t maxDocs,
                                  bool singleBatch, bool reuseId);

// A cursor reply over documents built here (listCollections, listIndexes): all of them in
// the first batch, cursor id 0.
[[nodiscard]] BsonPtr ListReply(std::vector<BsonPtr> docs, const std::string& ns);

}  // namespace vantrel::devstore
