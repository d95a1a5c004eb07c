#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// The rest of a find's results, waiting for getMore.
struct Cursor {
  std::int64_t id = 0;
  std::string db;
  std::string coll;
  std::vector<DocPtr> docs;
  std::size_t next = 0;
  std::uint64_t connection = 0;
};

// Open cursors by id. Safe to call concurrently.
class CursorTable {
 public:
  // Stores `cursor` under a fresh non-zero id and returns the id.
  std::int64_t Open(Cursor cursor);
  // Removes and returns the cursor for a getMore; Return() puts it back.
  [[nodiscard]] std::optional<Cursor> Checkout(std::int64_t id);
  void Return(Cursor cursor);
  // Removes the cursor; false when no such cursor is open.
  bool Kill(std::int64_t id);
  // Frees every cursor opened on `connection` (the connection closed).
  void CloseConnection(std::uint64_t connection);
  [[nodiscard]] std::size_t Size() const;

 private:
  mutable sync::Mutex mutex_;
  std::unordered_map<std::int64_t, Cursor> cursors_ VANTREL_GUARDED_BY(mutex_);
  std::int64_t nextId_ VANTREL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vantrel::devstore
