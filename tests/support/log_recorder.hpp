#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/logger.hpp"

namespace vantrel::testing {

// Records every log event as "LEVEL message". Safe to fire from several threads.
class LogRecorder : public log::Hook {
 public:
  void Fire(const log::Event& event) override {
    std::lock_guard lock(mu_);
    lines_.push_back(log::String(event.Level()) + " " + event.Msg());
  }
  // The lines recorded since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process-wide recorder, registered as a log hook on first use.
inline LogRecorder& Logs() {
  static const std::shared_ptr<LogRecorder> recorder = [] {
    auto r = std::make_shared<LogRecorder>();
    log::RegisterHook(r);
    return r;
  }();
  return *recorder;
}

}  // namespace vantrel::testing
