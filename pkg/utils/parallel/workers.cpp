#include "pkg/utils/parallel/workers.hpp"

#include <algorithm>
#include <system_error>

#include "pkg/utils/parallel/parallel.hpp"

namespace vantrel::parallel {
namespace {

constexpr int kSpinsBeforeSleeping = 2000;

}  // namespace

void Workers::Job::RunChunks() {
  while (true) {
    const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= n) return;
    (*work)(begin, std::min(begin + chunk, n));
  }
}

Workers::Workers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; callers do the rest themselves
    }
  }
}

Workers::~Workers() {
  {
    sync::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Workers::Withdraw(Job* job) {
  const auto found = std::find(jobs_.begin(), jobs_.end(), job);
  if (found != jobs_.end()) jobs_.erase(found);
}

void Workers::Loop() {
  sync::MutexLock lock(mutex_);
  while (true) {
    lock.Wait(wake_, [&] {
      mutex_.AssertHeld();
      return stopping_ || !jobs_.empty();
    });
    if (stopping_) return;
    // The job that has waited longest; a job leaves the list only under this lock, so it
    // lives at least until this worker is counted out of it.
    Job* job = jobs_.front();
    // A job that has all the helpers it may have takes no more.
    if (job->helpers.fetch_add(1, std::memory_order_relaxed) + 1 >= job->mostHelpers) Withdraw(job);
    lock.Unlock();
    job->RunChunks();
    lock.Lock();
    Withdraw(job);
    // The last access to the job: once the count is zero its caller may return.
    const bool last = job->helpers.fetch_sub(1, std::memory_order_release) == 1;
    if (last) {
      lock.Unlock();
      done_.notify_all();
      lock.Lock();
    }
  }
}

Workers& Workers::Shared() {
  static Workers* const shared = new Workers(HardwareThreads() - 1);
  return *shared;
}

void Workers::ForChunks(std::size_t n, std::size_t chunk, const std::function<void(std::size_t, std::size_t)>& work,
                        std::size_t mostHelpers) {
  if (n == 0) return;
  Job job{n, std::max<std::size_t>(chunk, 1), &work, mostHelpers};
  const bool shared = !threads_.empty() && n > job.chunk && mostHelpers > 0;
  if (shared) {
    {
      sync::MutexLock lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
  }
  job.RunChunks();
  if (!shared) return;
  {
    sync::MutexLock lock(mutex_);
    Withdraw(&job);
  }
  // Chunks taken by workers may still be running; they are short, so spin before sleeping.
  for (int i = 0; i < kSpinsBeforeSleeping; ++i) {
    if (job.helpers.load(std::memory_order_acquire) == 0) return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  sync::MutexLock lock(mutex_);
  lock.Wait(done_, [&] { return job.helpers.load(std::memory_order_acquire) == 0; });
}

}  // namespace vantrel::parallel
