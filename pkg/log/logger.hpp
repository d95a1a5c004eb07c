#pragma once

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/log/event.hpp"

namespace vantrel::log {

// A receiver of log events. Fire runs on the logging thread, synchronously, and may be
// called from many threads at once.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Fire(const Event& event) = 0;
};

// Appends a hook to the process-wide list; every event is fired at every entry, first
// registered first. Register hooks at start-up, before other threads log.
void RegisterHook(std::shared_ptr<Hook> hook);

// Fires `event` at every registered hook, each to completion before the next. With no
// hooks the event is dropped. Safe to call from any thread.
void Log(const Event& event);

namespace detail {
// Applies a printf-style format once. Never throws: a format that does not fit its
// arguments yields the format text and a note, so a log call cannot fail its caller.
template <class... Args>
std::string formatMessage(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const fmt::format_error& err) {
    return std::string(format) + " (log format error: " + err.what() + ")";
  }
}
// Ends the process with the fatal error "invalid logging level" unless `lvl` is valid.
void requireValidLevel(Level lvl);
}  // namespace detail

// A new event at `lvl` with the current system time, the formatted message, no metadata,
// no stack trace and both flags false. An invalid level is a fatal error
// "invalid logging level".
template <class... Args>
[[nodiscard]] Event NewEvent(Level lvl, std::string_view format, const Args&... args) {
  detail::requireValidLevel(lvl);
  return Event(Event::Clock::now(), lvl, detail::formatMessage(format, args...));
}

// Logs a WARN event. Arguments are inserted as they are: a "%" inside one is printed
// unchanged. Never fails towards the caller.
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  Log(NewEvent(Level::WARN, format, args...));
}

// Logs an ERROR event, as Warnf does.
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  Log(NewEvent(Level::ERROR, format, args...));
}

}  // namespace vantrel::log
