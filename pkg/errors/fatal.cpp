/*
 * Ends the process on an unrecoverable error by one of two routes: the thread recorded by
 * MarkMainThread gets an exception that unwinds its stack, any other prints the report and exits
 * at once.
 */
#include "pkg/errors/fatal.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace vantrel {

namespace {
// Until MarkMainThread runs this is the default id, which equals no running thread, so Fatal takes
// the exit route.
std::atomic<std::thread::id> mainThread{};

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void MarkMainThread() { mainThread.store(std::this_thread::get_id()); }

std::string CurrentStackTrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out = "stack trace:\n";
  for (int i = 0; i < count; ++i) {
    out.append("  ").append(symbols != nullptr ? symbols[i] : "?").push_back('\n');
  }
  std::free(symbols);
  return out;
}

[[noreturn]] void Fatal(std::string_view text) {
  // Captured before the throw, since unwinding would remove the failing frames.
  std::string trace = CurrentStackTrace();
  if (mainThread.load() == std::this_thread::get_id()) {
    throw FatalError(std::string(text), std::move(trace));
  }
  ReportFatalAndExit(FatalError(std::string(text), std::move(trace)));
}

[[noreturn]] void ReportFatalAndExit(const FatalError& err) {
  std::string report(err.what());
  report.push_back('\n');
  report.append(err.Trace());
  WriteAll(STDERR_FILENO, report);
  std::_Exit(2);
}

}  // namespace vantrel
