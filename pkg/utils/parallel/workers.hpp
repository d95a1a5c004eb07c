#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::parallel {

// Threads kept for work split into chunks (a long command of the dev store, a page the
// node signs). The caller of ForChunks does chunks itself while idle workers join in, so
// it never waits for a thread to start or wake: on a busy machine it just gets less help.
class Workers {
 public:
  // Starts `threads` workers (none: every ForChunks runs on its caller alone).
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The process's own workers, one fewer than the hardware threads: started on first use
  // and kept until the process ends, never destroyed, as a caller may still be using them
  // while the process exits.
  static Workers& Shared();

  // Calls work(begin, end) for consecutive chunks of at most `chunk` items that together
  // cover [0, n), on the calling thread and on up to `mostHelpers` workers that are free;
  // returns once all are done. Several callers may share the workers. `work` must not
  // throw.
  void ForChunks(std::size_t n, std::size_t chunk, const std::function<void(std::size_t, std::size_t)>& work,
                 std::size_t mostHelpers = std::numeric_limits<std::size_t>::max()) VANTREL_EXCLUDES(mutex_);

  [[nodiscard]] std::size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    std::size_t n;
    std::size_t chunk;
    const std::function<void(std::size_t, std::size_t)>* work;
    std::size_t mostHelpers;
    std::atomic<std::size_t> next{0};
    // Workers inside the job; the caller returns only once none is.
    std::atomic<std::size_t> helpers{0};

    // Does chunks until none is left.
    void RunChunks();
  };

  void Loop() VANTREL_EXCLUDES(mutex_);
  void Withdraw(Job* job) VANTREL_REQUIRES(mutex_);

  sync::Mutex mutex_;
  std::condition_variable wake_;                       // a job was added, or the workers stop
  std::condition_variable done_;                       // a job's last helper left it
  std::vector<Job*> jobs_ VANTREL_GUARDED_BY(mutex_);  // jobs with chunks nobody has taken yet (as far as known)
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
  // Written only by the constructor, before any worker or caller can see the pool.
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::parallel
