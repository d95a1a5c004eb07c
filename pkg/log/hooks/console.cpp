/*
 * Renders log events as text lines and writes them to a descriptor, plain or coloured. Both Fire
 * methods drop events below the threshold, build the whole line in a local string and hand it to
 * writeLine in one piece, so concurrent calls share no buffer. The coloured hook takes its
 * threshold and descriptor from the ConsoleHook it holds but formats the line itself and never
 * calls that hook's Fire.
 */
#include "pkg/log/hooks/console.hpp"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "pkg/errors/fatal.hpp"

namespace vantrel::log::hooks {

namespace {

constexpr int kCyan = 36;
constexpr int kBrightCyan = 96;
constexpr int kMagenta = 35;

// ECMA-48 Select Graphic Rendition: ESC "[" n "m".
std::string sgr(int code) { return "\x1b[" + std::to_string(code) + "m"; }

// Code 0 resets all attributes, so the colour ends with the text. Code 33 around "x" gives
// ESC[33mxESC[0m.
std::string wrapSgr(int code, std::string_view text) {
  std::string out = sgr(code);
  out.append(text).append(sgr(0));
  return out;
}

struct LevelColors {
  int name;     // bright set
  int message;  // normal set
};

// ERROR and CRITICAL share one pair of reds, so only the printed level name tells them apart.
LevelColors colorsOf(log::Level lvl) {
  switch (lvl) {
    case log::Level::DEBUG:
      return {94, 34};
    case log::Level::INFO:
      return {92, 32};
    case log::Level::WARN:
      return {93, 33};
    case log::Level::ERROR:
    case log::Level::CRITICAL:
      return {91, 31};
  }
  Fatal("invalid logging level");
}

// "YYYY-MM-DD hh:mm:ss" in the process's local zone, no fraction.
std::string formatTime(Event::Clock::time_point ts) {
  std::time_t secs = Event::Clock::to_time_t(ts);
  std::tm parts{};
  ::localtime_r(&secs, &parts);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buf, n);
}

// Writes every byte unless the descriptor fails; failures are not reported.
void writeLine(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the line. If 10 of 25 bytes went out, the next round sends the
    // remaining 15.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Strictly below: with a WARN threshold (2), INFO (1) is skipped and WARN itself is printed.
bool belowThreshold(const Event& event, log::Level threshold) {
  return static_cast<int64_t>(event.Level()) < static_cast<int64_t>(threshold);
}

// The line feed comes before the trace, so an event without a trace still ends its line.
void appendTrailer(std::string& line, const Event& event) {
  line.push_back('\n');
  line.append(event.StackTrace());
}

}  // namespace

bool decideColor(const char* noColor, const char* term, int fd) {
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  termios attrs{};
  // tcgetattr succeeds only on a terminal, so a pipe or a regular file gives false. The attributes
  // it reads are not used.
  return ::tcgetattr(fd, &attrs) == 0;
}

bool colorEnabled() {
  // Evaluated on the first call only; later changes to the environment or to standard output do
  // not alter the answer.
  static const bool decided = decideColor(std::getenv("NO_COLOR"), std::getenv("TERM"), STDOUT_FILENO);
  return decided;
}

namespace {
// Makes the decision during start-up, before main can change the environment.
[[maybe_unused]] const bool colorDecidedAtStart = colorEnabled();
}  // namespace

std::string colorStrByLvl(log::Level lvl, std::string_view text) { return wrapSgr(colorsOf(lvl).message, text); }

std::string colorStrByLvlHi(log::Level lvl, std::string_view text) { return wrapSgr(colorsOf(lvl).name, text); }

std::vector<std::string> getSortedMetadataKeys(const Event::MetadataMap& metadata) {
  std::vector<std::string> keys;
  keys.reserve(metadata.size());
  for (const auto& entry : metadata) keys.push_back(entry.first);
  // std::string compares as unsigned bytes, so upper case sorts before lower case.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void ConsoleHook::Fire(const Event& event) {
  if (belowThreshold(event, loggingLvl)) return;
  std::string line = "[" + formatTime(event.Time()) + "] ";
  line.append("[").append(String(event.Level())).append("] ").append(event.Msg());
  for (const auto& [key, value] : event.Metadata()) line.append(" ").append(key).append("=").append(value);
  appendTrailer(line, event);
  writeLine(fd_, line);
}

ColoredConsoleHook::ColoredConsoleHook(std::shared_ptr<ConsoleHook> console, bool color)
    : console_(std::move(console)), color_(color) {}

void ColoredConsoleHook::Fire(const Event& event) {
  if (belowThreshold(event, console_->loggingLvl)) return;
  const log::Level lvl = event.Level();
  const std::string time = formatTime(event.Time());
  const std::string name = String(lvl);
  std::string line = "[";
  line.append(color_ ? wrapSgr(kCyan, time) : time).append("] [");
  line.append(color_ ? colorStrByLvlHi(lvl, name) : name).append("] ");
  line.append(color_ ? colorStrByLvl(lvl, event.Msg()) : event.Msg());
  // Sorting gives the same event the same line each time, which the hash map's own order does not
  // promise.
  for (const std::string& key : getSortedMetadataKeys(event.Metadata())) {
    // at() finds every key, as the list was just taken from this same unchanged map.
    const std::string& value = event.Metadata().at(key);
    line.append(" ").append(color_ ? wrapSgr(kBrightCyan, key) : key).append("=");
    line.append(color_ ? wrapSgr(kMagenta, value) : value);
  }
  appendTrailer(line, event);
  writeLine(console_->Fd(), line);
}

std::shared_ptr<ColoredConsoleHook> NewColoredConsoleHook(log::Level lvl, ConsoleOutput out) {
  return std::make_shared<ColoredConsoleHook>(std::make_shared<ConsoleHook>(lvl, out.fd), out.color);
}

}  // namespace vantrel::log::hooks
