#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

// Thrown by Fatal() on the thread that runs main once main has declared itself
// (MarkMainThread), so that main's scope guards (the shutdown step) run before
// the process exits with status 2. `trace` is the stack at the point of failure.
class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& text, std::string trace) : std::runtime_error(text), trace_(std::move(trace)) {}
  [[nodiscard]] const std::string& Trace() const { return trace_; }

 private:
  std::string trace_;
};

// Declares the calling thread as main's task. Call once, early in main.
void MarkMainThread();

// A fatal error: on main's task throws FatalError; on any other task writes the
// text, a line feed and a stack trace to standard error and exits with status 2
// at once, without running any shutdown step.
[[noreturn]] void Fatal(std::string_view text);

// Writes a FatalError's report (text, line feed, trace) to standard error and
// exits with status 2. main calls it after its scope guards have run.
[[noreturn]] void ReportFatalAndExit(const FatalError& err);

// The current thread's stack, one frame per line.
[[nodiscard]] std::string CurrentStackTrace();

}  // namespace vantrel
