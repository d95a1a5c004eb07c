#include "pkg/services/webserver/line_logger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <ctime>

#include "pkg/services/webserver/per_second_text.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::webserver {

namespace {

// Keeps the pieces of one long line together: it guards no field, only the order of
// the write(2) calls of the lines too long for one.
sync::Mutex& WriteMutex() {
  static sync::Mutex m;
  return m;
}

// `value` / 10^digits with its fraction, trailing zeros and a bare "." dropped.
std::string WithFraction(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = fmt::format("{}", value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string fracText = fmt::format("{:0{}}", frac, digits);
  while (!fracText.empty() && fracText.back() == '0') fracText.pop_back();
  return out + "." + fracText;
}

}  // namespace

std::string LogLinePrefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {

// LogLinePrefix of now, formatted once per second per thread.
const std::string& CurrentLogLinePrefix() {
  thread_local PerSecondText prefix(LogLinePrefix);
  return prefix.Now();
}

}  // namespace

void WriteLogLine(int fd, std::string_view message) {
  const std::string& prefix = CurrentLogLinePrefix();
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message);
  line.push_back('\n');
  std::string_view rest = line;
  // One write(2) of at most PIPE_BUF bytes is never interleaved with another one on
  // a file, a pipe or a terminal, so a line that short needs no lock: a lock would
  // queue every request's line behind a thread that may be descheduled holding it.
  if (rest.size() <= PIPE_BUF) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0 || static_cast<size_t>(n) == rest.size()) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  sync::MutexLock lock(WriteMutex());
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  if (count == 0) return "0s";
  std::string sign = count < 0 ? "-" : "";
  uint64_t u = count < 0 ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1'000) return sign + fmt::format("{}ns", u);
    if (u < 1'000'000) return sign + WithFraction(u, 3) + "µs";
    return sign + WithFraction(u, 6) + "ms";
  }
  uint64_t seconds = u / kSecond;
  std::string out = WithFraction((seconds % 60) * kSecond + u % kSecond, 9) + "s";
  uint64_t minutes = seconds / 60;
  if (minutes > 0) {
    out = fmt::format("{}m", minutes % 60) + out;
    uint64_t hours = minutes / 60;
    if (hours > 0) out = fmt::format("{}h", hours) + out;
  }
  return sign + out;
}

}  // namespace vantrel::webserver
