/*
 * Tallies commands by database, command name and read preference mode, and reports the tallies as
 * a BSON reply. Count and Reply share one map under a mutex, and both keep string and BSON work
 * outside the lock.
 */
#include "tools/devstore/read_preferences.hpp"

#include <utility>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

// Yields "none" for a missing preference, and also for one that is not a document or whose mode is
// absent or not a string.
std::string ModeOf(const bson_t* body) {
  const auto preference = FindField(body, "$readPreference");
  bson_iter_t mode;
  if (!preference || bson_iter_type(&*preference) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&*preference, &mode) ||
      !bson_iter_find(&mode, "mode") || bson_iter_type(&mode) != BSON_TYPE_UTF8) {
    return "none";
  }
  std::uint32_t len = 0;
  const char* text = bson_iter_utf8(&mode, &len);
  return std::string(text, len);
}

void AppendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

}  // namespace

void ReadPreferenceCounts::Count(std::string_view db, std::string_view command, const bson_t* body) {
  std::tuple<std::string, std::string, std::string> key(std::string(db), std::string(command), ModeOf(body));
  sync::MutexLock lock(mutex_);
  // A key seen for the first time starts at zero, so this makes it 1.
  ++counts_[std::move(key)];
}

BsonPtr ReadPreferenceCounts::Reply(bool reset) {
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> counts;
  {
    sync::MutexLock lock(mutex_);
    // Reading and clearing under one lock means a command counted meanwhile falls either in this
    // reply or in the next, never in both or neither.
    counts = reset ? std::exchange(counts_, {}) : counts_;
  }
  BsonPtr reply = NewBson();
  bson_t array;
  bson_append_array_begin(reply.get(), "readPreferences", 15, &array);
  std::size_t i = 0;
  // The map is sorted by its tuple key, which yields the order by db, command and mode.
  for (const auto& [key, count] : counts) {
    const std::string index = std::to_string(i++);
    bson_t entry;
    bson_append_document_begin(&array, index.c_str(), -1, &entry);
    AppendText(&entry, "db", std::get<0>(key));
    AppendText(&entry, "command", std::get<1>(key));
    AppendText(&entry, "mode", std::get<2>(key));
    bson_append_int64(&entry, "count", 5, count);
    bson_append_document_end(&array, &entry);
  }
  bson_append_array_end(reply.get(), &array);
  bson_append_double(reply.get(), "ok", 2, 1.0);
  return reply;
}

}  // namespace vantrel::devstore
