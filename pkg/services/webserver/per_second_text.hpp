#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace vantrel::webserver {

// A text formatted from the current time, formatted again only when the second changes.
// Not synchronised: keep one per thread.
//
//   thread_local PerSecondText date(HttpDate);
//   const std::string& now = date.Now();
class PerSecondText {
 public:
  using Format = std::string (*)(std::chrono::system_clock::time_point);
  explicit PerSecondText(Format format) : format_(format) {}

  [[nodiscard]] const std::string& Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(now);
    if (second != second_) {
      text_ = format_(now);
      second_ = second;
    }
    return text_;
  }

 private:
  Format format_;
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace vantrel::webserver
