/*
 * Checks and names severity levels. The range test relies on DEBUG and CRITICAL being the lowest
 * and highest enumerators with no gaps between them.
 */
#include "pkg/log/event.hpp"

#include "pkg/errors/fatal.hpp"

namespace vantrel::log {

bool validLevel(Level lvl) {
  auto v = static_cast<int64_t>(lvl);
  return v >= static_cast<int64_t>(Level::DEBUG) && v <= static_cast<int64_t>(Level::CRITICAL);
}

std::string String(Level lvl) {
  switch (lvl) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARN:
      return "WARN";
    case Level::ERROR:
      return "ERROR";
    case Level::CRITICAL:
      return "CRITICAL";
  }
  // Reached only by a value cast from outside the enumerators.
  Fatal("invalid logging level");
}

}  // namespace vantrel::log
