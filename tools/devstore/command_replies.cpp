/*
 * Builds the BSON replies of commands: success, failure, write errors and cursor batches. A
 * successful reply starts empty from Ok, takes the command's own fields and is closed by FinishOk,
 * while CursorReply and ListReply do all of that themselves. Nested documents and arrays are
 * written in place inside their parent, so each one must be ended before its parent is appended to
 * again.
 */
#include "tools/devstore/command_replies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vantrel::devstore {
namespace {

constexpr std::size_t kMaxBatchBytes = 16 * 1024 * 1024;

// Appends up to `maxDocs` documents from `cursor` as `key`, staying under the batch
// byte limit (always at least one document). Advances cursor.next.
void AppendBatch(bson_t* cursorDoc, const char* key, Cursor& cursor, std::size_t maxDocs) {
  bson_t array;
  bson_append_array_begin(cursorDoc, key, -1, &array);
  std::size_t bytes = 0;
  std::size_t count = 0;
  while (cursor.next < cursor.docs.size() && count < maxDocs) {
    const Document& doc = *cursor.docs[cursor.next];
    // The count test lets a single document over the limit through, or the cursor could never move
    // past it. With two documents of 10 MiB, the first is taken and the second, which would make
    // 20 MiB, waits for the next batch.
    if (count > 0 && bytes + doc.Size() > kMaxBatchBytes) break;
    // Array keys restart at "0" in each batch because they follow count, not cursor.next.
    const std::string index = std::to_string(count);
    const BsonView view = doc.View();
    bson_append_document(&array, index.data(), static_cast<int>(index.size()), view.get());
    bytes += doc.Size();
    ++count;
    ++cursor.next;
  }
  bson_append_array_end(cursorDoc, &array);
}

}  // namespace

// Holds no ok field yet: the caller appends its results and then calls FinishOk.
BsonPtr Ok() {
  BsonPtr reply = NewBson();
  return reply;
}

void FinishOk(bson_t* reply) { bson_append_double(reply, "ok", 2, 1.0); }

BsonPtr ErrorReply(const CommandError& e) {
  BsonPtr reply = NewBson();
  // The number after each key is its length in bytes, so renaming a key means changing both.
  bson_append_double(reply.get(), "ok", 2, 0.0);
  bson_append_utf8(reply.get(), "errmsg", 6, e.message.data(), static_cast<int>(e.message.size()));
  bson_append_int32(reply.get(), "code", 4, e.code);
  bson_append_utf8(reply.get(), "codeName", 8, e.codeName.data(), static_cast<int>(e.codeName.size()));
  return reply;
}

void AppendString(bson_t* doc, const char* key, std::string_view value) {
  // The -1 makes libbson measure the key, which must therefore be zero-terminated; the value goes
  // by its size and need not be.
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  // With no errors the field is left out altogether rather than sent as an empty array.
  if (errors.empty()) return;
  bson_t array;
  bson_append_array_begin(reply, "writeErrors", 11, &array);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const WriteError& e = errors[i];
    const std::string key = std::to_string(i);
    bson_t entry;
    bson_append_document_begin(&array, key.data(), static_cast<int>(key.size()), &entry);
    // Separate from the array key: errors with index 4 and 9 are stored under "0" and "1".
    bson_append_int32(&entry, "index", 5, static_cast<std::int32_t>(e.index));
    bson_append_int32(&entry, "code", 4, e.error.code);
    if (e.duplicate) {
      bson_t pattern, value;
      bson_append_document_begin(&entry, "keyPattern", 10, &pattern);
      bson_append_int32(&pattern, e.duplicate->path.data(), static_cast<int>(e.duplicate->path.size()), 1);
      bson_append_document_end(&entry, &pattern);
      bson_append_document_begin(&entry, "keyValue", 8, &value);
      AppendElement(&value, e.duplicate->path, e.duplicate->key.Get());
      bson_append_document_end(&entry, &value);
    }
    AppendString(&entry, "errmsg", e.error.message);
    bson_append_document_end(&array, &entry);
  }
  bson_append_array_end(reply, &array);
}

// {cursor: {<batchKey>: [...], id, ns}, ok: 1}; keeps the cursor open when documents remain.
BsonPtr CursorReply(CursorTable& table, Cursor cursor, const char* batchKey, std::size_t maxDocs, bool singleBatch,
                    bool reuseId) {
  // Sized for the batch at once, rather than grown (and copied) as documents are added.
  std::size_t bytes = 128 + cursor.db.size() + cursor.coll.size();
  // Only an estimate, with 16 bytes a document for its type, key and terminator; AppendBatch
  // decides what really goes in. Three documents of 1000 bytes in "shop.orders" give 128 + 4 + 6 +
  // 3 * 1016 = 3186.
  for (std::size_t i = cursor.next; i < cursor.docs.size() && i - cursor.next < maxDocs && bytes < kMaxBatchBytes;
       ++i) {
    bytes += cursor.docs[i]->Size() + 16;
  }
  BsonPtr reply(bson_sized_new(std::min(bytes, kMaxBatchBytes + 4096)));
  bson_t cursorDoc;
  bson_append_document_begin(reply.get(), "cursor", 6, &cursorDoc);
  AppendBatch(&cursorDoc, batchKey, cursor, maxDocs);
  std::int64_t id = 0;
  // Has to follow AppendBatch, which advances cursor.next.
  const bool more = cursor.next < cursor.docs.size() && !singleBatch;
  // Copied out before the cursor is moved into the table below, since ns is written after that.
  const std::string ns = cursor.db + "." + cursor.coll;
  if (more) {
    if (reuseId) {
      // Read before the move for the same reason. When nothing remains, or singleBatch is set, id
      // stays 0, which tells the client there is no more to fetch.
      id = cursor.id;
      table.Return(std::move(cursor));
    } else {
      id = table.Open(std::move(cursor));
    }
  }
  bson_append_int64(&cursorDoc, "id", 2, id);
  AppendString(&cursorDoc, "ns", ns);
  bson_append_document_end(reply.get(), &cursorDoc);
  FinishOk(reply.get());
  return reply;
}

// A cursor reply over documents built here (listCollections, listIndexes).
BsonPtr ListReply(std::vector<BsonPtr> docs, const std::string& ns) {
  BsonPtr reply = NewBson();
  bson_t cursorDoc, array;
  bson_append_document_begin(reply.get(), "cursor", 6, &cursorDoc);
  // The whole list goes into firstBatch, so no cursor is opened and the id is 0.
  bson_append_int64(&cursorDoc, "id", 2, 0);
  AppendString(&cursorDoc, "ns", ns);
  bson_append_array_begin(&cursorDoc, "firstBatch", 10, &array);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_document(&array, key.data(), static_cast<int>(key.size()), docs[i].get());
  }
  bson_append_array_end(&cursorDoc, &array);
  bson_append_document_end(reply.get(), &cursorDoc);
  FinishOk(reply.get());
  return reply;
}

}  // namespace vantrel::devstore
