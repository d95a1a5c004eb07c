/*
 * Builds the log line of a finished request and the catch-all around a handler. A middleware here
 * takes the next handler and returns a lambda that owns it, so settings captured while the chain
 * is built serve the later requests. The logger reads status and byte count from the
 * ResponseWriter after the next step returns, so it must stand outside the recoverer to log a 500
 * written there. PanicError takes its stack trace while it is constructed, before unwinding; other
 * exceptions get the trace of the place that caught them.
 */
#include "pkg/services/webserver/steps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <iterator>

#include "pkg/errors/fatal.hpp"
#include "pkg/services/webserver/line_logger.hpp"

namespace vantrel::webserver {

namespace {

namespace sgr {
// The "1" after a colour number selects bold; kReset ends both the colour and the bold.
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kBoldBlue = "\033[34;1m";
constexpr std::string_view kBoldMagenta = "\033[35;1m";
constexpr std::string_view kBoldGreen = "\033[32;1m";
constexpr std::string_view kBoldCyan = "\033[36;1m";
constexpr std::string_view kBoldYellow = "\033[33;1m";
constexpr std::string_view kBoldRed = "\033[31;1m";
constexpr std::string_view kReset = "\033[0m";
}  // namespace sgr

// Appends the texts of one piece of the line, wrapped in `colour` when colouring.
void AppendPiece(std::string& line, bool color, std::string_view colour,
                 std::initializer_list<std::string_view> texts) {
  if (color) line.append(colour);
  for (std::string_view text : texts) line.append(text);
  if (color) line.append(sgr::kReset);
}

// The tests run upwards, so each needs only its upper bound: 304 fails the first two and takes the
// colour of the 3xx range.
std::string_view StatusColour(int status) {
  if (status < 200) return sgr::kBoldBlue;
  if (status < 300) return sgr::kBoldGreen;
  if (status < 400) return sgr::kBoldCyan;
  if (status < 500) return sgr::kBoldYellow;
  return sgr::kBoldRed;
}

// The bounds are exclusive: exactly 500 ms is already yellow, exactly 5 s already red.
std::string_view ElapsedColour(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::milliseconds(500)) return sgr::kGreen;
  if (elapsed < std::chrono::seconds(5)) return sgr::kYellow;
  return sgr::kRed;
}

std::string RequestLine(const Request& r, int status, int64_t bytes, std::chrono::nanoseconds elapsed, bool color) {
  std::string line;
  line.reserve(96 + r.Method.size() + r.Host.size() + r.RequestURI.size() + r.RemoteAddr.size());
  fmt::memory_buffer numbers;
  AppendPiece(line, color, sgr::kCyan, {"\""});
  AppendPiece(line, color, sgr::kBoldMagenta, {r.Method, " "});
  AppendPiece(line, color, sgr::kCyan, {"http://", r.Host, r.RequestURI, " ", r.Proto, "\" "});
  line.append("from ").append(r.RemoteAddr).append(" - ");
  fmt::format_to(std::back_inserter(numbers), "{:03}", status);
  AppendPiece(line, color, StatusColour(status), {std::string_view(numbers.data(), numbers.size())});
  // The buffer is reused; without the clear the next piece would hold "200 12B" and show the
  // status twice.
  numbers.clear();
  fmt::format_to(std::back_inserter(numbers), " {}B", bytes);
  AppendPiece(line, color, sgr::kBoldBlue, {std::string_view(numbers.data(), numbers.size())});
  line.append(" in ");
  AppendPiece(line, color, ElapsedColour(elapsed), {FormatDuration(elapsed)});
  return line;
}

bool StdoutIsCharacterDevice() {
  struct stat st {};
  // Terminals are character devices, pipes and regular files are not. A failed fstat counts as no,
  // which leaves the log uncoloured.
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

void ReportPanic(std::string_view what, std::string_view trace) {
  std::string report = fmt::format("\npanic: {}\n\n{}\n", what, trace);
  std::string_view rest = report;
  while (!rest.empty()) {
    // One write may take only part of the report, so the loop goes on with the rest and gives up
    // on an error.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Middleware RequestLoggerTo(int fd, bool color) {
  return [fd, color](Handler next) -> Handler {
    return [fd, color, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      // An exception that leaves `next` skips the rest of this lambda, so such a request gets no
      // log line.
      next(w, r);
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      int status = w.StatusSent() ? w.StatusCode() : 200;
      WriteLogLine(fd, RequestLine(r, status, w.BytesWritten(), elapsed, color));
    };
  };
}

// The device check runs once, when the step is built, not per request.
Middleware RequestLogger() { return RequestLoggerTo(STDOUT_FILENO, StdoutIsCharacterDevice()); }

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // PanicError derives from std::exception, so its clause has to come first; otherwise its own
      // trace would be replaced by the one taken here.
      try {
        next(w, r);
        return;
      } catch (const PanicError& err) {
        ReportPanic(err.what(), err.Trace());
      } catch (const std::exception& err) {
        ReportPanic(err.what(), CurrentStackTrace());
      } catch (...) {
        ReportPanic("unknown exception", CurrentStackTrace());
      }
      // The value is compared byte for byte, so "upgrade" still gets the 500.
      if (r.Header.Get("Connection") != "Upgrade") w.WriteHeader(500);
    };
  };
}

PanicError::PanicError(const std::string& text) : std::runtime_error(text), trace_(CurrentStackTrace()) {}

void Panic(const std::string& text) { throw PanicError(text); }

}  // namespace vantrel::webserver
