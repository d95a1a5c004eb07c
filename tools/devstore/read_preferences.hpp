#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// How many commands came with each $readPreference mode, by database and command, so
// that a test can check where a client meant its reads to go. Safe to use concurrently.
class ReadPreferenceCounts {
 public:
  // Counts one command: its $readPreference's mode, or "none" when it sent none (which a
  // server takes as primary).
  void Count(std::string_view db, std::string_view command, const bson_t* body);
  // {readPreferences: [{db, command, mode, count}, ...] in that order, ok: 1}; with
  // `reset`, the counts start again from zero afterwards.
  [[nodiscard]] BsonPtr Reply(bool reset);

 private:
  sync::Mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> counts_ VANTREL_GUARDED_BY(mutex_);
};

}  // namespace vantrel::devstore
