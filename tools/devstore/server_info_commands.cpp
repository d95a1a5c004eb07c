/*
 * Builds the replies in which the server describes itself: the handshake, the build information
 * and the status. Each function fills a new BSON document field by field, ends it with FinishOk
 * and hands ownership to the caller. The size limits come from shared constants, so that clients
 * are told the same values in each reply that carries them.
 */
#include "tools/devstore/server_info_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/commands.hpp"

namespace vantrel::devstore {
namespace {

// The wire version that MongoDB 5.0 reports, in step with the "5.0.0" given below; drivers choose
// protocol features by it, so the two should change together.
constexpr int kMaxWireVersion = 13;

// The parts of MongoDB's serverStatus that describe this server: uptime and open cursors.
// When the process started, for serverStatus' uptime.
const auto kStarted = std::chrono::steady_clock::now();

}  // namespace

// The number after each key is its length in bytes without the terminating zero, 17 for
// "isWritablePrimary", and must change with the key.
BsonPtr Hello(const Call& call) {
  BsonPtr reply = NewBson();
  if (BoolField(call, "helloOk", false)) bson_append_bool(reply.get(), "helloOk", 7, true);
  // Any name other than "hello" gets the older "ismaster" field, so both spellings of the old
  // command share this branch.
  if (call.name == "hello") {
    bson_append_bool(reply.get(), "isWritablePrimary", 17, true);
  } else {
    bson_append_bool(reply.get(), "ismaster", 8, true);
  }
  bson_append_int32(reply.get(), "maxBsonObjectSize", 17, static_cast<std::int32_t>(kMaxDocumentBytes));
  bson_append_int32(reply.get(), "maxMessageSizeBytes", 19, kMaxMessageBytes);
  bson_append_int32(reply.get(), "maxWriteBatchSize", 17, kMaxWriteBatch);
  // BSON dates count milliseconds since the Unix epoch, hence the system clock here and not the
  // steady one.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  bson_append_date_time(reply.get(), "localTime", 9, now.count());
  bson_append_int32(reply.get(), "logicalSessionTimeoutMinutes", 28, 30);
  bson_append_int32(reply.get(), "connectionId", 12, static_cast<std::int32_t>(call.connection));
  bson_append_int32(reply.get(), "minWireVersion", 14, 0);
  bson_append_int32(reply.get(), "maxWireVersion", 14, kMaxWireVersion);
  bson_append_bool(reply.get(), "readOnly", 8, false);
  if (call.state.features.replicaSet) call.state.features.replicaSet->AppendHelloFields(reply.get());
  FinishOk(reply.get());
  return reply;
}

BsonPtr BuildInfo() {
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "version", "5.0.0");
  AppendString(reply.get(), "gitVersion", "devstore");
  bson_t array;
  // A BSON array is a document whose keys are the decimal positions "0", "1" and so on. The parent
  // takes no other field until the array is ended, after which the same variable can serve the
  // next one.
  bson_append_array_begin(reply.get(), "versionArray", 12, &array);
  bson_append_int32(&array, "0", 1, 5);
  bson_append_int32(&array, "1", 1, 0);
  bson_append_int32(&array, "2", 1, 0);
  bson_append_int32(&array, "3", 1, 0);
  bson_append_array_end(reply.get(), &array);
  bson_append_int32(reply.get(), "bits", 4, 64);
  bson_append_bool(reply.get(), "debug", 5, false);
  bson_append_int32(reply.get(), "maxBsonObjectSize", 17, static_cast<std::int32_t>(kMaxDocumentBytes));
  bson_append_array_begin(reply.get(), "storageEngines", 14, &array);
  AppendString(&array, "0", "devstore");
  bson_append_array_end(reply.get(), &array);
  FinishOk(reply.get());
  return reply;
}

BsonPtr ServerStatus(const CursorTable& cursors) {
  // Seconds with a fraction, from a steady clock, so that setting the system time does not disturb
  // the uptime.
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "version", "5.0.0");
  AppendString(reply.get(), "process", "devstore");
  bson_append_double(reply.get(), "uptime", 6, uptime);
  // Nested as metrics.cursor.open.total. Each level is ended in its parent, innermost first,
  // before the parent is used again.
  bson_t metrics, cursor, open;
  bson_append_document_begin(reply.get(), "metrics", 7, &metrics);
  bson_append_document_begin(&metrics, "cursor", 6, &cursor);
  bson_append_document_begin(&cursor, "open", 4, &open);
  bson_append_int64(&open, "total", 5, static_cast<std::int64_t>(cursors.Size()));
  bson_append_document_end(&cursor, &open);
  bson_append_document_end(&metrics, &cursor);
  bson_append_document_end(reply.get(), &metrics);
  FinishOk(reply.get());
  return reply;
}

}  // namespace vantrel::devstore
