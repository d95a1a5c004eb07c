#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/event.hpp"
#include "pkg/log/logger.hpp"

namespace vantrel::log::hooks {

// Where a console hook writes, and whether it may colour. The default is standard
// output with the colour decision made once at process start (see colorEnabled).
struct ConsoleOutput {
  int fd = STDOUT_FILENO;
  bool color = false;
};

// The process's colour decision for standard output, made once before main:
// off when NO_COLOR is non-empty, when TERM is exactly "dumb", or when standard
// output is not a terminal.
[[nodiscard]] bool colorEnabled();

// The rule behind colorEnabled, for any environment values and descriptor
// (nullptr = variable not set).
[[nodiscard]] bool decideColor(const char* noColor, const char* term, int fd);

// The plain line: "[T] [N] M", then " key=value" per metadata entry in the map's own
// order, a line feed, and the stack trace verbatim. Events below `loggingLvl` are
// skipped. Each line (stack trace included) is one write; write failures are ignored.
// Keeps no state but its threshold: Fire may run on many threads at once.
class ConsoleHook : public Hook {
 public:
  explicit ConsoleHook(log::Level lvl) : loggingLvl(lvl) {}
  ConsoleHook(log::Level lvl, int fd) : loggingLvl(lvl), fd_(fd) {}

  void Fire(const Event& event) override;

  [[nodiscard]] int Fd() const { return fd_; }

  log::Level loggingLvl;

 private:
  int fd_ = STDOUT_FILENO;
};

// The coloured line: as the plain one, with the time in cyan, the level name and the
// message in the level's colours, and metadata keys in byte order with coloured keys
// and values. Without colour it writes the plain bytes (keys still sorted).
class ColoredConsoleHook : public Hook {
 public:
  // `console` must not be null; its threshold and descriptor are this hook's.
  ColoredConsoleHook(std::shared_ptr<ConsoleHook> console, bool color);

  void Fire(const Event& event) override;

  [[nodiscard]] const ConsoleHook& Console() const { return *console_; }

 private:
  std::shared_ptr<ConsoleHook> console_;
  bool color_;
};

// A coloured hook over a new ConsoleHook at `lvl`, writing to `out` (by default
// standard output with the process's colour decision).
[[nodiscard]] std::shared_ptr<ColoredConsoleHook> NewColoredConsoleHook(log::Level lvl,
                                                                        ConsoleOutput out = ConsoleOutput{
                                                                            STDOUT_FILENO, colorEnabled()});

// `text` in the level's message colour (normal set). An invalid level is the fatal
// error "invalid logging level".
[[nodiscard]] std::string colorStrByLvl(log::Level lvl, std::string_view text);
// `text` in the level's name colour (bright set); fatal for an invalid level.
[[nodiscard]] std::string colorStrByLvlHi(log::Level lvl, std::string_view text);
// The metadata keys in ascending byte-wise order.
[[nodiscard]] std::vector<std::string> getSortedMetadataKeys(const Event::MetadataMap& metadata);

}  // namespace vantrel::log::hooks
