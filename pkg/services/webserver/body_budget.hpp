#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "pkg/utils/sync/mutex.hpp"
#include "pkg/utils/sync/thread_annotations.hpp"

namespace vantrel::webserver {

// The request body bytes the whole server may hold in memory at once. A request that
// keeps a body first reserves room for it; when the room is taken, it waits until
// earlier requests end and give theirs back, so that many large uploads wait for each
// other instead of exhausting the machine's memory. Safe for concurrent use.
class BodyBudget {
 public:
  // Room held by one request; given back when the last copy of it is dropped.
  using Reservation = std::shared_ptr<void>;

  explicit BodyBudget(uint64_t capacity);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Waits until `bytes` (at most the whole capacity: one request larger than the
  // budget runs alone) are free, takes them, and returns the reservation. The budget
  // must outlive every reservation.
  [[nodiscard]] Reservation Reserve(uint64_t bytes) VANTREL_EXCLUDES(mutex_);
  // Bytes reserved right now.
  [[nodiscard]] uint64_t InUse() const VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] uint64_t Capacity() const { return capacity_; }

 private:
  void release(uint64_t bytes) VANTREL_EXCLUDES(mutex_);

  const uint64_t capacity_;
  mutable sync::Mutex mutex_;
  std::condition_variable freed_;
  uint64_t inUse_ VANTREL_GUARDED_BY(mutex_) = 0;
};

// A quarter of the machine's physical memory (at least 64 MiB): the default budget.
[[nodiscard]] uint64_t DefaultBodyBudgetBytes();

}  // namespace vantrel::webserver
