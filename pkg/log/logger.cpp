#include "pkg/log/logger.hpp"

#include <vector>

#include "pkg/errors/fatal.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::log {

namespace {
// The hook list only grows; a reader copies the entries it sees under the lock and
// fires them outside it, so a slow hook never holds up a registration.
struct HookList {
  sync::Mutex mu;
  std::vector<std::shared_ptr<Hook>> entries VANTREL_GUARDED_BY(mu);
};

HookList& hooks() {
  static HookList list;
  return list;
}
}  // namespace

void RegisterHook(std::shared_ptr<Hook> hook) {
  HookList& list = hooks();
  sync::MutexLock lock(list.mu);
  list.entries.push_back(std::move(hook));
}

void Log(const Event& event) {
  HookList& list = hooks();
  std::vector<std::shared_ptr<Hook>> current;
  {
    sync::MutexLock lock(list.mu);
    current = list.entries;
  }
  for (const auto& hook : current) hook->Fire(event);
}

namespace detail {
void requireValidLevel(Level lvl) {
  if (!validLevel(lvl)) Fatal("invalid logging level");
}
}  // namespace detail

}  // namespace vantrel::log
