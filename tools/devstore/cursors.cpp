/*
 * Keeps open cursors in a map under one mutex. A getMore takes its cursor out, works on it without
 * the lock, and returns it under the same id if documents remain.
 */
#include "tools/devstore/cursors.hpp"

#include <random>

namespace vantrel::devstore {

std::int64_t CursorTable::Open(Cursor cursor) {
  sync::MutexLock lock(mutex_);
  if (nextId_ == 0) {
    // Start somewhere random so that ids of a restarted server do not repeat old ones.
    std::random_device random;
    // The mask and the + 1 keep the start positive, so 0 can mean not yet seeded.
    nextId_ = static_cast<std::int64_t>((std::uint64_t(random()) << 31 | random()) & 0x3FFFFFFFFFFFull) + 1;
  }
  cursor.id = nextId_++;
  const std::int64_t id = cursor.id;
  cursors_.emplace(id, std::move(cursor));
  return id;
}

std::optional<Cursor> CursorTable::Checkout(std::int64_t id) {
  sync::MutexLock lock(mutex_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return std::nullopt;
  Cursor cursor = std::move(it->second);
  // Removing the entry gives the caller sole ownership; a second checkout of the id finds nothing.
  cursors_.erase(it);
  return cursor;
}

void CursorTable::Return(Cursor cursor) {
  sync::MutexLock lock(mutex_);
  const std::int64_t id = cursor.id;
  cursors_.emplace(id, std::move(cursor));
}

bool CursorTable::Kill(std::int64_t id) {
  sync::MutexLock lock(mutex_);
  return cursors_.erase(id) > 0;
}

void CursorTable::CloseConnection(std::uint64_t connection) {
  sync::MutexLock lock(mutex_);
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second.connection == connection; });
}

std::size_t CursorTable::Size() const {
  sync::MutexLock lock(mutex_);
  return cursors_.size();
}

}  // namespace vantrel::devstore
